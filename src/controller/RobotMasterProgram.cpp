// Program control through the robot master: the start checks, pause and stop
// of the interpreters and the external-axis velocities kept across a pause.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "hardware/HardwareProtocol.h"

namespace {

// The listener of the operator command being run on this thread, if any.
thread_local std::shared_ptr<RobotMaster::RefusalListener> t_RefusalListener;

}  // namespace

RobotMaster::RefusalScope::RefusalScope(RefusalListener tell)
    : own(std::make_shared<RefusalListener>(std::move(tell))), previous(t_RefusalListener) {
    t_RefusalListener = own;
}

RobotMaster::RefusalScope::~RefusalScope() { t_RefusalListener = previous; }

void RobotMaster::TellRefusal(const std::string& reason) {
    if (t_RefusalListener && *t_RefusalListener) (*t_RefusalListener)(reason);
}

std::function<void()> RobotMaster::KeepRefusalListener(std::function<void()> operation) {
    std::shared_ptr<RefusalListener> listener = t_RefusalListener;
    if (!listener) return operation;
    return [listener, operation]() {
        RefusalScope scope(*listener);
        operation();
    };
}

bool RobotMaster::IsReferencingRun() { return refSequenceActive.load() || (hardware && hardware->IsReferencing()); }

std::string RobotMaster::DirectMoveValuesRefusal(const float values[9], float velocity) {
    // Far beyond the reach of any arm or gantry (mm, degrees).
    constexpr double MaxMoveValue = 1.0e6;
    // A move without velocity would leave no program, and whoever waits for its end would wait for ever.
    if (!(velocity > 0.001f)) return "velocity must be above 0";
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(static_cast<double>(values[i])) <= MaxMoveValue)) return "target beyond any reach";
    return std::string();
}

std::string RobotMaster::DirectMoveRefusal(bool relativeJoint) {
    // Each step of a referencing run takes a new zero under its joint: nothing moves in between.
    if (IsReferencingRun()) return "referencing in progress";
    // A target in space or in absolute joint values means nothing before the joints are referenced.
    if (!relativeJoint && !IsCartesianMotionAllowed()) return "not referenced";
    // Nor before every device reports after its last (re)configuration: held by whoever asked
    // it while DirectMoveHeld, and refused here once the bound has passed.
    const std::string silent = DeviceNotReporting();
    if (!silent.empty()) return silent + " has not reported since its set-up";
    return std::string();
}

bool RobotMaster::DirectMoveHeld(uint64_t sinceCycle, std::string* silent) {
    const std::string device = DeviceNotReporting();
    if (silent != nullptr) *silent = device;
    // Without a cycle nothing will change: refused now rather than later.
    if (device.empty() || !robotThreadActive.load()) return false;
    return publishedCycles.load() < sinceCycle + static_cast<uint64_t>(DevicesReportingCycles());
}

std::string RobotMaster::DeviceNotReporting() {
    if (!hardware || DebugMode || !hardware->GetConnectionStatus()) return std::string();
    return hardware->DeviceNotReporting();
}

int RobotMaster::DevicesReportingCycles() const {
    // A device back from its set-up (NMT pre-operational and back) may take a while on a
    // loaded bus; counted in cycles, so that a starved machine blames no device.
    constexpr int ReportingWaitMs = 2000;
    return std::max(1, ReportingWaitMs / std::max<int32_t>(CycleTimeMS, 1));
}

bool RobotMaster::WaitPublishedCycles(int maxCycles, int64_t boundMs, const std::function<bool()>& goOn,
                                      const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    uint64_t seen = publishedCycles.load();
    int cycles = 0;
    while (cycles < maxCycles && std::chrono::steady_clock::now() < deadline && goOn()) {
        const uint64_t now = publishedCycles.load();
        if (now == seen) {
            wait(1);
            continue;
        }
        seen = now;
        ++cycles;
        if (done()) return true;
    }
    return false;
}

bool RobotMaster::IsStartHeld() const {
    std::lock_guard<std::mutex> lock(heldStartMutex);
    return !heldStarts.empty() || heldStartsRunning > 0;
}

