/*
 * Keeps a fixed grid of cycle deadlines in microseconds: Start sets the first target, and each
 * Place moves it past a given start time, counting the periods skipped.
 */
#include "controller/CycleGrid.h"

void CycleGrid::Start(uint64_t nowUs, uint64_t periodUs, bool onWholePeriods) {
    m_PeriodUs = periodUs > 0 ? periodUs : 1;
    // An aligned start lands on the next multiple strictly after now: now 1234 with period 1000
    // gives 2000, and now 2000 gives 3000.
    m_Target = onWholePeriods ? nowUs + (m_PeriodUs - nowUs % m_PeriodUs) : nowUs + m_PeriodUs;
}

uint64_t CycleGrid::Place(uint64_t startUs) {
    // Target 2000, period 1000, start 4500: lost 2 and the target moves to 5000; a start at or
    // before the target gives 0 and one period.
    const uint64_t lost = startUs > m_Target ? (startUs - m_Target) / m_PeriodUs : 0;
    m_LostTotal += lost;
    m_Target += (lost + 1) * m_PeriodUs;
    return lost;
}
