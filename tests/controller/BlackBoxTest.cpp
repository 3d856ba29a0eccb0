// The controller program from outside: started in a scratch copy of the
// six-axis sample, beside the simulated bus or without one, stopped by a
// signal. Checks what it logs, how it ends and what it leaves on disk.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tinyxml2.h>
#include <vector>

#include "controller/RobotMasterSimBus.h"
#include "support/TestSupport.h"


namespace {

namespace fs = std::filesystem;

// The line the controller logs at each connection attempt; the tests count it to count attempts:
// one with the bus, five without it, none when a defect stops the start.
const char* const ConnectLine = "***************** Connecting CAN bus... ******************";

using SimBusTest::EditXml;
using SimBusTest::Messages;
using SimBusTest::Process;

// One controller process, and optionally the simulated bus, running in a private copy of the
// six-axis sample; StartBus must come before StartController, or the socket is missing and each
// connection attempt fails.
class Controller {
public:
    Controller() : scratch(false) {
        // Each Controller gets its own copy of the sample tree, so a test can delete or edit files
        // without changing the samples directory or another test's copy.
        fs::copy(std::string(KORVELLA_SAMPLES_DIR) + "/six-axis", scratch.Path(), fs::copy_options::recursive);
    }
    // Runs on every exit from a test, including an early return from a failed ASSERT.
    ~Controller() {
        // The controller is killed outright, and the bus is asked to end with SIGTERM and given up
        // to five seconds.
        korvella.Signal(SIGKILL);
        bus.Signal(SIGTERM);
        int status = 0;
        bus.WaitExit(status, std::chrono::seconds(5));
    }

    std::string Root() const { return scratch.Path(); }
    std::string File(const std::string& relative) const { return scratch.File(relative); }
    std::string RobotFile() const { return File("Data/Robots/KorvellaSix/KorvellaSix.xml"); }
    std::string ProjectFile() const { return File("Data/Projects/SixAxis/SixAxis.prj"); }
    std::string Socket() const { return File("can.sock"); }

    void StartBus() {
        // The bus serves the socket path that StartController passes to the controller, reads the
        // same robot file and writes its output to cansim.txt in the scratch root.
        bus.Start({KORVELLA_CANSIM_PROGRAM, "--socket", Socket(), "--robot", RobotFile(), "--dio", "112"}, Root(),
                  File("cansim.txt"), {});
        bus.CloseInput();
        // The bus counts as ready once its socket file exists; the file is polled every 10 ms for
        // up to 10 s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        struct stat info {};
        while (stat(Socket().c_str(), &info) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(stat(Socket().c_str(), &info), 0) << "simulated bus did not start";
    }

    // Without a started bus the socket does not exist, so every connection attempt fails.
    void StartController() {
        // KORVELLA_CAN_SIM points the controller at the socket path, whether or not a bus created
        // it; its output goes to console.txt, which Log reads.
        korvella.Start({KORVELLA_PROGRAM}, Root(), File("console.txt"),
                       {"KORVELLA_CAN_SIM=" + Socket(), "KORVELLA_LOG_NO_WAIT=1"});
        korvella.CloseInput();  // no console: the reader sees the end of input
    }

    // Rereads console.txt on every call, so each query sees whatever the controller has written so
    // far.
    std::vector<std::string> Log() const { return Messages(File("console.txt")); }
    // Counts whole-message matches only: for example, a line "SIGTERM received. (2)" would not
    // count toward "SIGTERM received.".
    int Count(const std::string& message) const {
        int n = 0;
        for (const std::string& m : Log()) n += m == message ? 1 : 0;
        return n;
    }
    // An empty result means no message has the prefix yet; callers test for that with empty().
    std::string FirstStartingWith(const std::string& prefix) const {
        for (const std::string& m : Log())
            if (m.compare(0, prefix.size(), prefix) == 0) return m;
        return std::string();
    }
    // Waits for the message to have been logged `times` times; false after the limit.
    bool WaitForMessage(const std::string& message, int times = 1,
                        std::chrono::seconds limit = std::chrono::seconds(40)) const {
        // The default limit is 40 s, but WaitUntil returns sooner if the controller has already
        // ended.
        return WaitUntil([&]() { return Count(message) >= times; }, limit);
    }
    bool WaitForPrefix(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(40)) const {
        return WaitUntil([&]() { return !FirstStartingWith(prefix).empty(); }, limit);
    }

    // Stops the program with the signal and expects a clean exit.
    void StopWith(int sig) {
        // Any signal other than SIGINT is expected to log "SIGTERM received.".
        korvella.Signal(sig);
        int status = 0;
        // The program must end on its own with exit code 0, not by the signal, and log the
        // received signal and the exit line exactly once each.
        ASSERT_TRUE(korvella.WaitExit(status)) << "Korvella did not end after the signal";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(Count(sig == SIGINT ? "SIGINT received." : "SIGTERM received."), 1);
        EXPECT_EQ(Count("Korvella: Exiting..."), 1);
    }

    bool BusRunning() const { return bus.Running(); }

private:
    // Polls the condition every 50 ms until the limit. Once the controller has ended, no more
    // output can arrive, so it checks one last time and returns. For example, a controller that
    // dies after 3 s without the message makes this return false at about 3 s, not after 40.
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            if (!korvella.Running()) return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One final check after the deadline, so a message logged during the last sleep still
        // counts.
        return condition();
    }

