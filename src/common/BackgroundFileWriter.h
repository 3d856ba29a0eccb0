#pragma once
// Replaces files whole (temporary file, fsync, rename, fsync of the folder) on
// a thread of its own, so that the thread that asks for a write never waits
// for the disk. A newer content for a file replaces one that has not started.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Filesystem.h"

class BackgroundFileWriter {
public:
    // Called on the writer's thread once the file was replaced or the write failed.
    using Done = std::function<void(const Filesystem::AtomicWriteResult& result)>;

    BackgroundFileWriter() = default;
    // Writes what is queued, then ends its thread.
    ~BackgroundFileWriter();
    BackgroundFileWriter(const BackgroundFileWriter&) = delete;
    BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

    void Write(const std::string& path, std::string content, Done done = nullptr);
    // Waits until everything queued before the call is on the disk (or failed).
    void WaitIdle();

private:
    struct Job {
        std::string path;
        std::string content;
        Done done;
    };
    void Loop();

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Job> m_Jobs;
    bool m_Busy = false;
    bool m_Stop = false;
    std::thread m_Thread;
};

// The writer an owner keeps under `mutex`: started with `background`, or ended without it. One that
// ends writes what it was given first, outside the lock (its callbacks may log).
void SwitchBackgroundWriter(std::unique_ptr<BackgroundFileWriter>& writer, std::mutex& mutex, bool background);
// Waits, under `mutex`, until what the writer was given is on the disk; nothing without a writer.
void WaitForBackgroundWriter(const std::unique_ptr<BackgroundFileWriter>& writer, std::mutex& mutex);
