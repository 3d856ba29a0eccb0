// Robot control, program, direct-move and camera keywords on a connection
// without a socket: what each frame posts, replies and logs, and how bad
// arguments are refused.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/LogSingleton.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "server/ComServer.h"
#include "server/ServerTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vision/CameraInterface.h"
#include "vision/CameraManager.h"

namespace {

using Bodies = std::vector<std::string>;
using namespace std::chrono_literals;

// A program that waits until global signal 99 is set.
const char* const WaitingProgram =
    "<?xml version=\"1.0\"?>\n<Program>\n<Wait Nr=\"1\" Type=\"Conditional\" Condition=\"gsig99\"/>\n"
    "<Wait Nr=\"2\" Type=\"Conditional\" Condition=\"gsig99\"/>\n</Program>\n";

// Holds what TakePendingCommand hands out: a code, its integer parameter and a float value; the
// tests read code 0 as nothing pending.
struct Pending {
    int32_t code = 0;
    int32_t parameter = 0;
    float value = 0.0f;
};

// Each test drives one connection built without a socket (descriptor -1), feeds it frames directly
// and inspects what it queued instead of what it would send.
class CommandsTest : public ::testing::Test {
protected:
    CommandsTest() : connection(std::make_shared<ComServer>(&rm, &projects, nullptr, -1)) {}
    // The destructor body runs before the members are destroyed, so the direct-move, main and
    // logic interpreters are stopped and emptied while the robot master still exists.
    ~CommandsTest() override {
        rm.ipoDirect.Stop(IPO::USER, "");
        rm.ipoDirect.DeleteAll();
        rm.ipoMain.SetReplayRunning(false);
        rm.ipoMain.DeleteAll();
        rm.ipoLogic.DeleteAll();
    }

