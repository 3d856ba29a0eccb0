/*
 * Holds the MotionCommand helpers shared by the linear and circular moves, and the joint-space
 * move. CommandJoint reads nine joint targets, either literally or from a named position variable,
 * and checks velocity and AbortCondition first. On the first visit, Interpolate resolves the
 * target and adds jointOffsets; every call then steps all joints together, so the axis needing the
 * most time moves at the commanded fraction of its maximum speed and the others arrive with it.
 * GetTargetPosition reports the target without offsets, and InterpolateLogic exits early when the
 * abort condition holds.
 */
#include "PkgProgram/CommandJoint.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/MemoryPosition.h"
#include "common/LogSingleton.h"

namespace MotionCommand {

// Any value of 0 or below, such as an absent acc read as 0, means full acceleration.
float AccelerationOrFull(float acceleration) { return acceleration > 0.0f ? acceleration : 100.0f; }

float PercentAtMost100(float velocityPercent, const char* command) {
    // NaN and any value up to 100 are returned unchanged; only values above 100 are logged and cut
    // to 100.
    if (!(velocityPercent > 100.0f)) return velocityPercent;
    LogSingleton::instance()->addFormat("%s: velPercent %.1lf above 100, taken as 100", command,
                                        static_cast<double>(velocityPercent));
    return 100.0f;
}

std::string Lower(const std::string& text) {
    std::string r = text;
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// A zero divisor gives 0, so an empty motion gets zero steps instead of infinity.
float SafeDivide(float a, float b) { return b != 0.0f ? a / b : 0.0f; }

// Uses set points 6 to 8 and skips axes whose maximum velocity is 0 or below. It returns the index
// (0 to 2) of the axis needing the most time, with D its distance and T that time, or -1 with D =
// T = 0 when none has to move.
int LeadingExternalAxis(const float* maxVelocity, const float* from, const float* to, float& D, float& T) {
    int leading = -1;
    D = 0.0f;
    T = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float vmax = maxVelocity[6 + i];
        if (vmax <= 0.0f) continue;
        const float t = std::fabs(to[6 + i] - from[6 + i]) / vmax;
        // Strictly greater, so on a tie the earlier axis stays the leader.
        if (t > T) {
            T = t;
            D = std::fabs(to[6 + i] - from[6 + i]);
            leading = i;
        }
    }
    return leading;
}

Remaining RemainingMotion(const DataTypes::Vector3& from, const DataTypes::Vector3& to, const float* fromExternal,
                          const float* toExternal) {
    Remaining r;
    r.direction = to - from;
    // In double: the square of a huge finite distance overflows float and would leave no direction.
    const double dx = r.direction.x, dy = r.direction.y, dz = r.direction.z;
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    r.length = static_cast<float>(length);
    // Moves of 0.1 or less count as arrived: length becomes 0 and direction stays the raw
    // difference. Otherwise direction is a unit vector; for example, from (0,0,0) to (3,4,0) gives
    // length 5 and direction (0.6,0.8,0).
    if (r.length > 0.1f) {
        r.direction = DataTypes::Vector3(static_cast<float>(dx / length), static_cast<float>(dy / length),
                                         static_cast<float>(dz / length));
    } else {
        r.length = 0.0f;
    }
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        r.external[i] = toExternal[6 + i] - fromExternal[6 + i];
        sum += static_cast<double>(r.external[i]) * r.external[i];
    }
    r.externalLength = static_cast<float>(std::sqrt(sum));
    // The external axes follow the same rule with their own 0.1 threshold, and their unit vector
    // is stored in external.
    if (r.externalLength > 0.1f) {
        for (float& v : r.external) v /= r.externalLength;
    } else {
        r.externalLength = 0.0f;
    }
    return r;
}

}  // namespace MotionCommand

CommandJoint::CommandJoint() {
    className = "CommandJoint";
    motionKind = 0;
}

