// The controller program with its data folder on a small file system that a test
// fills and frees: each change a client stores (the project file's override, the
// robot file's limits, an upload) is told to that client when the disk refuses it,
// stays pending, lands once space returns or at the exit, and the next start reads it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <tinyxml2.h>
#include <vector>

#include "server/FullDiskSupport.h"
#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using ServerTest::Client;
using FullDiskTest::FullFolder;
using ServerTest::WaitFor;

// The sample cell, its data folder on the small file system before the controller starts.
class FullDiskRobot : public RemoteRobotTest::RemoteRobot {
public:
    FullDiskRobot() : RemoteRobot(Deferred{}) {
        sample.EditProject([](tinyxml2::XMLElement* project) {
            tinyxml2::XMLElement* sequence = project->FirstChildElement("PLCInterfaceRefSequence");
            for (int i = 0; i < 9; ++i) sequence->SetAttribute(("RefDelay" + std::to_string(i)).c_str(), 0);
        });
        disk = std::make_unique<FullFolder>(sample.File("Data"));
        if (disk->Mounted()) Start({});
    }
    ~FullDiskRobot() {
        if (korvella) korvella->Stop();
        korvella.reset();
        disk.reset();
    }
    std::unique_ptr<FullFolder> disk;
};

std::string Attribute(const std::string& file, const char* element, const char* name) {
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) return "unreadable";
    const tinyxml2::XMLElement* root = document.RootElement();
    const tinyxml2::XMLElement* found = root != nullptr ? root->FirstChildElement(element) : nullptr;
    const char* value = found != nullptr ? found->Attribute(name) : nullptr;
    return value != nullptr ? value : "absent";
}

TEST(FullDiskBlackBox, EachStoredChangeIsToldToItsClientAndLandsOnceSpaceReturnsOrAtTheExit) {
    FullDiskRobot robot;
    if (!robot.disk->Mounted())
        GTEST_SKIP() << "no small file system can be mounted here (errno " << robot.disk->Error() << ")";
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));

    // Limits inside the robot file's own: nine tenths of each.
    const std::string reply = robot.Ask(client, 1, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits");
    std::istringstream values(reply.substr(std::string("CONFIG KinematicLimits").size()));
    std::string narrowed;
    std::vector<double> limits;
    for (double value = 0; values >> value;) limits.push_back(value * 0.9);
    ASSERT_EQ(limits.size() % 2, 0u) << reply;
    ASSERT_GE(limits.size(), 12u) << reply;
    char text[32];
    for (double value : limits) {
        std::snprintf(text, sizeof(text), " %.2f", value);
        narrowed += text;
    }
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(static_cast<float>(limits[1])));
    const std::string newA1Max = text;
    const std::string project = robot.sample.ProjectFile();
    const std::string robotFile = robot.sample.RobotFile();
    const std::string oldOverride = Attribute(project, "Program", "Override");
    const std::string oldA1Max = Attribute(robotFile, "SoftwareMinMax", "A1Max");
    ASSERT_NE(oldOverride, "45");

    robot.disk->Fill();
    // Each client hears of its own change: the override when its delayed write fails, the
    // limits with their own write, the upload with its finish.
    EXPECT_EQ(robot.Ask(client, 2, "CMD Override 45", "CMD"), "CMDACK 2");
    ASSERT_TRUE(client.SendFrame(3, "CONFIG SetKinematicLimits" + narrowed));
    EXPECT_EQ(client.NextStartingWith("CONFIGERROR", 20s).body, "CONFIGERROR KinematicLimits not_yet_stored");
    ASSERT_TRUE(client.SendFrame(4, "CMD UploadFileInit Programs/Full.xml 1"));
    ASSERT_TRUE(client.SendFrame(5, "CMD UploadFileLine <Program/>"));
    ASSERT_TRUE(client.SendFrame(6, "CMD UploadFileFinish"));
    const std::string refused = client.NextStartingWith("CMDERROR", 20s).body;
    EXPECT_NE(refused.find(" upload refused, "), std::string::npos) << refused;
    EXPECT_EQ(refused.find(robot.sample.Root()), std::string::npos) << "names the machine's path: " << refused;
    const std::string told = client.NextStartingWith("MESSAGE HXP-Server: override not yet stored", 60s).body;
    EXPECT_NE(told.find("the write is tried again"), std::string::npos) << told;
    EXPECT_EQ(Attribute(project, "Program", "Override"), oldOverride);
    EXPECT_EQ(Attribute(robotFile, "SoftwareMinMax", "A1Max"), oldA1Max);
    EXPECT_FALSE(std::filesystem::exists(robot.sample.File("Data/Programs/Full.xml")));

    // Space again: both writes are tried again and land.
    const std::size_t projectWrites = robot.korvella->StartingWith("ProjectManager: Project file ").size();
    const std::size_t robotWrites = robot.korvella->StartingWith("RobotMaster: robot configuration file ").size();
    robot.disk->Free();
    EXPECT_TRUE(WaitFor([&]() { return Attribute(project, "Program", "Override") == "45"; }, 60s))
        << robot.korvella->Tail();
    EXPECT_TRUE(WaitFor([&]() { return Attribute(robotFile, "SoftwareMinMax", "A1Max") == newA1Max; }, 60s))
        << robot.korvella->Tail();
    EXPECT_TRUE(WaitFor([&]() {
        return robot.korvella->StartingWith("ProjectManager: Project file ").size() > projectWrites &&
               robot.korvella->StartingWith("RobotMaster: robot configuration file ").size() > robotWrites;
    }, 20s)) << robot.korvella->Tail();

    // A change made just before the exit is stored by the exit.
    EXPECT_EQ(robot.Ask(client, 7, "CMD Override 55", "CMD"), "CMDACK 7");
    robot.korvella->Stop();
    EXPECT_EQ(Attribute(project, "Program", "Override"), "55");

    // The next start reads what was stored (its console a new file).
    std::filesystem::rename(robot.korvella->Output(), robot.sample.File("console-first.txt"));
    robot.korvella = std::make_unique<SimBusTest::Controller>(robot.sample);
    ASSERT_TRUE(robot.korvella->WaitForMessage("ProtocolVQTCANV2: Connection succeeded")) << robot.korvella->Tail();
    bool read = false;
    for (const std::string& line : robot.korvella->StartingWith("Project: Program:"))
        read = read || line.find("override 55.0") != std::string::npos;
    EXPECT_TRUE(read) << robot.korvella->Tail();
}

}  // namespace
