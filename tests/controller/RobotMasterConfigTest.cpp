// The robot master's part of the robot configuration file: reading, the
// timing mode, and the partial rewrite with its delayed trigger.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>
#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "controller/RobotMasterTestSupport.h"
#include "hardware/CANBusLoad.h"
#include "kinematics/RobotKinematic.h"
#include "support/TestSupport.h"

using RobotMasterTest::Child;
using RobotMasterTest::LogCapture;
using RobotMasterTest::RemoveElement;
using RobotMasterTest::RobotFile;
using tinyxml2::XMLElement;

namespace {

// Fixture for the reading tests: the log state lives in the LogSingleton and keeps the operating
// mode and the serious-fail reason between tests, so it is reset before and after each test;
// otherwise a fatal case would leave opModeSeriousFail behind for the next test to see.
class RobotMasterConfigTest : public ::testing::Test {
protected:
    void SetUp() override { RobotMasterTest::ResetLogState(); }
    void TearDown() override { RobotMasterTest::ResetLogState(); }
};

// One mandatory-value case: an edit applied to the stock robot file, then what ReadConfigFile must
// return, the serious-fail reason it must set and the error line it must log. In these cases the
// return codes 4 to 9 go together with the reason numbers 33 to 38.
struct FatalCase {
    const char* name;
    std::function<void(XMLElement*)> edit;
    int result;
    const char* reason;
    const char* message;
};

// Lets gtest name a failing parameter by its case name alone, since the std::function member has
// nothing readable to print.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

// Same log reset as the plain fixture, because every case here ends in opModeSeriousFail and would
// otherwise leak that mode into later tests.
class RobotMasterFatalTest : public ::testing::TestWithParam<FatalCase> {
protected:
    void SetUp() override { RobotMasterTest::ResetLogState(); }
    void TearDown() override { RobotMasterTest::ResetLogState(); }
};

// Each case starts from the complete stock file with exactly one value broken, so the code, reason
// and message checked can come only from that one value.
TEST_P(RobotMasterFatalTest, StopsAtFirstMissingMandatoryValue) {
    const FatalCase& c = GetParam();
    RobotFile file(c.edit);
    LogCapture capture;
    RobotMaster rm;
    EXPECT_EQ(rm.ReadConfigFile(file.Path()), c.result);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
    EXPECT_TRUE(capture.HasError(c.message)) << c.message;
}

// A cycle time of 0, -10 or "ten" is reported exactly like a missing CycleTimeMS (code 7, reason
// 36), so no usable cycle time counts as absent. Renaming the root to "Robots" leaves no Robot
// element to find. The last argument turns each case's name into its test name, for example
// Cases/RobotMasterFatalTest.NoBus/… instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, RobotMasterFatalTest,
    ::testing::Values(
        FatalCase{"NoRobot", [](XMLElement* r) { r->SetName("Robots"); }, 4, "33 Robot Ini file not complete",
                  "RobotMaster: line Robot not found in robot ini file!"},
        FatalCase{"NoBus", [](XMLElement* r) { RemoveElement(r, "BusConfiguration"); }, 5,
                  "34 Robot Ini file not complete",
                  "RobotMaster: line BusConfiguration not found in robot ini file!"},
        FatalCase{"NoProtocol", [](XMLElement* r) { Child(r, "BusConfiguration")->DeleteAttribute("Protocol"); },
                  6, "35 Robot Ini file not complete",
                  "RobotMaster: attribute Protocol not found in line BusConfiguration of robot ini file!"},
        FatalCase{"NoCycleTime", [](XMLElement* r) { Child(r, "BusConfiguration")->DeleteAttribute("CycleTimeMS"); },
                  7, "36 Robot Ini file not complete",
                  "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!"},
        FatalCase{"ZeroCycleTime", [](XMLElement* r) { Child(r, "BusConfiguration")->SetAttribute("CycleTimeMS", 0); },
                  7, "36 Robot Ini file not complete",
                  "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!"},
        FatalCase{"NegativeCycleTime",
                  [](XMLElement* r) { Child(r, "BusConfiguration")->SetAttribute("CycleTimeMS", -10); }, 7,
                  "36 Robot Ini file not complete",
                  "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!"},
        FatalCase{"TextCycleTime",
                  [](XMLElement* r) { Child(r, "BusConfiguration")->SetAttribute("CycleTimeMS", "ten"); }, 7,
                  "36 Robot Ini file not complete",
                  "RobotMaster: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!"},
        FatalCase{"NoKinematic", [](XMLElement* r) { RemoveElement(r, "Kinematic"); }, 8,
                  "37 Robot Ini file not complete", "RobotMaster: line Kinematic not found in robot ini file!"},
        FatalCase{"NoType", [](XMLElement* r) { Child(r, "Kinematic")->DeleteAttribute("Type"); }, 9,
                  "38 Robot Ini file not complete",
                  "RobotMaster: attribute \"Type\" not found in line \"Kinematic\" of robot ini file!"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// A file that does not exist returns 2 with reason 31, and a file that exists but does not parse
// returns 3 with reason 32. The inner block ends the first master before the file is broken and
// read again.
TEST_F(RobotMasterConfigTest, MissingOrBrokenFileSetsItsReason) {
    RobotFile file;
    {
        RobotMaster rm;
        // The ".none" suffix names a path that was never written.
        EXPECT_EQ(rm.ReadConfigFile(file.Path() + ".none"), 2);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "31 Robot Ini file not found");
    }
    file.Write("<Robot><BusConfiguration Protocol=\"VQTCANV3\"");
    RobotMaster rm;
    EXPECT_EQ(rm.ReadConfigFile(file.Path()), 3);
    // The file and where it broke.
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(),
              "32 Robot Ini file not valid: " + file.Path() + " line 1: XML_ERROR_PARSING_ELEMENT");
}

// Reading fails here (code 6 in the fatal cases), yet the protocol getter still returns
// "VQTCANV2", so a missing Protocol leaves the value the master had before reading.
TEST_F(RobotMasterConfigTest, MissingProtocolLeavesTheVersionTwoName) {
    RobotFile file([](XMLElement* r) { Child(r, "BusConfiguration")->DeleteAttribute("Protocol"); });
    RobotMaster rm;
    rm.ReadConfigFile(file.Path());
    EXPECT_EQ(rm.GetProtocolType(), "VQTCANV2");
}

// The stock file with nothing changed: a return of 0 and opModeNormal, plus the values the rest of
// the suite treats as the baseline. These are a 10 ms cycle, VQTCANV3 with timing mode 2, brake
// and E-stop channels at -1 (not in use), and the stock display port and RefAll function.
TEST_F(RobotMasterConfigTest, CompleteFileIsReadWithoutFailure) {
    RobotFile file;
    LogCapture capture;
    RobotMaster rm;
    ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_EQ(rm.GetProtocolType(), "VQTCANV3");
    EXPECT_EQ(rm.GetKinematicType(), "StandardSixAxisPlus");
    EXPECT_FLOAT_EQ(rm.GetCycleTime(), 10.0f);
    EXPECT_EQ(rm.GetTimingMode(), 2);
    EXPECT_FALSE(rm.IsPreciseTiming());
    EXPECT_EQ(rm.GetBrakeChannel(), -1);
    EXPECT_EQ(rm.GetEStopChannel(), -1);
    EXPECT_EQ(rm.GetDisplayPortDefault(), "/dev/ttyO1");
    EXPECT_EQ(rm.GetFunctionButtonRefAll(), "refall");
    // The log lines are matched as whole texts, so the two-decimal format of the jog velocities is
    // part of what is checked.
    EXPECT_TRUE(capture.Has("RobotMaster: Timing mode: Mode 2"));
    EXPECT_TRUE(capture.Has("RobotMaster: JogVelocities: JogCart=200.00, JogOri=45.00, JogJoint=1.00"));
    EXPECT_TRUE(capture.Has("RobotMaster: Zero Torque not enabled for any joint"));
}

// Only "TRUE", "true" and "1" switch precise timing on; "yes" does not. The CPU-load warning is
// logged exactly when it is on and never otherwise.
TEST_F(RobotMasterConfigTest, PreciseTimingIsTrueOrOneInAnyCase) {
    const struct {
        const char* text;
        bool precise;
    } cases[] = {{"TRUE", true}, {"true", true}, {"1", true}, {"yes", false}, {"false", false}, {"0", false}};
    for (const auto& c : cases) {
        RobotFile file([&](XMLElement* r) { Child(r, "BusConfiguration")->SetAttribute("PreciseTiming", c.text); });
        LogCapture capture;
        RobotMaster rm;
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
        EXPECT_EQ(rm.IsPreciseTiming(), c.precise) << c.text;
        EXPECT_EQ(capture.Has("RobotMaster: Using precise timing. Warning, this can cause heavy CPU load."), c.precise);
    }
}

// The busy-waited margin before each cycle start: files without it keep the
// preset; a value that is no time within the 10 ms period is refused with a
// clear line and leaves the preset too.
TEST_F(RobotMasterConfigTest, SpinMarginIsAMillisecondTimeWithinThePeriod) {
    const struct {
        const char* text;  // nullptr: not in the file
        int32_t marginUs;
        bool refused;
    } cases[] = {{nullptr, CycleWait::DefaultMarginUs, false},
                 {"0.3", 300, false},
                 {"2", 2000, false},
                 {"0", 0, false},
                 {"10", 10000, false},
                 {"10.5", CycleWait::DefaultMarginUs, true},
                 {"-0.1", CycleWait::DefaultMarginUs, true},
                 {"nan", CycleWait::DefaultMarginUs, true},
                 {"inf", CycleWait::DefaultMarginUs, true},
                 {"short", CycleWait::DefaultMarginUs, true},
                 {"", CycleWait::DefaultMarginUs, true}};
    // A missing attribute (nullptr) leaves the file untouched. Every other text is written as
    // given, even "" and "nan".
    for (const auto& c : cases) {
        RobotFile file([&](XMLElement* r) {
            if (c.text) Child(r, "BusConfiguration")->SetAttribute("SpinMarginMS", c.text);
        });
        LogCapture capture;
        RobotMaster rm;
        // Every refused margin is only logged as an error: the read still returns 0 and the mode
        // stays normal.
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0) << (c.text ? c.text : "-");
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
        // The margin is given in milliseconds and kept in microseconds, for example "0.3" gives
        // 300 and "2" gives 2000. Both 0 and the full 10 ms period are accepted, while 10.5 is
        // refused.
        EXPECT_EQ(rm.GetSpinMarginUs(), c.marginUs) << (c.text ? c.text : "-");
        EXPECT_FALSE(rm.IsPreciseTiming());
        // The error is matched by the attribute and line names only, so the wording around them
        // may change without breaking this check.
        EXPECT_EQ(capture.HasErrorContaining("attribute \"SpinMarginMS\" in line \"BusConfiguration\""), c.refused)
            << (c.text ? c.text : "-");
    }
}

