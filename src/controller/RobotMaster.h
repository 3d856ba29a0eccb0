#pragma once
// The one object that stands for the robot arm. It owns the kinematic model
// and the joint-bus driver, the three interpreters, the program memory, the
// cell state machine, the digital I/O images, the PLC triggers and the cyclic
// robot thread with its timing and statistics.
//
// Threads: the robot thread writes the working state and publishes a copy at
// the end of every cycle under a lock; every other thread reads that copy
// (GetRobotState). Values that other threads hand to the cycle (jog values,
// outputs, global signals, override, flags) go through atomics or locked
// mailboxes, which the cycle picks up at its start.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PkgProgram/IPO.h"
#include "PkgProgram/ProgramMemory.h"
#include "PkgProgram/StateMachineDIZ.h"
#include "common/BackgroundFileWriter.h"
#include "common/RepeatedEventLog.h"
#include "controller/CycleWait.h"
#include "controller/DOutTargetState.h"
#include "controller/JogAccelControlCart.h"
#include "controller/JogAccelControlJoint.h"
#include "controller/PLCInterfaceTrigger.h"
#include "controller/ProjectTarget.h"
#include "datatypes/RobotState.h"
#include "datatypes/Vector3.h"
#include "hardware/ExternalAxis.h"

class RobotKinematic;
namespace Hardware {
class HardwareProtocol;
}
namespace tinyxml2 {
class XMLElement;
}

// Jog motion type of the robot master.
enum MotionType : int32_t {
    MotionTypeRobotJoint = 0,     // "ROBOT-JOINT"
    MotionTypeRobotCartBase = 1,  // "ROBOT-CART-BASE"
    MotionTypeRobotCartTool = 2,  // "ROBOT-CART-TOOL"
    MotionTypePlatform = 3,       // "PLATFORM"
    MotionTypeFSM = 4,            // "FSM"
};

class RobotMaster : public ProjectTarget {
public:
    // Wall-clock seconds, like time(); replaceable so tests need not sleep.
    using Clock = std::function<std::time_t()>;

    // Operating mode of the arm (from two digital inputs when configured).
    static constexpr int32_t OperationModeNotLimited = 0;
    static constexpr int32_t OperationModeVelocityLimited = 1;
    static constexpr int32_t OperationModeNoMotion = 2;

    static constexpr uint32_t MaxPLCTriggers = 10;

    RobotMaster();
    ~RobotMaster() override;
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // ---- Set-up (main thread, before the robot thread runs) ----
    void SetVelocitySetting(int32_t velocitySetting) override { VelocitySetting = velocitySetting; }
    int32_t GetVelocitySetting() const override { return VelocitySetting; }
    // Reads the robot file (relative to Data/Robots/), creates model and driver.
    void Init(const std::string& robotName, const std::string& robotType,
              const std::string& robotFileName) override;
    void InitExternalJoints() override;
    void InitDIOModule(int32_t id) override;
    bool FindDuplicateModuleId(std::string& first, std::string& second, int32_t& id) const override;
    void InitGripper(const std::string& name);
    void SyncJointVelData();
    // Copies the operation-mode settings, hands out the kinematic copies and starts the robot thread.
    void FinishInit();

    // ---- Robot configuration file ----
    // 0 success, 2 missing, 3 not valid XML, 4 no Robot, 5 no BusConfiguration,
    // 6 no Protocol, 7 bad CycleTimeMS, 8 no Kinematic, 9 no Type.
    int ReadConfigFile(const std::string& path);
    void UpdateTimingMode();
    // Rewrites Brake, EStopMonitoring and SoftwareMinMax (temporary file, then rename).
    // False when the file could not be written: the rewrite stays pending and
    // the delayed rewrite tries it again. With writes in the background, the
    // file is replaced on the writer's thread and false tells only that the
    // last write failed and is still pending.
    // Called, on the thread that learns it, when the write that carries a change could not
    // store it, with the reason; the write stays pending and is tried again.
    using NotStored = std::function<void(const std::string& reason)>;
    bool UpdateConfigurationFile(NotStored told = nullptr);
    bool QueueUpdateRobotFile(NotStored told = nullptr);
    // Delayed rewrite: due more than 15 s after the first or 3 s after the last request.
    void UpdateConfiguration();
    // At exit: a rewrite that is still pending is tried once more at once, and
    // every write asked for is on the disk when it returns.
    void FlushRobotFile();
    // The robot file is replaced on a thread of its own, so the caller (the main
    // loop, a client's request) never waits for the disk.
    void SetRobotFileWritesInBackground(bool background);
    void WaitForRobotFileWrites();
    // Records a delayed rewrite request.
    void RequestRobotFileUpdate();
    void SetClock(Clock clock);

    // ---- Robot thread ----
    void StartMainLoop();
    // Ends the robot thread after its current cycle and waits for it.
    void StopMainLoop();
    // Waits until no program load (a PLC's load-and-start included) or start-at runs any more.
    void WaitForProgramLoads();
    bool IsMainLoopRunning() const { return robotThread.joinable(); }
    void ThreadRobotLoop();

    // ---- Kinematic error texts ----
    std::string TranslateKinError(int code) const;
    std::string TranslateKinErrorLog(int code) const;

