// Changes of speed while the arm moves along a planned path, cycle by cycle
// under both generators: a stop or pause brakes along the path, a resume and
// an override change ramp, a path that fails on its way brakes to a stand
// before the failing point; every joint keeps its acceleration and jerk limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "PkgProgram/CartesianTestSupport.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/MotionTestSupport.h"
#include "datatypes/JerkLimitedRamp.h"
#include "datatypes/Vector3.h"
#include "support/LogCapture.h"

namespace {

using DataTypes::Vector3;
using MotionTest::Acc;
using MotionTest::Jerk;
using MotionTest::Joints;
using MotionTest::Vel;

constexpr double Dt = MotionTest::CycleMs / 1000.0;

const char* GeneratorName(int type) { return type == 1 ? "02Linear" : "01"; }

// The interpreter with the generator of the given type and joint limits that differ per joint.
struct Arm : MotionTest::Robot {
    explicit Arm(int generator, const float* velocities = Vel, IPO::IpoType type = IPO::IpoTypeMain)
        : MotionTest::Robot(false, 3, type) {
        ipo.InitPathGen(generator, 100.0f, 10.0f, 3);
        ipo.InitJointMaxValues(velocities, Acc, Jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0, 3000.0);
        std::unique_ptr<RobotKinematic> model = MotionTest::Kinematic();
        // A rail beside the arm: programs may move the first external axis.
        model->nrOfExternalAxes = 1;
        ipo.SetKinematic(model.release());
        const float start[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) state.jointSetPoint[i] = start[i];
    }
    // One cycle; every set-point is kept, also those sent while the arm brakes.
    void Step(float override = 100.0f) {
        Cycle(override);
        all.push_back(Current());
        if (poseModel) {
            // The TCP of the set-point, as the robot thread keeps it (the velocity-limited mode reads it).
            DataTypes::RobotState tcp;
            poseModel->SetJoints(state.jointSetPoint, false);
            poseModel->GetPosition(&tcp);
            state.pose = tcp.pose;
        }
    }
    std::vector<Joints> all;
    std::unique_ptr<RobotKinematic> poseModel;
};

// Peak per-cycle acceleration and jerk of each joint (the external axes too) over the set-points [from, to).
struct Peaks {
    float acceleration[9] = {};
    float jerk[9] = {};
};

Peaks Measure(const std::vector<Joints>& t, std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1)) {
    Peaks p;
    to = std::min(to, t.size());
    for (std::size_t k = std::max<std::size_t>(from, 2); k < to; ++k) {
        for (std::size_t i = 0; i < 9; ++i) {
            const double a1 = (t[k][i] - 2.0 * t[k - 1][i] + t[k - 2][i]) / (Dt * Dt);
            p.acceleration[i] = std::max(p.acceleration[i], static_cast<float>(std::fabs(a1)));
            if (k < std::max<std::size_t>(from, 3)) continue;
            const double a0 = (t[k - 1][i] - 2.0 * t[k - 2][i] + t[k - 3][i]) / (Dt * Dt);
            p.jerk[i] = std::max(p.jerk[i], static_cast<float>(std::fabs(a1 - a0) / Dt));
        }
    }
    return p;
}

// Joint 1's jerk over the 50 ms up to set-point k (k >= 15), as a drive's judge reads it.
double Joint1JerkOver50Ms(const std::vector<Joints>& t, std::size_t k) {
    constexpr double Span = 5 * Dt;
    return std::fabs(t[k][0] - 3.0 * t[k - 5][0] + 3.0 * t[k - 10][0] - t[k - 15][0]) / (Span * Span * Span);
}

std::string Describe(const Peaks& p) {
    std::string text = "acceleration";
    for (float a : p.acceleration) text += " " + std::to_string(std::lround(a));
    text += " deg/s^2, jerk";
    for (float j : p.jerk) text += " " + std::to_string(std::lround(j));
    return text + " deg/s^3";
}

