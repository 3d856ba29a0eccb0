#pragma once
// The program interpreter: holds the loaded robot programs (a main program and
// the sub-programs it calls) and their run state, and gives the robot thread
// one set-point per cycle. The robot master owns three: the robot program, the
// logic program and direct moves.
//
// The program list is changed by loads, deletes and added commands on other
// threads while the robot thread steps it: those changes take the list's lock,
// and the robot thread only try-locks it, skipping a cycle's step rather than
// waiting. A load builds the new list aside and swaps it in whole.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <stack>
#include <string>
#include <thread>
#include <vector>

#include "common/RelaxedAtomic.h"
#include "PkgProgram/PathPlayer.h"
#include "PkgProgram/RobotProgram.h"
#include "vision/PluginManager.h"

class Command;
class CommandRelative;
class PathGenerator;
class RobotKinematic;
struct KinematicBounds;
namespace DataTypes {
class RobotState;
class Vector3;
}
namespace Programs {
class ProgramMemory;
}
namespace TavixStateMachine {
class StateMachineDIZ;
}
namespace tinyxml2 {
class XMLElement;
}

// Events of an interpreter to the remote clients.
enum HXPEventType : int32_t {
    HXPEventStart = 10,  // run started or command changed
    HXPEventPause = 11,
    HXPEventStop = 12,  // stopped or program done
    HXPEventError = 13,
};

class IPO {
public:
    enum IpoType : int32_t { IpoTypeMain = 0, IpoTypeLogic = 1, IpoTypeDirect = 2 };
    enum StopReason : int32_t {
        USER = 0,
        PLC = 1,
        PROGRAM = 2,
        REPLAY_STEP = 3,
        SHUTDOWN = 4,
        REFERENCING = 5,
        ERROR = 6,
        PATHGEN_ERROR = 7,
        COMMAND_ERROR = 8,
        FSM_ERROR = 9,
    };
    enum ReplayMode : int32_t { ReplaySingle = 0, ReplayRepeat = 1, ReplayStep = 2 };
    enum RunState : int32_t { RunStatePaused = 0, RunStateIdle = 1, RunStateRunning = 2 };

    using HXPCallback = void (*)(HXPEventType event, int command, int program, const std::string& text);
    using ErrorCallback = void (*)(void* context, IPO* ipo, bool resetOutputs);

    explicit IPO(IpoType type);
    // Waits for its own loader and start-at threads.
    ~IPO();
    IPO(const IPO&) = delete;
    IPO& operator=(const IPO&) = delete;

    // ---- Wiring by the owner ----
    void SetMemory(Programs::ProgramMemory* memory);
    Programs::ProgramMemory* GetMemory() const { return memory; }
    void SetErrorCallback(ErrorCallback callback, void* context);
    void SetStateMachine(TavixStateMachine::StateMachineDIZ* machine);
    // The logic interpreter's link to the robot-program interpreter.
    void SetMainIPO(IPO* mainIpo);
    void SetVelocitySetting(int32_t setting);
    // The thread that steps this interpreter (the robot thread): its stops never wait for a step.
    void SetStepThread(std::thread::id id) { stepThread.store(id, std::memory_order_relaxed); }
    // Called with the reason before a running program pauses, by any pause
    // (its own Pause command, step mode, an error, a client): the run state still reads running.
    void SetPauseCallback(std::function<void(StopReason)> callback) { pauseCallback = std::move(callback); }
    // How many stops waited for a step of the robot thread to end (never the robot thread's own).
    uint64_t GetStepWaits() const { return stepWaits.load(); }
    // How many stops had an error reason (a program that ended by an error).
    uint32_t GetErrorStops() const { return errorStops.load(); }
    // Takes ownership of the path generator's own copy of the kinematic model.
    void SetKinematic(RobotKinematic* kinematic);
    // The model of the path in play: another one from path to path (see PlanAhead); the stepping thread.
    RobotKinematic* GetKinematic() const { return kinematic.get(); }
    // Joint limits and virtual box for the model the paths are planned on, taken when the
    // next path is prepared: a path being planned or run keeps the ones it was planned with.
    // Any thread.
    void SetMotionBounds(const KinematicBounds& bounds);
    int GetNrRobotJoints() const;
    int GetNrExternalJoints() const;

