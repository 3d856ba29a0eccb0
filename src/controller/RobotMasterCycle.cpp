// The robot thread: one cycle per CycleTimeMS, the timing of both timing
// modes, the cycle statistics and the publishing of the robot state.

#include "controller/RobotMaster.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <pthread.h>
#include <sys/mman.h>

#include "common/LogSingleton.h"
#include "controller/CycleGrid.h"
#include "controller/Shutdown.h"
#include "datatypes/JerkLimitedRamp.h"
#include "hardware/BoardSupport.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"

namespace {

// Monotonic microseconds from the same clock CycleWait uses; RunCycle compares it with
// brakeReleaseRequestTime.
uint64_t NowUs() { return CycleWait::MonotonicUs(); }

// CPU time this thread has used, in microseconds; it is read only when a cycle observer is set.
uint64_t ThreadCpuUs() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return RobotMaster::ToMicroSec(now);
}

// Error texts under which the drives count as running: only then may the brake be released, and
// only then is enabled time counted in the statistics.
bool IsRunningErrorText(const std::string& text) {
    return text == "NoError" || text == "operation_enabled" || text == "Homing";
}

// Error texts that are not a fault of the drives.
bool IsHarmlessErrorText(const std::string& text) {
    // Any text outside this list makes HandleErrorStateChange reset the outputs and end
    // referencing.
    return text == "NoError" || text == "_MNE" || text == "operation_enabled" || text == "Homing" ||
           text == "switched_on" || text == "n/a";
}

}  // namespace

// Time stamps and joint statistics that live as long as the robot thread.
struct RobotMaster::CycleClock {
    // ThreadRobotLoop replaces this with cycleNow, and every timestamp in the struct comes from
    // it.
    CycleWait::NowFunction now = CycleWait::MonotonicUs;
    // Start of the previous cycle, used for the cycle time that StoreCycleTime records.
    uint64_t lastCycleStart = 0;
    // The moment the last wait ended; busy time is measured from here to the next wait.
    uint64_t lastWaitEnd = 0;
    // Start of the current window of 50 cycles in UpdateStatistics.
    uint64_t lastStatisticsTime = 0;
    uint64_t lastWaitEndCpu = 0;  // kept only for the cycle observer
    CycleWait wait;
    CycleGrid grid;
    RepeatedEventLog lateCycles;
    RepeatedEventLog lostCycles;
    // Counts cycles up to 50, after which UpdateStatistics evaluates the window and resets it.
    int statisticsCounter = 0;
    // Per joint, the set-point at the last statistics pass, used for the movement sum.
    float lastJoint[9] = {};
    // Per joint, the turning point the next reversal is measured from; rising records whether the
    // joint last moved up. Both serve to count direction changes.
    float referenceJoint[9] = {};
    bool rising[9] = {};

    // Sets every timestamp to now and restarts the grid there. The time before, whether start-up
    // or the gate, therefore counts neither as a cycle, nor as busy time, nor as lost slots.
    // onWholePeriods is true in timing mode 1.
    void Restart(uint64_t periodUs, bool onWholePeriods) {
        const uint64_t t = now();
        lastCycleStart = t;
        lastWaitEnd = t;
        lastStatisticsTime = t;
        statisticsCounter = 0;
        grid.Start(t, periodUs, onWholePeriods);
    }
};

// Puts the calling thread under SCHED_FIFO at the given priority, then locks all present and
// future pages in memory. pthread_setschedparam returns its error number instead of setting errno,
// so that number goes to strerror, while mlockall sets errno. Returns an empty string on full
// success; when only the lock fails, the priority stays set and the message says so.
std::string RobotMaster::RequestRealtimeScheduling(int32_t priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (refused != 0) return std::string("SCHED_FIFO priority refused: ") + std::strerror(refused);
    // A page fault in the cycle would cost what the priority won.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return std::string("priority set, but memory not locked: ") + std::strerror(errno);
    return std::string();
}

// Does nothing when the priority is 0 or less or when no request function is set. The request runs
// on the robot thread because ThreadRobotLoop calls this, and the outcome is logged in both cases.
void RobotMaster::ApplyRealtimePriority() {
    if (RealtimePriority <= 0 || !realtimeRequest) return;
    const std::string refused = realtimeRequest(RealtimePriority);
    if (refused.empty()) {
        LogSingleton::instance()->addFormat("RobotMaster: robot thread at real-time priority %d, memory locked",
                                            RealtimePriority);
    } else {
        LogSingleton::instance()->addErrorFormat("RobotMaster: real-time priority %d for the robot thread: %s",
                                                 RealtimePriority, refused.c_str());
    }
}

