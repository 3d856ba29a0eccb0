/*
 * Plans and samples a straight tool move that carries an orientation turn and three external axes
 * along with it. Init stores the target and sets five speed profiles. PrepareGeometry measures
 * each part, picks the profile that needs longest, trims the blend cuts off both ends and rewrites
 * the start and end states. PrepareAcceleration then plans every profile and records its planned
 * duration. GetPosition and the time queries use the leading profile's progress to place all parts
 * at once, so PrepareGeometry and PrepareAcceleration must both run before sampling.
 */
#include "PkgProgram/PathElementLine.h"

#include "PkgProgram/PathElementSupport.h"
#include "common/LogSingleton.h"

namespace Programs {

namespace {

// Bundles this element's arrays and rotation fields so that the support helpers write their
// results straight back into this element.
ElementSupport::Motion MotionOf(PathElementLine& e) {
    return {e.profiles, e.lengths, e.durations, e.rotationAxis, e.rotationAngle, e.externalStart, e.externalEnd,
            e.externalSign};
}

}  // namespace

PathElementLine::PathElementLine(int commandIndex, int successorIndex)
    : PathElementMainBase(commandIndex, successorIndex) {}

void PathElementLine::Init(const DataTypes::RobotState& target, float velocity, float startVelocity,
                           float endVelocity, float accelerationFactor, float /*unused1*/, float /*unused2*/) {
    // The two trailing parameters are ignored; InitMain copies the target into endState and its
    // joints 6 to 8 into externalEnd.
    ElementSupport::InitMain(*this, target, endState, externalEnd, profiles, velocity, startVelocity, endVelocity,
                             accelerationFactor);
}

void PathElementLine::PrepareGeometry(DataTypes::RobotState& start, float distStart, float distEnd,
                                      DataTypes::RobotState& end) {
    LogSingleton* log = LogSingleton::instance();
    const ElementSupport::Motion m = MotionOf(*this);
    startState = start;
    const DataTypes::Vector3 from = start.pose.GetTranslation();
    const DataTypes::Vector3 to = endState.pose.GetTranslation();
    direction = to - from;
    // This is the full, uncut translation length; below 0.0001 the direction is zeroed so
    // Normalize never divides by a near-zero length.
    lengths[0] = direction.Magnitude();
    if (lengths[0] > 0.0001f) {
        direction.Normalize();
    } else {
        direction = DataTypes::Vector3();
    }
    // Gives the nominal time in ms at the programmed speed: 100 long at 50 per second gives 2000
    // ms.
    durations[0] = ElementSupport::NominalDuration(lengths[0], profiles[0].Vel);
    ElementSupport::MeasureOrientationAndExternal(start, endState, m);
    // Ties keep the lower index, and all-zero durations leave the translation leading.
    leadingProfile = ElementSupport::Leading(durations);
    ElementSupport::FitLeadingToExternalAxes(m, leadingProfile);
    if (debug) log->addFormat("Line: longest is %d with %lf ms", leadingProfile, durations[leadingProfile]);

    float fStart = 0.0f;
    float fEnd = 0.0f;
    // Caps each cut at a third of the length: a length of 30 with distStart 15 gives 10 and fStart
    // 1/3.
    ElementSupport::LimitCuts(lengths[0], distStart, distEnd, fStart, fEnd, debug);
    const DataTypes::Vector3 pStart = from + direction * distStart;
    const DataTypes::Vector3 pEnd = to - direction * distEnd;
    // The translation now spans only pStart to pEnd; CutOrientationAndExternal copies this trimmed
    // value into profiles[0].Length.
    lengths[0] = lengths[0] - distStart - distEnd;
    // A line onto its own start (within what the profiles plan) arrives at once; any other
    // line needs a translation to follow.
    const bool moves = (pEnd - pStart).Magnitude() > 0.0001f || lengths[1] >= 0.01f || lengths[2] >= 0.01f ||
                       lengths[3] >= 0.01f || lengths[4] >= 0.01f;
    // A turn of the tool in place moves on its orientation profile alone: no direction to follow.
    if (moves && (pEnd - pStart).Magnitude() > 0.0001f) {
        startDirection = (pEnd - pStart).Normalized();
    } else {
        startDirection = DataTypes::Vector3();
    }
    // The same direction holds at both ends, since a line does not change direction.
    endDirection = startDirection;
    end = endState;
    // Turns the start pose by the start cut's share of the rotation, moves the external axes
    // inward by their shares, and writes the trimmed lengths into every profile's Length.
    ElementSupport::CutOrientationAndExternal(start, end, pStart, pEnd, fStart, fEnd, m);
    startState = start;
    endState = end;
    if (debug)
        log->addFormat("PathElementLine Smoothing: before %lf A=%lf, after %lf A=%lf", distStart, start.A, distEnd,
                       end.A);
}

// Changes only the translation profile; the orientation and external profiles keep the speeds
// InitProfiles gave them.
void PathElementLine::SetEndSpeeds(float start, float end) {
    profiles[0].VelStart = start;
    profiles[0].VelEnd = end;
}

void PathElementLine::PrepareAcceleration() {
    // Overwrites durations with each profile's planned time, which IsTimeInRange, GetPosition and
    // GetVel then use.
    ElementSupport::PrepareWithLog(MotionOf(*this), debug, "PathElementLine", startState, endState);
}

PathElement::GetPositionResult PathElementLine::GetPosition(float t, DataTypes::RobotState& out) const {
    // Outside [0, leading duration) the end pose, angles and external axes are written; joints 0
    // to 5 of out are not touched.
    if (!IsTimeInRange(t)) {
        ElementSupport::WriteEnd(endState, out);
        return OutOfRange;
    }
    // f is the leading profile's covered share at t, from 0 to 1; the translation is placed at the
    // same share of its own trimmed length.
    const float f = ElementSupport::Progress(profiles[leadingProfile], lengths[leadingProfile], t, true);
    const DataTypes::Vector3 p = startState.pose.GetTranslation() + direction * (profiles[0].Length * f);
    ElementSupport::SampleOrientationAndExternal(startState, rotationAxis, rotationAngle, externalStart, externalSign,
                                                 profiles, f, p, out);
    return InRange;
}

float PathElementLine::GetVel() const {
    return ElementSupport::PathVelocity(profiles, durations, leadingProfile);
}

float PathElementLine::GetDuration() const { return profiles[leadingProfile].GetDurationInMs(); }

// The upper end is open, so t equal to the duration already counts as out of range.
bool PathElementLine::IsTimeInRange(float t) const { return t >= 0.0f && t < durations[leadingProfile]; }

std::string PathElementLine::ToString() const {
    return "PathElementLine from " + startState.pose.GetTranslation().ToString() + " to " +
           endState.pose.GetTranslation().ToString();
}

}  // namespace Programs
