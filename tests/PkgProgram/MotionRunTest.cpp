// Programs of joint, linear and relative motions planned by the joint path
// generator and sampled cycle by cycle.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "PkgProgram/MotionTestSupport.h"
#include "PkgProgram/PathGenerator.h"
#include "support/LogCapture.h"

namespace {

using IPOTest::Events;
using IPOTest::WriteProgram;
using MotionTest::Joints;
using MotionTest::Robot;

// Builds one Joint command line with six joint targets in degrees, the velPercent and smooth
// values, a fixed acc of 50 and the abort condition text. The result is cut to fit the 512-byte
// buffer if it were longer.
std::string JointLine(int nr, const float* a, float vel, float smooth, const std::string& abort = "false") {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Joint Nr=\"%d\" a1=\"%g\" a2=\"%g\" a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\" velPercent=\"%g\" "
                  "acc=\"50\" smooth=\"%g\" AbortCondition=\"%s\"/>\n",
                  nr, a[0], a[1], a[2], a[3], a[4], a[5], vel, smooth, abort.c_str());
    return text;
}

// Checks the joints one at a time, so a failure names the joint, counting from 1.
void ExpectJointsNear(const float* actual, const float* expected, int count, float tolerance) {
    for (int i = 0; i < count; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "joint " << i + 1;
}

// Each test gets its own scratch root to write program files in, and a log capture that the log
// checks read.
class MotionRun : public ::testing::Test {
protected:
    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
};

TEST_F(MotionRun, JointProgramReachesEveryTargetThatEndsWithoutSmoothing) {
    const float a[6] = {30, -20, 40, 10, -30, 60};
    const float b[6] = {-10, 15, 5, -20, 25, -40};
    const float c[6] = {0, 0, 0, 0, 0, 0};
    // The output between the first two motions marks a point at which the move to a has ended.
    // Because that move has smooth 0, the set-point must stand exactly at a when DOut1 turns on.
    WriteProgram(root, "joints.xml",
                 JointLine(1, a, 80, 0) + "<Output Nr=\"2\" Channel=\"DOut1\" State=\"true\"/>\n" +
                     JointLine(3, b, 50, 0) + JointLine(4, c, 100, 0));
    Robot robot;
    ASSERT_TRUE(robot.LoadAndStart("joints.xml"));
    // DOut1 is index 0 of digitalOutputs.
    ASSERT_TRUE(robot.CycleUntil([&]() { return robot.state.digitalOutputs[0]; }));
    ExpectJointsNear(robot.state.jointSetPoint, a, 6, 0.001f);
    // currentCommand is an index into the program's commands. Index 3 is the fourth line, the move
    // to c, so the move to b (Nr 3, index 2) has ended unsmoothed.
    ASSERT_TRUE(robot.CycleUntil([&]() { return robot.ipo.currentCommand == 3; }));
    ExpectJointsNear(robot.state.jointSetPoint, b, 6, 0.001f);
    // RunToStop cycles until replay stops, and returns false after 200000 cycles.
    ASSERT_TRUE(robot.RunToStop());
    ExpectJointsNear(robot.state.jointSetPoint, c, 6, 0.001f);
    EXPECT_TRUE(log.Has("IPO: Program done"));
}

// Corner smoothing and the limiting passes: sampled set-points stay inside the
// joints' velocity and, measured over the slicing period, acceleration limits.
TEST_F(MotionRun, SmoothedCornersStayInsideVelocityAndAccelerationLimits) {
    const float p1[6] = {60, 30, -40, 0, 0, 0};
    const float p2[6] = {-30, 60, 20, 30, 0, 0};
    const float p3[6] = {20, -20, 50, 0, 40, 0};
    const float home[6] = {0, 0, 0, 0, 0, 0};
    // The three corners are smoothed with 10, and only the last move has smooth 0, so the program
    // still ends exactly at home.
    WriteProgram(root, "corners.xml",
                 JointLine(1, p1, 100, 10) + JointLine(2, p2, 100, 10) + JointLine(3, p3, 100, 10) +
                     JointLine(4, home, 100, 0));
    Robot robot;
    ASSERT_TRUE(robot.LoadAndStart("corners.xml"));
    ASSERT_TRUE(robot.RunToStop());
    ExpectJointsNear(robot.state.jointSetPoint, home, 6, 0.001f);

    // The trace gets one set-point only in cycles in which a path was being sampled.
    const std::vector<Joints>& t = robot.trace;
    ASSERT_GT(t.size(), 100u);
    // With CycleMs of 10, dt is 0.01 s.
    const double dt = MotionTest::CycleMs / 1000.0;
    double peakVel = 0.0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::size_t i = 0; i < 6; ++i) {
            // A step of 0.9 deg in one cycle gives 90 deg/s, which is joint 1's MaxVel. Up to 1 %
            // over the limit is allowed.
            const double v = std::fabs(t[k][i] - t[k - 1][i]) / dt;
            peakVel = std::max(peakVel, v);
            EXPECT_LE(v, MotionTest::MaxVel[i] * 1.01) << "joint " << i + 1 << " at " << k;
        }
    }
    // Acceleration of the three limited axes over one slicing period (50 ms = 5 cycles);
    // the commands ask for 50 % of 500 deg/s^2.
    const std::size_t w = 5;
    // The span is 5 × 0.01 = 0.05 s.
    const double span = w * dt;
    double peakAcc = 0.0;
    // The loop starts at 2w so that k - 2w is still inside the trace.
    for (std::size_t k = 2 * w; k < t.size(); ++k) {
        for (std::size_t i = 0; i < 3; ++i) {
            const double v1 = (t[k][i] - t[k - w][i]) / span;
            const double v0 = (t[k - w][i] - t[k - 2 * w][i]) / span;
            // This is the change between two 50 ms velocities over 50 ms. The bound is 250
            // deg/s^2, which is acc 50 % of MaxAcc 500, with 25 % room, so at most 312.5.
            const double acc = std::fabs(v1 - v0) / span;
            peakAcc = std::max(peakAcc, acc);
            EXPECT_LE(acc, 250.0 * 1.25) << "joint " << i + 1 << " at " << k;
        }
    }
    // The motion did use the room it had.
    EXPECT_GT(peakVel, 60.0);
    // These lower bounds keep the limit checks from passing on a motion that hardly moves.
    EXPECT_GT(peakAcc, 100.0);
}

