#include "PkgProgram/IPO.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "PkgProgram/Command.h"
#include "PkgProgram/PathGenerator_01Joint.h"
#include "PkgProgram/PathGenerator_02Linear.h"
#include "PkgProgram/PathSpeedRamp.h"
#include "PkgProgram/ProgramMemory.h"
#include "PkgProgram/StateMachineDIZ.h"
#include "common/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

const std::chrono::nanoseconds IPO::m_MinimumExecutionTime{500000000};

thread_local const IPO* IPO::steppingIpo = nullptr;

IPO::IPO(IpoType ipoType) : type(ipoType), programStartTime(std::chrono::system_clock::now()) {
    // A working joint generator until the robot set-up chooses one.
    LogSingleton* log = LogSingleton::instance();
    pathGenerator = std::make_unique<PathGenerator_01Joint>(lookAhead);
    pathGenerator->Init(log->get_pathGeneratorFlagOptimize(), log->get_pathGeneratorSlicingMS(), true);
}

IPO::~IPO() {
    // Loader and start-at threads are detached and work on this object.
    while (!ThreadsDone()) usleep(1000);
    pathGenerator->AbortAndWait();
    pathGenerator.reset();
}

void IPO::SetMemory(Programs::ProgramMemory* programMemory) {
    memory = programMemory;
    runStateCallback = nullptr;
    if (memory == nullptr) return;
    if (type == IpoTypeMain) {
        runStateCallback = [programMemory](bool running) { programMemory->OnProgramRunStateChanged(running); };
    } else if (type == IpoTypeLogic) {
        runStateCallback = [programMemory](bool running) { programMemory->OnLogicProgramRunStateChanged(running); };
    }
}

void IPO::SetErrorCallback(ErrorCallback callback, void* context) {
    errorCallback = callback;
    errorContext = context;
}

void IPO::SetStateMachine(TavixStateMachine::StateMachineDIZ* machine) { stateMachine = machine; }

void IPO::SetMainIPO(IPO* ipo) { mainIpo = ipo; }

void IPO::SetVelocitySetting(int32_t setting) { velocitySetting = setting; }

void IPO::SetKinematic(RobotKinematic* model) {
    // A planning in progress works on the old model.
    pathGenerator->AbortAndWait();
    kinematic.reset(model);
    pathGenerator->kinematic = model;
}

void IPO::SetMotionBounds(const KinematicBounds& bounds) {
    std::lock_guard<std::mutex> lock(boundsMutex);
    pendingBounds = std::make_shared<const KinematicBounds>(bounds);
}

void IPO::TakeMotionBounds() {
    std::shared_ptr<const KinematicBounds> bounds;
    {
        std::lock_guard<std::mutex> lock(boundsMutex);
        if (!kinematic) return;
        bounds.swap(pendingBounds);
    }
    if (bounds) kinematic->SetBounds(*bounds);
}

int IPO::GetNrRobotJoints() const { return kinematic ? kinematic->nrOfJoints : 6; }

int IPO::GetNrExternalJoints() const { return kinematic ? kinematic->nrOfExternalAxes : 3; }

void IPO::SendHXPServerCallback(HXPEventType event, int command, int program, const std::string& text) {
    if (hxpCallback != nullptr) hxpCallback(event, command, program, text);
}

void IPO::SetReplayRunning(bool running) {
    replayRunning = running;
    UpdateRunstate();
}

void IPO::UpdateRunstate() {
    if (runStateCallback) runStateCallback(replayRunning);
}

int32_t IPO::GetRunState() const {
    if (replayRunning) return RunStateRunning;
    return currentCommand == -1 ? RunStateIdle : RunStatePaused;
}

std::shared_ptr<const IPO::ProgramOutline> IPO::Outline() const {
    std::lock_guard<std::mutex> lock(outlineMutex);
    return outline;
}

void IPO::PublishOutline() {
    auto next = std::make_shared<ProgramOutline>();
    for (const RobotProgram& program : programs) {
        next->names.push_back(program.name);
        next->commandCounts.push_back(static_cast<int>(program.commands.size()));
    }
    next->file = programFile;
    next->loadedName = loadedProgramName;
    std::lock_guard<std::mutex> lock(outlineMutex);
    outline = std::move(next);
}

bool IPO::IsProgramLoaded() const { return !Outline()->names.empty(); }

void IPO::GetProgramInformation(std::string* programName, int* count, int* index) const {
    const std::shared_ptr<const ProgramOutline> list = Outline();
    if (list->names.empty()) return;
    const int32_t program = activeProgram;
    const std::size_t active =
        program >= 0 && static_cast<std::size_t>(program) < list->names.size() ? static_cast<std::size_t>(program) : 0;
    if (programName != nullptr) *programName = list->names[active];
    if (count != nullptr) *count = list->commandCounts[active];
    if (index != nullptr) *index = currentCommand;
}

std::string IPO::GetProgramFile() const {
    const std::shared_ptr<const ProgramOutline> list = Outline();
    return list->names.empty() ? std::string() : list->file;
}

std::string IPO::GetLoadedProgramName() const { return Outline()->loadedName; }