// Runs until stopLoop is set. Each pass checks the operation mode, waits where the timing mode
// places the wait, runs one cycle under workingMutex, then updates the statistics and copies
// workingState to publishedState. Timing mode 1 waits at the top of the pass. Mode 2 waits inside
// RunCycle, or after it when the cycle did not get that far.
void RobotMaster::ThreadRobotLoop() {
    LogSingleton* log = LogSingleton::instance();
    int policy = 0;
    sched_param param{};
    // Logged before ApplyRealtimePriority, so it shows the priority the thread started with.
    pthread_getschedparam(pthread_self(), &policy, &param);
    log->addFormat("RobotMainLoop is executing at priority %d", param.sched_priority);

    ApplyRealtimePriority();

    CycleClock clock;
    clock.now = cycleNow;
    clock.wait = CycleWait(SpinMarginUs, PreciseTiming, cycleNow, cycleSleeper);
    clock.lateCycles = RepeatedEventLog(std::chrono::seconds(5), lateCycleLogNow);
    clock.lostCycles = RepeatedEventLog(std::chrono::seconds(5), lateCycleLogNow);
    // Example: CycleTimeMS 4 gives a period of 4000 µs.
    const uint64_t periodUs = static_cast<uint64_t>(CycleTimeMS) * 1000u;
    clock.Restart(periodUs, TimingMode == 1);
    bool gated = false;

    while (true) {
        // Checked at the top of each pass, so the thread ends at most one cycle and one wait after
        // the flag is set.
        if (stopLoop) {
            LogSingleton::instance()->ConsoleText("RobotMainLoop stopped\n");
            std::fflush(stdout);
            return;
        }

        // No cycle runs in serious-fail or CAN-bridge mode; in serious fail the bus stays disconnected.
        const operationMode mode = log->get_opMode();
        if (mode != opModeNormal) {
            if (mode == opModeSeriousFail && hardware && hardware->GetConnectionStatus()) hardware->Disconnect();
            // Polls the mode instead of cycling; gated makes the next normal pass restart the
            // clock.
            wait(50);
            gated = true;
            continue;
        }
        if (gated) {
            // Time spent in the gate is neither a cycle nor work.
            clock.Restart(periodUs, TimingMode == 1);
            gated = false;
        }

        if (TimingMode == 1) {
            // In mode 1 the cycle time runs from one end of work to the next and is taken before
            // the wait; busy is the work done since the last wake-up.
            uint64_t now = clock.now();
            StoreCycleTime(static_cast<int64_t>(now - clock.lastCycleStart));
            clock.lastCycleStart = now;
            const uint64_t busy = now - clock.lastWaitEnd;
            const uint64_t busyCpu = cycleObserver ? ThreadCpuUs() - clock.lastWaitEndCpu : 0;
            busyTimeSum += static_cast<float>(busy);
            // The next whole period that no cycle has served: a cycle late within its
            // period still runs in its slot, and the SYNC it sends is not lost.
            now = clock.wait.Until(clock.grid.Target());
            PlaceCycle(clock, now);
            clock.lastWaitEnd = now;
            if (cycleObserver) {
                clock.lastWaitEndCpu = ThreadCpuUs();
                cycleObserver(now, busy, busyCpu);
            }
        }

        // RunCycle sets this once it has done the mode-2 wait, so the wait after the block does
        // not happen twice.
        bool waited = false;
        {
            // Mailboxes are applied under the same lock as the cycle, so a change from another
            // thread lands between cycles and never in the middle of one.
            std::unique_lock<std::mutex> lock(workingMutex);
            ApplyMailboxes();
            if (!IsCycleSuspended()) {
                // An exception ends only this cycle: it is logged, and the loop goes on with the
                // next pass.
                try {
                    RunCycle(clock, lock, waited);
                } catch (const std::exception& e) {
                    log->addErrorFormat("ROBOTMASTER LOOP EXCEPTION: %s", e.what());
                    LogSingleton::instance()->ConsoleText(std::string("Error in Main Loop: ") + e.what() + "\n");
                } catch (int code) {
                    // A kinematic error code that no motion step caught.
                    log->addErrorFormat("ROBOTMASTER LOOP EXCEPTION: %s", TranslateKinError(code));
                    LogSingleton::instance()->ConsoleText("Error in Main Loop: " + TranslateKinError(code) + "\n");
                } catch (...) {
                    log->addError("ROBOTMASTER LOOP EXCEPTION: unknown exception");
                    LogSingleton::instance()->ConsoleText("Error in Main Loop: unknown exception\n");
                }
                // RunCycle releases the lock around its mode-2 wait; if it left by an exception
                // while unlocked, the lock is taken back here so every path leaves the block in
                // the same state.
                if (!lock.owns_lock()) lock.lock();
            } else if (hardware) {
                // An operation (a reset) holds the cycle: the bus goes on all the same.
                hardware->HoldCycle();
            }
        }
        // A suspended or failed cycle keeps its period too, so the thread never spins.
        if (TimingMode == 2 && !waited) WaitEndOfCycle(clock);

        // Statistics and publishing run under workingMutex again, after any mode-2 wait.
        std::lock_guard<std::mutex> lock(workingMutex);
        UpdateStatistics(clock);
        // The order here is workingMutex first, then publishedMutex.
        std::lock_guard<std::mutex> publish(publishedMutex);
        bool moved = false;
        // The previous published set-points are compared with the new ones before they are
        // overwritten, so setPointsMoved tells whether this cycle changed any of the nine.
        for (int i = 0; i < 9; ++i) moved = moved || publishedState.jointSetPoint[i] != workingState.jointSetPoint[i];
        setPointsMoved = moved;
        publishedState = workingState;
        // Counted after the copy, still under publishedMutex.
        ++publishedCycles;
    }
}

// One cycle in a fixed order: the SYNC goes out, then come the operation mode, referencing and
// brake, error handling, the motion source, the logic program and the tool. After them come the
// outputs to the bus, the inputs and PLC, and the read-back; in mode 2 the wait follows, and the
// joint set-points go to the drives last. WritePLCOutputs runs before WriteOutputsToBus, so a PLC
// status set here goes out in the same cycle.
void RobotMaster::RunCycle(CycleClock& clock, std::unique_lock<std::mutex>& lock, bool& waited) {
    LogSingleton* log = LogSingleton::instance();

    if (hardware) hardware->SendSync();
    // The override is sampled once, so every step of this cycle uses the same value.
    workingState.override = override.load();
    // Cleared every cycle; SelectMotionSource sets 99 for a hardware error and 98 for an active
    // brake.
    workingState.kinematicState = 0;

    const int32_t operationModeUsed = UpdateOperationMode();

    // The reference sequence advances only while the brake is not active.
    if (refSequenceActive && !IsBrakeActive()) StepPLCReferencing();
    // referencingStepUnderWay keeps a second ReturnFromHoming from starting while one is still
    // running beside the cycle; the task clears the flag when it ends.
    if (hardware && !referencingStepUnderWay.load() && hardware->HomedDrivesWaiting()) {
        referencingStepUnderWay = true;
        RunBesideCycle([this]() {
            ReturnFromHoming();
            referencingStepUnderWay = false;
        });
    }

    // Calls SetBrake(true, true) once more than DelayMS has passed since the request and the
    // drives report a running state; with DelayMS 500 that is after 500000 µs. While the drives
    // report anything else, the release stays pending.
    if (brakeReleasePending && NowUs() - brakeReleaseRequestTime.load() > static_cast<uint64_t>(DelayMS) * 1000u &&
        IsRunningErrorText(workingState.errorText)) {
        SetBrake(true, true);
        brakeReleasePending = false;
    }

    HandleErrorStateChange();

    if (fsmActive) stateMachine.ProcessFSM(workingState);

    // A start held until every device reports sets off in this cycle once they do.
    CheckDevicesReporting();
    ServeHeldStarts();
    SelectMotionSource(operationModeUsed);
    RunLogicProgram();
    UpdateTool();

    const PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
    if (plc.Active) WritePLCOutputs();

    // A tool on the digital protocol (either spelling shown) is driven by two outputs. The enable
    // output is switched on, and the open/close output follows whether the tool value is above 50.
    // Both channels must lie in 0..63.
    if (kinematic) {
        const Tool& tool = kinematic->tool;
        if ((tool.protocol == "digital" || tool.protocol == "Digital") && IsValidIONum(tool.channelEnable) &&
            IsValidIONum(tool.channelOpenClose)) {
            SetManualDOut(tool.channelEnable, true);
            SetManualDOut(tool.channelOpenClose, workingState.toolValue[0] > 50.0f);
        }
    }

    WriteOutputsToBus();
    ReadInputsAndEStop();
    if (plc.Active) ServePLCInputs();
    ScanPLCTriggers();
    // ReadBack comes after the outputs and inputs and before the joints are sent, so the state
    // carries this cycle's drive status.
    ReadBack();

    // In mode 2 the lock is released during the wait so other threads can take workingMutex, and
    // the joints are sent right after the deadline.
    if (TimingMode == 2) {
        lock.unlock();
        WaitEndOfCycle(clock);
        lock.lock();
        waited = true;
        // An operation of another thread may have suspended the cycle meanwhile.
        if (IsCycleSuspended()) return;
    }
    SendAndReadJoints();
}

