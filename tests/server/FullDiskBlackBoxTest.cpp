// The controller program with its data folder on a small file system that a test
// fills and frees: each change a client stores (the project file's override, the
// robot file's limits, an upload) is told to that client when the disk refuses it,
// stays pending, lands once space returns or at the exit, and the next start reads it.

#include <gtest/gtest.h>

#include <algorithm>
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
    // Starts the controller again on the same data, its console a new file.
    void StartAgain() {
        std::filesystem::rename(korvella->Output(), sample.File("console-" + std::to_string(++starts) + ".txt"));
        korvella = std::make_unique<SimBusTest::Controller>(sample);
        port = korvella->RemotePort();
        ASSERT_TRUE(korvella->WaitForMessage("ProtocolVQTCANV2: Connection succeeded")) << korvella->Tail();
    }
    std::unique_ptr<FullFolder> disk;
    int starts = 0;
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

    // The next start reads what was stored.
    ASSERT_NO_FATAL_FAILURE(robot.StartAgain());
    bool read = false;
    for (const std::string& line : robot.korvella->StartingWith("Project: Program:"))
        read = read || line.find("override 55.0") != std::string::npos;
    EXPECT_TRUE(read) << robot.korvella->Tail();
}

// Each CONFIG setting that a file keeps, set on the full disk: the client that set it hears
// "CONFIGERROR <setting> not_yet_stored" once the write that carries it failed (the robot
// file's at once, the project file's delayed one), the setting holds meanwhile, and it is
// stored once space returns, so that the next start reads it.
TEST(FullDiskBlackBox, EachConfigSettingIsToldToItsClientWhenTheDiskRefusesItAndTheNextStartReadsIt) {
    FullDiskRobot robot;
    if (!robot.disk->Mounted())
        GTEST_SKIP() << "no small file system can be mounted here (errno " << robot.disk->Error() << ")";
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    // An active brake (start-up reads an inactive one's delay not at all) with another delay.
    int output = 0;
    int delay = 0;
    int input = 0;
    const std::string brake = robot.Ask(client, 1, "CONFIG GetBrake", "CONFIG Brake");
    ASSERT_EQ(std::sscanf(brake.c_str(), "CONFIG Brake %d %d %d", &output, &delay, &input), 3) << brake;
    const std::string newBrake = std::to_string(output >= 0 ? output : 7) + " " + std::to_string(delay == 120 ? 130 : 120) + " " +
                                 std::to_string(input);
    const std::string state = robot.Ask(client, 1, "CONFIG GetProgramDefaultState", "CONFIG ProgramDefaultState");
    const std::string newState = state == "CONFIG ProgramDefaultState 1" ? "0" : "1";
    struct Row {
        std::string set;
        const char* setting;
        const char* get;
        std::string stored;
    };
    const std::vector<Row> rows = {
        {"CONFIG SetBrake " + newBrake, "Brake", "CONFIG GetBrake", "CONFIG Brake " + newBrake},
        {"CONFIG SetDOutDefaults 1 0 0 0", "DOutDefaults", "CONFIG GetDOutDefaults", "CONFIG DOutDefaults 1 0 0 0"},
        {"CONFIG SetPLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "PLCInterface", "CONFIG GetPLCInterface",
         "CONFIG PLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
        {"CONFIG AddPLCTrigger False DIn 3 Program none", "PLCTrigger", "CONFIG GetPLCTriggers",
         "CONFIG PLCTrigger 0 1 False DIn 3 Program none"},
        {"CONFIG SetProgramDefaultState " + newState, "ProgramDefaultState", "CONFIG GetProgramDefaultState",
         "CONFIG ProgramDefaultState " + newState},
        {"CONFIG SetVBox False -1000 1000 -900 900 -800 800", "VBox", "CONFIG GetVBox",
         "CONFIG VBox False -1000 1000 -900 900 -800 800"},
    };
    for (const Row& row : rows)
        ASSERT_NE(robot.Ask(client, 2, row.get, std::string("CONFIG ") + row.setting), row.stored) << "already stored: " << row.set;

    robot.disk->Fill();
    int counter = 10;
    for (const Row& row : rows) ASSERT_TRUE(client.SendFrame(counter++, row.set)) << row.set;
    std::vector<std::string> told;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ServerTest::Frame frame = client.NextStartingWith("CONFIGERROR", 60s);
        if (frame.counter < 0) break;
        told.push_back(frame.body);
    }
    for (const Row& row : rows) {
        const std::string expected = std::string("CONFIGERROR ") + row.setting + " not_yet_stored";
        EXPECT_EQ(std::count(told.begin(), told.end(), expected), 1) << expected << "\n" << robot.korvella->Tail();
        // Held meanwhile.
        EXPECT_EQ(robot.Ask(client, 3, row.get, std::string("CONFIG ") + row.setting), row.stored) << row.set;
    }

    // Space again: the writes are tried again; the exit stores what is still pending.
    robot.disk->Free();
    const std::string project = robot.sample.ProjectFile();
    EXPECT_TRUE(WaitFor([&]() { return Attribute(project, "Program", "DefaultState") == newState; }, 60s))
        << robot.korvella->Tail();
    robot.korvella->Stop();
    ASSERT_NO_FATAL_FAILURE(robot.StartAgain());
    Client again;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(again));
    for (const Row& row : rows) EXPECT_EQ(robot.Ask(again, 4, row.get, std::string("CONFIG ") + row.setting), row.stored) << row.set;
}

}  // namespace
