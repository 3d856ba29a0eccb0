#pragma once
// Base of the path planners an interpreter owns. The interpreter queues the
// motion command about to run plus its look-ahead, then starts planning on a
// detached thread; the robot thread polls the atomic flags and samples the
// path once it is available.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PkgProgram/IPO.h"

class Command;
class RobotKinematic;
namespace DataTypes {
class RobotState;
}

// Per-axis acceleration limits, scaled by the running command's percentage.
class AccHandler {
public:
    AccHandler() = default;
    AccHandler(float maxAcc, float extra);
    // current[i] := maximum[i] x percentage / 100; the argument is not used.
    float* RequestAcc(float unused);
    void ResetAcc();

    float current[9] = {};
    float percentage = 100.0f;
    float maximum[9] = {};
    float extra = 0.0f;
};

class PathGenerator {
public:
    explicit PathGenerator(int lookAhead);
    // Waits for a running planning to end: the thread works on this object. A
    // derived generator waits in its own destructor, before its members go.
    virtual ~PathGenerator();
    PathGenerator(const PathGenerator&) = delete;
    PathGenerator& operator=(const PathGenerator&) = delete;

    virtual void ComputePath() = 0;
    // Returns -1 while the path is not finished, else the successor of its last command.
    virtual int GetJointPosition(long timeFrom, long timeTo, long cycleTime, const DataTypes::RobotState& current,
                                 double velocityLimit, float* joints, int& commandIndex, long& usedTime) = 0;
    virtual void InitVelAcc(const float* jointVel, const float* jointAcc, const float* jointAccInc, double cartVel,
                            double cartAcc, double cartAccInc, double oriVel, double oriAcc, double oriAccInc) = 0;
    virtual void Init(bool optimize, int slicingMs, bool silent) = 0;
    virtual void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int commandIndex,
                             int successorIndex) = 0;
    virtual void SetNextCmd(std::shared_ptr<Command> cmd, int commandIndex, int successorIndex);
    // Before the next path is planned on this generator while `before` (of the same kind, no planning
    // on either) holds the path in play: takes what a planning learns of the path planned before it.
    virtual void FollowPath(const PathGenerator& /*before*/) {}
    // Robot thread, while no planning runs: the joints of the path last planned at a path time (ms),
    // without moving on what the cycle samples. False when there is nothing to sample.
    virtual bool SampleJoints(double /*pathMs*/, float* /*joints*/) { return false; }
    // Robot thread, while no planning runs: the tool's acceleration (mm/s^2) and jerk (mm/s^3) limits
    // where the path last planned holds the tool to the line limits at a path time (ms), at the
    // command's share; false where it does not (a joint move).
    virtual bool ToolLimitsAt(double /*pathMs*/, double& /*acc*/, double& /*jerk*/) const { return false; }
    // The path time (ms) where the path last planned must come to rest because it fails just
    // after it; -1 when it runs to its end.
    virtual double StandPathTime() const { return -1.0; }
    // Robot thread, while no planning runs: how long (path time, us) the path last planned stands
    // at its start before it moves; 0 when it moves at once.
    virtual long RestAtStartUs() const { return 0; }

    void ComputePathStartThread();
    void SetLookAhead(int n);
    int GetLookAhead() const { return lookAhead; }
    void SetPathUnavailable();
    bool IsPathGenWorking() const { return working.load(); }
    bool IsPathAvailable() const { return available.load(); }
    bool IsPathGenerationFailed() const { return failed.load(); }
    void ResetError() { failed = false; }
    std::string GetGenerationError() const;
    // The command whose planning failed, read once the failure is seen.
    int GetFailedCommand() const { return failedCommand.load(); }
    // Asks a running planning to stop and waits until its thread has let go.
    void AbortAndWait();
    // Asks a running planning to stop, without waiting for it (its path is not taken).
    void RequestAbort() { abortRequest = true; }
    // Tests hold a planning with it: runs on the planning thread before the path is planned.
    std::function<void()> planningHold;

    static float signum(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }
    static long maximum(long a, long b) { return a > b ? a : b; }

    IPO::HXPCallback eventCallback = nullptr;
    // Planning thread: the path is planned, before it is handed out; set before the planning starts.
    // What it plans beside the cycle is ready when the path's first cycle samples it.
    std::function<void(PathGenerator&)> whenPlanned;
    int programIndex = 0;  // the program the queued commands belong to, for the error event
    RobotKinematic* kinematic = nullptr;  // owned by the interpreter
    int axisCount = 9;
    int queuedCount = 0;
    std::vector<std::shared_ptr<Command>> commandQueue;
    std::vector<int> commandIndexList;
    std::vector<int> successorIndexList;
    bool silent = true;
    bool debug = false;
    bool optimize = false;
    AccHandler accHandler;

protected:
    void ThreadPathGeneration();
    void SetGenerationError(const std::string& text);
    // The queued targets as the kinematics take them (joint limits and virtual box of a joint
    // target, inverse kinematics of a Cartesian one), in queue order from the start state, so
    // that an invalid target is refused before any motion. With offsets, the interpreter's
    // offsets that the commands themselves apply are added. Returns the kinematic code of the
    // first refused target (0 when all are valid; its index in refusedCommand), logs it, and
    // leaves the kinematic on the start joints. A Cartesian target's joints are followed along
    // the move from the one before (a line, or a circular move's arc), as the path turns them:
    // the wrist and the base end on the turn the arm really reaches. Failures on the way are
    // left to the walked path, which brakes before them.
    int CheckTargets(const DataTypes::RobotState& start, bool withOffsets);
    void SetAvailable(bool value) { available = value; }
    // The path is planned: runs whenPlanned, then hands the path out.
    void Planned();
    // Whether the path last planned may be sampled: no planning writes it, or the planning thread
    // asks after writing it.
    bool Sampleable() const;
    void SetFailed(bool value) { failed = value; }
    // Ends the planning as failed and reports it, naming the command being planned.
    void Fail(const std::string& error, const std::string& eventText);

    int lookAhead;
    int refusedCommand = -1;  // index of the command whose target CheckTargets refused
    // The command the planning works on: a failure names it rather than the path's first command.
    int planningCommand = -1;
    std::recursive_mutex planningMutex;
    std::atomic<bool> abortRequest{false};
    std::atomic<bool> working{false};
    std::atomic<bool> available{false};
    std::atomic<bool> failed{false};
    std::atomic<int> failedCommand{-1};

private:
    mutable std::mutex errorMutex;  // the text is read on the robot thread while planning writes it
    std::string errorText;
};
