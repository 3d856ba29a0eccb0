// "CONFIG" messages over loopback, first half: I/O modules, output defaults,
// kinematic limits, PLC interface and triggers, brake, program default
// state, tool and virtual box. Get answers what Set changed; Set queues the
// project rewrite or rewrites the robot file at once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <tinyxml2.h>
#include <vector>

#include "controller/ProjectManager.h"
#include "kinematics/RobotKinematic.h"
#include "server/FullDiskSupport.h"
#include "server/RemoteTestSupport.h"
#include "support/TestSupport.h"

namespace {

using Bodies = std::vector<std::string>;

// Fixture for the first half of the CONFIG messages. The PLC record and the gripper live in the
// shared log singleton, so they are reset before the robot is set up and again after the server
// and the robot's main loop are stopped.
class RemoteConfig : public RemoteTest::Remote {
protected:
    // The server is started without a cloud client; only the robot and the project manager are
    // given.
    void SetUp() override {
        LogSingleton::instance()->get_plcInterfaceNr() = PLCInterfaceSettings{};
        LogSingleton::instance()->set_robotGripper("");
        InitRobot(rm);
        StartServer(&rm, &pm);
    }
    void TearDown() override {
        Remote::TearDown();
        // The robot thread reads the PLC record every cycle.
        rm.StopMainLoop();
        // The reset comes after StopMainLoop, so the robot thread cannot read the record while it
        // is being replaced.
        LogSingleton::instance()->get_plcInterfaceNr() = PLCInterfaceSettings{};
        LogSingleton::instance()->set_robotGripper("");
    }
    // Runs the pending project rewrite. There is no project file, so nothing is stored and
    // nothing is pending afterwards; what the client was told of that, in order.
    Bodies RewriteWithoutProject() {
        // The project manager is given no target here, and the pending rewrite runs in full.
        pm.UpdateConfiguration(nullptr, true);
        // An unknown keyword gets no reply: only what the rewrite told comes before the end mark.
        return Replies("CONFIG NoSuchKeyword");
    }
    // Whether the frame queued a project rewrite (and clears the request); the client that set
    // it is told once that it is not stored.
    bool QueuedRewrite(const std::string& body) {
        // Any rewrite left pending by earlier frames is drained first, so the pending flag read
        // below belongs to this body alone.
        RewriteWithoutProject();
        Replies(body);
        const bool pending = pm.IsRewritePending();
        // "CONFIG SetVBox ..." sets "VBox", "CONFIG AddPLCTrigger ..." "PLCTrigger".
        const std::string keyword = body.substr(7, body.find(' ', 7) - 7);
        // A queued rewrite must be reported once as not yet stored, because there is no project
        // file. A frame that queued nothing must produce no report.
        EXPECT_EQ(RewriteWithoutProject(),
                  pending ? Bodies{"CONFIGERROR " + keyword.substr(3) + " not_yet_stored"} : Bodies{})
            << body;
        return pending;
    }
    // An attribute of the robot file's element, as stored on disk now.
    std::string RobotFileAttribute(const char* element, const char* attribute) {
        tinyxml2::XMLDocument document;
        if (document.LoadFile(robotFile.Path().c_str()) != tinyxml2::XML_SUCCESS) return "<unreadable>";
        const tinyxml2::XMLElement* e = document.RootElement()->FirstChildElement(element);
        const char* value = e != nullptr ? e->Attribute(attribute) : nullptr;
        return value != nullptr ? value : "<none>";
    }
    std::vector<float> Limits() {
        // The array is zero-initialised, then filled by the kinematic. It is flattened as min, max
        // per slot: the six arm joints first, then the external slots.
        float limits[RobotKinematic::maxJoints][2] = {};
        rm.GetKinematic()->GetMinMaxValues(limits);
        std::vector<float> flat;
        for (auto& pair : limits) flat.insert(flat.end(), {pair[0], pair[1]});
        return flat;
    }

