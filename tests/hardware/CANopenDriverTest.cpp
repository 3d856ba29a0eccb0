// The CANopen driver against the simulated CiA 402 drives and CiA 401 I/O
// nodes: connection, the state walks, enable and disable, error reset,
// referencing and set to zero, set-points by profile, I/O, and the reactions
// to injected faults.

#include "hardware/CANopenDriverTestSupport.h"
#include "hardware/CANopenTestSupport.h"

#include "common/LogSingleton.h"
#include "hardware/ExternalAxis.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

using CANopenTest::DriverFixture;
using V2Test::TestClock;

namespace {

class CANopenDriver : public DriverFixture {
protected:
    // Cycles over ms of the test clock, a SYNC every 100 ms: a silence the nodes had SYNCs to answer.
    void CycleOver(int ms) {
        for (int t = 0; t < ms; t += 100) {
            TestClock::Advance(100);
            Cycle();
        }
    }
    // Cycles, each with every error code and the short error text as they were.
    struct Seen {
        bool flagged = false;
        std::string errors;
    };
    // On a loaded bus the answers to a SYNC come after the cycle has looked at
    // the frames' ages: the first cycle's answers here come only after it.
    Seen CyclesSeen(int cycles, int records, bool lateFirstAnswers = false) {
        Seen seen;
        for (int k = 0; k < cycles; ++k) {
            if (lateFirstAnswers && k == 0) sim->SilenceAll(true);
            Cycle();
            if (lateFirstAnswers && k == 0) sim->SilenceAll(false);
            // A drive found silent loses its state, an I/O module gets "module dead".
            for (int i = 0; i < records; ++i) {
                const bool io = driver->jointData[i].kind == 1;
                seen.flagged = seen.flagged || (io ? (driver->jointData[i].errorCode & 0x200) != 0 : State(i) == "na");
            }
            if (lastShortError != "operation_enabled") seen.errors += " " + lastShortError;
        }
        return seen;
    }
};

// Answers that come later than the short wait after each request (a loaded
// machine, a busy bus): the device texts are still read whole.
TEST_F(CANopenDriver, DeviceTextsAreReadWholeWhenTheAnswersComeLate) {
    Simulate();
    MakeDriver();
    // The waits between the requests of the texts pass before any answer can come.
    driver->SetSleepFunction([](float ms) {
        if (ms > 3.5f) Hardware::HardwareProtocol::wait(ms > 20.0f ? 20.0f : ms);
    });
    ConnectDriver();
    for (int node = 1; node <= 6; ++node) {
        EXPECT_TRUE(log->Has("CANopen: Device ID: " + std::to_string(node) +
                             " Name: 'Korvella SimDrive' Firmware 'KSD-v0100'"))
            << node;
    }
}

TEST_F(CANopenDriver, ConnectsEnablesMovesAndDisables) {
    Simulate();
    ConnectDriver();
    EXPECT_TRUE(log->Has("CANopen: Connection succeeded"));
    EXPECT_TRUE(log->Has("CANopen: Device ID: 3 Name: 'Korvella SimDrive' Firmware 'KSD-v0100'"));
    EXPECT_TRUE(log->Has("CANopen: NMT-Request ENTER_OPERATIONAL for all devices"));
    EXPECT_TRUE(log->Has("CANopen: initializing CSP mode for CANid 6, protocol cycle time 10 ms"));
    EXPECT_TRUE(log->Has("CANopen: Initializing PDOs for joint 1"));
    EXPECT_TRUE(log->StartingWith("CANopen SDO ERROR").empty());
    EXPECT_FALSE(driver->GetMotorEnabled());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(driver->jointData[i].profile, Hardware::CANopenProfileCSP) << i;

    Drain();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    Cycle();
    EXPECT_EQ(lastShortError, "operation_enabled");
    const auto enabling = Drain();
    EXPECT_EQ(Controlwords(enabling, 1), (std::vector<int>{0x0007, 0x000F}));
    EXPECT_TRUE(log->Has("CANopen: Joint 1: Requested state change from ready_to_switch_on to operation_enabled"));

    // CSP set-points by PDO: node 3 (GearScale 100) at 12.5 -> 1250.
    for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = 1.0f + i;
    state.jointSetPoint[2] = 12.5f;
    ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[2] - 12.5f) < 1e-3f; }));
    EXPECT_EQ(sim->Drive(3)->Position(), 1250);
    EXPECT_EQ(sim->Drive(2)->Position(), -380);  // 2 * -190
    const auto cycle = Drain();
    EXPECT_FALSE(WithId(cycle, 0x203).empty());
    EXPECT_FALSE(WithId(cycle, 0x80).empty());
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], 0) << i;

    driver->EnableMotors(false);
    ASSERT_TRUE(CycleUntil([&] { return !driver->GetMotorEnabled() && State(5) == "switched_on"; }));
    EXPECT_EQ(Controlwords(Drain(), 6), std::vector<int>{0x0007});
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sim->Drive(i + 1)->GetState(), CanSim::SimCANopenDrive::State::SwitchedOn);

    // The heartbeat every second that the connect asked for. A heartbeat may
    // still show the pre-operational state of the PDO set-up: wait for the next.
    ASSERT_TRUE(WaitUntil([&] { return driver->jointData[5].nmtState == 5; }))
        << static_cast<int>(driver->jointData[5].nmtState);
    EXPECT_TRUE(log->Has("CANopen: Device 6 changed state to OPERATIONAL"));
}

