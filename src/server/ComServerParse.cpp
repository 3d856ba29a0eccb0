// The command interpreter of the remote-control protocol: tokenises a frame,
// decides its message type, keeps acting keywords to the active connection
// and hands the message to its handler.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "server/ComServer.h"
#include "server/HXPScanner.h"

// Keywords with a code post it for the main loop (after their handler, if
// any). The last column marks what only a controller in normal operation can
// carry out: in serious-fail and CAN-bridge mode it is refused with the reason,
// never acknowledged. Every keyword that changes the robot, its settings, programs,
// outputs or signals is taken from the active connection only. Keywords with neither belong to parts of the protocol that are not
// served yet: they keep their access rule and get a "not available" reply.
const ComServer::Keyword ComServer::CmdKeywords[] = {
    {"Connect", true, &ComServer::CmdNotAvailable, 0, nullptr, false},
    {"Disconnect", true, &ComServer::CmdNotAvailable, 0, nullptr, false},
    {"GetVersion", false, &ComServer::CmdGetVersion, 0, nullptr, false},
    {"DOUT", true, &ComServer::CmdDigitalOutput, 0, nullptr, true},
    {"GSIG", true, &ComServer::CmdGlobalSignal, 0, nullptr, true},
    {"ProgramReplayMode", true, &ComServer::CmdProgramReplayMode, 0, nullptr, true},
    {"Reset", true, nullptr, 10, "HXP-Server: Reset joints", true},
    {"Enable", true, nullptr, 11, "HXP-Server: Enable joints", true},
    {"Disable", true, &ComServer::CmdDisable, 0, nullptr, true},
    {"SetJointsToZero", true, nullptr, 13, "HXP-Server: Set joints to zero", true},
    {"ReferenceAllJoints", true, nullptr, 16, "HXP-Server: Reference all joints", true},
    {"ReferenceSingleJoint", true, &ComServer::CmdReferenceSingleJoint, 0, nullptr, true},
    {"GetReferencingInfo", false, &ComServer::CmdGetReferencingInfo, 0, nullptr, false},
    {"Override", true, &ComServer::CmdOverride, 0, nullptr, true},
    {"MotionTypeJoint", true, nullptr, 21, "HXP-Server: Set motion type to: Joint", true},
    {"MotionTypeCartBase", true, nullptr, 22, "HXP-Server: Set motion type to: CartBase", true},
    {"MotionTypeCartTool", true, nullptr, 23, "HXP-Server: Set motion type to: CartTool", true},
    {"MotionTypePlatform", true, nullptr, 24, "HXP-Server: Set motion type to: Platform", true},
    {"ZeroTorque", false, &ComServer::CmdZeroTorque, 0, nullptr, false},
    {"Gripper", true, &ComServer::CmdGripper, 0, nullptr, true},
    {"GetActive", false, &ComServer::CmdGetActive, 0, nullptr, false},
    {"SetActive", false, &ComServer::CmdSetActive, 0, nullptr, false},
    {"StartProgram", true, &ComServer::CmdStartProgram, 0, nullptr, true},
    {"StartProgramWithOffset", true, &ComServer::CmdStartProgramWithOffset, 0, nullptr, true},
    {"PauseProgram", true, &ComServer::CmdPauseProgram, 0, nullptr, true},
    {"StopProgram", true, &ComServer::CmdStopProgram, 0, nullptr, false},
    {"DeleteProgram", true, &ComServer::CmdDeleteProgram, 0, nullptr, true},
    {"DeleteLogicProgram", true, &ComServer::CmdDeleteLogicProgram, 0, nullptr, true},
    {"DeleteProgramFromFileSystem", true, &ComServer::CmdDeleteProgramFromFileSystem, 0, nullptr, false},
    {"GetProgramInfo", false, &ComServer::CmdGetProgramInfo, 0, nullptr, false},
    {"GetLogicProgramInfo", false, &ComServer::CmdGetLogicProgramInfo, 0, nullptr, false},
    {"GetProgramName", false, &ComServer::CmdGetProgramName, 0, nullptr, false},
    {"LoadProgram", true, &ComServer::CmdLoadProgram, 0, nullptr, true},
    {"LoadLogicProgram", true, &ComServer::CmdLoadLogicProgram, 0, nullptr, true},
    {"StartAt", true, &ComServer::CmdStartAt, 0, nullptr, true},
    {"UploadFileInit", true, &ComServer::CmdUploadFileInit, 0, nullptr, false},
    {"UploadFileLine", true, &ComServer::CmdUploadFileLine, 0, nullptr, false},
    {"UploadFileFinish", true, &ComServer::CmdUploadFileFinish, 0, nullptr, false},
    {"Move", true, &ComServer::CmdMove, 0, nullptr, true},
    {"TriggerCamera", true, &ComServer::CmdTriggerCamera, 0, nullptr, false},
    {nullptr, false, nullptr, 0, nullptr, false},
};

