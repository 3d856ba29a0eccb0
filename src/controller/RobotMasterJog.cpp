// Jogging in the robot cycle: one step of motion per cycle from the current
// jog values, per joint or Cartesian in the base or the tool frame, with the
// speeds ramped by the jog ramps and, in the velocity-limited operating mode,
// kept below the TCP speed limit. Runs on the robot thread with the working
// state locked.

#include "controller/RobotMaster.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/LogSingleton.h"
#include "datatypes/JerkLimitedRamp.h"
#include "datatypes/Matrix44.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "server/ModbusServer.h"

namespace {

// The highest speed from which a joint braking with `acceleration` comes to rest
// within `room`, cycle by cycle: each cycle's speed one acceleration step below
// the one before, the last step landing on the end.
double BrakingSpeed(double room, double acceleration, double dt) {
    if (!(room > 0.0)) return 0.0;
    if (!(acceleration > 0.0)) return std::numeric_limits<double>::infinity();
    const double step = acceleration * dt;
    return step * (std::sqrt(0.25 + 2.0 * room / (step * dt)) - 0.5);
}

}  // namespace

void RobotMaster::ReportJogHeld(int code) {
    if (code == jogHeldBy) return;
    jogHeldBy = code;
    if (code == 0) return;
    const std::string text = "Jog stopped: " + TranslateKinError(code);
    LogSingleton* log = LogSingleton::instance();
    log->add("RobotMaster: " + text);
    log->DisplayAndServerSetMessage(text);
}

bool RobotMaster::IsCartesianMotionAllowed() {
    if (!hardware) return true;
    if (!hardware->GetConnectionStatus() || !hardware->referencingMandatory) return true;
    return IsReferenced();
}

bool RobotMaster::IsReferenced() {
    if (!hardware) return false;
    int all = hardware->referencedAll ? 1 : 0;
    hardware->GetReferenceStatus(nullptr, &all);
    return all != 0;
}

bool RobotMaster::IsExternalVelocityAxis(int slot) const {
    if (slot < 0 || slot > 2) return false;
    std::lock_guard<std::mutex> lock(axesMutex);
    return externalAxisDefined[slot] && externalAxes[slot].motionMode == Hardware::JointModeVelocity;
}

float RobotMaster::ClampExternalVelocity(int slot, float velocity) const {
    // What clients read back is what the axis is given.
    const float limit = static_cast<float>(std::fabs(jointMaxVelocity[6 + slot]));
    if (!std::isfinite(velocity)) return 0.0f;
    return velocity > limit ? limit : (velocity < -limit ? -limit : velocity);
}

void RobotMaster::TakeModbusVelocities() {
    Modbus::ModbusServer* modbus = Modbus::ModbusServer::Instance();
    for (int slot = 0; slot < 3; ++slot) {
        if (!IsExternalVelocityAxis(slot)) continue;
        float velocity = 0.0f;
        modbus->GetExternalJointVelocity(slot, velocity);
        workingState.jointVelocitySetPoint[6 + slot] = ClampExternalVelocity(slot, velocity);
        workingState.jointVelocityAcceleration[6 + slot] = 0.0f;
    }
}

void RobotMaster::RefuseJog(const float jog[9], const char* message) {
    if (!IsJogRequested(jog)) return;
    jogRefused = true;
    if (jogMessageShown) return;
    jogMessageShown = true;
    LogSingleton::instance()->DisplayAndServerSetMessage(message);
}

