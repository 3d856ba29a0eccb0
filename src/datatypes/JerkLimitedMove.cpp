#include "datatypes/JerkLimitedMove.h"

#include <algorithm>
#include <cmath>

namespace DataTypes {

JerkLimitedMove::JerkLimitedMove(double distance, double maxVel, double maxAcc, double maxJerk)
    : m_Distance(std::max(0.0, distance)) {
    if (!(m_Distance > 0) || !(maxVel > 0) || !(maxAcc > 0) || !(maxJerk > 0) || !std::isfinite(maxVel) ||
        !std::isfinite(maxAcc) || !std::isfinite(maxJerk))
        return;
    auto rampDistance = [&](double v) { return JerkLimitedRamp(0, 0, v, maxAcc, maxJerk).Distance(); };
    double peak = maxVel;
    if (2.0 * rampDistance(peak) > m_Distance) {
        // No cruise: the peak whose speed-up and slow-down together cover the distance. The distance
        // of a ramp grows with its peak, so halving the interval finds it.
        double low = 0, high = maxVel;
        for (int i = 0; i < 100 && high - low > 1e-12 * maxVel; ++i) {
            const double mid = 0.5 * (low + high);
            (2.0 * rampDistance(mid) > m_Distance ? high : low) = mid;
        }
        peak = low;
    }
    m_Peak = peak;
    m_Up = JerkLimitedRamp(0, 0, peak, maxAcc, maxJerk);
    m_RampTime = m_Up.Duration();
    m_RampDistance = m_Up.Distance();
    m_Cruise = peak > 0 ? std::max(0.0, (m_Distance - 2.0 * m_RampDistance) / peak) : 0.0;
    m_Duration = 2.0 * m_RampTime + m_Cruise;
}

double JerkLimitedMove::At(double t) const {
    if (!(t > 0) || !(m_Duration > 0)) return m_Duration > 0 || !(t > 0) ? 0.0 : m_Distance;
    if (t >= m_Duration) return m_Distance;
    double v = 0, a = 0, s = 0;
    if (t <= m_RampTime) {
        m_Up.At(t, v, a, s);
        return s;
    }
    if (t <= m_RampTime + m_Cruise) return m_RampDistance + m_Peak * (t - m_RampTime);
    // The slow-down mirrors the speed-up in time and distance.
    m_Up.At(m_Duration - t, v, a, s);
    return std::min(m_Distance, std::max(0.0, m_Distance - s));
}

}  // namespace DataTypes
