// A program whose target lies beyond a wall of the virtual box, or whose
// joint target lies beyond a joint limit, is refused before the arm moves,
// and the error a client is sent names the wall; the box and the limits are
// the ones last handed to the interpreter before the path was planned.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PkgProgram/CartesianTestSupport.h"
#include "PkgProgram/MotionTestSupport.h"
#include "datatypes/Vector3.h"
#include "kinematics/RobotKinematic.h"
#include "support/LogCapture.h"

namespace {

using DataTypes::Vector3;
using MotionTest::Joints;

struct Arm : MotionTest::Robot {
    explicit Arm(int generator) : MotionTest::Robot(false, 3) {
        ipo.InitPathGen(generator, 100.0f, 10.0f, 3);
        ipo.InitJointMaxValues(MotionTest::Vel, MotionTest::Acc, MotionTest::Jerk, 250.0f, 1000.0f, 3000.0f, 90.0,
                               1000.0, 3000.0);
        ipo.SetKinematic(MotionTest::Kinematic().release());
        const float start[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) state.jointSetPoint[i] = start[i];
    }
    // The bounds of the interpreter's model with the box set, as a client's change hands them on.
    KinematicBounds Box(const Vector3& low, const Vector3& high) {
        KinematicBounds b = ipo.GetKinematic()->GetBounds();
        b.virtualBoxActive = true;
        b.virtualBoxMin = low;
        b.virtualBoxMax = high;
        return b;
    }
};

std::string LinearTo(const Vector3& p) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Linear Nr=\"1\" x=\"%g\" y=\"%g\" z=\"%g\" a=\"180\" b=\"0\" c=\"180\" vel=\"100\" acc=\"100\" "
                  "smooth=\"0\" AbortCondition=\"false\"/>\n",
                  p.x, p.y, p.z);
    return text;
}

std::string JointTo(float a1) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Joint Nr=\"1\" a1=\"%g\" a2=\"17.8\" a3=\"10.7\" a4=\"0\" a5=\"61.4\" a6=\"0\" velPercent=\"50\" "
                  "acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n",
                  a1);
    return text;
}

class PlanningBounds : public ::testing::Test {
protected:
    // Runs the program to its end: the error events sent and whether any joint moved.
    std::vector<std::string> Run(Arm& arm, const std::string& body, bool& moved) {
        IPOTest::WriteProgram(root, "bounds.xml", body);
        const Joints start = arm.Current();
        IPOTest::Events::Take();
        EXPECT_TRUE(arm.LoadAndStart("bounds.xml"));
        EXPECT_TRUE(arm.RunToStop());
        moved = false;
        for (const Joints& j : arm.trace)
            for (std::size_t i = 0; i < 6; ++i) moved = moved || std::fabs(j[i] - start[i]) > 0.001f;
        std::vector<std::string> errors;
        for (const IPOTest::Event& e : IPOTest::Events::Take())
            if (e.type == HXPEventError) errors.push_back(e.text);
        return errors;
    }

    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
};

// From the start pose (about 550, 0, 450), a line 100 mm along each axis with the box's wall
// 50 mm ahead on that side.
TEST_F(PlanningBounds, ATargetBeyondAWallOfTheBoxIsRefusedWithTheWallsName) {
    struct Wall {
        const char* text;
        Vector3 step;
    };
    const Wall walls[] = {
        {"Virtual box violated in X+", Vector3(100, 0, 0)}, {"Virtual box violated in X-", Vector3(-100, 0, 0)},
        {"Virtual box violated in Y+", Vector3(0, 100, 0)}, {"Virtual box violated in Y-", Vector3(0, -100, 0)},
        {"Virtual box violated in Z+", Vector3(0, 0, 100)}, {"Virtual box violated in Z-", Vector3(0, 0, -100)},
    };
    for (int generator : {0, 1}) {
        for (const Wall& w : walls) {
            SCOPED_TRACE(std::string(generator == 1 ? "02Linear " : "01 ") + w.text);
            Arm arm(generator);
            const Vector3 at = CartesianTest::PoseOf(*arm.ipo.GetKinematic(), arm.state.jointSetPoint).pose.GetTranslation();
            const Vector3 half = w.step * 0.5f;
            Vector3 low(-2000, -2000, -2000), high(2000, 2000, 2000);
            if (half.x > 0) high.x = at.x + half.x;
            if (half.x < 0) low.x = at.x + half.x;
            if (half.y > 0) high.y = at.y + half.y;
            if (half.y < 0) low.y = at.y + half.y;
            if (half.z > 0) high.z = at.z + half.z;
            if (half.z < 0) low.z = at.z + half.z;
            arm.ipo.SetMotionBounds(arm.Box(low, high));
            bool moved = true;
            const std::vector<std::string> errors = Run(arm, LinearTo(at + w.step), moved);
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), std::string("PathGen Error in command 0 (Nr. 1, line 3 of bounds.xml): ") + w.text);
            EXPECT_FALSE(moved);
        }
    }
}

// Bounds handed on after the model was copied: narrowed they refuse, widened they let the move run.
TEST_F(PlanningBounds, TheNextPathIsPlannedAgainstTheBoundsLastHandedOn) {
    for (int generator : {0, 1}) {
        SCOPED_TRACE(generator == 1 ? "02Linear" : "01");
        {
            Arm arm(generator);
            KinematicBounds b = arm.ipo.GetKinematic()->GetBounds();
            b.jointLimits[0][1] = 20.0f;
            arm.ipo.SetMotionBounds(b);
            bool moved = true;
            const std::vector<std::string> errors = Run(arm, JointTo(45), moved);
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), "PathGen Error in command 0 (Nr. 1, line 3 of bounds.xml): Joint Max: A1 45.0, "
                                      "allowed -170.0 to 20.0");
            EXPECT_FALSE(moved);
        }
        {
            Arm arm(generator);
            KinematicBounds b = arm.ipo.GetKinematic()->GetBounds();
            b.jointLimits[0][1] = 20.0f;
            arm.ipo.GetKinematic()->SetBounds(b);
            b.jointLimits[0][1] = 170.0f;
            arm.ipo.SetMotionBounds(b);
            bool moved = false;
            const std::vector<std::string> errors = Run(arm, JointTo(45), moved);
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_NEAR(arm.Current()[0], 45.0f, 0.01f);
        }
    }
}

}  // namespace
