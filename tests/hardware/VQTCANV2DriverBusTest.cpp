// The v2/v3 driver against a plain bus participant: the exact frames it
// sends, and what it makes of frames that modules send.

#include "hardware/VQTCANV2TestSupport.h"

#include "common/LogSingleton.h"
#include "hardware/ExternalAxis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using Codec = Hardware::VQTCANV2Codec;
using V2Test::Bytes;
using V2Test::RunnerCapture;
using V2Test::TestClock;

namespace {

// Fixture helpers that bring the driver to a known bus state and feed it module frames.
// MakeDrivingDriver builds on MakeConnectedDriver, so each later step assumes the connect test
// frame was already taken off the bus.
class VQTCANV2DriverBus : public V2Test::VQTCANV2Fixture {
protected:
    // Driver with one DIO module on 0x70, connected; the peer listens.
    void MakeConnectedDriver(bool withDio = false) {
        // The peer is opened before the driver is made, so the connect test frame that Connect
        // sends is already caught by the listener.
        Peer();
        MakeDriver(3, false);
        // Adding the DIO module raises the module count to seven, so each cycle sends seven
        // set-point frames instead of six.
        if (withDio) driver->InitDIOModules(0x70);
        ASSERT_TRUE(driver->Connect());
        // The connect test frame.
        ASSERT_EQ(WithId(ReceiveFrames(1), 0x10).size(), 1u);
    }

    // Connected, and past the operator's reset: the set-points of the robot state go out.
    void MakeDrivingDriver(bool withDio = false) {
        MakeConnectedDriver(withDio);
        // The tests show that until this reset each module gets only its own reported position, or
        // a stand frame. Only after the reset do the robot state's set-points go out.
        driver->ResetError();
        // ResetError sends one command frame per module, DIO module included. All of them are
        // drained here so later ReceiveFrames calls start with set-point frames.
        const size_t resets = static_cast<size_t>(driver->moduleCount);
        ASSERT_EQ(ReceiveFrames(resets).size(), resets);
    }

    // Drops empty frames and command frames, whose first byte is 0x01, as the command-sequence
    // test shows. Only cyclic frames remain, in the order they were sent.
    std::vector<can_frame> SetPoints(const std::vector<can_frame>& frames) {
        std::vector<can_frame> out;
        for (const can_frame& f : frames)
            if (f.can_dlc > 0 && f.data[0] != 0x01) out.push_back(f);
        return out;
    }

    void SendStatus(int canId, uint8_t bits, int32_t raw, uint16_t current, uint8_t inputs) {
        SendToDriver(Codec::EncodeStatus(canId, bits, raw, current, inputs));
    }

    void SendStatusToAll(uint8_t bits) {
        // Only the six joint modules 0x10 to 0x60 get a status. A DIO module on 0x70 is left out.
        for (int id = 0x10; id <= 0x60; id += 0x10) SendStatus(id, bits, 0, 0, 0);
    }
};

}  // namespace

// Two cycles of seven modules give 14 frames. Byte 6 carries one counter shared by all modules, 1
// in the first cycle and 2 in the second.
TEST_F(VQTCANV2DriverBus, EveryModuleGetsItsSetPointWithTheSharedCounter) {
    MakeDrivingDriver(true);
    // Worked example: 10 × 190 = 1900 = 0x076C, which lands in bytes 4 and 5 of frame 0.
    state.jointSetPoint[0] = 10.0f;   // gear 190 -> 1900
    state.jointSetPoint[1] = -10.0f;  // gear -190 -> 1900
    // (1.5 × 100) + 1000 = 1150 = 0x047E. Joint 3's -2 × 50 = -100 is the 32-bit value 0xFFFFFF9C
    // in bytes 2 to 5.
    state.jointSetPoint[2] = 1.5f;    // gear 100, zero 1000 -> 1150
    state.jointSetPoint[3] = -2.0f;   // gear 50 -> -100
    // Output bit 2 of module 0 appears as 0x04 in byte 7 of frame 0.
    driver->SetIO(0, 2, true);
    driver->SetIO(6, 0, true);        // the DIO module's own record
    driver->SetRailIO(0, 1, true);
    driver->SetJoints(state);
    driver->SetJoints(state);

    // Any command frames among the 14 are filtered out. The ASSERT then requires that exactly 14
    // set-point frames remain.
    const auto frames = SetPoints(ReceiveFrames(14));
    ASSERT_EQ(frames.size(), 14u);
    const int ids[7] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (int m = 0; m < 7; ++m) {
            const can_frame& f = frames[cycle * 7 + m];
            EXPECT_EQ(static_cast<int>(f.can_id), ids[m]);
            ASSERT_EQ(f.can_dlc, 8);
            EXPECT_EQ(f.data[6], cycle + 1) << "counter of module " << m;
        }
    }
    EXPECT_EQ(Bytes(frames[0]), (std::vector<int>{0x14, 0x80, 0x00, 0x00, 0x07, 0x6C, 1, 0x04}));
    EXPECT_EQ(Bytes(frames[1]), (std::vector<int>{0x14, 0x80, 0x00, 0x00, 0x07, 0x6C, 1, 0x00}));
    EXPECT_EQ(Bytes(frames[2]), (std::vector<int>{0x14, 0x80, 0x00, 0x00, 0x04, 0x7E, 1, 0x00}));
    EXPECT_EQ(Bytes(frames[3]), (std::vector<int>{0x14, 0x80, 0xFF, 0xFF, 0xFF, 0x9C, 1, 0x00}));
    // DIO module: rail byte OR the record's own output byte.
    EXPECT_EQ(Bytes(frames[6]), (std::vector<int>{0x14, 0, 0, 0, 0, 0, 1, 0x03}));
}

