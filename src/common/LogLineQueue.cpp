/*
 * Keeps lines in a fixed ring of slots. Push appends at m_Head + m_Count under the mutex, and
 * Take, on the one writer thread, swaps out every queued text at once and advances m_Head.
 * m_Queued and m_Finished count accepted and written lines over the whole run, so WaitWritten can
 * wait for a snapshot of m_Queued while Done advances m_Finished; dropped lines count in neither.
 */
#include "common/LogLineQueue.h"

#include <utility>

// A capacity of 0 becomes one slot, so the modulo arithmetic never divides by zero.
LogLineQueue::LogLineQueue(std::size_t capacity) : m_Slots(capacity > 0 ? capacity : 1) {}

bool LogLineQueue::Push(std::string text, bool isError) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // After Close, every new line is counted as dropped as well.
        if (m_Closed || m_Count == m_Slots.size()) {
            ++m_Dropped;
            ++m_DroppedTotal;
            return false;
        }
        Entry& slot = m_Slots[(m_Head + m_Count) % m_Slots.size()];
        // Swapped in: the slot's old text is freed by the writer's next take, not here.
        slot.text.swap(text);
        slot.isError = isError;
        // The drops since the last accepted line ride on this one, and the counter restarts.
        slot.droppedBefore = m_Dropped;
        m_Dropped = 0;
        ++m_Count;
        ++m_Queued;
        // The writer looks by itself every WriterPeriod; it is woken (a system
        // call) only when the queue fills up or someone waits for it.
        wake = m_Count == m_Slots.size() / 4 || m_Waiting > 0;
    }
    // Notified after the lock is released, so the woken writer does not block on it at once; with
    // 16384 slots the wake comes at the 4096th queued line.
    if (wake) m_Ready.notify_one();
    return true;
}

bool LogLineQueue::Take(std::vector<Entry>& out) {
    out.clear();
    std::unique_lock<std::mutex> lock(m_Mutex);
    const auto ready = [this] { return m_Count > 0 || m_Closed || m_Dropped > 0; };
    while (!ready()) m_Ready.wait_for(lock, WriterPeriod);
    // Woken with nothing queued: true when only drops are pending, so the writer calls
    // TakeTrailingDrops; false only once closed with no drops left.
    if (m_Count == 0) return !m_Closed || m_Dropped > 0;
    out.resize(m_Count);
    for (std::size_t i = 0; i < m_Count; ++i) {
        Entry& slot = m_Slots[(m_Head + i) % m_Slots.size()];
        out[i].text.swap(slot.text);
        out[i].isError = slot.isError;
        out[i].droppedBefore = slot.droppedBefore;
    }
    m_Head = (m_Head + m_Count) % m_Slots.size();
    m_Count = 0;
    return true;
}

uint64_t LogLineQueue::TakeTrailingDrops() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Count > 0) return 0;  // the next queued line carries them
    const uint64_t dropped = m_Dropped;
    m_Dropped = 0;
    return dropped;
}

void LogLineQueue::Done(std::size_t lines) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Finished += lines;
    }
    m_Written.notify_all();
}

bool LogLineQueue::WaitWritten(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    const uint64_t target = m_Queued;
    if (m_Finished >= target) return true;
    // While m_Waiting is above zero every Push wakes the writer, and the notify here wakes it now
    // instead of after up to WriterPeriod.
    ++m_Waiting;
    m_Ready.notify_one();
    const bool written = m_Written.wait_for(lock, bound, [&] { return m_Finished >= target; });
    --m_Waiting;
    return written;
}

void LogLineQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closed = true;
    }
    m_Ready.notify_all();
}

uint64_t LogLineQueue::DroppedTotal() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DroppedTotal;
}
