/*
 * Models a planar arm with two linear rails in the XZ plane, each carrying a carriage whose rod of
 * length lengthJoint reaches a common joint point on the platform; the TCP sits at a fixed offset
 * from that point. ReadIniFile fills the geometry fields over the defaults of LinearDeltaSetup,
 * and PrepareKinematic turns them into rail end points and unit directions. SetJoints moves the
 * carriages and gets the pose from the intersection of the two rod circles. SetPosition goes the
 * other way, intersecting one rod circle with each rail line. Both build a candidate and call
 * CommitJoints only after every check has passed.
 */
#include "kinematics/RobotKinematicDelta2Linear.h"

#include <cmath>
#include <stdexcept>
#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "kinematics/GeometryCopy.h"
#include "kinematics/KinMath.h"
#include "kinematics/LinearDeltaSetup.h"

namespace {
// One message serves both directions: no circle intersection in ForwardKin, and a rail line missed
// by the rod circle in InverseKin.
const char* const kNotReachable = "Kinematics Error Delta2: not reachable";
// Rounding of a pose that went through other frames leaves a Y of a few µm.
constexpr float kYTolerance = 0.01f;

// Ordinary product a·b (b applied first), in double precision.
DataTypes::Matrix44 Then(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b) {
    return KinMath::ToMatrix(KinMath::Mul(KinMath::FromMatrix(a), KinMath::FromMatrix(b)));
}

// Every point of this geometry lies in the XZ plane, so Y is always 0.
DataTypes::Vector3 InPlane(double x, double z) {
    return DataTypes::Vector3(static_cast<float>(x), 0.0f, static_cast<float>(z));
}

}  // namespace

RobotKinematicDelta2Linear::RobotKinematicDelta2Linear() {
    kinematicTypeName = "RobotKinematicDelta2Linear";
    nrOfJoints = 2;
    // The defaults are prepared at once, so rails and carriages exist even when Init never reads a
    // robot file.
    LinearDeltaSetup::SetDefaults(*this);
    PrepareKinematic();
}

RobotKinematicDelta2Linear::~RobotKinematicDelta2Linear() = default;

void RobotKinematicDelta2Linear::clone(RobotKinematic* from) {
    // When CopyGeometry declines the copy, only the shared base fields are taken over.
    if (!CopyGeometry(*this, from)) RobotKinematic::clone(from);
}

RobotKinematic* RobotKinematicDelta2Linear::clone() { return NewCopy(*this); }

void RobotKinematicDelta2Linear::Init(const std::string& name, const std::string& type, const std::string& robotFile,
                                      int velSet) {
    RobotKinematic::Init(name, type, robotFile, velSet);
    // The geometry is read and prepared again after the base Init, so the rails match the file's
    // values.
    LinearDeltaSetup::Start(*this, "RKDelta2Linear %s / %s  - Kinematic Data: ");

    ReadIniFile(robotFile);

    LinearDeltaSetup::LogJoints(*this);
    SetMinMaxValues(jointLimits);
    PrepareKinematic();
    LogSingleton::instance()->add(" ");
}

void RobotKinematicDelta2Linear::ReadIniFile(const std::string& robotFile) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* robot = OpenRobotFile(doc, robotFile);
    if (robot == nullptr) return;

    // Without a Kinematic element, reason 54 is set and every geometry field keeps its default;
    // the limits and velocities are still read.
    if (tinyxml2::XMLElement* e = RequireElement(robot, "Kinematic", "54 Robot Ini not complete")) {
        struct Attribute {
            const char* name;
            float* field;
            Number kind;
        };
        const Attribute attributes[] = {
            {"mountZ", &mountZ, Number::Offset},          {"railLUX", &railLUX, Number::Offset},
            {"railLUZ", &railLUZ, Number::Offset},        {"railLDX", &railLDX, Number::Offset},
            {"railLDZ", &railLDZ, Number::Offset},        {"railRUX", &railRUX, Number::Offset},
            {"railRUZ", &railRUZ, Number::Offset},        {"railRDX", &railRDX, Number::Offset},
            {"railRDZ", &railRDZ, Number::Offset},        {"distStab", &distStab, Number::Length},
            {"connDepth", &connDepth, Number::Length},    {"lengthJoint", &lengthJoint, Number::Length},
            {"tcpLeft", &tcpLeft, Number::Length},        {"tcpRight", &tcpRight, Number::Length},
            {"tcpHeight", &tcpHeight, Number::Offset},
        };
        // A missing attribute keeps its default. Rail coordinates are signed offsets, while rod
        // and platform sizes must be 0 or more.
        for (const Attribute& a : attributes) ReadOptionalAttribute(e, a.name, *a.field, a.kind);
    }
    ReadSoftwareMinMax(robot);
    ReadIniFileVelocities(robot);
}