float Distance(const Joints& a, const Joints& b) {
    float d = 0.0f;
    for (std::size_t i = 0; i < 9; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// `e1`: the first external axis's target.
std::string JointLine(int nr, const float* a, float velPercent, float smooth, float e1 = 0.0f) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Joint Nr=\"%d\" a1=\"%g\" a2=\"%g\" a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\" e1=\"%g\" "
                  "velPercent=\"%g\" acc=\"100\" smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  nr, a[0], a[1], a[2], a[3], a[4], a[5], e1, velPercent, smooth);
    return text;
}

std::string LinearLine(int nr, const Vector3& p, float vel, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Linear Nr=\"%d\" x=\"%g\" y=\"%g\" z=\"%g\" a=\"180\" b=\"0\" c=\"180\" vel=\"%g\" acc=\"100\" "
                  "smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  nr, p.x, p.y, p.z, vel, smooth);
    return text;
}

class SpeedChange : public ::testing::Test {
protected:
    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
};

// Mid-motion at full speed: each operator action, on a joint move and on a Cartesian line, under both
// generators. The acceleration is read from one cycle to the next over the whole run; the jerk,
// where the generator plans it, over the cycles the action changes.
TEST_F(SpeedChange, StopPauseResumeAndOverrideChangesKeepEveryJointWithinItsLimits) {
    const float from[6] = {-40, 20, 10, 0, 60, 0};
    const float to[6] = {40, 20, 10, 30, 60, 40};
    struct Program {
        const char* name;
        std::string body;
    };
    const float near[6] = {-5, 20, 10, 0, 60, 0};
    const float beside[6] = {5, 20, 10, 0, 60, 0};
    const Program programs[] = {
        {"joint move", JointLine(1, from, 100, 0) + JointLine(2, to, 100, 0)},
        // The first external axis travels 600 while the arm turns 10 degrees: the axis sets the pace.
        {"joint move led by an external axis", JointLine(1, near, 100, 0, -300) + JointLine(2, beside, 100, 0, 300)},
        {"line", LinearLine(1, Vector3(450, -150, 350), 250, 0) + LinearLine(2, Vector3(450, 150, 350), 250, 0)},
    };
    struct Action {
        const char* name;
        // Acts on the arm at full speed; returns the cycles it took (the ramp to check).
        std::function<void(Arm&)> act;
        bool stands;  // the arm ends standing where the action left it
    };
    const Action actions[] = {
        {"stop",
         [](Arm& arm) {
             arm.ipo.Stop(IPO::USER);
             // The run state changes at the call; the arm brakes on.
             EXPECT_EQ(arm.ipo.GetRunState(), IPO::RunStateIdle);
             for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
             EXPECT_FALSE(arm.ipo.IsBraking());
         },
         true},
        {"pause and resume",
         [](Arm& arm) {
             arm.ipo.Pause(IPO::USER);
             EXPECT_EQ(arm.ipo.GetRunState(), IPO::RunStatePaused);
             for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
             const Joints held = arm.Current();
             for (int k = 0; k < 20; ++k) arm.Step();
             EXPECT_EQ(arm.Current(), held);
             arm.ipo.Start();
             for (int k = 0; k < 150; ++k) arm.Step();
         },
         false},
        {"override 100 -> 40 -> 100",
         [](Arm& arm) {
             for (int k = 0; k < 80; ++k) arm.Step(40.0f);
             for (int k = 0; k < 80; ++k) arm.Step(100.0f);
         },
         false},
    };
    for (int generator : {0, 1}) {
        for (const Program& program : programs) {
            for (const Action& action : actions) {
                SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + program.name + " " + action.name);
                log.Clear();
                Arm arm(generator);
                IPOTest::WriteProgram(root, "speed.xml", program.body);
                ASSERT_TRUE(arm.LoadAndStart("speed.xml"));
                // Well into the second move, past its speed-up: 40 cycles of motion in it.
                int moving = 0;
                for (int k = 0; k < 3000 && moving < 40; ++k) {
                    arm.Step();
                    if (arm.ipo.currentCommand == 1 && arm.all.size() > 1 &&
                        Distance(arm.all.back(), arm.all[arm.all.size() - 2]) > 0.0f)
                        ++moving;
                }
                ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
                const std::size_t acted = arm.all.size();
                const Joints before = arm.Current();
                action.act(arm);
                for (int k = 0; k < 5000 && arm.ipo.IsReplayRunning(); ++k) arm.Step();
                ASSERT_FALSE(arm.ipo.IsReplayRunning());
                for (int k = 0; k < 3; ++k) arm.Step();
                EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
                const Peaks whole = Measure(arm.all);
                const Peaks ramp = Measure(arm.all, acted - 3, acted + 200);
                std::cout << "[ figures  ] " << GeneratorName(generator) << " " << program.name << ", "
                          << action.name << ": " << Describe(whole) << "; around the action " << Describe(ramp)
                          << "; moved on " << Distance(arm.Current(), before) << " deg" << std::endl;
                // The joint generator plans no jerk: its own path is not held to it. Where the path's
                // own profile changes its acceleration during a ramp, the two add up a little.
                for (std::size_t i = 0; i < 9; ++i) {
                    EXPECT_LE(whole.acceleration[i], 1.02f * Acc[i]) << "joint " << i + 1;
                    // The robot joints' jerk; the external axis's is printed above.
                    if (generator == 1 && i < 6) {
                        EXPECT_LE(ramp.jerk[i], 1.3f * Jerk[i]) << "joint " << i + 1;
                    }
                }
                if (action.stands) {
                    EXPECT_GT(Distance(arm.Current(), before), 0.5f) << "braked along the path";
                }
            }
        }
    }
}

