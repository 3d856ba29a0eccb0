// Cartesian gantries: forward and inverse values, round trips with skewed,
// non-unit directions, a fourth axis, tools and a dependent rail, the
// members' differences, the robot file and the limits written back.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "ArmTestSupport.h"
#include "hardware/ExternalAxis.h"
#include "kinematics/KinMath.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"

using ArmTest::SamePose;
using ArmTest::Snapshot;
using KinTest::LogCapture;
using KinTest::ThrownCode;

namespace {

// Robot file fixture shared by all tests; Variant copies and edits it.
constexpr const char* kFixture = "kin2-robot-cartesian.xml";

// SetUp and TearDown both clear the serious-fail state, so a refused robot file in one test does
// not affect the next.
class Gantry : public ::testing::Test {
protected:
    void SetUp() override { KinTest::ResetSeriousFail(); }
    void TearDown() override { KinTest::ResetSeriousFail(); }

    // The fixture with its "Kinematic" and "SoftwareMinMax" attributes edited.
    std::string Variant(const std::string& name, const std::function<void(tinyxml2::XMLElement* kinematic)>& kin,
                        const std::function<void(tinyxml2::XMLElement* limits)>& limits = nullptr) {
        // Written under Data/Robots of the scratch root; either callback may be left empty, and
        // then its element stays as in the fixture.
        const std::string path = m_Root.File("Data/Robots/" + name);
        KinTest::WriteXmlVariant(kFixture, path, [&](tinyxml2::XMLElement* robot) {
            if (kin) kin(robot->FirstChildElement("Kinematic"));
            if (limits) limits(robot->FirstChildElement("SoftwareMinMax"));
        });
        return path;
    }

    // A "Kinematic" element with nothing but its type: the built-in geometry.
    std::string BuiltIn(const std::string& name) {
        // Deletes the geometry attributes, the fourth-axis switch and the three directions, so
        // that only the kinematic type is left.
        return Variant(name, [](tinyxml2::XMLElement* k) {
            for (const char* a : {"FourthAxis", "lx", "ly", "lz", "xOffset", "yOffset", "zOffset", "dirA1", "dirA2",
                                  "dirA3"}) {
                k->DeleteAttribute(a);
            }
        });
    }

    TestSupport::ScratchRoot m_Root;
};

DataTypes::Matrix44 ToolDown(float x, float y, float z) { return ArmTest::PointingDown(x, y, z); }

}  // namespace

TEST_F(Gantry, BuiltInThreeAxisGeometry) {
    auto kin = ArmTest::Load<RobotKinematicCartesian3Axis>(BuiltIn("builtin.xml"));
    EXPECT_EQ(kin->nrOfJoints, 3);
    EXPECT_FALSE(kin->fourthAxis);
    EXPECT_EQ(kin->kinematicTypeName, "RobotKinematicCartesian3Axis");
    const float user[9] = {100, 50, 20, 0, 0, 0, 0, 0, 0};
    // User joints 100, 50 and 20 place the built-in gantry's flange at (-95, -200, 110), pointing
    // down.
    kin->SetJoints(user, true);
    EXPECT_TRUE(SamePose(kin->pose, ToolDown(-95, -200, 110), 1e-4, 0));

    float ext[9] = {};
    const float zero[9] = {};
    // Starting from zero joints, the inverse must find 100, 50 and 20 again from the pose alone.
    kin->SetJoints(zero, true);
    kin->SetPosition(ToolDown(-95, -200, 110), ext);
    float back[9];
    kin->GetJoints(back);
    EXPECT_NEAR(back[0], 100, 1e-4);
    EXPECT_NEAR(back[1], 50, 1e-4);
    EXPECT_NEAR(back[2], 20, 1e-4);
}