    // Declared first, so it is destroyed after both Process members.
    TestSupport::ScratchRoot scratch;
    Process bus;
    Process korvella;
};

// False for a missing or unparsable file, or for one whose top element has another name.
bool IsXmlWithRoot(const std::string& path, const char* root) {
    tinyxml2::XMLDocument document;
    return document.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS && document.FirstChildElement(root) != nullptr;
}

// Picks the expected board name by searching the text of /etc/issue; any other text gives
// "unknown".
std::string ExpectedBoardType() {
    const std::string issue = TestSupport::ReadFile("/etc/issue");
    if (issue.find("Raspbian") != std::string::npos) return "Raspberry";
    if (issue.find("Phytec") != std::string::npos) return "Phytec";
    return "unknown";
}

// ---------------------------------------------------------------- normal run

class BlackBoxRunTest : public ::testing::TestWithParam<int> {};

TEST_P(BlackBoxRunTest, SampleConnectsTheSimulatedBusAndStopsCleanly) {
    Controller controller;
    // Both configuration files are read before the start so they can be compared byte for byte
    // after the stop.
    const std::string project = TestSupport::ReadFile(controller.ProjectFile());
    const std::string robot = TestSupport::ReadFile(controller.RobotFile());
    controller.StartBus();
    controller.StartController();

    ASSERT_TRUE(controller.WaitForPrefix("Pos: ")) << "no status line";
    EXPECT_EQ(controller.Count("VQT - Korvella"), 1);
    EXPECT_EQ(controller.Count("R980-13-039"), 1);
    EXPECT_EQ(controller.Count("Board Type: " + ExpectedBoardType()), 1);
    EXPECT_EQ(controller.Count("Numeric Limits on this machine:"), 1);
    // These expectations hold only on a platform with a 4-byte int and an 8-byte unsigned long
    // long.
    EXPECT_EQ(controller.Count("Type (int):                   Size 4 byte     Max 2147483647"), 1);
    EXPECT_EQ(controller.Count("Type (unsigned long long):    Size 8 byte     Max 18446744073709551615"), 1);
    EXPECT_EQ(controller.Count("RobotMaster: Timing mode: Mode 2"), 1);
    EXPECT_EQ(controller.Count("RobotMaster: 10 ms cycle time"), 1);
    // Connected on the first attempt.
    EXPECT_EQ(controller.Count(ConnectLine), 1);
    EXPECT_EQ(controller.Count("ProtocolVQTCANV2: Connection succeeded"), 1);
    const std::string status = controller.FirstStartingWith("Pos: ");
    EXPECT_NE(status.find("    Joints: 0.0 0.0 90.0 0.0 90.0 0.0"), std::string::npos) << status;
    // The start program is loaded, not started; no logic program.
    EXPECT_NE(status.find("   Prog: Stp, None"), std::string::npos) << status;
    EXPECT_EQ(status.find("NotConnected"), std::string::npos) << status;

    // The parameter is SIGINT or SIGTERM, as listed in the instantiation below.
    controller.StopWith(GetParam());
    // The counters are stored on the way out; the configuration is left as it was.
    EXPECT_TRUE(IsXmlWithRoot(controller.File("variableStorage.xml"), "Data"));
    EXPECT_EQ(TestSupport::ReadFile(controller.ProjectFile()), project);
    EXPECT_EQ(TestSupport::ReadFile(controller.RobotFile()), robot);
    // No leftover temporary copy of the project file may remain after the exit.
    EXPECT_FALSE(fs::exists(controller.ProjectFile() + "_tmp"));
    EXPECT_TRUE(controller.BusRunning()) << "the bus outlives the controller";
}

// Names the two instances after their signal, so the SIGINT and SIGTERM runs appear under those
// names.
INSTANTIATE_TEST_SUITE_P(Signals, BlackBoxRunTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(BlackBoxTest, WithoutTheBusFiveAttemptsAreMadeAndNoMore) {
    Controller controller;
    // No StartBus here, so the socket file never exists.
    controller.StartController();
    // Five attempts, then the slow retries are announced; the status line says why nothing moves.
    ASSERT_TRUE(controller.WaitForPrefix("Korvella: CAN bus on ")) << "the attempts did not end";
    ASSERT_TRUE(controller.WaitForPrefix("Pos: ")) << "no status line";
    EXPECT_EQ(controller.Count(ConnectLine), 5);
    EXPECT_EQ(controller.Count("ProtocolVQTCANV2: No connection!"), 5);
    const std::string status = controller.FirstStartingWith("Pos: ");
    EXPECT_NE(status.find("   Status: NotConnected, MotionNotAllowed"), std::string::npos) << status;
    controller.StopWith(SIGTERM);
    // Still five after the stop: no further attempt was made during the run or the shutdown.
    EXPECT_EQ(controller.Count(ConnectLine), 5);
}

TEST(BlackBoxTest, DiagnosticBlockShowsMillisecondsAndPercent) {
    Controller controller;
    controller.StartBus();
    controller.StartController();
    // Waits up to 90 s, longer than the 40 s default.
    ASSERT_TRUE(controller.WaitForPrefix("RobotThread Frequency: ", std::chrono::seconds(90)));
    const std::string line = controller.FirstStartingWith("RobotThread Frequency: ");
    double frequency = 0, minMs = 0, maxMs = 0, workload = -1;
    // All four fields must be read. A space in the format matches any run of whitespace, and %%
    // matches the literal percent sign.
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "RobotThread Frequency: %lf Hz,  min CycleTime: %lf ms,  max CycleTime: %lf ms,  Workload "
                          "%lf%%",
                          &frequency, &minMs, &maxMs, &workload),
              4)
        << line;
    EXPECT_GT(frequency, 0.0);
    // Shortest and longest cycle of a 10 ms cycle in milliseconds (microseconds would read 10000). On the
    // fixed schedule a cycle after a late one is short, so only the longest tells the unit from below.
    EXPECT_GE(maxMs, 9.0) << line;
    EXPECT_GT(minMs, 0.0) << line;
    EXPECT_LE(minMs, maxMs) << line;
    // A millisecond figure for a 10 ms cycle stays far below 1000, while a microsecond figure
    // would exceed it.
    EXPECT_LT(maxMs, 1000.0) << line;
    EXPECT_GE(workload, 0.0);
    EXPECT_LE(workload, 100.0);
    EXPECT_FALSE(controller.FirstStartingWith("Error Codes Arm: 4 4 4 4 4 4 - DIO: ").empty());
    EXPECT_FALSE(controller.FirstStartingWith("Board Temp: ").empty());
    EXPECT_FALSE(controller.FirstStartingWith("Ref State: Overall ").empty());
    controller.StopWith(SIGINT);
}