void RobotMaster::JogMotion(int32_t operationMode) {
    float jog[9];
    GetJogValues(jog);
    const bool requested = IsJogRequested(jog);
    const bool heldBefore = requested && jogRequestedCycle != 0 && jogRequestedCycle + 1 == motionCycles;
    jogRequestedCycle = requested ? motionCycles : 0;
    // A source may keep sending the refused values after the program or move
    // ended (a held key, a stop that left them): they are not a request to
    // jog now. Jogging starts again only once every value was let go.
    if (jogRefused) {
        if (IsJogRequested(jog)) {
            for (float& v : jog) v = 0.0f;
        } else {
            jogRefused = false;
        }
    }
    // A jog sets off only once every device reports since its last (re)configuration, as a
    // program start does: it waits for them, and is refused naming the device after the bound.
    // A direction the robot cannot take is refused at once, not after the wait.
    if (IsJogRequested(jog)) {
        const std::string silent = cycleSilentDevice;
        if (!devicesSettled) {
            const bool cartesian = jogFrame == MotionTypeRobotCartBase || jogFrame == MotionTypeRobotCartTool;
            if (cartesian && motionType.load() == jogFrame && IsCartesianMotionAllowed()) {
                DataTypes::Vector3 linear;
                DataTypes::Vector3 angular;
                JogCartesianVelocities(jog, linear, angular);
                JogDirectionRefused(jog, linear, angular, jogFrame == MotionTypeRobotCartTool);
            }
            for (float& v : jog) v = 0.0f;
            if (!silent.empty() && jogHeldCycles == 0)
                LogSingleton::instance()->add("RobotMaster: Jog held until " + silent + " reports since its set-up");
            if (!silent.empty() && ++jogHeldCycles >= DevicesReportingCycles()) {
                float asked[9];
                GetJogValues(asked);
                RefuseJog(asked, ("Cannot jog, " + silent + " not reporting!").c_str());
                LogSingleton::instance()->add("Can not jog, " + silent + " has not reported since its set-up");
                jogHeldCycles = 0;
            }
        } else {
            jogHeldCycles = 0;
        }
    } else {
        jogHeldCycles = 0;
    }
    const int32_t wanted = motionType.load();
    if (wanted != jogTypeSeen) {
        // A change of motion type ends the jog: a key held through it does not set off in the new
        // type, it must be let go and pressed again (as after the manual mode's enable came back).
        // A key first pressed with the change is meant for the new type.
        jogTypeSeen = wanted;
        if (heldBefore) {
            jogRefused = true;
            for (float& v : jog) v = 0.0f;
        }
    }
    if (wanted != jogFrame) {
        // A change of motion type, from whichever source: the jog of the old type brakes to
        // rest within the joints' limits first; then both ramps start from rest in the new one.
        const bool cartesian = jogFrame == MotionTypeRobotCartBase || jogFrame == MotionTypeRobotCartTool;
        bool rest = jogFrame != MotionTypeRobotJoint && !cartesian;
        if (jogFrame == MotionTypeRobotJoint) rest = jogAccelJoint.AtRest();
        if (cartesian) {
            rest = jogAccelCart.AtRest() || !IsCartesianMotionAllowed();
            for (float step : jogJointStep) rest = rest && step == 0.0f;
            for (float step : jogJointStepBefore) rest = rest && step == 0.0f;
        }
        if (rest) {
            jogAccelJoint.Reset();
            jogAccelCart.Reset();
            jogBrakeLeft = 0.0;
            for (float& step : jogJointStep) step = 0.0f;
            for (float& step : jogJointStepBefore) step = 0.0f;
            jogHeldAtEdge = false;
            jogFrame = wanted;
        } else {
            for (float& v : jog) v = 0.0f;
        }
    }
    switch (jogFrame) {
        case MotionTypeRobotJoint:
            JogJoints(jog, operationMode);
            break;
        case MotionTypeRobotCartBase:
        case MotionTypeRobotCartTool:
            // Cartesian targets mean nothing before the joints are referenced: the operator is told so.
            if (IsCartesianMotionAllowed()) {
                JogCartesian(jog, operationMode, jogFrame == MotionTypeRobotCartTool);
            } else {
                RefuseJog(jog, "Cannot jog in Cartesian coordinates before the joints are referenced");
            }
            break;
        default:
            // Platform and cell state machine: no jog motion.
            break;
    }
}

double RobotMaster::JogTcpSpeed(const double velocity[9], double perCycle) {
    // The TCP's displacement over one cycle with the joints at these speeds (or, with perCycle
    // 1/cycle, these steps), tried on a copy of the model.
    const double dt = CycleTimeMS / 1000.0;
    if (!jogTrialKinematic) jogTrialKinematic.reset(kinematic->clone());
    jogTrialKinematic->clone(kinematic.get());
    float current[9];
    float trial[9];
    for (int i = 0; i < 9; ++i) {
        current[i] = workingState.jointSetPoint[i];
        trial[i] = current[i] + static_cast<float>(velocity[i] * perCycle * dt);
    }
    try {
        jogTrialKinematic->SetJoints(current, false);
        const DataTypes::Vector3 from = jogTrialKinematic->pose.GetTranslation();
        jogTrialKinematic->SetJoints(trial, false);
        return (jogTrialKinematic->pose.GetTranslation() - from).Magnitude() / dt;
    } catch (...) {
        // The step itself is checked where it is taken and reports what is wrong with it.
        return 0.0;
    }
}

