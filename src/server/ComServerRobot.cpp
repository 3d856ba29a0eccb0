// Robot control keywords of the "CMD" family: version, outputs, signals,
// replay mode, referencing, override, zero torque and gripper. Codes that act
// on the robot as a whole are posted for the main loop together with their
// argument; the rest act on the connection thread.

#include <cctype>
#include <cstring>
#include <string>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "hardware/HardwareProtocol.h"
#include "server/ComServer.h"
#include "server/HXPScanner.h"

namespace {

constexpr int MaxDigitalOutput = 63;
// Number of slots in the ReferencingInfo reply and of driver flags read from the hardware. Slots 0
// to 5 hold arm joints and slots 6 to 11 hold external axes.
constexpr int MaxReferencingPlaces = 12;
const char ProtocolVersion[] = "Korvella 16";
// Works on a copy and casts each char to unsigned char before std::tolower, because a negative
// char value is undefined there. This lets "TRUE" or "True" match "true" in CmdZeroTorque.
std::string Lower(std::string word) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// The leading blank lets the results be appended straight after the keyword, as in "CMD ZeroTorque
// True False".
const char* TrueFalse(bool value) { return value ? " True" : " False"; }

}  // namespace

// "Connect" and "Disconnect": the bus is connected by the main loop alone.
void ComServer::CmdNotAvailable(const char* message, int counter, char**) {
    // The frame's own counter is read only to get past it. The reply uses the counter passed in,
    // and the keyword is scanned only to name it in the log.
    int32_t ignored = 0;
    std::string keyword;
    HXPScanner(message).Literal("HXPSTART").Int(ignored).Literal("CMD").Word(keyword, 64);
    LogSingleton::instance()->add("HXP-Server: " + keyword + " command not available");
    SendCmdError(counter, "not available");
}

void ComServer::CmdGetVersion(const char*, int, char**) {
    LogPaced(m_VersionLog, std::string("HXP-Server: Protocol version requested from client (") + ProtocolVersion + ")");
    SendToClient(std::string("INFO Version ") + ProtocolVersion);
}

void ComServer::CmdDigitalOutput(const char* message, int counter, char**) {
    LogSingleton* log = LogSingleton::instance();
    // A frame without a channel is refused rather than reusing an older argument.
    int32_t channel = -1;
    std::string value;
    HXPScanner scan = HXPScanner::Command(message, "DOUT", counter);
    scan.Int(channel).Word(value, 511);
    if (RefuseMalformed(scan, counter, "DOUT")) {
        m_FrameRefused = true;
        return;
    }
    // Channels 0 through MaxDigitalOutput pass; for example 64 or -1 is refused and the frame
    // marked refused.
    if (channel < 0 || channel > MaxDigitalOutput) {
        log->add(channel < 0 ? "HXP-Server: DOUT channel < 0!" : "HXP-Server: DOUT channel > 64!");
        SendCmdError(counter, "invalid DOut channel");
        m_FrameRefused = true;
        return;
    }
    // While a program replay runs, the output is not posted for the main loop.
    if (m_ProgramIPO != nullptr && m_ProgramIPO->IsReplayRunning()) {
        SendCmdError(counter, "can not set DOut while program is running");
    } else {
        // Only the exact lowercase word "true" switches on; "TRUE", "1" or any other word switches
        // the output off.
        const bool on = value == "true";
        // Code 31 sets the output and 32 clears it, with the channel as argument. A refused post
        // returns before the log line and the acknowledgement.
        if (!PostOrRefuse(counter, on ? 31 : 32, channel, 0.0f)) return;
        log->add(on ? "HXP-Server: CMD-DOUT to TRUE: channel " : "HXP-Server: CMD-DOUT to FALSE: channel ",
                 static_cast<int>(channel));
    }
    SendCmdAck(counter);
}

