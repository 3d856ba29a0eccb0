// The operator's reset on CANopen drives, the arm standing, with a drive that
// does not answer its SDOs: asked from the console, by a remote client or by the
// PLC, the reset waits for the drive's answers beside the main loop and the PLC's
// listener, which go on sending the clients their status lines and answering the
// PLC's polls meanwhile. A PLC's direct move that waits for a drive to report
// since its set-up is dropped by a stop the PLC writes meanwhile.

#include "controller/BusRobotFixture.h"
#include "server/ModbusTestSupport.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>
#include <ostream>
#include <string>

namespace {

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    const char* source;  // who asks for the reset (and enable)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MainLoopBlackBox : public BusRobotTest::BusRobotFixture<Case> {};

TEST_P(MainLoopBlackBox, ADriverOperationWaitsForTheDrivesBesideTheMainLoop) {
    const std::string source = GetParam().source;
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(output, Is("RobotMaster: Enabling Motors"))) << "not enabled" << Tail(output);
    ASSERT_TRUE(WaitLogged(output, StatusWith(Ready()))) << "not enabled" << Tail(output);
    ServerTest::Client client;
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return client.Connect(RemotePort(output)); }, std::chrono::seconds(40)));
    ASSERT_GE(client.NextStartingWith("STATUS", std::chrono::seconds(20)).counter, 0);
    // The PLC that asks, and one that polls.
    ModbusTest::Client plc;
    ModbusTest::Client poller;
    ASSERT_TRUE(plc.Connect(ModbusPort(output)));
    ASSERT_TRUE(poller.Connect(ModbusPort(output)));

    // The reset waits for drive 6's SDO answers, a time-out, and for the others' answers, which
    // come late. The main loop sends each client a status line every pass: read as they come,
    // each is marked with the console's line count.
    bus.Line("sdosilence 6 on");
    for (const char* drive : {"1", "2", "3", "4", "5"}) bus.Line(std::string("sdodelay ") + drive + " 40");
    const size_t logged = SimBusTest::Messages(output).size();
    std::atomic<bool> stop{false};
    std::mutex statusMutex;
    std::vector<size_t> statusAt;
    std::vector<size_t> pollAt;
    const auto statusLines = [&] {
        std::lock_guard<std::mutex> lock(statusMutex);
        return statusAt.size();
    };
    std::thread reader([&] {
        while (!stop) {
            const ServerTest::Frame frame = client.Next(std::chrono::milliseconds(200));
            if (frame.body.rfind("STATUS", 0) != 0) continue;
            const size_t at = SimBusTest::Messages(output).size();
            std::lock_guard<std::mutex> lock(statusMutex);
            statusAt.push_back(at);
        }
    });
    std::thread polling([&] {
        while (!stop) {
            // A PLC's poll every 20 ms; an answer counts where it came.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (poller.Input(13, 1).empty()) continue;
            const size_t at = SimBusTest::Messages(output).size();
            std::lock_guard<std::mutex> lock(statusMutex);
            pollAt.push_back(at);
        }
    });
    bool asked = true;
    if (source == "console") {
        korvella.Line("2");
    } else if (source == "client") {
        ASSERT_TRUE(client.SendFrame(500, "CMD Enable"));
    } else {
        // The write is answered; before, only once the reset was done, past the PLC's time-out.
        asked = plc.WriteCoils(52, {1});
    }
    const char* const done = source == "modbus" ? "RobotMaster: Resetting DOuts on reset" : "RobotMaster: Enabling Motors";
    const bool finished = WaitLogged(output, Is(done), 120, logged);
    // A few passes after it, so that a line sent before it was read.
    const size_t seen = statusLines();
    SimBusTest::WaitFor([&] { return statusLines() > seen + 5; }, std::chrono::seconds(20));
    stop = true;
    reader.join();
    polling.join();
    EXPECT_TRUE(asked) << "the PLC's write was not answered";
    ASSERT_TRUE(finished) << Tail(output);

    const auto lines = SimBusTest::Messages(output);
    const auto first = [&](const std::string& text) {
        return static_cast<size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end(), text) -
                                   lines.begin());
    };
    const size_t from = first("RobotMaster:  Resetting Joints");
    const size_t to = first("RobotMaster: Resetting DOuts on reset");
    ASSERT_LT(from, to) << Tail(output);
    ASSERT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to),
                            [](const std::string& line) { return line.find("SDO protocol timed out") != std::string::npos; }))
        << "the reset did not wait for drive 6" << Tail(output);
    // The console's line count when a status line came: past the reset's first line and not
    // past its last, the line came while the reset waited.
    const auto whileWaiting = [&](const std::vector<size_t>& lines) {
        return std::count_if(lines.begin(), lines.end(), [&](size_t at) { return at > from + 1 && at <= to; });
    };
    const long during = whileWaiting(statusAt);
    const long polls = whileWaiting(pollAt);
    std::cout << "[ figures  ] " << GetParam().name << ": " << during << " status lines and " << polls
              << " PLC polls answered while the reset waited" << std::endl;
    EXPECT_GE(during, 5) << "the main loop waited with the reset" << Tail(output);
    EXPECT_GE(polls, 5) << "the PLC's listener waited with the reset" << Tail(output);
}

