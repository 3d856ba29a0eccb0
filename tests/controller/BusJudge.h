#pragma once
// The simulated bus's motion judge, read by the black-box fixtures at the end
// of a test: the bus counts every set-point its drives and modules took beyond
// the robot file's velocity, acceleration, jerk and software limits, and the
// cuts (E-stop, drive fault, dead node) after which it judged nothing until the
// next enable.
//
// By default the test fails on any count, naming the worst case, and on a cut
// the test did not declare; KORVELLA_JUDGE=record only records the verdict as
// the test's property "motion_judge" and prints a line when it counted
// something; KORVELLA_JUDGE=off does not ask.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace SimBusTest {

struct JudgeVerdict {
    bool read = false;
    std::string line;  // after "OK judge "
    unsigned long long setPoints = 0;
    unsigned long long counted = 0;  // velocity, acceleration, jerk and range together
    unsigned long long cuts = 0;
};

// The numbers of a judge line: "setpoints N velocity C [...] acceleration C [...] jerk C [...]
// range C [...] cuts C [...]".
inline JudgeVerdict ParseJudgeLine(const std::string& line) {
    JudgeVerdict v;
    v.line = line;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        if (!word.empty() && word[0] == '[') {
            // Skip the worst case's words up to its closing bracket.
            while (word.back() != ']' && in >> word) {
            }
            continue;
        }
        unsigned long long n = 0;
        if (!(in >> n)) break;
        if (word == "setpoints") {
            v.setPoints = n;
        } else if (word == "cuts") {
            v.cuts = n;
        } else {
            v.counted += n;
        }
    }
    v.read = true;
    return v;
}

// Fails by default; KORVELLA_JUDGE=record only records and prints, =off does not ask.
enum class JudgeMode { Print, Fail, Off };

inline JudgeMode JudgeModeFromEnvironment() {
    const char* value = std::getenv("KORVELLA_JUDGE");
    const std::string mode = value != nullptr ? value : "";
    if (mode == "record") return JudgeMode::Print;
    if (mode == "off") return JudgeMode::Off;
    return JudgeMode::Fail;
}

// Asks the bus program on the other end of `input` (its fault channel) for its verdict, which
// it answers into `output`; waits a few seconds at most. An unreadable answer reads as none.
inline JudgeVerdict AskJudge(int input, const std::string& output) {
    JudgeVerdict none;
    const std::size_t from = TestSupport::ReadFile(output).size();
    // A bus that ended meanwhile must not end the test with SIGPIPE.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const std::string ask = "judge\n";
    const bool sent = write(input, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size());
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!sent) return none;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = TestSupport::ReadFile(output);
        if (text.size() > from) {
            std::istringstream lines(text.substr(from));
            std::string line;
            while (std::getline(lines, line)) {
                if (line.rfind("ERROR no judge", 0) == 0) return none;
                // Only a whole line: the bus may be writing it.
                if (line.rfind("OK judge ", 0) == 0 && !lines.eof()) return ParseJudgeLine(line.substr(9));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return none;
}

// What the test makes of the verdict.
inline void ReportJudge(const JudgeVerdict& verdict, bool cutsDeclared, JudgeMode mode) {
    if (!verdict.read || verdict.setPoints == 0) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
    if (test != nullptr) ::testing::Test::RecordProperty("motion_judge", verdict.line);
    const bool undeclaredCut = verdict.cuts > 0 && !cutsDeclared;
    if (verdict.counted > 0 || undeclaredCut) std::printf("[  JUDGE   ] %s: %s\n", name.c_str(), verdict.line.c_str());
    if (mode != JudgeMode::Fail) return;
    EXPECT_EQ(verdict.counted, 0u) << "set-points beyond the robot file's limits (worst case of each kind): "
                                   << verdict.line;
    EXPECT_FALSE(undeclaredCut) << "the bus judged nothing after a cut the test does not provoke: " << verdict.line;
}

}  // namespace SimBusTest
