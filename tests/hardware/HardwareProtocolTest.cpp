/*
 * Tests the base hardware protocol's defaults and shared helpers, and the factory that turns
 * protocol names into drivers. RecordingDriver overrides the per-joint referencing, error reset
 * and error query hooks, so a test can read back, in order, what the base's helpers called.
 * PLCSequence overwrites the process-wide PLC referencing order for one test and restores it when
 * it goes out of scope. The ReferenceReset tests feed PLC joint numbers through it and check which
 * records get reset. The factory tests put the global operating mode and fail reason back after
 * they change them.
 */
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolFactory.h"
#include "hardware/HardwareTestSupport.h"

#include "datatypes/RobotState.h"
#include "hardware/ExternalAxis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace HardwareTest {
namespace {

using Hardware::HardwareProtocol;

// Records the calls that the base's helpers make.
class RecordingDriver : public HardwareProtocol {
public:
    RecordingDriver() : HardwareProtocol(nullptr) {}
    using HardwareProtocol::GetError;

    void ReferenceSingleJoint(int joint) override { calls.push_back("ReferenceSingleJoint " + std::to_string(joint)); }
    void ResetError() override { calls.push_back("ResetError"); }
    // Declared above with the using-declaration, so any other GetError overloads of the base stay
    // visible beside this override.
    void GetError(std::string& status, std::string& shortCode) override {
        calls.push_back("GetError");
        // Fixed strings: ErrorShortCodeComesFromGetError expects GetErrorShort to hand back
        // shortCode, "_MNE", after exactly one GetError call.
        status = " - motor not enabled";
        shortCode = "_MNE";
    }

    // Module i as a drive with a CAN id, or as a DIO module.
    void AddModule(uint8_t canId, uint32_t kind = 0) {
        // Fills the record at the current moduleCount and then increments it; three calls fill
        // records 0, 1 and 2 and leave moduleCount at 3.
        jointData[moduleCount].canId = canId;
        jointData[moduleCount].kind = kind;
        ++moduleCount;
    }