INSTANTIATE_TEST_SUITE_P(Sources, MainLoopBlackBox,
                         ::testing::Values(Case{"Console", true, false, "console"},
                                           Case{"RemoteClient", true, false, "client"},
                                           Case{"PLC", true, false, "modbus"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The move waits beside the listener for drive 6, whose reports come late after the enable's
// set-up; the stop written meanwhile drops it. Before, the move set off once the drive reported
// (or was found dead), past the stop.
class PLCMoveBlackBox : public MainLoopBlackBox {};

TEST_P(PLCMoveBlackBox, AMoveWaitingForTheDrivesIsDroppedByAStopWrittenMeanwhile) {
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(output, StatusWith(Ready()))) << "not enabled" << Tail(output);
    ModbusTest::Client plc;
    ASSERT_TRUE(plc.Connect(ModbusPort(output)));

    // Cut as silent, or, when it had not reported since the enable's set-up yet (a loaded
    // machine), found dead by its age.
    size_t logged = SimBusTest::Messages(output).size();
    bus.Line("reportdelay 6 1000");
    const std::string ready = "   Status: " + Ready() + ",";
    ASSERT_TRUE(WaitLogged(
        output,
        [&](const std::string& line) {
            return line.find("drive 6 (node 6) stopped answering") != std::string::npos ||
                   (line.compare(0, 5, "Pos: ") == 0 && line.find(ready) == std::string::npos);
        },
        90, logged))
        << Tail(output);
    logged = SimBusTest::Messages(output).size();
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(output, Is("RobotMaster: Enabling Motors"), 90, logged)) << Tail(output);

    // Joint 1 by 5 degrees (hundredths, low word first), at 20 % (tenths).
    std::vector<uint16_t> joints(18, 0);
    joints[0] = 500;
    ASSERT_TRUE(plc.WriteHolding(142, joints));
    ASSERT_TRUE(plc.WriteHolding(180, {200}));
    logged = SimBusTest::Messages(output).size();
    ASSERT_TRUE(plc.WriteCoils(104, {0}));
    ASSERT_TRUE(plc.WriteCoils(104, {1}));
    // Before, it waited unseen on the command worker and set off once the drive reported.
    ASSERT_TRUE(WaitLogged(output, Is("Modbus: Move held until drive 6 (node 6) reports since its set-up"), 30, logged))
        << Tail(output);
    ASSERT_TRUE(plc.WriteCoils(124, {0}));
    ASSERT_TRUE(plc.WriteCoils(124, {1}));
    bus.Line("reportdelay 6 0");
    EXPECT_TRUE(WaitLogged(output, Is("Modbus: Move dropped by a stop written after it"), 30, logged)) << Tail(output);
    const auto lines = SimBusTest::Messages(output);
    for (auto it = lines.begin() + static_cast<std::ptrdiff_t>(logged); it != lines.end(); ++it)
        EXPECT_EQ(it->find("Modbus: Move refused"), std::string::npos) << *it;
}

INSTANTIATE_TEST_SUITE_P(CANopen, PLCMoveBlackBox, ::testing::Values(Case{"PLC", true, false, "modbus"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
