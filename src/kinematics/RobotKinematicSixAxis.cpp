/*
 * Forward and inverse kinematics of a six-joint arm: the first three joints place the wrist centre
 * and the last three orient the flange. ArmFrame and WristFrame build the two halves, and
 * ForwardKinInternal chains them with the tool matrix. SetJoints uses that chain to turn user
 * joints into the committed pose, then derives the arm configuration flags from those joints.
 * SolvePosition reverses the chain: it strips the tool and flange length to get the wrist centre,
 * solves A1..A3 on the branch the flags select, rebuilds that arm frame, and takes A4..A6 from the
 * rotation left over. Failures throw 21, 22 or 23 and log only while errorLogged is false, which a
 * successful SetPosition clears. Init must run first because it sets forearmAngle from the lengths
 * read.
 */
#include "kinematics/RobotKinematicSixAxis.h"

#include <cmath>
#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "kinematics/KinMath.h"

namespace {

using KinMath::AcosRounded;
using KinMath::Frame;
using KinMath::FromMatrix;
using KinMath::kDegToRad;
using KinMath::kPi;
using KinMath::kRadToDeg;
using KinMath::Mul;
using KinMath::NearestDeg;
using KinMath::ToMatrix;
using KinMath::WrapDeg;

// A1..A3 frame (translation = wrist centre) and the wrist centre's radial
// distance in front of the A1 axis, q in degrees.
struct ArmGeometry {
    double lz0, lx1, lz1, lx2, lx3, lz3, lx4, lx6;
};

// The rotation is Rz(A1)·Ry(A2+A3), so the frame's Z axis runs along the forearm. Example with the
// default lengths and q = (0, 0, 90): phi is 90°, so rw = 400 and zw = 122.15 + 76.3 + 350 + 45 =
// 593.45. At q = (0, 0, 0) rw is -45, behind the base axis, because lz3 then points backwards.
Frame ArmFrame(const ArmGeometry& g, const float* q, double* wristFront) {
    const double a1 = q[0] * kDegToRad;
    const double a2 = q[1] * kDegToRad;
    const double phi = (static_cast<double>(q[1]) + q[2]) * kDegToRad;
    const double c1 = std::cos(a1), s1 = std::sin(a1);
    const double s2 = std::sin(a2), c2 = std::cos(a2);
    const double cp = std::cos(phi), sp = std::sin(phi);
    const double lx34 = g.lx3 + g.lx4;
    const double rw = g.lx1 + g.lx2 * s2 - g.lz3 * cp + lx34 * sp;
    const double zw = g.lz0 + g.lz1 + g.lx2 * c2 + g.lz3 * sp + lx34 * cp;
    Frame f;
    f.r[0][0] = c1 * cp; f.r[0][1] = -s1; f.r[0][2] = c1 * sp;
    f.r[1][0] = s1 * cp; f.r[1][1] = c1;  f.r[1][2] = s1 * sp;
    f.r[2][0] = -sp;     f.r[2][1] = 0;   f.r[2][2] = cp;
    f.t[0] = rw * c1;
    f.t[1] = rw * s1;
    f.t[2] = zw;
    if (wristFront != nullptr) *wristFront = rw;
    return f;
}

// Rz(q4)·Ry(q5)·Rz(q6)·Trans(0, 0, lx6).
Frame WristFrame(double lx6, const float* q) {
    const double a = q[3] * kDegToRad, b = q[4] * kDegToRad, c = q[5] * kDegToRad;
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    Frame f;
    f.r[0][0] = ca * cb * cc - sa * sc; f.r[0][1] = -ca * cb * sc - sa * cc; f.r[0][2] = ca * sb;
    f.r[1][0] = sa * cb * cc + ca * sc; f.r[1][1] = -sa * cb * sc + ca * cc; f.r[1][2] = sa * sb;
    f.r[2][0] = -sb * cc;               f.r[2][1] = sb * sc;                f.r[2][2] = cb;
    for (int i = 0; i < 3; ++i) f.t[i] = f.r[i][2] * lx6;
    return f;
}

}  // namespace

RobotKinematicSixAxis::RobotKinematicSixAxis() {
    nrOfJoints = 6;
    kinematicTypeName = "RobotKinematicSixAxis";
    joints[1] = 30;
    joints[2] = 40;
    zOffset = 0;
    jointOffsets[2] = 90;
}

