#include "PkgProgram/PathElementCircular.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "PkgProgram/PathElementSupport.h"
#include "common/LogSingleton.h"

namespace Programs {

namespace {

ElementSupport::Motion MotionOf(PathElementCircular& e) {
    return {e.profiles, e.lengths, e.durations, e.rotationAxis, e.rotationAngle, e.externalStart, e.externalEnd,
            e.externalSign};
}

}  // namespace

PathElementCircular::PathElementCircular(int commandIndex, int successorIndex,
                                         std::shared_ptr<const CircleParameters> circleParameters)
    : PathElementMainBase(commandIndex, successorIndex), circle(std::move(circleParameters)) {}

void PathElementCircular::Init(const DataTypes::RobotState& target, float velocity, float startVelocity,
                               float endVelocity, float accelerationFactor, float /*unused1*/, float /*unused2*/) {
    ElementSupport::InitMain(*this, target, endState, externalEnd, profiles, velocity, startVelocity, endVelocity,
                             accelerationFactor);
}

void PathElementCircular::PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                                          DataTypes::RobotState& end) {
    if (!circle) throw std::invalid_argument("PathElementCircular: no circle");
    LogSingleton* log = LogSingleton::instance();
    const ElementSupport::Motion m = MotionOf(*this);
    startState = start;
    lengths[0] = static_cast<float>(circle->radius * std::fabs(circle->angle));
    durations[0] = ElementSupport::NominalDuration(lengths[0], profiles[0].Vel);
    ElementSupport::MeasureOrientationAndExternal(start, endState, m);
    leadingProfile = ElementSupport::Leading(durations);
    ElementSupport::FitLeadingToExternalAxes(m, leadingProfile);
    if (debug) log->addFormat("Circlie: longest is %d with %lf ms", leadingProfile, durations[leadingProfile]);

    float fStart = 0.0f;
    float fEnd = 0.0f;
    ElementSupport::LimitCuts(lengths[0], distStart, distEnd, fStart, fEnd, debug);
    startAngle = static_cast<double>(fStart) * circle->angle;
    endAngle = (1.0 - static_cast<double>(fEnd)) * circle->angle;
    const DataTypes::Vector3 pStart = circle->CalculatePosition(startAngle);
    // The uncut end is the target itself: the arc lands on it exactly.
    const DataTypes::Vector3 pEnd = fEnd > 0.0f ? circle->CalculatePosition(endAngle) : endState.pose.GetTranslation();
    lengths[0] = lengths[0] - distStart - distEnd;
    startDirection = circle->CalculateDirection(startAngle);
    endDirection = circle->CalculateDirection(endAngle);
    end = endState;
    ElementSupport::CutOrientationAndExternal(start, end, pStart, pEnd, fStart, fEnd, m);
    startState = start;
    endState = end;
    if (debug)
        log->addFormat("PathElementCircular Smoothing: before %lf A=%lf, after %lf A=%lf", distStart, start.A,
                       distEnd, end.A);
}

namespace {

// The tool's largest speed, acceleration (over a cycle) and jerk (over 50 ms), as the drives' monitoring
// judges them, along an arc of the radius played by the profile; the profile prepared. Where the arc
// starts or ends at speed, the tool runs on at it before and after.
struct ToolPeaks {
    double velocity = 0.0, acceleration = 0.0, jerk = 0.0;
};
ToolPeaks ToolOnTheArc(const PathBasicCurve& profile, double radius) {
    constexpr int Cycle = 10, Window = 50;  // ms
    const double duration = profile.GetDurationInMs();
    auto at = [&](int ms) {
        const double t = ms;
        double s;
        if (t < 0.0) {
            s = profile.VelStart * t / 1000.0;
        } else if (t > duration) {
            s = profile.Length + profile.VelEnd * (t - duration) / 1000.0;
        } else {
            s = profile.GetValue(static_cast<float>(t));
        }
        return std::array<double, 2>{radius * std::cos(s / radius), radius * std::sin(s / radius)};
    };
    ToolPeaks peaks;
    std::vector<std::array<double, 2>> p;
    const int last = static_cast<int>(std::ceil(duration)) + 3 * Window;
    for (int ms = -3 * Window; ms <= last; ++ms) p.push_back(at(ms));
    const double c = Cycle / 1000.0, w = Window / 1000.0;
    for (std::size_t k = 3 * Window; k < p.size(); ++k) {
        double v = 0.0, a = 0.0, j = 0.0;
        for (std::size_t i = 0; i < 2; ++i) {
            const double dv = p[k][i] - p[k - Cycle][i];
            const double da = p[k][i] - 2.0 * p[k - Cycle][i] + p[k - 2 * Cycle][i];
            const double dj = p[k][i] - 3.0 * p[k - Window][i] + 3.0 * p[k - 2 * Window][i] - p[k - 3 * Window][i];
            v += dv * dv;
            a += da * da;
            j += dj * dj;
        }
        peaks.velocity = std::max(peaks.velocity, std::sqrt(v) / c);
        peaks.acceleration = std::max(peaks.acceleration, std::sqrt(a) / (c * c));
        peaks.jerk = std::max(peaks.jerk, std::sqrt(j) / (w * w * w));
    }
    return peaks;
}

}  // namespace