    void SendHXPServerCallback(HXPEventType event, int command, int program, const std::string& text);

    // ---- Run state ----
    bool IsReplayRunning() const { return replayRunning; }
    void SetReplayRunning(bool running);
    void UpdateRunstate();
    int32_t GetRunState() const;
    bool IsProgramLoaded() const;
    bool IsLoading() const { return loading.load(); }
    // No detached loader or start-at thread works on this object any more.
    bool ThreadsDone() const { return !loading.load() && helperThreads.load() == 0; }
    // Name, command count and current command of the active program; unchanged when none is loaded.
    void GetProgramInformation(std::string* name, int* count, int* index) const;
    // The file of the loaded main program; empty when none is loaded.
    std::string GetProgramFile() const;
    std::string GetLoadedProgramName() const;
    std::chrono::nanoseconds GetLastProgramDuration() const { return lastRunDuration.load(); }
    // What readers (status lines, queries, registers, telemetry) see of the program list. Whoever
    // changes the list publishes it under the list lock; readers never take that lock, as a reader
    // holding it makes the robot thread skip its step and the set-points stand still for a cycle.
    struct ProgramOutline {
        std::vector<std::string> names;
        std::vector<int> commandCounts;
        std::string file;
        std::string loadedName;
    };
    std::shared_ptr<const ProgramOutline> Outline() const;
    // Under the list lock, after each change of the list, its file or its name (one made in place too).
    void PublishOutline();
    // Holds the program list still while the caller reads the commands themselves; never a
    // caller that only wants what the outline has.
    std::unique_lock<std::recursive_mutex> LockPrograms() const {
        return std::unique_lock<std::recursive_mutex>(programsMutex);
    }

    // ---- Run control ----
    // An operator's stop or pause (and a program's own) brakes the arm along its path within the
    // joints' limits before it stands; the run state and the events change at the call. Other
    // stops cut at once. The owner steps the interpreter while it brakes.
    bool IsBraking() const { return player.IsBraking(); }
    // Robot thread: a stop that cuts (E-stop, drive fault, brake) ends a braking where it is.
    void CancelBraking();
    void Start();
    void Pause(StopReason reason);
    // An error stop's event names `command` when it is given, else the current command.
    void Stop(StopReason reason, const std::string& text = std::string(), int command = -1);
    // Positions a program at a command, paused; loads it first when it is not in the list.
    // Throws std::runtime_error when running or when the load is refused.
    void StartAt(const std::string& programName, int commandIndex);
    void ErrorState(StopReason reason, bool report, const std::string& text, int command = -1);
    void DeleteAll();
    void RestartCommand();
    // Makes the next motion step plan its command again (pause inside a program, step mode).
    void SetPathUnavailable();

    // ---- Loading: refuses while loading or for a name with a blank (2); 0 once started ----
    int LoadProgram(const std::string& file, bool quiet);
    // The same on the calling thread: 0 when a program was loaded.
    int LoadProgramSynchronous(const std::string& file, bool quiet);
    // Loads are numbered when they begin. A client that starts after its load asks for
    // that load's outcome; a later load's outcome stands for an earlier one.
    enum LoadOutcome { LoadRunning, LoadSucceeded, LoadFailed };
    uint64_t LastLoadNumber() const { return loadsBegun.load(); }
    // `file` is set to the file of the load the outcome belongs to.
    LoadOutcome GetLoadOutcome(uint64_t number, std::string* file) const;
    // Runs on the loader thread of LoadProgram before the load ends (tests hold a load with it).
    void SetLoadHold(std::function<void()> hold) { loadHold = std::move(hold); }
    // Writes the main program under the program directory; false when nothing was written.
    bool WriteXMLFile(int unused, const std::string& name);
    int PrintCommands(int program);