// ---------------------------------------------------------------- defective samples

struct DefectCase {
    // Used as the test's name and by PrintTo.
    const char* name;
    // Applied to the scratch copy after the counters are written and before the controller starts.
    std::function<void(Controller&)> damage;
    // Expected to follow "ERROR: " in a log message.
    const char* reason;
};

// Makes gtest print the case's name instead of the raw bytes of a struct holding a std::function.
void PrintTo(const DefectCase& c, std::ostream* os) { *os << c.name; }

class BlackBoxDefectTest : public ::testing::TestWithParam<DefectCase> {};

TEST_P(BlackBoxDefectTest, MainLoopRepeatsTheReasonAndNeverTouchesTheBus) {
    const DefectCase& c = GetParam();
    Controller controller;
    // Known counter values are written before the start, so the file's contents after the stop
    // show whether the run kept them.
    const std::string counters =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Data>\n<SystemVariables UpTimeComplete=\"77\" "
        "UpTimeLast=\"5\" UpTimeEnabled=\"66\" UpTimeMotion=\"55\" ProgramStarts=\"44\"/>\n</Data>\n";
    TestSupport::WriteFile(controller.File("variableStorage.xml"), counters);
    c.damage(controller);
    controller.StartController();

    const std::string error = std::string("ERROR: ") + c.reason;
    // Waiting for the error a second time shows it is logged repeatedly, not just once at
    // start-up.
    ASSERT_TRUE(controller.WaitForMessage(error, 2)) << error;
    controller.StopWith(SIGTERM);
    // Zero connection lines: a defective configuration never reaches the bus.
    EXPECT_EQ(controller.Count(ConnectLine), 0);
    EXPECT_EQ(controller.FirstStartingWith("Pos: "), "") << "no status line in serious-fail mode";
    // Counters never read are not overwritten; counters read are written back unchanged.
    EXPECT_NE(TestSupport::ReadFile(controller.File("variableStorage.xml")).find("UpTimeComplete=\"77\""),
              std::string::npos);
}