bool RobotMaster::HoldStartUntilDevicesReport(std::function<void()> start,
                                              std::function<void(const std::string&)> refuse) {
    // A held start found every device reporting when it was handed on: it checks no more.
    if (OnResetThread() && servingHeldStart) return false;
    std::string silent;
    {
        std::lock_guard<std::mutex> lock(heldStartMutex);
        // Behind a start held already, in the order they were asked.
        if (heldStarts.empty() && heldStartsRunning == 0) {
            silent = DeviceNotReporting();
            if (silent.empty()) return false;
        }
    }
    if (!robotThreadActive.load()) {
        // No cycle to hold it for: refused now, as nobody would start it.
        if (!silent.empty()) refuse(silent);
        return !silent.empty();
    }
    HeldStart held;
    held.silent = std::make_shared<std::string>();
    std::shared_ptr<std::string> named = held.silent;
    held.start = KeepRefusalListener(std::move(start));
    held.refuse = KeepRefusalListener([named, refuse]() { refuse(*named); });
    held.sequence = NextCommandSequence();
    {
        std::lock_guard<std::mutex> lock(heldStartMutex);
        heldStarts.push_back(std::move(held));
    }
    if (!silent.empty())
        LogSingleton::instance()->add("RobotMaster: Start held until " + silent + " reports since its set-up");
    return true;
}

void RobotMaster::CheckDevicesReporting() {
    const bool before = cycleDevicesChecked && cycleSilentDevice.empty();
    cycleSilentDevice = DeviceNotReporting();
    devicesSettled = before && cycleSilentDevice.empty();
    cycleDevicesChecked = true;
}

void RobotMaster::ServeHeldStarts() {
    std::unique_lock<std::mutex> lock(heldStartMutex);
    while (!heldStarts.empty()) {
        HeldStart& front = heldStarts.front();
        const std::string silent = cycleSilentDevice;
        if (!devicesSettled) {
            // Reporting since this cycle only, or not yet: held, up to the bound.
            ++front.cycles;
            if (silent.empty() || front.cycles < DevicesReportingCycles()) return;
        }
        HeldStart held = std::move(front);
        heldStarts.pop_front();
        if (!silent.empty()) {
            // Not under the lock: the refusal tells its client.
            lock.unlock();
            *held.silent = silent;
            held.refuse();
            lock.lock();
            continue;
        }
        // A start takes the program list and waits for the generators to let go of the last
        // path: it runs beside the cycle, in the order held, unless a stop came since it was asked.
        ++heldStartsRunning;
        lock.unlock();
        const bool handedOn = RunBesideCycle([this, held]() {
            if (!StoppedSince(held.sequence)) {
                servingHeldStart = true;
                held.start();
                servingHeldStart = false;
            }
            std::lock_guard<std::mutex> done(heldStartMutex);
            --heldStartsRunning;
        });
        lock.lock();
        // The controller is ending: nobody will run it.
        if (!handedOn) --heldStartsRunning;
    }
}

void RobotMaster::DropHeldStarts(const char* by) {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(heldStartMutex);
        dropped = heldStarts.size();
        heldStarts.clear();
    }
    if (dropped > 0)
        LogSingleton::instance()->addFormat("RobotMaster: %d starts waiting for the devices to report dropped by a %s",
                                            static_cast<int>(dropped), by);
}

void RobotMaster::RefuseStartNotReporting(const std::string& silent) {
    LogSingleton* log = LogSingleton::instance();
    log->add("Can not start program, " + silent + " has not reported since its set-up");
    log->DisplayAndServerSetMessage("Cannot start, " + silent + " not reporting!");
    TellRefusal("cannot start, " + silent + " has not reported since its set-up");
}

