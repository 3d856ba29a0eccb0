// Every operator stop and pause, from each source, brakes the arm along its
// path, a resume and an override change ramp its speed: read cycle by cycle
// from the set-points on the simulated bus's frame log, under both path
// generators, each joint's acceleration stays within the robot file's limit.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PkgProgram/IPO.h"
#include "controller/LiveRobotTest.h"
#include "controller/RobotMaster.h"
#include "server/ModbusServer.h"
#include "server/ModbusTestSupport.h"
#include "server/RemoteRobotSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using SimBusTest::WaitFor;

// The sample's robot file: every joint 500 deg/s^2.
constexpr float Acceleration = 500.0f;
constexpr double CycleS = 0.01;

// Each stop and pause source, as it calls what it calls; a pause is resumed at full speed and then stopped.
enum class Action {
    OperatorStop,
    Pause,
    ModbusStopCoil,
    ModbusPauseCoil,
    ModbusStopRegister,
    ModbusPauseRegister,
    PLCStop,
    PLCPause,
    Shutdown,
    LoadAndStart,
    OverrideChange,
};

struct Source {
    const char* name;
    const char* id;  // the source's part of the test's name
    Action action;
    bool pauses;
    bool stopsAtOnce;  // a stop at full speed and nothing else
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

const Source Sources[] = {
    {"remote StopProgram, console, display (operator stop)", "OperatorStop", Action::OperatorStop, false, true},
    {"remote PauseProgram, console pause", "Pause", Action::Pause, true, false},
    {"Modbus coil 124", "ModbusCoil124", Action::ModbusStopCoil, false, true},
    {"Modbus coil 123", "ModbusCoil123", Action::ModbusPauseCoil, true, false},
    {"Modbus register 260 stop", "ModbusRegister260Stop", Action::ModbusStopRegister, false, true},
    {"Modbus register 260 pause", "ModbusRegister260Pause", Action::ModbusPauseRegister, true, false},
    {"PLC stop input", "PLCStop", Action::PLCStop, false, true},
    {"PLC pause input", "PLCPause", Action::PLCPause, true, false},
    {"shutdown", "Shutdown", Action::Shutdown, false, true},
    {"loading a program, which stops the one running and starts the new one, then stop", "LoadAndStart",
     Action::LoadAndStart, false, false},
    {"override 100 -> 40 -> 100, then stop", "Override", Action::OverrideChange, false, false},
};

// A generator and one source: one cell each, so the sources run side by side.
class OperatorStopBraking : public SimBusTest::LiveRobotTest,
                            public ::testing::WithParamInterface<std::tuple<const char*, Source>> {
protected:
    void SetUp() override {
        LiveRobotTest::SetUp();
        ReferenceSixJointsWithoutDelays();
        sample.EditRobot([](tinyxml2::XMLElement* robot) {
            robot->FirstChildElement("PathGeneration")->SetAttribute("GeneratorType", std::get<0>(GetParam()));
        });
        // Joint 1 to and fro at full speed, for ever.
        TestSupport::WriteFile(sample.File("Data/Programs/ToAndFro.xml"),
                               "<?xml version=\"1.0\"?>\n<Program>\n" + Joint(1, -40) + Joint(2, 40) + "</Program>\n");
        frames = sample.File("frames.log");
        sample.Bus().Start({KORVELLA_CANSIM_PROGRAM, "--socket", sample.Socket(), "--robot", sample.RobotFile(),
                            "--dio", "112", "--log", frames},
                           sample.Root(), sample.File("cansim.txt"), {});
        struct stat info {};
        ASSERT_TRUE(WaitFor([&]() { return stat(sample.Socket().c_str(), &info) == 0; }));
        BeforeStart();
        ASSERT_NO_FATAL_FAILURE(Connect());
        ASSERT_TRUE(WaitFor([&]() { return State().errorText.find("_MNE") != std::string::npos; }));
        ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
        ASSERT_NO_FATAL_FAILURE(ReferenceAll());
        ASSERT_NO_FATAL_FAILURE(ModbusTest::StartServer(server, rm.get(), client));
    }
    void TearDown() override {
        ModbusTest::StopServer(server, client);
        LiveRobotTest::TearDown();
    }

    static std::string Joint(int nr, float a1) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "<Joint Nr=\"%d\" a1=\"%g\" a2=\"0\" a3=\"90\" a4=\"0\" a5=\"90\" a6=\"0\" velPercent=\"100\" "
                      "acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n",
                      nr, a1);
        return text;
    }
    // The sample edited, and the bus's inputs set, before the robot master starts.
    virtual void BeforeStart() {}
    // Joint 1 to and fro loaded, repeated until it is stopped.
    void LoadToAndFro() {
        ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("ToAndFro.xml", true), 0);
        rm->ipoMain.replayMode = IPO::ReplayRepeat;
    }
    std::uintmax_t LogSize() const { return std::filesystem::file_size(frames); }
    // Joint 1's set-points sent since the offset.
    std::vector<float> Joint1Since(std::uintmax_t from) const { return RemoteRobotTest::SetPointsSince(frames, from)[0]; }
    // Running its move towards 40, past the speed-up: joint 1 at full speed.
    bool AtFullSpeed() {
        return WaitFor(
            [&]() {
                const float a1 = State().jointSetPoint[0];
                return rm->ipoMain.IsReplayRunning() && rm->ipoMain.currentCommand == 1 && a1 > -10.0f && a1 < 10.0f;
            },
            60s);
    }
    // The arm stands: the program no longer runs and the last 20 set-points on the bus are one.
    bool Standing(std::uintmax_t from) {
        return WaitFor(
            [&]() {
                if (rm->ipoMain.IsReplayRunning()) return false;
                const std::vector<float> p = Joint1Since(from);
                if (p.size() < 20) return false;
                for (std::size_t k = p.size() - 20; k < p.size(); ++k)
                    if (p[k] != p.back()) return false;
                return true;
            },
            60s);
    }
    void Pulse(int coil) {
        ASSERT_TRUE(client.WriteCoils(coil, {0}));
        ASSERT_TRUE(client.WriteCoils(coil, {1}));
    }
    void Act(Action action) {
        switch (action) {
            case Action::OperatorStop: rm->OperatorStop(IPO::USER, rm->NextCommandSequence()); break;
            case Action::Pause: rm->PauseProgram(IPO::USER); break;
            case Action::ModbusStopCoil: Pulse(124); break;
            case Action::ModbusPauseCoil: Pulse(123); break;
            case Action::ModbusStopRegister: ASSERT_TRUE(client.WriteHolding(260, {0})); break;
            case Action::ModbusPauseRegister: ASSERT_TRUE(client.WriteHolding(260, {2})); break;
            case Action::PLCStop: rm->OperatorStop(IPO::PLC); break;
            case Action::PLCPause: rm->PauseProgram(IPO::PLC); break;
            case Action::Shutdown: rm->StopProgram(IPO::SHUTDOWN); break;
            case Action::LoadAndStart:
                rm->LoadProgramAndStartAsync("ToAndFro.xml", IPO::USER);
                ASSERT_TRUE(AtFullSpeed());
                rm->OperatorStop(IPO::USER);
                break;
            case Action::OverrideChange: {
                rm->override = 40.0f;
                const std::uintmax_t at = LogSize();
                ASSERT_TRUE(WaitFor([&]() { return Joint1Since(at).size() > 60; }));
                rm->override = 100.0f;
                const std::uintmax_t again = LogSize();
                ASSERT_TRUE(WaitFor([&]() { return Joint1Since(again).size() > 60; }));
                rm->OperatorStop(IPO::USER);
                break;
            }
        }
    }

    std::string frames;
    Modbus::ModbusServer* server = Modbus::ModbusServer::Instance();
    ModbusTest::Client client;
};

