// Command sequences of the v2/v3 driver. They run on the caller's thread and
// hold back the cyclic set-points while they send.

#include "hardware/HardwareProtocolVQTCANV2.h"

#include "common/LogSingleton.h"
#include "hardware/PauseCyclic.h"

#include <algorithm>
#include <string>

namespace Hardware {

namespace {

using Codec = VQTCANV2Codec;

}  // namespace

// Holds the cyclic set-points back while it clears each record's referencing flag and sends it an
// error reset. Ending the hold makes SetJoints send the commanded set-points again instead of
// SendHold's frames.
void HardwareProtocolVQTCANV2::ResetError() {
    PauseCyclic pause(pausedSequences, cyclicSending);
    const int records = moduleCount < MaxModules ? moduleCount : MaxModules;
    for (int i = 0; i < records; ++i) {
        jointData[i].referencing = 0;
        SendFrame(Codec::EncodeResetError(jointData[i].canId));
        Sleep(2.0f);
    }
    // The robot master takes the set-points from the positions read back, with its cycle held.
    m_HoldAtReported = false;
    // A reset reconfigures the modules, so each one is watched again only from its first status
    // after this moment.
    WatchFromNow();
}

// Stamps every slot of watchFromNs with the bus clock, including slots beyond moduleCount.
// ReadBack judges a module's silence only for statuses newer than this stamp, and
// DeviceNotReporting names a module whose last status is not newer.
void HardwareProtocolVQTCANV2::WatchFromNow() {
    const int64_t now = canInterface.ClockNs();
    for (auto& from : watchFromNs) from = now;
}

// Returns the first joint module, in record order, that has sent a status at some point but none
// since the last WatchFromNow. For example, record 2 with CAN ID 18 gives "module 3 (CAN ID 18)".
// It returns an empty string when disconnected or when every watched module has reported.
std::string HardwareProtocolVQTCANV2::DeviceNotReporting() {
    if (!canInterface.IsConnected()) return std::string();
    const int joints = std::min(JointModuleCount(), static_cast<int>(MaxModules));
    for (int i = 0; i < joints; ++i) {
        const Hardware::jointData& r = jointData[i];
        int64_t reportNs = 0;
        // These are skipped: records without a CAN ID, records already carrying an error code
        // (ReadBack reports those), and modules that never sent a status.
        if (r.canId == 0 || r.errorCode != 0 ||
            !canInterface.LastFrameTimeNs(r.canId + Codec::kStatusOffset, reportNs))
            continue;
        // A status stamped at the very instant of the command still counts as one from before it.
        if (reportNs <= watchFromNs[i].load())
            return "module " + std::to_string(i + 1) + " (CAN ID " + std::to_string(static_cast<int>(r.canId)) + ")";
    }
    return std::string();
}

void HardwareProtocolVQTCANV2::ReferenceReset() {
    if (m_HoldAtReported.load()) {
        LogSingleton::instance()->add(
            "ProtocolVQTCANV2: Can not reference before the reset, the joints are held where they stand");
        return;
    }
    HardwareProtocol::ReferenceReset();
}

void HardwareProtocolVQTCANV2::EnableMotors(bool enable) {
    // GetError reads this flag to treat a combined code of exactly "motor not enabled" as
    // commanded, so it neither logs it as a fault nor writes a CAN dump.
    disabledByCommand = !enable;
    PauseCyclic pause(pausedSequences, cyclicSending);
    const int records = moduleCount < MaxModules ? moduleCount : MaxModules;
    for (int i = 0; i < records; ++i) {
        const int id = jointData[i].canId;
        SendFrame(enable ? Codec::EncodeEnableMotor(id) : Codec::EncodeDisableMotor(id));
        Sleep(2.0f);
    }
    WatchFromNow();
}

// Refuses a joint outside the drive records or one with an error code. Otherwise it makes ReadBack
// treat "referenced" statuses as stale until the module reports not referenced once, or until 50
// reads have passed. The start frame goes out twice, 2 ms apart.
void HardwareProtocolVQTCANV2::ReferenceSingleJoint(int joint) {
    if (joint < 0 || joint >= JointModuleCount()) return;
    LogSingleton* log = LogSingleton::instance();
    Hardware::jointData& r = jointData[joint];
    if (r.errorCode != 0) {
        log->addFormat("VQTCAN2: Can not reference joint %d, error code %d", joint, static_cast<int>(r.errorCode));
        return;
    }
    PauseCyclic pause(pausedSequences, cyclicSending);
    log->add("VQTCAN2: Starting to reference joint ", joint);
    r.referencing = 1;
    // Not referenced from here: a status the cycle is taking in now came before the command.
    referencingUnreported |= 1u << joint;
    m_StaleReferencedReads[joint] = 0;
    SendFrame(Codec::EncodeStartReferencing(r.canId));
    Sleep(2.0f);
    SendFrame(Codec::EncodeStartReferencing(r.canId));
    Sleep(2.0f);
}

void HardwareProtocolVQTCANV2::AlignMotors() {
    LogSingleton* log = LogSingleton::instance();
    PauseCyclic pause(pausedSequences, cyclicSending);
    log->add("VQTCAN2: Starting to align torque motors");
    // Covers at most the first six robot joints. Each needs 10 ms plus 2 s, so six joints keep the
    // cyclic set-points held back for about 12 s.
    const int joints = robotJointCount < 6 ? robotJointCount : 6;
    for (int i = 0; i < joints; ++i) {
        log->add("VQTCAN2: Aligning motor ", i);
        SendFrame(Codec::EncodeAlignMotor(jointData[i].canId));
        Sleep(10.0f);
        SendFrame(Codec::EncodeAlignMotor(jointData[i].canId));
        Sleep(2000.0f);
    }
}

void HardwareProtocolVQTCANV2::SetToZeroPos(int joint) {
    LogSingleton* log = LogSingleton::instance();
    log->addFormat("ProtocolVQTCANV2: SetToZeroPos joint %d started...", joint);
    if (!canInterface.IsConnected()) {
        log->add("ProtocolVQTCANV2: Can not set to zero pos before connecting");
        return;
    }
    // Covers the robot, tool and external records; the platform wheels that follow have their own
    // method.
    const int limit = robotJointCount + externalJointCount + toolJointCount;
    if (joint < 0 || joint >= limit || joint >= MaxModules) return;
    PauseCyclic pause(pausedSequences, cyclicSending);
    SendFrame(Codec::EncodeSetToZero(jointData[joint].canId));
    Sleep(0.5f);
    SendFrame(Codec::EncodeSetToZero(jointData[joint].canId));
    Sleep(1.0f);
    log->addFormat("ProtocolVQTCANV2: Setting joint %d to zero pos", joint);
}

void HardwareProtocolVQTCANV2::SetPlatformJointsToZeroPos() {
    if (!canInterface.IsConnected() || platformJointCount < 1) return;
    PauseCyclic pause(pausedSequences, cyclicSending);
    // The wheels follow the robot, tool and external records. Each wheel gets the same pair of
    // zero frames as SetToZeroPos, 0.5 ms and 1 ms apart.
    const int first = FirstPlatformRecord();
    for (int k = 0; k < platformJointCount && first + k < MaxModules; ++k) {
        SendFrame(Codec::EncodeSetToZero(jointData[first + k].canId));
        Sleep(0.5f);
        SendFrame(Codec::EncodeSetToZero(jointData[first + k].canId));
        Sleep(1.0f);
    }
    LogSingleton::instance()->add("ProtocolVQTCANV2: Setting platform joints to zero pos");
}

void HardwareProtocolVQTCANV2::RestartMotorController(int module) {
    LogSingleton* log = LogSingleton::instance();
    if (!canInterface.IsConnected()) {
        log->addError("Can not restart motor controller before connecting.");
        return;
    }
    // Only records of kind 0 can be restarted; any other index returns without a log line.
    if (module < 0 || module >= JointModuleCount() || jointData[module].kind != 0) return;
    PauseCyclic pause(pausedSequences, cyclicSending);
    SendFrame(Codec::EncodeRestart(jointData[module].canId));
    Sleep(10.0f);
    SendFrame(Codec::EncodeRestart(jointData[module].canId));
    log->addFormat("Sent restart request to motor controller %d", module);
}

// Each restart goes through RestartMotorController, which checks the connection and logs on its
// own. When disconnected, this logs one error per kind-0 record.
void HardwareProtocolVQTCANV2::RestartModules() {
    const int records = moduleCount < MaxModules ? moduleCount : MaxModules;
    for (int i = 0; i < records; ++i) {
        if (jointData[i].kind == 0) RestartMotorController(i);
    }
}

// Only records the mode and sends no frame: the next SetJoints picks the set-point frame by this
// mode. Setting the mode a record already has is logged and changes nothing.
void HardwareProtocolVQTCANV2::SetJointMode(int joint, JointMode mode) {
    if (joint < 0 || joint >= JointModuleCount()) return;
    LogSingleton* log = LogSingleton::instance();
    if (jointData[joint].jointMode == mode) {
        log->addFormat("Not setting mode of joint %d to %d, already set", joint, mode);
        return;
    }
    log->addFormat("Setting mode of joint %d to %d", joint, mode);
    jointData[joint].jointMode = mode;
}

}  // namespace Hardware