    // Copies the frame into a writable buffer that ends in NUL; the length passed excludes the
    // terminator.
    bool Parse(const std::string& frame) {
        std::vector<char> buffer(frame.begin(), frame.end());
        buffer.push_back('\0');
        return connection->ParseMessage(buffer.data(), static_cast<int>(frame.size()));
    }
    // Wraps a command in the frame the server expects; the counter comes back in CMDACK or
    // CMDERROR, which lets the tests match replies to requests.
    bool Cmd(int counter, const std::string& rest) {
        return Parse("HXPSTART " + std::to_string(counter) + " CMD " + rest + " HXPEND");
    }
    // Removes one posted command; an empty queue yields code 0.
    Pending Take() {
        Pending p;
        connection->TakePendingCommand(p.code, p.parameter, p.value);
        return p;
    }
    // The bodies queued since the last call.
    Bodies Replies() {
        // QueuedBodies returns every body since the connection was made; seen counts those already
        // handed out, so a bare Replies() call discards whatever is queued.
        const Bodies all = connection->QueuedBodies();
        Bodies fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // Two conditional waits on gsig99 keep the program waiting once started, and GetProgramInfo
    // reports two commands for it.
    void WriteProgram(const std::string& name) {
        TestSupport::WriteFile(root.File("Data/Programs/" + name), WaitingProgram);
    }

    TestSupport::ScratchRoot root;
    RobotMaster rm;
    ProjectManager projects;
    std::shared_ptr<ComServer> connection;
    TestSupport::LogCapture log;
    std::size_t seen = 0;
};

// ---------------------------------------------------------------- robot control

TEST_F(CommandsTest, DigitalOutputPostsItsChannelAndRefusesChannelsOutsideTheRobot) {
    // parsed is ParseMessage's result; code and channel are what gets posted (31 switches on, 32
    // switches off, 0 means nothing); logLine is an expected log line, if any.
    struct Case {
        const char* args;
        bool parsed;  // ParseMessage's result
        int code;
        int channel;
        Bodies replies;
        const char* logLine;
    };
    const Case cases[] = {
        {"0 true", true, 31, 0, {"CMDACK 4"}, "HXP-Server: CMD-DOUT to TRUE: channel  0"},
        {"63 false", true, 32, 63, {"CMDACK 4"}, "HXP-Server: CMD-DOUT to FALSE: channel  63"},
        // Only the exact word switches on.
        {"5 True", true, 32, 5, {"CMDACK 4"}, nullptr},
        {"64 true", false, 0, 0, {"CMDERROR 4 invalid DOut channel"}, "HXP-Server: DOUT channel > 64!"},
        {"-1 true", false, 0, 0, {"CMDERROR 4 invalid DOut channel"}, "HXP-Server: DOUT channel < 0!"},
        // No channel at all is refused too, never run on an older argument.
        {"", false, 0, 0, {"CMDERROR 4 invalid DOut channel"}, "HXP-Server: DOUT channel < 0!"},
        {"nan true", false, 0, 0, {"CMDERROR 4 invalid number \"nan\" in DOUT"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        log.Clear();
        EXPECT_EQ(Cmd(4, std::string("DOUT ") + c.args), c.parsed);
        const Pending p = Take();
        EXPECT_EQ(p.code, c.code);
        // The channel is compared only when a command was posted.
        if (c.code != 0) {
            EXPECT_EQ(p.parameter, c.channel);
        }
        EXPECT_EQ(Replies(), c.replies);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.Has(c.logLine));
        }
    }
}

// Refused DOUT and GSIG frames, and a GSIG that acts at once, must leave the waiting DOUT 5
// untouched, and one Take drains it.
TEST_F(CommandsTest, RefusedOrOtherCommandsLeaveAPendingOutputOnItsChannel) {
    ASSERT_TRUE(Cmd(1, "DOUT 5 true"));
    EXPECT_FALSE(Cmd(2, "DOUT 99 true"));
    EXPECT_FALSE(Cmd(3, "GSIG 150 true"));
    ASSERT_TRUE(Cmd(4, "GSIG 7 true"));
    Pending p = Take();
    EXPECT_EQ(p.code, 31);
    EXPECT_EQ(p.parameter, 5);

    // GSIG posts nothing, so once the one DOUT is taken the queue is empty.
    EXPECT_EQ(Take().code, 0);

    // Each waits with its own argument, in the order received.
    ASSERT_TRUE(Cmd(5, "DOUT 6 true"));
    // A different keyword queues behind the earlier command instead of replacing it.
    ASSERT_TRUE(Cmd(6, "ProgramReplayMode 2"));
    p = Take();
    EXPECT_EQ(p.code, 31);
    EXPECT_EQ(p.parameter, 6);
    p = Take();
    EXPECT_EQ(p.code, 9);
    EXPECT_EQ(p.parameter, 2);
}

// With the main program replaying, DOUT is refused and still acknowledged, both bodies queued in
// that order, and nothing is posted.
TEST_F(CommandsTest, DigitalOutputWhileTheProgramReplaysIsRefusedThenAcknowledged) {
    rm.ipoMain.SetReplayRunning(true);
    ASSERT_TRUE(Cmd(8, "DOUT 3 true"));
    EXPECT_EQ(Replies(), (Bodies{"CMDERROR 8 can not set DOut while program is running", "CMDACK 8"}));
    EXPECT_EQ(Take().code, 0);
}

// Valid channels run from 0 to 99; a GSIG is applied at once, so the pending queue stays empty.
TEST_F(CommandsTest, GlobalSignalsAreSetAtOnceForTheActiveClientWithinTheirRange) {
    ASSERT_TRUE(Cmd(1, "GSIG 99 true"));
    EXPECT_TRUE(log.Has("HXP-Server: CMD-GSIG to TRUE: channel  99"));
    EXPECT_FALSE(Cmd(2, "GSIG 100 true"));
    EXPECT_TRUE(log.Has("HXP-Server: GSIG channel > 100!"));
    EXPECT_FALSE(Cmd(3, "GSIG -1 false"));
    EXPECT_TRUE(log.Has("HXP-Server: GSIG channel < 0!"));
    ASSERT_TRUE(Cmd(4, "GSIG 0 false"));
    EXPECT_TRUE(log.Has("HXP-Server: CMD-GSIG to FALSE: channel  0"));
    EXPECT_EQ(Take().code, 0);
    // A passive client's signal would fire the active client's triggers: it is not taken, nor answered.
    connection->SetActive(false);
    // Discards what was queued so far, so the check below sees only what the GSIG produced.
    Replies();
    log.Clear();
    ASSERT_TRUE(Cmd(5, "GSIG 1 true"));
    EXPECT_EQ(log.CountContaining("GSIG"), 0);
    EXPECT_EQ(Replies(), Bodies{});
}

// Modes 0, 1 and 2 post codes 7, 8 and 9; any other mode, or none, is refused while ParseMessage
// still returns true.
TEST_F(CommandsTest, ReplayModesPostTheirCodeAndUnknownOrMissingModesAreRefused) {
    struct Case {
        const char* args;
        int code;
        const char* reply;
        const char* logLine;
    };
    const Case cases[] = {
        {"0", 7, "CMDACK 2", "HXP-Server: Replay Mode set to Single"},
        {"1", 8, "CMDACK 2", "HXP-Server: Replay Mode set to Repeat"},
        {"2", 9, "CMDACK 2", "HXP-Server: Replay Mode set to Step"},
        {"3", 0, "CMDERROR 2 invalid replay mode", "HXP-Server: Replay Mode not recongnized!"},
        {"", 0, "CMDERROR 2 invalid replay mode", "HXP-Server: Replay Mode not recongnized!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        log.Clear();
        ASSERT_TRUE(Cmd(2, std::string("ProgramReplayMode ") + c.args));
        EXPECT_EQ(Take().code, c.code);
        EXPECT_EQ(Replies(), Bodies{c.reply});
        EXPECT_TRUE(log.Has(c.logLine));
    }
    // A passive client's code would run once it became active: it is not taken, nor answered.
    connection->SetActive(false);
    Replies();
    ASSERT_TRUE(Cmd(3, "ProgramReplayMode 0"));
    EXPECT_EQ(Replies(), Bodies{});
    // Becoming active again must not release the code sent while passive.
    connection->SetActive(true);
    Replies();
    EXPECT_EQ(Take().code, 0);
}

// A value that is no whole finite number is refused by name: the override stays, and
// nothing is queued for the project file, so a typo neither stops production nor
// survives a restart.
TEST_F(CommandsTest, AnOverrideThatIsNoNumberIsRefusedAndNeitherAppliedNorStored) {
    // Covers non-finite values, trailing text, lone signs and dots, the empty string, an
    // unfinished exponent, hex and a percent sign.
    const char* refused[] = {"nan", "inf", "-inf", "5abc", "-", ".", "", "1e", "0x20", "50%"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // Set before each frame, so any value that got applied would show as a change.
        rm.override = 77.0f;
        ASSERT_TRUE(Cmd(5, std::string("Override ") + text));
        EXPECT_EQ(rm.override.load(), 77.0f);
        EXPECT_EQ(Replies(), Bodies{"CMDERROR 5 invalid override value \"" + std::string(text) +
                                    "\", must be a number from 0 to 100"});
        EXPECT_TRUE(log.Has("HXP-Server: Override refused, not a number: \"" + std::string(text) + "\""));
    }
    // No refused value queued the project rewrite.
    EXPECT_FALSE(projects.IsRewritePending());

    // Read as it arrives, a refused value lowers nothing: it must not act ahead of the
    // commands before it, nor supersede the overrides they hold.
    rm.override = 77.0f;
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const std::string frame = std::string("HXPSTART 6 CMD Override ") + text + " HXPEND";
        // ClassifyFrame reads the frame text without running it; a refused value still counts as
        // an override frame, but never as one that lowers.
        const ComServer::FrameKind kind = connection->ClassifyFrame(frame.c_str());
        EXPECT_TRUE(kind.setsOverride);
        EXPECT_FALSE(kind.lowersOverride);
    }
    // A parsed number such as 10 does count as lowering.
    EXPECT_TRUE(connection->ClassifyFrame("HXPSTART 6 CMD Override 10 HXPEND").lowersOverride);
}

// Values outside 0..100 are clamped and surrounding spaces are accepted; each accepted value is
// stored at once and acknowledged.
TEST_F(CommandsTest, OverrideIsClampedStoredAtOnceAndQueuesTheProjectRewrite) {
    struct Case {
        const char* args;
        float stored;
    };
    const Case cases[] = {{"42.5", 42.5f}, {"150", 100.0f}, {"-5", 0.0f}, {"0", 0.0f}, {" 7 ", 7.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        rm.override = 77.0f;
        ASSERT_TRUE(Cmd(5, std::string("Override ") + c.args));
        EXPECT_EQ(rm.override.load(), c.stored);
        EXPECT_EQ(Replies(), Bodies{"CMDACK 5"});
    }
    EXPECT_TRUE(log.Has("HXP-Server: Change override to  42.5"));
    // An accepted override queues the project file rewrite.
    EXPECT_TRUE(projects.IsRewritePending());
}

// Information keywords answer a passive client too; ZeroTorque with an argument is answered like
// the plain query and switches nothing.
TEST_F(CommandsTest, InformationKeywordsAnswerEveryClient) {
    connection->SetActive(false);
    Replies();
    ASSERT_TRUE(Cmd(1, "GetVersion"));
    ASSERT_TRUE(Cmd(2, "GetReferencingInfo"));
    ASSERT_TRUE(Cmd(3, "ZeroTorque"));
    // A passive client's switch is a query.
    ASSERT_TRUE(Cmd(4, "ZeroTorque true"));
    ASSERT_TRUE(Cmd(5, "GetProgramInfo"));
    ASSERT_TRUE(Cmd(6, "GetLogicProgramInfo"));
    // The version text, a referencing line with twelve joint fields, and n/a with zero counts
    // while no program is loaded.
    EXPECT_EQ(Replies(), (Bodies{"INFO Version Korvella 16", "INFO ReferencingInfo 0 Joints 0 0 0 0 0 0 0 0 0 0 0 0",
                                 "CMD ZeroTorque False False", "CMD ZeroTorque False False",
                                 "INFO ProgramInfo n/a 0 0", "INFO LogicProgramInfo n/a 0 0"}));
    EXPECT_TRUE(log.Has("HXP-Server: Protocol version requested from client (Korvella 16)"));
}

// Both keywords parse and are answered with an error instead of acting.
TEST_F(CommandsTest, ConnectAndDisconnectAreNotAvailable) {
    ASSERT_TRUE(Cmd(1, "Connect"));
    ASSERT_TRUE(Cmd(2, "Disconnect"));
    EXPECT_EQ(Replies(), (Bodies{"CMDERROR 1 not available", "CMDERROR 2 not available"}));
    EXPECT_TRUE(log.Has("HXP-Server: Connect command not available"));
    EXPECT_TRUE(log.Has("HXP-Server: Disconnect command not available"));
}

TEST_F(CommandsTest, SingleJointReferencingOutsideTheRobotsJointsIsRefused) {
    // Without a driver the robot has no joint to reference.
    for (const char* joint : {"0", "-1", "12", ""}) {
        SCOPED_TRACE(joint);
        log.Clear();
        // Every value, 0 and the empty argument included, is refused, and no Ref Joint line is
        // logged.
        ASSERT_TRUE(Cmd(9, std::string("ReferenceSingleJoint ") + joint));
        EXPECT_EQ(Replies(), Bodies{"CMDERROR 9 invalid joint"});
        EXPECT_TRUE(log.HasErrorContaining("HXP-Server: Can not reference joint"));
        EXPECT_FALSE(log.HasStartingWith("Ref Joint"));
    }
}

// ---------------------------------------------------------------- programs

TEST_F(CommandsTest, StartWithOffsetSetsTheOffsetAndPostsTheStart) {
    // Fifteen values: the log shows nine joint offsets in groups of three, then the Cartesian
    // ones, and code 2 posts the start.
    ASSERT_TRUE(Cmd(3, "StartProgramWithOffset 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"));
    EXPECT_EQ(Take().code, 2);
    EXPECT_EQ(Replies(), Bodies{"CMDACK 3"});
    EXPECT_TRUE(log.HasStartingWith("IPO: Offset defined: joint 1.0 2.0 3.0   4.0 5.0 6.0   7.0 8.0 9.0   cart 10.0"));

    // Missing values are 0 and the start is posted all the same.
    log.Clear();
    // Only the first offset is given; the rest default to 0.
    ASSERT_TRUE(Cmd(4, "StartProgramWithOffset 5"));
    EXPECT_EQ(Take().code, 2);
    EXPECT_TRUE(log.HasStartingWith("IPO: Offset defined: joint 5.0 0.0 0.0   0.0 0.0 0.0"));
}

// LoadProgram is acknowledged at once while the load runs on, so the test waits until the program
// is loaded and no load is in progress.
TEST_F(CommandsTest, ProgramsAreLoadedInspectedAndDeleted) {
    WriteProgram("Waiting.xml");
    ASSERT_TRUE(Cmd(1, "LoadProgram Waiting.xml"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 1"});
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return rm.ipoMain.IsProgramLoaded() && !rm.ipoMain.IsLoading(); }));
    // A successful load queues the project rewrite.
    EXPECT_TRUE(projects.IsRewritePending());
    ASSERT_TRUE(Cmd(2, "GetProgramInfo"));
    EXPECT_EQ(Replies(), Bodies{"INFO ProgramInfo Waiting.xml 2 -1"});

    ASSERT_TRUE(Cmd(3, "GetProgramName 0"));
    ASSERT_TRUE(Cmd(4, "GetProgramName 5"));
    // Index 5 has no program and is answered with n/a rather than refused.
    EXPECT_EQ(Replies(), (Bodies{"INFO ProgramName Waiting.xml 0 1", "INFO ProgramName n/a 5 1"}));

    ASSERT_TRUE(Cmd(5, "DeleteProgram"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 5"});
    // DeleteProgram unloads the program; the file stays until the next keyword removes it.
    EXPECT_FALSE(rm.ipoMain.IsProgramLoaded());

    ASSERT_TRUE(Cmd(6, "DeleteProgramFromFileSystem Waiting.xml"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 6"});
    EXPECT_FALSE(std::filesystem::exists(root.File("Data/Programs/Waiting.xml")));
    // A file that is not there is acknowledged as well; the interpreter logs it.
    ASSERT_TRUE(Cmd(7, "DeleteProgramFromFileSystem Waiting.xml"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 7"});
    EXPECT_TRUE(log.HasError("Error: Could not delete file Waiting.xml"));
}

// Three loads that must fail: a Move without its attributes, a loop count one past the 32-bit
// unsigned range, and a file that does not exist.
TEST_F(CommandsTest, ARefusedLoadKeepsTheProgramAndTheProjectsStartProgram) {
    WriteProgram("Waiting.xml");
    TestSupport::WriteFile(root.File("Data/Programs/Broken.xml"), "<?xml version=\"1.0\"?>\n<Program>\n<Move Nr=\"1\"/>\n</Program>\n");
    TestSupport::WriteFile(root.File("Data/Programs/Wrapped.xml"),
                           "<?xml version=\"1.0\"?>\n<Program>\n<Loop Nr=\"1\" Mode=\"Count\" Times=\"4294967296\"/>\n"
                           "<EndLoop/>\n</Program>\n");
    ASSERT_TRUE(Cmd(1, "LoadProgram Waiting.xml"));
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return rm.ipoMain.IsProgramLoaded() && !rm.ipoMain.IsLoading(); }));
    // Nonzero offsets show whether a failed load resets them.
    rm.ipoMain.OffsetSet(std::vector<float>(15, 2.0f).data());

    // A client of a project whose start program is Waiting.xml: no refused file may replace either.
    ProjectManager project;
    // A second connection with its own project manager, so IsRewritePending reflects only this
    // connection's loads.
    auto client = std::make_shared<ComServer>(&rm, &project, nullptr, -1);
    const auto send = [&](int counter, const std::string& body) {
        const std::string frame = "HXPSTART " + std::to_string(counter) + " CMD " + body + " HXPEND";
        std::vector<char> buffer(frame.begin(), frame.end());
        buffer.push_back('\0');
        return client->ParseMessage(buffer.data(), static_cast<int>(frame.size()));
    };
    int counter = 10;
    for (const char* name : {"Broken.xml", "Wrapped.xml", "Missing.xml"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(send(++counter, std::string("LoadProgram ") + name));
        // Waits only for the load attempt to end, since a failed load never reports a program as
        // loaded.
        ASSERT_TRUE(ServerTest::WaitFor([&]() { return !rm.ipoMain.IsLoading(); }));
        ASSERT_TRUE(send(++counter, "GetProgramInfo"));
        const Bodies replies = client->QueuedBodies();
        ASSERT_FALSE(replies.empty());
        // The last reply is the GetProgramInfo answer, and it still names Waiting.xml.
        EXPECT_EQ(replies.back(), "INFO ProgramInfo Waiting.xml 2 -1");
        EXPECT_FALSE(project.IsRewritePending());
        EXPECT_EQ(rm.ipoMain.jointOffsets[0], 2.0f);
    }
    // A program that loads replaces it, resets the offsets and is written to the project.
    WriteProgram("Other.xml");
    ASSERT_TRUE(send(++counter, "LoadProgram Other.xml"));
    // Waits on both conditions, because the rewrite flag is part of what a successful load
    // changes.
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return !rm.ipoMain.IsLoading() && project.IsRewritePending(); }));
    EXPECT_EQ(rm.ipoMain.GetProgramFile(), "Other.xml");
    EXPECT_EQ(rm.ipoMain.jointOffsets[0], 0.0f);
}

// Each escaping name is tried with every keyword that takes a file name; StartAt gets a command
// index appended so that it reaches the name check.
TEST_F(CommandsTest, FileNamesThatLeaveTheDataDirectoryAreRefused) {
    TestSupport::WriteFile(root.File("outside.xml"), WaitingProgram);
    WriteProgram("Waiting.xml");
    ASSERT_TRUE(Cmd(1, "LoadProgram Waiting.xml"));
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return rm.ipoMain.IsProgramLoaded() && !rm.ipoMain.IsLoading(); }));
    Replies();
    log.Clear();