    // ---- State and statistics ----
    // A copy of the state published at the end of the last cycle.
    DataTypes::RobotState GetRobotState() const;
    bool IsZeroTorqueEnabled() const { return zeroTorqueEnabled.load(); }
    bool IsZeroTorqueAllowed() const;
    bool IsOperationModesEnabled() const { return operationModesEnabled.load(); }
    int32_t GetOperationMode() const { return currentOperationMode.load(); }
    // Microseconds.
    float GetMaxCycleTime() const { return static_cast<float>(maxCycleTime.load()); }
    float GetMinCycleTime() const { return static_cast<float>(minCycleTime.load()); }
    void ResetMaxCycleTime() { maxCycleTime = 0; }
    void ResetMinCycleTime() { minCycleTime = 99999999; }
    float GetFrequency() const { return frequency.load(); }
    // Cycles per second since the previous call (the first: since the thread started), counted
    // from the cycles made, so that lost cycles lower it. For one reader (the statistics line).
    double TakeIntervalFrequency();
    // Busy share of the last 50 cycles, 0..1.
    float GetWorkload() const { return workload.load(); }
    float GetCycleTime() const { return static_cast<float>(CycleTimeMS); }
    // Told by the robot thread at every cycle start: that start and the work of the
    // cycle before it (everything but the wait) in monotonic microseconds, and the
    // processor time of that work. For timing measurements; set before FinishInit.
    using CycleObserver = std::function<void(uint64_t startUs, uint64_t busyUs, uint64_t busyCpuUs)>;
    void SetCycleObserver(CycleObserver observer) { cycleObserver = std::move(observer); }
    int32_t GetTimingMode() const { return TimingMode; }
    bool IsPreciseTiming() const { return PreciseTiming; }
    // Microseconds before each cycle start that the robot thread busy-waits instead of sleeping.
    int32_t GetSpinMarginUs() const { return SpinMarginUs; }
    // How the robot thread sleeps to an absolute monotonic time, and the clock that paces
    // its late-cycle log lines. For tests; set before FinishInit.
    void SetCycleSleeper(CycleWait::SleepUntilFunction sleeper) { cycleSleeper = std::move(sleeper); }
    void SetLateCycleLogClock(RepeatedEventLog::NowFunction now) { lateCycleLogNow = std::move(now); }
    // The monotonic clock the robot thread keeps its schedule and statistics by. For tests; set before FinishInit.
    void SetCycleClock(CycleWait::NowFunction now) { cycleNow = std::move(now); }
    // Cycle slots skipped since the thread started because a cycle began a period or more after its slot.
    uint64_t GetLostCycles() const { return lostCycles.load(); }
    // Cycles published since the robot thread started (tests count cycles with it).
    uint64_t GetPublishedCycles() const { return publishedCycles.load(); }
    // Off the robot thread: asks `done` once per cycle the robot thread publishes, until it holds
    // (true), `maxCycles` passed, `boundMs` ran out (a robot thread that stopped cycling) or `goOn`
    // turns false.
    bool WaitPublishedCycles(int maxCycles, int64_t boundMs, const std::function<bool()>& goOn,
                             const std::function<bool()>& done);
    // The robot file's real-time priority for the robot thread (0: the system's default scheduling).
    int32_t GetRealtimePriority() const { return RealtimePriority; }
    // Asks the system for that priority and locked memory; returns why it was refused, empty when granted.
    // For tests; set before FinishInit.
    using RealtimeRequest = std::function<std::string(int32_t priority)>;
    void SetRealtimeRequest(RealtimeRequest request) { realtimeRequest = std::move(request); }
    static std::string RequestRealtimeScheduling(int32_t priority);
    std::string GetDisplayPortDefault() const { return DisplayPort; }
    std::string GetFunctionButtonRefAll() const { return FunctionButtonRefAll; }
    bool IsDebugMode() const { return DebugMode; }
    const std::string& GetProtocolType() const { return protocolType; }
    const std::string& GetKinematicType() const { return kinematicType; }
    const std::string& GetRobotFile() const { return robotFile; }
    bool IsCycleSuspended() const { return cycleSuspended.load() || cycleSuspensions.load() > 0; }

    // Settings of the robot file as read.
    int32_t GetBrakeChannel() const { return DOutChannel; }
    int32_t GetBrakeDelayMS() const { return DelayMS; }
    int32_t GetEStopChannel() const { return DInChannel; }
    int32_t GetGeneratorType() const { return GeneratorType; }
    int32_t GetLookAhead() const { return LookAhead; }
    float GetSmoothDistCart() const { return SmoothDistCart; }
    float GetSmoothDistJoint() const { return SmoothDistJoint; }
    float GetJogCart(int axis) const { return axis >= 0 && axis < 3 ? JogCart[axis] : 0.0f; }
    float GetJogOri(int axis) const { return axis >= 0 && axis < 3 ? JogOri[axis] : 0.0f; }
    float GetJogJoint() const { return JogJoint; }
    bool IsAccelerationJogActive() const { return AccelerationJogActive; }
    float GetJogAcceleration(int joint) const { return joint >= 0 && joint < 9 ? AccelJogJoint[joint] : 0.0f; }
    float GetJogFastDeceleration(int joint) const {
        return joint >= 0 && joint < 9 ? FastDecelJogJoint[joint] : 0.0f;
    }
    bool IsZeroTorqueAllowed(int joint) const {
        return joint >= 0 && joint < 16 && zeroTorqueAllowed[static_cast<std::size_t>(joint)];
    }
    // Velocity limits after SyncJointVelData (external axes in 6..8).
    double GetJointMaxVelocity(int joint) const { return joint >= 0 && joint < 9 ? jointMaxVelocity[joint] : 0.0; }

    // The driver and the model that Init created; null when set-up could not create them.
    Hardware::HardwareProtocol* GetHardware() const { return hardware.get(); }
    RobotKinematic* GetKinematic() const { return kinematic.get(); }

    // ---- Small helpers ----
    static bool IsValidIONum(int n) { return n >= 0 && n < 64; }
    bool IsEStopDetected() const;
    bool IsBrakeActive() const;
    static void wait(int ms);
    static uint64_t ToMicroSec(const timespec& time);
    static timespec FromMicroSec(uint64_t us);
    static bool IsJogRequested(const float values[9]);

