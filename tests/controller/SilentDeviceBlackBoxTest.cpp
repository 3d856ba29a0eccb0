// A joint module or drive that stops answering while the sample's program moves
// the arm, on the maker's v3 modules and on CANopen drives: the controller names
// it and the other joints stop within the bound, counted in the controller's own
// cycles on the simulated bus's frame log (so a loaded machine does not stretch it).

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <iostream>
#include <ostream>

namespace {

using Frame = SimBusTest::CANopenFrame;

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    const char* silence;  // the fault channel's command
    const char* named;    // how the controller names the silent one
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// 100 ms of the 10-ms cycles of the sample and the fixture robot file.
constexpr int kBoundCycles = 10;

class SilentDeviceBlackBox : public BusRobotTest::BusRobotFixture<Case> {};

TEST_P(SilentDeviceBlackBox, TheOtherJointsStopWithinTheBound) {
    const std::string output = sample.File("console.txt");
    size_t started = 0;
    ASSERT_NO_FATAL_FAILURE(StartCellWithProgramAtSpeed(output, started));

    bus.ProvokesCuts();
    const size_t logged = SimBusTest::Messages(output).size();
    bus.Line(GetParam().silence);
    const std::string named = GetParam().named;
    ASSERT_TRUE(WaitLogged(
        output, [&](const std::string& line) { return line.rfind(named, 0) == 0; }, 30, logged))
        << "the silent device was not named" << Tail(output);
    const size_t after = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > after + 300; }, std::chrono::seconds(30)));

    // From the silent node's last report on: for how many cycles (SYNCs on CANopen, node 1's
    // set-point frames on the modules) the other joints still moved.
    const std::vector<Frame> frames = FramesFrom(started);
    size_t lastReport = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (IsReport(frames[i]) && Node(frames[i]) == 2) lastReport = i;
    ASSERT_GT(lastReport, 0u);
    std::map<int, std::pair<bool, int32_t>> previous;
    int movedCycles = 0;
    int movedJustBefore = 0;  // cycles among the five before the last report in which a joint moved
    std::vector<size_t> cycleStarts;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (GetParam().canopen ? f.IsSync() : (IsSetPoint(f) && Node(f) == 1)) cycleStarts.push_back(i);
    }
    const auto cycleOf = [&](size_t i) {
        // Cycles after the last report's cycle (0 for the cycle it falls in, negative before).
        const auto at = std::upper_bound(cycleStarts.begin(), cycleStarts.end(), i);
        const auto report = std::upper_bound(cycleStarts.begin(), cycleStarts.end(), lastReport);
        return static_cast<int>(at - report);
    };
    int lastCycle = 0;  // the cycles logged after the last report
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (!IsSetPoint(f) || Node(f) == 2) continue;
        auto& p = previous[Node(f)];
        const int c = cycleOf(i);
        if (p.first && SetPoint(f) != p.second) {
            if (c > 0) movedCycles = std::max(movedCycles, c);
            if (c <= 0 && c > -5) ++movedJustBefore;
        }
        p = {true, SetPoint(f)};
    }
    lastCycle = cycleOf(frames.size() - 1);
    std::cout << "[ figures  ] " << GetParam().name << ": the other joints moved for " << movedCycles
              << " cycles after the last report of node 2 (bound " << kBoundCycles << ")" << std::endl;
    EXPECT_GT(movedJustBefore, 0) << "the other joints stood when node 2 fell silent";
    EXPECT_LE(movedCycles, kBoundCycles) << Tail(output);
    EXPECT_GT(lastCycle, movedCycles) << "the other joints never stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Buses, SilentDeviceBlackBox,
    ::testing::Values(Case{"V3Module", false, false, "silence 32", "ProtocolVQTCANV2: module 2 (CAN ID 32) stopped answering"},
                      Case{"CANopenDrive", true, false, "silence 2", "CANopen: drive 2 (node 2) stopped answering"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