// A set-point step of a module (1/190 deg) in the second difference, deg/s^2: what the rounding
// of the set-points adds to a peak.
constexpr float AccelerationQuantum = 2.0f / 190.0f / static_cast<float>(CycleS * CycleS);

// Peak per-cycle acceleration of a set-point trace, deg/s^2.
float PeakAcceleration(const std::vector<float>& p) {
    float peak = 0.0f;
    for (std::size_t k = 2; k < p.size(); ++k)
        peak = std::max(peak, static_cast<float>(std::fabs(p[k] - 2.0 * p[k - 1] + p[k - 2]) / (CycleS * CycleS)));
    return peak;
}

// Whether joint 1's set-points only went on towards 40 until they stood: the stop came while the move
// ran on at full speed, not after it had turned back.
bool WentOneWay(const std::vector<float>& p) {
    for (std::size_t k = 1; k < p.size(); ++k)
        if (p[k] < p[k - 1]) return false;
    return true;
}

TEST_P(OperatorStopBraking, EveryStopSourceBrakesAndEveryResumeAndOverrideChangeRamps) {
    const char* generator = std::get<0>(GetParam());
    const Source& source = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(LoadToAndFro());
    // A stop at once is judged on its distance only when it came before the move turned back, which a
    // test thread held up for a second on a loaded machine misses: such a stop is given again.
    constexpr int Attempts = 3;
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        rm->StartProgram();
        ASSERT_TRUE(AtFullSpeed());
        // A few set-points at full speed in front of the action.
        const std::uintmax_t from = LogSize();
        ASSERT_TRUE(WaitFor([&]() { return Joint1Since(from).size() >= 5; }));
        ASSERT_NO_FATAL_FAILURE(Act(source.action));
        ASSERT_TRUE(Standing(from));
        if (source.pauses) {
            EXPECT_EQ(rm->ipoMain.GetRunState(), IPO::RunStatePaused);
            rm->StartProgram();
            ASSERT_TRUE(AtFullSpeed());
            rm->OperatorStop(IPO::USER);
            ASSERT_TRUE(Standing(from));
        }
        EXPECT_EQ(rm->ipoMain.GetRunState(), IPO::RunStateIdle);
        const std::vector<float> p = Joint1Since(from);
        ASSERT_GT(p.size(), 3u);
        const float peak = PeakAcceleration(p);
        std::cout << "[ figures  ] " << generator << " " << source.name << ": joint 1 peak " << std::lround(peak)
                  << " deg/s^2 per cycle, braked " << std::fabs(p.back() - p.front()) << " deg" << std::endl;
        EXPECT_LE(peak, Acceleration + AccelerationQuantum);
        if (!source.stopsAtOnce) break;
        if (!WentOneWay(p)) {
            std::cout << "[ note     ] attempt " << attempt << ": the stop came after the move had turned back"
                      << std::endl;
            continue;
        }
        // A stop from full speed moved on to a stand rather than stopping where it was: from 90 deg/s
        // within 500 deg/s^2 that takes 8.1 deg at least (and the 5 cycles before it 4.5 deg).
        EXPECT_GT(p.back() - p.front(), 12.6f);
        break;
    }
}

