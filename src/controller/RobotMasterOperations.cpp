// Operations of the robot master that other threads call: reset, motor
// enable, program stop, brake and outputs, jog values, and the settings that
// the project file hands over.

#include "controller/RobotMaster.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "common/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "server/ModbusServer.h"

namespace {

uint64_t MonotonicMicroSec() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return RobotMaster::ToMicroSec(now);
}

// Suspends the robot cycle while another thread talks to the driver. A count
// rather than a saved flag: operations of two threads may overlap in any
// order, and the cycle resumes only when the last of them has ended.
class CycleSuspension {
public:
    CycleSuspension(std::atomic<int32_t>& count, int beforeMs, int afterMs, const std::function<void()>& await)
        : m_Count(count), m_AfterMs(afterMs) {
        ++m_Count;
        RobotMaster::wait(beforeMs);
        // A time alone does not do: a cycle held up by a loaded machine may still be on its way to
        // the driver, and would send its set-points (and take the drives' reports) in the middle
        // of this operation.
        await();
    }
    ~CycleSuspension() {
        RobotMaster::wait(m_AfterMs);
        --m_Count;
    }
    CycleSuspension(const CycleSuspension&) = delete;
    CycleSuspension& operator=(const CycleSuspension&) = delete;

private:
    std::atomic<int32_t>& m_Count;
    int m_AfterMs;
};

}  // namespace

std::unique_lock<std::mutex> RobotMaster::LockWorkingState() {
    // The robot thread holds the lock for its whole cycle already.
    if (std::this_thread::get_id() == robotThreadId.load()) return std::unique_lock<std::mutex>();
    return std::unique_lock<std::mutex>(workingMutex);
}

void RobotMaster::AwaitSuspendedCycle() {
    // The cycle runs under the working state's lock; one that waits for its end unlocked finds
    // itself suspended when it takes the lock again, and sends nothing.
    std::unique_lock<std::mutex> lock = LockWorkingState();
}

bool RobotMaster::OverrideValue(float percent, float& taken) {
    // "nan" taken as 0 would stop production and be stored for the next start.
    if (!std::isfinite(percent)) return false;
    taken = std::clamp(percent, 0.0f, 100.0f);
    return true;
}

bool RobotMaster::SetOverride(float percent) {
    float taken = 0.0f;
    if (!OverrideValue(percent, taken)) return false;
    override = taken;
    return true;
}

bool RobotMaster::GetOutput(int channel) const {
    if (!IsValidIONum(channel)) return false;
    if (OnRobotThreadOrIdle()) return workingState.digitalOutputs[channel];
    const int8_t pending = pendingDOut[channel].load();
    if (pending >= 0) return pending == 1;
    std::lock_guard<std::mutex> lock(publishedMutex);
    return publishedState.digitalOutputs[channel];
}

// ---------------------------------------------------------------- reset, enable, programs

bool RobotMaster::WaitForJointPositions() {
    if (!hardware || DebugMode) return true;
    // Only a running cycle reads positions, and the robot thread cannot wait for itself.
    const int attempts = OnRobotThreadOrIdle() ? 0 : 100;
    for (int i = 0;; ++i) {
        if (hardware->JointPositionsKnown()) return true;
        if (i >= attempts) return false;
        wait(10);
    }
}

// The kinematic model takes the joints as they are, forgetting the last ones,
// so the next cycle does not read older set-points back from it.
void RobotMaster::MoveModelTo(const float* joints, const char* during) {
    LogSingleton* log = LogSingleton::instance();
    try {
        kinematic->ResetLastJoints(joints);
        kinematic->SetJoints(joints, false);
    } catch (int code) {
        log->addErrorFormat(std::string("Error: Could not set joints during ") + during + ", error code %d: %s", code,
                            TranslateKinError(code));
    } catch (const std::exception& e) {
        log->addErrorFormat(std::string("Error: Could not set joints during ") + during + ": %s", e.what());
    }
}

bool RobotMaster::RefuseResetOnEStop() {
    if (!IsEStopDetected()) return false;
    LogSingleton* log = LogSingleton::instance();
    log->add("RobotMaster: Can not reset errors, EStop detected");
    log->DisplayAndServerSetMessage("Cannot reset motors, EStop detected!");
    TellRefusal("cannot reset, EStop detected");
    return true;
}

void RobotMaster::Reset() {
    LogSingleton::instance()->add("RobotMaster:  Resetting Joints");
    if (RefuseResetOnEStop()) return;
    if (!robotThreadActive.load() || OnResetThread()) {
        ResetNow(true);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(resetMutex);
        if (resetPending.load()) {
            // The reset under way serves this one too, unless operations wait behind it:
            // then this one comes after them, as asked.
            if (!afterReset.empty()) afterReset.push_back({[this]() { Reset(); }, false, 0});
            return;
        }
    }
    // The program and a move stop now, so that they brake along their path from this cycle on.
    StopMotionForReset();
    // The reset takes the set-points from where the drives stand: a program under way
    // brakes to rest first, or its path would go on from a set-point the drives were
    // pulled back from. Nobody waits for that here (a stop, a query or a reply would
    // wait with the caller): the reset thread does it once the arm stands. Nor does
    // the robot thread talk to the drives in its cycle.
    if (IsRobotThread() || ipoMain.IsBraking() || ipoDirect.IsBraking()) {
        RequestReset();
        return;
    }
    ResetNow(false);
}