// The robot thread's real-time priority: absent or 0 leaves the scheduling as
// it was; anything but a whole number from 0 to 99 is refused by name.
TEST_F(RobotMasterConfigTest, RealtimePriorityIsAWholeNumberUpTo99) {
    // A refused text leaves 0, the same value as an absent attribute. "50abc" and "2.5" are
    // refused, so the whole text must be a whole number and a leading number alone is not taken.
    const struct {
        const char* text;  // nullptr: not in the file
        int32_t priority;
        bool refused;
    } cases[] = {{nullptr, 0, false}, {"0", 0, false},      {"1", 1, false},     {"80", 80, false},
                 {"99", 99, false},   {"100", 0, true},     {"-1", 0, true},     {"50abc", 0, true},
                 {"high", 0, true},   {"", 0, true},        {"2.5", 0, true}};
    for (const auto& c : cases) {
        RobotFile file([&](XMLElement* r) {
            if (c.text) Child(r, "BusConfiguration")->SetAttribute("RealtimePriority", c.text);
        });
        LogCapture capture;
        RobotMaster rm;
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0) << (c.text ? c.text : "-");
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
        EXPECT_EQ(rm.GetRealtimePriority(), c.priority) << (c.text ? c.text : "-");
        // Refusals are errors in the log but never fatal: return 0 and opModeNormal hold for every
        // case, 100 and -1 included.
        EXPECT_EQ(capture.HasErrorContaining("attribute \"RealtimePriority\" in line \"BusConfiguration\""), c.refused)
            << (c.text ? c.text : "-");
    }
}

