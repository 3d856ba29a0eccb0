// The operation modes and the limits on the simulated bus, the six-axis sample's robot master in
// this process on the maker's v3 modules and on CANopen drives, under both path generators: the
// manual mode's enable let go at speed brakes the arm to a stand and holds it, and given back the
// program goes on from rest. Every set-point of every joint and external axis is judged per cycle
// by the bus's own motion judge (velocity, acceleration, and jerk over 50 ms).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>

#include "PkgProgram/IPO.h"
#include "common/LogSingleton.h"
#include "controller/LiveRobotTest.h"
#include "controller/RobotMaster.h"
#include "support/BlendedPrograms.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using SimBusTest::WaitFor;

using Bus = SimBusTest::BusKind;


// DIO module 112: channel 24 the automatic mode, 25 the manual mode's enable.
constexpr const char* AutoMode = "inputs 112 0x10";
constexpr const char* NoMode = "inputs 112 0";
constexpr const char* ManualMode = "inputs 112 0x20";

// The bus and the generator lead each case's parameters (a case may add more after them).
template <class Param>
class OperationModeFixture : public SimBusTest::LiveRobotTest, public ::testing::WithParamInterface<Param> {
protected:
    const Bus& TheBus() const { return std::get<0>(this->GetParam()); }
    const char* Generator() const { return std::get<1>(this->GetParam()); }

    void SetUp() override {
        LiveRobotTest::SetUp();
        const Bus& bus = TheBus();
        if (bus.canopen) TestSupport::CopyFixture("canopen-robot.xml", sample.RobotFile());
        sample.EditRobot([&](tinyxml2::XMLElement* robot) {
            robot->FirstChildElement("Referencing")->SetAttribute("Mandatory", "false");
            robot->FirstChildElement("PathGeneration")->SetAttribute("GeneratorType", Generator());
        });
        // Joint 1 to and fro at full speed, for ever.
        TestSupport::WriteFile(sample.File("Data/Programs/ToAndFro.xml"),
                               "<?xml version=\"1.0\"?>\n<Program>\n" + Joint(1, -40) + Joint(2, 40) + "</Program>\n");
        // As the project's OperationModes line sets them (put back after each test).
        LogSingleton* log = LogSingleton::instance();
        log->Active = true;
        log->ManualMaxVelMMPerSec = 100.0f;
        log->DInOpModeAuto = 24;
        log->DInEnableMotionInManualMode = 25;
        ASSERT_NO_FATAL_FAILURE(StartEnabledInAutoMode(sample.File("frames.log"), bus.canopen));
    }

    static std::string Joint(int nr, float a1) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "<Joint Nr=\"%d\" a1=\"%g\" a2=\"0\" a3=\"90\" a4=\"0\" a5=\"90\" a6=\"0\" velPercent=\"100\" "
                      "acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n",
                      nr, a1);
        return text;
    }
    // Waits for `n` more cycles of the robot thread.
    void Cycles(uint64_t n) {
        const uint64_t from = rm->GetPublishedCycles();
        ASSERT_TRUE(WaitFor([&]() { return rm->GetPublishedCycles() >= from + n; }, 60s));
    }
    // Joint 1 runs its move towards 40 at full speed.
    bool AtFullSpeed() {
        return WaitFor(
            [&]() {
                const float a1 = State().jointSetPoint[0];
                return rm->ipoMain.IsReplayRunning() && rm->ipoMain.currentCommand == 1 && a1 > -10.0f && a1 < 10.0f;
            },
            60s);
    }
    // The set-points have stood for `cycles` cycles.
    bool Standing(int cycles) {
        return WaitFor(
            [&]() {
                const float before = State().jointSetPoint[0];
                Cycles(static_cast<uint64_t>(cycles));
                return State().jointSetPoint[0] == before;
            },
            60s);
    }
    // The bus's verdict on every set-point so far: nothing beyond a limit, nothing cut.
    void ExpectJudgedWithinLimits(const char* what) {
        const SimBusTest::JudgeVerdict verdict = sample.Bus().Judge();
        ASSERT_TRUE(verdict.read) << "the bus gave no verdict";
        std::printf("[ figures  ] %s / %s, %s: judge %s\n", TheBus().name, Generator(), what, verdict.line.c_str());
        EXPECT_GT(verdict.setPoints, 0u);
        EXPECT_EQ(verdict.counted, 0u) << verdict.line;
        EXPECT_EQ(verdict.cuts, 0u) << verdict.line;
    }

    TestSupport::LogCapture log;
};

