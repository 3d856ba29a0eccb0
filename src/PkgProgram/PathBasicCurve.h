#pragma once
// A complete velocity profile over one distance: acceleration, constant and
// deceleration phase, starting and ending at rest, at cruise or at any speed
// between (each change of speed jerk-limited, beginning and ending without
// acceleration).

#include <string>

#include "PkgProgram/PathBasicCurveAcc.h"
#include "PkgProgram/PathBasicCurveConst.h"

namespace Programs {

class PathBasicCurve {
public:
    PathBasicCurve();

    // Plans the phases from Vel, VelStart, VelEnd, Acc, AccInc and Length. A start or end
    // velocity outside 0..Vel throws std::runtime_error; inputs that cannot plan a motion (not
    // above 0, not finite) throw std::invalid_argument. A start and an end speed of which
    // neither is 0 or Vel are reached exactly where the length allows the change between
    // them; where it does not, the higher of the two is lowered to what it allows
    // (StartSpeed, EndSpeed tell what was planned).
    void PrepareAcceleration();
    float StartSpeed() const { return startSpeed; }
    float EndSpeed() const { return endSpeed; }
    // Length of a jerk-limited change of speed from `from` to `to`, beginning and ending
    // without acceleration.
    static float ChangeLength(float from, float to, float acc, float jerk);
    // The highest speed (at most `cap`) that a change from `from` reaches within `length`;
    // by symmetry also the highest speed from which `from` is reached within it.
    static float ReachableSpeed(float from, float length, float acc, float jerk, float cap);
    // Unscaled duration of the three phases.
    float GetDurationInMs() const;
    // Distance at t ms, the time scaled by AdaptToDuration.
    float GetValue(float t) const;
    // Stretches the profile to end at `duration` ms; a shorter duration throws std::invalid_argument.
    void AdaptToDuration(float duration);
    void SetDebugFlag(bool flag);
    virtual std::string ToString() const;

    bool debug = false;
    float Vel = 0.5f;
    float VelStart = 0.0f;
    float VelEnd = 0.0f;
    float velocityReached = 0.0f;
    float Acc = 100.0f;
    float AccInc = 300.0f;
    float Length = 0.0f;
    PathBasicCurveAcc accelerationPhase;
    PathBasicCurveConst constantPhase;
    PathBasicCurveAcc decelerationPhase;
    float scale = 1.0f;

private:
    // Plans a start and an end speed that are not each 0 or Vel.
    void PrepareAnySpeeds();
    float startSpeed = 0.0f;
    float endSpeed = 0.0f;
    // The speed the acceleration phase starts from and the deceleration phase ends at: the
    // phases are changes of speed planned from rest, carried on these.
    float accelerationBase = 0.0f;
    float decelerationBase = 0.0f;
};

}  // namespace Programs