RobotKinematicSixAxis::~RobotKinematicSixAxis() = default;

// The base state is always copied; when `from` is not a six-axis kinematic, or is this object,
// nothing more is taken. Configuration flags, wristPoint and forearmAngle are copied too, so the
// copy solves on the same branch without a new Init.
void RobotKinematicSixAxis::clone(RobotKinematic* from) {
    RobotKinematic::clone(from);
    auto* other = dynamic_cast<RobotKinematicSixAxis*>(from);
    if (other == nullptr || other == this) return;
    lz0 = other->lz0;
    lx1 = other->lx1;
    lz1 = other->lz1;
    lx2 = other->lx2;
    lx3 = other->lx3;
    lz3 = other->lz3;
    lx4 = other->lx4;
    lx6 = other->lx6;
    errorLogged = other->errorLogged;
    armFront = other->armFront;
    elbowUp = other->elbowUp;
    wristFlipped = other->wristFlipped;
    wristAngular = other->wristAngular;
    wristDifferential = other->wristDifferential;
    wristPoint = other->wristPoint;
    singularityCenter = other->singularityCenter;
    singularityEllbow = other->singularityEllbow;
    singularityWrist = other->singularityWrist;
    forearmAngle = other->forearmAngle;
}

RobotKinematic* RobotKinematicSixAxis::clone() {
    auto* copy = new RobotKinematicSixAxis();
    copy->clone(this);
    return copy;
}

// Example: A5 = 30 and A6 = 10 give motors 20 and 40. AdaptMotorsToJoints turns 20 and 40 back
// into (40 + 20) / 2 = 30 and (40 - 20) / 2 = 10.
void RobotKinematicSixAxis::AdaptJointsToMotors(float* v) {
    if (!wristDifferential) return;
    const float a5 = v[4], a6 = v[5];
    v[4] = a5 - a6;
    v[5] = a5 + a6;
}

void RobotKinematicSixAxis::AdaptMotorsToJoints(float* v) {
    if (!wristDifferential) return;
    // Exact inverse of AdaptJointsToMotors.
    const float m5 = v[4], m6 = v[5];
    v[4] = (m5 + m6) * 0.5f;
    v[5] = (m6 - m5) * 0.5f;
}

void RobotKinematicSixAxis::Init(const std::string& name, const std::string& type, const std::string& robotFile,
                                 int velSet) {
    RobotKinematic::Init(name, type, robotFile, velSet);
    LogSingleton* log = LogSingleton::instance();
    log->add(" ");
    log->addFormat("RKSixAxis %s / %s  - Kinematic Data: ", robotName, robotType);

    pose = DataTypes::Matrix44();
    pose.SetTranslation(400.0f, 50.0f, 300.0f);
    for (int i = 0; i < 6; ++i) {
        maxJointVelocities[i] = 20;
        maxJointAccelerations[i] = 500;
    }
    jointLimits[0][0] = -120;
    jointLimits[0][1] = 120;
    jointLimits[1][0] = -180;
    jointLimits[1][1] = 100;
    for (int i = 2; i < 6; ++i) {
        jointLimits[i][0] = -180;
        jointLimits[i][1] = 180;
    }

    ReadIniFile(robotFile);

    for (int i = 0; i < nrOfJoints; ++i) {
        log->addFormat("   Joint %d: Min %.1lf Max %.1lf MaxVel %.1lf MaxAcc %.1lf JointOffset %.1lf JointDirection %.1lf",
                       i, jointLimits[i][0], jointLimits[i][1], maxJointVelocities[i], maxJointAccelerations[i],
                       jointOffsets[i], jointDirections[i]);
    }
    for (int j = 0; j < 3; ++j) {
        if (!extAxisPresent[j]) continue;
        const int i = 6 + j;
        log->addFormat("   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", j + 1,
                       jointLimits[i][0], jointLimits[i][1], maxJointVelocities[i], jointOffsets[i], jointDirections[i]);
    }
    SetMinMaxValues(jointLimits);
    log->addFormat("   Joint length: lz0 %.1lf, lx1 %.1lf, lz1 %.1lf, lx2 %.1lf, lx3 %.1lf, lz3 %.1lf, lx4 %.1lf, lx6 %.1lf",
                   lz0, lx1, lz1, lx2, lx3, lz3, lx4, lx6);
    log->addFormat("   Singularities: Center %.1lf, Ellbow %.1lf Wrist %.1lf", singularityCenter, singularityEllbow,
                   singularityWrist);
    log->add(" ");
    // This runs after ReadIniFile because it depends on the lengths read. It is the tilt of the
    // elbow-to-wrist line against its lx3 + lx4 part, about 6.42° for 45 and 400.
    forearmAngle = std::atan(lz3 / (lx3 + lx4));
    errorLogged = false;
}

