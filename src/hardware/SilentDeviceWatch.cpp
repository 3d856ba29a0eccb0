#include "hardware/SilentDeviceWatch.h"

#include <algorithm>

namespace Hardware {

void SilentDeviceWatch::CycleSent(int64_t sentNs) {
    m_Sent[m_Next] = sentNs;
    m_Next = (m_Next + 1) % Capacity;
    if (m_Count < Capacity) ++m_Count;
}

void SilentDeviceWatch::Forget() {
    m_Count = 0;
    m_Next = 0;
}

int64_t SilentDeviceWatch::At(int index) const {
    const int oldest = (m_Next - m_Count + Capacity) % Capacity;
    return m_Sent[(oldest + index) % Capacity];
}

SilentDeviceWatch::Verdict SilentDeviceWatch::Judge(int64_t lastReportNs, int64_t othersNewestNs,
                                                    int64_t drainedNs) const {
    // What the bus shows up to: frames of the others that came after this
    // device's last one (all of them read), else only the read thread's word
    // that nothing else came (every device silent).
    const bool othersAnswered = othersNewestNs > lastReportNs;
    const int64_t shown = othersAnswered ? std::min(drainedNs, othersNewestNs) : drainedNs;
    Verdict verdict;
    int64_t first = 0;
    int64_t last = 0;
    // A cycle counts as unanswered once a frame came after the cycle two on
    // was sent: by then the bus has carried the device's set-point and its answer.
    for (int j = 0; j + 2 < m_Count; ++j) {
        const int64_t sent = At(j);
        if (sent <= lastReportNs) continue;
        if (At(j + 2) > shown) break;
        if (verdict.missedCycles == 0) first = sent;
        last = sent;
        ++verdict.missedCycles;
    }
    const int64_t span = (othersAnswered ? SilentSpanMs : AllSilentSpanMs) * 1000000;
    verdict.silent = verdict.missedCycles >= MinMissedCycles && last - first >= span;
    return verdict;
}

}  // namespace Hardware