// A line straight through the base axis fails on its way: the arm brakes to a stand before the
// failing point from the speed it plays the path at, within the jerk limit at every override, and
// the failure is reported there (at 95 % the braking's rounded steps once ended short of it).
TEST_F(SpeedChange, TheBrakingBeforeAFailingPointKeepsTheJerkLimitAtEveryOverride) {
    const std::string program =
        LinearLine(1, Vector3(300, 200, 400), 100, 0) + LinearLine(2, Vector3(-300, -200, 400), 250, 0);
    for (int generator : {0, 1}) {
        for (float override : {100.0f, 95.0f, 50.0f}) {
            SCOPED_TRACE(std::string(GeneratorName(generator)) + " override " + std::to_string(override));
            log.Clear();
            Arm arm(generator);
            arm.ipo.SetKinematic(MotionTest::KinematicOfFile(std::string(KORVELLA_SAMPLES_DIR) +
                                                             "/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml")
                                     .release());
            const float home[9] = {0, 0, 90, 0, 90, 0, 0, 0, 0};
            for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = home[i];
            IPOTest::WriteProgram(root, "fails.xml", program);
            ASSERT_TRUE(arm.LoadAndStart("fails.xml"));
            for (int k = 0; k < 5000 && arm.ipo.IsReplayRunning(); ++k) arm.Step(override);
            ASSERT_TRUE(log.HasStartingWith("PathGen Error in command 1 (Nr. 2, line 4 of fails.xml): Center Sing."));
            // The second line, from where its own start has sped up: the braking and what leads to it.
            std::size_t second = 0;
            for (std::size_t k = 1; k < arm.all.size(); ++k)
                if (Distance(arm.all[k], arm.all[k - 1]) < 1e-6f && k + 1 < arm.all.size() &&
                    Distance(arm.all[k + 1], arm.all[k]) > 0.0f)
                    second = k;
            const Peaks whole = Measure(arm.all);
            const Peaks line = Measure(arm.all, second + 60);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " override " << override
                      << ", line through the base axis: " << Describe(whole) << "; second line after its start "
                      << Describe(line) << std::endl;
            // The joint generator plans no jerk: its own path is not held to it.
            for (std::size_t i = 0; i < 6; ++i) {
                EXPECT_LE(whole.acceleration[i], Acc[i]) << "joint " << i + 1;
                if (generator == 1) {
                    EXPECT_LE(line.jerk[i], 1.25f * Jerk[i]) << "joint " << i + 1;
                }
            }
        }
    }
}

// A joint whose velocity limit is large (a linear axis in mm/s) still keeps its acceleration limit.
TEST_F(SpeedChange, ALargeVelocityLimitKeepsTheAccelerationRamp) {
    float velocities[9];
    for (int i = 0; i < 9; ++i) velocities[i] = Vel[i];
    velocities[0] = 4000.0f;
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator, velocities, IPO::IpoTypeDirect);
        float target[9];
        for (int i = 0; i < 9; ++i) target[i] = arm.state.jointSetPoint[i];
        target[0] += 60.0f;
        arm.ipo.MoveJoint(target, 100.0f);
        arm.ipo.Start();
        for (int k = 0; k < 3000 && arm.ipo.IsReplayRunning(); ++k) arm.Step();
        ASSERT_FALSE(arm.ipo.IsReplayRunning());
        EXPECT_NEAR(arm.Current()[0], target[0], 1e-3f);
        const Peaks p = Measure(arm.all);
        std::cout << "[ figures  ] " << GeneratorName(generator) << " joint 1 by 60 deg, its velocity limit 4000: "
                  << arm.all.size() << " cycles, " << Describe(p) << std::endl;
        EXPECT_LE(p.acceleration[0], 1.02f * Acc[0]);
    }
}

}  // namespace