// Derives the operation mode from two inputs, or returns not limited when operation modes are off.
// With neither input configured (both negative) the robot runs velocity limited. Otherwise a high
// auto input gives not limited, failing that a high manual-enable input gives velocity limited,
// and failing both the result is no motion. Example: auto on DIn 5 low and manual enable on DIn 6
// high gives velocity limited.
int32_t RobotMaster::UpdateOperationMode() {
    if (!operationModesEnabled) return OperationModeNotLimited;
    LogSingleton* log = LogSingleton::instance();
    const bool* inputs = workingState.digitalInputs;
    int32_t mode;
    if (DInOpModeAuto < 0 && DInEnableMotionInManualMode < 0) {
        mode = OperationModeVelocityLimited;
    } else if (IsValidIONum(DInOpModeAuto) && inputs[DInOpModeAuto]) {
        mode = OperationModeNotLimited;
    } else if (IsValidIONum(DInEnableMotionInManualMode) && inputs[DInEnableMotionInManualMode]) {
        mode = OperationModeVelocityLimited;
    } else {
        mode = OperationModeNoMotion;
    }
    // On a change, both interpolators get the manual velocity limit or have it lifted; no motion
    // leaves their limits as they were.
    if (mode != currentOperationMode.load()) {
        if (mode == OperationModeVelocityLimited) {
            log->addFormat("Operation mode changed to velocity limited (%.1f mm/s)", ManualMaxVelMMPerSec);
            ipoMain.SetVelocityLimit(ManualMaxVelMMPerSec);
            ipoDirect.SetVelocityLimit(ManualMaxVelMMPerSec);
        } else if (mode == OperationModeNoMotion) {
            log->add("Operation mode changed to no motion");
        } else {
            log->add("Operation mode changed to not limited");
            ipoMain.VelocityLimitDisable();
            ipoDirect.VelocityLimitDisable();
        }
        // Published after its log line and limits, so whoever sees the new mode sees them too.
        currentOperationMode = mode;
        // A change of mode during referencing resets the robot, and with it the reference
        // sequence.
        if (refSequenceActive || (hardware && hardware->IsReferencing())) {
            log->add("Resetting since operation mode changed while referencing is in progress");
            Reset();
        }
    }
    return mode;
}

// Acts only when the error text has changed or referencing has just ended. Any text outside the
// harmless list resets the outputs and ends the reference sequence, except _MNE_LAG while
// referencing. The text is recorded afterwards, so the same text does not act again in the next
// cycle.
void RobotMaster::HandleErrorStateChange() {
    const bool referencing = refSequenceActive || (hardware && hardware->IsReferencing());
    const std::string text = workingState.errorText;
    if (text == workingState.previousErrorText && !(wasReferencing && !referencing)) return;
    if (!(referencing && text == "_MNE_LAG") && !IsHarmlessErrorText(text)) {
        DOutResetOnError(true);
        EndReferenceSequence();
        LogSingleton::instance()->addFormat("RobotMaster: Resetting DOuts on error (main loop), error state: %s",
                                            text);
    }
    wasReferencing = referencing;
    workingState.previousErrorText = text;
}

// Measures how long the set-points have stood exactly still, then picks the one source that moves
// the arm this cycle; the first match wins. The order is: a hardware error outside debug mode, the
// brake, the no-motion mode, a pending reset, braking of either interpolator, a paused program,
// the running program, a running move, and last jogging.
void RobotMaster::SelectMotionSource(int32_t operationModeUsed) {
    externalVelocityHeld = false;
    ++motionCycles;
    // The first cycle never counts as standing, because there is no earlier set-point to compare
    // with.
    bool still = motionCycles > 1;
    for (int i = 0; i < 9; ++i) {
        still = still && workingState.jointSetPoint[i] == standingSetPoint[i];
        standingSetPoint[i] = workingState.jointSetPoint[i];
    }
    // Example: CycleTimeMS 4 and three cycles with unchanged set-points give 12000 µs; any change
    // starts again from 0.
    standingUs = still ? standingUs + static_cast<int64_t>(CycleTimeMS) * 1000 : 0;
    ipoMain.SetStandingUs(standingUs);
    ipoDirect.SetStandingUs(standingUs);
    float jog[9];
    GetJogValues(jog);
    const std::string errorText = workingState.errorText;

    if (!DebugMode && errorText != "NoError" && errorText != "operation_enabled") {
        const std::string reason = "Hardware error " + errorText;
        if (ipoMain.IsReplayRunning()) ErrorStateProgram(IPO::ERROR, true, reason);
        if (ipoDirect.IsReplayRunning()) {
            ipoDirect.Stop(IPO::ERROR, reason);
            ipoDirect.DeleteAll();
        }
        // 99 marks a hardware error in the state, and 98 below marks the active brake.
        workingState.kinematicState = 99;
        ResetVelocities();
        // A hardware error cuts at once: no braking goes on through it.
        ipoMain.CancelBraking();
        ipoDirect.CancelBraking();
    } else if (IsBrakeActive()) {
        if (ipoMain.IsReplayRunning()) ErrorStateProgram(IPO::ERROR, false, "Brake active");
        if (ipoDirect.IsReplayRunning()) {
            ipoDirect.Stop(IPO::ERROR, "Brake active");
            ipoDirect.DeleteAll();
        }
        workingState.kinematicState = 98;
        ResetVelocities();
        ipoMain.CancelBraking();
        ipoDirect.CancelBraking();
    } else if (operationModeUsed == OperationModeNoMotion) {
        // The manual enable let go: nothing sets off, and what moves brakes as for a pause and holds
        // where it stands (the drives stay enabled); a program or move goes on from rest once the enable
        // is back. A held jog key counts as let go: jogging starts again only after a release.
        externalVelocityHeld = true;
        bool interpreter = false;
        // Each interpolator that is braking or running takes a hold step instead of following its
        // path.
        for (IPO* ipo : {&ipoMain, &ipoDirect}) {
            if (!ipo->IsBraking() && !ipo->IsReplayRunning()) continue;
            RunInterpreter(*ipo, true);
            interpreter = true;
        }
        // With nothing to hold, jogging is called with the no-motion mode, and a requested jog is
        // flagged as refused.
        if (!interpreter && ipoMain.GetRunState() != IPO::RunStatePaused) {
            if (IsJogRequested(jog)) jogRefused = true;
            JogMotion(operationModeUsed);
        }
    } else if (resetPending.load() && !ipoMain.IsBraking() && !ipoDirect.IsBraking()) {
        // The reset takes the set-points from where the arm stands: nothing sets off before it has.
    } else if (ipoMain.IsBraking() && !ipoMain.IsReplayRunning()) {
        // An operator's stop or pause brakes along the path: nothing else moves the arm until it stands.
        RunInterpreter(ipoMain);
    } else if (ipoDirect.IsBraking() && !ipoDirect.IsReplayRunning()) {
        RunInterpreter(ipoDirect);
    } else if (ipoMain.GetRunState() == IPO::RunStatePaused) {
        // While the program is paused, a move loaded in ipoDirect is dropped.
        if (ipoDirect.IsProgramLoaded()) ipoDirect.DeleteAll();
        RefuseJog(jog, "Cannot jog while program is paused");
    } else if (ipoMain.IsReplayRunning()) {
        if (ipoDirect.IsProgramLoaded()) ipoDirect.DeleteAll();
        RefuseJog(jog, "Cannot jog while program is running");
        RunInterpreter(ipoMain);
    } else if (ipoDirect.IsReplayRunning()) {
        RefuseJog(jog, "Cannot jog while moving to position");
        RunInterpreter(ipoDirect);
    } else {
        jogMessageShown = false;
        JogMotion(operationModeUsed);
    }
}