    // ---- Per cycle: true when it wrote a Cartesian pose, false for joints ----
    bool GetNextPosition(int cycleMs, float override, DataTypes::RobotState* state);
    // Per cycle while nothing may set off (the manual mode's enable let go): the path being played
    // brakes to a stand as for a pause and holds there, the run state and the program as they are;
    // stepped again, the program goes on from rest (or from the braking's speed) along the same path.
    void HoldStep(int cycleMs, DataTypes::RobotState* state);

    // ---- Offsets and limits ----
    void OffsetSet(const float* values);
    void OffsetReset();
    void SetVelocityLimit(double limit);
    // How long (us) the set-points have stood still before this cycle, as the robot thread counts
    // it (0: unknown or moving). A path that stands at its start plays only what of that rest the
    // arm has not stood already.
    void SetStandingUs(int64_t us) { player.SetStandingUs(us); }
    void VelocityLimitDisable();
    double GetVelocityLimit() const { return velocityLimit; }
    void InitPathGen(int32_t generatorType, float smoothDistCart, float smoothDistJoint, int32_t lookAhead);
    void InitJointMaxValues(const float* jointVel, const float* jointAcc, const float* jointAccInc, float cartVel,
                            float cartAcc, float cartAccInc, double oriVel, double oriAcc, double oriAccInc);
    // The generator of the path in play: another one from path to path (see PlanAhead); the stepping thread.
    PathGenerator* GetPathGenerator() const { return pathGenerator.get(); }
    // A planning runs: of the path in play or of the one after it. The stepping thread.
    bool IsPlanning() const;
    // Tests hold each planning with it (see PathGenerator::planningHold); set while nothing plans.
    void SetPlanningHold(const std::function<void()>& hold);
    // How many paths were taken ready at their start, planned while the path before them played.
    uint64_t GetPathsPlannedAhead() const { return pathsPlannedAhead.load(); }

    // ---- Direct moves: each replaces the programs by one motion; the caller starts it ----
    void MoveJoint(const float* joints, float velocity);
    void MoveRelativeJoint(const float* deltas, float velocity);
    void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                    const DataTypes::Vector3& external, float velocity);
    void MoveRelativeBase(const DataTypes::Vector3& translation, const DataTypes::Vector3& rotation,
                          const DataTypes::Vector3& external, float velocity);
    void MoveRelativeTool(const DataTypes::Vector3& translation, const DataTypes::Vector3& rotation,
                          const DataTypes::Vector3& external, float velocity);

    // ---- Single commands appended to the in-memory program "new.xml" (teach-in) ----
    void AddCommandJoint(int nr, int count, const float* joints, float velocity);
    void AddCommandRelativeJoint(int nr, int count, const float* deltas, float velocity);
    void AddCommandRelativeLinear(int nr, float dx, float dy, float dz, float velocity);
    void AddCommandRelativeTool(int nr, float dx, float dy, float dz, float velocity);
    void AddCommandLinear(int nr, float x, float y, float z, float a, float b, float c, float e1, float e2, float e3,
                          float velocityPercent);
    void AddCommandDIO(int nr, int channel, bool state);
    void AddCommandGripper(int nr, const float* values);
    void AddCommandWait(int nr, long ms);
    void TouchUpLastCommand();

    static std::string StopReasonToString(StopReason reason);
    // Text of a kinematic error code thrown while stepping.
    static std::string KinematicErrorText(int code);

    // ---- Program directory browser (display, remote and Modbus clients; own lock) ----
    // Lists the current sub-directory; *out := entry `index` or "n/a". Returns the entry count.
    int GetFilename(int index, std::string* out);
    std::string GetCurrentProgShowName();
    void SendCurrentProgShowName();
    void ProgShowCntIncrease();
    void ProgShowCntDecrease();
    // "../" leaves the sub-directory; any other path (relative to the program directory) enters it.
    void SetProgPath(const std::string& path);
    int LoadCurrentDirectoryOrProgram(std::function<void()> onLoaded = {});
    // -1 for a directory, else LoadProgram's result; 2 for a name outside the program directory.
    // A program replaces the loaded one only when it loaded; `onLoaded` then runs on the loader thread.
    int LoadDirectoryOrProgram(const std::string& name, std::function<void()> onLoaded = {});
    std::string GetProgramsDirectoryAbsolute() const;
    bool IsSelectedEntryAFile();
    void GotoBasedir();
    // Name relative to the program directory; false when nothing was removed.
    bool DeleteProgramFile(const char* name);
    int GetBrowserCursor() const;
    int GetBrowserEntryCount() const;
    std::string GetBrowserDirectory() const;