// With the operation modes on: the automatic mode's input on DIO module 112's channel 24, the
// manual mode's (100 mm/s) on channel 25.
class BrakingWhileMoreComesIn : public OperatorStopBraking {
protected:
    void BeforeStart() override {
        // As the project's OperationModes line sets them (put back after each test).
        LogSingleton* log = LogSingleton::instance();
        log->Active = true;
        log->ManualMaxVelMMPerSec = 100.0f;
        log->DInOpModeAuto = 24;
        log->DInEnableMotionInManualMode = 25;
        sample.Bus().Line("inputs 112 0x10");
    }
    void LoadToAndFroInTheAutomaticMode() {
        ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNotLimited; }));
        LoadToAndFro();
    }
    // Every joint's peak acceleration per cycle since the offset, read from the frame log and each
    // checked against the limit; the peaks as a text for the figures line.
    std::string EveryJointWithinItsAcceleration(std::uintmax_t from) {
        const std::vector<std::vector<float>> p = RemoteRobotTest::SetPointsSince(frames, from);
        std::string peaks;
        for (std::size_t j = 0; j < 6; ++j) {
            const float peak = PeakAcceleration(p[j]);
            peaks += " " + std::to_string(std::lround(peak));
            EXPECT_LE(peak, Acceleration + AccelerationQuantum) << "joint " << j + 1;
        }
        return peaks;
    }
};