using OperationModeBus = OperationModeFixture<std::tuple<Bus, const char*>>;
// One blended program of the table (its index) per case, so that each case stays short.
using BlendedProgramBus = OperationModeFixture<std::tuple<Bus, const char*, std::size_t>>;

// The enable let go while joint 1 runs at 90 deg/s: the arm brakes along its path to a stand and
// stands there with the program still running; given back, the program goes on from rest and
// reaches full speed again. Let go again during the braking and given back before the stand: the
// speed ramps up again from where the braking is.
TEST_P(OperationModeBus, TheEnableLetGoBrakesAndHoldsAndGivenBackTheProgramGoesOnFromRest) {
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("ToAndFro.xml", true), 0);
    rm->ipoMain.replayMode = IPO::ReplayRepeat;
    rm->StartProgram();
    ASSERT_TRUE(AtFullSpeed());

    const float before = State().jointSetPoint[0];
    sample.Bus().Line(NoMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNoMotion; }));
    ASSERT_TRUE(Standing(20));
    // Braked on from 90 deg/s rather than frozen: 8.1 deg at least within 500 deg/s^2.
    EXPECT_GT(State().jointSetPoint[0] - before, 8.0f);
    EXPECT_TRUE(log.HasStartingWith("IPO: braking along the path"));
    EXPECT_TRUE(rm->ipoMain.IsReplayRunning());
    EXPECT_EQ(rm->GetRobotState().errorText, TheBus().canopen ? "operation_enabled" : "NoError");

    sample.Bus().Line(AutoMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNotLimited; }));
    ASSERT_TRUE(AtFullSpeed());

    // Let go and given back a few cycles into the braking.
    sample.Bus().Line(NoMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNoMotion; }));
    ASSERT_NO_FATAL_FAILURE(Cycles(8));
    sample.Bus().Line(AutoMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNotLimited; }));
    ASSERT_TRUE(AtFullSpeed());
    rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
    ASSERT_TRUE(WaitFor([&]() { return !rm->ipoMain.IsReplayRunning() && !rm->ipoMain.IsBraking(); }));
    ASSERT_TRUE(Standing(20));
    ExpectJudgedWithinLimits("enable let go and given back");
}

// A pause at full speed resumed while its braking is under way, early, halfway and late in it: the
// resumed ramp leads up to the path's own speed from the speed and acceleration the braking had,
// never above a joint's limit, and the move ends within them. Late in the braking, where its
// deceleration cannot be taken back before the arm stands anyway, it stands first and ramps up from
// there.
TEST_P(OperationModeBus, AResumeDuringAPausesBrakingRampsWithinEveryLimit) {
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("ToAndFro.xml", true), 0);
    rm->ipoMain.replayMode = IPO::ReplayRepeat;
    rm->StartProgram();
    for (const uint64_t phase : {3u, 10u, 25u, 40u}) {
        SCOPED_TRACE(phase);
        ASSERT_TRUE(AtFullSpeed());
        rm->PauseProgram(IPO::USER);
        ASSERT_NO_FATAL_FAILURE(Cycles(phase));
        const uint64_t resumed = rm->GetPublishedCycles();
        rm->StartProgram();
        ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.IsReplayRunning() && !rm->ipoMain.IsBraking(); }));
        // On to the next move's full speed, the move's rest taking a few seconds, not standing first.
        ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.currentCommand == 0; }, 60s));
        EXPECT_LT(rm->GetPublishedCycles() - resumed, 600u);
    }
    rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
    ASSERT_TRUE(WaitFor([&]() { return !rm->ipoMain.IsReplayRunning() && !rm->ipoMain.IsBraking(); }));
    ASSERT_TRUE(Standing(20));
    ExpectJudgedWithinLimits("resumes during a braking");
}