void IPO::Start() {
    LogSingleton* log = LogSingleton::instance();
    if (loading) {
        log->add("IPO: Cannot start while loading!");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(programsMutex);
    if (programs.empty() || programs[0].commands.empty()) {
        log->DisplayAndServerSetMessage("No Program loaded");
        log->addFormat("%s:    Cannot start, no Program loaded", name);
        return;
    }
    if (usesPlugins) pluginManager.StartPlugins();
    if (currentCommand == -1) {
        // A planning still running on these commands must end before they start afresh.
        pathGenerator->AbortAndWait();
        log->addFormat("%s: Starting program with %d points and %d subprograms, first: %s", name,
                       static_cast<int>(programs[0].commands.size()), static_cast<int>(programs.size()) - 1,
                       programs[0].commands[0]->className);
        for (RobotProgram& program : programs) {
            for (const std::shared_ptr<Command>& command : program.commands) command->Init();
        }
        activeProgram = 0;
        currentCommand = 0;
        lastReportedCommand = 0;
        lastReportedProgram = 0;
        preparedCommand = -1;
        restartWaitMs = 0;
        programStartTime = std::chrono::system_clock::now();
        SetPathUnavailable();
        if (type != IpoTypeLogic) {
            SendHXPServerCallback(HXPEventStart, currentCommand, activeProgram, "");
            log->IncreaseSystemVariables(4, 1);
        }
    } else if (type == IpoTypeMain) {
        log->addFormat("IPO: Resuming program at point %d of %d", currentCommand + 1,
                       static_cast<int>(programs[0].commands.size()));
        SendHXPServerCallback(HXPEventStart, currentCommand, activeProgram, "");
    }
    if (type == IpoTypeMain) log->DisplayAndServerSetMessage("Starting/Resuming robot program");
    replayRunning = true;
}

void IPO::Pause(StopReason reason) { PauseInternal(reason, true); }

void IPO::PauseInternal(StopReason reason, bool notify) {
    if (!replayRunning && currentCommand == -1) return;
    // The owner keeps what a pause keeps while the run state still reads running.
    if (notify && replayRunning && pauseCallback) pauseCallback(reason);
    if (type == IpoTypeMain) {
        LogSingleton* log = LogSingleton::instance();
        lastStopReason = reason;
        std::string text;
        bool show = true;
        if (reason == USER || reason == PLC || reason == PROGRAM) {
            text = StopReasonToString(reason);
        } else if (reason != REPLAY_STEP && reason != SHUTDOWN) {
            text = "ERROR";
            show = false;
        }
        SendHXPServerCallback(HXPEventPause, currentCommand, activeProgram, text);
        if (show) log->DisplayAndServerSetMessage("Pausing Program");
        log->add("IPO:    Pausing Program");
    }
    RequestBrake(BrakeKindOf(reason, false));
    SetReplayRunning(false);
}

void IPO::Stop(StopReason reason, const std::string& text, int command) {
    // A client that saw the stop's event may position the program (start-at)
    // before the stop ends: that position stays.
    const uint32_t positioned = positionings.load();
    if (stateMachine != nullptr) stateMachine->Stop();
    if (replayRunning || currentCommand != -1) {
        lastStopReason = reason;
        const std::string reasonName = StopReasonToString(reason);
        const bool isError = reason >= ERROR;
        if (isError) ++errorStops;
        SendHXPServerCallback(isError ? HXPEventError : HXPEventStop,
                              command >= 0 ? command : static_cast<int>(currentCommand), activeProgram,
                              text.empty() ? reasonName : text);
        if (!isError && reason != REPLAY_STEP) LogSingleton::instance()->DisplayAndServerSetMessage("Stopping Program");
        if (text.empty()) {
            LogSingleton::instance()->addFormat("IPO:    Stopping Program by %s", reasonName);
        } else {
            LogSingleton::instance()->addFormat("IPO:    Stopping Program by %s, reason: %s", reasonName, text);
        }
    }
    // Asked before waiting for the step: a cycle that finds the list held by this stop brakes
    // already, rather than hold its set-point while this thread waits or is held up.
    RequestBrake(BrakeKindOf(reason, true));
    // Run flag and position change together, after a step in progress: the
    // stop never reads as a pause.
    std::unique_lock<std::recursive_mutex> lock = WaitForStepToEnd();
    SetReplayRunning(false);
    if (positionings.load() != positioned) return;
    activeProgram = 0;
    currentCommand = -1;
}

void IPO::ErrorState(StopReason reason, bool report, const std::string& text, int command) {
    if (stopOnError != 0) {
        Stop(reason, text, command);
        if (errorCallback != nullptr) errorCallback(errorContext, this, report);
    } else {
        Pause(reason);
        if (errorCallback != nullptr) errorCallback(errorContext, this, false);
    }
}

void IPO::StartAt(const std::string& programName, int commandIndex) {
    LogSingleton* log = LogSingleton::instance();
    log->addFormat("Start command requested: program '%s', command %d", programName, commandIndex);
    if (GetRunState() == RunStateRunning) {
        log->addError("Can not set start command while program is running");
        throw std::runtime_error("program is running");
    }
    int found = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(programsMutex);
        for (std::size_t p = 0; p < programs.size(); ++p) {
            if (programs[p].name == programName) {
                found = static_cast<int>(p);
                break;
            }
        }
    }
    if (found >= 0) {
        StartAtInternal(this, found, commandIndex, programName);
        return;
    }
    if (LoadProgram(programName, true) != 0) throw std::runtime_error("could not load program");
    ++helperThreads;
    std::thread([this, commandIndex, programName]() {
        StartAtInternal(this, 0, commandIndex, programName);
        --helperThreads;
    }).detach();
}

void IPO::StartAtInternal(IPO* ipo, int program, int command, const std::string& programName) {
    LogSingleton* log = LogSingleton::instance();
    while (ipo->loading) usleep(50000);
    {
        std::lock_guard<std::recursive_mutex> lock(ipo->programsMutex);
        // A refused load keeps the program loaded before: that one is not the one asked for.
        if (ipo->programs.empty() || program < 0 || static_cast<std::size_t>(program) >= ipo->programs.size() ||
            ipo->programs[static_cast<std::size_t>(program)].name != programName) {
            log->addError("could not set start command, program not loaded");
            return;
        }
    }
    if (ipo->GetRunState() == RunStateIdle) {
        // Only a positioning, not a pause of a running program for the owner.
        ipo->Start();
        ipo->PauseInternal(USER, false);
    }
    bool inProgram = false;
    {
        std::lock_guard<std::recursive_mutex> lock(ipo->programsMutex);
        if (static_cast<std::size_t>(program) >= ipo->programs.size()) return;
        RobotProgram& target = ipo->programs[static_cast<std::size_t>(program)];
        if (program != ipo->activeProgram) {
            target.parent = 0;
            target.returnIndex = -2;
            ipo->activeProgram = program;
        }
        if (command >= 0 && static_cast<std::size_t>(command) < target.commands.size()) {
            ipo->currentCommand = command;
            ++ipo->positionings;
            inProgram = true;
        }
    }
    if (!inProgram) {
        const std::string text = "Could not set start command, command index is not in program";
        log->addError(text);
        ipo->Stop(ERROR, text);
    }
}

