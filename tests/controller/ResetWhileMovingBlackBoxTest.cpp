// The operator's reset (console "2": reset, then enable) while a program moves
// the arm, on the maker's v3 joint modules and on CANopen drives: the reset
// stops the program, which brakes along its path to rest before the set-points
// are taken from where the joints stand. Judged cycle by cycle from the
// simulated bus's frame log: no node's set-points stop dead, jump back to a
// position reported a cycle late, or go on along the path from there.

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <ostream>

namespace {

using Frame = SimBusTest::CANopenFrame;

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResetWhileMovingBlackBox : public BusRobotTest::BusRobotFixture<Case> {};

TEST_P(ResetWhileMovingBlackBox, BrakesTheProgramToRestBeforeTheJointsAreTakenWhereTheyStand) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    const std::string output = sample.File("console.txt");
    StartController(output);
    ASSERT_TRUE(WaitLogged(output, Is(Connected())));
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
    const size_t started = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(started); }, std::chrono::seconds(30)))
        << "the program did not reach its speed" << Tail(output);

    const size_t asked = FrameCount();
    const size_t logged = SimBusTest::Messages(output).size();
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(output, Is("RobotMaster: Enabling Motors"), 30, logged)) << Tail(output);
    const size_t after = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > after + 1500; }, std::chrono::seconds(30)));

    // Each node's set-points from two before the request on: within its acceleration limit, and
    // standing at the end.
    std::map<int, std::vector<int32_t>> setPoints;
    const std::vector<Frame> frames = FramesFrom(started);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!IsSetPoint(frames[i])) continue;
        std::vector<int32_t>& p = setPoints[Node(frames[i])];
        p.push_back(SetPoint(frames[i]));
        if (started + i < asked && p.size() > 2) p.erase(p.begin());
    }
    ASSERT_FALSE(setPoints.empty());
    const std::map<int, double> limit = LimitCounts("JointAccelerations", 2);
    constexpr int32_t slack = 1;
    for (const auto& s : setPoints) {
        const double peak = SimBusTest::PeakStepChange(s.second);
        std::cout << "[ figures  ] " << GetParam().name << " node " << s.first << ": peak step change " << peak
                  << " counts per cycle, limit " << limit.at(s.first) << std::endl;
        EXPECT_LE(peak, limit.at(s.first) + 2.0 * slack) << "node " << s.first;
        ASSERT_GT(s.second.size(), 2u) << "node " << s.first;
        EXPECT_EQ(s.second.back(), s.second[s.second.size() - 2]) << "node " << s.first << " still moves";
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, ResetWhileMovingBlackBox,
                         ::testing::Values(Case{"V3Modules", false, false}, Case{"CANopenDrives", true, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
