// The mistakes users make in their robot and project files, one per copy of
// the six-axis sample, one table per file kind: the controller refuses to run
// the arm, its message names the file, the element, the attribute and the
// value, no frame reaches a module, and no stored file is touched. A setting
// the controller runs on without (a camera, the cloud, the log, the Modbus
// server) is left out instead, with one line naming the same, and again no
// stored file is touched.

#include "controller/CANopenFrameLog.h"
#include "controller/RobotMasterSimBus.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using tinyxml2::XMLElement;

// Returns the robot file's BusConfiguration element. RobotValue falls back to it when an element
// is not a direct child of the robot element, for example Joint0, Joint1 and Joints.
XMLElement* Bus(XMLElement* robot) { return robot->FirstChildElement("BusConfiguration"); }

// Every file below the sample's root, with its content.
std::map<std::string, std::string> StoredFiles(const SimBusTest::Sample& sample) {
    // Keys are full paths, so two files with the same name in different folders stay apart.
    std::map<std::string, std::string> files;
    // Walks the whole Data tree, subfolders included. A file added, removed or rewritten there
    // makes the map differ from the snapshot.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sample.File("Data"))) {
        if (entry.is_regular_file()) files[entry.path().string()] = TestSupport::ReadFile(entry.path().string());
    }
    // The frontend file sits outside Data and is keyed by its bare name. Data entries are keyed by
    // paths that begin with that folder, so the two kinds of key cannot meet.
    files["VQTFrontend.xml"] = TestSupport::ReadFile(sample.File("VQTFrontend.xml"));
    return files;
}

// The sample's joint modules (0x10..0x60) and its DIO module (0x70): a frame
// on one of these identifiers is a command to the module.
bool ToAModule(int id) { return id >= 0x10 && id <= 0x70 && id % 0x10 == 0; }

// One bad-file case. Its edit runs on a fresh sample, and the fields say which file must be named,
// which texts one log line must hold, and whether the controller must refuse or run on.
struct BadFile {
    // Also the gtest name of the case, through PrintTo and the name generators of both suites. It
    // must therefore be a valid test-name identifier and unique within its table.
    const char* name;
    // Runs after modules.xml has been copied, so it changes only the controller's own files and
    // never what the simulated bus answers with.
    std::function<void(SimBusTest::Sample&)> edit;
    bool inRobotFile;                   // else the project file
    std::vector<std::string> named;     // texts the error line holds besides the file's path
    const char* reason;                 // the serious-fail reason starts with this; null: left out, the controller runs on
};

// Lets gtest print a failing parameter as its case name rather than as the bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class ConfigurationBlackBox : public ::testing::TestWithParam<BadFile> {};

