// Log lines, the log ring, log file rotation and the root-directory search.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CommonTestHelpers.h"
#include "common/LogSingleton.h"
#include "support/TestSupport.h"

using CommonTest::DrainLogRing;
using CommonTest::LogCapture;
using TestSupport::ReadFile;
using TestSupport::ScratchRoot;
using TestSupport::WriteFile;

namespace {

LogSingleton* Log() { return LogSingleton::instance(); }

// Polls until the condition holds; false when the bound passed first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds bound) {
    // Checks the condition before the deadline on each round, so a condition already true returns
    // at once; otherwise it polls every 5 ms.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Splits on '\n'; a trailing newline adds no empty entry but a blank line inside does, as the
// header's third line does, e.g. "a\n\nb\n" gives a, empty, b.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// A file line: at least two hour digits, then minutes, seconds, milliseconds, five spaces and the
// message in group 1; ring lines use one space instead.
const std::regex kStampedLine(R"(^\d{2,}:\d{2}:\d{2}:\d{3}     (.*)$)");
// The header's date line in asctime form, with the day of the month padded by a space.
const std::regex kAsctimeLine(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d \d{4}$)");

// The three header lines of a fresh log file.
void ExpectHeader(const std::vector<std::string>& lines, std::size_t at = 0) {
    // at lets a second header be checked inside the same file, as after a failed rotation.
    ASSERT_GE(lines.size(), at + 3);
    EXPECT_EQ(lines[at], "VQT Korvella LogFile.");
    EXPECT_TRUE(std::regex_match(lines[at + 1], kAsctimeLine)) << lines[at + 1];
    EXPECT_EQ(lines[at + 2], "");
}

// Works in a scratch root with a freshly opened first log file, and puts the
// rotation limits back afterwards.
class LogFilesTest : public ::testing::Test {
protected:
    // The log file is opened in the working directory, so changeFile comes after the scratch root
    // exists; TearDown restores the same limits for later tests.
    void SetUp() override {
        m_Root = std::make_unique<ScratchRoot>();
        Log()->SetLogFileCount(5);
        Log()->SetMaxEntries(5000);
        Log()->changeFile();
    }
    void TearDown() override {
        // The rename hook and limits are put back before the scratch root goes, so no later test
        // renames through this test's hook.
        Log()->SetRenameFunction(nullptr);
        Log()->SetLogFileCount(5);
        Log()->SetMaxEntries(5000);
        m_Root.reset();
    }
    std::string File(const std::string& name) const { return m_Root->File(name); }

    // A new first log file and no older ones, after the limits are set.
    void Fresh() {
        // Rotates first, then deletes every other logMessages file, so only the new 01 file with
        // its header remains; rfind at position 0 is a prefix test.
        Log()->changeFile();
        for (const auto& entry : std::filesystem::directory_iterator(m_Root->Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("logMessages", 0) == 0 && name != "logMessages01.txt") std::filesystem::remove(entry.path());
        }
    }

    std::unique_ptr<ScratchRoot> m_Root;
};

// A global of another unit logs from its constructor: the singleton must be
// built by then.
const int kLogFileCountAtStaticInit = [] {
    // Runs during static initialisation of this unit, before main.
    LogSingleton::instance()->add("Test: logging during static initialisation");
    return LogSingleton::instance()->GetLogFileCount();
}();

}  // namespace

TEST(LogStartup, SingletonIsBuiltBeforeOtherGlobals) {
    // 5 is the file count the singleton has before any test changes it.
    EXPECT_EQ(kLogFileCountAtStaticInit, 5);
    // The line logged during static initialisation is the ring's first: the
    // ring was set up before it and not cleared after. (The working directory
    // is shared with parallel test processes, so its files prove nothing.)
    std::string first;
    ASSERT_GT(LogSingleton::instance()->GetLogMessage(&first), 0);
    EXPECT_NE(first.find("Test: logging during static initialisation"), std::string::npos) << first;
}

// ------------------------------------------------------------------ lines

