#pragma once
// Lower bounds on how fast set-points that come once a cycle can carry joints from rest to rest.
//
// A move is within the limits when, cycle by cycle, each set-point's velocity (its difference to the
// one before over the cycle), acceleration (the velocity's difference) and jerk (the acceleration's
// difference) keep the joint's limits, the arm at rest before and after. Its time is counted as the
// benches count it: the cycles from the first set-point that moved to the last one, both included.
//
// Why the bound holds: join the set-points' accelerations (a_k at k cycles, 0 before and after the
// move) by straight lines. That continuous move starts and ends at rest, takes two cycles more than
// the set-points, covers the same distance (the sums telescope), and keeps the jerk and acceleration
// limits; its velocity is the mean of two set-point velocities at each cycle and bulges by at most
// jerk * dt^2 / 8 between. The seven-phase move is the fastest continuous move within those limits,
// so no set-points within the limits take fewer cycles than its time less two.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "datatypes/JerkLimitedMove.h"

namespace MoveBound {

// The fewest cycles of `dt` s in which one joint can move `distance` from rest to rest within `vel`,
// `acc` and `jerk`; 0 for no distance.
inline long RestToRestCycles(double distance, double vel, double acc, double jerk, double dt) {
    distance = std::fabs(distance);
    if (!(distance > 0.0)) return 0;
    const double t = DataTypes::JerkLimitedMove(distance, vel + jerk * dt * dt / 8.0, acc, jerk).Duration();
    // Rounded up with a margin for the rounding of the closed form, and at least one cycle.
    return std::max(1L, static_cast<long>(std::ceil(t / dt - 2.0 - 1e-6)));
}

// The fewest cycles of `dt` s in which `count` joints move by `distance[i]` from rest to rest, each
// within its own limits: the slowest joint's own bound (the joints need not keep pace with each other).
inline long RestToRestCycles(std::size_t count, const double* distance, const double* vel, const double* acc,
                             const double* jerk, double dt) {
    long cycles = 0;
    for (std::size_t i = 0; i < count; ++i)
        cycles = std::max(cycles, RestToRestCycles(distance[i], vel[i], acc[i], jerk[i], dt));
    return cycles;
}

}  // namespace MoveBound
