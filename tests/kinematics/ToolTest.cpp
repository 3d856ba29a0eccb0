// Tool files, tool matrices and the gripper opening ramp.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "KinTestSupport.h"
#include "kinematics/Tool.h"
#include "support/TestSupport.h"

using KinTest::LogCapture;

namespace {

class ToolFile : public ::testing::Test {
protected:
    void SetUp() override {
        KinTest::ResetSeriousFail();
        // Both fixtures go into the tools directory under root; root is a member, so it exists
        // before SetUp runs.
        KinTest::InstallToolFixture("kin-tool-gripper.xml");
        KinTest::InstallToolFixture("kin-tool-digital.xml");
    }
    // Leaves the log singleton in normal mode for whatever test runs next, including tests without
    // this fixture.
    void TearDown() override { KinTest::ResetSeriousFail(); }

    // Tool files live under the root directory: one of this test's own.
    TestSupport::ScratchRoot root;
};

// A tool with MotionMin 0, MotionMax 70, MotionVel 3, opening 0.
Tool RampTool() {
    Tool t;
    t.motionMin = 0;
    t.motionMax = 70;
    t.motionVel = 3;
    // Init derives this as (MotionMax - MotionMin) / 100, here (70 - 0) / 100 = 0.7, as the
    // gripper and linear tests show; it is set by hand because no file is read.
    t.hwScale = 0.7f;
    return t;
}

}  // namespace

// Init sets its own defaults before reading, and a failed Init leaves busId 112, so these values
// come from the constructor alone; both matrices must equal a default Matrix44 with zero
// tolerance.
TEST(ToolDefaults, DefaultConstructedTool) {
    Tool t;
    EXPECT_EQ(t.motion, "");
    EXPECT_EQ(t.protocol, "");
    EXPECT_EQ(t.busId, -1);
    EXPECT_EQ(t.hwScale, 1.0f);
    EXPECT_EQ(t.channelEnable, -1);
    EXPECT_EQ(t.channelOpenClose, -1);
    EXPECT_EQ(t.motionVel, 0);
    EXPECT_EQ(t.gearScale, 0);
    EXPECT_TRUE(t.toolMatrix.Equals(DataTypes::Matrix44(), 0.0f));
    EXPECT_TRUE(t.inverseToolMatrix.Equals(DataTypes::Matrix44(), 0.0f));
}

// The full gripper fixture is read; opMode staying normal shows that a complete file raises no
// serious failure.
TEST_F(ToolFile, BusGripperIsReadAndItsMatricesBuilt) {
    LogCapture log;
    Tool t;
    t.Init("kin-tool-gripper.xml");
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_EQ(t.motion, "rotationaltwofinger");
    EXPECT_EQ(t.protocol, "bus");
    EXPECT_EQ(t.busId, 20);
    // A negative gear scale is kept as read, sign included.
    EXPECT_EQ(t.gearScale, -12);
    EXPECT_EQ(t.gearZero, 200);
    EXPECT_EQ(t.motionMax, 70);
    // The scale follows from the range: (70 - 0) / 100 = 0.7.
    EXPECT_FLOAT_EQ(t.hwScale, 0.7f);
    EXPECT_EQ(t.targetOpening, 30);
    EXPECT_EQ(t.channelEnable, -1);

    // Rotation Rz(C) Ry(B) Rx(A) with A 15, B -20, C 90; translation the offset.
    DataTypes::Matrix44 expected;
    // SetRotationABCDeg2 takes its angles in C, B, A order, so 90, -20, 15 means C 90, B -20, A
    // 15.
    expected.SetRotationABCDeg2(90, -20, 15);
    expected.SetTranslation(10, -5, 120);
    EXPECT_TRUE(t.toolMatrix.Equals(expected, 1e-6f));
    // The inverse must undo the tool matrix; the looser tolerance absorbs float rounding through
    // the rotation.
    const DataTypes::Matrix44 product = t.inverseToolMatrix * t.toolMatrix;
    EXPECT_TRUE(product.Equals(DataTypes::Matrix44(), 1e-4f));

    EXPECT_TRUE(log.Has("Tool: reading ini file \"" + KinTest::ToolPath("kin-tool-gripper.xml") + "\""));
    // The log text is matched exactly, with one decimal per value and the spacing as written, so
    // changing the log format breaks these lines.
    EXPECT_TRUE(log.Has("   Offsets: x: 10.0  y: -5.0  z: 120.0  -   a: 15.0  b: -20.0  c: 90.0"));
    EXPECT_TRUE(log.Has("  RotationalTwoFinger : motionVel 3.0 - motionMin 0.0 - motionMax 70.0"));
}

