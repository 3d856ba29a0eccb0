/*
 * Builds and samples a Cartesian blend between two segments. InitSpline stores the position, tool
 * x and z axes and external axes of the given states, and AppendPoints feeds them as control
 * points to four Bezier curves that share one parameter. PrepareAcceleration builds the time table
 * from GetVelOnSpline, which sets duration and length. GetPosition maps time to a curve parameter
 * and evaluates every curve there, rebuilding an orthonormal frame from the two sampled axes.
 * straightEnds is read in InitSpline and smoothSpeed while the table is built, so each must be set
 * before that step.
 */
#include "PkgProgram/PathElementSpline.h"

#include <algorithm>
#include <cmath>

#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace Programs {

// Reads exactly nine floats, so the caller's array must hold at least that many.
float Magnitude(const float* values) {
    float sum = 0.0f;
    for (int i = 0; i < 9; ++i) sum += values[i] * values[i];
    return std::sqrt(sum);
}

PathElementSpline::PathElementSpline(int commandIndex, int successorIndex)
    : PathElementSplineBase(commandIndex, successorIndex) {}

// Keeps only the translation, the first and third pose columns and joints 6 to 8; joints 0 to 5
// are not stored.
void PathElementSpline::Store(int index, const DataTypes::RobotState& state) {
    positions[index] = state.pose.GetTranslation();
    xAxes[index] = state.pose.GetColumnVector(0);
    zAxes[index] = state.pose.GetColumnVector(2);
    externalValues[index] = DataTypes::Vector3(state.jointSetPoint[6], state.jointSetPoint[7], state.jointSetPoint[8]);
}

void PathElementSpline::InitSpline(const DataTypes::RobotState& start, const DataTypes::RobotState& corner,
                                   const DataTypes::RobotState& end, float velocity, float startVelocity,
                                   float endVelocity, float /*unused1*/, float /*unused2*/, float /*unused3*/) {
    Store(0, start);
    Store(1, corner);
    // Slot 2 is left as it was, because the three-state form never reads it.
    Store(3, end);
    AppendPoints(false, velocity, startVelocity, endVelocity);
}

void PathElementSpline::InitSpline(const DataTypes::RobotState& start, const DataTypes::RobotState& inner1,
                                   const DataTypes::RobotState& inner2, const DataTypes::RobotState& end,
                                   float velocity, float startVelocity, float endVelocity, float /*unused1*/,
                                   float /*unused2*/, float /*unused3*/) {
    Store(0, start);
    Store(1, inner1);
    Store(2, inner2);
    Store(3, end);
    AppendPoints(true, velocity, startVelocity, endVelocity);
}

void PathElementSpline::AppendPoints(bool cubicPosition, float velocity, float startVelocity, float endVelocity) {
    if (cubicPosition) {
        // Four position points give a cubic. The straightEnds branch is then skipped, and the
        // other curves get their quadratic points in the else branch.
        for (int i = 0; i < 4; ++i) positionCurve.AddStartPoint(positions[i]);
    }
    if (straightEnds && !cubicPosition) {
        // Points on each line at shares of its cut from the corner: these spread the turn so its
        // peak curvature and the change of it stay low, the more so the sharper it turns. The
        // orientation and the external axes take the same shares, so they move with the position
        // as on the lines.
        const DataTypes::Vector3 in = positions[0] - positions[1];
        const DataTypes::Vector3 out = positions[3] - positions[1];
        const float lengths = in.Magnitude() * out.Magnitude();
        // The dot product is negated so that a straight pass-through gives cosine 1 and a turn of
        // 0 degrees, and a full reversal gives 180; a zero-length leg counts as no turn.
        const float cosine = lengths > 0.0f ? -(in.x * out.x + in.y * out.y + in.z * out.z) / lengths : 1.0f;
        const float turn = std::acos(std::max(-1.0f, std::min(1.0f, cosine))) * 180.0f / 3.14159265f;
        // sharp runs from 0 at 90 degrees or less to 1 at 150 or more: a 120-degree turn gives
        // 0.5, so outer is 0.725 and inner 0.3.
        const float sharp = std::max(0.0f, std::min(1.0f, (turn - 90.0f) / 60.0f));
        const float outer = 0.6f + 0.25f * sharp;
        const float inner = 0.15f + 0.3f * sharp;
        auto add = [&](DataTypes::BezierCasteljau& curve, const DataTypes::Vector3* v) {
            const DataTypes::Vector3& c = v[1];
            // Six points make a quintic: the first three lie on the incoming leg and the last
            // three on the outgoing one.
            for (const DataTypes::Vector3& p : {v[0], c + (v[0] - c) * outer, c + (v[0] - c) * inner,
                                                c + (v[3] - c) * inner, c + (v[3] - c) * outer, v[3]})
                curve.AddStartPoint(p);
        };
        add(positionCurve, positions);
        add(xAxisCurve, xAxes);
        add(zAxisCurve, zAxes);
        add(externalCurve, externalValues);
    } else {
        for (int i : {0, 1, 3}) {
            if (!cubicPosition) positionCurve.AddStartPoint(positions[i]);
            xAxisCurve.AddStartPoint(xAxes[i]);
            zAxisCurve.AddStartPoint(zAxes[i]);
            externalCurve.AddStartPoint(externalValues[i]);
        }
    }
    // The factors are only stored here; GetVelOnSpline reads the start and end factors when the
    // table is built.
    velocityFactor = velocity;
    startVelocityFactor = startVelocity;
    endVelocityFactor = endVelocity;
}

