/*
 * Reads checked numbers from the robot file's XML elements for the drivers and reports any value
 * that is not taken. Float and Int hand the parse and range check to ConfigValue. When a value is
 * refused, or is absent but required, they build one error line, keep it in `error`, log it and
 * return Refused. The caller then ends with SeriousFailure, which logs its own line, stores the
 * reason and switches the log to the serious-fail mode.
 */
#include "hardware/RobotFileReading.h"

#include "common/LogSingleton.h"

namespace Hardware {

bool QueryFinite(const tinyxml2::XMLElement* element, const char* name, float& value) {
    // Only Taken counts as success, so Absent and Refused both give false. The ±1e9 bounds make
    // the range check work as a finiteness guard.
    return ConfigValue::Float(element, name, -1e9f, 1e9f, value) == ConfigValue::Found::Taken;
}

ConfigValue::Found RobotFileNumbers::Float(const tinyxml2::XMLElement* e, const char* name, float min, float max,
                                           bool required, float& value, bool nonZero) {
    // Parsing into a copy leaves `value` untouched unless the number is in range and, when nonZero
    // is set, not 0. For example, "0" with nonZero turns Taken into Refused.
    float parsed = value;
    ConfigValue::Found found = ConfigValue::Float(e, name, min, max, parsed);
    if (found == ConfigValue::Found::Taken && nonZero && parsed == 0.0f) found = ConfigValue::Found::Refused;
    if (found == ConfigValue::Found::Taken) {
        value = parsed;
        return found;
    }
    // An absent optional value returns Absent without logging. An absent required value falls
    // through and is reported like a refused one.
    if (found == ConfigValue::Found::Absent && !required) return found;
    std::string expected = ConfigValue::Between(min, max);
    if (nonZero) expected += " other than 0";
    error = ConfigValue::NotTaken(who, name, e->Name(), "robot ini file " + file, e->Attribute(name), expected);
    LogSingleton::instance()->addError(error);
    return ConfigValue::Found::Refused;
}

ConfigValue::Found RobotFileNumbers::Int(const tinyxml2::XMLElement* e, const char* name, int min, int max,
                                         bool required, int& value) {
    // Unlike Float, `value` goes straight to ConfigValue::Int, so whether a refused number changes
    // it depends on that reader.
    const ConfigValue::Found found = ConfigValue::Int(e, name, min, max, value);
    if (found == ConfigValue::Found::Taken || (found == ConfigValue::Found::Absent && !required)) return found;
    error = ConfigValue::NotTaken(who, name, e->Name(), "robot ini file " + file, e->Attribute(name),
                                  "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    LogSingleton::instance()->addError(error);
    return ConfigValue::Found::Refused;
}

void SeriousFailure(const std::string& errorLine, const char* reason) {
    LogSingleton* log = LogSingleton::instance();
    log->addError(errorLine);
    log->set_seriousFailReason(reason);
    log->set_opMode(opModeSeriousFail);
}

}  // namespace Hardware