void RobotKinematicDelta2Linear::PrepareKinematic() {
    // The left rail's X values are mirrored to negative X. Heights are measured down from mountZ,
    // so railLUZ 100 with mountZ 500 puts the top at z 400.
    railTop[0] = InPlane(-railLUX, mountZ - railLUZ);
    railBottom[0] = InPlane(-railLDX, mountZ - railLDZ);
    railTop[1] = InPlane(railRUX, mountZ - railRUZ);
    railBottom[1] = InPlane(railRDX, mountZ - railRDZ);
    for (int r = 0; r < 2; ++r) {
        railDirection[r] = railBottom[r] - railTop[r];
        railDirection[r].Normalize();
        // Joint 0 is the rail top. A joint value is the distance from there along railDirection.
        carriage[r] = railTop[r];
    }
    // The rods' fixing points on the platform; kept for reference, no computation uses them.
    connLeft[0] = InPlane(-tcpLeft, tcpHeight);
    connLeft[1] = DataTypes::Vector3(-tcpLeft, connDepth, tcpHeight);
    connLeft[2] = DataTypes::Vector3(-tcpLeft, -connDepth, tcpHeight);
    connRight[0] = InPlane(tcpRight, tcpHeight);
    connRight[1] = DataTypes::Vector3(tcpRight, connDepth, tcpHeight);
    connRight[2] = DataTypes::Vector3(tcpRight, -connDepth, tcpHeight);
}

int RobotKinematicDelta2Linear::FindCircleCircleIntersections(const DataTypes::Vector3& c0, float r0,
                                                              const DataTypes::Vector3& c1, float r1,
                                                              DataTypes::Vector3* s1, DataTypes::Vector3* s2) {
    const double dx = static_cast<double>(c1.x) - c0.x;
    const double dz = static_cast<double>(c1.z) - c0.z;
    const double d = std::sqrt(dx * dx + dz * dz);
    const double R0 = r0, R1 = r1;
    // Gives 0 when the circles are apart, one lies inside the other, they coincide, or the
    // distance is not finite. Only X and Z are used.
    if (d > R0 + R1 || d < std::fabs(R0 - R1) || (d == 0.0 && R0 == R1) || !std::isfinite(d)) {
        *s1 = *s2 = DataTypes::Vector3();
        return 0;
    }
    // a is the distance from c0 to the chord's midpoint and h half the chord. For centres (0,0)
    // and (6,0) with radius 5: d 6, a 3, h 4, giving (3,-4) and (3,4).
    const double a = (R0 * R0 - R1 * R1 + d * d) / (2 * d);
    const double h = std::sqrt(std::fmax(0.0, R0 * R0 - a * a));
    const double px = c0.x + dx * a / d;
    const double pz = c0.z + dz * a / d;
    *s1 = InPlane(px + dz * h / d, pz - dx * h / d);
    *s2 = InPlane(px - dz * h / d, pz + dx * h / d);
    // 1 means the circles only touch, and s1 and s2 are then the same point.
    return d == R0 + R1 ? 1 : 2;
}

int RobotKinematicDelta2Linear::FindLineCircleIntersections(const DataTypes::Vector3& centre, float r,
                                                            const DataTypes::Vector3& p1, const DataTypes::Vector3& p2,
                                                            DataTypes::Vector3* s1, DataTypes::Vector3* s2) {
    const double dx = static_cast<double>(p2.x) - p1.x;
    const double dz = static_cast<double>(p2.z) - p1.z;
    const double ox = static_cast<double>(p1.x) - centre.x;
    const double oz = static_cast<double>(p1.z) - centre.z;
    const double qa = dx * dx + dz * dz;
    // The quadratic in t for p1 + t·(p2 − p1), where t is not limited to 0..1, so points beyond
    // the rail ends count. For centre (0,0), r 5, from (-10,3) to (10,3): t 0.7 and 0.3, giving
    // (4,3) and (-4,3).
    const double qb = 2 * (ox * dx + oz * dz);
    const double qc = ox * ox + oz * oz - static_cast<double>(r) * r;
    const double det = qb * qb - 4 * qa * qc;
    // qa near 0 means p1 and p2 coincide, so there is no line.
    if (qa <= 1e-7 || det < 0 || !std::isfinite(det)) {
        *s1 = *s2 = DataTypes::Vector3();
        return 0;
    }
    auto at = [&](double t) { return InPlane(p1.x + t * dx, p1.z + t * dz); };
    if (det == 0) {
        *s1 = at(-qb / (2 * qa));
        *s2 = DataTypes::Vector3();
        return 1;
    }
    *s1 = at((std::sqrt(det) - qb) / (2 * qa));
    *s2 = at((-qb - std::sqrt(det)) / (2 * qa));
    return 2;
}

