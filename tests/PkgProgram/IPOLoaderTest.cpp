/*
 * Tests how IPO loads program files, using the IPOTest::Interpreter fixture. Programs are written
 * under a scratch root and loaded synchronously or in the background. Results are checked through
 * Graph, which lists each command's class and its succ[0], succ[1] and succ[2]. They are also
 * checked through the captured log and through the events Events::Take collects. A refused load
 * must report one error event matching the log, and must keep the program loaded before, graph
 * included. Further tests cover sub programs, header checks against the robot, nesting depth and
 * write-then-read round trips. Others check readers answering from a published outline while
 * another thread holds the program list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "PkgProgram/IPOTestSupport.h"
#include "common/LogSingleton.h"
#include "common/SoftwareVersion.h"
#include "support/LogCapture.h"

namespace {

using IPOTest::Events;
using IPOTest::Interpreter;
using IPOTest::WriteProgram;

// A one-line Comment element used as filler. Repeated, it gives bodies of any length with a known
// command count.
const char* const Cmt = "<Comment Nr=\"1\" Descr=\"c\"/>\n";

// Each test gets its own scratch root, interpreter and log capture, so files, loaded programs and
// log lines never carry over between tests.
class ProgramLoader : public ::testing::Test {
protected:
    TestSupport::ScratchRoot root;
    Interpreter in;
    TestSupport::LogCapture log;
};

TEST_F(ProgramLoader, LinksIfElseBranchesBackToTheIf) {
    // Commands are numbered from 0: the If, two true-branch comments, the else comment, then the
    // comment after EndIf. Else and EndIf add no command of their own, so Graph has five entries.
    WriteProgram(root, "ifelse.xml",
                 "<If Nr=\"1\" Condition=\"din1\"/>\n" + std::string(Cmt) + Cmt + "<Else/>\n" + Cmt +
                     "<EndIf/>\n" + Cmt);
    ASSERT_TRUE(in.Load("ifelse.xml"));
    // If.succ[1] = first true command, the second true command returns to the If,
    // If.succ[2] = the else command, which returns to it, If.succ[0] = the last command.
    EXPECT_EQ(in.Graph(), (std::vector<std::string>{"CommandIf 4 1 3", "CommandComment 2 -2 -2",
                                                    "CommandComment 0 -2 -2", "CommandComment 0 -2 -2",
                                                    "CommandComment -2 -2 -2"}));
    EXPECT_EQ(log.Count("          Else"), 0) << "a quiet load lists nothing";
}

TEST_F(ProgramLoader, LinksLoopsAndNestedStructures) {
    // For a loop, succ[0] is the command after EndLoop and succ[1] the first command of its body,
    // and the body's last command points back to the loop. An empty body makes succ[1] the loop's
    // own index, so in the first case the loop reads "1 0". A command with nothing after it keeps
    // -2, as the loop does when it ends the program.
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> graph;
    } cases[] = {
        {"empty loop body returns to the loop",
         std::string("<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>\n<EndLoop/>\n") + Cmt,
         {"CommandLoop 1 0 -2", "CommandComment -2 -2 -2"}},
        {"loop body after a first command",
         std::string(Cmt) + "<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>\n" + Cmt + Cmt + "<EndLoop/>\n" + Cmt,
         {"CommandComment 1 -2 -2", "CommandLoop 4 2 -2", "CommandComment 3 -2 -2", "CommandComment 1 -2 -2",
          "CommandComment -2 -2 -2"}},
        {"if without else inside a loop, nothing after either",
         std::string("<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>\n<If Nr=\"2\" Condition=\"din1\"/>\n") + Cmt +
             "<EndIf/>\n<EndLoop/>\n",
         {"CommandLoop -2 1 -2", "CommandIf 0 2 1", "CommandComment 1 -2 -2"}},
        {"empty true branch with an else",
         std::string("<If Nr=\"1\" Condition=\"din1\"/>\n<Else/>\n") + Cmt + "<EndIf/>\n" + Cmt,
         {"CommandIf 2 0 1", "CommandComment 0 -2 -2", "CommandComment -2 -2 -2"}},
        {"loop nested in a loop at the end of its body",
         std::string("<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>\n") + Cmt +
             "<Loop Nr=\"2\" Mode=\"Count\" Times=\"2\"/>\n" + Cmt + "<EndLoop/>\n<EndLoop/>\n",
         {"CommandLoop -2 1 -2", "CommandComment 2 -2 -2", "CommandLoop 0 3 -2", "CommandComment 2 -2 -2"}},
    };
    // An If without Else has succ[2] equal to its own index, and an empty true branch has succ[1]
    // equal to it. In the nested case, If 1 reads "0 2 1" because after EndIf comes EndLoop, which
    // returns to loop 0. DeleteAll before each load keeps the cases from mixing.
    for (const auto& c : cases) {
        WriteProgram(root, "graph.xml", c.body);
        in.ipo.DeleteAll();
        ASSERT_TRUE(in.Load("graph.xml")) << c.name;
        EXPECT_EQ(in.Graph(), c.graph) << c.name;
    }
}

TEST_F(ProgramLoader, RefusesBadFilesAndKeepsTheLoadedProgram) {
    WriteProgram(root, "good.xml", Cmt);
    ASSERT_TRUE(in.Load("good.xml"));
    const struct {
        std::string body;
        std::string text;
    } cases[] = {
        {"<Move Nr=\"1\"/>\n", "Unknown command 'Move' (Nr. 1, line 3) in program"},
        // A known command that its reader refuses: its own reason, and where it stands.
        {"<Wait Nr=\"1\" Type=\"Sometimes\"/>\n",
         "Invalid command 'Wait' (Nr. 1, line 3) in program: unknown wait type Type=\"Sometimes\""},
        {std::string(Cmt) + "<Joint Nr=\"2\" velPercent=\"0\" acc=\"50\" smooth=\"0\" AbortCondition=\"\" a1=\"10\"/>\n",
         "Invalid command 'Joint' (Nr. 2, line 4) in program: invalid velocity velPercent=\"0\", it must be above 0"},
        {"<Joint Nr=\"1\" acc=\"50\" AbortCondition=\"\" a1=\"10\"/>\n",
         "Invalid command 'Joint' (Nr. 1, line 3) in program: invalid velocity Could not find attribute 'velPercent', "
         "it must be above 0"},
        {"<Linear Nr=\"1\" vel=\"-5\" AbortCondition=\"\" x=\"300\"/>\n",
         "Invalid command 'Linear' (Nr. 1, line 3) in program: invalid velocity vel=\"-5\", it must be above 0"},
        {"<Linear Nr=\"1\" vel=\"50\" x=\"300\"/>\n",
         "Invalid command 'Linear' (Nr. 1, line 3) in program: Could not find attribute 'AbortCondition'"},
        // A target that is there but no number must not send the arm to 0.
        {"<Joint Nr=\"1\" velPercent=\"50\" acc=\"50\" smooth=\"0\" AbortCondition=\"\" a1=\"10\" "
         "a2=\"forty-five\"/>\n",
         "Invalid command 'Joint' (Nr. 1, line 3) in program: a2=\"forty-five\" is not a number"},
        {"<Joint Nr=\"1\" velPercent=\"50\" acc=\"50\" smooth=\"0\" AbortCondition=\"\" a1=\"10\" e1=\"nan\"/>\n",
         "Invalid command 'Joint' (Nr. 1, line 3) in program: e1=\"nan\" is not a number"},
        {"<Relative Nr=\"1\" MoType=\"Joint\" velPercent=\"50\" AbortCondition=\"\" a3=\"ten\"/>\n",
         "Invalid command 'Relative' (Nr. 1, line 3) in program: a3=\"ten\" is not a number"},
        {"<Relative Nr=\"1\" MoType=\"CartBase\" vel=\"50\" AbortCondition=\"\" x=\"5\" z=\"up\"/>\n",
         "Invalid command 'Relative' (Nr. 1, line 3) in program: z=\"up\" is not a number"},
        {"<Output Nr=\"1\" Channel=\"DOut999\" State=\"True\"/>\n",
         "Invalid command 'Output' (Nr. 1, line 3) in program: Channel=\"DOut999\": channel 999 out of range in DIO "
         "command (1..64)"},
        {"<Loop Nr=\"1\" Mode=\"Count\" Times=\"-1\"/>\n" + std::string(Cmt) + "<EndLoop/>\n",
         "Invalid command 'Loop' (Nr. 1, line 3) in program: Times=\"-1\" is below 0"},
        {"<If Nr=\"x\"/>\n<EndIf/>\n",
         "Invalid command 'If' (line 3) in program: Nr=\"x\" is not a whole number"},
        {"<EndLoop/>\n", "EndLoop without Loop!"},
        {"<Else/>\n", "Else without If!"},
        {"<EndIf/>\n", "EndIf without If!"},
        {"<MatrixEnd/>\n", "MatrixEnd without Matrix!"},
        {"<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>\n" + std::string(Cmt), "Nr of Loop and EndLoop do not fit!"},
        {"<If Nr=\"1\" Condition=\"din1\"/>\n" + std::string(Cmt), "Nr of If and EndIf do not fit!"},
        {"<If Nr=\"1\" Condition=\"din1\"/>\n<Else/>\n<Else/>\n<EndIf/>\n", "Second Else in one If!"},
        {"<Loop Nr=\"1\" Mode=\"Count\" Times=\"2\"/>\n<If Nr=\"2\" Condition=\"din1\"/>\n<EndLoop/>\n<EndIf/>\n",
         "EndLoop does not close the open If!"},
        {"<If Nr=\"1\" Condition=\"din1\"/>\n<Loop Nr=\"2\" Mode=\"Count\" Times=\"2\"/>\n<EndIf/>\n<EndLoop/>\n",
         "EndIf does not close the open Loop!"},
        {"", "No entries in program"},
        {"<Sub Nr=\"1\" File=\"bad.xml\"/>\n", "Sub program loop"},
        // Integers beyond the int range are refused, never wrapped (to 0, 3 or joint 1).
        {"<Loop Nr=\"1\" Mode=\"Count\" Times=\"4294967296\"/>\n" + std::string(Cmt) + "<EndLoop/>\n",
         "Invalid command 'Loop' (Nr. 1, line 3) in program: Times=\"4294967296\" is out of range"},
        {"<Loop Nr=\"1\" Mode=\"Count\" Times=\"4294967299\"/>\n" + std::string(Cmt) + "<EndLoop/>\n",
         "Invalid command 'Loop' (Nr. 1, line 3) in program: Times=\"4294967299\" is out of range"},
        {"<SetVel Nr=\"1\" Joint=\"4294967297\" Vel=\"20\" Acc=\"30\"/>\n",
         "Invalid command 'SetVel' (Nr. 1, line 3) in program: Joint=\"4294967297\" is out of range"},
        {"<Matrix Nr=\"1\" CntX=\"4294967297\" CntY=\"2\" VarPointA=\"a\" VarPointB=\"b\" VarPointC=\"c\" "
         "VarTargetPos=\"t\" VarCntX=\"x\" VarCntY=\"y\"/>\n<MatrixEnd/>\n",
         "Invalid command 'Matrix' (Nr. 1, line 3) in program: CntX=\"4294967297\" is out of range"},
        {"<Loop Nr=\"1\" Mode=\"Count\" Times=\"2 3\"/>\n" + std::string(Cmt) + "<EndLoop/>\n",
         "Invalid command 'Loop' (Nr. 1, line 3) in program: Times=\"2 3\" is not a whole number"},
        // Values read loosely would run something else than what was written.
        {"<MathOperator Nr=\"1\" Function=\"add\" FirstOperand=\"count\" SecondOperand=\"5abc\"/>\n",
         "Invalid command 'MathOperator' (Nr. 1, line 3) in program: SecondOperand=\"5abc\" is not a number"},
        {"<Wait Nr=\"1\" Type=\"Time\" Seconds=\"-5\"/>\n",
         "Invalid command 'Wait' (Nr. 1, line 3) in program: Seconds=\"-5\": a wait cannot be negative"},
    };
    for (const auto& c : cases) {
        WriteProgram(root, "bad.xml", c.body);
        log.Clear();
        // Emptying the event queue first means only this load's events are counted.
        Events::Take();
        EXPECT_NE(in.ipo.LoadProgramSynchronous("bad.xml", true), 0) << c.text;
        EXPECT_TRUE(log.HasError("Could not parse program bad.xml: " + c.text)) << c.text;
        const std::vector<IPOTest::Event> events = Events::Take();
        ASSERT_EQ(events.size(), 1u) << c.text;
        EXPECT_EQ(events[0].type, HXPEventError);
        EXPECT_EQ(events[0].text, c.text);
        // The program loaded before stays as it was.
        EXPECT_EQ(in.ipo.GetProgramFile(), "good.xml") << c.text;
        EXPECT_EQ(in.Graph(), std::vector<std::string>{"CommandComment -2 -2 -2"}) << c.text;
    }
}

// A name with whitespace is refused by LoadProgram with 2 before any file is read. The synchronous
// loader reports the other bad names, missing files and empty files through the error log.
TEST_F(ProgramLoader, RefusesNamesBeforeReading) {
    WriteProgram(root, "a b.xml", Cmt);
    EXPECT_EQ(in.ipo.LoadProgram("a b.xml", true), 2);
    EXPECT_TRUE(log.Has("IPO: Cannot load program, whitespace in filename not allowed!"));
    EXPECT_NE(in.ipo.LoadProgramSynchronous("a.x", true), 0);
    EXPECT_TRUE(log.HasError("Could not parse program a.x: Empty filename!"));
    EXPECT_NE(in.ipo.LoadProgramSynchronous("missing.xml", true), 0);
    EXPECT_TRUE(log.HasError("Could not parse program missing.xml: Program missing.xml not found!"));
    TestSupport::WriteFile(root.File("Data/Programs/empty.xml"), "");
    EXPECT_NE(in.ipo.LoadProgramSynchronous("empty.xml", true), 0);
    EXPECT_TRUE(log.HasError("Could not parse program empty.xml: Program file empty.xml empty!!"));
    // Names from outside never leave the program directory.
    TestSupport::WriteFile(root.File("Data/outside.xml"), "<Program><Comment Nr=\"1\" Descr=\"x\"/></Program>");
    // Climbing out with "..", an absolute path, or a climb hidden behind a subdirectory all fail.
    // Nothing has loaded yet in this test, so IsProgramLoaded must still be false.
    for (const char* name : {"../outside.xml", "/etc/passwd", "sub/../../outside.xml"}) {
        EXPECT_NE(in.ipo.LoadProgramSynchronous(name, true), 0) << name;
    }
    EXPECT_FALSE(in.ipo.IsProgramLoaded());
}

// The backslash and slash spellings name the same sub program, so it is loaded once. programs then
// holds only main.xml and "sub/a.xml", stored with a slash. The sub program records main.xml as
// its ancestor. The list is read directly only while LockPrograms is held.
TEST_F(ProgramLoader, LoadsSubProgramsOnceAndRecordsAncestry) {
    WriteProgram(root, "sub/a.xml", Cmt);
    WriteProgram(root, "main.xml",
                 "<Sub Nr=\"1\" File=\"sub\\a.xml\"/>\n<Sub Nr=\"2\" File=\"sub/a.xml\"/>\n" + std::string(Cmt));
    ASSERT_TRUE(in.Load("main.xml"));
    auto lock = in.ipo.LockPrograms();
    ASSERT_EQ(in.ipo.programs.size(), 2u);
    EXPECT_EQ(in.ipo.programs[1].name, "sub/a.xml");
    EXPECT_EQ(in.ipo.programs[0].commands[0]->className, "CommandSub");
    EXPECT_TRUE(in.ipo.programs[1].IsAncestor("main.xml", in.ipo.programs));
}

// ping calls pong, which calls ping back. The inner load fails with "Sub program loop" and the
// outer one with "Loading sub program failed". A sub file that does not exist fails its caller the
// same way, and neither leaves a program loaded.
TEST_F(ProgramLoader, RefusesSubProgramsThatCallTheirCallerOrFail) {
    WriteProgram(root, "ping.xml", "<Sub Nr=\"1\" File=\"pong.xml\"/>\n");
    WriteProgram(root, "pong.xml", "<Sub Nr=\"1\" File=\"ping.xml\"/>\n");
    EXPECT_NE(in.ipo.LoadProgramSynchronous("ping.xml", true), 0);
    EXPECT_TRUE(log.HasError("Could not parse program pong.xml: Sub program loop"));
    EXPECT_TRUE(log.HasError("Could not parse program ping.xml: Loading sub program failed"));

    WriteProgram(root, "caller.xml", "<Sub Nr=\"1\" File=\"nothere.xml\"/>\n");
    EXPECT_NE(in.ipo.LoadProgramSynchronous("caller.xml", true), 0);
    EXPECT_TRUE(log.HasError("Could not parse program caller.xml: Loading sub program failed"));
    EXPECT_FALSE(in.ipo.IsProgramLoaded());
}

// A mistyped number is refused at load with the command, line, attribute and value, and
// the program loaded before stays: a "2O" (letter O) never runs as 2, an "abc" never as 0,
// and an upper-case "X" is not silently dropped for an x of 0.
// A program that is no XML is named with where it broke, and a condition that
// could never be evaluated is refused at load, not when the program reaches it.
TEST_F(ProgramLoader, BrokenXMLAndConditionsThatCannotBeEvaluatedAreFoundAtLoad) {
    WriteProgram(root, "good.xml", Cmt);
    ASSERT_TRUE(in.Load("good.xml"));
    const struct {
        std::string body;
        std::string text;  // a part of the refusal
    } cases[] = {
        {"<Comment Nr=\"1\" Descr=\"c\">\n", "XML parsing failed! bad.xml line "},
        {"<If Nr=\"1\" Condition=\"din1 and and din2\"/>\n" + std::string(Cmt) + "<EndIf/>\n",
         "Invalid command 'If' (Nr. 1, line 3) in program: Condition \"din1 and and din2\": BooleanParser"},
        {"<If Nr=\"1\" Condition=\"(din1\"/>\n" + std::string(Cmt) + "<EndIf/>\n",
         "Condition \"(din1\": BooleanParser: Missing )!"},
        {"<If Nr=\"1\" Condition=\"count > 1.2.3\"/>\n" + std::string(Cmt) + "<EndIf/>\n",
         "Condition \"count > 1.2.3\": BooleanParser: \"1.2.3\" is no number!"},
        {"<If Nr=\"1\" Condition=\"din99\"/>\n" + std::string(Cmt) + "<EndIf/>\n",
         "Condition \"din99\": BooleanParser: no such input or signal \"din99\"!"},
        {"<If Nr=\"1\" Condition=\"count >\"/>\n" + std::string(Cmt) + "<EndIf/>\n", "Condition \"count >\""},
        {"<Loop Nr=\"1\" Mode=\"DIn\" Condition=\"din1 or\"/>\n" + std::string(Cmt) + "<EndLoop/>\n",
         "Invalid command 'Loop' (Nr. 1, line 3) in program: Condition \"din1 or\""},
        {"<Wait Nr=\"1\" Type=\"Conditional\" Condition=\"5 <\"/>\n",
         "Invalid command 'Wait' (Nr. 1, line 3) in program: Condition \"5 <\""},
    };
    // The case texts are only parts of the refusal, so matching uses HasErrorContaining, and
    // good.xml must still be the loaded program.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WriteProgram(root, "bad.xml", c.body);
        log.Clear();
        Events::Take();
        EXPECT_NE(in.ipo.LoadProgramSynchronous("bad.xml", true), 0);
        EXPECT_TRUE(log.HasErrorContaining(c.text));
        EXPECT_EQ(in.ipo.GetProgramFile(), "good.xml");
    }
    // Conditions that read inputs, signals and variables load; their values are read when they run.
    WriteProgram(root, "fine.xml",
                 "<If Nr=\"1\" Condition=\"din1 and (count >= 2.5 or !gsig100) and p1.x < -3\"/>\n" +
                     std::string(Cmt) + "<EndIf/>\n");
    EXPECT_EQ(in.ipo.LoadProgramSynchronous("fine.xml", true), 0);
}

// Any numeric or boolean attribute that is present but not wholly a number is refused, and the
// error names it and its value. This covers a letter O for zero, empty text, 1e39 beyond float,
// hex, a comma decimal or a trailing unit. An upper-case X for x is refused with the attribute's
// known name. Whole-number attributes also refuse a decimal and trailing letters.
TEST_F(ProgramLoader, EveryMistypedNumberRefusesTheLoadNamingItsAttributeAndValue) {
    WriteProgram(root, "good.xml", Cmt);
    ASSERT_TRUE(in.Load("good.xml"));
    const std::string joint = "<Joint Nr=\"4\" velPercent=\"50\" AbortCondition=\"false\" ";
    const std::string linear = "<Linear Nr=\"4\" vel=\"100\" AbortCondition=\"false\" ";
    const struct {
        std::string element;
        std::string reason;
    } cases[] = {
        {joint + "a1=\"10\" a2=\"2O\" a3=\"6O\"/>", "Joint' (Nr. 4, line 3) in program: a2=\"2O\" is not a number"},
        {linear + "x=\"300\" y=\"6OO\" z=\"400\"/>", "Linear' (Nr. 4, line 3) in program: y=\"6OO\" is not a number"},
        {linear + "x=\"abc\" y=\"0\" z=\"400\"/>", "Linear' (Nr. 4, line 3) in program: x=\"abc\" is not a number"},
        {linear + "X=\"620\" y=\"0\" z=\"400\"/>",
         "Linear' (Nr. 4, line 3) in program: attribute X=\"620\" is not known, the attribute is \"x\""},
        {linear + "x=\"\" y=\"0\" z=\"400\"/>", "Linear' (Nr. 4, line 3) in program: x=\"\" is not a number"},
        {linear + "x=\"1e39\"/>", "Linear' (Nr. 4, line 3) in program: x=\"1e39\" is not a number"},
        {linear + "x=\"0x20\"/>", "Linear' (Nr. 4, line 3) in program: x=\"0x20\" is not a number"},
        {"<Linear Nr=\"4\" vel=\"10O\" AbortCondition=\"false\" x=\"1\"/>",
         "Linear' (Nr. 4, line 3) in program: vel=\"10O\" is not a number"},
        {joint + "acc=\"1,5\" a1=\"1\"/>", "Joint' (Nr. 4, line 3) in program: acc=\"1,5\" is not a number"},
        {"<Relative Nr=\"4\" MoType=\"joint\" velPercent=\"5O\" AbortCondition=\"false\" a1=\"1\"/>",
         "Relative' (Nr. 4, line 3) in program: velPercent=\"5O\" is not a number"},
        {"<Circular Nr=\"4\" AbortCondition=\"false\" vel=\"10\" acc=\"10\" smooth=\"0\" useAngle=\"yes\" angle=\"0\" "
         "Source=\"numerical\" p1x=\"0\" p1y=\"1\" p1z=\"0\" p2x=\"1\" p2y=\"0\" p2z=\"0\" a=\"0\" b=\"0\" c=\"0\" "
         "e1=\"0\" e2=\"0\" e3=\"0\"/>",
         "Circular' (Nr. 4, line 3) in program: useAngle=\"yes\" is not true or false"},
        {"<Wait Nr=\"4\" Type=\"Time\" Seconds=\"2s\"/>", "Wait' (Nr. 4, line 3) in program: Seconds=\"2s\" is not a number"},
        {"<Gripper Nr=\"4\" Position=\"5O\"/>", "Gripper' (Nr. 4, line 3) in program: Position=\"5O\" is not a number"},
        {"<SetVel Nr=\"4\" Joint=\"1\" Vel=\"2O\" Acc=\"10\"/>", "SetVel' (Nr. 4, line 3) in program: Vel=\"2O\" is not a number"},
        {"<SetVel Nr=\"4\" Joint=\"1.0\" Vel=\"20\" Acc=\"10\"/>",
         "SetVel' (Nr. 4, line 3) in program: Joint=\"1.0\" is not a whole number"},
        {"<Loop Nr=\"4\" Mode=\"Count\" Times=\"3x\"/>\n" + std::string(Cmt) + "<EndLoop/>",
         "Loop' (Nr. 4, line 3) in program: Times=\"3x\" is not a whole number"},
        {"<Pause Nr=\"4a\"/>", "Pause' (line 3) in program: Nr=\"4a\" is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        WriteProgram(root, "typo.xml", c.element + "\n");
        Events::Take();
        EXPECT_NE(in.ipo.LoadProgramSynchronous("typo.xml", true), 0);
        // The fixed prefix completes the reason, so the log line and the event text must match it
        // exactly.
        const std::string text = "Invalid command '" + c.reason;
        EXPECT_TRUE(log.HasError("Could not parse program typo.xml: " + text));
        const std::vector<IPOTest::Event> events = Events::Take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, text);
        EXPECT_EQ(in.ipo.GetProgramFile(), "good.xml");
        EXPECT_EQ(in.Graph(), std::vector<std::string>{"CommandComment -2 -2 -2"});
    }
}

// What a command does not know is named once in the log and ignored; an optional
// attribute that is absent keeps its default, and smooth="true" as earlier writers put it
// still reads as 0.
TEST_F(ProgramLoader, UnknownAttributesAreNamedAbsentOptionalOnesKeepTheirDefaults) {
    WriteProgram(root, "extra.xml",
                 "<Joint Nr=\"1\" velPercent=\"50\" AbortCondition=\"false\" a1=\"10\" Speed=\"5\"/>\n"
                 "<Joint Nr=\"2\" velPercent=\"50\" AbortCondition=\"false\" a1=\"20\" Speed=\"5\"/>\n"
                 "<Linear Nr=\"3\" vel=\"100\" AbortCondition=\"false\" x=\"300\" z=\"400\" smooth=\"true\"/>\n");
    ASSERT_TRUE(in.Load("extra.xml"));
    // Speed appears on both Joint elements but is named once, with the line and file of its first
    // appearance.
    EXPECT_EQ(log.Count("IPO: attribute \"Speed\" of \"Joint\" in line 3 of extra.xml is not known, ignored"), 1);
    EXPECT_EQ(log.CountContaining("is not known, ignored"), 1) << "once per attribute and element of a file";
    auto lock = in.ipo.LockPrograms();
    const auto& commands = in.ipo.programs.at(0).commands;
    ASSERT_EQ(commands.size(), 3u);
    // The first Joint gives neither acc nor smooth, so they keep their defaults of 50 and 20.
    EXPECT_FLOAT_EQ(commands[0]->acceleration, 50.0f);
    EXPECT_FLOAT_EQ(commands[0]->smoothing, 20.0f);
    DataTypes::RobotState start, target;
    float vel = 0, percent = 0, acc = 0, smooth = -1;
    // GetTargetPosition fills target and the motion values from the Linear command. smooth starts
    // at -1 so that a written 0 can be told from an untouched value.
    commands[2]->GetTargetPosition(&start, &target, vel, percent, acc, smooth);
    EXPECT_FLOAT_EQ(target.pose(0, 3), 300.0f);
    EXPECT_FLOAT_EQ(target.pose(1, 3), 0.0f) << "an absent y is 0";
    EXPECT_FLOAT_EQ(target.pose(2, 3), 400.0f);
    EXPECT_FLOAT_EQ(smooth, 0.0f);
}

// The log singleton supplies the robot's name, type, gripper and software version, and
// SetVelocitySetting gives the velocity setting a header must match. An empty header loads. A
// different robot type, velocity setting or gripper type is refused with its reason. A Software of
// R902-14 or R902-12 is refused as newer or older, while R902-13 loads.
TEST_F(ProgramLoader, ChecksTheHeaderAgainstTheRobot) {
    LogSingleton* l = LogSingleton::instance();
    l->set_robotName("Cell 4");
    l->set_robotType("Robots/KorvellaSix");
    l->set_robotGripper("None");
    l->set_softwareVersion("R980-13-039", KorvellaSoftwareVersion);
    in.ipo.SetVelocitySetting(2);
    const std::string body = std::string(Cmt);
    const struct {
        std::string header;
        bool loads;
        std::string text;
    } cases[] = {
        {"<Header/>", true, ""},
        {"<Header RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"None\"/>", true, ""},
        {"<Header Software=\"R902-13\" RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"None\" "
         "VelocitySetting=\"2\"/>",
         true, ""},
        {"<Header Software=\"R902-14\" RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"None\"/>", false,
         "Version check failed: program was created with newer version of Tavix/Norrik (need V13-XXX)"},
        {"<Header Software=\"R902-12\" RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"None\"/>", false,
         "Version check failed: program was created with older version of Tavix/Norrik (need V13-XXX)"},
        {"<Header RobotType=\"Delta\" RobotName=\"Cell 4\" GripperType=\"None\"/>", false,
         "Consistency check failed: program was created for a different robot type!"},
        {"<Header RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"None\" VelocitySetting=\"1\"/>", false,
         "Consistency check failed: program was created for a different velocity/voltage setting!"},
        // 2^32 + 2 would wrap to the robot's setting 2.
        {"<Header RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"None\" VelocitySetting=\"4294967298\"/>",
         false, "Could not parse attribute 'VelocitySetting': 4294967298 is out of range"},
        {"<Header RobotType=\"KorvellaSix\" RobotName=\"Cell 4\" GripperType=\"Vacuum\"/>", false,
         "Consistency check failed: program was created for a different gripper type!"},
    };
    // DeleteAll before each load starts every case from an empty list. Only failing cases check
    // the logged reason.
    for (const auto& c : cases) {
        WriteProgram(root, "hdr.xml", c.header + "\n" + body);
        log.Clear();
        in.ipo.DeleteAll();
        EXPECT_EQ(in.ipo.LoadProgramSynchronous("hdr.xml", false) == 0, c.loads) << c.header;
        if (!c.loads) {
            EXPECT_TRUE(log.HasError("Could not parse program hdr.xml: " + c.text)) << c.header;
        }
    }
    // Switched off, a program for another robot loads.
    in.ipo.flagIgnoreConsistencyCheck = true;
    WriteProgram(root, "hdr.xml", "<Header RobotType=\"Delta\"/>\n" + body);
    log.Clear();
    EXPECT_TRUE(in.Load("hdr.xml"));
    EXPECT_TRUE(log.Has(
        "IPO.LoadProgram: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)"));
}

// SetLoadHold installs a callback that waits on a shared future the test releases. LoadProgram
// returns 0 once the background load has started. While it runs, Start is refused and a second
// LoadProgram returns 2, each with its own log line.
TEST_F(ProgramLoader, AsynchronousLoadRefusesASecondLoadAndAStartUntilDone) {
    std::string many;
    for (int i = 0; i < 3000; ++i) many += Cmt;
    WriteProgram(root, "big.xml", many);
    // The load is held until the checks are done, however fast the machine reads the file.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    in.ipo.SetLoadHold([released] { released.wait(); });
    ASSERT_EQ(in.ipo.LoadProgram("big.xml", true), 0);
    // Busy from the moment the call returns.
    EXPECT_TRUE(in.ipo.IsLoading());
    in.ipo.Start();
    EXPECT_TRUE(log.Has("IPO: Cannot start while loading!"));
    EXPECT_EQ(in.ipo.LoadProgram("big.xml", true), 2);
    EXPECT_TRUE(log.Has("IPO: Cannot load a new program while loading!"));
    EXPECT_TRUE(in.ipo.IsLoading());
    release.set_value();
    // Polls up to 5000 times with a 1 ms sleep for the background load to end. Then the outline
    // must show big.xml with 3000 commands and index -1.
    for (int i = 0; i < 5000 && in.ipo.IsLoading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(in.ipo.IsLoading());
    std::string name;
    int count = 0;
    int index = 0;
    in.ipo.GetProgramInformation(&name, &count, &index);
    EXPECT_EQ(name, "big.xml");
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(index, -1);
}

TEST_F(ProgramLoader, RefusesNestingDeeperThanTheWriterTakes) {
    // Builds alternating Loop and If elements around one comment and closes them in reverse order.
    // For example, nested(2) gives Loop, If, Comment, EndIf, EndLoop.
    const auto nested = [](int depth) {
        std::string body;
        for (int i = 0; i < depth; ++i)
            body += i % 2 == 0 ? "<Loop Nr=\"1\" Mode=\"Count\" Times=\"1\"/>\n" : "<If Nr=\"1\" Condition=\"din1\"/>\n";
        body += Cmt;
        for (int i = depth - 1; i >= 0; --i) body += i % 2 == 0 ? "<EndLoop/>\n" : "<EndIf/>\n";
        return body;
    };
    // 256 levels load and are written and read back.
    WriteProgram(root, "deep.xml", nested(256));
    ASSERT_TRUE(in.Load("deep.xml"));
    const std::vector<std::string> graph = in.Graph();
    // WriteXMLFile writes program 0 to a new file. After DeleteAll, loading that copy must give
    // the same graph as the file written by hand.
    ASSERT_TRUE(in.ipo.WriteXMLFile(0, "deepcopy.xml"));
    in.ipo.DeleteAll();
    ASSERT_TRUE(in.Load("deepcopy.xml"));
    EXPECT_EQ(in.Graph(), graph);

    // Deeper is refused with its reason, and the loaded program stays; 10,000 levels
    // would otherwise load and overflow the stack of the writer.
    for (int depth : {257, 10000}) {
        WriteProgram(root, "deeper.xml", nested(depth));
        log.Clear();
        EXPECT_NE(in.ipo.LoadProgramSynchronous("deeper.xml", true), 0) << depth;
        EXPECT_TRUE(log.HasError("Could not parse program deeper.xml: Loop, Matrix and If nested deeper than 256 levels"))
            << depth;
        EXPECT_EQ(in.ipo.GetProgramFile(), "deepcopy.xml");
    }
    // The 256-level copy stays loaded through both refusals, and writing it again still succeeds.
    EXPECT_TRUE(in.ipo.WriteXMLFile(0, "deepcopy.xml"));
}

// A program with every command kind, and with XML entities in a Condition and a Descr, is loaded,
// written and loaded again. Both the graph and each command's ToString must come back equal. The
// 18 numbered elements give the 18 commands the writer reports, while Else, EndIf and EndLoop add
// none.
TEST_F(ProgramLoader, WrittenProgramsLoadAgainToTheSameCommands) {
    WriteProgram(root, "sub.xml", Cmt);
    WriteProgram(root, "full.xml",
                 "<Store Nr=\"1\" Type=\"number\" Name=\"n\" Value=\"0\"/>\n"
                 "<Loop Nr=\"2\" Mode=\"Count\" Times=\"3\"/>\n"
                 "<MathOperator Nr=\"3\" Function=\"add\" FirstOperand=\"n\" SecondOperand=\"1\"/>\n"
                 "<If Nr=\"4\" Condition=\"n &gt; 1\"/>\n"
                 "<Output Nr=\"5\" Channel=\"DOut3\" State=\"true\"/>\n"
                 "<Else/>\n"
                 "<Output Nr=\"6\" Channel=\"GSig10\" State=\"false\"/>\n"
                 "<EndIf/>\n"
                 "<EndLoop/>\n"
                 "<Loop Nr=\"7\" Mode=\"DIn\" Condition=\"din2\"/>\n<EndLoop/>\n"
                 "<If Nr=\"8\" Condition=\"din1\"/>\n<EndIf/>\n"
                 "<Wait Nr=\"9\" Type=\"Time\" Seconds=\"0.25\"/>\n"
                 "<Wait Nr=\"10\" Type=\"Conditional\" Condition=\"gsig3\"/>\n"
                 "<Sub Nr=\"11\" File=\"sub.xml\"/>\n"
                 "<Gripper Nr=\"12\" Position=\"40\"/>\n"
                 "<SetVel Nr=\"13\" Joint=\"1\" Vel=\"20\" Acc=\"30\"/>\n"
                 "<Comment Nr=\"14\" Descr=\"a &lt;note&gt; &amp; &quot;more&quot;\"/>\n"
                 "<System Nr=\"15\"/>\n<Pause Nr=\"16\"/>\n<Stop Nr=\"17\"/>\n"
                 "<Store Nr=\"18\" Type=\"position\" Name=\"p1\" Value=\"1 2 3 0 90 0\"/>\n");
    ASSERT_TRUE(in.Load("full.xml"));
    const std::vector<std::string> graph = in.Graph();
    std::vector<std::string> texts;
    {
        auto lock = in.ipo.LockPrograms();
        for (const auto& c : in.ipo.programs[0].commands) texts.push_back(c->ToString());
    }
    ASSERT_TRUE(in.ipo.WriteXMLFile(0, "copy.xml"));
    EXPECT_TRUE(log.Has("IPO: XML program file written with 18 commands"));
    in.ipo.DeleteAll();
    ASSERT_TRUE(in.Load("copy.xml")) << TestSupport::ReadFile(root.File("Data/Programs/copy.xml"));
    EXPECT_EQ(in.Graph(), graph);
    std::vector<std::string> again;
    {
        auto lock = in.ipo.LockPrograms();
        for (const auto& c : in.ipo.programs[0].commands) again.push_back(c->ToString());
    }
    EXPECT_EQ(again, texts);

    // The writer never leaves the program directory and needs a program.
    EXPECT_FALSE(in.ipo.WriteXMLFile(0, "../escape.xml"));
    // Data/escape.xml is where "../escape.xml" would land from the program directory
    // Data/Programs, so it must stay empty or absent.
    EXPECT_FALSE(TestSupport::ReadFile(root.File("Data/escape.xml")).size() > 0);
    in.ipo.DeleteAll();
    log.Clear();
    // With nothing loaded after DeleteAll, writing fails and logs why.
    EXPECT_FALSE(in.ipo.WriteXMLFile(0, "none.xml"));
    EXPECT_TRUE(log.Has("IPO:    Cannot write, no Program loaded"));
}

}  // namespace

namespace {

// What the readers of the program list (status lines, queries, registers) answer.
struct Outline {
    bool loaded = false;
    // When no program is loaded, the test expects name and count to still hold these starting
    // values.
    std::string name = "none";
    int count = -9;
    int index = -9;
    std::string file;
    std::string loadedName;
    std::vector<std::string> names;
};

// Gathers every reader's answer through a const IPO in one call, so it can run on a thread of its
// own.
Outline ReadOutline(const IPO& ipo) {
    Outline o;
    o.loaded = ipo.IsProgramLoaded();
    ipo.GetProgramInformation(&o.name, &o.count, &o.index);
    o.file = ipo.GetProgramFile();
    o.loadedName = ipo.GetLoadedProgramName();
    o.names = ipo.Outline()->names;
    return o;
}

}  // namespace

// The robot thread skips its step while another thread holds the program list: a reader that held
// it stood the arm still for a cycle. Readers answer from what the list's changes published.
TEST_F(ProgramLoader, ReadersAnswerWithoutTheListWhileItIsHeld) {
    WriteProgram(root, "sub/a.xml", Cmt);
    WriteProgram(root, "main.xml", "<Sub Nr=\"1\" File=\"sub/a.xml\"/>\n" + std::string(Cmt) + Cmt);
    ASSERT_TRUE(in.Load("main.xml"));

    std::promise<void> held;
    std::promise<void> release;
    // The holder thread takes the program-list lock and keeps it until release is set. held tells
    // the main thread the lock is taken before the reader starts.
    std::thread holder([&]() {
        auto lock = in.ipo.LockPrograms();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto read = std::async(std::launch::async, [&]() { return ReadOutline(in.ipo); });
    // The reader gets ten seconds, and release is set before the join whatever the outcome. A
    // blocked reader therefore shows as answered being false and still finishes once the lock is
    // released.
    const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered) << "a reader waited for the program list";
    const Outline o = read.get();
    EXPECT_TRUE(o.loaded);
    EXPECT_EQ(o.name, "main.xml");
    // Three is main.xml's own commands, the Sub and two comments; the sub program's commands are
    // not counted.
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.index, -1);
    EXPECT_EQ(o.file, "main.xml");
    EXPECT_EQ(o.loadedName, "main.xml");
    EXPECT_EQ(o.names, (std::vector<std::string>{"main.xml", "sub/a.xml"}));

    // Each change of the list is published: a command added, then everything deleted.
    in.ipo.AddCommandWait(4, 10);
    EXPECT_EQ(ReadOutline(in.ipo).count, 4);
    in.ipo.DeleteAll();
    // After DeleteAll the outline is empty, and name and count keep the struct's starting values.
    const Outline none = ReadOutline(in.ipo);
    EXPECT_FALSE(none.loaded);
    EXPECT_EQ(none.name, "none");
    EXPECT_EQ(none.count, -9);
    EXPECT_EQ(none.file, "");
    EXPECT_EQ(none.loadedName, "");
    EXPECT_TRUE(none.names.empty());
}