void RobotKinematicSixAxis::ReadIniFile(const std::string& robotFile) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* robot = OpenRobotFile(doc, robotFile);
    if (robot == nullptr) return;

    if (tinyxml2::XMLElement* e = RequireElement(robot, "Kinematic", "54 Robot Ini not complete")) {
        ReadOptionalAttribute(e, "lz0", lz0);
        ReadOptionalAttribute(e, "lx1", lx1);
        ReadOptionalAttribute(e, "lz1", lz1);
        ReadOptionalAttribute(e, "lx2", lx2);
        ReadOptionalAttribute(e, "lx3", lx3);
        ReadOptionalAttribute(e, "lz3", lz3);
        ReadOptionalAttribute(e, "lx4", lx4);
        ReadOptionalAttribute(e, "lx6", lx6);
        // The match ignores letter case. Only these two values set a flag, and neither flag is
        // cleared here.
        if (const char* wrist = e->Attribute("Wrist")) {
            const std::string kind = StringHelper::ToLower(wrist);
            if (kind == "angular") wristAngular = true;
            if (kind == "differential") wristDifferential = true;
        }
    }
    ReadSoftwareMinMax(robot);
    ReadIniFileVelocities(robot);
    ReadManufacturerJointConfig(robot);
    if (tinyxml2::XMLElement* e = RequireElement(robot, "SINGULARITIES", "59 Robot Ini not complete", true)) {
        ReadOptionalAttribute(e, "Wrist", singularityWrist, Number::Margin);
        ReadOptionalAttribute(e, "Center", singularityCenter, Number::Margin);
        ReadOptionalAttribute(e, "Ellbow", singularityEllbow, Number::Margin);
    }
}

// ---- forward kinematics ----

void RobotKinematicSixAxis::ForwardKinInternal(const float* q, DataTypes::Matrix44* out, DataTypes::Vector3* wrist,
                                               double* wristFront) const {
    const ArmGeometry g{lz0, lx1, lz1, lx2, lx3, lz3, lx4, lx6};
    const Frame arm = ArmFrame(g, q, wristFront);
    if (wrist != nullptr) {
        *wrist = DataTypes::Vector3(static_cast<float>(arm.t[0]), static_cast<float>(arm.t[1]),
                                    static_cast<float>(arm.t[2]));
    }
    const Frame flange = Mul(arm, WristFrame(lx6, q));
    ToMatrix(Mul(flange, FromMatrix(tool.toolMatrix)), out);
}

void RobotKinematicSixAxis::ForwardKin(const float* q, DataTypes::Matrix44* out) {
    ForwardKinInternal(q, out, &wristPoint, nullptr);
}

void RobotKinematicSixAxis::ForwardKinJ1toJ3(const float* q, DataTypes::Matrix44* m) {
    const ArmGeometry g{lz0, lx1, lz1, lx2, lx3, lz3, lx4, lx6};
    const Frame arm = ArmFrame(g, q, nullptr);
    ToMatrix(arm, m);
    wristPoint = DataTypes::Vector3(static_cast<float>(arm.t[0]), static_cast<float>(arm.t[1]),
                                    static_cast<float>(arm.t[2]));
}

void RobotKinematicSixAxis::ForwardKinJ4toJ6(const float* q, DataTypes::Matrix44* w) {
    ToMatrix(WristFrame(lx6, q), w);
}

