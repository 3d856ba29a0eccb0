// A joint module or drive that stops answering while the sample's program moves
// the arm, on the maker's v3 modules and on CANopen drives (with PDOs, and
// without them, polled by SDO only), every device at once, or a controller gone
// bus-off: the controller names it in its log and its status, and the other joints
// stop within the bound, counted in the controller's own cycles on the simulated
// bus's frame log (so a loaded machine does not stretch it).

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Frame = SimBusTest::CANopenFrame;

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    const char* silence;  // the fault channel's command
    const char* named;    // how the controller's log names the silent one
    const char* status;   // and its status line
    bool pdos = true;     // CANopen: drives without PDOs get their set-points by SDO
    // Counted from the fault on the bus: node 2's last answer to the controller (its
    // heartbeats go on, as a bus-off controller hears nothing while the devices talk among
    // themselves), not from when the test asked the simulator for the fault.
    bool sinceFault = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// 100 ms of the 10-ms cycles of the sample and the fixture robot file.
constexpr int kBoundCycles = 10;

class SilentDeviceBlackBox : public BusRobotTest::BusRobotFixture<Case> {
protected:
    void SetUp() override {
        BusRobotFixture<Case>::SetUp();
        if (!GetParam().pdos)
            sample.EditRobot([](tinyxml2::XMLElement* robot) {
                robot->FirstChildElement("BusConfiguration")->SetAttribute("UsePDOs", "false");
            });
    }
    // Any frame a CANopen node sends (emergency, transmit PDOs, SDO answers,
    // heartbeat), or a module's status.
    bool FromNode(const Frame& f, int node) const {
        if (!GetParam().canopen) return IsReport(f) && Node(f) == node;
        const int base = f.id & ~0x7F;
        return (f.id & 0x7F) == node && (base == 0x080 || base == 0x180 || base == 0x280 || base == 0x380 ||
                                         base == 0x480 || base == 0x580 || base == 0x700);
    }
    // What a node sends only in answer to the controller (transmit PDOs, SDO answers, a
    // module's status), so it falls silent the moment the controller drops off the bus.
    bool Answers(const Frame& f, int node) const {
        if (!GetParam().canopen) return IsReport(f) && Node(f) == node;
        // A drive's transmit PDOs and SDO replies; 0x200-0x500 are the controller's own receive PDOs to it.
        const int base = f.id & ~0x7F;
        const bool fromDrive = base == 0x180 || base == 0x280 || base == 0x380 || base == 0x480 || base == 0x580;
        return (f.id & 0x7F) == node && fromDrive;
    }
    // A drive's set-point: its receive PDO, or without PDOs the SDO download of 0x607A.
    bool IsAnySetPoint(const Frame& f) const {
        if (GetParam().pdos || !GetParam().canopen) return IsSetPoint(f);
        return f.id > 0x600 && f.id <= 0x606 && f.data.size() == 8 && f.data[0] == 0x23 && f.data[1] == 0x7A &&
               f.data[2] == 0x60 && f.data[3] == 0;
    }
    int32_t AnySetPoint(const Frame& f) const {
        if (GetParam().pdos || !GetParam().canopen) return SetPoint(f);
        return f.Le32(4);
    }
    // The cell started with the sample's program at speed (some joint's set-points
    // step by a fifth of its velocity limit); `started` is the frame count then.
    void StartAtSpeed(const std::string& output, size_t& started) {
        ASSERT_NO_FATAL_FAILURE(StartCell(output));
        ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
        started = FrameCount();
        const std::map<int, double> velocity = LimitCounts("JointVelocities", 1);
        const auto atSpeed = [&] {
            std::map<int, int32_t> last;
            for (const Frame& f : FramesFrom(started)) {
                if (!IsAnySetPoint(f)) continue;
                const int node = Node(f);
                if (last.count(node) != 0 && std::abs(AnySetPoint(f) - last[node]) > velocity.at(node) / 5.0)
                    return true;
                last[node] = AnySetPoint(f);
            }
            return false;
        };
        ASSERT_TRUE(SimBusTest::WaitFor(atSpeed, std::chrono::seconds(30)))
            << "the program did not reach its speed" << Tail(output);
    }
};