// Each case runs in its own sample with its own bus simulator and controller, so no case sees
// another's edits or frame log.
TEST_P(ConfigurationBlackBox, RefusedWithTheFileElementAndValueNamedAndNothingMoves) {
    const BadFile& c = GetParam();
    SimBusTest::Sample sample;
    // The modules on the bus are the arm's; the mistake is in the controller's files only.
    const std::string modules = sample.File("modules.xml");
    // The copy must come before the edit. Swapped, the simulated modules would be built from the
    // broken file.
    std::filesystem::copy_file(sample.RobotFile(), modules);
    // A table edit that looks up a missing element dereferences null, so the tables name only
    // elements the sample holds.
    c.edit(sample);
    // The snapshot is taken after the edit, so the edit itself never counts as a change the
    // controller made.
    const std::map<std::string, std::string> before = StoredFiles(sample);
    const std::string frames = sample.File("frames.log");

    SimBusTest::Process bus;
    // The simulator serves the copied arm plus a DIO module at 112, which is 0x70, the DIO
    // identifier ToAModule checks. It logs every frame to frames.log.
    bus.Start({KORVELLA_CANSIM_PROGRAM, "--socket", sample.Socket(), "--robot", modules, "--dio", "112", "--log",
               frames},
              sample.Root(), sample.File("cansim.txt"), {});
    struct stat info {};
    // The controller starts only once the simulator's socket file exists. Otherwise a controller
    // that cannot reach the bus would fail for the wrong reason.
    ASSERT_TRUE(SimBusTest::WaitFor([&]() { return stat(sample.Socket().c_str(), &info) == 0; }));
    // The path the log line must hold depends on which file the case broke.
    const std::string file = c.inRobotFile ? sample.RobotFile() : sample.ProjectFile();
    // True when a single log line holds the broken file's path and every text in named together.
    // Texts spread over several lines do not count.
    const auto namedInOneLine = [&](const std::vector<std::string>& log) {
        for (const std::string& line : log) {
            bool all = line.find(file) != std::string::npos;
            for (const std::string& text : c.named) all = all && line.find(text) != std::string::npos;
            if (all) return true;
        }
        return false;
    };
    // A null reason marks a setting the controller runs on without. This branch checks the warning
    // line, that the controller keeps running, and that no file changed.
    if (c.reason == nullptr) {
        SimBusTest::Controller korvella(sample);
        // Allows up to 40 s for the warning, since the controller reads its files during start-up.
        EXPECT_TRUE(SimBusTest::WaitFor([&]() { return namedInOneLine(korvella.Log()); }, std::chrono::seconds(40)))
            << "no line names " << file << " and each of the texts" << korvella.Tail();
        // Running on: its remote-control server waits for clients, and it shows no serious failure.
        EXPECT_TRUE(korvella.WaitForMessage("ComServerManager: Waiting for client")) << korvella.Tail();
        // The streamed front() is evaluated only when the expectation fails, and that happens only
        // when an ERROR line exists, so the vector is never empty there.
        EXPECT_TRUE(korvella.StartingWith("ERROR: ").empty()) << korvella.StartingWith("ERROR: ").front();
        // Both processes are stopped before the comparison, so a file written on shutdown is
        // caught too.
        korvella.Stop();
        bus.Kill();
        EXPECT_EQ(StoredFiles(sample), before) << "a stored file changed";
        return;
    }
    {
        SimBusTest::Controller korvella(sample);
        // The main loop shows the reason on every pass while it refuses to run.
        ASSERT_TRUE(SimBusTest::WaitFor([&]() { return !korvella.StartingWith("ERROR: ").empty(); },
                                        std::chrono::seconds(40)))
            << korvella.Tail();
        // The first ERROR line is checked. A later one might come from the shutdown and carry
        // another reason.
        const std::string shown = korvella.StartingWith("ERROR: ").front();
        // A prefix check via rfind at 0. For example, "56 JointVelocities A2" must begin "ERROR:
        // 56 JointVelocities A2…". Reasons such as "67 " pin only the leading number.
        EXPECT_EQ(shown.rfind(std::string("ERROR: ") + c.reason, 0), 0u) << shown;

        EXPECT_TRUE(namedInOneLine(korvella.Log())) << "no line names " << file << " and each of the texts"
                                                    << korvella.Tail();
        korvella.Stop();
        // No cycle ran, so nothing moved: the shutdown has no standstill to wait for.
        EXPECT_EQ(korvella.Count("Shutdown: disabling the drives before standstill was seen"), 0) << korvella.Tail();
    }
    // The bus is stopped before its log is read, so no frame is added while it is scanned.
    bus.Kill();

    // Any logged frame on 0x10, 0x20 … 0x70 fails the case. Frames on other identifiers, such as
    // those the simulator sends itself, are allowed.
    for (const SimBusTest::CANopenFrame& frame : SimBusTest::ReadFrameLog(frames))
        EXPECT_FALSE(ToAModule(frame.id)) << "a frame reached module " << frame.id;
    EXPECT_EQ(StoredFiles(sample), before) << "a stored file changed";
}

// Shorthand so the inline table entries read as one call on the robot element.
void EditRobot(SimBusTest::Sample& s, const std::function<void(XMLElement*)>& edit) { s.EditRobot(edit); }