    // Every hook the base called, in call order, with its argument where it has one.
    std::vector<std::string> calls;
};

// Restores the PLC interface record afterwards.
class PLCSequence {
public:
    // The saved copy is taken in the member initializer, before the body overwrites the record, so
    // the destructor restores the prior values.
    explicit PLCSequence(std::initializer_list<int> joints) : m_Saved(LogSingleton::instance()->get_plcInterfaceNr()) {
        PLCInterfaceSettings& plc = LogSingleton::instance()->get_plcInterfaceNr();
        int32_t* steps[] = {&plc.JointToRef0, &plc.JointToRef1, &plc.JointToRef2, &plc.JointToRef3, &plc.JointToRef4,
                            &plc.JointToRef5, &plc.JointToRef6, &plc.JointToRef7, &plc.JointToRef8};
        int i = 0;
        // Every step is cleared to -1 first, so steps the test does not name hold nothing from an
        // earlier test.
        for (int32_t* step : steps) *step = -1;
        for (int joint : joints) *steps[i++] = joint;
    }
    // Restores the whole record by assignment, undoing every step this object set.
    ~PLCSequence() { LogSingleton::instance()->get_plcInterfaceNr() = m_Saved; }

private:
    PLCInterfaceSettings m_Saved;
};

TEST(HardwareProtocol, BaseDoesNothingAndReportsNothing) {
    HardwareProtocol base(nullptr);
    EXPECT_FALSE(base.Connect());
    EXPECT_FALSE(base.GetConnectionStatus());
    EXPECT_FALSE(base.GetMotorEnabled());
    EXPECT_EQ(base.GetSupplyVoltage(), 0.0f);
    EXPECT_EQ(base.GetFrequency(), 0.0f);
    EXPECT_FALSE(base.GetZeroContact(0));
    EXPECT_FALSE(base.GetCalibFlag(0));
    EXPECT_FALSE(base.canInterface.IsConnected());
    EXPECT_EQ(base.GetErrorShort(), "");

    // Out-parameters are left as they were.
    int codes[16];
    // Sevens mark untouched entries: if they survive the two calls, the base wrote nothing.
    std::fill(std::begin(codes), std::end(codes), 7);
    base.GetErrorHexCode(codes);
    base.GetCurrentValues(codes);
    EXPECT_EQ(codes[0], 7);
    unsigned char id1 = 1, id2 = 2, id3 = 3;
    base.GetDIOModuleIDs(id1, id2, id3);
    // 1 + 2 + 3 is still 6, so none of the three ids was overwritten.
    EXPECT_EQ(id1 + id2 + id3, 6);
    DataTypes::RobotState state;
    state.jointActual[0] = 5.0f;
    base.GetJoints(&state);
    base.SetJoints(state);
    EXPECT_EQ(state.jointActual[0], 5.0f);
    // A default base registers no module for an external axis, so moduleCount stays 0.
    base.InitExternalJoint(ExternalAxis());
    EXPECT_EQ(base.moduleCount, 0);

    // The supply voltage is mainIoState[1] read back as a float with no scaling: 24500 gives
    // 24500.0f.
    base.mainIoState[1] = 24500;
    EXPECT_EQ(base.GetSupplyVoltage(), 24500.0f);
}

TEST(HardwareProtocol, FreshRecordsAndCounts) {
    HardwareProtocol base(nullptr);
    EXPECT_EQ(base.kinematic, nullptr);
    EXPECT_EQ(base.protocolVersion, 0);
    EXPECT_TRUE(base.referencingMandatory);
    EXPECT_FALSE(base.referencedAll);
    for (const Hardware::jointData& record : base.jointData) {
        EXPECT_EQ(record.kind, 0u);
        EXPECT_EQ(record.jointMode, Hardware::JointModePosition);
        EXPECT_EQ(record.currentScale, 1.0f);
        EXPECT_EQ(record.gearScale, 0.0f);
        EXPECT_EQ(record.errorCode, 0u);
        EXPECT_EQ(record.errorText, "na");
        EXPECT_EQ(record.gearPlayDirection, 1);
        EXPECT_EQ(record.referencingState, 1u);
        EXPECT_EQ(record.nmtState, 255);
        EXPECT_EQ(record.limitSwitchOption, static_cast<int16_t>(65535));
        EXPECT_EQ(record.deviceName[0], '\0');
    }

    base.robotJointCount = 6;
    base.toolJointCount = 1;
    base.externalJointCount = 2;
    base.dioModuleCount = 1;
    base.platformJointCount = 4;
    // moduleCount is the sum of the five counts: 6 + 1 + 2 + 1 + 4 = 14.
    base.UpdateModuleCount();
    EXPECT_EQ(base.moduleCount, 14);
}

TEST(HardwareProtocol, IsAxisModuleOnlyForDrivesOnTheBus) {
    RecordingDriver driver;
    driver.AddModule(0x10);
    driver.AddModule(0x00);     // no CAN id
    driver.AddModule(0x30, 1);  // DIO module
    driver.jointData[3].canId = 0x40;  // beyond moduleCount
    struct Case {
        int index;
        bool axis;
    };
    // Only record 0 is a drive with a CAN id inside moduleCount (3). Record 1 has id 0, record 2
    // is a DIO module, and record 3 lies past the count despite its id. -1, 16 and 1000 also give
    // false.
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, false}, Case{-1, false},
                          Case{16, false}, Case{1000, false}}) {
        EXPECT_EQ(driver.IsAxisModule(c.index), c.axis) << c.index;
    }
}

TEST(HardwareProtocol, IsReferencingLooksAtJointModulesOnly) {
    RecordingDriver driver;
    driver.AddModule(0x10);
    driver.AddModule(0x20);
    driver.AddModule(0x70, 1);
    // With one DIO module among three, the referencing flag on the DIO record (index 2) does not
    // make IsReferencing true.
    driver.dioModuleCount = 1;
    EXPECT_FALSE(driver.IsReferencing());
    driver.jointData[2].referencing = 1;  // the DIO module's record
    EXPECT_FALSE(driver.IsReferencing());
    driver.jointData[1].referencing = 1;
    EXPECT_TRUE(driver.IsReferencing());
}

