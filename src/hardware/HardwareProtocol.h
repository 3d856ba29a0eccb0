#pragma once
// The joint-bus driver interface: what the controller core calls, whatever
// protocol the bus speaks. Every operation has a base body that does nothing,
// so a driver overrides only what its protocol supports. The base owns the
// bus connection, the module counts and the 16 per-module records.
//
// GetError has two overloads: a driver that overrides one adds
// "using HardwareProtocol::GetError;" to keep the other visible.
// Inside a driver the member jointData hides the record type of the same
// name: write Hardware::jointData (or JointRecord) for the type.
// A driver whose receive callback reaches into the driver disconnects (or
// clears canInterface.receiveCallback) in its own destructor: the base's
// CAN interface stops its read thread only after the driver part is gone.

#include "common/RelaxedAtomic.h"
#include "hardware/CANBusLoad.h"
#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/CANopenProfile.h"
#include "hardware/JointMode.h"
#include "hardware/jointData.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <time.h>

class RobotKinematic;
class ExternalAxis;
namespace DataTypes {
class RobotState;
}

namespace Hardware {

class HardwareProtocol {
public:
    static constexpr int MaxModules = 16;
    using JointRecord = Hardware::jointData;

    explicit HardwareProtocol(RobotKinematic* kinematic);
    // Test seam: the bus connection reads this clock (frame ages, receive times).
    HardwareProtocol(RobotKinematic* kinematic, CANInterfaceSocketCAN::ClockFunction clock);
    virtual ~HardwareProtocol();
    HardwareProtocol(const HardwareProtocol&) = delete;
    HardwareProtocol& operator=(const HardwareProtocol&) = delete;

    // ---- Set-up ----
    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFilePath);
    virtual void InitDIOModules(int canId);
    virtual void InitTool(int toolModuleCount, int canId, float gearScale, float gearZero);
    virtual void InitExternalJoint(const ExternalAxis& axis);

    // ---- Connection ----
    virtual bool Connect();
    virtual void Disconnect();
    virtual bool GetConnectionStatus();

    // ---- State of the modules ----
    virtual void GetError(std::string& status, std::string& shortCode);
    virtual void GetError(std::string* moduleErrors);
    virtual void GetErrorHexCode(int* codes);
    virtual void GetCurrentValues(int* currents);
    virtual void GetTempValues(float* temperatures);
    virtual void GetReferenceStatus(bool* referenced, int* allReferenced);

    // ---- Commands ----
    virtual void ResetError();
    virtual void AlignMotors();
    virtual void ReferenceSingleJoint(int joint);
    // References every joint that the PLC referencing sequence names, then resets errors.
    virtual void ReferenceReset();
    virtual void EnableMotors(bool enable);
    virtual bool GetMotorEnabled();
    // False while a joint has not reported its position since the connect:
    // its actual value is a placeholder, no set-point to take over.
    virtual bool JointPositionsKnown();
    // Sets up again the devices whose set-up is due (one that missed an answer
    // during it, or restarted) and asks for the positions not yet reported.
    virtual void SetUpPendingDevices();
    // True while the driver holds every joint where it reports itself, which
    // only the operator's reset ends (it takes the set-points from the positions).
    virtual bool HoldsJointsUntilReset();

    // ---- Cycle ----
    virtual void SendSync();
    // Robot thread, in each cycle that an operation holds (the cycle's work
    // paused for a reset): what the bus needs to go on meanwhile. Nothing by default.
    virtual void HoldCycle();
    // The operator's reset is about to hold the cycle; ResetError follows.
    virtual void BeginReset();
    // The motors' enable is about to hold the cycle; EnableMotors(true) follows.
    virtual void BeginEnable();
    // Another driver operation (referencing, set to zero, a set-up, the disable)
    // is about to hold the cycle: SYNC goes on, and with holdSetPoints the drives
    // standing enabled are sent their last set-point (not where the arm may still
    // move: a disable, a set to zero).
    virtual void BeginHeldOperation(bool holdSetPoints = true);
    // Robot thread: drives whose homing ended wait to return to their cyclic mode.
    virtual bool HomedDrivesWaiting();
    // Off the robot thread, the cycle held: those drives back in their cyclic
    // mode, their set-points where they stand.
    virtual void EndHoming();
    // A device enabled but silent since its last (re)configuration ("drive 6
    // (node 6)"), or empty: nothing may start moving before it reports.
    virtual std::string DeviceNotReporting();
    virtual void SetJoints(const DataTypes::RobotState& state);
    virtual void GetJoints(DataTypes::RobotState* state);
    virtual void SetJointMode(int joint, JointMode mode);
    virtual void SetToZeroPos(int joint);
    virtual void SetPlatformJointsToZeroPos();
    virtual void RestartMotorController(int module);
    virtual void RestartModules();
    virtual void SetCalibrationFlag(int flag);
    virtual void GetVelocity(float* velocities);
    // The bus supply voltage (mainIoState[1]).
    virtual float GetSupplyVoltage();
    // Total current of the modules (thousandths of an ampere) and the
    // emergency-stop state of the bus (1 while stopped); 0 where the bus
    // does not report them.
    virtual int GetTotalCurrent();
    virtual int GetEStop();
    virtual float GetFrequency();
    // The frames the configured bus carries in one robot cycle, for the start-up
    // estimate of the bus load: every module of the maker's protocols gets its
    // set-point and answers with its status.
    virtual std::vector<CANBusLoad::Frames> CycleFrames() const;