// Example with the defaults: A3 = 90 gives 90 - 6.42 = 83.58, so elbowUp is true. An A5 of exactly
// 0 counts as flipped, matching ComputeA4toA6, which keeps A5 at or below zero when flipped.
void RobotKinematicSixAxis::UpdateConfigurationFlags(const float* q, double wristFront) {
    // The elbow is stretched where A3 equals the forearm's own angle.
    elbowUp = WrapDeg(q[2] - forearmAngle * kRadToDeg) >= 0.0;
    wristFlipped = WrapDeg(q[4]) <= 0.0;
    // A wrist centre behind the A1 axis mirrors the arm plane, and ComputeA1toA3's back solution
    // maps A3 - forearmAngle to its negative. Inverting elbowUp keeps the flag naming the same
    // branch.
    if (wristFront < 0.0) {
        armFront = false;
        elbowUp = !elbowUp;
    } else {
        armFront = true;
    }
}

// The new pose is checked against the previous one before it is overwritten. The flags are taken
// from these joints last, so the next SetPosition solves on their branch.
void RobotKinematicSixAxis::SetJoints(const float* userJoints, bool check) {
    float q[maxJoints];
    float velocities[maxJoints];
    UserToInternal(userJoints, q);
    if (check) {
        for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
        CheckJointsPending(q, velocities);
    }
    DataTypes::Matrix44 newPose;
    DataTypes::Vector3 wrist;
    double wristFront = 0;
    ForwardKinInternal(q, &newPose, &wrist, &wristFront);
    AddLinearAxisPositionOffset(q, newPose);
    // Report the pose in the frame of SetPosition's targets, which are raised by zOffset.
    newPose(2, 3) -= zOffset;
    if (check) CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    CommitJoints(q, check ? velocities : nullptr);
    pose = newPose;
    wristPoint = wrist;
    UpdateConfigurationFlags(q, wristFront);
}

// ---- inverse kinematics ----

void RobotKinematicSixAxis::SolvePosition(const DataTypes::Matrix44& target, const float* extJoints, float* q) {
    // Raising by zOffset undoes the subtraction in SetJoints; removing the linear axes' shift
    // makes the arm solve relative to its own base.
    DataTypes::Matrix44 base = target;
    base(2, 3) += zOffset;
    SubtractLinearAxisPositionOffset(extJoints, base);
    // Seeding keeps current values in the slots the solver leaves alone. External axes from index
    // 6 are then replaced by extJoints.
    for (int i = 0; i < maxJoints; ++i) q[i] = joints[i];
    InverseKinInternal(base, q);
    for (int i = 6; i < maxJoints; ++i) q[i] = extJoints[i];
}

// Nothing is committed before the box check, the solve (which may throw 21 to 23) and the joint
// check have run. The pose stored is the target as given; the configuration flags stay unchanged.
void RobotKinematicSixAxis::SetPosition(const DataTypes::Matrix44& target, float* extJoints) {
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[maxJoints];
    SolvePosition(target, extJoints, q);

    float velocities[maxJoints];
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(q, velocities);

    CommitJoints(q, velocities);
    pose = target;
    errorLogged = false;
}

void RobotKinematicSixAxis::InverseKin(const DataTypes::Matrix44& target, float* q) {
    InverseKinInternal(target, q);
}

// The arm frame of the fresh A1..A3 must be rebuilt before A4..A6, because the wrist angles are
// read relative to it.
void RobotKinematicSixAxis::InverseKinInternal(const DataTypes::Matrix44& target, float* out) {
    const Frame flangeFrame = Mul(FromMatrix(target), FromMatrix(tool.inverseToolMatrix));
    DataTypes::Matrix44 flange;
    ToMatrix(flangeFrame, &flange);
    float q[6];
    ComputeA1toA3(flange, q);
    DataTypes::Matrix44 arm;
    ForwardKinJ1toJ3(q, &arm);
    ComputeA4toA6(flange, arm, q);
    for (int i = 0; i < nrOfJoints && i < 6; ++i) out[i] = q[i];
}

