#include "korvella-cansim/SimMotionJudge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace CanSim {

namespace {

// A gap of set-points longer than this is a pause of the exchange (a command
// sequence), not a motion: the step over it is judged as one cycle's.
constexpr int64_t kLongestGap = 1000;

}  // namespace

uint64_t SimMotionJudge::Summary::Counted() const {
    uint64_t n = 0;
    for (const Worst& w : kinds) n += w.count;
    return n;
}

SimMotionJudge::SimMotionJudge(double cycleSeconds, double windowSeconds, double toleranceCounts)
    : m_Cycle(cycleSeconds > 0.0 ? cycleSeconds : 0.01),
      m_Window(std::max(1, static_cast<int>(std::lround(windowSeconds / (cycleSeconds > 0.0 ? cycleSeconds : 0.01))))),
      m_Tolerance(toleranceCounts) {}

int SimMotionJudge::AddJoint(const Limits& limits) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Track t;
    t.limits = limits;
    if (t.limits.gearScale == 0.0 || !std::isfinite(t.limits.gearScale)) t.limits.gearScale = 1.0;
    t.ring.assign(static_cast<size_t>(3 * m_Window + 1), 0.0);
    t.rangeMin = t.limits.min;
    t.rangeMax = t.limits.max;
    m_Tracks.push_back(t);
    return static_cast<int>(m_Tracks.size()) - 1;
}

void SimMotionJudge::SetLimits(int joint, const Limits& limits) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (joint < 0 || joint >= static_cast<int>(m_Tracks.size())) return;
    Track& t = m_Tracks[static_cast<size_t>(joint)];
    Limits& l = t.limits;
    const std::string name = l.name;
    const double gear = l.gearScale, zero = l.gearZero;
    const bool moving = t.armed && t.started && l.range && limits.range && !Standing(t);
    l = limits;
    l.name = name;
    // The positions in the track stay in the units they were taken in.
    l.gearScale = gear;
    l.gearZero = zero;
    // A wider range holds at once; a narrower one once the joint stands.
    t.rangeMin = moving ? std::min(t.rangeMin, l.min) : l.min;
    t.rangeMax = moving ? std::max(t.rangeMax, l.max) : l.max;
}

bool SimMotionJudge::Standing(const Track& t) const {
    const double tolerance = m_Tolerance / std::fabs(t.limits.gearScale);
    for (size_t k = 1; k <= static_cast<size_t>(m_Window); ++k)
        if (std::fabs(At(t, k) - At(t, 0)) > tolerance) return false;
    return true;
}

int SimMotionJudge::JointCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<int>(m_Tracks.size());
}

double SimMotionJudge::At(const Track& t, size_t back) const {
    const size_t n = t.ring.size();
    return t.ring[(t.head + n - back % n) % n];
}

void SimMotionJudge::Push(Track& t, double position) {
    t.head = (t.head + 1) % t.ring.size();
    t.ring[t.head] = position;
    ++t.samples;
}

void SimMotionJudge::Start(int joint, double restRaw) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (joint < 0 || joint >= static_cast<int>(m_Tracks.size())) return;
    Track& t = m_Tracks[static_cast<size_t>(joint)];
    t.armed = true;
    t.started = false;
    t.rest = (restRaw - t.limits.gearZero) / t.limits.gearScale;
    t.turnedRaw = restRaw;
    t.lastTurn = 0.0;
    t.lastTurnSteps = 1;
    t.rangeMin = t.limits.min;
    t.rangeMax = t.limits.max;
}

void SimMotionJudge::Stop(int joint) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (joint < 0 || joint >= static_cast<int>(m_Tracks.size())) return;
    m_Tracks[static_cast<size_t>(joint)].armed = false;
}

void SimMotionJudge::Cut(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    bool any = false;
    for (Track& t : m_Tracks) {
        any = any || t.armed;
        t.armed = false;
    }
    // A cut of a standing, disabled cell stops nothing.
    if (!any) return;
    if (m_Summary.cuts++ == 0) m_Summary.firstCut = reason;
}

void SimMotionJudge::SetPoint(int joint, int64_t cycle, double raw, const timespec& time) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (joint < 0 || joint >= static_cast<int>(m_Tracks.size()) || !std::isfinite(raw)) return;
    Track& t = m_Tracks[static_cast<size_t>(joint)];
    if (!t.armed) return;
    t.byVelocity = false;
    t.turnedRaw = raw;
    Take(t, cycle, raw, time);
}

void SimMotionJudge::VelocitySetPoint(int joint, int64_t cycle, double rawPerSecond, const timespec& time) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (joint < 0 || joint >= static_cast<int>(m_Tracks.size()) || !std::isfinite(rawPerSecond)) return;
    Track& t = m_Tracks[static_cast<size_t>(joint)];
    if (!t.armed) return;
    t.byVelocity = true;
    // The velocity holds from this cycle to the next: the position it turns to at the next.
    int64_t steps = t.started ? cycle - t.lastCycle : 1;
    if (steps > kLongestGap) steps = 1;
    // A second set-point in the same cycle replaces the first.
    if (steps <= 0) t.turnedRaw -= t.lastTurn;
    t.lastTurn = rawPerSecond * m_Cycle * static_cast<double>(steps <= 0 ? t.lastTurnSteps : steps);
    if (steps > 0) t.lastTurnSteps = steps;
    t.turnedRaw += t.lastTurn;
    Take(t, cycle, t.turnedRaw, time);
}