// Start-up estimates what one cycle puts on the bus: six CANopen drives at
// 1 ms need more than a 1 Mbit/s bus carries, and so do six joint modules; a
// slower cycle fits and says nothing.
TEST_F(RobotMasterConfigTest, StartUpWarnsWhenTheBusCannotCarryTheCycle) {
    // An empty frame counts 55 bits and an 8-byte frame 135, so eight data bytes add 80 bits. For
    // example, 12 frames of 135 bits are 1620 bits, more than the 1000 bits a 1 Mbit/s bus carries
    // in 1 ms but less than the 2000 it carries in 2 ms, which matches the cases below.
    EXPECT_EQ(CANBusLoad::FrameBits(0), 55.0);
    EXPECT_EQ(CANBusLoad::FrameBits(8), 135.0);
    const struct {
        const char* fixture;
        int cycleMs;
        bool warned;
    } cases[] = {{"canopen-robot.xml", 1, true},     {"canopen-robot.xml", 2, false},
                 {"canopen-robot.xml", 10, false},   {"rm-robot-sixaxis.xml", 1, true},
                 {"rm-robot-sixaxis.xml", 2, false}, {"rm-robot-sixaxis.xml", 10, false}};
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with its fixture and cycle time.
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.cycleMs) + " ms");
        // The second argument picks the fixture the file is copied from, and the edit then sets
        // that file's cycle time.
        RobotFile file([&](XMLElement* r) { Child(r, "BusConfiguration")->SetAttribute("CycleTimeMS", c.cycleMs); },
                       c.fixture);
        LogCapture capture;
        {
            RobotMaster rm;
            rm.Init("Arm", "KorvellaSix", file.Relative());
            rm.FinishInit();
            rm.StopMainLoop();
        }
        // At most one warning per start-up: exactly one line when the cycle is too short and none
        // when it fits.
        const std::vector<std::string> lines = capture.StartingWith("RobotMaster: Warning, the bus cannot carry a ");
        ASSERT_EQ(lines.size(), c.warned ? 1u : 0u);
        if (!c.warned) continue;
        int ms = 0;
        double frames = 0.0;
        int percent = 0;
        // The three numbers are taken back out of the message; "%%" matches the literal percent
        // sign. A count other than 3 means the wording changed.
        ASSERT_EQ(std::sscanf(lines[0].c_str(),
                              "RobotMaster: Warning, the bus cannot carry a %d ms cycle: %lf frames per cycle take "
                              "about %d %%",
                              &ms, &frames, &percent),
                  3)
            << lines[0];
        EXPECT_EQ(ms, c.cycleMs);
        // At least 12 frames per cycle and more than 100 % load are the bounds checked, not exact
        // values.
        EXPECT_GE(frames, 12.0);
        EXPECT_GT(percent, 100);
    }
}