// The manual mode's limit lifted while joint 1 runs limited to it (the automatic mode's input set at
// speed), and set again: the path's speed ramps up to the program's own and down to the limit, within
// every joint's limits, rather than stepping.
TEST_P(OperationModeBus, TheManualModeSwitchedOffAndOnAtSpeedRampsEveryJoint) {
    sample.Bus().Line(ManualMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("ToAndFro.xml", true), 0);
    rm->ipoMain.replayMode = IPO::ReplayRepeat;
    rm->StartProgram();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.IsReplayRunning() && rm->ipoMain.currentCommand == 1 &&
                                           std::fabs(State().jointSetPoint[0]) < 20.0f; }, 60s));
        sample.Bus().Line(AutoMode);
        ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNotLimited; }));
        ASSERT_NO_FATAL_FAILURE(Cycles(60));
        sample.Bus().Line(ManualMode);
        ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
        ASSERT_NO_FATAL_FAILURE(Cycles(60));
    }
    rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
    ASSERT_TRUE(WaitFor([&]() { return !rm->ipoMain.IsReplayRunning() && !rm->ipoMain.IsBraking(); }));
    ASSERT_TRUE(Standing(20));
    ExpectJudgedWithinLimits("manual mode off and on at speed");
}

// The sample's own program and a set of ordinary moves run in the manual mode at override 100: the
// mode's speed holds (the tool's speed read from the published state as often as it changes), and
// so does every joint's velocity, acceleration and jerk.
TEST_P(OperationModeBus, OrdinaryProgramsInTheManualModeKeepEveryLimit) {
    sample.Bus().Line(ManualMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
    // Joint moves, a reorienting Linear move, and relative moves in the base and the tool frame.
    TestSupport::WriteFile(
        sample.File("Data/Programs/Ordinary.xml"),
        "<?xml version=\"1.0\"?>\n<Program>\n"
        "<Joint Nr=\"1\" a1=\"0\" a2=\"17.827632\" a3=\"100.7325\" a4=\"0\" a5=\"61.445\" a6=\"0\" velPercent=\"100\" "
        "acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n"
        "<Linear Nr=\"2\" x=\"540\" y=\"60\" z=\"350\" a=\"150\" b=\"20\" c=\"170\" vel=\"200\" acc=\"100\" "
        "smooth=\"0\" AbortCondition=\"false\"/>\n"
        "<Relative Nr=\"3\" MoType=\"CARTBASE\" x=\"-60\" y=\"-80\" z=\"-40\" vel=\"200\" acc=\"100\" smooth=\"0\" "
        "AbortCondition=\"false\"/>\n"
        "<Relative Nr=\"4\" MoType=\"tool\" x=\"30\" y=\"30\" z=\"30\" vel=\"200\" acc=\"100\" smooth=\"0\" "
        "AbortCondition=\"false\"/>\n"
        "<Joint Nr=\"5\" a1=\"-30\" a2=\"10\" a3=\"50\" a4=\"20\" a5=\"40\" a6=\"-20\" velPercent=\"100\" "
        "acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n"
        "</Program>\n");
    for (const char* program : {"Ordinary.xml", "Demo.xml"}) {
        SCOPED_TRACE(program);
        const std::size_t errors = log.StartingWith("PathGen Error").size();
        ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous(program, true), 0);
        rm->ipoMain.replayMode = IPO::ReplaySingle;
        rm->StartProgram();
        float fastest = 0.0f;
        ASSERT_TRUE(WaitFor(
            [&]() {
                fastest = std::max(fastest, State().cartSpeed);
                return !rm->ipoMain.IsReplayRunning() && !rm->ipoMain.IsBraking();
            },
            180s));
        EXPECT_EQ(log.StartingWith("PathGen Error").size(), errors);
        std::printf("[ figures  ] %s: the tool at most %.1f mm/s\n", program, fastest);
        EXPECT_GT(fastest, 90.0f);
        EXPECT_LE(fastest, 101.0f);
        ASSERT_TRUE(Standing(20));
    }
    ExpectJudgedWithinLimits("ordinary programs in the manual mode");
}

