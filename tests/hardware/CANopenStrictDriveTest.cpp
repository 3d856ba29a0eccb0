// The CANopen driver against drives that refuse what a standard CiA 402
// drive refuses: a controller restart beside enabled drives, a refused mode
// of operation, a power-cycled drive, homing to zero, one SDO transfer at a
// time with its time-out, the pre-defined error field of a faulted drive, and
// a motor that lags behind set-points faster than it can follow.

#include "hardware/CANopenDriverTestSupport.h"
#include "hardware/CANopenTestSupport.h"

#include "common/LogSingleton.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

using CANopenTest::DriverFixture;

namespace {

class CANopenStrictDrive : public DriverFixture {
protected:
    // Every drive in operation enabled, by the operator's reset.
    void ResetAndEnable() {
        driver->GetJoints(&state);
        for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = state.jointActual[i];
        driver->ResetError();
        ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    }
    // Moves a joint there in small steps, as a program would.
    void MoveJoint(int joint, float target) {
        const float step = 0.5f;
        while (std::fabs(state.jointSetPoint[joint] - target) > 1e-4f) {
            const float d = target - state.jointSetPoint[joint];
            state.jointSetPoint[joint] += std::fabs(d) < step ? d : (d > 0 ? step : -step);
            Cycle();
        }
        // Within a count of the coarsest joint (50 counts a degree).
        ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[joint] - target) < 0.02f; }));
    }
    // Requests 0x1003:1 to a node among frames.
    static int ErrorFieldRequests(const std::vector<can_frame>& frames, int node) {
        int n = 0;
        for (const can_frame& f : frames) {
            if (static_cast<int>(f.can_id) == 0x600 + node && f.data[0] == 0x40 && f.data[1] == 0x03 &&
                f.data[2] == 0x10 && f.data[3] == 1)
                ++n;
        }
        return n;
    }
};

TEST_F(CANopenStrictDrive, ARestartedControllerMovesNoDriveItFindsEnabled) {
    Simulate();
    ConnectDriver();
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    // Targets whose counts a position read back and truncated would miss by one
    // (gear scales 190, -190, 100, 50, 50, 50).
    const float targets[6] = {10.49f, 10.49f, -16.72f, 16.23f, 18.89f, -16.23f};
    for (int j = 0; j < 6; ++j) ASSERT_NO_FATAL_FAILURE(MoveJoint(j, targets[j]));
    ASSERT_NO_FATAL_FAILURE(MoveJoint(2, 43.91f));
    ASSERT_EQ(sim->Drive(3)->Position(), 4391);
    ASSERT_NO_FATAL_FAILURE(MoveJoint(2, targets[2]));
    int32_t stand[7] = {};
    for (int node = 1; node <= 6; ++node) stand[node] = sim->Drive(node)->Position();

    // The controller dies without a word; the drives keep power and stay enabled.
    driver.reset();
    ASSERT_EQ(sim->Drive(3)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled);

    // A new controller whose robot state holds the project's home.
    state = DataTypes::RobotState();
    for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = 90.0f;
    MakeDriver();
    ASSERT_TRUE(driver->Connect());
    Drain();
    for (int k = 0; k < 100; ++k) Cycle();
    for (int node = 1; node <= 6; ++node) EXPECT_EQ(sim->Drive(node)->Position(), stand[node]) << "moved, node " << node;
    for (int node = 1; node <= 6; ++node) {
        EXPECT_NE(sim->Drive(node)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled) << node;
        EXPECT_NE(sim->Drive(node)->GetState(), CanSim::SimCANopenDrive::State::Fault) << node;
    }
    const auto frames = Drain();
    for (int node = 1; node <= 6; ++node) EXPECT_TRUE(WithId(frames, 0x200 + node).empty()) << node;
    EXPECT_FALSE(driver->GetMotorEnabled());

    // The operator's reset takes the set-points from the drives' positions.
    EXPECT_TRUE(driver->JointPositionsKnown());
    EXPECT_NEAR(state.jointActual[2], stand[3] / 100.0f, 1e-4f);
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    for (int k = 0; k < 20; ++k) Cycle();
    // Every set-point since the restart is the count the drive stands on.
    const auto sent = Drain();
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(sim->Drive(node)->Position(), stand[node]) << "jumped, node " << node;
        EXPECT_EQ(sim->Drive(node)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled) << node;
        const auto setPoints = WithId(sent, 0x200 + node);
        EXPECT_FALSE(setPoints.empty()) << node;
        for (const can_frame& f : setPoints) {
            int32_t v = 0;
            std::memcpy(&v, f.data, 4);
            EXPECT_EQ(v, stand[node]) << "set-point of node " << node;
        }
    }
}

