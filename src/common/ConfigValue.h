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
// The whole text (blanks around it aside) is one decimal whole number: an
// optional sign and digits, nothing else ("2.5", "0x10" and "5abc" are not).
bool ParseInteger(const char* text, long long& value);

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

// Where a file that is no well-formed XML broke, for the line that reports
// it: "line 7: XML_ERROR_MISMATCHED_ELEMENT" (or the error's name alone when
// the parser knows no line).
std::string XmlFault(const tinyxml2::XMLDocument& document);

// "one of a, b, c"
std::string OneOf(std::initializer_list<const char*> words);

// The values of one file that moves the arm: a value given but not usable
// (or missing where required) is refused by name. The line names the file,
// element, attribute, value and what was expected; the serious-fail reason is
// "<number> <element> <attribute> not <expected> in <path>" and the
// controller goes to serious-fail mode, so it runs nothing on a default or on
// a piece of the text. Each reader is true only when the value was taken; the
// value is left alone otherwise. A missing optional value is the caller's.
class Checked {
public:
    // who: "RobotMaster"; fileKind: "robot ini file"; reasonNumber: "39". `refused` is set on a refusal.
    Checked(std::string who, std::string fileKind, std::string path, std::string reasonNumber,
            bool* refused = nullptr);
    // The same checks for values that arrive at run time (a remote setting
    // before it is stored): a refusal only keeps its text, the first one in
    // `refusal` ("xMin is "1e30", not a number from -100000 to 100000"); no
    // serious fail, since the running setting stays as it was.
    explicit Checked(std::string* refusal);

    bool Double(const tinyxml2::XMLElement* e, const char* name, double min, double max, double& value,
                bool required = false, bool aboveMin = false);
    bool Float(const tinyxml2::XMLElement* e, const char* name, double min, double max, float& value,
               bool required = false, bool aboveMin = false);
    bool Int(const tinyxml2::XMLElement* e, const char* name, int min, int max, int& value, bool required = false);
    bool Bool(const tinyxml2::XMLElement* e, const char* name, bool& value);
    void Refuse(const tinyxml2::XMLElement* e, const char* name, const std::string& expected);

private:
    std::string m_Who;
    std::string m_File;
    std::string m_Path;
    std::string m_Reason;
    bool* m_Refused;
    std::string* m_Refusal = nullptr;
};

}  // namespace ConfigValue