    // ---- Operations ----
    void Reset();
    void EnableMotors(bool on);
    void AlignMotors();
    // Driver joint index, 0-based; refused while the brake is active.
    void ReferenceJoint(int joint);
    // 0..5 robot joints, 6..8 external axes (after the robot and tool joints).
    void ReferenceJointAlt(int n);
    // Only with the motors on: reference reset, enable, then the referencing sequence.
    void ReferenceAllJoints();
    // Called when a request to reference all joints is acknowledged: until the token is
    // released (once the request has run or was dropped), the joints it will reference count
    // as not referenced. Empty when the request will not reference (the function-button
    // setting sets to zero or aligns instead).
    std::shared_ptr<void> AnnounceReferenceAll();
    void ReferenceJointsReset();
    void ResetAllJointsToZero();
    bool IsReferenceSequenceActive() const { return refSequenceActive.load(); }
    // The referencing sequence runs, or a joint references: the arm counts as not referenced.
    bool IsReferencingRun();
    // Every robot joint and external axis referenced, read from the joints' own records (the
    // driver's overall flag keeps its start value until the cycle first sends set-points).
    bool IsReferenced();
    // Why a direct move (any source) may not start now, or empty. A relative joint move needs no
    // known position: like a joint jog it frees a joint of an arm that is not referenced. It waits
    // for nothing: whoever asks holds the move first, while DirectMoveHeld says so.
    std::string DirectMoveRefusal(bool relativeJoint);
    // True while a direct move asked when the robot cycle had published `sinceCycle` cycles waits
    // for a device to report since its set-up: for up to DevicesReportingCycles() cycles, and only
    // while the robot thread runs. `silent` names the device.
    bool DirectMoveHeld(uint64_t sinceCycle, std::string* silent = nullptr);
    // Why a direct move's nine target values and velocity (any source) are not
    // taken, or empty: the velocity must be above 0, and no value beyond any
    // reach (it would overflow the motion length and stall the planning).
    static std::string DirectMoveValuesRefusal(const float values[9], float velocity);
    // ---- Refusals told to whoever asked ----
    // While a scope lives on a thread, an operation asked there (or run later behind a reset
    // for it) that is refused tells `tell` why, besides its log line.
    using RefusalListener = std::function<void(const std::string&)>;
    class RefusalScope {
    public:
        explicit RefusalScope(RefusalListener tell);
        ~RefusalScope();
        RefusalScope(const RefusalScope&) = delete;
        RefusalScope& operator=(const RefusalScope&) = delete;

    private:
        std::shared_ptr<RefusalListener> own;
        std::shared_ptr<RefusalListener> previous;
    };
    static void TellRefusal(const std::string& reason);
    // `operation` with this thread's listener, for running later on another thread.
    static std::function<void()> KeepRefusalListener(std::function<void()> operation);
    void ToggleMotionMode();
    void SetMotionMode(MotionType type);
    MotionType GetMotionType() const { return static_cast<MotionType>(motionType.load()); }
    void SetZeroTorqueMode(bool on);
    // Velocities of the external joints 7 to 9 (velocity mode), limited to their maximum;
    // only while the motors are on and no program runs.
    void SetVelocities(float joint7, float joint8, float joint9);
    void GetVelocities(float& joint7, float& joint8, float& joint9);
    // ---- Program control: the one door to the interpreters, with the start checks ----
    void StartProgram();
    void PauseProgram(IPO::StopReason reason);
    void StopProgram(IPO::StopReason reason);
    void StopLogicProgram(IPO::StopReason reason);
    // ---- The operator's stop, whatever its source (remote client, console, display, PLC,
    // Modbus, function button). Stops the program and any direct move, clears the jog values
    // and, through the listeners, every source's jog values and the start-like commands
    // still waiting, so a stop always wins over a start given before it. Any thread.
    // `sequence` is the stop's place among the commands (NextCommandSequence); 0: now.
    void OperatorStop(IPO::StopReason reason, uint64_t sequence = 0);
    // The operator's pause and motor switch-off act the same way as a stop when given: the
    // start-like commands and jog values from before them are gone, then the program pauses
    // (braking along its path) or the motors go off.
    void OperatorPause(IPO::StopReason reason, uint64_t sequence = 0);
    void OperatorDisable(uint64_t sequence = 0);
    // Called by every operator stop, on the stopping thread, with the stop's sequence.
    void AddOperatorStopListener(std::function<void(uint64_t)> listener);
    // Places commands in time: one taken before an operator stop has a smaller number.
    uint64_t NextCommandSequence() { return ++commandSequence; }
    // True when an operator stop came after the command numbered `sequence`.
    bool StoppedSince(uint64_t sequence) const { return stopHorizon.load() > sequence; }
    // Counts operator stops, for the jog values gathered before one.
    uint64_t GetOperatorStops() const { return operatorStops.load(); }
    // Starts the program unless an operator stop came after the command numbered
    // `sequence`; a stop that comes during the start stops it again.
    bool StartProgramUnlessStopped(uint64_t sequence);
    // Starts the direct move set on ipoDirect the same way (a client's or a PLC's).
    bool StartDirectMoveUnlessStopped(uint64_t sequence);
    // Hands the jog values on unless an operator stop came after `stopsSeen` was read.
    void SetJogValuesUnlessStopped(const float values[9], uint64_t stopsSeen);
    // Stops the program, then loads the file and starts it on a detached thread.
    void LoadProgramAndStartAsync(const std::string& file, IPO::StopReason reason);
    static void LoadProgramAndStartAsyncThread(RobotMaster* robotMaster, std::string file);
    void StartStopEM67FSM();
    void SetEM67ManualOperation();
    // External-axis velocities kept across a pause of the program.
    void StoreProgramVelocities();
    void RestoreProgramVelocities();
    bool IsMoving() const;
    // Waits until the program and any move have ended, the set-points stand still, the
    // velocity-mode axes have ramped to rest and the joints have settled, at most `maxCycles` robot cycles. False when they did not, or when the caller is the
    // robot thread (it cannot wait for its own cycles) or no robot thread runs.
    bool WaitForStandstill(int maxCycles);
    // Waits until a program or move that brakes to a stop stands, at most `BrakingWaitMs`
    // of robot cycles; at once on the robot thread or when nothing brakes.
    void WaitForBrakingToEnd();
    static constexpr int BrakingWaitMs = 3000;
    // While a reset waits for the arm to stand (it was asked while the arm braked, or on the
    // robot thread), `operation` runs after it, on the thread that carries the reset out, and
    // true is returned; false otherwise (the caller runs it). A start-like one is dropped by an
    // operator stop given meanwhile, every one by a switch-off.
    bool DeferBehindPendingReset(std::function<void()> operation, bool startLike);
    // A reset waits for the arm to stand, or the operations behind it have not all run yet.
    bool IsResetPending() const { return resetPending.load(); }
    // A start asked before every device reported since its last (re)configuration waits for
    // the robot thread's cycle to start it once they do (or to refuse it, naming the device).
    bool IsStartHeld() const;
    // Robot cycles a held start waits for every device to report before it is refused.
    int DevicesReportingCycles() const;
    // True on the robot thread while it runs.
    bool IsRobotThread() const {
        return robotThreadActive.load() && std::this_thread::get_id() == robotThreadId.load();
    }
    void ErrorStateProgram(IPO::StopReason reason, bool flag, const std::string& text);
    void DeleteProgram();
    void DeleteLogicProgram();
    void SetBrake(bool release, bool now);
    void DOutResetOnError(bool applyBrake);
    void DOutResetOnReset();
    void IPOError(IPO* ipo, bool resetOutputs);
    static void IPOErrorFunc(void* context, IPO* ipo, bool resetOutputs);
    // Output 0..63 of the robot; from another thread it takes effect in the next cycle.
    void SetManualDOut(int channel, bool value);
    // Global signal 0..99; from another thread it takes effect in the next cycle.
    void SetGlobalSignal(int index, bool value);
    // Gripper opening 0..100, only while no interpreter has a command active;
    // from another thread it takes effect in the next cycle.
    void SetGripperPosition(float value);
    // Jog values in percent, each limited to -100..100, held for 30 cycles.
    void SetJogValues(const float values[9]);
    void GetJogValues(float values[9]) const;
    // Every cycle: counts the hold down, then lets the values decay by 0.05.
    void CheckJogValues();
    void ResetVelocities();

