#include "PkgProgram/PathSpeedRamp.h"

#include <algorithm>
#include <cmath>
#include <limits>

using DataTypes::JerkLimitedRamp;

namespace {

// Path ms between the samples the limits are read from, and the most points read over a stretch.
constexpr double BaseGrid = 8.0;
constexpr long MaxPoints = 48;
// Where no joint moves along the path, the speed may change within a cycle or so.
constexpr double Unbounded = 1e9;
// The tool's needs are read from samples this many grid points apart.
constexpr long ToolStride = 4;

}  // namespace

PathSpeedRamp::PathSpeedRamp(const double* accelerations, const double* jerks, int joints)
    : jointCount(std::min(std::max(joints, 0), MaxJoints)) {
    for (int j = 0; j < MaxJoints; ++j) {
        acc[j] = accelerations != nullptr ? accelerations[j] : 0.0;
        jerk[j] = jerks != nullptr ? jerks[j] : 0.0;
    }
}

const PathSpeedRamp::Position* PathSpeedRamp::Sample(long k) {
    auto found = samples.find(k);
    if (found != samples.end()) return &found->second;
    float joints[MaxJoints] = {};
    // Before its start the path stands where it starts.
    const double t = std::max(0.0, static_cast<double>(k) * grid);
    Position p{};
    if (!(*sampler)(t, joints, &p.tool)) {
        sampleFailed = true;
        return nullptr;
    }
    for (std::size_t j = 0; j < MaxJoints; ++j) p.q[j] = joints[j];
    // The tool's limits read first on the path are those its needs are scaled to.
    if (p.tool.acc > 0.0 && p.tool.jerk > 0.0 && !(acc[Tool] > 0.0)) {
        acc[Tool] = p.tool.acc;
        jerk[Tool] = p.tool.jerk;
    }
    return &samples.emplace(k, p).first->second;
}

bool PathSpeedRamp::NeedsAt(long k, long stride, Needs& out) {
    if (stride == 1) {
        auto found = needs.find(k);
        if (found != needs.end()) {
            out = found->second;
            return true;
        }
    }
    const Position* q[5];
    for (long i = 0; i < 5; ++i) {
        q[i] = Sample(k + (i - 2) * stride);
        if (q[i] == nullptr) return false;
    }
    const double h = static_cast<double>(stride) * grid / 1000.0;  // path s between the samples
    for (std::size_t j = 0; j < MaxJoints; ++j) {
        const double m2 = q[0]->q[j], m1 = q[1]->q[j], c = q[2]->q[j], p1 = q[3]->q[j], p2 = q[4]->q[j];
        out.d1[j] = (p1 - m1) / (2.0 * h);
        out.d2[j] = (p1 - 2.0 * c + m1) / (h * h);
        out.d3[j] = (p2 - 2.0 * p1 + 2.0 * m1 - m2) / (2.0 * h * h * h);
    }
    if (acc[Tool] > 0.0) {
        // The tool's position is read from float joints: its differences over the grid would carry
        // more rounding than the tool's jerk limit leaves a cycle, so they are read wider apart.
        for (long i = 0; i < 5; ++i) {
            q[i] = Sample(k + (i - 2) * stride * ToolStride);
            if (q[i] == nullptr) return false;
        }
        ToolNeeds(q, h * ToolStride, out);
    } else {
        out.d1[Tool] = out.d2[Tool] = out.d3[Tool] = 0.0;
    }
    if (stride == 1) needs.emplace(k, out);
    return true;
}

