// "CMD LoadProgram" over loopback: a program file whose command is refused
// tells the client which command, where, and why.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/LogSingleton.h"
#include "server/RemoteTestSupport.h"
#include "support/TestSupport.h"

namespace {

// Starts a robot master and its server for each test, then writes program files under the log
// root's Data/Programs directory and loads each over loopback with "CMD LoadProgram". Each load
// must bring both the acknowledgement and an EXECERROR naming the refused command, its Nr, its
// line and the reason. The same text must reach the log, and no program may stay loaded.
class RemoteLoad : public RemoteTest::Remote {
protected:
    void SetUp() override {
        InitRobot(rm);
        StartServer(&rm);
    }
    void WriteProgram(const std::string& name, const std::string& commands) {
        TestSupport::WriteFile(LogSingleton::instance()->get_rootPath() + "Data/Programs/" + name,
                               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n" + commands + "</Program>\n");
    }

    RobotMaster rm;
};

TEST_F(RemoteLoad, ARefusedCommandNamesItselfAndItsReason) {
    const char* const comment = "<Comment Nr=\"1\" Descr=\"c\"/>\n";
    struct Case {
        const char* file;
        std::string commands;
        std::string error;  // as the client receives it
    };
    // The first EXECERROR field is 1 where the refused command follows the comment and 0 where it
    // comes first.
    const Case cases[] = {
        {"Times.xml", "<Loop Nr=\"1\" Mode=\"Count\" Times=\"4294967296\"/>\n" + std::string(comment) + "<EndLoop/>\n",
         "EXECERROR 0 0 Invalid command 'Loop' (Nr. 1, line 3) in program: Times=\"4294967296\" is out of range"},
        // A number typed with a letter in it never runs as its first digits, or as 0.
        {"LetterO.xml",
         std::string(comment) + "<Joint Nr=\"2\" velPercent=\"40\" AbortCondition=\"false\" a1=\"10\" a2=\"2O\" "
                                "a3=\"6O\"/>\n",
         "EXECERROR 1 0 Invalid command 'Joint' (Nr. 2, line 4) in program: a2=\"2O\" is not a number"},
        {"Digits.xml",
         "<Linear Nr=\"1\" vel=\"50\" AbortCondition=\"false\" x=\"300\" y=\"6OO\" z=\"400\"/>\n",
         "EXECERROR 0 0 Invalid command 'Linear' (Nr. 1, line 3) in program: y=\"6OO\" is not a number"},
        {"Word.xml", "<Linear Nr=\"1\" vel=\"50\" AbortCondition=\"false\" x=\"abc\" y=\"0\" z=\"400\"/>\n",
         "EXECERROR 0 0 Invalid command 'Linear' (Nr. 1, line 3) in program: x=\"abc\" is not a number"},
        {"Case.xml", "<Linear Nr=\"1\" vel=\"50\" AbortCondition=\"false\" X=\"620\" y=\"0\" z=\"400\"/>\n",
         "EXECERROR 0 0 Invalid command 'Linear' (Nr. 1, line 3) in program: attribute X=\"620\" is not known, the "
         "attribute is \"x\""},
        {"Velocity.xml",
         std::string(comment) +
             "<Joint Nr=\"2\" velPercent=\"0\" acc=\"50\" smooth=\"0\" AbortCondition=\"\" a1=\"10\" a2=\"0\"/>\n",
         "EXECERROR 1 0 Invalid command 'Joint' (Nr. 2, line 4) in program: invalid velocity velPercent=\"0\", it "
         "must be above 0"},
    };
    // Pre-incremented, so the first frame is 11, and each acknowledgement is checked against the
    // counter that frame carried.
    int counter = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteProgram(c.file, c.commands);
        // Clearing the log per case keeps an earlier case's message from satisfying this case's
        // HasError.
        log.Clear();
        ASSERT_TRUE(active->SendFrame(++counter, std::string("CMD LoadProgram ") + c.file));
        // The load runs on the interpreter's loader thread: its error may come before
        // the acknowledgement or after it.
        std::string ack, error;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Stops once both frames have arrived or after 20 s; each Next waits at most 1 s, and
        // frames of other kinds are skipped.
        while ((ack.empty() || error.empty()) && std::chrono::steady_clock::now() < end) {
            const ServerTest::Frame frame = active->Next(std::chrono::seconds(1));
            // rfind at position 0 is a prefix test.
            if (frame.body.rfind("CMDACK", 0) == 0) ack = frame.body;
            if (frame.body.rfind("EXECERROR", 0) == 0) error = frame.body;
        }
        EXPECT_EQ(ack, "CMDACK " + std::to_string(counter));
        EXPECT_EQ(error, c.error);
        // The log carries the error from "Invalid" on, without its "EXECERROR 0 0 " fields, e.g.
        // "Could not parse program Times.xml: Invalid command 'Loop' ...".
        const std::string text = c.error.substr(c.error.find("Invalid"));
        EXPECT_TRUE(log.HasError(std::string("Could not parse program ") + c.file + ": " + text));
        EXPECT_FALSE(rm.ipoMain.IsProgramLoaded());
    }
}

}  // namespace