TEST_F(CANopenStrictDrive, ADriveThatRefusesTheModeIsAnErrorOfItsJoint) {
    Simulate();
    EXPECT_EQ(sim->HandleLine("modes 3 1,3,6,7"), "OK");  // no cyclic synchronous position
    ConnectDriver();
    EXPECT_TRUE(log->Has("CANopen SDO ERROR: value range exceeded (object: 0x6060, subindex: 0, device ID: 3)"));
    EXPECT_TRUE(log->HasError("CANopen: Joint 3: mode of operation 8 refused: value range exceeded"));
    EXPECT_EQ(driver->jointData[2].profile, Hardware::CANopenProfileNone);

    driver->ResetError();
    ASSERT_TRUE(CycleUntil([&] { return AllEnabled(); }));
    Drain();
    for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = state.jointActual[i] + 0.5f;
    for (int k = 0; k < 30; ++k) Cycle();
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    EXPECT_EQ(codes[2] & 0x04, 0x04);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(lastShortError, "mode of operation refused: value range exceeded");
    std::string texts[16];
    driver->GetError(texts);
    EXPECT_EQ(texts[2], "mode of operation refused: value range exceeded");
    EXPECT_EQ(texts[0], "operation_enabled");
    // No drive is sent a set-point that one of them would ignore.
    const auto frames = Drain();
    for (int node = 1; node <= 6; ++node) EXPECT_TRUE(WithId(frames, 0x200 + node).empty()) << node;
}

TEST_F(CANopenStrictDrive, APowerCycledDriveIsSetUpAgainByTheReset) {
    Simulate();
    ConnectDriver();
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());

    EXPECT_EQ(sim->HandleLine("powercycle 4"), "OK");
    ASSERT_TRUE(CycleUntil([&] { return log->Has("CANopen: Device 4 sent its boot-up message (restarted)"); }));
    ASSERT_TRUE(CycleUntil([&] { return !driver->GetMotorEnabled(); }));

    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    EXPECT_TRUE(log->Has("CANopen: Device 4 is set up again (parameters, PDOs, NMT start)"));
    EXPECT_EQ(sim->Node(4)->GetSnapshot().nmtState, CanSim::SimCANopenNode::kOperational);
    uint32_t value = 0;
    ASSERT_TRUE(sim->Node(4)->Read(0x1017, 0, value));
    EXPECT_EQ(value, 1000u);
    ASSERT_TRUE(sim->Node(4)->Read(0x1A00, 0, value));
    EXPECT_EQ(value, 4u);
    ASSERT_NO_FATAL_FAILURE(MoveJoint(3, 2.0f));
    EXPECT_EQ(sim->Drive(4)->Position(), 100);  // GearScale 50
    Cycle();
    EXPECT_EQ(lastShortError, "operation_enabled");
}

TEST_F(CANopenStrictDrive, SetToZeroHomesInOperationEnabledAndNoJointStepsWhenSyncResumes) {
    Simulate();
    ConnectDriver();
    // A step of 3 degrees in one SYNC faults these drives.
    for (int node = 1; node <= 6; ++node) sim->Drive(node)->Write(0x6065, 0, 300);
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    ASSERT_NO_FATAL_FAILURE(MoveJoint(2, 3.9f));
    ASSERT_EQ(sim->Drive(3)->Position(), 390);

    // Right after a cycle: its set-point waits in the drive for the next SYNC.
    Cycle();
    driver->SetToZeroPos(2);
    EXPECT_TRUE(log->Has("Joint 3: Homing done"));
    EXPECT_EQ(driver->jointData[2].referenced, 1);
    EXPECT_EQ(sim->Drive(3)->Position(), 0);
    EXPECT_EQ(sim->Drive(3)->GetState(), CanSim::SimCANopenDrive::State::SwitchedOn);

    // The robot's set-point follows the new zero; reset and enable as the operator does.
    state.jointSetPoint[2] = 0.0f;
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    for (int k = 0; k < 30; ++k) Cycle();
    EXPECT_EQ(sim->Drive(3)->Position(), 0);
    EXPECT_EQ(sim->Drive(3)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled);
    EXPECT_FALSE(log->Has("Received EMERGENCY message from joint 3: err reg 'GEN_PROF', err code 'error in position "
                          "monitoring: position lag too large', manufacturer err '0x0'"));
}