void PathSpeedRamp::ToolNeeds(const Position* const* q, double h, Needs& out) const {
    out.d1[Tool] = out.d2[Tool] = out.d3[Tool] = 0.0;
    const ToolPoint& here = q[2]->tool;
    if (!(acc[Tool] > 0.0) || !(here.acc > 0.0) || !(here.jerk > 0.0)) return;
    double d1[3], d2[3], d3[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const double m2 = q[0]->tool.position[i], m1 = q[1]->tool.position[i], c = here.position[i],
                     p1 = q[3]->tool.position[i], p2 = q[4]->tool.position[i];
        d1[i] = (p1 - m1) / (2.0 * h);
        d2[i] = (p1 - 2.0 * c + m1) / (h * h);
        d3[i] = (p2 - 2.0 * p1 + 2.0 * m1 - m2) / (2.0 * h * h * h);
    }
    const double speed = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
    if (!(speed > 1e-6)) return;
    // The tool's acceleration is D2 s^2 + D1 s' and its jerk D3 s^3 + 3 D2 s s' + D1 s'': along its
    // path it is held like a joint, to limits lowered by what lies across the path (an arc's or a
    // blend's turn): its acceleration at full speed, and the jerk of the turn itself and of the speed
    // changing on it (3 D2 s s', at the most the tool may speed up or slow down along the path).
    double along2 = 0.0, along3 = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        along2 += d2[i] * d1[i] / speed;
        along3 += d3[i] * d1[i] / speed;
    }
    double across2 = 0.0, across3 = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double a = d2[i] - along2 * d1[i] / speed, j = d3[i] - along3 * d1[i] / speed;
        across2 += a * a;
        across3 += j * j;
    }
    across2 = std::sqrt(across2);
    across3 = std::sqrt(across3);
    // Scaled by `scale`, the limits along the path are acc[Tool] / scale and jerk[Tool] / scale.
    constexpr double MostScale = 10.0;
    const double accLeft = here.acc - across2, jerkLeft = here.jerk - across3;
    double scale = 0.0;
    scale = std::max(scale, accLeft > 0.0 ? acc[Tool] / accLeft : MostScale);
    scale = std::max(scale, jerkLeft > 0.0 ? (jerk[Tool] + 3.0 * across2 / speed * acc[Tool]) / jerkLeft : MostScale);
    scale = std::min(scale, MostScale);
    out.d1[Tool] = speed * scale;
    out.d2[Tool] = along2 * scale;
    out.d3[Tool] = along3 * scale;
}

PathSpeedRamp::Limits PathSpeedRamp::LimitsOf(const Needs& n, double low, double high, double direction,
                                              double rate, double* uncapped) const {
    // A joint's acceleration is d2 s^2 + d1 s' and its jerk d3 s^3 + 3 d2 s s' + d1 s'' along the path
    // (s the path's speed between `low` and `high`, d1..d3 what the path asks at full speed). The
    // path's own acceleration is left out of the joint's limit where it adds to the ramp's (a braking
    // where the path itself slows down) at the highest speed, and where it works against a braking it
    // counts for it only at the lowest. Where the path itself takes (nearly) all, the ramp may still add
    // a tenth, so that it always ends. The jerk is held both ways; its part from the path's curvature
    // and the ramp's acceleration counts at `rate` when that is given, else at the most allowed.
    Limits limits{Unbounded, Unbounded};
    for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
        const double along = n.d1[j] * direction;
        if (!(std::fabs(along) > 1e-9) || !(acc[j] > 0.0)) continue;
        // The path's own, counted in the ramp's direction; a ramp that speeds up counts it whichever way
        // it goes (the path's own corners come at it faster than it could take them back).
        const double own = direction > 0.0 ? std::fabs(n.d2[j]) : (along > 0.0 ? n.d2[j] : -n.d2[j]);
        const double room = own > 0.0 ? AccelerationShare * acc[j] - own * high * high
                                       : AccelerationShare * acc[j] - own * low * low;
        limits.acc = std::min(limits.acc, std::max(room, 0.1 * acc[j]) / std::fabs(along));
    }
    // The ramp's own acceleration meets the path's curvature in the jerk (3 d2 s s'): where the path's
    // own jerk leaves little, a ramp planned cycle by cycle (`rate` given) builds no more acceleration
    // than the rest holds, so that the jerk it needs to change it stays within the limit (the least it
    // may always keeps it going).
    const double accBefore = limits.acc;
    if (uncapped != nullptr) *uncapped = accBefore;
    for (std::size_t j = 0; j < (rate >= 0.0 ? Channels : 0); ++j) {
        if (!Counts(j)) continue;
        const double d2 = std::fabs(n.d2[j]);
        if (!(std::fabs(n.d1[j]) > 1e-9) || !(jerk[j] > 0.0) || !(d2 * high > 1e-9)) continue;
        const double left = (JerkShare - 0.2) * jerk[j] - std::fabs(n.d3[j]) * high * high * high;
        limits.acc = std::min(limits.acc, std::max(left / (3.0 * d2 * high), 0.02 * accBefore));
    }
    for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
        const double d1 = std::fabs(n.d1[j]);
        if (!(d1 > 1e-9) || !(jerk[j] > 0.0)) continue;
        const double room = JerkShare * jerk[j] - std::fabs(n.d3[j]) * high * high * high -
                            3.0 * std::fabs(n.d2[j]) * high * (rate >= 0.0 ? rate : limits.acc);
        // A braking that has built up no deceleration yet waits where the path's own jerk already
        // takes the joint's acceleration down, against its motion, as fast as it may.
        const bool pathBrakes =
            direction < 0.0 && n.d3[j] * n.d1[j] < 0.0 && rate >= 0.0 && rate < 0.05 * accBefore;
        limits.jerk = std::min(limits.jerk, std::max(room, (pathBrakes ? 0.001 : 0.1) * jerk[j]) / d1);
    }
    return limits;
}