// Setting 0 lets the protocol choose (VQTCANV3 gives 2 and CANopen_CSP gives 1), while 1 and 2 are
// taken as written. A setting of 7 still yields a mode, 1 for CANopen_IPO and 2 for VQTCAN, but it
// marks a serious fail even though ReadConfigFile returns 0.
TEST_F(RobotMasterConfigTest, TimingModeFollowsTheProtocolWhenAutomatic) {
    const struct {
        const char* protocol;
        int setting;
        int mode;
    } cases[] = {{"VQTCANV3", 0, 2}, {"VQTCANV3", 1, 1}, {"CANopen_CSP", 0, 1}, {"CANopen", 2, 2},
                 {"CANopen_IPO", 7, 1}, {"VQTCAN", 7, 2}};
    for (const auto& c : cases) {
        // The fixture resets the log only around the whole test, so each iteration resets it
        // itself; otherwise the serious fail from a setting of 7 would carry into the cases after
        // it.
        RobotMasterTest::ResetLogState();
        RobotFile file([&](XMLElement* r) {
            Child(r, "BusConfiguration")->SetAttribute("Protocol", c.protocol);
            Child(r, "BusConfiguration")->SetAttribute("TimingMode", c.setting);
        });
        RobotMaster rm;
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
        EXPECT_EQ(rm.GetTimingMode(), c.mode) << c.protocol << " " << c.setting;
        // A mode that does not exist is a mistake in the file, refused by name.
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), c.setting <= 2 ? opModeNormal : opModeSeriousFail);
        if (c.setting > 2) {
            // rfind with a start position of 0 can match only at the beginning, so this is a
            // starts-with check on reason 39.
            EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason().rfind("39 BusConfiguration TimingMode", 0), 0u);
        }
    }
}