TEST(LogLines, ReachObserverRingAndFileWithStamp) {
    ScratchRoot root;
    // A new file in the scratch root and an emptied ring, so the two lines below are the only ones
    // in each.
    Log()->changeFile();
    DrainLogRing();
    LogCapture capture;

    Log()->add("Plain: hello");
    Log()->addError("Error: broken");

    EXPECT_TRUE(capture.Has("Plain: hello", false));
    EXPECT_TRUE(capture.Has("Error: broken", true));

    std::string ring;
    // GetLogMessage returns how many lines were waiting, counting the one it hands out: 2, then 1.
    ASSERT_EQ(Log()->GetLogMessage(&ring), 2);
    EXPECT_TRUE(std::regex_match(ring, std::regex(R"(^\d{2,}:\d{2}:\d{2}:\d{3} Plain: hello$)"))) << ring;
    ASSERT_EQ(Log()->GetLogMessage(&ring), 1);
    EXPECT_TRUE(std::regex_match(ring, std::regex(R"(^\d{2,}:\d{2}:\d{2}:\d{3} Error: broken$)"))) << ring;

    Log()->Flush();
    const std::vector<std::string> lines = Lines(ReadFile(root.File("logMessages01.txt")));
    // Three header lines plus the two messages.
    ASSERT_EQ(lines.size(), 5u);
    ExpectHeader(lines);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[3], match, kStampedLine)) << lines[3];
    EXPECT_EQ(match[1], "Plain: hello");
    ASSERT_TRUE(std::regex_match(lines[4], match, kStampedLine)) << lines[4];
    EXPECT_EQ(match[1], "Error: broken");
}

TEST(LogLines, ValueOverloadsAndTheirCut) {
    LogCapture capture;
    // Each value is appended after one space.
    Log()->add("Count", 42);
    Log()->add("Speed", 1.25f);
    Log()->add("Negative", -3.05f);
    const std::string longText(600, 'a');
    Log()->add(longText, 7);
    Log()->add(longText, 7.0f);

    const std::vector<std::string> messages = capture.Lines();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "Count 42");
    // Floats show one decimal: 1.25f gives 1.2 and -3.05f gives -3.0.
    EXPECT_EQ(messages[1], "Speed 1.2");
    EXPECT_EQ(messages[2], "Negative -3.0");
    // The whole line, text and value, is cut to 511 characters, so 600 'a' and " 7" leave 511 'a'
    // and no number.
    EXPECT_EQ(messages[3], std::string(511, 'a'));
    EXPECT_EQ(messages[4], std::string(511, 'a'));
}

namespace {
// Scoped and plain enums are expected to print as their numbers under %d.
enum class TestMode { Zero, One, Two };
enum PlainMode { PlainA = 4, PlainB = 10 };
struct FakeVector {
    float x, y, z;
    // Each vector prints as one number under %.2f; the three below all have length 5.
    float Magnitude() const { return 5.0f; }
};
}  // namespace

TEST(LogLines, FormatArgumentsFollowPrintfRules) {
    LogCapture capture;
    const char name7[7] = "abcdef";
    char buffer33[33] = "buffer";
    const std::string text = "text";
    const char* pointer = "ptr";
    std::atomic<int32_t> atomicNumber{17};
    std::atomic<float> atomicFloat{2.5f};

    // A std::string goes to %s directly; narrow and unsigned types print as their values, and true
    // prints as 1.
    Log()->addFormat("%s|%d|%u|%ld|%llu|%hd|%hu|%d|%d|%d", text, -3, 4u, 5L, 6ULL, static_cast<short>(-7),
                     static_cast<unsigned short>(8), static_cast<signed char>(-9), static_cast<unsigned char>(200), true);
    // Atomics print their current value; TestMode::Two gives 2 and PlainB gives 10.
    Log()->addFormat("%.2f|%.1f|%s|%s|%s|%d|%d|%d|%.1f", 1.25f, 2.5, pointer, name7, buffer33, TestMode::Two, PlainB,
                     atomicNumber, atomicFloat);
    Log()->addFormat("%.2f %.2f %.2f", FakeVector{3, 4, 0}, FakeVector{0, 0, 5}, FakeVector{5, 0, 0});
    // %% gives one percent sign even with no arguments.
    Log()->addFormat("100%% done");
    Log()->addErrorFormat("Error %d of %s", 2, std::string("three"));

    const std::vector<CommonTest::CapturedLine> lines = capture.Entries();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].message, "text|-3|4|5|6|-7|8|-9|200|1");
    EXPECT_EQ(lines[1].message, "1.25|2.5|ptr|abcdef|buffer|2|10|17|2.5");
    EXPECT_EQ(lines[2].message, "5.00 5.00 5.00");
    EXPECT_EQ(lines[3].message, "100% done");
    EXPECT_FALSE(lines[3].isError);
    EXPECT_EQ(lines[4].message, "Error 2 of three");
    EXPECT_TRUE(lines[4].isError);
}

