/*
 * Ramps nine joint jog speeds toward their targets, one cycle per call, and keeps each joint's
 * speed and acceleration so the next call continues from them. A joint takes a bounded speed step,
 * or a jerk-limited ramp when a jerk limit is given. SetCurrent lets the caller replace a joint's
 * state with the speed it really ran at.
 */
#include "controller/JogAccelControlJoint.h"

#include <algorithm>
#include <cmath>

#include "controller/JogRampStep.h"
#include "datatypes/JerkLimitedRamp.h"

using JogRamp::IsUsableRate;
using JogRamp::StepToward;

// These defaults hold for every joint until Init supplies usable rates.
JogAccelControlJoint::JogAccelControlJoint() {
    for (int i = 0; i < Joints; ++i) {
        acceleration[i] = 45.0;
        fastDeceleration[i] = 180.0;
        current[i] = 0.0;
        currentAcceleration[i] = 0.0;
    }
}

void JogAccelControlJoint::Init(bool isActive, int cycleMs, const float newAcceleration[Joints],
                                const float newFastDeceleration[Joints]) {
    active = isActive;
    if (cycleMs > 0) cycleSeconds = cycleMs / 1000.0;
    for (int i = 0; i < Joints; ++i) {
        if (IsUsableRate(newAcceleration[i])) acceleration[i] = newAcceleration[i];
        if (IsUsableRate(newFastDeceleration[i])) fastDeceleration[i] = newFastDeceleration[i];
    }
}

void JogAccelControlJoint::Reset() {
    for (double& value : current) value = 0.0;
    for (double& value : currentAcceleration) value = 0.0;
}

void JogAccelControlJoint::SetTargetVel(const double target[Joints], double out[Joints], const double* limit,
                                        const double* jerk, double* travelled, const bool* fast) {
    double sum = 0.0;
    for (int i = 0; i < Joints; ++i) sum += std::fabs(target[i]);
    // One nonzero target anywhere keeps every joint on its normal acceleration.
    const bool letGo = sum == 0.0;
    for (int i = 0; i < Joints; ++i) {
        const bool limited = limit != nullptr && IsUsableRate(limit[i]);
        // Targets pass through only when the ramp is off and this joint has no usable limit; a
        // limited joint still ramps at its limit.
        if (!active && !limited) {
            out[i] = target[i];
            if (travelled != nullptr) travelled[i] = target[i] * cycleSeconds;
            continue;
        }
        // Without the ramp the joint still keeps its own limit.
        const bool quick = letGo || (fast != nullptr && fast[i]);
        double rate = !active ? limit[i] : (quick ? fastDeceleration[i] : acceleration[i]);
        // The limit caps whichever rate applies: acceleration 45 with limit 30 ramps at 30.
        if (limited && limit[i] < rate) rate = limit[i];
        if (jerk != nullptr && IsUsableRate(jerk[i])) {
            const DataTypes::JerkLimitedRamp ramp(current[i], currentAcceleration[i], target[i], rate, jerk[i]);
            double distance = 0.0;
            ramp.At(cycleSeconds, current[i], currentAcceleration[i], distance);
            // A ramp shorter than the cycle ends there: the rest of the cycle runs at the target.
            if (travelled != nullptr)
                travelled[i] = distance + current[i] * std::max(0.0, cycleSeconds - ramp.Duration());
        } else {
            current[i] = StepToward(current[i], target[i], cycleSeconds * rate);
            currentAcceleration[i] = 0.0;
            // Example: from 0 toward 10 at rate 45 with a 1 ms cycle, the speed becomes 0.045 and
            // the joint travels 0.000045.
            if (travelled != nullptr) travelled[i] = current[i] * cycleSeconds;
        }
        out[i] = current[i];
    }
}

void JogAccelControlJoint::SetCurrent(int joint, double speed, double acceleration) {
    // An out-of-range joint or a non-finite speed is ignored; a non-finite acceleration is stored
    // as 0.
    if (joint < 0 || joint >= Joints || !std::isfinite(speed)) return;
    current[joint] = speed;
    currentAcceleration[joint] = std::isfinite(acceleration) ? acceleration : 0.0;
}

double JogAccelControlJoint::GetCurrent(int joint) const { return joint >= 0 && joint < Joints ? current[joint] : 0.0; }

double JogAccelControlJoint::GetCurrentAcceleration(int joint) const {
    return joint >= 0 && joint < Joints ? currentAcceleration[joint] : 0.0;
}

bool JogAccelControlJoint::AtRest() const {
    for (int i = 0; i < Joints; ++i)
        if (current[i] != 0.0 || currentAcceleration[i] != 0.0) return false;
    return true;
}

double JogAccelControlJoint::GetAcceleration(int joint) const {
    return joint >= 0 && joint < Joints ? acceleration[joint] : 0.0;
}

double JogAccelControlJoint::GetFastDeceleration(int joint) const {
    return joint >= 0 && joint < Joints ? fastDeceleration[joint] : 0.0;
}