// Each case's name becomes its test's name through the name generator at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlackBoxDefectTest,
    ::testing::Values(
        DefectCase{"FrontEndMissing", [](Controller& c) { fs::remove(c.File("VQTFrontend.xml")); },
                   "1 VQTFrontend.xml missing"},
        DefectCase{"ProjectNotNamed",
                   [](Controller& c) {
                       EditXml(c.File("VQTFrontend.xml"), [](tinyxml2::XMLElement* root) {
                           // Removes the Project attribute of the StartUp element, leaving the
                           // rest of VQTFrontend.xml intact.
                           root->FirstChildElement("StartUp")->DeleteAttribute("Project");
                       });
                   },
                   "3 Project not named"},
        DefectCase{"ProjectIncomplete",
                   [](Controller& c) {
                       EditXml(c.ProjectFile(), [](tinyxml2::XMLElement* root) {
                           // Removes the robot's Name from the project file.
                           root->FirstChildElement("Robot")->DeleteAttribute("Name");
                       });
                   },
                   "8 .prj file not complete"},
        DefectCase{"RobotFileMissing", [](Controller& c) { fs::remove(c.RobotFile()); },
                   "31 Robot Ini file not found"},
        DefectCase{"RobotFileIncomplete",
                   [](Controller& c) {
                       EditXml(c.RobotFile(), [](tinyxml2::XMLElement* root) {
                           // Removes one required attribute of BusConfiguration.
                           root->FirstChildElement("BusConfiguration")->DeleteAttribute("CycleTimeMS");
                       });
                   },
                   "36 Robot Ini file not complete"},
        DefectCase{"UnknownRobotType",
                   [](Controller& c) {
                       EditXml(c.RobotFile(), [](tinyxml2::XMLElement* root) {
                           // Sets Kinematic Type to a value the controller rejects as an unknown
                           // robot type.
                           root->FirstChildElement("Kinematic")->SetAttribute("Type", "Scara");
                       });
                   },
                   "10 robot type unknown"},
        DefectCase{"UnknownProtocol",
                   [](Controller& c) {
                       EditXml(c.RobotFile(), [](tinyxml2::XMLElement* root) {
                           // Sets Protocol to a value the controller rejects as an unknown
                           // protocol.
                           root->FirstChildElement("BusConfiguration")->SetAttribute("Protocol", "CANbus");
                       });
                   },
                   "11 protocol type unknown"},
        DefectCase{"DriverSettingsIncomplete",
                   [](Controller& c) {
                       EditXml(c.RobotFile(), [](tinyxml2::XMLElement* root) {
                           // Removes GapMS, which the expected error reports as the protocol
                           // settings being incomplete.
                           root->FirstChildElement("BusConfiguration")->DeleteAttribute("GapMS");
                       });
                   },
                   "65 Protocol Ini file not complete"}),
    [](const ::testing::TestParamInfo<DefectCase>& info) { return std::string(info.param.name); });

}  // namespace
