/*
 * Checks that a ProgramMemory given a kinematic model and the robot's state completes each
 * position variable it stores: joints get their pose and A, B, C angles, and a Cartesian pose gets
 * joints solved near the robot's current joint set-point. A pose that cannot be solved leaves an
 * existing variable as it was and creates no new one. SetUp builds the model from the fixture
 * robot file and clones it as a reference for expected values. It then wires the model, the robot
 * state and a change callback into the memory. The callback records each reported name, so the
 * size of `changes` shows which stores were reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tinyxml2.h>
#include <vector>

#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "support/LogCapture.h"
#include "datatypes/RobotState.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"
#include "support/TestSupport.h"

namespace {

using Programs::MemoryPosition;
using Programs::ProgramMemory;

// Resolved through TestSupport::FixturePath in SetUp.
const char* const kRobotFile = "prog-sixaxis-robot.xml";

// The kinematic object for the robot type the configuration file names.
std::unique_ptr<RobotKinematic> KinematicFromRobotFile(const std::string& path) {
    tinyxml2::XMLDocument doc;
    // An unreadable file, a missing Robot or Kinematic element, or a missing Type attribute all
    // yield nullptr, which SetUp's ASSERT_NE turns into a fatal failure.
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return nullptr;
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    const tinyxml2::XMLElement* kinematic = robot ? robot->FirstChildElement("Kinematic") : nullptr;
    const char* type = kinematic ? kinematic->Attribute("Type") : nullptr;
    if (type == nullptr) return nullptr;
    std::unique_ptr<RobotKinematic> kin = KinematicFactory::Create(type);
    // The factory can return null, and then null is returned; Init and the cycle time are only
    // applied to an object it made.
    if (kin) {
        kin->Init("ProgramTestRobot", type, path, -1);
        kin->cycleTimeMs = 4.0;
    }
    return kin;
}

class ProgramMemoryKinematics : public ::testing::Test {
protected:
    void SetUp() override {
        kinematic = KinematicFromRobotFile(TestSupport::FixturePath(kRobotFile));
        ASSERT_NE(kinematic, nullptr);
        // Forward moves this clone's joints, so computing expected values never touches the model
        // the memory solves with.
        reference.reset(kinematic->clone());
        memory.SetKinematic(kinematic.get());
        memory.SetRobotState(&robot);
        // The memory is handed this state; the Cartesian tests overwrite these joints to choose
        // the configuration the solver starts from.
        const float current[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
        for (int i = 0; i < 9; ++i) robot.jointSetPoint[i] = current[i];
        // Each reported change appends the variable's name, so tests compare counts before and
        // after a store.
        memory.SetChangeCallback([this](std::shared_ptr<const MemoryPosition> v) { changes.push_back(v->name); });
    }

    // Pose and angles that the reference model gives for user joints.
    DataTypes::RobotState Forward(const float* joints) {
        // The second argument of SetJoints is false here, as it is for every joint setting in
        // these tests.
        reference->SetJoints(joints, false);
        DataTypes::RobotState s;
        reference->GetPosition(&s);
        // Derives A, B, C from the pose just read, so the expected record has both the matrix and
        // its angles.
        s.UpdateABC();
        // The joints are copied in as well, so one record holds pose, angles and joints to compare
        // against.
        for (int i = 0; i < 9; ++i) s.jointSetPoint[i] = joints[i];
        return s;
    }

    static void ExpectJoints(const float* actual, const float* expected) {
        // All nine entries are checked, so the external axes 6 to 8 must match too, within 0.01.
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(actual[i], expected[i], 0.01) << "joint " << i;
    }

    std::unique_ptr<RobotKinematic> kinematic;
    std::unique_ptr<RobotKinematic> reference;
    DataTypes::RobotState robot;
    ProgramMemory memory;
    std::vector<std::string> changes;
};

TEST_F(ProgramMemoryKinematics, JointsGivenGetTheirPose) {
    const float joints[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
    const DataTypes::RobotState expected = Forward(joints);

    EXPECT_FALSE(memory.SetVariablePosJoint("PJ", 10, 20, 30, 5, 40, 15, 0, 0, 0, true));
    // Stored as "PJ" and read as "pj": the lookup ignores case.
    const MemoryPosition p = memory.GetVariable("pj");
    EXPECT_TRUE(p.position.pose.Equals(expected.pose, 0.01f));
    EXPECT_NEAR(p.position.A, expected.A, 0.01);
    EXPECT_NEAR(p.position.B, expected.B, 0.01);
    EXPECT_NEAR(p.position.C, expected.C, 0.01);
    ExpectJoints(p.position.jointSetPoint, joints);
    // The pose is not the identity default: the completion really ran.
    EXPECT_GT(std::fabs(p.position.pose(0, 3)) + std::fabs(p.position.pose(1, 3)), 100.0f);
    // Creating the variable is reported once.
    ASSERT_EQ(changes.size(), 1u);

    // The same joints again: nothing changed, nothing reported.
    EXPECT_TRUE(memory.SetVariablePosJoint("pj", 10, 20, 30, 5, 40, 15, 0, 0, 0, false));
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(ProgramMemoryKinematics, PoseGivenGetsItsJointsWithTheRotationOfItsAngles) {
    const float joints[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
    const DataTypes::RobotState target = Forward(joints);
    const DataTypes::Vector3 t = target.pose.GetTranslation();

    EXPECT_FALSE(memory.SetVariablePosCart("pc", t.x, t.y, t.z, target.A, target.B, target.C, 0, 0, 0, true));
    const MemoryPosition p = memory.GetVariable("pc");
    ExpectJoints(p.position.jointSetPoint, joints);
    // The expected pose is rebuilt from the given angles with SetRotationABCDeg2, and the
    // tolerance is ten times tighter than in the joint test. The stored rotation must be the one
    // asked for, not one re-derived from the solved joints.
    DataTypes::Matrix44 rotation;
    rotation.SetRotationABCDeg2(target.A, target.B, target.C);
    rotation.SetTranslation(t);
    EXPECT_TRUE(p.position.pose.Equals(rotation, 0.001f));
    ASSERT_EQ(changes.size(), 1u);

    // An existing variable holding another rotation takes the new angles too.
    const float other[9] = {-20, 10, 45, -30, 60, 80, 0, 0, 0};
    const DataTypes::RobotState second = Forward(other);
    const DataTypes::Vector3 t2 = second.pose.GetTranslation();
    // The set-point is moved to `other` first, so the solver starts in that configuration and
    // reaches `other` rather than another solution of the same pose.
    for (int i = 0; i < 9; ++i) robot.jointSetPoint[i] = other[i];
    // Upper case again reaches the same variable, and the change is reported as the second.
    EXPECT_TRUE(memory.SetVariablePosCart("PC", t2.x, t2.y, t2.z, second.A, second.B, second.C, 0, 0, 0, false));
    ExpectJoints(memory.GetVariable("pc").position.jointSetPoint, other);
    EXPECT_EQ(changes.size(), 2u);

    // Repeating it is no change.
    EXPECT_TRUE(memory.SetVariablePosCart("pc", t2.x, t2.y, t2.z, second.A, second.B, second.C, 0, 0, 0, false));
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(ProgramMemoryKinematics, ExternalAxesTravelWithTheCartesianPose) {
    const float joints[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
    const DataTypes::RobotState target = Forward(joints);
    const DataTypes::Vector3 t = target.pose.GetTranslation();
    memory.SetVariablePosCart("pe", t.x, t.y, t.z, target.A, target.B, target.C, 100, -50, 7, true);
    const MemoryPosition p = memory.GetVariable("pe");
    // The last three arguments of SetVariablePosCart go straight into joints 6 to 8.
    EXPECT_NEAR(p.position.jointSetPoint[6], 100.0f, 0.01);
    EXPECT_NEAR(p.position.jointSetPoint[7], -50.0f, 0.01);
    EXPECT_NEAR(p.position.jointSetPoint[8], 7.0f, 0.01);
}

TEST_F(ProgramMemoryKinematics, StoredRecordsAreCompletedOnRequest) {
    const float joints[9] = {-15, 25, 35, 10, 50, -20, 0, 0, 0};
    const DataTypes::RobotState full = Forward(joints);

    DataTypes::RobotState jointsOnly;
    for (int i = 0; i < 9; ++i) jointsOnly.jointSetPoint[i] = joints[i];
    // A record holding only joints, stored with StoreJoints, gets its pose when read.
    memory.SetVariable(MemoryPosition("byjoints", jointsOnly, false), Programs::StoreJoints);
    EXPECT_TRUE(memory.GetVariable("byjoints").position.pose.Equals(full.pose, 0.01f));

    DataTypes::RobotState poseOnly;
    poseOnly.pose = full.pose;
    poseOnly.A = full.A;
    poseOnly.B = full.B;
    poseOnly.C = full.C;
    // The set-point matches `joints`, so solving the pose-only record lands in the same
    // configuration.
    for (int i = 0; i < 9; ++i) robot.jointSetPoint[i] = joints[i];
    memory.SetVariable(MemoryPosition("bypose", poseOnly, false), Programs::StoreCartesian);
    ExpectJoints(memory.GetVariable("bypose").position.jointSetPoint, joints);

    DataTypes::RobotState moved = full;
    // Lowering the pose by 20 mm must move A2 by more than 0.1 deg, which shows SetVariablePos
    // re-solves the joints of an existing variable.
    moved.pose(2, 3) -= 20.0f;
    memory.SetVariablePos("bypose", moved, false, Programs::StoreCartesian);
    EXPECT_GT(std::fabs(memory.GetVariable("bypose").position.jointSetPoint[1] - joints[1]), 0.1f);
}

TEST_F(ProgramMemoryKinematics, UnreachablePoseLeavesTheVariableWhole) {
    const float joints[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
    memory.SetVariablePosJoint("keep", 10, 20, 30, 5, 40, 15, 0, 0, 0, true);
    const MemoryPosition before = memory.GetVariable("keep");
    const size_t reported = changes.size();
    // Captures the log for the error checked after the loop.
    TestSupport::LogCapture log;

    struct Case {
        const char* what;
        double x, y, z;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Three poses the solver must refuse: one far beyond the arm's reach, one close to the
    // vertical axis above the base, and one with a NaN coordinate.
    const Case cases[] = {{"out of reach", 5000, 0, 500}, {"centre singularity", 10, 10, 500}, {"not a number", nan, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refused: the caller learns that the variable did not take the value.
        EXPECT_FALSE(memory.SetVariablePosCart("keep", c.x, c.y, c.z, 0, 90, 0, 0, 0, 0, false));
        const MemoryPosition after = memory.GetVariable("keep");
        ExpectJoints(after.position.jointSetPoint, joints);
        EXPECT_TRUE(after.position.pose.Equals(before.position.pose, 0.0001f));
        EXPECT_FLOAT_EQ(after.position.A, before.position.A);
        EXPECT_EQ(changes.size(), reported);
    }
    // The logged error names the variable that could not be solved.
    EXPECT_TRUE(log.HasErrorContaining("could not compute the joints of keep"));

    // A new variable that cannot be solved is not created at all.
    EXPECT_FALSE(memory.SetVariablePosCart("ghost", 5000, 0, 500, 0, 0, 0, 0, 0, 0, true));
    EXPECT_FALSE(memory.HasVariable("ghost"));
    // Storing a default RobotState as Cartesian is refused in the same way. Neither refusal is
    // reported, so the count stays at `reported`.
    memory.SetVariable(MemoryPosition("ghost", DataTypes::RobotState(), false), Programs::StoreCartesian);
    EXPECT_FALSE(memory.HasVariable("ghost"));
    EXPECT_EQ(changes.size(), reported);
}

TEST_F(ProgramMemoryKinematics, RobotJointsChooseTheArmConfiguration) {
    // The same pose solved from two wrist configurations gives A5 of either sign.
    const float flippedWrist[9] = {10, 20, 30, 5, -40, 15, 0, 0, 0};
    const DataTypes::RobotState target = Forward(flippedWrist);
    const DataTypes::Vector3 t = target.pose.GetTranslation();

    // Starting from the wrist with negative A5, the same pose is solved with A5 negative.
    for (int i = 0; i < 9; ++i) robot.jointSetPoint[i] = flippedWrist[i];
    memory.SetVariablePosCart("w", t.x, t.y, t.z, target.A, target.B, target.C, 0, 0, 0, true);
    EXPECT_LT(memory.GetVariable("w").position.jointSetPoint[4], 0.0f);

    // Only A5's sign changes in the set-point, and that alone makes the solver pick the positive
    // solution.
    robot.jointSetPoint[4] = 40.0f;
    memory.SetVariablePosCart("w", t.x, t.y, t.z, target.A, target.B, target.C, 0, 0, 0, false);
    EXPECT_GT(memory.GetVariable("w").position.jointSetPoint[4], 0.0f);
}

// The stretched arm (after "SetJointsToZero") stands in no configuration of its
// own: a place in front of the robot is solved in front, not behind the base.
TEST_F(ProgramMemoryKinematics, APlaceInFrontIsSolvedInFrontFromTheStretchedArm) {
    // All joints at zero: the stretched arm.
    for (int i = 0; i < 9; ++i) robot.jointSetPoint[i] = 0.0f;
    memory.SetVariablePosCart("q", 450, 100, 350, 180, 0, 180, 0, 0, 0, true);
    ASSERT_TRUE(memory.HasVariable("q"));
    const MemoryPosition q = memory.GetVariable("q");
    // 12.53 deg matches atan2(100, 450), the bearing of the place seen from the base.
    EXPECT_NEAR(q.position.jointSetPoint[0], 12.53f, 0.05f) << "A1 turns towards the place, not half round";
    float limits[9][2] = {};
    // The limits come from the model the memory uses, rows 0 to 5 holding each robot joint's min
    // and max.
    kinematic->GetMinMaxValues(limits);
    for (int j = 0; j < 6; ++j) {
        EXPECT_GE(q.position.jointSetPoint[j], limits[j][0]) << "joint " << j;
        EXPECT_LE(q.position.jointSetPoint[j], limits[j][1]) << "joint " << j;
    }
    // Forward of the solved joints must give back the stored pose, so the joints really reach it.
    const DataTypes::RobotState reached = Forward(q.position.jointSetPoint);
    EXPECT_TRUE(reached.pose.Equals(q.position.pose, 0.01f));
}

}  // namespace