namespace {

// Joint 1 alone from -80 to 80 deg: a long stretch at its full 90 deg/s.
std::string Joint1Sweep() {
    const float from[6] = {-80, 20, 10, 0, 60, 0};
    const float to[6] = {80, 20, 10, 0, 60, 0};
    return JointLine(1, from, 100, 0) + JointLine(2, to, 100, 0);
}

// Runs the arm into the second move until joint 1 passes `a1` (at full speed there).
void RunUntilJoint1Passes(Arm& arm, float a1, float override = 100.0f) {
    for (int k = 0; k < 3000 && !(arm.ipo.currentCommand == 1 && arm.Current()[0] > a1); ++k) arm.Step(override);
    ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
}

// The sweep loaded and started, and run until joint 1 passes `a1` in its second move.
void SweepUntilJoint1Passes(Arm& arm, const TestSupport::ScratchRoot& root, float a1) {
    IPOTest::WriteProgram(root, "sweep.xml", Joint1Sweep());
    ASSERT_TRUE(arm.LoadAndStart("sweep.xml"));
    ASSERT_NO_FATAL_FAILURE(RunUntilJoint1Passes(arm, a1));
}

// Where the sweep was when joint 1 passed: the last set-point's index, joint 1's speed and
// acceleration played there (from the cycles before it).
struct Joint1Passing {
    std::size_t at = 0;
    double v = 0.0;
    double a = 0.0;
};

// The sweep run until joint 1 passes `a1` in its second move, and where it was then; the caller
// checks for a fatal failure.
Joint1Passing SweepToJoint1(Arm& arm, const TestSupport::ScratchRoot& root, float a1) {
    Joint1Passing passing;
    SweepUntilJoint1Passes(arm, root, a1);
    if (::testing::Test::HasFatalFailure()) return passing;
    const std::vector<Joints>& t = arm.all;
    const std::size_t k = t.size() - 1;
    passing.at = k;
    passing.v = (t[k][0] - t[k - 1][0]) / Dt;
    passing.a = (t[k][0] - 2.0 * t[k - 1][0] + t[k - 2][0]) / (Dt * Dt);
    return passing;
}

}  // namespace

// A stop from full speed travels no more than a tenth over the shortest stop joint 1's acceleration
// and jerk limits allow from the speed and acceleration it had (the smooth step it replaced needed
// about a fifth more), under both generators and from each kind of stop.
TEST_F(SpeedChange, AStopTravelsWithinATenthOfTheShortestTheLimitsAllow) {
    struct Stop {
        const char* name;
        std::function<void(IPO&)> act;
    };
    const Stop stops[] = {
        {"stop", [](IPO& ipo) { ipo.Stop(IPO::USER); }},
        {"pause", [](IPO& ipo) { ipo.Pause(IPO::USER); }},
        {"PLC stop", [](IPO& ipo) { ipo.Stop(IPO::PLC); }},
        {"shutdown", [](IPO& ipo) { ipo.Stop(IPO::SHUTDOWN); }},
    };
    for (int generator : {0, 1}) {
        for (const Stop& stop : stops) {
            SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + stop.name);
            Arm arm(generator);
            const auto [at, v, a] = SweepToJoint1(arm, root, -20.0f);
            ASSERT_FALSE(HasFatalFailure());
            stop.act(arm.ipo);
            for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
            ASSERT_FALSE(arm.ipo.IsBraking());
            const double travelled = arm.Current()[0] - arm.all[at][0];
            const double shortest = DataTypes::JerkLimitedRamp::StopDistance(v, a, Acc[0], Jerk[0]);
            const Peaks p = Measure(arm.all, at - 2);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << stop.name << " from " << v
                      << " deg/s: " << travelled << " deg against " << shortest << " deg; " << Describe(p) << std::endl;
            EXPECT_GT(v, 85.0);
            EXPECT_LE(travelled, 1.1 * shortest);
            EXPECT_GE(travelled, shortest * 0.99);
            EXPECT_LE(p.acceleration[0], Acc[0]);
            EXPECT_LE(p.jerk[0], 1.1f * Jerk[0]);
        }
    }
}

