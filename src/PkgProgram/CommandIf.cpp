/*
 * Branches on a condition. ReadXML accepts the condition only if CommandSupport finds no fault in
 * it, and WriteXML saves it escaped. Interpolate evaluates the condition once, on the first visit,
 * and jumps to succ[1] when it is true or to succ[2] when it is false. The next visit returns
 * succ[0] and re-arms the command.
 */
#include "PkgProgram/CommandIf.h"

#include <exception>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/XMLException.h"
#include "common/LogSingleton.h"

CommandIf::CommandIf() { className = "CommandIf"; }

void CommandIf::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        condition = ReadString(element, "Condition");
        const std::string fault = CommandSupport::ConditionFault(condition);
        if (!fault.empty()) {
            // A non-empty fault text refuses the command and is logged, and valid stays unset.
            Refuse(fault);
            log->addErrorFormat("   Nr. %d: ERROR %s", nr, fault);
            return;
        }
        valid = true;
        if (!quiet) log->addFormat("   Nr. %d: If Condition %s", nr, condition);
    } catch (const XMLException& e) {
        Refuse(e.what());
        log->addError("Could not read CommandIf, incomplete arguments");
    } catch (const std::exception& e) {
        Refuse(e.what());
        log->addError("Error: could not read If command...");
    }
}

void CommandIf::WriteXML(std::ofstream* out, int index) {
    // Escaping keeps quotes and other markup in the condition from breaking the attribute when the
    // file is read again.
    CommandSupport::WriteLine(out, CommandSupport::Format("<If Nr=\"%d\" Condition=\"%s\" Descr=\"\" />", index,
                                                          CommandSupport::EscapeXml(condition).c_str()));
}

int CommandIf::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    // The flag makes visits alternate between branching and leaving: the first visit picks a
    // branch, the next returns succ[0] and re-arms for the next pass.
    if (firstVisit) {
        firstVisit = false;
        return CommandSupport::EvaluateCondition(condition, memory, state) ? succ[1] : succ[2];
    }
    firstVisit = true;
    return succ[0];
}

std::string CommandIf::ToString() { return "Command IF" + CommandSupport::LinkText(*this); }