// Starting from 253, the counter goes 254, 0, 1. It wraps after 254, so it takes 255 distinct
// values.
TEST_F(VQTCANV2DriverBus, CounterRunsThrough255Values) {
    MakeDrivingDriver();
    driver->counter = 253;
    for (int i = 0; i < 3; ++i) driver->SetJoints(state);
    // Three cycles of six modules are 18 frames. Only module 0x10's three frames are compared.
    const auto frames = WithId(SetPoints(ReceiveFrames(18)), 0x10);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data[6], 254);
    EXPECT_EQ(frames[1].data[6], 0);
    EXPECT_EQ(frames[2].data[6], 1);
}

TEST_F(VQTCANV2DriverBus, NothingIsSentWhileCyclicSendingIsOff) {
    MakeDrivingDriver();
    // The first SetJoints runs with sending off. After the counter is set to 0, the next cycle
    // stamps counter 1 into all six of its frames.
    driver->cyclicSending = false;
    driver->SetJoints(state);
    driver->cyclicSending = true;
    driver->counter = 0;
    driver->SetJoints(state);
    const auto frames = SetPoints(ReceiveFrames(6));
    ASSERT_EQ(frames.size(), 6u);
    for (const can_frame& f : frames) EXPECT_EQ(f.data[6], 1);
}

// Covers three things: a torque-mode joint gets a four-byte keep-alive frame, a velocity-mode
// external axis gets a velocity frame, and the axis reports no position.
TEST_F(VQTCANV2DriverBus, TorqueKeepAliveAndVelocityFrames) {
    MakeDrivingDriver();
    driver->SetJointMode(3, Hardware::JointModeTorque);
    // The second call with the same mode is only logged as already set. That is shown by the two
    // log lines below.
    driver->SetJointMode(3, Hardware::JointModeTorque);
    EXPECT_TRUE(log->Has("Setting mode of joint 3 to 10"));
    EXPECT_TRUE(log->Has("Not setting mode of joint 3 to 10, already set"));

    ExternalAxis axis(1, "rail", Hardware::JointModeVelocity);
    // The axis takes the DIO-free slot 0x70, so the module count becomes seven.
    axis.canId = 0x70;
    axis.gearScale = 100.0;
    axis.velMax = 80.0;
    driver->InitExternalJoint(axis);
    EXPECT_EQ(driver->moduleCount, 7);

    struct Case { float setPoint, override; int raw; };
    // The raw value is the set-point clamped to velMax, times gearScale, times override/100. For
    // example, 200 clamps to 80 and 80 × 100 = 8000. Likewise -200 clamps to -80, -80 × 100 =
    // -8000, and 50 % of that is -4000.
    const Case cases[] = {{50.0f, 100.0f, 5000}, {200.0f, 100.0f, 8000}, {-200.0f, 50.0f, -4000}};
    for (const Case& c : cases) {
        state.jointVelocitySetPoint[6] = c.setPoint;
        state.override = c.override;
        driver->SetJoints(state);
        const auto frames = SetPoints(ReceiveFrames(7));
        const auto velocity = WithId(frames, 0x70);
        ASSERT_EQ(velocity.size(), 1u);
        ASSERT_EQ(velocity[0].can_dlc, 4);
        EXPECT_EQ(velocity[0].data[0], 0x25);
        // Bytes 1 and 2 are read as a big-endian signed 16-bit value.
        EXPECT_EQ(static_cast<int16_t>((velocity[0].data[1] << 8) | velocity[0].data[2]), c.raw) << c.setPoint;
        const auto keepAlive = WithId(frames, 0x40);
        ASSERT_EQ(keepAlive.size(), 1u);
        // The keep-alive on 0x40 (joint 3) ends with the same byte as byte 3 of the velocity frame
        // in the same cycle.
        EXPECT_EQ(Bytes(keepAlive[0]), (std::vector<int>{0x16, 0x00, 0x00, velocity[0].data[3]}));
    }
    // A velocity-mode axis reports no position.
    driver->jointData[6].actualPosition = 12.0f;
    // Any previous value in jointActual[6] must be overwritten with 0, not left alone.
    state.jointActual[6] = 5.0f;
    driver->GetJoints(&state);
    EXPECT_EQ(state.jointActual[6], 0.0f);
}

// With GearPlay 0.5 and GearPlayInc 0.1, the offset moves by 0.1 per cycle toward ±0.5 in the
// direction of motion. The offset is added to the target before scaling.
TEST_F(VQTCANV2DriverBus, BacklashCompensationFollowsTheDirectionOfMotion) {
    WriteRobotFile([](tinyxml2::XMLDocument& doc) {
        auto* j = doc.FirstChildElement("Robot")->FirstChildElement("BusConfiguration")->FirstChildElement("Joint0");
        j->SetAttribute("GearPlay", 0.5);
        j->SetAttribute("GearPlayInc", 0.1);
        j->SetAttribute("GearScale", 100.0);
    });
    MakeDrivingDriver();
    Hardware::jointData& r = driver->jointData[0];

    std::vector<float> offsets;
    std::vector<int> raws;
    auto step = [&](float t) {
        // The offset is only applied while noError is true, so each step sets it as a clean error
        // evaluation would.
        driver->noError = true;  // as after an error evaluation without error
        state.jointSetPoint[0] = t;
        driver->SetJoints(state);
        offsets.push_back(r.gearPlayOffset);
        const auto f = WithId(SetPoints(ReceiveFrames(6)), 0x10);
        // Bytes 2 to 5 hold the big-endian 32-bit raw position. A cycle with no 0x10 frame records
        // -1.
        raws.push_back(f.empty() ? -1 : static_cast<int32_t>((f[0].data[2] << 24) | (f[0].data[3] << 16) |
                                                             (f[0].data[4] << 8) | f[0].data[5]));
    };
    // Targets run 1.1 to 1.6. The offsets run 0.1 to 0.5 and then stay at the 0.5 limit.
    for (int i = 1; i <= 6; ++i) step(1.0f + 0.1f * i);  // moving up
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(offsets[i], 0.1f * (i + 1), 1e-4) << i;
    EXPECT_NEAR(offsets[5], 0.5f, 1e-4);
    // (1.6 + 0.5) × 100 = 210.
    EXPECT_NEAR(raws[5], 210, 1);
    EXPECT_NEAR(r.setPosition, 2.1f, 1e-4);  // the frame carries target plus offset

    offsets.clear();
    // On reversal the offset falls by 0.1 per cycle from 0.5: 0.4 at step 0 and 0.4 − 0.9 = -0.5
    // at step 9. It stays there to step 11.
    for (int i = 1; i <= 12; ++i) step(1.6f - 0.05f * i);  // reversing
    EXPECT_NEAR(offsets[0], 0.4f, 1e-4);
    EXPECT_NEAR(offsets[9], -0.5f, 1e-4);
    EXPECT_NEAR(offsets[11], -0.5f, 1e-4);

    // Without noError the offset is kept but not applied.
    driver->noError = false;
    state.jointSetPoint[0] = 1.0f;
    driver->SetJoints(state);
    const auto f = WithId(SetPoints(ReceiveFrames(6)), 0x10);
    ASSERT_EQ(f.size(), 1u);
    // Only the target goes out: 1.0 × 100 = 100. The stored offset is not added.
    EXPECT_EQ(f[0].data[5], 100);
}

