// The robot master's part of the robot configuration file: reading it at
// start-up, the timing mode, and the partial rewrite.

#include "controller/RobotFileAttributes.h"
#include "controller/RobotMaster.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <tinyxml2.h>
#include <unistd.h>

#include "common/ConfigValue.h"
#include "common/Filesystem.h"
#include "common/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

using tinyxml2::XML_SUCCESS;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {
// The longest brake release delay a robot file may hold.
constexpr int MaxBrakeDelayMS = 60000;
}  // namespace

// Checks a brake channel and release delay against the same bounds ReadConfigFile applies. It
// returns an empty string when both are acceptable, and otherwise one sentence naming the first
// bad value, with the channel checked before the delay. Example: (64, 100) gives "DOutChannel is
// 64, not a whole number from -1 to 63", while (5, 70000) passes the channel and fails on the
// delay above MaxBrakeDelayMS. A channel of -1 passes, since it is the value that leaves the brake
// off.
std::string RobotMaster::BrakeRefusal(int32_t doutChannel, int32_t delayMs) {
    if (doutChannel < -1 || doutChannel > 63)
        return "DOutChannel is " + std::to_string(doutChannel) + ", not a whole number from -1 to 63";
    if (delayMs < 0 || delayMs > MaxBrakeDelayMS)
        return "DelayMS is " + std::to_string(delayMs) + ", not a whole number from 0 to " +
               std::to_string(MaxBrakeDelayMS);
    return std::string();
}

namespace {

// Lowercases a copy one byte at a time so "True", "TRUE" and "true" compare alike. Each char goes
// through unsigned char first because std::tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Logs the message, records the serious-fail reason and switches the operation mode to serious
// fail, then returns result so the caller can end in one return statement. In serious-fail mode
// ThreadRobotLoop runs no cycle and disconnects the bus, so every fatal read problem stops the
// robot instead of letting it run half configured.
int Fail(const std::string& message, const std::string& reason, int result) {
    LogSingleton* log = LogSingleton::instance();
    log->addError(message);
    log->set_seriousFailReason(reason);
    log->set_opMode(opModeSeriousFail);
    return result;
}

// Saves the document beside the file and renames it into place, so a crash
// or a full disk never leaves a half-written robot file.
bool SaveAtomically(XMLDocument& document, const std::string& path, std::string& error) {
    // Succeeds only when SaveFile inside the callback reports XML_SUCCESS and the atomic write
    // itself completes; error is filled only on failure and left as it was otherwise.
    const Filesystem::AtomicWriteResult written = Filesystem::WriteAtomically(
        path, [&](std::FILE* file) { return document.SaveFile(file, false) == XML_SUCCESS; });
    if (!written.ok) error = written.Reason();
    return written.ok;
}

}  // namespace

