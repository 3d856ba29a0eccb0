/*
 * Shared helpers for main path elements that run a translation, an orientation turn and three
 * external axes on five speed profiles. A caller passes a Motion that refers to its own arrays and
 * fields, so measuring, cutting and planning write back into the element. The line element calls
 * InitMain first, then MeasureOrientationAndExternal, Leading, FitLeadingToExternalAxes, LimitCuts
 * and CutOrientationAndExternal, and PrepareWithLog last. Progress, SampleOrientationAndExternal,
 * WriteEnd and PathVelocity read those results while sampling.
 */
#include "PkgProgram/PathElementSupport.h"

#include <algorithm>
#include <cmath>

#include "common/LogSingleton.h"

namespace Programs {
namespace ElementSupport {

namespace {

// Turns pose in place about axis; leaving it unchanged for tiny angles keeps a degenerate axis out
// of RotateAxisAngle.
void Turn(DataTypes::Matrix44& pose, const DataTypes::Vector3& axis, float angle) {
    // A turn too small to give a unit axis is no turn.
    if (std::fabs(angle) < 0.0001f || std::fabs(axis.MagnitudeQ() - 1.0f) > 0.0001f) return;
    pose.RotateAxisAngle(axis, angle);
}

}  // namespace

// Keeps only the rotation block so that products of poses measure the turn alone.
DataTypes::Matrix44 Rotation(const DataTypes::Matrix44& pose) {
    DataTypes::Matrix44 r = pose;
    r.SetTranslation(0.0f, 0.0f, 0.0f);
    return r;
}

void InitMain(const PathElement& element, const DataTypes::RobotState& target, DataTypes::RobotState& endState,
              float* externalEnd, PathBasicCurve* profiles, float velocity, float startVelocity, float endVelocity,
              float accelerationFactor) {
    endState = target;
    // The external axes are joints 6 to 8 of the target.
    for (int i = 0; i < 3; ++i) externalEnd[i] = target.jointSetPoint[6 + i];
    InitProfiles(element, profiles, velocity, startVelocity, endVelocity, accelerationFactor);
}

void LimitCuts(float length, float& distStart, float& distEnd, float& fStart, float& fEnd, bool debug) {
    LogSingleton* log = LogSingleton::instance();
    // Each cut is capped on its own at a third of the length, so at least a third always remains
    // between them.
    if (length / 3.0f < distStart) {
        if (debug) log->addFormat("Limiting SplineCut distStart from %f to %f", distStart, length / 3.0f);
        distStart = length / 3.0f;
    }
    if (length / 3.0f < distEnd) {
        if (debug) log->addFormat("Limiting SplineCut distEnd from %f to %f", distEnd, length / 3.0f);
        distEnd = length / 3.0f;
    }
    fStart = 0.0f;
    fEnd = 0.0f;
    // The shares stay zero for a length of 0.001 or less, which avoids dividing by a near-zero
    // length.
    if (length > 0.001f) {
        fStart = distStart / length;
        fEnd = distEnd / length;
    }
}

void PrepareWithLog(const Motion& m, bool debug, const char* name, const DataTypes::RobotState& start,
                    const DataTypes::RobotState& end) {
    for (int k = 0; k < 5; ++k) {
        // After planning, durations hold the planned times rather than the nominal ones.
        m.profiles[k].PrepareAcceleration();
        m.durations[k] = m.profiles[k].GetDurationInMs();
    }
    // Without debug nothing is logged, but the planning above has still been done.
    if (!debug) return;
    LogSingleton* log = LogSingleton::instance();
    log->add("");
    log->addFormat("%s from %s to %s", name, start.pose.GetTranslation().ToString(), end.pose.GetTranslation().ToString());
    log->add(m.profiles[0].ToString());
    log->add("");
}

void InitProfiles(const PathElement& e, PathBasicCurve* profiles, float velocity, float startVelocity,
                  float endVelocity, float accelerationFactor) {
    PathBasicCurve& t = profiles[0];
    t.Vel = velocity;
    t.VelStart = startVelocity;
    t.VelEnd = endVelocity;
    // Acceleration and jerk of every profile scale with accelerationFactor; the velocities do not.
    t.Acc = e.cartAcceleration * accelerationFactor;
    t.AccInc = e.cartJerk * accelerationFactor;
    const float sStart = PathElement::signumLocal(startVelocity);
    const float sEnd = PathElement::signumLocal(endVelocity);
    PathBasicCurve& o = profiles[1];
    o.Vel = e.oriVelocity;
    o.Acc = e.oriAcceleration * accelerationFactor;
    o.AccInc = e.oriJerk * accelerationFactor;
    // The orientation and external profiles start and end at their full velocity times signumLocal
    // of the translation's start and end speeds, so a zero translation speed there gives zero for
    // them as well.
    o.VelStart = e.oriVelocity * sStart;
    o.VelEnd = e.oriVelocity * sEnd;
    for (int i = 0; i < 3; ++i) {
        PathBasicCurve& x = profiles[2 + i];
        x.Vel = e.jointVelocityLimits[6 + i];
        x.Acc = e.jointAccelerationLimits[6 + i] * accelerationFactor;
        x.AccInc = e.jointJerkLimits[6 + i] * accelerationFactor;
        x.VelStart = x.Vel * sStart;
        x.VelEnd = x.Vel * sEnd;
    }
}

// Converts length per second into milliseconds: 100 at 50 per second gives 2000, and a zero length
// gives 0 whatever the velocity.
float NominalDuration(float length, float velocity) { return length == 0.0f ? 0.0f : length * 1000.0f / velocity; }

void MeasureOrientationAndExternal(const DataTypes::RobotState& start, const DataTypes::RobotState& end,
                                   const Motion& m) {
    for (int i = 0; i < 3; ++i) m.externalStart[i] = start.jointSetPoint[6 + i];
    m.rotationAngle = 0.0f;
    // Rotation block of End x Start^-1 (the library's product reads right to left).
    const DataTypes::Matrix44 r = Rotation(start.pose).Inverse() * Rotation(end.pose);
    // The angle from GetAxisAngle becomes the orientation profile's length, so it plans in the
    // same unit.
    r.GetAxisAngle(&m.rotationAxis, &m.rotationAngle);
    m.lengths[1] = m.rotationAngle;
    m.durations[1] = NominalDuration(m.lengths[1], m.profiles[1].Vel);
    for (int i = 0; i < 3; ++i) {
        const float d = m.externalEnd[i] - m.externalStart[i];
        // Lengths are stored unsigned; the direction is kept in externalSign for cutting and
        // sampling.
        m.lengths[2 + i] = std::fabs(d);
        m.externalSign[i] = PathElement::signumLocal(d);
        m.durations[2 + i] = NominalDuration(m.lengths[2 + i], m.profiles[2 + i].Vel);
    }
}

int Leading(const float* durations) {
    int leading = 0;
    float longest = 0.0f;
    for (int k = 0; k < 5; ++k) {
        // The comparison is strict, so ties keep the lower index and all-zero durations give 0.
        if (durations[k] > longest) {
            longest = durations[k];
            leading = k;
        }
    }
    return leading;
}

void FitLeadingToExternalAxes(const Motion& m, int leading) {
    PathBasicCurve& lead = m.profiles[leading];
    const float length = m.lengths[leading];
    // Nothing is fitted when the leading profile has no length, which also keeps the division
    // below away from zero.
    if (!(length > 0.0001f)) return;
    for (int k = 2; k < 5; ++k) {
        if (k == leading || !(m.lengths[k] > 0.0001f)) continue;
        // A rail carried along a line moves its share of the line's acceleration and jerk: a line
        // braking at the tool's jerk took the rail past its own.
        const float share = m.lengths[k] / length;
        const PathBasicCurve& axis = m.profiles[k];
        // With a lead of 1000 and a rail of 250, share is 0.25, so a rail acceleration of 500 caps
        // the lead at 2000. Only positive limits apply.
        if (axis.Acc > 0.0f) lead.Acc = std::min(lead.Acc, axis.Acc / share);
        if (axis.AccInc > 0.0f) lead.AccInc = std::min(lead.AccInc, axis.AccInc / share);
    }
}

void CutOrientationAndExternal(DataTypes::RobotState& start, DataTypes::RobotState& end,
                               const DataTypes::Vector3& pStart, const DataTypes::Vector3& pEnd, float fStart,
                               float fEnd, const Motion& m) {
    DataTypes::Matrix44 m1 = start.pose;
    // The start pose is turned by its cut share: fStart 0.25 of 40 degrees gives 10.
    Turn(m1, m.rotationAxis, fStart * m.rotationAngle);
    // This is the turn that remains: fStart 0.25 and fEnd 0.25 leave 20 of 40 degrees, applied
    // from the already turned start pose.
    m.rotationAngle = m.rotationAngle * (1.0f - fStart - fEnd);
    m.lengths[1] = m.rotationAngle;
    DataTypes::Matrix44 m2 = m1;
    Turn(m2, m.rotationAxis, m.rotationAngle);
    m1.SetTranslation(pStart);
    m2.SetTranslation(pEnd);
    start.pose = m1;
    end.pose = m2;
    start.UpdateABC();
    end.UpdateABC();
    for (int i = 0; i < 3; ++i) {
        // Uses the uncut lengths, before the next line shrinks them.
        m.externalStart[i] += m.externalSign[i] * fStart * m.lengths[2 + i];
        m.externalEnd[i] -= m.externalSign[i] * fEnd * m.lengths[2 + i];
        m.lengths[2 + i] = m.lengths[2 + i] * (1.0f - fStart - fEnd);
        start.jointSetPoint[6 + i] = m.externalStart[i];
        end.jointSetPoint[6 + i] = m.externalEnd[i];
    }
    // Every profile's Length becomes its trimmed length, including the translation's, which the
    // caller must already have trimmed in lengths[0].
    for (int k = 0; k < 5; ++k) m.profiles[k].Length = m.lengths[k];
}

float Progress(const PathBasicCurve& leading, float length, float t, bool inRange) {
    // Out of range or with zero length, the move counts as complete and f is 1.
    if (!inRange || length == 0.0f) return 1.0f;
    // GetValue gives the distance covered along the profile at t, which is divided here into a
    // share.
    return leading.GetValue(t) / length;
}

void SampleOrientationAndExternal(const DataTypes::RobotState& startState, const DataTypes::Vector3& rotationAxis,
                                  float rotationAngle, const float* externalStart, const float* externalSign,
                                  const PathBasicCurve* profiles, float f, const DataTypes::Vector3& position,
                                  DataTypes::RobotState& out) {
    DataTypes::Matrix44 pose = startState.pose;
    Turn(pose, rotationAxis, rotationAngle * f);
    pose.SetTranslation(position);
    out.pose = pose;
    out.UpdateABC();
    // Each external axis is placed at its start plus the signed share f of its trimmed length.
    for (int i = 0; i < 3; ++i)
        out.jointSetPoint[6 + i] = externalStart[i] + externalSign[i] * profiles[2 + i].Length * f;
}

// Copies the pose, A, B, C and joints 6 to 8; joints 0 to 5 of out keep what they had.
void WriteEnd(const DataTypes::RobotState& endState, DataTypes::RobotState& out) {
    out.pose = endState.pose;
    out.A = endState.A;
    out.B = endState.B;
    out.C = endState.C;
    for (int i = 6; i < 9; ++i) out.jointSetPoint[i] = endState.jointSetPoint[i];
}

float PathVelocity(const PathBasicCurve* profiles, const float* durations, int leading) {
    const float d = durations[leading];
    // A leading duration of 0.0001 or less returns 0 rather than dividing.
    if (d <= 0.0001f) return 0.0f;
    // Scales the translation's reached speed by how much longer the leading profile takes: 200
    // with 500 ms against 1000 ms gives 100.
    return profiles[0].velocityReached * durations[0] / d;
}

}  // namespace ElementSupport
}  // namespace Programs