void PathSpeedRamp::BrakeRoom(const Needs& n, double v, double a, double to, Bounds& b) const {
    // Along each joint's motion (D1 > 0) its jerk is D3 s^3 + 3 D2 s s' + D1 s''. The deceleration is
    // taken back near rest: at the speed that taking it back covers, a^2 D1 / (2 limit).
    const double covered = a * a / (2.0 * JerkShare);
    for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
        const double d1 = std::fabs(n.d1[j]);
        if (!(d1 > 1e-9) || !(jerk[j] > 0.0)) continue;
        const double sign = n.d1[j] > 0.0 ? 1.0 : -1.0;
        const double d2 = sign * n.d2[j], d3 = sign * n.d3[j];
        const double later = std::min(v, to + covered * d1 / jerk[j]);
        const double room = JerkShare * jerk[j] - std::max(0.0, d3) * later * later * later -
                            3.0 * std::max(0.0, -d2) * later * std::fabs(a);
        if (room < b.release * d1) b.release = room / d1;
    }
}

bool PathSpeedRamp::OwnMotionAhead(double pathMs, double v, double a) {
    // The stretch a braking from here covers at the limits the joints leave where it starts, and a
    // tenth more.
    const long k = static_cast<long>(std::floor(pathMs / grid));
    Needs n;
    if (!NeedsAt(k, 1, n)) return false;
    double accLimit = Unbounded, jerkLimit = Unbounded;
    for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
        const double d1 = std::fabs(n.d1[j]);
        if (!(d1 > 1e-9) || !(acc[j] > 0.0) || !(jerk[j] > 0.0)) continue;
        accLimit = std::min(accLimit, AccelerationShare * acc[j] / d1);
        jerkLimit = std::min(jerkLimit, JerkShare * jerk[j] / d1);
    }
    const double stretch = 1.1 * std::max(0.0, JerkLimitedRamp(v, a, 0.0, accLimit, jerkLimit).Distance()) * 1000.0;
    for (long g = k; g <= static_cast<long>(std::ceil((pathMs + stretch) / grid)) + 1; ++g) {
        if (!NeedsAt(g, 1, n)) return false;
        for (std::size_t j = 0; j < Channels; ++j) {
            if (!Counts(j)) continue;
            if (std::fabs(n.d2[j]) * v * v > 0.01 * acc[j] || std::fabs(n.d3[j]) * v * v * v > 0.01 * jerk[j])
                return true;
        }
    }
    return false;
}

bool PathSpeedRamp::NeedsBetween(double pathMs, Needs& out, Needs* before, Needs* after) {
    const double x = pathMs / grid;
    const long k = static_cast<long>(std::floor(x));
    Needs n0, n1;
    if (!NeedsAt(k, 1, n0) || !NeedsAt(k + 1, 1, n1)) return false;
    const double u = x - static_cast<double>(k);
    for (std::size_t j = 0; j < Channels; ++j) {
        out.d1[j] = n0.d1[j] + u * (n1.d1[j] - n0.d1[j]);
        out.d2[j] = n0.d2[j] + u * (n1.d2[j] - n0.d2[j]);
        out.d3[j] = n0.d3[j] + u * (n1.d3[j] - n0.d3[j]);
    }
    if (before != nullptr) *before = n0;
    if (after != nullptr) *after = n1;
    return true;
}