    // ---- ProjectTarget: values of the project file ----
    void SetHomePos(const double joints[9]) override;
    int32_t GetRobotJointCount() const override;
    void SetVirtualBox(bool active, const DataTypes::Vector3& min, const DataTypes::Vector3& max) override;
    void SetProgramDefaultState(int32_t state) override;
    void SetExternalAxis(const ExternalAxis& axis) override;
    void SetDOutOnReset(int32_t channel, DOutTargetState state) override;
    void SetDOutOnError(int32_t channel, DOutTargetState state) override;
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) override;
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override;
    bool HasExternalAxis(int32_t index) const override;
    // Throws std::out_of_range outside 0..2 and std::invalid_argument for an undefined slot.
    ExternalAxis GetExternalAxis(int32_t index) const override;
    // The first slot without an axis whose value a move's external targets (joints 7 to 9;
    // offsets when relative) would change, or -1: such a move would invent a set-point.
    int AbsentExternalAxisMoved(const float external[3], bool relative) const;
    DOutTargetState GetDOutOnReset(int32_t channel) const override;
    DOutTargetState GetDOutOnError(int32_t channel) const override;
    bool GetVirtualBox(bool& active, DataTypes::Vector3& min, DataTypes::Vector3& max) const override;
    // Joint limits in user units (robot joints, then external axes in 6..8) for the model and
    // every copy that plans or checks motion; with the working state locked (ChangeSettings).
    void SetKinematicLimits(float limits[9][2]);
    // Said when a box or limits change while a path runs.
    void TellBoundsApplyFromNextMove(const char* text);
    bool GetDIOModuleIDs(uint8_t& id1, uint8_t& id2, uint8_t& id3) const override;
    std::string GetProgramFile() const override;
    std::string GetLogicProgramFile() const override;
    int32_t GetReplayMode() const override;
    float GetOverride() const override { return override.load(); }
    int32_t GetProgramDefaultState() const override;

    // Runs `change` with the working state locked, so the robot thread sees a
    // changed group of settings (limits, virtual box, PLC record, brake,
    // output states) whole, never half of it; also for another thread's work
    // that reads the working state.
    void ChangeSettings(const std::function<void()>& change);
    // Brake output and E-stop input (-1 none, else 0..63); a negative delay keeps the delay.
    // The check start-up gives the robot file's "Brake" (DOutChannel -1 to 63,
    // DelayMS 0 to 60000), for values that arrive at run time: empty when
    // taken, else the refusal naming the value.
    static std::string BrakeRefusal(int32_t doutChannel, int32_t delayMs);
    void SetBrakeSettings(int32_t doutChannel, int32_t delayMs, int32_t dinChannel);

    void RemoveExternalAxis(int32_t index);
    void ClearExternalAxes();
    void ClearPLCTriggers();
    void GetHomePos(double joints[9]) const;

    // ---- Interpreters, program memory, cell state machine ----
    Programs::ProgramMemory programMemory;
    IPO ipoMain{IPO::IpoTypeMain};
    IPO ipoLogic{IPO::IpoTypeLogic};
    IPO ipoDirect{IPO::IpoTypeDirect};
    TavixStateMachine::StateMachineDIZ stateMachine;

    // Program velocity override, percent. Every source sets it through SetOverride.
    std::atomic<float> override{100.0f};
    // The one checked way in: a value that is no finite number is refused (false,
    // nothing changed); a finite one is held to 0..100.
    bool SetOverride(float percent);
    static bool OverrideValue(float percent, float& taken);
    std::atomic<int32_t> motionType{MotionTypeRobotJoint};
    std::atomic<bool> fsmActive{false};
    // The display's jog bias from the robot file, kept for the display link.
    std::atomic<int32_t> jogBias{30};