TEST(LogLines, FormattedTextIsCutAt1023Characters) {
    LogCapture capture;
    const std::string longText(5000, 'x');
    Log()->addFormat("%s", longText);
    Log()->addErrorFormat("E%s", longText);
    Log()->addFormat("%s", std::string(1023, 'y'));

    const std::vector<std::string> messages = capture.Lines();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], std::string(1023, 'x'));
    // The cut counts the whole result: "E" plus 1022 'x' is 1023 characters.
    EXPECT_EQ(messages[1], "E" + std::string(1022, 'x'));
    // Exactly 1023 characters pass uncut.
    EXPECT_EQ(messages[2], std::string(1023, 'y'));
}

TEST(LogLines, TimeStampCountsFromStart) {
    struct Case {
        timespec start;
        timespec now;
        const char* expected;
    };
    // Stamp is now minus start: 3723 s is 1 h 2 min 3 s and 504,000,000 - 500,000,000 ns is 4 ms,
    // giving 01:02:03:004; 101.1 - 100.9 borrows a second for 200 ms; 30 days and 59.999 s is
    // 2,592,059,999 ms, above 2^31, shown as 720 hours; a start after now gives zeros.
    const Case cases[] = {
        {{100, 0}, {100, 0}, "00:00:00:000"},
        {{100, 500000000}, {100 + 3723, 504000000}, "01:02:03:004"},
        {{100, 900000000}, {101, 100000000}, "00:00:00:200"},  // nanosecond borrow
        {{0, 0}, {100 * 3600, 0}, "100:00:00:000"},           // hours are not wrapped
        {{0, 0}, {30L * 24 * 3600 + 59, 999999999}, "720:00:59:999"},  // past 2^31 milliseconds
        {{500, 0}, {400, 0}, "00:00:00:000"},                  // clock set back
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogSingleton::FormatTimeStamp(c.start, c.now), c.expected) << c.expected;
    }
    EXPECT_TRUE(std::regex_match(Log()->GetTimeString(), std::regex(R"(^\d{2,}:\d{2}:\d{2}:\d{3}$)")));
}

// ------------------------------------------------------------------ ring

TEST(LogRing, HoldsTheLast499LinesOldestFirst) {
    DrainLogRing();
    // 600 lines: the ring keeps the last 499, so the oldest left is ring 101 (600 - 499).
    for (int i = 0; i < 600; ++i) Log()->add("ring " + std::to_string(i));

    std::string line;
    ASSERT_EQ(Log()->GetLogMessage(&line), 499);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\d{2,}:\d{2}:\d{2}:\d{3} ring 101$)"))) << line;
    for (int i = 102; i < 600; ++i) {
        // Handing out line i leaves 600 - i waiting, counting itself.
        ASSERT_EQ(Log()->GetLogMessage(&line), 600 - i);
        EXPECT_EQ(line.substr(line.find(' ') + 1), "ring " + std::to_string(i));
    }
    line = "unchanged";
    // An empty ring returns 0 and leaves the output untouched.
    EXPECT_EQ(Log()->GetLogMessage(&line), 0);
    EXPECT_EQ(line, "unchanged");

    // One read position for every caller: a line is handed out once.
    Log()->add("once");
    EXPECT_EQ(Log()->GetLogMessage(&line), 1);
    EXPECT_EQ(Log()->GetLogMessage(&line), 0);
}

// ------------------------------------------------------------------ files

