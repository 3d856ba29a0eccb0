/*
 * Implements a loop command that either repeats a fixed number of times or runs until a condition
 * on the program memory and robot state holds. ReadXML picks the mode from the Mode attribute and
 * marks the command valid only when Times is at least 0 or the condition has no fault, and
 * WriteXML writes the same attributes back. Interpolate returns succ[1] while the loop goes on and
 * succ[0] when it ends. The counter is reset on the first visit and again on leaving, so every new
 * entry into the loop starts counting from zero.
 */
#include "PkgProgram/CommandLoop.h"

#include <exception>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/XMLException.h"
#include "common/LogSingleton.h"

// Starts as a counting loop with no iterations and no count yet.
CommandLoop::CommandLoop() : times(0), counter(0), loopMode(LoopCounting) { className = "CommandLoop"; }

void CommandLoop::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        const std::string mode = ReadString(element, "Mode");
        if (mode == "Count") {
            loopMode = LoopCounting;
            // The -1 default makes a missing Times fail the check below, just as a negative one
            // does.
            times = QueryInt(element, "Times", -1);
            if (times < 0) {
                Refuse(IntAttributeProblem(element, "Times", "is below 0"));
                log->addErrorFormat("   Nr. %d: ERROR Loop counting: %d iterations", nr, times);
                return;
            }
            // Times 0 is accepted: Interpolate then leaves on its first visit, because 0 >= 0.
            valid = true;
            if (!quiet) log->addFormat("   Nr. %d: Loop counting: %d iterations", nr, times);
        } else if (mode == "DIn") {
            loopMode = LoopConditional;
            condition = ReadString(element, "Condition");
            // An empty fault text means the condition can be evaluated.
            const std::string fault = CommandSupport::ConditionFault(condition);
            if (!fault.empty()) {
                Refuse(fault);
                log->addErrorFormat("   Nr. %d: ERROR %s", nr, fault);
                return;
            }
            valid = true;
            if (!quiet) log->addFormat("   Nr. %d: Loop conditional: %s", nr, condition);
        } else {
            Refuse("unknown loop mode " + AttributeText(element, "Mode"));
            log->addErrorFormat("   Nr. %d: ERROR unknown loop mode: %s", nr, mode);
        }
    } catch (const XMLException& e) {
        Refuse(e.what());
        log->addError("Could not read CommandLoop, incomplete arguments");
    } catch (const std::exception& e) {
        Refuse(e.what());
        log->addError("Error: could not read Loop command...");
    }
}

void CommandLoop::WriteXML(std::ofstream* out, int index) {
    if (loopMode == LoopConditional) {
        CommandSupport::WriteLine(out, CommandSupport::Format("<Loop Nr=\"%d\" Mode=\"DIn\" Condition=\"%s\" Descr=\"\" />",
                                                              index, CommandSupport::EscapeXml(condition).c_str()));
    } else {
        CommandSupport::WriteLine(
            out, CommandSupport::Format("<Loop Nr=\"%d\" Mode=\"Count\" Times=\"%d\" Descr=\"\" />", index, times));
    }
}

// With Times 3 the visits see counter 0, 1 and 2 and return succ[1], and the fourth visit sees 3
// and returns succ[0], so the continuing path is taken three times.
int CommandLoop::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    if (firstVisit) {
        firstVisit = false;
        counter = 0;
    }
    // The test comes before the count goes up, so a condition that already holds, or a Times of 0,
    // leaves on the very first visit.
    const bool done = loopMode == LoopConditional ? CommandSupport::EvaluateCondition(condition, memory, state)
                                                  : counter >= times;
    if (done) {
        // Resetting here, and not only on the first visit, lets a loop that is entered again start
        // over.
        counter = 0;
        firstVisit = true;
        return succ[0];
    }
    // A conditional loop of a logic program may run for months.
    counter = CommandSupport::SaturatingAdd(counter, 1);
    return succ[1];
}

std::string CommandLoop::ToString() {
    if (loopMode == LoopConditional) {
        return "Command Loop condition " + condition + CommandSupport::LinkText(*this);
    }
    return CommandSupport::Format("Command Loop counting to %d", times) + CommandSupport::LinkText(*this);
}