void RobotMaster::StopMotionForReset() {
    ErrorStateProgram(IPO::USER, false, "");
    ipoDirect.Stop(IPO::USER, "");
}

void RobotMaster::RequestReset() {
    std::lock_guard<std::mutex> lock(resetMutex);
    // The robot thread ends: nothing will stand any more.
    if (resetPending.load() || resetThreadStop.load()) return;
    resetPending = true;
    StartResetThreadLocked();
    resetWake.notify_all();
}

void RobotMaster::StartResetThreadLocked() {
    if (resetThread.joinable()) return;
    resetThread = std::thread([this]() { ResetThreadLoop(); });
    resetThreadId = resetThread.get_id();
}

bool RobotMaster::RunBesideCycle(std::function<void()> operation) {
    std::lock_guard<std::mutex> lock(resetMutex);
    if (resetThreadStop.load()) return false;
    besideCycle.push_back(std::move(operation));
    StartResetThreadLocked();
    resetWake.notify_all();
    return true;
}

void RobotMaster::ResetThreadLoop() {
    while (true) {
        bool reset = false;
        {
            std::unique_lock<std::mutex> lock(resetMutex);
            resetWake.wait(lock, [this]() {
                return resetPending.load() || !besideCycle.empty() || resetThreadStop.load();
            });
            if (resetThreadStop.load()) return;
            reset = resetPending.load();
        }
        while (true) {
            std::function<void()> operation;
            {
                std::lock_guard<std::mutex> lock(resetMutex);
                if (besideCycle.empty() || resetThreadStop.load()) break;
                operation = std::move(besideCycle.front());
                besideCycle.pop_front();
            }
            operation();
        }
        if (!reset) continue;
        WaitForBrakingToEnd();
        if (resetThreadStop.load()) return;
        ResetNow(false);
        // What was asked after the reset, in order; what is asked meanwhile comes after it.
        while (true) {
            DeferredOperation operation;
            {
                std::lock_guard<std::mutex> lock(resetMutex);
                if (afterReset.empty() || resetThreadStop.load()) {
                    afterReset.clear();
                    resetPending = false;
                    break;
                }
                operation = std::move(afterReset.front());
                afterReset.pop_front();
            }
            if (operation.startLike && StoppedSince(operation.sequence)) continue;
            operation.run();
        }
    }
}

void RobotMaster::StopResetThread() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(resetMutex);
        resetThreadStop = true;
        resetWake.notify_all();
        if (std::this_thread::get_id() != resetThreadId.load()) ending = std::move(resetThread);
    }
    if (ending.joinable()) {
        ending.join();
        resetThreadId = std::thread::id();
    }
    std::lock_guard<std::mutex> lock(resetMutex);
    afterReset.clear();
    resetPending = false;
}

bool RobotMaster::OnResetThread() const { return std::this_thread::get_id() == resetThreadId.load(); }

bool RobotMaster::DeferBehindPendingReset(std::function<void()> operation, bool startLike) {
    if (OnResetThread()) return false;
    std::lock_guard<std::mutex> lock(resetMutex);
    if (!resetPending.load()) return false;
    afterReset.push_back({KeepRefusalListener(std::move(operation)), startLike, NextCommandSequence()});
    return true;
}

void RobotMaster::DropDeferredOperations(bool startLikeOnly) {
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(resetMutex);
        for (auto it = afterReset.begin(); it != afterReset.end();) {
            if (startLikeOnly && !it->startLike) {
                ++it;
                continue;
            }
            it = afterReset.erase(it);
            ++dropped;
        }
    }
    // Acknowledged when asked: the operator sees that they will not run.
    if (dropped > 0)
        LogSingleton::instance()->addFormat("RobotMaster: %d operations waiting for the reset dropped by a %s", dropped,
                                            startLikeOnly ? "stop" : "switch-off");
    DropHeldStarts(startLikeOnly ? "stop" : "switch-off");
}

void RobotMaster::ResetNow(bool stopProgram) {
    LogSingleton* log = LogSingleton::instance();
    // Checked again: the arm may have braked for a while since the reset was asked.
    if (RefuseResetOnEStop()) return;
    // A device that missed an answer during its set-up reports no position
    // until it is set up again.
    if (hardware && !DebugMode && !hardware->JointPositionsKnown()) {
        hardware->BeginHeldOperation();
        CycleSuspension suspension(cycleSuspensions, 20, 1, [this]() { AwaitSuspendedCycle(); });
        hardware->SetUpPendingDevices();
    }
    // The set-points are taken from the actual joints: one not yet reported
    // would be driven to 0 at the next enable.
    if (!WaitForJointPositions()) {
        log->add("RobotMaster: Can not reset errors, joint positions not received");
        log->DisplayAndServerSetMessage("Cannot reset motors, joint positions not received!");
        TellRefusal("cannot reset, joint positions not received");
        return;
    }
    if (stopProgram) StopMotionForReset();
    WaitForBrakingToEnd();
    // From here the held cycles keep the bus going (ResetError follows).
    if (hardware) hardware->BeginReset();
    CycleSuspension suspension(cycleSuspensions, 20, 1, [this]() { AwaitSuspendedCycle(); });
    // The set-points are taken from the positions read after the driver's reset:
    // the reports the cycle had read may lag the drives by many cycles on a
    // loaded bus, and a drive sent one of them would jump back to it. The
    // driver's reset reads the drives where they stand, with the cycle held;
    // not under the working state's lock, so that the held robot thread keeps
    // the bus going (SYNC) however long a drive takes to answer.
    if (hardware) hardware->ResetError();
    std::unique_lock<std::mutex> lock = LockWorkingState();
    EndReferenceSequence();
    TakeSetPointsFromDrives("Reset");
    if (kinematic) kinematic->tool.SetHWPosition(workingState.toolHWValue[0]);
    DOutResetOnReset();
    log->add("RobotMaster: Resetting DOuts on reset");
}

