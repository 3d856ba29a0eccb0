// Persistent counters and their file "variableStorage.xml".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CommonTestHelpers.h"
#include "common/LogSingleton.h"
#include "support/TestSupport.h"

using CommonTest::FakeClock;
using CommonTest::LogCapture;
using TestSupport::ReadFile;
using TestSupport::ScratchRoot;
using TestSupport::WriteFile;

namespace {

// Every test here shares this one process-wide instance, so tests that need known counters load a
// file with ReadAll first instead of relying on what an earlier test left behind.
LogSingleton* Log() { return LogSingleton::instance(); }

// Builds a storage file in the same layout the writer produces; with all zeros and kZeroJoints it
// equals, byte for byte, the text the first test expects after a forced write.
std::string StorageFile(int complete, int last, int enabled, int motion, int starts, int good, int bad,
                        const std::vector<int>& joints) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<!-- Storage for Korvella persistent system and user variable -->\n"
      << "<Data>\n"
      << "<SystemVariables UpTimeComplete=\"" << complete << "\" UpTimeLast=\"" << last << "\" UpTimeEnabled=\""
      << enabled << "\" UpTimeMotion=\"" << motion << "\" ProgramStarts=\"" << starts << "\"/>\n"
      << "<JointDirChanges";
    // Joint attributes are numbered from one: {1, 2, 3} gives J1="1" J2="2" J3="3", and an empty
    // vector gives a bare "<JointDirChanges/>".
    for (std::size_t j = 0; j < joints.size(); ++j) s << " J" << j + 1 << "=\"" << joints[j] << "\"";
    // The three spaces after UserVariables and the ten fixed User values of "1.0" match the
    // written file, which the first test compares whole.
    s << "/>\n<UserVariables   ";
    for (int i = 1; i <= 10; ++i) s << "User" << i << "=\"1.0\" ";
    s << "PartsGood=\"" << good << "\" PartsBad=\"" << bad << "\"/>\n</Data>\n";
    return s.str();
}

// A scratch root whose path the log knows (through a new log file) and a
// fake clock for the 300 s rule.
class PersistentTest : public ::testing::Test {
protected:
    // The scratch root must exist before changeFile so the new log file, and with it the storage
    // path, lands under the scratch directory.
    void SetUp() override {
        m_Root = std::make_unique<ScratchRoot>();
        Log()->changeFile();
        m_Clock = std::make_unique<FakeClock>();
    }
    // Releases in reverse order of SetUp, so the clock is gone before the scratch directory is
    // removed.
    void TearDown() override {
        m_Clock.reset();
        m_Root.reset();
    }
    std::string StoragePath() const { return m_Root->File("variableStorage.xml"); }
    // A forced write the disk refuses (the file-size limit) leaves `before` in place and says why.
    void ExpectRefusedWriteKeeps(const std::string& before) {
        // The capture has to exist before the write so the error line the refused write produces
        // is recorded.
        LogCapture capture;
        {
            // The limit lives only in this block, so ReadFile below runs without it.
            TestSupport::FileSizeLimit limit;
            Log()->ForceWriteVariablesToStorage();
        }
        EXPECT_EQ(TestSupport::ReadFile(StoragePath()), before);
        // The true flag asks for an error entry, and the text ends with the system reason for the
        // refusal.
        EXPECT_TRUE(capture.Has("LogSingleton: Could not write persistent variables to " + StoragePath() +
                                    ": File too large",
                                true));
    }
    void Store(const std::string& content) { WriteFile(StoragePath(), content); }
    void ReadAll(int complete, int last, int enabled, int motion, int starts, int good, int bad,
                 const std::vector<int>& joints) {
        // Writes the file first and then reads it, so the log's counters come from these exact
        // values.
        Store(StorageFile(complete, last, enabled, motion, starts, good, bad, joints));
        Log()->ReadVariablesFromStorage();
    }

    std::unique_ptr<ScratchRoot> m_Root;
    std::unique_ptr<FakeClock> m_Clock;
};

// Nine zeros, one per joint attribute J1 to J9.
const std::vector<int> kZeroJoints(9, 0);

}  // namespace

