// The sample's program at full override while busy loops load every core beside it: each
// drive or module takes one set-point per cycle, so the simulated bus's judge counts nothing,
// with PDOs and by SDO only alike. A late cycle must show as a late cycle, never as a set-point
// that reached its drive a SYNC late and so doubled the next step.

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    bool pdos;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One spinning thread per core for as long as it lives.
class BusyLoops {
public:
    BusyLoops() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned k = 0; k < n; ++k)
            m_Threads.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (!m_Stop.load(std::memory_order_relaxed)) sink = sink + 1;
            });
    }
    ~BusyLoops() {
        m_Stop = true;
        for (std::thread& t : m_Threads) t.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::vector<std::thread> m_Threads;
};

class SetPointSlotBlackBox : public BusRobotTest::BusRobotFixture<Case> {
protected:
    void SetUp() override {
        BusRobotFixture<Case>::SetUp();
        sample.EditProject([](tinyxml2::XMLElement* project) {
            project->FirstChildElement("Program")->SetAttribute("Override", "100");
        });
        if (!GetParam().pdos)
            sample.EditRobot([](tinyxml2::XMLElement* robot) {
                robot->FirstChildElement("BusConfiguration")->SetAttribute("UsePDOs", "false");
            });
    }
    // A cycle of the bus: a SYNC on CANopen, node 1's set-point on the modules.
    bool IsCycle(const BusRobotTest::Frame& f) const {
        if (GetParam().canopen) return f.IsSync();
        return BusRobotTest::IsV3PositionSetPoint(f) && Node(f) == 1;
    }
    size_t CyclesSince(size_t from) const {
        size_t n = 0;
        for (const BusRobotTest::Frame& f : FramesFrom(from)) n += IsCycle(f) ? 1 : 0;
        return n;
    }
};

TEST_P(SetPointSlotBlackBox, EveryDriveTakesOneSetPointPerCycleOnALoadedMachine) {
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
    const size_t started = FrameCount();
    {
        BusyLoops busy;
        // 15 s of the program's cycles, counted on the bus; wall time only bounds a stall.
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return CyclesSince(started) >= 1500 || !korvella.Running(); },
                                        std::chrono::seconds(300)));
    }
    ASSERT_TRUE(korvella.Running()) << Tail(output);
    const SimBusTest::JudgeVerdict verdict = bus.Judge();
    bus.JudgeTakenByTest();
    std::cout << "[ figures  ] " << GetParam().name << ": judge " << verdict.line << std::endl;
    ASSERT_TRUE(verdict.read);
    EXPECT_GT(verdict.setPoints, 1000u);
    EXPECT_EQ(verdict.counted, 0u) << verdict.line;
    EXPECT_EQ(verdict.cuts, 0u) << verdict.line;
}

INSTANTIATE_TEST_SUITE_P(Buses, SetPointSlotBlackBox,
                         ::testing::Values(Case{"V3Modules", false, false, true},
                                           Case{"CANopenWithPDOs", true, false, true},
                                           Case{"CANopenBySDOOnly", true, false, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