    for (const char* name : {"../../outside.xml", "/etc/passwd", "sub/../../../outside.xml", "..", ""}) {
        for (const char* keyword : {"LoadProgram", "LoadLogicProgram", "DeleteProgramFromFileSystem", "StartAt"}) {
            const std::string args = std::string(keyword) + " " + name + (std::string(keyword) == "StartAt" ? " 0" : "");
            SCOPED_TRACE(args);
            ASSERT_TRUE(Cmd(2, args));
            // StartAt with an empty name has too few arguments left and gets the generic error
            // instead.
            EXPECT_EQ(Replies(), Bodies{std::string("CMDERROR 2 ") +
                                        (std::string(keyword) == "StartAt" && *name == '\0' ? "invalid command"
                                                                                             : "invalid file name")});
        }
    }
    // Nothing was loaded, deleted or started: the program loaded before is still there.
    EXPECT_FALSE(log.HasStartingWith("IPO: Loading program"));
    // The file outside the data directory is unchanged, and the earlier program is still the one
    // loaded.
    EXPECT_EQ(TestSupport::ReadFile(root.File("outside.xml")), WaitingProgram);
    EXPECT_EQ(rm.ipoMain.GetLoadedProgramName(), "Waiting.xml");
    EXPECT_FALSE(rm.ipoLogic.IsProgramLoaded());
}

