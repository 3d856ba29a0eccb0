// The v2/v3 driver driving the simulated joint modules, DIO module and main
// I/O module of the robot file on the simulated bus, and its reactions to
// the faults the simulation injects.

#include "hardware/VQTCANV2TestSupport.h"

#include "common/LogSingleton.h"

#include <cmath>
#include <cstdio>
#include <sstream>

using V2Test::RunnerCapture;
using V2Test::TestClock;

namespace {

// Fixture for a driver running against the full simulated robot; each test starts with StartRobot
// and, where motors must run, EnableRobot.
class VQTCANV2SimulatedRobot : public V2Test::VQTCANV2Fixture {
protected:
    // Simulated robot with a DIO module on 0x70, driver connected, every
    // module answering.
    void StartRobot() {
        // The simulated modules must be on the hub before the driver connects, or Connect and the
        // freshness wait below would find no one answering.
        Simulate({0x70});
        // Protocol version 3 and no connect yet: the DIO module and the shortened sleep function
        // are set up first, then Connect runs below.
        MakeDriver(3, false);
        driver->InitDIOModules(0x70);
        // Sequences keep their order but not their seconds.
        driver->SetSleepFunction([](float ms) { Hardware::HardwareProtocol::wait(ms > 5.0f ? 5.0f : ms); });
        ASSERT_TRUE(driver->Connect());
        // Connect alone does not wait for every module's first answer; this waits until no joint
        // slot carries the 0x300 bits.
        ASSERT_TRUE(CycleUntil([&] { return AllFresh(); }));
    }

    // True when none of the driver's moduleCount slots has a bit of 0x300 set in its error code; a
    // silenced module shows 0x200 in SilentModuleBecomesModuleDead, so it fails this check.
    bool AllFresh() {
        for (int i = 0; i < driver->moduleCount; ++i)
            if (driver->jointData[i].errorCode & 0x300) return false;
        return true;
    }

    // ResetError comes before the enable request, so an error left from connecting does not keep
    // the motors off; then cycles run until the driver reports them enabled.
    void EnableRobot() {
        driver->ResetError();
        driver->EnableMotors(true);
        ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    }

    std::shared_ptr<CanSim::SimMainIOModule> MainIO() { return sim->MainIO(); }
};

}  // namespace

// Connects, enables, moves all six joints and reads back currents, inputs, outputs, temperatures,
// the status light and the supply voltage, then disables.
TEST_F(VQTCANV2SimulatedRobot, ConnectEnableMoveAndReadBack) {
    StartRobot();
    EXPECT_FALSE(driver->GetMotorEnabled());  // modules come up disabled
    // Each of the six joints reports exactly 0x04 right after connecting.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(driver->jointData[i].errorCode, 0x04u) << i;

    EnableRobot();
    const float target[6] = {10.0f, -20.0f, 5.0f, 1.0f, -1.0f, 0.5f};
    // The set-points go out through SetJoints in every Cycle, and the actual values come back
    // through GetJoints into state.
    for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = target[i];
    ASSERT_TRUE(CycleUntil([&] {
        for (int i = 0; i < 6; ++i)
            if (std::fabs(state.jointActual[i] - target[i]) > 0.02f) return false;
        return true;
    }));

    // Every module got this cycle's set-point with the one counter.
    Cycle();
    // Read once after a full Cycle; WaitUntil below runs no cycle, so the counter cannot move on
    // while the modules' snapshots catch up.
    const int counter = driver->counter;
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& j : sim->Joints())
            if (j->GetSnapshot().lastCounter != counter) return false;
        return sim->IOModule(0x70)->GetSnapshot().lastCounter == counter;
    }));
    EXPECT_EQ(sim->Joint(0x30)->GetSnapshot().targetRaw, 1500);  // 5 * 100 + 1000

    // Currents (scale 10) and inputs come back.
    int currents[16] = {};
    driver->GetCurrentValues(currents);
    EXPECT_EQ(currents[0], 1200);
    EXPECT_EQ(state.jointCurrents[1], 1200);
    // Joint module 0x20 gets inputs 0x05 and DIO module 0x70 gets 0x41.
    sim->SetDigitalInputs(0x20, 0x05);
    sim->SetDigitalInputs(0x70, 0x41);
    ASSERT_TRUE(CycleUntil([&] {
        int v = 0;
        driver->GetDigitalIO(1, &v);
        // Only the low six bits of the joint's digital I/O word are compared; the DIO module's
        // inputs land in jointData[6], the slot after the six joints.
        return (v & 0x3F) == 0x05 && driver->jointData[6].digitalInputs == 0x41;
    }));
    bool inputs[64] = {};
    driver->GetDigitalIORail(inputs);
    // The DIO inputs start at index 20 of the rail array: 0x41 sets bits 0 and 6, so indices 20
    // and 26 are set and index 21 (bit 1) is not.
    EXPECT_TRUE(inputs[20]);
    EXPECT_TRUE(inputs[26]);
    EXPECT_FALSE(inputs[21]);

    // DIO outputs go out with the cycle.
    driver->SetRailIO(0, 3, true);
    // Rail output 3 of DIO module 0 shows as bit 3 of the simulated module's outputs, 0x08.
    ASSERT_TRUE(CycleUntil([&] { return sim->IOModule(0x70)->GetSnapshot().outputs == 0x08; }));

    // Temperatures after the read interval, once their answers are in.
    Cycles(102);
    ASSERT_TRUE(CycleUntil([&] {
        return std::fabs(state.jointTemperatures[0] - 35.0f) < 0.2f &&
               std::fabs(state.jointTemperatures2[0] - 30.0f) < 0.2f;
    }));
    EXPECT_NEAR(state.jointTemperatures[0], 35.0f, 0.2f);
    EXPECT_NEAR(state.jointTemperatures2[0], 30.0f, 0.2f);

    EXPECT_EQ(lastShortError, "NoError");
    EXPECT_EQ(MainIO()->GetSnapshot().green, 150);
    EXPECT_EQ(driver->GetSupplyVoltage(), 24000.0f);

    driver->EnableMotors(false);
    ASSERT_TRUE(CycleUntil([&] { return !driver->GetMotorEnabled(); }));
}

