// The jog ramps: speeds that change by at most one acceleration step per
// cycle, the fast deceleration when every request is zero, pass-through when
// off, and set-up values that could never stop a jog.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <limits>
#include <vector>

#include "controller/JogAccelControlCart.h"
#include "controller/JogAccelControlJoint.h"

namespace {

struct Rates {
    float acceleration[9];
    float fastDeceleration[9];
};

Rates Uniform(float acceleration, float fastDeceleration) {
    Rates r{};
    for (int i = 0; i < 9; ++i) {
        r.acceleration[i] = acceleration;
        r.fastDeceleration[i] = fastDeceleration;
    }
    return r;
}

// Runs the joint ramp on one target for joint `joint` until it settles; returns every output of that joint.
std::vector<double> RampJoint(JogAccelControlJoint& ramp, int joint, double target, int maxCycles = 1000) {
    double targets[9] = {};
    targets[joint] = target;
    double out[9] = {};
    std::vector<double> outputs;
    for (int i = 0; i < maxCycles; ++i) {
        ramp.SetTargetVel(targets, out);
        outputs.push_back(out[joint]);
        if (out[joint] == target) break;
    }
    return outputs;
}

TEST(JogAccelControlJoint, InactivePassesTargetsThroughInTheSameCall) {
    JogAccelControlJoint ramp;
    const Rates r = Uniform(45.0f, 180.0f);
    ramp.Init(false, 10, r.acceleration, r.fastDeceleration);
    const double targets[9] = {10, -20, 0, 100, -100, 0.5, 0, 0, 3};
    double out[9];
    ramp.SetTargetVel(targets, out);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], targets[i]) << i;
    // Nothing was remembered: switched on, it starts from standstill.
    ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
    ramp.SetTargetVel(targets, out);
    EXPECT_NEAR(out[0], 0.45, 1e-12);
}

TEST(JogAccelControlJoint, RampsUpByOneStepPerCycleAndEndsExactlyOnTheTarget) {
    for (double target : {10.0, -10.0}) {
        JogAccelControlJoint ramp;
        const Rates r = Uniform(45.0f, 180.0f);
        ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
        const std::vector<double> outputs = RampJoint(ramp, 2, target);
        ASSERT_EQ(outputs.size(), 23u) << "0.45 per cycle: 22 steps to 9.9, then 10";
        for (std::size_t i = 0; i + 1 < outputs.size(); ++i)
            EXPECT_NEAR(std::fabs(outputs[i]), 0.45 * static_cast<double>(i + 1), 1e-9) << i;
        EXPECT_EQ(outputs.back(), target);
        for (double v : outputs) EXPECT_LE(std::fabs(v), 10.0);
    }
}

TEST(JogAccelControlJoint, LettingGoOfEveryKeyUsesTheFastDeceleration) {
    JogAccelControlJoint ramp;
    Rates r = Uniform(45.0f, 180.0f);
    r.fastDeceleration[1] = 360.0f;
    ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
    const double moving[9] = {10, 10, 0, 0, 0, 0, 0, 0, 0};
    double out[9];
    for (int i = 0; i < 30; ++i) ramp.SetTargetVel(moving, out);
    ASSERT_EQ(out[0], 10.0);

    const double none[9] = {};
    ramp.SetTargetVel(none, out);
    EXPECT_NEAR(out[0], 10.0 - 1.8, 1e-9);
    EXPECT_NEAR(out[1], 10.0 - 3.6, 1e-9) << "each joint its own deceleration";
    const std::vector<double> rest = RampJoint(ramp, 0, 0.0);
    EXPECT_EQ(rest.size(), 5u) << "8.2 at 1.8 per cycle";
    EXPECT_EQ(rest.back(), 0.0);
}

TEST(JogAccelControlJoint, OneRequestAnywhereKeepsTheNormalAccelerationForEveryJoint) {
    JogAccelControlJoint ramp;
    const Rates r = Uniform(45.0f, 180.0f);
    ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
    double targets[9] = {10, 0, 0, 0, 0, 0, 0, 0, 0};
    double out[9];
    for (int i = 0; i < 30; ++i) ramp.SetTargetVel(targets, out);
    targets[0] = 0.0;
    targets[8] = -0.001;  // the smallest request on the last joint
    ramp.SetTargetVel(targets, out);
    EXPECT_NEAR(out[0], 10.0 - 0.45, 1e-9);
    EXPECT_EQ(out[8], -0.001) << "within one step: no overshoot";
}