private:
    int ListLocked(int index, std::string* out);
    bool SetProgPathLocked(const std::string& path);
    mutable std::mutex browserMutex;
    std::string browserDirectory;  // relative to the program directory, ends in "/", empty at the base
    int browserCursor = 0;
    int browserEntryCount = 0;
    std::vector<int> browserCursorStack;  // cursors of the parent directories

public:

    // ---- Fields other parts read in place ----
    std::string programDirectory = "Data/Programs/";
    const IpoType type;
    std::string name = "IPO";
    HXPCallback hxpCallback = nullptr;
    RelaxedAtomic<ReplayMode> replayMode{ReplayRepeat};  // set by the main loop, read by the robot thread
    uint32_t programLimit = 200;
    int32_t stopOnError = 1;
    // Changed by stops from other threads while the robot thread steps.
    RelaxedAtomic<StopReason> lastStopReason{SHUTDOWN};
    bool flagIgnoreConsistencyCheck = false;
    // Guarded by the list lock (LockPrograms) for anyone but the robot thread's step.
    std::vector<RobotProgram> programs;
    RelaxedAtomic<int32_t> activeProgram{0};
    RelaxedAtomic<int32_t> currentCommand{-1};
    int32_t commandsOfProgram = 0;
    std::string loadedProgramName;  // guarded like the list
    int32_t velocitySetting = -1;
    double cartMaxVelocity = 100.0;
    double jointMaxVelocities[9] = {10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 10.0};
    double jointMaxAccelerations[9] = {};
    double jointMaxJerks[9] = {};
    // Set and reset from client and loader threads, read by planning on the robot thread.
    RelaxedAtomic<float> jointOffsets[9] = {};
    RelaxedAtomic<float> cartOffsets[6] = {};
    RelaxedAtomic<bool> usesPlugins{false};
    PluginFramework::PluginManager pluginManager;

    // Path generator settings, kept until the generator exists.
    int32_t pathGenType = 0;
    float smoothDistCart = 0.0f;
    float smoothDistJoint = 0.0f;
    int32_t lookAhead = 0;

    static const std::chrono::nanoseconds m_MinimumExecutionTime;