// Referencing each joint, alignment, then moving a joint to a new zero with the motors off.
TEST_F(VQTCANV2SimulatedRobot, ReferenceAlignAndSetToZero) {
    StartRobot();
    EnableRobot();
    // Once enabled, the driver logs that the robot is not referenced; the joints are referenced
    // only afterwards.
    ASSERT_TRUE(CycleUntil([&] { return log->Has("VQTCANV2 protocol: robot is NOT referenced"); }));
    for (int j = 0; j < 6; ++j) driver->ReferenceSingleJoint(j);
    // Referencing shows as under way as soon as the commands are given, before any cycle runs.
    EXPECT_TRUE(driver->IsReferencing());
    ASSERT_TRUE(CycleUntil([&] {
        int all = 0;
        bool flags[16] = {};
        // all becomes 1 only when every joint reports referenced; flags holds one entry per joint.
        driver->GetReferenceStatus(flags, &all);
        return all == 1;
    }));
    EXPECT_FALSE(driver->IsReferencing());
    ASSERT_TRUE(CycleUntil([&] { return log->Has("VQTCANV2 protocol: robot is referenced now"); }));

    driver->AlignMotors();
    ASSERT_TRUE(CycleUntil([&] { return log->Has("VQTCANV2 protocol: robot is aligned now"); }));
    EXPECT_TRUE(driver->alignedAll);
    for (const auto& j : sim->Joints()) EXPECT_EQ(j->GetSnapshot().commands[0x0C], 2u);

    // With the motors off the joint does not follow its set-point, so the new zero shows.
    state.jointSetPoint[0] = 10.0f;
    // The joint is moved to 10 while the motors are still on; after they are turned off,
    // SetToZeroPos must bring the reading from 10 to 0.
    ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[0] - 10.0f) < 0.02f; }));
    driver->EnableMotors(false);
    Cycles(3);
    driver->SetToZeroPos(0);
    ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[0]) < 1e-4f; }));
    EXPECT_TRUE(log->Has("ProtocolVQTCANV2: Setting joint 0 to zero pos"));
}

