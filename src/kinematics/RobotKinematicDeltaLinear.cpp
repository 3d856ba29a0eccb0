/*
 * Computes joint travels and tool poses for a delta robot whose three carriages slide along rails
 * spaced 120 degrees apart about Z. PrepareKinematic turns the lengths, first from the constructor
 * and then from ReadIniFile in Init, into per-rail top points, unit directions and platform
 * offsets. Both kinematic directions read only those arrays, so PrepareKinematic must run again
 * after any length changes. InverseKin takes the tool off the target, meets each rod sphere with
 * its rail line and refuses near-parallel rods, while ForwardKin trilaterates the three rod sphere
 * centres. SetJoints and SetPosition wrap these with the base class checks and commit, and
 * errorLogged keeps each failure to one log line until a SetJoints call completes.
 */
#include "kinematics/RobotKinematicDeltaLinear.h"

#include <cmath>
#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "kinematics/GeometryCopy.h"
#include "kinematics/KinMath.h"
#include "kinematics/LinearDeltaSetup.h"
#include "kinematics/Trilateration.h"

namespace {

// Ordinary product a·b (b applied first), in double precision.
DataTypes::Matrix44 Then(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b) {
    return KinMath::ToMatrix(KinMath::Mul(KinMath::FromMatrix(a), KinMath::FromMatrix(b)));
}

}  // namespace

// The rail arrays are built here as well, so an object that never reads a robot file still has a
// usable geometry.
RobotKinematicDeltaLinear::RobotKinematicDeltaLinear() {
    kinematicTypeName = "RobotKinematicDeltaLinear";
    // Raised to 4 only by a FourthAxis attribute that reads as true.
    nrOfJoints = 3;
    LinearDeltaSetup::SetDefaults(*this);
    PrepareKinematic();
}

RobotKinematicDeltaLinear::~RobotKinematicDeltaLinear() = default;

void RobotKinematicDeltaLinear::clone(RobotKinematic* from) {
    // When CopyGeometry returns false, the base class copy is used instead.
    if (!CopyGeometry(*this, from)) RobotKinematic::clone(from);
}

RobotKinematic* RobotKinematicDeltaLinear::clone() { return NewCopy(*this); }

void RobotKinematicDeltaLinear::Init(const std::string& name, const std::string& type, const std::string& robotFile,
                                     int velSet) {
    RobotKinematic::Init(name, type, robotFile, velSet);
    LinearDeltaSetup::Start(*this, "RKCartesian %s / %s  - Kinematic Data: ");

    ReadIniFile(robotFile);

    LogSingleton::instance()->add(fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    LinearDeltaSetup::LogJoints(*this);
    SetMinMaxValues(jointLimits);
    // Runs after ReadIniFile so the rail arrays reflect the lengths from the file.
    PrepareKinematic();
    LogSingleton::instance()->add(" ");
}

void RobotKinematicDeltaLinear::ReadIniFile(const std::string& robotFile) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* robot = OpenRobotFile(doc, robotFile);
    // A robot file that does not open leaves every length at its current value.
    if (robot == nullptr) return;

    if (tinyxml2::XMLElement* e = RequireElement(robot, "Kinematic", "54 Robot Ini not complete")) {
        bool fourth = false;
        // An attribute that reads as false clears fourthAxis but leaves nrOfJoints as it stands.
        if (e->QueryBoolAttribute("FourthAxis", &fourth) == tinyxml2::XML_SUCCESS) {
            fourthAxis = fourth;
            if (fourth) nrOfJoints = 4;
        }
        ReadOptionalAttribute(e, "mountZ", mountZ, Number::Offset);
        ReadOptionalAttribute(e, "distZ1", distZ1);
        ReadOptionalAttribute(e, "distZ2", distZ2);
        ReadOptionalAttribute(e, "radius1", radius1);
        ReadOptionalAttribute(e, "radius2", radius2);
        ReadOptionalAttribute(e, "lengthJoint", lengthJoint);
        ReadOptionalAttribute(e, "distJoint", distJoint);
        ReadOptionalAttribute(e, "tcpRadius", tcpRadius);
        ReadOptionalAttribute(e, "tcpHeight", tcpHeight, Number::Offset);
    }
    if (tinyxml2::XMLElement* e = RequireElement(robot, "Linkage", "55 Robot Ini not complete")) {
        ReadOptionalAttribute(e, "MaxAngle", maxLinkageAngle, Number::Angle);
    }
    ReadSoftwareMinMax(robot);
    ReadIniFileVelocities(robot);
}

