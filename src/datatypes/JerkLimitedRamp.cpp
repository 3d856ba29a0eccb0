/*
 * Computes a three-phase jerk-limited speed change in closed form. The constructor mirrors the
 * change so that it goes upward and finds the peak acceleration and any constant-acceleration
 * time. It then integrates the phases with Advance once, caching the state at each phase start and
 * the total distance. At and JerkAt evaluate any time from those cached states without integrating
 * from the start, while Step and StopDistance build a temporary ramp for one-off use. For example,
 * with v0 = 0, a0 = 0, v1 = 10, maxAcc = 2 and maxJerk = 1 the phases last 2 s, 3 s and 2 s.
 */
#include "datatypes/JerkLimitedRamp.h"

#include <algorithm>
#include <cmath>

namespace DataTypes {

namespace {

// State after t of constant jerk j from (v, a, s).
void Advance(double t, double j, double& v, double& a, double& s) {
    // Exact integration of constant jerk: position is updated before velocity and acceleration,
    // because it needs their values at the start of the step.
    s += v * t + a * t * t / 2.0 + j * t * t * t / 6.0;
    v += a * t + j * t * t / 2.0;
    a += j * t;
}

}  // namespace

JerkLimitedRamp::JerkLimitedRamp(double v0, double a0, double v1, double maxAcc, double maxJerk)
    : m_V0(v0), m_A0(a0), m_V1(v1), m_J1(0), m_J3(0), m_T1(0), m_T2(0), m_T3(0),
      m_V2(v1), m_A2(0), m_S2(0), m_V3(v1), m_S3(0), m_Distance(0) {
    if (!(maxAcc > 0) || !(maxJerk > 0) || !std::isfinite(maxAcc) || !std::isfinite(maxJerk) ||
        !std::isfinite(v0) || !std::isfinite(a0) || !std::isfinite(v1)) {
        // All phase times stay 0, so the change is a step: At gives v0 at t <= 0 and v1 for any t
        // > 0, with zero acceleration throughout.
        m_A0 = 0;
        return;
    }
    const double A = maxAcc, J = maxJerk;
    // Where the speed settles if the acceleration is taken to zero at once: the target lies above or
    // below it, which gives the direction of the change.
    const double vZero = v0 + a0 * std::fabs(a0) / (2.0 * J);
    const double gap = v1 - vZero;
    const double scale = std::max({std::fabs(v0), std::fabs(v1), A * A / J, 1e-300});
    double dir;
    // A gap within rounding of the scale counts as none, and the sign of a0 then sets the
    // direction.
    if (std::fabs(gap) <= 1e-12 * scale)
        dir = a0 >= 0 ? 1.0 : -1.0;
    else
        dir = gap > 0 ? 1.0 : -1.0;
    // Mirrored so that the change goes upward.
    const double a0m = dir * a0;
    const double dv = dir * (v1 - v0);

    // Peak acceleration with no constant phase: rising from a0m to the peak and falling back to
    // zero gains (2*peak^2 - a0m^2)/(2J), which is set equal to dv. With dv = 10, a0m = 0 and J =
    // 1 this gives sqrt(10), about 3.16.
    double peak = std::sqrt(std::max(0.0, (2.0 * J * dv + a0m * a0m) / 2.0));
    double cruise = 0;
    if (peak > A) {
        peak = A;
        // Speed gained without a constant phase: from a0 to A, then A to zero.
        const double gained = a0m > A ? a0m * a0m / (2.0 * J) : (2.0 * A * A - a0m * a0m) / (2.0 * J);
        // In the example, 3.16 > A = 2, so gained = 8/2 = 4 and the constant phase lasts (10 -
        // 4)/2 = 3 s.
        cruise = std::max(0.0, (dv - gained) / A);
    }
    // An initial acceleration above the needed peak is kept as the peak, capped at A, so phase 1
    // then runs at negative jerk.
    peak = std::max(peak, std::min(a0m, A));
    m_J1 = dir * (peak >= a0m ? J : -J);
    m_T1 = std::fabs(peak - a0m) / J;
    m_T2 = cruise;
    m_T3 = peak / J;
    m_J3 = -dir * J;

    double v = v0, a = a0, s = 0;
    Advance(m_T1, m_J1, v, a, s);
    m_V2 = v;
    m_A2 = a;
    m_S2 = s;
    Advance(m_T2, 0, v, a, s);
    m_V3 = v;
    m_S3 = s;
    Advance(m_T3, m_J3, v, a, s);
    m_Distance = s;
}

double JerkLimitedRamp::Duration() const { return m_T1 + m_T2 + m_T3; }

double JerkLimitedRamp::Distance() const { return m_Distance; }

void JerkLimitedRamp::At(double t, double& v, double& a, double& s) const {
    if (!(t > 0)) {
        v = m_V0;
        a = m_A0;
        s = 0;
        return;
    }
    if (t >= Duration()) {
        v = m_V1;
        a = 0;
        s = m_Distance;
        return;
    }
    // The strict < sends t == m_T1 to the next branch, where the elapsed time is 0 and the cached
    // state is returned.
    if (t < m_T1) {
        v = m_V0;
        a = m_A0;
        s = 0;
        Advance(t, m_J1, v, a, s);
        return;
    }
    if (t < m_T1 + m_T2) {
        v = m_V2;
        a = m_A2;
        s = m_S2;
        Advance(t - m_T1, 0, v, a, s);
        return;
    }
    v = m_V3;
    // Phase 2 has zero jerk, so phase 3 starts with the acceleration that phase 1 reached.
    a = m_A2;
    s = m_S3;
    Advance(t - m_T1 - m_T2, m_J3, v, a, s);
}

double JerkLimitedRamp::JerkAt(double t) const {
    if (t < 0 || t >= Duration()) return 0;
    if (t < m_T1) return m_J1;
    if (t < m_T1 + m_T2) return 0;
    return m_J3;
}

// Replans from the current state on every call and takes only the first dt of the new ramp.
void JerkLimitedRamp::Step(double& v, double& a, double v1, double maxAcc, double maxJerk, double dt) {
    const JerkLimitedRamp ramp(v, a, v1, maxAcc, maxJerk);
    double s;
    ramp.At(dt, v, a, s);
}

// The distance is the signed integral of v, so it is negative when v is negative.
double JerkLimitedRamp::StopDistance(double v, double a, double maxAcc, double maxJerk) {
    return JerkLimitedRamp(v, a, 0.0, maxAcc, maxJerk).Distance();
}

}  // namespace DataTypes
