// Reading the kinematic elements of the robot configuration file, the
// serious-fail reasons of a broken file, and the choice of geometry by type name.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "KinTestSupport.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "support/TestSupport.h"

using KinTest::LogCapture;

namespace {

// Tests the six-axis geometry's reading of a robot configuration file. Most tests start from one
// good fixture, write an edited copy into a scratch tree, load it through Init, and check the
// fields read, the log lines and LogSingleton's global serious-fail state. A missing or unusable
// element sets a numbered reason from 51 to 59 and opModeSeriousFail, while reading continues past
// it. Because that state is global, SetUp, TearDown and each loop iteration reset it. The last two
// tests check that the factory builds the arm only for the exact type name and refuses every other
// name with reason 10.
constexpr const char* kRobotFixture = "kin-robot-sixaxis.xml";

class RobotFile : public ::testing::Test {
protected:
    void SetUp() override { KinTest::ResetSeriousFail(); }
    void TearDown() override { KinTest::ResetSeriousFail(); }

    // The edit receives the root element of a copy of the fixture. The copy is written to
    // Data/Robots/<name> under the scratch root, and its path is returned.
    std::string Variant(const std::string& name, const std::function<void(tinyxml2::XMLElement*)>& edit) {
        const std::string path = m_Root.File("Data/Robots/" + name);
        KinTest::WriteXmlVariant(kRobotFixture, path, edit);
        return path;
    }

    // Each call builds a fresh arm, so no value carries over from an earlier load. A velocity set
    // of -1 means no numbered set is asked for.
    std::unique_ptr<RobotKinematicSixAxis> Load(const std::string& path, int velocitySet = -1) {
        auto kin = std::make_unique<RobotKinematicSixAxis>();
        kin->Init("TestBot", "StandardSixAxisPlus", path, velocitySet);
        return kin;
    }

    TestSupport::ScratchRoot m_Root;
};

}  // namespace

TEST_F(RobotFile, GoodFileIsReadCompletely) {
    LogCapture log;
    auto kin = Load(TestSupport::FixturePath(kRobotFixture));
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "na");

    EXPECT_EQ(kin->robotName, "TestBot");
    EXPECT_EQ(kin->robotType, "StandardSixAxisPlus");
    // The arm reports set 0 here even though Init was given -1.
    EXPECT_EQ(kin->velocitySet, 0);
    EXPECT_FLOAT_EQ(kin->lz0, 122.15f);
    EXPECT_FLOAT_EQ(kin->lz3, 45);
    EXPECT_FLOAT_EQ(kin->lx6, 80);
    EXPECT_TRUE(kin->wristAngular);
    EXPECT_FALSE(kin->wristDifferential);
    // forearmAngle = atan(lz3 / lx3) = atan(45 / 400), about 0.112 rad, with lx3 = 400 taken from
    // the logged lengths.
    EXPECT_FLOAT_EQ(kin->forearmAngle, std::atan(45.0f / 400.0f));

    // Limits are stored in internal units: A1 has direction -1, A3 offset 90, A6 offset 10.
    EXPECT_EQ(kin->jointLimits[0][0], -170);
    // A1's user range of -170..170 under direction -1 maps to internal 170..-170, and is stored
    // with the lower value first.
    EXPECT_EQ(kin->jointLimits[0][1], 170);
    EXPECT_EQ(kin->jointLimits[2][0], -85);
    // A3's user range of -175..175 plus offset 90 gives internal -85..265.
    EXPECT_EQ(kin->jointLimits[2][1], 265);
    EXPECT_EQ(kin->jointLimits[5][0], -340);
    // An internal range of -340..360 for A6 is the user range -350..350 shifted by offset 10.
    EXPECT_EQ(kin->jointLimits[5][1], 360);
    EXPECT_EQ(kin->jointDirections[3], -1);
    EXPECT_EQ(kin->jointOffsets[2], 90);

    EXPECT_EQ(kin->maxJointVelocities[0], 40);
    // The arrays hold nine joints, so index 8 is A9, beyond the six arm joints.
    EXPECT_EQ(kin->maxJointVelocities[8], 102);
    EXPECT_EQ(kin->maxJointAccelerations[5], 405);
    EXPECT_EQ(kin->maxJointAccelerationIncs[6], 1206);
    EXPECT_EQ(kin->velTrans, 250);
    EXPECT_EQ(kin->velOri, 90);
    EXPECT_EQ(kin->accLin, 1500);
    EXPECT_EQ(kin->accLinInc, 4500);
    EXPECT_EQ(kin->accOri, 800);
    EXPECT_EQ(kin->accOriInc, 2400);
    EXPECT_EQ(kin->singularityWrist, 5);
    EXPECT_EQ(kin->singularityCenter, 100);
    EXPECT_EQ(kin->singularityEllbow, 20);
    EXPECT_EQ(kin->pose.GetTranslation().x, 400);
    EXPECT_EQ(kin->pose.GetTranslation().y, 50);

    // The log prints one decimal, so lz0 = 122.15 appears as 122.2 in the length line below.
    EXPECT_TRUE(log.Has("RKSixAxis TestBot / StandardSixAxisPlus  - Kinematic Data: "));
    EXPECT_TRUE(log.Has(
        "   Joint 2: Min -175.0 Max 175.0 MaxVel 42.0 MaxAcc 402.0 JointOffset 90.0 JointDirection 1.0"));
    EXPECT_TRUE(log.Has(
        "   Joint length: lz0 122.2, lx1 0.0, lz1 76.3, lx2 350.0, lx3 400.0, lz3 45.0, lx4 0.0, lx6 80.0"));
    EXPECT_TRUE(log.Has("   Singularities: Center 100.0, Ellbow 20.0 Wrist 5.0"));
    // A complete file must not trigger any missing-element message.
    EXPECT_EQ(log.CountContaining("not found in robot ini file"), 0);
}

