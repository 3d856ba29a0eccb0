/*
 * Moves up to nine joints from their current set points to a target, all starting and ending
 * together on a straight line in joint space. Init scales each joint's velocity and acceleration
 * limits by the command's factors. PrepareGeometry trims the line at either end for blending and
 * gives each profile its joint's remaining distance. PrepareAcceleration plans the profiles and
 * picks the slowest as leading. GetPosition moves every joint by the fraction of its distance the
 * leading profile has covered, so the calls must come in this order.
 */
#include "PkgProgram/PathElementJointSet.h"

#include <algorithm>
#include <cmath>

#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace Programs {

PathElementJointSet::PathElementJointSet(int commandIndex, int successorIndex)
    : PathElementMainBase(commandIndex, successorIndex) {}

void PathElementJointSet::Init(const DataTypes::RobotState& target, float velocity, float startVelocity,
                               float endVelocity, float accelerationFactor, float /*unused1*/, float /*unused2*/) {
    // Only the joint targets come from the target; the rest of the state comes from the start in
    // PrepareGeometry.
    for (int j = 0; j < 9; ++j) endJoints[static_cast<unsigned>(j)] = target.jointSetPoint[j];
    velocityFactor = velocity;
    startVelocityFactor = startVelocity;
    endVelocityFactor = endVelocity;
    for (int j = 0; j < 9; ++j) {
        PathBasicCurve& p = profiles[j];
        p.SetDebugFlag(false);
        // Speeds are fractions of each joint's own limit, so a factor of 0.5 halves every joint's
        // cruise and both end speeds alike; the jerk is not scaled.
        p.Vel = jointVelocityLimits[j] * velocity;
        p.VelStart = jointVelocityLimits[j] * startVelocity;
        p.VelEnd = jointVelocityLimits[j] * endVelocity;
        p.Acc = jointAccelerationLimits[j] * accelerationFactor;
        p.AccInc = jointJerkLimits[j];
    }
}

void PathElementJointSet::PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                                          DataTypes::RobotState& end) {
    LogSingleton* log = LogSingleton::instance();
    for (int j = 0; j < 9; ++j) startJoints[static_cast<unsigned>(j)] = start.jointSetPoint[j];
    DataTypes::VectorN direction = endJoints - startJoints;
    if (debug)
        log->addFormat("PathElementJointSet from %s  to %s", startJoints.ToString(2), endJoints.ToString(2));
    jointDistance = static_cast<float>(direction.Magnitude());
    // Joints already at their targets have no direction to go.
    if (jointDistance > 0.0f) direction.Normalize();
    // Each cut is held to a third of the distance, so together they leave at least a third of the
    // move: a distance of 0.9 with distStart 0.5 cuts only 0.3.
    if (jointDistance / 3.0f < distStart) {
        if (debug) log->addFormat("Limiting JointSplineCut distStart from %.2f to %.2f", distStart, jointDistance / 3.0f);
        distStart = jointDistance / 3.0f;
    }
    if (jointDistance / 3.0f < distEnd) {
        if (debug) log->addFormat("Limiting JointSplineCut distEnd from %.2f to %.2f", distEnd, jointDistance / 3.0f);
        distEnd = jointDistance / 3.0f;
    }
    startJoints += direction * distStart;
    endJoints -= direction * distEnd;
    if (debug) {
        log->addFormat("PathElementJointSet from %s  to %s", startJoints.ToString(2), endJoints.ToString(2));
        log->addFormat("PathElementJointSet Smoothing: before %.2f, after %.2f", distStart, distEnd);
    }
    // end copies the whole start so everything but the joint set points passes through unchanged.
    end = start;
    for (int j = 0; j < 9; ++j) {
        start.jointSetPoint[j] = startJoints[static_cast<unsigned>(j)];
        end.jointSetPoint[j] = endJoints[static_cast<unsigned>(j)];
    }
    // The remaining distance is the original less both cuts. Each joint's share becomes its
    // profile's length, kept positive, with the direction held apart in jointSigns.
    direction = endJoints - startJoints;
    jointDistance = static_cast<float>(direction.Magnitude());
    for (int j = 0; j < jointCount; ++j) {
        const unsigned u = static_cast<unsigned>(j);
        profiles[j].Length = std::fabs(direction[u]);
        jointSigns[u] = direction[u] < 0.0f ? -1.0f : 1.0f;
    }
}

void PathElementJointSet::PrepareAcceleration() {
    duration = 0.0f;
    leadingProfile = 0;
    for (int j = 0; j < jointCount; ++j) {
        profiles[j].PrepareAcceleration();
        const float d = std::fabs(profiles[j].GetDurationInMs());
        // The strict comparison keeps the lowest index where durations are equal.
        if (d > duration) {
            duration = d;
            leadingProfile = j;
        }
    }
    // The other joints follow the leading profile's progress, each in proportion to its length: the
    // leading profile is held to what keeps every one of them within its velocity, acceleration and
    // jerk limits (a joint with a longer ramp may lead while another would cruise too fast).
    PathBasicCurve& lead = profiles[leadingProfile];
    // A lead of length 2 beside a joint of length 1 with Vel 0.5: that joint moves half as far, so
    // the lead may cruise at up to 1.0. Lengths below 0.01 take no part.
    if (lead.Length >= 0.01f) {
        float vel = lead.Vel;
        float acc = lead.Acc;
        float jerk = lead.AccInc;
        for (int j = 0; j < jointCount; ++j) {
            const PathBasicCurve& p = profiles[j];
            if (j == leadingProfile || !(p.Length >= 0.01f)) continue;
            const float ratio = lead.Length / p.Length;
            vel = std::min(vel, p.Vel * ratio);
            acc = std::min(acc, p.Acc * ratio);
            if (p.AccInc > 0.0f) jerk = std::min(jerk, p.AccInc * ratio);
        }
        if (vel < lead.Vel || acc < lead.Acc || jerk < lead.AccInc) {
            // Each end keeps its share of the cruise speed (all of it, exactly, at a blend that is
            // passed at full speed).
            auto held = [&](float end) { return end < lead.Vel ? std::min(vel, end * (vel / lead.Vel)) : vel; };
            lead.VelStart = held(lead.VelStart);
            lead.VelEnd = held(lead.VelEnd);
            lead.Vel = vel;
            lead.Acc = acc;
            lead.AccInc = jerk;
            // Only the lead is planned again; from here on the other joints supply just their
            // lengths.
            lead.PrepareAcceleration();
            duration = std::fabs(lead.GetDurationInMs());
        }
    }
    if (debug) {
        LogSingleton* log = LogSingleton::instance();
        log->add("");
        log->addFormat("Joint IPO values, duration %.1f ms", duration);
        for (int j = 0; j < jointCount; ++j) log->add(profiles[j].ToString());
        log->add("");
    }
}

PathElement::GetPositionResult PathElementJointSet::GetPosition(float t, DataTypes::RobotState& out) const {
    const bool inRange = IsTimeInRange(t);
    const PathBasicCurve& lead = profiles[leadingProfile];
    // A lead of length 0 gives the fraction 1, avoiding a division by zero; outside the time range
    // every joint is set to its end value.
    const float f = inRange && lead.Length != 0.0f ? lead.GetValue(t) / lead.Length : 1.0f;
    for (int j = 0; j < jointCount; ++j) {
        const unsigned u = static_cast<unsigned>(j);
        out.jointSetPoint[j] = inRange ? startJoints[u] + jointSigns[u] * profiles[j].Length * f : endJoints[u];
    }
    return inRange ? InRange : OutOfRange;
}

}  // namespace Programs