namespace {

// Joint 1 from -40 to 40 deg, stopped when it passes `passing`: how far it travelled against the
// shortest stop its limits allow from the speed and acceleration it had, and the peaks of its motion
// from the stop on (the jerk also over 50 ms, as a drive's judge reads it).
struct StopFigures {
    double v = 0.0, acc = 0.0;
    double travelled = 0.0, shortest = 0.0, moveEnds = 0.0;
    double fastest = 0.0;  // joint 1's top speed from the stop on
    Peaks peaks;
    double windowedJerk = 0.0;
};

StopFigures StopJoint1WhenItPasses(const TestSupport::ScratchRoot& root, int generator, float passing) {
    StopFigures f;
    const float a[6] = {-40, 20, 10, 0, 60, 0};
    const float b[6] = {40, 20, 10, 0, 60, 0};
    Arm arm(generator);
    IPOTest::WriteProgram(root, "fro.xml", JointLine(1, a, 100, 0) + JointLine(2, b, 100, 0));
    EXPECT_TRUE(arm.LoadAndStart("fro.xml"));
    RunUntilJoint1Passes(arm, passing);
    if (::testing::Test::HasFatalFailure()) return f;
    const std::vector<Joints>& t = arm.all;
    const std::size_t at = t.size() - 1;
    // Joint 1's speed and acceleration at the last set-point before the stop: the differences of the
    // set-points before it lag half a cycle and a cycle, carried on by their last change.
    auto accAt = [&](std::size_t k) { return (t[k][0] - 2.0 * t[k - 1][0] + t[k - 2][0]) / (Dt * Dt); };
    f.acc = 2.0 * accAt(at) - accAt(at - 1);
    f.v = (t[at][0] - t[at - 1][0]) / Dt + f.acc * Dt / 2.0;
    arm.ipo.Stop(IPO::USER);
    for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
    EXPECT_FALSE(arm.ipo.IsBraking());
    f.travelled = arm.Current()[0] - t[at][0];
    f.shortest = DataTypes::JerkLimitedRamp::StopDistance(f.v, f.acc, Acc[0], Jerk[0]);
    f.moveEnds = b[0] - t[at][0];
    f.peaks = Measure(t, at - 2);
    for (std::size_t k = at + 1; k < t.size(); ++k) {
        f.fastest = std::max(f.fastest, (t[k][0] - t[k - 1][0]) / Dt);
        f.windowedJerk = std::max(f.windowedJerk, Joint1JerkOver50Ms(t, k));
    }
    std::cout << "[ figures  ] " << GeneratorName(generator) << " stop passing " << passing << " deg at " << f.v
              << " deg/s, " << f.acc << " deg/s^2: " << f.travelled << " deg against " << f.shortest
              << " deg (the move ends in " << f.moveEnds << " deg), at most " << f.fastest << " deg/s; "
              << Describe(f.peaks) << ", over 50 ms "
              << f.windowedJerk << " deg/s^3" << std::endl;
    return f;
}

// Joint 1's acceleration limit, and its jerk limit: cycle by cycle under the linear generator, over
// 50 ms under the joint generator, whose own path changes its acceleration in steps.
void ExpectJoint1WithinItsLimits(const StopFigures& f, int generator) {
    EXPECT_LE(f.peaks.acceleration[0], Acc[0]);
    EXPECT_LE(f.windowedJerk, 1.1 * Jerk[0]);
    if (generator == 1) {
        EXPECT_LE(f.peaks.jerk[0], 1.1f * Jerk[0]);
    }
}

}  // namespace

// A stop in any phase of a move brakes at once within the limits: joint 1 stopped while it speeds
// up, at full speed and while it slows down. Where its acceleration no longer rises it travels no
// more than a tenth over the shortest stop its limits allow from the speed and acceleration it had,
// or follows the move's own slow-down to its end. Where the move has just started or its acceleration
// still rises the braking once went on along the move's speed-up to full speed and braked only then
// (twice the shortest, and more): it now stays well below full speed.
TEST_F(SpeedChange, AStopInAnyPhaseOfAMoveBrakesAtOnce) {
    struct Phase {
        const char* name;
        float passing;          // joint 1's position when the stop comes
        bool slowingDown;       // the move's own slow-down may end sooner
        bool distanceHeld;      // travels within a tenth of the shortest (else: stays below full speed)
    };
    const Phase phases[] = {
        {"just started", -39.95f, false, false},
        {"speeding up, its acceleration rising", -38.0f, false, false},
        {"speeding up, its acceleration falling", -35.0f, false, true},
        {"at full speed", -10.0f, false, true},
        {"at full speed, braking into the move's own slow-down", 5.0f, false, true},
        {"slowing down, its deceleration rising", 24.0f, true, true},
        {"slowing down, its deceleration falling", 37.5f, true, true},
    };
    for (int generator : {0, 1}) {
        for (const Phase& phase : phases) {
            SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + phase.name);
            const StopFigures f = StopJoint1WhenItPasses(root, generator, phase.passing);
            ASSERT_FALSE(HasFatalFailure());
            ExpectJoint1WithinItsLimits(f, generator);
            EXPECT_GE(f.travelled, 0.99 * std::min(f.shortest, f.moveEnds));
            if (phase.distanceHeld) {
                EXPECT_LE(f.travelled, phase.slowingDown ? std::max(1.1 * f.shortest, f.moveEnds + 1e-3)
                                                         : 1.1 * f.shortest);
            } else {
                EXPECT_LE(f.fastest, 0.9 * Vel[0]);
            }
        }
    }
}

