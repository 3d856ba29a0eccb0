#pragma once
// Tells a device that stopped answering while the arm is enabled within a few
// cycles, instead of after the 2-s age of its last frame. Judged by the
// controller's own cycles (set-points or SYNC) that the device left
// unanswered while the bus demonstrably carried answers to later ones, so that
// neither a robot thread nor a read thread that ran late blames a device.
//
// Robot thread only.

#include <cstdint>

namespace Hardware {

// The newest report among a bus's devices, as seen by each one of them: a
// device is judged against the others, never against itself.
class NewestReports {
public:
    void Add(int64_t reportNs) {
        if (reportNs > m_Newest) {
            m_SecondNewest = m_Newest;
            m_Newest = reportNs;
        } else if (reportNs > m_SecondNewest) {
            m_SecondNewest = reportNs;
        }
    }
    // The newest report of the devices other than the one whose own is `ownNs`.
    int64_t OthersThan(int64_t ownNs) const { return ownNs == m_Newest ? m_SecondNewest : m_Newest; }

private:
    int64_t m_Newest = INT64_MIN;
    int64_t m_SecondNewest = INT64_MIN;
};

class SilentDeviceWatch {
public:
    // A device that stops answering stops the arm within MaxSilentMs: its
    // unanswered cycles span SilentSpanMs, the two cycles after them tell that
    // the bus went on, and the arm stops in the cycle after that.
    static constexpr int64_t MaxSilentMs = 100;
    static constexpr int64_t SilentSpanMs = 20;
    // When no other device answered either, only the read thread tells that
    // nothing came, and a bus whose reports all come late (heavily loaded)
    // looks the same for a while: every device silent counts from this span on.
    static constexpr int64_t AllSilentSpanMs = 500;
    // Never on fewer unanswered cycles than this, however long a cycle took.
    static constexpr int MinMissedCycles = 3;
    static constexpr int Capacity = 128;

    // The controller starts sending this cycle's frames at `sentNs` (the bus clock).
    void CycleSent(int64_t sentNs);
    // Cycles sent before a new connection or a pause of the exchange say nothing.
    void Forget();

    struct Verdict {
        bool silent = false;
        int missedCycles = 0;
    };
    // lastReportNs: the device's last frame; othersNewestNs: the newest frame of
    // the other devices; drainedNs: when the read thread last found nothing
    // more waiting, so every frame received before then is in the table.
    Verdict Judge(int64_t lastReportNs, int64_t othersNewestNs, int64_t drainedNs) const;

private:
    int64_t At(int index) const;  // 0 the oldest kept
    int64_t m_Sent[Capacity] = {};
    int m_Count = 0;
    int m_Next = 0;
};

}  // namespace Hardware