// A joint error is tolerated for four GetError evaluations and reported on the fifth, with the
// main I/O light going from green to red.
TEST_F(VQTCANV2SimulatedRobot, ErrorsAreReportedFromTheFifthEvaluationWithTheStatusLight) {
    StartRobot();
    EnableRobot();
    ASSERT_TRUE(CycleUntil([&] { return MainIO()->GetSnapshot().green == 150; }));

    // Module 0x40 is jointData[3], as module 0x30 is jointData[2] in the dead-module test.
    sim->SetErrorBits(0x40, 0x40);
    ASSERT_TRUE(CycleUntil([&] { return driver->jointData[3].errorCode == 0x40; }));
    std::string status, shortCode;
    // The evaluation of that cycle ran before the read-back: four more are tolerated.
    for (int i = 1; i <= 4; ++i) {
        driver->GetError(status, shortCode);
        EXPECT_EQ(status, "Status: no error") << i;
    }
    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - over current");
    EXPECT_EQ(shortCode, "_OC");
    // WaitUntil runs no cycle: the red light is set without further driver cycles.
    ASSERT_TRUE(WaitUntil([&] { return MainIO()->GetSnapshot().red == 150; }));

    driver->ResetError();
    driver->EnableMotors(true);
    // Reset and re-enable bring both the short error and the green light back.
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "NoError" && MainIO()->GetSnapshot().green == 150; }));
}

// A module that stops answering is reported dead by name and CAN ID, turns the motors off and
// turns the light red, but the bus stays connected.
TEST_F(VQTCANV2SimulatedRobot, SilentModuleBecomesModuleDead) {
    StartRobot();
    EnableRobot();
    sim->Silence(0x30, true);
    LetInFlightFramesArrive();
    // Moving the test clock on by 2100 ms makes the silent module's last answers old; the others
    // answer again in the next cycles and so read fresh.
    TestClock::Advance(2100);
    // Only the silent module's slot gets 0x200; slot 0 reading 0 shows that the live modules are
    // not flagged with it.
    ASSERT_TRUE(CycleUntil(
        [&] { return driver->jointData[2].errorCode == 0x200 && driver->jointData[0].errorCode == 0; }));
    // Named as the log line names it.
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "_DEAD module 3 (CAN ID 48) not answering"; }));
    std::string status, shortCode;
    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - module dead: module 3 (CAN ID 48) not answering");
    EXPECT_FALSE(driver->GetMotorEnabled());
    EXPECT_TRUE(driver->GetConnectionStatus());  // the others still answer
    ASSERT_TRUE(WaitUntil([&] { return MainIO()->GetSnapshot().red == 150; }));
    // The status change is logged with a hardware error count of 5.
    EXPECT_FALSE(log->StartingWith("CAN status changed:  - module dead: module 3 (CAN ID 48) not answering, cntHWError: 5, codes:").empty());

    sim->Silence(0x30, false);
    // Once the module answers again, the error clears without a reset in this test.
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "NoError"; }));
}

// With every module silent, the driver disconnects only after more than 100 cycles.
TEST_F(VQTCANV2SimulatedRobot, WholeBusSilentDisconnectsAfterMoreThan100Cycles) {
    StartRobot();
    sim->SilenceAll(true);
    LetInFlightFramesArrive();
    TestClock::Advance(2100);
    int cycles = 0;
    // The loop stops at 500 cycles, so a driver that never disconnects fails the test rather than
    // hanging it.
    while (driver->GetConnectionStatus() && cycles < 500) {
        Cycle();
        ++cycles;
    }
    EXPECT_FALSE(driver->GetConnectionStatus());
    EXPECT_GT(cycles, 100);
    // The main loop connects again once the modules are back.
    sim->SilenceAll(false);
    // Connect is called directly here, where the main loop would call it.
    ASSERT_TRUE(driver->Connect());
    ASSERT_TRUE(CycleUntil([&] { return AllFresh(); }));
}

// A frame the protocol does not expect puts the process into serious-fail mode with a fixed reason
// and an abort log line.
TEST_F(VQTCANV2SimulatedRobot, AlienFrameStopsTheController) {
    StartRobot();
    sim->SendAlienFrame(0x20);
    // No cycle runs while waiting, so the opMode change is made without the robot-thread calls.
    ASSERT_TRUE(WaitUntil([&] { return LogSingleton::instance()->get_opMode() == opModeSeriousFail; }));
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "79 alien CAN msg");
    EXPECT_TRUE(log->Has("ERROR - alien CAN command detected - ABORT!"));
}