// A ramp that starts while another plays goes on from the speed and acceleration being played: no
// step of the acceleration and the jerk within the limit, cycle by cycle, under both generators.
TEST_F(SpeedChange, ARampThatInterruptsAnotherKeepsTheJerkLimit) {
    struct Case {
        const char* name;
        std::function<void(Arm&)> act;
    };
    const Case cases[] = {
        {"resume 0.2 s into a pause's braking",
         [](Arm& arm) {
             arm.ipo.Pause(IPO::USER);
             for (int k = 0; k < 20; ++k) arm.Step();
             ASSERT_TRUE(arm.ipo.IsBraking());
             arm.ipo.Start();
             for (int k = 0; k < 60; ++k) arm.Step();
         }},
        {"stop 0.2 s into a resume",
         [](Arm& arm) {
             arm.ipo.Pause(IPO::USER);
             for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
             arm.ipo.Start();
             for (int k = 0; k < 20; ++k) arm.Step();
             arm.ipo.Stop(IPO::USER);
             for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
         }},
        {"override 30, then 100 within 0.12 s",
         [](Arm& arm) {
             for (int k = 0; k < 12; ++k) arm.Step(30.0f);
             for (int k = 0; k < 60; ++k) arm.Step(100.0f);
         }},
        {"override 30, then 60 within 0.05 s",
         [](Arm& arm) {
             for (int k = 0; k < 5; ++k) arm.Step(30.0f);
             for (int k = 0; k < 60; ++k) arm.Step(60.0f);
         }},
    };
    for (int generator : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + c.name);
            Arm arm(generator);
            ASSERT_NO_FATAL_FAILURE(SweepUntilJoint1Passes(arm, root, -60.0f));
            const std::size_t at = arm.all.size();
            c.act(arm);
            // Still in the middle of the move, where its own profile adds nothing.
            ASSERT_LT(arm.Current()[0], 50.0f);
            const Peaks p = Measure(arm.all, at - 2);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << c.name << ": " << Describe(p)
                      << std::endl;
            EXPECT_LE(p.acceleration[0], Acc[0]);
            EXPECT_LE(p.jerk[0], 1.1f * Jerk[0]);
        }
    }
}

// In the velocity-limited (manual) mode the generator plays the path slower than its speed: a stop
// or pause brakes from the speed actually played, and a resume or an override raise ramps to the
// speed the limit lets the path play, never faster than the mode's TCP limit, within every joint's
// acceleration and jerk limits, under either generator.
TEST_F(SpeedChange, TheVelocityLimitedModeBrakesFromTheSpeedPlayed) {
    const float from[6] = {-30, 20, 10, 0, 60, 0};
    const float to[6] = {30, 20, 10, 0, 60, 0};
    struct Program {
        const char* name;
        std::string body;
    };
    const Program programs[] = {
        {"joint move", JointLine(1, from, 100, 0) + JointLine(2, to, 100, 0)},
        {"line", LinearLine(1, Vector3(450, -150, 350), 250, 0) + LinearLine(2, Vector3(450, 150, 350), 250, 0)},
    };
    constexpr double Limit = 100.0;  // mm/s
    const std::unique_ptr<RobotKinematic> model = MotionTest::Kinematic();
    auto tcp = [&](const Joints& j) {
        DataTypes::RobotState s;
        model->SetJoints(j.data(), false);
        model->GetPosition(&s);
        return s.pose.GetTranslation();
    };
    enum Action { Stop, Pause, Resume, OverrideRaise, LimitLifted };
    const char* actionNames[] = {" stop", " pause", " resume after a pause", " override raise",
                                 " limit lifted (automatic mode)"};
    for (int generator : {0, 1}) {
        for (const Program& program : programs) {
            for (Action action : {Stop, Pause, Resume, OverrideRaise, LimitLifted}) {
                SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + program.name + actionNames[action]);
                Arm arm(generator);
                arm.poseModel = MotionTest::Kinematic();
                arm.ipo.SetVelocityLimit(Limit);
                IPOTest::WriteProgram(root, "manual.xml", program.body);
                ASSERT_TRUE(arm.LoadAndStart("manual.xml"));
                // Well into the second move at the mode's speed, or for the override raise at an
                // override that keeps the path below it.
                const float override = action == OverrideRaise ? 10.0f : 100.0f;
                const int cycles = action == OverrideRaise ? 200 : 60;
                // A path plays from its start at the share that keeps the limit, its own speeding up
                // stretched by that share: the stop waits until the tool runs near the limit.
                int moving = 0;
                double speed = 0.0;
                for (int k = 0; k < 20000 && (moving < cycles || (action != OverrideRaise && speed < 0.95 * Limit));
                     ++k) {
                    arm.Step(override);
                    if (arm.ipo.currentCommand != 1 || arm.all.size() < 2) continue;
                    if (Distance(arm.all.back(), arm.all[arm.all.size() - 2]) > 0.0f) ++moving;
                    speed = (tcp(arm.all.back()) - tcp(arm.all[arm.all.size() - 2])).Magnitude() / Dt;
                }
                ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
                const std::size_t at = arm.all.size();
                if (action == OverrideRaise) {
                    for (int k = 0; k < 150; ++k) arm.Step(100.0f);
                    ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
                } else if (action == LimitLifted) {
                    // The share planned along the path for the limit gives way to the path's own speed.
                    arm.ipo.VelocityLimitDisable();
                    for (int k = 0; k < 60 && arm.ipo.currentCommand == 1; ++k) arm.Step();
                } else {
                    if (action == Stop) {
                        arm.ipo.Stop(IPO::USER);
                    } else {
                        arm.ipo.Pause(IPO::USER);
                    }
                    for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
                    ASSERT_FALSE(arm.ipo.IsBraking());
                    if (action == Resume) {
                        arm.ipo.Start();
                        for (int k = 0; k < 100; ++k) arm.Step();
                        ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
                    }
                }
                double before = 0.0, fastest = 0.0;
                for (std::size_t k = at - 10; k < arm.all.size(); ++k) {
                    const double speed = (tcp(arm.all[k]) - tcp(arm.all[k - 1])).Magnitude() / Dt;
                    if (k < at) before = std::max(before, speed);
                    fastest = std::max(fastest, speed);
                }
                const Peaks p = Measure(arm.all, at - 3);
                std::cout << "[ figures  ] manual mode " << GeneratorName(generator) << " " << program.name
                          << actionNames[action] << ": " << before << " mm/s before, at most " << fastest
                          << " mm/s; " << Describe(p) << std::endl;
                if (action != OverrideRaise) {
                    EXPECT_GT(before, 0.9 * Limit);
                }
                if (action == Resume || action == OverrideRaise) {
                    EXPECT_GT(fastest, 0.9 * Limit);
                }
                if (action == LimitLifted) {
                    EXPECT_GT(fastest, 1.5 * Limit);
                } else {
                    EXPECT_LE(fastest, 1.01 * Limit);
                }
                for (std::size_t i = 0; i < 6; ++i) {
                    EXPECT_LE(p.acceleration[i], Acc[i]) << "joint " << i + 1;
                    EXPECT_LE(p.jerk[i], 1.1f * Jerk[i]) << "joint " << i + 1;
                }
            }
        }
    }
}