void RobotMaster::JogJoints(const float jog[9], int32_t operationMode) {
    LogSingleton* log = LogSingleton::instance();
    Modbus::ModbusServer* modbus = Modbus::ModbusServer::Instance();
    const double dt = CycleTimeMS / 1000.0;
    const double overrideFactor = override.load() / 100.0;

    double target[9];
    for (int i = 0; i < 9; ++i) {
        const double jogFactor = jog[i] / 100.0 * JogJoint;
        if (i >= 6 && IsExternalVelocityAxis(i - 6)) {
            // Driven by velocity, not by position: the jog wins over a Modbus velocity.
            float modbusVelocity = 0.0f;
            const bool modbusPending = modbus->GetExternalJointVelocity(i - 6, modbusVelocity);
            workingState.jointVelocitySetPoint[i] = ClampExternalVelocity(i - 6, modbusVelocity);
            workingState.jointVelocityAcceleration[i] = 0.0f;
            if (std::fabs(jog[i]) > 0.0001f) {
                if (modbusPending) modbus->ResetExternalJointVelocities();
                workingState.jointVelocitySetPoint[i] = static_cast<float>(jogFactor * jointMaxVelocity[i]);
            }
            target[i] = 0.0;
        } else {
            workingState.jointVelocitySetPoint[i] = 0.0f;
            // No axis in the slot: nothing to move, no set-point to invent.
            const bool absent = i >= 6 && !HasExternalAxis(i - 6);
            target[i] = absent ? 0.0 : jogFactor * overrideFactor * jointMaxVelocity[i];
        }
    }
    // The ramp's state before this cycle: braking for a limit ahead starts from there.
    double before[9];
    double beforeAcceleration[9];
    for (int i = 0; i < 9; ++i) {
        before[i] = jogAccelJoint.GetCurrent(i);
        beforeAcceleration[i] = jogAccelJoint.GetCurrentAcceleration(i);
    }
    // In the velocity-limited mode the TCP's limit is part of what the ramps lead to: the joints'
    // targets are scaled to it, so the speed reaches it and leaves it (a let-go, a reversal) within
    // each joint's acceleration and jerk, and the step of every cycle, measured over the whole
    // cycle, stays within it.
    const bool limitedMode = operationMode == OperationModeVelocityLimited && kinematic;
    // Joints running faster than the limit lets them (the mode came while they ran) slow down to it
    // with their fast deceleration, as on a let-go.
    bool slowing[9] = {};
    bool slowingToLimit = false;
    if (limitedMode) {
        const double tcpSpeed = JogTcpSpeed(target, 1.0);
        if (tcpSpeed <= ManualMaxVelMMPerSec) {
            speedReductionMessageArmed = true;
        } else {
            const double scale = ManualMaxVelMMPerSec / tcpSpeed;
            for (int i = 0; i < 6; ++i) {
                target[i] *= scale;
                slowing[i] = before[i] * target[i] > 0.0 && std::fabs(before[i]) > std::fabs(target[i]) + 1e-6;
                slowingToLimit = slowingToLimit || slowing[i];
            }
            if (speedReductionMessageArmed) {
                log->addFormat("Safety speed reduction getting active: %.2lf mm/s maximum!",
                               static_cast<double>(ManualMaxVelMMPerSec));
                speedReductionMessageArmed = false;
            }
        }
    }
    double speed[9];
    double travelled[9];
    jogAccelJoint.SetTargetVel(target, speed, jointMaxAcceleration, jointMaxAccelerationInc, travelled, slowing);
    if (limitedMode && !slowingToLimit) {
        // Joints whose ramps are not in step (a reversal of several) may still add up to more: the
        // step is held to the limit and the ramps go on from it. Not while the joints slow down to
        // the limit: cut at once, they would leave their acceleration and jerk limits.
        const double tcpSpeed = JogTcpSpeed(travelled, 1.0 / dt);
        if (tcpSpeed > ManualMaxVelMMPerSec) {
            const double scale = ManualMaxVelMMPerSec / tcpSpeed;
            for (int i = 0; i < 6; ++i) {
                speed[i] *= scale;
                travelled[i] *= scale;
                jogAccelJoint.SetCurrent(i, speed[i], jogAccelJoint.GetCurrentAcceleration(i) * scale);
            }
        }
    }

    float limits[9][2] = {};
    if (kinematic) kinematic->GetMinMaxValues(limits);
    int held = 0;
    for (int i = 0; i < 9; ++i) {
        const float from = workingState.jointSetPoint[i];
        float to = from + static_cast<float>(travelled[i]);
        const float low = limits[i][0];
        const float high = limits[i][1];
        const bool limited = std::fabs(low) > 0.001f || std::fabs(high) > 0.001f;
        if (limited && !(i >= 6 && IsExternalVelocityAxis(i - 6))) {
            // Toward a limit the joint slows within its acceleration (and jerk) to rest on it.
            const double acceleration =
                jointMaxAcceleration[i] > 0.0 ? jointMaxAcceleration[i] : jogAccelJoint.GetFastDeceleration(i);
            const double jerk = jointMaxAccelerationInc[i];
            if (jerk > 0.0 && (jogAccelJoint.IsActive() || jointMaxAcceleration[i] > 0.0)) {
                // The ramp's step is taken when the joint can still stop from it on the limit. Else the
                // joint takes the most of it that can: between that step and the hardest braking from
                // where it was (both within its limits, and so all between), the one that stops on the
                // limit. The positions follow the ramp's own distances, so the stop lands where planned.
                const double a = jogAccelJoint.GetCurrentAcceleration(i);
                const double direction = speed[i] != 0.0 ? speed[i] : (a != 0.0 ? a : travelled[i]);
                if (direction != 0.0) {
                    const double sign = direction > 0.0 ? 1.0 : -1.0;
                    const double room = sign > 0.0 ? high - from : from - low;
                    const auto overshoot = [&](double v, double acc, double s) {
                        return sign * s + std::fabs(DataTypes::JerkLimitedRamp::StopDistance(v, acc, acceleration, jerk)) >
                               room;
                    };
                    if (overshoot(speed[i], a, travelled[i])) {
                        double vb = before[i];
                        double ab = beforeAcceleration[i];
                        double sb = 0.0;
                        DataTypes::JerkLimitedRamp(vb, ab, 0.0, acceleration, jerk).At(dt, vb, ab, sb);
                        double taken = 0.0;
                        double refused = 1.0;
                        for (int k = 0; k < 30; ++k) {
                            const double mid = 0.5 * (taken + refused);
                            if (overshoot(vb + mid * (speed[i] - vb), ab + mid * (a - ab), sb + mid * (travelled[i] - sb)))
                                refused = mid;
                            else
                                taken = mid;
                        }
                        speed[i] = vb + taken * (speed[i] - vb);
                        jogAccelJoint.SetCurrent(i, speed[i], ab + taken * (a - ab));
                        to = from + static_cast<float>(sb + taken * (travelled[i] - sb));
                    }
                }
            } else {
                const double room = speed[i] > 0.0 ? high - from : from - low;
                const double allowed = BrakingSpeed(room, acceleration, dt);
                if (std::fabs(speed[i]) > allowed) {
                    speed[i] = speed[i] > 0.0 ? allowed : -allowed;
                    jogAccelJoint.SetCurrent(i, speed[i]);
                    to = from + static_cast<float>(speed[i] * dt);
                }
            }
            // Land on the limit, not a rounding beyond it.
            if (speed[i] > 0.0 && from <= high && to > high) to = high;
            if (speed[i] < 0.0 && from >= low && to < low) to = low;
            if (target[i] > 0.0 && high - to < 0.001f) held = 14;
            if (target[i] < 0.0 && to - low < 0.001f) held = 13;
        }
        workingState.jointSetPoint[i] = to;
    }
    ReportJogHeld(held);
    try {
        // A refused step leaves the model where it was; the read-back takes the set-points from it.
        if (kinematic) kinematic->SetJoints(workingState.jointSetPoint, true);
        workingState.kinematicState = held;
    } catch (int code) {
        workingState.kinematicState = code;
    } catch (const std::exception& e) {
        log->addErrorFormat("Error during joint motion: %s", e.what());
    }
}

