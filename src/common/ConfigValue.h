#pragma once
// The one wording and the one check for a value of a configuration file that
// the controller does not take: the line names the file, the element, the
// attribute, the value found and what was expected, so a user can find and
// mend it without reading the source.

#include <tinyxml2.h>

#include <initializer_list>
#include <string>

namespace ConfigValue {

// "<who>: attribute "<attribute>" in line "<element>" of <file> is "<text>", not <expected>!"
// (a null text reads as "missing"). <file> is the kind of file and its path.
std::string NotTaken(const std::string& who, const char* attribute, const char* element, const std::string& file,
                     const char* text, const std::string& expected);

// "a number from <min> to <max>", the expectation of Float and Double in words.
std::string Between(double min, double max);

enum class Found { Absent, Taken, Refused };

// The whole text (blanks around it aside) is one finite decimal number: no
// trailing word, no "nan" or "inf", no hexadecimal, no byte outside plain ASCII.
bool ParseNumber(const char* text, double& value);

// A finite number within [min, max]; value is left alone unless Taken.
Found Float(const tinyxml2::XMLElement* element, const char* attribute, float min, float max, float& value);
Found Double(const tinyxml2::XMLElement* element, const char* attribute, double min, double max, double& value);
// A whole number (no fraction, no trailing text) within [min, max].
Found Int(const tinyxml2::XMLElement* element, const char* attribute, int min, int max, int& value);
// One of the words (compared without letter case); value takes the word as listed.
Found Word(const tinyxml2::XMLElement* element, const char* attribute, std::initializer_list<const char*> words,
           std::string& value);
// "true" or "false" (any letter case), "1" or "0".
Found Bool(const tinyxml2::XMLElement* element, const char* attribute, bool& value);

// "one of a, b, c"
std::string OneOf(std::initializer_list<const char*> words);

}  // namespace ConfigValue