void CommandJoint::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    valid = false;
    // A missing Source reads as numerical, and the comparison is done in lower case.
    sourceMode = MotionCommand::Lower(QueryString(element, "Source", "numerical"));
    number = QueryInt(element, "Nr", 0);
    // These start values remain only if OptionalNumber leaves them, so a missing velPercent stays
    // 0 and is refused below.
    float vel = 0.0f;
    float acc = 50.0f;
    float smooth = 20.0f;
    // A false return from any OptionalNumber ends reading with valid still false and logs
    // invalidReason.
    if (!OptionalNumber(element, "velPercent", vel) || !OptionalNumber(element, "acc", acc) ||
        !OptionalNumber(element, "smooth", smooth)) {
        log->addError("Could not read CommandJoint, " + invalidReason);
        return;
    }
    // AbortCondition must be present in both source modes, and it is checked before the source is.
    if (!CommandSupport::HasAttribute(element, "AbortCondition")) {
        Refuse(FirstMissing(element, {"AbortCondition"}));
        log->addError("Could not read CommandJoint, incomplete arguments");
        return;
    }
    // A motion without velocity would never end.
    if (!(vel > 0.0f)) {
        Refuse(VelocityProblem(element, "velPercent"));
        log->addError("Could not read CommandJoint, velocity must be above 0");
        return;
    }
    // Velocities above 100 percent are cut to 100 and logged.
    velocity = MotionCommand::PercentAtMost100(vel, "CommandJoint");
    acceleration = MotionCommand::AccelerationOrFull(acc);
    smoothing = smooth;
    abortCondition = ReadString(element, "AbortCondition");
    static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
    if (sourceMode == "numerical") {
        for (int i = 0; i < 9; ++i) {
            // Fills all nine set points in order a1 to a6, then e1 to e3; the first one that fails
            // stops reading with valid still false.
            if (!QueryTarget(element, names[i], target.jointSetPoint[i])) {
                log->addError("Could not read CommandJoint, " + invalidReason);
                return;
            }
        }
        valid = true;
    } else if (sourceMode == "variable") {
        if (!CommandSupport::HasAttribute(element, "VariableName")) {
            Refuse(FirstMissing(element, {"VariableName"}));
            return;
        }
        // Stored in lower case, and this lower-case form is the name later passed to
        // GetMotionTarget.
        variableName = MotionCommand::Lower(ReadString(element, "VariableName"));
        valid = true;
    } else {
        Refuse("unknown source " + AttributeText(element, "Source"));
        log->add("ERROR: could not read Joint cmd, wrong source type!");
        return;
    }
    if (quiet) return;
    const float* t = target.jointSetPoint;
    if (sourceMode == "numerical") {
        log->addFormat(
            "   Nr. %d: Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  with vel %.1lf%%, acc "
            "%.1lf%%, smooth %.1lf%%, abortcond %s",
            number, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], velocity, acceleration, smoothing,
            abortCondition);
    } else {
        log->addFormat("   Nr. %d: JointbyVar %s with vel %.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s", number,
                       variableName, velocity, acceleration, smoothing, abortCondition);
    }
}

// Variable sources save only the name. Numeric sources save all nine joints with three decimals,
// followed by the same velocity, acc, smooth and abort tail.
void CommandJoint::WriteXML(std::ofstream* out, int index) {
    // Written so that it loads again: taught points must survive a save.
    const std::string tail = CommandSupport::Format(" velPercent=\"%0.1f\" acc=\"%0.1f\" smooth=\"%0.1f\"",
                                                    static_cast<double>(velocity), static_cast<double>(acceleration),
                                                    static_cast<double>(smoothing)) +
                             " AbortCondition=\"" + CommandSupport::EscapeXml(abortCondition) + "\" Descr=\"\" />";
    if (sourceMode == "variable") {
        CommandSupport::WriteLine(out, CommandSupport::Format("<Joint Nr=\"%d\" Source=\"variable\"", index) +
                                           " VariableName=\"" + CommandSupport::EscapeXml(variableName) + "\"" + tail);
        return;
    }
    const float* t = target.jointSetPoint;
    CommandSupport::WriteLine(
        out, CommandSupport::Format("<Joint Nr=\"%d\" a1=\"%0.3f\" a2=\"%0.3f\" a3=\"%0.3f\" a4=\"%0.3f\" a5=\"%0.3f\" "
                                    "a6=\"%0.3f\" e1=\"%0.3f\" e2=\"%0.3f\" e3=\"%0.3f\"",
                                    index, static_cast<double>(t[0]), static_cast<double>(t[1]),
                                    static_cast<double>(t[2]), static_cast<double>(t[3]), static_cast<double>(t[4]),
                                    static_cast<double>(t[5]), static_cast<double>(t[6]), static_cast<double>(t[7]),
                                    static_cast<double>(t[8])) +
                 tail);
}

