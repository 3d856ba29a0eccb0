#pragma once
// A bounded queue of finished log lines between the threads that log and the
// one thread that writes them out. Logging never waits for the writer: when the
// queue is full the line is dropped and counted, and the count travels with the
// next line that fits, so the writer can say where lines are missing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class LogLineQueue {
public:
    struct Entry {
        std::string text;
        bool isError = false;
        // Lines dropped just before this one.
        uint64_t droppedBefore = 0;
    };

    // How often the writer looks for lines when nobody wakes it.
    static constexpr std::chrono::milliseconds WriterPeriod{10};

    explicit LogLineQueue(std::size_t capacity);

    // False when the queue was full: the line is dropped and counted.
    bool Push(std::string text, bool isError);

    // The writer: waits until lines are queued (or the queue is closed) and
    // takes them all. False once the queue is closed and empty.
    bool Take(std::vector<Entry>& out);
    // Lines dropped after the last queued one, handed to the writer once it caught up.
    uint64_t TakeTrailingDrops();
    // The writer finished the lines it took last.
    void Done(std::size_t lines);

    // Waits until every line queued before the call is written; false when the bound passed first.
    bool WaitWritten(std::chrono::milliseconds bound);
    // Wakes the writer for the last time: Take answers false once the queue is empty.
    void Close();

    uint64_t DroppedTotal() const;
    std::size_t Capacity() const { return m_Slots.size(); }

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::condition_variable m_Written;
    std::vector<Entry> m_Slots;
    std::size_t m_Head = 0;
    std::size_t m_Count = 0;
    uint64_t m_Dropped = 0;       // since the last queued line
    uint64_t m_DroppedTotal = 0;  // since start
    uint64_t m_Queued = 0;        // lines accepted, in all
    uint64_t m_Finished = 0;      // lines the writer is done with, in all
    bool m_Closed = false;
    int m_Waiting = 0;  // threads in WaitWritten
};