// Blended programs drawn from fixed seeds (Joint, Linear, Circular and Relative moves, smooth 20 to
// 100) in the manual mode: each ends within a bounded number of cycles (no blend stands waiting for a
// speed it cannot reach), the tool at most the mode's limit, every joint within its limits.
TEST_P(BlendedProgramBus, InTheManualModeItEndsWithinEveryLimit) {
    const BlendedPrograms::Case& c = BlendedPrograms::Table()[std::get<2>(GetParam())];
    sample.Bus().Line(ManualMode);
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
    // A program takes at most 30 s of the arm's cycles at 100 mm/s (10 ms each).
    constexpr uint64_t MostCycles = 6000;
    TestSupport::WriteFile(sample.File("Data/Programs/Blended.xml"),
                           "<?xml version=\"1.0\"?>\n<Program>\n" + BlendedPrograms::Body(c) + "</Program>\n");
    const std::size_t errors = log.StartingWith("PathGen Error").size();
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("Blended.xml", true), 0);
    rm->ipoMain.replayMode = IPO::ReplaySingle;
    const uint64_t started = rm->GetPublishedCycles();
    rm->StartProgram();
    float fastest = 0.0f;
    const bool ended = WaitFor(
        [&]() {
            fastest = std::max(fastest, State().cartSpeed);
            return (!rm->ipoMain.IsReplayRunning() && !rm->ipoMain.IsBraking()) ||
                   rm->GetPublishedCycles() > started + MostCycles;
        },
        600s);
    const uint64_t cycles = rm->GetPublishedCycles() - started;
    std::printf("[ figures  ] %s: %llu cycles, the tool at most %.1f mm/s\n", c.name,
                static_cast<unsigned long long>(cycles), fastest);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(rm->ipoMain.IsReplayRunning()) << "still running after " << cycles << " cycles";
    EXPECT_EQ(log.StartingWith("PathGen Error").size(), errors);
    EXPECT_LE(fastest, 101.0f);
    ASSERT_TRUE(Standing(20));
    ExpectJudgedWithinLimits(c.name);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Bus, const char*>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           (std::string(std::get<1>(info.param)) == "01" ? "Joint01" : "Linear02");
}

INSTANTIATE_TEST_SUITE_P(BothBusesBothGenerators, OperationModeBus,
                         ::testing::Combine(::testing::ValuesIn(SimBusTest::BothBuses), ::testing::Values("01", "02Linear")), CaseName);

std::string BlendedCaseName(const ::testing::TestParamInfo<std::tuple<Bus, const char*, std::size_t>>& info) {
    std::string name = BlendedPrograms::Table()[std::get<2>(info.param)].name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return std::string(std::get<0>(info.param).name) + "_" +
           (std::string(std::get<1>(info.param)) == "01" ? "Joint01" : "Linear02") + "_" + name;
}

// Every program of the table on both buses under both generators.
INSTANTIATE_TEST_SUITE_P(
    BothBusesBothGenerators, BlendedProgramBus,
    ::testing::Combine(::testing::ValuesIn(SimBusTest::BothBuses), ::testing::Values("01", "02Linear"),
                       ::testing::Range(std::size_t{0}, BlendedPrograms::Table().size())),
    BlendedCaseName);

}  // namespace