TEST_F(VQTCANV2SimulatedRobot, ErrorEventsAreLoggedAndThrottled) {
    StartRobot();
    sim->SendErrorEvent(0x22, 0x72, 91, 80);
    // Twelve identical unknown events (code 0x60, logged as 96): one plain line, then nine
    // "(repeated" lines, the last of which says 10 times and announces the omission, so the last
    // two events are not logged.
    for (int i = 0; i < 12; ++i) sim->SendErrorEvent(0x22, 0x60, 7, 8);
    const std::string unknown = "VQTCAN: unknown error message 96 from ID 0x22 (axis 2?)! word1: 7 - word2: 8";
    ASSERT_TRUE(WaitUntil([&] {
        return log->Has(unknown + " (repeated 10 times, omitting further messages)");
    }));
    Cycles(5);
    // Event 0x72 with words 91 and 80 is logged as a motor temperature error with its actual and
    // maximum values.
    EXPECT_TRUE(log->Has("VQTCAN: TempMotor on ID 0x22 (axis 2?)! acttemp : 91 - Max: 80"));
    EXPECT_EQ(log->Count(unknown), 1);
    EXPECT_EQ(log->StartingWith(unknown + " (repeated").size(), 9u);
}

// After RestartModules every joint sends a startup frame, which is logged with its ID, hardware ID
// and version, and the modules become fresh again.
TEST_F(VQTCANV2SimulatedRobot, RestartedModulesAnnounceThemselves) {
    StartRobot();
    driver->RestartModules();
    ASSERT_TRUE(CycleUntil([&] {
        // Six lines, one for each joint module.
        return log->StartingWith("VQTCAN: Received startup message on ID 0x").size() >= 6;
    }));
    const auto lines = log->StartingWith("VQTCAN: Received startup message on ID 0x12 (axis 1?): HW-ID '0x52' '");
    ASSERT_FALSE(lines.empty());
    // The version is logged both in hex and in decimal: 0x300 is 768.
    EXPECT_NE(lines[0].find("version 0x300 (768)"), std::string::npos) << lines[0];
    ASSERT_TRUE(CycleUntil([&] { return AllFresh(); }));
}

// The emergency stop input of the main I/O module shows as "_ESTOP" and clears by itself when
// released.
TEST_F(VQTCANV2SimulatedRobot, EmergencyStopFromTheMainIOModule) {
    StartRobot();
    EnableRobot();
    sim->SetEmergencyStop(true);
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "_ESTOP"; }));
    sim->SetEmergencyStop(false);
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "NoError"; }));
}

// A stage-1 frame followed by stage 2 runs the power-off command exactly once; a stage-2 frame on
// its own is refused and runs nothing.
TEST_F(VQTCANV2SimulatedRobot, ShutdownFramePairRunsPowerOffOnce) {
    // Created before StartRobot so that every command the driver issues from then on is recorded,
    // not refused.
    RunnerCapture runner;
    StartRobot();
    sim->RequestShutdown(30);
    ASSERT_TRUE(CycleUntil([&] { return !runner.Commands().empty(); }));
    Cycles(60);  // both frames well past their 50 ms
    // The whole list is compared, so a second power-off or any other command fails the test.
    EXPECT_EQ(runner.Commands(), std::vector<std::string>{"systemctl poweroff"});
    EXPECT_FALSE(log->StartingWith("ProtocolVQTCANV2: Shutdown request stage 1 ").empty());
    EXPECT_EQ(log->StartingWith("ProtocolVQTCANV2: Shutdown request stage 2 final").size(), 1u);

    // A lone second stage is refused.
    log->Clear();
    // Only the stage-2 frame is sent, without stage 1 before it.
    sim->SendShutdownStage(0x29);
    ASSERT_TRUE(CycleUntil([&] { return log->Has("ProtocolVQTCANV2: Shutdown request - error in sequence"); }));
    Cycles(60);
    // Still the single command from the first request.
    EXPECT_EQ(runner.Commands().size(), 1u);
}