TEST_F(CANopenDriver, FaultStopsEverySetPointUntilTheErrorReset) {
    Simulate();
    ConnectDriver();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));

    EXPECT_EQ(sim->HandleLine("fault 4 0x8611 0x21"), "OK");
    ASSERT_TRUE(CycleUntil([&] { return State(3) == "fault"; }));
    ASSERT_TRUE(WaitUntil([&] {
        return log->Has("Received EMERGENCY message from joint 4: err reg 'GEN_PROF', err code 'error in position "
                        "monitoring: position lag too large', manufacturer err '0x0'");
    }));
    ASSERT_TRUE(CycleUntil([&] { return driver->jointData[3].errorRegister == 0x21; }));
    Cycle();
    EXPECT_EQ(lastShortError, "fault");
    EXPECT_FALSE(driver->GetMotorEnabled());
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    // Fault, general and profile error register bits; the injected lag shows in the statusword too.
    EXPECT_EQ(codes[3], 0x84 | 0x80 | 0x10);
    EXPECT_EQ(codes[2], 0);
    std::string texts[16];
    driver->GetError(texts);
    EXPECT_EQ(texts[3], "fault");
    EXPECT_EQ(texts[0], "operation_enabled");

    // No set-point to any drive while one is not enabled.
    Drain();
    state.jointSetPoint[0] = 3.0f;
    for (int i = 0; i < 5; ++i) Cycle();
    const auto frames = Drain();
    for (int node = 1; node <= 6; ++node) EXPECT_TRUE(WithId(frames, 0x200 + node).empty()) << node;
    EXPECT_FALSE(WithId(frames, 0x80).empty()) << "SYNC goes on";

    // Error reset: fault reset, then the walk up to operation_enabled; set-points again.
    driver->ResetError();
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    const auto reset = Drain();
    EXPECT_EQ(Controlwords(reset, 4), (std::vector<int>{0x0000, 0x0080, 0x0006, 0x0007, 0x000F}));
    EXPECT_TRUE(log->Has("CANopen: Joint 4: Fault reset from status word 0x2618"));
    EXPECT_EQ(Downloads(reset, 4, 0x607A, 0).size(), 1u) << "set-point = actual before the set-up";
    ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[0] - 3.0f) < 1e-3f; }));
    uint32_t reg = 1;
    ASSERT_TRUE(sim->Drive(4)->Read(0x1001, 0, reg));
    EXPECT_EQ(reg, 0u);
}

