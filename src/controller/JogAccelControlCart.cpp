/*
 * Ramps a Cartesian jog's linear and orientation velocities toward the requested targets, one
 * robot cycle per call. It uses the acceleration rates, or the fast deceleration rates when both
 * targets are zero. Init sets the rates and the cycle time, and SetTargetVelocity or SetTargetVel
 * steps the stored state once per cycle. SetCurrentVelocity overwrites that state with what the
 * arm really did, so the next step starts from there. With a positive jerk ratio the vector path
 * also keeps accelerations and limits how fast they change; otherwise each velocity moves by a
 * plain bounded step.
 */
#include "controller/JogAccelControlCart.h"

#include <algorithm>
#include <cmath>

#include "controller/JogRampStep.h"
#include "datatypes/JerkLimitedRamp.h"

using JogRamp::IsUsableRate;
using JogRamp::StepToward;

void JogAccelControlCart::Init(bool isActive, int cycleMs, double newLinearAcceleration,
                               double newLinearFastDeceleration, double newOrientationAcceleration,
                               double newOrientationFastDeceleration) {
    active = isActive;
    // A zero or negative cycle keeps the previous cycle time, so the ramps never step over a zero
    // or negative duration.
    if (cycleMs > 0) cycleSeconds = cycleMs / 1000.0;
    if (IsUsableRate(newLinearAcceleration)) linearAcceleration = newLinearAcceleration;
    if (IsUsableRate(newLinearFastDeceleration)) linearFastDeceleration = newLinearFastDeceleration;
    if (IsUsableRate(newOrientationAcceleration)) orientationAcceleration = newOrientationAcceleration;
    if (IsUsableRate(newOrientationFastDeceleration)) orientationFastDeceleration = newOrientationFastDeceleration;
}

void JogAccelControlCart::Reset() {
    currentLinear = 0.0;
    currentOrientation = 0.0;
    currentLinearVelocity = DataTypes::Vector3();
    currentOrientationVelocity = DataTypes::Vector3();
    currentLinearAcceleration = DataTypes::Vector3();
    currentOrientationAcceleration = DataTypes::Vector3();
}

namespace {

// One cycle of a vector toward its target, by at most `step` in length.
DataTypes::Vector3 StepVectorToward(const DataTypes::Vector3& current, const DataTypes::Vector3& target,
                                    double step) {
    // Moves straight toward the target, so direction and speed change together. From (0,0,0)
    // toward (3,4,0) with step 1: length 5, result (0.6,0.8,0). The length <= 0 check keeps a zero
    // difference from being divided by zero.
    const DataTypes::Vector3 difference = target - current;
    const double length = difference.Magnitude();
    if (length <= step || length <= 0.0) return target;
    return current + difference * (step / length);
}

// One cycle of a velocity vector and its acceleration toward the target within `rate`, the jerk
// `ratio` times the rate (or times the acceleration it has, when a braking left it a higher one),
// or the `allowance` when that is more (up to the rate within a cycle):
// along the line to the target a jerk-limited ramp; an acceleration across that line (the target
// turned) falls off at the jerk limit. A braking still going on when the jog is taken up again in
// its direction is taken back before it turns the jog backwards, at the jerk that needs.
void StepVectorWithJerk(DataTypes::Vector3& velocity, DataTypes::Vector3& acceleration,
                        const DataTypes::Vector3& target, double rate, double ratio, double allowance, double dt) {
    const DataTypes::Vector3 difference = target - velocity;
    const double length = difference.Magnitude();
    const double accelerationNow = acceleration.Magnitude();
    // Below both 1e-12 thresholds the ramp snaps to the target and zeroes the acceleration, so it
    // ends exactly instead of creeping.
    if (length <= 1e-12 && accelerationNow <= 1e-12) {
        velocity = target;
        acceleration = DataTypes::Vector3();
        return;
    }
    // When the velocity is already at the target but acceleration is left, the line runs along
    // that acceleration so it can still be taken off.
    const DataTypes::Vector3 along = length > 1e-12 ? difference * (1.0 / length) : acceleration * (1.0 / accelerationNow);
    const double alongAcceleration = DataTypes::Vector3::Dot(acceleration, along);
    const double alongSpeed = DataTypes::Vector3::Dot(velocity, along);
    // Example: rate 100, ratio 10, no acceleration now and no allowance gives jerk 1000; an
    // allowance of 5e6 at dt 0.001 is capped at rate/dt = 1e5.
    double jerk = std::max(ratio * std::max(rate, accelerationNow), std::min(allowance, rate / dt));
    if (alongAcceleration < 0.0 && alongSpeed > 0.0)
        jerk = std::max(jerk, 1.05 * alongAcceleration * alongAcceleration / (2.0 * alongSpeed));
    const DataTypes::Vector3 across = acceleration - along * alongAcceleration;
    double x = 0.0;
    double a = alongAcceleration;
    // x starts at 0 as this cycle's velocity change along the line, and a starts at the along
    // acceleration; the remaining difference `length` is the goal passed to the ramp, and x is
    // added to the velocity below.
    DataTypes::JerkLimitedRamp::Step(x, a, length, rate, jerk, dt);
    const double acrossNow = across.Magnitude();
    // The across part shrinks by jerk × dt, never below zero, and the velocity gets its average
    // over the cycle. Example: across 10, jerk 100, dt 0.001 gives 9.9 and adds 9.95 × 0.001.
    const double acrossNext = std::max(0.0, acrossNow - jerk * dt);
    const DataTypes::Vector3 acrossAfter = acrossNow > 0.0 ? across * (acrossNext / acrossNow) : DataTypes::Vector3();
    velocity = velocity + along * x + (across + acrossAfter) * (0.5 * dt);
    acceleration = along * a + acrossAfter;
}

}  // namespace