void RobotKinematicDeltaLinear::PrepareKinematic() {
    // With mountZ 700, distZ1 100, distZ2 200, radius1 250 and radius2 50, top is (250, 0, 600)
    // and bottom is (50, 0, 400). So dx = dz = -200, len is about 282.8, and the rail runs inwards
    // and downwards at 45 degrees.
    const DataTypes::Vector3 top(radius1, 0, mountZ - distZ1);
    const DataTypes::Vector3 bottom(radius2, 0, mountZ - distZ1 - distZ2);
    const double dx = static_cast<double>(bottom.x) - top.x;
    const double dz = static_cast<double>(bottom.z) - top.z;
    const double len = std::sqrt(dx * dx + dz * dz);
    for (int i = 0; i < 3; ++i) {
        // Rail i sits at azimuth 120·i degrees, and turned rotates a point given for rail 0 about
        // Z onto it.
        const double a = 120.0 * i / KinMath::kRadToDeg;
        const double c = std::cos(a), s = std::sin(a);
        auto turned = [c, s](double x, double y, double z) {
            return DataTypes::Vector3(static_cast<float>(c * x - s * y), static_cast<float>(s * x + c * y),
                                      static_cast<float>(z));
        };
        railTop[i] = turned(top.x, top.y, top.z);
        railBottom[i] = turned(bottom.x, bottom.y, bottom.z);
        // A rail of zero length gets a zero direction, so its carriage stays at the top for any
        // travel.
        railDirection[i] = len > 0 ? turned(dx / len, 0, dz / len) : DataTypes::Vector3();
        // Adding tcpOffset to the tool point gives rail i's rod joint on the platform;
        // jointHalfDistance is half the rod pair's spacing, across the rail.
        tcpOffset[i] = turned(tcpRadius, 0, tcpHeight);
        jointHalfDistance[i] = turned(0, distJoint / 2.0, 0);
        // Travel 0 puts each carriage at its rail's upper end.
        carriage[i] = railTop[i];
    }
}

void RobotKinematicDeltaLinear::SetCarriages(const float* q) {
    // Travel q[i] is in mm along the unit direction, measured from the upper end.
    for (int i = 0; i < 3; ++i) carriage[i] = railTop[i] + railDirection[i] * q[i];
}

void RobotKinematicDeltaLinear::OutOfReach() {
    if (!errorLogged) {
        LogSingleton::instance()->addError("InvKin: OutofReach");
        errorLogged = true;
    }
    // Thrown on every call; only the log line is limited to one.
    throw 22;
}

float RobotKinematicDeltaLinear::ComputeOneJoint(int i, const DataTypes::Vector3& p) {
    const DataTypes::Vector3 q = p + tcpOffset[i];
    const double L = lengthJoint;
    // A NaN would slip past the disc < 0 test below, since any comparison with NaN is false.
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) OutOfReach();
    // Carriage c = top + dir·j with |q - c| = L: j² - 2·j·(dir·w) + |w|² - L² = 0, w = q - top.
    const double wx = static_cast<double>(q.x) - railTop[i].x;
    const double wy = static_cast<double>(q.y) - railTop[i].y;
    const double wz = static_cast<double>(q.z) - railTop[i].z;
    const DataTypes::Vector3& dir = railDirection[i];
    const double b = dir.x * wx + dir.y * wy + dir.z * wz;
    // Take the same values with lengthJoint 400, tcpRadius 30, tcpHeight 20, rail 0 and tool point
    // (0, 0, 200). Then q = (30, 0, 220), w = (-220, 0, -380), b ≈ 424.3 and disc = 180000 -
    // 192800 + 160000 = 147200. So j ≈ 424.3 - 383.7 = 40.6 mm, and the carriage at about (221.3,
    // 0, 571.3) lies 400 mm from q.
    const double disc = b * b - (wx * wx + wy * wy + wz * wz) + L * L;
    // The rod cannot reach the rail's line. (Distance from the rail's lower end
    // is no measure: rails running outwards hold the platform farther away.)
    if (disc < 0) OutOfReach();
    // Of the two points the one nearer the upper end: the rod then leans
    // from its carriage along the rail's direction, as when the platform
    // hangs below inclined rails. (The other point lies beyond the rail's
    // lower end on rails running inwards.)
    const double j = b - std::sqrt(disc);
    // carriage is updated here as a side effect; ForwardKin and Fitness set it through
    // SetCarriages instead.
    carriage[i] = railTop[i] + dir * j;
    return static_cast<float>(j);
}

void RobotKinematicDeltaLinear::RodCentres(const float* q, double centres[3][3]) const {
    for (int i = 0; i < 3; ++i) {
        // Subtracting tcpOffset moves the sphere so it holds the tool point itself: |p + offset -
        // c| = L is the same as |p - (c - offset)| = L.
        centres[i][0] = railTop[i].x + static_cast<double>(railDirection[i].x) * q[i] - tcpOffset[i].x;
        centres[i][1] = railTop[i].y + static_cast<double>(railDirection[i].y) * q[i] - tcpOffset[i].y;
        centres[i][2] = railTop[i].z + static_cast<double>(railDirection[i].z) * q[i] - tcpOffset[i].z;
    }
}

