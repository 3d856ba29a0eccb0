/*
 * Moves the robot by a relative offset, either per joint (a1..a6, e1..e3) or as a Cartesian shift
 * in the base or tool frame plus external-axis offsets. ReadXML and WriteXML convert between that
 * offset and one Relative XML element. On the first Interpolate call of a run, the goal is fixed
 * as the current state plus the offset. Later calls step the set-point toward the goal and return
 * -1; on arrival the command snaps to the goal, returns succ[0] and sets firstVisit again, so the
 * next run computes a new goal from wherever the robot then is. InterpolateLogic only evaluates
 * the abort condition, and GetTargetPosition gives the same goal without moving.
 */
#include "PkgProgram/CommandRelative.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "PkgProgram/CommandJoint.h"
#include "PkgProgram/CommandSupport.h"
#include "common/LogSingleton.h"

using MotionCommand::SafeDivide;

CommandRelative::CommandRelative() {
    className = "CommandRelative";
    // Cartesian base frame is the default until MoType is read.
    SetMotionType(CartBase);
}

void CommandRelative::SetMotionType(MotionType type) {
    motionType = type;
    // Both Cartesian kinds share motionKind 1; only Joint gets 0.
    motionKind = type == Joint ? 0 : 1;
}

void CommandRelative::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    // Cleared first so that every early return below leaves the command invalid.
    valid = false;
    number = QueryInt(element, "Nr", 0);
    // Defaults used when acc or smooth is absent.
    float acc = 50.0f;
    float smooth = 20.0f;
    if (!OptionalNumber(element, "acc", acc) || !OptionalNumber(element, "smooth", smooth)) {
        log->addError("Could not read CommandRelative, " + invalidReason);
        return;
    }
    if (!CommandSupport::HasAttribute(element, "AbortCondition")) {
        Refuse(FirstMissing(element, {"AbortCondition"}));
        log->addError("Could not read CommandRelative, incomplete arguments");
        return;
    }
    acceleration = MotionCommand::AccelerationOrFull(acc);
    smoothing = smooth;
    abortCondition = ReadString(element, "AbortCondition");
    if (!CommandSupport::HasAttribute(element, "MoType")) {
        Refuse(FirstMissing(element, {"MoType"}));
        log->addError("Command Relative: Attribute \"MoType\" not found! Cannot read command!");
        return;
    }
    const std::string type = MotionCommand::Lower(ReadString(element, "MoType"));
    // Reset so that a joint offset from an earlier read cannot leak into a Cartesian one, or the
    // other way round.
    offset = DataTypes::RobotState();
    if (type == "joint") {
        SetMotionType(Joint);
        // Same order as jointSetPoint: six arm joints, then three external axes.
        static const char* const names[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"};
        for (int i = 0; i < 9; ++i) {
            if (!QueryTarget(element, names[i], offset.jointSetPoint[i])) {
                log->addError("Could not read CommandRelative, " + invalidReason);
                return;
            }
        }
        velocity = 0.0f;
        if (!OptionalNumber(element, "velPercent", velocity)) {
            log->addError("Could not read CommandRelative, " + invalidReason);
            return;
        }
        // A motion without velocity would never end.
        if (!(velocity > 0.0f)) {
            Refuse(VelocityProblem(element, "velPercent"));
            log->addError("Could not read CommandRelative, velocity must be above 0");
            return;
        }
        velocity = MotionCommand::PercentAtMost100(velocity, "CommandRelative");
        valid = true;
        if (quiet) return;
        const float* o = offset.jointSetPoint;
        log->addFormat(
            "   Nr. %d: Relative Joint %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf  ExtJoints %.1lf %.1lf %.1lf  with vel "
            "%.1lf%%, acc %.1lf%%, smooth %.1lf%%, abortcond %s",
            number, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], velocity, acceleration, smoothing,
            abortCondition);
        return;
    }
    // Any MoType other than "joint" and "cartbase" is read as CartTool, so "carttool" and any
    // other spelling both end here.
    SetMotionType(type == "cartbase" ? CartBase : CartTool);
    float shift[3] = {0.0f, 0.0f, 0.0f};
    if (!QueryTarget(element, "x", shift[0]) || !QueryTarget(element, "y", shift[1]) ||
        !QueryTarget(element, "z", shift[2]) || !QueryTarget(element, "e1", offset.jointSetPoint[6]) ||
        !QueryTarget(element, "e2", offset.jointSetPoint[7]) || !QueryTarget(element, "e3", offset.jointSetPoint[8])) {
        log->addError("Could not read CommandRelative, " + invalidReason);
        return;
    }
    // Only the translation of offset.pose is set; its rotation stays as the default RobotState
    // gives it and is never applied.
    offset.pose.SetTranslation(shift[0], shift[1], shift[2]);
    cartVelocity = 0.0f;
    if (!OptionalNumber(element, "vel", cartVelocity)) {
        log->addError("Could not read CommandRelative, " + invalidReason);
        return;
    }
    // As for joints, this refuses zero, negatives and NaN.
    if (!(cartVelocity > 0.0f)) {
        Refuse(VelocityProblem(element, "vel"));
        log->addError("Could not read CommandRelative, velocity must be above 0");
        return;
    }
    valid = true;
    if (quiet) return;
    const DataTypes::Vector3 t = offset.pose.GetTranslation();
    log->addFormat(motionType == CartBase
                       ? "   Nr. %d: Relative CartBase %.1lf %.1lf %.1lf with %.1lf mm/s, acc %.1lf%%, smooth %.1lf%%, "
                         "abortcond %s"
                       : "   Nr. %d: Relative CartTool %.1lf %.1lf %.1lf with %.1lf mm/s, acc %.1lf%%, smooth %.1lf%%, "
                         "abortcond %s",
                   number, t.x, t.y, t.z, cartVelocity, acceleration, smoothing, abortCondition);
}

