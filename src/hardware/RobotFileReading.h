#pragma once
// Helpers of the drivers' readers of the robot file.

#include <tinyxml2.h>

#include <string>

#include "common/ConfigValue.h"

namespace Hardware {

// A finite number, whole text, within +-1e9, or false (absent or refused); value is left alone then.
bool QueryFinite(const tinyxml2::XMLElement* element, const char* name, float& value);

// The drivers' numbers of the robot file through the one checked reader. A
// value that is not taken (refused, or absent where required) is logged as an
// error naming the file, element, attribute and value (kept in `error`) and
// gives Refused; an absent optional value gives Absent. The caller then fails
// with its own line and reason.
struct RobotFileNumbers {
    std::string who;   // "ProtocolVQTCANV2"
    std::string file;  // the robot file's path
    std::string error;

    ConfigValue::Found Float(const tinyxml2::XMLElement* e, const char* name, float min, float max, bool required,
                             float& value, bool nonZero = false);
    ConfigValue::Found Int(const tinyxml2::XMLElement* e, const char* name, int min, int max, bool required,
                           int& value);
};

// Logs the error line, sets the serious-fail reason and operation mode 1.
void SeriousFailure(const std::string& errorLine, const char* reason);

}  // namespace Hardware