// Random round trips: forward pose from random joints, then the inverse must give the same joints
// and pose, for two tools and with a dependent rail at index 6.
TEST_F(Gantry, RoundTripsWithSkewedDirectionsFourthAxisToolsAndARail) {
    ExternalAxis rail;
    rail.kinematic = ExternalAxis::Dependent;
    rail.lz0 = 120;
    rail.directionAngleToY = -90;
    rail.min = -100;
    rail.max = 900;
    for (const char* tool : {"kin2-tool-zturn.xml", "kin-tool-gripper.xml"}) {
        SCOPED_TRACE(tool);
        auto kin = ArmTest::LoadFixture<RobotKinematicCartesian3Axis>(kFixture);
        ASSERT_TRUE(kin->fourthAxis);
        ASSERT_EQ(kin->nrOfJoints, 4);
        // The fixture's second direction is skewed, with x component 0.5.
        ASSERT_EQ(kin->axisDirections[1].x, 0.5f);
        kin->AddExternalAxis(rail);
        ArmTest::UseTool(*kin, tool);
        // A clone computes the target poses, so the instance under test only sees SetJoints before
        // each inverse.
        std::unique_ptr<RobotKinematic> probe(kin->clone());
        float limits[9][2];
        kin->GetMinMaxValues(limits);
        std::mt19937 rng(7);
        // A fixed seed of 7 keeps the 2000 samples reproducible; each joint is drawn 0.01 inside
        // its limits.
        for (int n = 0; n < 2000; ++n) {
            float user[9] = {};
            for (int i : {0, 1, 2, 3, 6}) {
                std::uniform_real_distribution<float> d(limits[i][0] + 0.01f, limits[i][1] - 0.01f);
                user[i] = d(rng);
            }
            probe->SetJoints(user, false);
            const DataTypes::Matrix44 target = probe->pose;
            // The robot thread gives the actual joints before each set-point.
            kin->SetJoints(user, false);
            float ext[9] = {};
            // The rail value goes in through ext[6]; the inverse must not change it.
            ext[6] = user[6];
            ASSERT_EQ(ThrownCode([&] { kin->SetPosition(target, ext); }), 0);
            float back[9];
            kin->GetJoints(back);
            for (int i : {0, 1, 2, 3, 6}) ASSERT_NEAR(back[i], user[i], 0.01) << "joint " << i;
            ASSERT_TRUE(SamePose(kin->pose, target, 0.01, 1e-4));
        }
    }
}

// The fourth axis follows the direction of the flange's X axis and ignores a tool's turn about Z.
TEST_F(Gantry, FourthAxisTakesItsAngleFromTheFlangesXAxis) {
    auto kin = ArmTest::LoadFixture<RobotKinematicCartesian3Axis>(kFixture);
    EXPECT_EQ(kin->jointLimits[3][0], -270);
    float ext[9] = {};
    DataTypes::Matrix44 target;
    // ABC of -90, 0, 180 points the tool down with its X axis along +Y, which gives 90 degrees on
    // the fourth axis.
    target.SetRotationABCDeg(-90, 0, 180);  // tool down, its X axis along +Y
    target.SetTranslation(200, 300, 250);
    ASSERT_NEAR(target(1, 0), 1.0f, 1e-6);
    kin->SetPosition(target, ext);
    float back[9];
    kin->GetJoints(back);
    EXPECT_NEAR(back[3], 90, 1e-3);
    EXPECT_TRUE(SamePose(kin->pose, target, 1e-3, 1e-5));

    // A tool turned about its axis does not turn the fourth axis.
    ArmTest::UseTool(*kin, "kin2-tool-zturn.xml");  // 30 degrees about Z
    // Forward with the 30-degree tool at fourth-axis value 40, then the inverse from another start
    // must again give 40.
    const float user[9] = {100, 100, 50, 40, 0, 0, 0, 0, 0};
    kin->SetJoints(user, false);
    const DataTypes::Matrix44 withTool = kin->pose;
    kin->SetJoints(back, false);
    kin->SetPosition(withTool, ext);
    kin->GetJoints(back);
    EXPECT_NEAR(back[3], 40, 1e-3);
}