// Slowing to a lower target with the fast deceleration (the manual mode's limit came while the joint
// ran) on the joints flagged only; the others keep their normal rate.
TEST(JogAccelControlJoint, FlaggedJointsChangeSpeedWithTheirFastDeceleration) {
    JogAccelControlJoint ramp;
    const Rates r = Uniform(45.0f, 180.0f);
    ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
    double targets[9] = {10, 10, 0, 0, 0, 0, 0, 0, 0};
    double out[9];
    for (int i = 0; i < 30; ++i) ramp.SetTargetVel(targets, out);
    targets[0] = 4.0;
    targets[1] = 4.0;
    const bool fast[9] = {true, false};
    ramp.SetTargetVel(targets, out, nullptr, nullptr, nullptr, fast);
    EXPECT_NEAR(out[0], 10.0 - 1.8, 1e-9);
    EXPECT_NEAR(out[1], 10.0 - 0.45, 1e-9);
}

TEST(JogAccelControlJoint, ResetStartsTheNextCallFromStandstill) {
    JogAccelControlJoint ramp;
    const Rates r = Uniform(45.0f, 180.0f);
    ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
    RampJoint(ramp, 4, 10.0);
    ramp.Reset();
    const double targets[9] = {0, 0, 0, 0, -10, 0, 0, 0, 0};
    double out[9];
    ramp.SetTargetVel(targets, out);
    EXPECT_NEAR(out[4], -0.45, 1e-12);
}

// A jog ramp set steeper than the joint may take (a rail of 200 mm/s2 under the robot file's
// 360 fast deceleration) is held to the joint's limit, with the ramp on or off; a joint
// without a limit keeps the ramp's own rates.
TEST(JogAccelControlJoint, EveryRateIsHeldToTheJointsOwnAccelerationLimit) {
    const Rates r = Uniform(90.0f, 360.0f);
    double limit[9] = {};
    limit[6] = 200.0;  // the rail
    limit[0] = 500.0;  // above both rates
    for (bool active : {true, false}) {
        JogAccelControlJoint ramp;
        ramp.Init(active, 10, r.acceleration, r.fastDeceleration);
        double targets[9] = {};
        targets[0] = targets[6] = 100.0;
        targets[1] = 100.0;  // no limit
        double out[9] = {};
        ramp.SetTargetVel(targets, out, limit);
        EXPECT_NEAR(out[6], active ? 0.9 : 2.0, 1e-9) << "active " << active;
        EXPECT_NEAR(out[0], active ? 0.9 : 5.0, 1e-9) << "active " << active;
        EXPECT_EQ(out[1], active ? 0.9 : 100.0) << "active " << active;
        for (int i = 0; i < 200; ++i) ramp.SetTargetVel(targets, out, limit);
        ASSERT_EQ(out[6], 100.0);
        const double none[9] = {};
        ramp.SetTargetVel(none, out, limit);
        EXPECT_NEAR(out[6], 98.0, 1e-9) << "let go: 2 a cycle, not 3.6; active " << active;
        EXPECT_NEAR(out[0], active ? 96.4 : 95.0, 1e-9) << "active " << active;
    }
}

