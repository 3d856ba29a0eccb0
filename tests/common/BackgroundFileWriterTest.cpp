// Whole-file replacements on a thread of their own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/BackgroundFileWriter.h"
#include "support/TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::ScratchRoot;
using TestSupport::WriteFile;

// While the writer is busy (here held in its report of the first file) the
// caller is never held: its writes queue, a newer content of a queued file
// replaces the older one, and every file is there whole once the writer is done.
TEST(BackgroundFileWriter, TheCallerNeverWaitsAndTheNewestContentWins) {
    ScratchRoot root;
    const std::string first = root.File("first.xml");
    const std::string second = root.File("second.xml");
    WriteFile(second, "old");
    std::mutex mutex;
    std::condition_variable changed;
    bool inReport = false;
    bool release = false;
    std::vector<std::string> reports;

    BackgroundFileWriter writer;
    writer.Write(first, "one", [&](const Filesystem::AtomicWriteResult& result) {
        std::unique_lock<std::mutex> lock(mutex);
        reports.push_back(result.ok ? "first ok" : "first failed");
        inReport = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inReport; });
    }
    // The writer is held: these return at once all the same.
    writer.Write(second, "two-a");
    writer.Write(second, "two-b", [&](const Filesystem::AtomicWriteResult& result) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(result.ok ? "second ok" : "second failed");
    });
    EXPECT_EQ(ReadFile(first), "one");
    EXPECT_EQ(ReadFile(second), "old");
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    writer.WaitIdle();
    EXPECT_EQ(ReadFile(second), "two-b");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports, (std::vector<std::string>{"first ok", "second ok"}));
}

TEST(BackgroundFileWriter, AFailedWriteIsReportedAndTheEndWritesWhatIsQueued) {
    ScratchRoot root;
    const std::string file = root.File("kept.xml");
    std::string report;
    {
        BackgroundFileWriter writer;
        writer.Write(root.File("no/such/folder/x.xml"), "x",
                     [&](const Filesystem::AtomicWriteResult& result) { report = result.ok ? "ok" : "failed"; });
        writer.Write(file, "whole");
    }
    EXPECT_EQ(report, "failed");
    EXPECT_EQ(ReadFile(file), "whole");
}
