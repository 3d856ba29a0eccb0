// "VAR" messages: program variables and the persistent counters, read by
// every client and set (never created) by the active one.

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "PkgProgram/MemoryPosition.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "controller/RobotMaster.h"
#include "server/ComServer.h"
#include "server/HXPScanner.h"

namespace {

// Name words are scanned only to fill the format; the lookup uses the next token.
constexpr std::size_t NameWordLength = 511;

}  // namespace

// Continues the strtok_r walk of the handler's frame through save, so each call yields the
// following blank-separated word in lower case; at the end of the frame it gives an empty string.
std::string ComServer::NextTokenLower(char** save) {
    const char* token = strtok_r(nullptr, " ", save);
    return token != nullptr ? StringHelper::ToLower(token) : std::string();
}

// Replies with the number held by the named variable, e.g. "VARINFO ValueNrVariable x 4"; the
// frame and length arguments are unused, the name coming from the shared tokenizer state.
void ComServer::VarGetNr(const char*, int, char** save) {
    const std::string name = NextTokenLower(save);
    // One lookup, so a variable removed meanwhile is simply not known.
    const auto variable = m_RobotMaster != nullptr ? m_RobotMaster->programMemory.Get(name) : nullptr;
    if (variable == nullptr) {
        SendToClient("VARERROR ValueNrVariable " + name + " variable_not_known");
        return;
    }
    std::ostringstream line;
    line << "VARINFO ValueNrVariable " << name << " " << variable->number;
    SendToClient(line.str());
}

void ComServer::VarGetPos(const char*, int, char** save) {
    const std::string name = NextTokenLower(save);
    const auto variable = m_RobotMaster != nullptr ? m_RobotMaster->programMemory.Get(name) : nullptr;
    if (variable == nullptr) {
        SendToClient("VARERROR ValuePosVariable " + name + " variable_not_known");
        return;
    }
    // The reply lists the translation column of the pose matrix (rows 0 to 2 of column 3), then
    // the angles A, B and C, then every joint set-point, each after one blank.
    const DataTypes::RobotState& p = variable->position;
    std::ostringstream line;
    line << "VARINFO ValuePosVariable " << name;
    for (int row = 0; row < 3; ++row) line << " " << p.pose(row, 3);
    line << " " << p.A << " " << p.B << " " << p.C;
    for (float joint : p.jointSetPoint) line << " " << joint;
    SendToClient(line.str());
}

void ComServer::VarGetSystem(const char* message, int, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t counter = 0;
    int32_t id = -1;
    // On a frame that does not match, id keeps -1 and takes the error branch below; an id of 0 or
    // more is passed to the log's store as it stands.
    HXPScanner(message).Literal("HXPSTART").Int(counter).Literal("VAR").Literal("GetSystemVariable").Int(id);
    if (id < 0) {
        SendToClient("VARERROR ValueSystemVariable " + std::to_string(id) + " variable_not_known");
        LogPaced(m_VariableUnknownLog,
                 "HXP-Server: GetSystemVariable " + std::to_string(id) + ": ERROR, variable not found");
        return;
    }
    const int value = log->GetSystemVar(static_cast<SystemVar>(id));
    SendToClient("VARINFO ValueSystemVariable " + std::to_string(id) + " Value " + std::to_string(value));
    LogPaced(m_VariableQueryLog, "HXP-Server: GetSystemVariable " + std::to_string(id) + " value " + std::to_string(value));
}

void ComServer::VarGetPersistentNr(const char*, int, char**) {
    LogPaced(m_VariableQueryLog, "HXP-Server: GetPersistentNrVariable - not implemented yet!");
}

// The three setters differ only in kind, which selects the keyword at Keywords[kind] and whether
// one value (kind 1) or nine are expected.
void ComServer::VarSetSingle(const char* message, int, char** save) { VarSet(message, save, 1); }
void ComServer::VarSetPosCart(const char* message, int, char** save) { VarSet(message, save, 2); }
void ComServer::VarSetPosJoint(const char* message, int, char** save) { VarSet(message, save, 3); }

void ComServer::VarSet(const char* message, char** save, int kind) {
    // Index 0 is never used, as kind runs from 1 to 3.
    static const char* const Keywords[] = {"", "SetVariableSingle", "SetVariablePosCart", "SetVariablePosJoint"};
    const std::string name = NextTokenLower(save);
    int32_t counter = 0;
    std::string scannedName;
    float values[9] = {};
    const int valueCount = kind == 1 ? 1 : 9;
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("VAR").Literal(Keywords[kind]).Word(scannedName, NameWordLength);
    for (int i = 0; i < valueCount; ++i) scan.Float(values[i]);
    scan.Literal("HXPEND");

    char reply[256];
    // Count holds the counter, the name and each value, with literals excluded: a single set needs
    // 3 and a position 11. A frame such as "... SetVariableSingle x HXPEND" stops at 2 and is
    // refused.
    if (scan.Count() != 2 + valueCount) {
        // The reply keeps the variable protocol's fixed word; the log names the value.
        if (scan.Malformed())
            LogSingleton::instance()->addError(std::string("HXP-Server: ") + Keywords[kind] +
                                               " refused, invalid number \"" + scan.MalformedToken() + "\"");
        // The counter is echoed even here; it stays 0 when it could not be scanned.
        std::snprintf(reply, sizeof(reply), "CMDERROR %d wrong_nr_of_arguments_in_cmd", counter);
        SendToClient(reply);
        return;
    }
    const auto v = [&](int i) { return static_cast<double>(values[i]); };
    bool known = false;
    // A number goes into a number variable only, a position into a position variable only.
    const int32_t wanted = kind == 1 ? Programs::MemoryPosition::TypeNumber : Programs::MemoryPosition::TypePosition;
    // With no robot master the held type is TypeNone, so the type check passes and the branch
    // below answers variable_not_known.
    const int32_t held =
        m_RobotMaster != nullptr ? m_RobotMaster->programMemory.GetVariableType(name) : Programs::MemoryPosition::TypeNone;
    // A held type of TypeNone is not refused here; the setter's result then decides between the
    // acknowledgement and the error.
    if (held != Programs::MemoryPosition::TypeNone && held != wanted) {
        std::snprintf(reply, sizeof(reply), "CMDERROR %d wrong_variable_type", counter);
        SendToClient(reply);
        return;
    }
    if (m_RobotMaster == nullptr) {
        known = false;
    } else if (kind == 1) {
        known = m_RobotMaster->programMemory.SetVariableSingle(name, v(0), false);
    } else {
        // Converting a position reads the robot's working state, which the robot thread writes.
        Programs::ProgramMemory& memory = m_RobotMaster->programMemory;
        m_RobotMaster->ChangeSettings([&]() {
            known = kind == 2 ? memory.SetVariablePosCart(name, v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), false)
                              : memory.SetVariablePosJoint(name, v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), false);
        });
    }
    // Both the CMDACK and the CMDERROR reply carry the client's counter from the frame.
    if (known) {
        std::snprintf(reply, sizeof(reply), "CMDACK %d", counter);
    } else {
        std::snprintf(reply, sizeof(reply), "CMDERROR %d variable_not_known", counter);
    }
    SendToClient(reply);
}
