/*
 * Replaces files on one worker thread that the first Write starts and the destructor joins. Write
 * and the worker share a job queue under m_Mutex, and m_Changed wakes the worker when a job
 * arrives and wakes WaitIdle when work ends. A still-queued job for the same path is updated in
 * place, so only the newest content for it is written. The free functions let an owner create or
 * drop a writer under its own mutex.
 */
#include "common/BackgroundFileWriter.h"

#include <utility>

// m_Stop is set under the lock so the worker cannot miss the wake-up. The worker returns only once
// the queue is empty, so join waits for every pending job.
BackgroundFileWriter::~BackgroundFileWriter() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
    }
    m_Changed.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
}

void BackgroundFileWriter::Write(const std::string& path, std::string content, Done done) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        bool replaced = false;
        // Only a job still in the queue can be replaced. Once the worker has taken a job, its
        // content is written as it was, and the new content is queued behind it.
        for (Job& job : m_Jobs) {
            if (job.path != path) continue;
            job.content = std::move(content);
            // The older content is never written on its own: its outcome is the newer one's.
            if (job.done && done)
                job.done = [earlier = std::move(job.done), later = std::move(done)](
                               const Filesystem::AtomicWriteResult& result) {
                    earlier(result);
                    later(result);
                };
            else if (done)
                job.done = std::move(done);
            replaced = true;
            break;
        }
        if (!replaced) m_Jobs.push_back(Job{path, std::move(content), std::move(done)});
        // Started under the lock, so concurrent first writes start only one thread.
        if (!m_Thread.joinable()) m_Thread = std::thread([this] { Loop(); });
    }
    m_Changed.notify_all();
}

void BackgroundFileWriter::WaitIdle() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [this] { return m_Jobs.empty() && !m_Busy; });
}

void BackgroundFileWriter::Loop() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        m_Changed.wait(lock, [this] { return !m_Jobs.empty() || m_Stop; });
        if (m_Jobs.empty()) return;  // stopped, and everything is written
        Job job = std::move(m_Jobs.front());
        m_Jobs.erase(m_Jobs.begin());
        // m_Busy covers the time between taking a job off the queue and finishing it, when
        // WaitIdle would otherwise see an empty queue as idle.
        m_Busy = true;
        lock.unlock();
        // No lock is held while the disk works.
        const Filesystem::AtomicWriteResult result = Filesystem::WriteAtomically(job.path, [&job](std::FILE* file) {
            return std::fwrite(job.content.data(), 1, job.content.size(), file) == job.content.size();
        });
        // The callback runs without the lock, so it may call Write again.
        if (job.done) job.done(result);
        lock.lock();
        m_Busy = false;
        m_Changed.notify_all();
    }
}

void SwitchBackgroundWriter(std::unique_ptr<BackgroundFileWriter>& writer, std::mutex& mutex, bool background) {
    // The writer moved out here is destroyed on return, after the lock is released, so its final
    // writes and callbacks run without `mutex` held.
    std::unique_ptr<BackgroundFileWriter> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (background && !writer) writer = std::make_unique<BackgroundFileWriter>();
        if (!background) ended = std::move(writer);
    }
}

void WaitForBackgroundWriter(const std::unique_ptr<BackgroundFileWriter>& writer, std::mutex& mutex) {
    std::lock_guard<std::mutex> lock(mutex);
    if (writer) writer->WaitIdle();
}