// A joint's referencing acknowledged and waiting to run holds only its own record, for as long
// as any of the requests for it waits; a joint told to reference holds its record until the
// driver has read its module's report since.
TEST(HardwareProtocol, AJointToldToReferenceCountsNotReferencedWhileItsRequestsWait) {
    HardwareProtocol base(nullptr);
    EXPECT_TRUE(base.CountsReferenced(2, true));
    // Each hold is a shared_ptr. Joint 2 counts as not referenced while any hold for it is alive,
    // and joint 3 is unaffected.
    std::shared_ptr<void> first = base.HoldReferencing(2);
    std::shared_ptr<void> second = base.HoldReferencing(2);
    EXPECT_FALSE(base.CountsReferenced(2, true));
    EXPECT_TRUE(base.CountsReferenced(3, true));
    first.reset();
    EXPECT_FALSE(base.CountsReferenced(2, true));
    second.reset();
    EXPECT_TRUE(base.CountsReferenced(2, true));
    // Joint numbers below 0 or at MaxModules and above get no hold.
    EXPECT_EQ(base.HoldReferencing(-1), nullptr);
    EXPECT_EQ(base.HoldReferencing(HardwareProtocol::MaxModules), nullptr);

    // Bit 4 set marks joint 4 as told to reference with its report not yet read, so only joint 4
    // stops counting as referenced.
    base.referencingUnreported = 1u << 4;
    EXPECT_FALSE(base.CountsReferenced(4, true));
    EXPECT_TRUE(base.CountsReferenced(2, true));
    // With false as the second argument, joint 2 counts as not referenced although no hold or
    // unreported bit names it.
    EXPECT_FALSE(base.CountsReferenced(2, false));
}

TEST(HardwareProtocol, ReferenceResetFollowsThePLCSequence) {
    LogCapture log;
    // The -1 step is skipped without ending the sequence, so 0 after it still runs. Step 4 names
    // record 4, which is not a drive and is also skipped. ResetError comes once, after all joints.
    PLCSequence sequence({1, 2, 7, -1, 4, 0});
    RecordingDriver driver;
    driver.robotJointCount = 6;
    for (uint8_t id = 0x10; id <= 0x60; id += 0x10) driver.AddModule(id);  // joints 0..5
    driver.AddModule(0x70);  // external axis 1: record 6
    driver.AddModule(0x80);  // external axis 2: record 7
    driver.jointData[4].kind = 1;  // not a drive: skipped

    driver.ReferenceReset();
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"ReferenceSingleJoint 1", "ReferenceSingleJoint 2",
                                                       "ReferenceSingleJoint 7", "ReferenceSingleJoint 0",
                                                       "ResetError"}));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Resetting referencing state for all axes",
                                                      "Resetting ref status of joint 1", "Resetting ref status of joint 2",
                                                      "Resetting ref status of joint 7",
                                                      "Resetting ref status of joint 0"}));
}

TEST(HardwareProtocol, ReferenceResetPlacesExternalAxesAfterTheRobotJoints) {
    // External axes are numbered from 6 in the PLC sequence and placed after the robot joints.
    // With 4 robot joints, PLC 6 becomes record 6 - 6 + 4 = 4 and PLC 8 becomes record 6.
    PLCSequence sequence({6, 8});
    RecordingDriver driver;
    driver.robotJointCount = 4;
    for (uint8_t id = 0x10; id <= 0x70; id += 0x10) driver.AddModule(id);  // 4 joints, 3 external axes
    driver.ReferenceReset();
    EXPECT_EQ(driver.calls,
              (std::vector<std::string>{"ReferenceSingleJoint 4", "ReferenceSingleJoint 6", "ResetError"}));
}

TEST(HardwareProtocol, ReferenceResetSkipsTheToolRecordForExternalAxes) {
    // A tool record sits between the robot joints and the external axes. With 4 joints and 1 tool,
    // PLC 6 becomes record 6 - 6 + 4 + 1 = 5 and PLC 7 becomes record 6.
    PLCSequence sequence({6, 7});
    RecordingDriver driver;
    driver.robotJointCount = 4;
    driver.toolJointCount = 1;
    for (uint8_t id = 0x10; id <= 0x70; id += 0x10) driver.AddModule(id);  // 4 joints, tool, 2 external axes
    driver.ReferenceReset();
    EXPECT_EQ(driver.calls,
              (std::vector<std::string>{"ReferenceSingleJoint 5", "ReferenceSingleJoint 6", "ResetError"}));
}

TEST(HardwareProtocol, ReferenceResetSkipsEntriesBeyondEveryRecord) {
    // The project file may hold any int; the largest must not wrap into a record.
    PLCSequence sequence({INT32_MAX, INT32_MIN, 2});
    RecordingDriver driver;
    driver.robotJointCount = 6;
    driver.toolJointCount = 1;
    for (uint8_t id = 0x10; id <= 0x80; id += 0x10) driver.AddModule(id);
    driver.ReferenceReset();
    // INT32_MAX and INT32_MIN both fall outside the 8 records and are skipped, so only joint 2 is
    // reset.
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"ReferenceSingleJoint 2", "ResetError"}));
}

