// The mistakes users make in their robot and project files, one per copy of
// the six-axis sample: the controller refuses to run the arm, its message
// names the file, the element and the value, no frame reaches a module, and
// no stored file is touched.

#include "controller/CANopenFrameLog.h"
#include "controller/RobotMasterSimBus.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using tinyxml2::XMLElement;

XMLElement* Bus(XMLElement* robot) { return robot->FirstChildElement("BusConfiguration"); }

// Every file below the sample's root, with its content.
std::map<std::string, std::string> StoredFiles(const SimBusTest::Sample& sample) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sample.File("Data"))) {
        if (entry.is_regular_file()) files[entry.path().string()] = TestSupport::ReadFile(entry.path().string());
    }
    files["VQTFrontend.xml"] = TestSupport::ReadFile(sample.File("VQTFrontend.xml"));
    return files;
}

// The sample's joint modules (0x10..0x60) and its DIO module (0x70): a frame
// on one of these identifiers is a command to the module.
bool ToAModule(int id) { return id >= 0x10 && id <= 0x70 && id % 0x10 == 0; }

struct BadFile {
    const char* name;
    std::function<void(SimBusTest::Sample&)> edit;
    bool inRobotFile;                   // else the project file
    std::vector<std::string> named;     // texts the error line holds besides the file's path
    const char* reason;                 // the serious-fail reason starts with this
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class ConfigurationBlackBox : public ::testing::TestWithParam<BadFile> {};

TEST_P(ConfigurationBlackBox, RefusedWithTheFileElementAndValueNamedAndNothingMoves) {
    const BadFile& c = GetParam();
    SimBusTest::Sample sample;
    // The modules on the bus are the arm's; the mistake is in the controller's files only.
    const std::string modules = sample.File("modules.xml");
    std::filesystem::copy_file(sample.RobotFile(), modules);
    c.edit(sample);
    const std::map<std::string, std::string> before = StoredFiles(sample);
    const std::string frames = sample.File("frames.log");

    SimBusTest::Process bus;
    bus.Start({KORVELLA_CANSIM_PROGRAM, "--socket", sample.Socket(), "--robot", modules, "--dio", "112", "--log",
               frames},
              sample.Root(), sample.File("cansim.txt"), {});
    struct stat info {};
    ASSERT_TRUE(SimBusTest::WaitFor([&]() { return stat(sample.Socket().c_str(), &info) == 0; }));
    {
        SimBusTest::Controller korvella(sample);
        // The main loop shows the reason on every pass while it refuses to run.
        ASSERT_TRUE(SimBusTest::WaitFor([&]() { return !korvella.StartingWith("ERROR: ").empty(); },
                                        std::chrono::seconds(40)))
            << korvella.Tail();
        const std::string shown = korvella.StartingWith("ERROR: ").front();
        EXPECT_EQ(shown.rfind(std::string("ERROR: ") + c.reason, 0), 0u) << shown;

        const std::string file = c.inRobotFile ? sample.RobotFile() : sample.ProjectFile();
        bool named = false;
        for (const std::string& line : korvella.Log()) {
            bool all = line.find(file) != std::string::npos;
            for (const std::string& text : c.named) all = all && line.find(text) != std::string::npos;
            named = named || all;
        }
        EXPECT_TRUE(named) << "no line names " << file << " and each of the texts" << korvella.Tail();
        korvella.Stop();
    }
    bus.Kill();

    for (const SimBusTest::CANopenFrame& frame : SimBusTest::ReadFrameLog(frames))
        EXPECT_FALSE(ToAModule(frame.id)) << "a frame reached module " << frame.id;
    EXPECT_EQ(StoredFiles(sample), before) << "a stored file changed";
}

void EditRobot(SimBusTest::Sample& s, const std::function<void(XMLElement*)>& edit) { s.EditRobot(edit); }

const BadFile BadFiles[] = {
    {"JointIdTwice",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->FirstChildElement("Joint1")->SetAttribute("ID", 16); }); },
     true, {"CAN ID 16", "Joint0", "Joint1"}, "69 CAN ID 16 used by both Joint0 and Joint1"},
    {"DIOModuleOnAJointsId",
     [](SimBusTest::Sample& s) {
         s.EditProject([](XMLElement* p) { p->FirstChildElement("DIOModule")->SetAttribute("ID", 32); });
     },
     false, {"CAN ID 32", "Joint1", "DIOModule 1"}, "69 CAN ID 32 used by both Joint1 and DIOModule 1"},
    {"JointVelocityZero",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { r->FirstChildElement("JointVelocities")->SetAttribute("A2", "0"); }); },
     true, {"\"JointVelocities\"", "\"A2\"", "\"0\""}, "56 JointVelocities A2"},
    {"JointVelocityNegative",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { r->FirstChildElement("JointVelocities")->SetAttribute("A2", "-90"); }); },
     true, {"\"JointVelocities\"", "\"A2\"", "\"-90\""}, "56 JointVelocities A2"},
    {"JointVelocityWord",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { r->FirstChildElement("JointVelocities")->SetAttribute("A4", "fast"); }); },
     true, {"\"JointVelocities\"", "\"A4\"", "\"fast\""}, "56 JointVelocities A4"},
    {"JointVelocityMissing",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { r->FirstChildElement("JointVelocities")->DeleteAttribute("A6"); }); },
     true, {"\"JointVelocities\"", "\"A6\"", "missing"}, "56 JointVelocities A6"},
    {"JointAccelerationZero",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { r->FirstChildElement("JointAccelerations")->SetAttribute("A1", "0"); }); },
     true, {"\"JointAccelerations\"", "\"A1\"", "\"0\""}, "57 JointAccelerations A1"},
    {"FourJointsOnASixAxisArm",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 4); }); },
     true, {"\"Joints\"", "\"NrOfJoints\"", "\"4\"", "6 joints"}, "67 NrOfJoints 4"},
    {"NoJointsOnASixAxisArm",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 0); }); },
     true, {"\"Joints\"", "\"NrOfJoints\"", "\"0\"", "6 joints"}, "67 NrOfJoints 0"},
    {"NegativeJointCount",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->FirstChildElement("Joints")->SetAttribute("NrOfJoints", -1); }); },
     true, {"\"Joints\"", "\"NrOfJoints\"", "\"-1\""}, "67 "},
    {"JointCountBeyondTheBus",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 99); }); },
     true, {"\"Joints\"", "\"NrOfJoints\"", "\"99\""}, "67 "},
    {"FractionalCycleTime",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->SetAttribute("CycleTimeMS", "2.5"); }); },
     true, {"\"BusConfiguration\"", "\"CycleTimeMS\"", "\"2.5\""}, "36 "},
};