TEST_F(PersistentTest, MissingFileIsReportedAndFirstWriteCreatesIt) {
    // Seeds every counter with zero first, so the file written at the end has a known content even
    // after the failed read.
    ReadAll(0, 0, 0, 0, 0, 0, 0, kZeroJoints);  // known counters
    std::filesystem::remove(StoragePath());
    LogCapture capture;
    Log()->ReadVariablesFromStorage();
    EXPECT_TRUE(capture.Has("Reading persistent variables from " + StoragePath(), false));
    EXPECT_TRUE(capture.Has("ERROR - variable Storage file not found - reseting persistent variables!", true));
    // Exactly two entries: the "Reading" line and the error; a missing file logs no per-variable
    // lines.
    EXPECT_EQ(capture.Entries().size(), 2u);

    // The forced write recreates the removed file with the reset counters.
    Log()->ForceWriteVariablesToStorage();
    EXPECT_EQ(ReadFile(StoragePath()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<!-- Storage for Korvella persistent system and user variable -->\n"
              "<Data>\n"
              "<SystemVariables UpTimeComplete=\"0\" UpTimeLast=\"0\" UpTimeEnabled=\"0\" UpTimeMotion=\"0\" "
              "ProgramStarts=\"0\"/>\n"
              "<JointDirChanges J1=\"0\" J2=\"0\" J3=\"0\" J4=\"0\" J5=\"0\" J6=\"0\" J7=\"0\" J8=\"0\" J9=\"0\"/>\n"
              "<UserVariables   User1=\"1.0\" User2=\"1.0\" User3=\"1.0\" User4=\"1.0\" User5=\"1.0\" "
              "User6=\"1.0\" User7=\"1.0\" User8=\"1.0\" User9=\"1.0\" User10=\"1.0\" PartsGood=\"0\" "
              "PartsBad=\"0\"/>\n"
              "</Data>\n");
}

TEST_F(PersistentTest, ReadsEveryCounterWithItsLogLines) {
    LogCapture capture;
    // The capture is set up before ReadAll so the lines logged during the read are recorded.
    ReadAll(3000, 95, 61, 0, 42, 7, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});

    // Minutes are shown as days, hours and minutes: 3000 = 2 × 1440 + 120, so 2 days 02 h 00 min;
    // 95 = 1 h 35 min; 61 = 1 h 01 min. UpTimeLast is logged as read (95) even though its value
    // afterwards is 0.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                      "Reading persistent variables from " + StoragePath(),
                                      "System Variable: UpTimeComplete =   2 days   02 h   00 min",
                                      "System Variable: UpTimeLast =       0 days   01 h   35 min",
                                      "System Variable: UpTimeEnabled =    0 days   01 h   01 min",
                                      "System Variable: UpTimeMotion =     0 days   00 h   00 min",
                                      "System Variable: ProgramStarts =    42",
                                      "System Variable: DirectionChanges = 1 2 3 4 5 6 7 8 9",
                                  }));
    // A complete, valid file produces no error entries at all.
    for (const CommonTest::CapturedLine& line : capture.Entries()) EXPECT_FALSE(line.isError) << line.message;

    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 3000);
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeLast), 0);  // this run counts from 0
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeEnabled), 61);
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeMotion), 0);
    EXPECT_EQ(Log()->GetSystemVar(sysVarProgramStarts), 42);
    // The joint ids are consecutive, so sysVarJ1 + j addresses joint j + 1, which was stored as j
    // + 1.
    for (int j = 0; j < 9; ++j) EXPECT_EQ(Log()->GetSystemVar(static_cast<SystemVar>(sysVarJ1 + j)), j + 1);
    EXPECT_EQ(Log()->PartsGood, 7);
    EXPECT_EQ(Log()->PartsBad, 3);
}