TEST_F(CANopenDriver, StateWalks) {
    Simulate();
    ConnectDriver();
    Hardware::jointData& r = driver->jointData[0];
    Drain();
    // From ready_to_switch_on: quick stop is no valid request and sends nothing.
    driver->SetControlWord(r, Hardware::ControlWordQuickStopActive);
    EXPECT_TRUE(log->Has("CANopen: Requested invalid state change from ready_to_switch_on to quick_stop_active"));
    EXPECT_TRUE(log->Has("CANopen: tried invalid state change from {0} to {1}"));
    EXPECT_TRUE(Controlwords(Drain(), 1).empty());

    // Quick stop option 6: the drive stays in quick stop active after its ramp
    // (with the default 2 it is switch-on disabled 50 ms later, a race on a slow build).
    ASSERT_TRUE(driver->sdo.SendSDOConfirmed(1, 0x605A, 0, 2, 6));
    driver->SetControlWord(r, Hardware::ControlWordOperationEnabled);
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "operation_enabled"; }));
    driver->SetControlWord(r, Hardware::ControlWordOperationEnabled);
    EXPECT_TRUE(log->Has("CANopen: Joint 1: Ignoring requested state change from operation_enabled to operation_enabled"));
    driver->SetControlWord(r, Hardware::ControlWordQuickStopActive);
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "quick_stop_active"; }));
    driver->SetControlWord(r, Hardware::ControlWordOperationEnabled);
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "operation_enabled"; }));
    EXPECT_TRUE(log->HasStartingWith("CANopen: Joint 1: Quick stop reset via operation_enabled from status word 0x"));
    driver->SetControlWord(r, Hardware::ControlWordSwitchOnDisabled);
    ASSERT_TRUE(WaitUntil([&] { return State(0) == "switch_on_disabled"; }));
    EXPECT_EQ(Controlwords(Drain(), 1), (std::vector<int>{0x0007, 0x000F, 0x0002, 0x000B, 0x000F, 0x0000}));
}

TEST_F(CANopenDriver, DeadDriveAndWatchdog) {
    Simulate();
    ConnectDriver();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    sim->Silence(2, true);
    SettleBus();  // replies under way land first
    CycleOver(2100);
    ASSERT_TRUE(CycleUntil([&] {
        return driver->jointData[1].statusword == 0 && driver->jointData[0].statusword != 0 &&
               State(0) == "operation_enabled";
    }));
    Cycle();
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    EXPECT_EQ(codes[1], 0x200);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(State(1), "na");
    EXPECT_EQ(lastShortError, "DEAD drive 2 (node 2) not answering");
    std::string longText, shortText;
    driver->GetError(longText, shortText);
    EXPECT_EQ(longText, "drive 2 (node 2) not answering");
    EXPECT_FALSE(driver->GetMotorEnabled());
    sim->Silence(2, false);
    ASSERT_TRUE(CycleUntil([&] { return State(1) == "operation_enabled"; }));

    // The whole bus silent for more than 20 s: after more than 100 cycles the driver disconnects.
    sim->SilenceAll(true);
    SettleBus();  // replies under way land first
    TestClock::Advance(21000);
    int cycles = 0;
    while (driver->GetConnectionStatus() && cycles < 300) {
        Cycle();
        ++cycles;
    }
    EXPECT_FALSE(driver->GetConnectionStatus());
    EXPECT_GT(cycles, 100);
    EXPECT_TRUE(log->Has("CANopen: Connection timed out, disconnecting"));
    driver->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0], 0x100);
    driver->GetError(longText, shortText);
    EXPECT_EQ(shortText, "NotConnected");
}

TEST_F(CANopenDriver, NoNodeIsDeadForTheTimeTheCycleWasHeld) {
    Simulate({20});
    ConnectDriver({20});
    const int records = driver->moduleCount;
    ASSERT_EQ(records, 7);
    // The first cycles after the connect: no node has had a SYNC to answer before.
    Seen seen = CyclesSeen(20, records, true);
    EXPECT_FALSE(seen.flagged);
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    seen = CyclesSeen(20, records);
    EXPECT_FALSE(seen.flagged);
    EXPECT_EQ(seen.errors, "");

    // An operation holds the cycle longer than a frame may be missing: no node had a SYNC to answer.
    TestClock::Advance(2500);
    seen = CyclesSeen(20, records, true);
    EXPECT_FALSE(seen.flagged);
    EXPECT_EQ(seen.errors, "");

    // A node silent while the SYNCs ran is dead, and stays so over a hold.
    sim->Silence(20, true);
    SettleBus();
    CycleOver(2100);
    Cycle();
    EXPECT_EQ(driver->jointData[6].errorCode, 0x200);
    EXPECT_EQ(lastShortError, "DEAD I/O module 1 (node 20) not answering");
    TestClock::Advance(2500);
    Cycle();
    Cycle();
    EXPECT_EQ(driver->jointData[6].errorCode, 0x200);
    EXPECT_EQ(lastShortError, "DEAD I/O module 1 (node 20) not answering");
    sim->Silence(20, false);
    ASSERT_TRUE(CycleUntil([&] { return driver->jointData[6].errorCode == 0; }));
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    for (int i = 0; i < records; ++i) EXPECT_EQ(codes[i], 0) << i;
    EXPECT_TRUE(AllEnabled());
}

