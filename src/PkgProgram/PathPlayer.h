#pragma once
// How a planned path is played, one cycle after the other: the window of path
// time each cycle takes, the speed share it is played at (the override, and in
// the velocity-limited mode the share that keeps the tool within its limit),
// the ramps between speeds, the braking of a stop or pause along the path and
// the stand before a point where the path fails. The interpreter owns one and
// calls it once per cycle on the robot thread; run control and program flow
// stay with the interpreter. Stops from other threads only ask for a braking.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "PkgProgram/PathSpeedRamp.h"
#include "common/RelaxedAtomic.h"

class PathGenerator;
class RobotKinematic;
namespace DataTypes {
class RobotState;
}

class PathPlayer {
public:
    enum BrakeKind : int { BrakeNone = 0, BrakePause = 1, BrakeStop = 2, BrakeCut = 3 };

    // What the player reads of its interpreter, which outlives it: the generator and the model
    // may be replaced between paths, the mode's limit changes at any time.
    struct Links {
        const std::unique_ptr<PathGenerator>* generator = nullptr;
        const std::unique_ptr<RobotKinematic>* kinematic = nullptr;
        const RelaxedAtomic<double>* velocityLimit = nullptr;
        const double* jointAcc = nullptr;   // 9 joints
        const double* jointJerk = nullptr;  // 9 joints
        const std::string* name = nullptr;
        bool log = false;  // logs its brakings
    };
    explicit PathPlayer(const Links& links);
    ~PathPlayer();
    PathPlayer(const PathPlayer&) = delete;
    PathPlayer& operator=(const PathPlayer&) = delete;

    // The joints' limits changed (read from the links).
    void TakeJointLimits();

    // ---- Any thread ----
    // Asks the robot thread to brake (or cut); a stronger request wins over a weaker one.
    void RequestBrake(BrakeKind kind);
    bool IsBraking() const {
        const int request = brakeRequest.load();
        return braking.load() || ((request == BrakePause || request == BrakeStop) && moving.load());
    }
    // A braking runs or is asked for: no planning replaces the path it samples.
    bool BrakingOrAsked() const { return braking.load() || brakeRequest.load() != BrakeNone; }

    // ---- Robot thread ----
    // A stop that cuts (E-stop, drive fault, brake) ends a braking where it is.
    void CancelBraking();
    // See IPO::SetStandingUs.
    void SetStandingUs(int64_t us) { standingUs = us; }
    // Takes a brake request and steps a braking; true when this cycle was one of a braking.
    // `onPath`: the run may resume along the path the braking samples.
    bool BrakeCycle(bool running, bool onPath, int cycleMs, float override, DataTypes::RobotState* state);
    // The run flag went off while a path is played, its request not seen yet (a pause from
    // another thread): the arm brakes as for a pause; a stronger request that follows wins.
    void BrakeStopped(int cycleMs, DataTypes::RobotState* state);
    // Per cycle while nothing may set off: brakes to a stand as for a pause and holds there.
    void Hold(bool running, int cycleMs, DataTypes::RobotState* state);
    // A path is about to be handed to the generator: it starts from rest, under the mode's limit as
    // it is now, from `state` at the override's share. Before the planning starts: the planning
    // thread reads what this leaves for it.
    void StartPath(float override, int cycleMs, const DataTypes::RobotState& state);

    // ---- Planning thread ----
    // The path is planned and not yet handed out: in the velocity-limited mode, reads the path's
    // scan and plans the share it is played at (see PlanShareProfile) for the robot thread to take
    // at the path's first cycle. Uses the generator and its model, which the planning thread owns.
    void PlanBesideCycle(PathGenerator& generator);
    // The run's window goes back to the start of a path.
    void ResetWindow() {
        timeFromUs = 0;
        timeToUs = 0;
    }
    // One cycle along the path planned: returns the generator's result and names the command the
    // set-point belongs to.
    int PlayCycle(int cycleMs, float override, DataTypes::RobotState* state, int& commandIndex);
    // Another thread holds the program list: a path in the middle of its play goes on for this
    // cycle (no list needed); its start and end, or a braking, wait for the list.
    void PlayWhileListHeld(bool running, int cycleMs, float override, DataTypes::RobotState* state);

private:
    // What the path last planned asks of the tool at its own speed, read once for the
    // velocity-limited mode, `stepMs` of path time apart: the tool's speed over each stretch
    // (mm/s).
    struct PathScan {
        double stepMs = 10.0;
        std::vector<double> speed;
    };
    PathGenerator* Generator() const { return links.generator->get(); }
    RobotKinematic* Kinematic() const { return links.kinematic->get(); }
    double VelocityLimit() const { return links.velocityLimit->load(); }
    int ExternalJoints() const;
    Links links;