// An attribute of a robot file element set to a text (null: removed).
std::function<void(SimBusTest::Sample&)> RobotValue(const char* element, const char* attribute, const char* text) {
    // The element name and value are captured by value. The returned edit outlives the call that
    // made it and runs later, inside the test.
    return [=](SimBusTest::Sample& s) {
        s.EditRobot([=](XMLElement* r) {
            XMLElement* e = r->FirstChildElement(element);
            // Tries the top level first, then BusConfiguration. For example, "Kinematic" is found
            // at the top, while "Joint1" is found only on the second lookup.
            if (e == nullptr) e = Bus(r)->FirstChildElement(element);
            // A null text removes the attribute. Cases such as LengthMissing test the default this
            // leaves the controller to take.
            if (text == nullptr) {
                e->DeleteAttribute(attribute);
            } else {
                e->SetAttribute(attribute, text);
            }
        });
    };
}

// Same as RobotValue for the project file, with Environment as the fallback parent.
std::function<void(SimBusTest::Sample&)> ProjectValue(const char* element, const char* attribute, const char* text,
                                                      bool boxOn = false) {
    return [=](SimBusTest::Sample& s) {
        s.EditProject([=](XMLElement* p) {
            XMLElement* e = p->FirstChildElement(element);
            if (e == nullptr) e = p->FirstChildElement("Environment")->FirstChildElement(element);
            if (text == nullptr) {
                e->DeleteAttribute(attribute);
            } else {
                e->SetAttribute(attribute, text);
            }
            // Each VirtualBox case sets boxOn, so the box it breaks is also marked active.
            if (boxOn) p->FirstChildElement("VirtualBox")->SetAttribute("active", "True");
        });
    };
}

// Quotes the element and attribute but passes the value text as given. Callers therefore quote
// values themselves, or pass words such as "missing". For example, ("Kinematic", "lx2", "\"inf\"")
// yields "\"Kinematic\"", "\"lx2\"", "\"inf\"".
std::vector<std::string> Named(const char* element, const char* attribute, const char* shown) {
    return {std::string("\"") + element + "\"", std::string("\"") + attribute + "\"", shown};
}

// Cases that break the robot file. Each reason is the prefix the first ERROR line must carry after
// "ERROR: ".
const BadFile RobotFileMistakes[] = {
    {"JointIdTwice",
     [](SimBusTest::Sample& s) { EditRobot(s, [](XMLElement* r) { Bus(r)->FirstChildElement("Joint1")->SetAttribute("ID", 16); }); },
     true, {"CAN ID 16", "Joint0", "Joint1"}, "69 CAN ID 16 used by both Joint0 and Joint1"},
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
    // One of each kind of mistake in the arm's numbers.
    {"LimitAWord", RobotValue("SoftwareMinMax", "A1Max", "wide"), true, Named("SoftwareMinMax", "A1Max", "\"wide\""),
     "55 SoftwareMinMax A1Max"},
    {"LimitHuge", RobotValue("SoftwareMinMax", "A1Max", "1e30"), true, Named("SoftwareMinMax", "A1Max", "\"1e30\""),
     "55 SoftwareMinMax A1Max"},
    {"LimitNan", RobotValue("SoftwareMinMax", "A1Max", "nan"), true, Named("SoftwareMinMax", "A1Max", "\"nan\""),
     "55 SoftwareMinMax A1Max"},
    {"LimitMinAboveMax", RobotValue("SoftwareMinMax", "A1Min", "180"), true,
     Named("SoftwareMinMax", "A1Min", "\"180\""), "55 SoftwareMinMax A1Min"},
    {"LengthWithAWordBehind", RobotValue("Kinematic", "lx2", "350x"), true, Named("Kinematic", "lx2", "\"350x\""),
     "54 Kinematic lx2"},
    {"LengthInf", RobotValue("Kinematic", "lx2", "inf"), true, Named("Kinematic", "lx2", "\"inf\""),
     "54 Kinematic lx2"},
    {"LengthEmpty", RobotValue("Kinematic", "lx2", ""), true, Named("Kinematic", "lx2", "\"\""), "54 Kinematic lx2"},
    {"LengthWithAByteThatIsNoText", RobotValue("Kinematic", "lx2", "3\xff" "50"), true,
     Named("Kinematic", "lx2", "\"3\xff" "50\""), "54 Kinematic lx2"},
    {"CartesianVelocityNegative", RobotValue("CartVelocities", "VelTrans", "-250"), true,
     Named("CartVelocities", "VelTrans", "\"-250\""), "56 CartVelocities VelTrans"},
    {"JerkZero", RobotValue("JointAccelerationIncs", "A1", "0"), true, Named("JointAccelerationIncs", "A1", "\"0\""),
     "57 JointAccelerationIncs A1"},
    {"GeneratorUnknown", RobotValue("PathGeneration", "GeneratorType", "03"), true,
     Named("PathGeneration", "GeneratorType", "\"03\""), "39 PathGeneration GeneratorType"},
    {"SlicingZero", RobotValue("PathGeneration", "SlicingMS", "0"), true, Named("PathGeneration", "SlicingMS", "\"0\""),
     "39 PathGeneration SlicingMS"},
    {"JogVelocityAWord", RobotValue("Velocities", "JogCart", "fast"), true, Named("Velocities", "JogCart", "\"fast\""),
     "39 Velocities JogCart"},
    {"JointIdWithAWordBehind", RobotValue("Joint1", "ID", "32x"), true, Named("Joint1", "ID", "\"32x\""), "69 "},
    {"GearScaleWithAWordBehind", RobotValue("Joint0", "GearScale", "190x"), true,
     Named("Joint0", "GearScale", "\"190x\""), "70 "},
    // A length the file leaves out keeps its default, named with the value taken; the arm runs.
    {"LengthMissing", RobotValue("Kinematic", "lx2", nullptr), true,
     Named("Kinematic", "lx2", "taking the default 350"), nullptr},
};