TEST_F(LogFilesTest, RotationMovesEveryFileUpOneNumber) {
    Log()->Flush();  // the header of the current file is still buffered
    for (int i = 1; i <= 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "logMessages%02d.txt", i);
        // Fills every slot a count of five allows.
        WriteFile(File(name), "old" + std::to_string(i) + "\n");
    }
    Log()->changeFile();
    Log()->add("after rotation");
    Log()->Flush();

    // Each file moved up one number; old5 fell out, since no sixth name is kept.
    EXPECT_EQ(ReadFile(File("logMessages02.txt")), "old1\n");
    EXPECT_EQ(ReadFile(File("logMessages03.txt")), "old2\n");
    EXPECT_EQ(ReadFile(File("logMessages04.txt")), "old3\n");
    EXPECT_EQ(ReadFile(File("logMessages05.txt")), "old4\n");
    EXPECT_FALSE(std::filesystem::exists(File("logMessages06.txt")));

    const std::vector<std::string> lines = Lines(ReadFile(File("logMessages01.txt")));
    // The header plus the one line logged after rotation.
    ASSERT_EQ(lines.size(), 4u);
    ExpectHeader(lines);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[3], match, kStampedLine));
    EXPECT_EQ(match[1], "after rotation");
}

TEST_F(LogFilesTest, RotatesWhenLineCountExceedsMaximumEntries) {
    Log()->SetMaxEntries(250);
    Fresh();  // header counts 3
    // 3 header lines + 247 = 250 entries, not above the limit.
    for (int i = 0; i < 247; ++i) Log()->add("line " + std::to_string(i));
    Log()->Flush();
    EXPECT_FALSE(std::filesystem::exists(File("logMessages02.txt")));

    Log()->add("line 247");  // count 251 > 250: rotation after this line
    Log()->Flush();
    ASSERT_TRUE(std::filesystem::exists(File("logMessages02.txt")));
    const std::vector<std::string> full = Lines(ReadFile(File("logMessages02.txt")));
    ASSERT_EQ(full.size(), 251u);  // 3 header lines + 248 lines
    ExpectHeader(full);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(full.back(), match, kStampedLine));
    EXPECT_EQ(match[1], "line 247");

    // The new 01 holds only its header.
    const std::vector<std::string> fresh = Lines(ReadFile(File("logMessages01.txt")));
    ASSERT_EQ(fresh.size(), 3u);
    ExpectHeader(fresh);

    // The next file rotates the same way.
    for (int i = 0; i < 248; ++i) Log()->add("second " + std::to_string(i));
    Log()->Flush();
    EXPECT_EQ(Lines(ReadFile(File("logMessages02.txt"))).size(), 251u);
    EXPECT_EQ(Lines(ReadFile(File("logMessages03.txt"))).size(), 251u);
    EXPECT_EQ(Lines(ReadFile(File("logMessages01.txt"))).size(), 3u);
}

TEST_F(LogFilesTest, FileCountHasAMinimumOfTwoAndLogsChanges) {
    struct Case {
        unsigned int requested;
        int expected;
        bool logged;
    };
    // Counts below 2 become 2 and above 999 become 999; the change is logged only when the
    // effective count differs, so 1 after 0 stays 2 silently and 1000 after 4294967295 stays 999
    // silently.
    const Case cases[] = {{0, 2, true},      {1, 2, false},      {2, 2, false},      {3, 3, true},
                          {7, 7, true},      {7, 7, false},      {4294967295u, 999, true}, {1000, 999, false},
                          {5, 5, true}};
    for (const Case& c : cases) {
        LogCapture capture;
        Log()->SetLogFileCount(c.requested);
        EXPECT_EQ(Log()->GetLogFileCount(), c.expected) << c.requested;
        EXPECT_EQ(capture.Has("Log file count set to " + std::to_string(c.expected), false), c.logged) << c.requested;
    }
}

TEST_F(LogFilesTest, LoweringTheFileCountDeletesTheSurplusFilesAtOnce) {
    for (const char* name : {"logMessages02.txt", "logMessages03.txt", "logMessages04.txt", "logMessages05.txt"}) {
        WriteFile(File(name), "old\n");
    }
    // Files numbered above the new count are removed now, not at the next rotation.
    Log()->SetLogFileCount(3);
    EXPECT_TRUE(std::filesystem::exists(File("logMessages01.txt")));
    EXPECT_TRUE(std::filesystem::exists(File("logMessages02.txt")));
    EXPECT_TRUE(std::filesystem::exists(File("logMessages03.txt")));
    EXPECT_FALSE(std::filesystem::exists(File("logMessages04.txt")));
    EXPECT_FALSE(std::filesystem::exists(File("logMessages05.txt")));

    // With three names a rotation drops the third file.
    WriteFile(File("logMessages03.txt"), "third\n");
    WriteFile(File("logMessages02.txt"), "second\n");
    // 02 moves over 03, and the old third file is lost instead of moving to a fourth.
    Log()->changeFile();
    EXPECT_EQ(ReadFile(File("logMessages03.txt")), "second\n");
    EXPECT_FALSE(std::filesystem::exists(File("logMessages04.txt")));
}