TEST_F(VQTCANV2DriverBus, NonFiniteSetPointHoldsThePreviousOne) {
    MakeDrivingDriver();
    state.jointSetPoint[0] = 10.0f;
    driver->SetJoints(state);
    state.jointSetPoint[0] = std::nanf("");
    driver->SetJoints(state);
    const auto f = WithId(SetPoints(ReceiveFrames(12)), 0x10);
    ASSERT_EQ(f.size(), 2u);
    // The second frame still carries 1900 (0x076C) from the first cycle, not a value derived from
    // NaN.
    EXPECT_EQ(Bytes(f[1]).at(4), 0x07);
    EXPECT_EQ(Bytes(f[1]).at(5), 0x6C);
}

// After the connect (a restarted controller may find the modules enabled, the
// arm anywhere) no module is sent anything but its own reported position until
// the operator's reset has taken the set-points from the positions: one not
// heard yet is asked to stand (velocity 0), whatever the robot state holds.
TEST_F(VQTCANV2DriverBus, UntilTheResetEachModuleIsHeldWhereItReportsItself) {
    // After connecting without ResetError, even a home position of 90 degrees must not be sent.
    MakeConnectedDriver();
    for (int j = 0; j < 6; ++j) state.jointSetPoint[j] = 90.0f;  // the project's home, say
    driver->SetJoints(state);
    auto frames = ReceiveFrames(6);
    ASSERT_EQ(frames.size(), 6u);
    for (const can_frame& f : frames) {
        // Four-byte frame with zero velocity and counter 1, sent to each module that has not
        // reported yet.
        EXPECT_EQ(Bytes(f), (std::vector<int>{0x25, 0x00, 0x00, 1})) << "module 0x" << std::hex << f.can_id;
    }

    // One raw position per module 0x10 to 0x60, sent with status bits 0. The modules must get
    // these values back unchanged.
    const int32_t reported[6] = {6346, -6308, 3340, -1, 0, 4501};
    for (int m = 0; m < 6; ++m) SendStatus(0x10 * (m + 1), 0x00, reported[m], 0, 0);
    // The cycle reads the reports back after its set-points: from the next one on.
    driver->SetJoints(state);
    ASSERT_EQ(ReceiveFrames(6).size(), 6u);
    for (int cycle = 0; cycle < 3; ++cycle) {
        driver->SetJoints(state);
        frames = ReceiveFrames(6);
        ASSERT_EQ(frames.size(), 6u);
        for (int m = 0; m < 6; ++m) {
            const can_frame& f = frames[static_cast<size_t>(m)];
            ASSERT_EQ(f.can_dlc, 8);
            EXPECT_EQ(f.data[0], 0x14);
            // Byte 2 is cast to unsigned before the shift so that negative values such as -6308
            // come out right.
            const int32_t raw = static_cast<int32_t>((static_cast<uint32_t>(f.data[2]) << 24) | (f.data[3] << 16) |
                                                     (f.data[4] << 8) | f.data[5]);
            EXPECT_EQ(raw, reported[m]) << "module " << m << ", cycle " << cycle;
        }
    }

    // The operator's reset: from now on the robot state's set-points.
    driver->ResetError();
    // The reset's six command frames are drained first.
    ASSERT_EQ(ReceiveFrames(6).size(), 6u);
    state.jointSetPoint[0] = 10.0f;  // gear 190 -> 1900
    driver->SetJoints(state);
    frames = WithId(ReceiveFrames(6), 0x10);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Bytes(frames[0]).at(4), 0x07);
    EXPECT_EQ(Bytes(frames[0]).at(5), 0x6C);

    // A new connect holds them again.
    ASSERT_TRUE(driver->Connect());
    driver->SetJoints(state);
    driver->SetJoints(state);
    frames = WithId(ReceiveFrames(12), 0x10);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data[0], 0x25);
    EXPECT_EQ(Bytes(frames[1]), (std::vector<int>{0x14, 0x80, 0x00, 0x00, 0x18, 0xCA, frames[1].data[6], 0x00}));
}

