// A linear move that only turns the tool at a fixed point (screwing, gluing a
// corner, showing a part to a camera) runs under both generators.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "PkgProgram/CartesianTestSupport.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/MotionTestSupport.h"
#include "datatypes/Vector3.h"
#include "support/LogCapture.h"

namespace {

using DataTypes::Vector3;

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
            ASSERT_TRUE(arm.RunToStop(std::chrono::seconds(30)));
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            EXPECT_FALSE(log.HasStartingWith("PathGen ERROR"));
            EXPECT_TRUE(log.Has("IPO: Program done"));
            auto model = MotionTest::Kinematic();
            const DataTypes::RobotState end = CartesianTest::PoseOf(*model, arm.Current().data());
            EXPECT_LT((end.pose.GetTranslation() - (point + Vector3(0, 40, 0))).Magnitude(), 0.05f);
        }
    }
}

}  // namespace
