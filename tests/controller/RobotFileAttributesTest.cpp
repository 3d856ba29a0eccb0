// The robot file's attributes against what the readers take: a slip of a
// known attribute the element lacks is refused by name before anything runs
// on that attribute's default; an attribute no reader takes is named in the
// log; the shipped files and the documentation's examples trip neither.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tinyxml2.h>
#include <vector>

#include "common/LogSingleton.h"
#include "controller/RobotFileAttributes.h"
#include "controller/RobotMaster.h"
#include "controller/RobotMasterTestSupport.h"
#include "kinematics/RobotKinematic.h"

using RobotMasterTest::LogCapture;
using RobotMasterTest::RobotFile;

namespace {

class RobotFileAttributesTest : public ::testing::Test {
protected:
    void SetUp() override { RobotMasterTest::ResetLogState(); }
    void TearDown() override { RobotMasterTest::ResetLogState(); }
};

TEST_F(RobotFileAttributesTest, ASlipIsCaseOrALetterOrTwoOfALongName) {
    struct Case {
        const char* written;
        const char* known;
        bool slip;
    };
    const Case cases[] = {
        {"radus1", "radius1", true},         {"RADIUS1", "radius1", true},
        {"cycletimems", "CycleTimeMS", true}, {"CycleTimMs", "CycleTimeMS", true},
        {"A1Mx", "A1Max", true},             {"lzz0", "lz0", true},
        {"lxx33", "lx3", false},             {"radius1", "radius1", false},
        {"lx", "ly", false},                 {"LX", "lx", true},
        {"Colour", "Center", false},          {"GearScael", "GearScale", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RobotFileAttributes::IsSlipOf(c.written, c.known), c.slip) << c.written << " / " << c.known;
}

// A slip of an attribute the element lacks stops the start naming both, the
// file and the line; nothing of the geometry or driver is built on the default.
TEST_F(RobotFileAttributesTest, ASlipOfAnAbsentAttributeIsRefusedNamingBoth) {
    struct Case {
        const char* element;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"Kinematic", "lz0", "LZ0"},
        {"Kinematic", "lx3", "lxx3"},
        {"SoftwareMinMax", "A1Max", "A1Mx"},
        {"BusConfiguration", "CycleTimeMS", "CycleTimeMs"},
        {"JointVelocities", "A4", "a4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        RobotMasterTest::ResetLogState();
        RobotFile file([&](tinyxml2::XMLElement* robot) {
            tinyxml2::XMLElement* e = robot->FirstChildElement(c.element);
            const std::string value = e->Attribute(c.from);
            e->DeleteAttribute(c.from);
            e->SetAttribute(c.to, value.c_str());
        });
        LogCapture log;
        RobotMaster rm;
        rm.Init("Arm", "KorvellaSix", file.Relative());
        LogSingleton* singleton = LogSingleton::instance();
        EXPECT_EQ(singleton->get_opMode(), opModeSeriousFail);
        const std::string reason = singleton->get_seriousFailReason();
        EXPECT_EQ(reason.rfind(std::string("39 ") + c.element + " " + c.to + " is no attribute, " + c.from + " meant?", 0),
                  0u)
            << reason;
        EXPECT_NE(reason.find(file.Path() + " line "), std::string::npos) << reason;
        EXPECT_TRUE(log.HasErrorContaining(std::string("attribute \"") + c.to + "\" in line \"" + c.element + "\""));
        // Nothing further of the file is read: no later fault replaces the slip.
        EXPECT_FALSE(log.HasStartingWith("RobotMaster: attribute CycleTimeMS not found"));
    }
}

// The delta's own example: "radus1" would run with radius1's default of 250 mm.
TEST_F(RobotFileAttributesTest, AMisspeltDeltaRadiusIsRefused) {
    RobotFile file(
        [](tinyxml2::XMLElement* robot) {
            tinyxml2::XMLElement* k = robot->FirstChildElement("Kinematic");
            ASSERT_NE(k->Attribute("radius1"), nullptr);
            k->SetAttribute("radus1", k->Attribute("radius1"));
            k->DeleteAttribute("radius1");
        },
        "kin3-robot-deltalinear.xml");
    LogCapture log;
    RobotMaster rm;
    rm.Init("Delta", "KorvellaDelta", file.Relative());
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason().rfind("39 Kinematic radus1 is no attribute, radius1 meant?", 0),
              0u);
}

// An attribute no reader takes and no slip of one is named, and the robot runs.
TEST_F(RobotFileAttributesTest, AnAttributeNoReaderTakesIsNamedInTheLog) {
    RobotFile file([](tinyxml2::XMLElement* robot) {
        robot->FirstChildElement("Kinematic")->SetAttribute("Colour", "orange");
    });
    LogCapture log;
    RobotMaster rm;
    rm.Init("Arm", "KorvellaSix", file.Relative());
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal) << LogSingleton::instance()->get_seriousFailReason();
    EXPECT_TRUE(log.HasStartingWith("RobotMaster: attribute \"Colour\" in line \"Kinematic\" of robot ini file " +
                                    file.Path()));
    EXPECT_NE(rm.GetKinematic(), nullptr);
}

// Every robot file that ships (samples, fixtures) and every element line of
// the documentation's XML examples read without a finding.
TEST_F(RobotFileAttributesTest, ShippedRobotFilesAndDocumentedExamplesHaveNoUnreadAttribute) {
    const std::string source = KORVELLA_SOURCE_DIR;
    std::vector<std::string> files;
    for (const char* folder : {"/samples", "/tests/fixtures"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source + folder))
            if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
    int robots = 0;
    for (const std::string& path : files) {
        tinyxml2::XMLDocument document;
        if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) continue;
        const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
        if (robot == nullptr) continue;
        ++robots;
        for (const RobotFileAttributes::Finding& f : RobotFileAttributes::Check(robot))
            ADD_FAILURE() << path << ": " << f.element << " " << f.attribute << " (line " << f.line << ")";
    }
    EXPECT_GE(robots, 10);

    // Each line of an XML example that is one whole element, as a robot file would hold it.
    int lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(source + "/docs")) {
        if (entry.path().extension() != ".md") continue;
        std::ifstream in(entry.path());
        std::string line;
        bool inXml = false;
        while (std::getline(in, line)) {
            if (line.rfind("```", 0) == 0) {
                inXml = !inXml && line.find("xml") != std::string::npos;
                continue;
            }
            if (!inXml) continue;
            const std::string text = "<Robot>" + line + "</Robot>";
            tinyxml2::XMLDocument document;
            if (document.Parse(text.c_str()) != tinyxml2::XML_SUCCESS) continue;
            ++lines;
            for (const RobotFileAttributes::Finding& f : RobotFileAttributes::Check(document.FirstChildElement("Robot")))
                ADD_FAILURE() << entry.path() << ": " << line << ": " << f.attribute;
        }
    }
    EXPECT_GT(lines, 0);
}

}  // namespace