    // ---- Digital I/O ----
    virtual void SetIO(int module, int bit, bool value);
    virtual void SetRailIO(int dioModule, int bit, bool value);
    // Whether SetIO / SetRailIO with these numbers reach a module of the configured robot.
    virtual bool ReachesIO(int module, int bit) const;
    virtual bool ReachesRailIO(int dioModule, int bit) const;
    virtual void GetDigitalIO(int module, int* value);
    virtual void GetDigitalIORail(bool* inputs);
    virtual void GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3);
    virtual void SetDIOModuleIDs(unsigned char id1, unsigned char id2, unsigned char id3);

    virtual bool GetZeroContact(int joint);
    virtual bool GetCalibFlag(int joint);
    // A drive module (not a DIO module) with a CAN id, within the modules on the bus.
    virtual bool IsAxisModule(int index);

    // ---- Helpers ----
    // True while any joint module has a referencing run under way.
    bool IsReferencing();
    // While the robot master's referencing sequence runs, the arm counts as not referenced, and
    // each joint it has still to reference as not referenced, whatever the module says; so does a
    // joint told to reference on its own, from the request until its module has reported since.
    static constexpr uint32_t SequenceRunning = 1u << 31;
    bool CountsReferenced(int record, bool reported) const {
        if (!reported || record < 0 || record >= MaxModules) return reported;
        if (referencingQueued[record].load() > 0) return false;
        return !((PendingRecords() | referencingUnreported.load()) >> record & 1u);
    }
    // A single joint's referencing acknowledged and waiting to run (behind a reset): its record
    // counts as not referenced while the returned hold lives.
    std::shared_ptr<void> HoldReferencing(int record);
    bool SequenceHoldsReferenced() const { return PendingRecords() != 0; }
    // The sequence's records, and those of a referencing a client was told is accepted and that
    // has not begun yet: the state a reply reports changes with the acknowledgement.
    uint32_t PendingRecords() const {
        return referencingPending.load() | (referencingAnnounced.load() > 0 ? announcedRecords.load() : 0u);
    }
    // Runs the first GetError and returns its short code.
    std::string GetErrorShort();
    // robot + tool + DIO + external + platform counts; call after changing one.
    void UpdateModuleCount();
    // Two modules on one bus id would both take every frame sent to that id.
    // True when a module shares its id with an earlier one; names both as the
    // files call them ("Joint0", "Gripper", "ExternalAxis 1", "DIOModule 1").
    bool FindDuplicateModuleId(std::string& first, std::string& second, int& id) const;
    std::string ModuleName(int index) const;

    static void wait(int ms);
    static void wait(float ms);
    // Busy-waits without sleeping.
    static void waitActive(float ms);
    static int64_t ToMicroSec(const timespec& time);

    // ---- Fields ----
    CANInterfaceSocketCAN canInterface;
    RobotKinematic* kinematic;  // not owned
    int protocolVersion = 0;    // 2 or 3 for the v2/v3 driver
    std::string robotName;
    std::string robotType;
    int robotJointCount = 0;
    int toolJointCount = 0;
    int dioModuleCount = 0;
    int platformJointCount = 0;
    int externalJointCount = 0;
    int moduleCount = 0;
    Hardware::jointData jointData[MaxModules];
    // A spare, supplyVoltage, two spares, supply-state bits. Written by the
    // robot thread; the remote-control connections read these flags too.
    RelaxedAtomic<int> mainIoState[5] = {0, 0, 0, 0, 0};
    RelaxedAtomic<bool> referencedAll{false};
    // SequenceRunning, and a bit per record the sequence has still to reference.
    std::atomic<uint32_t> referencingPending{0};
    // Acknowledged referencing requests not yet run (RobotMaster::AnnounceReferenceAll), and the
    // records (with SequenceRunning) they will reference.
    std::atomic<int32_t> referencingAnnounced{0};
    std::atomic<uint32_t> announcedRecords{0};
    // Per record, HoldReferencing's holds.
    std::atomic<int32_t> referencingQueued[MaxModules] = {};
    // A bit per record whose module was told to reference on its own and has not reported since:
    // its last status said referenced before the module took the command. Set by the driver with
    // the command, cleared by its first status read that counts from the command.
    std::atomic<uint32_t> referencingUnreported{0};
    RelaxedAtomic<bool> alignedAll{false};
    bool referencingMandatory = true;
};

}  // namespace Hardware
