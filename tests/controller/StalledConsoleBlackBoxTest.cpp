// The controller's console on a pipe that nobody reads (a paused terminal, a
// stuck log collector), the pipe's buffer at its smallest: the sample's program
// runs on for a minute with every set-point on time (the v3 modules' own
// communication watchdogs and the bus's judge watch that), a remote client's
// StopProgram is served and brakes the arm; then the reader goes away: the
// controller lives on and so does the program.

#include "controller/BusRobotFixture.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <ostream>
#include <thread>

namespace {

using Frame = SimBusTest::CANopenFrame;

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StalledConsoleBlackBox : public BusRobotTest::BusRobotFixture<Case> {
protected:
    void TearDown() override {
        BusRobotTest::BusRobotFixture<Case>::TearDown();
        if (reader >= 0) close(reader);
    }
    int reader = -1;
};

// Joint set-points of the v3 modules that changed between frame `from` and the end.
int Moves(const std::vector<Frame>& frames, size_t from) {
    std::map<int, int32_t> last;
    int moves = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (!BusRobotTest::IsV3PositionSetPoint(f)) continue;
        const int32_t sp = BusRobotTest::Be32(f, 2);
        if (i >= from && last.count(f.id) != 0 && last[f.id] != sp) ++moves;
        last[f.id] = sp;
    }
    return moves;
}

TEST_P(StalledConsoleBlackBox, NeitherTheArmNorTheClientsWaitForTheConsole) {
    // The console: a pipe with a reader that reads nothing, its buffer one page.
    const std::string console = sample.File("console.fifo");
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
    reader = open(console.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    // What the controller logs, read from its log file instead.
    const std::string log = sample.File("logMessages01.txt");

    ASSERT_NO_FATAL_FAILURE(StartBus());
    StartController(console);
    ASSERT_TRUE(WaitLogged(log, Is(Connected()))) << Tail(log);
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(log));
    ServerTest::Client client;
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return client.Connect(RemotePort(log)); }, std::chrono::seconds(40)));
    // Full: a writer of the pipe finds no room.
    const int probe = open(console.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    pollfd room{probe, POLLOUT, 0};
    EXPECT_EQ(poll(&room, 1, 0), 0) << "the console's pipe is not full";
    close(probe);

    // A minute of the program with the console stalled.
    const size_t started = FrameCount();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        ASSERT_TRUE(korvella.Running());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::vector<Frame> minute = FramesFrom(started);
    EXPECT_GT(Moves(minute, 0), 1000) << "the program did not run";
    // The longest wait between two set-points of joint 1.
    double previous = -1.0, longest = 0.0;
    for (const Frame& f : minute) {
        if (!BusRobotTest::IsV3PositionSetPoint(f) || f.id != 0x10) continue;
        if (previous >= 0.0) longest = std::max(longest, f.time - previous);
        previous = f.time;
    }
    std::cout << "[ figures  ] console stalled for a minute: " << Moves(minute, 0)
              << " set-point changes, longest gap between set-points of joint 1 " << longest * 1000.0 << " ms"
              << std::endl;

    // A client's StopProgram is served, and the arm brakes to rest.
    ASSERT_TRUE(client.SendFrame(41, "CMD StopProgram"));
    EXPECT_EQ(client.NextStartingWith("CMDACK", std::chrono::seconds(20)).body, "CMDACK 41");
    const size_t stopped = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > stopped + 3000; }, std::chrono::seconds(30)));
    const std::vector<Frame> after = FramesFrom(stopped);
    EXPECT_EQ(Moves(after, after.size() / 2), 0) << "the arm did not come to rest";

    // The reader goes away: the controller lives, the program goes on.
    korvella.Line("5");
    ASSERT_TRUE(WaitLogged(log, Is("Starting Program"), 60, SimBusTest::Messages(log).size() - 1));
    close(reader);
    reader = -1;
    const size_t closed = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > closed + 3000; }, std::chrono::seconds(30)));
    EXPECT_TRUE(korvella.Running()) << "the controller ended with its console";
    EXPECT_GT(Moves(FramesFrom(closed), 0), 100) << "the program stopped with the console";
    ASSERT_TRUE(client.SendFrame(42, "CMD StopProgram"));
    EXPECT_EQ(client.NextStartingWith("CMDACK", std::chrono::seconds(20)).body, "CMDACK 42");
}

INSTANTIATE_TEST_SUITE_P(Buses, StalledConsoleBlackBox, ::testing::Values(Case{"V3Modules", false, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