int RobotMaster::TryCartesianStep(const DataTypes::Matrix44& from, const DataTypes::Vector3& linear,
                                  const DataTypes::Vector3& angular, bool toolFrame, DataTypes::Matrix44& to,
                                  float joints[9]) {
    const double dt = CycleTimeMS / 1000.0;
    const DataTypes::Vector3 displacement = linear * dt;
    const DataTypes::Vector3 angles = angular * dt;
    DataTypes::Matrix44 rotation;
    rotation.SetRotationABCDeg2(angles.x, angles.y, angles.z);
    // Matrix44's product a * b is b·a in ordinary notation.
    if (toolFrame) {
        to = rotation * from;  // pose·R: about the tool axes
        to.SetTranslation(from * displacement);
    } else {
        to = from * rotation;  // R·pose: about the base axes
        to.SetTranslation(from.GetTranslation() + displacement);
    }
    // Held at an edge, every cycle's trial meets it again: its line is logged once per jog.
    LogSingleton::QuietScope quiet(jogTrialLogged);
    try {
        jogTrialKinematic->SetPosition(to, joints);
        jogTrialKinematic->GetJoints(joints);
    } catch (int code) {
        jogTrialLogged = true;
        return code == 0 ? -1 : code;
    } catch (const std::exception&) {
        jogTrialLogged = true;
        return -1;
    }
    return 0;
}

std::string RobotMaster::JogDirectionRefusal(const DataTypes::Matrix44& pose, const DataTypes::Vector3& linear,
                                             const DataTypes::Vector3& angular, bool toolFrame) {
    if (!jogTrialKinematic) jogTrialKinematic.reset(kinematic->clone());
    const double dt = CycleTimeMS / 1000.0;
    // A step of 1 mm or 1 degree in the jog's direction: a robot that takes it reaches the pose asked
    // for within rounding; one that cannot lacks half of it or more.
    const auto misses = [&](const DataTypes::Vector3& step, const DataTypes::Vector3& turn) {
        jogTrialKinematic->clone(kinematic.get());
        float joints[9];
        for (int j = 0; j < 9; ++j) joints[j] = workingState.jointSetPoint[j];
        DataTypes::Matrix44 asked;
        const bool wasLogged = jogTrialLogged;
        jogTrialLogged = true;  // a probe that meets an edge says nothing: the jog itself tells it
        const int code = TryCartesianStep(pose, step * (1.0 / dt), turn * (1.0 / dt), toolFrame, asked, joints);
        jogTrialLogged = wasLogged;
        if (code != 0) return false;
        LogSingleton::QuietScope quiet;
        try {
            jogTrialKinematic->SetJoints(joints, false);
        } catch (...) {
            return false;
        }
        const DataTypes::Matrix44& got = jogTrialKinematic->pose;
        const double moved = (got.GetTranslation() - asked.GetTranslation()).Magnitude();
        double trace = 0.0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) trace += static_cast<double>(got(r, c)) * asked(r, c);
        const double turned = std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0))) * 180.0 / M_PI;
        return moved > 0.5 || turned > 0.5;
    };
    const char* frame = toolFrame ? "tool" : "base";
    if (linear.Magnitude() > 1e-6f && misses(linear.Normalized(), DataTypes::Vector3()))
        return std::string("Jog refused: this robot cannot move its tool in that direction of the ") + frame + " frame";
    if (angular.Magnitude() > 1e-6f && misses(DataTypes::Vector3(), angular.Normalized()))
        return std::string("Jog refused: this robot cannot turn its tool about that axis of the ") + frame + " frame";
    return std::string();
}