void IPO::DeleteAll() {
    if (type != IpoTypeDirect) LogSingleton::instance()->add("IPO:    Deleting All Programs");
    // A path still played brakes to its stand: its planned path stays until a new one is planned.
    RequestBrake(BrakeStop);
    SetReplayRunning(false);
    std::lock_guard<std::recursive_mutex> lock(programsMutex);
    pathGenerator->AbortAndWait();
    SetPathUnavailable();
    currentCommand = -1;
    programs.clear();
    if (type != IpoTypeDirect && memory != nullptr) memory->Clear();
    activeProgram = 0;
    programFile.clear();
    loadedProgramName.clear();
    usesPlugins = false;
    PublishOutline();
}

void IPO::RestartCommand() {
    if (GetRunState() == RunStatePaused) SetPathUnavailable();
}

void IPO::SetPathUnavailable() {
    // The path generator's prepared path is dropped, so the current command is planned again.
    pathGenerator->SetPathUnavailable();
}

std::unique_lock<std::recursive_mutex> IPO::WaitForStepToEnd() {
    // On the thread that steps (inside a step, or the robot cycle around it)
    // nothing can be in progress, and the cycle must not be held up.
    if (steppingIpo == this || stepThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return std::unique_lock<std::recursive_mutex>();
    // A step holds the list lock for its whole run.
    ++stepWaits;
    return std::unique_lock<std::recursive_mutex>(programsMutex);
}

void IPO::OffsetSet(const float* values) {
    if (values == nullptr) return;
    for (int i = 0; i < 9; ++i) jointOffsets[i] = values[i];
    for (int i = 0; i < 6; ++i) cartOffsets[i] = values[9 + i];
    LogOffsets("Offset defined");
}

void IPO::OffsetReset() {
    for (RelaxedAtomic<float>& v : jointOffsets) v = 0.0f;
    for (RelaxedAtomic<float>& v : cartOffsets) v = 0.0f;
    LogOffsets("Offset reset");
}

void IPO::LogOffsets(const char* what) const {
    if (type != IpoTypeMain) return;
    float j[9];
    float c[6];
    for (int i = 0; i < 9; ++i) j[i] = jointOffsets[i];
    for (int i = 0; i < 6; ++i) c[i] = cartOffsets[i];
    LogSingleton::instance()->addFormat(
        std::string("%s: ") + what +
            ": joint %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   %0.1lf %0.1lf %0.1lf   cart %0.1lf %0.1lf "
            "%0.1lf   %0.1lf %0.1lf %0.1lf ",
        name, j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], c[0], c[1], c[2], c[3], c[4], c[5]);
}

void IPO::SetVelocityLimit(double limit) { velocityLimit = limit; }

void IPO::VelocityLimitDisable() { velocityLimit = -1.0; }

void IPO::InitPathGen(int32_t generatorType, float cart, float joint, int32_t look) {
    pathGenType = generatorType;
    smoothDistCart = cart;
    smoothDistJoint = joint;
    lookAhead = look;
    pathGenerator->AbortAndWait();
    std::unique_ptr<PathGenerator> generator;
    if (generatorType == 1) {
        generator = std::make_unique<PathGenerator_02Linear>(cart, joint, look);
    } else {
        generator = std::make_unique<PathGenerator_01Joint>(look);
    }
    generator->kinematic = kinematic.get();
    LogSingleton* log = LogSingleton::instance();
    generator->Init(log->get_pathGeneratorFlagOptimize(), log->get_pathGeneratorSlicingMS(), true);
    pathGenerator = std::move(generator);
}

void IPO::InitJointMaxValues(const float* jointVel, const float* jointAcc, const float* jointAccInc, float cartVel,
                             float cartAcc, float cartAccInc, double oriVel, double oriAcc, double oriAccInc) {
    for (int i = 0; i < 9; ++i) {
        if (jointVel != nullptr) jointMaxVelocities[i] = jointVel[i];
        if (jointAcc != nullptr) jointMaxAccelerations[i] = jointAcc[i];
        jointMaxJerks[i] = jointAccInc != nullptr ? jointAccInc[i] : 0.0;
    }
    // The external axes brake along the path with the arm, each within its own limits.
    speedRamp = std::make_unique<PathSpeedRamp>(jointMaxAccelerations, jointMaxJerks, 9);
    cartMaxVelocity = cartVel;
    LogSingleton* log = LogSingleton::instance();
    pathGenerator->Init(log->get_pathGeneratorFlagOptimize(), log->get_pathGeneratorSlicingMS(), type != IpoTypeMain);
    pathGenerator->InitVelAcc(jointVel, jointAcc, jointAccInc, cartVel, cartAcc, cartAccInc, oriVel, oriAcc,
                              oriAccInc);
}

IPO::BrakeKind IPO::BrakeKindOf(StopReason reason, bool stop) {
    // An operator's stop or pause, and a program's own, brakes along the path; an error, a step of
    // the step mode (at a path's end) or a referencing cuts as before.
    switch (reason) {
        case USER:
        case PLC:
        case PROGRAM:
        case SHUTDOWN: return stop ? BrakeStop : BrakePause;
        default: return BrakeCut;
    }
}

void IPO::RequestBrake(BrakeKind kind) {
    int seen = brakeRequest.load();
    while (seen < kind && !brakeRequest.compare_exchange_weak(seen, kind)) {
    }
}

void IPO::CancelBraking() {
    braking = false;
    restCycles = 0;
    brakeEndsRun = false;
    moving = false;
    rampSteps.clear();
    rampTarget = -1.0;
    pathSpeed = 0.0;
    pathAcc = 0.0;
    // The run's window is the stepping's (under the program list): it takes the hold there.
    windowPending = true;
    pendingFromUs = playedUs;
    pendingToUs = playedUs;
}