void RobotMaster::TakeSetPointsFromDrives(const char* during) {
    if (hardware) hardware->GetJoints(&workingState);
    for (int i = 0; i < 9; ++i) workingState.jointSetPoint[i] = workingState.jointActual[i];
    jogAccelJoint.Reset();
    jogAccelCart.Reset();
    // The set-points jumped to the actual joints: no jog step or braking goes on from before.
    jogBrakeLeft = 0.0;
    for (float& s : jogJointStep) s = 0.0f;
    for (float& s : jogJointStepBefore) s = 0.0f;
    if (kinematic) MoveModelTo(workingState.jointActual, during);
}

void RobotMaster::ReturnFromHoming() {
    // Beside the cycle: SYNC and the held set-points go on while the drives are
    // switched back; then the set-points start where homing left the joints.
    if (hardware) hardware->BeginHeldOperation();
    CycleSuspension suspension(cycleSuspensions, 20, 1, [this]() { AwaitSuspendedCycle(); });
    if (hardware) hardware->EndHoming();
    std::unique_lock<std::mutex> lock = LockWorkingState();
    TakeSetPointsFromDrives("ReturnFromHoming");
}

void RobotMaster::WaitForBrakingToEnd() {
    // The robot thread brakes in its own cycles; it cannot wait for them.
    if (OnRobotThreadOrIdle()) return;
    const auto braking = [this]() { return ipoMain.IsBraking() || ipoDirect.IsBraking(); };
    if (!braking()) return;
    const int maxCycles = static_cast<int>(BrakingWaitMs) / std::max<int32_t>(CycleTimeMS, 1);
    int standing = 0;
    // Counted in cycles; two more once it stands: a drive reports a set-point a cycle after it took it.
    WaitPublishedCycles(
        maxCycles, 2 * BrakingWaitMs + 1000, [this]() { return !resetThreadStop.load(); },
        [&]() {
            standing = braking() ? 0 : standing + 1;
            return standing >= 2;
        });
    if (standing < 2 && !resetThreadStop.load())
        LogSingleton::instance()->add("RobotMaster: Resetting before the arm came to rest");
}

void RobotMaster::EnableMotors(bool on) {
    LogSingleton* log = LogSingleton::instance();
    // A switch-off acts now, and what waited for a reset to switch on or move goes.
    if (!on) DropDeferredOperations(false);
    if (on && DeferBehindPendingReset([this]() { EnableMotors(true); }, false)) return;
    if (on && IsEStopDetected()) {
        log->add("RobotMaster: Can not enable motors, EStop detected");
        log->DisplayAndServerSetMessage("Cannot enable motors, EStop detected!");
        TellRefusal("cannot enable motors, EStop detected");
        return;
    }
    if (on && !WaitForJointPositions()) {
        log->add("RobotMaster: Can not enable motors, joint positions not received");
        log->DisplayAndServerSetMessage("Cannot enable motors, joint positions not received!");
        TellRefusal("cannot enable motors, joint positions not received");
        return;
    }
    if (on) {
        log->add("RobotMaster: Enabling Motors");
        {
            // The held cycles keep the bus going through the enable.
            if (hardware) hardware->BeginEnable();
            CycleSuspension suspension(cycleSuspensions, 20, 1, [this]() { AwaitSuspendedCycle(); });
            if (hardware) hardware->EnableMotors(true);
        }
        SetBrake(true, false);
        ipoMain.RestartCommand();
    } else {
        log->add("RobotMaster: Disabling Motors");
        ResetVelocities();
        SetBrake(false, false);
        // SYNC goes on; no set-point holds an arm that may still move where it was.
        if (hardware) hardware->BeginHeldOperation(false);
        CycleSuspension suspension(cycleSuspensions, 20, 1, [this]() { AwaitSuspendedCycle(); });
        if (hardware) hardware->EnableMotors(false);
    }
}

void RobotMaster::AlignMotors() {
    if (DeferBehindPendingReset([this]() { AlignMotors(); }, true)) return;
    LogSingleton::instance()->DisplayAndServerSetMessage("Aligning Motors");
    CycleSuspension suspension(cycleSuspensions, 50, 50, [this]() { AwaitSuspendedCycle(); });
    if (hardware) hardware->AlignMotors();
}