void RobotKinematicSixAxis::ComputeA1toA3(const DataTypes::Matrix44& f, float* q) {
    LogSingleton* log = LogSingleton::instance();
    // The wrist centre is the flange origin minus lx6 along the flange Z axis. pz is measured from
    // the shoulder height lz0 + lz1.
    const double px = f(0, 3) - static_cast<double>(f(0, 2)) * lx6;
    const double py = f(1, 3) - static_cast<double>(f(1, 2)) * lx6;
    const double pz = f(2, 3) - static_cast<double>(f(2, 2)) * lx6 - (static_cast<double>(lz0) + lz1);

    // The test is a square around the base axis, not a circle. With the default 100, px = 50 and
    // py = -80 already throw 21.
    if (std::fabs(px) < singularityCenter && std::fabs(py) < singularityCenter) {
        if (!errorLogged) {
            log->addErrorFormat("Kinematic Error: too close to center axis! %.1lf %1.lf %1.lf", px, py,
                                static_cast<double>(singularityCenter));
            errorLogged = true;
        }
        throw 21;
    }
    const double a1 = std::atan2(py, px);
    double r = std::sqrt(px * px + py * py);
    // An A2 axis offset by lx1 shortens the radial distance when the arm reaches forward and
    // lengthens it when the arm reaches over the back.
    r = armFront ? r - lx1 : r + lx1;

    const double d = std::sqrt(r * r + pz * pz);
    // The reach limit is lx2 + lx3 + lx4 minus the elbow margin, 350 + 400 - 20 = 730 for the
    // defaults; lz3 is not part of it.
    if ((static_cast<double>(lx2) + lx3 + lx4) - singularityEllbow < d) {
        if (!errorLogged) {
            log->addError("InvKin: OutofReach");
            errorLogged = true;
        }
        throw 22;
    }
    // The triangle shoulder, elbow, wrist centre has sides u, L and d; beta is its angle at the
    // shoulder, gamma its angle at the elbow. Example for r = 400, pz = 395: d = 562.16, L =
    // 402.52, beta = 45.36°, gamma = 96.42°.
    const double lx34 = static_cast<double>(lx3) + lx4;
    const double L2 = lx34 * lx34 + static_cast<double>(lz3) * lz3;
    const double L = std::sqrt(L2);
    const double u = lx2;
    const double beta = AcosRounded((d * d - L2 + u * u) / (2.0 * d * u));
    const double gamma = AcosRounded((L2 - d * d + u * u) / (2.0 * L * u));
    const double psi = forearmAngle;

    // Direction of the wrist centre seen from the shoulder, from vertical towards the front.
    const double lambda = std::atan2(r, pz);
    // Continuing the example: lambda = atan2(400, 395) = 45.36°, so elbow up gives A2 = 0 and A3 =
    // 180 - (96.42 - 6.42) = 90. These are the joints that ArmFrame maps to that point.
    double q1 = a1 * kRadToDeg;
    double q2 = (elbowUp ? lambda - beta : lambda + beta) * kRadToDeg;
    double q3 = elbowUp ? 180.0 - (gamma - psi) * kRadToDeg : (gamma + psi) * kRadToDeg - 180.0;
    // Behind the base, A1 turns by 180° and is wrapped into (-180, 180], A2 changes sign, and A3
    // is mirrored about the forearm angle.
    if (!armFront) {
        q1 += 180.0;
        if (q1 > 180.0) q1 -= 360.0;
        q2 = -q2;
        // Mirroring the arm plane mirrors the forearm's own angle as well.
        q3 = -q3 + 2.0 * psi * kRadToDeg;
    }
    q[0] = static_cast<float>(NearestDeg(q1, joints[0]));
    q[1] = static_cast<float>(NearestDeg(q2, joints[1]));
    q[2] = static_cast<float>(NearestDeg(q3, joints[2]));
}

