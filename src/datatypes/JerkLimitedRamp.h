#pragma once
// A one-dimensional speed change under acceleration and jerk limits, in closed form.

namespace DataTypes {

// A speed change from (v0, a0) to v1 with |acceleration| <= maxAcc and |jerk| <= maxJerk, as fast as the
// limits allow: jerk at the limit, constant acceleration where maxAcc is reached, jerk back to zero.
// An initial acceleration pointing away from v1, or above maxAcc, is brought back at the jerk limit first.
// With a limit of 0 or less (or not a number) the change is a step: Duration() is 0.
class JerkLimitedRamp {
public:
    JerkLimitedRamp(double v0, double a0, double v1, double maxAcc, double maxJerk);
    double Duration() const;                 // s
    double Distance() const;                 // integral of v over the ramp
    void At(double t, double& v, double& a, double& s) const;  // t clamped to [0, Duration]
    // The jerk in force at t (0 outside the ramp).
    double JerkAt(double t) const;
    // One cycle of dt from (v, a) toward v1: the next v and a (jog-style online use).
    static void Step(double& v, double& a, double v1, double maxAcc, double maxJerk, double dt);
    // The shortest stop from (v, a): how far it travels.
    static double StopDistance(double v, double a, double maxAcc, double maxJerk);

private:
    // Phases: 1 jerk m_J1 from a0, 2 constant acceleration, 3 jerk back to zero (-m_Dir * maxJerk).
    double m_V0, m_A0, m_V1;
    double m_J1, m_J3;
    double m_T1, m_T2, m_T3;
    // State at the start of phases 2 and 3.
    double m_V2, m_A2, m_S2;
    double m_V3, m_S3;
    double m_Distance;
};

}  // namespace DataTypes
