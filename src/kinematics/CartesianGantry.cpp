/*
 * Kinematics of a Cartesian gantry in four layouts, which LayoutOf describes by axis count, third
 * column, names and default offset. The constructor sets built-in geometry and limits. Init lets
 * ReadIniFile override them from the robot file, then builds axisMatrix from the axis directions
 * and inverts it. SetJoints is the forward path: the offset plus each joint times its axis
 * direction, then the tool frame. SetPosition is the inverse path: it strips the tool and any
 * external shift from the target and maps the rest through axisMatrixInverse. Both paths check the
 * joints, then commit them and store the pose.
 */
#include "kinematics/CartesianGantry.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/Filesystem.h"
#include "common/LogSingleton.h"
#include "kinematics/KinMath.h"

using KinMath::Frame;
using KinMath::kRadToDeg;

namespace {

// "dirA1" and its sisters: one to three numbers separated by blanks; the
// components after the last number keep their values. Each number is read
// whole (a "0x1" or "1O" is no 0 or 1): false, and nothing taken, otherwise.
bool ParseDirection(const char* text, DataTypes::Vector3& dir) {
    // Components not written keep dir's current values. For example, "0 0.5" on (0,0,-1) gives
    // (0,0.5,-1). A bad word, a fourth word or a blank text returns before dir is written.
    std::istringstream words(text);
    std::string word;
    float v[3] = {dir.x, dir.y, dir.z};
    int n = 0;
    while (words >> word) {
        double value = 0.0;
        if (n == 3 || !ConfigValue::ParseNumber(word.c_str(), value) || std::fabs(value) > 1e5) return false;
        v[n++] = static_cast<float>(value);
    }
    if (n == 0) return false;
    dir = DataTypes::Vector3(v[0], v[1], v[2]);
    return true;
}

}  // namespace

CartesianGantry::Layout CartesianGantry::LayoutOf(Member member) {
    using DataTypes::Vector3;
    // Only the three-axis layouts start from this offset; the two-axis layouts start at zero.
    const Vector3 standardOffset(-195, -250, 130);
    switch (member) {
        case Member::OneAxis:
            return Layout{3, true, Vector3(), -1, true, false, 3, "RKCartesian", "RobotKinematicCartesian1Axis",
                          standardOffset};
        case Member::TwoAxisLine:
            return Layout{2, false, Vector3(0, 1, 0), 1, true, true, 2, "RKCartesian", "RobotKinematicCartesian",
                          Vector3()};
        case Member::TwoAxisPlane:
            return Layout{2, false, Vector3(0, 0, 1), 2, false, true, 3, "RKCartesianFlat",
                          "RobotKinematicCartesian2AxisPlane", Vector3()};
        case Member::ThreeAxis:
        default:
            return Layout{3, true, Vector3(), -1, true, true, 3, "RKCartesian", "RobotKinematicCartesian3Axis",
                          standardOffset};
    }
}

CartesianGantry::CartesianGantry(const char* typeName, const Layout& layout) : m_Layout(layout) {
    kinematicTypeName = typeName;
    nrOfJoints = layout.axes;
    axisDirections[0] = DataTypes::Vector3(1, 0, 0);
    axisDirections[1] = DataTypes::Vector3(0, 1, 0);
    // A two-axis layout gets its layout's fixed column as the third direction, which Init uses as
    // the matrix's third column.
    axisDirections[2] = layout.axes == 3 ? DataTypes::Vector3(0, 0, -1) : layout.fixedColumn;
    gantryOffset = layout.defaultOffset;
    for (int i = 0; i < maxJoints; ++i) {
        maxJointVelocities[i] = 100;
        maxJointAccelerations[i] = 100;
        maxJointAccelerationIncs[i] = 100;
    }
    accLin = 1000;
    accLinInc = 2000;
    // Rows 0 to 2 are linear travel, and row 3 is the fourth axis's ±179.5. Rows from 6 on are the
    // external axes that Init logs.
    const float limits[maxJoints][2] = {{-5, 500},        {-5, 500},        {-5, 300},
                                        {-179.5f, 179.5f}, {0, 0},           {0, 0},
                                        {-179.5f, 179.5f}, {-179.5f, 179.5f}, {-179.5f, 179.5f}};
    for (int i = 0; i < maxJoints; ++i) {
        jointLimits[i][0] = limits[i][0];
        jointLimits[i][1] = limits[i][1];
    }
    // Only the first four joints are zeroed here.
    for (int i = 0; i < 4; ++i) joints[i] = 0;
    pose = DataTypes::Matrix44();
}