    // Takes a request at the start of a cycle: brakes the path being played from the speed it has.
    void TakeBrakeRequest(int kind, bool running, int cycleMs, DataTypes::RobotState* state);
    // A braking planned from a steady speed that would run to the path's own end (where the path
    // stands by itself): the path is played on to its end at that speed instead. Its own slowing
    // down keeps the joints' limits, where a braking laid over it adds the two, and stands no sooner.
    void PlayOnToPathEnd(int cycleMs, const DataTypes::RobotState& state);
    // One cycle of a braking: the next point along the path.
    void BrakeStep(bool running, int cycleMs, DataTypes::RobotState* state);
    // How far the TCP moves between two sets of joints (mm); moves the kinematic model.
    double TcpDistance(const float* from, const float* to) const;
    // The path-time step (us) of the next cycle: ramps the speed toward the override, and brakes
    // before a point where the path fails.
    int64_t NextPathStepUs(int cycleMs, float override, const DataTypes::RobotState& state);
    // Cycles a resume that waited for the braking's stand stands there first (see BrakeStep).
    static constexpr int RestAfterBrakingCycles = 5;
    int restCycles = 0;
    // Whether a resume now, while braking, would reach rest before its deceleration is taken back
    // (the ramp to the override's speed planned from here).
    bool ResumeComesToRest(int cycleMs, float override, const DataTypes::RobotState& state);
    // The override a resume was found to come to rest at in this braking (-1: none yet), so that
    // a resume waiting for the stand plans its ramp once, not every cycle.
    float restsForOverride = -1.0f;
    // The cycles of a plan from path ms `at` become the ramp's steps.
    void TakeSteps(double at, const std::vector<PathSpeedRamp::Step>& steps);
    // The path's joints at a path time, for a ramp's plan, and the tool where a line or arc holds it
    // to its line limits; `sampled` tells that the model moved.
    PathSpeedRamp::Sampler Sampling(bool& sampled) const;
    // Plans a change of the path's speed; false when nothing is to change.
    bool PlanSpeed(double to, int cycleMs, const DataTypes::RobotState& state, double atMs, double standAt = -1.0);
    // In the velocity-limited mode the share of the path's speed at `target` that keeps the mode's TCP
    // limit over the stretch from `atMs` a ramp from the share `speed` covers (at most `target`).
    // `reach`: how many ramps' time of the path ahead is read.
    double LimitedTarget(double target, double speed, const DataTypes::RobotState& state, double atMs, double limit,
                         double reach = 2.0);
    // The TCP speed the scan reads at path ms `pathMs` at the path's own speed (the faster of the
    // stretches either side).
    double ScanSpeedAt(double pathMs) const { return ScanSpeedAt(scan, pathMs); }
    static double ScanSpeedAt(const PathScan& scan, double pathMs);
    // Whether the ramp planned from `atMs` keeps the tool within `limit`, and the speed it reaches
    // over the stretch after it that a next change needs.
    bool RampKeepsLimit(double atMs, double limit) const;
    // Plans the ramp to the highest share a stretch ahead lets the path play where that keeps the
    // tool within the limit (`aim` the share aimed at); false when nothing is to change.
    bool PlanLimitedShare(double target, int cycleMs, const DataTypes::RobotState& state, double atMs, double limit,
                          double& aim);
    // The share that keeps the tool within `limit` over the `aheadMs` of path time from `atMs`.
    double ShareAhead(double atMs, double aheadMs, double limit) const;
    // The longest a change of the share is expected to take (s): how far ahead the path is read.
    static constexpr double RampSeconds = 0.6;
    // The share of the mode's limit the path is played to.
    static constexpr double LimitShare = 0.985;
    PathScan scan;
    bool scanTried = false;
    // The path time (ms) where the path last planned ends; -1 when unknown.
    double PathEndMs() const { return PathEndMs(*Generator()); }
    static double PathEndMs(PathGenerator& generator);
    // Reads the scan from `joints`; false when the path cannot be sampled. Moves the kinematic model
    // and puts it back.
    static bool ScanPath(PathGenerator& generator, RobotKinematic* kinematic, const float* joints, PathScan& scan);
    // The scan read once per path; false where it cannot be.
    bool ScanReady(const DataTypes::RobotState& state);
    // In the velocity-limited mode, no ramp under way: whether the path ahead asks a lower share, or
    // lets it play enough faster, for a ramp to start now (robot thread, no plan).
    bool ShareChanges(double target, const DataTypes::RobotState& state);
    // In the velocity-limited mode, a path's first cycle: plays the path from rest at the override's
    // share and then ramps down to the share that keeps the limit, where that keeps the tool within
    // it; false where it does not (the path then plays at that share from rest).
    bool StartAtOwnSpeed(double target, int cycleMs, const DataTypes::RobotState& state);
    // In the velocity-limited mode the share the whole path is played at from `startMs`, planned once
    // as the cycles to play: at each point at most the share that keeps the tool within the limit
    // there, changing smoothly enough that every joint keeps its limits (`ramp` judges them); false
    // where no such plan is found. Planning thread, on the path just planned.
    static bool PlanShareProfile(const PathScan& scan, PathSpeedRamp& ramp, PathGenerator& generator,
                                 RobotKinematic* kinematic, const float* joints, double target, double limit,
                                 double startMs, double endMs, int cycleMs, std::vector<PathSpeedRamp::Step>& steps,
                                 double& firstShare);
    // What the robot thread leaves the planning thread at a path's start, and what that plans.
    struct PlanRequest {
        double target = 0.0;
        double limit = -1.0;
        int cycleMs = 0;
        float joints[9] = {};
        std::unique_ptr<PathSpeedRamp> ramp;  // its own: the robot thread's plans its ramps meanwhile
    };
    PlanRequest request;
    struct PlannedPath {
        PathScan scan;  // empty where the path could not be read
        double target = 0.0;
        double limit = -1.0;
        int cycleMs = 0;
        // A share planned from each path time (us) the path may start from: the stand at its start
        // that the arm has not stood already.
        struct Share {
            int64_t startUs = 0;
            std::vector<PathSpeedRamp::Step> steps;
            double first = 0.0;  // the share at the start
        };
        std::vector<Share> shares;
    };
    // Handed over through atomic loads and stores: the robot thread only takes it, never waits.
    std::shared_ptr<const PlannedPath> planned;
    // A path's first cycle: the share planned beside the cycle, where it was planned for the limit,
    // share and start the path has now.
    bool TakeShareProfile(double target, int cycleMs, double limit);
    // The limit the share planned along the path was planned for (-1: none on this path).
    double profileLimit = -1.0;
    // The share the last ramp of the velocity-limited mode aimed at (-1: none on this path).
    double raisedFor = -1.0;
    // One cycle along the path in play, from the window the step before left.
    int PlayPathCycle(int cycleMs, float override, DataTypes::RobotState* state, int& commandIndex);