bool PathSpeedRamp::CycleBounds(double p, double v, double a, Bounds& b) {
    // A joint's acceleration is d2 s^2 + d1 s'. Over the cycle from (s, s') with the ramp's jerk j it
    // goes from its value here to that at the cycle's end, which grows with j by d2 s h^2 + d1 h.
    const double h = cycle / 1000.0;
    Needs n0, n1;
    const double end = p + std::max(0.0, v * h + a * h * h / 2.0) * 1000.0;
    if (!NeedsBetween(p, n0) || !NeedsBetween(end, n1)) return false;
    const double s1 = std::max(0.0, v + a * h);
    // The path's own jerk read at the grid points the cycle passes: a jerk that changes within the
    // cycle (where the path's own acceleration turns, or steps under a generator that plans no jerk,
    // which the reading between the grid points spreads out) may act anywhere between the least and
    // the most read.
    std::array<double, Channels> lowest, highest;
    lowest.fill(Unbounded);
    highest.fill(-Unbounded);
    for (long g = static_cast<long>(std::floor(p / grid)); g <= static_cast<long>(std::floor(end / grid)); ++g) {
        Needs n;
        if (!NeedsAt(g, 1, n)) return false;
        for (std::size_t j = 0; j < Channels; ++j) {
            lowest[j] = std::min(lowest[j], n.d3[j]);
            highest[j] = std::max(highest[j], n.d3[j]);
        }
    }
    for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
        if (!(jerk[j] > 0.0) || !(acc[j] > 0.0)) continue;
        const double now = n0.d2[j] * v * v + n0.d1[j] * a;
        const double held = n1.d2[j] * s1 * s1 + n1.d1[j] * a;
        const double per = n1.d2[j] * s1 * h * h + n1.d1[j] * h;
        if (!(std::fabs(per) > 1e-12)) continue;
        // The change of the acceleration without the ramp's jerk: read between the grid points, and
        // with the least and the most of the path's own jerk.
        const double curvature = 3.0 * n0.d2[j] * v * a * h;
        const double read = held - now;
        const double least = std::min(read, lowest[j] * v * v * v * h + curvature);
        const double most = std::max(read, highest[j] * v * v * v * h + curvature);
        auto bound = [&](double jerkLimit, double accLimit, double changeLow, double changeHigh, double& lowBound,
                         double& highBound) {
            // -limit h <= change + per j <= limit h whichever of the path's own changes holds, and the
            // acceleration at the cycle's end within its limit.
            double lo, hi, accLo, accHi;
            if (per > 0.0) {
                lo = (-jerkLimit * h - changeLow) / per;
                hi = (jerkLimit * h - changeHigh) / per;
                accLo = (-accLimit - held) / per;
                accHi = (accLimit - held) / per;
            } else {
                lo = (jerkLimit * h - changeHigh) / per;
                hi = (-jerkLimit * h - changeLow) / per;
                accLo = (accLimit - held) / per;
                accHi = (-accLimit - held) / per;
            }
            lowBound = std::max({lowBound, lo, accLo});
            highBound = std::min({highBound, hi, accHi});
        };
        bound(JerkShare * jerk[j], AccelerationShare * acc[j], least, most, b.most, b.least);
        bound(jerk[j], acc[j], least, most, b.mostHard, b.leastHard);
        bound(jerk[j], acc[j], read, read, b.mostRead, b.leastRead);
    }
    return true;
}

bool PathSpeedRamp::Keeps(const Sampler& sample, double at, double from, double fromAcc,
                          const std::vector<Step>& steps, double cycleMs) {
    sampler = &sample;
    cycle = cycleMs;
    grid = BaseGrid;
    sampleFailed = false;
    return WithinLimits(at, from, fromAcc, steps) && !sampleFailed;
}

bool PathSpeedRamp::WithinLimits(double at, double from, double fromAcc, const std::vector<Step>& steps) {
    // Each joint's acceleration at the end of each cycle from the path's needs there (read between the
    // grid points), and its change from one cycle to the next; beside them what the path alone asks at
    // that speed, which a generator that plans no jerk may already take past the limit.
    const double h = cycle / 1000.0;
    struct Joint {
        double acc = 0.0, ownAcc = 0.0, ownJerk = 0.0;
    };
    auto read = [&](double pathMs, double s, double sAcc, std::array<Joint, Channels>& out) {
        Needs n, n0, n1;
        if (!NeedsBetween(pathMs, n, &n0, &n1)) return false;
        for (std::size_t j = 0; j < Channels; ++j) {
            out[j].acc = n.d2[j] * s * s + n.d1[j] * sAcc;
            out[j].ownAcc = std::fabs(n.d2[j]) * s * s;
            out[j].ownJerk = std::fabs(n1.d2[j] - n0.d2[j]) / (grid / 1000.0) * s * s * s;
        }
        return true;
    };
    std::array<Joint, Channels> before{};
    if (!read(at, from, fromAcc, before)) return false;
    for (std::size_t k = 0; k <= steps.size(); ++k) {
        // After the last step the arm stands, or the path plays on at the speed reached.
        std::array<Joint, Channels> now{};
        if (k < steps.size() && !read(at + steps[k].end, steps[k].speed, steps[k].acc, now)) return false;
        if (k == steps.size() && !steps.empty() && steps.back().speed > Still &&
            !read(at + steps.back().end + cycle * steps.back().speed, steps.back().speed, 0.0, now))
            return false;
        // Where the plan reaches rest the joints stand: deceleration left there is taken in one cycle.
        if (k < steps.size() && !(steps[k].speed > Still)) now = std::array<Joint, Channels>{};
        for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
            const double accLimit = 1.01 * std::max(acc[j], now[j].ownAcc);
            const double jerkLimit = 1.01 * std::max({jerk[j], now[j].ownJerk, before[j].ownJerk});
            if (std::fabs(now[j].acc) > accLimit || std::fabs(now[j].acc - before[j].acc) > jerkLimit * h) {
                return false;
            }
        }
        before = now;
    }
    return true;
}