// None of these elements is mandatory: the read returns 0 with opModeNormal. Brake, Korvella and
// PathGeneration are logged as errors, while Velocities, AccelerationJog and ZeroTorque get
// ordinary lines that name the default used.
TEST_F(RobotMasterConfigTest, OptionalElementsFallBackToDefaults) {
    RobotFile file([](XMLElement* r) {
        for (const char* name : {"Brake", "EStopMonitoring", "Korvella", "PathGeneration", "Velocities",
                                 "AccelerationJog", "ZeroTorque"})
            RemoveElement(r, name);
    });
    LogCapture capture;
    RobotMaster rm;
    ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_TRUE(capture.HasError("RobotMaster: line \"Brake\" not found in robot ini file!"));
    EXPECT_TRUE(capture.HasError("RobotMaster: line \"Korvella\" not found in robot ini file!"));
    EXPECT_TRUE(capture.HasError("RobotMaster: line \"PathGeneration\" not found in robot ini file!"));
    EXPECT_TRUE(capture.Has("RobotMaster: line \"Velocities\" not found in robot file! Using default jog velocities."));
    EXPECT_TRUE(
        capture.Has("RobotMaster: line \"AccelerationJog\" not found in robot file! Using default mechanism."));
    EXPECT_TRUE(capture.Has("RobotMaster: line \"ZeroTorque\" not found in robot file! Disabling Zero Torque mode."));
    EXPECT_EQ(rm.GetBrakeChannel(), -1);
    EXPECT_EQ(rm.GetEStopChannel(), -1);
    EXPECT_EQ(rm.GetDisplayPortDefault(), "/dev/ttyO1");
    // The defaults without a PathGeneration line are a look-ahead of 3, generator type 0,
    // smoothing distances of 100 (Cartesian) and 10 (joint), and the optimize flag and 50 ms
    // slicing held in the LogSingleton.
    EXPECT_EQ(rm.GetLookAhead(), 3);
    EXPECT_EQ(rm.GetGeneratorType(), 0);
    EXPECT_FLOAT_EQ(rm.GetSmoothDistCart(), 100.0f);
    EXPECT_FLOAT_EQ(rm.GetSmoothDistJoint(), 10.0f);
    EXPECT_TRUE(LogSingleton::instance()->get_pathGeneratorFlagOptimize());
    EXPECT_EQ(LogSingleton::instance()->get_pathGeneratorSlicingMS(), 50);
    // The file's defaults, not the constructor's, once the velocities were read.
    EXPECT_FLOAT_EQ(rm.GetJogCart(0), 200.0f);
    EXPECT_FLOAT_EQ(rm.GetJogOri(2), 45.0f);
    EXPECT_FLOAT_EQ(rm.GetJogJoint(), 1.0f);
    EXPECT_FALSE(rm.IsZeroTorqueAllowed());
}

// Only the exact text "02Linear" selects type 1; a change of case or a shorter text falls back to
// 0.
TEST_F(RobotMasterConfigTest, GeneratorTypeIsComparedExactly) {
    const struct {
        const char* text;
        int type;
    } cases[] = {{"02Linear", 1}, {"02linear", 0}, {"01", 0}};
    for (const auto& c : cases) {
        RobotFile file([&](XMLElement* r) { Child(r, "PathGeneration")->SetAttribute("GeneratorType", c.text); });
        RobotMaster rm;
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
        EXPECT_EQ(rm.GetGeneratorType(), c.type) << c.text;
    }
}

// The channel is kept only when Active is "True" and DOutChannel is present and below 64; every
// other combination leaves -1.
TEST_F(RobotMasterConfigTest, BrakeNeedsAValidOutputChannel) {
    const struct {
        const char* active;
        const char* channel;  // null: attribute absent
        int expected;
    } cases[] = {{"True", "7", 7}, {"True", nullptr, -1}, {"True", "64", -1}, {"False", "7", -1}, {nullptr, "7", -1}};
    for (const auto& c : cases) {
        RobotFile file([&](XMLElement* r) {
            XMLElement* brake = Child(r, "Brake");
            // Both attributes are deleted first, so each case starts from neither of them,
            // whatever the stock file holds.
            brake->DeleteAttribute("Active");
            brake->DeleteAttribute("DOutChannel");
            if (c.active) brake->SetAttribute("Active", c.active);
            if (c.channel) brake->SetAttribute("DOutChannel", c.channel);
            // A fixed delay keeps the expected log line the same for every accepted case.
            brake->SetAttribute("DelayMS", 250);
        });
        LogCapture capture;
        RobotMaster rm;
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
        EXPECT_EQ(rm.GetBrakeChannel(), c.expected) << (c.channel ? c.channel : "none");
        // The log counts outputs from one, so channel 7 is reported as "DOut 8".
        if (c.expected >= 0) {
            EXPECT_TRUE(capture.Has("RobotMaster: Brake functionality activated on DOut 8 with delay 250 ms"));
        }
        if (c.active == nullptr) {
            EXPECT_TRUE(
                capture.HasError("RobotMaster: attribute \"Active\" not found in line \"Brake\" of robot ini file!"));
        }
    }
}

// Channels 0 to 63 are kept, and 64 or a negative value turn E-stop monitoring off (-1).
TEST_F(RobotMasterConfigTest, EStopChannelOutsideTheInputsSwitchesMonitoringOff) {
    const struct {
        int channel;
        int expected;
    } cases[] = {{0, 0}, {63, 63}, {64, -1}, {-1, -1}};
    for (const auto& c : cases) {
        RobotFile file([&](XMLElement* r) { Child(r, "EStopMonitoring")->SetAttribute("DInChannel", c.channel); });
        RobotMaster rm;
        ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
        EXPECT_EQ(rm.GetEStopChannel(), c.expected);
    }
}

