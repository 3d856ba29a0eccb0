// "CONFIG" messages, first half: digital I/O modules and output defaults,
// kinematic limits, PLC interface and triggers, brake, program default
// state, tool and virtual box. Get keywords answer with "CONFIG" lines; Set
// keywords change the running setting and have the project file (delayed)
// or the robot file (at once) rewritten.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/Filesystem.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "controller/PLCInterfaceTrigger.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "server/ComServer.h"
#include "server/ComServerTokens.h"
#include "server/HXPScanner.h"

namespace {

using namespace ComServerTokens;

// The "True"/"False" spelling used in every CONFIG reply here; SetPLCInterfaceEnabled compares its
// values against the same capitalised "True".
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// A whole hexadecimal number of 64 bits.
bool ParseHex64(const std::string& text, uint64_t& out) {
    // strtoull would accept a leading '-' and negate the result, so "-1" would come back as all
    // ones; a sign is therefore refused before parsing.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    // Base 16 also takes an optional "0x" prefix, so "ff" and "0xff" both give 255.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    // Refuses text with no digits, trailing characters such as "12g", and values beyond sixteen
    // hex digits, for which strtoull reports ERANGE.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    out = static_cast<uint64_t>(value);
    return true;
}

// Lowercase, unpadded and without prefix, so 255 prints as "ff" and zero as "0"; ParseHex64 reads
// this form back. 32 bytes hold the sixteen digits of the largest value.
std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

// The sixteen PLC interface numbers in the order of the remote messages.
int32_t* PLCNumber(PLCInterfaceSettings& plc, int position) {
    // The position must be 0..15; the returned pointer lets one table serve both reading the
    // numbers for GetPLCInterface and writing them for SetPLCInterface.
    int32_t* const numbers[16] = {
        &plc.EnableNumber,      &plc.RequestReferenceNumber, &plc.PlayNumber,         &plc.NoFaultNumber,
        &plc.ProgramRunningNumber, &plc.RobotIsReferenced,   &plc.PauseNumber,        &plc.AltStartNumber,
        &plc.AltStopNumber,     &plc.StartMissionNumber,     &plc.ShutdownNumber,     &plc.AddJointNumber,
        &plc.AddLinearNumber,   &plc.FaultNumber,            &plc.ProgramNotRunningNumber,
        &plc.MissionRunningNumber,
    };
    return numbers[position];
}

}  // namespace

// The queued update is handed a callback that ignores its string argument and always yields
// "CONFIGERROR <setting> not_yet_stored". Robot-file settings go to the robot master's queue.
// Project-file settings are queued only when a project manager exists; otherwise they stay in
// memory and nothing is reported.
void ComServer::StoreSetting(const char* setting, SettingFile file) {
    // Held in memory at once; the client must know when a restart would lose it, and in the
    // background that is known only once the disk answered.
    const std::string reply = std::string("CONFIGERROR ") + setting + " not_yet_stored";
    auto told = TellNotStored([reply](const std::string&) { return reply; });
    if (file == SettingFile::Robot) {
        m_RobotMaster->QueueUpdateRobotFile(std::move(told));
    } else if (m_ProjectManager != nullptr) {
        m_ProjectManager->QueueUpdateProjectFile(std::move(told));
    }
}

// Every CONFIG keyword; those for the active connection only change settings.
struct ComServer::ConfigEntry {
    // Matched exactly against the token that follows "CONFIG"; case matters.
    const char* keyword;
    // True for keywords that change settings; HandleConfig runs these only for the active
    // connection.
    bool activeOnly;
    // Called with the whole message and the strtok_r state positioned just after the keyword.
    void (ComServer::*handler)(const char* message, char** save);
};

// Linear search of the table; a keyword not in it counts as not changing state.
bool ComServer::ConfigChangesState(const char* keyword) {
    for (const ConfigEntry& entry : ConfigEntries())
        if (std::strcmp(entry.keyword, keyword) == 0) return entry.activeOnly;
    return false;
}