TEST_F(CANopenStrictDrive, SetToZeroThatTheDriveDoesNotConfirmIsAnErrorOfItsJoint) {
    Simulate();
    ConnectDriver();
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    EXPECT_EQ(sim->HandleLine("modes 2 1,3,7,8,9"), "OK");  // no homing mode
    driver->SetToZeroPos(1);
    EXPECT_EQ(driver->jointData[1].referenced, 0);
    EXPECT_TRUE(log->HasError("CANopen: Joint 2: set to zero not confirmed by the drive"));
    std::string texts[16];
    driver->GetError(texts);
    EXPECT_NE(texts[1], "operation_enabled");
}

TEST_F(CANopenStrictDrive, OneSdoTransferAtATimeAndAnUnansweredOneTimesOut) {
    Simulate({112});
    ConnectDriver({112});
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    for (const auto& n : sim->Nodes()) EXPECT_EQ(n->GetSnapshot().sdoOverruns, 0u) << n->NodeId();

    // A drive in fault that no longer answers SDOs: its fault reset is not done.
    driver->sdo.SetTimeoutMs(100);
    EXPECT_EQ(sim->HandleLine("fault 4"), "OK");
    ASSERT_TRUE(CycleUntil([&] { return State(3) == "fault"; }));
    EXPECT_EQ(sim->HandleLine("sdosilence 4 on"), "OK");
    log->Clear();
    Drain();
    driver->ResetError();
    // One time-out, then the rest of its walk is skipped; the joint reports it.
    int timeouts = 0;
    for (const std::string& line : log->StartingWith("CANopen SDO ERROR: SDO protocol timed out"))
        timeouts += line.find("device ID: 4)") != std::string::npos ? 1 : 0;
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(log->HasErrorContaining("CANopen: Device 4 does not answer SDO requests"));
    std::string texts[16];
    driver->GetError(texts);
    EXPECT_EQ(texts[3], "drive 4 (node 4) not answering");
    for (int cw : Controlwords(Drain(), 4)) EXPECT_NE(cw, 0x0080) << "a fault reset sent to the silent drive";
    EXPECT_FALSE(log->Has("CANopen: Joint 4: Changing state from switch_on_disabled to ready_to_switch_on"));
    EXPECT_EQ(sim->Drive(4)->GetState(), CanSim::SimCANopenDrive::State::Fault);
    EXPECT_EQ(sim->Drive(3)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled);
    for (int k = 0; k < 10; ++k) Cycle();
    EXPECT_FALSE(driver->GetMotorEnabled());

    // Answering again: the next reset walks it.
    EXPECT_EQ(sim->HandleLine("sdosilence 4 off"), "OK");
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    for (const auto& n : sim->Nodes()) EXPECT_EQ(n->GetSnapshot().sdoOverruns, 0u) << n->NodeId();
}

TEST_F(CANopenStrictDrive, AFaultedDriveHasItsErrorFieldReadOncePerChange) {
    Simulate();
    ConnectDriver();
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    Drain();
    EXPECT_EQ(sim->HandleLine("fault 5 0x8611 0x21"), "OK");
    ASSERT_TRUE(CycleUntil([&] { return State(4) == "fault"; }));
    for (int k = 0; k < 100; ++k) Cycle();
    const int requests = ErrorFieldRequests(Drain(), 5);
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, 2) << "once for the emergency's register, once for the PDO's change";
}