TEST_F(LogFilesTest, FileNumbersGrowToThreeDigits) {
    // With 101 names, numbers above 99 take three digits while lower ones keep two, so 99 becomes
    // 100 and 100 becomes 101.
    Log()->SetLogFileCount(101);
    WriteFile(File("logMessages100.txt"), "hundred\n");
    WriteFile(File("logMessages99.txt"), "ninety-nine\n");
    Log()->changeFile();
    EXPECT_EQ(ReadFile(File("logMessages101.txt")), "hundred\n");
    EXPECT_EQ(ReadFile(File("logMessages100.txt")), "ninety-nine\n");
}

TEST_F(LogFilesTest, MaximumEntriesHasAMinimumOf250AndLogsChanges) {
    struct Case {
        unsigned int requested;
        unsigned int expected;
        bool logged;
    };
    // 250 is the floor; 0 after 10 maps to 250 again, so nothing is logged, and 1000 twice logs
    // once.
    const Case cases[] = {{10, 250, true}, {0, 250, false}, {250, 250, false}, {1000, 1000, true}, {1000, 1000, false}};
    for (const Case& c : cases) {
        LogCapture capture;
        Log()->SetMaxEntries(c.requested);
        EXPECT_EQ(Log()->GetMaxEntries(), c.expected) << c.requested;
        EXPECT_EQ(capture.Has("Log entry count set to " + std::to_string(c.expected), false), c.logged)
            << c.requested;
    }
}

TEST_F(LogFilesTest, RefusedRenameDuringRotationInsideALogCallIsReported) {
    Log()->SetMaxEntries(250);
    Fresh();
    Log()->add("before rotation");
    // Fails only the move of the current file, with EACCES; every other rename goes to
    // std::rename.
    Log()->SetRenameFunction([](const char* from, const char* to) {
        if (std::string(from) == "logMessages01.txt") {
            errno = EACCES;
            return -1;
        }
        return std::rename(from, to);
    });
    DrainLogRing();
    LogCapture capture;

    // Header (3) + 1 line so far: the 247th line below rotates inside add(),
    // which holds the log mutex. The report must not take it again.
    for (int i = 0; i < 247; ++i) Log()->add("filler " + std::to_string(i));
    Log()->Flush();

    // The errno text of EACCES is part of the report.
    const std::string report = "Moving file 'logMessages01.txt' to 'logMessages02.txt' failed: Permission denied";
    EXPECT_TRUE(capture.Has(report, true));

    // The file that could not be moved keeps its lines; the header and the
    // report follow them.
    const std::vector<std::string> lines = Lines(ReadFile(File("logMessages01.txt")));
    // 3 header + 248 lines stay since the file could not move; then the new header (3) and the
    // report (1), so the second header starts at entry 251.
    ASSERT_EQ(lines.size(), 3u + 248u + 3u + 1u);
    ExpectHeader(lines);
    ExpectHeader(lines, 251);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines.back(), match, kStampedLine));
    EXPECT_EQ(match[1], report);

    bool inRing = false;
    std::string line;
    while (Log()->GetLogMessage(&line) > 0) inRing = inRing || line.find(report) != std::string::npos;
    EXPECT_TRUE(inRing);

    // Logging carries on normally.
    Log()->add("after rotation");
    Log()->Flush();
    EXPECT_NE(ReadFile(File("logMessages01.txt")).find("after rotation"), std::string::npos);
}