// Joint commands write velPercent and all nine offsets; Cartesian ones write MoType, x, y, z, the
// external offsets and vel. These are the attributes ReadXML reads for each kind.
void CommandRelative::WriteXML(std::ofstream* out, int index) {
    // Written so that an added relative motion survives a save.
    const float* o = offset.jointSetPoint;
    std::string line;
    if (motionType == Joint) {
        line = CommandSupport::Format(
            "<Relative Nr=\"%d\" MoType=\"joint\" a1=\"%0.3f\" a2=\"%0.3f\" a3=\"%0.3f\" a4=\"%0.3f\" a5=\"%0.3f\" "
            "a6=\"%0.3f\" e1=\"%0.3f\" e2=\"%0.3f\" e3=\"%0.3f\" velPercent=\"%0.1f\"",
            index, static_cast<double>(o[0]), static_cast<double>(o[1]), static_cast<double>(o[2]),
            static_cast<double>(o[3]), static_cast<double>(o[4]), static_cast<double>(o[5]), static_cast<double>(o[6]),
            static_cast<double>(o[7]), static_cast<double>(o[8]), static_cast<double>(velocity));
    } else {
        const DataTypes::Vector3 t = offset.pose.GetTranslation();
        line = CommandSupport::Format(
            "<Relative Nr=\"%d\" MoType=\"%s\" x=\"%0.3f\" y=\"%0.3f\" z=\"%0.3f\" e1=\"%0.3f\" e2=\"%0.3f\" "
            "e3=\"%0.3f\" vel=\"%0.1f\"",
            index, motionType == CartBase ? "cartbase" : "carttool", static_cast<double>(t.x),
            static_cast<double>(t.y), static_cast<double>(t.z), static_cast<double>(o[6]), static_cast<double>(o[7]),
            static_cast<double>(o[8]), static_cast<double>(cartVelocity));
    }
    line += CommandSupport::Format(" acc=\"%0.1f\" smooth=\"%0.1f\"", static_cast<double>(acceleration),
                                   static_cast<double>(smoothing)) +
            " AbortCondition=\"" + CommandSupport::EscapeXml(abortCondition) + "\" Descr=\"\" />";
    CommandSupport::WriteLine(out, line);
}