void ComServer::HandleConfig(const char* message, char** save) {
    // Continues the strtok_r tokenizing the caller started through save; the next blank-separated
    // token is taken as the keyword.
    const char* token = strtok_r(nullptr, " ", save);
    if (token == nullptr) return;
    for (const ConfigEntry& entry : ConfigEntries()) {
        if (std::strcmp(entry.keyword, token) != 0) continue;
        // Unknown keywords, and acting ones from a passive client, are ignored.
        if (entry.activeOnly && !IsActive()) return;
        // Without the robot's model and driver there is nothing to read or change.
        if (m_RobotMaster == nullptr) return;
        (this->*entry.handler)(message, save);
        // Only the first matching entry runs.
        return;
    }
}

const std::vector<ComServer::ConfigEntry>& ComServer::ConfigEntries() {
    // A function-local static, built once on first use. The camera, external-axis, Modbus and
    // cloud entries point at handlers that are not defined in this file.
    static const std::vector<ConfigEntry> Entries = {
        {"GetDIOModules", false, &ComServer::ConfigGetDIOModules},
        {"SetDIOModules", true, &ComServer::ConfigSetDIOModules},
        {"GetDOutDefaults", false, &ComServer::ConfigGetDOutDefaults},
        {"SetDOutDefaults", true, &ComServer::ConfigSetDOutDefaults},
        {"GetKinematicLimits", false, &ComServer::ConfigGetKinematicLimits},
        {"SetKinematicLimits", true, &ComServer::ConfigSetKinematicLimits},
        {"GetPLCInterface", false, &ComServer::ConfigGetPLCInterface},
        {"SetPLCInterface", true, &ComServer::ConfigSetPLCInterface},
        {"GetPLCInterfaceEnabled", false, &ComServer::ConfigGetPLCInterfaceEnabled},
        {"SetPLCInterfaceEnabled", true, &ComServer::ConfigSetPLCInterfaceEnabled},
        {"GetPLCTriggers", false, &ComServer::ConfigGetPLCTriggers},
        {"ClearPLCTriggers", true, &ComServer::ConfigClearPLCTriggers},
        {"AddPLCTrigger", true, &ComServer::ConfigAddPLCTrigger},
        {"GetBrake", false, &ComServer::ConfigGetBrake},
        {"SetBrake", true, &ComServer::ConfigSetBrake},
        {"GetProgramDefaultState", false, &ComServer::ConfigGetProgramDefaultState},
        {"SetProgramDefaultState", true, &ComServer::ConfigSetProgramDefaultState},
        {"GetTool", false, &ComServer::ConfigGetTool},
        {"SetTool", true, &ComServer::ConfigSetTool},
        {"GetVBox", false, &ComServer::ConfigGetVBox},
        {"SetVBox", true, &ComServer::ConfigSetVBox},
        {"SetCamera", true, &ComServer::ConfigSetCamera},
        {"GetCameras", false, &ComServer::ConfigGetCameras},
        {"ClearCameras", true, &ComServer::ConfigClearCameras},
        {"SetExternalAxes", true, &ComServer::ConfigSetExternalAxes},
        {"SetExternalAxis", true, &ComServer::ConfigSetExternalAxis},
        {"GetExternalAxes", false, &ComServer::ConfigGetExternalAxes},
        {"GetExternalAxes2", false, &ComServer::ConfigGetExternalAxes2},
        {"SetModbus", true, &ComServer::ConfigSetModbus},
        {"GetModbus", false, &ComServer::ConfigGetModbus},
        {"SetCloudConnection", true, &ComServer::ConfigSetCloudConnection},
        {"SetCloudInfo", true, &ComServer::ConfigSetCloudInfo},
        {"GetCloud", false, &ComServer::ConfigGetCloud},
    };
    return Entries;
}

// ---------------------------------------------------------------- digital I/O modules and output defaults

void ComServer::ConfigGetDIOModules(const char*, char**) {
    // Zero-initialised, so any id the getter does not write is reported as 0.
    uint8_t ids[3] = {0, 0, 0};
    m_RobotMaster->GetDIOModuleIDs(ids[0], ids[1], ids[2]);
    // std::to_string promotes each uint8_t to int, so the reply holds numbers, e.g. "CONFIG
    // DIOModules 1 2 3", not raw characters.
    SendToClient("CONFIG DIOModules " + std::to_string(ids[0]) + " " + std::to_string(ids[1]) + " " +
                 std::to_string(ids[2]));
}