TEST_F(PersistentTest, MissingOrMalformedCountersResetToZero) {
    // Seeds every counter with non-zero values so any reset or kept value is visible.
    ReadAll(10, 10, 10, 10, 10, 5, 6, std::vector<int>(9, 4));
    // Each system counter fails differently: "abc" is not a number, "12abc" has trailing text,
    // 99999999999 exceeds int, ProgramStarts is empty and UpTimeLast is missing; J3="x" and a
    // missing PartsGood test the other sections.
    Store("<?xml version=\"1.0\"?>\n<Data>\n"
          "<SystemVariables UpTimeComplete=\"abc\" UpTimeEnabled=\"12abc\" UpTimeMotion=\"99999999999\" "
          "ProgramStarts=\"\"/>\n"
          "<JointDirChanges J2=\"8\" J3=\"x\"/>\n"
          "<UserVariables PartsBad=\"9\"/>\n"
          "</Data>\n");
    LogCapture capture;
    Log()->ReadVariablesFromStorage();

    // All five system counters are reported with the same "not found" wording, whether absent or
    // unparsable.
    for (const char* name : {"UpTimeComplete", "UpTimeLast", "UpTimeEnabled", "UpTimeMotion", "ProgramStarts"}) {
        EXPECT_TRUE(capture.Has(std::string("SystemVariable ") + name + " not found: reset to 0!", true)) << name;
    }
    for (SystemVar id : {sysVarUpTimeComplete, sysVarUpTimeLast, sysVarUpTimeEnabled, sysVarUpTimeMotion,
                         sysVarProgramStarts}) {
        EXPECT_EQ(Log()->GetSystemVar(id), 0) << id;
    }
    // Absent or unreadable part and joint counters keep their values.
    EXPECT_EQ(Log()->PartsGood, 5);
    // PartsBad is taken from the file (9) while the absent PartsGood keeps its 5.
    EXPECT_EQ(Log()->PartsBad, 9);
    EXPECT_EQ(Log()->GetSystemVar(sysVarJ1), 4);
    EXPECT_EQ(Log()->GetSystemVar(sysVarJ2), 8);
    // J3 is unreadable ("x") and keeps its old 4, while J2 takes the stored 8.
    EXPECT_EQ(Log()->GetSystemVar(sysVarJ3), 4);
    // The logged list shows the values after the read, so the kept 4s and the new 8 appear
    // together.
    EXPECT_TRUE(capture.Has("System Variable: DirectionChanges = 4 8 4 4 4 4 4 4 4", false));
}

TEST_F(PersistentTest, BrokenStructureIsReportedAndKeepsCounters) {
    struct Case {
        std::string content;
        std::vector<std::string> errors;
    };
    const std::string system = "<SystemVariables UpTimeComplete=\"1\" UpTimeLast=\"1\" UpTimeEnabled=\"1\" "
                               "UpTimeMotion=\"1\" ProgramStarts=\"1\"/>";
    // Truncated text and empty content fail to parse at all; "<Other/>" parses but has no Data; a
    // Data without SystemVariables stops before its PartsGood="99" is used; SystemVariables alone
    // reports UserVariables first and then JointDirChanges.
    const Case cases[] = {
        {"<Data><SystemVariables", {"Could not read file storage file correctly! Reseting persistent variables!"}},
        {"", {"Could not read file storage file correctly! Reseting persistent variables!"}},
        {"<Other/>", {"LogSingleton: line Data not found in variableStorage file!"}},
        {"<Data><UserVariables PartsGood=\"99\"/></Data>",
         {"LogSingleton: line SystemVariables not found in variableStorage file!"}},
        {"<Data>" + system + "</Data>",
         {"LogSingleton: line UserVariables not found in variableStorage file!",
          "LogSingleton: line JointDirChanges not found in variableStorage file!"}},
    };
    for (const Case& c : cases) {
        // Reseeds on every pass, because the last case does read its system counters as 1.
        ReadAll(20, 20, 20, 20, 20, 21, 22, std::vector<int>(9, 23));
        Store(c.content);
        LogCapture capture;
        Log()->ReadVariablesFromStorage();
        std::vector<std::string> errors;
        for (const CommonTest::CapturedLine& line : capture.Entries()) {
            if (line.isError) errors.push_back(line.message);
        }
        // Each case must produce exactly its listed errors, in that order, and no others.
        EXPECT_EQ(errors, c.errors) << c.content;
        // PartsGood stays 21 in every case, including the one whose file holds PartsGood="99".
        EXPECT_EQ(Log()->PartsGood, 21) << c.content;
        EXPECT_EQ(Log()->GetSystemVar(sysVarJ5), 23) << c.content;
        // Only the last case contains "SystemVariables " with a trailing space
        // ("<Data><SystemVariables" has none), and only there the counters become 1, so only there
        // is the check skipped.
        if (c.content.find("SystemVariables ") == std::string::npos) {
            EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 20) << c.content;
        }
    }
}