void RobotKinematicDeltaLinear::InverseKin(const DataTypes::Matrix44& target, float* q) {
    // Only the flange position counts for A1..A3; the orientation matters only for A4, which
    // SetPosition reads.
    const DataTypes::Vector3 p = Then(target, tool.inverseToolMatrix).GetTranslation();
    // An out-of-reach rail throws before the parallel-rod test runs.
    for (int i = 0; i < 3; ++i) q[i] = ComputeOneJoint(i, p);
    // Two rods (nearly) parallel, their carriages both where the rod meets the
    // centre line: the platform can turn about the third rod with no carriage
    // moving, so the joints no longer tell where it is and the pose taken
    // back from them lies on another branch. Refused as a singularity.
    double centres[3][3];
    RodCentres(q, centres);
    for (int a = 0; a < 3; ++a) {
        for (int b = a + 1; b < 3; ++b) {
            const double dx = centres[a][0] - centres[b][0];
            const double dy = centres[a][1] - centres[b][1];
            const double dz = centres[a][2] - centres[b][2];
            // Squared distances are compared, so no square root is taken.
            if (dx * dx + dy * dy + dz * dz < ParallelRodsDistance * ParallelRodsDistance) {
                if (!errorLogged) {
                    LogSingleton::instance()->addError("InvKin: Singularity, rods parallel");
                    errorLogged = true;
                }
                throw 21;
            }
        }
    }
}

void RobotKinematicDeltaLinear::ForwardKin(float* q, DataTypes::Matrix44* out) {
    // Keeps carriage in step with q before the pose is worked out.
    SetCarriages(q);
    double centres[3][3];
    RodCentres(q, centres);
    double point[3];
    // TrilaterationEqualRadii returning false is reported as code 28.
    if (!TrilaterationEqualRadii(centres, lengthJoint, point)) {
        if (!errorLogged) {
            LogSingleton::instance()->addError("ForwKin: TrilaterationError");
            errorLogged = true;
        }
        throw 28;
    }
    const DataTypes::Vector3 p(static_cast<float>(point[0]), static_cast<float>(point[1]),
                               static_cast<float>(point[2]));
    DataTypes::Matrix44 m;
    // Negating the Y and Z diagonal entries turns the flange half a turn about X, so its Z axis
    // points down.
    m(1, 1) = -1;
    m(2, 2) = -1;
    m.SetTranslation(p);
    if (fourthAxis) {
        DataTypes::Matrix44 r;
        // A4 is applied after the flip, so it turns about the flange's own Z axis.
        r.SetRotationDeg(DataTypes::Matrix44::Z, q[3]);
        m = Then(m, r);
    }
    *out = Then(m, tool.toolMatrix);
}

void RobotKinematicDeltaLinear::checkLinkages(float*, const DataTypes::Vector3&) {}

// Sets the carriages for q first. For example, one rod 3 mm too long, another 4 mm too short and
// the third exact give 5.
float RobotKinematicDeltaLinear::Fitness(float* q, const DataTypes::Vector3& p) {
    SetCarriages(q);
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        const double e = static_cast<double>((p + tcpOffset[i] - carriage[i]).Magnitude()) - lengthJoint;
        sum += e * e;
    }
    return static_cast<float>(std::sqrt(sum));
}

void RobotKinematicDeltaLinear::SetJoints(const float* userJoints, bool check) {
    float q[maxJoints];
    float velocities[maxJoints];
    UserToInternal(userJoints, q);
    if (check) {
        // A copy of jointVelocities, handed on to CommitJoints.
        for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
        CheckJointsPending(q, velocities);
    }
    DataTypes::Matrix44 newPose;
    ForwardKin(q, &newPose);
    AddLinearAxisPositionOffset(q, newPose);
    if (check) {
        checkLinkages(q, newPose.GetTranslation());
        // Checked against the old pose before pose is overwritten below.
        CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    }
    // velocities holds values only when check is set, hence nullptr otherwise.
    CommitJoints(q, check ? velocities : nullptr);
    pose = newPose;
    // Cleared only after a full success, so the next failure is logged again.
    errorLogged = false;
}

void RobotKinematicDeltaLinear::SetPosition(const DataTypes::Matrix44& target, float* extJoints) {
    // The box check uses the target before the linear axis offset is taken off.
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    // Zeroed so joints that nothing below sets hold 0.
    float q[maxJoints] = {};
    DataTypes::Matrix44 t = target;
    SubtractLinearAxisPositionOffset(extJoints, t);
    InverseKin(t, q);
    // Entries from index 6 up come straight from extJoints.
    for (int i = 6; i < maxJoints; ++i) q[i] = extJoints[i];
    if (fourthAxis) {
        // A4 turns the flange, so its angle is read off the flange's X axis
        // (the tool may be turned against it): X = (cos A4, -sin A4, 0).
        const DataTypes::Vector3 x = Then(t, tool.inverseToolMatrix).GetColumnVector(0);
        // For example, X = (0, -1, 0) gives atan2(-1, 0) = -90 degrees, negated to A4 = 90.
        double a = -std::atan2(static_cast<double>(x.y), static_cast<double>(x.x)) * KinMath::kRadToDeg;
        // Moves -180 to 180, so A4 lies in (-180, 180].
        if (a <= -180.0) a += 360.0;
        q[3] = static_cast<float>(a);
    }
    float velocities[maxJoints];
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(q, velocities);
    checkLinkages(q, t.GetTranslation());
    CommitJoints(q, velocities);
    // pose keeps the target as given, including the linear axis offset.
    pose = target;
}