void PathElementSpline::PrepareAcceleration() {
    if (debug) {
        LogSingleton* log = LogSingleton::instance();
        log->add("");
        log->addFormat("Spline Start %.2f  --  Mid %.2f  --  End %.2f", positions[0].x, positions[1].x, positions[3].x);
        log->addFormat("Spline veloc %.2f  --  Mid %.2f  --  End %.2f", startVelocityFactor, velocityFactor,
                       endVelocityFactor);
        log->add("");
    }
    // Until this runs, duration keeps its 1 ms default, which IsTimeInRange and GetDuration
    // report.
    CreateLookUpTable(&duration, &length);
}

void PathElementSpline::CreateLookUpTable(double* durationOut, double* lengthOut) {
    BuildLookUpTable(positionCurve, [this](float u) { return GetVelOnSpline(u); }, durationOut, lengthOut);
}

float PathElementSpline::GetVelOnSpline(float u) const {
    const double x = u > 1.0f ? 1.0 : static_cast<double>(u);
    // Uses a smoothstep weight with zero slope at both ends, and holds parameters above 1 at 1. At
    // u 0.25, w is 0.15625, so a speed going from 100 to 200 gives 115.6 here instead of 125 when
    // linear.
    const double w = smoothSpeed ? x * x * (3.0 - 2.0 * x) : x;
    return static_cast<float>((1.0 - w) * startVelocityFactor + endVelocityFactor * w);
}

PathElement::GetPositionResult PathElementSpline::GetPosition(float t, DataTypes::RobotState& out) const {
    const bool inRange = IsTimeInRange(t);
    const float u = ParameterAt(t, inRange, positionCurve, 3);
    float p[3];
    float x[3];
    float z[3];
    float e[3];
    positionCurve.Interpolate(u, p);
    xAxisCurve.Interpolate(u, x);
    zAxisCurve.Interpolate(u, z);
    externalCurve.Interpolate(u, e);
    DataTypes::Vector3 xa(x[0], x[1], x[2]);
    DataTypes::Vector3 za(z[0], z[1], z[2]);
    xa.Normalize();
    za.Normalize();
    // Computing y = z × x and then x = y × z makes the frame orthonormal while z keeps its sampled
    // direction exactly.
    DataTypes::Vector3 ya = DataTypes::Vector3::Cross(za, xa);
    ya.Normalize();
    xa = DataTypes::Vector3::Cross(ya, za);
    xa.Normalize();
    out.pose.SetColumnVector(0, xa);
    out.pose.SetColumnVector(1, ya);
    out.pose.SetColumnVector(2, za);
    out.pose.SetTranslation(p[0], p[1], p[2]);
    out.UpdateABC();
    // Writes only joints 6 to 8 here; joints 0 to 5 of out are left untouched.
    for (int i = 0; i < 3; ++i) out.jointSetPoint[6 + i] = e[i];
    // When out of range, a state is still written, taken at the parameter that ParameterAt gives
    // for that case.
    return inRange ? InRange : OutOfRange;
}

// Reports the larger of the two end speed factors, not a mean.
float PathElementSpline::GetVel() const { return std::max(startVelocityFactor, endVelocityFactor); }

std::string PathElementSpline::ToString() const {
    return "PathElementSpline from " + positions[0].ToString() + " to " + positions[3].ToString();
}

}  // namespace Programs