TEST_F(Gantry, WithoutFourthAxisTheOrientationIsIgnoredAndTheToolPointsDown) {
    // The attribute set to "false" and the attribute left out must act the same.
    for (const char* value : {static_cast<const char*>("false"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(value ? value : "absent");
        auto kin = ArmTest::Load<RobotKinematicCartesian3Axis>(Variant("no4.xml", [&](tinyxml2::XMLElement* k) {
            if (value) {
                k->SetAttribute("FourthAxis", value);
            } else {
                k->DeleteAttribute("FourthAxis");
            }
        }));
        EXPECT_FALSE(kin->fourthAxis);
        EXPECT_EQ(kin->nrOfJoints, 3);
        EXPECT_EQ(kin->jointLimits[3][0], -179.5f);  // "A4Min" not read
        // A tool offset across the flange axis: the centre point still reaches the target's position.
        ArmTest::UseTool(*kin, "kin2-tool-side.xml");
        DataTypes::Matrix44 target;
        // An arbitrary orientation: only the position is reached, with the tool forced to point
        // down.
        target.SetRotationABCDeg2(40, 30, 20);
        target.SetTranslation(150, 200, 250);
        float ext[9] = {};
        ASSERT_EQ(ThrownCode([&] { kin->SetPosition(target, ext); }), 0);
        EXPECT_LT(ArmTest::Distance(kin->pose.GetTranslation(), target.GetTranslation()), 1e-3);
        float back[9];
        kin->GetJoints(back);
        std::unique_ptr<RobotKinematic> probe(kin->clone());
        probe->SetJoints(back, false);
        EXPECT_TRUE(SamePose(probe->pose, kin->pose, 1e-3, 1e-5));
        // A Z column of the rotation pointing down gives -1 in element (2, 2).
        EXPECT_NEAR(probe->pose(2, 2), -1, 1e-6);
    }
}

// dirA3 is read as one to three numbers; missing components keep the default (0, 0, -1), and any
// refused text leaves the whole default and sets serious fail.
TEST_F(Gantry, DirectionsAreParsedAsFarAsTheyAreGiven) {
    struct Case {
        const char* text;
        DataTypes::Vector3 dir;
        bool refused;  // a word that is no whole number, or more than three: the file is refused
    };
    // "0.3 0.4" keeps the default z of -1, and "2 0 0.5" is taken as written, not scaled to unit
    // length.
    const Case cases[] = {{"0.3 0.4", {0.3f, 0.4f, -1}, false}, {"2 0 0.5", {2, 0, 0.5f}, false},
                          {"nan 1 1", {0, 0, -1}, true},      {"x", {0, 0, -1}, true},
                          {"0 0x1 1", {0, 0, -1}, true},      {"0 1O", {0, 0, -1}, true},
                          {"0 0 1 1", {0, 0, -1}, true},      {"", {0, 0, -1}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KinTest::ResetSeriousFail();
        auto kin = ArmTest::Load<RobotKinematicCartesian3Axis>(Variant("dir.xml", [&](tinyxml2::XMLElement* k) {
            k->SetAttribute("dirA3", c.text);
        }));
        EXPECT_EQ(kin->axisDirections[2].x, c.dir.x);
        EXPECT_EQ(kin->axisDirections[2].y, c.dir.y);
        EXPECT_EQ(kin->axisDirections[2].z, c.dir.z);
        EXPECT_EQ(LogSingleton::instance()->get_opMode() == opModeSeriousFail, c.refused);
        if (c.refused) {
            // rfind with position 0 is a starts-with test on the reason.
            EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason().rfind("54 Kinematic dirA3 not one to three numbers", 0), 0u);
        }
    }
    KinTest::ResetSeriousFail();
}

// Directions that span no space set serious fail with reason 54 during loading and do not throw.
TEST_F(Gantry, DependentDirectionsStopTheRobotInsteadOfThrowing) {
    LogCapture log;
    std::unique_ptr<RobotKinematicCartesian3Axis> kin;
    ASSERT_NO_THROW(kin = ArmTest::Load<RobotKinematicCartesian3Axis>(
                        Variant("dependent.xml", [](tinyxml2::XMLElement* k) { k->SetAttribute("dirA3", "4 3 0"); })));
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "54 Robot Ini not complete");
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
    EXPECT_TRUE(log.HasErrorContaining("RobotKinematicCartesian3Axis: axis directions are linearly dependent"));

    // The line gantry's built-in second direction is its fixed third column.
    KinTest::ResetSeriousFail();
    // Built-in directions alone make the line gantry dependent too, with the same reason.
    ASSERT_NO_THROW(ArmTest::Load<RobotKinematicCartesian2AxisLine>(BuiltIn("line-builtin.xml")));
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "54 Robot Ini not complete");
}