void SimMotionJudge::Take(Track& t, int64_t cycle, double raw, const timespec& time) {
    const double position = (raw - t.limits.gearZero) / t.limits.gearScale;
    const double seconds = static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    if (!t.started) {
        // Standing where the start found it, one cycle before this set-point.
        std::fill(t.ring.begin(), t.ring.end(), t.rest);
        t.samples = t.ring.size();
        t.lastCycle = cycle - 1;
        t.started = true;
    }
    int64_t steps = cycle - t.lastCycle;
    if (steps <= 0) {
        // A second set-point in the same cycle replaces the first.
        t.ring[t.head] = position;
        return;
    }
    if (steps > kLongestGap) steps = 1;
    const double from = At(t, 0);
    for (int64_t k = 1; k < steps; ++k) {
        Push(t, from + (position - from) * static_cast<double>(k) / static_cast<double>(steps));
        Judge(t, seconds);
    }
    Push(t, position);
    Judge(t, seconds);
    t.lastCycle = cycle;
    ++m_Summary.setPoints;
}

void SimMotionJudge::Judge(Track& t, double time) {
    const Limits& l = t.limits;
    // A velocity set-point is rounded to a count per second, not a position to a count.
    const double tolerance =
        m_Tolerance * (t.byVelocity ? m_Cycle * m_Window : 1.0) / std::fabs(l.gearScale);  // joint units
    const double p0 = At(t, 0), p1 = At(t, 1), p2 = At(t, 2);
    const double T = m_Cycle;
    if (l.velocity > 0.0) {
        const double step = std::fabs(p0 - p1);
        if (step > l.velocity * T + tolerance) Note(Velocity, t, time, step / T, l.velocity);
    }
    if (l.acceleration > 0.0) {
        const double change = std::fabs(p0 - 2.0 * p1 + p2);
        if (change > l.acceleration * T * T + 2.0 * tolerance)
            Note(Acceleration, t, time, change / (T * T), l.acceleration);
    }
    const size_t w = static_cast<size_t>(m_Window);
    if (l.jerk > 0.0 && t.samples > 3 * w) {
        // The change of the window's acceleration over the window.
        const double span = static_cast<double>(m_Window) * T;
        const double q[4] = {p0, At(t, w), At(t, 2 * w), At(t, 3 * w)};
        const double change = std::fabs(q[0] - 3.0 * q[1] + 3.0 * q[2] - q[3]);
        // Set-points are truncated toward zero, so the count 0 stands for a count either side of it:
        // a window through it carries up to half as much rounding again.
        const double zero = -l.gearZero / l.gearScale;
        const double count = 1.0 / std::fabs(l.gearScale);
        const double lowest = std::min(std::min(q[0], q[1]), std::min(q[2], q[3]));
        const double highest = std::max(std::max(q[0], q[1]), std::max(q[2], q[3]));
        const bool throughZero = lowest < zero + count && highest > zero - count;
        if (change > l.jerk * span * span * span + (throughZero ? 3.0 : 2.0) * tolerance)
            Note(Jerk, t, time, change / (span * span * span), l.jerk);
    }
    if (l.range && !t.byVelocity) {
        if ((t.rangeMin != l.min || t.rangeMax != l.max) && Standing(t)) {
            t.rangeMin = l.min;
            t.rangeMax = l.max;
        }
        // Out of the limits, or further out than before: standing outside a limit a client narrowed
        // under the arm, or coming back in, is no motion beyond it.
        const double min = t.rangeMin, max = t.rangeMax;
        const bool outward = std::fabs(p0 - p1) > tolerance;
        if (p0 < min - tolerance && (p1 >= min - tolerance || (outward && p0 < p1))) Note(Range, t, time, p0, min);
        if (p0 > max + tolerance && (p1 <= max + tolerance || (outward && p0 > p1))) Note(Range, t, time, p0, max);
    }
}

void SimMotionJudge::Note(Kind kind, const Track& t, double time, double value, double limit) {
    Worst& w = m_Summary.kinds[kind];
    const double excess = std::fabs(value - limit);
    if (w.count++ == 0 || excess > w.excess) {
        w.joint = t.limits.name;
        w.time = time;
        w.value = value;
        w.limit = limit;
        w.excess = excess;
    }
}

SimMotionJudge::Summary SimMotionJudge::Get() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Summary;
}

const char* SimMotionJudge::KindName(Kind kind) {
    switch (kind) {
        case Velocity: return "velocity";
        case Acceleration: return "acceleration";
        case Jerk: return "jerk";
        case Range: return "range";
        default: return "?";
    }
}

std::string SimMotionJudge::Describe(const Worst& worst) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%s at %.6f s: %.3f against %.3f", worst.joint.c_str(), worst.time, worst.value,
                  worst.limit);
    return buf;
}

std::string SimMotionJudge::Report() const {
    const Summary s = Get();
    std::string out = "setpoints " + std::to_string(s.setPoints);
    for (int k = 0; k < KindCount; ++k) {
        const Worst& w = s.kinds[k];
        out += std::string(" ") + KindName(static_cast<Kind>(k)) + " " + std::to_string(w.count);
        if (w.count > 0) out += " [" + Describe(w) + "]";
    }
    out += " cuts " + std::to_string(s.cuts);
    if (s.cuts > 0) out += " [" + s.firstCut + "]";
    return out;
}

}  // namespace CanSim
