#pragma once
// The SYNC gaps of a CANopen bus judged in the controller's cycle slots: its
// cycles lie on whole multiples of its 10-ms period of the monotonic clock, on
// which the simulated bus logs its frames too, so each SYNC tells the slot of
// the cycle that sent it. A cycle that started late within its slot is no gap.

#include "controller/RobotMasterSimBus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace BusRobotTest {

struct SyncGaps {
    double longestS = 0.0;        // longest time between two SYNCs
    long long missedSlots = 0;    // most cycle slots without SYNC in a row
    int syncs = 0;
};

inline SyncGaps JudgeSyncGaps(const std::vector<SimBusTest::CANopenFrame>& frames, double cycleS = 0.010) {
    SyncGaps gaps;
    double previous = -1.0;
    long long previousSlot = -1;
    for (const SimBusTest::CANopenFrame& f : frames) {
        if (!f.IsSync()) continue;
        const long long slot = static_cast<long long>(std::floor(f.time / cycleS));
        if (previous >= 0.0) {
            gaps.longestS = std::max(gaps.longestS, f.time - previous);
            gaps.missedSlots = std::max(gaps.missedSlots, slot - previousSlot - 1);
        }
        previous = f.time;
        previousSlot = slot;
        ++gaps.syncs;
    }
    return gaps;
}

// The cycles the controller itself reported lost (a loaded machine starved its
// robot thread) from line `from` of its output: the longest run of them, so a
// SYNC gap of that many more slots is the machine's, not the bus's.
inline int LongestLostRun(const std::vector<std::string>& lines, size_t from) {
    int longest = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        unsigned long long lost = 0;
        unsigned long long times = 0;
        int run = 0;
        if (std::sscanf(lines[i].c_str(), "RobotMaster::Loop - %llu cycles lost", &lost) == 1) {
            longest = std::max(longest, static_cast<int>(lost));
        } else if (std::sscanf(lines[i].c_str(), "RobotMaster::Loop - cycles lost %llu more times, at most %d in a row",
                               &times, &run) == 2) {
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// The lost cycles to allow for a gap of `missedSlots` since output line `from`.
// The controller says so in a line of its own, the first at once and the rest
// in a summary some 5 s on (later under load), which may still be due when
// cycles were lost before (at start-up): a gap the lines so far do not account
// for waits for it.
inline int LostRunFor(long long missedSlots, const std::string& output, size_t from) {
    const auto lostSince = [&] { return LongestLostRun(SimBusTest::Messages(output), from); };
    int lostRun = lostSince();
    if (missedSlots > 2 + lostRun && LongestLostRun(SimBusTest::Messages(output), 0) > 0) {
        SimBusTest::WaitFor([&] { return 2 + lostSince() >= missedSlots; }, std::chrono::seconds(30));
        lostRun = lostSince();
    }
    return lostRun;
}

}  // namespace BusRobotTest