TEST_F(RobotFile, MissingMandatoryPartsSetTheirReasonAndReadingGoesOn) {
    struct Case {
        const char* name;
        std::function<void(tinyxml2::XMLElement*)> edit;
        const char* reason;
        const char* errorLine;
    };
    // Each case removes one element, and its reason number (54 to 59) identifies that element. The
    // error line names the class that reads it: RobotKinematic for the joint velocity and
    // acceleration elements, RobotKinematicSixAxis for the rest.
    const Case cases[] = {
        {"no-kinematic", KinTest::Without("Kinematic"), "54 Robot Ini not complete",
         "RobotKinematicSixAxis: line Kinematic not found in robot ini file!"},
        {"no-minmax", KinTest::Without("SoftwareMinMax"), "55 Robot Ini not complete",
         "RobotKinematicSixAxis: line SoftwareMinMax not found in robot ini file!"},
        {"no-jointvel", KinTest::Without("JointVelocities"), "56 Robot Ini not complete",
         "RobotKinematic: line JointVelocities not found in robot ini file!"},
        {"no-jointacc", KinTest::Without("JointAccelerations"), "57 Robot Ini not complete",
         "RobotKinematic: line JointAccelerations not found in robot ini file!"},
        {"no-jointconfig", KinTest::Without("ManufacturerJointConfig"), "58 Robot Ini not complete",
         "RobotKinematicSixAxis: line ManufacturerJointConfig not found in robot ini file!"},
        {"no-singularities", KinTest::Without("SINGULARITIES"), "59 Robot Ini not complete",
         "RobotKinematicSixAxis: line \"SINGULARITIES\" not found in robot ini file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KinTest::ResetSeriousFail();
        LogCapture log;
        auto kin = Load(Variant(std::string(c.name) + ".xml", c.edit));
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
        EXPECT_TRUE(log.HasError(c.errorLine));
        // The elements after the missing one are still read.
        EXPECT_EQ(kin->accOriInc, 2400);
        // The object stays usable.
        const float user[9] = {10, 20, -30, 40, 50, 60, 0, 0, 0};
        // Setting joints on a half-read arm must still work.
        kin->SetJoints(user, false);
    }
}

TEST_F(RobotFile, UnreadableFileStopsReadingWithItsReason) {
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        const char* reason;
        std::string errorStart;
    };
    // 51: the file does not exist. 52: the XML does not parse. 53: the root element is not Robot.
    const Case cases[] = {
        {"missing.xml", "", "51 Robot Ini not found", "RobotKinematicSixAxis: could not find robot ini file: "},
        {"broken.xml", "<Robot><Kinematic lz0=\"1\"></Robot", "52 Robot Ini not correct",
         "RobotKinematicSixAxis: could not read robot ini file correctly: "},
        {"noroot.xml", "<Robo><Kinematic lz0=\"1\"/></Robo>", "53 Robot Ini not complete",
         "RobotKinematicSixAxis: line Robot not found in robot ini file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KinTest::ResetSeriousFail();
        const std::string path = m_Root.File(std::string("Data/Robots/") + c.name);
        // An empty content leaves the file unwritten, so the path does not exist.
        if (!c.content.empty()) TestSupport::WriteFile(path, c.content);
        LogCapture log;
        auto kin = Load(path);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
        EXPECT_GE(log.CountContaining(c.errorStart), 1);
        // Nothing was read: the built-in geometry and Init's defaults stay.
        EXPECT_FLOAT_EQ(kin->lz0, 122.15f);
        // 20 and 120 are Init's defaults, which differ from the fixture's 40 and 170, so they show
        // that no value was taken from the file.
        EXPECT_EQ(kin->maxJointVelocities[0], 20);
        EXPECT_EQ(kin->jointLimits[0][1], 120);
    }
}

TEST_F(RobotFile, OptionalVelocityElementsOnlyLogAndKeepDefaults) {
    struct Case {
        const char* element;
        const char* errorLine;
    };
    // These elements are optional: each absence logs an error, but the mode stays normal and the
    // reason stays "na".
    const Case cases[] = {
        {"JointAccelerationIncs", "RobotKinematic: line JointAccelerationIncs not found in robot ini file!"},
        {"CartVelocities", "RobotKinematic: line CartVelocities not found in robot ini file!"},
        {"CartAccelerations", "RobotKinematic: line CartAccelerations not found in robot ini file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        KinTest::ResetSeriousFail();
        LogCapture log;
        auto kin = Load(Variant(std::string(c.element) + ".xml", KinTest::Without(c.element)));
        EXPECT_TRUE(log.HasError(c.errorLine));
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "na");
        if (std::string(c.element) == "CartVelocities") {
            // Without CartVelocities, the defaults are 100 for translation and 180 for
            // orientation.
            EXPECT_EQ(kin->velTrans, 100);
            EXPECT_EQ(kin->velOri, 180);
        }
        if (std::string(c.element) == "CartAccelerations") {
            // Without CartAccelerations, the defaults are 1000 for accLin and 3000 for accOriInc.
            EXPECT_EQ(kin->accLin, 1000);
            EXPECT_EQ(kin->accOriInc, 3000);
        }
        if (std::string(c.element) == "JointAccelerationIncs") {
            // A jerk limit of 0 would be none: the joints take the other geometries' default.
            for (int j = 0; j < 9; ++j) EXPECT_EQ(kin->maxJointAccelerationIncs[j], 100) << j;
            EXPECT_TRUE(log.Has("RobotKinematic: every joint's jerk limit is 100 per s^3"));
        }
    }
}

// JointVelocities (56) is read before ManufacturerJointConfig (58), so only the later reason
// remains.
TEST_F(RobotFile, LaterMissingElementReplacesTheEarlierReason) {
    const std::string path = Variant("two-missing.xml", [](tinyxml2::XMLElement* robot) {
        KinTest::Without("JointVelocities")(robot);
        KinTest::Without("ManufacturerJointConfig")(robot);
    });
    Load(path);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "58 Robot Ini not complete");
}