int64_t IPO::PopRampStep() {
    const RampStep step = rampSteps.front();
    rampSteps.pop_front();
    pathSpeed = step.speed;
    pathAcc = step.acc;
    return step.us;
}

void IPO::TakeBrakeRequest(int kind, bool running, int cycleMs, DataTypes::RobotState* state) {
    if (kind == BrakeCut) {
        CancelBraking();
        return;
    }
    // A pause the run was resumed from before it took effect.
    if (kind == BrakePause && running) return;
    if (braking) {
        if (kind == BrakeStop) brakeEndsRun = true;
        return;
    }
    if (!moving || !(pathSpeed > PathSpeedRamp::Still)) {
        if (kind == BrakeStop) moving = false;
        return;
    }
    // The braking keeps its own place on the path: a load may reset the run's window meanwhile.
    limitFollow = FollowNone;
    brakeAtUs = playedUs;
    brakeNextUs = brakeAtUs;
    // In the velocity-limited mode the generator plays the path slower than its speed: the braking
    // starts from the speed actually played.
    const bool limited = limitedSpeed >= 0.0 && limitedSpeed < playedSpeed;
    if (rampTarget == -2.0 && !rampSteps.empty() && !limited && timeToUs >= brakeAtUs) {
        // Already braking to a stand before a failing point: its next step is the one planned.
        brakeNextUs = timeToUs;
    } else {
        rampSteps.clear();
        pathSpeed = playedSpeed;
        pathAcc = playedAcc;
        if (limited) {
            pathSpeed = limitedSpeed;
            pathAcc = limitedSpeedBefore >= 0.0 ? (limitedSpeed - limitedSpeedBefore) * 1000.0 / cycleMs : 0.0;
        }
        if (PlanSpeed(0.0, cycleMs, *state, static_cast<double>(brakeAtUs) / 1000.0)) {
            PlayOnToPathEnd(cycleMs, *state);
            brakeNextUs = brakeAtUs + PopRampStep();
        } else {
            rampSteps.clear();
        }
    }
    rampTarget = 0.0;
    brakeEndsRun = kind == BrakeStop;
    braking = true;
    restsForOverride = -1.0f;
    if (type == IpoTypeMain)
        LogSingleton::instance()->addFormat("%s: braking along the path in %d cycles", name,
                                            static_cast<int>(rampSteps.size()) + 1);
}

void IPO::PlayOnToPathEnd(int cycleMs, const DataTypes::RobotState& state) {
    // Only at a steady speed: a ramp in progress would have its acceleration cut.
    if (rampSteps.empty() || playLimit >= 0.0 || std::fabs(pathAcc) > PathSpeedRamp::Still ||
        !(pathSpeed > PathSpeedRamp::Still))
        return;
    const double endMs = PathEndMs();
    if (!(endMs > 1.0)) return;
    const int64_t endUs = std::llround(endMs * 1000.0);
    int64_t reach = brakeAtUs;
    for (const RampStep& step : rampSteps) reach += step.us;
    if (reach < endUs) return;
    // Only a path that stands at its end: no joint moves in its last millisecond (1 deg/s).
    float end[9], before[9];
    for (int i = 0; i < 9; ++i) end[i] = before[i] = state.jointSetPoint[i];
    const bool read = pathGenerator->SampleJoints(endMs, end) && pathGenerator->SampleJoints(endMs - 1.0, before);
    if (kinematic) kinematic->SetJoints(state.jointSetPoint, false);
    if (!read) return;
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(end[i] - before[i]) < 1e-3f)) return;
    const int64_t per = std::max<int64_t>(1, std::llround(pathSpeed * cycleMs * 1000.0));
    rampSteps.clear();
    for (int64_t at = brakeAtUs; at < endUs;) {
        const int64_t step = std::min(per, endUs - at);
        at += step;
        rampSteps.push_back({step, at < endUs ? pathSpeed : 0.0, 0.0});
    }
    if (rampSteps.empty()) rampSteps.push_back({0, 0.0, 0.0});
}

double IPO::TcpDistance(const float* from, const float* to) const {
    DataTypes::RobotState a, b;
    kinematic->SetJoints(from, false);
    kinematic->GetPosition(&a);
    kinematic->SetJoints(to, false);
    kinematic->GetPosition(&b);
    return (a.pose.GetTranslation() - b.pose.GetTranslation()).Magnitude();
}

void IPO::BrakeStep(int cycleMs, DataTypes::RobotState* state) {
    float joints[9];
    for (int i = 0; i < 9; ++i) joints[i] = state->jointSetPoint[i];
    if (!pathGenerator->SampleJoints(static_cast<double>(brakeNextUs) / 1000.0, joints)) {
        CancelBraking();
        return;
    }
    const double limit = playLimit;
    if (limit >= 0.0 && kinematic && brakeNextUs > brakeAtUs) {
        // The velocity-limited mode's TCP speed holds while braking too: a step that would go faster
        // (where the path itself speeds up) is shortened to it.
        for (int i = 0; i < 6; ++i) {
            const double speed = TcpDistance(state->jointSetPoint, joints) * 1000.0 / cycleMs;
            if (!(speed > limit)) break;
            const double share = std::min(0.99, limit / speed);
            brakeNextUs = brakeAtUs + static_cast<int64_t>(std::floor(static_cast<double>(brakeNextUs - brakeAtUs) * share));
            if (!pathGenerator->SampleJoints(static_cast<double>(brakeNextUs) / 1000.0, joints)) {
                CancelBraking();
                return;
            }
        }
        kinematic->SetJoints(joints, false);
    }
    for (int i = 0; i < 9; ++i) state->jointSetPoint[i] = joints[i];
    brakeAtUs = brakeNextUs;
    playedUs = brakeAtUs;
    if (rampSteps.empty()) {
        braking = false;
        pathSpeed = 0.0;
        pathAcc = 0.0;
        rampTarget = -1.0;
        // Standing: a limit asked while it braked holds from here on.
        playLimit = velocityLimit;
        limitPending = false;
        if (brakeEndsRun) {
            moving = false;
        } else {
            // Paused where it stands: a resume goes on from here.
            windowPending = true;
            pendingFromUs = brakeAtUs;
            pendingToUs = brakeAtUs;
            // A resume already asked for stands a moment first, so that the ramp's first change
            // of acceleration does not meet the braking's last one.
            restCycles = replayRunning ? RestAfterBrakingCycles : 0;
        }
        brakeEndsRun = false;
        if (type == IpoTypeMain) LogSingleton::instance()->addFormat("%s: standing after braking", name);
        return;
    }
    // The speed where the next step starts: a stop taken between the braking's steps (a resume
    // broke it off) brakes from there.
    playedSpeed = pathSpeed;
    playedAcc = pathAcc;
    brakeNextUs = brakeAtUs + PopRampStep();
}

