// The operator's reset on CANopen drives while the sample's program runs, with
// every drive answering and with one that does not answer its SDOs: the SYNC
// goes on every cycle through the reset, judged from the SYNCs in the simulated
// bus's frame log.

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <ostream>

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

    // The longest gap between two SYNCs from the request to the end of the reset and after it.
    const std::vector<Frame> frames = FramesFrom(asked);
    double previous = -1.0;
    double longest = 0.0;
    int syncs = 0;
    for (const Frame& f : frames) {
        if (!f.IsSync()) continue;
        if (previous >= 0.0) longest = std::max(longest, f.time - previous);
        previous = f.time;
        ++syncs;
    }
    std::cout << "[ figures  ] " << GetParam().name << ": longest SYNC gap " << longest * 1000.0 << " ms over "
              << syncs << " SYNCs" << std::endl;
    ASSERT_GT(syncs, 20);
    // Three 10-ms cycles (the enable after the reset holds the bus for as long),
    // and as much again for a loaded machine; without the cycle's hold the reset
    // alone took 330 ms, and 920 ms with a node silent.
    EXPECT_LE(longest, 0.060) << Tail(output);
}

INSTANTIATE_TEST_SUITE_P(Buses, ResetSyncBlackBox,
                         ::testing::Values(Case{"AllDrivesAnswer", true, false, ""},
                                           Case{"Node6SilentOnSDO", true, false, "sdosilence 6 on"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
