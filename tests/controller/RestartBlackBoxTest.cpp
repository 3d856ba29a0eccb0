// The controller killed in the middle of a program on drives or joint modules
// that keep their power, and started again on the same bus: nothing moves
// until the operator resets and enables, and then nothing jumps. On CANopen
// drives and on the maker's v3 joint modules, these with their communication
// watchdog and without it (a restart can be quicker than its time-out). The
// operator's first action may also be "reference all" from the console, the
// PLC's Modbus coil or a remote client, with no reset before it: no set-point
// leaves the hold before the reset takes the set-points from the positions.

#include "controller/BusRobotFixture.h"
#include "server/ModbusTestSupport.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <ostream>
#include <thread>

namespace {

using Frame = SimBusTest::CANopenFrame;

// Who asks to reference all joints after the restart, before any reset.
enum class ReferenceAll { No, Console, ModbusCoil60, RemoteClient };

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;  // v3 modules: their communication watchdog on
    ReferenceAll referenceAll;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using BusRobotTest::Be32;
using BusRobotTest::IsV3VelocitySetPoint;

class RestartBlackBox : public BusRobotTest::BusRobotFixture<Case> {
protected:
    // The operator's "reference all" from the row's source; true once the controller took it.
    void ReferenceAllJoints(const std::string& output, size_t from) {
        switch (GetParam().referenceAll) {
            case ReferenceAll::No: return;
            case ReferenceAll::Console: korvella.Line("9"); break;
            case ReferenceAll::ModbusCoil60: {
                ModbusTest::Client plc;
                const int modbusPort = ModbusPort(output);
                ASSERT_TRUE(SimBusTest::WaitFor([&] { return plc.Connect(modbusPort); }, std::chrono::seconds(40)));
                ASSERT_TRUE(plc.WriteCoils(60, {1}));
                break;
            }
            case ReferenceAll::RemoteClient: {
                const int remotePort = RemotePort(output);
                ASSERT_TRUE(SimBusTest::WaitFor([&] { return remote.Connect(remotePort); }, std::chrono::seconds(40)));
                ASSERT_TRUE(remote.SendFrame(77, "CMD ReferenceAllJoints"));
                EXPECT_EQ(remote.NextStartingWith("CMDACK", std::chrono::seconds(20)).body, "CMDACK 77");
                break;
            }
        }
        // Drives left enabled by the killed controller are found not enabled: nothing is referenced,
        // and the cycles that follow show that no set-point goes out.
        if (GetParam().canopen) return;
        // The modules are held until the reset, and the operator hears why.
        const std::string refused =
            "RobotMaster: Can not reference before the reset, the joints are held where they stand";
        const auto taken = [&](const std::string& line) {
            return line == refused || line == "Resetting referencing state for all axes";
        };
        ASSERT_TRUE(WaitLogged(output, taken, 90, from)) << "reference all not taken" << Tail(output);
        EXPECT_TRUE(WaitLogged(output, Is(refused), 1, from)) << Tail(output);
        if (GetParam().referenceAll == ReferenceAll::RemoteClient) {
            const auto message =
                remote.NextStartingWith("MESSAGE Cannot reference, reset first!", std::chrono::seconds(20));
            EXPECT_GE(message.counter, 0);
        }
    }