// Joint 6's drive (50 counts a degree, its motor twice the robot file's 500 deg/s^2) moved 90
// degrees at 120 deg/s: set-points that keep the joint's acceleration are followed to the count;
// a move that starts at full speed within one cycle leaves a lag of several degrees, which the
// drive's default following error window takes and a window of 3 degrees, written by SDO as to a
// real drive, does not: the drive faults with a following error (statusword bit 13, emergency
// 0x8611), the driver reports the drive's fault and sends no more set-points, and the operator's
// reset brings it back where it stands.
TEST_F(CANopenStrictDrive, AMotorLagsBehindSetPointsItCannotFollowAndFaultsBeyondItsWindow) {
    struct Case {
        const char* name;
        bool ramped;      // the set-points speed up and slow down at 500 deg/s^2, else at once
        uint32_t window;  // 0x6065 written by SDO; 0: the drive's default
        bool faults;
    };
    static constexpr const char* kLagLine =
        "Received EMERGENCY message from joint 6: err reg 'GEN_PROF', err code 'error in position monitoring: "
        "position lag too large', manufacturer err '0x0'";
    const Case cases[] = {
        {"ramped, default window", true, 0, false},
        {"ramped, window 3 degrees", true, 150, false},
        {"at once, default window", false, 0, false},
        {"at once, window 3 degrees", false, 150, true},
    };
    Simulate();
    ConnectDriver();
    uint32_t standard = 0;
    ASSERT_TRUE(sim->Drive(6)->Read(0x6065, 0, standard));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
        const uint32_t window = c.window != 0 ? c.window : standard;
        ASSERT_TRUE(driver->sdo.SendSDOConfirmed(6, 0x6065, 0, window));
        uint32_t held = 0;
        ASSERT_TRUE(sim->Drive(6)->Read(0x6065, 0, held));
        EXPECT_EQ(held, window);
        sim->Drive(6)->TakePeakLag();
        Drain();
        // Every frame from here on: node 6 may send other emergencies before or after the lag one.
        std::vector<can_frame> frames;
        const auto take = [&] {
            for (const can_frame& f : Drain(0)) frames.push_back(f);
        };
        const auto lagEmergency = [&] {
            for (const can_frame& f : WithId(frames, 0x86))
                if (f.can_dlc >= 2 && f.data[0] == 0x11 && f.data[1] == 0x86) return true;
            return false;
        };
        const float start = state.jointSetPoint[5];
        float speed = 0.0f;  // deg/s
        bool faulted = false;
        while (state.jointSetPoint[5] < start + 90.0f && !faulted) {
            const float left = start + 90.0f - state.jointSetPoint[5];
            if (!c.ramped) {
                speed = 120.0f;
            } else if (speed * speed / (2.0f * 500.0f) >= left) {
                speed = std::max(5.0f, speed - 5.0f);
            } else {
                speed = std::min(120.0f, speed + 5.0f);
            }
            state.jointSetPoint[5] = std::min(start + 90.0f, state.jointSetPoint[5] + speed * 0.01f);
            Cycle();
            take();
            faulted = State(5) == "fault";
        }
        for (int k = 0; k < 40 && !faulted; ++k) {
            Cycle();
            take();
            faulted = State(5) == "fault";
        }
        if (c.faults) {
            ASSERT_TRUE(CycleUntil([&] { return State(5) == "fault"; }));
            // The fault state and the emergency reach the driver and this participant in
            // either order: wait for the emergency itself, a bounded number of cycles.
            for (int k = 0; k < 500 && !(lagEmergency() && log->Has(kLagLine)); ++k) {
                Cycle();
                take();
            }
        }
        const double lag = sim->Drive(6)->TakePeakLag();
        std::printf("[ figures  ] %s: window %u counts, largest lag %.1f counts (%.2f deg), drive %s\n", c.name, window,
                    lag, lag / 50.0, State(5).c_str());
        for (const can_frame& f : Drain()) frames.push_back(f);
        EXPECT_EQ(lagEmergency(), c.faults);
        if (c.ramped) {
            EXPECT_LE(lag, 2.0);
        } else {
            EXPECT_GT(lag, 150.0);
        }
        if (!c.faults) {
            EXPECT_EQ(State(5), "operation_enabled");
            EXPECT_EQ(sim->Drive(6)->Position(), static_cast<int32_t>(std::lround((start + 90.0f) * 50.0f)));
            continue;
        }
        EXPECT_EQ(sim->Drive(6)->GetState(), CanSim::SimCANopenDrive::State::Fault);
        uint32_t statusword = 0;
        ASSERT_TRUE(sim->Drive(6)->Read(0x6041, 0, statusword));
        EXPECT_EQ(statusword & 0x2000u, 0x2000u) << "following error bit";
        EXPECT_TRUE(log->Has(kLagLine));
        int codes[16] = {};
        driver->GetErrorHexCode(codes);
        EXPECT_EQ(codes[5] & 0x10, 0x10) << "following error";
        EXPECT_NE(codes[5] & 0x84, 0);
        EXPECT_FALSE(driver->GetMotorEnabled());
        for (int k = 0; k < 10; ++k) Cycle();
        EXPECT_TRUE(WithId(Drain(), 0x206).empty()) << "set-points to a faulted drive";
        // The operator's reset: enabled again where the motor stands, without a step.
        const int32_t stands = sim->Drive(6)->Position();
        ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
        for (int k = 0; k < 20; ++k) Cycle();
        EXPECT_EQ(sim->Drive(6)->Position(), stands);
        EXPECT_EQ(sim->Drive(6)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled);
    }
}

