// The geometry attributes a robot file may leave out: each geometry starts with
// its defaults and names every attribute it took a default for; an attribute
// that is given but unreadable is still refused by name.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KinTestSupport.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicSCARALRRR.h"
#include "kinematics/RobotKinematicSixAxis.h"

using KinTest::LogCapture;

namespace {

// Describes one geometry. `type` is the factory key, `fixture` is the stored robot file, and
// `className` is the prefix of its log messages and the name of its scratch file.
struct Geometry {
    const char* type;
    const char* fixture;
    const char* className;
    std::vector<std::pair<const char*, float>> defaults;  // every optional "Kinematic" number and its default
};

// Built once on first use and shared by both tests.
const std::vector<Geometry>& Geometries() {
    static const std::vector<Geometry> geometries = {
        {"StandardSixAxisPlus",
         "kin-robot-sixaxis.xml",
         "RobotKinematicSixAxis",
         {{"lz0", 122.15f}, {"lx1", 0}, {"lz1", 76.3f}, {"lx2", 350}, {"lx3", 400}, {"lz3", 45}, {"lx4", 0},
          {"lx6", 80}}},
        {"Delta2Linear",
         "kin3-robot-delta2linear.xml",
         "RobotKinematicDelta2Linear",
         {{"mountZ", 760}, {"railLUX", 100}, {"railLUZ", 200}, {"railLDX", 250}, {"railLDZ", 50}, {"railRUX", 100},
          {"railRUZ", 200}, {"railRDX", 250}, {"railRDZ", 50}, {"distStab", 30}, {"connDepth", 10},
          {"lengthJoint", 400}, {"tcpLeft", 10}, {"tcpRight", 10}, {"tcpHeight", 20}}},
        {"DeltaLinear",
         "kin3-robot-deltalinear.xml",
         "RobotKinematicDeltaLinear",
         {{"mountZ", 700}, {"distZ1", 100}, {"distZ2", 200}, {"radius1", 250}, {"radius2", 50}, {"lengthJoint", 400},
          {"distJoint", 30}, {"tcpRadius", 30}, {"tcpHeight", 20}}},
        {"SCARA-LRRR",
         "kin3-robot-scara-lrrr.xml",
         "RobotKinematicSCARALRRR",
         {{"hbase", 200}, {"distx1", 70}, {"radius1", 120}, {"radius2", 100}, {"radius3", 30}, {"distz1", 0},
          {"distz2", 0}, {"distz3", 0}}},
        {"SCARA-RRLR",
         "kin3-robot-scara-rrlr.xml",
         "RobotKinematicSCARARRLR",
         {{"hbase", 200}, {"distx1", 70}, {"radius1", 120}, {"radius2", 100}, {"radius3", 30}}},
        {"SCARA-RRR",
         "kin3-robot-scara-rrr.xml",
         "RobotKinematicSCARARRR",
         {{"hbase", 200}, {"distx1", 70}, {"h1", 0}, {"h2", 0}, {"h3", 0}, {"radius1", 120}, {"radius2", 100},
          {"radius3", 30}}},
        {"VQT3AxisPlane",
         "kin2-robot-3axisplane.xml",
         "RobotKinematic3AxisPlane",
         {{"lz0", 158}, {"lz1", 60}, {"lz2", 190}, {"lz3", 220}, {"lz4", 46}}},
        {"VQTDravo4",
         "kin2-robot-dravo4.xml",
         "RobotKinematicDravo4",
         {{"lz0", 158}, {"lz1", 60}, {"lz2", 190}, {"lz3", 220}, {"lz4", 46}}},
        {"VQTDravo5",
         "kin2-robot-dravo5.xml",
         "RobotKinematicDravo5",
         {{"lz0", 122.15f}, {"lz1", 76.3f}, {"lz2", 350}, {"lz3", 45}, {"lz4", 0}, {"lz5", 80}, {"ly0", 0}}},
        {"Cartesian3Axis",
         "kin2-robot-cartesian.xml",
         "RobotKinematicCartesian3Axis",
         {{"lx", 500}, {"ly", 500}, {"lz", 100}, {"xOffset", -195}, {"yOffset", -250}, {"zOffset", 130}}},
        {"TuskoKid",
         "kin2-robot-tuskokid.xml",
         "RobotKinematicTuskoKid",
         {{"lz0", 122.15f}, {"lz1", 76.3f}, {"lz2", 350}, {"lz3", 45}, {"lz4", 0}, {"lz5", 80}}},
    };
    return geometries;
}

// Rebuilds the exact log line for a default that was taken. The `%g` format prints 122.15f as
// `122.15`, 350 as `350` and -195 as `-195`, which matches how the kinematic formats the value.
std::string Taken(const Geometry& g, const std::string& path, const char* attribute, float value) {
    char number[32];
    std::snprintf(number, sizeof(number), "%g", static_cast<double>(value));
    return std::string(g.className) + ": attribute \"" + attribute + "\" not in line \"Kinematic\" of robot ini file " +
           path + ", taking the default " + number;
}

class OptionalAttributes : public ::testing::Test {
protected:
    void SetUp() override { KinTest::ResetSeriousFail(); }
    void TearDown() override { KinTest::ResetSeriousFail(); }