int CommandRelative::InterpolateLogic(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    // Finishes when the condition holds; otherwise returns -1 and is asked again next cycle.
    return CommandSupport::EvaluateCondition(abortCondition, memory, state) ? succ[0] : -1;
}

int CommandRelative::Interpolate(int cycleMs, float override, DataTypes::RobotState* state) {
    return motionType == Joint ? InterpolateJoint(cycleMs, override, state)
                               : InterpolateLinear(cycleMs, override, state);
}

// Applies only the rotation of pose, because pose * v also adds the translation. For example, with
// translation (100, 0, 0), no rotation and v = (0, 0, 10): (100, 0, 10) − (100, 0, 0) = (0, 0,
// 10).
DataTypes::Vector3 CommandRelative::Rotate(const DataTypes::Matrix44& pose, const DataTypes::Vector3& v) {
    return pose * v - pose.GetTranslation();
}

int CommandRelative::InterpolateJoint(int cycleMs, float override, DataTypes::RobotState* state) {
    if (firstVisit) {
        EliminateNonexistentJoints(offset.jointSetPoint);
        // The goal starts as a copy of the state, so only the joint set-points differ from the
        // start.
        goal = *state;
        for (int i = 0; i < 9; ++i) goal.jointSetPoint[i] = state->jointSetPoint[i] + offset.jointSetPoint[i];
        firstVisit = false;
    }
    // Seconds of full-speed travel allowed this cycle. For example, 50 % velocity, a 10 ms cycle
    // and 100 % override give 0.5 × 0.01 × 1 = 0.005 s.
    stepFraction = (velocity / 100.0f) * static_cast<float>(cycleMs) / 1000.0f * override / 100.0f;
    largest = -1.0f;
    threshold = 0.001f;
    for (int i = 0; i < 9; ++i) {
        // Axes without a positive maximum velocity are neither moved nor snapped to the goal.
        if (!(jointMaxVelocity[i] > 0.0f)) {
            work[i] = 0.0f;
            continue;
        }
        // Remaining distance expressed as time at full speed; the axis with the largest time
        // leads.
        work[i] = (goal.jointSetPoint[i] - state->jointSetPoint[i]) / jointMaxVelocity[i];
        if (std::fabs(work[i]) > largest) {
            largest = std::fabs(work[i]);
            // Ends the move when the leading axis is within 0.1 units; for example, a maximum
            // velocity of 100 gives 0.001 s.
            threshold = 0.1f / jointMaxVelocity[i];
        }
    }
    if (largest < threshold) {
        for (int i = 0; i < 9; ++i) {
            if (jointMaxVelocity[i] > 0.0f) state->jointSetPoint[i] = goal.jointSetPoint[i];
        }
        firstVisit = true;
        return succ[0];
    }
    // Shortens the last step so the leading axis lands on the goal instead of overshooting it.
    if (largest < stepFraction) stepFraction = largest;
    // Scaling each axis by work[i]/largest makes all axes arrive together. With stepFraction 0.005
    // and a maximum velocity of 100, the leading axis moves 0.5 per cycle.
    for (int i = 0; i < 9; ++i) state->jointSetPoint[i] += work[i] / largest * stepFraction * jointMaxVelocity[i];
    return -1;
}

