// The operator's reset (console "2": reset, then enable) while a program moves
// the arm, on the maker's v3 joint modules and on CANopen drives: the reset
// stops the program, which brakes along its path to rest before the set-points
// are taken from where the joints stand. Judged cycle by cycle from the
// simulated bus's frame log: no node's set-points stop dead, jump back to a
// position reported a cycle late, or go on along the path from there.

#include "controller/BusRobotFixture.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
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
    const std::map<int, std::vector<int32_t>> setPoints = SetPointsFromTwoBefore(started, asked);
    ASSERT_FALSE(setPoints.empty());
    ExpectWithinAccelerationLimits(setPoints, GetParam().name);
    for (const auto& s : setPoints) {
        ASSERT_GT(s.second.size(), 2u) << "node " << s.first;
        EXPECT_EQ(s.second.back(), s.second[s.second.size() - 2]) << "node " << s.first << " still moves";
    }
}

// A remote client's reset while the program moves the arm: the main loop that runs the
// client's commands goes on serving while the arm brakes for the reset, so the client sees
// the arm's set-points brake in its status lines, rather than one frozen line until the reset
// is done.
TEST_P(ResetWhileMovingBlackBox, TheMainLoopServesTheClientsWhileTheResetWaitsForTheArmToStand) {
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    ServerTest::Client remote;
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return remote.Connect(RemotePort(output)); }, std::chrono::seconds(40)));
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
    const size_t started = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(started); }, std::chrono::seconds(30)))
        << "the program did not reach its speed" << Tail(output);

    const size_t logged = SimBusTest::Messages(output).size();
    ASSERT_TRUE(remote.SendFrame(77, "CMD Reset"));
    ASSERT_EQ(remote.NextStartingWith("CMDACK", std::chrono::seconds(20)).body, "CMDACK 77");
    // The status lines from the acknowledgement until the reset is done.
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> setPoints;
    Clock::time_point last = Clock::now();
    Clock::duration longestGap{};
    const auto resetDone = [&] { return WaitLogged(output, Is("RobotMaster: Resetting DOuts on reset"), 0, logged); };
    bool done = false;
    for (int frames = 0; !done && frames < 5000; ++frames) {
        const ServerTest::Frame f = remote.Next(std::chrono::seconds(20));
        ASSERT_GE(f.counter, 0) << "the client heard nothing" << Tail(output);
        if (f.body.compare(0, 7, "STATUS ") != 0) continue;
        longestGap = std::max(longestGap, Clock::now() - last);
        last = Clock::now();
        const size_t from = f.body.find("POSJOINTSETPOINT ");
        const size_t to = f.body.find(" POSJOINTCURRENT");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << f.body;
        setPoints.push_back(f.body.substr(from, to - from));
        done = resetDone();
    }
    ASSERT_TRUE(done) << "the reset was not done" << Tail(output);
    int changes = 0;
    for (size_t i = 1; i < setPoints.size(); ++i) changes += setPoints[i] != setPoints[i - 1] ? 1 : 0;
    std::cout << "[ figures  ] " << GetParam().name << ": " << setPoints.size()
              << " status lines from the reset's acknowledgement until it was done, the set-points changing in "
              << changes << ", longest gap "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms" << std::endl;
    EXPECT_GE(changes, 3) << "the client saw no braking: the main loop waited for the reset";
}

INSTANTIATE_TEST_SUITE_P(Buses, ResetWhileMovingBlackBox,
                         ::testing::Values(Case{"V3Modules", false, false}, Case{"CANopenDrives", true, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
