/*
 * Moves the tool along an arc that starts at the current position, passes a via point and either
 * ends at an end point or sweeps a fixed angle, while it turns to a target orientation and moves
 * three external axes. ReadXML takes either literal coordinates or the names of two position
 * variables, and TakeTargets resolves those names from memory each time targets are needed. On its
 * first call after Init or after a finished run, Interpolate plans the motion, using the slowest
 * of the arc, the rotation and the external axes to fix the number of calls. Each later call
 * places every quantity at its share of the way, and the last call lands exactly on the targets.
 * GetTargetPosition reports the end state without moving, and InterpolateLogic ends the command
 * early when the abort condition holds.
 */
#include "PkgProgram/CommandCircular.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "PkgProgram/CommandJoint.h"
#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/PathElementSupport.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

CommandCircular::CommandCircular() {
    className = "CommandCircular";
    // CommandLinear uses the same motionKind and CommandJoint uses 0.
    motionKind = 1;
}

// Re-arms the first-visit flag so that the next Interpolate plans the arc afresh from the pose it
// then finds.
void CommandCircular::Init() {
    Command::Init();
    circularFirstVisit = true;
}

// valid is cleared first, so every early return leaves the command refused.
void CommandCircular::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    valid = false;
    abortCondition = ReadString(element, "AbortCondition");
    number = ReadInt(element, "Nr");
    const float vel = ReadFloat(element, "vel");
    const float acc = ReadFloat(element, "acc");
    const float smooth = ReadFloat(element, "smooth");
    useAngle = ReadBool(element, "useAngle");
    angle = ReadFloat(element, "angle");
    // Source is compared in lower case, so "Variable" and "VARIABLE" both select variables, and
    // any other value selects literal coordinates.
    variableSource = MotionCommand::Lower(ReadString(element, "Source")) == "variable";
    if (!variableSource) {
        viaPoint = DataTypes::Vector3(ReadFloat(element, "p1x"), ReadFloat(element, "p1y"), ReadFloat(element, "p1z"));
        endPoint = DataTypes::Vector3(ReadFloat(element, "p2x"), ReadFloat(element, "p2y"), ReadFloat(element, "p2z"));
        targetOrientation = DataTypes::Vector3(ReadFloat(element, "a"), ReadFloat(element, "b"), ReadFloat(element, "c"));
        targetExternal = DataTypes::Vector3(ReadFloat(element, "e1"), ReadFloat(element, "e2"), ReadFloat(element, "e3"));
    } else {
        // The names are kept as written and are first looked up when TakeTargets runs, not here.
        viaVariableName = ReadString(element, "VariableHelperName");
        endVariableName = ReadString(element, "VariableEndName");
    }
    // An arc without velocity would never end.
    if (!(vel > 0.0f)) {
        // The negated test also refuses NaN, because NaN fails every comparison.
        Refuse(VelocityProblem(element, "vel"));
        log->addError("Could not read CommandCircular, velocity must be above 0");
        return;
    }
    cartVelocity = vel;
    // An acceleration of 0 or below becomes 100.
    acceleration = MotionCommand::AccelerationOrFull(acc);
    smoothing = smooth;
    valid = true;
    // quiet only skips the log line, because the command is already valid at this point.
    if (quiet) return;
    if (!variableSource) {
        const DataTypes::Vector3& p = viaPoint;
        const DataTypes::Vector3& e = endPoint;
        const DataTypes::Vector3& o = targetOrientation;
        const DataTypes::Vector3& x = targetExternal;
        // When no angle is used this text is empty, so the %s in the format below adds nothing.
        const std::string angleText = useAngle ? CommandSupport::Format(", angle %.1lf", angle) : "";
        log->addFormat(
            "   Nr. %d: Circular %.1lf %.1lf %.1lf, %.1lf %.1lf %.1lf, Ori %.1lf %.1lf %.1lf Ext %.1lf %.1lf %.1lf%s   "
            "with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, abortcond %s",
            number, p.x, p.y, p.z, e.x, e.y, e.z, o.x, o.y, o.z, x.x, x.y, x.z, angleText, cartVelocity, acceleration,
            smoothing, abortCondition);
    } else if (useAngle) {
        log->addFormat(
            "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\", angle %.1lf   with %.1lf mm/s acc %.1lf%%, "
            "smooth %.1lf%%, abortcond %s",
            number, viaVariableName, endVariableName, angle, cartVelocity, acceleration, smoothing, abortCondition);
    } else {
        log->addFormat(
            "   Nr. %d: Circular var helper=\"%s\", var target=\"%s\"   with %.1lf mm/s acc %.1lf%%, smooth %.1lf%%, "
            "abortcond %s",
            number, viaVariableName, endVariableName, cartVelocity, acceleration, smoothing, abortCondition);
    }
}