double RobotMaster::JointStepLoad(const float step[9], const float previous[9], const float before[9]) const {
    const double dt = CycleTimeMS / 1000.0;
    const int joints = kinematic ? std::min(kinematic->nrOfJoints, 6) : 6;
    double load = 0.0;
    for (int j = 0; j < joints; ++j) {
        if (jointMaxVelocity[j] > 0.0) load = std::max(load, std::fabs(step[j]) / (jointMaxVelocity[j] * dt));
        if (jointMaxAcceleration[j] > 0.0)
            load = std::max(load, std::fabs(step[j] - previous[j]) / (jointMaxAcceleration[j] * dt * dt));
        if (jointMaxAccelerationInc[j] > 0.0)
            load = std::max(load, std::fabs(step[j] - 2.0 * previous[j] + before[j]) /
                                      (jointMaxAccelerationInc[j] * dt * dt * dt));
    }
    return load;
}

double RobotMaster::JogBraking::Factor(int cycle, double dt) const {
    double rate = 0.0;
    return Factor(cycle, dt, rate);
}

double RobotMaster::JogBraking::Factor(int cycle, double dt, double& rate) const {
    const DataTypes::JerkLimitedRamp ramp(1.0, startAcceleration, 0.0, acceleration, jerk);
    const double t = cycle * dt;
    rate = 0.0;
    if (t >= ramp.Duration()) return 0.0;
    double v = 0.0;
    double s = 0.0;
    ramp.At(t, v, rate, s);
    return v;
}

int RobotMaster::JogBraking::Cycles(double dt) const {
    const double duration = DataTypes::JerkLimitedRamp(1.0, startAcceleration, 0.0, acceleration, jerk).Duration();
    int cycles = 1;
    while (cycles * dt < duration) ++cycles;
    return cycles;
}

bool RobotMaster::BrakingHolds(const DataTypes::Matrix44& pose, const float joints[9], const float step[9],
                               const float previous[9], const DataTypes::Vector3& linear,
                               const DataTypes::Vector3& angular, const JogBraking& braking, bool toolFrame,
                               int& code) {
    const double dt = CycleTimeMS / 1000.0;
    const int cycles = braking.Cycles(dt);
    // A braking that long is no braking: the step is not taken.
    if (cycles > 400) return false;
    DataTypes::Matrix44 at = pose;
    float current[9];
    float last[9];
    float lastBefore[9];
    for (int j = 0; j < 9; ++j) {
        current[j] = joints[j];
        last[j] = step[j];
        lastBefore[j] = previous[j];
    }
    for (int cycle = 1; cycle < cycles; ++cycle) {
        const double share = braking.Factor(cycle, dt);
        DataTypes::Matrix44 next;
        float reached[9];
        for (int j = 0; j < 9; ++j) reached[j] = current[j];
        code = TryCartesianStep(at, linear * share, angular * share, toolFrame, next, reached);
        if (code != 0) return false;
        float taken[9];
        for (int j = 0; j < 9; ++j) taken[j] = reached[j] - current[j];
        if (JointStepLoad(taken, last, lastBefore) > 1.0) return false;
        for (int j = 0; j < 9; ++j) {
            lastBefore[j] = last[j];
            last[j] = taken[j];
            current[j] = reached[j];
        }
        at = next;
    }
    // The two cycles at rest after it close the jerk too.
    const float rest[9] = {};
    return JointStepLoad(rest, last, lastBefore) <= 1.0 && JointStepLoad(rest, rest, last) <= 1.0;
}

bool RobotMaster::JogDirectionRefused(const float jog[9], const DataTypes::Vector3& linear,
                                      const DataTypes::Vector3& angular, bool toolFrame) {
    // Refused once with the reason: a jog must not run on without moving or saying why.
    if (linear.Magnitude() + angular.Magnitude() < 0.00001f || !kinematic) {
        jogProbedFrame = -1;
        jogDirectionRefused.clear();
        return false;
    }
    double probedLength = 0.0;
    double jogLength = 0.0;
    for (int i = 0; i < 6; ++i) {
        probedLength += static_cast<double>(jogProbedValues[i]) * jogProbedValues[i];
        jogLength += static_cast<double>(jog[i]) * jog[i];
    }
    bool probed = jogProbedFrame == (toolFrame ? 1 : 0) && probedLength > 0.0 && jogLength > 0.0;
    for (int i = 0; i < 6 && probed; ++i)
        probed = std::fabs(jog[i] / std::sqrt(jogLength) - jogProbedValues[i] / std::sqrt(probedLength)) < 1e-4;
    if (!probed) {
        const std::string refusal = JogDirectionRefusal(workingState.pose, linear, angular, toolFrame);
        if (!refusal.empty() && refusal != jogDirectionRefused) {
            LogSingleton::instance()->add("RobotMaster: " + refusal);
            LogSingleton::instance()->DisplayAndServerSetMessage(refusal);
        }
        jogDirectionRefused = refusal;
        jogProbedFrame = toolFrame ? 1 : 0;
        for (int i = 0; i < 6; ++i) jogProbedValues[i] = jog[i];
    }
    return !jogDirectionRefused.empty();
}

void RobotMaster::JogCartesianVelocities(const float jog[9], DataTypes::Vector3& linear,
                                         DataTypes::Vector3& angular) const {
    const float overrideFactor = override.load() / 100.0f;
    linear = DataTypes::Vector3(jog[0] / 100.0f * JogCart[0] * overrideFactor, jog[1] / 100.0f * JogCart[1] * overrideFactor,
                                jog[2] / 100.0f * JogCart[2] * overrideFactor);
    angular = DataTypes::Vector3(jog[3] / 100.0f * JogOri[0] * overrideFactor, jog[4] / 100.0f * JogOri[1] * overrideFactor,
                                 jog[5] / 100.0f * JogOri[2] * overrideFactor);
}

