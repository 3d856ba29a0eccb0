#include "controller/JogAccelControlCart.h"

#include <cmath>

#include "controller/JogRampStep.h"

using JogRamp::IsUsableRate;
using JogRamp::StepToward;

void JogAccelControlCart::Init(bool isActive, int cycleMs, double newLinearAcceleration,
                               double newLinearFastDeceleration, double newOrientationAcceleration,
                               double newOrientationFastDeceleration) {
    active = isActive;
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
}

namespace {

// One cycle of a vector toward its target, by at most `step` in length.
DataTypes::Vector3 StepVectorToward(const DataTypes::Vector3& current, const DataTypes::Vector3& target,
                                    double step) {
    const DataTypes::Vector3 difference = target - current;
    const double length = difference.Magnitude();
    if (length <= step || length <= 0.0) return target;
    return current + difference * (step / length);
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
    const bool letGo = linearTarget.Magnitude() + orientationTarget.Magnitude() == 0.0;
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
    currentLinearVelocity = linear;
    currentOrientationVelocity = orientation;
    currentLinear = linear.Magnitude();
    currentOrientation = orientation.Magnitude();
}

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