    // The window of path time the next cycle takes up (us).
    int64_t timeFromUs = 0;
    int64_t timeToUs = 0;
    std::atomic<int> brakeRequest{BrakeNone};
    std::atomic<bool> braking{false};
    bool brakeEndsRun = false;
    std::atomic<bool> moving{false};  // a path is played and not at its end
    bool freshPath = false;   // the next step is a path's first
    int64_t standingUs = 0;   // see SetStandingUs
    double pathSpeed = 0.0;   // path ms per cycle ms as played (1: as planned)
    double pathAcc = 0.0;     // its change per s, while a ramp plays
    // In the velocity-limited mode the speed the generator held the path to in the last cycle
    // (below pathSpeed), -1 when it held nothing; and the one before.
    double limitedSpeed = -1.0;
    double limitedSpeedBefore = -1.0;
    // The velocity-limited mode's TCP limit the generator and a braking hold the path to (-1: none).
    // A lower limit asked while the arm moves takes over once a ramp has brought the speed under
    // it (limitPending); a higher one, or none, at once; a braking keeps the one it started with.
    double playLimit = -1.0;
    bool limitPending = false;
    // The speed and acceleration where the window being played starts (a braking starts there).
    double playedSpeed = 0.0;
    double playedAcc = 0.0;
    int64_t playedUs = 0;     // path time of the last set-point played
    int64_t brakeAtUs = 0;    // while braking: path time of the last set-point
    int64_t brakeNextUs = 0;  // and of the next
    // The window the next step of the path takes up (set outside the program list's lock).
    bool windowPending = false;
    int64_t pendingFromUs = 0;
    int64_t pendingToUs = 0;
    double rampTarget = -1.0;  // the speed the ramp leads to; -2 a stand before a failing point
    double rampAsked = -1.0;   // the override's speed the ramp was planned for
    // In the velocity-limited mode: the speed a ramp led to below the override's (what the limit
    // lets the path play), -1 when none; it holds while the override and the limit it was found for do.
    double heldSpeed = -1.0;
    double heldFor = -1.0;
    double heldLimit = -1.0;
    // The next cycles of a planned ramp: the path time each steps on (us), the speed and acceleration at its end.
    struct RampStep {
        int64_t us;
        double speed;
        double acc;
    };
    std::deque<RampStep> rampSteps;
    // Takes the next step of the ramp: its path time (us); the speed is then the step's.
    int64_t PopRampStep();
    std::unique_ptr<PathSpeedRamp> speedRamp;
};