void ComServer::ConfigSetDIOModules(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t counter = 0;
    int32_t ids[3] = {0, 0, 0};
    HXPScanner scan(message);
    // Count() counts the numbers read, the counter included, so a complete message gives 4.
    scan.Literal("HXPSTART").Int(counter).Literal("CONFIG").Literal("SetDIOModules");
    for (int32_t& id : ids) scan.Int(id);
    // The ids are bytes on the bus.
    bool inRange = true;
    // Worked out here but acted on only after RefuseMalformed has had its turn.
    for (int32_t id : ids) inRange = inRange && id >= 0 && id <= 255;
    Hardware::HardwareProtocol* hardware = m_RobotMaster->GetHardware();
    // A message RefuseMalformed rejects ends here, before the count, range and hardware checks.
    if (RefuseMalformed(scan, counter, "SetDIOModules")) return;
    // A missing hardware driver is refused with the same parse-error log line and reply as bad
    // ids.
    if (scan.Count() != 4 || !inRange || hardware == nullptr) {
        log->add("HXP-Server: ERROR, received SetDIOModules request but could not parse parameters");
        SendCmdError(counter, "SetDIOModules refused: three module ids from 0 to 255 expected");
        return;
    }
    // After the 0..255 check, each cast to unsigned char keeps its value unchanged.
    hardware->SetDIOModuleIDs(static_cast<unsigned char>(ids[0]), static_cast<unsigned char>(ids[1]),
                              static_cast<unsigned char>(ids[2]));
    log->addFormat("HXP-Server: DIO module configuration changed, CAN-IDs: %d %d %d", ids[0], ids[1], ids[2]);
    StoreSetting("DIOModules", SettingFile::Project);
}

void ComServer::ConfigGetDOutDefaults(const char*, char**) {
    uint64_t words[4] = {0, 0, 0, 0};
    // Each of the 64 outputs takes two bits: words 0 and 1 hold the reset states of outputs 0–31
    // and 32–63, words 2 and 3 the error states. Output 33, for example, gives h=1 and shift=2, so
    // bits 2..3 of words[1] and of words[3].
    for (int i = 0; i < 64; ++i) {
        const int h = i < 32 ? 0 : 1;
        const int shift = 2 * (i - 32 * h);
        words[h] |= static_cast<uint64_t>(DOutTargetStateToUInt(m_RobotMaster->GetDOutOnReset(i))) << shift;
        words[2 + h] |= static_cast<uint64_t>(DOutTargetStateToUInt(m_RobotMaster->GetDOutOnError(i))) << shift;
    }
    // Unpadded hex, so outputs that are all in state 0 are sent as "0".
    SendToClient("CONFIG DOutDefaults " + Hex(words[0]) + " " + Hex(words[1]) + " " + Hex(words[2]) + " " +
                 Hex(words[3]));
}

void ComServer::ConfigSetDOutDefaults(const char* message, char** save) {
    LogSingleton* log = LogSingleton::instance();
    uint64_t words[4] = {0, 0, 0, 0};
    // All four words are parsed before anything is set, so a message that fails on its third word
    // changes no output.
    for (uint64_t& word : words) {
        // A missing or unreadable word would silently reset outputs: change nothing.
        const std::string text = NextValueToken(save);
        if (!ParseHex64(text, word)) {
            log->addError("HXP-Server: ERROR, incomplete or invalid SetDOutDefaults message, DOut defaults unchanged");
            // Only the first 40 characters of the bad token are echoed back.
            SendCmdError(HXPScanner::Counter(message), "SetDOutDefaults refused: \"" + text.substr(0, 40) +
                                                           "\" is not a hexadecimal word of 64 bits");
            return;
        }
    }
    // All 128 setter calls run inside one ChangeSettings call, the same wrapper the getters here
    // use to read.
    m_RobotMaster->ChangeSettings([&]() {
        for (int i = 0; i < 64; ++i) {
            const int h = i < 32 ? 0 : 1;
            const int shift = 2 * (i - 32 * h);
            // Undoes the Get packing: shift the word, then mask two bits. Output 33 reads
            // (words[1] >> 2) & 3.
            m_RobotMaster->SetDOutOnReset(i, DOutTargetStateFromUInt(static_cast<unsigned>((words[h] >> shift) & 3u)));
            m_RobotMaster->SetDOutOnError(
                i, DOutTargetStateFromUInt(static_cast<unsigned>((words[2 + h] >> shift) & 3u)));
        }
    });
    log->add("HXP-Server: DOut defaults set");
    StoreSetting("DOutDefaults", SettingFile::Project);
}