const ComServer::Keyword ComServer::VarKeywords[] = {
    {"GetNrVariable", false, &ComServer::VarGetNr, 0, nullptr, false},
    {"GetPosVariable", false, &ComServer::VarGetPos, 0, nullptr, false},
    {"GetSystemVariable", false, &ComServer::VarGetSystem, 0, nullptr, false},
    {"GetPersistentNrVariable", false, &ComServer::VarGetPersistentNr, 0, nullptr, false},
    {"SetVariableSingle", true, &ComServer::VarSetSingle, 0, nullptr, true},
    {"SetVariablePosCart", true, &ComServer::VarSetPosCart, 0, nullptr, true},
    {"SetVariablePosJoint", true, &ComServer::VarSetPosJoint, 0, nullptr, true},
    {nullptr, false, nullptr, 0, nullptr, false},
};

bool ComServer::ParseMessage(char* message, int length) {
    if (message == nullptr || length <= 0) return false;
    LogSingleton* log = LogSingleton::instance();

    std::vector<char> copy(message, message + length);
    copy.push_back('\0');
    char* save = nullptr;
    const char* token = strtok_r(copy.data(), " ", &save);
    if (token == nullptr || std::strncmp(token, "HXPSTART", 8) != 0) return false;
    m_FrameRefused = false;
    // The handlers scan the received frame, which ends at its first NUL byte.
    const std::string frame(message, strnlen(message, static_cast<std::size_t>(length)));
    m_FrameHoldsNul = frame.size() < static_cast<std::size_t>(length);
    // Commands and variable messages answer a refusal with CMDERROR.
    bool answered = false;

    try {
        const char* counter = strtok_r(nullptr, " ", &save);
        const char* type = counter != nullptr ? strtok_r(nullptr, " ", &save) : nullptr;
        if (type == nullptr) {
            LogPaced(m_DroppedFrameLog, "HXP-Server: Dropping a frame without message type");
            if (counter != nullptr) SendCmdError(HXPScanner::Counter(frame.c_str()), "frame without a message type");
            return true;
        }
        token = type;
        const bool aliveJog = std::strncmp(type, "ALIVEJOG", 8) == 0;
        // Its place among all commands, from when its bytes were read: a stop given after
        // that wins over a motion it starts.
        if (!aliveJog && m_RobotMaster != nullptr)
            m_FrameSequence = m_NextFrameSequence != 0 ? m_NextFrameSequence : m_RobotMaster->NextCommandSequence();
        if (aliveJog) {
            HandleAliveJog(frame.c_str());
        } else if (std::strncmp(type, "CMD", 3) == 0 || std::strncmp(type, "VAR", 3) == 0) {
            const bool isCmd = type[0] == 'C';
            answered = true;
            const char* keyword = strtok_r(nullptr, " ", &save);
            if (keyword == nullptr) {
                LogPaced(m_DroppedFrameLog, std::string("HXP-Server: Dropping a ") + (isCmd ? "CMD" : "VAR") +
                                            " frame without keyword");
                return true;
            }
            token = keyword;
            Dispatch(isCmd ? CmdKeywords : VarKeywords, isCmd ? "CMD" : "VAR", keyword, frame.c_str(), &save);
        } else if (std::strncmp(type, "SYSTEM", 6) == 0) {
            HandleSystem(frame.c_str(), &save);
        } else if (std::strncmp(type, "CANBridge", 6) == 0) {
            HandleCANBridge(frame.c_str(), &save);
        } else if (std::strncmp(type, "PROG", 4) == 0 && IsActive()) {
            // From a passive connection a program line is a message of unknown type.
            HandleProg(frame.c_str(), &save);
        } else if (std::strcmp(type, "CONFIG") == 0) {
            HandleConfig(frame.c_str(), &save);
        } else {
            std::string line = std::string("Read, but not parsed: PROG ") + type + ": ";
            line.append(message, static_cast<std::size_t>(length));
            LogPaced(m_UnknownTypeLog, line);
            // A client that left out its counter or misspelt the type hears why nothing happened; a
            // passive client's program line stays unanswered like its other acting messages.
            if (std::strncmp(type, "PROG", 4) != 0) {
                const bool counted = std::strspn(counter, "0123456789") == std::strlen(counter);
                SendCmdError(counted ? HXPScanner::Counter(frame.c_str()) : 0,
                             counted ? std::string("unknown message type '") + type + "'"
                                     : "frame without a message counter: HXPSTART <counter> <type> ... HXPEND");
            }
        }
    } catch (const std::exception& e) {
        log->addErrorFormat("HXP-Server: Exception while parsing message of type '%s': %s", token, e.what());
        // A handler's refusal ends only this frame: the client hears why, and its
        // connection and the frames behind this one go on.
        if (answered) SendCmdError(HXPScanner::Counter(frame.c_str()), e.what());
        return false;
    }
    return !m_FrameRefused;
}