TEST_F(MotionRun, SmoothingCutsTheCornerButTheLastTargetIsExact) {
    const float p1[6] = {40, 0, 0, 0, 0, 0};
    const float p2[6] = {40, 40, 0, 0, 0, 0};
    // Only the first move is smoothed, so the path rounds the corner and ends exactly at p2.
    WriteProgram(root, "corner.xml", JointLine(1, p1, 100, 10) + JointLine(2, p2, 100, 0));
    Robot robot;
    ASSERT_TRUE(robot.LoadAndStart("corner.xml"));
    ASSERT_TRUE(robot.RunToStop());
    ExpectJointsNear(robot.state.jointSetPoint, p2, 6, 0.001f);
    // Cut: no set-point passes through the corner (40, 0).
    float closest = 1e9f;
    // The distance is measured in the plane of joints 1 and 2. Every other joint is 0 in both
    // targets, so it adds nothing.
    for (const Joints& j : robot.trace) closest = std::min(closest, std::hypot(j[0] - 40.0f, j[1] - 0.0f));
    EXPECT_GT(closest, 2.0f);
}

TEST_F(MotionRun, AbortConditionEndsTheMotionEarly) {
    const float far[6] = {90, 0, 0, 0, 0, 0};
    // The Store sets halt to 0 before the motion. The slow move to 90 deg (20 % velocity) stops
    // when "halt = 1" holds, and the Output after it shows that the program went on.
    WriteProgram(root, "abort.xml",
                 "<Store Nr=\"1\" Type=\"number\" Name=\"halt\" Value=\"0\"/>\n" +
                     JointLine(2, far, 20, 0, "halt = 1") + "<Output Nr=\"3\" Channel=\"DOut2\" State=\"true\"/>\n");
    Robot robot;
    ASSERT_TRUE(robot.LoadAndStart("abort.xml"));
    // Joint 1 is past 10 deg, so the motion is well under way before the condition is set.
    ASSERT_TRUE(robot.CycleUntil([&]() { return robot.state.jointSetPoint[0] > 10.0f; }));
    // The variable is changed from outside the program while the motion plays.
    robot.memory.SetVariableSingle("halt", 1.0, false);
    ASSERT_TRUE(robot.RunToStop());
    // DOut2 is index 1. It can only be set if the program went on past the aborted motion.
    EXPECT_TRUE(robot.state.digitalOutputs[1]);
    // The arm ends between 10 and 30 deg, far short of the 90 deg target.
    EXPECT_LT(robot.state.jointSetPoint[0], 30.0f);
    EXPECT_GT(robot.state.jointSetPoint[0], 10.0f);
}