void RobotMaster::StartProgram() {
    LogSingleton* log = LogSingleton::instance();
    // After a reset that waits for the arm to stand, as it was asked.
    if (DeferBehindPendingReset([this]() { StartProgram(); }, true)) return;
    const bool connected = hardware && hardware->GetConnectionStatus();
    std::string errorText;
    {
        std::unique_lock<std::mutex> lock = LockWorkingState();
        errorText = workingState.errorText;
    }
    const bool cartAllowed = IsCartesianMotionAllowed();
    const bool ready = !connected || DebugMode || errorText == "NoError" || errorText == "operation_enabled";

    if (IsBrakeActive()) {
        log->add("Can not start program while brake is enabled");
        log->DisplayAndServerSetMessage("Can not start, brake enabled!");
        TellRefusal("cannot start, brake enabled");
        return;
    }
    if (IsReferencingRun()) {
        log->add("Can not start program while referencing");
        TellRefusal("cannot start while referencing");
        return;
    }
    // Nobody waits here for the devices to report: the robot thread's cycle hands it on once they do.
    if (cartAllowed && ready && connected && !DebugMode &&
        HoldStartUntilDevicesReport([this]() { StartProgram(); },
                                    [this](const std::string& silent) { RefuseStartNotReporting(silent); }))
        return;
    if (cartAllowed && ready) {
        log->DisplayAndServerSetMessage("Starting Program");
        log->add("Starting Program");
        if (ipoMain.GetRunState() == IPO::RunStatePaused) RestoreProgramVelocities();
        ipoDirect.Stop(IPO::USER, "");
        ipoMain.Start();
        return;
    }
    log->DisplayAndServerSetMessage("Cannot start, not referenced/enabled!");
    TellRefusal("cannot start, not referenced/enabled");
    log->addFormat("Cannot start program, not referenced/enabled: cartAllowed=%d, ready=%d", cartAllowed ? 1 : 0,
                   ready ? 1 : 0);
    log->addFormat("cartAllowed: connected=%d, referencing mandatory=%d, referenced=%d", connected ? 1 : 0,
                   hardware && hardware->referencingMandatory ? 1 : 0, hardware && hardware->referencedAll ? 1 : 0);
    log->addFormat("ready: debugMode=%d, errorState=%s", DebugMode ? 1 : 0, errorText);
    if (!connected || !hardware->referencingMandatory || hardware->referencedAll) return;
    // Which joints hold the start back, numbered as the referencing sequence numbers them.
    bool referenced[DataTypes::RobotState::maxModules] = {};
    hardware->GetReferenceStatus(referenced, nullptr);
    const int robotJoints = hardware->robotJointCount;
    const int firstExternal = robotJoints + hardware->toolJointCount;
    for (int i = 0; i < DataTypes::RobotState::maxModules; ++i) {
        int n = -1;
        if (i < robotJoints) {
            n = i;
        } else if (i >= firstExternal && i < firstExternal + hardware->externalJointCount) {
            n = 6 + i - firstExternal;
        }
        if (n >= 0 && !referenced[i]) log->addFormat("Cannot start program, joint %d is not referenced", n);
    }
}