int CommandRelative::InterpolateLinear(int cycleMs, float override, DataTypes::RobotState* state) {
    const bool fresh = firstVisit;
    if (firstVisit) {
        EliminateNonexistentJoints(offset.jointSetPoint);
        goal = *state;
        const DataTypes::Vector3 p = state->pose.GetTranslation();
        const DataTypes::Vector3 move = offset.pose.GetTranslation();
        // In the tool frame, the shift is turned by the start pose's rotation before it is added.
        goal.pose.SetTranslation(motionType == CartBase ? p + move : p + Rotate(state->pose, move));
        for (int i = 6; i < 9; ++i) goal.jointSetPoint[i] = state->jointSetPoint[i] + offset.jointSetPoint[i];
        firstVisit = false;
    }
    const DataTypes::Vector3 p = state->pose.GetTranslation();
    const DataTypes::Vector3 g = goal.pose.GetTranslation();
    // Step sizes are recomputed on the first call and after each override change, from the
    // distance still left.
    if (fresh || override != storedOverride) {
        const float d = (g - p).Magnitude();
        float D = 0.0f;
        float T = 0.0f;
        // Fills D and T for the external axes; comparing T with the linear time picks which motion
        // sets the pace.
        const int leading =
            MotionCommand::LeadingExternalAxis(jointMaxVelocity, state->jointSetPoint, goal.jointSetPoint, D, T);
        const float tLin = SafeDivide(d, cartVelocity);
        const float cycle = static_cast<float>(cycleMs) / 1000.0f;
        if (tLin >= T) {
            linearStep = cartVelocity * cycle;
            // The linear motion leads, and the external axes share its cycle count. For example, d
            // = 100 mm at 50 mm/s with 10 ms cycles gives steps of 0.5 mm over 200 cycles; D = 20
            // then gives 0.1 per cycle.
            externalStep = SafeDivide(D, SafeDivide(d, linearStep));
        } else {
            externalStep = jointMaxVelocity[6 + leading] * cycle;
            linearStep = SafeDivide(d, SafeDivide(D, externalStep));
        }
        // Both steps scale by the same factor, so the two motions still end together.
        linearStep *= override / 100.0f;
        externalStep *= override / 100.0f;
        storedOverride = override;
    }
    const MotionCommand::Remaining left = MotionCommand::RemainingMotion(p, g, state->jointSetPoint, goal.jointSetPoint);
    const float dl = left.length;
    const float el = left.externalLength;
    // Within 0.1 of the goal on both the linear and external distances counts as arrived.
    if (dl > 0.1f || el > 0.1f) {
        // min() keeps the last step from passing the goal.
        state->pose.SetTranslation(p + left.direction * std::min(linearStep, dl));
        const float e = std::min(externalStep, el);
        for (int i = 0; i < 3; ++i) state->jointSetPoint[6 + i] += e * left.external[i];
        return -1;
    }
    // Orientation is not changed during the move; the goal's pose, including rotation, is set only
    // here.
    state->pose = goal.pose;
    for (int i = 6; i < 9; ++i) state->jointSetPoint[i] = goal.jointSetPoint[i];
    firstVisit = true;
    return succ[0];
}

// Computes the goal a run would reach from start, without moving, and reports the command's speed,
// acceleration and smoothing.
void CommandRelative::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* out, float& cartVel,
                                        float& jointVelPercent, float& acc, float& smooth) {
    EliminateNonexistentJoints(offset.jointSetPoint);
    *out = *start;
    if (motionType == Joint) {
        for (int i = 0; i < 9; ++i) out->jointSetPoint[i] += offset.jointSetPoint[i];
    } else {
        const DataTypes::Vector3 move = offset.pose.GetTranslation();
        const DataTypes::Vector3 p = start->pose.GetTranslation();
        if (motionType == CartBase) {
            out->pose.SetTranslation(p + move);
        } else {
            // The rotation is rebuilt from start's A, B, C before the shift is rotated, instead of
            // using start->pose's matrix.
            out->pose.SetRotationABCDeg2(start->A, start->B, start->C);
            out->pose.SetTranslation(p + Rotate(out->pose, move));
        }
        for (int i = 6; i < 9; ++i) out->jointSetPoint[i] += offset.jointSetPoint[i];
    }
    cartVel = cartVelocity;
    jointVelPercent = velocity;
    acc = acceleration;
    smooth = smoothing;
}