INSTANTIATE_TEST_SUITE_P(OneMistakeEach, ConfigurationBlackBox, ::testing::ValuesIn(BadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// ---- Ports and links ----

bool Connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A second controller on a taken remote-control port says so once, in its
// log, and takes the port when it is free rather than running unreachable.
TEST(PortsAndLinksBlackBox, ATakenRemoteControlPortIsAnnouncedAndTakenWhenFree) {
    SimBusTest::Sample sample;
    sample.StartBus();
    TestSupport::TakenPort taken;
    ASSERT_NE(taken.Port(), 0);
    SimBusTest::Controller korvella(sample, {"KORVELLA_HXP_PORT=" + std::to_string(taken.Port())});
    const std::string announced = "Korvella: remote-control port " + std::to_string(taken.Port()) +
                                  " in use by another program (set KORVELLA_HXP_PORT for a second controller); "
                                  "trying again every 5 s";
    ASSERT_TRUE(korvella.WaitForMessage(announced)) << korvella.Tail();
    EXPECT_FALSE(korvella.StartingWith("ComServerManager: remote-control port " + std::to_string(taken.Port()) +
                                       " not available: ")
                     .empty());
    taken.Release();
    ASSERT_TRUE(SimBusTest::WaitFor([&]() { return Connects(taken.Port()); }, std::chrono::seconds(40)))
        << korvella.Tail();
    EXPECT_EQ(korvella.Count(announced), 1);
    korvella.Stop();
}

// A bus that comes up after the first attempts is still connected; the
// controller says once that it keeps trying, naming the socket.
TEST(PortsAndLinksBlackBox, ALateBusIsConnectedAndTheWaitIsAnnouncedOnce) {
    SimBusTest::Sample sample;
    SimBusTest::Controller korvella(sample);
    const std::string announced = "Korvella: CAN bus on simulated bus socket " + sample.Socket() +
                                  " not connected after 5 attempts; trying again every 5 s";
    ASSERT_TRUE(korvella.WaitForMessage(announced, 1, std::chrono::seconds(60))) << korvella.Tail();
    EXPECT_FALSE(korvella.StartingWith("Could not connect to CAN module via SocketCAN! (1): Could not bind CAN "
                                       "socket: ")
                     .empty());
    for (const std::string& line : korvella.StartingWith("Could not connect to CAN module via SocketCAN! (1): "))
        EXPECT_NE(line.find(sample.Socket()), std::string::npos) << line;
    sample.StartBus();
    EXPECT_TRUE(korvella.WaitForMessage("ProtocolVQTCANV2: Connection succeeded", 1, std::chrono::seconds(60)))
        << korvella.Tail();
    EXPECT_EQ(korvella.Count(announced), 1);
    korvella.Stop();
}

// ---- The command lines ----

TEST(CommandLineBlackBox, AnyArgumentGetsTheUsageAndNoControllerStarts) {
    const struct {
        const char* argument;
        int status;
    } cases[] = {{"--help", 0}, {"-h", 0}, {"start", 2}, {"--port=3921", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        TestSupport::ScratchRoot folder;
        SimBusTest::Process korvella;
        const std::string output = folder.File("out.txt");
        korvella.Start({KORVELLA_PROGRAM, c.argument}, folder.Path(), output, {});
        int status = 0;
        ASSERT_TRUE(korvella.WaitExit(status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(TestSupport::ReadFile(output).rfind("usage: Korvella", 0), 0u) << TestSupport::ReadFile(output);
        // No controller ran: it would have opened its log files here.
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            EXPECT_EQ(entry.path().filename().string().rfind("logMessages", 0), std::string::npos)
                << entry.path();
    }
}

TEST(CommandLineBlackBox, TheDemonstrationRefusesNumbersThatAreNone) {
    const char* const cases[][2] = {{"--seconds", "abc"}, {"--seconds", "30s"}, {"--port", "five"},
                                    {"--wait", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " " + c[1]);
        TestSupport::ScratchRoot folder;
        SimBusTest::Process demo;
        const std::string output = folder.File("out.txt");
        demo.Start({KORVELLA_DEMO_PROGRAM, c[0], c[1], "--wait", "0"}, folder.Path(), output, {});
        int status = 0;
        ASSERT_TRUE(demo.WaitExit(status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(TestSupport::ReadFile(output).find(std::string(c[0]) + " '" + c[1] + "' is not a whole number"),
                  std::string::npos)
            << TestSupport::ReadFile(output);
    }
}

}  // namespace