// A two-axis line gantry ignores the target's Y; only two axes and no fourth axis are logged.
TEST_F(Gantry, LineGantryLeavesYToTheToolAndTheRail) {
    LogCapture log;
    auto kin = ArmTest::Load<RobotKinematicCartesian2AxisLine>(
        Variant("line.xml", [](tinyxml2::XMLElement* k) { k->SetAttribute("dirA2", "0 0 1"); }));
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_EQ(kin->nrOfJoints, 2);
    EXPECT_EQ(kin->jointLimits[2][1], 300);  // "A3Max" not read
    EXPECT_TRUE(log.Has("RKCartesian TestBot / Type  - Kinematic Data: "));
    EXPECT_TRUE(log.Has("   Linear Axis 2:  Dir 0.0, 0.0, 1.0   Length: 600.0"));
    EXPECT_EQ(log.CountContaining("Linear Axis 3"), 0);
    EXPECT_EQ(log.CountContaining("Fourth Axis"), 0);

    float ext[9] = {};
    float atY0[9], atY300[9];
    // Targets at y 0 and y 300 give the same joints, and the reached pose lies at y 0.
    kin->SetPosition(ToolDown(150, 0, 500), ext);
    kin->GetJoints(atY0);
    kin->SetPosition(ToolDown(150, 300, 500), ext);
    kin->GetJoints(atY300);
    EXPECT_FLOAT_EQ(atY0[0], atY300[0]);
    EXPECT_FLOAT_EQ(atY0[1], atY300[1]);
    EXPECT_NEAR(kin->pose(1, 3), 0, 1e-4);
    EXPECT_NEAR(kin->pose(0, 3), 150, 1e-3);
    EXPECT_NEAR(kin->pose(1, 1), -1, 1e-6);
    // Forward: offset plus A1 times (2, 0, 0) plus A2 times (0, 0, 1).
    const float user[9] = {10, 20, 0, 0, 0, 0, 0, 0, 0};
    kin->SetJoints(user, false);
    EXPECT_TRUE(SamePose(kin->pose, ToolDown(-80, 50, 420), 1e-4, 0));
}

// The plane gantry reaches X and Y only; its pose has the base orientation and z 0, whatever the
// target's height or tool direction.
TEST_F(Gantry, PlaneGantryLeavesZAndKeepsTheBaseOrientation) {
    LogCapture log;
    auto kin = ArmTest::Load<RobotKinematicCartesian2AxisPlane>(BuiltIn("plane.xml"));
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_TRUE(log.Has("RKCartesianFlat TestBot / Type  - Kinematic Data: "));
    EXPECT_EQ(kin->jointLimits[2][1], 240);  // "A3Max" read although the gantry has two joints
    DataTypes::Matrix44 target = ToolDown(120, 80, 350);
    float ext[9] = {};
    kin->SetPosition(target, ext);
    float back[9];
    kin->GetJoints(back);
    EXPECT_NEAR(back[0], 120, 1e-4);
    EXPECT_NEAR(back[1], 80, 1e-4);
    // Identity rotation at (120, 80, 0), compared with no rotational tolerance.
    EXPECT_TRUE(SamePose(kin->pose, DataTypes::Matrix44(DataTypes::Vector3(1, 0, 0), DataTypes::Vector3(0, 1, 0),
                                                         DataTypes::Vector3(0, 0, 1), DataTypes::Vector3(120, 80, 0)),
                         1e-4, 0));
}

// The one-axis gantry accepts a rail but the rail does not shift the pose, and the values in
// external slots 6 to 8 pass through the inverse unchanged.
TEST_F(Gantry, OneAxisGantryTakesTheExternalAxesButNoRailShift) {
    auto kin = ArmTest::LoadFixture<RobotKinematicCartesian1Axis>(kFixture);
    EXPECT_EQ(kin->kinematicTypeName, "RobotKinematicCartesian1Axis");
    ExternalAxis rail;
    rail.kinematic = ExternalAxis::Dependent;
    rail.lz0 = 100;
    rail.min = -1000;
    rail.max = 1000;
    kin->AddExternalAxis(rail);
    const float user[9] = {100, 50, 20, 10, 0, 0, 250, 0, 0};
    kin->SetJoints(user, false);
    std::unique_ptr<RobotKinematic> plain(kin->clone());
    const float noRail[9] = {100, 50, 20, 10, 0, 0, 0, 0, 0};
    plain->SetJoints(noRail, false);
    // A tolerance of zero: rail value 250 leaves the pose identical to the one without a rail.
    EXPECT_TRUE(SamePose(kin->pose, plain->pose, 0, 0));

    // Slots 6, 7 and 8 hold 250, 7 and 9, and must come back unchanged from GetJoints.
    float ext[9] = {0, 0, 0, 0, 0, 0, 250, 7, 9};
    kin->SetPosition(plain->pose, ext);
    float back[9];
    kin->GetJoints(back);
    EXPECT_NEAR(back[0], 100, 1e-3);
    EXPECT_EQ(back[6], 250);
    EXPECT_EQ(back[7], 7);
    EXPECT_EQ(back[8], 9);
}

