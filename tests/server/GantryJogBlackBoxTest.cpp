// A remote client jogs the gantry sample in the base and the tool frame, on the
// maker's v3 modules and on CANopen drives: a direction the gantry serves moves
// the axis it belongs to, and one it cannot take (turning the tool of a gantry
// without a fourth axis) is refused with the reason, never a jog that moves
// nothing and says nothing. A direction it cannot take is refused at
// once even while the jog waits for the drives to report after an enable, and
// a direct move that waits for them leaves the client's stop read meanwhile.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controller/RobotMasterSimBus.h"
#include "server/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using ServerTest::Client;

using Bus = SimBusTest::BusKind;

struct JogCase {
    const char* name;
    const char* motionType;  // the CMD that chooses the frame
    const char* values;      // the ALIVEJOG values
    int joint;               // the joint that moves up (-1: none moves)
    const char* refusal;     // what the client is told (empty: nothing)
};

const JogCase Cases[] = {
    {"BaseX", "MotionTypeCartBase", "50 0 0 0 0 0 0 0 0", 0, ""},
    {"ToolX", "MotionTypeCartTool", "50 0 0 0 0 0 0 0 0", 0, ""},
    // The tool points down: its Z is the base's -Z, which the third axis runs (dirA3 0 0 -1) upwards.
    {"ToolZ", "MotionTypeCartTool", "0 0 50 0 0 0 0 0 0", 2, ""},
    {"ToolTurn", "MotionTypeCartTool", "0 0 0 0 0 50 0 0 0", -1,
     "Jog refused: this robot cannot turn its tool about that axis of the tool frame"},
    {"BaseTurn", "MotionTypeCartBase", "0 0 0 40 0 0 0 0 0", -1,
     "Jog refused: this robot cannot turn its tool about that axis of the base frame"},
};

void PrintTo(const JogCase& c, std::ostream* out) { *out << c.name; }

// The joint set-points of a status line (POSJOINTSETPOINT), empty when it has none.
std::vector<double> SetPoints(const std::string& status) {
    std::vector<double> out;
    const std::size_t at = status.find("POSJOINTSETPOINT ");
    if (at == std::string::npos) return out;
    std::istringstream in(status.substr(at + 17));
    double v = 0.0;
    for (int i = 0; i < 3 && in >> v; ++i) out.push_back(v);
    return out;
}

class GantryJogBlackBox : public ::testing::TestWithParam<std::tuple<Bus, JogCase>> {
protected:
    void SetUp() override {
        std::filesystem::copy(std::string(KORVELLA_SAMPLES_DIR) + "/gantry", root.Path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        const bool canopen = std::get<0>(GetParam()).canopen;
        SimBusTest::EditXml(RobotFile(), [canopen](tinyxml2::XMLElement* robot) {
            robot->FirstChildElement("Referencing")->SetAttribute("Mandatory", "false");
            if (!canopen) return;
            tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
            bus->SetAttribute("Protocol", "CANopen_CSP");
            for (int j = 0; j < 3; ++j)
                bus->FirstChildElement(("Joint" + std::to_string(j)).c_str())->SetAttribute("ID", j + 1);
        });
    }
    void TearDown() override {
        korvella.Kill();
        bus.Kill();
    }
    std::string RobotFile() const { return root.File("Data/Robots/KorvellaGantry/KorvellaGantry.xml"); }
    // The controller on the simulated bus, enabled and in the case's frame; `client` connected.
    void StartEnabled(Client& client, const char* motionType) {
        const std::string socket = root.File("can.sock");
        bus.Start({KORVELLA_CANSIM_PROGRAM, "--socket", socket, "--robot", RobotFile(), "--dio", "112", "--project",
                   root.File("Data/Projects/Gantry/Gantry.prj")},
                  root.Path(), root.File("cansim.txt"), {});
        struct stat info {};
        ASSERT_TRUE(SimBusTest::WaitFor([&]() { return stat(socket.c_str(), &info) == 0; }));
        korvella.Start({KORVELLA_PROGRAM}, root.Path(), Console(),
                       {"KORVELLA_CAN_SIM=" + socket, "KORVELLA_LOG_NO_WAIT=1", "KORVELLA_HXP_PORT=0",
                        "KORVELLA_MODBUS_PORT=0"});
        const int port = SimBusTest::LoggedPort(Console(), SimBusTest::RemotePortLine, korvella);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(ServerTest::WaitFor([&]() { return client.Connect(port); }, 40s));
        ASSERT_TRUE(client.SendFrame(1, "CMD StopProgram"));
        ASSERT_NO_FATAL_FAILURE(ResetAndEnable(client));
        ASSERT_TRUE(client.SendFrame(4, std::string("CMD ") + motionType));
        // Jogged in the frame chosen: a jog held through the change of frame would be ended by it.
        std::string word = std::string(motionType).substr(10);  // "MotionType..."
        for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(ServerTest::WaitFor(
            [&]() { return client.NextStartingWith("STATUS", 1s).body.rfind("STATUS MODE " + word + " ", 0) == 0; }, 30s))
            << "the frame did not change to " << word;
    }
    void ResetAndEnable(Client& client) {
        ASSERT_TRUE(client.SendFrame(2, "CMD Reset"));
        ASSERT_TRUE(client.SendFrame(3, "CMD Enable"));
        ASSERT_TRUE(ServerTest::WaitFor(
            [&]() {
                const std::string s = client.NextStartingWith("STATUS", 1s).body;
                return s.find(" ERROR NoError ") != std::string::npos ||
                       s.find(" ERROR operation_enabled ") != std::string::npos;
            },
            90s));
    }
    std::string Console() const { return root.File("console.txt"); }
    // Drive 1's reports come 10 s late from here: it is cut as silent, or, when it had not
    // reported since the enable's set-up yet (a loaded machine), found dead by its age.
    void SilenceDrive1(Client& client) {
        ASSERT_NO_FATAL_FAILURE(bus.Line("reportdelay 1 1000"));
        ASSERT_TRUE(ServerTest::WaitFor(
            [&]() {
                const std::string s = client.NextStartingWith("STATUS", 1s).body;
                return TestSupport::ReadFile(Console()).find("drive 1 (node 1) stopped answering") != std::string::npos ||
                       (!s.empty() && s.find(" ERROR NoError ") == std::string::npos &&
                        s.find(" ERROR operation_enabled ") == std::string::npos);
            },
            30s))
            << "drive 1 was not found silent";
    }

    TestSupport::ScratchRoot root;
    SimBusTest::Process bus;
    SimBusTest::Process korvella;
};

TEST_P(GantryJogBlackBox, ADirectionTheGantryServesMovesAndOneItCannotTakeIsRefusedWithTheReason) {
    const JogCase& c = std::get<1>(GetParam());
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartEnabled(client, c.motionType));
    std::vector<double> start;
    ASSERT_TRUE(ServerTest::WaitFor([&]() {
        start = SetPoints(client.NextStartingWith("STATUS", 1s).body);
        return start.size() == 3;
    }));