TEST_F(MotionRun, PlanningErrorStopsTheProgramWithEvent13AndTheGeneratorText) {
    // The target is read from the variable Nowhere, which the program never stores, so planning
    // the first path fails.
    WriteProgram(root, "missing.xml",
                 "<Joint Nr=\"1\" Source=\"variable\" VariableName=\"Nowhere\" velPercent=\"50\" "
                 "AbortCondition=\"false\"/>\n");
    Robot robot;
    ASSERT_TRUE(robot.LoadAndStart("missing.xml"));
    // This first Take discards the events from loading and starting, so the loop below counts only
    // the run's events.
    Events::Take();
    ASSERT_TRUE(robot.RunToStop());
    // The generator's text names the variable in lower case, although the file writes Nowhere.
    const std::string text = "PG: Error in ComputePath (1): Command: Could not find variable \"nowhere\"!";
    // One event, from the stop, naming the command as it stands in the file.
    int stopEvents = 0;
    for (const IPOTest::Event& e : Events::Take()) {
        if (e.type == HXPEventError) {
            // The event text is the generator's text followed by the command's Nr, its line and
            // the file name.
            EXPECT_EQ(e.text, text + " (Nr. 1, line 3 of missing.xml)");
            ++stopEvents;
        }
    }
    EXPECT_EQ(stopEvents, 1);
    EXPECT_TRUE(log.HasError(text));
    // After the stop, the stop reason is PATHGEN_ERROR and no command is current (-1).
    EXPECT_EQ(robot.ipo.lastStopReason.load(), IPO::PATHGEN_ERROR);
    EXPECT_EQ(robot.ipo.currentCommand.load(), -1);
}

TEST_F(MotionRun, PauseAndResumeMidMotionContinueTheSamePath) {
    const float p1[6] = {50, -30, 20, 0, 0, 0};
    const float p2[6] = {-20, 10, 40, 0, 0, 0};
    // Both commands run at 60 % and the first is smoothed, so the pause can fall on a corner. The
    // reference run plays the same program without a pause.
    WriteProgram(root, "pause.xml", JointLine(1, p1, 60, 10) + JointLine(2, p2, 60, 0));
    Robot reference;
    ASSERT_TRUE(reference.LoadAndStart("pause.xml"));
    ASSERT_TRUE(reference.RunToStop());

    Robot paused;
    ASSERT_TRUE(paused.LoadAndStart("pause.xml"));
    // The pause comes after the 60th sampled set-point.
    ASSERT_TRUE(paused.CycleUntil([&]() { return paused.trace.size() == 60; }));
    paused.ipo.Pause(IPO::USER);
    // The arm brakes along the path, then holds.
    std::vector<Joints> got = paused.trace;
    // Forcing k == 0 runs at least one cycle even if braking is not yet reported right after
    // Pause. The braking set-points are collected into got by hand, whether or not Cycle puts them
    // into trace.
    for (int k = 0; k < 500 && (k == 0 || paused.ipo.IsBraking()); ++k) {
        paused.Cycle();
        got.push_back(paused.Current());
    }
    ASSERT_FALSE(paused.ipo.IsBraking());
    const Joints held = paused.Current();
    for (int i = 0; i < 30; ++i) paused.Cycle();
    // Thirty more cycles leave the held pose unchanged.
    EXPECT_EQ(paused.Current(), held);
    paused.ipo.Start();
    ASSERT_TRUE(paused.RunToStop());
    // Everything in trace after the first 60 entries, including the resumed path, is added to got.
    got.insert(got.end(), paused.trace.begin() + 60, paused.trace.end());

    // Every set-point lies on the path the run without a pause took, and the run ends where it does.
    const std::vector<Joints>& want = reference.trace;
    ASSERT_GT(want.size(), 1u);
    // For each set-point, this finds its smallest distance to any segment between consecutive
    // reference set-points.
    for (std::size_t k = 0; k < got.size(); ++k) {
        float nearest = 1e9f;
        for (std::size_t w = 1; w < want.size(); ++w) {
            // Distance from the segment between two reference set-points.
            float along = 0.0f, length = 0.0f;
            for (std::size_t i = 0; i < 6; ++i) {
                along += (got[k][i] - want[w - 1][i]) * (want[w][i] - want[w - 1][i]);
                length += (want[w][i] - want[w - 1][i]) * (want[w][i] - want[w - 1][i]);
            }
            // u is the projection onto the segment, clamped to [0, 1]. With along = 2 and length =
            // 4, u is 0.5, the midpoint. A zero-length segment, from two equal set-points, falls
            // back to its start point.
            const float u = length > 0.0f ? std::min(1.0f, std::max(0.0f, along / length)) : 0.0f;
            float d = 0.0f;
            for (std::size_t i = 0; i < 6; ++i) {
                const float e = got[k][i] - (want[w - 1][i] + u * (want[w][i] - want[w - 1][i]));
                d += e * e;
            }
            nearest = std::min(nearest, std::sqrt(d));
        }
        // The allowed distance is 0.01 deg in the six-joint space.
        ASSERT_LT(nearest, 0.01f) << "set-point " << k;
    }
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(got.back()[i], want.back()[i], 1e-4f);
}

