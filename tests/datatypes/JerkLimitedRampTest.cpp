#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "datatypes/JerkLimitedRamp.h"

using DataTypes::JerkLimitedRamp;

namespace {

struct RampCase {
    const char* name;
    double v0, a0, v1, maxAcc, maxJerk;
    double minDuration;  // the shortest change the limits allow, worked out by hand; < 0: not checked
};

// A 90 deg/s joint with 500 deg/s2 and 2500 deg/s3 (the six-axis sample's first joint), and a 1 m/s axis.
const RampCase kCases[] = {
    // From rest: 0.2 s of jerk, 0.18 s at 500, 0.2 s of jerk back.
    {"RestToFull", 0, 0, 180, 500, 2500, 0.2 + 0.16 + 0.2},
    {"FullToRest", 180, 0, 0, 500, 2500, 0.2 + 0.16 + 0.2},
    // 20 deg/s never reaches 500 deg/s2: triangular, 2 * sqrt(20 / 2500).
    {"SmallChangeTriangular", 10, 0, 30, 500, 2500, 2 * std::sqrt(20.0 / 2500)},
    {"TinyChange", 90, 0, 90.001, 500, 2500, 2 * std::sqrt(0.001 / 2500)},
    {"NoChange", 45, 0, 45, 500, 2500, 0},
    // Braking while still accelerating: a0 points away from the target.
    {"AccelerationAwayFromTarget", 90, 300, 0, 500, 2500, -1},
    // Braking already under way: a0 points toward the target.
    {"AccelerationTowardTarget", 90, -300, 0, 500, 2500, -1},
    // Above the limit (a limit lowered while moving): back to it at the jerk limit.
    {"AccelerationOverLimitToward", 0, 800, 200, 500, 2500, -1},
    {"AccelerationOverLimitAway", 100, 800, 0, 500, 2500, -1},
    {"AccelerationFarBelowLimit", 100, -800, 200, 500, 2500, -1},
    // Only the acceleration has to go: the speed the jerk-down reaches is the target.
    {"OnlyAccelerationToZero", 100, 200, 100 + 200.0 * 200 / (2 * 2500), 500, 2500, 200.0 / 2500},
    {"MetresPerSecond", 1.0, 0, -1.0, 2.0, 20.0, 0.1 + 0.9 + 0.1},
};

// The ramp sampled every dt: speeds, and the accelerations and jerks the drive sees from them.
struct Sampled {
    double maxAcc = 0, maxJerk = 0, firstJerk = 0;
    double endV = 0, endA = 0;
};

Sampled Sample(const JerkLimitedRamp& r, double dt, double a0) {
    std::vector<double> v;
    const int n = static_cast<int>(std::ceil(r.Duration() / dt)) + 3;
    double vv, aa, ss;
    // Two cycles before the ramp at the starting acceleration, as the drive met it.
    r.At(0, vv, aa, ss);
    v.push_back(vv - 2 * a0 * dt);
    v.push_back(vv - a0 * dt);
    for (int k = 0; k <= n; ++k) {
        r.At(k * dt, vv, aa, ss);
        v.push_back(vv);
    }
    Sampled out;
    std::vector<double> acc;
    for (size_t k = 1; k < v.size(); ++k) acc.push_back((v[k] - v[k - 1]) / dt);
    for (size_t k = 1; k < acc.size(); ++k) {
        const double j = (acc[k] - acc[k - 1]) / dt;
        out.maxJerk = std::max(out.maxJerk, std::fabs(j));
        if (k == 1) out.firstJerk = j;
    }
    for (size_t k = 2; k < acc.size(); ++k) out.maxAcc = std::max(out.maxAcc, std::fabs(acc[k]));
    out.endV = vv;
    out.endA = aa;
    return out;
}

}  // namespace

TEST(JerkLimitedRamp, SampledStepsKeepTheLimitsAndEndAtTheTarget) {
    for (const RampCase& c : kCases) {
        const JerkLimitedRamp r(c.v0, c.a0, c.v1, c.maxAcc, c.maxJerk);
        for (double dt : {0.001, 0.002, 0.004, 0.010}) {
            SCOPED_TRACE(std::string(c.name) + " dt " + std::to_string(dt));
            const Sampled s = Sample(r, dt, c.a0);
            EXPECT_NEAR(c.v1, s.endV, 1e-9 * std::max(1.0, std::fabs(c.v1)));
            EXPECT_EQ(0.0, s.endA);
            // An acceleration above the limit at the start only falls.
            EXPECT_LE(s.maxAcc, std::max(c.maxAcc, std::fabs(c.a0)) * (1 + 1e-9));
            EXPECT_LE(s.maxJerk, c.maxJerk * (1 + 1e-6));
        }
        // The continuous profile: acceleration and jerk within the limits at every instant.
        const int n = 2000;
        double lastS = 0;
        for (int k = 0; k <= n; ++k) {
            const double t = r.Duration() * k / n;
            double v, a, s;
            r.At(t, v, a, s);
            EXPECT_LE(std::fabs(a), std::max(c.maxAcc, std::fabs(c.a0)) * (1 + 1e-9)) << c.name << " t " << t;
            EXPECT_LE(std::fabs(r.JerkAt(t)), c.maxJerk) << c.name;
            if (k > 0) {
                // The distance is the integral of the speed (the trapezoid rule's error is at most J h^3 / 12).
                double vPrev, aPrev, sPrev;
                r.At(r.Duration() * (k - 1) / n, vPrev, aPrev, sPrev);
                const double h = r.Duration() / n;
                EXPECT_NEAR(s - sPrev, (v + vPrev) / 2 * h, c.maxJerk * h * h * h / 12 * 1.01 + 1e-9 * (1 + std::fabs(v)) * h)
                    << c.name;
            }
            lastS = s;
        }
        EXPECT_NEAR(r.Distance(), lastS, 1e-12 * (1 + std::fabs(lastS))) << c.name;
        if (c.minDuration >= 0) {
            EXPECT_NEAR(c.minDuration, r.Duration(), 1e-9) << c.name;
        }
    }
}

