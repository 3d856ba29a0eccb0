// "Reference all" asked while a program moves the arm, from the console, the
// PLC's Modbus coil 60 or a remote client, on the maker's v3 joint modules and
// on CANopen drives: referencing would cut the moving arm dead (and take a new
// zero under it), so it is refused while the arm moves and the operator is told
// why. Judged cycle by cycle from the simulated bus's frame log: every node's
// set-points go on within its acceleration limit, and no drive is taken out of
// operation.

#include "controller/BusRobotFixture.h"
#include "server/ModbusTestSupport.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <ostream>
#include <thread>

namespace {

using BusRobotTest::IsCANopenDisable;
using Frame = SimBusTest::CANopenFrame;

enum class Source { Console, ModbusCoil60, RemoteClient };

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    Source source;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


class ReferencingWhileMovingBlackBox : public BusRobotTest::BusRobotFixture<Case> {
protected:
    ServerTest::Client remote;
};

TEST_P(ReferencingWhileMovingBlackBox, IsRefusedWithAReasonAndTheArmMovesOnWithinItsLimits) {
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    ModbusTest::Client plc;
    if (GetParam().source == Source::ModbusCoil60) {
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return plc.Connect(ModbusPort(output)); }, std::chrono::seconds(40)));
    }
    if (GetParam().source == Source::RemoteClient) {
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return remote.Connect(RemotePort(output)); }, std::chrono::seconds(40)));
    }
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
    // At speed.
    const size_t started = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(started); }, std::chrono::seconds(30)))
        << "the program did not reach its speed" << Tail(output);

    const size_t asked = FrameCount();
    const size_t logged = SimBusTest::Messages(output).size();
    switch (GetParam().source) {
        case Source::Console: korvella.Line("9"); break;
        case Source::ModbusCoil60: ASSERT_TRUE(plc.WriteCoils(60, {1})); break;
        case Source::RemoteClient:
            ASSERT_TRUE(remote.SendFrame(77, "CMD ReferenceAllJoints"));
            EXPECT_EQ(remote.NextStartingWith("CMDACK", std::chrono::seconds(20)).body, "CMDACK 77");
            break;
    }
    ASSERT_TRUE(WaitLogged(output, Is("RobotMaster: Can not reference while the arm moves, stop it first"), 30, logged))
        << Tail(output);
    if (GetParam().source == Source::RemoteClient) {
        EXPECT_GE(remote.NextStartingWith("MESSAGE Cannot reference, the arm is moving!", std::chrono::seconds(20)).counter,
                  0);
    }
    // A second of cycles after the request.
    const size_t after = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > after + 600; }, std::chrono::seconds(30)));

    // Each node's set-points from two before the request on: within its acceleration limit, and the
    // arm still under way (nothing stopped it).
    const std::map<int, std::vector<int32_t>> setPoints = SetPointsFromTwoBefore(started, asked);
    ExpectWithinAccelerationLimits(setPoints, GetParam().name);
    // The program still moves the arm a second of cycles after the refusal (any braking would have
    // ended); it may be standing at a point of its own just then, so it is watched until it moves.
    const auto movedSince = [&](size_t from) {
        for (const auto& s : SetPointsFromTwoBefore(from, from))
            for (size_t k = 1; k < s.second.size(); ++k)
                if (s.second[k] != s.second[k - 1]) return true;
        return false;
    };
    const size_t secondUp = FrameCount();
    EXPECT_TRUE(SimBusTest::WaitFor([&] { return movedSince(secondUp); }, std::chrono::seconds(30)))
        << "the program no longer moves the arm" << Tail(output);
    if (GetParam().canopen) {
        for (const Frame& f : FramesFrom(asked)) EXPECT_FALSE(IsCANopenDisable(f)) << "a drive was taken out of operation";
    }
    EXPECT_FALSE(WaitLogged(output, Is("IPO:    Stopping Program by REFERENCING"), 0, logged));
}

INSTANTIATE_TEST_SUITE_P(Buses, ReferencingWhileMovingBlackBox,
                         ::testing::Values(Case{"V3ModulesConsole", false, false, Source::Console},
                                           Case{"V3ModulesModbusCoil60", false, false, Source::ModbusCoil60},
                                           Case{"V3ModulesRemoteClient", false, false, Source::RemoteClient},
                                           Case{"CANopenDrivesConsole", true, false, Source::Console},
                                           Case{"CANopenDrivesModbusCoil60", true, false, Source::ModbusCoil60},
                                           Case{"CANopenDrivesRemoteClient", true, false, Source::RemoteClient}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