void RobotKinematicSixAxis::ComputeA4toA6(const DataTypes::Matrix44& f, const DataTypes::Matrix44& m, float* q) {
    // R = M^-1 · F; M is rigid, so its inverse rotation is the transpose.
    double R[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            R[i][j] = static_cast<double>(m(0, i)) * f(0, j) + static_cast<double>(m(1, i)) * f(1, j) +
                      static_cast<double>(m(2, i)) * f(2, j);
        }
    }
    // s is the sine of |A5|. Below tan of the wrist margin, 0.0875 for 5°, the A4 and A6 axes
    // nearly line up and 23 is thrown.
    const double s = std::sqrt(R[0][2] * R[0][2] + R[1][2] * R[1][2]);
    if (s < std::tan(singularityWrist * 0.017453292)) {
        if (!errorLogged) {
            LogSingleton::instance()->addError("InvKin: HandSingularity: " + std::to_string(s));
            errorLogged = true;
        }
        throw 23;
    }
    double a4 = -std::atan2(R[1][2], -R[0][2]);
    const double c4 = std::cos(a4), s4 = std::sin(a4);
    // R' = Rz(-a4)·R
    const double r00 = c4 * R[0][0] + s4 * R[1][0];
    const double r02 = c4 * R[0][2] + s4 * R[1][2];
    const double r10 = -s4 * R[0][0] + c4 * R[1][0];
    const double r20 = R[2][0];
    const double r22 = R[2][2];
    double a5 = -std::atan2(-r02, r22);
    // R'' = Ry(-a5)·R'
    const double c5 = std::cos(a5), s5 = std::sin(a5);
    const double rr00 = c5 * r00 - s5 * r20;
    const double rr10 = r10;
    double a6 = std::atan2(rr10, rr00);

    // The triple (A4 ± 180°, -A5, A6 ± 180°) gives the same orientation. It is chosen so that A5
    // is non-positive when wristFlipped is set and non-negative otherwise.
    if ((wristFlipped && a5 > 0) || (!wristFlipped && a5 < 0)) {
        a4 = a4 > 0 ? a4 - kPi : a4 + kPi;
        a5 = -a5;
        a6 = a6 > 0 ? a6 - kPi : a6 + kPi;
    }
    q[3] = static_cast<float>(NearestDeg(a4 * kRadToDeg, joints[3]));
    q[4] = static_cast<float>(NearestDeg(a5 * kRadToDeg, joints[4]));
    q[5] = static_cast<float>(NearestDeg(a6 * kRadToDeg, joints[5]));
}

// ---- configurations ----

int RobotKinematicSixAxis::ConfigurationCount() const { return 8; }

// Example: behind the base, elbow up, wrist flipped gives 1 | 0 | 4 = 5, and SetConfiguration(5)
// restores those flags.
int RobotKinematicSixAxis::Configuration() const {
    return (armFront ? 0 : 1) | (elbowUp ? 0 : 2) | (wristFlipped ? 4 : 0);
}

void RobotKinematicSixAxis::SetConfiguration(int c) {
    armFront = (c & 1) == 0;
    elbowUp = (c & 2) == 0;
    wristFlipped = (c & 4) != 0;
}

// Bit 1 tests the stored wristPoint against ComputeA1toA3's centre square. Bit 2 passes the elbow
// angle, A3 minus forearmAngle, to KinMath::BeyondReach with the same reach limit. Bit 4 applies
// ComputeA4toA6's wrist threshold to the current A5.
int RobotKinematicSixAxis::UndecidedConfigurationBits() const {
    // Where the inverse kinematics itself refuses, the arm has no side of its own.
    int bits = 0;
    if (std::fabs(wristPoint.x) < singularityCenter && std::fabs(wristPoint.y) < singularityCenter) bits |= 1;
    const double lx34 = static_cast<double>(lx3) + lx4;
    const double fore = std::sqrt(lx34 * lx34 + static_cast<double>(lz3) * lz3);
    if (KinMath::BeyondReach(lx2, fore, joints[2] - forearmAngle * kRadToDeg, lx2 + lx34 - singularityEllbow)) {
        bits |= 2;
    }
    if (std::fabs(std::sin(joints[4] * KinMath::kDegToRad)) < std::tan(singularityWrist * KinMath::kDegToRad)) {
        bits |= 4;
    }
    return bits;
}

bool RobotKinematicSixAxis::JointTurns(int joint) const { return joint >= 0 && joint < 6; }

// Elbow and wrist bits leave d unchanged. With lx1 = 0, r ± lx1 is the same in front and behind,
// so a 22 fails on every branch.
bool RobotKinematicSixAxis::RefusedInEveryConfiguration(int code) const {
    // The wrist centre decides both; only an A2 axis beside the A1 axis makes the reach differ behind the base.
    return code == 21 || (code == 22 && lx1 == 0.0f);
}

// This returns the old once-only log flag and installs `logged`, so a caller can later restore the
// old value.
bool RobotKinematicSixAxis::SwapSolveErrorLogged(bool logged) {
    const bool was = errorLogged;
    errorLogged = logged;
    return was;
}
