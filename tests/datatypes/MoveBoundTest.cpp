// The benches' bound on a rest-to-rest move: no set-points within the limits, cycle by cycle, take
// fewer cycles, and the fastest such set-points come close to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "datatypes/JerkLimitedMove.h"
#include "support/MoveBound.h"

namespace {

constexpr double Dt = 0.01;

struct Limits {
    double vel, acc, jerk;
};

// Set-points from rest to rest: their distance, the cycles from the first that moved to the last,
// and whether every cycle kept the limits (differences of one cycle, the arm at rest around them).
struct Moved {
    double distance = 0;
    long cycles = 0;
    bool within = true;
};

Moved Judge(std::vector<double> q, const Limits& l) {
    Moved m;
    q.insert(q.begin(), 3, q.front());
    q.insert(q.end(), 3, q.back());
    long first = -1, last = -1;
    double vPrev = 0, aPrev = 0;
    for (std::size_t k = 1; k < q.size(); ++k) {
        const double v = (q[k] - q[k - 1]) / Dt, a = (v - vPrev) / Dt, j = (a - aPrev) / Dt;
        const double slack = 1.0 + 1e-9;
        m.within = m.within && std::fabs(v) <= l.vel * slack && std::fabs(a) <= l.acc * slack &&
                   std::fabs(j) <= l.jerk * slack;
        if (q[k] != q[k - 1]) {
            if (first < 0) first = static_cast<long>(k);
            last = static_cast<long>(k);
        }
        vPrev = v;
        aPrev = a;
    }
    m.distance = q.back() - q.front();
    m.cycles = first < 0 ? 0 : last - first + 1;
    return m;
}

// The discrete bang-bang: jerk at +-jerk for `rise` cycles, the acceleration held `hold` cycles, the
// velocity held `cruise` cycles, mirrored to rest. The fastest set-points for their distance.
std::vector<double> BangBang(double jerk, int rise, int hold, int cruise) {
    std::vector<int> sign;
    auto phase = [&](int s, int n) { sign.insert(sign.end(), static_cast<std::size_t>(n), s); };
    phase(1, rise), phase(0, hold), phase(-1, rise), phase(0, cruise), phase(-1, rise), phase(0, hold), phase(1, rise);
    std::vector<double> q{0.0};
    double a = 0, v = 0;
    for (int s : sign) {
        a += s * jerk * Dt;
        v += a * Dt;
        q.push_back(q.back() + v * Dt);
    }
    return q;
}

const Limits Arms[] = {{90, 500, 2000}, {120, 500, 2000}, {30, 200, 5000}, {250, 1000, 3000}, {5, 50, 400}};

TEST(MoveBound, TheFastestSetPointsWithinTheLimitsNeverBeatIt) {
    for (const Limits& l : Arms) {
        SCOPED_TRACE(::testing::Message() << "limits " << l.vel << " " << l.acc << " " << l.jerk);
        long closest = 1000000;
        for (double share : {1.0, 0.97, 0.8, 0.55}) {
            for (int rise = 1; rise <= 30; ++rise) {
                for (int hold = 0; hold <= 40; hold += 3) {
                    for (int cruise = 0; cruise <= 60; cruise += 7) {
                        const Moved m = Judge(BangBang(l.jerk * share, rise, hold, cruise), l);
                        if (!m.within) continue;
                        const long bound = MoveBound::RestToRestCycles(m.distance, l.vel, l.acc, l.jerk, Dt);
                        ASSERT_GE(m.cycles, bound) << "rise " << rise << " hold " << hold << " cruise " << cruise
                                                   << " share " << share << " distance " << m.distance;
                        closest = std::min(closest, m.cycles - bound);
                    }
                }
            }
        }
        // A bound far below what the limits allow would say nothing.
        EXPECT_LE(closest, 2);
    }
}

TEST(MoveBound, SampledSevenPhaseMovesAndRandomSlowerOnesNeverBeatIt) {
    std::mt19937 random(89);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Limits& l : Arms) {
        for (int n = 0; n < 400; ++n) {
            const double distance = std::pow(10.0, -2.0 + 4.5 * unit(random));
            // Within the limits, or slower: each limit at a random share, the start at a random offset.
            const double vel = l.vel * (unit(random) < 0.5 ? 1.0 : 0.2 + 0.8 * unit(random));
            const double acc = l.acc * (unit(random) < 0.5 ? 1.0 : 0.2 + 0.8 * unit(random));
            const double jerk = l.jerk * (unit(random) < 0.5 ? 1.0 : 0.2 + 0.8 * unit(random));
            const DataTypes::JerkLimitedMove move(distance, vel, acc, jerk);
            const double offset = unit(random) * Dt;
            std::vector<double> q{0.0};
            for (double t = Dt - offset; t < move.Duration() + Dt; t += Dt) q.push_back(move.At(t));
            const Moved m = Judge(q, l);
            ASSERT_TRUE(m.within) << distance;
            EXPECT_GE(m.cycles, MoveBound::RestToRestCycles(distance, l.vel, l.acc, l.jerk, Dt)) << distance;
        }
    }
}

TEST(MoveBound, SeveralJointsAreBoundByTheSlowestAlone) {
    const double distance[3] = {5, 0, 40};
    const double vel[3] = {120, 90, 90}, acc[3] = {500, 500, 500}, jerk[3] = {2000, 2000, 2000};
    EXPECT_EQ(MoveBound::RestToRestCycles(3, distance, vel, acc, jerk, Dt),
              MoveBound::RestToRestCycles(40, 90, 500, 2000, Dt));
    EXPECT_EQ(MoveBound::RestToRestCycles(0.0, 90, 500, 2000, Dt), 0);
    EXPECT_EQ(MoveBound::RestToRestCycles(-40, 90, 500, 2000, Dt), MoveBound::RestToRestCycles(40, 90, 500, 2000, Dt));
}

}  // namespace