// Cases that break the project file. The entries before the comment must be refused, and the ones
// after it must be run on with a warning.
const BadFile ProjectFileMistakes[] = {
    {"DIOModuleOnAJointsId",
     [](SimBusTest::Sample& s) {
         // Moves the DIO module onto identifier 32, which the expected message attributes to
         // Joint1.
         s.EditProject([](XMLElement* p) { p->FirstChildElement("DIOModule")->SetAttribute("ID", 32); });
     },
     false, {"CAN ID 32", "Joint1", "DIOModule 1"}, "69 CAN ID 32 used by both Joint1 and DIOModule 1"},
    {"BoxCornerAWord", ProjectValue("VirtualBox", "xMin", "abc", true), false, Named("VirtualBox", "xMin", "\"abc\""),
     "12 VirtualBox xMin"},
    {"BoxCornerMissing", ProjectValue("VirtualBox", "zMax", nullptr, true), false,
     Named("VirtualBox", "zMax", "missing"), "12 VirtualBox zMax"},
    {"BoxCornerInf", ProjectValue("VirtualBox", "yMax", "inf", true), false, Named("VirtualBox", "yMax", "\"inf\""),
     "12 VirtualBox yMax"},
    {"BoxMinAboveMax", ProjectValue("VirtualBox", "xMin", "900", true), false, Named("VirtualBox", "xMin", "\"900\""),
     "12 VirtualBox xMin"},
    {"HomeOfFiveValues", ProjectValue("Robot", "Homepos", "0 0 90 0 90"), false,
     Named("Robot", "Homepos", "\"0 0 90 0 90\""), "12 Robot Homepos"},
    {"HomeWithAWordBehind", ProjectValue("Robot", "Homepos", "0 0 90x 0 90 0"), false,
     Named("Robot", "Homepos", "\"0 0 90x 0 90 0\""), "12 Robot Homepos"},
    {"HomeHuge", ProjectValue("Robot", "Homepos", "0 0 1e30 0 90 0"), false,
     Named("Robot", "Homepos", "\"0 0 1e30 0 90 0\""), "12 Robot Homepos"},
    {"HomeWithAByteThatIsNoText", ProjectValue("Robot", "Homepos", "0 0 9\xff" "0 0 90 0"), false,
     Named("Robot", "Homepos", "\"0 0 9\xff" "0 0 90 0\""), "12 Robot Homepos"},
    {"OverrideWithAWordBehind", ProjectValue("Program", "Override", "50x"), false,
     Named("Program", "Override", "\"50x\""), "12 Program Override"},
    {"OverrideNan", ProjectValue("Program", "Override", "nan"), false, Named("Program", "Override", "\"nan\""),
     "12 Program Override"},
    {"OverrideEmpty", ProjectValue("Program", "Override", ""), false, Named("Program", "Override", "\"\""),
     "12 Program Override"},
    {"ManualVelocityNegative", ProjectValue("OperationModes", "ManualMaxVelMMPerSec", "-250"), false,
     Named("OperationModes", "ManualMaxVelMMPerSec", "\"-250\""), "12 OperationModes ManualMaxVelMMPerSec"},
    {"RefSequenceAWord", ProjectValue("PLCInterfaceRefSequence", "JointToRef2", "two"), false,
     Named("PLCInterfaceRefSequence", "JointToRef2", "\"two\""), "12 PLCInterfaceRefSequence JointToRef2"},
    {"DIOModuleIdWithAWordBehind", ProjectValue("DIOModule", "ID", "112x"), false,
     Named("DIOModule", "ID", "\"112x\""), "12 DIOModule ID"},
    // Left out, the controller runs on without them.
    {"ModbusPortZero", ProjectValue("ModbusServer", "Port", "0"), false, Named("ModbusServer", "Port", "\"0\""),
     nullptr},
    {"ModbusConnectionsAWord", ProjectValue("ModbusServer", "MaxConnections", "abc"), false,
     Named("ModbusServer", "MaxConnections", "\"abc\""), nullptr},
    {"CameraPortBeyondTheRange",
     [](SimBusTest::Sample& s) {
         // Adds a camera element rather than editing one, with a port above 65535, the largest TCP
         // port.
         s.EditProject([](XMLElement* p) {
             XMLElement* camera = p->GetDocument()->NewElement("HwCamera");
             camera->SetAttribute("Type", "IFMO2D");
             camera->SetAttribute("Name", "Cam1");
             camera->SetAttribute("Port", "70000");
             p->FirstChildElement("Cameras")->InsertEndChild(camera);
         });
     },
     false, Named("HwCamera", "Port", "\"70000\""), nullptr},
    {"CloudActiveNeitherTrueNorFalse",
     [](SimBusTest::Sample& s) {
         s.EditProject([](XMLElement* p) {
             XMLElement* cloud = p->GetDocument()->NewElement("Cloud");
             cloud->SetAttribute("Active", "maybe");
             // The other cloud attributes are filled in, so Active is the only attribute the case
             // sets to an unexpected value.
             for (const char* name : {"Credentials", "ClientID", "RobotName", "RobotOwner"}) cloud->SetAttribute(name, "x");
             p->FirstChildElement("Environment")->InsertEndChild(cloud);
         });
     },
     false, Named("Cloud", "Active", "\"maybe\""), nullptr},
};