TEST(HardwareProtocol, ErrorShortCodeComesFromGetError) {
    RecordingDriver driver;
    EXPECT_EQ(driver.GetErrorShort(), "_MNE");
    EXPECT_EQ(driver.calls, std::vector<std::string>{"GetError"});
}

TEST(HardwareProtocol, TimeHelpers) {
    // Seconds times 1000000 plus nanoseconds divided by 1000, truncated: 3 s and 999999 ns give
    // 3000000 + 999 = 3000999.
    EXPECT_EQ(HardwareProtocol::ToMicroSec(timespec{3, 999999}), 3000999);
    // 5000000000 s gives 5e15 µs, which fits only in a 64-bit result.
    EXPECT_EQ(HardwareProtocol::ToMicroSec(timespec{5000000000LL, 0}), 5000000000000000LL);
    // Nonsense durations return at once.
    HardwareProtocol::wait(std::nanf(""));
    HardwareProtocol::wait(-5.0f);
    HardwareProtocol::waitActive(std::nanf(""));
    HardwareProtocol::wait(-1);
}

TEST(HardwareProtocol, CANopenProfileNames) {
    const char* names[] = {"unknown", "Position", "IPO", "CSP", "Velocity", "CSV", "Homing", "Homing (set-to-zero)",
                           "unknown"};
    // Profiles 1 to 7 have names; 0 and 8 both give "unknown".
    for (uint32_t profile = 0; profile <= 8; ++profile) {
        EXPECT_EQ(Hardware::CANopenProfileToString(profile), names[profile]);
    }
}

TEST(HardwareProtocolFactory, ProtocolNames) {
    using Selection = Hardware::HardwareProtocolFactory::Selection;
    struct Case {
        const char* name;
        Selection::Driver driver;
        int version;
        Hardware::CANopenProfile profile;
    };
    // Names are case-sensitive, so "vqtcanv2" selects nothing. "VQTCANV3" selects the V2 driver
    // with protocol version 3. A bare "CANopen" selects the IPO profile.
    const Case cases[] = {
        {"VQTCAN", Selection::VQTCAN, 0, Hardware::CANopenProfileNone},
        {"VQTCANV2", Selection::VQTCANV2, 2, Hardware::CANopenProfileNone},
        {"VQTCANV3", Selection::VQTCANV2, 3, Hardware::CANopenProfileNone},
        {"CANopen_CSP", Selection::CANopen, 0, Hardware::CANopenProfileCSP},
        {"CANopen_IPO", Selection::CANopen, 0, Hardware::CANopenProfileIPO},
        {"CANopen", Selection::CANopen, 0, Hardware::CANopenProfileIPO},
        {"CANopen_Position", Selection::CANopen, 0, Hardware::CANopenProfilePosition},
        {"vqtcanv2", Selection::None, 0, Hardware::CANopenProfileNone},
        {"", Selection::None, 0, Hardware::CANopenProfileNone},
        {"EtherCAT", Selection::None, 0, Hardware::CANopenProfileNone},
    };
    for (const Case& c : cases) {
        const Selection s = Hardware::HardwareProtocolFactory::Select(c.name);
        EXPECT_EQ(s.driver, c.driver) << c.name;
        EXPECT_EQ(s.protocolVersion, c.version) << c.name;
        EXPECT_EQ(s.profile, c.profile) << c.name;
    }
}

TEST(HardwareProtocolFactory, UnknownProtocolIsASeriousFailure) {
    LogCapture log;
    LogSingleton* settings = LogSingleton::instance();
    settings->set_opMode(opModeNormal);
    auto driver = Hardware::HardwareProtocolFactory::Create("EtherCAT", nullptr);
    EXPECT_EQ(driver, nullptr);
    // An unknown name returns no driver and moves the process-wide settings into serious fail with
    // reason "11 protocol type unknown".
    EXPECT_EQ(settings->get_seriousFailReason(), "11 protocol type unknown");
    EXPECT_EQ(settings->get_opMode(), opModeSeriousFail);
    EXPECT_TRUE(log.Has("RobotMaster: could not recognize protocol type EtherCAT"));
    // Puts the shared mode and reason back, since later tests read the same singleton.
    settings->set_opMode(opModeNormal);
    settings->set_seriousFailReason("na");
}

}  // namespace
}  // namespace HardwareTest
