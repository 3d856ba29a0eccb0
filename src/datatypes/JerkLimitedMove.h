#pragma once
// A move from rest to rest over a distance, as fast as a velocity, an acceleration and a jerk limit
// allow: jerk at the limit while the acceleration rises and falls (the seven-phase profile), the
// peak velocity lowered where the distance is too short to reach the limit.

#include "datatypes/JerkLimitedRamp.h"

namespace DataTypes {

class JerkLimitedMove {
public:
    // distance >= 0; a limit of 0 or less (or not a number) gives a move of no duration.
    JerkLimitedMove(double distance, double maxVel, double maxAcc, double maxJerk);
    double Duration() const { return m_Duration; }  // s
    double Distance() const { return m_Distance; }
    double PeakVelocity() const { return m_Peak; }
    // Position along the move at t (s), clamped to [0, Duration]: 0 at the start, Distance() at the end.
    double At(double t) const;

private:
    double m_Distance = 0;
    double m_Peak = 0;
    double m_RampTime = 0;
    double m_RampDistance = 0;
    double m_Cruise = 0;
    double m_Duration = 0;
    JerkLimitedRamp m_Up{0, 0, 0, 0, 0};
};

}  // namespace DataTypes
