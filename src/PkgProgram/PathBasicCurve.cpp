/*
 * Plans a one-dimensional speed profile over Length as an acceleration phase, a constant phase and
 * a deceleration phase, then gives the distance reached at a time in milliseconds. Callers set
 * Length, Vel, VelStart, VelEnd, Acc and AccInc, then call PrepareAcceleration before GetValue or
 * GetDurationInMs. Ends at rest or at Vel use phases limited by length. Any other end speeds go to
 * PrepareAnySpeeds, which bisects a peak speed using the closed-form ChangeLength. AdaptToDuration
 * only sets a time scale that stretches later GetValue calls.
 */
#include "PkgProgram/PathBasicCurve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <stdexcept>

#include "common/LogSingleton.h"

namespace Programs {

PathBasicCurve::PathBasicCurve() { decelerationPhase.decelerate = true; }

// startSpeed and endSpeed mirror the requested ends even on the early return below. The phases are
// not touched there and keep their last plan.
void PathBasicCurve::PrepareAcceleration() {
    LogSingleton* log = LogSingleton::instance();
    if (debug) {
        log->add("");
        log->add("PathBasicCurve - PrepareAcceleration");
        log->addFormat("Length %.2f", Length);
        log->addFormat("Vel  %.2f VelStart %.2f VelEnd %.2f", Vel, VelStart, VelEnd);
        log->addFormat("Acc  %.2f AccInc %.2f", Acc, AccInc);
        log->add("");
    }
    accelerationBase = 0.0f;
    decelerationBase = 0.0f;
    startSpeed = VelStart;
    endSpeed = VelEnd;
    if (std::fabs(static_cast<double>(Length)) < 0.01) {
        if (debug) log->add("PathBasicCurve::PrepareAcceleration - Element with length < 0.01 units");
        return;
    }
    // A moving profile needs a velocity and a finite distance ahead of it, or its times become NaN.
    if (!(Vel > 0.0f) || !std::isfinite(Vel) || !(Length > 0.0f) || !std::isfinite(Length))
        throw std::invalid_argument("PathBasicCurve: velocity must be above 0 and the length finite");

    // Phases are planned on copies: a failure leaves the curve as it was.
    auto plan = [this](PathBasicCurveAcc phase, float velocity, float maxLength, bool decelerate) {
        phase.velSetPoint = velocity;
        phase.acc = Acc;
        phase.accInc = AccInc;
        phase.maxLength = maxLength;
        phase.decelerate = decelerate;
        phase.PrepareAcceleration();
        return phase;
    };
    // Both ends are at rest, so each ramp may use half the length. Deceleration starts from the
    // speed the acceleration actually reached, and the cruise gets the remainder. For example,
    // ramps of 30 and 30 in a length of 100 leave a cruise of 40.
    if (VelStart == 0.0f && VelEnd == 0.0f) {
        const PathBasicCurveAcc acc = plan(accelerationPhase, Vel, Length / 2.0f, false);
        const PathBasicCurveAcc dec = plan(decelerationPhase, acc.velocityReached, Length / 2.0f, true);
        accelerationPhase = acc;
        decelerationPhase = dec;
        velocityReached = acc.velocityReached;
        constantPhase.velocity = velocityReached;
        constantPhase.length = Length - acc.lengthReached - dec.lengthReached;
        constantPhase.PrepareAcceleration();
    } else if (VelStart == 0.0f && VelEnd == Vel) {
        accelerationPhase = plan(accelerationPhase, Vel, Length, false);
        velocityReached = accelerationPhase.velocityReached;
        constantPhase.velocity = velocityReached;
        constantPhase.length = Length - accelerationPhase.lengthReached;
        constantPhase.PrepareAcceleration();
    } else if (VelStart == Vel && VelEnd == 0.0f) {
        decelerationPhase = plan(decelerationPhase, Vel, Length, true);
        velocityReached = decelerationPhase.velocityReached;
        constantPhase.velocity = velocityReached;
        constantPhase.length = Length - decelerationPhase.lengthReached;
        constantPhase.PrepareAcceleration();
    } else if (VelStart == Vel && VelEnd == Vel) {
        constantPhase.velocity = Vel;
        constantPhase.length = Length;
        constantPhase.PrepareAcceleration();
        velocityReached = Vel;
    } else if (VelStart >= 0.0f && VelStart <= Vel && VelEnd >= 0.0f && VelEnd <= Vel) {
        PrepareAnySpeeds();
        return;
    } else {
        log->add("PathBasicCurve::PrepareAcceleration: Not planned element sequence!");
        throw std::runtime_error("PathBasicCurve: not planned motion type!");
    }
    accelerationBase = 0.0f;
    decelerationBase = 0.0f;
    // A nonzero end is reported as the speed actually reached, which may be below Vel when the
    // length was too short.
    startSpeed = VelStart == 0.0f ? 0.0f : velocityReached;
    endSpeed = VelEnd == 0.0f ? 0.0f : velocityReached;
}

// Distance covered while speed changes between from and to, with acceleration limited to acc and
// its rate to jerk. For example, 0 to 100 with acc 50 and jerk 100: dv·j = 10000 ≥ 2500, so time =
// 2 + 0.5 = 2.5 and length = 50 · 2.5 = 125. It returns 0 when there is no change or when a limit
// is not positive.
float PathBasicCurve::ChangeLength(float from, float to, float acc, float jerk) {
    const double dv = std::fabs(static_cast<double>(to) - from);
    if (!(dv > 0.0) || !(acc > 0.0f) || !(jerk > 0.0f)) return 0.0f;
    const double a = acc;
    const double j = jerk;
    // Jerk up and down only where the acceleration is not reached, else with a constant part.
    const double time = dv * j >= a * a ? dv / a + a / j : 2.0 * std::sqrt(dv / j);
    // The change is point-symmetric in time: its mean speed is the mean of its ends.
    return static_cast<float>(0.5 * (static_cast<double>(from) + to) * time);
}

// Highest speed up to cap that can be reached from `from` within length. Forty bisection steps
// narrow the range, and returning the low bound keeps the change inside length. If cap is not
// above `from`, cap itself is returned.
float PathBasicCurve::ReachableSpeed(float from, float length, float acc, float jerk, float cap) {
    if (!(cap > from)) return cap;
    if (!(length > 0.0f)) return from;
    if (!(ChangeLength(from, cap, acc, jerk) > length)) return cap;
    float low = from;
    float high = cap;
    for (int i = 0; i < 40; ++i) {
        const float mid = 0.5f * (low + high);
        if (ChangeLength(from, mid, acc, jerk) > length) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return low;
}

void PathBasicCurve::PrepareAnySpeeds() {
    // Phases planned from rest to the change of speed, with no length limit of their own: the peak
    // is chosen so the two changes and the cruise between fill the length.
    auto change = [this](bool decelerate, float dv) {
        PathBasicCurveAcc phase;
        phase.debug = debug;
        phase.decelerate = decelerate;
        if (!(dv > 0.0f)) return phase;
        phase.velSetPoint = dv;
        phase.acc = Acc;
        phase.accInc = AccInc;
        phase.maxLength = std::numeric_limits<float>::max();
        phase.PrepareAcceleration();
        return phase;
    };
    float from = VelStart;
    float to = VelEnd;
    // Where the length does not allow the change between the ends, the higher end is lowered.
    if (ChangeLength(from, to, Acc, AccInc) > Length) {
        // ChangeLength is symmetric in its ends, so lowering the start finds the highest speed
        // from which braking to `to` still fits. startSpeed then differs from VelStart.
        if (from > to) {
            from = ReachableSpeed(to, Length, Acc, AccInc, from);
        } else {
            to = ReachableSpeed(from, Length, Acc, AccInc, to);
        }
    }
    // The peak never drops below the higher end, so both ramps have a non-negative change.
    const float floor = std::max(from, to);
    auto fill = [&](float peak) {
        return ChangeLength(from, peak, Acc, AccInc) + ChangeLength(peak, to, Acc, AccInc);
    };
    // Vel is kept when both changes fit. Otherwise the peak is bisected between floor and Vel
    // until the two changes fill the length.
    float peak = Vel;
    if (fill(Vel) > Length) {
        float low = floor;
        float high = Vel;
        for (int i = 0; i < 40; ++i) {
            const float mid = 0.5f * (low + high);
            if (fill(mid) > Length) {
                high = mid;
            } else {
                low = mid;
            }
        }
        peak = low;
    }
    // Each phase is planned as a change from rest. The base speeds are added back below as base
    // speed times the phase duration, with milliseconds converted to seconds.
    const PathBasicCurveAcc up = change(false, peak - from);
    const PathBasicCurveAcc down = change(true, peak - to);
    accelerationPhase = up;
    decelerationPhase = down;
    accelerationBase = from;
    decelerationBase = to;
    startSpeed = from;
    endSpeed = to;
    velocityReached = peak;
    const float upLength = up.lengthReached + from * up.GetDurationInMs() / 1000.0f;
    const float downLength = down.lengthReached + to * down.GetDurationInMs() / 1000.0f;
    constantPhase.velocity = peak;
    // Clamped at 0, so bisection rounding cannot give a negative cruise.
    constantPhase.length = std::max(0.0f, Length - upLength - downLength);
    if (peak > 0.0f) {
        constantPhase.PrepareAcceleration();
    } else {
        constantPhase.duration = 0.0f;
    }
}

// Unscaled total. AdaptToDuration's scale is applied only inside GetValue.
float PathBasicCurve::GetDurationInMs() const {
    return accelerationPhase.GetDurationInMs() + constantPhase.GetDurationInMs() + decelerationPhase.GetDurationInMs();
}

float PathBasicCurve::GetValue(float t) const {
    // After AdaptToDuration, scale ≤ 1, so time runs slower through the profile.
    const float ts = t * scale;
    const float dA = accelerationPhase.GetDurationInMs();
    const float dC = constantPhase.GetDurationInMs();
    const float dD = decelerationPhase.GetDurationInMs();
    // The phases carried on their base speeds (0 for a profile from or to rest or cruise).
    const float lengthA = accelerationPhase.lengthReached + accelerationBase * dA / 1000.0f;
    float s;
    // Past the end the result stays at Length, and before 0 it is 0.
    if (ts >= dA + dC + dD) {
        s = Length;
    } else if (ts >= dA + dC) {
        const float tD = ts - dA - dC;
        s = lengthA + constantPhase.length + decelerationPhase.GetValue(tD) + decelerationBase * tD / 1000.0f;
    } else if (ts >= dA) {
        s = lengthA + constantPhase.GetValue(ts - dA);
    } else if (ts >= 0.0f) {
        s = accelerationPhase.GetValue(ts) + accelerationBase * ts / 1000.0f;
    } else {
        s = 0.0f;
    }
    if (debug) LogSingleton::instance()->addFormat("Curve: t=%.2f, pos=%.2f", ts, s);
    return s;
}

// With a current duration of 800 ms and d = 1000, scale = 0.8, so GetValue(1000) evaluates the
// profile at 800 ms. A shorter d throws, and a zero-length profile keeps scale 1.
void PathBasicCurve::AdaptToDuration(float d) {
    const float cur = GetDurationInMs();
    if (d < cur) {
        LogSingleton::instance()->add(
            "JointElementSingle: Duration to adapt to is smaller then current duration! Cannot accelerate motion!");
        throw std::invalid_argument("JointElementSingle: Illegal acceleration requested!");
    }
    scale = cur == 0.0f ? 1.0f : cur / d;
    if (debug) LogSingleton::instance()->addFormat("Scale set to %.2f, new duration is %.2f ms", scale, d);
}

// Passes the flag on to all three phases so their own logging follows the curve.
void PathBasicCurve::SetDebugFlag(bool flag) {
    debug = flag;
    accelerationPhase.debug = flag;
    constantPhase.debug = flag;
    decelerationPhase.debug = flag;
}

std::string PathBasicCurve::ToString() const {
    // snprintf truncates to the 160-byte buffer. The speed shown is scaled, but the duration shown
    // is not.
    char text[160];
    std::snprintf(text, sizeof(text), "PathBasicCurve from 0 to %.2f with %.2f units/s in %.2f ms",
                  static_cast<double>(Length), static_cast<double>(velocityReached * scale),
                  static_cast<double>(GetDurationInMs()));
    return text;
}

}  // namespace Programs