private:
    // ---- Stepping (robot thread, list lock held) ----
    bool StepLogic(int cycleMs, float override, DataTypes::RobotState* state);
    void StepCommands(int cycleMs, float override, DataTypes::RobotState* state);
    // Runs up to ten combinable non-motion commands; returns the motion kind last read.
    int32_t StepCombinable(int cycleMs, float override, DataTypes::RobotState* state, bool resetPrepared);
    void StepMotion(int cycleMs, float override, DataTypes::RobotState* state);
    int Interpolate(int cycleMs, float override, DataTypes::RobotState* state);
    int InterpolateLogic(int cycleMs, float override, DataTypes::RobotState* state);
    void HandleResult(int result);
    // The event names `command` when it is given, else the current command.
    void ReportStepError(const std::string& message, bool withBlankLines, bool toDisplay, int command = -1);
    // " (Nr. 3, line 5 of Demo.xml)" for a command of the running program read from a file, else "".
    std::string CommandPlace(int command) const;
    // ": A2 150.0, allowed -170.0 to 100.0" for a joint-limit code of the model, else "".
    std::string LimitDetail(int code);
    Command& CurrentCommand(const char* where);
    void ResetPathWindow();
    // Hands the current motion command and its look-ahead to the path generator and starts planning.
    void PreparePath(int cycleMs, float override, DataTypes::RobotState* state);
    // The commands of the path that starts at `first` of the active program: it and its blended
    // motion successors, up to the look-ahead.
    std::vector<int> PathCommands(int first) const;

    // ---- The next path, planned while the path in play runs (robot thread, list lock held) ----
    // A path ends at rest where its planning put it, so the path after it can be planned from there
    // while it plays, and the arm takes it at once on arriving. The motion command after the path is
    // planned ahead across comments, outputs and waits only (they act at their own time and lead on
    // to it), not across a condition, a jump or anything that sets variables, nor where a target is
    // read from a variable, nor in step mode or in the velocity-limited mode (whose share is planned
    // with the path from where it starts).
    // Starts the next path's planning once the path in play is planned and runs to its end.
    void PlanAhead(const DataTypes::RobotState& state);
    enum class Ahead { None, Coming, Ready };
    // Whether the path planned ahead is the one to start at `command` now, from `state`; drops it
    // where it is not (the arm is elsewhere, the program, offsets, bounds or mode changed, it failed).
    Ahead AheadFor(int command, const DataTypes::RobotState& state);
    void DropAhead();
    struct AheadPath {
        bool active = false;
        int32_t program = -1;
        int32_t command = -1;
        const Command* first = nullptr;
        float start[9] = {};
        float jointOffsets[9] = {};
        float cartOffsets[6] = {};
    };
    AheadPath ahead;
    std::atomic<uint64_t> pathsPlannedAhead{0};
    // Whether the step should plan the current command now.
    bool NeedsPath() const;

    // ---- Motion commands built here or by the loader ----
    // Joint counts, joint maximum velocities, memory and the links to the offsets.
    void SetupMotionCommand(Command& command);
    static void LinkOffsets(Command& command, const RelaxedAtomic<float>* joints, const RelaxedAtomic<float>* cart);
    void CapCartVelocity(Command& command) const;
    // Replaces the programs by one program holding `command`, unless the velocity is too small.
    void MoveWith(const std::shared_ptr<Command>& command, float velocity);
    // Appends to the in-memory program as the next command of a straight chain.
    void AppendCommand(const std::shared_ptr<Command>& command);
    // A relative move in the base (1) or tool (2) frame, velocity capped.
    std::shared_ptr<CommandRelative> RelativeCartesian(int type, const DataTypes::Vector3& translation,
                                                       const DataTypes::Vector3& external, float velocity);
    void AddRelativeCartesian(int type, int nr, float dx, float dy, float dz, float velocity);

    // ---- Loading (loader thread) ----
    static void threadLoadProg(IPO* ipo);
    static void StartAtInternal(IPO* ipo, int program, int command, const std::string& programName);
    // Refuses a load while one runs or for a name with a blank; else marks the interpreter loading.
    bool BeginLoad(const std::string& file, bool quiet, std::function<void()> onLoaded = {});
    // 0 when a program was loaded and swapped in.
    int RunLoad();
    void SwapInStaged();
    int LoadXMLFile2(int index, const std::string& file, bool quiet, int parent);
    int CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet);
    bool SetupAndAddCommand(int program, const std::shared_ptr<Command>& command, tinyxml2::XMLElement* element,
                            bool quiet);
    void WriteCommands(std::ostream& out, const std::vector<std::shared_ptr<Command>>& commands, int from, int to,
                       int& written) const;

    void LogOffsets(const char* what) const;

    // ---- Speed along the path: the player (robot thread) ----
    using BrakeKind = PathPlayer::BrakeKind;
    static constexpr BrakeKind BrakeStop = PathPlayer::BrakeStop;
    static BrakeKind BrakeKindOf(StopReason reason, bool stop);
    void RequestBrake(BrakeKind kind);
    // Takes a brake request and steps a braking; true when this cycle was one of a braking.
    bool BrakeCycle(int cycleMs, float override, DataTypes::RobotState* state);
    // Holds the list once a step in progress on the robot thread ended; returns an
    // empty lock inside a step or on the thread that steps (nothing can be in progress).
    std::unique_lock<std::recursive_mutex> WaitForStepToEnd();
    void PauseInternal(StopReason reason, bool notify);

    // The interpreter whose step runs on this thread, if any.
    static thread_local const IPO* steppingIpo;
    // The thread that last stepped this interpreter.
    std::atomic<std::thread::id> stepThread{};
    mutable std::recursive_mutex programsMutex;
    mutable std::mutex outlineMutex;
    std::shared_ptr<const ProgramOutline> outline = std::make_shared<const ProgramOutline>();
    std::atomic<bool> loading{false};
    std::atomic<int> helperThreads{0};
    // Counts start-at positionings, so that a stop still waiting for its step
    // does not undo one that came in meanwhile.
    std::atomic<uint32_t> positionings{0};
    std::string fileToLoad;
    bool loadQuiet = false;
    // Records the end of the running load, before the loading flag drops.
    void FinishLoad(int result);
    std::atomic<uint64_t> loadsBegun{0};
    std::atomic<uint64_t> loadsFinished{0};
    mutable std::mutex loadOutcomeMutex;
    bool lastLoadSucceeded = false;
    std::string lastLoadFile;
    std::function<void()> loadHold;
    // The browser's load: offsets reset and the caller told only once the new program is in.
    std::function<void()> onLoadedOnce;
    std::vector<RobotProgram> staging;  // the list a running load builds
    std::string programFile;

    RelaxedAtomic<bool> replayRunning{false};
    Programs::ProgramMemory* memory = nullptr;
    std::function<void(bool)> runStateCallback;
    std::function<void(StopReason)> pauseCallback;
    std::atomic<uint64_t> stepWaits{0};
    std::atomic<uint32_t> errorStops{0};
    ErrorCallback errorCallback = nullptr;
    void* errorContext = nullptr;
    TavixStateMachine::StateMachineDIZ* stateMachine = nullptr;
    IPO* mainIpo = nullptr;
    RelaxedAtomic<double> velocityLimit{-1.0};

    // Position bookkeeping of the robot thread.
    int32_t lastReportedCommand = -1;
    int32_t lastReportedProgram = 0;
    RelaxedAtomic<int32_t> preparedCommand{-1};  // read by a braking outside the list lock
    RelaxedAtomic<int32_t> restartWaitMs{0};
    std::chrono::system_clock::time_point programStartTime;
    RelaxedAtomic<std::chrono::nanoseconds> lastRunDuration{std::chrono::nanoseconds(0)};
    // Bounds a client set, not yet taken by the model (guarded by boundsMutex).
    std::mutex boundsMutex;
    std::shared_ptr<const KinematicBounds> pendingBounds;
    void TakeMotionBounds();
    std::unique_ptr<RobotKinematic> kinematic;
    // How the planned path is played (after the members it links to).
    PathPlayer player;
    // After the kinematic model and the player: its planning thread uses both until it is destroyed.
    std::unique_ptr<PathGenerator> pathGenerator;
    // The next path's generator and its own model (see PlanAhead): swapped with the two above when
    // the arm takes the path.
    std::unique_ptr<RobotKinematic> aheadKinematic;
    std::unique_ptr<PathGenerator> aheadGenerator;
};