TEST_F(RobotFile, VelocitySetChoosesItsElementsAndFallsBackToThePlainOnes) {
    const std::string withZero = Variant("vel0.xml", [](tinyxml2::XMLElement* robot) {
        tinyxml2::XMLElement* e = robot->GetDocument()->NewElement("JointVelocities0");
        e->SetAttribute("A1", 7);
        // Appended as the root's last child; it sets only A1, so A2 is absent from set 0.
        robot->InsertEndChild(e);
    });
    struct Case {
        const char* name;
        std::string file;
        int velocitySet;
        float a1;
        float a2;
    };
    // Set 1 exists in the fixture and gives 10 and 11. Set 2 does not exist, so the plain
    // element's 40 and 41 are used, as they are for -1. With a JointVelocities0 element present,
    // -1 takes set 0: A1 is 7, and A2, absent there, is 20 rather than the plain element's 41.
    const Case cases[] = {
        {"set 1 present", TestSupport::FixturePath(kRobotFixture), 1, 10, 11},
        {"set 2 absent", TestSupport::FixturePath(kRobotFixture), 2, 40, 41},
        {"no set, plain only", TestSupport::FixturePath(kRobotFixture), -1, 40, 41},
        {"no set prefers set 0", withZero, -1, 7, 20},
    };
    for (const Case& c : cases) {
        auto kin = Load(c.file, c.velocitySet);
        EXPECT_EQ(kin->maxJointVelocities[0], c.a1) << c.name;
        EXPECT_EQ(kin->maxJointVelocities[1], c.a2) << c.name;
    }
}