// ---------------------------------------------------------------- kinematic limits

void ComServer::ConfigGetKinematicLimits(const char*, char**) {
    RobotKinematic* kinematic = m_RobotMaster->GetKinematic();
    // Without a kinematic model the client gets no reply at all.
    if (kinematic == nullptr) return;
    float limits[RobotKinematic::maxJoints][2] = {};
    int joints = 0;
    // The limits and the joint count are read in the same ChangeSettings call.
    m_RobotMaster->ChangeSettings([&]() {
        kinematic->GetMinMaxValues(limits);
        joints = kinematic->nrOfJoints;
    });
    std::ostringstream line;
    // Five significant digits: 3.14159265 is sent as 3.1416.
    line << std::setprecision(5) << "CONFIG KinematicLimits";
    // Only the first nrOfJoints slots are sent, also capped at the array size; slots past them are
    // not reported.
    for (int i = 0; i < joints && i < RobotKinematic::maxJoints; ++i) line << " " << limits[i][0] << " " << limits[i][1];
    SendToClient(line.str());
}

void ComServer::ConfigSetKinematicLimits(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    constexpr int Slots = RobotKinematic::maxJoints;
    int32_t counter = 0;
    float received[Slots][2] = {};
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("CONFIG").Literal("SetKinematicLimits");
    // Tries a float pair for every slot; n counts the counter plus the floats actually read.
    for (auto& pair : received) scan.Float(pair[0]).Float(pair[1]);
    const int n = scan.Count();
    RobotKinematic* kinematic = m_RobotMaster->GetKinematic();
    if (RefuseMalformed(scan, counter, "SetKinematicLimits")) return;

    // n > 2 requires at least one full pair. Otherwise nothing is changed, yet the robot file is
    // still queued at the end.
    if (n > 2 && kinematic != nullptr) {
        // An odd float is dropped: counter plus 13 floats gives n=14, so 6 pairs.
        const int pairs = (n - 1) / 2;
        const int joints = kinematic->nrOfJoints;
        log->addFormat("HXP-Server: Setting kinematic limits, number of received values: %d", n);
        for (int i = 0; i < pairs; ++i)
            log->addFormat("HXP-Server: Kin limits axis %d: %f %f", i, received[i][0], received[i][1]);
        // Each pair as start-up checks the robot file's: what the next start
        // would refuse is neither taken nor stored.
        std::string refusal;
        // When not every slot was filled and the scanner does not stand at "HXPEND", it stopped on
        // a token that is not a number.
        if (n < 1 + 2 * Slots && !scan.NextIs("HXPEND")) {
            refusal = "a value is not a number";
        } else if (pairs < joints) {
            // The robot file would get 0..0 for the joints the message left out.
            refusal = std::to_string(pairs) + " pairs for " + std::to_string(joints) + " joints";
        }
        // Robot joints keep their index. Further pairs map to i+6-joints, so with 4 joints pair 4
        // goes to slot 6 and pair 5 to slot 7. The flag tells the check which kind of axis the
        // pair is for. The loop ends at the first refusal.
        for (int i = 0; i < pairs && i < Slots && refusal.empty(); ++i)
            refusal = RobotKinematic::LimitPairRefusal(i < joints ? i : i + 6 - joints, received[i][0],
                                                       received[i][1], i < joints);
        if (!refusal.empty()) {
            RefuseSetting(counter, "SetKinematicLimits", refusal);
            return;
        }
        m_RobotMaster->ChangeSettings([&]() {
            // Slots the message does not reach keep their limits: a 0..0 there would
            // make a configured external axis unlimited.
            float target[Slots][2] = {};
            // Starts from the current limits, so only the slots the message reaches change.
            kinematic->GetMinMaxValues(target);
            for (int i = 0; i < pairs; ++i) {
                // The same mapping the checks above used, so every stored pair has passed its
                // check.
                const int slot = i < joints ? i : i + 6 - joints;
                // Past the last slot (fewer than six joints): dropped.
                if (slot < 0 || slot >= Slots) continue;
                target[slot][0] = received[i][0];
                target[slot][1] = received[i][1];
            }
            // Always receives the full table of maxJoints pairs, changed and unchanged alike.
            m_RobotMaster->SetKinematicLimits(target);
        });
    }
    // The robot file is queued even when no pair was applied.
    StoreSetting("KinematicLimits", SettingFile::Robot);
}