TEST_F(PersistentTest, WrittenCountersReadBackEqual) {
    ReadAll(100, 0, 50, 25, 3, 0, 0, kZeroJoints);
    // 2400 × 25 ms = 60000 ms, one minute: UpTimeComplete goes 100 → 101, and UpTimeLast, read as
    // 0, goes to 1 with it.
    for (int i = 0; i < 2400; ++i) Log()->IncreaseSystemVariables(sysVarUpTimeComplete, 25);
    Log()->IncreaseSystemVariables(sysVarProgramStarts, 1);
    Log()->IncreaseSystemVariables(sysVarJ9, 1);
    Log()->PartsGood = 12;
    Log()->PartsBad = 2;
    Log()->ForceWriteVariablesToStorage();

    const std::string written = ReadFile(StoragePath());
    // UpTimeLast is written as 1, the minute of this run, not the 0 it was read as.
    EXPECT_NE(written.find("<SystemVariables UpTimeComplete=\"101\" UpTimeLast=\"1\" UpTimeEnabled=\"50\" "
                           "UpTimeMotion=\"25\" ProgramStarts=\"4\"/>\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("J9=\"1\"/>\n"), std::string::npos);
    EXPECT_NE(written.find("PartsGood=\"12\" PartsBad=\"2\"/>\n"), std::string::npos);

    // Clears PartsGood so the 12 checked below can only come from the file.
    Log()->PartsGood = 0;
    Log()->ReadVariablesFromStorage();
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 101);
    EXPECT_EQ(Log()->GetSystemVar(sysVarProgramStarts), 4);
    EXPECT_EQ(Log()->GetSystemVar(sysVarJ9), 1);
    EXPECT_EQ(Log()->PartsGood, 12);
}

TEST_F(PersistentTest, WritesAtMostEvery300Seconds) {
    ReadAll(0, 0, 0, 0, 0, 0, 0, kZeroJoints);
    // A forced write also restarts the 300 s interval for the periodic write.
    Log()->ForceWriteVariablesToStorage();  // last write: now
    const std::string first = ReadFile(StoragePath());

    Log()->PartsGood = 1;
    // At 299 s the interval has not run out, so the periodic write does nothing and the file keeps
    // PartsGood 0.
    m_Clock->AdvanceMS(299 * 1000);
    Log()->WriteVariablesToStorage();
    EXPECT_EQ(ReadFile(StoragePath()), first);

    // The limit is reached at exactly 300 s: 299 + 1.
    m_Clock->AdvanceMS(1000);  // 300 s since the last write
    Log()->WriteVariablesToStorage();
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"1\""), std::string::npos);

    Log()->PartsGood = 2;
    // Only 10 s after the write at 300 s, so PartsGood 2 is not written yet.
    m_Clock->AdvanceMS(10 * 1000);
    Log()->WriteVariablesToStorage();
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"1\""), std::string::npos);
    Log()->ForceWriteVariablesToStorage();  // shutdown path: at once
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"2\""), std::string::npos);
}

