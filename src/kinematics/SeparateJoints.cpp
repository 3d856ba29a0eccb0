/*
 * Joint-space kinematic whose joints are set directly. The constructor zeroes joints and offsets.
 * Init fills default velocity, acceleration and limit tables, lets the robot XML file override
 * them, and only then applies the limits. ReadIniFile reads the joint count first, because that
 * count decides how each of the six limit pairs is read. SetJoints converts user values to
 * internal ones and, when asked, passes them through the pending-joint check, which may also
 * adjust the joint velocities.
 */
#include "kinematics/SeparateJoints.h"

#include <cstdio>
#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "kinematics/KinematicLog.h"

SeparateJoints::SeparateJoints(const char* typeName, const char* headerName) : m_HeaderName(headerName) {
    kinematicTypeName = typeName;
    // Five joints unless the robot file's NrOfJoints gives another count.
    nrOfJoints = 5;
    tcpXDirToFront = false;
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = 0;
        jointOffsets[i] = 0;
        jointDirections[i] = 1.0f;
    }
}

SeparateJoints::~SeparateJoints() = default;

void SeparateJoints::Init(const std::string& name, const std::string& type, const std::string& robotFile,
                          int velSet) {
    RobotKinematic::Init(name, type, robotFile, velSet);
    LogSingleton* log = LogSingleton::instance();
    log->add(" ");
    log->addFormat(std::string(m_HeaderName) + " %s / %s  - Kinematic Data: ", robotName, robotType);
    for (int i = 0; i < maxJoints; ++i) {
        // Defaults cover every index up to maxJoints and are set before ReadIniFile, so an absent
        // attribute or an unreadable file keeps them.
        maxJointVelocities[i] = 20;
        maxJointAccelerations[i] = 100;
        jointLimits[i][0] = -100;
        jointLimits[i][1] = 100;
    }
    accLin = 1000;
    accLinInc = 2000;

    ReadIniFile(robotFile);

    KinematicLog::JointLines(*this, 6);
    // Runs after the file was read, so the limits passed on are the file's values where it has
    // them.
    SetMinMaxValues(jointLimits);
    log->add(" ");
}

void SeparateJoints::ReadIniFile(const std::string& robotFile) {
    LogSingleton* log = LogSingleton::instance();
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* robot = OpenRobotFile(doc, robotFile);
    if (robot == nullptr) return;

    if (tinyxml2::XMLElement* bus = RequireElement(robot, "BusConfiguration", "59 Robot Ini not complete")) {
        tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
        if (jointsElement == nullptr) {
            log->addError(kinematicTypeName + ": line Joints not found in robot ini file!");
            SetSeriousFail("60 Robot Ini not complete");
        } else {
            // Only the Taken case assigns, so an absent or refused attribute leaves nrOfJoints as
            // it was.
            int count = nrOfJoints;
            // The robot joints occupy indices 0..5 of every joint array.
            switch (ConfigValue::Int(jointsElement, "NrOfJoints", 0, 6, count)) {
                case ConfigValue::Found::Absent: break;
                case ConfigValue::Found::Taken: nrOfJoints = count; break;
                case ConfigValue::Found::Refused: RefuseAttribute(jointsElement, "NrOfJoints", "a joint count from 0 to 6"); break;
            }
        }
    }

    if (tinyxml2::XMLElement* e = RequireElement(robot, "SoftwareMinMax", "55 Robot Ini not complete")) {
        // Runs after the joint count was read, so the flag tells whether index i is one of the
        // robot's joints as the file counts them.
        for (int i = 0; i < 6; ++i) ReadLimitPair(e, i, i < nrOfJoints);
    }
    ReadIniFileVelocities(robot);
}

void SeparateJoints::SetJoints(const float* userJoints, bool check) {
    float q[maxJoints];
    UserToInternal(userJoints, q);
    float velocities[maxJoints];
    if (check) {
        // The velocities start as the current ones so the check works on them. They are written
        // back only when checked, while the joints are stored in either case.
        for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
        CheckJointsPending(q, velocities);
    }
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = q[i];
        if (check) jointVelocities[i] = velocities[i];
    }
}

void SeparateJoints::SetPosition(const DataTypes::Matrix44&, float*) {}