TEST_F(VQTCANV2DriverBus, StatusFramesAreDecodedOnlyWhenFresh) {
    MakeConnectedDriver();
    // A status arriving while referencing is 1 clears it and sets referenced and aligned. This is
    // checked below.
    driver->jointData[0].referencing = 1;
    SendStatus(0x10, 0x00, 1900, 0x0123, 0xC5);
    driver->SetJoints(state);

    const Hardware::jointData& a = driver->jointData[0];
    EXPECT_EQ(a.errorCode, 0u);
    EXPECT_EQ(a.errorText, "NoError");
    EXPECT_EQ(a.motorReady, 1u);
    // 1900 / 190 = 10.0. The current is the raw 0x0123 times 10.
    EXPECT_FLOAT_EQ(a.actualPosition, 10.0f);
    EXPECT_FLOAT_EQ(a.current, 10.0f * 0x0123);
    EXPECT_EQ(a.digitalInputs, 0xC5u);
    EXPECT_EQ(a.referenced, 1);
    EXPECT_EQ(a.aligned, 1);
    EXPECT_EQ(a.referencing, 0);

    // A record that never received a frame holds the table's filler bytes:
    // they must not become a position, a current or a one-byte current mode.
    const Hardware::jointData& b = driver->jointData[1];
    // 0x200 with motorReady 0 is what this test shows for a module without a fresh status, both
    // here and after the 2100 ms age-out below.
    EXPECT_EQ(b.errorCode, 0x200u);
    EXPECT_EQ(b.motorReady, 0u);
    EXPECT_EQ(b.shortCurrent, 0);
    EXPECT_EQ(b.actualPosition, 0.0f);
    EXPECT_EQ(b.current, 0.0f);
    EXPECT_EQ(b.digitalInputs, 0u);

    driver->GetJoints(&state);
    EXPECT_FLOAT_EQ(state.jointActual[0], 10.0f);

    // Gear zero and a negative scale.
    SendStatus(0x30, 0x04, 1150, 2, 0);
    SendStatus(0x20, 0x04, 1900, 2, 0);
    driver->SetJoints(state);
    // (1150 − 1000) / 100 = 1.5. This joint's current is 10 × raw − 5.
    EXPECT_FLOAT_EQ(driver->jointData[2].actualPosition, 1.5f);
    EXPECT_FLOAT_EQ(driver->jointData[2].current, 10.0f * 2 - 5.0f);
    // 1900 / -190 = -10. Status bit 0x04 gives the text "_MNE" and clears motorReady.
    EXPECT_FLOAT_EQ(driver->jointData[1].actualPosition, -10.0f);
    EXPECT_EQ(driver->jointData[1].errorText, "_MNE");
    EXPECT_EQ(driver->jointData[1].motorReady, 0u);

    // A stale frame keeps the values but the module counts as dead.
    TestClock::Advance(2100);
    driver->SetJoints(state);
    EXPECT_EQ(driver->jointData[0].errorCode, 0x200u);
    EXPECT_EQ(driver->jointData[0].motorReady, 0u);
    EXPECT_FLOAT_EQ(driver->jointData[0].actualPosition, 10.0f);
    EXPECT_EQ(driver->jointData[0].errorText, "NoError");
}

TEST_F(VQTCANV2DriverBus, OneByteCurrentStaysOnceSeen) {
    MakeConnectedDriver();
    // A raw current word with the top bit set, 0x8012, switches the record to one-byte current.
    // The low byte 0x12 is then scaled by 10.
    SendToDriver(Codec::EncodeStatus(0x10, 0, 0, 0x8012, 0));
    driver->SetJoints(state);
    EXPECT_EQ(driver->jointData[0].shortCurrent, 1);
    EXPECT_FLOAT_EQ(driver->jointData[0].current, 10.0f * 0x12);
    // The mode stays on even though 0x0113 lacks the top bit, so only the low byte 0x13 is used.
    SendToDriver(Codec::EncodeStatus(0x10, 0, 0, 0x0113, 0));
    driver->SetJoints(state);
    EXPECT_FLOAT_EQ(driver->jointData[0].current, 10.0f * 0x13);
}

TEST_F(VQTCANV2DriverBus, TemperaturesAreReadEvery101Cycles) {
    MakeConnectedDriver();
    SendToDriver(Codec::EncodeTemperature(0x10, 0, 160));
    // No temperature is decoded in the first 100 cycles. It is read on the 101st.
    for (int i = 0; i < 100; ++i) driver->SetJoints(state);
    EXPECT_EQ(driver->jointData[0].temperature, 0.0f);
    driver->SetJoints(state);
    EXPECT_FLOAT_EQ(driver->jointData[0].temperature, -25.6f);
    EXPECT_NEAR(driver->jointData[0].temperature2, 24.4f, 1e-4);
    // A module with no temperature frame reads -1, unlike module 0's default of 0 checked above.
    EXPECT_EQ(driver->jointData[1].temperature, -1.0f);  // never sent one
    float temps[16] = {};
    driver->GetTempValues(temps);
    EXPECT_FLOAT_EQ(temps[0], -25.6f);
    driver->GetJoints(&state);
    EXPECT_NEAR(state.jointTemperatures2[0], 24.4f, 1e-4);
}

TEST_F(VQTCANV2DriverBus, SupplyFrameFeedsVoltageAndCircuits) {
    MakeConnectedDriver();
    SendToDriver(Codec::EncodeSupply(2400, true, false));
    driver->SetJoints(state);
    // The supply word 2400 is reported as 24000.
    EXPECT_EQ(driver->GetSupplyVoltage(), 24000.0f);
    EXPECT_EQ(driver->mainIoState[4], 1);

    // A circuit off is an emergency stop / low supply for the error evaluation.
    SendStatusToAll(0);
    driver->SetJoints(state);
    std::string status, shortCode;
    // Five evaluations, because the first four of an error are tolerated, as
    // ErrorsAreToleratedForFourEvaluations shows.
    for (int i = 0; i < 5; ++i) driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - estop / low supply");
    EXPECT_EQ(shortCode, "_ESTOP");

    // A stale supply frame keeps the last values.
    TestClock::Advance(2100);
    driver->SetJoints(state);
    EXPECT_EQ(driver->GetSupplyVoltage(), 24000.0f);
}

