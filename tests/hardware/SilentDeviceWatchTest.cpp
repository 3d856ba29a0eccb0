// When a device that stopped answering the controller's cycles counts as silent.

#include <gtest/gtest.h>

#include <cstdint>

#include "hardware/SilentDeviceWatch.h"

using Hardware::SilentDeviceWatch;

namespace {

constexpr int64_t kMs = 1000000;

struct Case {
    const char* name;
    int cycles;          // cycles sent, from 0 on
    int64_t cycleMs;     // apart
    int lastAnswered;    // the device answered the cycles up to this one (-1 none), 1 ms after each
    int64_t othersAtMs;  // the newest frame of the other devices (-1: none since long before)
    int64_t drainedAtMs; // the read thread found nothing more waiting
    bool silent;
};

}  // namespace

TEST(SilentDeviceWatch, JudgedByCyclesTheBusShowsUnanswered) {
    const Case cases[] = {
        // 10-ms cycles; cycle 19 sent at 190 ms.
        {"answers every cycle", 20, 10, 19, 191, 192, false},
        {"silent for 9 cycles while the others answer", 20, 10, 10, 191, 192, true},
        {"two cycles shown unanswered: not yet", 20, 10, 15, 191, 192, false},
        {"three cycles, 20 ms apart at the ends", 20, 10, 14, 191, 192, true},
        // Three unanswered 5-ms cycles span only 10 ms.
        {"three short cycles: not yet", 40, 5, 34, 196, 197, false},
        // The bus carried nothing after the device's last answer: the read thread ran late.
        {"the read thread has not looked since", 20, 10, 10, 191, 105, false},
        {"the others' frames are not read yet", 20, 10, 10, 112, 192, false},
        // Every device silent: the read thread's word alone.
        {"all silent for 70 ms: a late bus, maybe", 20, 10, 10, -1, 192, false},
        {"all silent for 560 ms, the read thread current", 70, 10, 10, -1, 692, true},
        {"all silent, the read thread late", 70, 10, 10, -1, 111, false},
        // A robot thread that ran late (cycles 700 ms apart) and a device that answered each.
        {"late cycles, each answered", 6, 700, 5, 3502, 3503, false},
        // Two long cycles unanswered: fewer than the least number of cycles.
        {"two long cycles", 6, 700, 1, 3502, 3503, false},
    };
    for (const Case& c : cases) {
        SilentDeviceWatch watch;
        for (int k = 0; k < c.cycles; ++k) watch.CycleSent(k * c.cycleMs * kMs);
        const int64_t last = c.lastAnswered >= 0 ? (c.lastAnswered * c.cycleMs + 1) * kMs : -10000 * kMs;
        const int64_t others = c.othersAtMs >= 0 ? c.othersAtMs * kMs : -10000 * kMs;
        const SilentDeviceWatch::Verdict v = watch.Judge(last, others, c.drainedAtMs * kMs);
        EXPECT_EQ(v.silent, c.silent) << c.name << " (" << v.missedCycles << " cycles)";
    }
}

TEST(SilentDeviceWatch, ANewConnectionForgetsTheCyclesBefore) {
    SilentDeviceWatch watch;
    for (int k = 0; k < 20; ++k) watch.CycleSent(k * 10 * kMs);
    EXPECT_TRUE(watch.Judge(5 * kMs, 191 * kMs, 192 * kMs).silent);
    watch.Forget();
    watch.CycleSent(300 * kMs);
    watch.CycleSent(310 * kMs);
    EXPECT_FALSE(watch.Judge(5 * kMs, 311 * kMs, 312 * kMs).silent);
}