    // The operator holds the key for a second (an ALIVEJOG every 50 ms), then lets go.
    std::vector<std::string> messages;
    std::vector<double> last = start;
    const auto take = [&](const ServerTest::Frame& f) {
        if (f.body.rfind("MESSAGE ", 0) == 0) messages.push_back(f.body.substr(8));
        const std::vector<double> s = SetPoints(f.body);
        if (s.size() == 3) last = s;
    };
    // What arrives meanwhile is read for 50 ms, so that the key is never let go in between.
    const auto readFor50ms = [&]() {
        const auto until = std::chrono::steady_clock::now() + 50ms;
        while (std::chrono::steady_clock::now() < until) {
            const ServerTest::Frame f = client.Next(5ms);
            if (f.counter >= 0) take(f);
        }
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.SendFrame(10 + i, std::string("ALIVEJOG ") + c.values));
        readFor50ms();
    }
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.SendFrame(40 + i, "ALIVEJOG 0 0 0 0 0 0 0 0 0"));
        readFor50ms();
    }

    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE("joint " + std::to_string(j + 1));
        if (j == c.joint) {
            EXPECT_GT(last[j], start[j] + 5.0);
        } else {
            EXPECT_NEAR(last[j], start[j], 0.01);
        }
    }
    std::vector<std::string> refusals;
    for (const std::string& m : messages)
        if (m.rfind("Jog refused", 0) == 0) refusals.push_back(m);
    if (*c.refusal == '\0') {
        EXPECT_TRUE(refusals.empty()) << refusals.front();
    } else {
        ASSERT_FALSE(refusals.empty()) << "the client was not told why nothing moves";
        for (const std::string& r : refusals) EXPECT_EQ(r.substr(0, std::string(c.refusal).size()), c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, GantryJogBlackBox, ::testing::Combine(::testing::ValuesIn(SimBusTest::BothBuses), ::testing::ValuesIn(Cases)),
                         [](const ::testing::TestParamInfo<std::tuple<Bus, JogCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });


// A drive whose reports come late after the enable's set-up holds a jog until it reports; a
// direction the gantry cannot take is refused at once all the same, not left to wait unexplained.
class GantryJogBeforeTheDrivesReport : public GantryJogBlackBox {};

TEST_P(GantryJogBeforeTheDrivesReport, ADirectionItCannotTakeIsRefusedWithoutWaitingForThem) {
    const JogCase& c = std::get<1>(GetParam());
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartEnabled(client, c.motionType));
    // Drive 1's reports come 10 s late from here: after the reset and enable it has not reported.
    ASSERT_NO_FATAL_FAILURE(SilenceDrive1(client));
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable(client));

    // The key held (an ALIVEJOG every 50 ms) until the client is told something, for fewer
    // frames than the drive's late reports take.
    std::string told;
    for (int i = 0; i < 100 && told.empty(); ++i) {
        ASSERT_TRUE(client.SendFrame(10 + i, std::string("ALIVEJOG ") + c.values));
        const auto until = std::chrono::steady_clock::now() + 50ms;
        while (told.empty() && std::chrono::steady_clock::now() < until) {
            const ServerTest::Frame f = client.Next(5ms);
            if (f.counter >= 0 && (f.body.rfind("MESSAGE Jog refused", 0) == 0 || f.body.rfind("MESSAGE Cannot jog", 0) == 0))
                told = f.body.substr(8);
        }
    }
    // Before: nothing until the drive reported.
    EXPECT_EQ(told.substr(0, std::string(c.refusal).size()), c.refusal) << told;
    // A loaded machine may take the drive's 10 s of late reports for the set-up.
    if (TestSupport::ReadFile(Console()).find("Jog held until drive 1 (node 1) reports since its set-up") ==
        std::string::npos)
        GTEST_SKIP() << "drive 1 reported before the jog";
}