void PathElementCircular::KeepToolLimitsOnTheArc() {
    // The profile limits the speed along the arc; its bend adds the speed squared over the radius to
    // the tool's acceleration, and to its jerk three times speed by acceleration over the radius and
    // the speed cubed over the radius squared. Where that passes the tool's limits the profile is
    // lowered until the arc keeps them, as the drives judge them.
    PathBasicCurve& profile = profiles[0];
    const double radius = circle ? circle->radius : 0.0;
    if (leadingProfile != 0 || !(radius > 0.0) || !(profile.Length > 0.0f) || !(profile.Acc > 0.0f) ||
        !(profile.AccInc > 0.0f) || !(profile.Vel > 0.0f))
        return;
    const double acc = profile.Acc, jerk = profile.AccInc;
    // Where the arc starts or ends at speed it keeps that speed: its bend there must be within.
    const bool atRest = profile.VelStart == 0.0f && profile.VelEnd == 0.0f;
    const double held = std::max(profile.VelStart, profile.VelEnd);
    if (held * held / radius >= 0.8 * acc || held * held * held / (radius * radius) >= 0.8 * jerk) return;
    // Lowered at most so far: a profile slower still would not plan in reasonable time.
    const float lowestAcc = static_cast<float>(acc / 16.0), lowestJerk = static_cast<float>(jerk / 64.0);
    PathBasicCurve trial = profile;
    for (int attempt = 0; attempt < 12; ++attempt) {
        trial.PrepareAcceleration();
        const ToolPeaks peaks = ToolOnTheArc(trial, radius);
        const double ra = peaks.acceleration / acc, rj = peaks.jerk / jerk;
        if (ra <= 1.0 && rj <= 1.0) break;
        constexpr double Margin = 1.002;
        // At cruise the bend alone: its speed must fall where it takes most of a limit.
        const double v = trial.Vel;
        const double cruise = std::max(v * v / radius / acc, v * v * v / (radius * radius) / jerk);
        if (attempt < 6 && !(cruise > 0.8 && atRest)) {
            if (ra > 1.0) trial.Acc = static_cast<float>(trial.Acc / (ra * Margin));
            if (rj > 1.0) trial.AccInc = static_cast<float>(trial.AccInc / (rj * Margin));
        } else if (atRest) {
            // The whole move slowed in time: speed, acceleration and jerk by the first, second and third
            // power of the factor, the bend's share as well.
            const double f = std::max(std::sqrt(ra), std::cbrt(rj)) * Margin;
            trial.Vel = static_cast<float>(trial.Vel / f);
            trial.Acc = static_cast<float>(trial.Acc / (f * f));
            trial.AccInc = static_cast<float>(trial.AccInc / (f * f * f));
        } else {
            break;
        }
        trial.Acc = std::max(trial.Acc, lowestAcc);
        trial.AccInc = std::max(trial.AccInc, lowestJerk);
    }
    profile.Vel = trial.Vel;
    profile.Acc = trial.Acc;
    profile.AccInc = trial.AccInc;
}

void PathElementCircular::PrepareAcceleration() {
    KeepToolLimitsOnTheArc();
    ElementSupport::PrepareWithLog(MotionOf(*this), debug, "PathElementCircular", startState, endState);
}

PathElement::GetPositionResult PathElementCircular::GetPosition(float t, DataTypes::RobotState& out) const {
    if (!IsTimeInRange(t)) {
        ElementSupport::WriteEnd(endState, out);
        return OutOfRange;
    }
    const float f = ElementSupport::Progress(profiles[leadingProfile], lengths[leadingProfile], t, true);
    double a = startAngle + static_cast<double>(f) * (endAngle - startAngle);
    a = circle->angle > 0.0 ? std::min(a, endAngle) : std::max(a, endAngle);
    ElementSupport::SampleOrientationAndExternal(startState, rotationAxis, rotationAngle, externalStart, externalSign,
                                                 profiles, f, circle->CalculatePosition(a), out);
    return InRange;
}

float PathElementCircular::GetVel() const { return ElementSupport::PathVelocity(profiles, durations, leadingProfile); }

float PathElementCircular::GetDuration() const { return profiles[leadingProfile].GetDurationInMs(); }

bool PathElementCircular::IsTimeInRange(float t) const { return t >= 0.0f && t < durations[leadingProfile]; }

std::string PathElementCircular::ToString() const {
    return "PathElementCircular from " + startState.pose.GetTranslation().ToString() + " to " +
           endState.pose.GetTranslation().ToString();
}

}  // namespace Programs