// After a connect the driver holds the joints where they stand; the set-points are still
// the ones before it (the project's home position). Only the operator's reset takes them
// from the positions, so referencing, which would end the hold, waits for it.
bool RobotMaster::RefuseReferencingUntilReset() {
    if (!hardware || !hardware->HoldsJointsUntilReset()) return false;
    LogSingleton* log = LogSingleton::instance();
    log->add("RobotMaster: Can not reference before the reset, the joints are held where they stand");
    log->DisplayAndServerSetMessage("Cannot reference, reset first!");
    TellRefusal("cannot reference, reset first");
    return true;
}

bool RobotMaster::ArmMoves() const {
    // A running program or move may set off at any cycle: it counts as moving.
    return IsMoving() || setPointsMoved.load() || ipoMain.IsBraking() || ipoDirect.IsBraking() ||
           externalAxesTurning.load();
}

bool RobotMaster::RefuseReferencingWhileMoving() {
    // A referencing under way moves the joints itself; the PLC's sequence waits for the arm to
    // stand before each of its steps.
    if (refSequenceActive.load() || (hardware && hardware->IsReferencing())) return false;
    if (!ArmMoves()) return false;
    LogSingleton* log = LogSingleton::instance();
    log->add("RobotMaster: Can not reference while the arm moves, stop it first");
    log->DisplayAndServerSetMessage("Cannot reference, the arm is moving!");
    TellRefusal("cannot reference, the arm is moving");
    return true;
}

void RobotMaster::ReferenceJoint(int joint) {
    LogSingleton* log = LogSingleton::instance();
    // Acknowledged now and run behind the reset: the joint counts as not referenced meanwhile.
    // Once run, the driver holds it until its module has reported.
    std::shared_ptr<void> held = hardware ? hardware->HoldReferencing(joint) : nullptr;
    if (DeferBehindPendingReset([this, joint, held]() { ReferenceJoint(joint); }, true)) return;
    if (RefuseReferencingWhileMoving()) return;
    log->DisplayAndServerSetMessage("Ref Joint " + std::to_string(joint + 1));
    if (RefuseReferencingUntilReset()) return;
    if (IsBrakeActive()) {
        log->DisplayAndServerSetMessage("Can not reference, brake active!");
        log->addErrorFormat("Can not reference joint %d, brake active", joint + 1);
        TellRefusal("cannot reference, brake active");
        return;
    }
    StopMotionForReferencing();
    // The drives standing enabled keep SYNC and their set-points through the homing's set-up.
    if (hardware) hardware->BeginHeldOperation();
    CycleSuspension suspension(cycleSuspensions, 10, 10, [this]() { AwaitSuspendedCycle(); });
    if (hardware) hardware->ReferenceSingleJoint(joint);
}

void RobotMaster::ReferenceJointAlt(int n) {
    if (!hardware) return;
    if (n >= 0 && n <= 5) {
        if (n < hardware->robotJointCount) ReferenceJoint(n);
    } else if (n >= 6 && n <= 8) {
        ReferenceJoint(hardware->robotJointCount + hardware->toolJointCount + n - 6);
    }
}

void RobotMaster::ReferenceAllJoints() {
    if (DeferBehindPendingReset([this]() { ReferenceAllJoints(); }, true)) return;
    if (!hardware || !hardware->GetMotorEnabled()) {
        // Referencing moves the joints: it needs the motors on.
        LogSingleton::instance()->add("RobotMaster: Can not reference all joints, motors not enabled");
        TellRefusal("cannot reference, motors not enabled");
        return;
    }
    if (RefuseReferencingWhileMoving()) return;
    if (RefuseReferencingUntilReset()) return;
    LogSingleton::instance()->DisplayAndServerSetMessage("Ref All Joints");
    ReferenceJointsReset();
    EnableMotors(true);
    {
        std::unique_lock<std::mutex> lock = LockWorkingState();
        BeginReferenceSequence();
    }
}

uint32_t RobotMaster::ReferenceSequenceRecords() {
    uint32_t pending = Hardware::HardwareProtocol::SequenceRunning;
    if (!hardware) return pending;
    const PLCInterfaceSettings& plc = LogSingleton::instance()->get_plcInterfaceNr();
    for (int step = 0; step < PLCInterfaceSettings::RefSteps; ++step) {
        const int index = ReferenceStepRecord(plc.JointToRef(step));
        // The sequence ends at the first entry that names no joint module.
        if (index < 0 || !hardware->IsAxisModule(index)) break;
        if (index < 31) pending |= 1u << index;
    }
    return pending;
}

void RobotMaster::BeginReferenceSequence() {
    refStep = 0;
    refRetryCount = 0;
    if (hardware) hardware->referencingPending = ReferenceSequenceRecords();
    refSequenceActive = true;
}

std::shared_ptr<void> RobotMaster::AnnounceReferenceAll() {
    const std::string action = GetFunctionButtonRefAll();
    if (!hardware || action == "settozero" || action == "alignmotors") return nullptr;
    Hardware::HardwareProtocol* announced = hardware.get();
    announced->announcedRecords = ReferenceSequenceRecords();
    ++announced->referencingAnnounced;
    return std::shared_ptr<void>(nullptr, [announced](void*) { --announced->referencingAnnounced; });
}

void RobotMaster::EndReferenceSequence() {
    refSequenceActive = false;
    if (hardware) hardware->referencingPending = 0;
}