// The E-stop's safety chain cuts every drive's power stage, as it cuts the supply circuits of
// the maker's modules: each drive in operation faults and says why (statusword without
// "voltage enabled", the emergency 0x3100), the driver reports the motors off, and no drive
// can be switched on again until the E-stop is released; then the operator's reset enables
// them where they stand.
TEST_F(CANopenStrictDrive, AnEStopCutsThePowerStageOfEveryDriveUntilItIsReleased) {
    Simulate();
    ConnectDriver();
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    int32_t stands[6] = {};
    for (int node = 1; node <= 6; ++node) stands[node - 1] = sim->Drive(node)->Position();
    Drain();
    EXPECT_EQ(sim->HandleLine("estop on"), "OK");
    ASSERT_TRUE(CycleUntil([&] {
        for (int i = 0; i < 6; ++i)
            if (State(i) != "fault") return false;
        return true;
    }));
    EXPECT_FALSE(driver->GetMotorEnabled());
    // Each drive's own emergency, among whatever else it sends.
    std::vector<can_frame> frames = Drain();
    for (int k = 0; k < 500; ++k) {
        int told = 0;
        for (int node = 1; node <= 6; ++node)
            for (const can_frame& f : WithId(frames, 0x80 + node))
                if (f.data[0] == 0x00 && f.data[1] == 0x31) {
                    ++told;
                    break;
                }
        if (told == 6) break;
        Cycle();
        for (const can_frame& f : Drain(0)) frames.push_back(f);
    }
    for (int node = 1; node <= 6; ++node) {
        SCOPED_TRACE(node);
        bool told = false;
        for (const can_frame& f : WithId(frames, 0x80 + node)) told = told || (f.data[0] == 0x00 && f.data[1] == 0x31);
        EXPECT_TRUE(told) << "no supply emergency";
        uint32_t statusword = 0;
        ASSERT_TRUE(sim->Drive(node)->Read(0x6041, 0, statusword));
        EXPECT_EQ(statusword & 0x0010u, 0u) << "voltage enabled";
        EXPECT_EQ(sim->Drive(node)->GetState(), CanSim::SimCANopenDrive::State::Fault);
    }
    for (int k = 0; k < 10; ++k) Cycle();
    const std::vector<can_frame> later = Drain();
    for (int node = 1; node <= 6; ++node)
        EXPECT_TRUE(WithId(later, 0x200 + node).empty()) << "set-points, node " << node;

    // The reset while the E-stop holds: the faults are reset, no drive is switched on.
    driver->ResetError();
    for (int k = 0; k < 50; ++k) Cycle();
    EXPECT_FALSE(driver->GetMotorEnabled());
    for (int node = 1; node <= 6; ++node) {
        const auto s = sim->Drive(node)->GetState();
        EXPECT_TRUE(s != CanSim::SimCANopenDrive::State::SwitchedOn &&
                    s != CanSim::SimCANopenDrive::State::OperationEnabled)
            << "node " << node << " switched on without its power stage";
    }

    // Released: the operator's reset enables every drive where it stands.
    EXPECT_EQ(sim->HandleLine("estop off"), "OK");
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    for (int k = 0; k < 20; ++k) Cycle();
    for (int node = 1; node <= 6; ++node) {
        EXPECT_EQ(sim->Drive(node)->GetState(), CanSim::SimCANopenDrive::State::OperationEnabled) << node;
        EXPECT_EQ(sim->Drive(node)->Position(), stands[node - 1]) << node;
        uint32_t statusword = 0;
        ASSERT_TRUE(sim->Drive(node)->Read(0x6041, 0, statusword));
        EXPECT_EQ(statusword & 0x0010u, 0x0010u) << "voltage enabled, node " << node;
    }
}

// The following error window set on the simulation's control channel is the drive's stored
// parameter: a power cycle keeps it, where a window written by SDO is lost.
TEST_F(CANopenStrictDrive, AWindowFromTheControlChannelIsKeptOverAPowerCycle) {
    Simulate();
    uint32_t window = 0;
    ASSERT_TRUE(sim->Drive(4)->Read(0x6065, 0, window));
    EXPECT_EQ(window, 2000u);
    EXPECT_EQ(sim->HandleLine("window 4 300"), "OK");
    EXPECT_EQ(sim->HandleLine("window 4"), "ERROR usage: window <node id> <counts>");
    EXPECT_EQ(sim->HandleLine("window 4 0x100000000"), "ERROR usage: window <node id> <counts>");
    EXPECT_EQ(sim->HandleLine("window 99 300"), "ERROR no drive with id 99");
    ASSERT_TRUE(sim->Drive(5)->Write(0x6065, 0, 400));
    EXPECT_EQ(sim->HandleLine("powercycle 4"), "OK");
    EXPECT_EQ(sim->HandleLine("powercycle 5"), "OK");
    ASSERT_TRUE(sim->Drive(4)->Read(0x6065, 0, window));
    EXPECT_EQ(window, 300u);
    ASSERT_TRUE(sim->Drive(5)->Read(0x6065, 0, window));
    EXPECT_EQ(window, 2000u);
}

}  // namespace