// ---------------------------------------------------------------- PLC interface and triggers

void ComServer::ConfigGetPLCInterface(const char*, char**) {
    PLCInterfaceSettings plc;
    // The settings are copied under ChangeSettings, and the reply is formatted outside it.
    m_RobotMaster->ChangeSettings([&]() { plc = LogSingleton::instance()->get_plcInterfaceNr(); });
    std::string line = "CONFIG PLCInterface";
    // Sixteen numbers in the PLCNumber order; -1 is sent as "-1".
    for (int i = 0; i < 16; ++i) line += " " + std::to_string(*PLCNumber(plc, i));
    SendToClient(line);
}

void ComServer::ConfigSetPLCInterface(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t counter = 0;
    int32_t numbers[16];
    // The -1 prefill means numbers missing from a short message stay -1, which the range check
    // accepts, unless RefuseMalformed refuses the message first.
    for (int32_t& number : numbers) number = -1;
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("CONFIG").Literal("SetPLCInterface");
    for (int32_t& number : numbers) scan.Int(number);
    if (RefuseMalformed(scan, counter, "SetPLCInterface")) return;
    // Each as start-up reads the project file's PLC numbers.
    for (int i = 0; i < 16; ++i) {
        // Allowed range is -1 to ProjectManager::MaxPLCNumber; the first number outside it refuses
        // the whole message.
        if (numbers[i] >= -1 && numbers[i] <= ProjectManager::MaxPLCNumber) continue;
        // The position in the reply is 1-based, so the first number is "number 1".
        RefuseSetting(counter, "SetPLCInterface",
                      "number " + std::to_string(i + 1) + " is " + std::to_string(numbers[i]) +
                          ", not a whole number from -1 to " + std::to_string(ProjectManager::MaxPLCNumber));
        return;
    }
    log->add("HXP-Server: Setting PLC interface numbers");
    m_RobotMaster->ChangeSettings([&]() {
        // Writes through the reference the log singleton hands out, so the change goes into its
        // own settings, not into a copy.
        PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
        for (int i = 0; i < 16; ++i) *PLCNumber(plc, i) = numbers[i];
    });
    StoreSetting("PLCInterface", SettingFile::Project);
}

void ComServer::ConfigGetPLCInterfaceEnabled(const char*, char**) {
    bool active = false;
    bool autoConnect = false;
    m_RobotMaster->ChangeSettings([&]() {
        const PLCInterfaceSettings& plc = LogSingleton::instance()->get_plcInterfaceNr();
        active = plc.Active;
        autoConnect = plc.AutoConnect;
    });
    SendToClient(std::string("CONFIG PLCInterfaceEnabled ") + TrueFalse(active) + " " + TrueFalse(autoConnect));
}

void ComServer::ConfigSetPLCInterfaceEnabled(const char*, char** save) {
    LogSingleton* log = LogSingleton::instance();
    // Only the exact word "True" enables; "true" or a missing value gives false. This differs from
    // AddPLCTrigger, which lowercases its flag.
    const bool active = NextValueToken(save) == "True";
    const bool autoConnect = NextValueToken(save) == "True";
    m_RobotMaster->ChangeSettings([&]() {
        PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
        plc.Active = active;
        plc.AutoConnect = autoConnect;
    });
    log->add(active ? "HXP-Server: Setting PLC interface enabled" : "HXP-Server: Setting PLC interface disabled");
    log->add(autoConnect ? "HXP-Server: Setting PLC interface auto connect"
                         : "HXP-Server: Setting PLC interface no auto connect");
    StoreSetting("PLCInterfaceEnabled", SettingFile::Project);
}