void CommandCircular::CalculateCircleParameters(const DataTypes::Vector3& p1, const DataTypes::Vector3& p2,
                                                const DataTypes::Vector3& p3) {
    // With an angle the circle sweeps that angle instead of ending on p3, so EndOfArc then
    // computes the end position from the circle.
    circle = useAngle ? std::make_shared<CircleParameters>(p1, p2, p3, angle)
                      : std::make_shared<CircleParameters>(p1, p2, p3);
}

// Dereferences circle, so CalculateCircleParameters must have run first, as it does in
// GetTargetPosition and in the planning step of Interpolate.
DataTypes::Vector3 CommandCircular::EndOfArc() const {
    // Through three points the arc ends on the end point itself, not on its float reconstruction.
    return useAngle ? circle->CalculatePosition(circle->angle) : circle->P3;
}

// Literal targets are left alone. Variable targets are read again on every call, so a variable
// changed between runs is picked up.
void CommandCircular::TakeTargets() {
    if (!variableSource) return;
    const std::shared_ptr<const Programs::MemoryPosition> via =
        memory != nullptr ? memory->Get(viaVariableName) : nullptr;
    const std::shared_ptr<const Programs::MemoryPosition> end =
        memory != nullptr ? memory->Get(endVariableName) : nullptr;
    // A null memory counts the same as an undefined name and throws.
    if (!via || !end) throw std::runtime_error("CommandCircular: Variable is not defined");
    CheckMotionTarget(*via);
    CheckMotionTarget(*end);
    viaPoint = via->position.pose.GetTranslation();
    endPoint = end->position.pose.GetTranslation();
    // Orientation and external axes come from the end variable only; only the translation is taken
    // from the via variable.
    targetOrientation = DataTypes::Vector3(end->position.A, end->position.B, end->position.C);
    targetExternal = DataTypes::Vector3(end->position.jointSetPoint[6], end->position.jointSetPoint[7],
                                        end->position.jointSetPoint[8]);
}

// The arc is built from start's translation, so with an angle the reported end point depends on
// where the motion starts.
void CommandCircular::GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& cartVel,
                                        float& jointVelPercent, float& acc, float& smooth) {
    TakeTargets();
    CalculateCircleParameters(start->pose.GetTranslation(), viaPoint, endPoint);
    target->pose.SetRotationABCDeg2(targetOrientation.x, targetOrientation.y, targetOrientation.z);
    target->A = targetOrientation.x;
    target->B = targetOrientation.y;
    target->C = targetOrientation.z;
    target->pose.SetTranslation(EndOfArc());
    // Sets the bottom-right element to 1, as CommandLinear::SetTarget does.
    target->pose(3, 3) = 1.0f;
    for (int i = 0; i < 3; ++i) target->jointSetPoint[6 + i] = targetExternal[static_cast<unsigned>(i)];
    // Axes the robot lacks are handled by EliminateNonexistentJoints before the state is handed
    // back.
    EliminateNonexistentJoints(target->jointSetPoint);
    cartVel = cartVelocity;
    jointVelPercent = velocity;
    acc = acceleration;
    smooth = smoothing;
}

// Returns succ[0] to leave the arc as soon as the abort condition holds, and -1 to keep moving.
int CommandCircular::InterpolateLogic(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    return CommandSupport::EvaluateCondition(abortCondition, memory, state) ? succ[0] : -1;
}