TEST_F(ToolFile, DigitalGripperChannelsCountFromOneInTheFile) {
    Tool t;
    t.Init("kin-tool-digital.xml");
    EXPECT_EQ(t.motion, "digital");
    EXPECT_EQ(t.protocol, "digital");
    EXPECT_EQ(t.motionVel, 5);
    EXPECT_EQ(t.motionMax, 70);  // not read for a digital gripper
    EXPECT_EQ(t.channelEnable, 2);
    EXPECT_EQ(t.channelOpenClose, 0);
    EXPECT_EQ(t.busId, 112);
    EXPECT_EQ(t.offset.z, 100);
    EXPECT_EQ(t.rotationOffset.x, 0);
}

// The variant is the gripper fixture with its KINEMATIC attributes rewritten; the motion name is
// stored in lower case, so "Linear" is read as linear.
TEST_F(ToolFile, LinearMotionInAnyCaseReadsItsValues) {
    const std::string name = "kin-variant-linear.xml";
    KinTest::WriteXmlVariant("kin-tool-gripper.xml", KinTest::ToolPath(name), [](tinyxml2::XMLElement* root) {
        tinyxml2::XMLElement* k = root->FirstChildElement("KINEMATIC");
        k->SetAttribute("Motion", "Linear");
        k->SetAttribute("MotionMin", 5);
        k->SetAttribute("MotionMax", 25);
        k->SetAttribute("MotionVel", 2);
    });
    Tool t;
    t.Init(name);
    EXPECT_EQ(t.motion, "linear");
    EXPECT_EQ(t.motionMin, 5);
    EXPECT_EQ(t.motionMax, 25);
    EXPECT_EQ(t.motionVel, 2);
    // The scale spans MotionMin to MotionMax: (25 - 5) / 100 = 0.2.
    EXPECT_FLOAT_EQ(t.hwScale, 0.2f);
    std::remove(KinTest::ToolPath(name).c_str());
}

// Each value replaces MotionVel in a copy of the gripper file; zero, negative and NaN all end at
// Tool::defaultMotionVel, which the warning prints as 3.0.
TEST_F(ToolFile, MotionVelocityOfZeroOrLessFallsBackToTheDefault) {
    for (const char* vel : {"0", "-2", "nan"}) {
        const std::string name = "kin-variant-vel.xml";
        KinTest::WriteXmlVariant("kin-tool-gripper.xml", KinTest::ToolPath(name), [&](tinyxml2::XMLElement* root) {
            root->FirstChildElement("KINEMATIC")->SetAttribute("MotionVel", vel);
        });
        LogCapture log;
        Tool t;
        t.Init(name);
        EXPECT_EQ(t.motionVel, Tool::defaultMotionVel) << vel;
        // The warning line is checked only for the numeric values.
        if (std::string(vel) != "nan") {
            EXPECT_EQ(log.CountContaining("is not above 0, using 3.0"), 1) << vel;
        }
        // A bad velocity is corrected in place and does not count as a serious failure.
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
        std::remove(KinTest::ToolPath(name).c_str());
    }
}

