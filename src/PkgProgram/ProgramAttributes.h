#pragma once
// The attributes each element of a program file may carry, and the one checked
// reading of its numbers: a number is the whole text of its attribute (blanks
// around it aside), finite and decimal; "2O", "6OO", "abc", "nan", "0x20" or an
// empty text are no numbers. An attribute the element does not know is only
// ignored, unless it is a known one typed in another letter case ("X" for "x")
// that the element lacks: then its value would silently be lost, so it is
// refused.

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace ProgramAttributes {

// The whole text is one finite decimal number that a float holds.
bool ParseNumber(const char* text, float& value);
// The whole text is one whole decimal number within the int range.
bool ParseInt(const char* text, int& value);
// "true" or "false" in any letter case, "1" or "0".
bool ParseBool(const char* text, bool& value);

// name="text" of an attribute as the element holds it (long texts cut).
std::string Shown(const tinyxml2::XMLElement* element, const char* name);

struct Result {
    std::string refusal;  // why the element cannot be read: attribute, value and what was expected
    std::vector<std::string> unknown;  // attributes the element does not know, only ignored
};

// Checks one element of a program file. Elements that are no command of a program
// (the loader refuses them itself) give an empty result.
Result Check(const tinyxml2::XMLElement* element);

}  // namespace ProgramAttributes