TEST_F(VQTCANV2DriverBus, TotalCurrentAndEStopForTheRobotState) {
    // A fresh driver that never connected reports no e-stop. MakeConnectedDriver below replaces
    // it.
    MakeDriver(3, false);
    EXPECT_EQ(driver->GetEStop(), 0);  // not connected
    MakeConnectedDriver();
    SendStatus(0x10, 0, 0, 100, 0);
    SendStatus(0x20, 0, 0, 250, 0);
    SendToDriver(Codec::EncodeSupply(2400, true, true));
    driver->SetJoints(state);
    const int sum = static_cast<int>(driver->jointData[0].current) + static_cast<int>(driver->jointData[1].current);
    EXPECT_GT(sum, 0);
    // The total is the sum of the decoded currents of the modules that reported, here 0x10 and
    // 0x20.
    EXPECT_EQ(driver->GetTotalCurrent(), sum);
    EXPECT_EQ(driver->GetEStop(), 0);

    SendToDriver(Codec::EncodeSupply(2400, true, false));
    driver->SetJoints(state);
    // Turning off the second circuit flag of the supply frame raises the e-stop.
    EXPECT_EQ(driver->GetEStop(), 1);
}

TEST_F(VQTCANV2DriverBus, ErrorsAreToleratedForFourEvaluations) {
    MakeConnectedDriver();
    // Bit 0x04 on all six modules is the "motor not enabled" error. The log is cleared so the
    // counts below see only the evaluations.
    SendStatusToAll(0x04);
    driver->SetJoints(state);
    log->Clear();

    std::string status, shortCode;
    // cntHWError climbs from 1 to 4 out of 5. During these evaluations the text stays "no error"
    // and noError stays true.
    for (int i = 1; i <= 4; ++i) {
        driver->GetError(status, shortCode);
        EXPECT_EQ(status, "Status: no error") << i;
        EXPECT_EQ(shortCode, "NoError");
        EXPECT_TRUE(driver->noError.load());
        char line[128];
        std::snprintf(line, sizeof(line),
                      "ProtocolVQTCANV2: allowing NoError, cntHWError: %d/5 - Error:  - motor not enabled", i);
        EXPECT_TRUE(log->Has(line)) << line;
    }
    // The first erroneous evaluation wrote the CAN dump.
    EXPECT_FALSE(log->StartingWith("O <-- ").empty());

    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - motor not enabled");
    EXPECT_EQ(shortCode, "_MNE");
    EXPECT_FALSE(driver->noError.load());
    // The log line lists the six modules' error codes, all 4.
    EXPECT_TRUE(log->Has("CAN status changed:  - motor not enabled, cntHWError: 5, codes: 4 4 4 4 4 4"));

    // One light frame per change of the text; its colour follows the error
    // bits, also while the text is still masked.
    auto lights = ReceiveWithId(0x01, 2);
    ASSERT_EQ(lights.size(), 2u);
    EXPECT_EQ(Bytes(lights[0]), (std::vector<int>{0x01, 0x30, 0x00, 220, 95, 0, 0, 0}));
    EXPECT_EQ(Bytes(lights[1]), (std::vector<int>{0x01, 0x30, 0x00, 220, 95, 0, 0, 0}));

    // Unchanged status: no further light frame; error gone: counter reset, green.
    driver->GetError(status, shortCode);
    SendStatusToAll(0);
    driver->SetJoints(state);
    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status: no error");
    EXPECT_EQ(driver->hwErrorCount, 0);
    lights = ReceiveWithId(0x01, 1);
    ASSERT_EQ(lights.size(), 1u);
    // Byte 4 of the cleared-error light frame is 150, where the error frames had 95.
    EXPECT_EQ(lights[0].data[4], 150);
}

TEST_F(VQTCANV2DriverBus, NotConnectedAndLowSupplyReports) {
    MakeDriver(3, false);
    std::string status, shortCode;
    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status: not connected");
    EXPECT_EQ(shortCode, "NotConnected");
    EXPECT_FALSE(driver->noError.load());
    EXPECT_TRUE(log->Has("CAN status changed: not connected, cntHWError: 0"));

    ASSERT_TRUE(driver->Connect());
    // Bit 0x02 on module 0x30 is low supply. Two evaluations log it only once, because of the 10 s
    // throttle.
    SendStatus(0x30, 0x02, 0, 0, 0);
    driver->SetJoints(state);
    driver->GetError(status, shortCode);
    driver->GetError(status, shortCode);
    EXPECT_EQ(log->Count("ProtocolVQTCANV2: low supply in module 3"), 1);  // once per 10 s
}

TEST_F(VQTCANV2DriverBus, ShutdownRequestNeedsBothStagesInOrder) {
    RunnerCapture runner;
    MakeConnectedDriver();
    // A request frame counts for 50 ms: on the held clock a frame ages only
    // as the test says, however long a loaded machine keeps the test waiting.
    TestClock::Hold();
    SendToDriver(Codec::EncodeShutdownRequest(0x0C));
    driver->SetJoints(state);
    // Stage 1 sets shutdownStage to 13 and a countdown of 100 cycles. A stage-2 frame in that
    // window completes the request.
    EXPECT_EQ(driver->shutdownStage, 13);
    EXPECT_EQ(driver->shutdownCountdown, 100);
    EXPECT_EQ(log->StartingWith("ProtocolVQTCANV2: Shutdown request stage 1 ").size(), 1u);
    SendToDriver(Codec::EncodeShutdownRequest(0x29));
    driver->SetJoints(state);
    EXPECT_EQ(log->StartingWith("ProtocolVQTCANV2: Shutdown request stage 2 final").size(), 1u);
    EXPECT_TRUE(log->Has("Shutting down the system..."));
    // The same frame is seen again within its 50 ms: no second shutdown.
    for (int i = 0; i < 5; ++i) driver->SetJoints(state);
    // Both request frames are still within 50 ms, so each of the five cycles sees a stage-2 frame
    // without stage 1 and logs a sequence error. No second poweroff is run.
    EXPECT_EQ(log->Count("ProtocolVQTCANV2: Shutdown request - error in sequence"), 5);
    EXPECT_EQ(runner.Commands(), std::vector<std::string>{"systemctl poweroff"});
    EXPECT_EQ(driver->shutdownStage, 0);
}