// With a jerk limit the ramp's acceleration builds up and falls off within it: on a start, a
// reversal and a release, from one cycle to the next the speed changes by at most the rate's step
// and that change by at most the jerk's; each ends exactly on its target and at rest.
TEST(JogAccelControlJoint, WithAJerkLimitEveryRampKeepsItOnStartReversalAndRelease) {
    const Rates r = Uniform(90.0f, 360.0f);
    double limit[9];
    double jerk[9];
    for (int i = 0; i < 9; ++i) {
        limit[i] = 500.0;
        jerk[i] = 2000.0;
    }
    JogAccelControlJoint ramp;
    ramp.Init(true, 10, r.acceleration, r.fastDeceleration);
    const double dt = 0.01;
    struct Phase {
        const char* name;
        double target;
        double rate;
    };
    const Phase phases[] = {{"start", 90.0, 90.0}, {"reversal", -45.0, 90.0}, {"release", 0.0, 360.0}};
    double out[9] = {};
    double previous = 0.0;
    double previousStep = 0.0;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        double targets[9] = {};
        targets[2] = phase.target;
        int cycles = 0;
        for (; cycles < 2000 && !(out[2] == phase.target && ramp.GetCurrentAcceleration(2) == 0.0); ++cycles) {
            double travelled[9] = {};
            ramp.SetTargetVel(targets, out, limit, jerk, travelled);
            // The distance of the cycle lies between its first and last speed's.
            EXPECT_GE(travelled[2], std::min(previous, out[2]) * dt - 1e-12) << "cycle " << cycles;
            EXPECT_LE(travelled[2], std::max(previous, out[2]) * dt + 1e-12) << "cycle " << cycles;
            const double step = out[2] - previous;
            ASSERT_LE(std::fabs(step), phase.rate * dt * (1.0 + 1e-9)) << "cycle " << cycles;
            ASSERT_LE(std::fabs(step - previousStep), jerk[2] * dt * dt * (1.0 + 1e-6) + 1e-12)
                << "cycle " << cycles;
            previous = out[2];
            previousStep = step;
        }
        EXPECT_EQ(out[2], phase.target);
        EXPECT_GT(cycles, 5);
        // Held at the target, a whole cycle's distance.
        double travelled[9] = {};
        ramp.SetTargetVel(targets, out, limit, jerk, travelled);
        EXPECT_NEAR(travelled[2], phase.target * dt, 1e-12);
    }
    EXPECT_TRUE(ramp.AtRest());
}

TEST(JogAccelControlJoint, RatesThatCouldNeverStopAJogKeepTheirPreviousValue) {
    JogAccelControlJoint ramp;
    Rates r = Uniform(100.0f, 400.0f);
    ramp.Init(true, 20, r.acceleration, r.fastDeceleration);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    r.acceleration[0] = 0.0f;
    r.acceleration[1] = -50.0f;
    r.acceleration[2] = nan;
    r.acceleration[3] = 60.0f;
    r.fastDeceleration[0] = 0.0f;
    r.fastDeceleration[1] = -1.0f;
    r.fastDeceleration[2] = inf;
    r.fastDeceleration[3] = 240.0f;
    ramp.Init(true, 0, r.acceleration, r.fastDeceleration);
    EXPECT_DOUBLE_EQ(ramp.GetCycleSeconds(), 0.02) << "a cycle of 0 ms keeps the previous one";
    for (int j = 0; j < 3; ++j) {
        EXPECT_DOUBLE_EQ(ramp.GetAcceleration(j), 100.0) << j;
        EXPECT_DOUBLE_EQ(ramp.GetFastDeceleration(j), 400.0) << j;
    }
    EXPECT_DOUBLE_EQ(ramp.GetAcceleration(3), 60.0);
    EXPECT_DOUBLE_EQ(ramp.GetFastDeceleration(3), 240.0);

    // A jog on joint 1 still stops once let go.
    RampJoint(ramp, 1, 50.0);
    EXPECT_EQ(RampJoint(ramp, 1, 0.0).back(), 0.0);
}

TEST(JogAccelControlCart, InactivePassesBothSpeedsThrough) {
    JogAccelControlCart ramp;
    ramp.Init(false, 10, 500, 1500, 45, 180);
    double linear = 0, orientation = 0;
    ramp.SetTargetVel(250.0, -30.0, &linear, &orientation);
    EXPECT_EQ(linear, 250.0);
    EXPECT_EQ(orientation, -30.0);
}

