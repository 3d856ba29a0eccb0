// A stop from any source wins over a start a remote client queued before it:
// the controller program on the simulated bus, a client that queues a start
// behind other commands, and a stop from the PLC by Modbus or by a digital
// input while those commands still wait. The stop also clears the client's
// jog values, so nothing moves after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "server/ModbusTestSupport.h"
#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using RemoteRobotTest::RemoteRobot;
using ServerTest::Client;
using ServerTest::Frame;
using RemoteRobotTest::ExpectStandingStill;
using RemoteRobotTest::SetPointsSince;
using RemoteRobotTest::WaitForSetPoints;
using RemoteRobotTest::WaitUntilStanding;
using ServerTest::WaitFor;

// Commands queued ahead of the start and the move: the main loop runs at most `PerPass` of a
// client's commands on a pass, so a thousand keep them waiting for many passes (and the
// controller holds little more for one client).
constexpr int QueuedAhead = 1000;
constexpr int PerPass = 64;
// What the controller logs as it takes each of those commands into its queue.
constexpr const char* QueuedLine = "HXP-Server: Set motion type to: Joint";
// A stop acted on only once the queue had run out came after the start and proves nothing:
// the row is given again, this often at most.
constexpr int Attempts = 3;

// The PLC interface's play input: a rising edge stops a running program.
constexpr int PlayInput = 21;

// The run state of a "RUNSTATE" line; -1 for other lines.
int RunState(const std::string& body) {
    int runState = -1, replayMode = -1;
    return RemoteRobotTest::ReadRunState(body, runState, replayMode) ? runState : -1;
}

std::string QueuedCommands(int& counter, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += "HXPSTART " + std::to_string(++counter) + " CMD MotionTypeJoint HXPEND";
    return bytes;
}

// A point in the controller's log from which on a stop has been acted on, or will be once the
// main loop has run at most `slack` more of the client's commands.
struct StopMark {
    std::string line;
    int slack = 0;
};

// What became of a queued move and start: their last replies, and whether the program ran once
// both were answered.
struct Fate {
    std::string move, start;
    bool ranEver = false;
    bool ranAfterReplies = false;
};

class RemoteStopBlackBox : public ::testing::Test {
public:
    RemoteStopBlackBox()
        : robot([](tinyxml2::XMLElement* project) {
              tinyxml2::XMLElement* modbus =
                  project->FirstChildElement("Environment")->FirstChildElement("ModbusServer");
              modbus->SetAttribute("Active", "True");
              project->FirstChildElement("PLCInterface")->SetAttribute("Active", "true");
              project->FirstChildElement("PLCInterfaceIn")->SetAttribute("PlayNumber", PlayInput);
          }) {}