// Names the tests RobotFile/ConfigurationBlackBox.<test>/<case name>, so a failure points straight
// at its table entry.
INSTANTIATE_TEST_SUITE_P(RobotFile, ConfigurationBlackBox, ::testing::ValuesIn(RobotFileMistakes),
                         [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });
// Runs the same test over the project-file table under the ProjectFile prefix.
INSTANTIATE_TEST_SUITE_P(ProjectFile, ConfigurationBlackBox, ::testing::ValuesIn(ProjectFileMistakes),
                         [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// ---- Ports and links ----

bool Connects(int port) {
    // Tries one TCP connection on the loopback address. The result is true only if both the socket
    // and the connect succeed.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // The descriptor is closed whether or not the connect succeeded. The probe holds nothing open
    // between polls.
    if (fd >= 0) close(fd);
    return ok;
}

// A second controller on a taken remote-control port says so once, in its
// log, and takes the port when it is free rather than running unreachable.
TEST(PortsAndLinksBlackBox, ATakenRemoteControlPortIsAnnouncedAndTakenWhenFree) {
    SimBusTest::Sample sample;
    // The bus is up from the start, so the only obstacle the controller meets is the port.
    sample.StartBus();
    // Holds a port so that another program occupies it when the controller starts. Port 0 means
    // none could be taken.
    TestSupport::TakenPort taken;
    ASSERT_NE(taken.Port(), 0);
    // The environment variable points the controller's remote-control server at the occupied port.
    SimBusTest::Controller korvella(sample, {"KORVELLA_HXP_PORT=" + std::to_string(taken.Port())});
    const std::string announced = "Korvella: remote-control port " + std::to_string(taken.Port()) +
                                  " in use by another program (set KORVELLA_HXP_PORT for a second controller); "
                                  "trying again every 5 s";
    ASSERT_TRUE(korvella.WaitForMessage(announced)) << korvella.Tail();
    // The server's own failure line, which names the port, must appear besides the announcement.
    EXPECT_FALSE(korvella.StartingWith("ComServerManager: remote-control port " + std::to_string(taken.Port()) +
                                       " not available: ")
                     .empty());
    // Frees the port. From here, only the controller's retry can make a connection succeed.
    taken.Release();
    // Polls for up to 40 s, which covers several of the 5 s retries.
    ASSERT_TRUE(SimBusTest::WaitFor([&]() { return Connects(taken.Port()); }, std::chrono::seconds(40)))
        << korvella.Tail();
    // Exactly once, although the retry ran several times before the port came free.
    EXPECT_EQ(korvella.Count(announced), 1);
    korvella.Stop();
}

// A bus that comes up after the first attempts is still connected; the
// controller says once that it keeps trying, naming the socket.
TEST(PortsAndLinksBlackBox, ALateBusIsConnectedAndTheWaitIsAnnouncedOnce) {
    SimBusTest::Sample sample;
    // The controller starts before any bus exists, so its first attempts fail.
    SimBusTest::Controller korvella(sample);
    const std::string announced = "Korvella: CAN bus on simulated bus socket " + sample.Socket() +
                                  " not connected after 5 attempts; trying again every 5 s";
    // Waits up to 60 s for the announcement to appear once, after five failed attempts.
    ASSERT_TRUE(korvella.WaitForMessage(announced, 1, std::chrono::seconds(60))) << korvella.Tail();
    EXPECT_FALSE(korvella.StartingWith("Could not connect to CAN module via SocketCAN! (1): Could not bind CAN "
                                       "socket: ")
                     .empty());
    // Every connection-failure line must name the socket path it tried.
    for (const std::string& line : korvella.StartingWith("Could not connect to CAN module via SocketCAN! (1): "))
        EXPECT_NE(line.find(sample.Socket()), std::string::npos) << line;
    // The bus appears only after the announcement, so the connection that follows comes from the
    // slow retry.
    sample.StartBus();
    EXPECT_TRUE(korvella.WaitForMessage("ProtocolVQTCANV2: Connection succeeded", 1, std::chrono::seconds(60)))
        << korvella.Tail();
    // Still one announcement after the later retries and the successful connection.
    EXPECT_EQ(korvella.Count(announced), 1);
    korvella.Stop();
}

// While the first attempts at a missing bus run (a second apart), the main loop goes on: a
// client's status lines keep coming, each marked with the console's line count when it came.
// Before, the main loop waited out each second, one status line per attempt.
TEST(PortsAndLinksBlackBox, TheAttemptsAtAMissingBusHoldNeitherTheStatusNorTheMainLoop) {
    SimBusTest::Sample sample;
    SimBusTest::Controller korvella(sample);
    // Port 0 means the controller has no remote-control port to offer.
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ServerTest::Client client;
    // Retries for up to 40 s, because the server may not be listening yet when the controller is
    // first started.
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return client.Connect(port); }, std::chrono::seconds(40)));
    // The controller prints this banner on each connection attempt. Its positions in the log mark
    // where the attempts fall.
    const std::string connecting = "***************** Connecting CAN bus... ******************";
    const std::string announced = "Korvella: CAN bus on simulated bus socket " + sample.Socket() +
                                  " not connected after 5 attempts; trying again every 5 s";
    std::vector<size_t> statusAt;
    // Reads frames at most 200 ms at a time until the announcement after the fifth attempt
    // appears. The 20000 passes bound the loop if it never does.
    for (int i = 0; i < 20000 && korvella.Count(announced) == 0; ++i) {
        const ServerTest::Frame frame = client.Next(std::chrono::milliseconds(200));
        // Records the log's length when each status frame came. Status lines can then be placed
        // between attempt banners.
        if (frame.body.rfind("STATUS", 0) == 0) statusAt.push_back(korvella.Log().size());
    }
    ASSERT_EQ(korvella.Count(announced), 1) << korvella.Tail();
    const std::vector<std::string> lines = korvella.Log();
    std::vector<size_t> attempts;
    for (size_t k = 0; k < lines.size(); ++k)
        if (lines[k] == connecting) attempts.push_back(k);
    // Five banners before the announcement give four one-second gaps between attempts.
    ASSERT_EQ(attempts.size(), 5u) << korvella.Tail();
    // The second second of attempts on, as far as the client was there from its start (a loaded
    // machine may connect it late): at least 7 status lines a second, where the main loop that
    // waited out each attempt sent one.
    ASSERT_FALSE(statusAt.empty()) << "no status line";
    long during = 0;
    int seconds = 0;
    for (std::size_t k = 1; k + 1 < attempts.size(); ++k) {
        // Status lines up to one line past a banner are left to the gap before, because the banner
        // and a status line may land together.
        if (statusAt.front() > attempts[k] + 1) continue;
        ++seconds;
        during += std::count_if(statusAt.begin(), statusAt.end(),
                                [&](size_t at) { return at > attempts[k] + 1 && at <= attempts[k + 1]; });
    }
    // A client that connected after the fourth attempt leaves no gap to judge, so the case is
    // skipped rather than failed.
    if (seconds == 0) GTEST_SKIP() << "the client connected after the attempts";
    std::cout << "[ figures  ] " << during << " status lines during " << seconds << " attempts at the bus" << std::endl;
    EXPECT_GE(during, 7 * seconds) << "the main loop waited with the attempts";
    korvella.Stop();
}

