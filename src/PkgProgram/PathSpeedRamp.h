#pragma once
// Plans how fast a planned path is played from one cycle to the next when its
// speed must change while the arm moves along it: a stop or pause brakes
// along the path to rest, a resume starts from rest, an override change moves
// to the new speed. The path's speed follows a jerk-limited ramp (jerk at the
// limit, constant acceleration where the limit is reached, jerk back to none),
// starting from the speed and acceleration being played, with the path-speed
// limits taken from every joint's acceleration and jerk limits, and where a
// line or arc holds the tool to its own (AccLin, AccLinInc at the command's
// share) from those too, and the path's own curvature over the stretch the
// ramp covers. A plan is made once; the robot thread plays its steps.

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "datatypes/JerkLimitedRamp.h"

class PathSpeedRamp {
public:
    // Where the tool is at a path time (mm), and its acceleration (mm/s^2) and jerk (mm/s^3) limits
    // there where the motion holds it to them (0: not held).
    struct ToolPoint {
        double position[3] = {};
        double acc = 0.0;
        double jerk = 0.0;
    };
    // Joints at a path time (ms), and where it can the tool (left as it is where it cannot); false
    // when there is no path to sample.
    using Sampler = std::function<bool(double pathMs, float* joints, ToolPoint* tool)>;

    // One cycle of a plan: where it ends (path ms from the plan's start), and the path's speed
    // (path ms per ms) and acceleration (per s) at its end.
    struct Step {
        double end;
        double speed;
        double acc;
    };

    PathSpeedRamp(const double* accelerations, const double* jerks, int joints);

    // The cycles that take the path's speed from (`from`, `fromAcc`) to `to` (1 = as planned) from
    // path time `at`. Empty when nothing changes or nothing can be sampled.
    std::vector<Step> Plan(const Sampler& sample, double at, double from, double fromAcc, double to, double cycleMs);
    // A braking that comes to rest exactly at `standAt`: it starts when one more cycle at this speed
    // would leave none within the limits, or at once when `now`; empty until then. The limits along
    // the stretch before the point are worked out once per point: each cycle's check is cheap.
    std::vector<Step> PlanStand(const Sampler& sample, double at, double from, double fromAcc, double standAt,
                                double cycleMs, bool now = false);
    // Whether a speed-up from (`from`, `fromAcc`) to `to` at path time `at` comes to rest while it
    // takes a deceleration back: its first ramp alone tells, not the lower speeds Plan may try after.
    bool SpeedUpRests(const Sampler& sample, double at, double from, double fromAcc, double to, double cycleMs);
    // Whether cycles planned elsewhere (from path time `at`, speed `from` and acceleration `fromAcc`)
    // keep every joint's acceleration and its change within the limits.
    bool Keeps(const Sampler& sample, double at, double from, double fromAcc, const std::vector<Step>& steps,
               double cycleMs);
    // How many joints, from the first, are held to their limits (at most MaxJoints).
    void SetJointCount(int joints) { jointCount = joints < 0 ? 0 : (joints > MaxJoints ? MaxJoints : joints); }
    // Forgets the path sampled so far (a new path).
    void Reset() {
        samples.clear();
        acc[Tool] = 0.0;
        jerk[Tool] = 0.0;
        needs.clear();
        standLimitsAt = -1.0;
    }