const JogCase RefusedCases[] = {Cases[3], Cases[4]};

INSTANTIATE_TEST_SUITE_P(CANopen, GantryJogBeforeTheDrivesReport,
                         ::testing::Combine(::testing::Values(SimBusTest::BothBuses[1]), ::testing::ValuesIn(RefusedCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Bus, JogCase>>& info) {
                             return std::string(std::get<1>(info.param).name);
                         });

// A direct move asked before a drive reports since its set-up waits for it, but not on the
// connection: the client's own stop sent right behind it is read at once and cancels it. Before,
// the connection waited for the drive (here until it was found dead, 2 s after its last report)
// and then made the move, and read the stop only after it.
class GantryMoveBeforeTheDrivesReport : public GantryJogBlackBox {};

TEST_P(GantryMoveBeforeTheDrivesReport, TheClientsStopIsReadWhileTheMoveWaits) {
    Client client;
    ASSERT_NO_FATAL_FAILURE(StartEnabled(client, "MotionTypeJoint"));
    ASSERT_NO_FATAL_FAILURE(SilenceDrive1(client));
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable(client));
    // The drive has not reported since the enable's set-up: a jog key says so, as before the mend.
    const std::string jogHeld = "Jog held until drive 1 (node 1) reports since its set-up";
    bool held = false;
    for (int i = 0; i < 50 && !held; ++i) {
        ASSERT_TRUE(client.SendFrame(10 + i, "ALIVEJOG 20 0 0 0 0 0 0 0 0"));
        held = ServerTest::WaitFor(
            [&]() { return TestSupport::ReadFile(Console()).find(jogHeld) != std::string::npos; }, 20ms);
    }
    ASSERT_TRUE(client.SendFrame(60, "ALIVEJOG 0 0 0 0 0 0 0 0 0"));
    if (!held) GTEST_SKIP() << "drive 1 reported before the jog";

    ASSERT_TRUE(client.Send("HXPSTART 61 CMD Move RelativeJoint 5 0 0 0 0 0 0 0 0 20 HXPEND"
                            "HXPSTART 62 CMD Move Stop HXPEND"));
    std::vector<std::string> verdicts;
    ASSERT_TRUE(ServerTest::WaitFor(
        [&]() {
            const std::string body = client.Next(1s).body;
            for (const char* counter : {"61", "62"})
                if (body.rfind(std::string("CMDACK ") + counter, 0) == 0 ||
                    body.rfind(std::string("CMDERROR ") + counter + " ", 0) == 0)
                    verdicts.push_back(body);
            return verdicts.size() == 2;
        },
        30s));
    EXPECT_EQ(verdicts, (std::vector<std::string>{"CMDERROR 61 cancelled by a stop", "CMDACK 62"}));
}

const JogCase MoveCase[] = {Cases[0]};

INSTANTIATE_TEST_SUITE_P(CANopen, GantryMoveBeforeTheDrivesReport,
                         ::testing::Combine(::testing::Values(SimBusTest::BothBuses[1]), ::testing::ValuesIn(MoveCase)),
                         [](const ::testing::TestParamInfo<std::tuple<Bus, JogCase>>& info) {
                             return std::string(std::get<0>(info.param).name);
                         });

}  // namespace
