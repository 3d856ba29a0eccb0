// The operator's reset (console "2": reset, then enable) while a program moves
// the arm, on the maker's v3 joint modules and on CANopen drives: the reset
// stops the program, which brakes along its path to rest before the set-points
// are taken from where the joints stand. Judged cycle by cycle from the
// simulated bus's frame log: no node's set-points stop dead, jump back to a
// position reported a cycle late, or go on along the path from there.

#include "controller/BusRobotFixture.h"
#include "server/ModbusTestSupport.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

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

class ResetWhileMovingBlackBox : public BusRobotTest::BusRobotFixture<Case> {};

TEST_P(ResetWhileMovingBlackBox, BrakesTheProgramToRestBeforeTheJointsAreTakenWhereTheyStand) {
    const std::string output = sample.File("console.txt");
    size_t started = 0;
    ASSERT_NO_FATAL_FAILURE(StartCellWithProgramAtSpeed(output, started));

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

INSTANTIATE_TEST_SUITE_P(Buses, ResetWhileMovingBlackBox,
                         ::testing::Values(Case{"V3Modules", false, false}, Case{"CANopenDrives", true, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A reset from a remote client (run by the main loop) or from the PLC's Modbus coil 52 while
// the program moves the arm: whoever serves the request goes on serving while the arm brakes
// for the reset, so the client sees the arm's set-points brake (in its status lines, in the
// input registers it reads), rather than nothing, or one frozen value, until the reset is done.
enum class Source { RemoteClient, ModbusCoil52 };

struct ServingCase {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    Source source;
};

void PrintTo(const ServingCase& c, std::ostream* os) { *os << c.name; }

class ResetWhileMovingServing : public BusRobotTest::BusRobotFixture<ServingCase> {};

TEST_P(ResetWhileMovingServing, TheRequestsSourceIsServedWhileTheResetWaitsForTheArmToStand) {
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    const bool modbus = GetParam().source == Source::ModbusCoil52;
    ServerTest::Client remote;
    ModbusTest::Client plc;
    if (modbus) {
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return plc.Connect(ModbusPort(output)); }, std::chrono::seconds(40)));
    } else {
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return remote.Connect(RemotePort(output)); }, std::chrono::seconds(40)));
    }
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
    const size_t started = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(started); }, std::chrono::seconds(30)))
        << "the program did not reach its speed" << Tail(output);

    const size_t logged = SimBusTest::Messages(output).size();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point asked = Clock::now();
    if (modbus) {
        ASSERT_TRUE(plc.WriteCoils(52, {1}));
    } else {
        ASSERT_TRUE(remote.SendFrame(77, "CMD Reset"));
        ASSERT_EQ(remote.NextStartingWith("CMDACK", std::chrono::seconds(20)).body, "CMDACK 77");
    }
    // The set-points the client is told (a status line; the input registers 142 to 159) from the
    // answer on until the reset is done.
    const auto nextSetPoints = [&](std::string& out) {
        if (modbus) {
            // A PLC's poll.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::vector<uint16_t> registers = plc.Input(142, 18);
            out.clear();
            for (const uint16_t r : registers) out += std::to_string(r) + " ";
            return registers.size() == 18;
        }
        for (ServerTest::Frame f; (f = remote.Next(std::chrono::seconds(20))).counter >= 0;) {
            const size_t from = f.body.find("POSJOINTSETPOINT ");
            const size_t to = f.body.find(" POSJOINTCURRENT");
            if (f.body.compare(0, 7, "STATUS ") != 0 || from == std::string::npos || to == std::string::npos) continue;
            out = f.body.substr(from, to - from);
            return true;
        }
        return false;
    };
    const auto answer = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    std::vector<std::string> setPoints;
    Clock::time_point last = Clock::now();
    Clock::duration longestGap{};
    const auto resetDone = [&] { return WaitLogged(output, Is("RobotMaster: Resetting DOuts on reset"), 0, logged); };
    bool done = false;
    for (int readings = 0; !done && readings < 5000; ++readings) {
        std::string text;
        ASSERT_TRUE(nextSetPoints(text)) << "the client is told nothing" << Tail(output);
        longestGap = std::max(longestGap, Clock::now() - last);
        last = Clock::now();
        setPoints.push_back(text);
        done = resetDone();
    }
    ASSERT_TRUE(done) << "the reset was not done" << Tail(output);
    int changes = 0;
    for (size_t i = 1; i < setPoints.size(); ++i) changes += setPoints[i] != setPoints[i - 1] ? 1 : 0;
    std::cout << "[ figures  ] " << GetParam().name << ": answered after " << answer << " ms, " << setPoints.size()
              << " readings from the answer to the reset until it was done, the set-points changing in " << changes
              << ", longest wait "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms" << std::endl;
    EXPECT_GE(changes, 3) << "the client saw no braking: its source waited for the reset";
}

INSTANTIATE_TEST_SUITE_P(
    Buses, ResetWhileMovingServing,
    ::testing::Values(ServingCase{"V3ModulesRemoteClient", false, false, Source::RemoteClient},
                      ServingCase{"V3ModulesModbusCoil52", false, false, Source::ModbusCoil52},
                      ServingCase{"CANopenDrivesRemoteClient", true, false, Source::RemoteClient},
                      ServingCase{"CANopenDrivesModbusCoil52", true, false, Source::ModbusCoil52}),
    [](const ::testing::TestParamInfo<ServingCase>& info) { return std::string(info.param.name); });

}  // namespace