void RobotMaster::PauseProgram(IPO::StopReason reason) {
    // The velocities are kept by OnProgramPausing, called by the pause while the program still runs.
    ipoMain.Pause(reason);
    ipoDirect.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::OnProgramPausing(IPO::StopReason reason) {
    StoreProgramVelocities();
    lastRunState = IPO::RunStatePaused;
    // A program that paused itself (or an error that paused it) gets the rest of a pause here.
    ipoDirect.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::StopProgram(IPO::StopReason reason) {
    ipoMain.Stop(reason, "");
    ipoDirect.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::OperatorStop(IPO::StopReason reason, uint64_t sequence) {
    OperatorHalt(sequence, [this, reason]() { StopProgram(reason); });
}

void RobotMaster::OperatorPause(IPO::StopReason reason, uint64_t sequence) {
    OperatorHalt(sequence, [this, reason]() { PauseProgram(reason); });
}

void RobotMaster::OperatorDisable(uint64_t sequence) {
    OperatorHalt(sequence, [this]() { EnableMotors(false); });
}

void RobotMaster::OperatorHalt(uint64_t sequence, const std::function<void()>& halt) {
    if (sequence == 0) sequence = NextCommandSequence();
    uint64_t horizon = stopHorizon.load();
    while (horizon < sequence && !stopHorizon.compare_exchange_weak(horizon, sequence)) {
    }
    {
        // Jog values gathered before this point are not handed on after it.
        std::lock_guard<std::mutex> lock(jogMutex);
        ++operatorStops;
        for (float& v : currentJogValues) v = 0.0f;
    }
    // A start waiting behind a reset was given before this stop.
    DropDeferredOperations(true);
    halt();
    std::vector<std::function<void(uint64_t)>> listeners;
    {
        std::lock_guard<std::mutex> lock(stopListenersMutex);
        listeners = stopListeners;
    }
    for (const auto& listener : listeners) listener(sequence);
}

void RobotMaster::AddOperatorStopListener(std::function<void(uint64_t)> listener) {
    std::lock_guard<std::mutex> lock(stopListenersMutex);
    stopListeners.push_back(std::move(listener));
}

bool RobotMaster::StartProgramUnlessStopped(uint64_t sequence) {
    if (StoppedSince(sequence)) return false;
    StartProgram();
    // A stop that raced the start has stopped the program before it started, or stops it now.
    if (!StoppedSince(sequence)) return true;
    DropDeferredOperations(true);
    StopProgram(IPO::USER);
    return false;
}

bool RobotMaster::StartDirectMoveUnlessStopped(uint64_t sequence) {
    if (StoppedSince(sequence)) return false;
    ipoDirect.Start();
    // A stop that came meanwhile wins: the move it raced is ended again.
    if (!StoppedSince(sequence)) return true;
    ipoDirect.Stop(IPO::USER, std::string());
    return false;
}

void RobotMaster::SetJogValuesUnlessStopped(const float values[9], uint64_t stopsSeen) {
    {
        std::lock_guard<std::mutex> lock(jogMutex);
        if (operatorStops.load() != stopsSeen) return;
    }
    // A stop between here and the hand-over clears the values again after it.
    SetJogValues(values);
    std::lock_guard<std::mutex> lock(jogMutex);
    if (operatorStops.load() != stopsSeen)
        for (float& v : currentJogValues) v = 0.0f;
}

void RobotMaster::StopLogicProgram(IPO::StopReason reason) {
    ipoLogic.Stop(reason, "");
    ipoDirect.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::ErrorStateProgram(IPO::StopReason reason, bool flag, const std::string& text) {
    ipoMain.ErrorState(reason, flag, text);
    ResetVelocities();
}

void RobotMaster::DeleteProgram() {
    // A running or paused program ends as a stop ends it, with its event, before it goes.
    if (ipoMain.GetRunState() != IPO::RunStateIdle) StopProgram(IPO::USER);
    ipoMain.DeleteAll();
}

void RobotMaster::DeleteLogicProgram() { ipoLogic.DeleteAll(); }

void RobotMaster::CheckRunStateChanged() {
    // Pauses are reported by the interpreter itself (OnProgramPausing); a run
    // state read between two steps of a stop or a start must not be taken for one.
    lastRunState = ipoMain.GetRunState();
}

void RobotMaster::LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason) {
    StopProgram(reason);
    ++asyncLoads;
    std::thread([this, file]() {
        LoadProgramAndStartAsyncThread(this, file);
        --asyncLoads;
    }).detach();
}

void RobotMaster::LoadProgramAndStartAsyncThread(RobotMaster* robotMaster, std::string file) {
    LogSingleton* log = LogSingleton::instance();
    IPO& ipo = robotMaster->ipoMain;
    if (ipo.IsLoading()) {
        log->addError("RobotMaster: Could not load program, IPO is still loading a program!");
        return;
    }
    // The stop before the load brakes along the running program's path: the new program plans its
    // path only once the arm stands, as a planning under way leaves that path unsampled.
    for (int waited = 0; ipo.IsBraking() && waited < 5000; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ipo.DeleteAll();
    ipo.LoadProgramSynchronous(file, false);
    if (ipo.IsProgramLoaded()) {
        robotMaster->StartProgram();
    } else {
        log->addFormat("RobotMaster: Could not load program '%s'", file);
    }
}

void RobotMaster::StartStopEM67FSM() {
    LogSingleton* log = LogSingleton::instance();
    const bool connected = hardware && hardware->GetConnectionStatus();
    std::string errorText;
    DataTypes::RobotState state;
    {
        std::unique_lock<std::mutex> lock = LockWorkingState();
        errorText = workingState.errorText;
        state = workingState;
    }
    const bool ready = !connected || DebugMode || errorText == "NoError" || errorText == "operation_enabled";
    if (!IsCartesianMotionAllowed() || !ready) {
        log->DisplayAndServerSetMessage("Error EM67, robot not referenced!");
        return;
    }
    if (!stateMachine.GetActive(state)) {
        log->DisplayAndServerSetMessage("Error EM67, no Auto signal!");
        return;
    }
    if (fsmActive) {
        log->DisplayAndServerSetMessage("Starting EM67");
        ipoDirect.Stop(IPO::USER, "");
        ipoMain.Start();
    } else {
        stateMachine.SetMotionTypeToRestore(motionType);
        stateMachine.Init();
    }
}

void RobotMaster::SetEM67ManualOperation() {
    ErrorStateProgram(IPO::USER, false, "");
    stateMachine.SetManualMode();
}

void RobotMaster::StoreProgramVelocities() {
    if (ipoMain.GetRunState() != IPO::RunStateRunning) return;
    std::unique_lock<std::mutex> lock = LockWorkingState();
    for (int k = 0; k < 3; ++k) {
        pausedVelocities[k] = workingState.jointVelocitySetPoint[6 + k];
        pausedAccelerations[k] = workingState.jointVelocityAcceleration[6 + k];
    }
}

void RobotMaster::RestoreProgramVelocities() {
    if (ipoMain.GetRunState() != IPO::RunStatePaused) return;
    std::unique_lock<std::mutex> lock = LockWorkingState();
    for (int k = 0; k < 3; ++k) {
        workingState.jointVelocitySetPoint[6 + k] = pausedVelocities[k];
        workingState.jointVelocityAcceleration[6 + k] = pausedAccelerations[k];
        pausedVelocities[k] = 0.0f;
        pausedAccelerations[k] = 0.0f;
    }
}

bool RobotMaster::WaitForStandstill(int maxCycles) {
    if (OnRobotThreadOrIdle()) return false;
    // Counted in cycles; the time bound only covers a robot thread that stopped cycling.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(2LL * maxCycles * std::max<int32_t>(CycleTimeMS, 1) + 1000);
    uint64_t seen = publishedCycles.load();
    const uint64_t last = seen + static_cast<uint64_t>(std::max(maxCycles, 0));
    float previous[9] = {};
    float previousActual[9] = {};
    bool havePrevious = false;
    int still = 0;
    while (seen < last && std::chrono::steady_clock::now() < deadline) {
        const uint64_t cycles = publishedCycles.load();
        if (cycles == seen) {
            // In serious-fail or CAN-bridge mode no cycle runs and no set-point goes out: nothing
            // moves that a wait could see come to rest.
            if (LogSingleton::instance()->get_opMode() != opModeNormal) return true;
            wait(1);
            continue;
        }
        seen = cycles;
        const DataTypes::RobotState state = GetRobotState();
        // The run state changes at the stop; the braking after it ends only at rest.
        const bool ended = ipoMain.GetRunState() == IPO::RunStateIdle && ipoDirect.GetRunState() == IPO::RunStateIdle &&
                           !ipoMain.IsBraking() && !ipoDirect.IsBraking() && !externalAxesTurning.load();
        // The set-points stand, and the joints have settled on them (a reading may dither by a count).
        bool same = havePrevious;
        for (int j = 0; j < 9; ++j) {
            same = same && state.jointSetPoint[j] == previous[j] &&
                   std::fabs(state.jointActual[j] - previousActual[j]) < 0.01f;
            previous[j] = state.jointSetPoint[j];
            previousActual[j] = state.jointActual[j];
        }
        havePrevious = true;
        still = ended && same ? still + 1 : 0;
        if (still >= 2) return true;
    }
    return false;
}

bool RobotMaster::IsMoving() const {
    if (ipoMain.IsReplayRunning() || ipoDirect.IsReplayRunning()) return true;
    float jog[9];
    GetJogValues(jog);
    for (float v : jog) {
        if (std::fabs(v) > 0.001f) return true;
    }
    return false;
}