int RobotMaster::ReferenceStepRecord(int n) const {
    if (!hardware || n < 0) return -1;
    // External axes come after the arm's joints and a bus gripper's module.
    const int64_t index =
        n > 5 ? static_cast<int64_t>(n) + hardware->robotJointCount + hardware->toolJointCount - 6 : n;
    return index < DataTypes::RobotState::maxModules ? static_cast<int>(index) : -1;
}

void RobotMaster::ReferenceJointsReset() {
    if (DeferBehindPendingReset([this]() { ReferenceJointsReset(); }, true)) return;
    if (RefuseReferencingWhileMoving()) return;
    if (RefuseReferencingUntilReset()) return;
    StopMotionForReferencing();
    if (hardware) hardware->BeginHeldOperation();
    CycleSuspension suspension(cycleSuspensions, 10, 10, [this]() { AwaitSuspendedCycle(); });
    if (hardware) hardware->ReferenceReset();
}

// A program or move, running or paused, would go on planning from the joints as
// they were before and send the drives there once it resumes: it ends first.
void RobotMaster::StopMotionForReferencing() {
    if (ipoMain.GetRunState() != IPO::RunStateIdle) ipoMain.Stop(IPO::REFERENCING);
    if (ipoDirect.GetRunState() != IPO::RunStateIdle) ipoDirect.Stop(IPO::REFERENCING, "");
    ResetVelocities();
}

void RobotMaster::ResetAllJointsToZero() {
    LogSingleton* log = LogSingleton::instance();
    if (DeferBehindPendingReset([this]() { ResetAllJointsToZero(); }, true)) return;
    log->DisplayAndServerSetMessage("Set Joints to Zero..");
    // The SYNC and the held set-points go on through the zeroing: a program or
    // move under way brakes to rest along its path first, as for the reset,
    // rather than being held where it was.
    StopMotionForReset();
    WaitForBrakingToEnd();
    StopMotionForReferencing();
    // The motors go off: as with every disable, the brake holds the arm.
    SetBrake(false, false);
    {
        if (hardware) hardware->BeginHeldOperation(false);
        CycleSuspension suspension(cycleSuspensions, 20, 1, [this]() { AwaitSuspendedCycle(); });
        // Not under the working state's lock: the held robot thread keeps the bus going.
        if (hardware) {
            hardware->EnableMotors(false);
            wait(2);
            for (int j = 0; j < 9; ++j) hardware->SetToZeroPos(j);
            hardware->SetPlatformJointsToZeroPos();
            hardware->ResetError();
        }
        std::unique_lock<std::mutex> lock = LockWorkingState();
        for (float& v : workingState.jointSetPoint) v = 0.0f;
        workingState.pose(0, 3) = 0.0f;
        workingState.pose(1, 3) = 0.0f;
        workingState.A = 0.0f;
        for (float& v : workingState.platformSetPoint) v = 0.0f;
        // The model follows the new zero; otherwise the next cycle would read the
        // old set-points back from it and send them.
        if (kinematic) MoveModelTo(workingState.jointSetPoint, "ResetAllJointsToZero");
        jogAccelJoint.Reset();
        jogAccelCart.Reset();
    }
    // A reset right after takes its set-points from the reported positions: return
    // once the drives report the new zero (at most 1 s; the robot thread cannot wait for itself).
    if (!hardware || !hardware->GetConnectionStatus() || OnRobotThreadOrIdle()) return;
    const int joints = std::min(hardware->robotJointCount + hardware->externalJointCount, 9);
    for (int i = 0; i < 100; ++i) {
        const DataTypes::RobotState s = GetRobotState();
        bool zero = true;
        for (int j = 0; j < joints; ++j) zero = zero && std::fabs(s.jointActual[j]) < 0.01f;
        if (zero) return;
        wait(10);
    }
}

void RobotMaster::ToggleMotionMode() {
    LogSingleton* log = LogSingleton::instance();
    switch (motionType.load()) {
        case MotionTypeRobotJoint:
            motionType = MotionTypeRobotCartBase;
            log->add("RobotMaster:  Changing motion mode to ROBOT-CART-BASE");
            break;
        case MotionTypeRobotCartBase:
            motionType = MotionTypeRobotCartTool;
            log->add("RobotMaster:  Changing motion mode to ROBOT-CART-TOOL");
            break;
        case MotionTypeRobotCartTool:
            motionType = MotionTypePlatform;
            log->add("RobotMaster:  Changing motion mode to PLATFORM-CART");
            break;
        case MotionTypePlatform:
            motionType = MotionTypeRobotJoint;
            log->add("RobotMaster:  Changing motion mode to ROBOT-JOINT");
            break;
        default:
            break;
    }
}

void RobotMaster::SetMotionMode(MotionType type) {
    LogSingleton* log = LogSingleton::instance();
    switch (type) {
        // The robot thread brakes a running jog to rest before it jogs in the new type, and
        // starts both ramps from rest there (JogMotion): no ramp is reset under a running jog.
        case MotionTypeRobotJoint:
            motionType = type;
            log->add("RobotMaster:  Changing motion mode to ROBOT-JOINT");
            break;
        case MotionTypeRobotCartBase:
        case MotionTypeRobotCartTool:
            motionType = type;
            log->add(type == MotionTypeRobotCartBase ? "RobotMaster:  Changing motion mode to ROBOT-CART-BASE"
                                                     : "RobotMaster:  Changing motion mode to ROBOT-CART-TOOL");
            break;
        case MotionTypePlatform:
            motionType = type;
            log->add("RobotMaster:  Changing motion mode to PLATFORM");
            break;
        case MotionTypeFSM:
            motionType = type;
            log->add("RobotMaster:  Changing motion mode to FSM");
            break;
        default:
            // Not a motion type: the current one stays.
            break;
    }
}