TEST_F(CANopenDriver, ANodeSilentThroughHoldsIsFoundAfterOneTimeOutOfSyncs) {
    // A loaded cabinet holds the cycle 0.6 s every 2 s; a drive falls silent
    // just before a hold. Its silence adds up over the SYNCs around the holds.
    Simulate();
    ConnectDriver();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    CycleOver(1000);
    ASSERT_EQ(lastShortError, "operation_enabled");

    sim->Silence(6, true);
    SettleBus();  // answers under way land first
    int sinceSilenceMs = 0;
    int heldMs = 0;
    int nextHoldMs = 300;
    while (driver->jointData[5].errorCode != 0x200 && sinceSilenceMs < 12000) {
        if (sinceSilenceMs >= nextHoldMs) {
            TestClock::Advance(600);
            sinceSilenceMs += 600;
            heldMs += 600;
            nextHoldMs += 2000;
        }
        TestClock::Advance(100);
        sinceSilenceMs += 100;
        Cycle();
    }
    EXPECT_EQ(driver->jointData[5].errorCode, 0x200);
    EXPECT_EQ(State(5), "na");
    // One time-out of SYNCs (2 s), and a few cycles (the one after each hold
    // counts with the hold), whatever the holds in between: 3.4 s here.
    EXPECT_LE(sinceSilenceMs - heldMs, 2500);
    EXPECT_LE(sinceSilenceMs, 2500 + 2 * 600);
    // The others answered every SYNC, before and after the holds.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(State(i), "operation_enabled") << i;
}

TEST_F(CANopenDriver, ADriveLateBackFromItsSetUpIsWaitedForNotCutAsSilent) {
    Simulate();
    ConnectDriver();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    CycleOver(500);
    EXPECT_EQ(driver->DeviceNotReporting(), "");

    // Set up again (as at the end of a reset) and not back yet: not silent, but named.
    sim->Silence(6, true);
    SettleBus();
    driver->forgetSyncs = true;
    CycleOver(1000);
    EXPECT_EQ(log->CountContaining("drive 6 (node 6) stopped answering"), 0) << "blamed before its first report";
    EXPECT_NE(driver->jointData[5].errorCode, 0x200u);
    EXPECT_EQ(driver->DeviceNotReporting(), "drive 6 (node 6)");

    // Back: watched from its first report on, and cut within a few cycles once it falls silent.
    sim->Silence(6, false);
    ASSERT_TRUE(CycleUntil([&] { return driver->DeviceNotReporting().empty(); }));
    CycleOver(300);
    sim->Silence(6, true);
    SettleBus();
    int cycles = 0;
    while (driver->jointData[5].errorCode != 0x200 && cycles < 20) {
        TestClock::Advance(10);
        Cycle();
        ++cycles;
    }
    EXPECT_LE(cycles, 8);
    EXPECT_EQ(log->CountContaining("drive 6 (node 6) stopped answering"), 1);
}

TEST_F(CANopenDriver, AlienFramesStopTheController) {
    Simulate();
    ConnectDriver();
    struct Case {
        canid_t id;
        std::string line;
    };
    const Case cases[] = {{0x000, "CANopen: Received alien NMT message (ID 0) - ABORT!"},
                          {0x080, "CANopen: Received alien Sync message (ID 128) - ABORT!"},
                          {0x100, "CANopen: Received alien TimeStamp message (ID 256) - ABORT!"},
                          {0x203, "CANopen: Received alien PDO or SDO (ID 515) - ABORT!"},
                          {0x600, "CANopen: Received alien PDO or SDO (ID 1536) - ABORT!"}};
    for (const Case& c : cases) {
        LogSingleton::instance()->set_opMode(opModeNormal);
        ASSERT_TRUE(Peer().Send(HardwareTest::MakeFrame(c.id, {0x01, 0x00})));
        ASSERT_TRUE(WaitUntil([&] { return LogSingleton::instance()->get_opMode() == opModeSeriousFail; })) << c.line;
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "79 alien CAN msg");
        EXPECT_TRUE(log->HasError(c.line)) << c.line;
    }
    // From then on frames change nothing.
    const uint16_t before = driver->jointData[0].statusword;
    ASSERT_TRUE(Peer().Send(HardwareTest::MakeFrame(0x181, {0x18, 0x02, 0, 0, 0, 0, 0, 8})));
    SettleBus();
    EXPECT_EQ(driver->jointData[0].statusword, before);
    LogSingleton::instance()->set_opMode(opModeNormal);

    // Switched off: no abort.
    driver->allowAlienMessages = true;
    log->Clear();
    ASSERT_TRUE(Peer().Send(HardwareTest::MakeFrame(0x600, {0x40, 0x41, 0x60, 0, 0, 0, 0, 0})));
    SettleBus();
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
    EXPECT_TRUE(log->StartingWith("CANopen: Received alien").empty());
}