int CommandJoint::Interpolate(int cycleMs, float override, DataTypes::RobotState* state) {
    if (firstVisit) {
        // A variable target is read again at the start of each run, so changes made between runs
        // are picked up.
        if (sourceMode == "variable") {
            Programs::MemoryPosition var;
            GetMotionTarget(variableName, &var);
            // Fields other than the nine joints are taken from the current state, and the joints
            // are then overwritten from the variable.
            target = *state;
            for (int i = 0; i < 9; ++i) target.jointSetPoint[i] = var.position.jointSetPoint[i];
        }
        EliminateNonexistentJoints(target.jointSetPoint);
        // Offsets are read once per run, so changes to jointOffsets during a motion take effect on
        // the next run.
        for (int i = 0; i < 9; ++i) goal[i] = target.jointSetPoint[i] + (jointOffsets != nullptr ? jointOffsets[i].load() : 0.0f);
        firstVisit = false;
    }
    if (override != storedOverride) storedOverride = override;
    // The fraction of a second at full speed granted per call. For example, 50 percent velocity, a
    // 10 ms cycle and override 100 give 0.005.
    stepFraction = (velocity / 100.0f) * static_cast<float>(cycleMs) / 1000.0f * override / 100.0f;
    largest = 0.0f;
    for (int i = 0; i < 9; ++i) {
        if (jointMaxVelocity[i] == 0.0f) {
            work[i] = 0.0f;
            continue;
        }
        // work is the time each joint would need at its maximum speed, and largest is the longest
        // of these times; joints with maximum velocity 0 are given 0 and do not move.
        work[i] = (goal[i] - state->jointSetPoint[i]) / jointMaxVelocity[i];
        if (std::fabs(work[i]) > largest) largest = std::fabs(work[i]);
    }
    // At the goal (largest 0) the motion arrives at once: no 0 / 0.
    if (largest <= 0.0f || largest < stepFraction) {
        for (int i = 0; i < 9; ++i) {
            // Joints with maximum velocity 0 keep their current value.
            if (jointMaxVelocity[i] != 0.0f) state->jointSetPoint[i] = goal[i];
        }
        firstVisit = true;
        return succ[0];
    }
    // The leading joint moves stepFraction times its maximum speed and the others move in
    // proportion, so all arrive together. For example, with remaining 10 and 5 at max 100 and a
    // step of 0.005, the joints move 0.5 and 0.25.
    for (int i = 0; i < 9; ++i) state->jointSetPoint[i] += work[i] / largest * stepFraction * jointMaxVelocity[i];
    return -1;
}

int CommandJoint::InterpolateLogic(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    return CommandSupport::EvaluateCondition(abortCondition, memory, state) ? succ[0] : -1;
}

// The reported state leaves out jointOffsets, which only Interpolate adds.
void CommandJoint::GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* out, float& cartVel,
                                     float& jointVelPercent, float& acc, float& smooth) {
    if (sourceMode == "variable") {
        Programs::MemoryPosition var;
        GetMotionTarget(variableName, &var);
        *out = var.position;
    } else {
        *out = target;
    }
    EliminateNonexistentJoints(out->jointSetPoint);
    cartVel = cartVelocity;
    jointVelPercent = velocity;
    acc = acceleration;
    smooth = smoothing;
}

std::string CommandJoint::ToString() {
    return CommandSupport::Format("Command Joint  - Pre: %d - Succ: %d %d %d", pre, succ[0], succ[1], succ[2]);
}