// Every number the arm reads from its robot file goes through one checked
// reader: a typo is refused by name and the field keeps what it had, never the
// scan's piece of the text, a default nobody wrote or a slipped exponent.
TEST_F(RobotFile, EachUnusableNumberIsRefusedByNameAndLeavesItsField) {
    struct Case {
        const char* name;
        const char* element;
        const char* attribute;
        const char* text;  // null: the attribute is removed
        const char* reason;
        std::function<float(const RobotKinematicSixAxis&)> field;
    };
    const auto lx2 = [](const RobotKinematicSixAxis& k) { return k.lx2; };
    const auto a1Max = [](const RobotKinematicSixAxis& k) { return k.jointLimits[0][1]; };
    // Each reason starts with its element's number, then the element and attribute names. In "min
    // above max", A1Min = 180 lies above the fixture's A1Max of 170. The refusal names A1Min, and
    // A1Max is the field checked to see that it was left alone.
    const Case cases[] = {
        {"huge limit", "SoftwareMinMax", "A1Max", "1e30", "55 SoftwareMinMax A1Max", a1Max},
        {"limit nan", "SoftwareMinMax", "A1Max", "nan", "55 SoftwareMinMax A1Max", a1Max},
        {"limit missing", "SoftwareMinMax", "A1Max", nullptr, "55 SoftwareMinMax A1Max", a1Max},
        {"limit with a word behind", "SoftwareMinMax", "A1Max", "170x", "55 SoftwareMinMax A1Max", a1Max},
        {"min above max", "SoftwareMinMax", "A1Min", "180", "55 SoftwareMinMax A1Min", a1Max},
        {"length nan", "Kinematic", "lx2", "nan", "54 Kinematic lx2", lx2},
        {"length inf", "Kinematic", "lx2", "inf", "54 Kinematic lx2", lx2},
        {"length empty", "Kinematic", "lx2", "", "54 Kinematic lx2", lx2},
        {"length huge", "Kinematic", "lx2", "1e30", "54 Kinematic lx2", lx2},
        {"length negative", "Kinematic", "lx2", "-350", "54 Kinematic lx2", lx2},
        {"length with a byte that is no text", "Kinematic", "lx2", "3\xff" "50", "54 Kinematic lx2", lx2},
        {"length with a word behind", "Kinematic", "lx2", "350x", "54 Kinematic lx2", lx2},
        {"length a word", "Kinematic", "lz3", "forty", "54 Kinematic lz3",
         [](const RobotKinematicSixAxis& k) { return k.lz3; }},
        {"velocity with a word behind", "JointVelocities", "A1", "90x", "56 JointVelocities A1",
         [](const RobotKinematicSixAxis& k) { return k.maxJointVelocities[0]; }},
        {"acceleration huge", "JointAccelerations", "A1", "1e30", "57 JointAccelerations A1",
         [](const RobotKinematicSixAxis& k) { return k.maxJointAccelerations[0]; }},
        {"acceleration with a word behind", "JointAccelerations", "A2", "500x", "57 JointAccelerations A2",
         [](const RobotKinematicSixAxis& k) { return k.maxJointAccelerations[1]; }},
        {"jerk zero", "JointAccelerationIncs", "A1", "0", "57 JointAccelerationIncs A1",
         [](const RobotKinematicSixAxis& k) { return k.maxJointAccelerationIncs[0]; }},
        {"external axis velocity huge", "JointVelocities", "A7", "1e30", "56 JointVelocities A7",
         [](const RobotKinematicSixAxis& k) { return k.maxJointVelocities[6]; }},
        {"cartesian velocity negative", "CartVelocities", "VelTrans", "-250", "56 CartVelocities VelTrans",
         [](const RobotKinematicSixAxis& k) { return static_cast<float>(k.velTrans); }},
        {"cartesian velocity nan", "CartVelocities", "VelTrans", "-nan", "56 CartVelocities VelTrans",
         [](const RobotKinematicSixAxis& k) { return static_cast<float>(k.velTrans); }},
        {"direction 0", "ManufacturerJointConfig", "A2Dir", "0", "58 ManufacturerJointConfig A2Dir",
         [](const RobotKinematicSixAxis& k) { return k.jointDirections[1]; }},
        {"direction 2", "ManufacturerJointConfig", "A5Dir", "2", "58 ManufacturerJointConfig A5Dir",
         [](const RobotKinematicSixAxis& k) { return k.jointDirections[4]; }},
        {"offset hexadecimal", "ManufacturerJointConfig", "A3Offset", "0x5a", "58 ManufacturerJointConfig A3Offset",
         [](const RobotKinematicSixAxis& k) { return k.jointOffsets[2]; }},
        {"singularity margin negative", "SINGULARITIES", "Wrist", "-5", "59 SINGULARITIES Wrist",
         [](const RobotKinematicSixAxis& k) { return k.singularityWrist; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KinTest::ResetSeriousFail();
        // What the arm has when the file does not give the value at all.
        const float untouched = c.field(*Load(Variant("without.xml", [&](tinyxml2::XMLElement* robot) {
            robot->FirstChildElement(c.element)->DeleteAttribute(c.attribute);
        })));
        KinTest::ResetSeriousFail();
        const std::string path = Variant("bad-value.xml", [&](tinyxml2::XMLElement* robot) {
            tinyxml2::XMLElement* e = robot->FirstChildElement(c.element);
            if (c.text == nullptr) {
                e->DeleteAttribute(c.attribute);
            } else {
                e->SetAttribute(c.attribute, c.text);
            }
        });
        // Snapshot of the file, used to check that loading does not rewrite it.
        const std::string onDisk = TestSupport::ReadFile(path);
        LogCapture log;
        auto kin = Load(path);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
        const std::string reason = LogSingleton::instance()->get_seriousFailReason();
        // rfind(prefix, 0) == 0 checks that the reason starts with the prefix; the rest of the
        // reason must contain the file's path.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_NE(reason.find(path), std::string::npos) << reason;
        // The log quotes the rejected text, or says "is missing" when the attribute was removed.
        const std::string shown = c.text != nullptr ? std::string("is \"") + c.text + "\"" : "is missing";
        EXPECT_TRUE(log.HasErrorContaining(std::string("attribute \"") + c.attribute + "\" in line \"" + c.element +
                                           "\" of robot ini file " + path + " " + shown));
        // A refused value leaves the field as it is when the attribute is absent, not a partly
        // parsed number.
        EXPECT_EQ(c.field(*kin), untouched);
        EXPECT_EQ(TestSupport::ReadFile(path), onDisk);
    }
}

// The sample's figures and the usual ways of writing a number still pass.
TEST_F(RobotFile, NumbersWrittenInTheUsualWaysAreTaken) {
    // Surrounding spaces with an exponent (" 3.5e2 " gives 350), an explicit sign ("+0" gives 0),
    // and a trailing point ("90." gives 90) are all accepted.
    const std::string path = Variant("good-values.xml", [](tinyxml2::XMLElement* robot) {
        tinyxml2::XMLElement* k = robot->FirstChildElement("Kinematic");
        k->SetAttribute("lx2", " 3.5e2 ");
        k->SetAttribute("lx1", "+0");
        robot->FirstChildElement("JointVelocities")->SetAttribute("A1", "90.");
    });
    auto kin = Load(path);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_EQ(kin->lx2, 350);
    EXPECT_EQ(kin->lx1, 0);
    EXPECT_EQ(kin->maxJointVelocities[0], 90);
}

TEST(KinematicFactory, SixAxisTypeCreatesTheArm) {
    KinTest::ResetSeriousFail();
    std::unique_ptr<RobotKinematic> kin = KinematicFactory::Create("StandardSixAxisPlus");
    ASSERT_NE(kin, nullptr);
    EXPECT_NE(dynamic_cast<RobotKinematicSixAxis*>(kin.get()), nullptr);
    // kinematicTypeName holds the class name, not the type name given to Create.
    EXPECT_EQ(kin->kinematicTypeName, "RobotKinematicSixAxis");
    EXPECT_EQ(kin->nrOfJoints, 6);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
}

TEST(KinematicFactory, UnknownNamesSetReason10) {
    // Matching is exact and case-sensitive: the lower-case spelling of a valid type, an empty name
    // and unknown names all fail with reason 10.
    for (const char* name : {"standardsixaxisplus", "Parallel2Axis", "", "NoSuchRobot"}) {
        KinTest::ResetSeriousFail();
        LogCapture log;
        EXPECT_EQ(KinematicFactory::Create(name), nullptr) << name;
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "10 robot type unknown") << name;
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail) << name;
        EXPECT_TRUE(log.HasErrorContaining(std::string("RobotMaster: could not recognize robot type ") + name + " (accepted: "))
            << name;
    }
    KinTest::ResetSeriousFail();
}