void ComServer::CmdGlobalSignal(const char* message, int counter, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t channel = -1;
    std::string value;
    HXPScanner scan = HXPScanner::Command(message, "GSIG", counter);
    scan.Int(channel).Word(value, 511);
    if (RefuseMalformed(scan, counter, "GSIG")) {
        m_FrameRefused = true;
        return;
    }
    // The bound is exclusive: with maxSignals of 16, channels 0 to 15 pass.
    if (channel < 0 || channel >= DataTypes::RobotState::maxSignals) {
        if (channel < 0)
            log->add("HXP-Server: GSIG channel < 0!");
        else
            log->addFormat("HXP-Server: GSIG channel > %d!", static_cast<int>(DataTypes::RobotState::maxSignals));
        SendCmdError(counter, "invalid GSig channel");
        m_FrameRefused = true;
        return;
    }
    const bool on = value == "true";
    // Unlike DOUT, the signal is set at once on the connection thread. Without a robot master
    // nothing is set, yet the command is still logged and acknowledged.
    if (m_RobotMaster != nullptr) m_RobotMaster->SetGlobalSignal(channel, on);
    log->add(on ? "HXP-Server: CMD-GSIG to TRUE: channel " : "HXP-Server: CMD-GSIG to FALSE: channel ",
             static_cast<int>(channel));
    SendCmdAck(counter);
}

void ComServer::CmdProgramReplayMode(const char* message, int counter, char**) {
    static const char* const Names[] = {"Single", "Repeat", "Step"};
    int32_t mode = -1;
    const HXPScanner scan = HXPScanner::Command(message, "ProgramReplayMode", counter).Int(mode);
    if (RefuseMalformed(scan, counter, "ProgramReplayMode")) return;
    LogSingleton* log = LogSingleton::instance();
    // Only 0, 1 and 2 pass, so Names[mode] below stays in bounds.
    if (mode < 0 || mode > 2) {
        log->add("HXP-Server: Replay Mode not recongnized!");
        SendCmdError(counter, "invalid replay mode");
        return;
    }
    // The code is derived from the mode: Single 0 posts 7, Repeat 1 posts 8, Step 2 posts 9. The
    // mode also travels as the argument.
    if (!PostOrRefuse(counter, 7 + mode, mode, 0.0f)) return;
    log->add(std::string("HXP-Server: Replay Mode set to ") + Names[mode]);
    SendCmdAck(counter);
}

void ComServer::CmdReferenceSingleJoint(const char* message, int counter, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t joint = 0;
    const HXPScanner scan = HXPScanner::Command(message, "ReferenceSingleJoint", counter).Int(joint);
    if (RefuseMalformed(scan, counter, "ReferenceSingleJoint")) return;
    log->add("HXP-Server: Reference Joint ", static_cast<int>(joint));
    const Hardware::HardwareProtocol* hardware = m_RobotMaster != nullptr ? m_RobotMaster->GetHardware() : nullptr;
    // Joint modules are all modules minus the digital I/O ones; for example 8 modules with 2 DIO
    // modules give joints 0 to 5. Without hardware the count is 0, so every joint is refused.
    const int joints = hardware != nullptr ? hardware->moduleCount - hardware->dioModuleCount : 0;
    if (joint < 0 || joint >= joints) {
        log->addErrorFormat("HXP-Server: Can not reference joint %d, the robot has %d joint modules",
                            static_cast<int>(joint), joints);
        SendCmdError(counter, "invalid joint");
        return;
    }
    // Reaching here needs joints > 0, which needs hardware and so a robot master; the pointer is
    // not null.
    m_RobotMaster->ReferenceJoint(joint);
    SendCmdAck(counter);
}

void ComServer::CmdGetReferencingInfo(const char*, int, char**) {
    bool driverFlags[MaxReferencingPlaces] = {};
    bool places[MaxReferencingPlaces] = {};
    int state = 0;
    Hardware::HardwareProtocol* hardware = m_RobotMaster != nullptr ? m_RobotMaster->GetHardware() : nullptr;
    if (hardware != nullptr) {
        // Reads into driverFlags, whose records run arm joints, then tool joints, then external
        // axes. The loop below remaps them into places.
        hardware->GetReferenceStatus(driverFlags, &state);
        const int robot = hardware->robotJointCount;
        const int external = hardware->externalJointCount;
        // The external axes' records follow the arm's and a bus gripper's.
        const int first = robot + hardware->toolJointCount;
        // With 6 arm, 1 tool and 2 external joints, first is 7. Flags 0 to 5 go to places 0 to 5,
        // and flags 7 and 8 go to places 6 and 7. Arm joints past the sixth and tool records are
        // left out.
        for (int i = 0; i < MaxReferencingPlaces; ++i) {
            if (i < robot && i < 6)
                places[i] = driverFlags[i];
            else if (i >= first && i < first + external && i + 6 - first < MaxReferencingPlaces)
                places[i + 6 - first] = driverFlags[i];
        }
    }
    // The reply always carries 12 digits after "Joints". Without hardware it reads state 0 and all
    // "0".
    std::string line = "INFO ReferencingInfo " + std::to_string(state) + " Joints";
    for (bool referenced : places) line += referenced ? " 1" : " 0";
    SendToClient(line);
}