// Reads the robot file top-down and returns 0 on success, or a distinct code from 2 to 10 for each
// fatal gap: missing file, bad XML, no Robot element, a misspelt attribute, no BusConfiguration,
// no Protocol, no usable CycleTimeMS, no Kinematic, no Type. Everything after the kinematic type
// only logs. A missing or refused optional value keeps whatever the member held before, so presets
// set elsewhere stay in force.
int RobotMaster::ReadConfigFile(const std::string& path) {
    LogSingleton* log = LogSingleton::instance();
    // Stored before any check, so UpdateConfigurationFile and FlushRobotFile later target this
    // path even when the read fails.
    robotFile = path;

    // The probe separates a file that cannot be opened (code 2, reason 31) from one that opens but
    // does not parse (code 3), which LoadFile alone would not tell apart.
    std::FILE* probe = std::fopen(path.c_str(), "r");
    if (probe == nullptr)
        return Fail("RobotMaster: could not find robot ini file: " + path, "31 Robot Ini file not found", 2);
    std::fclose(probe);

    XMLDocument document;
    if (document.LoadFile(path.c_str()) != XML_SUCCESS)
        return Fail("RobotMaster: could not read robot ini file XML code correctly: " + path + ", " +
                        ConfigValue::XmlFault(document),
                    "32 Robot Ini file not valid: " + path + " " + ConfigValue::XmlFault(document), 3);

    XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr)
        return Fail("RobotMaster: line Robot not found in robot ini file!", "33 Robot Ini file not complete", 4);
    // A misspelt attribute would silently become its default: refused (reason
    // 39) by name, before any reader could report a fault that follows from it.
    if (!RobotFileAttributes::Report(robot, path)) return 10;
    const XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr)
        return Fail("RobotMaster: line BusConfiguration not found in robot ini file!",
                    "34 Robot Ini file not complete", 5);

    const char* protocol = bus->Attribute("Protocol");
    if (protocol == nullptr) {
        // protocolType gets a fixed value even though the read fails here, so it does not keep a
        // name from an earlier read.
        protocolType = "VQTCANV2";
        return Fail("RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!",
                    "35 Robot Ini file not complete", 6);
    }
    // UpdateTimingMode reads this: when TimingMode is 0, a protocol whose name begins with
    // "CANopen" selects timing mode 1.
    protocolType = protocol;

    int cycleTime = 0;
    // "2.5" must not run as 2 ms.
    const ConfigValue::Found cycle = ConfigValue::Int(bus, "CycleTimeMS", 1, std::numeric_limits<int>::max(), cycleTime);
    // Absent and refused are both fatal (code 7). Only a refused value, such as "0" below the
    // minimum of 1, gets the extra line quoting the text that was written.
    if (cycle != ConfigValue::Found::Taken) {
        if (cycle == ConfigValue::Found::Refused)
            log->addError(ConfigValue::NotTaken("RobotMaster", "CycleTimeMS", "BusConfiguration",
                                                "robot ini file " + path, bus->Attribute("CycleTimeMS"),
                                                "a whole number of milliseconds from 1"));
        return Fail("RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                    "36 Robot Ini file not complete", 7);
    }
    // The robot thread derives its period from this (4 becomes 4000 µs), and it also bounds
    // SpinMarginMS below.
    CycleTimeMS = cycleTime;

    // A value given but not usable is refused by name (reason 39) rather than
    // run on a default nobody wrote.
    ConfigValue::Checked checked("RobotMaster", "robot ini file", path, "39");
    int timing = 0;
    // The result is not checked: timing starts at 0, which UpdateTimingMode takes as "choose from
    // the protocol", and checked reports any refused value itself.
    checked.Int(bus, "TimingMode", 0, 2, timing);
    TimingMode = timing;
    // Must come after protocolType and TimingMode are both set, since the automatic choice depends
    // on both.
    UpdateTimingMode();
    if (const char* precise = bus->Attribute("PreciseTiming")) {
        const std::string text = Lower(precise);
        // Only "true" or "1" in any letter case turn it on, and any other text such as "yes" turns
        // it off. Without the attribute the member keeps its preset.
        PreciseTiming = text == "true" || text == "1";
        if (PreciseTiming) log->add("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load.");
    }
    // Without it the preset margin holds, as for every file written before it existed.
    float margin = 0.0f;
    // The margin is bounded by the cycle time and stored in microseconds, rounded: 0.25 ms becomes
    // 250 µs. It must be read before the thread starts, because ThreadRobotLoop hands SpinMarginUs
    // to its CycleWait only once.
    switch (ConfigValue::Float(bus, "SpinMarginMS", 0.0f, static_cast<float>(CycleTimeMS), margin)) {
        case ConfigValue::Found::Absent: break;
        case ConfigValue::Found::Taken: SpinMarginUs = static_cast<int32_t>(std::lround(margin * 1000.0f)); break;
        case ConfigValue::Found::Refused: {
            char preset[48];
            // The refusal message quotes the margin that stays in force, in milliseconds with two
            // decimals: a preset of 500 µs prints " Preset: 0.50 ms".
            std::snprintf(preset, sizeof(preset), " Preset: %.2f ms", SpinMarginUs / 1000.0);
            log->addError(ConfigValue::NotTaken("RobotMaster", "SpinMarginMS", "BusConfiguration",
                                                "robot ini file " + path, bus->Attribute("SpinMarginMS"),
                                                "a time from 0 to " + std::to_string(CycleTimeMS) + " ms") +
                          preset);
            break;
        }
    }

    // Absent, the thread keeps the system's default scheduling, as for every file written before it existed.
    int priority = 0;
    // Accepted values are 0 to 99. ApplyRealtimePriority does nothing at 0, so a written 0 and a
    // missing attribute both leave the thread's scheduling as the system gives it.
    switch (ConfigValue::Int(bus, "RealtimePriority", 0, 99, priority)) {
        case ConfigValue::Found::Absent: break;
        case ConfigValue::Found::Taken: RealtimePriority = priority; break;
        case ConfigValue::Found::Refused:
            log->addError(ConfigValue::NotTaken("RobotMaster", "RealtimePriority", "BusConfiguration",
                                                "robot ini file " + path, bus->Attribute("RealtimePriority"),
                                                "a priority from 0 to 99") +
                          " Preset: " + std::to_string(RealtimePriority));
            break;
    }

    const XMLElement* kin = robot->FirstChildElement("Kinematic");
    if (kin == nullptr)
        return Fail("RobotMaster: line Kinematic not found in robot ini file!", "37 Robot Ini file not complete", 8);
    const char* type = kin->Attribute("Type");
    if (type == nullptr)
        return Fail("RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!",
                    "38 Robot Ini file not complete", 9);
    kinematicType = type;

    // ---- Brake ----
    DOutChannel = -1;
    // DOutChannel was set to -1 just above, so every path here that does not reach the assignment
    // below leaves the brake off. DelayMS keeps its value on all those paths.
    if (const XMLElement* brake = robot->FirstChildElement("Brake")) {
        bool active = false;
        // Only a missing attribute gets this line, because checked has already reported a given
        // but unusable one; active stays false either way.
        if (!checked.Bool(brake, "Active", active) && brake->Attribute("Active") == nullptr)
            log->addError("RobotMaster: attribute \"Active\" not found in line \"Brake\" of robot ini file!");
        if (active) {
            // Starts from the current delay, so a refused DelayMS keeps the preset instead of
            // dropping to 0.
            int delay = DelayMS;
            if (checked.Int(brake, "DelayMS", 0, MaxBrakeDelayMS, delay)) DelayMS = delay;
            int channel = -1;
            // An explicit -1, a refused value and a missing attribute all leave channel at -1,
            // which IsValidIONum rejects, so all three lead to the "NOT activated" message.
            checked.Int(brake, "DOutChannel", -1, 63, channel);
            // A channel beyond the 64 outputs could never be switched: treat it as missing.
            if (!IsValidIONum(channel)) {
                log->addError(
                    "RobotMaster: Brake functionality NOT activated! Attribute \"DOutChannel\" not found in line "
                    "\"Brake\" of robot ini file!");
            } else {
                DOutChannel = channel;
                // The log counts outputs from 1: channel 0 prints as DOut 1.
                log->addFormat("RobotMaster: Brake functionality activated on DOut %d with delay %d ms",
                               DOutChannel + 1, DelayMS);
            }
        } else {
            log->add("RobotMaster: Brake functionality NOT activated.");
        }
    } else {
        log->addError("RobotMaster: line \"Brake\" not found in robot ini file!");
    }

    // ---- E-stop monitoring ----
    DInChannel = -1;
    if (const XMLElement* estop = robot->FirstChildElement("EStopMonitoring")) {
        int channel = -1;
        // A whole number outside 0..63 switches the monitoring off, as it always has.
        checked.Int(estop, "DInChannel", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), channel);
        if (IsValidIONum(channel)) {
            DInChannel = channel;
            // Logged from 1, like the brake output.
            log->addFormat("RobotMaster: EStop monitoring enabled, using DIn %d", DInChannel + 1);
        }
    }

    // ---- Controller settings ----
    DebugMode = false;
    if (const XMLElement* own = robot->FirstChildElement("Korvella")) {
        // Unlike the other flags, DebugMode logs its error both when the attribute is missing and
        // when it is refused, and it is forced back to false in both cases.
        if (!checked.Bool(own, "DebugMode", DebugMode)) {
            DebugMode = false;
            log->addError("RobotMaster: attribute \"DebugMode\" not found in line \"Korvella\" of robot ini file!");
        }
        if (const char* port = own->Attribute("DisplayPort")) {
            DisplayPort = port;
        } else {
            log->addError("RobotMaster: attribute \"DisplayPort\" not found in line \"Korvella\" of robot ini file!");
        }
        // JogBias is optional: nothing is logged when it is missing, and jogBias keeps its preset.
        // A value outside ±1000000, or one that is not a whole number, gets both checked's report
        // and the extra line below.
        if (own->Attribute("JogBias") != nullptr) {
            int bias = 0;
            if (checked.Int(own, "JogBias", -1000000, 1000000, bias)) {
                jogBias = bias;
            } else {
                log->addError("RobotMaster: Could not parse JogBias value");
            }
        }
        if (const char* button = own->Attribute("FunctionButtonRefAll")) {
            FunctionButtonRefAll = button;
            log->add("RobotMaster: FunctionButtonRefAll set to: " + FunctionButtonRefAll);
        } else {
            log->addError(
                "RobotMaster: attribute \"FunctionButtonRefAll\" (refall, settozero, alignmotors)  not found in line "
                "\"Korvella\" of robot ini file. Preset: refall.");
        }
        // Cleared first, so a Korvella line without the flag, or with a refused flag, never
        // inherits true from an earlier read.
        IgnoreConsistencyCheck = false;
        if (checked.Bool(own, "IgnoreConsistencyCheck", IgnoreConsistencyCheck)) {
            log->add(IgnoreConsistencyCheck ? "RobotMaster: flagIgnoreConsistencyCheck set to true"
                                            : "RobotMaster: flagIgnoreConsistencyCheck set to false");
        } else {
            IgnoreConsistencyCheck = false;
            log->addError(
                "RobotMaster: attribute \"IgnoreConsistencyCheck\" (true, false) not found in line \"Korvella\" of "
                "robot ini file! Preset: false");
        }
    } else {
        log->addError("RobotMaster: line \"Korvella\" not found in robot ini file!");
    }
    // Copied into the main interpreter after the section, so when the Korvella line is missing the
    // interpreter gets whatever the member already held.
    ipoMain.flagIgnoreConsistencyCheck = IgnoreConsistencyCheck;

    // ---- Path generation ----
    bool optimize = true;
    // Optimize and slicing are only published through the log singleton below and are not stored
    // in RobotMaster; their defaults are true and 50.
    int slicing = 50;
    if (const XMLElement* path = robot->FirstChildElement("PathGeneration")) {
        // Adds the "not found" error only when the attribute is absent, since checked already
        // reports a given but refused one. Calling it after every failed read therefore never logs
        // twice.
        auto missing = [log, path](const char* name) {
            if (path->Attribute(name) != nullptr) return;  // given but refused, and said so
            log->addError(std::string("RobotMaster: attribute \"") + name +
                          "\" not found in line \"PathGeneration\" of robot ini file!");
        };
        if (!checked.Bool(path, "Optimize", optimize)) missing("Optimize");
        if (!checked.Int(path, "SlicingMS", 1, 10000, slicing)) missing("SlicingMS");
        // LookAhead and the two smoothing distances are read straight into members, so a refused
        // or missing value keeps the preset.
        if (!checked.Int(path, "LookAhead", 0, 1000, LookAhead)) missing("LookAhead");
        if (const char* generator = path->Attribute("GeneratorType")) {
            // Compared exactly: the planner a program runs under is no guess.
            const std::string text = generator;
            // "01" maps to 0 and "02Linear" to 1. The test is case-sensitive, so "02linear" is
            // refused by name and GeneratorType keeps its preset.
            if (text == "02Linear" || text == "01") {
                GeneratorType = text == "02Linear" ? 1 : 0;
            } else {
                checked.Refuse(path, "GeneratorType", "01 or 02Linear");
            }
        } else {
            missing("GeneratorType");
        }
        if (!checked.Float(path, "SmoothDistCart", 0.0f, 1e5f, SmoothDistCart)) missing("SmoothDistCart");
        if (!checked.Float(path, "SmoothDistJoint", 0.0f, 1e5f, SmoothDistJoint)) missing("SmoothDistJoint");
    } else {
        log->addError("RobotMaster: line \"PathGeneration\" not found in robot ini file!");
    }
    // Published even without a PathGeneration line, in that case with the defaults true and 50.
    log->set_pathGeneratorFlagOptimize(optimize);
    log->set_pathGeneratorSlicingMS(slicing);

    // ---- Jog velocities ----
    float jogCart = 200.0f;
    float jogOri = 45.0f;
    // Used when the Velocities line or one of its attributes is missing: 200 for Cartesian
    // jogging, 45 for orientation and 1 for joints.
    float jogJoint = 1.0f;
    if (const XMLElement* velocities = robot->FirstChildElement("Velocities")) {
        // Same pattern as in PathGeneration, but missing velocities are logged as notes rather
        // than errors, because the defaults above take over.
        auto note = [log, velocities](const char* name) {
            if (velocities->Attribute(name) != nullptr) return;  // given but refused, and said so
            log->add(std::string("RobotMaster: attribute \"") + name +
                     "\" not found in line \"Velocities\" of robot ini file!");
        };
        if (!checked.Float(velocities, "JogCart", 0.0f, 1e5f, jogCart, false, true)) note("JogCart");
        if (!checked.Float(velocities, "JogOri", 0.0f, 1e5f, jogOri, false, true)) note("JogOri");
        if (!checked.Float(velocities, "JogJoint", 0.0f, 1000.0f, jogJoint, false, true)) note("JogJoint");
    } else {
        log->add("RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities.");
    }
    // One configured value fills all three entries of JogCart and all three of JogOri.
    for (int i = 0; i < 3; ++i) {
        JogCart[i] = jogCart;
        JogOri[i] = jogOri;
    }
    JogJoint = jogJoint;
    log->addFormat("RobotMaster: JogVelocities: JogCart=%.2f, JogOri=%.2f, JogJoint=%.2f", jogCart, jogOri,
                   jogJoint);

    // ---- Jog accelerations ----
    if (const XMLElement* accel = robot->FirstChildElement("AccelerationJog")) {
        // Pairs each attribute name with the member it fills, so one loop reads all six general
        // rates with the same bounds.
        struct Rate {
            const char* name;
            float* value;
        };
        const Rate rates[] = {
            {"AccelJogJointDegPerSec2", &AccelJogJointDegPerSec2},
            {"FastDecelJogJointDegPerSec2", &FastDecelJogJointDegPerSec2},
            {"AccelJogCartMMPerSec2", &AccelJogCartMMPerSec2},
            {"FastDecelJogCartMMPerSec2", &FastDecelJogCartMMPerSec2},
            {"AccelJogCartDegPerSec2", &AccelJogCartDegPerSec2},
            {"FastDecelJogCartDegPerSec2", &FastDecelJogCartDegPerSec2},
        };
        for (const Rate& rate : rates) {
            if (!checked.Float(accel, rate.name, 0.0f, 1e7f, *rate.value, false, true) &&
                accel->Attribute(rate.name) == nullptr)
                log->add(std::string("RobotMaster: attribute \"") + rate.name +
                         "\" not found in line \"AccelerationJog\" of robot ini file!");
        }
        // The per-joint arrays are seeded from the two general joint rates before the per-joint
        // attributes are read. A per-joint attribute therefore overrides only its own joint, and
        // the other joints follow the general value. Seeding and per-joint reads both happen only
        // when the AccelerationJog line exists.
        for (int i = 0; i < 9; ++i) {
            AccelJogJoint[i] = AccelJogJointDegPerSec2;
            FastDecelJogJoint[i] = FastDecelJogJointDegPerSec2;
        }
        char name[16];
        for (int i = 0; i < 9; ++i) {
            const bool robotJoint = i < 6;
            // Joints 0 to 5 read AJJA0 to AJJA5 and joints 6 to 8 read AJJE0 to AJJE2; the
            // decelerations use DJJA and DJJE in the same way. Every name fits in 16 bytes.
            std::snprintf(name, sizeof(name), robotJoint ? "AJJA%d" : "AJJE%d", robotJoint ? i : i - 6);
            checked.Float(accel, name, 0.0f, 1e7f, AccelJogJoint[i], false, true);
            std::snprintf(name, sizeof(name), robotJoint ? "DJJA%d" : "DJJE%d", robotJoint ? i : i - 6);
            checked.Float(accel, name, 0.0f, 1e7f, FastDecelJogJoint[i], false, true);
        }
        if (!checked.Bool(accel, "Active", AccelerationJogActive) && accel->Attribute("Active") == nullptr)
            log->addError("RobotMaster: attribute \"Active\" not found in line \"AccelerationJog\" of robot ini file!");
    } else {
        log->add("RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism.");
    }
    // The summary is logged only when the mechanism is active; the bool prints through %d as 1.
    if (AccelerationJogActive)
        log->addFormat(
            "RobotMaster: JogAccelerations/FastDecay: Active=%d Joint=%.2f/%.2f [deg/s2], Cart=%.2f/%.2f [mm/s2], "
            "CartOri=%.2f/%.2f [deg/s2]",
            AccelerationJogActive, AccelJogJointDegPerSec2, FastDecelJogJointDegPerSec2, AccelJogCartMMPerSec2,
            FastDecelJogCartMMPerSec2, AccelJogCartDegPerSec2, FastDecelJogCartDegPerSec2);

    // ---- Zero torque ----
    const XMLElement* zeroTorque = robot->FirstChildElement("ZeroTorque");
    if (zeroTorque == nullptr) {
        log->add("RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode.");
        // Returns success, because ZeroTorque is optional and read last, so returning here skips
        // nothing else. zeroTorqueAllowed is left as it was.
        return 0;
    }
    char name[8];
    // Attributes A1 to A16 fill entries 0 to 15; "A16" and its terminator fit in name[8].
    for (int i = 1; i <= 16; ++i) {
        std::snprintf(name, sizeof(name), "A%d", i);
        const char* text = zeroTorque->Attribute(name);
        // Each entry is overwritten: only "true" in any letter case allows the joint, while a
        // missing attribute or any other text, such as "1", clears it.
        zeroTorqueAllowed[static_cast<std::size_t>(i - 1)] = text != nullptr && Lower(text) == "true";
    }
    if (IsZeroTorqueAllowed()) {
        std::string line = "RobotMaster: Zero Torque mode enabled for joints:";
        // The log line covers only the first nine entries, printing 1 for allowed and 0 for not.
        for (std::size_t i = 0; i < 9; ++i) line += zeroTorqueAllowed[i] ? " 1" : " 0";
        log->add(line);
    } else {
        log->add("RobotMaster: Zero Torque not enabled for any joint");
    }
    return 0;
}