TEST_F(CANopenDriver, ReferencingAndSetToZero) {
    Simulate();
    ConnectDriver();
    // Not while the motors are off.
    driver->ReferenceSingleJoint(0);
    EXPECT_FALSE(log->Has("CANopen: Starting to reference joint 1"));
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));

    sim->Drive(1)->Write(0x607C, 0, 950);  // home offset of the drive
    // Its homing runs long enough in wall time for the cycles of a loaded machine to see it under way.
    sim->Drive(1)->SetHomingDelayMs(1000);
    driver->jointData[0].homeOffset = 950;
    driver->jointData[0].homingMethod = 17;
    driver->ReferenceSingleJoint(0);
    EXPECT_TRUE(log->Has("CANopen: Starting to reference joint 1"));
    EXPECT_TRUE(log->Has("CANopen: initializing Homing mode for CANid 1, method 17"));
    // The last of the homing's lines, written by the bus's read thread.
    ASSERT_TRUE(CycleUntil([&] { return log->Has("CANopen: Homing finished joint 1"); }));
    EXPECT_TRUE(log->Has("Joint 1: Homing active"));
    EXPECT_TRUE(log->Has("Joint 1: Homing done"));
    // The position may arrive before the homing state; the cycle after it ends the referencing.
    ASSERT_TRUE(CycleUntil([&] {
        return std::fabs(state.jointActual[0] - 5.0f) < 1e-3f && driver->jointData[0].referencing == 0;  // 950 / 190
    }));
    EXPECT_EQ(driver->jointData[0].referencingState, 5u);
    // In the homing profile the joint reports "motor not enabled" and the robot
    // "homing"; it counts as referenced once back in its cyclic mode.
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    EXPECT_EQ(codes[0], 0x04);
    Cycle();
    EXPECT_EQ(lastShortError, "Homing");
    bool referenced[16] = {};
    int all = 1;
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_FALSE(referenced[0]);
    ASSERT_TRUE(driver->HomedDrivesWaiting());
    driver->EndHoming();
    // As the controller does: the set-point where the joint stands.
    state.jointSetPoint[0] = driver->jointData[0].actualPosition;
    EXPECT_FALSE(driver->HomedDrivesWaiting());
    EXPECT_TRUE(log->Has("CANopen: Joint 1 back in CSP mode after homing"));
    uint32_t mode = 0;
    uint32_t target = 0;
    ASSERT_TRUE(sim->Drive(1)->Read(0x6061, 0, mode));
    ASSERT_TRUE(sim->Drive(1)->Read(0x607A, 0, target));
    EXPECT_EQ(mode, 8u);
    EXPECT_EQ(target, 950u) << "its target where homing left it";
    EXPECT_EQ(sim->Drive(1)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled);
    ASSERT_TRUE(CycleUntil([&] { return lastShortError != "Homing"; }));
    EXPECT_EQ(lastShortError, "operation_enabled");
    EXPECT_NEAR(state.jointActual[0], 5.0f, 1e-3f);
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_TRUE(referenced[0]);
    EXPECT_FALSE(referenced[1]);
    EXPECT_EQ(all, 0);

    // Told again, as the joint-module driver: not referenced from the command on (no cycle
    // between), through the homing, until it is back in its cyclic mode.
    driver->ReferenceSingleJoint(0);
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_FALSE(referenced[0]);
    ASSERT_TRUE(CycleUntil([&] {
        driver->GetReferenceStatus(referenced, &all);
        EXPECT_FALSE(referenced[0]);
        return driver->HomedDrivesWaiting();
    }));
    driver->EndHoming();
    state.jointSetPoint[0] = driver->jointData[0].actualPosition;
    ASSERT_TRUE(CycleUntil([&] {
        driver->GetReferenceStatus(referenced, &all);
        return referenced[0];
    }));

    // A homing run that fails.
    EXPECT_EQ(sim->HandleLine("homingfail 2 on"), "OK");
    driver->jointData[1].homingMethod = 17;
    driver->ReferenceSingleJoint(1);
    ASSERT_TRUE(CycleUntil([&] { return log->Has("Joint 2: Homing error, motor stopped"); }));
    EXPECT_EQ(driver->jointData[1].referencingState, 7u);
    EXPECT_EQ(driver->jointData[1].referenced, 0);

    // Set to zero: method 35 at once, from switched_on.
    driver->SetToZeroPos(2);
    EXPECT_TRUE(log->Has("CANopen: Setting joint to zero 2"));
    EXPECT_TRUE(log->Has("CANopen: initializing Homing mode (set-to-zero) for CANid 3"));
    ASSERT_TRUE(CycleUntil([&] { return log->Has("Joint 3: Homing done") && driver->jointData[2].referenced == 1; }));
    EXPECT_EQ(sim->Drive(3)->GetState(), CanSim::SimCANopenDrive::State::SwitchedOn);
    EXPECT_EQ(sim->Drive(3)->Position(), 0);

    // The error reset brings every drive back to its profile and enabled.
    driver->ResetError();
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(driver->jointData[i].profile, Hardware::CANopenProfileCSP) << i;
    state.jointSetPoint[2] = -1.0f;
    ASSERT_TRUE(CycleUntil([&] { return sim->Drive(3)->Position() == -100; }));

    driver->ReferenceReset();
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_FALSE(referenced[0]);
    EXPECT_EQ(driver->jointData[0].referencingState, 2u);
}

