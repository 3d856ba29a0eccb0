/*
 * Shared base for the SCARA variants: it reads the common lengths, drives the SetJoints and
 * SetPosition sequences and solves the horizontal arm. That arm has its shoulder at (distx1, 0),
 * arms radius1 and radius2, and an optional last arm radius3. Variants supply the header text,
 * extra attributes through ReadKinematic, ForwardKin, InverseKin and optionally PoseAfterSolve.
 * m_ElbowJoint is the elbow's joint index, with the shoulder right before it. elbowNegative picks
 * the elbow side for SolvePlanar; SetConfiguration sets it, and SetJoints derives it from the
 * elbow joint.
 */
#include "kinematics/RobotKinematicScara.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "kinematics/KinMath.h"
#include "kinematics/KinematicLog.h"

namespace {
// Kept from the stretched arm, mm.
constexpr double kReachMargin = 5;

// Ordinary product a·b (b applied first), in double precision.
DataTypes::Matrix44 Then(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b) {
    return KinMath::ToMatrix(KinMath::Mul(KinMath::FromMatrix(a), KinMath::FromMatrix(b)));
}

}  // namespace

RobotKinematicScara::RobotKinematicScara(const char* typeName, int elbowJoint) : m_ElbowJoint(elbowJoint) {
    kinematicTypeName = typeName;
    nrOfJoints = 4;
    joints[0] = 100;
    joints[1] = 30;
    joints[2] = -40;
    zOffset = 0;
    jointOffsets[2] = 90;
}

RobotKinematicScara::~RobotKinematicScara() = default;

void RobotKinematicScara::Init(const std::string& name, const std::string& type, const std::string& robotFile,
                               int velSet) {
    RobotKinematic::Init(name, type, robotFile, velSet);
    LogSingleton* log = LogSingleton::instance();
    log->add(" ");
    // A null header format skips the header line.
    if (const char* header = HeaderFormat()) log->addFormat(header, robotName, robotType);

    SetArmStartDefaults();

    ReadIniFile(robotFile);

    log->add("Nr of joints: ", nrOfJoints + nrOfExternalAxes);
    KinematicLog::JointLines(*this, nrOfJoints);
    SetMinMaxValues(jointLimits);
    log->addFormat("Kinematic length: hbase %.1lf, distx1 %.1lf, radius1 %.1lf, radius2 %.1lf, radius3 %.1lf", hbase,
                   distx1, radius1, radius2, radius3);
    log->add(" ");
    reachErrorLogged = false;
}

void RobotKinematicScara::ReadIniFile(const std::string& robotFile) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* robot = OpenRobotFile(doc, robotFile);
    if (robot == nullptr) return;
    if (tinyxml2::XMLElement* e = RequireElement(robot, "Kinematic", "54 Robot Ini not complete")) {
        ReadOptionalAttribute(e, "hbase", hbase);
        ReadOptionalAttribute(e, "distx1", distx1);
        ReadOptionalAttribute(e, "radius1", radius1);
        ReadOptionalAttribute(e, "radius2", radius2);
        ReadOptionalAttribute(e, "radius3", radius3);
        // Variant attributes are read from the same Kinematic element, after the shared ones.
        ReadKinematic(e);
    }
    ReadSoftwareMinMax(robot);
    ReadIniFileVelocities(robot);
    ReadManufacturerJointConfig(robot);
}