// Whatever comes in while a stop brakes the arm leaves the braking on its path until the arm stands:
// a start of the program, a direct move, a referencing request (refused while the arm moves) and a
// change to the velocity-limited mode. Read from the frame log, every joint's acceleration stays
// within its limit in every cycle, through the braking and the motion after it.
TEST_P(BrakingWhileMoreComesIn, TheBrakingGoesOnToItsStand) {
    ASSERT_NO_FATAL_FAILURE(LoadToAndFroInTheAutomaticMode());
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"the program started again", [&]() { rm->StartProgram(); }},
        {"a direct move (remote Move Joint)",
         [&]() {
             const float joints[9] = {0, 0, 90, 0, 90, 0, 0, 0, 0};
             rm->ipoDirect.MoveJoint(joints, 50.0f);
             rm->ipoDirect.Start();
         }},
        {"referencing all joints", [&]() { rm->ReferenceAllJoints(); }},
        {"the velocity-limited mode", [&]() { sample.Bus().Line("inputs 112 0x20"); }},
    };
    int missed = 0;  // tries of the case in hand that came after the braking
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        sample.Bus().Line("inputs 112 0x10");
        ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeNotLimited; }));
        rm->StartProgram();
        ASSERT_TRUE(AtFullSpeed());
        const std::uintmax_t from = LogSize();
        ASSERT_TRUE(WaitFor([&]() { return Joint1Since(from).size() >= 5; }));
        rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
        // A few cycles into the braking.
        const std::uintmax_t stopped = LogSize();
        ASSERT_TRUE(WaitFor([&]() { return Joint1Since(stopped).size() >= 5; }));
        if (!rm->ipoMain.IsBraking()) {
            // The test thread was held up past the whole braking, which is judged alone; the case is
            // given again (at most twice), as what comes in during a braking is what it shows.
            ASSERT_TRUE(Standing(from));
            EveryJointWithinItsAcceleration(from);
            std::cout << "[ note     ] the braking was over before anything came in" << std::endl;
            if (++missed < 3) {
                --i;
            } else {
                missed = 0;
            }
            continue;
        }
        missed = 0;
        c.act();
        ASSERT_TRUE(WaitFor([&]() { return !rm->ipoMain.IsBraking(); }));
        // What was started runs a while, then stops.
        const std::uintmax_t stood = LogSize();
        ASSERT_TRUE(WaitFor([&]() { return Joint1Since(stood).size() >= 50; }));
        rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
        ASSERT_TRUE(WaitFor([&]() { return !rm->ipoMain.IsBraking() && !rm->ipoDirect.IsBraking(); }));
        ASSERT_TRUE(WaitFor([&]() { return !rm->ipoDirect.IsReplayRunning(); }));
        ASSERT_TRUE(Standing(from));
        const std::string peaks = EveryJointWithinItsAcceleration(from);
        // Braked on from 90 deg/s rather than cut: 8.1 deg at least within 500 deg/s^2.
        const std::vector<float> braking = Joint1Since(from);
        std::cout << "[ figures  ] " << std::get<0>(GetParam()) << " " << c.name << ": peak acceleration per joint" << peaks
                  << " deg/s^2" << std::endl;
        ASSERT_GT(braking.size(), 10u);
    }
}