namespace {

// Compares all nine joint-limit pairs and the virtual box exactly, as floats; any difference
// counts as changed bounds.
bool SameBounds(const KinematicBounds& a, const KinematicBounds& b) {
    for (int i = 0; i < 9; ++i)
        if (a.jointLimits[i][0] != b.jointLimits[i][0] || a.jointLimits[i][1] != b.jointLimits[i][1]) return false;
    return a.virtualBoxActive == b.virtualBoxActive && a.virtualBoxMin.x == b.virtualBoxMin.x &&
           a.virtualBoxMin.y == b.virtualBoxMin.y && a.virtualBoxMin.z == b.virtualBoxMin.z &&
           a.virtualBoxMax.x == b.virtualBoxMax.x && a.virtualBoxMax.y == b.virtualBoxMax.y &&
           a.virtualBoxMax.z == b.virtualBoxMax.z;
}

}  // namespace

// Advances an interpolator one cycle, or holds it in place when hold is true, and applies the
// resulting set-points to the kinematic. toolValue[0] is set to -1 first, so only a step that
// writes 0 or more changes the tool target. A kinematic error thrown as int, or any standard
// exception, stops the interpolator with ERROR and resets the velocities.
void RobotMaster::RunInterpreter(IPO& ipo, bool hold) {
    workingState.toolValue[0] = -1.0f;
    try {
        bool cartesian = false;
        if (hold) {
            ipo.HoldStep(CycleTimeMS, &workingState);
        } else {
            // The return value tells whether the step produced a Cartesian pose, which decides
            // between SetPosition and SetJoints below.
            cartesian = ipo.GetNextPosition(CycleTimeMS, override.load(), &workingState);
        }
        const RobotKinematic* planned = ipo.GetKinematic();
        if (kinematic && planned && !SameBounds(planned->GetBounds(), kinematic->GetBounds())) {
            // A client changed the box or the limits while this path runs: its set-points are
            // checked against the bounds it was planned with, on a copy, so the change applies
            // from the next path on instead of cutting this one off at the new limit.
            if (!plannedBoundsKinematic) plannedBoundsKinematic.reset(kinematic->clone());
            plannedBoundsKinematic->clone(kinematic.get());
            plannedBoundsKinematic->SetBounds(planned->GetBounds());
            if (cartesian) {
                plannedBoundsKinematic->SetPosition(workingState.pose, workingState.jointSetPoint);
            } else {
                plannedBoundsKinematic->SetJoints(workingState.jointSetPoint, true);
            }
            float joints[9];
            plannedBoundsKinematic->GetJoints(joints);
            // The joints found on the copy go to the live kinematic with false as the second
            // argument, unlike the direct path below.
            kinematic->SetJoints(joints, false);
            if (workingState.toolValue[0] >= 0.0f) kinematic->tool.SetTargetValue(workingState.toolValue[0]);
        } else if (kinematic) {
            if (cartesian) {
                kinematic->SetPosition(workingState.pose, workingState.jointSetPoint);
            } else {
                kinematic->SetJoints(workingState.jointSetPoint, true);
            }
            if (workingState.toolValue[0] >= 0.0f) kinematic->tool.SetTargetValue(workingState.toolValue[0]);
        }
        workingState.kinematicState = 0;
    } catch (int code) {
        ResetVelocities();
        ipo.Stop(IPO::ERROR, "Kinematic error: " + TranslateKinError(code));
    } catch (const std::exception& e) {
        LogSingleton::instance()->addErrorFormat("Error during IPO motion: %s", e.what());
        ResetVelocities();
        ipo.Stop(IPO::ERROR, std::string("Kinematic error: ") + e.what());
    }
}

// The logic program runs on its own copy of the state, so only its digital outputs and global
// signals reach workingState; its set-points do not.
void RobotMaster::RunLogicProgram() {
    if (!ipoLogic.IsReplayRunning()) return;
    logicState = workingState;
    ipoLogic.GetNextPosition(CycleTimeMS, override.load(), &logicState);
    for (int i = 0; i < DataTypes::RobotState::maxIOs; ++i)
        workingState.digitalOutputs[i] = logicState.digitalOutputs[i];
    for (int i = 0; i < DataTypes::RobotState::maxSignals; ++i)
        workingState.globalSignals[i] = logicState.globalSignals[i];
}

// Updates the tool, then copies its joint value and its hardware position into the state.
void RobotMaster::UpdateTool() {
    if (!kinematic) return;
    Tool& tool = kinematic->tool;
    tool.Update();
    workingState.toolValue[0] = tool.GetJoint();
    workingState.toolHWValue[0] = tool.GetHWPosition();
}

void RobotMaster::WriteOutputsToBus() {
    if (!hardware) return;
    const bool* outputs = workingState.digitalOutputs;
    for (int n = 0; n < DataTypes::RobotState::maxIOs; ++n) {
        // 0..9 on the first module record, 10..19 on the fourth (bits 0..9 of each),
        // 20..49 on the three DIO modules (bits 0..9 of each); 50..63 stay here.
        const bool rail = n >= 20;
        // Examples: n 5 gives module 0 bit 5; n 12 gives module 3 bit 2; n 25 gives rail module 0
        // bit 5; n 49 gives rail module 2 bit 9; n 55 is written nowhere.
        const int module = n < 10 ? 0 : (n < 20 ? 3 : n / 10 - 2);
        const int bit = n % 10;
        bool reaches = false;
        if (n < 20) {
            hardware->SetIO(module, bit, outputs[n]);
            reaches = hardware->ReachesIO(module, bit);
        } else if (n < 50) {
            hardware->SetRailIO(module, bit, outputs[n]);
            reaches = hardware->ReachesRailIO(module, bit);
        }
        // An output that is set but reaches nothing, which includes every channel from 50 up, is
        // reported once per channel; the flag is never cleared here.
        if (outputs[n] && !reaches && !unreachableOutputReported[static_cast<std::size_t>(n)]) {
            unreachableOutputReported[static_cast<std::size_t>(n)] = true;
            LogSingleton::instance()->addErrorFormat(
                "RobotMaster: Output DOut%d is set but reaches no %s of this robot", n + 1,
                rail ? "I/O module" : "joint module");
        }
    }
}

