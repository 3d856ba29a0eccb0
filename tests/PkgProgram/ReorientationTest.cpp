// A linear move that only turns the tool at a fixed point (screwing, gluing a
// corner, showing a part to a camera) runs under both generators.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "PkgProgram/CartesianTestSupport.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/MotionTestSupport.h"
#include "datatypes/Vector3.h"
#include "support/LogCapture.h"

namespace {

using DataTypes::Vector3;

// One Linear line of the program file. Velocity and acceleration are fixed at 100, `abc` gives a,
// b, c in that order, and `smooth` is the line's blending value.
std::string Pose(int nr, const Vector3& p, const Vector3& abc, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Linear Nr=\"%d\" x=\"%g\" y=\"%g\" z=\"%g\" a=\"%g\" b=\"%g\" c=\"%g\" vel=\"100\" acc=\"100\" "
                  "smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  nr, p.x, p.y, p.z, abc.x, abc.y, abc.z, smooth);
    return text;
}

TEST(Reorientation, ALineThatOnlyTurnsTheToolRunsToItsOrientation) {
    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
    // The fixed point the tool turns about.
    const Vector3 point(500, 50, 350);
    struct Case {
        const char* name;
        float smooth;
    };
    for (int generator : {0, 1}) {
        for (const Case& c : {Case{"stop at the corner", 0.0f}, Case{"blended", 30.0f}}) {
            SCOPED_TRACE(std::string(generator == 1 ? "02Linear " : "01 ") + c.name);
            log.Clear();
            MotionTest::Robot arm(true);
            arm.ipo.InitPathGen(generator, 100.0f, 10.0f, 3);
            arm.ipo.InitJointMaxValues(MotionTest::Vel, MotionTest::Acc, MotionTest::Jerk, 250.0f, 1000.0f, 3000.0f,
                                       90.0, 1000.0, 3000.0);
            const float start[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
            for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = start[i];
            IPOTest::WriteProgram(root, "turn.xml",
                                  Pose(1, point, Vector3(180, 0, 180), c.smooth) +
                                      Pose(2, point, Vector3(150, 10, 170), c.smooth) +
                                      Pose(3, point + Vector3(0, 40, 0), Vector3(150, 10, 170), 0));
            ASSERT_TRUE(arm.LoadAndStart("turn.xml"));
            ASSERT_TRUE(arm.RunToStop());
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            // Both spellings of the error prefix are checked.
            EXPECT_FALSE(log.HasStartingWith("PathGen ERROR"));
            EXPECT_TRUE(log.Has("IPO: Program done"));
            auto model = MotionTest::Kinematic();
            const DataTypes::RobotState end = CartesianTest::PoseOf(*model, arm.Current().data());
            EXPECT_LT((end.pose.GetTranslation() - (point + Vector3(0, 40, 0))).Magnitude(), 0.05f);
        }
    }
}

}  // namespace

namespace {

// The six-axis sample's arm with its own limits.
struct SampleArm : MotionTest::Robot {
    explicit SampleArm(int generator) {
        // The same jerk limit of 2000 for all nine axes; velocity and acceleration limits come
        // from MaxVel and MaxAcc.
        const float jerk[9] = {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000};
        ipo.InitPathGen(generator, 100.0f, 10.0f, 3);
        ipo.InitJointMaxValues(MotionTest::MaxVel, MotionTest::MaxAcc, jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0,
                               3000.0);
        ipo.SetKinematic(MotionTest::KinematicOfFile(std::string(KORVELLA_SAMPLES_DIR) +
                                                     "/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml")
                             .release());
        // The start joints. The Joint line at the head of the program then moves the arm to the
        // posture the turns start from.
        const float home[9] = {0, 0, 90, 0, 90, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) state.jointSetPoint[i] = home[i];
    }
};

}  // namespace

// Two lines in a row that only turn the tool, blended into each other: the program runs to its end
// in about the time it takes unblended (the blend between them once crawled for a minute and a half),
// every joint within its acceleration limit, cycle by cycle.
TEST(Reorientation, TwoBlendedTurnsInPlaceRunToTheirEnd) {
    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
    const Vector3 point(500, 0, 380);
    const std::string joint =
        "<Joint Nr=\"1\" a1=\"0\" a2=\"10\" a3=\"80\" a4=\"0\" a5=\"90\" a6=\"0\" velPercent=\"50\" acc=\"100\" "
        "smooth=\"0\" AbortCondition=\"false\"/>\n";
    for (int generator : {0, 1}) {
        for (float into : {0.0f, 50.0f}) {
            SCOPED_TRACE(std::string(generator == 1 ? "02Linear" : "01") + ", the line into them smooth " +
                         std::to_string(into));
            log.Clear();
            SampleArm arm(generator);
            IPOTest::WriteProgram(root, "turns.xml",
                                  joint + Pose(2, point, Vector3(180, 0, 180), into) +
                                      Pose(3, point, Vector3(180, 30, 180), 50) +
                                      Pose(4, point, Vector3(180, -30, 180), 0));
            ASSERT_TRUE(arm.LoadAndStart("turns.xml"));
            std::vector<MotionTest::Joints> trace;
            int cycles = 0;
            // The 3000-cycle bound ends a blend that crawls. `cycles` counts only the cycles while
            // the replay still runs, and `trace` keeps each one's joints for the rate check.
            for (; cycles < 3000 && arm.ipo.IsReplayRunning(); ++cycles) {
                arm.Cycle();
                trace.push_back(arm.Current());
            }
            std::cout << "[ figures  ] " << (generator == 1 ? "02Linear" : "01") << " smooth " << into << ": "
                      << cycles << " cycles" << std::endl;
            // Unblended it takes about 410 cycles of 10 ms.
            EXPECT_LT(cycles, 800) << "the program still runs";
            EXPECT_TRUE(log.Has("IPO: Program done"));
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            const MotionTest::JointRates rates = MotionTest::MeasureJointRates(trace);
            // Each robot joint's acceleration from one cycle to the next stays within MaxAcc plus
            // 2 %.
            for (int j = 0; j < 6; ++j) EXPECT_LE(rates.cycleAcc[j], 1.02f * MotionTest::MaxAcc[j]) << "joint " << j + 1;
        }
    }
}