CartesianGantry::~CartesianGantry() = default;

// The base part is always cloned. Gantry geometry is copied only from another CartesianGantry;
// m_Layout is not copied.
void CartesianGantry::clone(RobotKinematic* from) {
    RobotKinematic::clone(from);
    auto* other = dynamic_cast<CartesianGantry*>(from);
    if (other == nullptr || other == this) return;
    for (int i = 0; i < 3; ++i) {
        axisLengths[i] = other->axisLengths[i];
        axisDirections[i] = other->axisDirections[i];
    }
    axisMatrix = other->axisMatrix;
    axisMatrixInverse = other->axisMatrixInverse;
    gantryOffset = other->gantryOffset;
    fourthAxis = other->fourthAxis;
}

// The fourth axis adds one more A<n>Min/A<n>Max pair to what the layout reads from the file.
int CartesianGantry::LimitCount() const { return m_Layout.limitsInFile + (fourthAxis ? 1 : 0); }

void CartesianGantry::Init(const std::string& name, const std::string& type, const std::string& robotFile,
                           int velSet) {
    RobotKinematic::Init(name, type, robotFile, velSet);
    LogSingleton* log = LogSingleton::instance();
    log->add(" ");
    log->addFormat(std::string(m_Layout.header) + " %s / %s  - Kinematic Data: ", robotName, robotType);

    // The file must be read before the matrix is built, because it may replace the axis
    // directions.
    ReadIniFile(robotFile);

    const DataTypes::Vector3 third = m_Layout.axes == 3 ? axisDirections[2] : m_Layout.fixedColumn;
    axisMatrix = DataTypes::Matrix44(axisDirections[0], axisDirections[1], third, DataTypes::Vector3(0, 0, 0));
    try {
        axisMatrixInverse = axisMatrix.Inverse();
    } catch (const std::exception& e) {
        // Dependent directions leave no inverse: the gantry cannot be moved.
        // Without a readable file the file's own reason stands.
        log->addError(kinematicTypeName + ": axis directions are linearly dependent (" + e.what() + ")");
        // Without a readable file, a reason such as "51" is already set and must not be replaced.
        if (m_FileRead) SetSeriousFail("54 Robot Ini not complete");
    }

    const char* lengthNames[3] = {"1", "2", "3"};
    for (int i = 0; i < m_Layout.axes; ++i) {
        log->addFormat(std::string("   Linear Axis ") + lengthNames[i] + ":  Dir %.1lf, %.1lf, %.1lf   Length: %.1lf",
                       axisDirections[i].x, axisDirections[i].y, axisDirections[i].z, axisLengths[i]);
    }
    if (m_Layout.axes == 3) {
        log->addFormat("   Offset: %.1lf, %.1lf, %.1lf", gantryOffset.x, gantryOffset.y, gantryOffset.z);
        log->add(fourthAxis ? "Fourth Axis is available" : "Fourth Axis is NOT available");
    }
    for (int i = 0; i < nrOfJoints; ++i) {
        log->addFormat(
            "   Joint %d:  Min %.1lf  Max %.1lf   MaxVel %.1lf   MaxAcc %.1lf   JointOffset %.1lf   JointDirection %.1lf",
            i, jointLimits[i][0], jointLimits[i][1], maxJointVelocities[i], maxJointAccelerations[i], jointOffsets[i],
            jointDirections[i]);
    }
    // External joints start at index 6 in the joint arrays.
    for (int j = 0; j < nrOfExternalAxes; ++j) {
        const int i = 6 + j;
        log->addFormat("   ExtJoint %d: Min %.1lf Max %.1lf MaxVel %.1lf JointOffset %.1lf JointDirection %.1lf", j,
                       jointLimits[i][0], jointLimits[i][1], maxJointVelocities[i], jointOffsets[i], jointDirections[i]);
    }
    SetMinMaxValues(jointLimits);
    log->add(" ");
}

