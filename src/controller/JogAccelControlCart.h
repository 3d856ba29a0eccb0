#pragma once
// Ramps the two speeds of a Cartesian jog, the linear (mm/s) and the
// orientation speed (deg/s), like JogAccelControlJoint: at most the
// acceleration per cycle, the faster deceleration when both requests are zero.

#include <cmath>

#include "datatypes/Vector3.h"

class JogAccelControlCart {
public:
    JogAccelControlCart() = default;
    virtual ~JogAccelControlCart() = default;

    // Rates in mm/s² and deg/s²; one that is not a positive finite number
    // keeps its previous value.
    void Init(bool active, int cycleMs, double linearAcceleration, double linearFastDeceleration,
              double orientationAcceleration, double orientationFastDeceleration);
    void Reset();
    void SetTargetVel(double linearTarget, double orientationTarget, double* linearOut, double* orientationOut);
    // The same on the two velocity vectors: each moves toward its target by at
    // most its rate per cycle as a vector, so a turn or a reversal of the
    // direction is ramped as well as a change of speed; a let-go slows along
    // the last direction with the fast rates.
    void SetTargetVelocity(const DataTypes::Vector3& linearTarget, const DataTypes::Vector3& orientationTarget,
                           DataTypes::Vector3& linearOut, DataTypes::Vector3& orientationOut);
    // The velocities the jog really ran at when a limit held it below the
    // ramp's: the ramp goes on from there.
    void SetCurrentVelocity(const DataTypes::Vector3& linear, const DataTypes::Vector3& orientation);
    // The same with the accelerations they ran at, for a ramp that keeps a jerk limit.
    void SetCurrentVelocity(const DataTypes::Vector3& linear, const DataTypes::Vector3& orientation,
                            const DataTypes::Vector3& linearAcc, const DataTypes::Vector3& orientationAcc);
    // Jerk of the ramps as a multiple (1/s) of the rate in use: the acceleration then builds up and
    // falls off within rate x ratio per second, so a start, a let-go or a reversal has no step in
    // acceleration. 0 (the default): acceleration steps as before.
    void SetJerkRatio(double perSecond) { jerkRatio = perSecond > 0.0 && std::isfinite(perSecond) ? perSecond : 0.0; }
    double GetJerkRatio() const { return jerkRatio; }
    // The jerk (mm/s³, deg/s³) the arm takes in its pose, when that is more than rate x ratio: the
    // ramps then build up and take off their acceleration faster, at most within one cycle. 0: none.
    void SetJerkAllowance(double linearJerk, double orientationJerk) {
        linearJerkAllowance = linearJerk > 0.0 && std::isfinite(linearJerk) ? linearJerk : 0.0;
        orientationJerkAllowance = orientationJerk > 0.0 && std::isfinite(orientationJerk) ? orientationJerk : 0.0;
    }
    const DataTypes::Vector3& GetLinearVelocity() const { return currentLinearVelocity; }
    const DataTypes::Vector3& GetOrientationVelocity() const { return currentOrientationVelocity; }

    // Neither velocity is left.
    bool AtRest() const {
        return currentLinearVelocity.Magnitude() == 0.0 && currentOrientationVelocity.Magnitude() == 0.0 &&
               currentLinearAcceleration.Magnitude() == 0.0 && currentOrientationAcceleration.Magnitude() == 0.0;
    }
    bool IsActive() const { return active; }
    double GetCycleSeconds() const { return cycleSeconds; }
    double GetLinearAcceleration() const { return linearAcceleration; }
    double GetLinearFastDeceleration() const { return linearFastDeceleration; }
    double GetOrientationAcceleration() const { return orientationAcceleration; }
    double GetOrientationFastDeceleration() const { return orientationFastDeceleration; }

private:
    bool active = false;
    double linearAcceleration = 100.0;
    double linearFastDeceleration = 500.0;
    double orientationAcceleration = 30.0;
    double orientationFastDeceleration = 180.0;
    double currentLinear = 0.0;
    double currentOrientation = 0.0;
    DataTypes::Vector3 currentLinearVelocity;
    DataTypes::Vector3 currentOrientationVelocity;
    DataTypes::Vector3 currentLinearAcceleration;
    DataTypes::Vector3 currentOrientationAcceleration;
    double jerkRatio = 0.0;
    double linearJerkAllowance = 0.0;
    double orientationJerkAllowance = 0.0;
    double cycleSeconds = 0.001;
};