// Copies the input rail into the state, then watches the configured E-stop input for changes only.
// A change to low logs the E-stop, shows it on the display and to the clients, and resets the
// outputs; a change back to high is only recorded. Example: the levels high, high, low, low
// produce a single report.
void RobotMaster::ReadInputsAndEStop() {
    if (hardware) hardware->GetDigitalIORail(workingState.digitalInputs);
    const int32_t channel = DInChannel.load();
    if (!IsValidIONum(channel)) return;
    const bool level = workingState.digitalInputs[channel];
    if (level == lastEStopLevel.load()) return;
    lastEStopLevel = level;
    if (!level) {
        LogSingleton* log = LogSingleton::instance();
        log->add("RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!");
        log->DisplayAndServerSetMessage("EStop detected! Resetting outputs and applying brake!");
        DOutResetOnError(true);
    }
}

// Refreshes the state from the kinematic and the drives. When an E-stop is detected but the drive
// text lacks "ESTOP", it is added: "NoError" becomes "ESTOP", and any other text X becomes
// "X_ESTOP".
void RobotMaster::ReadBack() {
    if (kinematic) kinematic->GetJoints(workingState.jointSetPoint);
    if (hardware) {
        std::string text = hardware->GetErrorShort();
        if (IsEStopDetected() && text.find("ESTOP") == std::string::npos)
            text = text == "NoError" ? "ESTOP" : text + "_ESTOP";
        workingState.errorText = text;
        workingState.supply = static_cast<int>(hardware->GetSupplyVoltage());
        workingState.currentAll = hardware->GetTotalCurrent();
        workingState.eStop = hardware->GetEStop();
        hardware->GetErrorHexCode(workingState.jointErrorCodes);
        hardware->GetCurrentValues(workingState.jointCurrents);
        hardware->GetReferenceStatus(workingState.jointsReferenced, &workingState.referenceStatus);
    }
    const DataTypes::Vector3 position = workingState.pose.GetTranslation();
    // Distance moved since the last call, per cycle, scaled to per second: 0.4 in 4 ms gives 100
    // per second. The pose used is the one SendAndReadJoints computed in the previous cycle.
    tcpSpeed = (position - lastTcpPosition).Magnitude() * 1000.0f / static_cast<float>(CycleTimeMS);
    workingState.cartSpeed = tcpSpeed;
    lastTcpPosition = position;
}

// Ends a mode-2 cycle: adds the busy time, waits for the next grid slot, places the cycle on the
// grid, and records the cycle time from one wake-up to the next. A cycle counts as late above 120
// % of CycleTimeMS, so with 4 ms anything above 4800 µs.
void RobotMaster::WaitEndOfCycle(CycleClock& clock) {
    uint64_t now = clock.now();
    const uint64_t busy = now - clock.lastWaitEnd;
    const uint64_t busyCpu = cycleObserver ? ThreadCpuUs() - clock.lastWaitEndCpu : 0;
    busyTimeSum += static_cast<float>(busy);
    // The deadlines lie on a fixed grid: a late wake-up shortens the next cycle
    // instead of pushing every later one.
    now = clock.wait.Until(clock.grid.Target());
    PlaceCycle(clock, now);
    const uint64_t previous = clock.lastCycleStart;
    clock.lastWaitEnd = now;
    clock.lastCycleStart = now;
    const int64_t cycleTime = static_cast<int64_t>(now - previous);
    // The first late cycle of a run in full, then a count with the longest every few seconds while they go on.
    const bool late = cycleTime > static_cast<int64_t>(CycleTimeMS) * 1200;
    // Note records a late cycle, and Poll lets a pending summary out while no cycle is late; the
    // decision says whether to log the event, a summary or nothing.
    const RepeatedEventLog::Decision report =
        late ? clock.lateCycles.Note(static_cast<double>(cycleTime)) : clock.lateCycles.Poll();
    if (report.action == RepeatedEventLog::Action::LogEvent) {
        LogSingleton::instance()->addFormat("RobotMaster::Loop - CycleTime exceeded: %d us",
                                            static_cast<int>(cycleTime));
    } else if (report.action == RepeatedEventLog::Action::LogSummary) {
        LogSingleton::instance()->addFormat("RobotMaster::Loop - CycleTime exceeded %llu more times, longest: %d us",
                                            static_cast<unsigned long long>(report.count),
                                            static_cast<int>(report.worst));
    }
    StoreCycleTime(cycleTime);
    if (cycleObserver) {
        clock.lastWaitEndCpu = ThreadCpuUs();
        cycleObserver(now, busy, busyCpu);
    }
}

void RobotMaster::PlaceCycle(CycleClock& clock, uint64_t startUs) {
    // Read before Place, which moves the target on; startUs minus slot is how late the cycle
    // began.
    const uint64_t slot = clock.grid.Target();
    // Place returns how many slots were passed over without a cycle, and the total since start is
    // published in lostCycles.
    const uint64_t lost = clock.grid.Place(startUs);
    lostCycles = clock.grid.LostTotal();
    // Every lost slot is a set-point the path did not get: log the first in full, then count.
    const RepeatedEventLog::Decision report =
        lost > 0 ? clock.lostCycles.Note(static_cast<double>(lost)) : clock.lostCycles.Poll();
    if (report.action == RepeatedEventLog::Action::LogEvent) {
        LogSingleton::instance()->addFormat("RobotMaster::Loop - %llu cycles lost, the cycle started %d us after its slot",
                                            static_cast<unsigned long long>(lost),
                                            static_cast<int>(startUs - slot));
    } else if (report.action == RepeatedEventLog::Action::LogSummary) {
        LogSingleton::instance()->addFormat(
            "RobotMaster::Loop - cycles lost %llu more times, at most %d in a row; %llu lost since start",
            static_cast<unsigned long long>(report.count), static_cast<int>(report.worst),
            static_cast<unsigned long long>(clock.grid.LostTotal()));
    }
}

void RobotMaster::StoreCycleTime(int64_t cycleTimeUs) {
    // Clamped to 2000000000 so the value fits in int32; only the extremes are kept.
    const int32_t value = cycleTimeUs > 2000000000 ? 2000000000 : static_cast<int32_t>(cycleTimeUs);
    if (value > maxCycleTime.load()) maxCycleTime = value;
    if (value < minCycleTime.load()) minCycleTime = value;
}