private:
    // What every operator stop, pause and switch-off does around its own action.
    void OperatorHalt(uint64_t sequence, const std::function<void()>& halt);
    void MoveModelTo(const float* joints, const char* during);
    // The model's limits and box to the interpreters' and the program memory's copies.
    void ShareMotionBounds();

    // ---- Robot thread ----
    struct CycleClock;
    // Steps 5..23 of a cycle with the working state locked; sets `waited` once
    // the end-of-cycle wait of timing mode 2 ran (the lock is let go meanwhile).
    void RunCycle(CycleClock& clock, std::unique_lock<std::mutex>& lock, bool& waited);
    // The operating mode this cycle uses (0 when operation modes are not configured).
    int32_t UpdateOperationMode();
    void HandleErrorStateChange();
    void SelectMotionSource(int32_t operationMode);
    // `hold`: nothing may set off (the enable let go): a path being played brakes to a stand and holds.
    void RunInterpreter(IPO& ipo, bool hold = false);
    void RunLogicProgram();
    void UpdateTool();
    void WriteOutputsToBus();
    void ReadInputsAndEStop();
    void ReadBack();
    void WaitEndOfCycle(CycleClock& clock);
    // A cycle starts at `startUs`: it takes its slot of the schedule, and slots it missed are counted and logged.
    void PlaceCycle(CycleClock& clock, uint64_t startUs);
    void ApplyRealtimePriority();
    // Start-up: one warning line when the configured bus traffic of a cycle needs more than the bus carries.
    void WarnIfTheBusCannotCarryTheCycle();
    void SendAndReadJoints();
    // Clamps the external axes' velocity set-points to their limits and moves
    // what the axes are given toward them, within the acceleration asked for
    // (else the axis's own); a fault, the brake or disabled motors cut it at once.
    void RampExternalVelocities();
    void UpdateStatistics(CycleClock& clock);
    void ApplyMailboxes();
    bool OnRobotThreadOrIdle() const;
    // The reset's steps: refused under E-stop; the set-points from the actual joints.
    bool RefuseResetOnEStop();
    void ResetNow(bool stopProgram);
    void StopMotionForReset();
    void RequestReset();
    // Set-points, jog state and model from the joints the drives report (working state's lock held).
    void TakeSetPointsFromDrives(const char* during);
    // Drives whose homing ended back in their cyclic mode, the set-points where they stand.
    void ReturnFromHoming();
    // A driver operation asked on the robot thread (a referencing step, the drives'
    // return to their cyclic mode) or a held start runs on the reset thread: the cycle never
    // waits on the bus or a lock. False when the controller is ending and nothing runs it.
    bool RunBesideCycle(std::function<void()> operation);
    void StartResetThreadLocked();
    void ResetThreadLoop();
    void StopResetThread();
    bool OnResetThread() const;
    void DropDeferredOperations(bool startLikeOnly);
    // True once every joint reported its position; off the robot thread it
    // gives the cycle up to a second to read them.
    bool WaitForJointPositions();
    std::string DeviceNotReporting();
    // A start asked before every device reports (or behind one held already) is held for the
    // robot thread's cycle and run beside it, in order; true when held. `refuse` is told the silent device.
    bool HoldStartUntilDevicesReport(std::function<void()> start, std::function<void(const std::string&)> refuse);
    // Robot thread: hands what was held to the thread beside the cycle once every device
    // reports, refuses it after the bound.
    void CheckDevicesReporting();
    void ServeHeldStarts();
    void RefuseStartNotReporting(const std::string& silent);
    // Drops every held start, logged with what dropped them.
    void DropHeldStarts(const char* by);
    // Referencing and set to zero: a running or paused program and a move end first (REFERENCING).
    void StopMotionForReferencing();
    // True (and says why) while the driver holds the joints until the operator's reset.
    bool RefuseReferencingUntilReset();
    // Referencing takes a new zero under the joints (and stops what moves them at once): while the
    // arm moves it is refused, and the operator is told why.
    bool RefuseReferencingWhileMoving();
    // The referencing sequence from its first step (the working state locked by the caller); the
    // joints it names count as not referenced until their step has referenced them.
    void BeginReferenceSequence();
    // SequenceRunning and a bit for each record the referencing sequence references.
    uint32_t ReferenceSequenceRecords();
    void EndReferenceSequence();
    // The driver record of the sequence's joint number n (6..8 external axes), or -1.
    int ReferenceStepRecord(int n) const;
    // A program or move runs, a jog is held, the set-points changed in the last cycle, or a braking
    // or an external axis's ramp is under way.
    bool ArmMoves() const;
    // Locks the working state unless the caller is the robot thread, which holds it during a cycle.
    std::unique_lock<std::mutex> LockWorkingState();
    // Returns once a cycle that began before the suspension has sent what it sends.
    void AwaitSuspendedCycle();
    // The output as the caller's thread sees it (the working state on the robot thread).
    bool GetOutput(int channel) const;
    void StoreCycleTime(int64_t cycleTimeUs);
    // Motion sources and PLC steps that the cycle calls at their place.
    void JogMotion(int32_t operationMode);
    // A jog requested while a program or a move claims the cycle: shown once, and dropped.
    void RefuseJog(const float jog[9], const char* message);
    void JogJoints(const float jog[9], int32_t operationMode);
    // mm/s the TCP moves at from the current set-points with the joints at `velocity` x `perCycle`.
    double JogTcpSpeed(const double velocity[9], double perCycle);
    void JogCartesian(const float jog[9], int32_t operationMode, bool toolFrame);
    // One Cartesian jog step on the trial model from `from`: the target pose and the joints
    // (user units) it gives, or the kinematic code that refuses it.
    int TryCartesianStep(const DataTypes::Matrix44& from, const DataTypes::Vector3& linear,
                         const DataTypes::Vector3& angular, bool toolFrame, DataTypes::Matrix44& to, float joints[9]);
    // Why the robot cannot follow a Cartesian jog in this direction at all (a gantry does not turn
    // its tool, a SCARA tilt it), or empty when it can: a probe step from `pose` is solved and the
    // pose its joints give compared with the one asked for.
    // The jog's direction probed once per direction: true when the robot cannot take it (told once).
    bool JogDirectionRefused(const float jog[9], const DataTypes::Vector3& linear, const DataTypes::Vector3& angular,
                             bool toolFrame);
    // The tool's velocities a Cartesian jog asks for, at the override.
    void JogCartesianVelocities(const float jog[9], DataTypes::Vector3& linear, DataTypes::Vector3& angular) const;
    std::string JogDirectionRefusal(const DataTypes::Matrix44& pose, const DataTypes::Vector3& linear,
                                    const DataTypes::Vector3& angular, bool toolFrame);
    // The largest share of its velocity, acceleration or jerk limit that a joint step after
    // `previous` (and `before` that) takes.
    double JointStepLoad(const float step[9], const float previous[9], const float before[9]) const;
    // A Cartesian jog's braking to rest: the share of the step's velocities ramped from 1, with
    // the acceleration it had (1/s), within an acceleration and a jerk (1/s², 1/s³) to 0.
    struct JogBraking {
        double startAcceleration = 0.0;
        double acceleration = 1.0;
        double jerk = 1.0;
        // The share left `cycle` cycles of `dt` after it began; 0 once at rest.
        double Factor(int cycle, double dt) const;
        // The same with its rate of change (1/s).
        double Factor(int cycle, double dt, double& rate) const;
        // Cycles until rest.
        int Cycles(double dt) const;
    };
    // Whether the arm, after the step to (pose, joints), can brake along its velocities to rest
    // within every limit on `braking`; the code of a limit in the way.
    bool BrakingHolds(const DataTypes::Matrix44& pose, const float joints[9], const float step[9],
                      const float previous[9], const DataTypes::Vector3& linear, const DataTypes::Vector3& angular,
                      const JogBraking& braking, bool toolFrame, int& code);
    // Tells clients once which limit holds the jog (0: none holds it any more).
    void ReportJogHeld(int code);
    // The Modbus velocity of every external axis in velocity mode into the state.
    void TakeModbusVelocities();
    bool IsExternalVelocityAxis(int slot) const;
    // A velocity for the external axis of the slot (0..2) within its limit; 0 for one that is no number.
    float ClampExternalVelocity(int slot, float velocity) const;
    // Not connected, or referencing not mandatory, or referenced.
    bool IsCartesianMotionAllowed();
    void StepPLCReferencing();
    void WritePLCOutputs();
    void ServePLCInputs();
    void ScanPLCTriggers();
    void CheckRunStateChanged();
    // Called by the robot program's interpreter before it pauses a running program.
    void OnProgramPausing(IPO::StopReason reason);
    std::time_t Now() const;

    // ---- Set-up ----
    void CreatePlaceholderObjects();

    // ---- Texts of the project and of the robot file ----
    std::string robotName;
    std::string robotType;
    std::string kinematicType = "Delta";
    std::string protocolType = "VQTCAN";
    std::string robotFile;
    int32_t VelocitySetting = 0;

    // ---- Operator stops ----
    std::atomic<uint64_t> commandSequence{0};
    std::atomic<uint64_t> stopHorizon{0};    // the latest operator stop's sequence
    std::atomic<uint64_t> operatorStops{0};  // raised under jogMutex
    std::mutex stopListenersMutex;
    std::vector<std::function<void(uint64_t)>> stopListeners;
    // ---- Jogging ----
    bool jogMessageShown = false;
    // Robot thread: a refused jog is still requested; no jog until it is let go.
    bool jogRefused = false;
    mutable std::mutex jogMutex;  // guards currentJogValues and jogHoldCycles
    int32_t jogHoldCycles = 0;
    float currentJogValues[9] = {};
    float JogJoint = 1.0f;
    float JogCart[3] = {100.0f, 100.0f, 100.0f};
    float JogOri[3] = {30.0f, 30.0f, 30.0f};
    double jointMaxVelocity[9] = {};
    double jointMaxAcceleration[9] = {};
    double jointMaxAccelerationInc[9] = {};
    double cartTransVelocity = 0.0;
    double cartLinearAcceleration = 0.0;
    double cartLinearAccelerationInc = 0.0;
    double cartOriVelocity = 0.0;
    double cartOriAcceleration = 0.0;
    double cartOriAccelerationInc = 0.0;

    // ---- External axes (guarded by axesMutex) ----
    mutable std::mutex axesMutex;
    ExternalAxis externalAxes[3];
    bool externalAxisDefined[3] = {false, false, false};

    // ---- Zero torque ----
    std::vector<bool> zeroTorqueAllowed = std::vector<bool>(16, false);
    std::atomic<bool> zeroTorqueEnabled{false};

    // ---- Jog ramps (robot thread; other threads reset them with the working state locked) ----
    JogAccelControlJoint jogAccelJoint;
    JogAccelControlCart jogAccelCart;
    // A copy of the model on which the velocity-limited joint jog tries its step.
    std::unique_ptr<RobotKinematic> jogTrialKinematic;
    // A copy on which a running path's set-points are checked when a client changed the
    // box or the limits since it was planned (robot thread).
    std::unique_ptr<RobotKinematic> plannedBoundsKinematic;
    // Cycles that chose a motion source, and the last one that jogged: a jog step
    // continues the step before it only when that was the cycle before.
    uint64_t motionCycles = 0;
    // The set-points of the cycle before and how long (us) they have not changed: a path that
    // starts with a rest plays only what the arm has not stood already.
    float standingSetPoint[9] = {};
    int64_t standingUs = 0;
    uint64_t jogLastCycle = 0;
    float jogJointStep[9] = {};
    float jogJointStepBefore[9] = {};
    // Cartesian jog: the braking to rest checked from the last step, its velocities and the
    // jerk-limited ramp of their share (from 1 with the acceleration it had, within that
    // acceleration and jerk, to 0); the cycles since it began, and whether it goes on (> 0).
    DataTypes::Vector3 jogBrakeLinear;
    DataTypes::Vector3 jogBrakeAngular;
    JogBraking jogBraking;
    int jogBrakeCycle = 0;
    double jogBrakeLeft = 0.0;
    // The Cartesian jog values that an edge held: while they are held, the arm brakes to rest and stays.
    float jogHeldValues[6] = {};
    bool jogHeldAtEdge = false;
    // The limit (kinematic code) that holds the jog; told to clients once per stop.
    int32_t jogHeldBy = 0;
    // Cartesian jog: a trial step was refused and logged since the jog was last
    // taken up; later refusals of the same jog are not logged again.
    bool jogTrialLogged = false;
    bool jogCartRequested = false;
    // The jog values and frame whose direction was last probed, and what was found (empty: it can).
    float jogProbedValues[6] = {};
    int32_t jogProbedFrame = -1;
    std::string jogDirectionRefused;
    // The motion type the jog moves in (robot thread). A change of `motionType` takes
    // effect here once the jog of the old one has braked to rest.
    int32_t jogFrame = MotionTypeRobotJoint;
    // The motion type the jog last saw, and the cycle whose jog values asked to move (0: the last
    // did not): a key held through a change of type is told from one pressed with it.
    int32_t jogTypeSeen = MotionTypeRobotJoint;
    uint64_t jogRequestedCycle = 0;

    // ---- Jog ramps (robot file "AccelerationJog") ----
    bool AccelerationJogActive = false;
    float AccelJogJointDegPerSec2 = 90.0f;
    float FastDecelJogJointDegPerSec2 = 360.0f;
    float AccelJogCartMMPerSec2 = 500.0f;
    float FastDecelJogCartMMPerSec2 = 1500.0f;
    float AccelJogCartDegPerSec2 = 45.0f;
    float FastDecelJogCartDegPerSec2 = 180.0f;
    float AccelJogJoint[9] = {};   // AJJA0..AJJA5, AJJE0..AJJE2
    float FastDecelJogJoint[9] = {};  // DJJA0..DJJA5, DJJE0..DJJE2

    DataTypes::Vector3 lastTcpPosition;
    float tcpSpeed = 0.0f;

    // ---- Operation modes ----
    std::atomic<bool> operationModesEnabled{false};
    std::atomic<int32_t> currentOperationMode{OperationModeNoMotion};
    float ManualMaxVelMMPerSec = 250.0f;
    int32_t DInEnableMotionInManualMode = -1;
    int32_t DInOpModeAuto = -1;
    bool speedReductionMessageArmed = true;

    // ---- PLC triggers (guarded by plcMutex) ----
    mutable std::mutex plcMutex;
    std::vector<PLCTrigger::PLCInterfaceTrigger> plcTriggers;
    uint32_t plcTriggerCount = 0;
    // Per slot, the invalid channel already reported (channel * 2 + signal type), else -1.
    std::array<int32_t, MaxPLCTriggers> invalidTriggerReported = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

    // ---- Path generation ----
    int32_t GeneratorType = 0;
    int32_t LookAhead = 3;
    float SmoothDistCart = 100.0f;
    float SmoothDistJoint = 10.0f;

    // ---- Robot states ----
    // Held by the robot thread during a cycle and by other threads that change the working state.
    std::mutex workingMutex;
    DataTypes::RobotState workingState;
    DataTypes::RobotState logicState;
    mutable std::mutex publishedMutex;  // guards publishedState
    DataTypes::RobotState publishedState;
    // Cycles whose state was published, for waits counted in cycles.
    std::atomic<uint64_t> publishedCycles{0};
    // A set-point of the last published cycle differed from the one before.
    std::atomic<bool> setPointsMoved{false};
    // A reset asked while the arm braked (or on the robot thread) waits on its own thread for
    // the arm to stand; what was asked after it waits behind it (both under resetMutex).
    struct DeferredOperation {
        std::function<void()> run;
        bool startLike = false;
        uint64_t sequence = 0;
    };
    std::mutex resetMutex;
    std::condition_variable resetWake;
    std::atomic<bool> resetPending{false};
    std::atomic<bool> resetThreadStop{false};
    std::deque<DeferredOperation> afterReset;
    struct HeldStart {
        std::function<void()> start;
        std::function<void()> refuse;
        std::shared_ptr<std::string> silent;  // the device named to `refuse`
        int cycles = 0;
        uint64_t sequence = 0;  // when it was asked: a stop since drops it
    };
    mutable std::mutex heldStartMutex;  // guards heldStarts and heldStartsRunning; never held while one runs
    std::deque<HeldStart> heldStarts;
    // Held starts handed to the thread beside the cycle that have not run yet.
    int heldStartsRunning = 0;
    // Thread beside the cycle: the held start being run finds every device reporting already.
    bool servingHeldStart = false;
    // Robot thread, read at the start of each cycle: the device that does not report since its
    // last (re)configuration, or empty; and whether every one reported in the cycle before too,
    // so that what sets off checks the state read with their reports (a device found dead
    // meanwhile no longer counts as not reporting, and its error shows a cycle later).
    std::string cycleSilentDevice;
    bool cycleDevicesChecked = false;
    bool devicesSettled = false;
    // Robot thread: cycles a jog has waited for every device to report.
    int jogHeldCycles = 0;
    std::deque<std::function<void()>> besideCycle;
    std::thread resetThread;
    std::atomic<std::thread::id> resetThreadId{};
    // Written by a pause from the main loop too.
    std::atomic<int32_t> lastRunState{1};
    // Velocities of the external joints 7 to 9 kept while the program is paused.
    float pausedVelocities[3] = {};
    float pausedAccelerations[3] = {};
    // What the velocity-mode external axes are given, ramped toward the working
    // state's velocity set-points (robot thread).
    float externalVelocityGiven[3] = {};
    // Its acceleration (units/s^2): the ramp changes it within the axis's AccInc.
    double externalAccelerationGiven[3] = {};
    // This cycle nothing may set off: velocity-driven external axes ramp to rest, their set-points kept.
    bool externalVelocityHeld = false;
    // Whether any of them is given a velocity (published by the robot thread).
    std::atomic<bool> externalAxesTurning{false};
    // Detached program loads in progress; the destructor waits for them.
    std::atomic<int32_t> asyncLoads{0};

    // ---- Controller settings of the robot file ----
    bool DebugMode = false;
    std::string DisplayPort = "/dev/ttyO1";
    bool IgnoreConsistencyCheck = false;
    std::string FunctionButtonRefAll = "refall";

    // ---- Timing and statistics ----
    int32_t CycleTimeMS = 200;
    std::atomic<float> frequency{0.0f};
    // Cycles made and the monotonic microseconds of the last one; the reader's previous reading.
    std::atomic<uint64_t> cyclesMade{0};
    std::atomic<uint64_t> firstCycleUs{0};
    std::atomic<uint64_t> lastCycleUs{0};
    uint64_t intervalCycles = 0;
    uint64_t intervalStartUs = 0;
    std::atomic<int32_t> maxCycleTime{0};
    // Starts high so the first measured cycle sets it.
    std::atomic<int32_t> minCycleTime{99999999};
    std::atomic<float> workload{0.0f};
    float busyTimeSum = 0.0f;
    CycleObserver cycleObserver;
    int32_t spare = 0;
    int32_t TimingMode = 0;
    bool PreciseTiming = false;
    int32_t SpinMarginUs = CycleWait::DefaultMarginUs;
    CycleWait::SleepUntilFunction cycleSleeper = CycleWait::SleepUntilMonotonicUs;
    CycleWait::NowFunction cycleNow = CycleWait::MonotonicUs;
    std::atomic<uint64_t> lostCycles{0};
    int32_t RealtimePriority = 0;
    RealtimeRequest realtimeRequest = RequestRealtimeScheduling;
    RepeatedEventLog::NowFunction lateCycleLogNow = RepeatedEventLog::Clock::now;
    std::atomic<bool> stopLoop{false};
    std::atomic<bool> cycleSuspended{true};
    // Driver operations of other threads in progress; each suspends the cycle too.
    std::atomic<int32_t> cycleSuspensions{0};

    // ---- PLC interface ----
    bool plcInputLevels[7] = {false, false, false, false, false, false, false};
    std::atomic<bool> refSequenceActive{false};
    bool wasReferencing = false;
    timespec lastRefTime{0, 0};
    int32_t refStep = 0;
    int32_t refRetryCount = 0;
    // A referencing step or the drives' return from homing is queued or under way beside the cycle.
    std::atomic<bool> referencingStepUnderWay{false};

    // ---- Model and driver (the driver holds a pointer to the model, so it goes first) ----
    std::unique_ptr<RobotKinematic> kinematic;
    std::unique_ptr<RobotKinematic> kinematicCopy;
    std::unique_ptr<Hardware::HardwareProtocol> hardware;

    // Outputs set once that no module of this robot receives (robot thread).
    std::array<bool, 64> unreachableOutputReported{};

    // ---- Brake and E-stop ----
    std::atomic<bool> brakeReleasePending{false};
    std::atomic<uint64_t> brakeReleaseRequestTime{0};  // monotonic microseconds
    // Read by every thread; a remote change writes all three under the working-state lock.
    std::atomic<int32_t> DelayMS{500};
    std::atomic<int32_t> DOutChannel{-1};
    std::atomic<int32_t> DInChannel{-1};
    std::atomic<bool> lastEStopLevel{false};
    std::array<std::atomic<DOutTargetState>, 64> doutOnReset;
    std::array<std::atomic<DOutTargetState>, 64> doutOnError;

    double homePosition[9] = {};

    // ---- Delayed robot-file rewrite ----
    int32_t robotFileMaxDelay = 15;
    int32_t robotFileQuietTime = 3;
    std::atomic<int64_t> robotFileFirstRequest{0};
    std::atomic<int64_t> robotFileLastRequest{0};
    std::mutex robotFileMutex;  // serialises rewrites of the robot file
    Clock clock;
    std::atomic<bool> robotFileWriteFailed{false};  // the last background write failed
    // After what its callback uses: it ends (writing what it has) first.
    std::unique_ptr<BackgroundFileWriter> robotFileWriter;

    // ---- Mailboxes from other threads: -1 nothing pending, else the value ----
    std::array<std::atomic<int8_t>, 64> pendingDOut;
    std::array<std::atomic<int8_t>, 100> pendingGlobalSignal;
    std::atomic<float> pendingGripper{-1.0f};  // below 0: nothing pending

    std::thread robotThread;
    // Set while the robot thread exists; other threads then use the mailboxes.
    std::atomic<bool> robotThreadActive{false};
    std::atomic<std::thread::id> robotThreadId{};
};