void ComServer::ConfigGetPLCTriggers(const char*, char**) {
    using Trigger = PLCTrigger::PLCInterfaceTrigger;
    const std::vector<Trigger> triggers = m_RobotMaster->GetPLCTriggers();
    if (triggers.empty()) {
        // An empty list still gets one line, "0 0": index 0 of a total of 0.
        SendToClient("CONFIG PLCTrigger 0 0");
        return;
    }
    // Each trigger gets its own line with its index and the total. A skipped name leaves a gap in
    // the indices, so the client can receive fewer lines than the total says.
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const Trigger& t = triggers[i];
        // An empty target is sent as "none", the word AddPLCTrigger turns back into an empty name.
        const std::string file = t.GetTargetFileRelative().empty() ? "none" : t.GetTargetFileRelative();
        // A blank would split the name on the client's side.
        if (file.find(' ') != std::string::npos) continue;
        SendToClient("CONFIG PLCTrigger " + std::to_string(i) + " " + std::to_string(triggers.size()) + " " +
                     TrueFalse(t.IsActive()) + " " + (t.GetSignalType() == Trigger::GSig ? "GSig" : "DIn") + " " +
                     std::to_string(t.GetChannel()) + " " +
                     (t.GetTargetType() == Trigger::Mission ? "Mission" : "Program") + " " + file);
    }
}

void ComServer::ConfigClearPLCTriggers(const char*, char**) {
    // Neither a reply nor a file update is queued here.
    m_RobotMaster->ClearPLCTriggers();
    LogSingleton::instance()->add("HXP-Server: PLC triggers cleared");
}

void ComServer::ConfigAddPLCTrigger(const char* message, char** save) {
    using Trigger = PLCTrigger::PLCInterfaceTrigger;
    LogSingleton* log = LogSingleton::instance();
    // Five blank-separated values in a fixed order: active, signal, channel, target, file. The
    // file name is the last value and cannot hold blanks.
    const std::string activeWord = NextValueToken(save);
    const std::string signalWord = NextValueToken(save);
    const std::string channelWord = NextValueToken(save);
    const std::string targetWord = NextValueToken(save);
    std::string file = NextValueToken(save);
    int32_t channel = -1;
    const int counter = HXPScanner::Counter(message);
    // An empty file name shows the message ended before the fifth value. The channel must also
    // parse as a whole number.
    if (file.empty() || !ParseInt(channelWord, channel)) {
        log->add("HXP-Server: Received incomplete AddPLCTrigger message");
        SendCmdError(counter, file.empty() ? std::string("AddPLCTrigger refused: five values expected")
                                           : "AddPLCTrigger refused: the channel \"" + channelWord.substr(0, 40) +
                                                 "\" is not a whole number");
        return;
    }
    // "none" stands for a trigger with no target file.
    if (file == "none") file.clear();
    if (HasControlCharacter(file)) {
        log->addError("HXP-Server: ERROR, PLC trigger not added: the file name holds control characters");
        SendCmdError(counter, "AddPLCTrigger refused: the file name holds control characters");
        return;
    }
    // The trigger loads the file when it fires: it must stay below the programs folder.
    const std::string slashed = Slashes(file);
    // The containment check is made on the Slashes form of the name, while the trigger keeps the
    // name as received.
    if (!file.empty() && !Filesystem::StaysInside(slashed)) {
        log->addError("HXP-Server: ERROR, PLC trigger not added: file name '" + file + "' leaves the programs folder");
        SendCmdError(counter, "AddPLCTrigger refused: the file name leaves the programs folder");
        return;
    }
    // Case-insensitive words. Anything but "true" makes the trigger inactive, and anything but
    // "din" selects GSig.
    const bool active = StringHelper::ToLower(activeWord) == "true";
    const Trigger::SignalType signal = StringHelper::ToLower(signalWord) == "din" ? Trigger::DIn : Trigger::GSig;
    // Kept inactive, it would still be written to the project file with a number no signal has.
    if (!Trigger::ChannelInRange(signal, channel)) {
        log->addErrorFormat("HXP-Server: ERROR, PLC trigger not added: %s channel %d outside 0..%d",
                            signal == Trigger::DIn ? "DIn" : "GSig", channel, Trigger::LastChannel(signal));
        SendCmdError(counter, "AddPLCTrigger refused: channel " + std::to_string(channel) + " is not a " +
                                  (signal == Trigger::DIn ? "DIn" : "GSig") + " channel from 0 to " +
                                  std::to_string(Trigger::LastChannel(signal)));
        return;
    }
    // Anything other than "program", in any case, makes the target a mission.
    const Trigger::TargetType target =
        StringHelper::ToLower(targetWord) == "program" ? Trigger::Program : Trigger::Mission;
    const Trigger trigger(active, signal, channel, target, file);
    // Added to the running list first; the project file is then queued for rewriting.
    m_RobotMaster->AddPLCTrigger(trigger);
    StoreSetting("PLCTrigger", SettingFile::Project);
    log->addFormat("HXP-Server: PLC-Trigger added: %s", trigger.ToString());
}

