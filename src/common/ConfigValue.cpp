/*
 * Checks attribute text from tinyxml2 elements and words refusals for the user. The parse helpers
 * accept only a plain decimal number or whole number. The free readers add a range check and
 * report Absent, Taken or Refused. Checked turns Refused, or Absent when the value is required,
 * into a refusal: depending on its constructor, it either logs and switches the controller to
 * serious-fail mode, or only records the first refusal text.
 */
#include "common/ConfigValue.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <utility>

#include "common/LogSingleton.h"

namespace ConfigValue {

// Example: ("RobotMaster", "speed", "Axis", "robot ini file a.xml", "fast", "a number from 0 to
// 10") gives: RobotMaster: attribute "speed" in line "Axis" of robot ini file a.xml is "fast", not
// a number from 0 to 10!
std::string NotTaken(const std::string& who, const char* attribute, const char* element, const std::string& file,
                     const char* text, const std::string& expected) {
    const std::string shown = text != nullptr ? "\"" + std::string(text) + "\"" : std::string("missing");
    return who + ": attribute \"" + attribute + "\" in line \"" + element + "\" of " + file + " is " + shown +
           ", not " + expected + "!";
}

// %g drops trailing zeros and uses exponent form for large bounds: (0, 1e6) gives "a number from 0
// to 1e+06".
std::string Between(double min, double max) {
    char text[96];
    std::snprintf(text, sizeof(text), "a number from %g to %g", min, max);
    return text;
}

bool ParseNumber(const char* text, double& value) {
    if (text == nullptr) return false;
    const char* begin = text;
    while (*begin == ' ' || *begin == '\t') ++begin;
    // Only what a decimal number is written with: strtod alone would take
    // "nan", "inf", "0x1p3" and stop quietly at "350x" or at a stray byte.
    const char* p = begin;
    bool digit = false;
    // Scans the first blank-delimited token and accepts only digits, signs, '.', 'e' and 'E'. Any
    // other byte, including one outside ASCII, refuses the text.
    for (; *p != '\0' && *p != ' ' && *p != '\t'; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
            return false;
        }
    }
    // Only blanks may follow the token, so "3 4" is refused.
    for (const char* rest = p; *rest != '\0'; ++rest)
        if (*rest != ' ' && *rest != '\t') return false;
    // A token with no digit, such as "-e", is refused here.
    if (!digit) return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    // strtod must consume exactly the token. "1-2" uses only allowed characters but stops after
    // "1", so it is refused. ERANGE refuses overflow such as "1e999".
    if (end != p || errno == ERANGE || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

bool ParseInteger(const char* text, long long& value) {
    if (text == nullptr) return false;
    const char* begin = text;
    while (*begin == ' ' || *begin == '\t') ++begin;
    // strtoll alone would take "2.5" as 2, "5abc" as 5 and " -5" after a sign.
    const char* digits = (*begin == '+' || *begin == '-') ? begin + 1 : begin;
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || errno == ERANGE) return false;
    value = parsed;
    return true;
}

Found Double(const tinyxml2::XMLElement* element, const char* attribute, double min, double max, double& value) {
    const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
    if (text == nullptr) return Found::Absent;
    double parsed = 0.0;
    // A present value that does not parse or is out of range is Refused, which is kept apart from
    // Absent. value keeps its prior content in both cases.
    if (!ParseNumber(text, parsed) || parsed < min || parsed > max) return Found::Refused;
    value = parsed;
    return Found::Taken;
}

Found Float(const tinyxml2::XMLElement* element, const char* attribute, float min, float max, float& value) {
    double parsed = 0.0;
    const Found found = Double(element, attribute, min, max, parsed);
    if (found == Found::Taken) value = static_cast<float>(parsed);
    return found;
}

Found Int(const tinyxml2::XMLElement* element, const char* attribute, int min, int max, int& value) {
    const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
    if (text == nullptr) return Found::Absent;
    long long parsed = 0;
    if (!ParseInteger(text, parsed) || parsed < min || parsed > max) return Found::Refused;
    // The range is checked on the long long before narrowing, so the cast stays within int.
    value = static_cast<int>(parsed);
    return Found::Taken;
}

Found Word(const tinyxml2::XMLElement* element, const char* attribute, std::initializer_list<const char*> words,
           std::string& value) {
    const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
    if (text == nullptr) return Found::Absent;
    for (const char* word : words) {
        // strcasecmp ignores ASCII letter case, and value receives the listed spelling: "TRUE"
        // against {"true", ...} yields "true".
        if (strcasecmp(text, word) == 0) {
            value = word;
            return Found::Taken;
        }
    }
    return Found::Refused;
}

Found Bool(const tinyxml2::XMLElement* element, const char* attribute, bool& value) {
    std::string word;
    const Found found = Word(element, attribute, {"true", "false", "1", "0"}, word);
    // "false" and "0" both give false.
    if (found == Found::Taken) value = word == "true" || word == "1";
    return found;
}

std::string XmlFault(const tinyxml2::XMLDocument& document) {
    const std::string name = document.ErrorName();
    const int line = document.ErrorLineNum();
    return line > 0 ? "line " + std::to_string(line) + ": " + name : name;
}

// Example: {"a", "b", "c"} gives "one of a, b, c"; an empty list gives just "one of".
std::string OneOf(std::initializer_list<const char*> words) {
    std::string text = "one of";
    const char* separator = " ";
    for (const char* word : words) {
        text += separator;
        text += word;
        separator = ", ";
    }
    return text;
}

Checked::Checked(std::string who, std::string fileKind, std::string path, std::string reasonNumber, bool* refused)
    : m_Who(std::move(who)), m_File(std::move(fileKind)), m_Path(std::move(path)), m_Reason(std::move(reasonNumber)),
      m_Refused(refused) {}

// The file strings stay empty in this mode, because Refuse returns before it uses them.
Checked::Checked(std::string* refusal) : m_Refused(nullptr), m_Refusal(refusal) {}

bool Checked::Double(const tinyxml2::XMLElement* e, const char* name, double min, double max, double& value,
                     bool required, bool aboveMin) {
    // Starting from value means only a Taken reading changes it.
    double parsed = value;
    Found found = ConfigValue::Double(e, name, min, max, parsed);
    // aboveMin makes the lower bound exclusive. With min 0, "0" passes the range check but is
    // refused here.
    if (found == Found::Taken && aboveMin && parsed <= min) found = Found::Refused;
    if (found == Found::Taken) {
        value = parsed;
        return true;
    }
    // An absent optional value returns false without a report. With aboveMin, min 0 and max 5, the
    // expectation reads "a number from 0 to 5, above 0".
    if (found == Found::Refused || required) {
        std::string expected = Between(min, max);
        if (aboveMin) {
            char above[40];
            std::snprintf(above, sizeof(above), ", above %g", min);
            expected += above;
        }
        Refuse(e, name, expected);
    }
    return false;
}

bool Checked::Float(const tinyxml2::XMLElement* e, const char* name, double min, double max, float& value,
                    bool required, bool aboveMin) {
    double parsed = value;
    // The range is checked in double precision, and value is narrowed only after Double accepts
    // it.
    if (!Double(e, name, min, max, parsed, required, aboveMin)) return false;
    value = static_cast<float>(parsed);
    return true;
}

bool Checked::Int(const tinyxml2::XMLElement* e, const char* name, int min, int max, int& value, bool required) {
    const Found found = ConfigValue::Int(e, name, min, max, value);
    if (found == Found::Refused || (found == Found::Absent && required))
        Refuse(e, name, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return found == Found::Taken;
}

bool Checked::Bool(const tinyxml2::XMLElement* e, const char* name, bool& value) {
    const Found found = ConfigValue::Bool(e, name, value);
    // Bool has no required flag, so a missing attribute is never reported and simply returns
    // false.
    if (found == Found::Refused) Refuse(e, name, "true or false");
    return found == Found::Taken;
}

// e must not be null here, since both modes read its attribute, and logging mode also reads its
// name.
void Checked::Refuse(const tinyxml2::XMLElement* e, const char* name, const std::string& expected) {
    if (m_Refusal != nullptr) {
        const char* text = e->Attribute(name);
        // Only the first refusal is kept, so the caller sees the earliest failing attribute.
        if (m_Refusal->empty())
            *m_Refusal = std::string(name) + " is " + (text != nullptr ? "\"" + std::string(text) + "\"" : "missing") +
                         ", not " + expected;
        return;
    }
    LogSingleton* log = LogSingleton::instance();
    log->addError(NotTaken(m_Who, name, e->Name(), m_File + " " + m_Path, e->Attribute(name), expected));
    // Example with m_Reason "39", element "Axis", attribute "speed" and path "a.xml": "39 Axis
    // speed not a number from 0 to 10 in a.xml".
    log->set_seriousFailReason(m_Reason + " " + e->Name() + " " + name + " not " + expected + " in " + m_Path);
    log->set_opMode(opModeSeriousFail);
    if (m_Refused != nullptr) *m_Refused = true;
}

}  // namespace ConfigValue
