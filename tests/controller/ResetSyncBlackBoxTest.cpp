// The operator's reset on CANopen drives while the sample's program runs, with
// every drive answering and with one that does not answer its SDOs: the SYNC
// goes on every cycle through the reset and the enable after it, judged from
// the SYNCs in the simulated bus's frame log against the controller's cycle slots.

#include "controller/BusRobotFixture.h"
#include "controller/SyncGapJudge.h"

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

    const BusRobotTest::SyncGaps gaps = BusRobotTest::JudgeSyncGaps(FramesFrom(asked));
    const double longest = gaps.longestS;
    const long long longestMissed = gaps.missedSlots;
    const int syncs = gaps.syncs;
    const int lostRun = BusRobotTest::LostRunFor(longestMissed, output, logged);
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