// ---------------------------------------------------------------- brake and program default state

void ComServer::ConfigGetBrake(const char*, char**) {
    char line[64];
    // Three ints always fit in the 64-byte buffer, e.g. "CONFIG Brake 5 200 12".
    std::snprintf(line, sizeof(line), "CONFIG Brake %d %d %d", m_RobotMaster->GetBrakeChannel(),
                  m_RobotMaster->GetBrakeDelayMS(), m_RobotMaster->GetEStopChannel());
    SendToClient(line);
}

void ComServer::ConfigSetBrake(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t counter = 0;
    int32_t output = -1;
    int32_t delay = 0;
    int32_t input = -1;
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("CONFIG").Literal("SetBrake").Int(output).Int(delay).Int(input);
    if (RefuseMalformed(scan, counter, "SetBrake")) return;
    // Filling a missing value with -1 would switch the E-stop monitoring off unasked.
    if (scan.Count() != 4) {
        log->addError("HXP-Server: ERROR, incomplete or invalid SetBrake message, brake unchanged");
        SendCmdError(counter, "SetBrake refused: brake output, delay and E-stop input expected");
        return;
    }
    // As start-up reads the robot file's "Brake"; an E-stop input outside the
    // inputs switches the monitoring off there too.
    const std::string refusal = RobotMaster::BrakeRefusal(output, delay);
    if (!refusal.empty()) {
        RefuseSetting(counter, "SetBrake", refusal);
        return;
    }
    // An input outside -1..63 becomes -1: 64 becomes -1, the value that switches the monitoring
    // off, as the comment above says.
    if (input < -1 || input > 63) input = -1;
    m_RobotMaster->SetBrakeSettings(output, delay, input);
    log->addFormat("HXP-Server: Brake DOut set to %d", output);
    StoreSetting("Brake", SettingFile::Robot);
}

void ComServer::ConfigGetProgramDefaultState(const char*, char**) {
    int32_t state = 0;
    // Reported as 0 or 1, whatever nonzero value is stored.
    m_RobotMaster->ChangeSettings([&]() { state = m_RobotMaster->GetProgramDefaultState() != 0 ? 1 : 0; });
    SendToClient("CONFIG ProgramDefaultState " + std::to_string(state));
}

void ComServer::ConfigSetProgramDefaultState(const char* message, char** save) {
    LogSingleton* log = LogSingleton::instance();
    int32_t value = 0;
    const std::string word = NextValueToken(save);
    if (!ParseInt(word, value)) {
        log->addError("HXP-Server: ERROR, incomplete or invalid SetProgramDefaultState message");
        SendCmdError(HXPScanner::Counter(message),
                     "SetProgramDefaultState refused: \"" + word.substr(0, 40) + "\" is not a whole number");
        return;
    }
    // Any nonzero value counts as 1, so 5 and -3 both store 1.
    const int32_t state = value != 0 ? 1 : 0;
    // The interpreter reads it in the robot cycle.
    m_RobotMaster->ChangeSettings([&]() { m_RobotMaster->SetProgramDefaultState(state); });
    log->add("HXP-Server: Program default state set to " + std::to_string(state));
    StoreSetting("ProgramDefaultState", SettingFile::Project);
}

// ---------------------------------------------------------------- tool and virtual box