bool ComServer::ReadOverride(const char* frame, float& value, std::string& word) {
    // The counter is read only to get past it; the caller already has its own.
    int32_t counter = 0;
    word.clear();
    HXPScanner::Command(frame, "Override", counter).Word(word, 40);
    // A frame with no value yields the end token as the word. Clearing it makes the refusal show
    // an empty value instead of "HXPEND".
    if (word == "HXPEND") word.clear();
    // Only a whole finite decimal number: "nan", "5abc", "0x20", "-" or nothing must not
    // stop the arm and be stored.
    double parsed = 0.0;
    // Both steps must succeed. ParseNumber rejects text that is not a decimal number, and
    // OverrideValue then decides whether the parsed number may become the stored value.
    return ConfigValue::ParseNumber(word.c_str(), parsed) &&
           RobotMaster::OverrideValue(static_cast<float>(parsed), value);
}

void ComServer::CmdOverride(const char* message, int counter, char**) {
    float value = 0.0f;
    std::string word;
    if (!ReadOverride(message, value, word)) {
        LogSingleton::instance()->add("HXP-Server: Override refused, not a number: \"" + word + "\"");
        SendCmdError(counter, "invalid override value \"" + word + "\", must be a number from 0 to 100");
        return;
    }
    // Without a robot master nothing changes, yet the project update is queued and the command is
    // acknowledged.
    if (m_RobotMaster != nullptr) m_RobotMaster->SetOverride(value);
    if (m_ProjectManager != nullptr) m_ProjectManager->QueueUpdateProjectFile(TellProjectNotStored("override"));
    LogSingleton::instance()->add("HXP-Server: Change override to ", value);
    SendCmdAck(counter);
}

void ComServer::CmdZeroTorque(const char*, int, char** save) {
    // Continues the tokenizer state left by the caller after the keyword, so message itself is not
    // read.
    const char* word = strtok_r(nullptr, " ", save);
    // Without an argument it is the query; only the active client may switch.
    if (word != nullptr && std::strcmp(word, "HXPEND") != 0 && IsActive() && m_RobotMaster != nullptr)
        m_RobotMaster->SetZeroTorqueMode(Lower(word) == "true");
    const bool allowed = m_RobotMaster != nullptr && m_RobotMaster->IsZeroTorqueAllowed();
    const bool enabled = m_RobotMaster != nullptr && m_RobotMaster->IsZeroTorqueEnabled();
    // The current state is always returned, even when a switch request from an inactive client was
    // ignored.
    SendToClient(std::string("CMD ZeroTorque") + TrueFalse(allowed) + TrueFalse(enabled));
}

void ComServer::CmdGripper(const char* message, int counter, char**) {
    float value = 0.0f;
    HXPScanner scan = HXPScanner::Command(message, "Gripper", counter);
    // No value closes the gripper (0.0). Otherwise one plain decimal number alone: a
    // hexadecimal one, a second value or one outside the gripper's range moves nothing.
    if (!scan.NextIs("HXPEND")) {
        std::string word;
        scan.Word(word, 32);
        // The character filter rejects "0x20", "nan" and "inf" before Float sees them, since each
        // holds a letter outside "eE".
        const bool decimal = !word.empty() && word.find_first_not_of("0123456789.+-eE") == std::string::npos;
        // The second NextIs rejects a trailing second value, for example "50 60".
        if (!decimal || HXPScanner(word.c_str()).Float(value).Count() != 1 || !scan.NextIs("HXPEND")) {
            LogSingleton::instance()->addError("ComServer: Gripper refused, value is no single decimal number");
            SendCmdError(counter, "invalid gripper value");
            return;
        }
        // Both ends are inclusive: 0 and 100 pass, while 100.5 or -1 are refused.
        if (value < 0.0f || value > 100.0f) {
            LogSingleton::instance()->addErrorFormat("ComServer: Gripper refused, value %s is outside 0..100",
                                                     word.c_str());
            SendCmdError(counter, "gripper value out of range 0..100");
            return;
        }
    }
    // Without a robot master the gripper does not move, yet the command is still acknowledged.
    if (m_RobotMaster != nullptr) m_RobotMaster->SetGripperPosition(value);
    SendCmdAck(counter);
}