int CommandCircular::Interpolate(int cycleMs, float override, DataTypes::RobotState* state) {
    const DataTypes::Vector3 p0 = state->pose.GetTranslation();
    // Seconds of motion per call, scaled by override; for example, 12 ms at override 50 gives
    // 0.006 s.
    const double cycle = static_cast<double>(cycleMs) * override / 100.0 / 1000.0;  // s per call
    if (circularFirstVisit) {
        circularFirstVisit = false;
        currentAngle = 0.0;
        state->pose.GetABCDeg(&startOrientation.x, &startOrientation.y, &startOrientation.z);
        startExternal = DataTypes::Vector3(state->jointSetPoint[6], state->jointSetPoint[7], state->jointSetPoint[8]);
        TakeTargets();
        // Axes the robot lacks stay where they are.
        goalExternal = targetExternal;
        // A negative count is treated as 0. For example, with nrExternalJoints = 1, e2 and e3 keep
        // their start values.
        for (int i = nrExternalJoints < 0 ? 0 : nrExternalJoints; i < 3; ++i)
            goalExternal[static_cast<unsigned>(i)] = startExternal[static_cast<unsigned>(i)];
        CalculateCircleParameters(p0, viaPoint, endPoint);
        // Only the call count nArc is taken from this first step; angleStep is replaced below once
        // the call count is known.
        angleStep = cartVelocity * cycleMs * override / (circle->radius * 200000.0);
        // A step that is not positive, such as one produced by override 0, contributes no calls
        // instead of dividing by zero.
        const double nArc = angleStep > 0.0 ? std::fabs(circle->angle / angleStep) : 0.0;
        DataTypes::Matrix44 goal;
        goal.SetRotationABCDeg2(targetOrientation.x, targetOrientation.y, targetOrientation.z);
        startRotation = Programs::ElementSupport::Rotation(state->pose);
        float turn = 0.0f;
        (startRotation.Inverse() * goal).GetAxisAngle(&rotationAxis, &turn);
        // The remaining rotation, held as one axis and an angle relative to the start rotation, is
        // later applied in growing fractions.
        rotationAngle = turn;
        // A non-positive rotation speed contributes no calls, which avoids division by zero.
        const double rotationPerCall = targetVelocity * cycle;
        const double nRot = rotationPerCall > 0.0 ? rotationAngle / rotationPerCall : 0.0;
        double nExt = 0.0;
        for (int i = 6; i < 9; ++i) {
            // Axes whose maximum velocity is 0 or below are skipped, so they cannot force an
            // endless plan.
            const double perCall = jointMaxVelocity[i] * cycle;
            if (perCall > 0.0)
                nExt = std::max(nExt, std::fabs((goalExternal[static_cast<unsigned>(i - 6)] -
                                                 startExternal[static_cast<unsigned>(i - 6)]) /
                                                perCall));
        }
        // Whichever needs most calls sets the pace; every quantity moves its share per call.
        const double n = std::ceil(std::max({nArc, nRot, nExt, 1.0}));
        // A tiny pace can make n huge or infinite, so n is capped at 1e9 to keep the conversion to
        // an integer defined.
        callCount = n < 1e9 ? static_cast<int64_t>(n) : static_cast<int64_t>(1e9);
        callsDone = 0;
        // Rebuilt so the arc ends after exactly callCount calls; for example, an angle of 1.5 over
        // 30 calls gives 0.05 per call.
        angleStep = circle->angle / static_cast<double>(callCount);
        rotationStep = rotationAngle / static_cast<double>(callCount);
        externalStep = (goalExternal - startExternal) / static_cast<double>(callCount);
    }
    // Counting starts at 1, so with callCount 1 the very first call already finishes.
    ++callsDone;
    if (callsDone >= callCount) {
        // The last call lands on the targets exactly.
        currentAngle = circle->angle;
        state->pose.SetRotationABCDeg2(targetOrientation.x, targetOrientation.y, targetOrientation.z);
        state->pose.SetTranslation(EndOfArc());
        state->A = targetOrientation.x;
        state->B = targetOrientation.y;
        state->C = targetOrientation.z;
        for (int i = 0; i < 3; ++i) state->jointSetPoint[6 + i] = goalExternal[static_cast<unsigned>(i)];
        // Re-arms planning so that the next run of this command starts from its own start pose.
        circularFirstVisit = true;
        return succ[0];
    }
    // Each call places every quantity by its share of the whole rather than by adding steps, so
    // rounding does not build up; for example, call 10 of 40 gives a share of 0.25.
    const double share = static_cast<double>(callsDone) / static_cast<double>(callCount);
    currentAngle = circle->angle * share;
    DataTypes::Matrix44 pose = startRotation;
    // Rotations below 0.0001 are skipped and leave the start rotation as it is.
    if (std::fabs(rotationAngle * share) >= 0.0001)
        pose.RotateAxisAngle(rotationAxis, static_cast<float>(rotationAngle * share));
    pose.SetTranslation(circle->CalculatePosition(currentAngle));
    state->pose = pose;
    // Here A, B and C come from UpdateABC, whereas the final call sets them from the target
    // directly.
    state->UpdateABC();
    for (int i = 0; i < 3; ++i)
        state->jointSetPoint[6 + i] =
            startExternal[static_cast<unsigned>(i)] + externalStep[static_cast<unsigned>(i)] * static_cast<float>(callsDone);
    // -1 keeps this command active for the next cycle.
    return -1;
}