void RobotMaster::JogCartesian(const float jog[9], int32_t operationMode, bool toolFrame) {
    const double dt = CycleTimeMS / 1000.0;
    DataTypes::Vector3 linear;
    DataTypes::Vector3 angular;
    JogCartesianVelocities(jog, linear, angular);
    const double linearSpeed = linear.Magnitude();
    if (operationMode == OperationModeVelocityLimited && linearSpeed > ManualMaxVelMMPerSec)
        linear = linear * (ManualMaxVelMMPerSec / linearSpeed);

    // The ramps build up and take off their acceleration in the time the joints take for theirs,
    // so a joint following them keeps its jerk limit as it keeps its acceleration limit.
    double jerkRatio = 0.0;
    for (int j = 0; j < 6; ++j)
        if (jointMaxAcceleration[j] > 0.0 && jointMaxAccelerationInc[j] > 0.0) {
            const double ratio = jointMaxAccelerationInc[j] / jointMaxAcceleration[j];
            jerkRatio = jerkRatio > 0.0 ? std::min(jerkRatio, ratio) : ratio;
        }
    jogAccelCart.SetJerkRatio(jerkRatio);

    const bool continues = jogLastCycle + 1 == motionCycles;
    jogLastCycle = motionCycles;
    float previous[9] = {};
    float before[9] = {};
    if (continues) {
        for (int j = 0; j < 9; ++j) {
            previous[j] = jogJointStep[j];
            before[j] = jogJointStepBefore[j];
        }
    } else {
        // After other motion the arm stood still: no braking of an old jog goes on.
        jogBrakeLeft = 0.0;
    }
    // A direction the robot cannot take at all (a gantry turning its tool) brakes as a released jog.
    if (JogDirectionRefused(jog, linear, angular, toolFrame)) {
        linear = DataTypes::Vector3();
        angular = DataTypes::Vector3();
    }
    const bool requested = linear.Magnitude() + angular.Magnitude() >= 0.00001f;
    if (!requested) ReportJogHeld(0);
    if (requested && !jogCartRequested) jogTrialLogged = false;
    jogCartRequested = requested;

    // Held by an edge with the same jog still held: the arm brakes to rest and stays there, and
    // the ramp with it, instead of taking up the jog again from the braking (which would turn it
    // back) or creeping on toward the edge a trial step at a time.
    bool atRest = jogBrakeLeft <= 0.0;
    for (int j = 0; j < 9; ++j) atRest = atRest && previous[j] == 0.0f;
    // The same jog: the same direction, whatever its speed (a held value that is not renewed fades).
    double heldLength = 0.0;
    double jogLength = 0.0;
    for (int i = 0; i < 6; ++i) {
        heldLength += static_cast<double>(jogHeldValues[i]) * jogHeldValues[i];
        jogLength += static_cast<double>(jog[i]) * jog[i];
    }
    heldLength = std::sqrt(heldLength);
    jogLength = std::sqrt(jogLength);
    bool sameJog = heldLength > 0.0 && jogLength > 0.0;
    for (int i = 0; i < 6 && sameJog; ++i)
        sameJog = std::fabs(jog[i] / jogLength - jogHeldValues[i] / heldLength) < 1e-4;
    if (!requested || !sameJog) jogHeldAtEdge = false;
    const bool heldAtEdge = jogHeldAtEdge && jogHeldBy != 0;
    if (heldAtEdge && atRest && kinematic) {
        jogAccelCart.Reset();
        // Every braking checked ends with two cycles at rest, so this one keeps the jerk too.
        for (int j = 0; j < 9; ++j) {
            jogJointStepBefore[j] = 0.0f;
            jogJointStep[j] = 0.0f;
        }
        workingState.kinematicState = jogHeldBy;
        TakeModbusVelocities();
        return;
    }

    // The velocity vectors are ramped, so a let-go slows along the last direction
    // and a reversal passes through rest instead of flipping in one cycle.
    const DataTypes::Vector3 lastLinear = jogAccelCart.GetLinearVelocity();
    const DataTypes::Vector3 lastAngular = jogAccelCart.GetOrientationVelocity();
    // Where the joints move little for the TCP's speed, the ramps may change their acceleration
    // faster: as fast as the joints' jerk allows along the last step (the steps check it anyway).
    double shareJerk = std::numeric_limits<double>::infinity();
    if (kinematic && continues)
        for (int j = 0; j < std::min(kinematic->nrOfJoints, 6); ++j)
            if (jointMaxAccelerationInc[j] > 0.0 && std::fabs(previous[j]) > 1e-7)
                shareJerk = std::min(shareJerk, 0.8 * jointMaxAccelerationInc[j] * dt / std::fabs(previous[j]));
    if (std::isfinite(shareJerk))
        jogAccelCart.SetJerkAllowance(shareJerk * lastLinear.Magnitude(), shareJerk * lastAngular.Magnitude());
    else
        jogAccelCart.SetJerkAllowance(0.0, 0.0);
    DataTypes::Vector3 rampedLinear;
    DataTypes::Vector3 rampedAngular;
    jogAccelCart.SetTargetVelocity(linear, angular, rampedLinear, rampedAngular);

    if (!kinematic) {
        TakeModbusVelocities();
        return;
    }
    if (!jogTrialKinematic) jogTrialKinematic.reset(kinematic->clone());
    const DataTypes::Matrix44 pose = workingState.pose;
    float start[9];
    for (int j = 0; j < 9; ++j) start[j] = workingState.jointSetPoint[j];

    // The step the ramps ask for, scaled so that no joint passes its velocity, acceleration or
    // jerk limit, taken only when the arm can still brake from it to rest within every limit
    // before any edge of the workspace. Otherwise the braking checked in an earlier cycle goes on.
    bool taken = false;
    int edge = 0;
    DataTypes::Matrix44 target;
    float reached[9];
    float step[9] = {};
    DataTypes::Vector3 stepLinear;
    DataTypes::Vector3 stepAngular;
    double scale = 1.0;
    JogBraking braking;
    const bool moving = rampedLinear.Magnitude() + rampedAngular.Magnitude() > 1e-6f;
    try {
        if (heldAtEdge) {
            // The braking checked before goes on.
        } else if (moving) {
            jogTrialKinematic->clone(kinematic.get());
            for (int j = 0; j < 9; ++j) reached[j] = start[j];
            edge = TryCartesianStep(pose, rampedLinear, rampedAngular, toolFrame, target, reached);
            bool feasible = edge == 0;
            if (feasible) {
                // Each joint's band of steps within its limits after the steps before; the share of
                // the ramp's step that keeps every joint in its band, nearest to the whole step. More
                // than the whole step only up to the speed the jog already ran at: a joint that may
                // not slow down as fast as the ramp asks.
                double low = 0.0;
                double high = 1.0;
                const double rampedLinearSpeed = rampedLinear.Magnitude();
                const double rampedAngularSpeed = rampedAngular.Magnitude();
                double faster = std::numeric_limits<double>::infinity();
                if (rampedLinearSpeed > 1e-9) faster = std::min(faster, lastLinear.Magnitude() / rampedLinearSpeed);
                if (rampedAngularSpeed > 1e-9) faster = std::min(faster, lastAngular.Magnitude() / rampedAngularSpeed);
                if (std::isfinite(faster)) high = std::max(high, faster);
                const int joints = std::min(kinematic->nrOfJoints, 6);
                for (int j = 0; j < joints; ++j) {
                    const double d = reached[j] - start[j];
                    double lo = -std::numeric_limits<double>::infinity();
                    double hi = std::numeric_limits<double>::infinity();
                    if (jointMaxVelocity[j] > 0.0) {
                        hi = 0.98 * jointMaxVelocity[j] * dt;
                        lo = -hi;
                    }
                    if (jointMaxAcceleration[j] > 0.0) {
                        const double a = 0.95 * jointMaxAcceleration[j] * dt * dt;
                        lo = std::max(lo, previous[j] - a);
                        hi = std::min(hi, previous[j] + a);
                    }
                    if (jointMaxAccelerationInc[j] > 0.0) {
                        const double k = 0.95 * jointMaxAccelerationInc[j] * dt * dt * dt;
                        const double centre = 2.0 * previous[j] - before[j];
                        lo = std::max(lo, centre - k);
                        hi = std::min(hi, centre + k);
                    }
                    if (std::fabs(d) > 1e-9) {
                        double from = lo / d;
                        double to = hi / d;
                        if (d < 0.0) std::swap(from, to);
                        low = std::max(low, from);
                        high = std::min(high, to);
                    } else if (lo > 0.0 || hi < 0.0) {
                        feasible = false;
                    }
                }
                feasible = feasible && high > 0.0 && low <= high;
                scale = std::min(std::max(1.0, low), high);
            }
            if (feasible) {
                stepLinear = rampedLinear * scale;
                stepAngular = rampedAngular * scale;
                if (scale != 1.0) {
                    jogTrialKinematic->clone(kinematic.get());
                    for (int j = 0; j < 9; ++j) reached[j] = start[j];
                    edge = TryCartesianStep(pose, stepLinear, stepAngular, toolFrame, target, reached);
                }
                for (int j = 0; j < 9; ++j) step[j] = reached[j] - start[j];
                if (edge == 0 && JointStepLoad(step, previous, before) <= 1.0) {
                    // The braking from this step: its share starts with the acceleration the joints had
                    // into the step, and falls within the fast deceleration and every joint's limits.
                    const int joints = std::min(kinematic->nrOfJoints, 6);
                    double along = 0.0;
                    double length = 0.0;
                    for (int j = 0; j < joints; ++j) {
                        along += static_cast<double>(previous[j]) * step[j];
                        length += static_cast<double>(step[j]) * step[j];
                    }
                    braking.startAcceleration = length > 0.0 ? (1.0 - along / length) / dt : 0.0;
                    double acceleration = std::numeric_limits<double>::infinity();
                    double jerk = std::numeric_limits<double>::infinity();
                    const double linearNow = stepLinear.Magnitude();
                    const double angularNow = stepAngular.Magnitude();
                    const auto bound = [&](double rate, double speed) {
                        if (speed <= 1e-9) return;
                        acceleration = std::min(acceleration, rate / speed);
                        // In Cartesian terms at most the rate within a cycle; the joints' jerk bounds it below.
                        if (jerkRatio > 0.0) jerk = std::min(jerk, std::max(rate * jerkRatio, rate / dt) / speed);
                    };
                    bound(jogAccelCart.GetLinearFastDeceleration(), linearNow);
                    bound(jogAccelCart.GetOrientationFastDeceleration(), angularNow);
                    for (int j = 0; j < joints; ++j) {
                        const double d = std::fabs(step[j]);
                        if (d <= 1e-9) continue;
                        if (jointMaxAcceleration[j] > 0.0)
                            acceleration = std::min(acceleration, 0.8 * jointMaxAcceleration[j] * dt / d);
                        if (jointMaxAccelerationInc[j] > 0.0)
                            jerk = std::min(jerk, 0.8 * jointMaxAccelerationInc[j] * dt / d);
                    }
                    if (!std::isfinite(acceleration)) acceleration = 1.0 / dt;
                    braking.acceleration = std::max(acceleration, 0.5);
                    // Without a jerk limit the braking takes its acceleration within a cycle.
                    braking.jerk = std::max(std::isfinite(jerk) ? jerk : braking.acceleration / dt, 1.0);
                    taken = BrakingHolds(target, reached, step, previous, stepLinear, stepAngular, braking,
                                         toolFrame, edge);
                }
            }
        } else {
            // At rest now and, should nothing be taken next, in the cycle after.
            const float rest[9] = {};
            taken = JointStepLoad(rest, previous, before) <= 1.0 && JointStepLoad(rest, rest, previous) <= 1.0;
            if (taken) {
                target = pose;
                for (int j = 0; j < 9; ++j) reached[j] = start[j];
                braking = JogBraking();
                braking.acceleration = 1.0 / dt;
                braking.jerk = 1.0 / (dt * dt);
            }
        }
        if (taken) {
            jogBrakeLinear = stepLinear;
            jogBrakeAngular = stepAngular;
            jogBraking = braking;
            jogBrakeCycle = 0;
            jogBrakeLeft = moving ? 1.0 : 0.0;
            if (moving) kinematic->SetPosition(target, workingState.jointSetPoint);
            // Held below the ramp's step, the ramp goes on from the step taken.
            if (moving && scale != 1.0) {
                // With the acceleration it had over the cycle, within the ramp's own rates.
                const auto within = [dt](const DataTypes::Vector3& change, double rate) {
                    const double a = change.Magnitude() / dt;
                    return a > rate ? change * (rate / change.Magnitude()) : change * (1.0 / dt);
                };
                jogAccelCart.SetCurrentVelocity(
                    stepLinear, stepAngular, within(stepLinear - lastLinear, jogAccelCart.GetLinearFastDeceleration()),
                    within(stepAngular - lastAngular, jogAccelCart.GetOrientationFastDeceleration()));
            }
        } else {
            // The braking's share may pass through 0 (a braking that begins as the jog turns): it goes
            // on for as many cycles as it was checked for.
            double shareRate = 0.0;
            double share = 0.0;
            const bool braking = jogBrakeLeft > 0.0 && jogBrakeCycle + 1 < jogBraking.Cycles(dt);
            if (braking) share = jogBraking.Factor(++jogBrakeCycle, dt, shareRate);
            if (!braking) {
                jogBrakeLeft = 0.0;
                stepLinear = DataTypes::Vector3();
                stepAngular = DataTypes::Vector3();
                for (float& s : step) s = 0.0f;
            } else {
                stepLinear = jogBrakeLinear * share;
                stepAngular = jogBrakeAngular * share;
                jogTrialKinematic->clone(kinematic.get());
                for (int j = 0; j < 9; ++j) reached[j] = start[j];
                if (TryCartesianStep(pose, stepLinear, stepAngular, toolFrame, target, reached) == 0) {
                    kinematic->SetPosition(target, workingState.jointSetPoint);
                    for (int j = 0; j < 9; ++j) step[j] = reached[j] - start[j];
                } else {
                    jogBrakeLeft = 0.0;
                    for (float& s : step) s = 0.0f;
                }
            }
            // The ramp goes on from the braking, with its acceleration.
            jogAccelCart.SetCurrentVelocity(stepLinear, stepAngular, jogBrakeLinear * (braking ? shareRate : 0.0),
                                            jogBrakeAngular * (braking ? shareRate : 0.0));
            if (edge > 0) {
                ReportJogHeld(edge);
                for (int i = 0; i < 6; ++i) jogHeldValues[i] = jog[i];
                jogHeldAtEdge = true;
            }
        }
        for (int j = 0; j < 9; ++j) {
            jogJointStepBefore[j] = continues ? jogJointStep[j] : 0.0f;
            jogJointStep[j] = step[j];
        }
        workingState.kinematicState = jogHeldBy;
    } catch (int code) {
        workingState.kinematicState = code;
    } catch (const std::exception& e) {
        LogSingleton::instance()->addErrorFormat(
            toolFrame ? "Error during cart-tool motion: %s" : "Error during cart-base motion: %s", e.what());
    }
    TakeModbusVelocities();
}