    // Starts the program and waits until a status line shows it running.
    bool StartRunning(int& counter) {
        return WaitFor([&]() {
            client.SendFrame(++counter, "CMD StartProgram");
            const auto end = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < end) {
                KeepAlive(counter);
                if (RunState(client.NextStartingWith("RUNSTATE", 500ms).body) == 2) return true;
            }
            return false;
        }, 90s);
    }
    // Jogs (or, with all zeros, asks for no jog): from now on the alive watchdog runs.
    void Jog(int& counter, const std::string& values) {
        lastAlive = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.SendFrame(++counter, "ALIVEJOG " + values));
    }
    // A client that has jogged goes on telling the server it is alive.
    void KeepAlive(int& counter) {
        if (lastAlive == std::chrono::steady_clock::time_point{} ||
            std::chrono::steady_clock::now() - lastAlive < 500ms)
            return;
        Jog(counter, "0 0 0 0 0 0 0 0 0");
    }

    // Reads the client's frames into `heard` until `done` holds for one; false after the limit.
    bool HearUntil(int& counter, const std::function<bool(const std::string&)>& done,
                   std::chrono::seconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            KeepAlive(counter);
            // The connection is gone.
            if (HasFatalFailure()) return false;
            const Frame frame = client.Next(200ms);
            if (frame.counter < 0) continue;
            heard.push_back(frame.body);
            if (done(frame.body)) return true;
        }
        return false;
    }
    // Sends the frames and a query behind them, and waits for its answer: the controller has
    // read them all then, so they were given before anything the test does next.
    void SendAndAwaitRead(int& counter, std::string bytes) {
        bytes += "HXPSTART " + std::to_string(++counter) + " CMD GetActive HXPEND";
        ASSERT_TRUE(client.Send(bytes));
        ASSERT_TRUE(HearUntil(counter, [](const std::string& body) { return body == "CMD Active true"; }))
            << "the query behind the frames was never answered";
    }
    // A harmless console line typed now: its echo in the log comes after everything that
    // happened before it was typed.
    StopMark Mark(int slack) {
        const std::string word = "mark" + std::to_string(++marks);
        robot.korvella->Type(word);
        return StopMark{"You entered: \"" + word + "\"", slack};
    }
    // The replies to the move and the start among the frames heard (since `heard` was cleared)
    // and still to come, until both were answered and two run-state lines followed.
    Fate AwaitFate(int& counter, int move, int start) {
        Fate fate;
        int runStatesAfter = 0;
        const auto take = [&](const std::string& body) {
            for (const auto& [number, reply] : {std::pair<int, std::string*>{move, &fate.move}, {start, &fate.start}})
                if (body == "CMDACK " + std::to_string(number) ||
                    body.rfind("CMDERROR " + std::to_string(number) + " ", 0) == 0)
                    *reply = body;
            const int state = RunState(body);
            if (state == 2) fate.ranEver = true;
            if (state < 0 || fate.move.empty() || fate.start.empty()) return false;
            if (state == 2) fate.ranAfterReplies = true;
            return ++runStatesAfter >= 2;
        };
        for (const std::string& body : heard)
            if (take(body)) return fate;
        EXPECT_TRUE(HearUntil(counter, take)) << "move: '" << fate.move << "', start: '" << fate.start << "'"
                                              << robot.korvella->Tail();
        return fate;
    }
    // True when the log shows the stop acted on while more than `slack` of the queued commands
    // were still to be taken into the queue (lines from index `from` on): the move and the start,
    // which the controller takes only after all of them, came after the stop then.
    bool StopCameInTime(std::size_t from, const StopMark& mark) {
        std::vector<std::string> log;
        const auto markAt = [&]() {
            return std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(),
                             mark.line);
        };
        WaitFor([&]() {
            log = robot.korvella->Log();
            return markAt() != log.end();
        }, 60s);
        const auto at = markAt();
        // The command being taken as the mark was logged may have been taken before it.
        return at != log.end() && std::count(at, log.end(), QueuedLine) > mark.slack + 1;
    }
    RemoteRobot robot;
    Client client;
    ModbusTest::Client plc;
    std::chrono::steady_clock::time_point lastAlive{};
    std::vector<std::string> heard;
    int marks = 0;
};

struct StopSource {
    const char* name;
    std::function<void(RemoteStopBlackBox&)> stop;
    bool whileIdle;      // a stop also when no program runs (the play input starts one then)
    const char* reason;  // the stop reason the program's end is logged with
    bool onAPass;        // acted on by the main loop on one of its next two passes, not at once
};

const std::vector<StopSource>& StopSources() {
    // A Modbus write is acted on before the answer to the next request, which the client waits for.
    static const std::vector<StopSource> sources = {
        {"Modbus coil 124", [](RemoteStopBlackBox& t) { ASSERT_TRUE(t.plc.WriteCoils(124, {1})); }, true, "USER",
         false},
        {"Modbus run-state register", [](RemoteStopBlackBox& t) { ASSERT_TRUE(t.plc.WriteHolding(260, {0})); },
         true, "USER", false},
        {"PLC play input", [](RemoteStopBlackBox& t) { t.robot.bus.Line("inputs 112 0x02"); }, false, "PLC", false},
        {"console", [](RemoteStopBlackBox& t) { t.robot.korvella->Type("7"); }, true, "USER", true},
    };
    return sources;
}