// Sends the set-points to the drives and reads the actual values back, then derives the pose, the
// program information and the #position variable from them.
void RobotMaster::SendAndReadJoints() {
    if (hardware) {
        // The drives get the ramped velocities, the override already in them (a change of the
        // override is ramped too); the state keeps the set-points the sources asked for.
        RampExternalVelocities();
        float asked[3];
        for (int k = 0; k < 3; ++k) {
            asked[k] = workingState.jointVelocitySetPoint[6 + k];
            workingState.jointVelocitySetPoint[6 + k] = externalVelocityGiven[k];
        }
        // The drives get override 100 because the ramped external velocities already include the
        // override. After the call, the program's override and the asked velocities are put back
        // into the state.
        const float programOverride = workingState.override;
        workingState.override = 100.0f;
        hardware->SetJoints(workingState);
        workingState.override = programOverride;
        for (int k = 0; k < 3; ++k) workingState.jointVelocitySetPoint[6 + k] = asked[k];
        hardware->GetJoints(&workingState);
    }

    // For each joint allowed to run without torque, the set-point takes the actual position, and
    // the kinematic receives these set-points so the next cycle starts from where the joint
    // stands.
    if (zeroTorqueEnabled) {
        bool any = false;
        for (int j = 0; j < 9; ++j) {
            if (!zeroTorqueAllowed[static_cast<std::size_t>(j)]) continue;
            workingState.jointSetPoint[j] = workingState.jointActual[j];
            any = true;
        }
        if (any && kinematic) kinematic->SetJoints(workingState.jointSetPoint, false);
    }

    if (kinematic) kinematic->GetPosition(&workingState);
    workingState.UpdateABC();

    int count = 0;
    int index = -1;
    std::string name;
    if (ipoMain.IsProgramLoaded()) ipoMain.GetProgramInformation(&name, &count, &index);
    workingState.programText = name;
    workingState.programCommandIndex = index;
    workingState.programCommandCount = count;
    // 1 while the program runs, 2 when it is stopped at a command (currentCommand 0 or more), and
    // 0 otherwise.
    workingState.programState = ipoMain.IsReplayRunning() ? 1 : (ipoMain.currentCommand >= 0 ? 2 : 0);

    CheckJogValues();
    CheckRunStateChanged();
    // Updated in place; only a store that finds it missing creates it (and tells the listeners).
    if (!programMemory.SetVariablePos("#position", workingState, false, Programs::StoreBoth))
        programMemory.SetVariablePos("#position", workingState, true, Programs::StoreBoth);
}

// Moves each external axis (entries 6 to 8) toward its asked velocity by at most one cycle of
// acceleration. All three drop to 0 at once when the hardware is missing or disabled, the brake is
// active, or the drives report an error outside debug mode. The asked value is clamped first and
// stays in the state.
void RobotMaster::RampExternalVelocities() {
    const std::string& errorText = workingState.errorText;
    const bool cut = !hardware || !hardware->GetMotorEnabled() || IsBrakeActive() ||
                     (!DebugMode && errorText != "NoError" && errorText != "operation_enabled");
    const double dt = CycleTimeMS / 1000.0;
    for (int k = 0; k < 3; ++k) {
        float& asked = workingState.jointVelocitySetPoint[6 + k];
        asked = ClampExternalVelocity(k, asked);
        float& given = externalVelocityGiven[k];
        double& accelerating = externalAccelerationGiven[k];
        if (cut) {
            given = 0.0f;
            accelerating = 0.0;
            continue;
        }
        // A source's own acceleration (SetVel), never above the axis's.
        const double axisAcc = jointMaxAcceleration[6 + k];
        double acc = workingState.jointVelocityAcceleration[6 + k];
        // A source acceleration that is not positive (NaN included), or one above a positive axis
        // maximum, is replaced by the axis's own.
        if (!(acc > 0.0) || (axisAcc > 0.0 && acc > axisAcc)) acc = axisAcc;
        // The drivers scale a velocity by the override; what the axis is to reach is the product.
        const float overrideFactor = std::max(0.0f, std::min(100.0f, workingState.override)) / 100.0f;
        const float target = externalVelocityHeld ? 0.0f : asked * overrideFactor;
        if (!(acc > 0.0)) {
            // No acceleration known for the axis: it takes the set-point as it comes.
            given = target;
            accelerating = 0.0;
            continue;
        }
        const double jerk = jointMaxAccelerationInc[6 + k];
        if (jerk > 0.0) {
            // Jerk-limited: the acceleration builds up and goes back within the axis's AccInc, so a
            // start, a change, a pause or a stop never steps it.
            double v = given;
            DataTypes::JerkLimitedRamp::Step(v, accelerating, target, acc, jerk, dt);
            // Snaps to the exact target once both velocity and acceleration are within 1e-6 of
            // their end values, so the ramp finishes instead of creeping.
            given = std::fabs(v - target) < 1e-6 && std::fabs(accelerating) < 1e-6 ? target : static_cast<float>(v);
            if (given == target) accelerating = 0.0;
            continue;
        }
        // Without jerk the velocity moves linearly: acceleration 100 and 4 ms give steps of 0.4,
        // so from 0 toward a target of 1 it goes 0.4, 0.8, 1.0.
        const float step = static_cast<float>(acc * dt);
        const float diff = target - given;
        given = std::fabs(diff) <= step ? target : given + (diff > 0.0f ? step : -step);
        accelerating = 0.0;
    }
    // Any of the three ramped velocities other than exactly 0 counts as turning.
    externalAxesTurning = externalVelocityGiven[0] != 0.0f || externalVelocityGiven[1] != 0.0f ||
                          externalVelocityGiven[2] != 0.0f;
}

// Returns the cycle rate in Hz since the previous call and starts a new interval. The first call
// after cycles have run measures from the first cycle's time, with a count of 1. Example: 10
// cycles by time T, then 260 cycles by T plus 1000000 µs, gives 250 Hz. Returns 0 when no new
// cycle has run or no time has passed.
double RobotMaster::TakeIntervalFrequency() {
    const uint64_t cycles = cyclesMade.load();
    const uint64_t at = lastCycleUs.load();
    if (intervalCycles == 0) {
        if (cycles == 0) return 0.0;
        intervalCycles = 1;
        intervalStartUs = firstCycleUs.load();
    }
    // From the interval's first cycle to its last: lost cycles make the span longer, not the count.
    const double rate = cycles > intervalCycles && at > intervalStartUs
                            ? static_cast<double>(cycles - intervalCycles) * 1e6 / static_cast<double>(at - intervalStartUs)
                            : 0.0;
    intervalCycles = cycles;
    intervalStartUs = at;
    return rate;
}

