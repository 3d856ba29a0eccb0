// The operator's reset on CANopen drives while the sample's program runs, with
// every drive answering and with one that does not answer its SDOs: the SYNC
// goes on every cycle through the reset and the enable after it, judged from
// the SYNCs in the simulated bus's frame log against the controller's cycle slots.

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Frame = SimBusTest::CANopenFrame;

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    const char* fault;  // for the bus's fault channel before the reset; empty for none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResetSyncBlackBox : public BusRobotTest::BusRobotFixture<Case> {};

// The cycles the controller itself reported lost (a loaded machine starved its
// robot thread) from line `from` of its output: the longest run of them, so a
// SYNC gap of that many more slots is the machine's, not the reset's.
int LongestLostRun(const std::vector<std::string>& lines, size_t from) {
    int longest = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        unsigned long long lost = 0;
        unsigned long long times = 0;
        int run = 0;
        if (std::sscanf(lines[i].c_str(), "RobotMaster::Loop - %llu cycles lost", &lost) == 1) {
            longest = std::max(longest, static_cast<int>(lost));
        } else if (std::sscanf(lines[i].c_str(), "RobotMaster::Loop - cycles lost %llu more times, at most %d in a row",
                               &times, &run) == 2) {
            longest = std::max(longest, run);
        }
    }
    return longest;
}

TEST_P(ResetSyncBlackBox, TheSyncGoesOnThroughTheReset) {
    const std::string output = sample.File("console.txt");
    size_t started = 0;
    ASSERT_NO_FATAL_FAILURE(StartCellWithProgramAtSpeed(output, started));

    if (*GetParam().fault != '\0') bus.Line(GetParam().fault);
    const size_t asked = FrameCount();
    const size_t logged = SimBusTest::Messages(output).size();
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(output, Is("RobotMaster: Enabling Motors"), 60, logged)) << Tail(output);
    const size_t after = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > after + 300; }, std::chrono::seconds(30)));

    // The controller's cycles lie on whole multiples of its 10-ms period of the
    // monotonic clock, on which the bus logs its frames too: each SYNC tells the
    // slot of the cycle that sent it. Judged in slots, not in milliseconds, so
    // that a cycle that started late within its slot is no gap.
    constexpr double kCycleS = 0.010;
    const std::vector<Frame> frames = FramesFrom(asked);
    double previous = -1.0;
    double longest = 0.0;
    long long previousSlot = -1;
    long long longestMissed = 0;
    int syncs = 0;
    for (const Frame& f : frames) {
        if (!f.IsSync()) continue;
        const long long slot = static_cast<long long>(std::floor(f.time / kCycleS));
        if (previous >= 0.0) {
            longest = std::max(longest, f.time - previous);
            longestMissed = std::max(longestMissed, slot - previousSlot - 1);
        }
        previous = f.time;
        previousSlot = slot;
        ++syncs;
    }
    // A loaded machine may starve the robot thread: the controller says so in a
    // line of its own, the first at once and the rest in a summary some 5 s on
    // (later under load), which may still be due when cycles were lost before (at
    // start-up). A gap the lines so far do not account for waits for it.
    const auto lostSinceReset = [&] { return LongestLostRun(SimBusTest::Messages(output), logged); };
    int lostRun = lostSinceReset();
    if (longestMissed > 2 + lostRun && LongestLostRun(SimBusTest::Messages(output), 0) > 0) {
        SimBusTest::WaitFor([&] { return 2 + lostSinceReset() >= longestMissed; }, std::chrono::seconds(30));
        lostRun = lostSinceReset();
    }
    std::cout << "[ figures  ] " << GetParam().name << ": longest SYNC gap " << longest * 1000.0 << " ms, "
              << longestMissed << " cycle slots without SYNC in a row, over " << syncs << " SYNCs; cycles the "
              << "controller lost to the machine's load: at most " << lostRun << " in a row" << std::endl;
    ASSERT_GT(syncs, 20);
    // Every cycle sends its SYNC through the reset and the enable after it: a gap
    // of at most three cycles (two slots without SYNC) allows for a SYNC the bus
    // logged just past its slot's end. Without the held cycle the reset alone
    // took 330 ms, 920 ms with a node silent, and the enable after it 30-40 ms.
    EXPECT_LE(longestMissed, 2 + lostRun) << Tail(output);
}

INSTANTIATE_TEST_SUITE_P(Buses, ResetSyncBlackBox,
                         ::testing::Values(Case{"AllDrivesAnswer", true, false, ""},
                                           Case{"Node6SilentOnSDO", true, false, "sdosilence 6 on"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