TEST_F(LogFilesTest, PublicMoveFileDoesNotOverwriteAndSkipsMissingSources) {
    WriteFile(File("a.txt"), "a");
    WriteFile(File("b.txt"), "b");
    LogCapture capture;
    // The target exists, so nothing moves.
    moveFile("a.txt", "b.txt");
    EXPECT_EQ(ReadFile(File("a.txt")), "a");
    EXPECT_EQ(ReadFile(File("b.txt")), "b");
    // A missing source does nothing and creates no target.
    moveFile("missing.txt", "c.txt");
    EXPECT_FALSE(std::filesystem::exists(File("c.txt")));
    moveFile("a.txt", "c.txt");
    EXPECT_EQ(ReadFile(File("c.txt")), "a");
    EXPECT_FALSE(fileExists("a.txt"));
    // Deleting a file that is gone is silent.
    deleteFile("c.txt");
    deleteFile("c.txt");
    EXPECT_FALSE(fileExists("c.txt"));
    // None of these calls logs anything.
    EXPECT_TRUE(capture.Entries().empty());
}

TEST_F(LogFilesTest, ConcurrentLinesNeverInterleaveAcrossRotations) {
    // 12 files of 250 entries hold the 1200 lines plus every header, so no line is rotated out
    // before the check.
    Log()->SetLogFileCount(12);
    Log()->SetMaxEntries(250);
    Fresh();
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<bool> done{false};
    // Drains the ring while the writers log, so handing out ring lines runs alongside adding them.
    std::thread reader([&] {
        std::string line;
        while (!done.load()) Log()->GetLogMessage(&line);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Even lines are plain, odd ones errors, so both kinds go through the same
                // rotations.
                if (i % 2 == 0) {
                    Log()->addFormat("thread %d line %d", t, i);
                } else {
                    Log()->addErrorFormat("thread %d line %d", t, i);
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    done.store(true);
    reader.join();
    Log()->Flush();

    // Every line is whole, and each thread's lines appear once, in order.
    std::vector<int> next(kThreads, 0);
    const std::regex threadLine(R"(^thread (\d) line (\d+)$)");
    // Reads the oldest file first, so each thread's numbers must rise across files.
    for (int file = 12; file >= 1; --file) {
        char name[32];
        std::snprintf(name, sizeof(name), "logMessages%02d.txt", file);
        for (const std::string& line : Lines(ReadFile(File(name)))) {
            // Skips header and blank lines.
            if (line.empty() || line.rfind("VQT Korvella", 0) == 0 || std::regex_match(line, kAsctimeLine)) continue;
            std::smatch stamped;
            ASSERT_TRUE(std::regex_match(line, stamped, kStampedLine)) << line;
            const std::string message = stamped[1];
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(message, parts, threadLine)) << message;
            const int t = std::stoi(parts[1]);
            EXPECT_EQ(std::stoi(parts[2]), next[t]) << message;
            next[t] = std::stoi(parts[2]) + 1;
        }
    }
    // Each thread's 300 lines all turned up, none lost or repeated.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// ------------------------------------------------------------------ root directory

TEST(RootDirectory, NearestAncestorHoldingData) {
    ScratchRoot base(false);
    const std::string b = base.Path();
    std::filesystem::create_directories(b + "/opt/app/bin");
    std::filesystem::create_directories(b + "/opt/app/Data");
    std::filesystem::create_directories(b + "/plain/x/y");
    std::filesystem::create_directories(b + "/self/Data");
    std::filesystem::create_directories(b + "/deep/Data");
    std::filesystem::create_directories(b + "/deep/a/b/c/d");
    std::filesystem::create_directories(b + "/file/sub");
    // A file named Data is not a directory and does not count.
    WriteFile(b + "/file/Data", "not a directory");

    // The scratch directory's own ancestors must not hold Data for the
    // "none found" cases to mean anything.
    ASSERT_EQ(findRootDirectory(b), b + "/");

    struct Case {
        std::string start;
        std::string expected;
    };
    // The start itself counts and the nearest ancestor with a Data directory wins; with none the
    // start comes back with a trailing '/', a relative path stays relative, and an empty start
    // gives "/".
    const Case cases[] = {
        {b + "/opt/app/bin", b + "/opt/app/"},
        {b + "/opt/app", b + "/opt/app/"},
        {b + "/self", b + "/self/"},
        {b + "/deep/a/b/c/d", b + "/deep/"},
        {b + "/plain/x/y", b + "/plain/x/y/"},
        {b + "/file/sub", b + "/file/sub/"},
        {"relative/dir", "relative/dir/"},
        {"", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(findRootDirectory(c.start), c.expected) << c.start;
}

TEST(RootDirectory, EveryHeaderSetsProgramAndRootPath) {
    ScratchRoot root;
    std::filesystem::create_directories(root.File("bin/sub"));
    // The log file is created in the new working directory.
    ASSERT_EQ(chdir(root.File("bin/sub").c_str()), 0);
    Log()->changeFile();
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(Log()->get_programPath(), cwd);
    // The root is two levels up, the nearest ancestor the search accepts.
    EXPECT_EQ(Log()->get_rootPath(), std::filesystem::path(cwd).parent_path().parent_path().string() + "/");
    EXPECT_TRUE(std::filesystem::exists("logMessages01.txt"));

    ASSERT_EQ(chdir(root.Path().c_str()), 0);
    // addHeader alone recomputes the root path from the current working directory.
    Log()->addHeader();
    EXPECT_EQ(Log()->get_rootPath(), std::filesystem::current_path().string() + "/");
}

// ------------------------------------------------------------------ writers

// A console that takes nothing (a paused terminal, a pipe nobody reads) costs
// lines on the console, never a wait of the thread that logs: the log file and
// the ring get every line, and once the console takes text again it is told
// how many lines it missed.
TEST_F(LogFilesTest, AStalledConsoleNeverHoldsTheThreadThatLogs) {
    // A high limit keeps all 12000 lines in one file, with no rotation.
    Log()->SetMaxEntries(100000);
    Fresh();
    DrainLogRing();
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    bool held = false;
    std::string console;
    // Blocks every call until open is set, and flags held on the first call.
    Log()->SetConsoleWriter([&](const std::string& text, bool) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        released.notify_all();
        released.wait(lock, [&] { return open; });
        console += text;
    });
    // The drop counter is cumulative for the process, so only its increase counts.
    const uint64_t droppedBefore = Log()->DroppedConsoleLines();
    // The console thread is held in its first line before the others come.
    Log()->add("the console stalls here");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }

    // More lines than the console's queue holds (fewer than the file's), from a
    // thread of their own: should a log call wait for the console, this thread
    // never ends and the test says so.
    constexpr int kLines = 12000;
    std::atomic<bool> logged{false};
    std::thread logger([&] {
        // Each call must return while the console thread is held.
        for (int i = 0; i < kLines; ++i) Log()->addFormat("stalled %d", i);
        logged = true;
    });
    const bool ended = WaitUntil([&] { return logged.load(); }, std::chrono::seconds(120));
    if (!ended) {
        // Let it go, so the test ends with its failure instead of hanging.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        released.notify_all();
    }
    logger.join();
    ASSERT_TRUE(ended) << "a log call waited for the console";

    // Waits until the file has taken every queued line before reading it.
    Log()->WaitWritten(std::chrono::seconds(60));
    const uint64_t dropped = Log()->DroppedConsoleLines() - droppedBefore;
    EXPECT_GT(dropped, 0u);
    const std::vector<std::string> lines = Lines(ReadFile(File("logMessages01.txt")));
    int stalled = 0;
    // The five spaces match the file's line form.
    for (const std::string& line : lines) stalled += line.find("     stalled ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(stalled, kLines) << "the log file lost lines to the console";
    int inRing = 0;
    std::string line;
    while (Log()->GetLogMessage(&line) > 0) ++inRing;
    EXPECT_EQ(inRing, 499);

    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    // Once the console took what waited for it, it is told what it missed.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return console.find(" log lines dropped\n") != std::string::npos;
        },
        std::chrono::seconds(60)));
    Log()->add("console back");
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return console.find("console back") != std::string::npos;
        },
        std::chrono::seconds(60)));
    // Unhooks the writer before the locals it captures by reference go out of scope.
    Log()->SetConsoleWriter(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    // The count on the console equals the counter's increase and stands on a line of its own.
    EXPECT_NE(console.find("\n" + std::to_string(dropped) + " log lines dropped\n"), std::string::npos) << dropped;
    // The drop notice comes before the line logged after the release.
    EXPECT_LT(console.find(" log lines dropped"), console.find("console back"));
}