void ComServer::Dispatch(const Keyword* table, const char* family, const char* keyword, const char* message,
                         char** save) {
    const bool isCmd = family[0] == 'C';
    for (const Keyword* k = table; k->name != nullptr; ++k) {
        if (std::strcmp(k->name, keyword) != 0) continue;
        // An acting keyword from a passive connection counts as not recognised; nothing is answered.
        if (k->activeOnly && !IsActive()) return;
        // A stop is always taken: a direct move's stop, like StopProgram, acts in every mode.
        if (k->needsController && !IsMoveStop(k, *save)) {
            const std::string notServed = QueueNotServed();
            if (!notServed.empty()) {
                SendCmdError(HXPScanner::Counter(message), notServed);
                return;
            }
        }
        // The connection thread hands a frame in only once the commands before it allow
        // (TakeFrame): here it acts at once.
        if (k->handler != nullptr) (this->*(k->handler))(message, HXPScanner::Counter(message), save);
        if (k->postCode != 0) PostAndAck(k->postCode, message, k->logLine);
        if (k->handler == nullptr && k->postCode == 0) NotHandledYet(family, keyword, message);
        return;
    }
    if (!IsActive()) return;
    if (isCmd) {
        LogPaced(m_UnparsedCmdLog, std::string("HXP-Server: ERROR Could not parse robot command '") + keyword + "'!");
        SendCmdError(HXPScanner::Counter(message), "could not parse command");
    } else {
        LogPaced(m_UnparsedVarLog, "HXP-Server: ERROR Could not parse VAR command!");
    }
}

bool ComServer::IsMoveStop(const Keyword* keyword, const char* rest) {
    if (keyword->handler != &ComServer::CmdMove || rest == nullptr) return false;
    while (*rest == ' ') ++rest;
    return std::strncmp(rest, "Stop", 4) == 0 && (rest[4] == ' ' || rest[4] == '\0');
}