TEST_F(CANopenDriver, ReadOutsOfCurrentsTemperaturesAndSupply) {
    Simulate();
    ConnectDriver();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    // Transmit PDOs 2 and 3 every 20th SYNC; the supply average after 121 cycles.
    ASSERT_TRUE(CycleUntil([&] { return driver->GetSupplyVoltage() > 0.0f; }));
    EXPECT_FLOAT_EQ(driver->GetSupplyVoltage(), 24000.0f);
    int currents[16] = {};
    float temperatures[16] = {};
    driver->GetCurrentValues(currents);
    driver->GetTempValues(temperatures);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(currents[i], 353) << i;  // 0.3 A and 0.4 A in closed loop: 500 mA / sqrt(2)
        EXPECT_NEAR(temperatures[i], 35.0f, 1e-3f) << i;
    }

    // A set-point far out of range saturates instead of wrapping (the
    // drives' following error window opened wide and their motors made
    // strong enough to take the step).
    for (int node : {1, 2}) {
        sim->Drive(node)->Write(0x6065, 0, 0xFFFFFFFFu);
        sim->Drive(node)->SetAcceleration(1e15);
    }
    Drain();
    state.jointSetPoint[0] = 1e30f;
    state.jointSetPoint[1] = 1e30f;  // negative gear scale
    ASSERT_TRUE(CycleUntil([&] { return sim->Drive(1)->Position() == INT32_MAX; }));
    EXPECT_EQ(sim->Drive(2)->Position(), INT32_MIN);
    const auto frames = WithId(Drain(), 0x201);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(CANopenTest::Text(frames.back()), "201#FFFFFF7F");
}

TEST_F(CANopenDriver, CyclicSynchronousVelocityGoesBySDO) {
    Simulate();
    MakeDriver(Hardware::CANopenProfileCSV);
    ConnectDriver();
    EXPECT_TRUE(log->Has("CANopen: initializing CSV mode for CANid 1, protocol cycle time 10 ms"));
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    Drain();
    for (int i = 0; i < 5; ++i) Cycle();
    const auto frames = Drain();
    // No PDO carries its set-point: 0x60FF by SDO, none on the receive PDO.
    EXPECT_FALSE(Downloads(frames, 1, 0x60FF, 0).empty());
    EXPECT_TRUE(WithId(frames, 0x201).empty());
}

// Set-points of each position profile, with and without PDOs.
struct ProfileCase {
    const char* name;
    Hardware::CANopenProfile profile;
    bool pdos;
};

