/*
 * Builds and samples a blend in the space of all nine joints. InitSpline copies the three states'
 * joint set points, and BuildCurve turns them into either a quadratic through the corner or, with
 * straight ends, a six-point curve along both moves. PrepareAcceleration derives joint velocities
 * at entry and exit and reduces them to the two speeds that GetVelOnSpline interpolates. It then
 * builds the time table, after which GetPosition maps time to the curve parameter and writes all
 * nine joints. SetStraightEnds and SetJoinVelocities change what PrepareAcceleration computes, so
 * they belong before it.
 */
#include "PkgProgram/PathElementSpline6.h"

#include <algorithm>
#include <cmath>

#include "PkgProgram/PathElementSpline.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace Programs {

PathElementSpline6::PathElementSpline6(int commandIndex, int successorIndex)
    : PathElementSplineBase(commandIndex, successorIndex) {}

void PathElementSpline6::InitSpline(const DataTypes::RobotState& start, const DataTypes::RobotState& corner,
                                    const DataTypes::RobotState& end, float velocity, float startVelocity,
                                    float endVelocity, float /*unused1*/, float /*unused2*/, float /*unused3*/) {
    startJoints = DataTypes::VectorN(9, start.jointSetPoint);
    cornerJoints = DataTypes::VectorN(9, corner.jointSetPoint);
    endJoints = DataTypes::VectorN(9, end.jointSetPoint);
    // BuildCurve reads only the joint vectors, so the factors can be stored after it.
    BuildCurve();
    velocityFactor = velocity;
    startVelocityFactor = startVelocity;
    endVelocityFactor = endVelocity;
}

void PathElementSpline6::PrepareAcceleration() {
    float d1[9];
    float d2[9];
    int a = 0;
    int b = 0;
    float longest1 = 0.0f;
    float longest2 = 0.0f;
    for (int j = 0; j < 9; ++j) {
        const unsigned u = static_cast<unsigned>(j);
        d1[j] = cornerJoints[u] - startJoints[u];
        // Each joint starts at the start factor times its own velocity limit, taking the sign of
        // its move toward the corner through signumLocal.
        entryVelocities[j] = startVelocityFactor * jointVelocityLimits[j] * signumLocal(d1[j]);
        d2[j] = endJoints[u] - cornerJoints[u];
        exitVelocities[j] = endVelocityFactor * jointVelocityLimits[j] * signumLocal(d2[j]);
        // The comparison is strict, so ties keep the lower joint; with no move at all, joint 0
        // stays chosen with d1[0] equal to zero.
        if (std::fabs(d1[j]) > longest1) {
            longest1 = std::fabs(d1[j]);
            a = j;
        }
        if (std::fabs(d2[j]) > longest2) {
            longest2 = std::fabs(d2[j]);
            b = j;
        }
    }
    for (int j = 0; j < 9; ++j) {
        // Scales each joint by its move relative to the farthest one: moves of 10 and 5 with
        // limits of 100 and factor 0.5 give 50 and 25. A zero farthest move leaves the unscaled
        // values.
        if (std::fabs(d1[a]) > 0.0f) entryVelocities[j] *= std::fabs(d1[j] / d1[a]);
        if (std::fabs(d2[b]) > 0.0f) exitVelocities[j] *= std::fabs(d2[j] / d2[b]);
        // Join velocities, once set, replace the computed entry and exit values for every joint.
        if (joinVelocitiesSet) {
            entryVelocities[j] = joinIn[j];
            exitVelocities[j] = joinOut[j];
        }
    }
    // Both speeds must be set before the table is built, because GetVelOnSpline reads them.
    entrySpeed = Magnitude(entryVelocities);
    exitSpeed = Magnitude(exitVelocities);
    CreateLookUpTable(&duration, &length);
    if (debug) {
        LogSingleton* log = LogSingleton::instance();
        log->add("");
        log->addFormat("Spline Start %s  --  Mid %s  --  End %s", startJoints.ToString(2), cornerJoints.ToString(2),
                       endJoints.ToString(2));
        log->addFormat("Spline veloc %.2f  --  Mid %.2f  --  End %.2f", startVelocityFactor, velocityFactor,
                       endVelocityFactor);
        log->addFormat("Spline velIn %.2f  --  velOut %.2f", entrySpeed, exitSpeed);
        log->addFormat("Spline length %.2f  --  Duration %.2f", length, duration);
        log->add("");
    }
}