PathSpeedRamp::Limits PathSpeedRamp::LimitsOver(double from, double to, double speed) {
    const long k0 = static_cast<long>(std::floor(from / grid));
    const long k1 = static_cast<long>(std::ceil(to / grid));
    const long stride = std::max(1L, (k1 - k0 + MaxPoints - 1) / MaxPoints);
    // The least the points of the stretch leave.
    Limits least{Unbounded, Unbounded};
    for (long k = k0; k <= k1; k += stride) {
        Needs n;
        if (!NeedsAt(k, stride, n)) return {};
        const Limits here = LimitsOf(n, 0.0, speed, -1.0, -1.0);
        least.acc = std::min(least.acc, here.acc);
        least.jerk = std::min(least.jerk, here.jerk);
    }
    return least;
}

std::vector<PathSpeedRamp::Step> PathSpeedRamp::StepsOf(const JerkLimitedRamp& ramp, double to) const {
    std::vector<Step> steps;
    const double h = cycle / 1000.0;
    const double duration = ramp.Duration();
    if (!(duration > 0.0)) return steps;
    const int count = std::max(1, static_cast<int>(std::ceil(duration / h - 1e-9)));
    double last = 0.0;
    for (int k = 1; k <= count; ++k) {
        const double t = k * h;
        double v = to, a = 0.0, s = ramp.Distance();
        if (t < duration) {
            ramp.At(t, v, a, s);
        } else {
            s += to * (t - duration);
        }
        // The path is never played backwards.
        last = std::max(last, s * 1000.0);
        steps.push_back({last, std::max(0.0, v), a});
    }
    return steps;
}

std::vector<PathSpeedRamp::Step> PathSpeedRamp::Plan(const Sampler& sample, double at, double from, double fromAcc,
                                                     double to, double cycleMs) {
    sampler = &sample;
    cycle = cycleMs;
    grid = BaseGrid;
    sampleFailed = false;
    from = std::max(0.0, from);
    to = std::max(0.0, to);
    if (std::fabs(to - from) <= Still && std::fabs(fromAcc) <= Still) return {};
    if (from > Still && to < from - Still && OwnMotionAhead(at, from, fromAcc)) {
        // A slowing down where the path itself changes the joints' speed first weighs the path's own
        // jerk and acceleration by their signs, so that it slows at once also where the path still
        // speeds the joints up (the two take from each other); it is taken only where every joint keeps
        // its limits along it, else the one that counts them at their worst.
        std::vector<Step> steps = Ramp(at, from, fromAcc, to, true);
        if (!steps.empty() && WithinLimits(at, from, fromAcc, steps)) return steps;
    }
    sampleFailed = false;
    std::vector<Step> steps = Ramp(at, from, fromAcc, to, false);
    if (!(to > from + Still) || EndsBeforeOwnSlowDown(at, steps, to)) return steps;
    // A speed-up that would still be going where the path's own motion ahead takes (nearly) all the
    // joints may do: it aims at the highest speed it reaches before there, and goes on at it
    // (played slower, the path's own motion there leaves room again).
    double low = 0.0, high = to;
    std::vector<Step> best;
    const double scanned = steps.empty() ? at : at + steps.back().end;
    for (int i = 0; i < 7; ++i) {
        const double mid = 0.5 * (low + high);
        // A ramp that has run past where the slow-down starts for its speed ends after it whatever
        // it does next: it is given up there rather than planned to its end.
        std::vector<Step> lower = Ramp(at, from, fromAcc, mid, false, OwnSlowDownFrom(at, mid, scanned));
        if (sampleFailed) return steps;
        if (EndsBeforeOwnSlowDown(at, lower, mid)) {
            low = mid;
            best = std::move(lower);
        } else {
            high = mid;
        }
    }
    return best.empty() ? steps : best;
}

bool PathSpeedRamp::SpeedUpRests(const Sampler& sample, double at, double from, double fromAcc, double to,
                                 double cycleMs) {
    sampler = &sample;
    cycle = cycleMs;
    grid = BaseGrid;
    sampleFailed = false;
    from = std::max(0.0, from);
    if (!(to > from + Still) || !(fromAcc < -Still)) return false;
    // Only as far as the deceleration is taken back or the speed gone: a ramp that stands first may
    // stand for many cycles before it speeds up.
    for (const Step& step : Ramp(at, from, fromAcc, to, false, Unbounded, true)) {
        if (step.acc >= 0.0) break;
        if (!(step.speed > Still)) return true;
    }
    return false;
}