// With checking on, a joint move that would take the tool centre point below the box floor at z 0
// is refused with code 35.
TEST_F(Gantry, VirtualBoxGuardsTheToolCentrePointOfJointMoves) {
    auto kin = ArmTest::Load<RobotKinematicCartesian3Axis>(BuiltIn("box.xml"));
    ArmTest::UseTool(*kin, "kin-tool-digital.xml");  // 100 mm down from the flange
    kin->virtualBoxActive = true;
    kin->virtualBoxMin = DataTypes::Vector3(-1000, -1000, 0);
    kin->virtualBoxMax = DataTypes::Vector3(1000, 1000, 1000);
    const float high[9] = {100, 100, 20, 0, 0, 0, 0, 0, 0};  // flange at z 110, tool at 10
    kin->SetJoints(high, true);
    ASSERT_NEAR(kin->pose(2, 3), 10, 1e-4);
    const Snapshot before(*kin);
    const float lower[9] = {100, 100, 40, 0, 0, 0, 0, 0, 0};  // flange at 90, tool at -10
    // Refused with code 35, and the snapshot shows no state change.
    EXPECT_EQ(ThrownCode([&] { kin->SetJoints(lower, true); }), 35);
    EXPECT_TRUE(before.Unchanged(*kin));
    // Moving back up is allowed.
    const float up[9] = {100, 100, 10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ThrownCode([&] { kin->SetJoints(up, true); }), 0);
}

// Set-points over a limit (code 14) or with NaN (code 50) are refused by both SetJoints and
// SetPosition, and the state stays as before.
TEST_F(Gantry, RefusedSetPointsChangeNothing) {
    auto kin = ArmTest::LoadFixture<RobotKinematicCartesian3Axis>(kFixture);
    const float start[9] = {100, 100, 50, 0, 0, 0, 0, 0, 0};
    kin->SetJoints(start, true);
    const Snapshot before(*kin);
    // 450 is outside joint 1's limits, so the call is refused with code 14.
    const float beyond[9] = {450, 100, 50, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ThrownCode([&] { kin->SetJoints(beyond, true); }), 14);
    EXPECT_TRUE(before.Unchanged(*kin));
    // The clone computes the pose with checking off; the inverse must then refuse that pose with
    // the same code.
    std::unique_ptr<RobotKinematic> probe(kin->clone());
    probe->SetJoints(beyond, false);
    float ext[9] = {};
    EXPECT_EQ(ThrownCode([&] { kin->SetPosition(probe->pose, ext); }), 14);
    EXPECT_TRUE(before.Unchanged(*kin));
    const float nan[9] = {100, NAN, 50, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ThrownCode([&] { kin->SetJoints(nan, true); }), 50);
    EXPECT_TRUE(before.Unchanged(*kin));
}