// Accepts true or false in any letter case, or a base-10 integer with nothing after it, where
// nonzero means true. So 1 and -3 give true and 0 gives false, while yes or 2x return false and
// leave value untouched.
bool RobotKinematicScara::ReadBoolAttribute(const tinyxml2::XMLElement* e, const char* name, bool& value) {
    const char* text = e->Attribute(name);
    if (text == nullptr) return false;
    const std::string word = StringHelper::ToLower(text);
    if (word == "true" || word == "false") {
        value = word == "true";
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    // Refuses text with no digits, trailing characters, or a number strtol reports out of range
    // through errno.
    if (end == text || *end != '\0' || errno != 0) return false;
    value = number != 0;
    return true;
}

void RobotKinematicScara::OutOfReach() {
    if (!reachErrorLogged) {
        LogSingleton::instance()->add("InvKin: OutofReach");
        reachErrorLogged = true;
    }
    // Thrown every time; only the log line is limited.
    throw 22;
}

void RobotKinematicScara::SolvePlanar(const DataTypes::Vector3& p, const DataTypes::Vector3& lastArm, bool withLast,
                                      float* q) {
    const double phi = std::atan2(static_cast<double>(lastArm.y), static_cast<double>(lastArm.x));
    double px = p.x, py = p.y;
    // Taking the last arm off leaves the outer end of the second arm.
    if (withLast) {
        px -= radius3 * std::cos(phi);
        py -= radius3 * std::sin(phi);
    }
    const double r1 = radius1, r2 = radius2;
    const double dx = px - distx1, dy = py;
    const double d = std::sqrt(dx * dx + dy * dy);
    // Keeps kReachMargin from the stretched arm; the negated test also refuses NaN.
    if (!(d <= r1 + r2 - kReachMargin)) OutOfReach();
    // Take radius1 = radius2 = 200 and a point 200 mm along X from the shoulder. That gives alpha
    // = 60, beta = 0 and gamma = 60 - 180 = -120. elbowNegative then yields shoulder 60 and elbow
    // -120, and the other side -60 and 120.
    const double alpha = std::acos((r2 * r2 - d * d - r1 * r1) / (-2.0 * d * r1)) * KinMath::kRadToDeg;
    const double beta = std::atan2(dy, dx) * KinMath::kRadToDeg;
    const double gamma = std::acos((d * d - r1 * r1 - r2 * r2) / (-2.0 * r1 * r2)) * KinMath::kRadToDeg - 180.0;
    // Closer to the shoulder axis than the arms fold (or on it): no solution.
    if (std::isnan(alpha) || std::isnan(beta) || std::isnan(gamma) || d == 0.0) OutOfReach();
    const double shoulder = elbowNegative ? alpha + beta : beta - alpha;
    const double elbow = elbowNegative ? gamma : -gamma;
    q[0] = static_cast<float>(KinMath::NearestDeg(shoulder, joints[m_ElbowJoint - 1]));
    q[1] = static_cast<float>(KinMath::NearestDeg(elbow, joints[m_ElbowJoint]));
    // The last joint supplies the rest of the last arm's direction, wrapped.
    q[2] = withLast ? static_cast<float>(KinMath::WrapDeg(phi * KinMath::kRadToDeg - q[0] - q[1])) : 0.0f;
}

void RobotKinematicScara::PlanarForward(float shoulder, float elbow, float last, bool withLast, double* x, double* y,
                                        double* directionDeg) const {
    const double t1 = shoulder * KinMath::kDegToRad;
    // Angles add up: the second arm's direction is shoulder plus elbow.
    const double t2 = t1 + elbow * KinMath::kDegToRad;
    *x = distx1 + radius1 * std::cos(t1) + radius2 * std::cos(t2);
    *y = radius1 * std::sin(t1) + radius2 * std::sin(t2);
    double direction = t2;
    if (withLast) {
        direction = t2 + last * KinMath::kDegToRad;
        *x += radius3 * std::cos(direction);
        *y += radius3 * std::sin(direction);
    }
    *directionDeg = direction * KinMath::kRadToDeg;
}

DataTypes::Matrix44 RobotKinematicScara::ToolPose(double x, double y, double z, double directionDeg,
                                                  bool toolDown) const {
    const double a = directionDeg * KinMath::kDegToRad;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    const DataTypes::Vector3 arm(c, s, 0), down(0, 0, -1);
    // Both layouts are right-handed (X × Y = Z). With the tool down, X runs along the last arm and
    // Z points down; otherwise X points down and Z runs along the arm.
    DataTypes::Matrix44 flange = toolDown ? DataTypes::Matrix44(arm, DataTypes::Vector3(s, -c, 0), down,
                                                                DataTypes::Vector3())
                                          : DataTypes::Matrix44(down, DataTypes::Vector3(-s, c, 0), arm,
                                                                DataTypes::Vector3());
    flange.SetTranslation(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    return Then(flange, tool.toolMatrix);
}

void RobotKinematicScara::SetJoints(const float* userJoints, bool check) {
    float q[maxJoints];
    float velocities[maxJoints];
    UserToInternal(userJoints, q);
    if (check) {
        for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
        CheckJointsPending(q, velocities);
    }
    DataTypes::Matrix44 newPose = pose;
    ForwardKin(q, &newPose);
    AddLinearAxisPositionOffset(q, newPose);
    if (check) CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());
    // velocities is filled only when check is set, hence nullptr otherwise.
    CommitJoints(q, check ? velocities : nullptr);
    pose = newPose;
    // An elbow turned past +-180 bends to the other side.
    elbowNegative = KinMath::WrapDeg(q[m_ElbowJoint]) < 0;
}

void RobotKinematicScara::SolveTarget(const DataTypes::Matrix44& target, float* q) {
    // The variant's inverse kinematics gets the flange, with the tool taken off.
    InverseKin(Then(target, tool.inverseToolMatrix), q);
}

DataTypes::Matrix44 RobotKinematicScara::PoseAfterSolve(const DataTypes::Matrix44& target, float*,
                                                        const DataTypes::Vector3&) {
    // The base keeps the requested target as the new pose.
    return target;
}

void RobotKinematicScara::SolvePosition(const DataTypes::Matrix44& target, const float* extJoints, float* q) {
    // All joints start at 0, and entries from index 6 up come from extJoints.
    for (int i = 0; i < maxJoints; ++i) q[i] = 0.0f;
    DataTypes::Matrix44 m = target;
    SubtractLinearAxisPositionOffset(extJoints, m);
    SolveTarget(m, q);
    for (int i = 6; i < maxJoints; ++i) q[i] = extJoints[i];
}

void RobotKinematicScara::SetPosition(const DataTypes::Matrix44& target, float* extJoints) {
    // Checked on the target as given, before the linear axis offset is taken off.
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float q[maxJoints];
    SolvePosition(target, extJoints, q);
    const DataTypes::Vector3 shift = ComputeLinearAxisPositionOffset(extJoints);
    float velocities[maxJoints];
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(q, velocities);
    const DataTypes::Matrix44 newPose = PoseAfterSolve(target, q, shift);
    CommitJoints(q, velocities);
    pose = newPose;
    // Cleared only once the whole move has gone through, so the next failure logs again.
    reachErrorLogged = false;
}

// ---- configurations ----

int RobotKinematicScara::ConfigurationCount() const { return 2; }

// Configuration 0 is the negative elbow, 1 the positive.
int RobotKinematicScara::Configuration() const { return elbowNegative ? 0 : 1; }

// Only the lowest bit counts, so 2 selects the negative elbow like 0.
void RobotKinematicScara::SetConfiguration(int c) { elbowNegative = (c & 1) == 0; }

int RobotKinematicScara::UndecidedConfigurationBits() const {
    // The stretched arm, which the inverse kinematics keeps off, bends to neither side.
    return KinMath::BeyondReach(radius1, radius2, joints[m_ElbowJoint], radius1 + radius2 - kReachMargin) ? 1 : 0;
}

// Counts from the shoulder index on. For an elbow at index 2, joint 0 does not count; for index 1,
// every joint below nrOfJoints does.
bool RobotKinematicScara::JointTurns(int joint) const { return joint >= m_ElbowJoint - 1 && joint < nrOfJoints; }

bool RobotKinematicScara::RefusedInEveryConfiguration(int code) const {
    // The reach is the same to either side of the elbow.
    return code == 22;
}

bool RobotKinematicScara::SwapSolveErrorLogged(bool logged) {
    const bool was = reachErrorLogged;
    // Returns the old flag so a caller can put it back.
    reachErrorLogged = logged;
    return was;
}