double PathSpeedRamp::OwnSlowDownFrom(double at, double to, double until) {
    // The stretch EndsBeforeOwnSlowDown reads, up to `until`: a ramp whose end lies past the point
    // returned has a busy stretch after a calm one within it.
    bool calm = false;
    for (long g = static_cast<long>(std::floor(at / grid)); static_cast<double>(g) * grid <= until + grid; ++g) {
        Needs n;
        if (!NeedsAt(g, 1, n)) return Unbounded;
        if (!BusyAt(n, to)) {
            calm = true;
        } else if (calm) {
            return static_cast<double>(g) * grid - grid;
        }
    }
    return Unbounded;
}

bool PathSpeedRamp::BusyAt(const Needs& n, double to) const {
    for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
        if (!(std::fabs(n.d1[j]) > 1e-9)) continue;
        if (std::fabs(n.d2[j]) * to * to > 0.5 * acc[j] || std::fabs(n.d3[j]) * to * to * to > 0.5 * jerk[j]) return true;
    }
    return false;
}

bool PathSpeedRamp::EndsBeforeOwnSlowDown(double at, const std::vector<Step>& steps, double to) {
    // It reaches its target (none of it spent standing where the speed was let fall to none) ...
    if (steps.empty() || std::fabs(steps.back().speed - to) > Still || steps.size() >= MaxCycles) return false;
    int standing = 0;
    for (std::size_t k = 1; k + 1 < steps.size(); ++k)
        if (!(steps[k].speed > Still) && steps[k].end <= steps[k - 1].end && ++standing > 5) return false;
    // ... before a stretch where the path's own acceleration or jerk at that speed takes more than
    // half of some joint's limit, past the one it may start in.
    const double end = at + steps.back().end;
    bool calm = false;
    for (long g = static_cast<long>(std::floor(at / grid)); static_cast<double>(g) * grid <= end + grid; ++g) {
        Needs n;
        if (!NeedsAt(g, 1, n)) return false;
        const bool busy = BusyAt(n, to);
        if (!busy) calm = true;
        if (busy && calm) return false;
    }
    return true;
}