bool IPO::ResumeComesToRest(int cycleMs, float override, const DataTypes::RobotState& state) {
    // Late in a braking the deceleration cannot be taken back before the arm stands anyway: the
    // braking goes on to its stand (rather than a ramp that runs into rest with its deceleration
    // cut), and the resume ramps up from there.
    if (!(pathAcc < -PathSpeedRamp::Still) || rampSteps.empty()) return false;
    // Found once for this braking and override: later in the braking it holds all the more.
    if (restsForOverride == override) return true;
    const double target = std::max(0.0, static_cast<double>(override) / 100.0);
    std::deque<RampStep> braking;
    braking.swap(rampSteps);
    const double speed = pathSpeed, acc = pathAcc;
    bool rests = false;
    if (target > pathSpeed && PlanSpeed(target, cycleMs, state, static_cast<double>(brakeNextUs) / 1000.0)) {
        for (const RampStep& step : rampSteps) {
            if (step.acc >= 0.0) break;
            if (!(step.speed > PathSpeedRamp::Still)) rests = true;
        }
    }
    rampSteps.swap(braking);
    pathSpeed = speed;
    pathAcc = acc;
    if (rests) restsForOverride = override;
    return rests;
}

bool IPO::PlanSpeed(double to, int cycleMs, const DataTypes::RobotState& state, double at, double standAt) {
    if (!speedRamp) return false;
    // The arm's joints and the external axes it has: an arm without any plans no more than its own.
    speedRamp->SetJointCount(6 + GetNrExternalJoints());
    PathGenerator* generator = pathGenerator.get();
    bool sampled = false;
    const PathSpeedRamp::Sampler sample = [generator, &sampled](double t, float* joints) {
        sampled = true;
        return generator->SampleJoints(t, joints);
    };
    std::vector<PathSpeedRamp::Step> steps =
        standAt >= 0.0 ? speedRamp->PlanStand(sample, at, pathSpeed, pathAcc, standAt, cycleMs)
                       : speedRamp->Plan(sample, at, pathSpeed, pathAcc, to, cycleMs);
    if (standAt < 0.0 && !(to > PathSpeedRamp::Still) && !steps.empty()) {
        // A braking that would run past a point where the path fails stands before it instead.
        const double stand = generator->StandPathTime();
        if (stand >= 0.0 && at + steps.back().end > stand) {
            std::vector<PathSpeedRamp::Step> before =
                speedRamp->PlanStand(sample, at, pathSpeed, pathAcc, stand, cycleMs, true);
            if (!before.empty()) steps = std::move(before);
        }
    }
    // Sampling ahead moved the model: it goes on from the set-point.
    if (sampled && kinematic) kinematic->SetJoints(state.jointSetPoint, false);
    if (steps.empty()) return false;
    rampSteps.clear();
    // Each step rounded from the plan's own path time, so that the rounding never adds up.
    const int64_t origin = std::llround(at * 1000.0);
    int64_t last = origin;
    for (const PathSpeedRamp::Step& step : steps) {
        const int64_t end = std::max<int64_t>(last, std::llround((at + step.end) * 1000.0));
        rampSteps.push_back({end - last, step.speed, step.acc});
        last = end;
    }
    return true;
}

double IPO::PathEndMs() const {
    if (const auto* joint = dynamic_cast<const PathGenerator_01Joint*>(pathGenerator.get()))
        return static_cast<double>(joint->PathEndUs()) / 1000.0;
    if (const auto* linear = dynamic_cast<const PathGenerator_02Linear*>(pathGenerator.get())) {
        const std::vector<float>& ends = linear->EndTimes();
        return ends.empty() ? -1.0 : static_cast<double>(ends.back());
    }
    return -1.0;
}