// The joint argument is ignored: the carriages must already stand where SetJoints put them.
void RobotKinematicDelta2Linear::ForwardKin(float*, DataTypes::Matrix44* out) {
    DataTypes::Vector3 s1, s2;
    if (FindCircleCircleIntersections(carriage[0], lengthJoint, carriage[1], lengthJoint, &s1, &s2) == 0) {
        throw std::runtime_error(kNotReachable);
    }
    // The platform hangs below the carriages, so the lower intersection is taken.
    const DataTypes::Vector3 x = s1.z < s2.z ? s1 : s2;
    DataTypes::Matrix44 m;
    // A half turn about X, so the flange's Z axis points down.
    m(1, 1) = -1;
    m(2, 2) = -1;
    // Moves from the rods' joint point to the TCP, the inverse of the offset applied in
    // InverseKin.
    m.SetTranslation(x.x + tcpLeft, 0, x.z - tcpHeight);
    *out = Then(m, tool.toolMatrix);
}

void RobotKinematicDelta2Linear::InverseKin(const DataTypes::Matrix44& target, float* q) {
    DataTypes::Vector3 x = Then(target, tool.inverseToolMatrix).GetTranslation();
    x.x -= tcpLeft;
    // The target is brought back to the rods' joint point, which both rails then reach with the
    // same rod length.
    x.z += tcpHeight;
    for (int r = 0; r < 2; ++r) {
        DataTypes::Vector3 s1, s2;
        const int n = FindLineCircleIntersections(x, lengthJoint, railTop[r], railBottom[r], &s1, &s2);
        if (n == 0) throw std::runtime_error(kNotReachable);
        // The carriage holds the rod from above: the upper point (the only one when the rod touches the line).
        const DataTypes::Vector3 c = (n == 1 || s1.z >= s2.z) ? s1 : s2;
        // For a rail top (0,0,0) pointing down (0,0,-1) and a carriage at z -120, the joint value
        // is 120.
        q[r] = DataTypes::Vector3::Dot(c - railTop[r], railDirection[r]);
    }
}

void RobotKinematicDelta2Linear::SetJoints(const float* userJoints, bool check) {
    float q[maxJoints];
    float velocities[maxJoints];
    UserToInternal(userJoints, q);
    if (check) {
        // The stored velocities are copied first, and the checked ones reach CommitJoints only
        // after every check has passed.
        for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
        CheckJointsPending(q, velocities);
    }
    // ForwardKin reads the carriages, so they must be moved before it is called.
    for (int r = 0; r < 2; ++r) carriage[r] = railTop[r] + railDirection[r] * q[r];
    DataTypes::Matrix44 newPose;
    ForwardKin(q, &newPose);
    // Clears the rounding left in Y so the pose stays in the plane.
    newPose(1, 3) = 0;
    if (check) CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    CommitJoints(q, check ? velocities : nullptr);
    pose = newPose;
}

void RobotKinematicDelta2Linear::SetPosition(const DataTypes::Matrix44& target, float* extJoints) {
    // Written negated, so that a NaN Y is refused as well.
    if (!(std::fabs(target(1, 3)) <= kYTolerance)) {
        throw std::runtime_error("Kinematics Error Delta2: Y motion is not allowed");
    }
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[maxJoints] = {};
    InverseKin(target, q);
    // The external axes are taken as given, since InverseKin solves only the two rails.
    for (int i = 6; i < maxJoints; ++i) q[i] = extJoints[i];
    float velocities[maxJoints];
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(q, velocities);
    CommitJoints(q, velocities);
    pose = target;
    // Y within tolerance is stored as 0, as in SetJoints.
    pose(1, 3) = 0;
}