// Whatever comes in while a stop brakes the arm (a new program loaded and started, a direct move,
// the stopped program started again, a change to the velocity-limited mode) leaves the braking on
// the path it brakes along until the arm stands: the new motion plans from the stand. The cycles
// do not wait for a planning the new motion starts, as the robot thread does not.
TEST_F(SpeedChange, WhatComesInWhileAStopBrakesLeavesTheBrakingToItsStand) {
    const float target[9] = {0, 20, 10, 0, 60, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<void(Arm&)> act;
    };
    const Case cases[] = {
        {"load and start a new program",
         [](Arm& arm) {
             arm.ipo.DeleteAll();
             ASSERT_EQ(arm.ipo.LoadProgramSynchronous("sweep.xml", true), 0);
             arm.ipo.Start();
         }},
        {"a direct move",
         [&target](Arm& arm) {
             arm.ipo.MoveJoint(target, 50.0f);
             arm.ipo.Start();
         }},
        {"the stopped program started again", [](Arm& arm) { arm.ipo.Start(); }},
        {"the velocity-limited mode", [](Arm& arm) { arm.ipo.SetVelocityLimit(100.0); }},
    };
    for (int generator : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + c.name);
            Arm arm(generator);
            const auto [at, v, a] = SweepToJoint1(arm, root, -20.0f);
            ASSERT_FALSE(HasFatalFailure());
            arm.ipo.Stop(IPO::USER);
            for (int k = 0; k < 5; ++k) arm.Step();
            ASSERT_TRUE(arm.ipo.IsBraking());
            c.act(arm);
            // Cycle by cycle as the robot thread runs them, without waiting for a planning.
            for (int k = 0; k < 500 && arm.ipo.IsBraking(); ++k) {
                arm.ipo.GetNextPosition(MotionTest::CycleMs, 100.0f, &arm.state);
                arm.all.push_back(arm.Current());
            }
            ASSERT_FALSE(arm.ipo.IsBraking());
            const std::size_t stood = arm.all.size();
            // Then the new motion, if any, for a while.
            for (int k = 0; k < 100; ++k) arm.Step();
            const double travelled = arm.all[stood - 1][0] - arm.all[at][0];
            const double shortest = DataTypes::JerkLimitedRamp::StopDistance(v, a, Acc[0], Jerk[0]);
            const Peaks p = Measure(arm.all, at - 2);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << c.name << ": braked " << travelled
                      << " deg against " << shortest << " deg; " << Describe(p) << std::endl;
            EXPECT_GE(travelled, shortest * 0.99);
            for (std::size_t i = 0; i < 9; ++i) {
                EXPECT_LE(p.acceleration[i], 1.02f * Acc[i]) << "joint " << i + 1;
            }
            const Peaks braking = Measure(arm.all, at - 2, stood);
            EXPECT_LE(braking.jerk[0], 1.1f * Jerk[0]);
        }
    }
}