class CANopenDriverProfiles : public DriverFixture, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(CANopenDriverProfiles, JointsFollowTheirSetPoints) {
    const ProfileCase& c = GetParam();
    EditBus([&](tinyxml2::XMLElement* bus) { bus->SetAttribute("UsePDOs", c.pdos); });
    Simulate();
    MakeDriver(c.profile);
    ConnectDriver();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(driver->jointData[i].profile, static_cast<uint32_t>(c.profile)) << i;
    uint32_t mode = 0;
    ASSERT_TRUE(sim->Drive(1)->Read(0x6061, 0, mode));
    EXPECT_EQ(mode, static_cast<uint32_t>(Hardware::CANopenModeOfProfile(c.profile)));
    EXPECT_EQ(log->Has("CANopen: Initializing PDOs for joint 1"), c.pdos);
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    Drain();
    const float target[6] = {10.0f, -2.0f, 4.5f, 1.0f, -3.0f, 0.2f};
    for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = target[i];
    ASSERT_TRUE(CycleUntil([&] {
        for (int i = 0; i < 6; ++i)
            if (std::fabs(state.jointActual[i] - target[i]) > 1e-3f) return false;
        return true;
    }));
    EXPECT_EQ(sim->Drive(3)->Position(), 450);
    const auto frames = Drain();
    const bool byPdo = c.pdos && c.profile != Hardware::CANopenProfilePosition;
    EXPECT_EQ(!WithId(frames, 0x203).empty(), byPdo) << "set-point PDO";
    if (c.profile == Hardware::CANopenProfilePosition) {
        // New set-point bit toggled around each target.
        const auto words = Controlwords(frames, 3);
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[0] & 0x0110, 0);
        EXPECT_EQ(words[1] & 0x0010, 0x0010);
        EXPECT_FALSE(Downloads(frames, 3, 0x607A, 0).empty());
    }
    if (c.profile == Hardware::CANopenProfileIPO && !c.pdos) {
        EXPECT_FALSE(Downloads(frames, 3, 0x60C1, 1).empty());
    }
    if (c.profile == Hardware::CANopenProfileCSP && !c.pdos) {
        EXPECT_FALSE(Downloads(frames, 3, 0x607A, 0).empty());
    }
    if (!c.pdos) {
        // Statusword polls go round the joints; positions come by SDO every 121 cycles.
        int statusRequests = 0;
        for (int i = 0; i < 130; ++i) {
            Cycle();
            can_frame f;
            while (Peer().Receive(f, 0)) {
                if (f.can_id == 0x605 && f.data[0] == 0x40 && f.data[1] == 0x41 && f.data[2] == 0x60) ++statusRequests;
            }
        }
        EXPECT_GE(statusRequests, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, CANopenDriverProfiles,
    ::testing::Values(ProfileCase{"CSP_PDO", Hardware::CANopenProfileCSP, true},
                      ProfileCase{"CSP_SDO", Hardware::CANopenProfileCSP, false},
                      ProfileCase{"IPO_PDO", Hardware::CANopenProfileIPO, true},
                      ProfileCase{"IPO_SDO", Hardware::CANopenProfileIPO, false},
                      ProfileCase{"Position_PDO", Hardware::CANopenProfilePosition, true},
                      ProfileCase{"Position_SDO", Hardware::CANopenProfilePosition, false}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST_F(CANopenDriver, VelocityJointAndIOModules) {
    EditBus([](tinyxml2::XMLElement* bus) { bus->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 2); });
    Simulate({20, 21});
    // An external velocity axis on node 7.
    CanSim::SimCANopenNode::Config c;
    c.nodeId = 7;
    sim->AddNode(std::make_shared<CanSim::SimCANopenDrive>(c));
    MakeDriver();
    ExternalAxis axis(1, "conveyor", Hardware::JointModeVelocity);
    axis.canId = 7;
    axis.gearScale = 10.0;
    axis.velMax = 50.0;
    driver->InitExternalJoint(axis);
    EXPECT_TRUE(log->Has("   External Joint 1: CAN ID 7 - GearScale 10.000 - TempScale 0.312 - TempZero -25.600 - Mode 2"));
    ConnectDriver({20, 21});
    EXPECT_EQ(driver->moduleCount, 5);
    EXPECT_EQ(driver->jointData[2].profile, Hardware::CANopenProfileVelocity);
    EXPECT_TRUE(log->Has("CANopen: initializing Profile Velocity mode for CANid 7, protocol cycle time 10 ms"));
    EXPECT_TRUE(log->Has("CANopen: Initializing PDOs for IO module 20"));
    EXPECT_TRUE(log->Has("CANopen: Got number of DIn subindices for module with ID 21: 2 (up to 16 inputs)"));
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));

    // 80 at override 50 with limit 50: 25 by the velocity PDO.
    state.jointVelocitySetPoint[6] = 80.0f;
    state.override = 50.0f;
    Drain();
    Cycle();
    Cycle();
    const auto frames = Drain();
    const auto velocity = WithId(frames, 0x207);
    ASSERT_FALSE(velocity.empty());
    EXPECT_EQ(CANopenTest::Text(velocity.back()), "207#19000000");
    EXPECT_FLOAT_EQ(driver->jointData[2].setVelocity, 25.0f);
    ASSERT_TRUE(CycleUntil([&] { return sim->Drive(7)->Position() > 0; }));
    EXPECT_EQ(state.jointActual[6], 0.0f) << "a velocity axis reports no position";

    // Outputs of both modules by PDO; bits outside 0..63 and modules past the last change nothing.
    driver->SetRailIO(0, 0, true);
    driver->SetRailIO(0, 9, true);
    driver->SetRailIO(1, 15, true);
    driver->SetRailIO(1, 64, true);
    driver->SetRailIO(1, -1, true);
    driver->SetRailIO(2, 0, true);
    ASSERT_TRUE(CycleUntil([&] { return sim->Node(20)->Outputs() == 0x0201u && sim->Node(21)->Outputs() == 0x8000u; }));
    driver->SetRailIO(0, 9, false);
    ASSERT_TRUE(CycleUntil([&] { return sim->Node(20)->Outputs() == 0x0001u; }));

    // Inputs by PDO.
    EXPECT_EQ(sim->HandleLine("inputs 21 0x0203"), "OK");
    bool inputs[64] = {};
    ASSERT_TRUE(CycleUntil([&] {
        driver->GetDigitalIORail(inputs);
        return inputs[30] && inputs[31] && inputs[39] && !inputs[32];
    }));
    EXPECT_FALSE(inputs[20]);
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    EXPECT_EQ(codes[3], 0);
    EXPECT_EQ(codes[4], 0);

    // A silent I/O module is dead; the robot reports it.
    sim->Silence(21, true);
    SettleBus();
    CycleOver(2100);
    ASSERT_TRUE(CycleUntil([&] { return driver->jointData[4].errorCode == 0x200 && AllEnabled(); }));
    Cycle();
    EXPECT_EQ(lastShortError, "DEAD I/O module 2 (node 21) not answering");
    std::string longText, shortText;
    driver->GetError(longText, shortText);
    EXPECT_EQ(longText, "I/O module 2 (node 21) not answering");
}