TEST_F(MotionRun, OverrideScalesThePathTime) {
    const float p[6] = {30, 0, 0, 0, 0, 0};
    WriteProgram(root, "override.xml", JointLine(1, p, 100, 0));
    // Each call runs a fresh robot at the given override until replay stops, at most 100000
    // cycles. It returns the number of sampled set-points. It loops itself because RunToStop
    // always cycles at 100 %.
    auto cycles = [&](float override) {
        Robot robot;
        EXPECT_TRUE(robot.LoadAndStart("override.xml"));
        int n = 0;
        while (robot.ipo.IsReplayRunning() && n < 100000) {
            robot.Cycle(override);
            ++n;
        }
        ExpectJointsNear(robot.state.jointSetPoint, p, 6, 0.001f);
        return robot.trace.size();
    };
    const std::size_t full = cycles(100.0f);
    const std::size_t half = cycles(50.0f);
    // Halving the override doubles the path time. For example, 100 samples at 100 % should be 200
    // at 50 %, within 4.
    EXPECT_NEAR(static_cast<double>(half), 2.0 * static_cast<double>(full), 4.0);
}

TEST_F(MotionRun, JointOffsetsShiftTheTargets) {
    const float p[6] = {10, 20, 30, 0, 0, 0};
    WriteProgram(root, "offset.xml", JointLine(1, p, 100, 0));
    Robot robot;
    // Only the first three of the 15 offsets are non-zero. Added to the targets they give 10+5,
    // 20-5 and 30+1.
    float offsets[15] = {5, -5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The offsets are set before loading and starting, so the first planned path already uses
    // them.
    robot.ipo.OffsetSet(offsets);
    ASSERT_TRUE(robot.LoadAndStart("offset.xml"));
    ASSERT_TRUE(robot.RunToStop());
    const float expected[6] = {15, 15, 31, 0, 0, 0};
    ExpectJointsNear(robot.state.jointSetPoint, expected, 6, 0.001f);
}

TEST_F(MotionRun, LinearMotionKeepsTheToolOnAStraightLine) {
    // Passing true gives the interpreter the fixture's kinematic model, which the Linear command
    // is planned through.
    Robot robot(true);
    // Start from a pose away from singularities, then move 100 mm along x and y.
    const float start[9] = {0, 30, 30, 0, 30, 0, 0, 0, 0};
    // The start pose is written into all nine set-points, including the three extra axes, which
    // are 0.
    for (int i = 0; i < 9; ++i) robot.state.jointSetPoint[i] = start[i];
    // A second model from the same fixture turns joints into tool poses for the test's own checks.
    std::unique_ptr<RobotKinematic> model = MotionTest::Kinematic();
    model->SetJoints(start, false);
    DataTypes::RobotState pose;
    model->GetPosition(&pose);
    // UpdateABC fills A, B and C from the pose. The command takes them as its orientation, so only
    // the position changes.
    pose.UpdateABC();
    const DataTypes::Vector3 from = pose.pose.GetTranslation();
    // The target is 100 mm, 50 mm and -30 mm away from the start along x, y and z.
    const DataTypes::Vector3 to = from + DataTypes::Vector3(100.0f, 50.0f, -30.0f);
    char line[512];
    std::snprintf(line, sizeof(line),
                  "<Linear Nr=\"1\" x=\"%f\" y=\"%f\" z=\"%f\" a=\"%f\" b=\"%f\" c=\"%f\" vel=\"100\" "
                  "AbortCondition=\"false\"/>\n",
                  to.x, to.y, to.z, pose.A, pose.B, pose.C);
    WriteProgram(root, "line.xml", line);
    ASSERT_TRUE(robot.LoadAndStart("line.xml"));
    ASSERT_TRUE(robot.RunToStop());
    ASSERT_GT(robot.trace.size(), 20u);
    // This is the unit direction of the line.
    const DataTypes::Vector3 dir = (to - from).Normalized();
    for (const Joints& j : robot.trace) {
        model->SetJoints(j.data(), false);
        model->GetPosition(&pose);
        const DataTypes::Vector3 off = pose.pose.GetTranslation() - from;
        // Removing the projection onto dir leaves the part of the offset that lies across the
        // line. It must stay under 0.5 mm.
        const DataTypes::Vector3 across = off - dir * DataTypes::Vector3::Dot(off, dir);
        EXPECT_LT(across.Magnitude(), 0.5f);
    }
    model->SetJoints(robot.state.jointSetPoint, false);
    model->GetPosition(&pose);
    // The final pose must be within 0.05 mm of the target.
    EXPECT_LT((pose.pose.GetTranslation() - to).Magnitude(), 0.05f);
}

TEST_F(MotionRun, RelativeMotionsInJointBaseAndToolFrames) {
    Robot robot(true);
    const float start[9] = {10, 30, 30, 0, 30, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i) robot.state.jointSetPoint[i] = start[i];
    // The joint move adds 5 to a1 and -10 to a3. CARTBASE moves 40 mm along base z, and the tool
    // move goes 25 mm along the tool's own z.
    WriteProgram(root, "relative.xml",
                 "<Relative Nr=\"1\" MoType=\"joint\" a1=\"5\" a3=\"-10\" velPercent=\"50\" smooth=\"0\" AbortCondition=\"false\"/>\n"
                 "<Relative Nr=\"2\" MoType=\"CARTBASE\" z=\"40\" vel=\"80\" smooth=\"0\" AbortCondition=\"false\"/>\n"
                 "<Relative Nr=\"3\" MoType=\"tool\" z=\"25\" vel=\"80\" smooth=\"0\" AbortCondition=\"false\"/>\n");
    std::unique_ptr<RobotKinematic> model = MotionTest::Kinematic();
    // Sets the joints in the test's model and returns the tool pose they give.
    auto poseOf = [&](const float* joints) {
        model->SetJoints(joints, false);
        DataTypes::RobotState s;
        model->GetPosition(&s);
        return s;
    };
    ASSERT_TRUE(robot.LoadAndStart("relative.xml"));
    // Index 1 is current, so the joint move has ended: a1 is 10+5 = 15 and a3 is 30-10 = 20.
    ASSERT_TRUE(robot.CycleUntil([&]() { return robot.ipo.currentCommand == 1; }));
    EXPECT_NEAR(robot.state.jointSetPoint[0], 15.0f, 0.001f);
    EXPECT_NEAR(robot.state.jointSetPoint[2], 20.0f, 0.001f);
    const DataTypes::RobotState a = poseOf(robot.state.jointSetPoint);
    ASSERT_TRUE(robot.CycleUntil([&]() { return robot.ipo.currentCommand == 2; }));
    const DataTypes::RobotState b = poseOf(robot.state.jointSetPoint);
    // A base-frame move along z alone changes only the z of the translation, by 40 mm.
    const DataTypes::Vector3 baseMove = b.pose.GetTranslation() - a.pose.GetTranslation();
    EXPECT_NEAR(baseMove.x, 0.0f, 0.05f);
    EXPECT_NEAR(baseMove.y, 0.0f, 0.05f);
    EXPECT_NEAR(baseMove.z, 40.0f, 0.05f);
    ASSERT_TRUE(robot.RunToStop());
    const DataTypes::RobotState c = poseOf(robot.state.jointSetPoint);
    const DataTypes::Vector3 toolMove = c.pose.GetTranslation() - b.pose.GetTranslation();
    // Column 2 of the pose is the tool's z axis in base coordinates. It is taken at b, before the
    // tool move.
    const DataTypes::Vector3 toolZ = b.pose.GetColumnVector(2);
    // A projection of 25 on tool z, together with a length of 25, shows the move lies along tool z
    // alone.
    EXPECT_NEAR(DataTypes::Vector3::Dot(toolMove, toolZ), 25.0f, 0.05f);
    EXPECT_NEAR(toolMove.Magnitude(), 25.0f, 0.05f);
    // Orientation unchanged.
    EXPECT_TRUE(c.pose.GetColumnVector(2).x - toolZ.x < 1e-3f);
}

}  // namespace
