#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "datatypes/JerkLimitedMove.h"

using DataTypes::JerkLimitedMove;

namespace {

struct MoveCase {
    const char* name;
    double distance, maxVel, maxAcc, maxJerk;
    double duration;  // worked out by hand
};

// A 90 deg/s joint with 500 deg/s2 and 2000 deg/s3 (the six-axis sample's first joint).
const MoveCase kCases[] = {
    // Jerk only, four phases of (5 / (2 * 2000))^(1/3) s each.
    {"FiveDegreesJerkOnly", 5, 90, 500, 2000, 4 * std::cbrt(5.0 / 4000)},
    // 90 deg/s is reached without reaching 500 deg/s2: 2 * sqrt(90 / 2000) s up, a cruise, as long down.
    {"FortyDegreesShortCruise", 40, 90, 500, 2000,
     4 * std::sqrt(90.0 / 2000) + (40 - 4 * std::sqrt(90.0 / 2000) * 90 / 2) / 90},
    // A fast joint: 0.25 s of jerk, 0.15 s at 500, 0.25 s of jerk back up to 200 deg/s, then cruise.
    {"LongMoveReachingEveryLimit", 300, 200, 500, 2000, 2 * 0.65 + (300 - 0.65 * 200) / 200},
    // 500 deg/s2 reached but not 200 deg/s: the peak found between.
    {"AccelerationReachedNoCruise", 100, 200, 500, 2000, -1},
    {"NoDistance", 0, 90, 500, 2000, 0},
};

class JerkLimitedMoveCases : public ::testing::TestWithParam<MoveCase> {};

TEST_P(JerkLimitedMoveCases, TakesTheShortestTimeAndKeepsEveryLimit) {
    const MoveCase& c = GetParam();
    const JerkLimitedMove move(c.distance, c.maxVel, c.maxAcc, c.maxJerk);
    if (c.duration >= 0) {
        EXPECT_NEAR(move.Duration(), c.duration, 1e-6);
    }
    EXPECT_DOUBLE_EQ(move.At(0), 0.0);
    EXPECT_NEAR(move.At(move.Duration()), c.distance, 1e-9);
    EXPECT_NEAR(move.At(move.Duration() + 1), c.distance, 1e-9);
    // Finite differences at 0.5 ms: speed, acceleration and jerk within the limits, never backwards.
    const double h = 0.0005;
    double peakAcc = 0;
    for (double t = -3 * h; t <= move.Duration() + 3 * h; t += h) {
        const double p0 = move.At(t), p1 = move.At(t + h), p2 = move.At(t + 2 * h), p3 = move.At(t + 3 * h);
        EXPECT_GE(p1 - p0, -1e-12) << t;
        EXPECT_LE((p1 - p0) / h, c.maxVel * (1 + 1e-9)) << t;
        const double acc = (p2 - 2 * p1 + p0) / (h * h);
        peakAcc = std::max(peakAcc, std::fabs(acc));
        EXPECT_LE(std::fabs(acc), c.maxAcc * 1.001) << t;
        EXPECT_LE(std::fabs(p3 - 3 * p2 + 3 * p1 - p0) / (h * h * h), c.maxJerk * 1.001) << t;
    }
    // No slower than it must be: the acceleration limit is reached where the move is long enough.
    if (c.name == std::string("LongMoveReachingEveryLimit") || c.name == std::string("AccelerationReachedNoCruise")) {
        EXPECT_GT(peakAcc, c.maxAcc * 0.99);
    }
}

INSTANTIATE_TEST_SUITE_P(Moves, JerkLimitedMoveCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST(JerkLimitedMove, ALimitOfZeroOrNotANumberGivesNoMove) {
    for (double bad : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(JerkLimitedMove(10, bad, 500, 2000).Duration(), 0.0);
        EXPECT_EQ(JerkLimitedMove(10, 90, bad, 2000).Duration(), 0.0);
        EXPECT_EQ(JerkLimitedMove(10, 90, 500, bad).Duration(), 0.0);
    }
}

}  // namespace
