/*
 * Rewrites the hardware layer's status text into readable phrases. It runs an ordered list of
 * regular-expression rules, each applied to the output of the one before. A later pattern can
 * therefore match text that an earlier replacement produced.
 */
#include "cloud/HwErrorText.h"

#include <regex>

namespace Cloud {

// Compiles the pattern anew on every call and replaces every match (regex_replace's default), not
// only the first. A pattern that is no valid ECMAScript expression makes std::regex throw
// std::regex_error.
std::string Replace(const std::string& text, const std::string& pattern, const char* replacement) {
    return std::regex_replace(text, std::regex(pattern, std::regex::ECMAScript), replacement);
}

std::string TranslateHwError(const std::string& text) {
    // The order matters: underscores go only after the words that contain
    // them, and "VLAG" before "LAG".
    static const char* const Rules[][2] = {
        {"Status: ", ""},
        {"No_Error", "No error"},
        {"no error", "No error"},
        {"not connected", "Bus not connected"},
        {"Not_Connected", "Bus not connected"},
        {"NotConnected", "Bus not connected"},
        {"Ctrl Running", "Ctrl running"},
        {"Remote_disconnected", "Remote disconnected"},
        {"_", ""},
        {"MNE", "Motors not enabled"},
        {"motor not enabled", "Motors not enabled"},
        {"COM", "Comm. watchdog"},
        {"comm watch dog", "Comm. watchdog"},
        {"BOWD", "Brown out/Watchdog"},
        {"brown out or watch dog", "Brown out/Watchdog"},
        {"VLAG", "Velocity lag"},
        {"velLag", "Velocity lag"},
        {"LAG", "Position lag"},
        {"position lag", "Position lag"},
        {"ENC", "Encoder error"},
        {"encoder error", "Encoder error"},
        {"OC", "Overcurrent"},
        {"over current", "Overcurrent"},
        // Not the "CAN ID" that names a silent module.
        {"CAN(?! ID)", "CAN error"},
        {"BUS", "Bus dead"},
        {"bus dead", "Bus dead"},
        {"DEAD", "Module dead"},
        {"module dead", "Module dead"},
    };
    std::string result = text;
    // Example: "Status: No_Error" loses its prefix at the first rule and becomes "No error" at the
    // second, so the "_" rule finds nothing left to strip.
    for (const auto& rule : Rules) result = Replace(result, rule[0], rule[1]);
    return result;
}

}  // namespace Cloud