// TimingMode 0 means "choose". A protocol whose first seven characters are "CANopen" gives mode 1
// and any other protocol gives mode 2, and the choice is written back so the thread sees a
// concrete mode. Mode 1 waits at the top of each cycle on whole periods, while mode 2 waits inside
// the cycle before the joints are sent. Any value outside 0, 1 and 2 puts the controller into
// serious fail.
void RobotMaster::UpdateTimingMode() {
    LogSingleton* log = LogSingleton::instance();
    if (TimingMode == 0) TimingMode = protocolType.compare(0, 7, "CANopen") == 0 ? 1 : 2;
    if (TimingMode == 1) {
        log->add("RobotMaster: Timing mode: Mode 1");
    } else if (TimingMode == 2) {
        log->add("RobotMaster: Timing mode: Mode 2");
    } else if (TimingMode == 0) {
        log->addError("RobotMaster: Timing mode auto detection failed");
        log->set_seriousFailReason("00 timing not init'd");
        log->set_opMode(opModeSeriousFail);
    } else {
        log->addError("RobotMaster: Timing mode: unknown mode");
        log->set_seriousFailReason("00 invalid timing");
        log->set_opMode(opModeSeriousFail);
    }
}

// ---------------------------------------------------------------- rewrite

bool RobotMaster::UpdateConfigurationFile(NotStored told) {
    // Rewrites only the kinematic's own elements, Brake, EStopMonitoring and SoftwareMinMax, in
    // the file as it stands on disk, so everything else stays as written. Returns true without
    // touching the file when no kinematic is set. A failure is reported both through told, which
    // may be empty, and through the return value.
    LogSingleton* log = LogSingleton::instance();
    if (!kinematic) return true;
    // A remote client and the main loop may ask at the same time.
    std::lock_guard<std::mutex> lock(robotFileMutex);

    // The file is parsed again on each call instead of being kept from start-up, so edits made to
    // other sections in the meantime survive the rewrite.
    XMLDocument document;
    if (document.LoadFile(robotFile.c_str()) != XML_SUCCESS) {
        log->addError("RobotMaster: Updating robot configuration: Could not parse configuration file correctly: " +
                      robotFile);
        if (told) told("the robot file could not be read");
        return false;
    }
    XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) {
        log->addError("RobotMaster: line Robot not found in robot configuration file!");
        if (told) told("the robot file has no Robot line");
        return false;
    }

    // The kinematic writes its own elements first, and the sections below are then filled from
    // RobotMaster's state.
    kinematic->UpdateConfigurationFile(&document, robot);

    XMLElement* brake = robot->FirstChildElement("Brake");
    if (brake == nullptr) brake = robot->InsertNewChildElement("Brake");
    // Each atomic is loaded once, so Active and DOutChannel in the file always describe the same
    // channel even if another thread changes it meanwhile.
    const int32_t doutChannel = DOutChannel.load();
    const int32_t delayMs = DelayMS.load();
    // Active is derived from the channel: -1 writes "False", which ReadConfigFile reads back as
    // the brake being off.
    brake->SetAttribute("Active", doutChannel >= 0 ? "True" : "False");
    brake->SetAttribute("DOutChannel", doutChannel);
    // Written unsigned, with a negative delay stored as 0.
    brake->SetAttribute("DelayMS", static_cast<unsigned>(delayMs < 0 ? 0 : delayMs));

    XMLElement* estop = robot->FirstChildElement("EStopMonitoring");
    if (estop == nullptr) {
        // A new EStopMonitoring element goes directly after Brake instead of at the end of Robot.
        estop = document.NewElement("EStopMonitoring");
        robot->InsertAfterChild(brake, estop);
    }
    // Written as it stands, which is -1 when monitoring is off.
    estop->SetAttribute("DInChannel", DInChannel.load());

    XMLElement* limits = robot->FirstChildElement("SoftwareMinMax");
    if (limits == nullptr) limits = robot->InsertNewChildElement("SoftwareMinMax");
    // Zeroed, so entries the kinematic does not fill still hold defined values.
    float minMax[9][2] = {};
    kinematic->GetMinMaxValues(minMax);
    // At most six joints are written: A1Min/A1Max for joint 0 through A6Min/A6Max.
    const int joints = std::min(kinematic->nrOfJoints, 6);
    char name[16];
    for (int i = 0; i < joints; ++i) {
        std::snprintf(name, sizeof(name), "A%dMin", i + 1);
        limits->SetAttribute(name, minMax[i][0]);
        std::snprintf(name, sizeof(name), "A%dMax", i + 1);
        limits->SetAttribute(name, minMax[i][1]);
    }

    // With a background writer the document is printed to memory and handed over. The callback
    // runs later: it logs the outcome and sets robotFileWriteFailed, and on failure it requests a
    // new rewrite and calls told.
    if (robotFileWriter) {
        tinyxml2::XMLPrinter printer(nullptr, false);
        document.Print(&printer);
        // The path is copied and told is captured by value because the callback outlives this
        // call, and it logs the path the text was written for.
        const std::string path = robotFile;
        // CStrSize counts the terminating zero, hence the minus one.
        robotFileWriter->Write(path, std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1)),
                               [this, path, told](const Filesystem::AtomicWriteResult& written) {
                                   LogSingleton* log = LogSingleton::instance();
                                   robotFileWriteFailed = !written.ok;
                                   if (written.ok) {
                                       log->addFormat("RobotMaster: robot configuration file %s updated", path);
                                       return;
                                   }
                                   log->addError(
                                       "RobotMaster: Error while updating robot configuration file: " +
                                       written.Reason() +
                                       "; the new settings are not yet stored, the write is tried again");
                                   // Starts a new pending request, so UpdateConfiguration tries
                                   // the rewrite again once its timing rule allows.
                                   RequestRobotFileUpdate();
                                   if (told) told(written.Reason());
                               });
        return !robotFileWriteFailed.load();
    }
    std::string error;
    // Without a background writer the file is written here, while robotFileMutex is held.
    if (!SaveAtomically(document, robotFile, error)) {
        // The settings live in memory only: keep the rewrite pending, so a
        // later pass (or the exit) stores them once the disk takes them.
        log->addError("RobotMaster: Error while updating robot configuration file: " + error +
                      "; the new settings are not yet stored, the write is tried again");
        RequestRobotFileUpdate();
        if (told) told(error);
        return false;
    }
    log->addFormat("RobotMaster: robot configuration file %s updated", robotFile);
    return true;
}