void JogAccelControlCart::SetTargetVelocity(const DataTypes::Vector3& linearTarget,
                                            const DataTypes::Vector3& orientationTarget,
                                            DataTypes::Vector3& linearOut, DataTypes::Vector3& orientationOut) {
    if (!active) {
        linearOut = linearTarget;
        orientationOut = orientationTarget;
        return;
    }
    // A let-go needs both targets at zero; one nonzero component on either target keeps the normal
    // acceleration rates for both.
    const bool letGo = linearTarget.Magnitude() + orientationTarget.Magnitude() == 0.0;
    if (jerkRatio > 0.0) {
        const double linearRate = letGo ? linearFastDeceleration : linearAcceleration;
        const double orientationRate = letGo ? orientationFastDeceleration : orientationAcceleration;
        StepVectorWithJerk(currentLinearVelocity, currentLinearAcceleration, linearTarget, linearRate, jerkRatio,
                           linearJerkAllowance, cycleSeconds);
        StepVectorWithJerk(currentOrientationVelocity, currentOrientationAcceleration, orientationTarget,
                           orientationRate, jerkRatio, orientationJerkAllowance, cycleSeconds);
        // The scalar speeds are kept as the vectors' magnitudes, so SetTargetVel and this vector
        // path share them.
        currentLinear = currentLinearVelocity.Magnitude();
        currentOrientation = currentOrientationVelocity.Magnitude();
        linearOut = currentLinearVelocity;
        orientationOut = currentOrientationVelocity;
        return;
    }
    currentLinearVelocity = StepVectorToward(currentLinearVelocity, linearTarget,
                                             cycleSeconds * (letGo ? linearFastDeceleration : linearAcceleration));
    currentOrientationVelocity =
        StepVectorToward(currentOrientationVelocity, orientationTarget,
                         cycleSeconds * (letGo ? orientationFastDeceleration : orientationAcceleration));
    currentLinear = currentLinearVelocity.Magnitude();
    currentOrientation = currentOrientationVelocity.Magnitude();
    linearOut = currentLinearVelocity;
    orientationOut = currentOrientationVelocity;
}

void JogAccelControlCart::SetCurrentVelocity(const DataTypes::Vector3& linear, const DataTypes::Vector3& orientation) {
    // With no accelerations given, a jerk-limited ramp goes on from zero acceleration.
    SetCurrentVelocity(linear, orientation, DataTypes::Vector3(), DataTypes::Vector3());
}

void JogAccelControlCart::SetCurrentVelocity(const DataTypes::Vector3& linear, const DataTypes::Vector3& orientation,
                                             const DataTypes::Vector3& linearAcc,
                                             const DataTypes::Vector3& orientationAcc) {
    currentLinearVelocity = linear;
    currentOrientationVelocity = orientation;
    currentLinearAcceleration = linearAcc;
    currentOrientationAcceleration = orientationAcc;
    currentLinear = linear.Magnitude();
    currentOrientation = orientation.Magnitude();
}

// Scalar form: each speed steps toward its target by cycle × rate with StepToward, and null output
// pointers are skipped.
void JogAccelControlCart::SetTargetVel(double linearTarget, double orientationTarget, double* linearOut,
                                       double* orientationOut) {
    if (!active) {
        if (linearOut != nullptr) *linearOut = linearTarget;
        if (orientationOut != nullptr) *orientationOut = orientationTarget;
        return;
    }
    const bool letGo = std::fabs(linearTarget) + std::fabs(orientationTarget) == 0.0;
    currentLinear = StepToward(currentLinear, linearTarget,
                               cycleSeconds * (letGo ? linearFastDeceleration : linearAcceleration));
    currentOrientation = StepToward(currentOrientation, orientationTarget,
                                    cycleSeconds * (letGo ? orientationFastDeceleration : orientationAcceleration));
    if (linearOut != nullptr) *linearOut = currentLinear;
    if (orientationOut != nullptr) *orientationOut = currentOrientation;
}