// ---- The command lines ----

TEST(CommandLineBlackBox, AnyArgumentGetsTheUsageOrTheVersionAndNoControllerStarts) {
    // For each argument, the expected exit status and the start of the output. Help exits with 0,
    // while unknown or extra arguments exit with 2.
    const struct {
        const char* argument;
        int status;
        const char* firstLine;
    } cases[] = {{"--help", 0, "usage: Korvella"},
                 {"-h", 0, "usage: Korvella"},
                 {"start", 2, "usage: Korvella"},
                 {"--port=3921", 2, "usage: Korvella"},
                 {"--version", 0, "Korvella R980-13-039\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // Each argument gets an empty folder of its own, so a log file found there can only come
        // from this run.
        TestSupport::ScratchRoot folder;
        SimBusTest::Process korvella;
        const std::string output = folder.File("out.txt");
        korvella.Start({KORVELLA_PROGRAM, c.argument}, folder.Path(), output, {});
        int status = 0;
        // The process must exit by itself. A controller that started instead would keep running.
        ASSERT_TRUE(korvella.WaitExit(status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        // Checks that the output begins with the text, so the version line must be the very first
        // output.
        EXPECT_EQ(TestSupport::ReadFile(output).rfind(c.firstLine, 0), 0u) << TestSupport::ReadFile(output);
        // No controller ran: it would have opened its log files here.
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
            EXPECT_EQ(entry.path().filename().string().rfind("logMessages", 0), std::string::npos)
                << entry.path();
    }
}

TEST(CommandLineBlackBox, TheDemonstrationRefusesNumbersThatAreNone) {
    // Words, a number with a unit, and an empty text must all be refused as numbers.
    const char* const cases[][2] = {{"--seconds", "abc"}, {"--seconds", "30s"}, {"--port", "five"},
                                    {"--wait", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " " + c[1]);
        TestSupport::ScratchRoot folder;
        SimBusTest::Process demo;
        const std::string output = folder.File("out.txt");
        // A valid --wait 0 follows each bad pair. For "--wait" with an empty value, the bad value
        // must still be the one named.
        demo.Start({KORVELLA_DEMO_PROGRAM, c[0], c[1], "--wait", "0"}, folder.Path(), output, {});
        int status = 0;
        ASSERT_TRUE(demo.WaitExit(status));
        ASSERT_TRUE(WIFEXITED(status));
        // Exit status 2 marks a refused argument, the same status the controller gives for an
        // unknown one.
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(TestSupport::ReadFile(output).find(std::string(c[0]) + " '" + c[1] + "' is not a whole number"),
                  std::string::npos)
            << TestSupport::ReadFile(output);
    }
}

}  // namespace