    // Below this the speed counts as none.
    static constexpr double Still = 1e-6;
    // The share of each joint's limits a ramp plans with: what the sampling of the path may miss.
    static constexpr double AccelerationShare = 0.97;
    static constexpr double JerkShare = 0.92;
    // The longest ramp planned, in cycles.
    static constexpr int MaxCycles = 20000;

private:
    // The arm's joints and the external axes.
    static constexpr int MaxJoints = 9;
    // What is held to limits: the joints, and after them the tool along its path.
    static constexpr std::size_t Channels = MaxJoints + 1;
    static constexpr std::size_t Tool = MaxJoints;
    struct Position {
        std::array<double, MaxJoints> q{};
        ToolPoint tool;
    };
    // Whether channel j is held to its limits on this path.
    bool Counts(std::size_t j) const {
        return j < static_cast<std::size_t>(jointCount) || (j == Tool && acc[Tool] > 0.0);
    }
    // Path-speed limits: acceleration (per s) and jerk (per s^2).
    struct Limits {
        double acc = 0.0;
        double jerk = 0.0;
    };
    // Per joint what the path asks at full speed: its speed, acceleration and jerk (per path s), signed;
    // for the tool along its path, scaled to the tool's limits of the path's first point that holds
    // it (see NeedsAt).
    struct Needs {
        std::array<double, Channels> d1{}, d2{}, d3{};
    };
    const Position* Sample(long k);
    // The needs at grid point k, from the samples two either side of it `stride` apart.
    bool NeedsAt(long k, long stride, Needs& needs);
    // The tool's needs at the middle of five samples `h` path s apart (none where it is not held).
    void ToolNeeds(const Position* const* q, double h, Needs& out) const;
    // The path-speed limits the joints leave where the path asks `needs`, for a ramp between the speeds
    // `low` and `high` that speeds up (`direction` 1) or slows down (-1), changing the speed at `rate`
    // (-1: as fast as it may).
    // `uncapped`, if given, takes the acceleration before its hold where the path's own jerk leaves little.
    Limits LimitsOf(const Needs& needs, double low, double high, double direction, double rate,
                    double* uncapped = nullptr) const;
    // What the joints leave a braking, the path's own needs weighed by sign (path speed per s^2): the
    // least jerk that takes a deceleration back near rest, and over one cycle the range of the ramp's
    // jerk from its most braking (`most`) to `least`, planned (`JerkShare`) and at the joints' limits.
    struct Bounds {
        double release = 1e9;
        double most = -1e9, least = 1e9;
        double mostHard = -1e9, leastHard = 1e9;
        double mostRead = -1e9, leastRead = 1e9;  // at the limits, the path's own change as read
    };
    // Adds a grid point's needs to the jerk a braking at speed `v` and acceleration `a` to `to` may
    // take its deceleration back with.
    void BrakeRoom(const Needs& needs, double v, double a, double to, Bounds& bounds) const;
    // The range of the ramp's jerk over the next cycle from path ms `p` at (`v`, `a`) that keeps each
    // joint's acceleration and its change within the limits, read between the grid points.
    bool CycleBounds(double p, double v, double a, Bounds& bounds);
    // Whether the path's own acceleration or jerk, played at `v`, is more than a hundredth of some
    // joint's limit anywhere along the stretch a braking from path ms `pathMs` at (`v`, `a`) covers.
    bool OwnMotionAhead(double pathMs, double v, double a);
    // The needs at path ms `pathMs`, between the grid points either side (`before`, `after` if given).
    bool NeedsBetween(double pathMs, Needs& out, Needs* before = nullptr, Needs* after = nullptr);
    // The cycles from `at` keep every joint's acceleration and its change within the limits.
    bool WithinLimits(double at, double from, double fromAcc, const std::vector<Step>& steps);
    // Plan's cycles; `signedNeeds` for a braking that weighs the path's own needs by their signs.
    // `giveUpAt`: empty once the ramp has run past that path ms without reaching `to`;
    // `untilDecelerationTaken`: ends at the first cycle with no deceleration left or no speed.
    std::vector<Step> Ramp(double at, double from, double fromAcc, double to, bool signedNeeds,
                           double giveUpAt = 1e18, bool untilDecelerationTaken = false);
    // The limits over the path from `from` to `to` (ms) at speeds up to `speed`.
    Limits LimitsOver(double from, double to, double speed);
    // Whether a speed-up's cycles reach `to` before the path's own motion ahead takes most of what
    // the joints may do.
    bool EndsBeforeOwnSlowDown(double at, const std::vector<Step>& steps, double to);
    // Whether the path's own acceleration or jerk at speed `to` takes more than half of some joint's.
    bool BusyAt(const Needs& needs, double to) const;
    // The path ms from which a speed-up from `at` to `to` no longer ends before the path's own
    // slow-down, read up to `until`; far past it where none is found.
    double OwnSlowDownFrom(double at, double to, double until);
    std::vector<Step> StepsOf(const DataTypes::JerkLimitedRamp& ramp, double to) const;

    double acc[Channels] = {};
    double jerk[Channels] = {};
    int jointCount = MaxJoints;
    const Sampler* sampler = nullptr;
    double cycle = 10.0;  // ms
    double grid = 10.0;   // path ms between samples
    bool sampleFailed = false;
    std::map<long, Position> samples;
    std::map<long, Needs> needs;  // at grid points, stride 1
    // The limits before the failing point last planned for, and the speed they hold up to.
    double standLimitsAt = -1.0;
    double standLimitsSpeed = 0.0;
    Limits standLimits;
};
