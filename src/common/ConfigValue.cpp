#include "common/ConfigValue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ConfigValue {

std::string NotTaken(const std::string& who, const char* attribute, const char* element, const std::string& file,
                     const char* text, const std::string& expected) {
    const std::string shown = text != nullptr ? "\"" + std::string(text) + "\"" : std::string("missing");
    return who + ": attribute \"" + attribute + "\" in line \"" + element + "\" of " + file + " is " + shown +
           ", not " + expected + "!";
}

Found Float(const tinyxml2::XMLElement* element, const char* attribute, float min, float max, float& value) {
    if (element == nullptr || element->Attribute(attribute) == nullptr) return Found::Absent;
    float parsed = 0.0f;
    if (element->QueryFloatAttribute(attribute, &parsed) != tinyxml2::XML_SUCCESS || !std::isfinite(parsed) ||
        parsed < min || parsed > max)
        return Found::Refused;
    value = parsed;
    return Found::Taken;
}

Found Int(const tinyxml2::XMLElement* element, const char* attribute, int min, int max, int& value) {
    const char* text = element != nullptr ? element->Attribute(attribute) : nullptr;
    if (text == nullptr) return Found::Absent;
    // strtol rather than the library's scan: "2.5" or "99999x" must not pass as 2 or 99999.
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    while (end != text && *end == ' ') ++end;
    if (end == text || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) return Found::Refused;
    value = static_cast<int>(parsed);
    return Found::Taken;
}

}  // namespace ConfigValue