void ComServer::NotHandledYet(const char* family, const char* keyword, const char* message) {
    LogSingleton* log = LogSingleton::instance();
    if (keyword == nullptr) {
        log->addFormat("HXP-Server: Messages of type '%s' are not available", family);
        return;
    }
    log->addFormat("HXP-Server: %s command '%s' is not available", family, keyword);
    if (family[0] == 'C') SendCmdError(HXPScanner::Counter(message), "not available");
}

void ComServer::HandleAliveJog(const char* message) {
    // Values the frame does not supply (or that are not finite numbers) keep their previous value.
    std::lock_guard<std::mutex> lock(m_JogMutex);
    float values[9];
    for (int i = 0; i < 9; ++i) values[i] = m_JogValues[i].load();
    int32_t counter = 0;
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("ALIVEJOG");
    for (float& value : values) scan.Float(value);
    // A malformed value ("0x10", "5abc") makes the whole frame's values not taken:
    // the ones before it may be the shifted remains of a broken frame.
    if (scan.Malformed()) {
        LogPaced(m_MalformedJogLog, "HXP-Server: ALIVEJOG values not taken, invalid number \"" + scan.MalformedToken() + "\"");
    } else {
        for (int i = 0; i < 9; ++i) m_JogValues[i] = values[i];
    }
    m_JogValuesAt = m_JogClock();
    m_Watchdog = WatchdogStart;
}

// ---------------------------------------------------------------- acting keywords posted to the main loop

void ComServer::PostAndAck(int32_t code, const char* message, const char* logLine) {
    const int counter = HXPScanner::Counter(message);
    // These codes take no arguments.
    if (!PostOrRefuse(counter, code, 0, 0.0f)) return;
    if (logLine != nullptr) LogSingleton::instance()->add(logLine);
    SendCmdAck(counter);
}

void ComServer::CmdStartProgram(const char* message, int counter, char**) {
    if (!StartFollowsLoad(counter)) return;
    if (m_ProgramIPO != nullptr) m_ProgramIPO->OffsetReset();
    PostAndAck(2, message, nullptr);
}

// The client's stop acts when it is read, as a stop from any other source: it waits
// for nothing the client queued before it, and cancels the starts placed before it.
// Acknowledged first, as when it was queued: the program's end event follows the reply.
void ComServer::CmdStopProgram(const char*, int counter, char**) {
    SendCmdAck(counter);
    if (m_RobotMaster != nullptr) m_RobotMaster->OperatorStop(IPO::USER, m_FrameSequence);
}

// A pause acts when read, as a stop does: a start queued before it does not resume the program after it.
void ComServer::CmdPauseProgram(const char*, int counter, char**) {
    SendCmdAck(counter);
    if (m_RobotMaster != nullptr) m_RobotMaster->OperatorPause(IPO::USER, m_FrameSequence);
}

// The motors go off when read. An "Enable" the client sent before it, still waiting, would
// switch them on again after it: it is cancelled, and the client told.
void ComServer::CmdDisable(const char*, int counter, char**) {
    std::vector<int> cancelled;
    {
        std::lock_guard<std::mutex> lock(m_PendingMutex);
        for (auto it = m_Pending.begin(); it != m_Pending.end();) {
            if (it->code != 11 || it->sequence >= m_FrameSequence) {
                ++it;
                continue;
            }
            cancelled.push_back(it->counter);
            it = m_Pending.erase(it);
        }
    }
    for (auto it = m_Held.begin(); it != m_Held.end();) {
        if (!it->kind.enable || it->sequence >= m_FrameSequence) {
            ++it;
            continue;
        }
        cancelled.push_back(HXPScanner::Counter(it->bytes.c_str()));
        it = m_Held.erase(it);
    }
    for (const int earlier : cancelled) {
        LogSingleton::instance()->addFormat("HXP-Server: command %d cancelled by a disable", earlier);
        if (earlier >= 0) SendCmdError(earlier, "cancelled by a disable");
    }
    LogSingleton::instance()->add("HXP-Server: Disable joints");
    SendCmdAck(counter);
    if (m_RobotMaster != nullptr) m_RobotMaster->OperatorDisable(m_FrameSequence);
}

