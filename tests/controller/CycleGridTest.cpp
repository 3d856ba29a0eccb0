// The robot cycle's schedule: slots a period apart whatever the start of the
// cycle before, a late start served in the slot it falls into, and the slots a
// start missed counted once.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controller/CycleGrid.h"

TEST(CycleGrid, ALateStartKeepsTheScheduleAndOnlyAWholeMissedPeriodIsLost) {
    constexpr uint64_t P = 1000;
    const struct {
        const char* name;
        bool onWholePeriods;
        uint64_t startAt;
        std::vector<uint64_t> lateness;     // each start after its slot
        std::vector<uint64_t> lost;         // slots skipped at each start
        std::vector<uint64_t> nextTargets;  // the slot after each start
    } cases[] = {
        {"on time", false, 500, {0, 0, 0}, {0, 0, 0}, {2500, 3500, 4500}},
        {"late within the period", false, 500, {300, 999, 0}, {0, 0, 0}, {2500, 3500, 4500}},
        {"a whole period late", false, 500, {1000, 1500, 0}, {1, 1, 0}, {3500, 5500, 6500}},
        {"several periods late", false, 500, {3200, 0}, {3, 0}, {5500, 6500}},
        {"whole periods", true, 1234, {0, 700, 2100}, {0, 0, 2}, {3000, 4000, 7000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CycleGrid grid;
        grid.Start(c.startAt, P, c.onWholePeriods);
        uint64_t total = 0;
        for (std::size_t i = 0; i < c.lateness.size(); ++i) {
            const uint64_t start = grid.Target() + c.lateness[i];
            EXPECT_EQ(grid.Place(start), c.lost[i]) << i;
            EXPECT_EQ(grid.Target(), c.nextTargets[i]) << i;
            total += c.lost[i];
        }
        EXPECT_EQ(grid.LostTotal(), total);
    }
}