TEST_F(PersistentTest, RewriteReplacesTheFileWholeAndNeverInPlace) {
    ReadAll(7, 0, 0, 0, 0, 0, 0, kZeroJoints);
    Log()->ForceWriteVariablesToStorage();
    const std::string before = ReadFile(StoragePath());

    // A reader that opened the old file still sees it whole after the rewrite:
    // the new content went to another file that was renamed into place.
    std::ifstream oldFile(StoragePath());
    Log()->PartsGood = 55;
    Log()->ForceWriteVariablesToStorage();
    std::stringstream oldContent;
    // Reads from the handle opened before the rewrite; if the file had been rewritten in place,
    // this would show the new or cut-off content.
    oldContent << oldFile.rdbuf();
    EXPECT_EQ(oldContent.str(), before);
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"55\""), std::string::npos);
    // The successful write leaves no file with the "_tmp" suffix behind.
    EXPECT_FALSE(std::filesystem::exists(StoragePath() + "_tmp"));
}

TEST_F(PersistentTest, FailedRewriteKeepsTheOldFileAndSaysSo) {
    ReadAll(7, 0, 0, 0, 0, 0, 0, kZeroJoints);
    Log()->ForceWriteVariablesToStorage();
    const std::string before = ReadFile(StoragePath());

    Log()->PartsGood = 66;
    // The refused write carries PartsGood 66, which must not reach the file.
    ExpectRefusedWriteKeeps(before);
    // Scans the whole directory, not only the storage name plus "_tmp", for any leftover temporary
    // file.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(StoragePath()).parent_path()))
        EXPECT_EQ(entry.path().string().find("_tmp"), std::string::npos) << entry.path();

    // Reading again gives the 7 from the kept file, so a refused write leaves a file that can
    // still be read.
    Log()->ReadVariablesFromStorage();
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 7);
}

// In the background (as the controller runs) the periodic write leaves the
// main loop at once and lands whole; the forced one (the exit) is on the disk
// when it returns; one the disk refuses keeps the old file and says so.
TEST_F(PersistentTest, BackgroundWritesLandWholeAndTheForcedOneBeforeItReturns) {
    ReadAll(7, 0, 0, 0, 0, 0, 0, kZeroJoints);
    // In background mode the periodic write returns to the caller before the file is written.
    Log()->SetVariableWritesInBackground(true);
    Log()->ForceWriteVariablesToStorage();
    // Checked without waiting: the forced write is on the disk when it returns, even in background
    // mode.
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"0\""), std::string::npos);

    Log()->PartsGood = 11;
    m_Clock->AdvanceMS(300 * 1000);
    Log()->WriteVariablesToStorage();
    // Without this wait the file could still hold PartsGood 0 when it is read.
    Log()->WaitForVariableWrites();
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"11\""), std::string::npos);

    const std::string before = ReadFile(StoragePath());
    Log()->PartsGood = 12;
    // A refused forced write in background mode also keeps the old file and logs the reason.
    ExpectRefusedWriteKeeps(before);

    Log()->PartsGood = 13;
    Log()->ForceWriteVariablesToStorage();
    EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"13\""), std::string::npos);
    // Switching back to writing in the caller before the check, and for later tests.
    Log()->SetVariableWritesInBackground(false);
    EXPECT_FALSE(std::filesystem::exists(StoragePath() + "_tmp"));
}

// A periodic write the disk refuses is tried again at the next pass, not an interval later, and
// said once; once one lands, the interval holds again.
TEST_F(PersistentTest, ARefusedWriteIsTriedAgainAtTheNextPass) {
    // Runs the whole scenario twice, once in each mode; ReadAll and the forced write reset the
    // state on each pass.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "in the caller");
        ReadAll(7, 0, 0, 0, 0, 0, 0, kZeroJoints);
        Log()->SetVariableWritesInBackground(background);
        Log()->ForceWriteVariablesToStorage();
        const std::string before = ReadFile(StoragePath());
        LogCapture capture;
        Log()->PartsGood = 21;
        // 300 s since the forced write, so the periodic write is due.
        m_Clock->AdvanceMS(300 * 1000);
        // Two refused passes, each under its own limit; the wait makes a background write finish
        // before the next pass starts.
        for (int pass = 0; pass < 2; ++pass) {
            TestSupport::FileSizeLimit limit;
            Log()->WriteVariablesToStorage();
            Log()->WaitForVariableWrites();
        }
        EXPECT_EQ(ReadFile(StoragePath()), before);
        // Both passes fail, but the failure is logged only once.
        EXPECT_EQ(capture.CountContaining("Could not write persistent variables"), 1);

        // No clock advance: the refused writes did not restart the interval, so this pass writes,
        // and it logs that writing works again.
        Log()->WriteVariablesToStorage();
        Log()->WaitForVariableWrites();
        EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"21\""), std::string::npos);
        EXPECT_TRUE(capture.Has("LogSingleton: persistent variables written to " + StoragePath() + " again", false));

        Log()->PartsGood = 22;
        // Right after the successful write the interval applies again, so PartsGood 22 is not
        // written and the file keeps 21.
        Log()->WriteVariablesToStorage();
        Log()->WaitForVariableWrites();
        EXPECT_NE(ReadFile(StoragePath()).find("PartsGood=\"21\""), std::string::npos);
        Log()->SetVariableWritesInBackground(false);
    }
}