TEST(JogAccelControlCart, BothSpeedsRampWithTheirOwnRatesAndNeverOvershoot) {
    JogAccelControlCart ramp;
    ramp.Init(true, 10, 500, 1500, 45, 180);
    double linear = 0, orientation = 0;
    ramp.SetTargetVel(100.0, 1.0, &linear, &orientation);
    EXPECT_NEAR(linear, 5.0, 1e-12);
    EXPECT_NEAR(orientation, 0.45, 1e-12);
    ramp.SetTargetVel(100.0, 1.0, &linear, &orientation);
    EXPECT_NEAR(linear, 10.0, 1e-12);
    EXPECT_NEAR(orientation, 0.9, 1e-12) << "not 1.35";
    ramp.SetTargetVel(100.0, 1.0, &linear, &orientation);
    EXPECT_EQ(orientation, 1.0);
    for (int i = 0; i < 30; ++i) ramp.SetTargetVel(100.0, 1.0, &linear, &orientation);
    EXPECT_EQ(linear, 100.0);

    // Only the orientation request left: the linear speed slows with the normal rate.
    ramp.SetTargetVel(0.0, 1.0, &linear, &orientation);
    EXPECT_NEAR(linear, 95.0, 1e-9);
    // Both zero: fast rates.
    ramp.SetTargetVel(0.0, 0.0, &linear, &orientation);
    EXPECT_NEAR(linear, 80.0, 1e-9);
    EXPECT_EQ(orientation, 0.0) << "1.8 per cycle reaches 0 at once";

    ramp.Reset();
    ramp.SetTargetVel(-100.0, 0.0, &linear, &orientation);
    EXPECT_NEAR(linear, -5.0, 1e-12);
    ramp.SetTargetVel(-100.0, 0.0, nullptr, nullptr);  // results not wanted
}

// The velocity vectors: a reversal passes through rest one acceleration step a cycle, and
// letting go slows along the last direction with the fast rate.
TEST(JogAccelControlCart, VelocityVectorsTurnThroughRestAndSlowAlongTheirDirection) {
    using DataTypes::Vector3;
    JogAccelControlCart ramp;
    ramp.Init(true, 10, 500, 1500, 45, 180);
    Vector3 linear, angular;
    for (int i = 0; i < 40; ++i) ramp.SetTargetVelocity(Vector3(0, 200, 0), Vector3(), linear, angular);
    EXPECT_FLOAT_EQ(linear.y, 200.0f);
    Vector3 before = linear;
    for (int i = 0; i < 80; ++i) {
        ramp.SetTargetVelocity(Vector3(0, -200, 0), Vector3(), linear, angular);
        EXPECT_LE((linear - before).Magnitude(), 5.0f + 1e-3f) << "cycle " << i;
        before = linear;
    }
    EXPECT_FLOAT_EQ(linear.y, -200.0f);
    // Let go: along -Y only, 15 mm/s less each cycle, then the last 5 mm/s.
    for (int i = 0; i < 13; ++i) {
        ramp.SetTargetVelocity(Vector3(), Vector3(), linear, angular);
        EXPECT_FLOAT_EQ(linear.x, 0.0f);
        EXPECT_NEAR(linear.y, -200.0f + 15.0f * (i + 1), 1e-3f);
    }
    ramp.SetTargetVelocity(Vector3(), Vector3(), linear, angular);
    EXPECT_EQ(linear.Magnitude(), 0.0f);
    // A turn of the direction is ramped as a vector too.
    for (int i = 0; i < 20; ++i) ramp.SetTargetVelocity(Vector3(), Vector3(0, 0, 30), linear, angular);
    before = angular;
    ramp.SetTargetVelocity(Vector3(), Vector3(30, 0, 0), linear, angular);
    EXPECT_NEAR((angular - before).Magnitude(), 0.45f, 1e-4f);
}

