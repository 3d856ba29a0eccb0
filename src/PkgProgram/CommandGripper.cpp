/*
 * Sets the gripper from a stored position of 0 to 100, read from XML or given to the constructor,
 * by copying the three gripper values into the robot state's tool values in a single call.
 */
#include "PkgProgram/CommandGripper.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "PkgProgram/CommandSupport.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace {

// Non-finite input becomes 0 and the rest is limited to 0 to 100; for example, 150 gives 100 and
// -5 gives 0.
float ClampPosition(float position) {
    if (!std::isfinite(position)) return 0.0f;
    return std::min(std::max(position, 0.0f), 100.0f);
}

}  // namespace

CommandGripper::CommandGripper() : gripper{0.0f, 0.0f, 0.0f} { className = "CommandGripper"; }

// Delegates so that className and the zeroed values are set before the clamped position is stored.
CommandGripper::CommandGripper(float position) : CommandGripper() { gripper[0] = ClampPosition(position); }

void CommandGripper::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        // A position that does not parse must not drive the gripper to 0.
        if (CommandSupport::HasAttribute(element, "Position")) gripper[0] = ClampPosition(ReadFloat(element, "Position"));
        valid = true;
        if (!quiet) log->addFormat("   Nr. %d: Gripper Position %.1lf", nr, gripper[0]);
    } catch (const std::exception& e) {
        // Any exception refuses the command, and valid stays at whatever value it had before.
        Refuse(e.what());
        log->addError("ERROR - IPO: Could not read gripper command");
    }
}

// The position is clamped again on writing, so the file never holds a value that reading would
// change.
void CommandGripper::WriteXML(std::ofstream* out, int index) {
    // Held as reading holds it, so that a value set by a direct command loads again.
    CommandSupport::WriteLine(out, CommandSupport::Format("<Gripper Nr=\"%d\" Position=\"%0.1f\" Descr=\"\" />", index,
                                                          static_cast<double>(ClampPosition(gripper[0]))));
}

int CommandGripper::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    // A null state is tolerated, and the command still moves on to succ[0].
    if (state != nullptr) std::copy(std::begin(gripper), std::end(gripper), state->toolValue);
    return succ[0];
}