bool ComServer::ActsWhenRead(Handler handler) {
    return handler == &ComServer::CmdStopProgram || handler == &ComServer::CmdPauseProgram ||
           handler == &ComServer::CmdDisable;
}

// ---------------------------------------------------------------- order of a connection's frames

ComServer::FrameKind ComServer::ClassifyFrame(const char* frame) const {
    FrameKind kind;
    std::vector<char> copy(frame, frame + std::strlen(frame) + 1);
    char* save = nullptr;
    const char* start = strtok_r(copy.data(), " ", &save);
    const char* counter = start != nullptr ? strtok_r(nullptr, " ", &save) : nullptr;
    const char* type = counter != nullptr ? strtok_r(nullptr, " ", &save) : nullptr;
    const char* keyword = type != nullptr ? strtok_r(nullptr, " ", &save) : nullptr;
    // A passive connection's acting frames change nothing: they need no place.
    if (type == nullptr || keyword == nullptr || !IsActive()) return kind;
    if (std::strncmp(type, "PROG", 4) == 0) {
        kind.order = FrameOrder::InOrder;
        return kind;
    }
    if (std::strcmp(type, "CONFIG") == 0) {
        if (ConfigChangesState(keyword)) kind.order = FrameOrder::InOrder;
        return kind;
    }
    if (std::strncmp(type, "ALIVEJOG", 8) == 0) return kind;
    const bool isCmd = std::strncmp(type, "CMD", 3) == 0;
    if (!isCmd && std::strncmp(type, "VAR", 3) != 0) return kind;
    for (const Keyword* k = isCmd ? CmdKeywords : VarKeywords; k->name != nullptr; ++k) {
        if (std::strcmp(k->name, keyword) != 0) continue;
        // Queries, role requests, the client's stop, pause and switch-off never wait.
        if (!k->activeOnly || ActsWhenRead(k->handler)) return kind;
        if (k->handler == &ComServer::CmdOverride) {
            kind.setsOverride = true;
            // A lower override slows the arm now; it waits for nothing.
            float value = 0.0f;
            std::string word;
            // One that is refused lowers nothing and must not supersede the ones held before it.
            if (m_RobotMaster != nullptr && ReadOverride(frame, value, word) &&
                value < m_RobotMaster->override.load()) {
                kind.lowersOverride = true;
                return kind;
            }
        }
        kind.enable = k->postCode == 11;
        if (k->handler == &ComServer::CmdMove) {
            const char* moveKind = strtok_r(nullptr, " ", &save);
            if (moveKind != nullptr && std::strcmp(moveKind, "Stop") == 0) {
                kind.moveStop = true;
                return kind;
            }
            kind.startLike = kind.directMove = true;
        }
        if (k->handler == &ComServer::CmdStartProgram || k->handler == &ComServer::CmdStartProgramWithOffset ||
            k->handler == &ComServer::CmdStartAt)
            kind.startLike = true;
        // An output's handler only checks it and posts it: a burst of them fills the queue, and the
        // main loop applies every due one on its next pass, in order, rather than one per pass.
        kind.order = k->handler == nullptr || k->handler == &ComServer::CmdDigitalOutput ? FrameOrder::Posted
                                                                                          : FrameOrder::InOrder;
        return kind;
    }
    return kind;
}

// ---------------------------------------------------------------- role

void ComServer::CmdGetActive(const char*, int, char**) { PublishActiveState(); }

void ComServer::CmdSetActive(const char*, int, char** save) {
    const char* next = strtok_r(nullptr, " ", save);
    std::string word = next != nullptr ? next : "";
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    RequestActivate(word == "true");
    PublishActiveState();
}