// A single JogCart value applies to all three Cartesian axes. The missing JogOri and JogJoint take
// 45 and 1, and the missing JogOri is logged by name.
TEST_F(RobotMasterConfigTest, JogVelocityAttributesTakeTheirOwnDefaults) {
    RobotFile file([](XMLElement* r) {
        XMLElement* v = Child(r, "Velocities");
        v->DeleteAttribute("JogOri");
        v->DeleteAttribute("JogJoint");
        v->SetAttribute("JogCart", 150);
    });
    LogCapture capture;
    RobotMaster rm;
    ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_FLOAT_EQ(rm.GetJogCart(axis), 150.0f);
        EXPECT_FLOAT_EQ(rm.GetJogOri(axis), 45.0f);
    }
    EXPECT_FLOAT_EQ(rm.GetJogJoint(), 1.0f);
    EXPECT_TRUE(capture.Has("RobotMaster: attribute \"JogOri\" not found in line \"Velocities\" of robot ini file!"));
}

// AccelJogJointDegPerSec2 sets all nine joints to 100, and AJJA2 overrides only index 2 with 20.
// AJJA5 = "nan" is dropped, so index 5 keeps 100. DJJE1 = 700 shows up at index 7, while index 0
// keeps 360.
TEST_F(RobotMasterConfigTest, PerJointJogAccelerationOverridesTheJointRate) {
    RobotFile file([](XMLElement* r) {
        XMLElement* a = Child(r, "AccelerationJog");
        a->SetAttribute("AccelJogJointDegPerSec2", 100);
        a->SetAttribute("AJJA2", 20);
        a->SetAttribute("DJJE1", 700);
        a->SetAttribute("AJJA5", "nan");
    });
    RobotMaster rm;
    ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
    for (int joint = 0; joint < 9; ++joint)
        EXPECT_FLOAT_EQ(rm.GetJogAcceleration(joint), joint == 2 ? 20.0f : 100.0f) << joint;
    EXPECT_FLOAT_EQ(rm.GetJogFastDeceleration(7), 700.0f);
    EXPECT_FLOAT_EQ(rm.GetJogFastDeceleration(0), 360.0f);
    EXPECT_TRUE(rm.IsAccelerationJogActive());
}

TEST_F(RobotMasterConfigTest, ZeroTorqueEntriesAreTrueOnlyForTheTextTrue) {
    RobotFile file([](XMLElement* r) {
        // The stock ZeroTorque line is removed and Child re-creates it empty, so only the three
        // attributes below exist.
        RemoveElement(r, "ZeroTorque");
        XMLElement* z = Child(r, "ZeroTorque");
        z->SetAttribute("A3", "True");
        z->SetAttribute("A4", "1");
        z->SetAttribute("A17", "true");
    });
    LogCapture capture;
    RobotMaster rm;
    ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
    // Only the text "True" enables a joint: A3 enables index 2, while "1" on A4 and "true" on A17
    // enable nothing. The log line lists nine joint flags.
    for (int joint = 0; joint < 16; ++joint) EXPECT_EQ(rm.IsZeroTorqueAllowed(joint), joint == 2) << joint;
    EXPECT_TRUE(capture.Has("RobotMaster: Zero Torque mode enabled for joints: 0 0 1 0 0 0 0 0 0"));
}

// Every option of the Korvella line is read in one pass. The JogBias of "x" cannot be parsed and
// is logged as an error, yet the read still returns 0.
TEST_F(RobotMasterConfigTest, KorvellaLineSetsTheControllerOptions) {
    RobotFile file([](XMLElement* r) {
        XMLElement* k = Child(r, "Korvella");
        k->SetAttribute("DebugMode", "true");
        k->SetAttribute("DisplayPort", "/dev/ttyS3");
        k->SetAttribute("FunctionButtonRefAll", "settozero");
        k->SetAttribute("IgnoreConsistencyCheck", "true");
        k->SetAttribute("JogBias", "x");
    });
    LogCapture capture;
    RobotMaster rm;
    ASSERT_EQ(rm.ReadConfigFile(file.Path()), 0);
    EXPECT_TRUE(rm.IsDebugMode());
    EXPECT_EQ(rm.GetDisplayPortDefault(), "/dev/ttyS3");
    EXPECT_EQ(rm.GetFunctionButtonRefAll(), "settozero");
    EXPECT_TRUE(rm.ipoMain.flagIgnoreConsistencyCheck);
    EXPECT_TRUE(capture.Has("RobotMaster: FunctionButtonRefAll set to: settozero"));
    EXPECT_TRUE(capture.Has("RobotMaster: flagIgnoreConsistencyCheck set to true"));
    EXPECT_TRUE(capture.HasError("RobotMaster: Could not parse JogBias value"));
}