TEST_F(PersistentTest, IncreaseSystemVariablesCountsMinutesAndEvents) {
    ReadAll(0, 0, 0, 0, 0, 0, 0, kZeroJoints);

    // 2400 x 25 ms is one minute, carried once, with nothing left over.
    for (SystemVar id : {sysVarUpTimeComplete, sysVarUpTimeEnabled, sysVarUpTimeMotion}) {
        // Each of the three time counters gets exactly one minute in 25 ms steps.
        for (int i = 0; i < 2400; ++i) Log()->IncreaseSystemVariables(id, 25);
    }
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 1);
    // UpTimeLast reaches 1 without being increased directly; it follows the minutes added to
    // UpTimeComplete.
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeLast), 1);
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeEnabled), 1);
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeMotion), 1);
    Log()->IncreaseSystemVariables(sysVarUpTimeComplete, 59999);
    // 59999 ms is one short of a minute, and the exact minute before left no remainder, so nothing
    // is carried; the next 1 ms completes the minute.
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 1);  // accumulators were empty
    Log()->IncreaseSystemVariables(sysVarUpTimeComplete, 1);
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeComplete), 2);

    Log()->IncreaseSystemVariables(12, 7);  // joint 3: one change, the amount is ignored
    EXPECT_EQ(Log()->GetSystemVar(sysVarJ3), 1);
    // Event counters add the given amount: 1 + 2 = 3.
    Log()->IncreaseSystemVariables(sysVarProgramStarts, 1);
    Log()->IncreaseSystemVariables(sysVarProgramStarts, 2);
    EXPECT_EQ(Log()->GetSystemVar(sysVarProgramStarts), 3);

    // One minute to each of these ids: only UpTimeLast changes (1 → 2), and no joint counter
    // moves.
    for (int id : {1, 5, 9, 19, -1}) Log()->IncreaseSystemVariables(id, 60000);
    EXPECT_EQ(Log()->GetSystemVar(sysVarUpTimeLast), 2);
    for (int j = 0; j < 9; ++j) {
        EXPECT_EQ(Log()->GetSystemVar(static_cast<SystemVar>(sysVarJ1 + j)), j == 2 ? 1 : 0);
    }
    // For these ids GetSystemVar answers -1.
    for (int id : {5, 9, 19, -1, 100}) EXPECT_EQ(Log()->GetSystemVar(static_cast<SystemVar>(id)), -1) << id;
}

TEST(PersistentFormat, HourString) {
    struct Case {
        int minutes;
        const char* expected;
    };
    const Case cases[] = {
        {0, "  0 days   00 h   00 min"},
        {95, "  0 days   01 h   35 min"},
        {1439, "  0 days   23 h   59 min"},
        {1440, "  1 days   00 h   00 min"},
        {1440 * 1000 + 61, "1000 days   01 h   01 min"},
    };
    // Days are padded to three characters and grow past that (1000); hours and minutes always have
    // two digits. 1440 × 1000 + 61 = 1000 days, 1 h, 1 min.
    for (const Case& c : cases) EXPECT_EQ(GetHourString(c.minutes), c.expected) << c.minutes;
}