void CartesianGantry::ReadIniFile(const std::string& robotFile) {
    m_FileRead = false;
    std::ifstream probe(robotFile);
    // The path must open and also be a regular file.
    if (!probe.is_open() || !Filesystem::IsFile(robotFile)) {
        LogSingleton::instance()->addError(std::string(m_Layout.missingFileName) +
                                           ": could not find robot ini file: " + robotFile);
        SetSeriousFail("51 Robot Ini not found");
        return;
    }
    probe.close();
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* robot = OpenRobotFile(doc, robotFile);
    if (robot == nullptr) return;
    // m_FileRead is set only once the file parsed to a robot element; Init checks it before adding
    // its own failure.
    m_FileRead = true;

    if (tinyxml2::XMLElement* e = RequireElement(robot, "Kinematic", "54 Robot Ini not complete")) {
        if (m_Layout.mayHaveFourthAxis) {
            bool value = false;
            // A false or unreadable FourthAxis leaves fourthAxis and nrOfJoints as they were. The
            // flag must be read before SoftwareMinMax, because LimitCount depends on it.
            if (e->QueryBoolAttribute("FourthAxis", &value) == tinyxml2::XML_SUCCESS) {
                fourthAxis = value;
                if (fourthAxis) nrOfJoints = 4;
            }
        }
        // Without lengths the gantry has its built-in geometry.
        ReadOptionalAttribute(e, "lx", axisLengths[0], Number::Length);
        ReadOptionalAttribute(e, "ly", axisLengths[1], Number::Length);
        ReadOptionalAttribute(e, "lz", axisLengths[2], Number::Length);
        // The offsets are read for every layout, but Init logs them only for three axes.
        ReadOptionalAttribute(e, "xOffset", gantryOffset.x, Number::Offset);
        ReadOptionalAttribute(e, "yOffset", gantryOffset.y, Number::Offset);
        ReadOptionalAttribute(e, "zOffset", gantryOffset.z, Number::Offset);
        const char* names[3] = {"dirA1", "dirA2", "dirA3"};
        for (int i = 0; i < m_Layout.axes; ++i) {
            const char* text = e->Attribute(names[i]);
            // A present but malformed direction is refused. Because ParseDirection writes nothing
            // on failure, the axis keeps its built-in direction.
            if (text != nullptr && !ParseDirection(text, axisDirections[i]))
                RefuseAttribute(e, names[i], "one to three numbers from -100000 to 100000");
        }
    }
    if (tinyxml2::XMLElement* e = RequireElement(robot, "SoftwareMinMax", "55 Robot Ini not complete")) {
        for (int i = 0; i < LimitCount(); ++i) ReadLimitPair(e, i, true);
    }
    ReadIniFileVelocities(robot);
}

void CartesianGantry::FlangeRotation(double q4, double r[3][3]) const {
    if (fourthAxis) {
        // Rx(180)·Rz(-q4): tool down, its X axis turned to q4 about the vertical.
        const double c = std::cos(q4 * KinMath::kDegToRad), s = std::sin(q4 * KinMath::kDegToRad);
        // At q4=0 this is diag(1,-1,-1), the same as the tool-down case. At q4=90, c=0 and s=1
        // give rows (0,1,0), (1,0,0), (0,0,-1), so atan2(r10,r00) in SetPosition returns 90.
        const double m[3][3] = {{c, s, 0}, {s, -c, 0}, {0, 0, -1}};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
        }
        return;
    }
    const double d = m_Layout.toolDown ? -1.0 : 1.0;
    const double m[3][3] = {{1, 0, 0}, {0, d, 0}, {0, 0, d}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
    }
}

// Joint velocities are copied and checked only when `check` is set. Otherwise CommitJoints gets
// null velocities.
void CartesianGantry::SetJoints(const float* userJoints, bool check) {
    float q[maxJoints];
    float velocities[maxJoints];
    UserToInternal(userJoints, q);
    if (check) {
        for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
        CheckJointsPending(q, velocities);
    }
    Frame flange;
    FlangeRotation(fourthAxis ? q[3] : 0.0, flange.r);
    const DataTypes::Vector3 o = gantryOffset;
    flange.t[0] = o.x;
    flange.t[1] = o.y;
    flange.t[2] = o.z;
    // With the standard offset (-195,-250,130), joints (10,20,30) and directions x, y and -z, the
    // flange sits at (-185,-230,100).
    for (int a = 0; a < m_Layout.axes; ++a) {
        flange.t[0] += static_cast<double>(q[a]) * axisDirections[a].x;
        flange.t[1] += static_cast<double>(q[a]) * axisDirections[a].y;
        flange.t[2] += static_cast<double>(q[a]) * axisDirections[a].z;
    }
    DataTypes::Matrix44 newPose;
    KinMath::ToMatrix(KinMath::Mul(flange, KinMath::FromMatrix(tool.toolMatrix)), &newPose);
    if (m_Layout.externalShift) AddLinearAxisPositionOffset(q, newPose);
    // The box guards the tool centre point, as for Cartesian set-points.
    if (check) CheckVirtualBox(newPose.GetTranslation(), pose.GetTranslation());

    CommitJoints(q, check ? velocities : nullptr);
    pose = newPose;
}

