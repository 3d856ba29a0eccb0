/*
 * Fills the string fields of a TelemetryData from the robot: translated hardware error text,
 * per-module error codes, board temperatures, the interpreter's current program and command, and
 * counters kept by the log singleton. Each free helper turns one raw value into display text, and
 * CollectData calls them in turn. operator== and swap compare or exchange the twelve fields that
 * CollectData sets.
 */
#include "cloud/TelemetryData.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "PkgProgram/IPO.h"
#include "cloud/HwErrorText.h"
#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "hardware/HardwareProtocol.h"

namespace Cloud {

namespace {

// Returns the text after the last separator, the whole text when there is none, and an empty
// string when the separator is last. Example: AfterLast("a/b/c", '/') gives "c".
std::string AfterLast(const std::string& text, char separator) {
    const std::size_t at = text.rfind(separator);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// What the telemetry needs of the interpreter's program list, copied at once.
struct ProgramSnapshot {
    int program = -1;
    int command = -1;
    std::vector<std::string> names;
    std::vector<int> commandCounts;
    std::string loadedName;
};

// Copies the active program and command indices and the outline's lists into plain values, which
// CollectData then reads without touching the interpreter again.
ProgramSnapshot ReadProgram(const IPO& ipo) {
    ProgramSnapshot snapshot;
    // The interpreter's published outline: a load or delete never changes it under the copy.
    const auto outline = ipo.Outline();
    snapshot.program = ipo.activeProgram;
    snapshot.command = ipo.currentCommand;
    snapshot.names = outline->names;
    snapshot.commandCounts = outline->commandCounts;
    snapshot.loadedName = outline->loadedName;
    return snapshot;
}

}  // namespace

// moduleErrors must hold at least count entries. Empty or "na" entries show as "n/a", and entries
// are joined with "-": {"OC", "", "na"} with count 3 gives "OC-n/a-n/a". A count of 0 or below
// gives an empty string.
std::string ErrorCodesText(const std::string* moduleErrors, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += "-";
        const std::string& error = moduleErrors[i];
        text += error.empty() || error == "na" ? "n/a" : error;
    }
    return text;
}

// Reads exactly MaxModules values, so the array must hold that many. Each value is printed with
// three significant digits and separated by a blank: 36.75 prints as "36.8", 1234.0 as "1.23e+03".
std::string TemperaturesText(const float* temperatures) {
    std::string text;
    for (int i = 0; i < Hardware::HardwareProtocol::MaxModules; ++i) {
        char value[32];
        std::snprintf(value, sizeof(value), "%.3g", static_cast<double>(temperatures[i]));
        if (i > 0) text += " ";
        text += value;
    }
    return text;
}

// Maps the "n/a" or "na" placeholder to "none" and otherwise strips directories in either
// separator style. Example: "/progs/sub\main.prg" becomes "sub\main.prg" after the '/' pass and
// "main.prg" after the '\' pass.
std::string ProgramRunningText(const std::string& name) {
    if (name == "n/a" || name == "na") return "none";
    return AfterLast(AfterLast(name, '/'), '\\');
}

// Example: CurrentCommandText(2, 5, 40) gives "Cmd 5 of 40 in Prog 2".
std::string CurrentCommandText(int program, int command, int commandCount) {
    return "Cmd " + std::to_string(command) + " of " + std::to_string(commandCount) + " in Prog " +
           std::to_string(program);
}

// Uses whichever separator comes last. Unlike ProgramRunningText, it keeps the whole text when
// that text ends in a separator: "cfg/arm/" stays "cfg/arm/", while "cfg\arm.xml" gives "arm.xml".
std::string RobotTypeText(const std::string& robotType) {
    const std::size_t slash = robotType.rfind('/');
    const std::size_t backslash = robotType.rfind('\\');
    std::size_t at = std::string::npos;
    if (slash != std::string::npos) at = slash;
    if (backslash != std::string::npos && (at == std::string::npos || backslash > at)) at = backslash;
    if (at == std::string::npos || at + 1 >= robotType.size()) return robotType;
    return robotType.substr(at + 1);
}

std::string ModuleCountText(const Hardware::HardwareProtocol& hardware) {
    return "R=" + std::to_string(hardware.robotJointCount) + " E=" + std::to_string(hardware.externalJointCount) +
           " G=" + std::to_string(hardware.toolJointCount) + " P=" + std::to_string(hardware.platformJointCount) +
           " IO=" + std::to_string(hardware.dioModuleCount);
}

// A null master leaves every field as it was.
void TelemetryData::CollectData(RobotMaster* robotMaster) {
    if (robotMaster == nullptr) return;
    CollectData(robotMaster->GetHardware(), robotMaster->ipoMain);
}

// Without a hardware object, the four hardware fields keep their previous values while the program
// and uptime fields are still refreshed. A std::exception stops the collection where it is thrown,
// so fields set before it hold new values and later ones old values.
void TelemetryData::CollectData(Hardware::HardwareProtocol* hardware, const IPO& ipo) {
    try {
        if (hardware != nullptr) {
            std::string status;
            std::string shortCode;
            hardware->GetError(status, shortCode);
            lastMessage = TranslateHwError(status);
            errorString = shortCode;

            std::string moduleErrors[Hardware::HardwareProtocol::MaxModules];
            hardware->GetError(moduleErrors);
            // Digital I/O modules are left out of the error list. The count is capped at
            // MaxModules so ErrorCodesText never reads past moduleErrors.
            int count = hardware->moduleCount - hardware->dioModuleCount;
            if (count > Hardware::HardwareProtocol::MaxModules) count = Hardware::HardwareProtocol::MaxModules;
            errorCodes = ErrorCodesText(moduleErrors, count);

            // Zero-filled, so any slot that GetTempValues leaves unwritten prints as "0".
            float temperatures[Hardware::HardwareProtocol::MaxModules] = {};
            hardware->GetTempValues(temperatures);
            temperaturesPCB = TemperaturesText(temperatures);
        }

        const ProgramSnapshot program = ReadProgram(ipo);
        // Shows the interpreter's command index one-based and never below 0: -1 becomes 0, and 4
        // becomes 5.
        const int command = program.command + 1 < 0 ? 0 : program.command + 1;
        // An active program outside the outline, such as -1, gives a command count of 0 instead of
        // an out-of-range index.
        const int count = program.program >= 0 && static_cast<std::size_t>(program.program) < program.commandCounts.size()
                              ? program.commandCounts[static_cast<std::size_t>(program.program)]
                              : 0;
        programRunning = ProgramRunningText(program.loadedName);
        currentCommand = CurrentCommandText(program.program, command, count);
        std::string names;
        // Starts at index 1, so the first name is left out: {"main", "a", "b"} gives "a;b", and a
        // list of one name gives an empty string.
        for (std::size_t i = 1; i < program.names.size(); ++i) {
            if (i > 1) names += ";";
            names += program.names[i];
        }
        subPrograms = names;

        const LogSingleton* log = LogSingleton::instance();
        upTimeComplete = std::to_string(log->GetSystemVar(sysVarUpTimeComplete));
        upTimeLast = std::to_string(log->GetSystemVar(sysVarUpTimeLast));
        upTimeEnabled = std::to_string(log->GetSystemVar(sysVarUpTimeEnabled));
        upTimeMotion = std::to_string(log->GetSystemVar(sysVarUpTimeMotion));
        programStarts = std::to_string(log->GetSystemVar(sysVarProgramStarts));
    } catch (const std::exception& e) {
        LogSingleton::instance()->addFormat("Cloud: Exception while collecting data: %s", e.what());
    }
}

bool TelemetryData::operator==(const TelemetryData& other) const {
    return lastMessage == other.lastMessage && errorString == other.errorString && errorCodes == other.errorCodes &&
           temperaturesPCB == other.temperaturesPCB && programRunning == other.programRunning &&
           subPrograms == other.subPrograms && currentCommand == other.currentCommand &&
           upTimeComplete == other.upTimeComplete && upTimeLast == other.upTimeLast &&
           upTimeEnabled == other.upTimeEnabled && upTimeMotion == other.upTimeMotion &&
           programStarts == other.programStarts;
}

void TelemetryData::swap(TelemetryData& other) {
    std::swap(lastMessage, other.lastMessage);
    std::swap(errorString, other.errorString);
    std::swap(errorCodes, other.errorCodes);
    std::swap(temperaturesPCB, other.temperaturesPCB);
    std::swap(programRunning, other.programRunning);
    std::swap(subPrograms, other.subPrograms);
    std::swap(currentCommand, other.currentCommand);
    std::swap(upTimeComplete, other.upTimeComplete);
    std::swap(upTimeLast, other.upTimeLast);
    std::swap(upTimeEnabled, other.upTimeEnabled);
    std::swap(upTimeMotion, other.upTimeMotion);
    std::swap(programStarts, other.programStarts);
}

}  // namespace Cloud
