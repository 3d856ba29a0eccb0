#pragma once
// The one wording and the one check for a value of a configuration file that
// the controller does not take: the line names the file, the element, the
// attribute, the value found and what was expected, so a user can find and
// mend it without reading the source.

#include <tinyxml2.h>

#include <string>

namespace ConfigValue {

// "<who>: attribute "<attribute>" in line "<element>" of <file> is "<text>", not <expected>!"
// (a null text reads as "missing"). <file> is the kind of file and its path.
std::string NotTaken(const std::string& who, const char* attribute, const char* element, const std::string& file,
                     const char* text, const std::string& expected);

enum class Found { Absent, Taken, Refused };

// A finite number within [min, max]; value is left alone unless Taken.
Found Float(const tinyxml2::XMLElement* element, const char* attribute, float min, float max, float& value);
// A whole number (no fraction, no trailing text) within [min, max].
Found Int(const tinyxml2::XMLElement* element, const char* attribute, int min, int max, int& value);

}  // namespace ConfigValue