void CartesianGantry::SetPosition(const DataTypes::Matrix44& target, float* extJoints) {
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());
    float j[maxJoints] = {};

    // The fourth axis turns the flange: its angle comes from the flange's X
    // axis, the tool's own turn taken off.
    double q4 = 0;
    if (fourthAxis) {
        // Multiplying by the inverse tool matrix gives the flange frame. NearestDeg gets the
        // current joints[3] as its reference angle.
        const Frame f0 = KinMath::Mul(KinMath::FromMatrix(target), KinMath::FromMatrix(tool.inverseToolMatrix));
        q4 = KinMath::NearestDeg(std::atan2(f0.r[1][0], f0.r[0][0]) * kRadToDeg, joints[3]);
    }
    // The flange takes the gantry's own orientation whatever the target's:
    // the tool's offset is taken off along that orientation, so the tool
    // centre point reaches the target's position.
    Frame flange;
    FlangeRotation(q4, flange.r);
    const Frame t = KinMath::FromMatrix(tool.toolMatrix);
    for (int i = 0; i < 3; ++i) {
        // The flange position is the target position minus the tool's translation turned by the
        // flange rotation.
        flange.t[i] = target(i, 3) - (flange.r[i][0] * t.t[0] + flange.r[i][1] * t.t[1] + flange.r[i][2] * t.t[2]);
    }
    if (m_Layout.externalShift) {
        const DataTypes::Vector3 s = ComputeLinearAxisPositionOffset(extJoints);
        flange.t[0] -= s.x;
        flange.t[1] -= s.y;
        flange.t[2] -= s.z;
    }
    double stored[3] = {target(0, 3), target(1, 3), target(2, 3)};
    // The unserved component of the flange is zeroed, and the stored pose keeps only the tool and
    // shift part. For example, a target coordinate of 200 with a flange coordinate of 150 stores
    // 50 and sends 0.
    if (m_Layout.unservedComponent >= 0) {
        const int c = m_Layout.unservedComponent;
        stored[c] -= flange.t[c];
        flange.t[c] = 0;
    }

    // Continuing the SetJoints example, flange (-185,-230,100) minus the offset gives (10,20,-30).
    // The inverse of the x, y, -z directions maps that back to joints (10,20,30).
    const double v[3] = {flange.t[0] - gantryOffset.x, flange.t[1] - gantryOffset.y, flange.t[2] - gantryOffset.z};
    for (int a = 0; a < m_Layout.axes; ++a) {
        j[a] = static_cast<float>(axisMatrixInverse(a, 0) * v[0] + axisMatrixInverse(a, 1) * v[1] +
                                  axisMatrixInverse(a, 2) * v[2]);
    }
    if (fourthAxis) j[3] = static_cast<float>(q4);
    // External joints are taken as given, so extJoints must hold maxJoints entries.
    for (int i = 6; i < maxJoints; ++i) j[i] = extJoints[i];

    float velocities[maxJoints];
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(j, velocities);

    Frame reached = KinMath::Mul(flange, t);
    // The stored pose takes the target's translation, adjusted for the unserved component, rather
    // than the flange-times-tool result.
    for (int i = 0; i < 3; ++i) reached.t[i] = stored[i];
    CommitJoints(j, velocities);
    pose = KinMath::ToMatrix(reached);
}

// Writes only the limit attributes, named from A1, for LimitCount joints. The document argument is
// unused.
void CartesianGantry::UpdateConfigurationFile(tinyxml2::XMLDocument*, tinyxml2::XMLElement* robot) {
    tinyxml2::XMLElement* e = robot != nullptr ? robot->FirstChildElement("SoftwareMinMax") : nullptr;
    if (e == nullptr) {
        LogSingleton::instance()->addError(kinematicTypeName +
                                           ": line SoftwareMinMax not found in robot configuration file!");
        return;
    }
    char name[16];
    for (int i = 0; i < LimitCount(); ++i) {
        std::snprintf(name, sizeof(name), "A%dMin", i + 1);
        e->SetAttribute(name, jointLimits[i][0]);
        std::snprintf(name, sizeof(name), "A%dMax", i + 1);
        e->SetAttribute(name, jointLimits[i][1]);
    }
}