std::vector<PathSpeedRamp::Step> PathSpeedRamp::Ramp(double at, double from, double fromAcc, double to, bool signedNeeds,
                                                     double giveUpAt, bool untilDecelerationTaken) {
    // Cycle by cycle toward the target as fast as the limits here allow: each cycle's step is the
    // first of the shortest ramp from the speed and acceleration reached, under the limits the path
    // leaves from here to a little ahead (its own acceleration and jerk taken out).
    const double h = cycle / 1000.0;
    // Far enough ahead to see a stricter limit while there is time to take the acceleration down to
    // it at the jerk limit: the longest a joint needs to take its full acceleration to none.
    double horizon = 2.0 * h;
    for (std::size_t j = 0; j < Channels; ++j)
        if (Counts(j) && acc[j] > 0.0 && jerk[j] > 0.0) horizon = std::max(horizon, acc[j] / jerk[j] + 2.0 * h);
    horizon = std::min(horizon, 1.0);
    std::vector<Step> steps;
    double v = from, a = fromAcc, travelled = 0.0;
    double covers = Unbounded;  // what the ramp planned in the cycle before still had to cover
    double jerkBefore = 0.0;    // its jerk limit
    // Where a braking is expected to have slowed down to what along the path (path ms, speed): the
    // path's own deceleration ahead counts at the speed the braking will have there, not at today's.
    constexpr int Marks = 16;
    std::array<std::pair<double, double>, Marks> expected{};
    int marks = 0;
    auto expectedSpeed = [&](double at) {
        if (marks == 0 || at <= expected[0].first) return v;
        for (int i = 1; i < marks; ++i) {
            if (at <= expected[i].first) {
                const double span = expected[i].first - expected[i - 1].first;
                const double u = span > 0.0 ? (at - expected[i - 1].first) / span : 1.0;
                return expected[i - 1].second + u * (expected[i].second - expected[i - 1].second);
            }
        }
        return to;
    };
    for (int k = 0; k < MaxCycles; ++k) {
        const double p = at + travelled;
        const double ahead = std::min(std::max(v, to) * horizon * 1000.0, 1.2 * covers) + 2.0 * cycle * std::max(v, to);
        // The least any point from here to a little ahead leaves, for a ramp in this direction.
        const double direction = to >= v ? 1.0 : -1.0;
        {
            // The ramp as the limits here would let it go on: a braking reads the path ahead at the
            // speed it will have slowed to there, a speed-up at the speed it can have reached there
            // (not at its target: the stretch ahead may hold the move's own slow-down, which the
            // target's speed would take for a floor it never meets).
            Needs n;
            if (!NeedsAt(static_cast<long>(std::floor(p / grid)), 1, n)) return {};
            Limits here{Unbounded, Unbounded};
            if (direction < 0.0) {
                here = LimitsOf(n, to, v, direction, -1.0);
            } else {
                // The fastest a speed-up may go, the path's own motion left out.
                for (std::size_t j = 0; j < Channels; ++j) {
        if (!Counts(j)) continue;
                    const double d1 = std::fabs(n.d1[j]);
                    if (!(d1 > 1e-9) || !(acc[j] > 0.0) || !(jerk[j] > 0.0)) continue;
                    here.acc = std::min(here.acc, AccelerationShare * acc[j] / d1);
                    here.jerk = std::min(here.jerk, JerkShare * jerk[j] / d1);
                }
            }
            const JerkLimitedRamp free(v, a, to, here.acc, here.jerk);
            marks = Marks;
            for (int i = 0; i < Marks; ++i) {
                double mv, ma, ms;
                free.At(free.Duration() * i / (Marks - 1), mv, ma, ms);
                // A little faster than that: the limits ahead may still hold a braking back, and a
                // speed-up may find more room ahead than here.
                const double faster = 1.05 * mv + 0.02 * std::max(v, to);
                expected[static_cast<std::size_t>(i)] = {p + std::max(0.0, ms) * 1000.0,
                                                         direction < 0.0 ? std::min(v, faster) : std::min(to, faster)};
            }
        }
        Limits limits{Unbounded, Unbounded};
        const bool weighed = signedNeeds && direction < 0.0;
        // What the joints leave a braking, their path's own needs weighed by sign: the deceleration,
        // the jerk that takes it back (as it will be when it does), and, over this cycle, the jerk
        // range from what may build it fastest to what takes it back fastest.
        double accRoom = Unbounded;
        Bounds bounds;
        for (long g = static_cast<long>(std::floor(p / grid)); g <= static_cast<long>(std::ceil((p + ahead) / grid));
             ++g) {
            Needs n;
            if (!NeedsAt(g, 1, n)) return {};
            const double reach = expectedSpeed(static_cast<double>(g) * grid);
            const double high = direction < 0.0 ? std::max(to, reach) : std::max(v, std::min(to, reach));
            double uncapped = Unbounded;
            const Limits here =
                LimitsOf(n, std::min(v, to), high, direction, std::fabs(a) + 2.0 * h * jerkBefore, &uncapped);
            limits.acc = std::min(limits.acc, here.acc);
            limits.jerk = std::min(limits.jerk, here.jerk);
            if (weighed) {
                accRoom = std::min(accRoom, uncapped);
                BrakeRoom(n, v, a, to, bounds);
            }
        }
        double rampJerk = limits.jerk;
        if (weighed) {
            if (!CycleBounds(p, v, a, bounds)) return {};
            limits.acc = accRoom;
            rampJerk = std::max(limits.jerk, bounds.release);
        }
        if (direction > 0.0 && a > 0.0 && to > v) {
            // Limits that tightened ahead of where the speed-up read them leave it more acceleration
            // than their jerk can take back before the target: it lands on the target all the same
            // rather than overshooting it, and the joints their speed.
            rampJerk = std::max(rampJerk, a * a / (2.0 * (to - v)));
        }
        const JerkLimitedRamp ramp(v, a, to, limits.acc, rampJerk);
        jerkBefore = rampJerk;
        // A ramp that starts decelerating harder than the limits here allow models an overshoot
        // (a negative distance): it covers the path ahead all the same, so the limits are read on.
        const double distance = ramp.Distance();
        covers = (distance > 0.0 ? distance * 1000.0 : Unbounded) + to * horizon * 1000.0;

        double s = 0.0;
        if (ramp.Duration() <= h) {
            // The ramp ends within this cycle: the rest of it at the target.
            s = ramp.Distance() + to * (h - ramp.Duration());
            v = to;
            a = 0.0;
        } else if (!weighed) {
            ramp.At(h, v, a, s);
        } else {
            double rv, ra, rs;
            ramp.At(h, rv, ra, rs);
            double j = (ra - a) / h;
            // Where the path's own jerk gives some back, the deceleration builds faster than the ramp
            // would, as far as it can still be taken back in time.
            if (ramp.JerkAt(0.0) < 0.0 && bounds.most < 0.0) {
                const double fastest = std::max(bounds.most, (-limits.acc - a) / h);
                if (fastest < j) {
                    const double na = a + fastest * h;
                    const double nv = v + a * h + fastest * h * h / 2.0;
                    if (nv > to && (na >= 0.0 || nv - na * na / (2.0 * rampJerk) >= to)) j = fastest;
                }
            }
            // Within what the joints allow over this cycle: the share planned with, else (where the
            // path's own jerk takes that already, or may turn within the cycle) the limits themselves,
            // else as near both as may be while within the limits with the path's own change as read
            // between the grid points. A braking never speeds the path up: at most it takes its
            // deceleration back and follows the path's own.
            double lo = bounds.most, hi = bounds.least;
            // Where the path's own jerk and the curvature take the share already, up to the limits.
            if (lo > 0.0 && bounds.mostHard <= bounds.leastHard) lo = std::min(lo, bounds.mostHard);
            if (lo > hi) {
                lo = bounds.mostHard;
                hi = bounds.leastHard;
            }
            if (lo > hi) {
                lo = hi = (lo + hi) / 2.0;
                if (bounds.mostRead <= bounds.leastRead)
                    lo = hi = std::max(std::min(lo, bounds.leastRead), bounds.mostRead);
            }
            lo = std::min(lo, std::max(0.0, -a / h));
            j = std::max(std::min(j, hi), lo);
            // Near rest, where the share planned with can no longer take the deceleration back before
            // the speed runs out (the cycles fall between the ramp's phases), it is taken back as
            // fast as that needs, up to the limits themselves.
            if (a < 0.0 && v > Still && v - a * a / (2.0 * rampJerk) < to &&
                bounds.mostHard <= bounds.leastHard)
                j = std::max(j, std::min(a * a / (2.0 * v), bounds.leastHard));
            if (std::fabs(j - (ra - a) / h) <= 1e-12 * std::max(1.0, std::fabs(j))) {
                v = rv;
                a = ra;
                s = rs;
            } else {
                s = v * h + a * h * h / 2.0 + j * h * h * h / 6.0;
                v += a * h + j * h * h / 2.0;
                a += j * h;
            }
            jerkBefore = std::max(jerkBefore, std::fabs(j));
        }
        // The path is never played backwards.
        travelled += std::max(0.0, s) * 1000.0;
        steps.push_back({travelled, std::max(0.0, v), a});
        if (v == to && a == 0.0) break;
        if (at + travelled >= giveUpAt) return {};
        if (untilDecelerationTaken && (a >= 0.0 || !(v > Still))) break;
    }
    return steps;
}

