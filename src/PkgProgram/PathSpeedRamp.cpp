#include "PkgProgram/PathSpeedRamp.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A smooth step from 0 to 1 whose slope is none at both ends.
double SmoothStep(double x) { return x * x * (3.0 - 2.0 * x); }

}  // namespace

PathSpeedRamp::PathSpeedRamp(const double* accelerations, const double* jerks, int joints)
    : jointCount(std::min(std::max(joints, 0), MaxJoints)) {
    for (int j = 0; j < MaxJoints; ++j) {
        acc[j] = accelerations != nullptr ? accelerations[j] : 0.0;
        jerk[j] = jerks != nullptr ? jerks[j] : 0.0;
    }
}

const PathSpeedRamp::Position* PathSpeedRamp::Grid(long k) {
    auto found = samples.find(k);
    if (found != samples.end()) return &found->second;
    float joints[MaxJoints] = {};
    // Before its start the path stands where it starts.
    const double t = std::max(0.0, static_cast<double>(k) * grid);
    if (!(*sampler)(t, joints)) {
        sampleFailed = true;
        return nullptr;
    }
    Position p{};
    for (std::size_t j = 0; j < MaxJoints; ++j) p[j] = joints[j];
    return &samples.emplace(k, p).first->second;
}

double PathSpeedRamp::PositionAt(double t, std::size_t joint) {
    const double x = t / grid;
    const long k = static_cast<long>(std::floor(x));
    const double u = x - static_cast<double>(k);
    double p[4];
    for (long i = 0; i < 4; ++i) {
        const Position* at = Grid(k - 1 + i);
        if (at == nullptr) return 0.0;
        p[i] = (*at)[joint];
    }
    return p[1] + 0.5 * u * (p[2] - p[0] + u * (2.0 * p[0] - 5.0 * p[1] + 4.0 * p[2] - p[3] + u * (3.0 * (p[1] - p[2]) + p[3] - p[0])));
}

std::vector<double> PathSpeedRamp::StepsOf(double count) const {
    std::vector<double> steps;
    for (int k = 0;; ++k) {
        const double x = static_cast<double>(k + 1) / (count + 1.0);
        if (!(x < 1.0)) break;
        steps.push_back(cycle * (fromSpeed + (toSpeed - fromSpeed) * SmoothStep(x)));
    }
    return steps;
}

double PathSpeedRamp::DistanceOf(double count) const {
    double distance = 0.0;
    for (double step : StepsOf(count)) distance += step;
    return distance;
}

double PathSpeedRamp::ExcessOf(const std::vector<double>& steps) {
    // Three cycles at the speed before, the ramp, three cycles at the speed after.
    std::vector<double> times;
    for (int k = 3; k > 0; --k) times.push_back(start - k * cycle * fromSpeed);
    times.push_back(start);
    for (double step : steps) times.push_back(times.back() + step);
    for (int k = 0; k < 3; ++k) times.push_back(times.back() + cycle * toSpeed);
    const double h = cycle / 1000.0;  // s
    double worst = 0.0;
    std::vector<double> q(times.size());
    for (std::size_t j = 0; j < static_cast<std::size_t>(jointCount); ++j) {
        const double a = acc[j] * h * h;
        const double r = jerk[j] * h * h * h;
        if (!(a > 0.0) && !(r > 0.0)) continue;
        for (std::size_t k = 0; k < times.size(); ++k) q[k] = PositionAt(times[k], j);
        if (sampleFailed) return std::numeric_limits<double>::max();
        for (std::size_t k = 2; k < q.size(); ++k) {
            // What the path itself asks at the speed played here: the ramp keeps within the limit, or
            // adds no more than a tenth of it where the path itself goes further.
            const double speed = (times[k] - times[k - 2]) / (2.0 * cycle);
            const double d = cycle * speed;
            const double mid = times[k - 1];
            const double own = std::fabs(PositionAt(mid + d, j) - 2.0 * PositionAt(mid, j) + PositionAt(mid - d, j));
            const double a1 = q[k] - 2.0 * q[k - 1] + q[k - 2];
            if (a > 0.0) worst = std::max(worst, std::fabs(a1) / std::max(AccelerationShare * a, own + 0.1 * a));
            if (r > 0.0 && k >= 3) {
                const double a0 = q[k - 1] - 2.0 * q[k - 2] + q[k - 3];
                const double ownJerk = std::fabs(PositionAt(mid + d, j) - 3.0 * PositionAt(mid, j) +
                                                 3.0 * PositionAt(mid - d, j) - PositionAt(mid - 2.0 * d, j));
                worst = std::max(worst, std::fabs(a1 - a0) / std::max(r, ownJerk + 0.25 * r));
            }
        }
    }
    return worst;
}