    // Writes the fixture with `edit` applied only to its `Kinematic` element, creates the
    // kinematic by type through the factory, and runs Init on the written file. If the factory
    // does not know the type, Init is skipped and an empty pointer is returned.
    std::unique_ptr<RobotKinematic> Load(const Geometry& g,
                                         const std::function<void(tinyxml2::XMLElement* kinematic)>& edit) {
        const std::string path = Path(g);
        KinTest::WriteXmlVariant(g.fixture, path, [&](tinyxml2::XMLElement* robot) {
            edit(robot->FirstChildElement("Kinematic"));
        });
        std::unique_ptr<RobotKinematic> kin = KinematicFactory::Create(g.type);
        if (kin) kin->Init("Bot", g.type, path, -1);
        return kin;
    }

    // The path depends only on the class name, so `Load` and `Taken` refer to the same file, and
    // the logged path can be compared exactly.
    std::string Path(const Geometry& g) const { return root.File("Data/Robots/" + std::string(g.className) + ".xml"); }

    TestSupport::ScratchRoot root;
};

}  // namespace

// Removing every optional attribute must not be a serious fail: the reason stays `na`. Each
// removed attribute must produce its own default message.
TEST_F(OptionalAttributes, EveryGeometryStartsWithItsDefaultsAndNamesEachOneTaken) {
    for (const Geometry& g : Geometries()) {
        SCOPED_TRACE(g.type);
        KinTest::ResetSeriousFail();
        LogCapture log;
        std::unique_ptr<RobotKinematic> kin = Load(g, [&](tinyxml2::XMLElement* kinematic) {
            for (const auto& d : g.defaults) kinematic->DeleteAttribute(d.first);
        });
        ASSERT_NE(kin, nullptr);
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "na");
        for (const auto& d : g.defaults) EXPECT_TRUE(log.Has(Taken(g, Path(g), d.first, d.second))) << d.first;
    }
    // The fields the stored files rely on most.
    const auto load = [&](const char* type) {
        for (const Geometry& g : Geometries())
            if (std::string(g.type) == type)
                return Load(g, [&](tinyxml2::XMLElement* k) {
                    for (const auto& d : g.defaults) k->DeleteAttribute(d.first);
                });
        return std::unique_ptr<RobotKinematic>();
    };
    // `dynamic_cast` to a reference throws `std::bad_cast` if the factory built another class.
    // This confirms both the class and the stored default values.
    EXPECT_FLOAT_EQ(dynamic_cast<RobotKinematicDelta2Linear&>(*load("Delta2Linear")).tcpHeight, 20.0f);
    EXPECT_FLOAT_EQ(dynamic_cast<RobotKinematicSCARALRRR&>(*load("SCARA-LRRR")).distz3, 0.0f);
    EXPECT_FLOAT_EQ(dynamic_cast<RobotKinematicSixAxis&>(*load("StandardSixAxisPlus")).lx2, 350.0f);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
}

// Only the last optional attribute of each geometry is given a value, using three texts that are
// not plain numbers. The value is not a valid number, and even `nan` is refused. The result must
// be a serious fail whose reason begins with `54 Kinematic` and the attribute name.
TEST_F(OptionalAttributes, AGivenButUnreadableValueIsStillRefusedByName) {
    for (const Geometry& g : Geometries()) {
        for (const char* text : {"2O", "", "nan"}) {
            const char* attribute = g.defaults.back().first;
            SCOPED_TRACE(std::string(g.type) + " " + attribute + "=\"" + text + "\"");
            KinTest::ResetSeriousFail();
            LogCapture log;
            Load(g, [&](tinyxml2::XMLElement* kinematic) { kinematic->SetAttribute(attribute, text); });
            EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
            EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason().rfind(std::string("54 Kinematic ") + attribute, 0),
                      0u)
                << LogSingleton::instance()->get_seriousFailReason();
            // A value that is present but unreadable must not fall back to the default, so the
            // "taking the default" line must be absent.
            EXPECT_FALSE(log.Has(Taken(g, Path(g), attribute, g.defaults.back().second)));
        }
    }
}
