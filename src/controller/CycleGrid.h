#pragma once
// The slots of the robot cycle on the monotonic clock: each slot starts one
// period after the one before, whenever the cycle before it really started, so
// a late wake-up does not push every later cycle and the set-points, each
// planned for one period, keep the taught speed. A cycle runs in the slot its
// start falls into: late but within its period, it still serves its own slot;
// a start a period or more behind skips the slots it missed and counts them as
// lost, so no burst of cycles follows an overrun.

#include <cstdint>

class CycleGrid {
public:
    // Mode 1 puts the slots on whole multiples of the period; otherwise the first
    // slot starts one period after `nowUs`.
    void Start(uint64_t nowUs, uint64_t periodUs, bool onWholePeriods);

    // The start of the next slot that no cycle has served yet.
    uint64_t Target() const { return m_Target; }
    // A cycle starts at `startUs` (not before `Target()`): it takes the slot that
    // time falls into, and the next slot follows it. Returns the slots skipped.
    uint64_t Place(uint64_t startUs);

    uint64_t LostTotal() const { return m_LostTotal; }

private:
    uint64_t m_PeriodUs = 1;
    uint64_t m_Target = 0;
    uint64_t m_LostTotal = 0;
};