bool IPO::ScanPath(const DataTypes::RobotState& state) {
    scan = PathScan{};
    const double end = PathEndMs();
    if (!kinematic || !(end >= 0.0)) return false;
    // Fine enough that the fastest stretch is not missed between two samples, and at most a few
    // thousand samples however long the path.
    constexpr double FinestMs = 2.0;
    constexpr double MostSamples = 2000.0;
    const double step = std::max(FinestMs, end / MostSamples);
    const std::size_t count = static_cast<std::size_t>(std::ceil(end / step)) + 1;
    PathScan read;
    read.stepMs = step;
    read.speed.assign(count, 0.0);
    read.perAcc.assign(count, 0.0);
    read.perJerk.assign(count, 0.0);
    read.distance.assign(count, 0.0);
    const int joints = std::min(9, 6 + GetNrExternalJoints());
    float q0[9], q1[9];
    for (int i = 0; i < 9; ++i) q0[i] = q1[i] = state.jointSetPoint[i];
    DataTypes::RobotState at;
    bool sampled = pathGenerator->SampleJoints(0.0, q0);
    DataTypes::Vector3 before;
    if (sampled) {
        kinematic->SetJoints(q0, false);
        kinematic->GetPosition(&at);
        before = at.pose.GetTranslation();
    }
    double t0 = 0.0;
    for (std::size_t k = 1; sampled && k < count; ++k) {
        const double t = std::min(end, static_cast<double>(k) * step);
        if (!pathGenerator->SampleJoints(t, q1)) {
            sampled = false;
            break;
        }
        kinematic->SetJoints(q1, false);
        kinematic->GetPosition(&at);
        const DataTypes::Vector3 here = at.pose.GetTranslation();
        const double distance = (here - before).Magnitude();
        if (t > t0) read.speed[k - 1] = distance * 1000.0 / (t - t0);
        read.distance[k] = read.distance[k - 1] + distance;
        // Per mm of the tool's way, each joint's share of its acceleration and jerk limits.
        double acc = 0.0, jerk = 0.0;
        for (int j = 0; j < joints; ++j) {
            const double moved = std::fabs(static_cast<double>(q1[j]) - static_cast<double>(q0[j]));
            if (jointMaxAccelerations[j] > 0.0) acc = std::max(acc, moved / jointMaxAccelerations[j]);
            if (jointMaxJerks[j] > 0.0) jerk = std::max(jerk, moved / jointMaxJerks[j]);
        }
        read.perAcc[k - 1] = distance > 1e-9 ? acc / distance : (acc > 0.0 ? 1e9 : 0.0);
        read.perJerk[k - 1] = distance > 1e-9 ? jerk / distance : (jerk > 0.0 ? 1e9 : 0.0);
        before = here;
        t0 = t;
        for (int i = 0; i < 9; ++i) q0[i] = q1[i];
    }
    kinematic->SetJoints(state.jointSetPoint, false);
    if (!sampled) return false;
    // From each sample on: the fastest the rest of the path asks.
    read.restFastest = read.speed;
    for (std::size_t k = count - 1; k-- > 0;) read.restFastest[k] = std::max(read.restFastest[k], read.restFastest[k + 1]);
    scan = std::move(read);
    return true;
}

double IPO::ScanSpeedAt(double pathMs) const {
    // Each sample's speed stands for the middle of its stretch.
    const double x = std::max(0.0, pathMs / scan.stepMs - 0.5);
    const std::size_t k = static_cast<std::size_t>(std::floor(x));
    const std::size_t last = scan.speed.size() - 1;
    if (k >= last) return scan.speed[last];
    const double u = x - static_cast<double>(k);
    return scan.speed[k] + u * (scan.speed[k + 1] - scan.speed[k]);
}

double IPO::ScanDistanceAt(double pathMs) const {
    const double x = std::max(0.0, pathMs / scan.stepMs);
    const std::size_t k = static_cast<std::size_t>(std::floor(x));
    const std::size_t last = scan.distance.size() - 1;
    if (k >= last) return scan.distance[last];
    return scan.distance[k] + (x - static_cast<double>(k)) * (scan.distance[k + 1] - scan.distance[k]);
}

double IPO::ScanPathAt(double distance) const {
    const auto after = std::upper_bound(scan.distance.begin(), scan.distance.end(), distance);
    if (after == scan.distance.end()) return static_cast<double>(scan.distance.size() - 1) * scan.stepMs;
    if (after == scan.distance.begin()) return 0.0;
    const std::size_t k = static_cast<std::size_t>(after - scan.distance.begin()) - 1;
    const double span = scan.distance[k + 1] - scan.distance[k];
    const double u = span > 0.0 ? (distance - scan.distance[k]) / span : 0.0;
    return (static_cast<double>(k) + u) * scan.stepMs;
}

bool IPO::ScanReady(const DataTypes::RobotState& state) {
    if (scan.speed.empty() && !scanTried) {
        scanTried = true;
        ScanPath(state);
    }
    return !scan.speed.empty();
}

double IPO::LimitedTarget(double target, int /*cycleMs*/, const DataTypes::RobotState& state, double atMs,
                          double limit) {
    if (!(limit >= 0.0) || !kinematic || !(target > PathSpeedRamp::Still)) return target;
    // The fastest TCP speed the rest of the path asks at its own speed (read once per path): played
    // at a share of it that keeps the limit, the path's own profile keeps every joint within its
    // limits and the tool within the mode's.
    if (!ScanReady(state)) return target;
    const std::size_t k = static_cast<std::size_t>(std::floor(std::max(0.0, atMs) / scan.stepMs));
    const double fastest = scan.restFastest[std::min(scan.restFastest.size() - 1, k)];
    if (!(fastest * target > LimitShare * limit)) return target;
    return LimitShare * limit / fastest;
}