TEST_F(VQTCANV2DriverBus, ShutdownRequestOutOfSequenceOrStaleDoesNothing) {
    RunnerCapture runner;
    MakeConnectedDriver();
    TestClock::Hold();
    // Second stage alone.
    SendToDriver(Codec::EncodeShutdownRequest(0x29));
    driver->SetJoints(state);
    EXPECT_EQ(log->Count("ProtocolVQTCANV2: Shutdown request - error in sequence"), 1);

    // Second stage after the countdown of 100 cycles ran out.
    SendToDriver(Codec::EncodeShutdownRequest(0x0C));
    driver->SetJoints(state);
    // The stage-1 frame is 60 ms old, past the 50 ms limit, so the following cycles do not act on
    // it again.
    TestClock::Advance(60);  // the first-stage frame is no longer acted on
    // 100 cycles run the countdown from 100 to 0. The later stage-2 frame is then out of sequence.
    for (int i = 0; i < 100; ++i) driver->SetJoints(state);
    EXPECT_EQ(driver->shutdownCountdown, 0);
    TestClock::Advance(1000);  // the second-stage frame above is old: the wait takes only the new one
    SendToDriver(Codec::EncodeShutdownRequest(0x29));
    driver->SetJoints(state);
    EXPECT_EQ(log->Count("ProtocolVQTCANV2: Shutdown request - error in sequence"), 2);

    // A frame is acted on up to 50 ms old, not later.
    struct Case { int ageMs; bool actedOn; };
    // The boundary is inclusive: 50 ms old is acted on, 51 ms is not.
    const Case cases[] = {{50, true}, {51, false}, {60, false}};
    for (const Case& c : cases) {
        // The same frame as the row before: that one is made old first, so that the wait for the
        // new one's arrival does not take it for the new one.
        TestClock::Advance(1000);
        SendToDriver(Codec::EncodeShutdownRequest(0x0C));
        TestClock::Advance(c.ageMs);
        log->Clear();
        driver->SetJoints(state);
        EXPECT_EQ(log->StartingWith("ProtocolVQTCANV2: Shutdown request stage 1 ").size(), c.actedOn ? 1u : 0u)
            << c.ageMs << " ms";
    }
    // Neither out-of-order nor stale frames ever reach the poweroff command.
    EXPECT_TRUE(runner.Commands().empty());
}

TEST_F(VQTCANV2DriverBus, AllModulesSilentForMoreThan100CyclesDisconnects) {
    MakeConnectedDriver();
    SendStatusToAll(0);
    // Fresh statuses from all modules keep noAnswerCycles at 0.
    driver->SetJoints(state);
    EXPECT_EQ(driver->noAnswerCycles, 0);
    TestClock::Advance(2100);
    // With every status stale, 100 silent cycles still leave the bus connected. The 101st
    // disconnects it.
    for (int i = 0; i < 100; ++i) driver->SetJoints(state);
    EXPECT_TRUE(driver->GetConnectionStatus());
    driver->SetJoints(state);
    EXPECT_EQ(driver->noAnswerCycles, 101);
    // The disconnect is seen through GetConnectionStatus, after which noAnswerCycles reads 0
    // again.
    EXPECT_FALSE(driver->GetConnectionStatus());
    EXPECT_EQ(driver->noAnswerCycles, 0);
    EXPECT_TRUE(log->Has("CAN interface SocketCAN disconnected."));
}

TEST_F(VQTCANV2DriverBus, SecondBusMasterIsASeriousFailureOnlyInNormalMode) {
    MakeConnectedDriver();
    LogSingleton* ls = LogSingleton::instance();
    struct Case { int id; uint8_t byte0; operationMode mode; bool alien; };
    // A frame counts as alien only in normal mode, only on a module's identifier, and only with a
    // first byte other than 0x15. A first byte of 0x14 on 0x20 passes in CAN-bridge mode, and 0x25
    // carries no module.
    const Case cases[] = {
        {0x20, 0x14, opModeCANBridge, false},
        {0x25, 0x14, opModeNormal, false},  // no module there
        {0x20, 0x15, opModeNormal, false},
        {0x20, 0xBB, opModeNormal, true},
        {0x60, 0xFE, opModeNormal, true},
        {0x10, 0x14, opModeNormal, true},
    };
    for (const Case& c : cases) {
        ls->set_opMode(c.mode);
        // Resetting the reason before each case lets a leftover alien result from the previous
        // case be told apart.
        ls->set_seriousFailReason("na");
        log->Clear();
        can_frame f = HardwareTest::MakeFrame(c.id, {c.byte0, 0, 0, 0, 0, 0, 0, 0});
        SendToDriver(f);
        // A marker frame behind it proves the callback has seen the first.
        SendToDriver(Codec::EncodeErrorEvent(0x7F0, 0x70, 1, 2));
        // The marker is sent after the test frame, so once the marker's I2TEvent line is logged,
        // the test frame has been handled.
        ASSERT_TRUE(WaitUntil([&] { return !log->StartingWith("VQTCAN: I2TEvent on ID 0x7F0").empty(); }));
        EXPECT_EQ(ls->get_seriousFailReason() == "79 alien CAN msg", c.alien) << c.id << " " << int(c.byte0);
        EXPECT_EQ(log->Has("ERROR - alien CAN command detected - ABORT!"), c.alien);
        EXPECT_EQ(ls->get_opMode(), c.alien ? opModeSeriousFail : c.mode);
    }
}