// Loading a logic program forces repeat mode, starts it and names the interpreter LogicIPO; the
// mode is set to single first so that the change shows.
TEST_F(CommandsTest, LogicProgramIsLoadedAndStartedInRepeatMode) {
    WriteProgram("Logic.xml");
    rm.ipoLogic.replayMode = IPO::ReplaySingle;
    ASSERT_TRUE(Cmd(4, "LoadLogicProgram Logic.xml"));
    // The handler waits for the load itself.
    EXPECT_EQ(Replies(), Bodies{"CMDACK 4"});
    EXPECT_TRUE(log.Has("HXP-Server: Loading logic program Logic.xml"));
    EXPECT_TRUE(rm.ipoLogic.IsProgramLoaded());
    EXPECT_TRUE(rm.ipoLogic.IsReplayRunning());
    EXPECT_EQ(rm.ipoLogic.replayMode.load(), IPO::ReplayRepeat);
    EXPECT_EQ(rm.ipoLogic.name, "LogicIPO");
    EXPECT_TRUE(projects.IsRewritePending());
    ASSERT_TRUE(Cmd(5, "GetLogicProgramInfo"));
    // Two commands and index 0 for the started logic program.
    EXPECT_EQ(Replies(), Bodies{"INFO LogicProgramInfo Logic.xml 2 0"});

    ASSERT_TRUE(Cmd(6, "DeleteLogicProgram"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 6"});
    EXPECT_FALSE(rm.ipoLogic.IsProgramLoaded());

    // Without a project manager there is nothing to load with.
    auto bare = std::make_shared<ComServer>(&rm, nullptr, nullptr, -1);
    std::string frame = "HXPSTART 7 CMD LoadLogicProgram Logic.xml HXPEND";
    // std::string::data gives a writable buffer that ends in NUL, so no copy is needed here.
    ASSERT_TRUE(bare->ParseMessage(frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(bare->QueuedBodies(), Bodies{"CMDERROR 7 could not load logic program"});
    EXPECT_TRUE(log.Has("LogicIPO: could not load logic program, no ipo / pmptr"));
}

// StartAt needs a program name and a command index; a name alone is a generic invalid command.
TEST_F(CommandsTest, StartAtPositionsTheProgramAndARunningProgramRefusesItWithItsReason) {
    WriteProgram("Waiting.xml");
    ASSERT_TRUE(Cmd(1, "StartAt Waiting.xml"));
    EXPECT_EQ(Replies(), Bodies{"CMDERROR 1 invalid command"});

    ASSERT_TRUE(Cmd(2, "StartAt Waiting.xml 1"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 2"});
    EXPECT_TRUE(log.Has("Start command requested: program 'Waiting.xml', command 1"));
    // Positioning does not finish within the call, so the test waits until the main interpreter
    // reports the program at index 1.
    ASSERT_TRUE(ServerTest::WaitFor([&]() {
        int index = -1;
        std::string name;
        int count = 0;
        rm.ipoMain.GetProgramInformation(&name, &count, &index);
        return name == "Waiting.xml" && index == 1;
    }));

    // While a program replays, StartAt throws during parsing: ParseMessage returns false, the
    // exception is logged, and its message becomes the reply.
    rm.ipoMain.SetReplayRunning(true);
    EXPECT_FALSE(Cmd(3, "StartAt Waiting.xml 0"));
    EXPECT_TRUE(log.HasError("HXP-Server: Exception while parsing message of type 'StartAt': program is running"));
    EXPECT_EQ(Replies(), Bodies{"CMDERROR 3 program is running"});
}

// ---------------------------------------------------------------- direct moves and camera trigger

TEST_F(CommandsTest, EachMoveKindStartsOneMotionOnTheDirectMoveInterpreter) {
    // Each frame carries ten numbers with the velocity last; a count of 1 after every kind shows
    // that each move replaces the previous one instead of adding to it.
    for (const char* kind : {"Joint", "Cart", "RelativeJoint", "RelativeBase", "RelativeTool"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(Cmd(3, std::string("Move ") + kind + " 1 2 3 4 5 6 0 0 0 20"));
        EXPECT_EQ(Replies(), Bodies{"CMDACK 3"});
        std::string name;
        int count = 0;
        int index = -1;
        rm.ipoDirect.GetProgramInformation(&name, &count, &index);
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(rm.ipoDirect.IsReplayRunning());
        // The robot program is not touched.
        EXPECT_FALSE(rm.ipoMain.IsProgramLoaded());
    }
    // Stop ends the replay, and a second Stop with nothing running is acknowledged as well.
    ASSERT_TRUE(Cmd(4, "Move Stop"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 4"});
    EXPECT_FALSE(rm.ipoDirect.IsReplayRunning());
    // Stop without a move is acknowledged too.
    ASSERT_TRUE(Cmd(5, "Move Stop"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 5"});
}

// A move that could never end, or whose target lies beyond any robot's reach, is refused at once:
// a client waiting for its end event would otherwise wait for ever. The move in progress goes on.
TEST_F(CommandsTest, AMoveWithoutVelocityOrWithAHugeTargetIsRefused) {
    // A running move is set up first, so each refusal can be shown to leave it running.
    ASSERT_TRUE(Cmd(1, "Move Joint 1 2 3 4 5 6 0 0 0 20"));
    Replies();
    struct Case {
        const char* args;
        const char* reply;
        const char* logLine;
    };
    // Velocities of 0, -20 or even 0.0005 count as none; a Cartesian target of 1e30 or -3e38 and a
    // joint value of 1e7 count as beyond reach.
    const Case cases[] = {
        {"Joint 1 2 3 4 5 6 0 0 0 0", "CMDERROR 2 invalid move velocity",
         "ComServer: Move Joint refused, velocity must be above 0"},
        {"Cart 500 0 300 180 0 180 0 0 0 -20", "CMDERROR 2 invalid move velocity",
         "ComServer: Move Cart refused, velocity must be above 0"},
        {"RelativeBase 0 0 10 0 0 0 0 0 0 0.0005", "CMDERROR 2 invalid move velocity",
         "ComServer: Move RelativeBase refused, velocity must be above 0"},
        {"Cart 1e30 0 0 180 0 180 0 0 0 100", "CMDERROR 2 invalid move target",
         "ComServer: Move Cart refused, target beyond any reach"},
        {"RelativeTool 0 -3e38 0 0 0 0 0 0 0 100", "CMDERROR 2 invalid move target",
         "ComServer: Move RelativeTool refused, target beyond any reach"},
        {"Joint 1e7 0 0 0 0 0 0 0 0 50", "CMDERROR 2 invalid move target",
         "ComServer: Move Joint refused, target beyond any reach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(Cmd(2, std::string("Move ") + c.args));
        EXPECT_EQ(Replies(), Bodies{c.reply});
        EXPECT_TRUE(log.HasError(c.logLine));
        EXPECT_TRUE(rm.ipoDirect.IsReplayRunning());
        std::string name;
        int count = 0;
        int index = -1;
        rm.ipoDirect.GetProgramInformation(&name, &count, &index);
        // Still the one move from before: nothing was added or replaced.
        EXPECT_EQ(count, 1);
    }
}

// Nine numbers or none make a move incomplete; the move in progress keeps running through each
// refusal.
TEST_F(CommandsTest, IncompleteMovesAreRefusedAndLeaveTheMoveInProgress) {
    ASSERT_TRUE(Cmd(1, "Move Joint 1 2 3 4 5 6 0 0 0 20"));
    Replies();
    struct Case {
        const char* args;
        const char* logLine;
    };
    const Case cases[] = {
        {"Joint 1 2 3 4 5 6 0 0 0", "ComServer: Incomplete Move Joint command"},
        {"RelativeBase", "ComServer: Incomplete Move RelativeBase command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(Cmd(2, std::string("Move ") + c.args));
        EXPECT_EQ(Replies(), Bodies{"CMDERROR 2 incomplete move command"});
        EXPECT_TRUE(log.HasError(c.logLine));
        EXPECT_TRUE(rm.ipoDirect.IsReplayRunning());
    }
    // An unknown kind, an empty kind and lower-case joint are all invalid, since kinds are
    // compared with case.
    for (const char* kind : {"Fly 1 2 3", "", "joint 1 2 3 4 5 6 0 0 0 20"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(Cmd(6, std::string("Move ") + kind));
        EXPECT_EQ(Replies(), Bodies{"CMDERROR 6 invalid move command"});
    }
    // Each of the three invalid kinds logs the line once.
    EXPECT_EQ(log.Count("ComServer: Invalid Move command"), 3);
}

// Every number of a command is read whole, decimal and finite by one reader:
// a malformed one is refused naming it, and nothing of the frame acts (a
// "5abc" is no joint 5 and no joint 0, a "0x10" no 16 degrees).
TEST_F(CommandsTest, AMalformedNumberIsRefusedNamingItAndNothingActs) {
    // The file exists, so StartAt is refused for its number and not for its name.
    WriteProgram("Waiting.xml");
    struct Case {
        const char* args;
        const char* reply;
    };
    // Integers reject a decimal point or an exponent ("5.0", "01.0", "1e2"), and 1e39 lies beyond
    // float range.
    const Case cases[] = {
        {"ReferenceSingleJoint 5abc", "CMDERROR 8 invalid number \"5abc\" in ReferenceSingleJoint"},
        {"ReferenceSingleJoint 0x1", "CMDERROR 8 invalid number \"0x1\" in ReferenceSingleJoint"},
        {"Move Joint 0x10 0 0 0 0 0 0 0 0 50", "CMDERROR 8 invalid number \"0x10\" in Move Joint"},
        {"Move Cart 1 2 nan 4 5 6 0 0 0 20", "CMDERROR 8 invalid number \"nan\" in Move Cart"},
        {"Move RelativeJoint 1 2 3 4 5 6 0 0 0 inf", "CMDERROR 8 invalid number \"inf\" in Move RelativeJoint"},
        {"Move RelativeTool 1 x 3 4 5 6 0 0 0 20", "CMDERROR 8 invalid number \"x\" in Move RelativeTool"},
        {"Move RelativeBase 1 2 3 4 5 6 0 0 0 1e39", "CMDERROR 8 invalid number \"1e39\" in Move RelativeBase"},
        {"DOUT 0x10 true", "CMDERROR 8 invalid number \"0x10\" in DOUT"},
        {"DOUT 5.0 true", "CMDERROR 8 invalid number \"5.0\" in DOUT"},
        {"GSIG 3x true", "CMDERROR 8 invalid number \"3x\" in GSIG"},
        {"ProgramReplayMode 1abc", "CMDERROR 8 invalid number \"1abc\" in ProgramReplayMode"},
        {"ProgramReplayMode 01.0", "CMDERROR 8 invalid number \"01.0\" in ProgramReplayMode"},
        {"StartProgramWithOffset 1 0x2", "CMDERROR 8 invalid number \"0x2\" in StartProgramWithOffset"},
        {"StartAt Waiting.xml 1x", "CMDERROR 8 invalid number \"1x\" in StartAt"},
        {"GetProgramName 1e2", "CMDERROR 8 invalid number \"1e2\" in GetProgramName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        log.Clear();
        // The parse result differs by keyword, so only the replies and effects are checked.
        Cmd(8, c.args);
        EXPECT_EQ(Replies(), Bodies{c.reply});
        EXPECT_TRUE(log.HasErrorContaining("refused, invalid number"));
        // None of the checks below may find an effect of the refused frame.
        EXPECT_EQ(Take().code, 0);
        EXPECT_FALSE(rm.ipoDirect.IsReplayRunning());
        EXPECT_FALSE(log.HasStartingWith("HXP-Server: Reference Joint"));
        EXPECT_FALSE(log.HasStartingWith("IPO: Offset defined"));
        EXPECT_FALSE(log.HasStartingWith("HXP-Server: CMD-GSIG"));
    }
}

// A camera that only counts trigger calls; each other override does nothing or returns an empty
// value.
class CountingCamera : public Camera::CameraInterface {
public:
    // Registered under the name Counting, which the test later triggers, removes and looks up.
    explicit CountingCamera(std::atomic<int>& triggers) : CameraInterface("Test", "Counting"), triggers(triggers) {}
    void Start() override {}
    void Stop() override {}
    bool GetTargetPos(DataTypes::Vector3&, DataTypes::Vector3&, int&) const override { return false; }
    int Read(tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) override { return nullptr; }
    void TriggerImageRecognition() override { ++triggers; }
    std::string GetHXPConfigString(int) const override { return std::string(); }
    int GetStatus() const override { return 0; }

private:
    std::atomic<int>& triggers;
};

TEST_F(CommandsTest, TheCameraTriggerReachesTheNamedCameraOnly) {
    // An unknown name and a missing name get different replies.
    ASSERT_TRUE(Cmd(1, "TriggerCamera NoSuchCamera"));
    ASSERT_TRUE(Cmd(2, "TriggerCamera"));
    EXPECT_EQ(Replies(), (Bodies{"CMDERROR 1 could not find camera", "CMDERROR 2 invalid TriggerCamera command"}));

    // Static, so the counter the camera refers to stays valid however long the manager keeps the
    // camera.
    static std::atomic<int> triggers{0};
    // The manager is reached through a process-wide instance, so the camera is removed at the end
    // to keep it out of other tests.
    Camera::CameraManager* cameras = Camera::CameraManager::Instance();
    cameras->Add(new CountingCamera(triggers));
    // Camera names are compared without case.
    ASSERT_TRUE(Cmd(3, "TriggerCamera counting"));
    EXPECT_EQ(Replies(), Bodies{"CMDACK 3"});
    // Exactly one trigger reached the camera.
    EXPECT_EQ(triggers.load(), 1);
    cameras->Remove("Counting");
    EXPECT_FALSE(cameras->Get("Counting"));
}

}  // namespace