TEST(JerkLimitedRamp, StartsFromTheAccelerationBeingPlayed) {
    // Braking from 90 deg/s while accelerating at 300 deg/s2: the acceleration is first brought down at
    // the jerk limit, never stepped, and the speed rises a little before it falls.
    const JerkLimitedRamp away(90, 300, 0, 500, 2500);
    EXPECT_DOUBLE_EQ(-2500, away.JerkAt(0));
    double v, a, s;
    away.At(0.12, v, a, s);
    EXPECT_NEAR(0.0, a, 1e-9);
    EXPECT_NEAR(90 + 300 * 0.12 / 2, v, 1e-9);
    // Already braking at 300 deg/s2: the braking goes on from there, shorter than from rest.
    const JerkLimitedRamp toward(90, -300, 0, 500, 2500);
    const JerkLimitedRamp still(90, 0, 0, 500, 2500);
    EXPECT_LT(toward.Duration(), still.Duration());
    EXPECT_LT(toward.Distance(), still.Distance());
    EXPECT_LT(still.Distance(), away.Distance());
    // Over the limit: the acceleration falls at the jerk limit to the limit and stays there.
    const JerkLimitedRamp over(0, 800, 200, 500, 2500);
    EXPECT_DOUBLE_EQ(-2500, over.JerkAt(0));
    over.At(300.0 / 2500 + 0.01, v, a, s);
    EXPECT_NEAR(500, a, 1e-9);
}

TEST(JerkLimitedRamp, StoppingDistanceIsTheShortestTheLimitsAllow) {
    // From 180 deg/s at 500 deg/s2 and 2500 deg/s3 the profile is symmetric: v * T / 2 with
    // T = v / A + A / J.
    const double v = 180, A = 500, J = 2500;
    EXPECT_NEAR(v * (v / A + A / J) / 2, JerkLimitedRamp::StopDistance(v, 0, A, J), 1e-9);
    EXPECT_NEAR(-v * (v / A + A / J) / 2, JerkLimitedRamp::StopDistance(-v, 0, A, J), 1e-9);
    // Triangular (500 deg/s2 is not reached below 100 deg/s): T = 2 sqrt(v / J).
    EXPECT_NEAR(90 * std::sqrt(90 / J), JerkLimitedRamp::StopDistance(90, 0, A, J), 1e-9);
}

TEST(JerkLimitedRamp, StepFollowsThePlannedRamp) {
    // Stepped online one cycle at a time, the ramp is the one planned at the start.
    for (const RampCase& c : kCases) {
        for (double dt : {0.001, 0.004, 0.010}) {
            const JerkLimitedRamp r(c.v0, c.a0, c.v1, c.maxAcc, c.maxJerk);
            double v = c.v0, a = c.a0;
            const int n = static_cast<int>(std::ceil(r.Duration() / dt)) + 2;
            for (int k = 1; k <= n; ++k) {
                JerkLimitedRamp::Step(v, a, c.v1, c.maxAcc, c.maxJerk, dt);
                double pv, pa, ps;
                r.At(k * dt, pv, pa, ps);
                ASSERT_NEAR(pv, v, 1e-7 * (1 + std::fabs(pv))) << c.name << " dt " << dt << " step " << k;
                ASSERT_NEAR(pa, a, 1e-5 * (1 + std::fabs(pa))) << c.name << " dt " << dt << " step " << k;
            }
            EXPECT_EQ(c.v1, v) << c.name;
            EXPECT_EQ(0.0, a) << c.name;
        }
    }
}

TEST(JerkLimitedRamp, LimitsOfZeroOrNotANumberStepAtOnce) {
    for (double bad : {0.0, -1.0, std::nan("")}) {
        const JerkLimitedRamp r(10, 5, 20, bad, 100);
        EXPECT_EQ(0.0, r.Duration());
        double v, a, s;
        r.At(0.5, v, a, s);
        EXPECT_EQ(20.0, v);
        EXPECT_EQ(0.0, a);
        const JerkLimitedRamp j(10, 5, 20, 100, bad);
        EXPECT_EQ(0.0, j.Duration());
    }
}