    ServerTest::Client remote;
};

TEST_P(RestartBlackBox, KilledMidProgramAndStartedAgainMovesNothingUntilTheOperatorActs) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    // Killing the controller mid-motion stops the set-points dead (and a module's watchdog then
    // cuts its power): the test's own cut.
    bus.ProvokesCuts();
    const std::string first = sample.File("console1.txt");
    StartController(first);
    ASSERT_TRUE(WaitLogged(first, Is(Connected())));
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(first));
    // Under way: the positions change from one report to the next.
    const size_t mark = FrameCount();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto moving = Positions(mark);
    ASSERT_EQ(moving.size(), 6u);

    // Killed: the drives and modules keep power and stay enabled.
    bus.Line("cut controller killed");
    korvella.Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t atKill = FrameCount();

    const std::string second = sample.File("console2.txt");
    StartController(second);
    ASSERT_TRUE(WaitLogged(second, Is(Connected())));
    // They report their positions again; let several seconds of cycles pass.
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return Positions(atKill).size() == 6u; }, std::chrono::seconds(30)));
    size_t restarted = FrameCount();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto standing = Positions(atKill);
    ASSERT_EQ(standing.size(), 6u);
    if (GetParam().referenceAll != ReferenceAll::No) {
        ASSERT_NO_FATAL_FAILURE(ReferenceAllJoints(second, SimBusTest::Messages(second).size()));
        // Cycles after it, in which a set-point away from a position would show.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // A drive's referencing run may move it or take a new zero; what it reports now is where it stands.
        if (GetParam().canopen) {
            restarted = FrameCount();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            standing = Positions(restarted);
            ASSERT_EQ(standing.size(), 6u);
        }
    }
    // Every set-point before the operator acted is the position its drive or
    // module reported last, and no report differs from the first after the restart.
    std::map<int, int32_t> firstReport;
    std::map<int, int32_t> reported;
    std::map<int, int32_t> moved;      // largest distance from the first report, counts
    std::map<int, int32_t> offReport;  // largest distance of a set-point from the last report
    std::map<int, int> unreported;
    int setPoints = 0;
    for (const Frame& f : FramesFrom(atKill)) {
        if (IsReport(f)) {
            const int node = Node(f);
            reported[node] = Reported(f);
            firstReport.emplace(node, Reported(f));
            moved[node] = std::max(moved[node], std::abs(Reported(f) - firstReport.at(node)));
        }
        if (!GetParam().canopen && IsV3VelocitySetPoint(f)) {
            EXPECT_EQ(f.data[1] << 8 | f.data[2], 0) << "a velocity before the operator acted, module " << Node(f);
        }
        if (!IsSetPoint(f)) continue;
        ++setPoints;
        const int node = Node(f);
        if (reported.count(node) == 0) {
            ++unreported[node];
            continue;
        }
        offReport[node] = std::max(offReport[node], std::abs(SetPoint(f) - reported.at(node)));
    }
    for (const auto& u : unreported)
        ADD_FAILURE() << u.second << " set-points to node " << u.first << " before it reported its position";
    for (const auto& o : offReport)
        EXPECT_EQ(o.second, 0) << "node " << o.first << " was sent a set-point this far from its position, counts";
    // A drive's own referencing run moves it.
    const bool referencedByTheDrives = GetParam().canopen && GetParam().referenceAll != ReferenceAll::No;
    for (const auto& m : moved) {
        if (referencedByTheDrives) break;
        EXPECT_EQ(m.second, 0) << "node " << m.first << " moved this far after the restart, counts";
    }
    if (!GetParam().canopen) {
        EXPECT_GT(setPoints, 6 * 100) << "the modules are held by set-points";
    }
    const auto still = Positions(restarted);
    for (const auto& p : standing) EXPECT_EQ(still.at(p.first), p.second) << "node " << p.first << " moved";

    // The operator's reset and enable take the set-points from the positions:
    // no jump, no step beyond what a joint may move in one cycle.
    const size_t beforeReset = SimBusTest::Messages(second).size();
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(second, StatusWith(Ready()), 90, beforeReset)) << "not enabled" << Tail(second);
    const size_t enabled = FrameCount();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The modules' own conversion may miss by one count; the drives' not.
    const int32_t slack = GetParam().canopen ? 0 : 1;
    const auto after = Positions(enabled);
    for (const auto& p : standing)
        EXPECT_LE(std::abs(after.at(p.first) - p.second), slack) << "node " << p.first << " jumped";
    setPoints = 0;
    std::map<int, int32_t> offStanding;  // largest distance of a set-point from where the node stood
    for (const Frame& f : FramesFrom(referencedByTheDrives ? restarted : atKill)) {
        if (!IsSetPoint(f)) continue;
        ++setPoints;
        const int node = Node(f);
        offStanding[node] = std::max(offStanding[node], std::abs(SetPoint(f) - standing.at(node)));
    }
    EXPECT_GT(setPoints, 0);
    for (const auto& o : offStanding) EXPECT_LE(o.second, slack) << "node " << o.first << ", counts";
    korvella.Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(korvella.WaitExit(status, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Buses, RestartBlackBox,
                         ::testing::Values(Case{"CANopenDrives", true, false, ReferenceAll::No},
                                           Case{"V3ModulesWithTheirWatchdog", false, true, ReferenceAll::No},
                                           Case{"V3ModulesWithoutWatchdog", false, false, ReferenceAll::No},
                                           Case{"V3ModulesReferencedFromTheConsole", false, false,
                                                ReferenceAll::Console},
                                           Case{"V3ModulesReferencedByModbusCoil60", false, false,
                                                ReferenceAll::ModbusCoil60},
                                           Case{"V3ModulesReferencedByARemoteClient", false, false,
                                                ReferenceAll::RemoteClient}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
