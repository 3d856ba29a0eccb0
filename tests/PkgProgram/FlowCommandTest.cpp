/*
 * Tests the program-flow commands If, Loop, Sub, Pause, Stop, Wait, Comment and System: how each
 * reads its XML, which number its Interpolate returns and how each writes itself back. Stepped
 * commands share the fixture's memory and robot state, and Attach gives them successors 10, 11 and
 * 12, so each return value shows the branch taken. A wait still running returns -1, and Stop
 * returns -2. Reading goes through CommandXml::Read, which can load quietly without the listing
 * line. Writing is checked through Written, which gives the exact XML text, and RoundTrip, which
 * reads that text back into a new command.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "PkgProgram/CommandComment.h"
#include "PkgProgram/CommandIf.h"
#include "PkgProgram/CommandLoop.h"
#include "PkgProgram/CommandPause.h"
#include "PkgProgram/CommandStop.h"
#include "PkgProgram/CommandSub.h"
#include "PkgProgram/CommandSystem.h"
#include "PkgProgram/CommandWait.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/ProgramMemory.h"
#include "PkgProgram/CommandXml.h"
#include "datatypes/RobotState.h"
#include "support/LogCapture.h"

namespace {

using CommandXml::Read;
using CommandXml::RoundTrip;

// Commands stepped against one memory and one set-point, with branch targets
// that tell the successors apart.
class FlowCommands : public ::testing::Test {
protected:
    // Attaches a command to the fixture memory and gives its three successors distinct numbers, so
    // a return of 10, 11 or 12 tells which successor was chosen.
    template <class C>
    void Attach(C& command) {
        command.memory = &memory;
        command.succ[0] = 10;
        command.succ[1] = 11;
        command.succ[2] = 12;
    }
    // Runs one interpreter cycle of cycleMs milliseconds against the fixture state, with the same
    // 100.0f passed on every step.
    int Step(Command& command, int cycleMs = 10) { return command.Interpolate(cycleMs, 100.0f, &state); }

    Programs::ProgramMemory memory;
    DataTypes::RobotState state;
};

// Every flow command is built with motionKind 2 and its own className. Pause, Stop and Wait refuse
// combining; the others allow it.
TEST(ProgramFlowCommands, ConstructorsSetClassNamesAndCombinability) {
    struct Case {
        std::unique_ptr<Command> command;
        const char* className;
        bool combinable;
    };
    Case cases[] = {
        {std::make_unique<CommandIf>(), "CommandIf", true},
        {std::make_unique<CommandLoop>(), "CommandLoop", true},
        {std::make_unique<CommandSub>(), "CommandSub", true},
        {std::make_unique<CommandPause>(), "CommandPause", false},
        {std::make_unique<CommandStop>(), "CommandStop", false},
        {std::make_unique<CommandWait>(), "CommandWait", false},
        {std::make_unique<CommandComment>(), "CommandComment", true},
        {std::make_unique<CommandSystem>(), "CommandSystem", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.command->className, c.className);
        EXPECT_EQ(c.command->motionKind, 2) << c.className;
        EXPECT_EQ(c.command->IsCombinable(), c.combinable) << c.className;
    }
    // CommandWait(ms) builds a time wait of that many milliseconds with nothing elapsed yet.
    CommandWait wait(250);
    EXPECT_EQ(wait.timeMs, 250);
    EXPECT_EQ(wait.elapsedMs, 0);
    EXPECT_EQ(wait.waitMode, CommandWait::WaitTime);
    EXPECT_FALSE(wait.IsCombinable());
}

// For a true condition the first step returns succ[1], entering the branch. The next step returns
// succ[0] and sets firstVisit again, and a false condition gives succ[2].
TEST_F(FlowCommands, IfEntersItsBranchOnceAndLeavesOnTheNextVisit) {
    CommandIf cmd;
    TestSupport::LogCapture log;
    Read(cmd, R"(<If Nr="4" Condition="din3 and counter &gt; 2"/>)");
    ASSERT_TRUE(cmd.valid);
    EXPECT_EQ(cmd.condition, "din3 and counter > 2");
    // The &gt; entity in the XML is read as ">", and the loaded condition is listed as a note.
    EXPECT_TRUE(log.HasNote("   Nr. 4: If Condition din3 and counter > 2"));
    Attach(cmd);
    memory.SetVariableSingle("counter", 3.0, true);

    // din3 reads digitalInputs[2], so inputs are numbered from 1; with counter = 3 both parts of
    // the condition hold.
    state.digitalInputs[2] = true;
    EXPECT_EQ(Step(cmd), 11);
    // The way out does not look at the condition again.
    cmd.condition = "((";
    EXPECT_EQ(Step(cmd), 10);
    EXPECT_TRUE(cmd.firstVisit);

    cmd.condition = "din3 and counter > 2";
    state.digitalInputs[2] = false;
    EXPECT_EQ(Step(cmd), 12);
    EXPECT_EQ(Step(cmd), 10);

    // A condition naming a variable missing from memory throws when it is evaluated on entry.
    cmd.condition = "missing > 1";
    EXPECT_THROW(Step(cmd), std::exception);

    // The If command's ToString lists the predecessor and all three successors.
    cmd.pre = 3;
    EXPECT_EQ(cmd.ToString(), "Command IF - Pre: 3 - Succ: 10 11 12");
}

// Without a Condition the If is invalid and an error is logged. The third argument of Read, true,
// loads quietly, so a valid If writes no listing line.
TEST_F(FlowCommands, IfReadingErrorsAndQuietLoad) {
    CommandIf cmd;
    TestSupport::LogCapture log;
    Read(cmd, R"(<If Nr="1"/>)");
    EXPECT_FALSE(cmd.valid);
    EXPECT_TRUE(log.HasError("Could not read CommandIf, incomplete arguments"));

    log.Clear();
    Read(cmd, R"(<If Nr="1" Condition="true"/>)", true);
    EXPECT_TRUE(cmd.valid);
    EXPECT_FALSE(log.HasStartingWith("   Nr. 1: If"));
}

// A counting loop needs a Times of 0 or more; a missing or non-numeric Times is reported as -1
// iterations. Mode is case-sensitive, and DIn mode needs a Condition.
TEST_F(FlowCommands, LoopReading) {
    struct Case {
        const char* xml;
        bool valid;
        const char* line;  // the listing line, or the error (an error also for a quiet load)
        bool isError;
    };
    const Case cases[] = {
        {R"(<Loop Nr="2" Mode="Count" Times="3"/>)", true, "   Nr. 2: Loop counting: 3 iterations", false},
        {R"(<Loop Nr="2" Mode="Count" Times="0"/>)", true, "   Nr. 2: Loop counting: 0 iterations", false},
        {R"(<Loop Nr="2" Mode="Count" Times="-1"/>)", false, "   Nr. 2: ERROR Loop counting: -1 iterations", true},
        {R"(<Loop Nr="2" Mode="Count"/>)", false, "   Nr. 2: ERROR Loop counting: -1 iterations", true},
        {R"(<Loop Nr="2" Mode="Count" Times="lots"/>)", false, "   Nr. 2: ERROR Loop counting: -1 iterations", true},
        {R"(<Loop Nr="2" Mode="DIn" Condition="din2"/>)", true, "   Nr. 2: Loop conditional: din2", false},
        {R"(<Loop Nr="2" Mode="DIn"/>)", false, "Could not read CommandLoop, incomplete arguments", true},
        {R"(<Loop Nr="2" Times="3"/>)", false, "Could not read CommandLoop, incomplete arguments", true},
        {R"(<Loop Nr="2" Mode="count" Times="3"/>)", false, "   Nr. 2: ERROR unknown loop mode: count", true},
    };
    for (const Case& c : cases) {
        CommandLoop cmd;
        TestSupport::LogCapture log;
        Read(cmd, c.xml, false);
        EXPECT_EQ(cmd.valid, c.valid) << c.xml;
        EXPECT_TRUE(log.Has(c.line, c.isError)) << c.xml;
        // A quiet load (the default one) lists nothing, but still says what it refused.
        CommandLoop quiet;
        log.Clear();
        Read(quiet, c.xml, true);
        // A quiet load writes only error lines, so the line must be found exactly when it is an
        // error.
        EXPECT_EQ(log.Has(c.line, c.isError), c.isError) << c.xml;
    }
}

// With Times = 3, the first three steps return succ[1] into the body and the fourth returns
// succ[0] and resets counter to 0. The second round therefore repeats the same 11, 11, 11, 10
// sequence.
TEST_F(FlowCommands, CountingLoopRunsItsBodyExactlyTimesAndStartsAfresh) {
    CommandLoop cmd;
    Read(cmd, R"(<Loop Nr="1" Mode="Count" Times="3"/>)", true);
    Attach(cmd);
    for (int round = 0; round < 2; ++round) {
        std::vector<int> results;
        for (int i = 0; i < 4; ++i) results.push_back(Step(cmd));
        EXPECT_EQ(results, (std::vector<int>{11, 11, 11, 10})) << "round " << round;
        EXPECT_EQ(cmd.counter, 0);
    }
    // A run that starts anew re-arms the loop even when left inside its body.
    EXPECT_EQ(Step(cmd), 11);
    // Init resets the loop while it is inside its body, so the next step counts 1 again rather
    // than 2.
    cmd.Init();
    EXPECT_EQ(Step(cmd), 11);
    EXPECT_EQ(cmd.counter, 1);

    CommandLoop none;
    Read(none, R"(<Loop Nr="1" Mode="Count" Times="0"/>)", true);
    Attach(none);
    // Times = 0 leaves on the first step without entering the body.
    EXPECT_EQ(Step(none), 10);
    EXPECT_EQ(none.ToString(), "Command Loop counting to 0 - Pre: -42 - Succ: 10 11 12");
}

// The DIn condition ends the loop. While digitalInputs[1] (din2) is false, each pass returns
// succ[1] and counter grows. Once it is true, the loop returns succ[0] and resets counter and
// firstVisit.
TEST_F(FlowCommands, ConditionalLoopTestsBeforeEveryPass) {
    CommandLoop cmd;
    Read(cmd, R"(<Loop Nr="1" Mode="DIn" Condition="din2"/>)", true);
    Attach(cmd);
    EXPECT_EQ(Step(cmd), 11);
    EXPECT_EQ(Step(cmd), 11);
    EXPECT_EQ(cmd.counter, 2);
    state.digitalInputs[1] = true;
    EXPECT_EQ(Step(cmd), 10);
    EXPECT_EQ(cmd.counter, 0);
    EXPECT_TRUE(cmd.firstVisit);
    // Set on entry: the body never runs.
    EXPECT_EQ(Step(cmd), 10);
    EXPECT_EQ(cmd.ToString(), "Command Loop condition din2 - Pre: -42 - Succ: 10 11 12");

    // A loop that has run for months keeps counting without overflow.
    state.digitalInputs[1] = false;
    cmd.firstVisit = false;
    // From INT_MAX - 1, two more passes leave counter at INT_MAX: the count stops there instead of
    // wrapping to a negative value.
    cmd.counter = INT_MAX - 1;
    EXPECT_EQ(Step(cmd), 11);
    EXPECT_EQ(Step(cmd), 11);
    EXPECT_EQ(cmd.counter, INT_MAX);
}

// The backslash in File is stored as a slash. Stepping returns -11 for sub-program 1 and -12 for
// sub-program 2 and logs a note naming the call.
TEST_F(FlowCommands, SubReadsItsFileAndCallsTheLoadedProgram) {
    CommandSub cmd;
    TestSupport::LogCapture log;
    Read(cmd, R"(<Sub Nr="5" File="sub\a.xml"/>)");
    ASSERT_TRUE(cmd.valid);
    EXPECT_EQ(cmd.fileName, "sub/a.xml");
    EXPECT_TRUE(log.HasNote("   Nr. 5: Sub file sub/a.xml"));
    EXPECT_EQ(cmd.ToString(), "Command Sub sub/a.xml - Pre: -42 - Succ: -2 -2 -2");

    cmd.subProgramNumber = 1;
    EXPECT_EQ(Step(cmd), -11);
    EXPECT_TRUE(log.HasNote("Subprog nr 1: sub/a.xml"));
    cmd.subProgramNumber = 2;
    EXPECT_EQ(Step(cmd), -12);
    // Not linked by the loader: an error instead of staying on the command for ever.
    cmd.subProgramNumber = 0;
    EXPECT_THROW(Step(cmd), std::runtime_error);

    log.Clear();
    CommandSub missing;
    Read(missing, R"(<Sub Nr="5"/>)");
    EXPECT_FALSE(missing.valid);
    EXPECT_TRUE(log.HasError("Could not read CommandSub, incomplete arguments"));
}

// Refused: any ".." component, whether the separator is / or \, and absolute paths. Accepted:
// names that only begin with two dots, such as "..a.xml" or a directory "..b".
TEST_F(FlowCommands, SubFileMustStayInTheProgramDirectory) {
    const char* refused[] = {"../secret.xml", "sub/../../x.xml", "..\\x.xml", "/etc/passwd", "a/.."};
    for (const char* file : refused) {
        CommandSub cmd;
        TestSupport::LogCapture log;
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* element = doc.NewElement("Sub");
        element->SetAttribute("File", file);
        cmd.ReadXML(element, true);
        EXPECT_FALSE(cmd.valid) << file;
        EXPECT_TRUE(log.HasError("Error: could not read Sub command...")) << file;
    }
    const char* accepted[] = {"a.xml", "sub/a.xml", "..a.xml", "sub/..b/c.xml"};
    for (const char* file : accepted) {
        CommandSub cmd;
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* element = doc.NewElement("Sub");
        element->SetAttribute("File", file);
        cmd.ReadXML(element, true);
        EXPECT_TRUE(cmd.valid) << file;
    }
}

// Pause acts only while a replay is running. It then ends the replay, sets the run state to paused
// and records PROGRAM as the stop reason, and it returns succ[0] in both cases. Stop sets the
// interpreter idle, sets currentCommand to -1 and returns -2, even when the interpreter is already
// idle.
TEST_F(FlowCommands, PauseAndStopActOnTheInterpreter) {
    IPO ipo(IPO::IpoTypeMain);
    ipo.SetMemory(&memory);

    CommandPause pause;
    Attach(pause);
    pause.ipo = &ipo;
    // Not running: nothing to pause.
    EXPECT_EQ(Step(pause), 10);
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateIdle);

    ipo.currentCommand = 3;
    ipo.SetReplayRunning(true);
    EXPECT_EQ(Step(pause), 10);
    EXPECT_FALSE(ipo.IsReplayRunning());
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStatePaused);
    EXPECT_EQ(ipo.lastStopReason, IPO::PROGRAM);

    CommandStop stop;
    Attach(stop);
    stop.ipo = &ipo;
    EXPECT_EQ(Step(stop), -2);
    EXPECT_EQ(ipo.GetRunState(), IPO::RunStateIdle);
    EXPECT_EQ(ipo.currentCommand, -1);
    // Already idle: ends all the same.
    EXPECT_EQ(Step(stop), -2);

    // Commands not attached to an interpreter still step.
    CommandPause loosePause;
    CommandStop looseStop;
    EXPECT_EQ(Step(loosePause), -2);
    EXPECT_EQ(Step(looseStop), -2);

    TestSupport::LogCapture log;
    Read(pause, R"(<Pause Nr="8"/>)");
    Read(stop, R"(<Stop Nr="9"/>)");
    EXPECT_TRUE(pause.valid && stop.valid);
    EXPECT_TRUE(log.HasNote("   Nr. 8: Pause"));
    EXPECT_TRUE(log.HasNote("   Nr. 9: Stop"));
    // CommandStop's ToString has the same "VCmd" form as the base command.
    EXPECT_EQ(stop.ToString(), "VCmd CommandStop: 10 11 12");
}

// Seconds = 0.5 becomes 500 ms. With 10 ms cycles the wait returns -1 on fifty calls and succ[0]
// on the fifty-first. It then resets elapsedMs, so a second round behaves the same.
TEST_F(FlowCommands, TimeWaitCountsCycles) {
    CommandWait cmd;
    TestSupport::LogCapture log;
    Read(cmd, R"(<Wait Nr="3" Type="Time" Seconds="0.5"/>)");
    ASSERT_TRUE(cmd.valid);
    EXPECT_EQ(cmd.timeMs, 500);
    EXPECT_TRUE(log.HasNote("   Nr. 3: Wait 500 ms"));
    Attach(cmd);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 50; ++i) ASSERT_EQ(Step(cmd), -1) << "call " << i;
        EXPECT_EQ(Step(cmd), 10);
        EXPECT_EQ(cmd.elapsedMs, 0);
    }

    // A 0 ms wait ends on its first step, while a 10 ms wait returns -1 once before ending.
    CommandWait zero(0);
    Attach(zero);
    EXPECT_EQ(Step(zero), 10);
    CommandWait oneCycle(10);
    Attach(oneCycle);
    EXPECT_EQ(Step(oneCycle), -1);
    EXPECT_EQ(Step(oneCycle), 10);

    // A wait that never ends still counts without overflow.
    CommandWait longest(INT_MAX);
    Attach(longest);
    longest.firstVisit = false;
    longest.elapsedMs = INT_MAX - 5;
    EXPECT_EQ(Step(longest), -1);
    EXPECT_EQ(longest.elapsedMs, INT_MAX);
}

// Seconds is converted to whole milliseconds (1.234 gives 1234), and a missing Seconds gives 0.
// Text that is not a number, infinity, a negative value or one too large is refused. Type is
// case-sensitive, and a Conditional wait needs a Condition.
TEST_F(FlowCommands, WaitReading) {
    struct Case {
        const char* xml;
        bool valid;
        int timeMs;
        const char* error;
    };
    const Case cases[] = {
        {R"(<Wait Type="Time" Seconds="2"/>)", true, 2000, nullptr},
        {R"(<Wait Type="Time" Seconds="0.25"/>)", true, 250, nullptr},
        {R"(<Wait Type="Time" Seconds="1.234"/>)", true, 1234, nullptr},
        {R"(<Wait Type="Time"/>)", true, 0, nullptr},
        // A time that is not a number is refused, not waited as 0 s.
        {R"(<Wait Type="Time" Seconds="soon"/>)", false, 0, "ERROR - IPO: Could not read wait command"},
        {R"(<Wait Type="Time" Seconds="inf"/>)", false, 0, "ERROR - IPO: Could not read wait command"},
        // A negative time is a typing error, not a wait that ends at once.
        {R"(<Wait Type="Time" Seconds="-3"/>)", false, 0, "ERROR - IPO: Could not read wait command"},
        {R"(<Wait Type="Time" Seconds="1e10"/>)", false, 0, "ERROR - IPO: Could not read wait command"},
        {R"(<Wait Type="Time" Seconds="3000000"/>)", false, 0, "ERROR - IPO: Could not read wait command"},
        {R"(<Wait Type="Conditional"/>)", false, 0, "Could not read CommandWait, incomplete arguments"},
        {R"(<Wait Type="time" Seconds="2"/>)", false, 0, "Could not read CommandWait, incomplete arguments"},
        {R"(<Wait Seconds="2"/>)", false, 0, "Could not read CommandWait, incomplete arguments"},
    };
    for (const Case& c : cases) {
        CommandWait cmd;
        TestSupport::LogCapture log;
        Read(cmd, c.xml, true);
        EXPECT_EQ(cmd.valid, c.valid) << c.xml;
        if (c.valid) {
            EXPECT_EQ(cmd.timeMs, c.timeMs) << c.xml;
        }
        if (c.error != nullptr) {
            EXPECT_TRUE(log.HasError(c.error)) << c.xml;
        }
    }
}

// gsig5 reads globalSignals[4]. While it is false, elapsedMs adds up the cycle times (4 + 4 = 8);
// once it holds, the wait returns succ[0] and elapsedMs goes back to 0.
TEST_F(FlowCommands, ConditionalWaitEndsWhenTheConditionHolds) {
    CommandWait cmd;
    TestSupport::LogCapture log;
    Read(cmd, R"(<Wait Nr="6" Type="Conditional" Condition="gsig5"/>)");
    ASSERT_TRUE(cmd.valid);
    EXPECT_EQ(cmd.waitMode, CommandWait::WaitConditional);
    EXPECT_TRUE(log.HasNote("   Nr. 6: Wait conditional: gsig5"));
    Attach(cmd);
    EXPECT_EQ(Step(cmd, 4), -1);
    EXPECT_EQ(Step(cmd, 4), -1);
    EXPECT_EQ(cmd.elapsedMs, 8);
    state.globalSignals[4] = true;
    EXPECT_EQ(Step(cmd, 4), 10);
    EXPECT_EQ(cmd.elapsedMs, 0);
    EXPECT_EQ(cmd.ToString(), "VCmd CommandWait: 10 11 12");
}

// A comment steps straight to succ[0]. Without Descr it still loads as valid, though an error is
// logged and the listing line has no text.
TEST_F(FlowCommands, CommentAndSystem) {
    CommandComment comment;
    TestSupport::LogCapture log;
    Read(comment, R"(<Comment Nr="2" Descr="pick the part"/>)");
    EXPECT_TRUE(comment.valid);
    EXPECT_TRUE(log.HasNote("   Nr. 2: Comment pick the part"));
    Attach(comment);
    EXPECT_EQ(Step(comment), 10);

    // Without text the comment still loads.
    CommandComment empty;
    Read(empty, R"(<Comment Nr="3"/>)");
    EXPECT_TRUE(empty.valid);
    EXPECT_TRUE(log.HasError("Could not read CommandComment, incomplete arguments"));
    EXPECT_TRUE(log.HasNote("  Nr. 3: Comment"));

    // System loads from an element with only Nr, steps to succ[0] and logs a "System" note.
    CommandSystem system;
    Read(system, R"(<System Nr="1"/>)");
    EXPECT_TRUE(system.valid);
    Attach(system);
    log.Clear();
    EXPECT_EQ(Step(system), 10);
    EXPECT_TRUE(log.HasNote("System"));
    EXPECT_EQ(system.ToString(), "CommandSystem - Pre: -42 - Succ: 10 11 12");
}

// Written gives the exact line, with <, > and & escaped and an empty Descr always written.
// RoundTrip reads it back into a new command whose fields must match.
TEST_F(FlowCommands, WrittenFlowCommandsLoadBackEqual) {
    CommandIf ifCmd;
    // A condition that loads (a stray "&" is skipped when it is read) and needs every escape.
    ifCmd.condition = "(counter < 5 and din1) or p1.x >= 2 &";
    EXPECT_EQ(CommandXml::Written(ifCmd, 4),
              "<If Nr=\"4\" Condition=\"(counter &lt; 5 and din1) or p1.x &gt;= 2 &amp;\" Descr=\"\" />\n");
    EXPECT_EQ(RoundTrip(ifCmd)->condition, ifCmd.condition);

    CommandLoop counting;
    counting.times = 12;
    EXPECT_EQ(CommandXml::Written(counting, 2), "<Loop Nr=\"2\" Mode=\"Count\" Times=\"12\" Descr=\"\" />\n");
    auto countingBack = RoundTrip(counting);
    EXPECT_EQ(countingBack->loopMode, CommandLoop::LoopCounting);
    EXPECT_EQ(countingBack->times, 12);

    CommandLoop conditional;
    conditional.loopMode = CommandLoop::LoopConditional;
    conditional.condition = "!din2 and n < 3";
    auto conditionalBack = RoundTrip(conditional);
    EXPECT_EQ(conditionalBack->loopMode, CommandLoop::LoopConditional);
    EXPECT_EQ(conditionalBack->condition, conditional.condition);

    CommandSub sub;
    sub.fileName = "subs/a&b.xml";
    EXPECT_EQ(CommandXml::Written(sub, 1), "<Sub Nr=\"1\" File=\"subs/a&amp;b.xml\" Descr=\"\" />\n");
    EXPECT_EQ(RoundTrip(sub)->fileName, sub.fileName);

    CommandPause pause;
    EXPECT_EQ(CommandXml::Written(pause, 3), "<Pause Nr=\"3\" Descr=\"\" />\n");
    RoundTrip(pause);
    CommandStop stop;
    EXPECT_EQ(CommandXml::Written(stop, 3), "<Stop Nr=\"3\" Descr=\"\" />\n");
    RoundTrip(stop);
    CommandSystem system;
    EXPECT_EQ(CommandXml::Written(system, 3), "<System Nr=\"3\" Descr=\"\" />\n");
    RoundTrip(system);

    CommandComment comment;
    // Quotes, angle brackets, an ampersand, a newline and a tab in a description all survive the
    // round trip.
    comment.description = "say \"hi\" <now> & then\nnext line\ttab";
    EXPECT_EQ(RoundTrip(comment)->description, comment.description);

    CommandWait conditionalWait;
    conditionalWait.waitMode = CommandWait::WaitConditional;
    conditionalWait.condition = "mb_num_w1 > 0";
    auto waitBack = RoundTrip(conditionalWait);
    EXPECT_EQ(waitBack->waitMode, CommandWait::WaitConditional);
    EXPECT_EQ(waitBack->condition, conditionalWait.condition);
}

// Whole seconds are written without decimals and others with three, as 1500 ms gives "1.500".
// Every millisecond from 0 to 5000, plus several large values up to near INT_MAX, must read back
// exactly.
TEST_F(FlowCommands, WrittenTimeWaitsLoadBackToTheSameMilliseconds) {
    EXPECT_EQ(CommandXml::Written(*std::make_unique<CommandWait>(2000), 5),
              "<Wait Nr=\"5\" Type=\"Time\" Seconds=\"2\" Descr=\"\" />\n");
    EXPECT_EQ(CommandXml::Written(*std::make_unique<CommandWait>(1500), 5),
              "<Wait Nr=\"5\" Type=\"Time\" Seconds=\"1.500\" Descr=\"\" />\n");
    std::vector<int> times;
    for (int ms = 0; ms <= 5000; ++ms) times.push_back(ms);
    for (int ms : {65535, 86400000, 123456789, 2147483000}) times.push_back(ms);
    // All lines go into one file, as the program writer does it.
    // Named by the process: another test run on the machine writes its own.
    const std::string path = testing::TempDir() + "korvella-waits-" + std::to_string(getpid()) + ".xml";
    {
        std::ofstream out(path, std::ios::trunc);
        // Each wait writes one line to the shared stream, using its own milliseconds as Nr.
        for (int ms : times) CommandWait(ms).WriteXML(&out, ms);
    }
    std::istringstream lines(TestSupport::ReadFile(path));
    // The file is removed right after it is read, so the temp directory is left as it was.
    std::remove(path.c_str());
    std::string line;
    // The lines are read back in order, so line k belongs to times[k].
    for (int ms : times) {
        ASSERT_TRUE(std::getline(lines, line)) << ms;
        CommandWait back;
        Read(back, line, true);
        ASSERT_TRUE(back.valid) << line;
        ASSERT_EQ(back.waitMode, CommandWait::WaitTime) << line;
        ASSERT_EQ(back.timeMs, ms) << line;
    }
}

}  // namespace