TEST_F(CANopenDriver, APolledDriveAskedNothingThroughAHoldIsNotSilent) {
    // Without PDOs a drive answers only what it is asked. A referencing holds the
    // cycle longer than a frame may be missing, SYNC going on, the SDO channel its own.
    EditBus([](tinyxml2::XMLElement* bus) { bus->SetAttribute("UsePDOs", false); });
    Simulate();
    ConnectDriver();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    CycleOver(500);
    const int records = driver->moduleCount;
    driver->BeginHeldOperation();
    for (int t = 0; t < 2500; t += 10) {
        TestClock::Advance(10);
        driver->HoldCycle();
    }
    const Seen seen = CyclesSeen(20, records);
    EXPECT_FALSE(seen.flagged);
    EXPECT_EQ(seen.errors, "");

    // A drive that leaves its requests unanswered is still found, and named.
    sim->Silence(2, true);
    SettleBus();
    int cycles = 0;
    while (driver->jointData[1].errorCode != 0x200 && cycles < 40) {
        TestClock::Advance(10);
        Cycle();
        ++cycles;
    }
    EXPECT_EQ(driver->jointData[1].errorCode, 0x200);
    EXPECT_EQ(log->CountContaining("drive 2 (node 2) stopped answering"), 1);
}

TEST_F(CANopenDriver, IOModuleWithoutPDOs) {
    EditBus([](tinyxml2::XMLElement* bus) {
        bus->SetAttribute("UsePDOs", false);
        bus->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 1);
    });
    Simulate({20});
    ConnectDriver({20});
    EXPECT_FALSE(log->Has("CANopen: Initializing PDOs for IO module 20"));
    driver->SetRailIO(0, 3, true);
    sim->Node(20)->SetInputs(0x0102);
    bool inputs[64] = {};
    ASSERT_TRUE(CycleUntil([&] {
        driver->GetDigitalIORail(inputs);
        return sim->Node(20)->Outputs() == 0x08u && inputs[21] && driver->jointData[1].digitalInputs == 0x0102u;
    }));
    const auto frames = Drain();
    EXPECT_FALSE(Downloads(frames, 20, 0x6200, 1).empty());
    EXPECT_FALSE(Downloads(frames, 20, 0x6200, 2).empty());
}

}  // namespace