// A change to the velocity-limited mode while the arm runs at full speed ramps the path's speed down
// to what the mode's TCP limit lets it play, within every joint's limits, rather than the limit
// taking the speed down in one cycle; under either generator.
TEST_F(SpeedChange, TheVelocityLimitedModeAskedWhileTheArmRunsIsReachedByARamp) {
    constexpr double Limit = 100.0;  // mm/s
    const std::unique_ptr<RobotKinematic> model = MotionTest::Kinematic();
    auto tcp = [&](const Joints& j) {
        DataTypes::RobotState s;
        model->SetJoints(j.data(), false);
        model->GetPosition(&s);
        return s.pose.GetTranslation();
    };
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        Arm arm(generator);
        arm.poseModel = MotionTest::Kinematic();
        ASSERT_NO_FATAL_FAILURE(SweepUntilJoint1Passes(arm, root, -40.0f));
        const std::size_t at = arm.all.size() - 1;
        arm.ipo.SetVelocityLimit(Limit);
        for (int k = 0; k < 100; ++k) arm.Step();
        ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
        const Peaks p = Measure(arm.all, at - 2);
        double last = 0.0;
        for (std::size_t k = arm.all.size() - 10; k < arm.all.size(); ++k)
            last = std::max(last, (tcp(arm.all[k]) - tcp(arm.all[k - 1])).Magnitude() / Dt);
        std::cout << "[ figures  ] " << GeneratorName(generator) << " limit asked at full speed: " << last
                  << " mm/s after the ramp; " << Describe(p) << std::endl;
        EXPECT_LE(last, 1.01 * Limit);
        EXPECT_GT(last, 0.9 * Limit);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_LE(p.acceleration[i], 1.02f * Acc[i]) << "joint " << i + 1;
            EXPECT_LE(p.jerk[i], 1.1f * Jerk[i]) << "joint " << i + 1;
        }
    }
}

// Joint 1 to and fro at full speed under the linear generator: the override drops to 40 and comes
// back, and a stop follows at many moments, also where the path's own profile speeds the joint up
// or slows it down. Joint 1's jerk read as a drive's judge reads it (the change of its 50-ms
// acceleration over 50 ms) stays at the limit: where the braking met the path's own jerk and
// acceleration it went up to 2280 deg/s^3 against 2000, and where a braking was laid over the
// path's own slowing down at the end of a move, to 2105.
TEST_F(SpeedChange, AStopOrOverrideChangeWhileThePathChangesItsSpeedKeepsTheWindowedJerk) {
    const float a[6] = {-40, 0, 90, 0, 90, 0};
    const float b[6] = {40, 0, 90, 0, 90, 0};
    double worst = 0.0;
    std::string where;
    for (int down : {60, 100, 140}) {
        for (int up = 10; up <= 160; up += 2) {
            Arm arm(1);
            // To and fro long enough that the program never ends before the stop: the wait before a
            // repeat is counted in wall-clock time, which would shift the stop on a slower machine.
            std::string lines;
            for (int n = 1; n <= 8; n += 2) lines += JointLine(n, a, 100, 0) + JointLine(n + 1, b, 100, 0);
            IPOTest::WriteProgram(root, "fro.xml", lines);
            ASSERT_TRUE(arm.LoadAndStart("fro.xml"));
            ASSERT_NO_FATAL_FAILURE(RunUntilJoint1Passes(arm, -10.0f));
            const std::size_t from = arm.all.size();
            for (int k = 0; k < down; ++k) arm.Step(40.0f);
            for (int k = 0; k < up; ++k) arm.Step(100.0f);
            arm.ipo.Stop(IPO::USER);
            for (int k = 0; k < 500 && (k < 2 || arm.ipo.IsBraking()); ++k) arm.Step();
            ASSERT_FALSE(arm.ipo.IsBraking());
            const std::vector<Joints>& t = arm.all;
            for (std::size_t k = from + 15; k < t.size(); ++k) {
                const double jerk = Joint1JerkOver50Ms(t, k);
                if (jerk > worst) {
                    worst = jerk;
                    where = "40 % for " + std::to_string(down) + " cycles, 100 % for " + std::to_string(up) +
                            ", then a stop: cycle " + std::to_string(k - from);
                }
            }
        }
    }
    std::cout << "[ figures  ] joint 1 windowed jerk " << worst << " deg/s^3 (" << where << ")" << std::endl;
    EXPECT_LE(worst, 1.005 * Jerk[0]) << where;
}