void RobotMaster::SetZeroTorqueMode(bool on) {
    if (on == zeroTorqueEnabled.load()) return;
    LogSingleton* log = LogSingleton::instance();
    if (!IsZeroTorqueAllowed()) {
        log->add("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
        return;
    }
    log->add(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    if (hardware) {
        for (int j = 0; j < 16; ++j) {
            if (zeroTorqueAllowed[static_cast<std::size_t>(j)])
                hardware->SetJointMode(j, on ? Hardware::JointModeZeroTorque : Hardware::JointModePosition);
        }
    }
    zeroTorqueEnabled = on;
}


// ---------------------------------------------------------------- brake and outputs

void RobotMaster::SetBrake(bool release, bool now) {
    // One read: a remote change may switch the brake off meanwhile.
    const int32_t channel = DOutChannel.load();
    if (!IsValidIONum(channel)) return;
    LogSingleton* log = LogSingleton::instance();
    const bool released = GetOutput(channel);
    if (!release) {
        log->add(released ? "Enabling brake" : "Brake is already enabled");
        brakeReleasePending = false;
        SetManualDOut(channel, false);
    } else if (now) {
        log->add(released ? "Brake is already released" : "Releasing brake");
        SetManualDOut(channel, true);
    } else {
        log->add(released ? "Brake is already released (delayed)" : "Releasing brake (delayed)");
        brakeReleaseRequestTime = MonotonicMicroSec();
        brakeReleasePending = true;
    }
}

void RobotMaster::DOutResetOnError(bool applyBrake) {
    for (int n = 0; n < 64; ++n) {
        const DOutTargetState state = doutOnError[n].load();
        if (state == DOutTargetState::True) SetManualDOut(n, true);
        if (state == DOutTargetState::False) SetManualDOut(n, false);
    }
    if (applyBrake) SetBrake(false, false);
}

void RobotMaster::DOutResetOnReset() {
    for (int n = 0; n < 64; ++n) {
        const DOutTargetState state = doutOnReset[n].load();
        if (state == DOutTargetState::True) SetManualDOut(n, true);
        if (state == DOutTargetState::False) SetManualDOut(n, false);
    }
    SetBrake(false, false);
}

void RobotMaster::IPOError(IPO* /*ipo*/, bool resetOutputs) {
    if (!resetOutputs) return;
    LogSingleton::instance()->add("RobotMaster: Resetting DOuts on error (IPOError)");
    DOutResetOnError(false);
}

void RobotMaster::IPOErrorFunc(void* context, IPO* ipo, bool resetOutputs) {
    if (context != nullptr) static_cast<RobotMaster*>(context)->IPOError(ipo, resetOutputs);
}

void RobotMaster::SetManualDOut(int channel, bool value) {
    if (!IsValidIONum(channel)) return;
    if (OnRobotThreadOrIdle()) {
        // A newer value than anything still waiting in the mailbox.
        pendingDOut[channel] = -1;
        workingState.digitalOutputs[channel] = value;
    } else {
        pendingDOut[channel] = value ? 1 : 0;
    }
}

void RobotMaster::SetGlobalSignal(int index, bool value) {
    if (index < 0 || index >= DataTypes::RobotState::maxSignals) return;
    if (OnRobotThreadOrIdle()) {
        pendingGlobalSignal[index] = -1;
        workingState.globalSignals[index] = value;
    } else {
        pendingGlobalSignal[index] = value ? 1 : 0;
    }
}

void RobotMaster::SetGripperPosition(float value) {
    if (!std::isfinite(value) || !kinematic) return;
    if (ipoMain.GetRunState() != IPO::RunStateIdle || ipoLogic.GetRunState() != IPO::RunStateIdle ||
        ipoDirect.GetRunState() != IPO::RunStateIdle)
        return;
    value = value < 0.0f ? 0.0f : (value > 100.0f ? 100.0f : value);
    if (OnRobotThreadOrIdle()) {
        pendingGripper = -1.0f;
        kinematic->tool.SetTargetValue(value);
        UpdateTool();
    } else {
        pendingGripper = value;
    }
}

void RobotMaster::ApplyMailboxes() {
    for (int n = 0; n < 64; ++n) {
        const int8_t value = pendingDOut[n].exchange(-1);
        if (value >= 0) workingState.digitalOutputs[n] = value == 1;
    }
    for (int n = 0; n < DataTypes::RobotState::maxSignals; ++n) {
        const int8_t value = pendingGlobalSignal[n].exchange(-1);
        if (value >= 0) workingState.globalSignals[n] = value == 1;
    }
    const float gripper = pendingGripper.exchange(-1.0f);
    if (gripper >= 0.0f && kinematic) kinematic->tool.SetTargetValue(gripper);
}

// ---------------------------------------------------------------- jog values

void RobotMaster::SetJogValues(const float values[9]) {
    std::lock_guard<std::mutex> lock(jogMutex);
    for (int i = 0; i < 9; ++i) {
        float v = values[i];
        if (!std::isfinite(v)) v = 0.0f;
        if (v > 100.0f) v = 100.0f;
        if (v < -100.0f) v = -100.0f;
        currentJogValues[i] = v;
    }
    jogHoldCycles = 30;
}

void RobotMaster::GetJogValues(float values[9]) const {
    std::lock_guard<std::mutex> lock(jogMutex);
    for (int i = 0; i < 9; ++i) values[i] = currentJogValues[i];
}

void RobotMaster::CheckJogValues() {
    std::lock_guard<std::mutex> lock(jogMutex);
    if (jogHoldCycles > 0) {
        --jogHoldCycles;
        return;
    }
    for (float& v : currentJogValues) {
        // A value of exactly 0.05 ends at 0 too instead of being held for ever.
        if (v > 0.05f) {
            v -= 0.05f;
        } else if (v < -0.05f) {
            v += 0.05f;
        } else {
            v = 0.0f;
        }
        if (std::fabs(v) < 0.05f) v = 0.0f;
    }
}

void RobotMaster::SetVelocities(float joint7, float joint8, float joint9) {
    if (!hardware || !hardware->GetMotorEnabled() || ipoMain.IsReplayRunning()) return;
    const float requested[3] = {joint7, joint8, joint9};
    std::unique_lock<std::mutex> lock = LockWorkingState();
    for (int k = 0; k < 3; ++k) {
        workingState.jointVelocitySetPoint[6 + k] = ClampExternalVelocity(k, requested[k]);
        workingState.jointVelocityAcceleration[6 + k] = 0.0f;
    }
}

void RobotMaster::GetVelocities(float& joint7, float& joint8, float& joint9) {
    std::unique_lock<std::mutex> lock = LockWorkingState();
    joint7 = workingState.jointVelocitySetPoint[6];
    joint8 = workingState.jointVelocitySetPoint[7];
    joint9 = workingState.jointVelocitySetPoint[8];
}

void RobotMaster::ResetVelocities() {
    {
        std::unique_lock<std::mutex> lock = LockWorkingState();
        for (float& v : workingState.jointVelocitySetPoint) v = 0.0f;
        for (float& a : workingState.jointVelocityAcceleration) a = 0.0f;
    }
    Modbus::ModbusServer::Instance()->ResetExternalJointVelocities();
}

// ---------------------------------------------------------------- project settings

int32_t RobotMaster::GetRobotJointCount() const { return kinematic != nullptr ? kinematic->nrOfJoints : 0; }

void RobotMaster::SetHomePos(const double joints[9]) {
    LogSingleton* log = LogSingleton::instance();
    std::unique_lock<std::mutex> lock = LockWorkingState();
    for (int i = 0; i < 9; ++i) {
        homePosition[i] = joints[i];
        workingState.jointSetPoint[i] = static_cast<float>(joints[i]);
    }
    if (!kinematic) return;
    try {
        kinematic->SetJoints(workingState.jointSetPoint, false);
        kinematic->GetPosition(&workingState);
        workingState.UpdateABC();
        kinematic->KinAdaptorToInternalFormat(workingState.jointSetPoint, &workingState.pose(2, 3));
    } catch (int code) {
        log->addErrorFormat("Error: Could not set joints during SetHomePos, error code %d: %s", code,
                            TranslateKinError(code));
    } catch (const std::exception& e) {
        log->addErrorFormat("Error: Could not set joints during SetHomePos: %s", e.what());
    }
}

void RobotMaster::GetHomePos(double joints[9]) const {
    for (int i = 0; i < 9; ++i) joints[i] = homePosition[i];
}

void RobotMaster::SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max) {
    if (!kinematic) return;
    kinematic->virtualBoxActive = active;
    kinematic->virtualBoxMin = min;
    kinematic->virtualBoxMax = max;
    ShareMotionBounds();
    TellBoundsApplyFromNextMove("Virtual box changed: it applies from the next move");
}

void RobotMaster::SetKinematicLimits(float limits[9][2]) {
    if (!kinematic) return;
    kinematic->SetMinMaxValues(limits);
    ShareMotionBounds();
    TellBoundsApplyFromNextMove("Kinematic limits changed: they apply from the next move");
}

void RobotMaster::TellBoundsApplyFromNextMove(const char* text) {
    // A running path keeps the bounds it was planned with (RunInterpreter): the operator hears so.
    if (!ipoMain.IsReplayRunning() && !ipoDirect.IsReplayRunning()) return;
    LogSingleton* log = LogSingleton::instance();
    log->add(std::string("RobotMaster: ") + text);
    log->DisplayAndServerSetMessage(text);
}

void RobotMaster::ShareMotionBounds() {
    const KinematicBounds bounds = kinematic->GetBounds();
    // The interpreters take them when they plan their next path, the program
    // memory between two completions.
    for (IPO* ipo : {&ipoMain, &ipoLogic, &ipoDirect}) ipo->SetMotionBounds(bounds);
    programMemory.ChangeKinematic([&bounds](RobotKinematic& copy) { copy.SetBounds(bounds); });
}

bool RobotMaster::GetVirtualBox(bool& active, DataTypes::Vector3& min, DataTypes::Vector3& max) const {
    if (!kinematic) return false;
    active = kinematic->virtualBoxActive;
    min = kinematic->virtualBoxMin;
    max = kinematic->virtualBoxMax;
    return true;
}

void RobotMaster::SetProgramDefaultState(int32_t state) { ipoMain.stopOnError = state != 0 ? 1 : 0; }

int32_t RobotMaster::GetProgramDefaultState() const { return ipoMain.stopOnError != 0 ? 1 : 0; }

void RobotMaster::SetExternalAxis(const ExternalAxis& axis) {
    LogSingleton* log = LogSingleton::instance();
    if (axis.index < 0 || axis.index > 2) {
        log->addError("RobotMaster: External axis number out of range");
        return;
    }
    log->addFormat("Adding external axis: %s", axis.ToString());
    std::lock_guard<std::mutex> lock(axesMutex);
    externalAxes[axis.index] = axis;
    externalAxisDefined[axis.index] = true;
}

int RobotMaster::AbsentExternalAxisMoved(const float external[3], bool relative) const {
    const DataTypes::RobotState state = GetRobotState();
    for (int k = 0; k < 3; ++k) {
        if (HasExternalAxis(k)) continue;
        const float from = relative ? 0.0f : state.jointSetPoint[6 + k];
        if (!(std::fabs(external[k] - from) <= 0.001f)) return k;
    }
    return -1;
}

bool RobotMaster::HasExternalAxis(int32_t index) const {
    if (index < 0 || index > 2) return false;
    std::lock_guard<std::mutex> lock(axesMutex);
    return externalAxisDefined[index];
}

ExternalAxis RobotMaster::GetExternalAxis(int32_t index) const {
    if (index < 0 || index > 2) throw std::out_of_range("external axis number out of range");
    std::lock_guard<std::mutex> lock(axesMutex);
    if (!externalAxisDefined[index])
        throw std::invalid_argument("external axis " + std::to_string(index) + " is not defined");
    return externalAxes[index];
}

void RobotMaster::ChangeSettings(const std::function<void()>& change) {
    auto lock = LockWorkingState();
    change();
}

void RobotMaster::SetBrakeSettings(int32_t doutChannel, int32_t delayMs, int32_t dinChannel) {
    ChangeSettings([&]() {
        DOutChannel = IsValidIONum(doutChannel) ? doutChannel : -1;
        if (delayMs >= 0) DelayMS = delayMs;
        DInChannel = IsValidIONum(dinChannel) ? dinChannel : -1;
    });
}

void RobotMaster::RemoveExternalAxis(int32_t index) {
    if (index < 0 || index > 2) throw std::out_of_range("external axis number out of range");
    LogSingleton::instance()->addFormat("Removing external axis %d", index);
    std::lock_guard<std::mutex> lock(axesMutex);
    externalAxisDefined[index] = false;
}

void RobotMaster::ClearExternalAxes() {
    LogSingleton::instance()->add("Clearing external axes");
    std::lock_guard<std::mutex> lock(axesMutex);
    for (bool& defined : externalAxisDefined) defined = false;
}

void RobotMaster::SetDOutOnReset(int32_t channel, DOutTargetState state) {
    if (IsValidIONum(channel)) doutOnReset[channel] = state;
}

void RobotMaster::SetDOutOnError(int32_t channel, DOutTargetState state) {
    if (IsValidIONum(channel)) doutOnError[channel] = state;
}

DOutTargetState RobotMaster::GetDOutOnReset(int32_t channel) const {
    return IsValidIONum(channel) ? doutOnReset[channel].load() : DOutTargetState::NoChange;
}

DOutTargetState RobotMaster::GetDOutOnError(int32_t channel) const {
    return IsValidIONum(channel) ? doutOnError[channel].load() : DOutTargetState::NoChange;
}

void RobotMaster::AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) {
    std::lock_guard<std::mutex> lock(plcMutex);
    if (plcTriggerCount >= MaxPLCTriggers) {
        LogSingleton::instance()->addFormat("Can not add more than %d PLC triggers", static_cast<int>(MaxPLCTriggers));
        return;
    }
    if (plcTriggerCount < plcTriggers.size()) {
        plcTriggers[plcTriggerCount] = trigger;
    } else {
        plcTriggers.push_back(trigger);
    }
    ++plcTriggerCount;
}

void RobotMaster::ClearPLCTriggers() {
    std::lock_guard<std::mutex> lock(plcMutex);
    plcTriggerCount = 0;
}

std::vector<PLCTrigger::PLCInterfaceTrigger> RobotMaster::GetPLCTriggers() const {
    std::lock_guard<std::mutex> lock(plcMutex);
    return std::vector<PLCTrigger::PLCInterfaceTrigger>(plcTriggers.begin(), plcTriggers.begin() + plcTriggerCount);
}

bool RobotMaster::GetDIOModuleIDs(uint8_t& id1, uint8_t& id2, uint8_t& id3) const {
    if (!hardware) return false;
    hardware->GetDIOModuleIDs(id1, id2, id3);
    return true;
}

std::string RobotMaster::GetProgramFile() const { return ipoMain.GetProgramFile(); }

std::string RobotMaster::GetLogicProgramFile() const { return ipoLogic.GetProgramFile(); }

int32_t RobotMaster::GetReplayMode() const { return ipoMain.replayMode; }
