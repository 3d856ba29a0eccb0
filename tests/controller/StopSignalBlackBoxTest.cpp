// SIGTERM or SIGINT to the controller while its program moves the arm, on the
// maker's v3 joint modules and on CANopen drives: the program stops as the
// operator's stop stops it, the set-points brake within each joint's acceleration
// limit and come to rest, then every drive gets
// its disable (the modules' disable command, the drives' controlword out of
// operation) and the process ends by itself. A second signal ends it at once.

#include "controller/BusRobotFixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <ostream>
#include <thread>

namespace {

using BusRobotTest::IsCANopenDisable;
using BusRobotTest::IsModule;
using Frame = SimBusTest::CANopenFrame;

struct Case {
    const char* name;
    bool canopen;
    bool moduleWatchdog;
    int signal;
    bool twice;  // a second signal right after the first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The modules' disable command.
bool IsV3Disable(const Frame& f) {
    return IsModule(f.id) && f.data.size() == 2 && f.data[0] == 0x01 && f.data[1] == 0x0A;
}

class StopSignalBlackBox : public BusRobotTest::BusRobotFixture<Case> {
protected:
    bool IsDisable(const Frame& f) const { return GetParam().canopen ? IsCANopenDisable(f) : IsV3Disable(f); }
};

TEST_P(StopSignalBlackBox, TheArmComesToRestEveryDriveIsDisabledAndTheProcessEnds) {
    const std::string output = sample.File("console.txt");
    ASSERT_NO_FATAL_FAILURE(StartCell(output));
    ASSERT_NO_FATAL_FAILURE(EnableAndStartProgram(output));
    // Under way: the drives' and modules' positions change.
    const size_t started = FrameCount();
    ASSERT_TRUE(SimBusTest::WaitFor(
        [&] {
            std::map<int, int32_t> first;
            for (const Frame& f : FramesFrom(started)) {
                if (!IsReport(f)) continue;
                if (first.count(Node(f)) == 0) first[Node(f)] = Reported(f);
                if (Reported(f) != first[Node(f)]) return true;
            }
            return false;
        },
        std::chrono::seconds(30)))
        << "the program did not move the arm" << Tail(output);
    // At speed, so that the stop has something to brake.
    ASSERT_TRUE(SimBusTest::WaitFor([&] { return AtSpeedSince(started); }, std::chrono::seconds(30)))
        << "the program did not reach its speed" << Tail(output);

    const size_t signalled = FrameCount();
    korvella.Signal(GetParam().signal);
    if (GetParam().twice) korvella.Signal(SIGINT);
    int status = 0;
    ASSERT_TRUE(korvella.WaitExit(status, std::chrono::seconds(30))) << "the controller did not end" << Tail(output);
    if (GetParam().twice) {
        // The second signal's own action, without waiting for the first one's sequence.
        EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        return;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::vector<Frame> frames = FramesFrom(signalled);
    // Where each drive or module was first disabled, and the set-points before and after that.
    std::map<int, size_t> disabled;
    for (size_t i = 0; i < frames.size(); ++i)
        if (IsDisable(frames[i])) disabled.emplace(Node(frames[i]), i);
    for (int node = 1; node <= 6; ++node)
        EXPECT_EQ(disabled.count(node), 1u) << "node " << node << " was not disabled" << Tail(output);
    if (disabled.empty()) return;
    size_t firstDisable = frames.size();
    for (const auto& d : disabled) firstDisable = std::min(firstDisable, d.second);
    // At rest before the first disable: each node's last two set-points before it are the same,
    // and none after it differs from them.
    std::map<int, std::vector<int32_t>> before;
    std::map<int, int32_t> offRest;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (!IsSetPoint(f)) continue;
        const int node = Node(f);
        if (i < firstDisable) {
            before[node].push_back(SetPoint(f));
        } else if (!before[node].empty()) {
            offRest[node] = std::max(offRest[node], std::abs(SetPoint(f) - before[node].back()));
        }
    }
    // The reset before the disable takes the set-points from the positions, which may miss by a count.
    constexpr int32_t slack = 1;
    for (const auto& b : before) {
        ASSERT_GE(b.second.size(), 2u) << "node " << b.first;
        EXPECT_LE(std::abs(b.second[b.second.size() - 1] - b.second[b.second.size() - 2]), slack)
            << "node " << b.first << " was still moving when the drives were disabled";
    }
    for (const auto& o : offRest) EXPECT_LE(o.second, slack) << "node " << o.first << " moved after the disable, counts";
    // From the signal to the disable, cycle by cycle as each drive or module met them, the
    // set-points changed their speed within the joint's acceleration limit: the program braked,
    // and nothing before the disable (the reset) stepped them.
    // The speed at the signal counts too: each node's two set-points before it lead the series.
    std::map<int, std::vector<int32_t>> braking;
    const std::vector<Frame> under = FramesFrom(started);
    for (size_t i = 0; i < under.size() && started + i < signalled; ++i) {
        if (!IsSetPoint(under[i])) continue;
        std::vector<int32_t>& lead = braking[Node(under[i])];
        lead.push_back(SetPoint(under[i]));
        if (lead.size() > 2) lead.erase(lead.begin());
    }
    for (const auto& b : before) braking[b.first].insert(braking[b.first].end(), b.second.begin(), b.second.end());
    const std::map<int, double> limit = LimitCounts("JointAccelerations", 2);
    for (const auto& b : braking) {
        const double peak = SimBusTest::PeakStepChange(b.second);
        std::cout << "[ figures  ] " << GetParam().name << " node " << b.first << ": peak step change " << peak
                  << " counts per cycle, limit " << limit.at(b.first) << ", " << b.second.size()
                  << " set-points to the disable, braked " << std::abs(b.second.back() - b.second.front())
                  << " counts" << std::endl;
        EXPECT_LE(peak, limit.at(b.first) + 2.0 * slack)
            << "node " << b.first << " changed its speed beyond its acceleration limit before the disable";
    }
    if (GetParam().canopen) {
        // Each drive says it left operation: its last statusword is "switched on".
        std::map<int, int> statusword;
        for (const Frame& f : frames)
            if (f.IsPositionReport()) statusword[f.Node()] = f.data[0] | (f.data[1] << 8);
        for (int node = 1; node <= 6; ++node)
            EXPECT_EQ(statusword[node] & 0x6F, 0x23) << "node " << node << " statusword " << statusword[node];
    }
    const auto lines = SimBusTest::Messages(output);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Korvella: Exiting..."), 1) << Tail(output);
    // An orderly end says what it did and nothing that reads as a fault: no module error
    // counted, no CAN dump (its lines "O <-- ..." and "I --> ..."), no error line.
    const auto signalLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l == "SIGTERM received." || l == "SIGINT received.";
    });
    ASSERT_NE(signalLine, lines.end()) << Tail(output);
    EXPECT_EQ(std::count(signalLine, lines.end(), "Shutdown: every drive disabled"), 1) << Tail(output);
    for (auto l = signalLine; l != lines.end(); ++l) {
        EXPECT_EQ(l->find("cntHWError"), std::string::npos) << *l;
        EXPECT_NE(l->rfind("O <-- ", 0), 0u) << *l;
        EXPECT_NE(l->rfind("I --> ", 0), 0u) << *l;
        EXPECT_EQ(l->find("ERROR"), std::string::npos) << *l;
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, StopSignalBlackBox,
                         ::testing::Values(Case{"V3ModulesSIGTERM", false, true, SIGTERM, false},
                                           Case{"V3ModulesSIGINT", false, true, SIGINT, false},
                                           Case{"CANopenDrivesSIGTERM", true, false, SIGTERM, false},
                                           Case{"CANopenDrivesSIGINT", true, false, SIGINT, false},
                                           Case{"V3ModulesASecondSignalEndsAtOnce", false, true, SIGTERM, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