// With a jerk ratio the vector ramps build up and take off their acceleration too: start,
// reversal, let-go and turn each keep the rate and the jerk (rate x ratio) per cycle, and end
// at the target at rest. A braking handed over with a deceleration above the rate (a jog taken
// up again after an edge's braking) takes it back without running the jog backwards.
TEST(JogAccelControlCart, WithAJerkRatioEveryChangeKeepsTheAccelerationAndTheJerk) {
    using DataTypes::Vector3;
    const double dt = 0.01;
    const double ratio = 4.0;
    struct Phase {
        const char* name;
        Vector3 linear;
        Vector3 angular;
        double linearRate;
        double angularRate;
    };
    const Phase phases[] = {
        {"start", Vector3(0, 200, 0), Vector3(), 500, 45},
        {"reversal", Vector3(0, -200, 0), Vector3(), 500, 45},
        {"turn", Vector3(200, 0, 0), Vector3(0, 0, 30), 500, 45},
        {"let go", Vector3(), Vector3(), 1500, 180},
    };
    JogAccelControlCart ramp;
    ramp.Init(true, 10, 500, 1500, 45, 180);
    ramp.SetJerkRatio(ratio);
    Vector3 linear, angular, lastLinear, lastAngular, lastLinearAcc, lastAngularAcc;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        int cycles = 0;
        for (; cycles < 500 && !((linear - phase.linear).Magnitude() < 1e-3f &&
                                 (angular - phase.angular).Magnitude() < 1e-4f && ramp.AtRest() == (phase.linear.Magnitude() == 0.0f));
             ++cycles) {
            ramp.SetTargetVelocity(phase.linear, phase.angular, linear, angular);
            const Vector3 linearAcc = (linear - lastLinear) * (1.0 / dt);
            const Vector3 angularAcc = (angular - lastAngular) * (1.0 / dt);
            // The turn's acceleration across the new line falls off beside the one along it.
            const double allowance = std::string(phase.name) == "turn" ? std::sqrt(2.0) : 1.0;
            EXPECT_LE(linearAcc.Magnitude(), phase.linearRate * 1.001) << "cycle " << cycles;
            EXPECT_LE(angularAcc.Magnitude(), phase.angularRate * 1.001) << "cycle " << cycles;
            EXPECT_LE((linearAcc - lastLinearAcc).Magnitude() / dt, allowance * ratio * phase.linearRate * 1.01)
                << "cycle " << cycles;
            EXPECT_LE((angularAcc - lastAngularAcc).Magnitude() / dt, allowance * ratio * phase.angularRate * 1.01)
                << "cycle " << cycles;
            lastLinear = linear;
            lastAngular = angular;
            lastLinearAcc = linearAcc;
            lastAngularAcc = angularAcc;
        }
        EXPECT_LT(cycles, 500);
        EXPECT_GT(cycles, 10);
    }
    EXPECT_TRUE(ramp.AtRest());
    // 200 mm/s from rest: 0.4 s at 500 mm/s2 and 0.25 s to build the acceleration up and take it off.
    ramp.Reset();
    int cycles = 0;
    while (cycles < 500 && linear.y < 199.99f) {
        ramp.SetTargetVelocity(Vector3(0, 200, 0), Vector3(), linear, angular);
        ++cycles;
    }
    EXPECT_EQ(cycles, 65);

    ramp.SetCurrentVelocity(Vector3(0, 50, 0), Vector3(), Vector3(0, -1400, 0), Vector3());
    double slowest = 50.0;
    for (int i = 0; i < 100; ++i) {
        ramp.SetTargetVelocity(Vector3(0, 200, 0), Vector3(), linear, angular);
        slowest = std::min(slowest, static_cast<double>(linear.y));
    }
    EXPECT_GT(slowest, 0.0) << "the jog ran backwards";
    EXPECT_FLOAT_EQ(linear.y, 200.0f);
}

TEST(JogAccelControlCart, UnusableRatesKeepThePreviousOnes) {
    JogAccelControlCart ramp;
    ramp.Init(true, 10, 500, 1500, 45, 180);
    ramp.Init(true, -5, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 90.0);
    EXPECT_DOUBLE_EQ(ramp.GetCycleSeconds(), 0.01);
    EXPECT_DOUBLE_EQ(ramp.GetLinearAcceleration(), 500.0);
    EXPECT_DOUBLE_EQ(ramp.GetLinearFastDeceleration(), 1500.0);
    EXPECT_DOUBLE_EQ(ramp.GetOrientationAcceleration(), 45.0);
    EXPECT_DOUBLE_EQ(ramp.GetOrientationFastDeceleration(), 90.0);
}

}  // namespace