// ---------------------------------------------------------------- rewrite

class RobotMasterRewriteTest : public RobotMasterConfigTest {
protected:
    // A robot master set up from the file, with its model and driver.
    void SetUpRobot(RobotFile& file) {
        // Init reads the file through its relative path and builds the kinematic model. The
        // rewrite tests need that model because the limits come from it.
        rm = std::make_unique<RobotMaster>();
        rm->Init("Arm", "Type", file.Relative());
        ASSERT_NE(rm->GetKinematic(), nullptr);
    }
    std::unique_ptr<RobotMaster> rm;
};

// The brake has Active set but no DOutChannel, and the E-stop uses input 64. Both are unusable, so
// the rewrite must store them as switched off, while the Unknown element and the bus settings come
// through unchanged.
TEST_F(RobotMasterRewriteTest, RewritesBrakeEStopAndLimitsAndKeepsTheRest) {
    RobotFile file([](XMLElement* r) {
        RemoveElement(r, "Brake");
        RemoveElement(r, "EStopMonitoring");
        XMLElement* brake = Child(r, "Brake");
        brake->SetAttribute("Active", "True");
        brake->SetAttribute("DelayMS", 300);  // no DOutChannel: brake not configured
        Child(r, "EStopMonitoring")->SetAttribute("DInChannel", 64);
        Child(r, "Unknown")->SetAttribute("Keep", "me");
    });
    SetUpRobot(file);
    // Limits are indexed [joint][0 = min, 1 = max] for nine joints, and they reach the file with
    // one-based names: [0][0] becomes A1Min and [5][1] becomes A6Max.
    float limits[9][2] = {};
    rm->GetKinematic()->GetMinMaxValues(limits);
    limits[0][0] = -120.5f;
    limits[5][1] = 300.0f;
    rm->GetKinematic()->SetMinMaxValues(limits);

    // Background writes are not enabled in this test, so the file is already rewritten when this
    // call returns. The checks that follow rely on that.
    rm->QueueUpdateRobotFile();

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(file.Path().c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* robot = document.FirstChildElement("Robot");
    XMLElement* brake = robot->FirstChildElement("Brake");
    ASSERT_NE(brake, nullptr);
    EXPECT_STREQ(brake->Attribute("Active"), "False");
    EXPECT_EQ(brake->IntAttribute("DOutChannel"), -1);
    EXPECT_EQ(brake->IntAttribute("DelayMS"), 300);
    // The rewritten E-stop line must come directly after Brake.
    ASSERT_NE(brake->NextSiblingElement(), nullptr);
    EXPECT_STREQ(brake->NextSiblingElement()->Name(), "EStopMonitoring");
    EXPECT_EQ(brake->NextSiblingElement()->IntAttribute("DInChannel"), -1);
    XMLElement* minMax = robot->FirstChildElement("SoftwareMinMax");
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A1Min"), -120.5f);
    EXPECT_FLOAT_EQ(minMax->FloatAttribute("A6Max"), 300.0f);
    EXPECT_STREQ(robot->FirstChildElement("Unknown")->Attribute("Keep"), "me");
    EXPECT_STREQ(robot->FirstChildElement("BusConfiguration")->Attribute("Protocol"), "VQTCANV3");
    // No temporary "_tmp" file may remain after a completed rewrite.
    EXPECT_FALSE(std::filesystem::exists(file.Path() + "_tmp"));
}

TEST_F(RobotMasterRewriteTest, UnreadableFileIsLeftAsItIs) {
    RobotFile file;
    SetUpRobot(file);
    // The file is broken only after the set-up, so the master was built from the good file and
    // only the rewrite meets the broken one.
    const std::string broken = "<Robot><Brake Active=\"True\"";
    file.Write(broken);
    LogCapture capture;
    rm->QueueUpdateRobotFile();
    EXPECT_EQ(file.Read(), broken);
    EXPECT_TRUE(capture.HasStartingWith(
        "RobotMaster: Updating robot configuration: Could not parse configuration file correctly: "));
    // A file the rewrite cannot parse is logged and left byte for byte as it was, and the master
    // stays in normal mode.
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
}

TEST_F(RobotMasterRewriteTest, DelayedRewriteWaitsForQuietOrMaximumDelay) {
    RobotFile file;
    SetUpRobot(file);
    std::time_t now = 1000;
    // The injected clock makes "now" the only time source, so each step of the delay rules below
    // is exact.
    rm->SetClock([&]() { return now; });
    // The capture lives only for one UpdateConfiguration call, so each answer reflects that call
    // alone.
    auto writes = [&]() {
        // Each rewrite logs one "updated" line.
        LogCapture capture;
        rm->UpdateConfiguration();
        return capture.HasStartingWith("RobotMaster: robot configuration file ");
    };

    EXPECT_FALSE(writes()) << "nothing pending";
    // A burst of requests every 2 s: written once more than 15 s passed since the first.
    std::time_t first = now;
    bool written = false;
    // Requests every 2 s never leave 3 quiet seconds, so only the maximum delay can trigger. The
    // first write comes at 16 s, the first second more than 15 s after the first request. The
    // loop's increment then runs once more, leaving now one second past that write.
    for (; now <= first + 20 && !written; ++now) {
        if ((now - first) % 2 == 0) rm->RequestRobotFileUpdate();
        written = writes();
        if (written) {
            EXPECT_EQ(now - first, 16);
        }
    }
    EXPECT_TRUE(written);
    // The write cleared the pending request, so the next call writes nothing.
    EXPECT_FALSE(writes()) << "served";

    // Requests that stop: written once more than 3 s passed since the last.
    first = now;
    // The requests come at +0 and +2 s. At +5 s only 3 s have passed since the last one, so
    // nothing is written; at +6 s the file is written.
    rm->RequestRobotFileUpdate();
    now += 2;
    rm->RequestRobotFileUpdate();
    now += 3;
    EXPECT_FALSE(writes());
    now += 1;
    EXPECT_TRUE(writes());
}

// In the background (as the controller runs) the rewrite leaves the caller at
// once; the file is whole once written, a write the disk refused stays pending
// with its error, and the exit's flush stores it once the disk takes it.
TEST_F(RobotMasterRewriteTest, BackgroundRewriteIsWholeAndAFailedOneStaysPendingUntilTheFlush) {
    RobotFile file;
    SetUpRobot(file);
    // From here on, QueueUpdateRobotFile hands the write to the background, and
    // WaitForRobotFileWrites is what makes the file state visible to the checks.
    rm->SetRobotFileWritesInBackground(true);
    // The lambda returns false for a file that does not parse, so a partly written file fails the
    // check just like a wrong value.
    const auto limitIs = [&](float value) {
        tinyxml2::XMLDocument document;
        if (document.LoadFile(file.Path().c_str()) != tinyxml2::XML_SUCCESS) return false;
        const XMLElement* minMax = document.FirstChildElement("Robot")->FirstChildElement("SoftwareMinMax");
        return minMax != nullptr && minMax->FloatAttribute("A1Min") == value;
    };
    float limits[9][2] = {};
    rm->GetKinematic()->GetMinMaxValues(limits);

    limits[0][0] = -111.0f;
    rm->GetKinematic()->SetMinMaxValues(limits);
    EXPECT_TRUE(rm->QueueUpdateRobotFile());
    rm->WaitForRobotFileWrites();
    EXPECT_TRUE(limitIs(-111.0f));

    const std::string before = TestSupport::ReadFile(file.Path());
    limits[0][0] = -122.0f;
    rm->GetKinematic()->SetMinMaxValues(limits);
    LogCapture capture;
    {
        // While this limit is active, writing the file fails. The check after the block proves
        // that the old content survives whole.
        TestSupport::FileSizeLimit full;
        rm->QueueUpdateRobotFile();
        rm->WaitForRobotFileWrites();
    }
    EXPECT_EQ(TestSupport::ReadFile(file.Path()), before);
    EXPECT_TRUE(capture.HasStartingWith("RobotMaster: Error while updating robot configuration file: "));
    // The client is told that the settings are not stored yet.
    {
        TestSupport::FileSizeLimit full;
        // With the earlier write still pending and failed, the call returns false, and that is how
        // the caller learns the settings are not yet stored.
        EXPECT_FALSE(rm->QueueUpdateRobotFile());
        rm->WaitForRobotFileWrites();
    }

    // The flush runs with the limit lifted and stores the latest limits, -122. No "_tmp" entry may
    // remain in the directory afterwards.
    rm->FlushRobotFile();
    EXPECT_TRUE(limitIs(-122.0f));
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(file.Path()).parent_path()))
        EXPECT_EQ(entry.path().string().find("_tmp"), std::string::npos) << entry.path();
}

}  // namespace
