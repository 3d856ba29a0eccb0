// The driver's operations as an operator meets them, on CANopen drives and on
// joint modules, idle and with busy loops on half the cores beside it:
// twenty resets with the enable after them, then referencing all joints and
// the program started with nothing between. Judged by the bus: on CANopen the
// SYNC goes on every cycle throughout (in the controller's cycle slots), and no
// device is ever blamed for a late machine.

#include "controller/BusRobotFixture.h"
#include "controller/SyncGapJudge.h"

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
    bool busyLoops;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DriverOperationsBlackBox : public BusRobotTest::BusRobotFixture<Case> {};

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Spinning threads on half the cores until the scope ends, each at most `bound`
// long: a busy cell computer, on which the bus and the controller still get
// their share. Under ThreadSanitizer the controller and the bus are that load
// themselves.
class BusyLoops {
public:
    explicit BusyLoops(bool on, std::chrono::seconds bound = std::chrono::seconds(600)) {
        if (!on || kSanitized) return;
        const unsigned loops = std::max(1u, std::thread::hardware_concurrency() / 2);
        for (unsigned k = 0; k < loops; ++k) {
            m_Threads.emplace_back([this, bound] {
                const auto until = std::chrono::steady_clock::now() + bound;
                volatile unsigned long spins = 0;
                while (!m_Stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
                    for (int i = 0; i < 100000; ++i) spins = spins + 1;
                }
            });
        }
    }
    ~BusyLoops() {
        m_Stop = true;
        for (std::thread& t : m_Threads) t.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::vector<std::thread> m_Threads;
};

TEST_P(DriverOperationsBlackBox, ResetsEnablesAndReferencingKeepTheBusAndTheProgramStartsAfter) {
    const Case& c = GetParam();
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    korvella.Line("2");
    ASSERT_TRUE(WaitLogged(output, StatusWith(Ready()))) << "not enabled" << Tail(output);

    BusyLoops busy(c.busyLoops);
    const size_t asked = FrameCount();
    const size_t first = SimBusTest::Messages(output).size();
    constexpr int kEnables = 20;
    for (int k = 0; k < kEnables; ++k) {
        const size_t logged = SimBusTest::Messages(output).size();
        korvella.Line("2");  // reset and enable
        ASSERT_TRUE(WaitLogged(output, Is("RobotMaster: Enabling Motors"), 90, logged))
            << "enable " << k + 1 << Tail(output);
        // A drive or module that comes back late may take this long; the silence
        // watch would blame it within a few cycles.
        const size_t after = FrameCount();
        ASSERT_TRUE(SimBusTest::WaitFor([&] { return FrameCount() > after + 150; }, std::chrono::seconds(60)));
    }

    // Referencing, then the program with nothing between.
    const size_t referencing = SimBusTest::Messages(output).size();
    const size_t referencingFrame = FrameCount();
    korvella.Line("9");
    const std::string referenced =
        c.canopen ? "CANopen: robot is referenced now" : "VQTCANV2 protocol: robot is referenced now";
    ASSERT_TRUE(WaitLogged(output, Is(referenced), 180, referencing)) << "not referenced" << Tail(output);
    const size_t ended = FrameCount();
    const size_t starting = SimBusTest::Messages(output).size();
    korvella.Line("5");
    ASSERT_TRUE(WaitLogged(output, Is("Starting Program"), 60, starting)) << Tail(output);
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(ended); }, std::chrono::seconds(60)))
        << "the program did not reach its speed" << Tail(output);

    const auto lines = SimBusTest::Messages(output);
    for (size_t i = first; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("stopped answering"), std::string::npos) << "a device blamed: " << lines[i];
        EXPECT_EQ(lines[i].find("Hardware error"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("Cannot start"), std::string::npos) << lines[i];
    }
    if (!c.canopen) return;
    // Every cycle sends its SYNC through the resets, the enables and each joint's
    // homing set-up: at most three cycles (two slots without SYNC) allow for a
    // SYNC the bus logged just past its slot's end, and cycles the controller
    // itself says it lost to the machine come on top.
    const std::vector<SimBusTest::CANopenFrame> frames = FramesFrom(asked);
    const auto at = [&](size_t frame) { return frames.begin() + static_cast<std::ptrdiff_t>(frame - asked); };
    const BusRobotTest::SyncGaps enables = BusRobotTest::JudgeSyncGaps({frames.begin(), at(referencingFrame)});
    const BusRobotTest::SyncGaps homing = BusRobotTest::JudgeSyncGaps({at(referencingFrame), at(ended)});
    const long long missed = std::max(enables.missedSlots, homing.missedSlots);
    const int lostRun = BusRobotTest::LostRunFor(missed, output, first);
    const auto say = [&](const char* what, const BusRobotTest::SyncGaps& g) {
        std::cout << "[ figures  ] " << c.name << ", " << what << ": longest SYNC gap " << g.longestS * 1000.0
                  << " ms, " << g.missedSlots << " cycle slots without SYNC in a row, over " << g.syncs << " SYNCs"
                  << std::endl;
    };
    say("20 resets and enables", enables);
    say("referencing all joints", homing);
    std::cout << "[ figures  ] " << c.name << ": cycles the controller lost to the machine's load: at most " << lostRun
              << " in a row" << std::endl;
    ASSERT_GT(enables.syncs, 100);
    ASSERT_GT(homing.syncs, 100);
    EXPECT_LE(enables.missedSlots, 2 + lostRun) << Tail(output);
    EXPECT_LE(homing.missedSlots, 2 + lostRun) << Tail(output);
}

INSTANTIATE_TEST_SUITE_P(Buses, DriverOperationsBlackBox,
                         ::testing::Values(Case{"CANopen", true, false, false},
                                           Case{"CANopenBusyLoopsBeside", true, false, true},
                                           Case{"JointModules", false, false, false},
                                           Case{"JointModulesBusyLoopsBeside", false, false, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