// The stop of a running program is logged once it was acted on.
StopMark ProgramStopped(const StopSource& source) {
    return StopMark{std::string("IPO:    Stopping Program by ") + source.reason, 0};
}

TEST_F(RemoteStopBlackBox, AStopFromAnySourceWinsOverAStartQueuedBeforeItAndClearsTheJogValues) {
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    ASSERT_TRUE(WaitFor([&]() { return plc.Connect(robot.korvella->ModbusPort()); }, 40s)) << "no Modbus listener";

    int counter = 100;
    // The coil and the input act on a rising edge.
    const auto rearm = [&]() {
        ASSERT_TRUE(plc.WriteCoils(124, {0}));
        robot.bus.Line("inputs 112 0x00");
    };
    for (const StopSource& source : StopSources()) {
        SCOPED_TRACE(source.name);
        bool judged = false;
        for (int attempt = 1; attempt <= Attempts && !judged; ++attempt) {
            ASSERT_TRUE(WaitUntilStanding(robot.FrameLog())) << "never came to a stand";
            ASSERT_NO_FATAL_FAILURE(rearm());
            if (!StartRunning(counter)) FAIL() << "the program never ran" << robot.korvella->Tail();

            // Many commands, a start and a direct move in one write (the move waits for them),
            // and the stop once the controller has read them.
            std::string bytes = QueuedCommands(counter, QueuedAhead);
            const int start = ++counter;
            bytes += "HXPSTART " + std::to_string(start) + " CMD StartProgram HXPEND";
            const int move = ++counter;
            bytes += "HXPSTART " + std::to_string(move) + " CMD Move Joint 10 45 45 0 90 0 0 0 0 50 HXPEND";
            heard.clear();
            ASSERT_NO_FATAL_FAILURE(SendAndAwaitRead(counter, bytes));
            const std::size_t logged = robot.korvella->Log().size();
            ASSERT_NO_FATAL_FAILURE(source.stop(*this));

            // The client heard that its acknowledged start and its move were cancelled, and the
            // program stays stopped.
            const Fate fate = AwaitFate(counter, move, start);
            if (!StopCameInTime(logged, ProgramStopped(source))) continue;
            judged = true;
            EXPECT_EQ(fate.start, "CMDERROR " + std::to_string(start) + " cancelled by a stop");
            EXPECT_EQ(fate.move, "CMDERROR " + std::to_string(move) + " cancelled by a stop");
            EXPECT_FALSE(fate.ranAfterReplies) << "the queued start ran after the stop";
        }
        if (!judged)
            std::cout << "[   NOTE   ] " << source.name << ": in " << Attempts
                      << " attempts the stop was acted on only after the queue ran out" << std::endl;

        // A jog request while the program runs (it is refused then), read before the stop: once
        // the stop was acted on and the arm braked, nothing moves, the request is gone with the stop.
        ASSERT_TRUE(WaitUntilStanding(robot.FrameLog())) << "never came to a stand";
        ASSERT_NO_FATAL_FAILURE(rearm());
        if (!StartRunning(counter)) FAIL() << "the program never ran again" << robot.korvella->Tail();
        heard.clear();
        ASSERT_NO_FATAL_FAILURE(
            SendAndAwaitRead(counter, "HXPSTART " + std::to_string(++counter) + " ALIVEJOG 40 0 0 0 0 0 0 0 0 HXPEND"));
        lastAlive = std::chrono::steady_clock::now();
        const std::size_t logged = robot.korvella->Log().size();
        ASSERT_NO_FATAL_FAILURE(source.stop(*this));
        const std::string stopped = ProgramStopped(source).line;
        ASSERT_TRUE(WaitFor([&]() {
            const std::vector<std::string> log = robot.korvella->Log();
            return std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(logged, log.size())), log.end(),
                             stopped) != log.end();
        }, 60s)) << "the stop was never acted on" << robot.korvella->Tail();
        ASSERT_TRUE(WaitUntilStanding(robot.FrameLog())) << "never came to a stand";
        const std::uintmax_t from = std::filesystem::file_size(robot.FrameLog());
        ASSERT_TRUE(WaitForSetPoints(robot.FrameLog(), from, 50)) << "the robot thread sent no set-points";
        const auto setPoints = SetPointsSince(robot.FrameLog(), from);
        // Within the alive watchdog of the jog request: the client stays connected.
        ASSERT_NO_FATAL_FAILURE(Jog(counter, "0 0 0 0 0 0 0 0 0"));
        ExpectStandingStill(setPoints, "moved after the stop");
    }
}