TEST_F(VQTCANV2DriverBus, ErrorEventsAndStartupMessagesAreLogged) {
    MakeConnectedDriver();
    // Error code 0x75 is logged as an overcurrent event, with the two words as allowed and
    // measured mA.
    SendToDriver(Codec::EncodeErrorEvent(0x21, 0x75, 3000, 4500));
    SendToDriver(Codec::EncodeStartupMessage(0x31, 0x52, 0x0203));
    ASSERT_TRUE(WaitUntil([&] { return !log->StartingWith("VQTCAN: Received startup message").empty(); }));
    EXPECT_TRUE(log->Has(
        "VQTCAN: OvercurrentEvent on ID 0x21 (axis 2?)! AllowedCurrent: 3000 mA - MeasuredCurrent: 4500 mA"));
    const auto startup = log->StartingWith("VQTCAN: Received startup message on ID 0x31 (axis 3?): HW-ID '0x52' '");
    ASSERT_EQ(startup.size(), 1u);
    // The version word 0x0203 is printed in hex and decimal as 515.
    EXPECT_NE(startup[0].find("', version 0x203 (515)"), std::string::npos) << startup[0];
}

TEST_F(VQTCANV2DriverBus, UnknownErrorEventsAreThrottledPerIdentifier) {
    MakeConnectedDriver();
    const std::string plain = "VQTCAN: unknown error message 85 from ID 0x21 (axis 2?)! word1: 1 - word2: 2";
    // 15 identical unknown events (code 0x55 = 85) from 0x21: the first is logged plainly, repeats
    // 2 to 10 get a suffix, and later ones only raise the count.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(Peer().Send(V2Test::ToCan(Codec::EncodeErrorEvent(0x21, 0x55, 1, 2))));
    // An event with byte 2 set is no event.
    can_frame ignored = V2Test::ToCan(Codec::EncodeErrorEvent(0x21, 0x55, 1, 2));
    // A nonzero byte 2 makes the frame no error event, so it is neither logged nor counted. The
    // count stays 15.
    ignored.data[2] = 1;
    ASSERT_TRUE(Peer().Send(ignored));
    // The I2TEvent marker frame is sent last, so when it appears in the log all frames before it
    // have been handled.
    ASSERT_TRUE(Peer().Send(V2Test::ToCan(Codec::EncodeErrorEvent(0x7F0, 0x70, 0, 0))));
    ASSERT_TRUE(WaitUntil([&] { return !log->StartingWith("VQTCAN: I2TEvent on ID 0x7F0").empty(); }));

    EXPECT_EQ(log->Count(plain), 1);
    const auto repeated = log->StartingWith(plain + " (repeated ");
    ASSERT_EQ(repeated.size(), 9u);
    EXPECT_EQ(repeated.front(), plain + " (repeated 2 times, omitting further messages)");
    EXPECT_EQ(repeated.back(), plain + " (repeated 10 times, omitting further messages)");
    EXPECT_EQ(driver->unknownErrors[0x21].count, 15);

    // Another code restarts the record; so does the same code after 10 s.
    const std::string other = "VQTCAN: unknown error message 86 from ID 0x21 (axis 2?)! word1: 1 - word2: 2";
    // A different code (0x56 = 86) from the same identifier restarts the record, so it is logged
    // plainly.
    SendToDriver(Codec::EncodeErrorEvent(0x21, 0x56, 1, 2));
    ASSERT_TRUE(WaitUntil([&] { return log->Count(other) == 1; }));
    ASSERT_TRUE(Peer().Send(V2Test::ToCan(Codec::EncodeErrorEvent(0x21, 0x56, 1, 2))));
    ASSERT_TRUE(WaitUntil([&] { return log->Has(other + " (repeated 2 times, omitting further messages)"); }));
    // After 11 s, past the 10 s window, the same code is logged plainly again. Switching back to
    // 0x55 restarts the record once more.
    TestClock::Advance(11000);
    SendToDriver(Codec::EncodeErrorEvent(0x21, 0x56, 1, 2));
    ASSERT_TRUE(WaitUntil([&] { return log->Count(other) == 2; }));
    SendToDriver(Codec::EncodeErrorEvent(0x21, 0x55, 1, 2));
    ASSERT_TRUE(WaitUntil([&] { return log->Count(plain) == 2; }));
}

TEST_F(VQTCANV2DriverBus, OverlappingSequencesResumeCyclicSendingOnlyAfterTheLast) {
    MakeConnectedDriver(true);
    // A second sequence (as from another thread) runs inside the first one's wait.
    bool nested = false;
    bool cyclicAfterNested = true;
    // The sleep hook runs a ResetError inside EnableMotors's first wait. The nested flag keeps
    // that inner sequence's own sleeps from nesting again.
    driver->SetSleepFunction([&](float) {
        if (nested) return;
        nested = true;
        driver->ResetError();
        cyclicAfterNested = driver->cyclicSending.load();
    });
    driver->EnableMotors(true);
    // When the inner sequence ends, the outer one is still running, so cyclic sending must stay
    // off. It resumes only after the outer sequence returns.
    EXPECT_FALSE(cyclicAfterNested) << "the first sequence was still sending";
    EXPECT_TRUE(driver->cyclicSending.load());
}