void ComServer::ConfigGetTool(const char*, char**) {
    const std::string tool = LogSingleton::instance()->get_robotGripper();
    // An empty tool name is sent as "none", the word SetTool turns back into an empty name.
    SendToClient("CONFIG Tool " + (tool.empty() ? std::string("none") : tool));
}

void ComServer::ConfigSetTool(const char*, char** save) {
    LogSingleton* log = LogSingleton::instance();
    std::string name = NextValueToken(save);
    // "none" clears the tool without any file check.
    bool valid = name == "none";
    if (valid) {
        name.clear();
    } else {
        name = Slashes(name);
        // Only names below the tools folder; the check refuses absolute names and "..".
        RobotKinematic* kinematic = m_RobotMaster->GetKinematic();
        // The checks short-circuit in order, so the file's existence is tested only for a
        // non-empty name that stays inside its folder and holds no control characters.
        valid = !name.empty() && kinematic != nullptr && Filesystem::StaysInside(name) && !HasControlCharacter(name) &&
                kinematic->tool.CheckConfigFileExists(name);
    }
    if (!valid) {
        log->addErrorFormat("HXPServer: ERROR: Tool configuration file %s does not exist", name);
        SendToClient("CONFIGERROR Tool invalid_file");
        return;
    }
    // Set directly on the log singleton, not inside ChangeSettings as most setters here are.
    log->set_robotGripper(name);
    StoreSetting("Tool", SettingFile::Project);
}

void ComServer::ConfigGetVBox(const char*, char**) {
    bool active = false;
    DataTypes::Vector3 low;
    DataTypes::Vector3 high;
    bool known = false;
    m_RobotMaster->ChangeSettings([&]() { known = m_RobotMaster->GetVirtualBox(active, low, high); });
    // When GetVirtualBox reports no box, the client gets no reply.
    if (!known) return;
    std::ostringstream line;
    // Order is x min, x max, y min, y max, z min, z max: the same order SetVBox reads its values
    // in.
    line << "CONFIG VBox " << TrueFalse(active) << " " << low.x << " " << high.x << " " << low.y << " " << high.y
         << " " << low.z << " " << high.z;
    SendToClient(line.str());
}

void ComServer::ConfigSetVBox(const char* message, char** save) {
    // The values as the project file's "VirtualBox" holds them, read by start-up's own checks.
    tinyxml2::XMLDocument document;
    // The message is turned into a detached element shaped like the project file's, so that
    // ProjectManager::ReadVirtualBox applies its usual checks to it.
    tinyxml2::XMLElement* box = document.NewElement("VirtualBox");
    document.InsertFirstChild(box);
    // The flag token is stored as text; ReadVirtualBox decides what it means.
    box->SetAttribute("active", NextValueToken(save).c_str());
    int given = 0;
    for (const char* name : {"xMin", "xMax", "yMin", "yMax", "zMin", "zMax"}) {
        const std::string word = NextValueToken(save);
        // Stops at the first empty token, so given counts only the values that came before it.
        if (word.empty()) break;
        box->SetAttribute(name, word.c_str());
        ++given;
    }
    const int counter = HXPScanner::Counter(message);
    if (given != 6) {
        // A missing corner would be 0.
        LogSingleton::instance()->addError("HXP-Server: ERROR, incomplete or invalid SetVBox message, virtual box unchanged");
        SendCmdError(counter, "SetVBox refused: a flag and six corner values expected");
        return;
    }
    bool active = false;
    DataTypes::Vector3 low;
    DataTypes::Vector3 high;
    std::string refusal;
    // Any refusal found while reading is written into the refusal string.
    ConfigValue::Checked values(&refusal);
    // Fills active, low and high from the element's attributes; the results are used only when no
    // refusal was written.
    ProjectManager::ReadVirtualBox(values, box, active, low, high);
    if (!refusal.empty()) {
        RefuseSetting(counter, "SetVBox", refusal);
        return;
    }
    // Only values that passed the reader's checks reach the robot master, and the project file is
    // queued afterwards.
    m_RobotMaster->ChangeSettings([&]() { m_RobotMaster->SetVirtualBox(active, low, high); });
    StoreSetting("VBox", SettingFile::Project);
}