int64_t IPO::FollowLimitStep(double target, int cycleMs, const DataTypes::RobotState& state) {
    // The velocity-limited mode from a path's start: the path plays at its own speed until its tool
    // speed comes near the limit, then the tool speed is led to the limit by a jerk-limited ramp
    // (within what each joint's acceleration and jerk allow per mm of the tool's way there) and
    // held there, the path's speed following, until the path's fastest point ahead is reached; from
    // there the speed that holds the limit for the rest of the path holds. No cycle is cut short.
    const double h = cycleMs / 1000.0;
    const double limit = LimitShare * velocityLimit;
    const double at = static_cast<double>(timeFromUs) / 1000.0;
    // What the joints leave the tool's speed change over the stretch ahead.
    constexpr double Share = 0.8;
    constexpr double AheadMs = 200.0;
    const long last = static_cast<long>(scan.speed.size()) - 1;
    const long k0 = std::max(0L, static_cast<long>(std::floor(at / scan.stepMs)) - 1);
    const long k1 = std::min(last, static_cast<long>(std::ceil((at + AheadMs) / scan.stepMs)));
    double perAcc = 0.0, perJerk = 0.0;
    for (long k = k0; k <= k1; ++k) {
        perAcc = std::max(perAcc, scan.perAcc[static_cast<std::size_t>(k)]);
        perJerk = std::max(perJerk, scan.perJerk[static_cast<std::size_t>(k)]);
    }
    const double toolAcc = perAcc > 0.0 ? Share / perAcc : 1e9;
    const double toolJerk = perJerk > 0.0 ? Share / perJerk : 1e9;
    auto slope = [&](double pathMs) {
        const double d = scan.stepMs;
        return (ScanSpeedAt(pathMs + d) - ScanSpeedAt(std::max(0.0, pathMs - d))) * 1000.0 / (2.0 * d);
    };
    if (limitFollow == FollowOwn) {
        // Where the tool would come to the limit within the time its acceleration takes to go
        // back, counted from the next cycle: the lead starts now.
        const double s = target;
        const double next = at + cycleMs * s;
        const double u = s * ScanSpeedAt(next), uAcc = s * s * slope(next);
        const bool near = u >= limit || (uAcc > 0.0 && u + uAcc * uAcc / (2.0 * toolJerk) + uAcc * h >= limit);
        if (!near) {
            pathSpeed = s;
            pathAcc = 0.0;
            return std::llround(static_cast<double>(cycleMs) * s * 1000.0);
        }
        limitFollow = FollowTool;
        followSpeed = s * ScanSpeedAt(at);
        followAcc = s * s * slope(at);
    }
    // Coming up to the limit, the lead takes the tool's acceleration back so as to land on it and
    // builds none of its own: where the path's own speed rises slower, the path plays at its own.
    double rampAcc = toolAcc, rampJerk = toolJerk;
    if (followAcc > 0.0 && limit > followSpeed) {
        rampAcc = followAcc;
        rampJerk = std::max(followAcc * followAcc / (2.0 * (limit - followSpeed)), 1e-6);
    }
    const DataTypes::JerkLimitedRamp ramp(followSpeed, followAcc, limit, rampAcc, rampJerk);
    double u1 = limit, a1 = 0.0, covered = 0.0;
    if (ramp.Duration() > h) {
        ramp.At(h, u1, a1, covered);
    } else {
        covered = ramp.Distance() + limit * (h - ramp.Duration());
    }
    // The cycle takes the tool as far along the path as the led speed covers, and the path's speed at
    // its end gives the tool that speed there; never faster than the path's own.
    double end = ScanPathAt(ScanDistanceAt(at) + std::max(0.0, covered));
    const double longest = at + cycleMs * target;
    double s1 = target;
    if (end < longest) {
        const double v = ScanSpeedAt(end);
        s1 = v > 1e-6 ? std::min(target, u1 / v) : target;
    } else {
        end = longest;
    }
    followSpeed = u1;
    followAcc = a1;
    if (s1 >= target - PathSpeedRamp::Still) {
        // The path's own speed is slower than the limit here: it plays at its own.
        limitFollow = FollowOwn;
    } else {
        const double rest = LimitedTarget(target, cycleMs, state, end, velocityLimit);
        if (s1 <= rest * 1.001) {
            // The fastest point of the rest of the path: the speed that holds for the rest.
            s1 = rest;
            limitFollow = FollowNone;
            heldSpeed = rest < target - PathSpeedRamp::Still ? rest : -1.0;
            heldFor = target;
            heldLimit = velocityLimit;
        }
    }
    const int64_t step = std::llround((end - at) * 1000.0);
    pathAcc = (s1 - pathSpeed) / h;
    pathSpeed = s1;
    return step;
}