std::vector<PathSpeedRamp::Step> PathSpeedRamp::PlanStand(const Sampler& sample, double at, double from,
                                                          double fromAcc, double standAt, double cycleMs, bool now) {
    sampler = &sample;
    cycle = cycleMs;
    grid = BaseGrid;
    sampleFailed = false;
    from = std::max(0.0, from);
    const double remaining = standAt - at;  // path ms
    if (!(from > Still) || !(remaining > 0.0)) return {};
    if (standLimitsAt != standAt || from > standLimitsSpeed * 1.001) {
        // The stretch before the point that a braking from this speed covers, read once.
        double span = std::max(4.0 * cycle * from, 2.0 * grid);
        Limits limits;
        for (int i = 0; i < 4; ++i) {
            limits = LimitsOver(std::max(at, standAt - span), standAt, from);
            if (sampleFailed) return {};
            const double covered = JerkLimitedRamp(from, 0.0, 0.0, limits.acc, limits.jerk).Distance() * 1000.0;
            if (covered + grid <= span || standAt - span <= at) break;
            span = 1.3 * covered + 2.0 * grid;
        }
        standLimits = limits;
        standLimitsAt = standAt;
        standLimitsSpeed = from;
    }
    const Limits& l = standLimits;
    const double h = cycle / 1000.0;
    if (!now) {
        // One more cycle at this speed still leaves a braking within the limits: it starts later.
        const double nextSpeed = std::max(0.0, from + fromAcc * h);
        const double next = remaining - 1000.0 * (from * h + fromAcc * h * h / 2.0);
        if (next > JerkLimitedRamp(nextSpeed, fromAcc, 0.0, l.acc, l.jerk).Distance() * 1000.0) return {};
    }
    // The braking that ends exactly at the point: the limits scaled down to fit the distance left
    // (or, found late, up as far as need be, what is left then taken in the last step).
    const double distance = remaining / 1000.0;
    auto covered = [&](double k) { return JerkLimitedRamp(from, fromAcc, 0.0, k * l.acc, k * l.jerk).Distance(); };
    double low = 1e-3, high = 1.0;
    while (covered(high) > distance && high < 16.0) high *= 2.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (low + high);
        if (covered(mid) > distance) {
            low = mid;
        } else {
            high = mid;
        }
    }
    std::vector<Step> steps = StepsOf(JerkLimitedRamp(from, fromAcc, 0.0, high * l.acc, high * l.jerk), 0.0);
    if (steps.empty()) steps.push_back({remaining, 0.0, 0.0});
    for (Step& s : steps) s.end = std::min(s.end, remaining);
    steps.back() = {remaining, 0.0, 0.0};
    return steps;
}