void RobotMaster::UpdateStatistics(CycleClock& clock) {
    {
        // The time first, then the count: a reader that sees the count sees at least its time.
        const uint64_t now = clock.now();
        // firstCycleUs is set only before the first count.
        if (cyclesMade.load() == 0) firstCycleUs = now;
        lastCycleUs = now;
        ++cyclesMade;
    }
    // The heavier statistics run on every 50th cycle.
    if (++clock.statisticsCounter < 50) return;
    clock.statisticsCounter = 0;
    LogSingleton* log = LogSingleton::instance();
    const uint64_t now = clock.now();
    const uint64_t elapsed = now - clock.lastStatisticsTime;
    clock.lastStatisticsTime = now;
    // A window of 50 s or more, such as one spanning a long gate, is skipped instead of averaged.
    if (elapsed == 0 || elapsed / 1000 >= 50000) return;

    // 50 cycles over the elapsed microseconds: 200000 µs gives 250 Hz.
    frequency = static_cast<float>(50000000.0 / static_cast<double>(elapsed));
    // Busy time of the 50 cycles over their nominal length: CycleTimeMS 4 with 100000 µs busy
    // gives 0.5.
    workload = busyTimeSum / (static_cast<float>(CycleTimeMS) * 50000.0f);
    busyTimeSum = 0.0f;
    workingState.cpuTemperature = static_cast<float>(Hardware::BoardSupport::GetCPUTemperature());
    const int elapsedMs = static_cast<int>(elapsed / 1000);
    log->IncreaseSystemVariables(sysVarUpTimeComplete, elapsedMs);

    // Enabled time, motion time and joint reversals count only while the drives are in a running
    // state.
    if (!IsRunningErrorText(workingState.errorText)) return;
    log->IncreaseSystemVariables(sysVarUpTimeEnabled, elapsedMs);
    float movement = 0.0f;
    for (int j = 0; j < 9; ++j) {
        const float setPoint = workingState.jointSetPoint[j];
        movement += std::fabs(setPoint - clock.lastJoint[j]);
        clock.lastJoint[j] = setPoint;
        const float d = setPoint - clock.referenceJoint[j];
        // A direction change counts once a joint has moved more than 0.1 back from its last
        // turning point, and while it keeps going the same way the turning point follows it.
        // Example: moving up with turning point 10.5, a set-point of 10.45 counts nothing, while
        // 10.3 counts one change and makes 10.3 the turning point for downward motion.
        if ((!clock.rising[j] && d > 0.1f) || (clock.rising[j] && d < -0.1f)) {
            log->IncreaseSystemVariables(sysVarJ1 + j, 1);
            clock.referenceJoint[j] = setPoint;
            clock.rising[j] = d > 0.0f;
        } else if ((clock.rising[j] && d >= 0.0f) || (!clock.rising[j] && d <= 0.0f)) {
            clock.referenceJoint[j] = setPoint;
        }
    }
    // Motion time counts when the summed set-point change since the last pass exceeds 0.1.
    if (movement > 0.1f) log->IncreaseSystemVariables(sysVarUpTimeMotion, elapsedMs);
}

// ---------------------------------------------------------------- steps of later parts

void RobotMaster::StepPLCReferencing() {
    // Advances the PLC reference sequence by at most one joint per call. While the arm moves
    // (unless the drives are referencing), or while a step still runs beside the cycle, it only
    // restarts the step delay. Each delay therefore counts from when the arm stands and the
    // previous step is done. A joint with an error code is retried for up to 10 calls and then
    // referenced anyway, and a step whose record is not an axis module ends the sequence.
    LogSingleton* log = LogSingleton::instance();
    // The program the sequence stopped brakes first, and each step's driver work
    // (beside the cycle) ends before the next: the sequence goes on once the arm stands.
    if ((ArmMoves() && !(hardware && hardware->IsReferencing())) || referencingStepUnderWay.load()) {
        clock_gettime(CLOCK_MONOTONIC, &lastRefTime);
        return;
    }
    const PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
    if (refStep >= 0 && refStep < PLCInterfaceSettings::RefSteps) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The delay is compared in whole seconds of the monotonic clock.
        if (now.tv_sec - lastRefTime.tv_sec >= plc.RefDelay(refStep)) {
            const int n = plc.JointToRef(refStep);
            const int index = ReferenceStepRecord(n);
            if (index >= 0 && hardware && hardware->IsAxisModule(index)) {
                const int code = workingState.jointErrorCodes[index];
                if (code == 0 || refRetryCount >= 10) {
                    if (code == 0) {
                        log->add("Referencing joint " + std::to_string(n));
                    } else {
                        log->addFormat("Referencing joint %d despite error code %d", n, code);
                    }
                    // Its set-up waits on the bus: beside the cycle, which goes on.
                    referencingStepUnderWay = true;
                    RunBesideCycle([this, index]() {
                        // Not once an error or a reset ended the sequence meanwhile.
                        if (refSequenceActive.load()) ReferenceJoint(index);
                        // From here its module's own report counts.
                        if (index < 31 && hardware) hardware->referencingPending &= ~(1u << index);
                        referencingStepUnderWay = false;
                    });
                    clock_gettime(CLOCK_MONOTONIC, &lastRefTime);
                    refRetryCount = 0;
                    ++refStep;
                } else {
                    ++refRetryCount;
                }
            } else {
                // Jumps past the last step, which the check below turns into the end of the
                // sequence.
                refStep = PLCInterfaceSettings::RefSteps;
            }
        }
    }
    // A finished or negative step ends the sequence and rewinds refStep to 0 for the next run.
    if (refStep >= PLCInterfaceSettings::RefSteps || refStep < 0) {
        EndReferenceSequence();
        refStep = 0;
    }
}

// Drives the PLC status outputs from this cycle's state; "program not running" is set only when
// there is no fault either.
void RobotMaster::WritePLCOutputs() {
    const PLCInterfaceSettings& plc = LogSingleton::instance()->get_plcInterfaceNr();
    const bool noFault = IsRunningErrorText(workingState.errorText) && !IsEStopDetected();
    const bool running = ipoMain.IsReplayRunning();
    const bool referenced = IsReferenced();
    // A channel outside 0..63 switches the signal off.
    const std::pair<int32_t, bool> outputs[] = {
        {plc.NoFaultNumber, noFault},        {plc.FaultNumber, !noFault},
        {plc.ProgramRunningNumber, running}, {plc.ProgramNotRunningNumber, !running && noFault},
        {plc.RobotIsReferenced, referenced},
    };
    for (const auto& output : outputs) {
        if (IsValidIONum(output.first)) workingState.digitalOutputs[output.first] = output.second;
    }
}