    RobotMaster rm;
    ProjectManager pm;
};

TEST_F(RemoteConfig, DigitalIOModuleIdsAreBytes) {
    // Three CAN ids are accepted and queue a project rewrite. The reply to GetDIOModules repeats
    // them in the same order.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetDIOModules 10 20 0"));
    EXPECT_EQ(Reply("CONFIG GetDIOModules"), "CONFIG DIOModules 10 20 0");
    EXPECT_TRUE(log.Has("HXP-Server: DIO module configuration changed, CAN-IDs: 10 20 0"));

    // Only two ids, 256 and -1 all fail the byte range. They are logged as parameters that could
    // not be parsed.
    for (const char* bad : {"CONFIG SetDIOModules 10 20", "CONFIG SetDIOModules 256 20 0",
                            "CONFIG SetDIOModules -1 20 0"}) {
        log.Clear();
        EXPECT_FALSE(QueuedRewrite(bad)) << bad;
        EXPECT_TRUE(log.Has("HXP-Server: ERROR, received SetDIOModules request but could not parse parameters")) << bad;
    }
    // A fraction or a word is refused with an invalid-number error rather than the parse message.
    for (const char* bad : {"CONFIG SetDIOModules 1.5 2 3", "CONFIG SetDIOModules a b c"}) {
        log.Clear();
        EXPECT_FALSE(QueuedRewrite(bad)) << bad;
        EXPECT_TRUE(log.HasErrorContaining("HXP-Server: SetDIOModules refused, invalid number")) << bad;
    }
    // None of the refused frames changed the ids.
    EXPECT_EQ(Reply("CONFIG GetDIOModules"), "CONFIG DIOModules 10 20 0");
}

TEST_F(RemoteConfig, OutputDefaultsTravelAsFourHexWords) {
    // Every output's reset state is NoChange and every error state False. Each NoChange comes back
    // as the bit pair 10, so each of the two reset words reads aaaaaaaaaaaaaaaa, and the two error
    // words read 0.
    for (int i = 0; i < 64; ++i) {
        rm.SetDOutOnReset(i, DOutTargetState::NoChange);
        rm.SetDOutOnError(i, DOutTargetState::False);
    }
    EXPECT_EQ(Reply("CONFIG GetDOutDefaults"), "CONFIG DOutDefaults aaaaaaaaaaaaaaaa aaaaaaaaaaaaaaaa 0 0");

    // Only output 0's reset pair is 1 (True). Every other bit is 0, so the other 63 reset states
    // and all 64 error states become False.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetDOutDefaults 1 0 0 0"));
    EXPECT_EQ(rm.GetDOutOnReset(0), DOutTargetState::True);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(rm.GetDOutOnReset(i), DOutTargetState::False) << i;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(rm.GetDOutOnError(i), DOutTargetState::False) << i;
    EXPECT_TRUE(log.Has("HXP-Server: DOut defaults set"));

    // Output 33 (bit 0 of the fourth word) on error, output 64 NoChange at reset (code 3 reads as 2).
    EXPECT_TRUE(QueuedRewrite("CONFIG SetDOutDefaults 0 c000000000000000 0 1"));
    // The top pair of the second reset word, hex c, is code 3. It is stored as NoChange and listed
    // back as 8.
    EXPECT_EQ(rm.GetDOutOnReset(63), DOutTargetState::NoChange);
    EXPECT_EQ(rm.GetDOutOnError(32), DOutTargetState::True);
    EXPECT_EQ(Reply("CONFIG GetDOutDefaults"), "CONFIG DOutDefaults 0 8000000000000000 0 1");

    // A missing or unreadable word would reset outputs by accident: nothing changes.
    for (const char* bad : {"CONFIG SetDOutDefaults 1 0 0", "CONFIG SetDOutDefaults 1 0 0 xyz",
                            "CONFIG SetDOutDefaults 1 0 0 10000000000000000", "CONFIG SetDOutDefaults 1 0 0 -1"}) {
        // A missing fourth word, a non-hex word, seventeen hex digits and a negative word are each
        // refused whole. No word of them is applied.
        EXPECT_FALSE(QueuedRewrite(bad)) << bad;
    }
    EXPECT_EQ(Reply("CONFIG GetDOutDefaults"), "CONFIG DOutDefaults 0 8000000000000000 0 1");
}

TEST_F(RemoteConfig, KinematicLimitsGoToTheJointsAndExternalSlotsAndTheRobotFileAtOnce) {
    // The pair counts below assume six arm joints.
    ASSERT_EQ(rm.GetKinematic()->nrOfJoints, 6);
    // No reply and no QueuedRewrite: kinematic limits go to the robot file at once instead of
    // through the project rewrite.
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60 -1 1 -2 2"), Bodies{});
    // GetKinematicLimits reports only the six arm pairs, not the external slots.
    EXPECT_EQ(Reply("CONFIG GetKinematicLimits"), "CONFIG KinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60");
    // Eight pairs on six joints: the external axes 1 and 2 follow, axis 3 keeps what it had.
    std::vector<float> limits = Limits();
    EXPECT_EQ(std::vector<float>(limits.begin() + 12, limits.end()), (std::vector<float>{-1, 1, -2, 2, 0, 0}));
    // The arm's six pairs alone leave the external axes' limits as they were: a 0..0 there
    // would lift them.
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60 -1 1 -2 2 -3 3"), Bodies{});
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -11 11 -21 21 -31 31 -41 41 -51 51 -61 61"), Bodies{});
    EXPECT_EQ(Limits(), (std::vector<float>{-11, 11, -21, 21, -31, 31, -41, 41, -51, 51, -61, 61, -1, 1, -2, 2, -3, 3}));
    // Eight pairs change external axes 1 and 2 only; axis 3 keeps -3 3.
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60 -1 1 -2 2"), Bodies{});
    EXPECT_EQ(Limits(), (std::vector<float>{-10, 10, -20, 20, -30, 30, -40, 40, -50, 50, -60, 60, -1, 1, -2, 2, -3, 3}));
    limits = Limits();
    EXPECT_EQ(RobotFileAttribute("SoftwareMinMax", "A6Max"), "60");
    EXPECT_TRUE(log.Has("HXP-Server: Setting kinematic limits, number of received values: 17"));
    // The log counts pairs from 0, so axis 7 is the eighth pair, -2 2.
    EXPECT_TRUE(log.Has("HXP-Server: Kin limits axis 7: -2.000000 2.000000"));

    // Only the counter: the robot file is rewritten and no limit changes.
    const std::string rewritten = "RobotMaster: robot configuration file " + robotFile.Path() + " updated";
    log.Clear();
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits"), Bodies{});
    EXPECT_EQ(Limits(), limits);
    EXPECT_EQ(log.Count(rewritten), 1);

    // More pairs than slots: the ones past the last slot are dropped.
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5 -6 6 -7 7 -8 8 -9 9 -99 99"), Bodies{});
    EXPECT_EQ(Limits(), (std::vector<float>{-1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -6, 6, -7, 7, -8, 8, -9, 9}));
}

// Every setting a client sends is read as start-up reads that element: what
// the next start would refuse, or a number that is not whole, is refused
// naming it; nothing changes, nothing is stored, and the robot file still
// starts cleanly.
TEST_F(RemoteConfig, SettingsStartUpWouldRefuseAreRefusedNamingTheValueAndNothingIsStored) {
    // Two settings are accepted and queued first. The rewrite reports both as not yet stored, so
    // every case below starts with nothing pending and with an axis and a box whose answers must
    // stay the same.
    ASSERT_EQ(Replies("CONFIG SetVBox True -500 500 -400 400 0 900"), Bodies{});
    ASSERT_EQ(Replies("CONFIG SetExternalAxis 1 0 na independent position 20 1 -100 100 50 100 10 0 0 1 0"), Bodies{});
    ASSERT_EQ(RewriteWithoutProject(),
              (Bodies{"CONFIGERROR VBox not_yet_stored", "CONFIGERROR ExternalAxis not_yet_stored"}));
    struct Case {
        const char* body;
        const char* reply;  // after "CMDERROR 7 "
        const char* query;  // a Get whose answer must not change
    };
    // Each case names the first offending value as the reply quotes it. A range breach, a min not
    // below its max, a missing value, a hex or suffixed number, nan and a bad flag are all
    // covered, across every Set message.
    const Case cases[] = {
        {"CONFIG SetKinematicLimits -200000 200000 -20 20 -30 30 -40 40 -50 50 -60 60",
         "SetKinematicLimits refused: A1Min is -200000, not a number from -100000 to 100000", "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -10 10 -1e30 1e30 -30 30 -40 40 -50 50 -60 60",
         "SetKinematicLimits refused: A2Min is -1e+30, not a number from -100000 to 100000", "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -10 10 -20 20 5 5 -40 40 -50 50 -60 60",
         "SetKinematicLimits refused: A3Min is 5, not below A3Max (5)", "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -10 10 -20 20 -30 30 40 -40 -50 50 -60 60",
         "SetKinematicLimits refused: A4Min is 40, not below A4Max (-40)", "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60 -1 1 200000 3",
         "SetKinematicLimits refused: A8Min is 200000, not a number from -100000 to 100000", "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5", "SetKinematicLimits refused: 5 pairs for 6 joints",
         "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits 0x10 10 -20 20 -30 30 -40 40 -50 50 -60 60",
         "invalid number \"0x10\" in SetKinematicLimits", "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -1 1 -2 2 -3 3 nan 4 -5 5 -6 6", "invalid number \"nan\" in SetKinematicLimits",
         "CONFIG GetKinematicLimits"},
        {"CONFIG SetKinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5 -6 6x", "invalid number \"6x\" in SetKinematicLimits",
         "CONFIG GetKinematicLimits"},
        {"CONFIG SetVBox True -1e30 1e30 -2 2 0 3",
         "SetVBox refused: xMin is \"-1e30\", not a number from -100000 to 100000", "CONFIG GetVBox"},
        {"CONFIG SetVBox True 10 -10 -2 2 0 3", "SetVBox refused: xMin is \"10\", not below xMax", "CONFIG GetVBox"},
        {"CONFIG SetVBox True -1 1 -2 2 0x1 3",
         "SetVBox refused: zMin is \"0x1\", not a number from -100000 to 100000", "CONFIG GetVBox"},
        {"CONFIG SetVBox yes -1 1 -2 2 0 3", "SetVBox refused: active is \"yes\", not true or false", "CONFIG GetVBox"},
        {"CONFIG SetVBox True -1 1 -2 2 0", "SetVBox refused: a flag and six corner values expected", "CONFIG GetVBox"},
        {"CONFIG SetPLCInterface 1 2 2000000", "SetPLCInterface refused: number 3 is 2000000, not a whole number from -1 "
         "to 1000000", "CONFIG GetPLCInterface"},
        {"CONFIG SetPLCInterface 1 2 3x", "invalid number \"3x\" in SetPLCInterface", "CONFIG GetPLCInterface"},
        {"CONFIG SetDIOModules 0x10 1 2", "invalid number \"0x10\" in SetDIOModules", "CONFIG GetDIOModules"},
        {"CONFIG SetProgramDefaultState 1x", "SetProgramDefaultState refused: \"1x\" is not a whole number",
         "CONFIG GetProgramDefaultState"},
        {"CONFIG SetExternalAxis 1 0 na independent position 20 1 -1e30 100 50 100 10 0 0 1 0",
         "SetExternalAxis refused: Min is \"-1e30\", not a number from -100000 to 100000", "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxis 1 0 na independent position 20 1 100 -100 50 100 10 0 0 1 0",
         "SetExternalAxis refused: Min is \"100\", not below Max", "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxis 1 0 na independent position 20 0 -100 100 50 100 10 0 0 1 0",
         "SetExternalAxis refused: GearScale is \"0\", not a number other than 0", "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxis 1 0 na independent position 0x14 1 -100 100 50 100 10 0 0 1 0",
         "SetExternalAxis refused: ID is \"0x14\", not a whole number from 0 to 255", "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxis 1 0 na independent position 20 1 -100 100 -5 100 10 0 0 1 0",
         "SetExternalAxis refused: VelMax is \"-5\", not a number from 0 to 1e+09, above 0", "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxis 1 5 na independent position 20 1 -100 100 50 100 10 0 0 1 0",
         "SetExternalAxis refused: Number is 5, not a whole number from 0 to 2", "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxes 1 na independent 20 1 -100 100 50 100", "SetExternalAxes refused: axis 0: AccInc is missing",
         "CONFIG GetExternalAxes"},
        {"CONFIG SetExternalAxes x", "SetExternalAxes refused: the count is \"x\", not a whole number",
         "CONFIG GetExternalAxes"},
        {"CONFIG SetDOutDefaults 1 0 0 0x1g", "SetDOutDefaults refused: \"0x1g\" is not a hexadecimal word of 64 bits",
         "CONFIG GetDOutDefaults"},
        {"CONFIG AddPLCTrigger TRUE DIn 3x Program a.xml",
         "AddPLCTrigger refused: the channel \"3x\" is not a whole number", "CONFIG GetPLCTriggers"},
        {"CONFIG AddPLCTrigger TRUE DIn 64 Program a.xml",
         "AddPLCTrigger refused: channel 64 is not a DIn channel from 0 to 63", "CONFIG GetPLCTriggers"},
        {"CONFIG SetCamera Cam1 IFMO2D True 10.0.0.2 50010 1 1 0 0 0 0 0 1x 0 1 0 500 False 0",
         "SetCamera refused: LookZ is \"1x\", not a number", "CONFIG GetCameras"},
        {"CONFIG SetModbus True 99999 5",
         "SetModbus refused: a port from 1 to 65535 and a count from 1 to 100 expected", "CONFIG GetModbus"},
    };
    // Kinematic limits and the brake rewrite the robot file at once, so each refusal is also
    // checked against this copy of the file.
    const std::string storedRobotFile = TestSupport::ReadFile(robotFile.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string before = Reply(c.query);
        log.Clear();
        // Exactly one error reply, with the quoted text after "CMDERROR 7 ".
        EXPECT_EQ(Replies(c.body), Bodies{std::string("CMDERROR 7 ") + c.reply});
        // The matching Get answers exactly as it did before the refused message.
        EXPECT_EQ(Reply(c.query), before);
        EXPECT_FALSE(pm.IsRewritePending());
        EXPECT_EQ(TestSupport::ReadFile(robotFile.Path()), storedRobotFile);
    }
    // The next start reads the robot file as it was, without a fault.
    RobotMaster next;
    log.Clear();
    next.Init("Arm", "KorvellaSix", robotFile.Relative());
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal) << LogSingleton::instance()->get_seriousFailReason();
}