int64_t IPO::NextPathStepUs(int cycleMs, float override, const DataTypes::RobotState& state) {
    const double target = std::max(0.0, static_cast<double>(override) / 100.0);
    // Where the window starts: the end of the step taken before.
    playedSpeed = pathSpeed;
    playedAcc = pathAcc;
    if (!freshPath && restCycles > 0) {
        --restCycles;
        rampSteps.clear();
        rampTarget = -1.0;
        pathSpeed = 0.0;
        pathAcc = 0.0;
        return 0;
    }
    if (freshPath) {
        // A path starts from rest: its own profile takes it up to speed.
        freshPath = false;
        rampSteps.clear();
        rampTarget = -1.0;
        heldSpeed = -1.0;
        pathSpeed = target;
        pathAcc = 0.0;
        if (speedRamp) speedRamp->Reset();
        // In the velocity-limited mode the tool's speed is led to the limit where the path would
        // pass it.
        limitFollow = FollowNone;
        if (velocityLimit >= 0.0 &&
            LimitedTarget(target, cycleMs, state, static_cast<double>(timeFromUs) / 1000.0, velocityLimit) <
                target - PathSpeedRamp::Still) {
            limitFollow = FollowOwn;
            followFor = target;
            followLimit = velocityLimit;
        }
    } else if (rampTarget != -2.0) {
        // Each cycle only checks whether the braking to a stand before a failing point must start:
        // the limits along the stretch before it are read once.
        const double stand = pathGenerator->StandPathTime();
        if (stand >= 0.0 && pathSpeed > PathSpeedRamp::Still &&
            PlanSpeed(0.0, cycleMs, state, static_cast<double>(timeFromUs) / 1000.0, stand)) {
            rampTarget = -2.0;
            limitFollow = FollowNone;
        } else {
            // The mode's limit changed while the arm moves. A higher one, or none, or one the speed
            // played already keeps, holds at once; a lower one is reached by a ramp first, as the
            // generator's clamp would take the speed down in one cycle.
            const double asked = velocityLimit;
            bool rampToLimit = false;
            if (!(std::fabs(asked - playLimit) <= PathSpeedRamp::Still) && 
                !(limitPending && !rampSteps.empty() && std::fabs(heldLimit - asked) <= PathSpeedRamp::Still)) {
                const double at = static_cast<double>(timeFromUs) / 1000.0;
                const double played = limitedSpeed >= 0.0 && limitedSpeed < pathSpeed ? limitedSpeed : pathSpeed;
                if (!(asked >= 0.0) || (playLimit >= 0.0 && asked > playLimit) || !(played > PathSpeedRamp::Still) ||
                    LimitedTarget(played, cycleMs, state, at, asked) >= played - PathSpeedRamp::Still) {
                    playLimit = asked;
                    limitPending = false;
                    // A limit lifted while the generator held the path under it: the speed ramps up from
                    // the one played, as a lowered limit ramps down, instead of stepping to the path's own.
                    if (limitedSpeed >= 0.0 && limitedSpeed < pathSpeed - PathSpeedRamp::Still) {
                        rampSteps.clear();
                        rampTarget = -1.0;
                        rampToLimit = true;
                    }
                } else {
                    // Left where it is: the ramp to the limit goes on from its speed and acceleration.
                    rampSteps.clear();
                    rampTarget = -1.0;
                    limitPending = true;
                    rampToLimit = true;
                }
            }
            if (limitFollow != FollowNone) {
                if (std::fabs(followFor - target) > PathSpeedRamp::Still ||
                    !(std::fabs(followLimit - velocityLimit) <= PathSpeedRamp::Still) || limitPending || rampToLimit ||
                    !rampSteps.empty()) {
                    // The override or the limit changed: the ramp to it reads the rest of the path.
                    limitFollow = FollowNone;
                } else {
                    return FollowLimitStep(target, cycleMs, state);
                }
            }
            if (heldSpeed >= 0.0 && (std::fabs(heldFor - target) > PathSpeedRamp::Still ||
                                     !(std::fabs(heldLimit - velocityLimit) <= PathSpeedRamp::Still)))
                heldSpeed = -1.0;
            const double goal = heldSpeed >= 0.0 ? heldSpeed : target;
            // A ramp to another speed is left where it is: the new one goes on from its speed and
            // acceleration.
            if (!rampSteps.empty() && std::fabs(rampAsked - target) > PathSpeedRamp::Still) rampSteps.clear();
            // A ramp played to its end goes on at its target, as it was planned to.
            if (rampSteps.empty() && rampTarget >= 0.0 && std::fabs(rampAsked - target) <= PathSpeedRamp::Still) {
                pathSpeed = rampTarget;
                pathAcc = 0.0;
            }
            if (rampSteps.empty() && (rampToLimit || std::fabs(pathSpeed - goal) > PathSpeedRamp::Still ||
                                      std::fabs(pathAcc) > PathSpeedRamp::Still)) {
                const double at = static_cast<double>(timeFromUs) / 1000.0;
                // In the velocity-limited mode the ramp leads to the speed the limit lets the path
                // play, and starts from the speed the generator played: a clamp steps the acceleration.
                const double aim = std::min(target, LimitedTarget(target, cycleMs, state, at, velocityLimit));
                if (limitedSpeed >= 0.0 && limitedSpeed < pathSpeed) {
                    pathSpeed = limitedSpeed;
                    pathAcc = limitedSpeedBefore >= 0.0 ? (limitedSpeed - limitedSpeedBefore) * 1000.0 / cycleMs : 0.0;
                }
                heldSpeed = aim < target - PathSpeedRamp::Still ? aim : -1.0;
                heldFor = target;
                heldLimit = velocityLimit;
                if (PlanSpeed(aim, cycleMs, state, at)) {
                    // A speed-up may lead to less where the path's own motion ahead leaves no room for
                    // more: that speed holds for the rest of the path.
                    const double reached = rampSteps.back().speed;
                    rampTarget = aim;
                    if (reached < aim - PathSpeedRamp::Still) {
                        heldSpeed = reached;
                        heldFor = target;
                        heldLimit = velocityLimit;
                        rampTarget = reached;
                    }
                    rampAsked = target;
                } else {
                    pathSpeed = aim;
                    pathAcc = 0.0;
                }
            }
        }
    }
    if (!rampSteps.empty()) {
        const int64_t step = PopRampStep();
        // The ramp has brought the speed under the mode's new limit: the generator holds that one now.
        if (rampSteps.empty() && limitPending) {
            playLimit = velocityLimit;
            limitPending = false;
        }
        return step;
    }
    if (limitPending) {
        playLimit = velocityLimit;
        limitPending = false;
    }
    if (rampTarget == -2.0) {
        pathSpeed = 0.0;
        pathAcc = 0.0;
        // The braking's steps were rounded to whole microseconds: what they left short of the point
        // where the arm comes to rest is taken now, so the failure is reported there.
        const double stand = pathGenerator->StandPathTime();
        return stand >= 0.0 ? std::max<int64_t>(0, std::llround(stand * 1000.0) - timeFromUs) : 0;
    }
    rampTarget = -1.0;
    pathAcc = 0.0;
    if (heldSpeed >= 0.0) {
        pathSpeed = heldSpeed;
        return std::llround(static_cast<double>(cycleMs) * heldSpeed * 1000.0);
    }
    pathSpeed = target;
    return static_cast<int64_t>(static_cast<double>(cycleMs) * override * 1000.0 / 100.0);
}

std::string IPO::StopReasonToString(StopReason reason) {
    switch (reason) {
        case USER: return "USER";
        case PLC: return "PLC";
        case PROGRAM: return "PROGRAM";
        case REPLAY_STEP: return "REPLAY_STEP";
        case SHUTDOWN: return "SHUTDOWN";
        case REFERENCING: return "REFERENCING";
        case ERROR: return "ERROR";
        case PATHGEN_ERROR: return "PATHGEN_ERROR";
        case COMMAND_ERROR: return "PATHGEN_ERROR";
        case FSM_ERROR: return "FSM_ERROR";
    }
    return "ERROR";
}

std::string IPO::KinematicErrorText(int code) {
    switch (code) {
        case 13: return "Joint Min";
        case 14: return "Joint Max";
        case 21: return "Center Sing.";
        case 22: return "Out of Reach";
        case 23: return "Hand Singularity";
        case 30: return "Virtual box violated in X+";
        case 31: return "Virtual box violated in X-";
        case 32: return "Virtual box violated in Y+";
        case 33: return "Virtual box violated in Y-";
        case 34: return "Virtual box violated in Z+";
        case 35: return "Virtual box violated in Z-";
        case 50: return "NAN value in joint position";
        case 51: return "PathGen Error LF";
        case 61: return "Variable not found";
        default: return "unknown error " + std::to_string(code);
    }
}