// Acts on rising edges of the PLC inputs only. Each cycle stores the levels, so an input held high
// acts once, and an input on an invalid channel counts as low. While an E-stop is detected, every
// action except shutdown is refused with a log line.
void RobotMaster::ServePLCInputs() {
    LogSingleton* log = LogSingleton::instance();
    const PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
    enum { Enable, Play, Pause, RequestReference, ShutdownInput, AltStart, AltStop, Inputs };
    const int32_t channels[Inputs] = {plc.EnableNumber,   plc.PlayNumber,     plc.PauseNumber, plc.RequestReferenceNumber,
                                      plc.ShutdownNumber, plc.AltStartNumber, plc.AltStopNumber};
    bool rising[Inputs];
    for (int k = 0; k < Inputs; ++k) {
        const bool level = IsValidIONum(channels[k]) && workingState.digitalInputs[channels[k]];
        rising[k] = level && !plcInputLevels[k];
        plcInputLevels[k] = level;
    }
    // Both halves of every action: the log line and the line to the remote clients.
    auto say = [log](const char* logText, const char* clientText) {
        log->add(logText);
        log->ServerSetMessage(clientText);
    };
    auto refusedByEStop = [&](const char* logText) {
        if (!IsEStopDetected()) return false;
        log->add(logText);
        return true;
    };
    // Starting the sequence first stops a program that is not idle, paused included, then begins
    // under the working-state lock. If a reset is pending, the start runs behind it instead of
    // now.
    auto startReferenceSequence = [this]() {
        const auto start = [this]() {
            // A paused program ends too: it would resume from the joints as they were.
            if (ipoMain.GetRunState() != IPO::RunStateIdle) StopProgram(IPO::PLC);
            std::unique_lock<std::mutex> lock = LockWorkingState();
            BeginReferenceSequence();
        };
        // The reset asked before it would end the sequence again.
        if (!DeferBehindPendingReset(start, true)) start();
    };
    // Sampled once, so Enable and AltStart in the same cycle both see the motor state from before
    // either of them acted.
    const bool motorsOn = hardware && hardware->GetMotorEnabled();

    // Enable resets and switches the motors on when they are off, and only resets when they are
    // already on.
    if (rising[Enable] && !refusedByEStop("PLCInterface: Enable requested but E-Stop detected")) {
        ErrorStateProgram(IPO::PLC, false, "");
        if (!motorsOn) {
            say("PLCInterface: Enable", "PLC: Enable");
            Reset();
            EnableMotors(true);
        } else {
            say("PLCInterface: Reset", "PLC: Reset");
            Reset();
        }
    }
    // Play toggles: it stops a running program and starts one otherwise.
    if (rising[Play] && !refusedByEStop("PLCInterface: Play requested but E-Stop detected")) {
        if (ipoMain.IsReplayRunning()) {
            say("PLCInterface: Stop", "PLC: Stop");
            OperatorStop(IPO::PLC);
        } else {
            say("PLCInterface: Play", "PLC: Play");
            StartProgram();
        }
    }
    if (rising[Pause] && !refusedByEStop("PLCInterface: Pause requested but E-Stop detected")) {
        const int32_t runState = ipoMain.GetRunState();
        if (runState == IPO::RunStatePaused) {
            say("PLCInterface: Continue", "PLC: Continue");
            StartProgram();
        } else if (runState == IPO::RunStateRunning) {
            say("PLCInterface: Pause", "PLC: Pause");
            OperatorPause(IPO::PLC);
        }
    }
    if (rising[RequestReference] &&
        !refusedByEStop("PLCInterface: Reference all requested but E-Stop detected")) {
        say("PLCInterface: Starting Reference All Joints", "PLC: RefAll");
        startReferenceSequence();
    }
    if (rising[ShutdownInput]) {
        say("PLCInterface: Shutting down the system", "PLC: Shutdown");
        if (ipoMain.IsReplayRunning()) StopProgram(IPO::PLC);
        Shutdown::ShutdownSystem(true);
    }
    if (rising[AltStart] && !refusedByEStop("PLCInterface: AltStart requested but E-Stop detected")) {
        // Counts as referenced when referencing is not mandatory, and as not referenced when there
        // is no hardware.
        const bool referenced = hardware && (!hardware->referencingMandatory || IsReferenced());
        if (!motorsOn) {
            say("PLCInterface: AltStart - Reset/Enable", "PLC: Reset/Enable");
            Reset();
            EnableMotors(true);
        } else if (referenced) {
            if (!ipoMain.IsReplayRunning()) {
                say("PLCInterface: AltStart - StartProgram", "PLC: Start");
                StartProgram();
            }
        } else if (!refSequenceActive) {
            say("PLCInterface: AltStart - RefAll", "PLC: RefAll");
            startReferenceSequence();
        } else {
            say("PLCInterface: RefAll already running", "RefAll already running");
        }
    }
    if (rising[AltStop] && !refusedByEStop("PLCInterface: AltStop requested but E-Stop detected")) {
        const int32_t runState = ipoMain.GetRunState();
        if (runState == IPO::RunStateRunning) {
            say("PLCInterface: AltStop - Pause", "PLC: Pause");
            OperatorPause(IPO::PLC);
        } else if (runState == IPO::RunStatePaused) {
            say("PLCInterface: AltStart - StopProgram", "PLC: Stop");
            OperatorStop(IPO::PLC);
        } else {
            say("PLCInterface: AltStart - Reset", "PLC: Reset");
            Reset();
        }
    }
}

// Scans the configured triggers for rising edges under plcMutex and collects the programs to
// start, then starts them after the lock is released. Only the first plcTriggerCount triggers are
// scanned, and never more than the vector holds.
void RobotMaster::ScanPLCTriggers() {
    LogSingleton* log = LogSingleton::instance();
    std::vector<std::string> programsToStart;
    {
        std::lock_guard<std::mutex> lock(plcMutex);
        const uint32_t count = std::min<uint32_t>(plcTriggerCount, static_cast<uint32_t>(plcTriggers.size()));
        for (uint32_t k = 0; k < count; ++k) {
            PLCTrigger::PLCInterfaceTrigger& trigger = plcTriggers[k];
            const int32_t channel = trigger.GetChannel();
            if (channel < 0) continue;
            const bool digital = trigger.GetSignalType() == PLCTrigger::PLCInterfaceTrigger::DIn;
            const int32_t limit = digital ? 64 : 100;  // digital inputs, global signals
            if (channel >= limit) {
                // Reported once per setting: every cycle would flood the rotating log.
                const int32_t key = channel * 2 + (digital ? 0 : 1);
                // The key combines channel and signal type, so digital 70 (key 140) and global 120
                // (key 241) are separate settings, each logged once.
                if (invalidTriggerReported[k] != key) {
                    invalidTriggerReported[k] = key;
                    log->addFormat("RobotMaster: PLC-Interface - Trigger %d has invalid channel %d", static_cast<int>(k),
                                   channel);
                }
                continue;
            }
            // Cleared while the channel is valid, so returning to the same invalid setting later
            // logs it again.
            invalidTriggerReported[k] = -1;
            const bool level = digital ? workingState.digitalInputs[channel] : workingState.globalSignals[channel];
            if (trigger.IsActive() && level && !trigger.lastLevel) {
                log->addFormat("RobotMaster: PLC-Interface - Trigger %d detected!", static_cast<int>(k));
                if (trigger.GetTargetType() == PLCTrigger::PLCInterfaceTrigger::Program)
                    programsToStart.push_back(trigger.GetTargetFileRelative());
            }
            // The level is recorded for inactive triggers too, so a trigger activated while its
            // input is already high fires only on the next rise.
            trigger.lastLevel = level;
        }
    }
    for (const std::string& file : programsToStart) {
        // One load at a time: a second one would delete the program the first is about to start.
        if (asyncLoads.load() > 0 || ipoMain.IsLoading()) {
            log->addError("RobotMaster: Could not load program, IPO is still loading a program!");
            continue;
        }
        LoadProgramAndStartAsync(file, IPO::PLC);
    }
}