TEST_F(VQTCANV2DriverBus, CommandSequencesSendTheirFrames) {
    MakeConnectedDriver(true);
    std::vector<bool> cyclicDuringSleep;
    // Each wait inside a sequence records whether cyclic sending was on. The test requires it off
    // every time.
    driver->SetSleepFunction([&](float) { cyclicDuringSleep.push_back(driver->cyclicSending.load()); });

    driver->ResetError();
    // ResetError sends one {0x01, 0x06} frame per module, seven with the DIO module on 0x70 last.
    auto frames = ReceiveFrames(7);
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(Bytes(frames[0]), (std::vector<int>{0x01, 0x06}));
    EXPECT_EQ(static_cast<int>(frames[6].can_id), 0x70);  // DIO modules too

    driver->EnableMotors(true);
    driver->EnableMotors(false);
    // Enable and disable each address all seven modules: 0x09, then 0x0A.
    frames = ReceiveFrames(14);
    ASSERT_EQ(frames.size(), 14u);
    EXPECT_EQ(Bytes(frames[0]), (std::vector<int>{0x01, 0x09}));
    EXPECT_EQ(Bytes(frames[7]), (std::vector<int>{0x01, 0x0A}));

    driver->AlignMotors();
    frames = ReceiveFrames(12);
    ASSERT_EQ(frames.size(), 12u);
    // Of AlignMotors's 12 frames, the last goes to 0x60 with four extra bytes.
    EXPECT_EQ(Bytes(frames[11]), (std::vector<int>{0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32}));
    EXPECT_EQ(static_cast<int>(frames[11].can_id), 0x60);
    EXPECT_TRUE(log->Has("VQTCAN2: Starting to align torque motors"));
    EXPECT_TRUE(log->Has("VQTCAN2: Aligning motor  5"));

    driver->SetToZeroPos(1);
    // SetToZeroPos(1) sends two frames to module 0x20.
    frames = ReceiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(static_cast<int>(frames[0].can_id), 0x20);
    EXPECT_EQ(Bytes(frames[1]), (std::vector<int>{0x01, 0x08, 0x7D, 0x00}));
    EXPECT_TRUE(log->Has("ProtocolVQTCANV2: SetToZeroPos joint 1 started..."));
    EXPECT_TRUE(log->Has("ProtocolVQTCANV2: Setting joint 1 to zero pos"));

    driver->RestartMotorController(2);
    frames = ReceiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Bytes(frames[0]), (std::vector<int>{0x01, 0xCF}));
    EXPECT_TRUE(log->Has("Sent restart request to motor controller 2"));

    driver->RestartModules();
    // RestartModules skips the DIO module, so none of its frames carry 0x70.
    EXPECT_EQ(WithId(ReceiveFrames(12), 0x70).size(), 0u);  // not the DIO module

    // Referencing only starts on a module without error.
    driver->ReferenceSingleJoint(3);
    EXPECT_TRUE(log->Has("VQTCAN2: Can not reference joint 3, error code 256"));
    driver->jointData[3].errorCode = 0;
    driver->ReferenceSingleJoint(3);
    frames = ReceiveFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Bytes(frames[0]), (std::vector<int>{0x01, 0x0B}));
    EXPECT_EQ(static_cast<int>(frames[0].can_id), 0x40);
    EXPECT_TRUE(driver->IsReferencing());
    EXPECT_TRUE(log->Has("VQTCAN2: Starting to reference joint  3"));

    EXPECT_FALSE(cyclicDuringSleep.empty());
    EXPECT_TRUE(std::none_of(cyclicDuringSleep.begin(), cyclicDuringSleep.end(), [](bool b) { return b; }));
    EXPECT_TRUE(driver->cyclicSending.load());
}

TEST_F(VQTCANV2DriverBus, OutOfRangeIndexesAreIgnored) {
    MakeConnectedDriver(true);
    // A no-op sleep keeps the refused commands from waiting.
    driver->SetSleepFunction([](float) {});
    int value = 1234;
    driver->GetDigitalIO(-1, &value);
    driver->GetDigitalIO(7, &value);   // beyond the modules on the bus
    driver->GetDigitalIO(16, &value);
    EXPECT_EQ(value, 1234);
    driver->SetIO(-1, 0, true);
    driver->SetIO(16, 0, true);
    driver->SetIO(0, 8, true);
    driver->SetRailIO(5, 0, true);
    driver->SetRailIO(-1, 0, true);
    driver->SetRailIO(0, 7, true);
    for (int b : driver->digitalOutputBytes) EXPECT_EQ(b, 0);
    for (int b : driver->railOutputBytes) EXPECT_EQ(b, 0);
    driver->ReferenceSingleJoint(-1);
    driver->ReferenceSingleJoint(6);  // the DIO module
    driver->ReferenceSingleJoint(40);
    driver->SetToZeroPos(-1);
    driver->SetToZeroPos(6);
    driver->RestartMotorController(-3);
    driver->RestartMotorController(6);
    driver->SetJointMode(-1, Hardware::JointModeTorque);
    driver->SetJointMode(16, Hardware::JointModeTorque);
    // None of the rejected indexes changed an output byte or sent a frame within 100 ms.
    EXPECT_TRUE(ReceiveFrames(1, 100).empty());
}

TEST_F(VQTCANV2DriverBus, CommandsBeforeConnectingAreRefused) {
    MakeDriver(3, false);
    // Before Connect, commands are refused with a log line, and SetIO leaves the output byte at 0.
    driver->SetToZeroPos(0);
    EXPECT_TRUE(log->Has("ProtocolVQTCANV2: Can not set to zero pos before connecting"));
    driver->RestartMotorController(0);
    EXPECT_TRUE(log->Has("Can not restart motor controller before connecting."));
    driver->SetIO(0, 1, true);
    EXPECT_EQ(driver->digitalOutputBytes[0], 0);
}

TEST_F(VQTCANV2DriverBus, DigitalInputsOfModulesAndDIORail) {
    MakeConnectedDriver(true);
    SendStatus(0x70, 0, 0, 0, 0x45);
    SendStatus(0x20, 0, 0, 0, 0x03);
    driver->SetJoints(state);
    int value = 0;
    // Index 1 is module 0x20, whose input byte 0x03 is returned unchanged.
    driver->GetDigitalIO(1, &value);
    EXPECT_EQ(value, 3);
    bool inputs[64] = {};
    driver->GetDigitalIORail(inputs);
    // The DIO module's input byte 0x45 has bits 0, 2 and 6 set, which appear at rail inputs 20, 22
    // and 26.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(inputs[i], i == 20 || i == 22 || i == 26) << i;
}