TEST_F(RemoteConfig, KinematicLimitsThatCannotBeStoredStayPendingAndTheClientHearsIt) {
    const std::string stored = TestSupport::ReadFile(robotFile.Path());
    // The robot file's folder on a small file system.
    FullDiskTest::FullFolder disk(robotFile.Path().substr(0, robotFile.Path().rfind('/')));
    // The test is skipped where no small file system can be mounted, reporting errno.
    if (!disk.Mounted()) GTEST_SKIP() << "no small file system can be mounted here (errno " << disk.Error() << ")";
    // From here on, writes into the robot file's folder find no space.
    disk.Fill();
    // Read by the connection's thread too.
    std::atomic<std::time_t> now{std::time(nullptr)};
    // The robot reads time from this atomic. The 20-second steps below advance only this clock,
    // not real time.
    rm.SetClock([&now]() { return now.load(); });

    // The limits cannot be written, so the client is told they are not yet stored.
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60"),
              Bodies{"CONFIGERROR KinematicLimits not_yet_stored"});
    // Taken in memory, the file on disk whole and as it was.
    EXPECT_EQ(Reply("CONFIG GetKinematicLimits"), "CONFIG KinematicLimits -10 10 -20 20 -30 30 -40 40 -50 50 -60 60");
    // The failed write leaves the file on disk whole and byte for byte as it was.
    EXPECT_EQ(TestSupport::ReadFile(robotFile.Path()), stored);

    // Still no space: the next try fails too and keeps the file.
    now += 20;
    // The retry still finds no space and again leaves the file untouched.
    rm.UpdateConfiguration();
    EXPECT_EQ(TestSupport::ReadFile(robotFile.Path()), stored);
    // Space again: the main loop's next rewrite stores them.
    disk.Free();
    now += 20;
    rm.UpdateConfiguration();
    // With space again, the retry stores the pending limits; A6Max now reads 60.
    EXPECT_EQ(RobotFileAttribute("SoftwareMinMax", "A6Max"), "60");

    // At the latest the exit stores a change the full disk refused.
    disk.Fill();
    const std::string before = TestSupport::ReadFile(robotFile.Path());
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5 -6 6"),
              Bodies{"CONFIGERROR KinematicLimits not_yet_stored"});
    EXPECT_EQ(TestSupport::ReadFile(robotFile.Path()), before);
    disk.Free();
    // The pending -6 6 pair reaches the file when FlushRobotFile runs with space, without waiting
    // for the clock.
    rm.FlushRobotFile();
    EXPECT_EQ(RobotFileAttribute("SoftwareMinMax", "A6Max"), "6");
    // Stored: a later change is answered as before, with nothing.
    EXPECT_EQ(Replies("CONFIG SetKinematicLimits -1 1 -2 2 -3 3 -4 4 -5 5 -6 7"), Bodies{});
    EXPECT_EQ(RobotFileAttribute("SoftwareMinMax", "A6Max"), "7");
}

