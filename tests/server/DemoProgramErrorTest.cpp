// The demonstration client blames the program's fit to the robot only for an error about its
// targets: a drive that died or an E-stop is told as what it is.

#include <gtest/gtest.h>

#include <string>

#include "korvella-demo/ProgramError.h"

namespace {

TEST(DemoProgramError, OnlyATargetTheRobotCannotTakeSaysTheProgramDoesNotFit) {
    const struct {
        const char* execError;
        bool doesNotFit;
    } cases[] = {
        {"EXECERROR 2 0 PathGen Error in command 2 (Nr. 3, line 5 of Demo.xml): Out of Reach", true},
        {"EXECERROR 1 0 PathGen Error in command 1 (Nr. 2, line 4 of Demo.xml): Joint Max: A2 150.0, allowed -170.0 to 100.0",
         true},
        {"EXECERROR 4 0 Hardware error DEAD drive 6 (node 6) not answering", false},
        {"EXECERROR 0 0 Brake active", false},
        {"EXECERROR 3 0 Unknown command 'Wiat' (Nr. 4, line 6) in program", false},
        {"EXECERROR 5 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.execError);
        const std::string verdict = DemoClient::ProgramErrorVerdict("Demo.xml", 4, c.execError);
        EXPECT_EQ(verdict.find("Demo.xml does not fit this 4-joint robot") != std::string::npos, c.doesNotFit) << verdict;
        EXPECT_EQ(verdict.rfind("Demo.xml ", 0), 0u) << verdict;
    }
}

}  // namespace