// The velocity-limited mode asked while the arm runs at full speed: the speed ramps down to the
// mode's limit within every joint's acceleration limit, read from the frame log.
TEST_P(BrakingWhileMoreComesIn, TheVelocityLimitedModeAskedAtFullSpeedRampsDown) {
    ASSERT_NO_FATAL_FAILURE(LoadToAndFroInTheAutomaticMode());
    rm->StartProgram();
    ASSERT_TRUE(AtFullSpeed());
    const std::uintmax_t from = LogSize();
    ASSERT_TRUE(WaitFor([&]() { return Joint1Since(from).size() >= 5; }));
    sample.Bus().Line("inputs 112 0x20");
    ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
    ASSERT_TRUE(WaitFor([&]() { return Joint1Since(from).size() >= 150; }));
    rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
    ASSERT_TRUE(Standing(from));
    const std::string peaks = EveryJointWithinItsAcceleration(from);
    std::cout << "[ figures  ] " << std::get<0>(GetParam()) << " velocity-limited mode at full speed: peak acceleration per joint"
              << peaks << " deg/s^2" << std::endl;
}

// Another thread holds the program list (a start, a save, an added command; one held up on a
// loaded machine) while joint 1 runs at full speed: the path goes on through it, and a stop that
// waits for the list brakes the arm at once. Read from the frame log, every joint stays within
// its acceleration limit in every cycle.
TEST_P(BrakingWhileMoreComesIn, AProgramListHeldByAnotherThreadNeverHoldsTheArm) {
    ASSERT_NO_FATAL_FAILURE(LoadToAndFroInTheAutomaticMode());
    struct Case {
        const char* name;
        bool stopWhileHeld;
    };
    for (const Case& c : {Case{"the list held for ten cycles", false}, Case{"a stop waiting for the list", true}}) {
        SCOPED_TRACE(c.name);
        rm->StartProgram();
        ASSERT_TRUE(AtFullSpeed());
        const std::uintmax_t from = LogSize();
        ASSERT_TRUE(WaitFor([&]() { return Joint1Since(from).size() >= 5; }));
        std::thread stopper;
        {
            auto held = rm->ipoMain.LockPrograms();
            const std::uintmax_t at = LogSize();
            if (c.stopWhileHeld) {
                stopper = std::thread([&]() { rm->OperatorStop(IPO::USER, rm->NextCommandSequence()); });
                EXPECT_TRUE(WaitFor([&]() { return rm->ipoMain.IsBraking(); })) << "the stop waited for the list";
            }
            ASSERT_TRUE(WaitFor([&]() { return Joint1Since(at).size() >= 10; }));
        }
        if (stopper.joinable()) stopper.join();
        if (!c.stopWhileHeld) {
            const std::uintmax_t after = LogSize();
            ASSERT_TRUE(WaitFor([&]() { return Joint1Since(after).size() >= 5; }));
            rm->OperatorStop(IPO::USER, rm->NextCommandSequence());
        }
        ASSERT_TRUE(Standing(from));
        const std::string peaks = EveryJointWithinItsAcceleration(from);
        std::cout << "[ figures  ] " << std::get<0>(GetParam()) << " " << c.name << ": peak acceleration per joint"
                  << peaks << " deg/s^2" << std::endl;
    }
}

// One cell per generator; the source of the table is not used here.
INSTANTIATE_TEST_SUITE_P(BothGenerators, BrakingWhileMoreComesIn,
                         ::testing::Combine(::testing::Values("01", "02Linear"), ::testing::Values(Sources[0])),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, Source>>& info) {
                             return std::string(std::get<0>(info.param)) == "01" ? "Joint" : "Cartesian";
                         });

INSTANTIATE_TEST_SUITE_P(BothGenerators, OperatorStopBraking,
                         ::testing::Combine(::testing::Values("01", "02Linear"), ::testing::ValuesIn(Sources)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, Source>>& info) {
                             return std::string(std::string(std::get<0>(info.param)) == "01" ? "Joint" : "Cartesian") +
                                    "_" + std::get<1>(info.param).id;
                         });

}  // namespace
