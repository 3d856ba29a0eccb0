/*
 * Helpers that read and write camera attributes of tinyxml2 elements. Each leaves its target
 * untouched when an attribute is missing or cannot be used, so callers preset defaults before
 * reading. ReadCameraFrame and WriteCameraFrame use the same nine attribute names, so a frame
 * written by one is read back by the other.
 */
#include "vision/CameraXml.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/StringHelper.h"

namespace Camera {

bool QueryBoolAnyCase(const tinyxml2::XMLElement& element, const char* name, bool* value) {
    const char* text = element.Attribute(name);
    if (text == nullptr) return false;
    int number = 0;
    // Whole numbers are tried first: "0" is false and any other integer, such as "2", is true.
    // Then "true" and "false" in any case are accepted; anything else returns false with the value
    // unchanged.
    if (tinyxml2::XMLUtil::ToInt(text, &number)) {
        *value = number != 0;
        return true;
    }
    const std::string lower = StringHelper::ToLower(text);
    if (lower == "true" || lower == "false") {
        *value = lower == "true";
        return true;
    }
    return false;
}

bool QueryFiniteFloat(const tinyxml2::XMLElement& element, const char* name, float* value) {
    float number = 0.0f;
    // NaN and infinities are rejected like unparsable text, leaving the value as it was.
    if (element.QueryFloatAttribute(name, &number) != tinyxml2::XML_SUCCESS || !std::isfinite(number)) return false;
    *value = number;
    return true;
}

std::string AttributeText(const tinyxml2::XMLElement& element, const char* name) {
    const char* text = element.Attribute(name);
    return text == nullptr ? std::string() : std::string(text);
}

bool ContainsTrue(const tinyxml2::XMLElement& element, const char* name) {
    // A missing attribute reads as empty and gives false; any text containing "true" in any case
    // counts, for example "TRUE".
    return StringHelper::ToLower(AttributeText(element, name)).find("true") != std::string::npos;
}

void ReadFinite(const tinyxml2::XMLElement& element, const char* name, double& value) {
    const std::string text = AttributeText(element, name);
    if (text.empty()) return;
    double parsed = 0.0;
    if (ConfigValue::ParseNumber(text.c_str(), parsed)) value = parsed;
}

void ReadFinite(const tinyxml2::XMLElement& element, const char* name, float& value) {
    // It starts from the current value, so an absent or rejected attribute keeps it. A parsed
    // value beyond float range, such as 1e39, or NaN fails the comparison and is dropped too.
    double parsed = value;
    ReadFinite(element, name, parsed);
    if (std::fabs(parsed) <= FLT_MAX) value = static_cast<float>(parsed);
}

void ReadCameraFrame(const tinyxml2::XMLElement& element, DataTypes::Vector3& origin, DataTypes::Vector3& look,
                     DataTypes::Vector3& up) {
    ReadFinite(element, "OriginX", origin.x);
    ReadFinite(element, "OriginY", origin.y);
    ReadFinite(element, "OriginZ", origin.z);
    ReadFinite(element, "LookX", look.x);
    ReadFinite(element, "LookY", look.y);
    ReadFinite(element, "LookZ", look.z);
    ReadFinite(element, "UpX", up.x);
    ReadFinite(element, "UpY", up.y);
    ReadFinite(element, "UpZ", up.z);
}

void WriteCameraFrame(tinyxml2::XMLElement& element, const DataTypes::Vector3& origin, const DataTypes::Vector3& look,
                      const DataTypes::Vector3& up) {
    element.SetAttribute("OriginX", origin.x);
    element.SetAttribute("OriginY", origin.y);
    element.SetAttribute("OriginZ", origin.z);
    element.SetAttribute("LookX", look.x);
    element.SetAttribute("LookY", look.y);
    element.SetAttribute("LookZ", look.z);
    element.SetAttribute("UpX", up.x);
    element.SetAttribute("UpY", up.y);
    element.SetAttribute("UpZ", up.z);
}

}  // namespace Camera