TEST_F(RemoteConfig, PLCInterfaceNumbersAndFlags) {
    // Sixteen numbers are accepted and queue a rewrite, and the listing repeats them in order.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetPLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"));
    EXPECT_EQ(Reply("CONFIG GetPLCInterface"), "CONFIG PLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
    // The numbers land in the shared PLC record by position: the 1st is EnableNumber, the 4th
    // NoFaultNumber, the 11th ShutdownNumber and the 16th MissionRunningNumber.
    const PLCInterfaceSettings& plc = LogSingleton::instance()->get_plcInterfaceNr();
    EXPECT_EQ(plc.EnableNumber, 1);
    EXPECT_EQ(plc.NoFaultNumber, 4);
    EXPECT_EQ(plc.ShutdownNumber, 11);
    EXPECT_EQ(plc.MissionRunningNumber, 16);
    EXPECT_TRUE(log.Has("HXP-Server: Setting PLC interface numbers"));

    // Numbers the frame lacks become -1.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetPLCInterface 5 6 7"));
    EXPECT_EQ(Reply("CONFIG GetPLCInterface"), "CONFIG PLCInterface 5 6 7 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1");

    // Two flags, enabled then auto connect. The expected reply and log lines pin how each of the
    // words "true" and "True" is read here.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetPLCInterfaceEnabled true True"));
    EXPECT_EQ(Reply("CONFIG GetPLCInterfaceEnabled"), "CONFIG PLCInterfaceEnabled False True");
    EXPECT_TRUE(log.Has("HXP-Server: Setting PLC interface disabled"));
    EXPECT_TRUE(log.Has("HXP-Server: Setting PLC interface auto connect"));
    // With a single flag, enabled becomes True and auto connect is listed as False.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetPLCInterfaceEnabled True"));
    EXPECT_EQ(Reply("CONFIG GetPLCInterfaceEnabled"), "CONFIG PLCInterfaceEnabled True False");
}

TEST_F(RemoteConfig, PLCTriggersAreListedAddedAndCleared) {
    // The empty trigger list reads as index 0 and count 0.
    EXPECT_EQ(Reply("CONFIG GetPLCTriggers"), "CONFIG PLCTrigger 0 0");
    EXPECT_TRUE(QueuedRewrite("CONFIG AddPLCTrigger TRUE DIn 3 Program main.xml"));
    // Lower-case words are stored in their listed spelling, GSig and Mission, and the backslash
    // becomes a slash.
    EXPECT_TRUE(QueuedRewrite("CONFIG AddPLCTrigger false gsig 99 mission sub\\m1.xml"));
    // One line per trigger: its index, the count, then its fields.
    EXPECT_EQ(Replies("CONFIG GetPLCTriggers"), (Bodies{"CONFIG PLCTrigger 0 2 True DIn 3 Program main.xml",
                                                        "CONFIG PLCTrigger 1 2 False GSig 99 Mission sub/m1.xml"}));
    EXPECT_TRUE(log.Has("HXP-Server: PLC-Trigger added: Active=True, SignalType=DIn, Channel=3, TargetType=Program, "
                        "FileName=main.xml"));

    struct Case {
        const char* body;
        const char* logLine;
    };
    // Every refusal is paired with its log line. They cover a missing or unreadable field, a file
    // name leaving the programs folder by "..", an absolute path or backslashes, and channels
    // outside 0..99 for GSig or 0..63 for DIn, including an inactive trigger.
    const Case refused[] = {
        {"CONFIG AddPLCTrigger TRUE DIn 3 Program", "HXP-Server: Received incomplete AddPLCTrigger message"},
        {"CONFIG AddPLCTrigger TRUE DIn x Program a.xml", "HXP-Server: Received incomplete AddPLCTrigger message"},
        {"CONFIG AddPLCTrigger TRUE DIn 3 Program ../../etc/x.xml",
         "HXP-Server: ERROR, PLC trigger not added: file name '../../etc/x.xml' leaves the programs folder"},
        {"CONFIG AddPLCTrigger TRUE DIn 3 Program /etc/x.xml",
         "HXP-Server: ERROR, PLC trigger not added: file name '/etc/x.xml' leaves the programs folder"},
        {"CONFIG AddPLCTrigger TRUE DIn 3 Program sub\\..\\..\\x.xml",
         "HXP-Server: ERROR, PLC trigger not added: file name 'sub\\..\\..\\x.xml' leaves the programs folder"},
        // Numbers no signal has: kept inactive they would still reach the project file.
        {"CONFIG AddPLCTrigger TRUE GSig 65536 Program a.xml",
         "HXP-Server: ERROR, PLC trigger not added: GSig channel 65536 outside 0..99"},
        {"CONFIG AddPLCTrigger TRUE GSig 70000 Program a.xml",
         "HXP-Server: ERROR, PLC trigger not added: GSig channel 70000 outside 0..99"},
        {"CONFIG AddPLCTrigger TRUE gsig 100 Mission a.xml",
         "HXP-Server: ERROR, PLC trigger not added: GSig channel 100 outside 0..99"},
        {"CONFIG AddPLCTrigger false GSig -1 Program a.xml",
         "HXP-Server: ERROR, PLC trigger not added: GSig channel -1 outside 0..99"},
        {"CONFIG AddPLCTrigger TRUE DIn 64 Program a.xml",
         "HXP-Server: ERROR, PLC trigger not added: DIn channel 64 outside 0..63"},
        {"CONFIG AddPLCTrigger TRUE DIn -1 Program a.xml",
         "HXP-Server: ERROR, PLC trigger not added: DIn channel -1 outside 0..63"},
        {"CONFIG AddPLCTrigger TRUE DIn 2147483647 Program a.xml",
         "HXP-Server: ERROR, PLC trigger not added: DIn channel 2147483647 outside 0..63"},
    };
    for (const Case& c : refused) {
        log.Clear();
        EXPECT_FALSE(QueuedRewrite(c.body)) << c.body;
        EXPECT_TRUE(log.Has(c.logLine)) << c.body;
    }
    // No refused trigger was added; the two from above remain.
    EXPECT_EQ(rm.GetPLCTriggers().size(), 2u);

    // Clearing keeps to memory; the next rewrite takes it along.
    EXPECT_FALSE(QueuedRewrite("CONFIG ClearPLCTriggers"));
    EXPECT_TRUE(log.Has("HXP-Server: PLC triggers cleared"));
    EXPECT_EQ(Reply("CONFIG GetPLCTriggers"), "CONFIG PLCTrigger 0 0");
}

TEST_F(RemoteConfig, BrakeIsStoredInTheRobotFileAtOnce) {
    // The brake is written to the robot file at once, with no reply and no queued rewrite.
    EXPECT_EQ(Replies("CONFIG SetBrake 5 200 3"), Bodies{});
    EXPECT_EQ(Reply("CONFIG GetBrake"), "CONFIG Brake 5 200 3");
    EXPECT_EQ(RobotFileAttribute("Brake", "DOutChannel"), "5");
    EXPECT_EQ(RobotFileAttribute("Brake", "DelayMS"), "200");
    // Setting a brake output stores the brake as active.
    EXPECT_EQ(RobotFileAttribute("Brake", "Active"), "True");
    EXPECT_EQ(RobotFileAttribute("EStopMonitoring", "DInChannel"), "3");
    EXPECT_TRUE(log.Has("HXP-Server: Brake DOut set to 5"));

    // An E-stop input outside the inputs switches the monitoring off, as at start-up.
    EXPECT_EQ(Replies("CONFIG SetBrake 5 300 64"), Bodies{});
    // Input 64 is outside the inputs, so it is stored and listed as -1.
    EXPECT_EQ(Reply("CONFIG GetBrake"), "CONFIG Brake 5 300 -1");
    // Input 3 is restored, so every refused case below compares against "5 300 3".
    EXPECT_EQ(Replies("CONFIG SetBrake 5 300 3"), Bodies{});
    // What start-up would refuse, a missing value or one that is no number: nothing changes.
    struct Case {
        const char* values;
        const char* reply;
    };
    // The cases are an output past 63, delays below 0 and above 60000, missing values and
    // non-whole numbers. Each gets its own refusal.
    const Case refused[] = {
        {"70 200 3", "CMDERROR 7 SetBrake refused: DOutChannel is 70, not a whole number from -1 to 63"},
        {"5 -10 3", "CMDERROR 7 SetBrake refused: DelayMS is -10, not a whole number from 0 to 60000"},
        {"5 60001 3", "CMDERROR 7 SetBrake refused: DelayMS is 60001, not a whole number from 0 to 60000"},
        {"6 100", "CMDERROR 7 SetBrake refused: brake output, delay and E-stop input expected"},
        {"", "CMDERROR 7 SetBrake refused: brake output, delay and E-stop input expected"},
        {"6 100 x", "CMDERROR 7 invalid number \"x\" in SetBrake"},
        {"6 100.5 2", "CMDERROR 7 invalid number \"100.5\" in SetBrake"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Replies(std::string("CONFIG SetBrake ") + c.values), Bodies{c.reply}) << c.values;
        EXPECT_EQ(Reply("CONFIG GetBrake"), "CONFIG Brake 5 300 3") << c.values;
    }
    // The file still holds what the last accepted message wrote.
    EXPECT_EQ(RobotFileAttribute("Brake", "DelayMS"), "300");
    EXPECT_EQ(RobotFileAttribute("Brake", "DOutChannel"), "5");

    // Not from a passive client: it would switch the E-stop monitoring in the robot file.
    auto passive = Connect();
    ASSERT_TRUE(passive != nullptr);
    const std::string stored = RobotFileAttribute("EStopMonitoring", "DInChannel");
    // The passive client's message, which would switch off both the brake output and the E-stop
    // input, is ignored without reply.
    EXPECT_EQ(Replies(*passive, "CONFIG SetBrake -1 0 -1"), Bodies{});
    EXPECT_EQ(Reply("CONFIG GetBrake"), "CONFIG Brake 5 300 3");
    EXPECT_EQ(RobotFileAttribute("EStopMonitoring", "DInChannel"), stored);
}

TEST_F(RemoteConfig, ProgramDefaultState) {
    // Default state 0 is accepted and queues a rewrite.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetProgramDefaultState 0"));
    EXPECT_EQ(Reply("CONFIG GetProgramDefaultState"), "CONFIG ProgramDefaultState 0");
    EXPECT_TRUE(log.Has("HXP-Server: Program default state set to 0"));
    EXPECT_TRUE(QueuedRewrite("CONFIG SetProgramDefaultState 5"));
    // 5 is accepted but listed back as 1.
    EXPECT_EQ(Reply("CONFIG GetProgramDefaultState"), "CONFIG ProgramDefaultState 1");
    // A missing value, a word and "0.0" are each refused; the state stays 1.
    for (const char* bad : {"CONFIG SetProgramDefaultState", "CONFIG SetProgramDefaultState off",
                            "CONFIG SetProgramDefaultState 0.0"})
        EXPECT_FALSE(QueuedRewrite(bad)) << bad;
    EXPECT_EQ(Reply("CONFIG GetProgramDefaultState"), "CONFIG ProgramDefaultState 1");
}

TEST_F(RemoteConfig, ToolMustBeAFileBelowTheToolsFolder) {
    // The tool file is written below the root's Data/Tools folder, so SetTool can find it there.
    TestSupport::WriteFile(LogSingleton::instance()->get_rootPath() + "Data/Tools/remote-grip.xml", "<Tool/>");
    EXPECT_EQ(Reply("CONFIG GetTool"), "CONFIG Tool none");
    EXPECT_TRUE(QueuedRewrite("CONFIG SetTool remote-grip.xml"));
    EXPECT_EQ(Reply("CONFIG GetTool"), "CONFIG Tool remote-grip.xml");

    // A missing file, "..", an absolute path, backslashes and an empty name all get the same
    // invalid_file reply. The tool stays as it was.
    for (const char* bad : {"missing.xml", "../Tools/remote-grip.xml", "/etc/passwd", "..\\Tools\\remote-grip.xml", ""}) {
        EXPECT_EQ(Replies(std::string("CONFIG SetTool ") + bad), Bodies{"CONFIGERROR Tool invalid_file"}) << bad;
        EXPECT_EQ(Reply("CONFIG GetTool"), "CONFIG Tool remote-grip.xml") << bad;
    }
    // A missing file is logged by name as an error.
    EXPECT_TRUE(log.HasError("HXPServer: ERROR: Tool configuration file missing.xml does not exist"));

    // "none" is accepted without any file and clears the tool.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetTool none"));
    EXPECT_EQ(Reply("CONFIG GetTool"), "CONFIG Tool none");
}

TEST_F(RemoteConfig, VirtualBoxTakesAllSixCornersOrNothing) {
    // The fraction 300.5 is kept and listed back unchanged.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetVBox True -100 100 -200 200 0 300.5"));
    EXPECT_EQ(Reply("CONFIG GetVBox"), "CONFIG VBox True -100 100 -200 200 0 300.5");
    // Five corners, a nan corner and a corner with a unit suffix are each refused, so the box
    // keeps all six earlier corners.
    for (const char* bad : {"CONFIG SetVBox False -1 1 -2 2 0", "CONFIG SetVBox False -1 1 -2 2 0 nan",
                            "CONFIG SetVBox False -1 1 -2 2 0 3m"})
        EXPECT_FALSE(QueuedRewrite(bad)) << bad;
    EXPECT_EQ(Reply("CONFIG GetVBox"), "CONFIG VBox True -100 100 -200 200 0 300.5");
    // The flag is read as the project file's: any letter case, and only true or false.
    EXPECT_TRUE(QueuedRewrite("CONFIG SetVBox false -1 1 -2 2 0 3"));
    EXPECT_EQ(Reply("CONFIG GetVBox"), "CONFIG VBox False -1 1 -2 2 0 3");
    EXPECT_TRUE(QueuedRewrite("CONFIG SetVBox true -1 1 -2 2 0 3"));
    EXPECT_EQ(Reply("CONFIG GetVBox"), "CONFIG VBox True -1 1 -2 2 0 3");
}

TEST_F(RemoteConfig, PassiveClientReadsButDoesNotChangeAndUnknownKeywordsAreIgnored) {
    auto passive = Connect();
    ASSERT_TRUE(passive != nullptr);
    // Every Set message from the passive client, and the unknown GetNothing, gets no reply and
    // writes no HXP-Server log line.
    for (const char* body : {"CONFIG SetVBox True 1 2 3 4 5 6", "CONFIG SetTool none", "CONFIG SetDIOModules 1 2 3",
                             "CONFIG SetPLCInterface 1 2 3", "CONFIG AddPLCTrigger TRUE DIn 3 Program main.xml",
                             "CONFIG SetKinematicLimits 1 2", "CONFIG GetNothing"}) {
        log.Clear();
        EXPECT_EQ(Replies(*passive, body), Bodies{}) << body;
        EXPECT_EQ(log.CountContaining("HXP-Server"), 0) << body;
    }
    // A misspelt type is no CONFIG message: the client hears that, and nothing changes.
    EXPECT_EQ(Replies(*passive, "CONFIGX GetBrake"), Bodies{"CMDERROR 7 unknown message type 'CONFIGX'"});
    EXPECT_FALSE(pm.IsRewritePending());
    // The passive client can still read: the brake reads -1 500 -1, the value left after the
    // fixture's start-up.
    EXPECT_EQ(Replies(*passive, "CONFIG GetBrake"), Bodies{"CONFIG Brake -1 500 -1"});
    // An unknown keyword gets no reply from the active client either.
    EXPECT_EQ(Replies("CONFIG GetNothing"), Bodies{});
}

}  // namespace