TEST_P(SilentDeviceBlackBox, TheOtherJointsStopWithinTheBound) {
    const std::string output = sample.File("console.txt");
    size_t started = 0;
    ASSERT_NO_FATAL_FAILURE(StartAtSpeed(output, started));

    bus.ProvokesCuts();
    const size_t logged = SimBusTest::Messages(output).size();
    bus.Line(GetParam().silence);
    const std::string named = GetParam().named;
    ASSERT_TRUE(WaitLogged(
        output, [&](const std::string& line) { return line.rfind(named, 0) == 0; }, 30, logged))
        << "the silent device was not named" << Tail(output);
    // The status names it too, as the log line does.
    ASSERT_TRUE(WaitLogged(output, StatusWith(GetParam().status), 30, logged))
        << "the status does not say " << GetParam().status << Tail(output);
    const size_t after = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > after + 300; }, std::chrono::seconds(30)));

    // From the silent node's last report (or the fault) on: for how many cycles (SYNCs on
    // CANopen, node 1's set-point frames on the modules) the other joints still moved.
    const std::vector<Frame> frames = FramesFrom(started);
    size_t lastReport = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (GetParam().sinceFault ? Answers(frames[i], 2) : FromNode(frames[i], 2)) lastReport = i;
    ASSERT_GT(lastReport, 0u);
    std::map<int, std::pair<bool, int32_t>> previous;
    int movedCycles = 0;
    int movedJustBefore = 0;  // cycles among the five before the last report in which a joint moved
    std::vector<size_t> cycleStarts;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (GetParam().canopen ? f.IsSync() : (IsAnySetPoint(f) && Node(f) == 1)) cycleStarts.push_back(i);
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
        if (!IsAnySetPoint(f) || Node(f) == 2) continue;
        auto& p = previous[Node(f)];
        const int c = cycleOf(i);
        if (p.first && AnySetPoint(f) != p.second) {
            if (c > 0) movedCycles = std::max(movedCycles, c);
            if (c <= 0 && c > -5) ++movedJustBefore;
        }
        p = {true, AnySetPoint(f)};
    }
    lastCycle = cycleOf(frames.size() - 1);
    std::cout << "[ figures  ] " << GetParam().name << ": the other joints moved for " << movedCycles
              << " cycles after " << (GetParam().sinceFault ? "the fault" : "the last report of node 2") << " (bound "
              << kBoundCycles << ")" << std::endl;
    EXPECT_GT(movedJustBefore, 0) << "the other joints stood when node 2 fell silent";
    EXPECT_LE(movedCycles, kBoundCycles) << Tail(output);
    EXPECT_GT(lastCycle, movedCycles) << "the other joints never stopped";
    if (!GetParam().pdos) {
        // Set-points by SDO reach a drive at no fixed point between two SYNCs, so
        // a drive may take two in one cycle: the judge counts that in this mode
        // whether or not a drive falls silent. Shown, not judged here.
        const SimBusTest::JudgeVerdict verdict = bus.Judge();
        bus.JudgeTakenByTest();
        std::cout << "[ figures  ] " << GetParam().name << ": judge " << verdict.line << std::endl;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buses, SilentDeviceBlackBox,
    ::testing::Values(Case{"V3Module", false, false, "silence 32", "ProtocolVQTCANV2: module 2 (CAN ID 32) stopped answering",
                           "_DEAD module 2 (CAN ID 32) not answering"},
                      Case{"CANopenDrive", true, false, "silence 2", "CANopen: drive 2 (node 2) stopped answering",
                           "DEAD drive 2 (node 2) not answering"},
                      Case{"CANopenDriveWithoutPDOs", true, false, "silence 2",
                           "CANopen: drive 2 (node 2) stopped answering", "DEAD drive 2 (node 2) not answering", false},
                      // Every device at once: the frames nobody acknowledges tell it.
                      Case{"V3AllSilent", false, false, "silence all",
                           "ProtocolVQTCANV2: CAN bus: no node acknowledges (ACK errors), every module lost",
                           "_BUS no node acknowledges (ACK errors)"},
                      Case{"CANopenAllSilent", true, false, "silence all",
                           "CANopen: CAN bus: no node acknowledges (ACK errors), every device lost",
                           "BUS no node acknowledges (ACK errors)"},
                      Case{"CANopenAllSilentWithoutPDOs", true, false, "silence all",
                           "CANopen: CAN bus: no node acknowledges (ACK errors), every device lost",
                           "BUS no node acknowledges (ACK errors)", false},
                      Case{"V3BusOff", false, false, "busoff on", "ProtocolVQTCANV2: CAN bus: bus-off, every module lost",
                           "_BUS bus-off", true, true},
                      Case{"CANopenBusOff", true, false, "busoff on", "CANopen: CAN bus: bus-off, every device lost",
                           "BUS bus-off", true, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
