#pragma once
// Plans how fast a planned path is played from one cycle to the next when its
// speed must change while the arm moves along it: a stop or pause brakes
// along the path to rest, a resume starts from rest, an override change moves
// to the new speed. The speed follows a smooth step (its change starts and
// ends at none) over as few cycles as keep every joint within its
// acceleration and jerk limits, the path's own curvature included.

#include <array>
#include <functional>
#include <map>
#include <vector>

class PathSpeedRamp {
public:
    // Joints at a path time (ms); false when there is no path to sample.
    using Sampler = std::function<bool(double pathMs, float* joints)>;

    PathSpeedRamp(const double* accelerations, const double* jerks, int joints);

    // Path-time steps (ms) of the next cycles that take the path's speed from `from` to `to` (path
    // ms per cycle ms, 1 = as planned) from path time `at`. When `standAt` is 0 or more, the
    // arm must come to rest exactly there (`to` is then 0): the braking starts when one more cycle
    // at this speed would leave none within the limits, or at once when `now`. Empty when nothing
    // changes (or not yet) or nothing can be sampled.
    std::vector<double> Plan(const Sampler& sample, double at, double from, double to, double cycleMs,
                             double standAt = -1.0, bool now = false);
    // How many joints, from the first, are held to their limits (at most MaxJoints).
    void SetJointCount(int joints) { jointCount = joints < 0 ? 0 : (joints > MaxJoints ? MaxJoints : joints); }
    // Forgets the path sampled so far (a new path).
    void Reset() { samples.clear(); }

    // Below this the speed counts as none.
    static constexpr double Still = 1e-6;
    // The share of each joint's acceleration limit a ramp may add to what the path itself needs.
    static constexpr double AccelerationShare = 0.8;
    // The longest ramp planned, in cycles.
    static constexpr int MaxCycles = 2000;

private:
    // The arm's joints and the external axes.
    static constexpr int MaxJoints = 9;
    using Position = std::array<double, MaxJoints>;
    // Joints at a path time, smooth between the planned cycles (Catmull-Rom on a grid of one cycle of
    // path time at full speed).
    double PositionAt(double t, std::size_t joint);
    const Position* Grid(long k);
    // Path-time steps of a ramp over `count` cycles (a fraction lays the step out evenly between).
    std::vector<double> StepsOf(double count) const;
    // Path distance of a braking from the start speed over `count` cycles.
    double DistanceOf(double count) const;
    // The fewest cycles whose ramp keeps the limits (or, when none does, the one that goes least past them).
    int FewestCycles();
    double ExcessOf(const std::vector<double>& steps);

    double acc[MaxJoints] = {};
    double jerk[MaxJoints] = {};
    int jointCount = MaxJoints;
    const Sampler* sampler = nullptr;
    double start = 0.0;
    double fromSpeed = 0.0;
    double toSpeed = 0.0;
    double cycle = 10.0;
    double grid = 10.0;
    bool sampleFailed = false;
    std::map<long, Position> samples;
};