// The arm stands; a client's commands wait behind an output that waits for many
// others, and a move and a start follow in a second write. A stop from any source
// given while they wait cancels both: sent before the stop, they never run after it.
TEST_F(RemoteStopBlackBox, AMoveAndAStartSentBeforeAStopInALaterWriteAreCancelledByIt) {
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    ASSERT_TRUE(WaitFor([&]() { return plc.Connect(robot.korvella->ModbusPort()); }, 40s)) << "no Modbus listener";

    int counter = 100;
    for (const StopSource& source : StopSources()) {
        if (!source.whileIdle) continue;
        SCOPED_TRACE(source.name);
        bool judged = false;
        for (int attempt = 1; attempt <= Attempts && !judged; ++attempt) {
            ASSERT_TRUE(WaitUntilStanding(robot.FrameLog())) << "never came to a stand";
            ASSERT_TRUE(plc.WriteCoils(124, {0}));
            robot.bus.Line("inputs 112 0x00");

            const std::string first =
                QueuedCommands(counter, QueuedAhead) + "HXPSTART " + std::to_string(++counter) + " CMD DOUT 5 true HXPEND";
            const int move = ++counter;
            const int start = ++counter;
            const std::string second = "HXPSTART " + std::to_string(move) +
                                       " CMD Move Joint 15 0 0 0 0 0 0 0 0 50 HXPEND HXPSTART " +
                                       std::to_string(start) + " CMD StartProgram HXPEND";
            const std::uintmax_t from = std::filesystem::file_size(robot.FrameLog());
            heard.clear();
            ASSERT_NO_FATAL_FAILURE(SendAndAwaitRead(counter, first));
            ASSERT_NO_FATAL_FAILURE(SendAndAwaitRead(counter, second));
            const std::size_t logged = robot.korvella->Log().size();
            ASSERT_NO_FATAL_FAILURE(source.stop(*this));
            // Nothing is logged when a stop finds no program running: a line typed after it marks it.
            const StopMark mark = Mark(source.onAPass ? 2 * PerPass : 0);

            // Both are answered as cancelled; the program never runs.
            const Fate fate = AwaitFate(counter, move, start);
            if (!StopCameInTime(logged, mark)) continue;
            judged = true;
            EXPECT_EQ(fate.move, "CMDERROR " + std::to_string(move) + " cancelled by a stop");
            EXPECT_EQ(fate.start, "CMDERROR " + std::to_string(start) + " cancelled by a stop");
            EXPECT_FALSE(fate.ranEver) << "the start sent before the stop ran after it";
            // Joint 1 stood still all along.
            ExpectStandingStill(SetPointsSince(robot.FrameLog(), from), "moved after the stop");
        }
        if (!judged)
            std::cout << "[   NOTE   ] " << source.name << ": in " << Attempts
                      << " attempts the stop was acted on only after the queue ran out" << std::endl;
    }
}

}  // namespace