// With GapMS 1.0 each frame of a cycle is sent at least 1 ms after the one before it, as read from
// the driver's CAN dump timestamps.
TEST_F(VQTCANV2SimulatedRobot, FramesOfOneCycleAreSpacedByTheGap) {
    WriteRobotFile([](tinyxml2::XMLDocument& doc) {
        auto* bus = doc.FirstChildElement("Robot")->FirstChildElement("BusConfiguration");
        // The robot file is edited before StartRobot because the driver reads it in Init;
        // CanDumpSize 512 keeps enough frames for the dump.
        bus->SetAttribute("GapMS", 1.0);
        bus->SetAttribute("CanDumpSize", 512);
    });
    StartRobot();
    Cycles(3);
    // Clearing the log first leaves only the dump lines written next.
    log->Clear();
    driver->canInterface.WriteCanDump();
    // "O <-- nnn ss.uuuuuu ID: 0x10 DLC: 8 MSG: 14 ..." for the sent frames.
    std::vector<double> times;
    std::vector<unsigned> ids;
    for (const std::string& line : log->StartingWith("O <-- ")) {
        unsigned n = 0, id = 0, dlc = 0, first = 0;
        double t = 0;
        // Only lines where all five fields parse and whose first data byte is 0x14 count as frames
        // of a cycle.
        if (std::sscanf(line.c_str(), "O <-- %u %lf ID: 0x%x DLC: %u MSG: %x", &n, &t, &id, &dlc, &first) == 5 &&
            first == 0x14) {
            times.push_back(t);
            ids.push_back(id);
        }
    }
    ASSERT_GE(times.size(), 14u);
    int checked = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        if (ids[i] == 0x10) continue;  // a new cycle starts
        // The dump's timestamps have microsecond resolution, so 2 µs are allowed for rounding
        // below 1 ms.
        EXPECT_GE(times[i] - times[i - 1], 0.001 - 2e-6) << "frame " << i;
        ++checked;
    }
    // At least 12 gaps inside cycles must have been measured, not only cycle starts.
    EXPECT_GE(checked, 12);
}

// A joint told to reference again reads as not referenced at once and until it is done, and a
// referencing sequence in progress keeps the arm not referenced.
TEST_F(VQTCANV2SimulatedRobot, AJointToldToReferenceCountsNotReferencedUntilItIsDoneAndASequenceHoldsTheArm) {
    StartRobot();
    EnableRobot();
    for (int j = 0; j < 6; ++j) driver->ReferenceSingleJoint(j);
    // Passing nullptr for the flags asks only for the overall result.
    const auto allReferenced = [&] {
        int all = 0;
        driver->GetReferenceStatus(nullptr, &all);
        return all == 1;
    };
    ASSERT_TRUE(CycleUntil(allReferenced));
    ASSERT_TRUE(CycleUntil([&] { return log->Has("VQTCANV2 protocol: robot is referenced now"); }));

    // Told again: the status the module sent before it took the command still says referenced,
    // but from the command on (no cycle between) the joint reads not referenced until it is done
    // again, through the cycles that read that status.
    driver->ReferenceSingleJoint(2);
    bool flags[16] = {};
    int all = -1;
    // Over three cycles, joint 2 keeps reading not referenced while joint 3 still reads
    // referenced, and the overall result stays 0.
    for (int cycles = 0; cycles < 3; ++cycles) {
        SCOPED_TRACE(cycles);
        driver->GetReferenceStatus(flags, &all);
        EXPECT_FALSE(flags[2]);
        EXPECT_TRUE(flags[3]);
        EXPECT_EQ(all, 0);
        Cycle();
    }
    EXPECT_TRUE(driver->IsReferencing());
    ASSERT_TRUE(CycleUntil(allReferenced));
    EXPECT_FALSE(driver->IsReferencing());
    ASSERT_TRUE(CycleUntil([&] { return driver->referencedAll.load(); }));

    // A sequence under way holds the arm not referenced, and each joint it has still to reference.
    const int notReferencedLines = log->Count("VQTCANV2 protocol: robot is NOT referenced");
    // Set by hand: the SequenceRunning flag plus bit 4, the only joint the sequence still has to
    // reference.
    driver->referencingPending = Hardware::HardwareProtocol::SequenceRunning | (1u << 4);
    Cycles(20);
    driver->GetReferenceStatus(flags, &all);
    EXPECT_EQ(all, 0);
    EXPECT_FALSE(flags[4]);
    EXPECT_TRUE(flags[3]);
    EXPECT_FALSE(driver->referencedAll);
    // Twenty cycles with the sequence pending log the "NOT referenced" line exactly once more.
    EXPECT_EQ(log->Count("VQTCANV2 protocol: robot is NOT referenced"), notReferencedLines + 1);
    driver->referencingPending = 0;
    // Clearing the pending mask lets the arm read referenced again.
    ASSERT_TRUE(CycleUntil([&] { return driver->referencedAll.load(); }));
}