// Each case drops one element or attribute from the gripper file; the numbered reason shows which
// check failed, and the fields show how far reading got before it stopped.
TEST_F(ToolFile, BrokenFilesSetTheirReasonAndKeepWhatWasRead) {
    struct Case {
        const char* name;
        std::function<void(tinyxml2::XMLElement*)> edit;
        const char* reason;
        const char* errorLine;
    };
    auto withoutAttribute = [](const char* element, const char* attribute) {
        return [=](tinyxml2::XMLElement* root) { root->FirstChildElement(element)->DeleteAttribute(attribute); };
    };
    const Case cases[] = {
        {"no-offset", KinTest::Without("OFFSET"), "44 Tool Ini file not complete",
         "Tool: line \"OFFSET\" not found in .ini file!"},
        {"no-kinematic", KinTest::Without("KINEMATIC"), "45 Tool Ini file not complete",
         "Tool: line \"KINEMATIC\" not found in ini file!"},
        {"no-motion", withoutAttribute("KINEMATIC", "Motion"), "46 Tool Ini file not complete",
         "Tool: attribute \"Motion\" not found in line \"Kinematic\" of tool file!"},
        {"no-interface", KinTest::Without("INTERFACE"), "47 Tool Ini file not complete",
         "Tool: line \"INTERFACE\" not found in ini file!"},
        {"no-protocol", withoutAttribute("INTERFACE", "Protocol"), "48 Tool Ini file not complete",
         "Tool: attribute \"Protocol\" not found in line \"INTERFACE\" of tool file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, since the previous case's reason would otherwise still be set.
        KinTest::ResetSeriousFail();
        const std::string name = std::string("kin-variant-") + c.name + ".xml";
        KinTest::WriteXmlVariant("kin-tool-gripper.xml", KinTest::ToolPath(name), c.edit);
        LogCapture log;
        Tool t;
        // This marker shows whether Init wrote protocol at all.
        t.protocol = "before";
        t.Init(name);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
        EXPECT_TRUE(log.HasError(c.errorLine));
        const std::string which = c.name;
        if (which == "no-interface") {
            // Offsets and motion values read before the failure stay; the protocol is untouched.
            EXPECT_EQ(t.offset.z, 120);
            EXPECT_EQ(t.motion, "rotationaltwofinger");
            EXPECT_EQ(t.protocol, "before");
        }
        if (which == "no-motion") {
            // A missing attribute stores "none" rather than leaving the field as it was.
            EXPECT_EQ(t.motion, "none");
        }
        if (which == "no-protocol") {
            EXPECT_EQ(t.protocol, "none");
        }
        if (which == "no-offset") {
            // Without OFFSET the offsets keep their Init values: z 0 instead of the file's 120.
            EXPECT_EQ(t.offset.z, 0);
        }
        std::remove(KinTest::ToolPath(name).c_str());
    }
}

// Three ways a file fails before any element is read: it is absent (41), it is not parseable XML
// (42), or its root element is not Tool (43).
TEST_F(ToolFile, MissingUnreadableOrRootlessFile) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        const char* reason;
        std::string errorStart;
    };
    const Case cases[] = {
        {"kin-variant-missing.xml", nullptr, "41 Tool Ini file not found", "Tool: could not find tool ini file: "},
        {"kin-variant-broken.xml", "<Tool><OFFSET></Tool", "42 Tool Ini file not valid",
         "Tool: could not read tool ini file XML code correctly: "},
        {"kin-variant-noroot.xml", "<Werkzeug><OFFSET/></Werkzeug>", "43 Tool Ini file not complete",
         "Tool: line \"Tool\" not found in tool ini file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KinTest::ResetSeriousFail();
        // The missing case writes no file at all.
        if (c.content != nullptr) TestSupport::WriteFile(KinTest::ToolPath(c.name), c.content);
        LogCapture log;
        Tool t;
        t.Init(c.name);
        // A file that is no XML is named with where it broke.
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason().rfind(c.reason, 0), 0u);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
        EXPECT_GE(log.CountContaining(c.errorStart), 1);
        // Nothing read: the defaults of Init stay and the matrices are the identity.
        EXPECT_EQ(t.busId, 112);
        EXPECT_TRUE(t.toolMatrix.Equals(DataTypes::Matrix44(), 0.0f));
        std::remove(KinTest::ToolPath(c.name).c_str());
    }
}