// Forwards to UpdateConfigurationFile; whether the write happens now or on the background writer
// depends on robotFileWriter.
bool RobotMaster::QueueUpdateRobotFile(NotStored told) { return UpdateConfigurationFile(std::move(told)); }

// Brings the file up to date before returning. It waits for writes already handed over, writes
// once more if a rewrite is pending, and then waits for that write too. The pending marks are
// cleared before writing, so if that write fails, its own RequestRobotFileUpdate leaves a fresh
// request behind.
void RobotMaster::FlushRobotFile() {
    WaitForRobotFileWrites();
    if (robotFileFirstRequest.load() == 0) return;
    robotFileFirstRequest = 0;
    robotFileLastRequest = 0;
    UpdateConfigurationFile();
    WaitForRobotFileWrites();
}

// Switches between writing in the caller's thread and writing on the background writer, under the
// same mutex the rewrite takes.
void RobotMaster::SetRobotFileWritesInBackground(bool background) {
    SwitchBackgroundWriter(robotFileWriter, robotFileMutex, background);
}

// The writer's callback never takes this lock.
void RobotMaster::WaitForRobotFileWrites() { WaitForBackgroundWriter(robotFileWriter, robotFileMutex); }

// Marks a rewrite as wanted. The compare-exchange sets the first request time only when none is
// pending, so a burst keeps its earliest time, while the last request time moves with every call.
// A first time of zero means nothing is pending.
void RobotMaster::RequestRobotFileUpdate() {
    const int64_t now = static_cast<int64_t>(Now());
    int64_t expected = 0;
    robotFileFirstRequest.compare_exchange_strong(expected, now);
    robotFileLastRequest = now;
}

// Called regularly to carry out pending rewrites. It writes once the burst has lasted more than
// robotFileMaxDelay since its first request, or once no request has come for more than
// robotFileQuietTime. Example with a quiet time of 2 and a maximum of 10: requests every second
// hold the write back until more than 10 after the first, while a single request is written once
// more than 2 have passed. Both marks are cleared before the write.
void RobotMaster::UpdateConfiguration() {
    const int64_t first = robotFileFirstRequest.load();
    if (first == 0) return;
    const int64_t now = static_cast<int64_t>(Now());
    if (now - first > robotFileMaxDelay || now - robotFileLastRequest.load() > robotFileQuietTime) {
        robotFileFirstRequest = 0;
        robotFileLastRequest = 0;
        UpdateConfigurationFile();
    }
}

// Replaces the time source behind the rewrite timing; an empty clock brings back the system time.
void RobotMaster::SetClock(Clock newClock) { clock = std::move(newClock); }

// Whole seconds, from the set clock or else from std::time.
std::time_t RobotMaster::Now() const { return clock ? clock() : std::time(nullptr); }