int PathSpeedRamp::FewestCycles() {
    // Grow the ramp until it keeps the limits, then narrow it down between the last two lengths.
    // When no length keeps them, the one that goes least past them.
    int least = -1;
    double leastExcess = std::numeric_limits<double>::max();
    auto keeps = [&](int n) {
        const double e = ExcessOf(StepsOf(n));
        if (e < leastExcess) {
            leastExcess = e;
            least = n;
        }
        return e <= 1.0;
    };
    int low = 0;
    int high = 1;
    while (!keeps(high)) {
        if (sampleFailed) return -1;
        if (high >= MaxCycles) return least;
        low = high;
        high = std::min(2 * high, MaxCycles);
    }
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        if (keeps(mid)) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return high;
}

std::vector<double> PathSpeedRamp::Plan(const Sampler& sample, double at, double from, double to, double cycleMs,
                                        double standAt, bool now) {
    sampler = &sample;
    start = at;
    fromSpeed = std::max(0.0, from);
    toSpeed = std::max(0.0, to);
    cycle = cycleMs;
    if (grid != cycleMs) samples.clear();
    grid = cycleMs;
    sampleFailed = false;
    if (standAt >= 0.0) {
        toSpeed = 0.0;
        const double remaining = standAt - at;
        if (!(fromSpeed > Still) || !(remaining > 0.0)) return {};
        // Far from the point, where even the longest braking starts later: nothing to plan yet.
        const double next = remaining - cycle * fromSpeed;
        if (!now && next > DistanceOf(MaxCycles)) return {};
        // The braking length that ends exactly at the point, from here or from one cycle later.
        auto lengthFor = [&](double distance) {
            if (!(distance > 0.0)) return 0.0;
            double low = 0.0;
            double high = MaxCycles;
            for (int i = 0; i < 40; ++i) {
                const double mid = 0.5 * (low + high);
                if (DistanceOf(mid) < distance) {
                    low = mid;
                } else {
                    high = mid;
                }
            }
            return high;
        };
        // A braking over `length` cycles whose last step lands on the point itself.
        auto endingAt = [&](double distance) {
            std::vector<double> steps = StepsOf(lengthFor(distance));
            if (steps.empty()) steps.push_back(distance);
            double sum = 0.0;
            for (std::size_t k = 0; k + 1 < steps.size(); ++k) sum += steps[k];
            steps.back() = std::max(0.0, distance - sum);
            return steps;
        };
        // One more cycle at this speed still leaves a braking within the limits: it starts later.
        // So the braking started here is the one found within them a cycle before.
        std::vector<double> later{cycle * fromSpeed};
        if (!now && next > 0.0) {
            const std::vector<double> rest = endingAt(next);
            later.insert(later.end(), rest.begin(), rest.end());
            if (ExcessOf(later) <= 1.0) return {};
        }
        return endingAt(remaining);
    }
    if (std::fabs(toSpeed - fromSpeed) <= Still) return {};
    const int fewest = FewestCycles();
    if (fewest < 0) return {};
    return StepsOf(fewest);
}