void PathElementSpline6::SetStraightEnds(bool straight) {
    straightEnds = straight;
    BuildCurve();
}

void PathElementSpline6::BuildCurve() {
    // Replaces the whole curve each time, so repeated calls do not pile up points.
    jointCurve = DataTypes::BezierCasteljau(9);
    if (!straightEnds) {
        jointCurve.AddStartPoint(startJoints);
        jointCurve.AddStartPoint(cornerJoints);
        jointCurve.AddStartPoint(endJoints);
        return;
    }
    // Two points on each move at shares of its cut from the corner: the curve starts and ends
    // along the moves without curvature, and the sharper the turn, the more it is spread.
    DataTypes::VectorN in = startJoints - cornerJoints;
    DataTypes::VectorN out = endJoints - cornerJoints;
    const double lengths = in.Magnitude() * out.Magnitude();
    double dot = 0.0;
    for (unsigned j = 0; j < 9; ++j) dot += static_cast<double>(in[j]) * static_cast<double>(out[j]);
    // A straight pass-through gives a turn of 0 and a reversal gives 180; zero-length moves count
    // as no turn.
    const double cosine = lengths > 0.0 ? -dot / lengths : 1.0;
    const double turn = std::acos(std::max(-1.0, std::min(1.0, cosine))) * 180.0 / 3.14159265358979;
    // The value is 0 up to 90 degrees and 1 from 150: a 135-degree turn gives 0.75, so outer is
    // 0.7875 and inner 0.375.
    const float sharp = static_cast<float>(std::max(0.0, std::min(1.0, (turn - 90.0) / 60.0)));
    const float outer = 0.6f + 0.25f * sharp;
    const float inner = 0.15f + 0.3f * sharp;
    jointCurve.AddStartPoint(startJoints);
    jointCurve.AddStartPoint(cornerJoints + in * outer);
    jointCurve.AddStartPoint(cornerJoints + in * inner);
    jointCurve.AddStartPoint(cornerJoints + out * inner);
    jointCurve.AddStartPoint(cornerJoints + out * outer);
    jointCurve.AddStartPoint(endJoints);
}

void PathElementSpline6::SetJoinVelocities(const float* in, const float* out) {
    for (int j = 0; j < 9; ++j) {
        joinIn[j] = in[j];
        joinOut[j] = out[j];
    }
    joinVelocitiesSet = true;
}

void PathElementSpline6::CreateLookUpTable(double* durationOut, double* lengthOut) {
    BuildLookUpTable(jointCurve, [this](float u) { return GetVelOnSpline(u); }, durationOut, lengthOut);
}

float PathElementSpline6::GetVelOnSpline(float u) const {
    const double x = u > 1.0f ? 1.0 : static_cast<double>(u);
    // The smoothstep weight follows straightEnds here, not a separate flag.
    const double w = straightEnds ? x * x * (3.0 - 2.0 * x) : x;
    return static_cast<float>((1.0 - w) * entrySpeed + w * exitSpeed);
}

PathElement::GetPositionResult PathElementSpline6::GetPosition(float t, DataTypes::RobotState& out) const {
    const bool inRange = IsTimeInRange(t);
    // The nine interpolated joints go straight into out.jointSetPoint; its pose and A, B, C are
    // not updated.
    jointCurve.Interpolate(ParameterAt(t, inRange, jointCurve, 9), out.jointSetPoint);
    return inRange ? InRange : OutOfRange;
}

std::string PathElementSpline6::ToString() const {
    return "PathElementSpline6 from " + startJoints.ToString(2) + " to " + endJoints.ToString(2);
}

}  // namespace Programs