// UpdateConfigurationFile writes the joint limits into an existing SoftwareMinMax element and
// keeps attributes it does not write.
TEST_F(Gantry, LimitsAreWrittenBackIntoTheLoadedRobotFile) {
    struct Case {
        const char* name;
        std::function<RobotKinematic*()> make;
        bool fourth;
        int attributes;
    };
    // Attributes written: 6 for three axes (A1 to A3 min and max), 8 with the fourth axis, 4 for
    // the line and 6 for the plane, which also writes A3.
    const Case cases[] = {
        {"three axes", [] { return new RobotKinematicCartesian3Axis(); }, false, 6},
        {"three axes and a fourth", [] { return new RobotKinematicCartesian3Axis(); }, true, 8},
        {"line", [] { return new RobotKinematicCartesian2AxisLine(); }, false, 4},
        {"plane", [] { return new RobotKinematicCartesian2AxisPlane(); }, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RobotKinematic> kin(c.make());
        // fourthAxis is set through the CartesianGantry base, so all four types are handled alike.
        static_cast<CartesianGantry*>(kin.get())->fourthAxis = c.fourth;
        kin->jointLimits[0][0] = -12.5f;
        kin->jointLimits[1][1] = 456.25f;
        kin->jointLimits[3][1] = 123.5f;
        tinyxml2::XMLDocument doc;
        // A1Min already exists and is overwritten, not duplicated; Other stays, hence one
        // attribute more than the written count.
        doc.Parse("<Robot><SoftwareMinMax A1Min=\"0\" Other=\"x\"/></Robot>");
        tinyxml2::XMLElement* robot = doc.RootElement();
        kin->UpdateConfigurationFile(&doc, robot);
        const tinyxml2::XMLElement* e = robot->FirstChildElement("SoftwareMinMax");
        int count = 0;
        for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) ++count;
        EXPECT_EQ(count, c.attributes + 1);  // "Other" stays
        EXPECT_EQ(e->FloatAttribute("A1Min"), -12.5f);
        EXPECT_EQ(e->FloatAttribute("A2Max"), 456.25f);
        // A4Max is written only when the fourth axis is on.
        EXPECT_EQ(e->Attribute("A4Max") != nullptr, c.fourth);
        if (c.fourth) {
            EXPECT_EQ(e->FloatAttribute("A4Max"), 123.5f);
        }
    }

    RobotKinematicCartesian3Axis kin;
    tinyxml2::XMLDocument doc;
    doc.Parse("<Robot/>");
    LogCapture log;
    // Without a SoftwareMinMax element the call logs an error and does not create the element.
    kin.UpdateConfigurationFile(&doc, doc.RootElement());
    EXPECT_TRUE(log.HasError("RobotKinematicCartesian3Axis: line SoftwareMinMax not found in robot configuration file!"));
    EXPECT_EQ(doc.RootElement()->FirstChildElement("SoftwareMinMax"), nullptr);
}

// A missing file or missing element sets serious fail with a numbered reason and logs an error
// naming the class.
TEST_F(Gantry, RobotFileReasons) {
    struct Case {
        const char* name;
        std::function<std::string()> file;
        std::function<RobotKinematic*()> make;
        const char* reason;
        const char* errorStart;
    };
    // For the line gantry the missing-file error starts with "RobotKinematicCartesian:", not with
    // its own class name.
    const Case cases[] = {
        {"missing, three axes", [&] { return m_Root.File("Data/Robots/none.xml"); },
         [] { return new RobotKinematicCartesian3Axis(); }, "51 Robot Ini not found",
         "RobotKinematicCartesian3Axis: could not find robot ini file: "},
        {"missing, line", [&] { return m_Root.File("Data/Robots/none.xml"); },
         [] { return new RobotKinematicCartesian2AxisLine(); }, "51 Robot Ini not found",
         "RobotKinematicCartesian: could not find robot ini file: "},
        {"no Kinematic",
         [&] {
             const std::string p = m_Root.File("Data/Robots/nokin.xml");
             KinTest::WriteXmlVariant(kFixture, p, KinTest::Without("Kinematic"));
             return p;
         },
         [] { return new RobotKinematicCartesian2AxisPlane(); }, "54 Robot Ini not complete",
         "RobotKinematicCartesian2AxisPlane: line Kinematic not found in robot ini file!"},
        {"no SoftwareMinMax",
         [&] {
             const std::string p = m_Root.File("Data/Robots/nominmax.xml");
             KinTest::WriteXmlVariant(kFixture, p, KinTest::Without("SoftwareMinMax"));
             return p;
         },
         [] { return new RobotKinematicCartesian1Axis(); }, "55 Robot Ini not complete",
         "RobotKinematicCartesian1Axis: line SoftwareMinMax not found in robot ini file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KinTest::ResetSeriousFail();
        LogCapture log;
        std::unique_ptr<RobotKinematic> kin(c.make());
        kin->Init("TestBot", "Type", c.file(), -1);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
        EXPECT_TRUE(log.HasErrorContaining(c.errorStart));
    }
}