// Names that climb out with "..", absolute paths, a bare ".." and the empty name are all refused
// before any read, giving reason 41 and no "reading ini file" line, even though a real tool file
// sits one level up.
TEST_F(ToolFile, NamesMustStayInsideTheToolsDirectory) {
    // A tool file one level up that a ".." name would reach.
    TestSupport::CopyFixture("kin-tool-gripper.xml", LogSingleton::instance()->get_rootPath() + "Data/kin-outside.xml");
    for (const std::string name : {"../kin-outside.xml", "/etc/hostname", "sub/../../kin-outside.xml", "..", ""}) {
        SCOPED_TRACE(name);
        KinTest::ResetSeriousFail();
        Tool t;
        EXPECT_FALSE(t.CheckConfigFileExists(name));
        LogCapture log;
        t.Init(name);
        EXPECT_EQ(t.motion, "");
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "41 Tool Ini file not found");
        EXPECT_EQ(log.CountContaining("Tool: reading ini file"), 0);
    }
    std::remove((LogSingleton::instance()->get_rootPath() + "Data/kin-outside.xml").c_str());

    Tool t;
    EXPECT_TRUE(t.CheckConfigFileExists("kin-tool-gripper.xml"));
    EXPECT_FALSE(t.CheckConfigFileExists("kin-no-such-tool.xml"));
    TestSupport::CopyFixture("kin-tool-digital.xml", KinTest::ToolPath("kin-sub/..x.xml"));
    // A ".." inside a file name is not a parent step, so this name is accepted.
    EXPECT_TRUE(t.CheckConfigFileExists("kin-sub/..x.xml"));
    std::remove(KinTest::ToolPath("kin-sub/..x.xml").c_str());
    // std::remove also deletes the subdirectory once it is empty.
    std::remove(KinTest::ToolPath("kin-sub").c_str());
}

TEST(ToolOpening, RampReachesTheTargetInWholeSteps) {
    Tool t = RampTool();
    t.SetTargetValue(100);
    int updates = 0;
    // The bound of 1000 updates ends the loop if the ramp never reaches 100.
    while (t.GetJoint() < 100 && updates < 1000) {
        t.Update();
        ++updates;
    }
    EXPECT_EQ(updates, 34);  // 33 steps of 3, then the remaining 1
    // Fully open at hwScale 0.7 is hardware position 100 × 0.7 = 70.
    EXPECT_FLOAT_EQ(t.GetHWPosition(), 70);
    t.SetTargetValue(50);
    t.Update();
    // A lower target moves one step down at the same rate: 100 - 3 = 97.
    EXPECT_EQ(t.GetJoint(), 97);
}

// Targets are clamped to 0..100, and NaN leaves the target at 0.
TEST(ToolOpening, TargetsAreClampedAndHardwarePositionsTakenOver) {
    Tool t = RampTool();
    t.SetTargetValue(150);
    EXPECT_EQ(t.targetOpening, 100);
    t.SetTargetValue(-5);
    EXPECT_EQ(t.targetOpening, 0);
    t.SetTargetValue(std::nanf(""));
    EXPECT_EQ(t.targetOpening, 0);

    // From target 0, a jog of 10 lands at 30, ten times motionVel 3; larger jogs clamp at 100 and
    // at 0.
    t.JogGripper(10);
    EXPECT_EQ(t.targetOpening, 30);
    t.JogGripper(100);
    EXPECT_EQ(t.targetOpening, 100);
    t.JogGripper(-100);
    EXPECT_EQ(t.targetOpening, 0);

    // The hardware position is divided by hwScale, 35 / 0.7 = 50, and the target follows, so a
    // later Update has no old target to ramp back to.
    t.SetHWPosition(35);
    EXPECT_FLOAT_EQ(t.GetJoint(), 50);
    EXPECT_FLOAT_EQ(t.targetOpening, 50);
    t.currentOpening = 20;
    // UpdateNoVel converts the current opening without ramping: 20 × 0.7 = 14.
    t.UpdateNoVel();
    EXPECT_FLOAT_EQ(t.GetHWPosition(), 14);

    // With hwScale 0 the opening is not recomputed: the joint keeps 20, while the hardware
    // position reads back the 60 that was set.
    t.hwScale = 0;
    t.SetHWPosition(60);
    EXPECT_EQ(t.GetHWPosition(), 60);
    EXPECT_EQ(t.GetJoint(), 20);
}
