/*
 * SCARA variant whose joint 0 is a vertical travel added to the height and whose joints 1 to 3
 * form the horizontal arm solved by RobotKinematicScara with elbow index 2. A FourthAxis flag
 * decides whether the last arm joint and distz3 take part.
 */
#include "kinematics/RobotKinematicSCARALRRR.h"

#include <tinyxml2.h>

#include "kinematics/GeometryCopy.h"

RobotKinematicSCARALRRR::RobotKinematicSCARALRRR() : RobotKinematicScara("RobotKinematicSCARALRRR", 2) {}

RobotKinematicSCARALRRR::~RobotKinematicSCARALRRR() = default;

void RobotKinematicSCARALRRR::clone(RobotKinematic* from) {
    if (!CopyGeometry(*this, from)) RobotKinematic::clone(from);
}

RobotKinematic* RobotKinematicSCARALRRR::clone() { return NewCopy(*this); }

const char* RobotKinematicSCARALRRR::HeaderFormat() const { return "ScaraLRRR %s / %s  - Kinematic Data: "; }

void RobotKinematicSCARALRRR::ReadKinematic(tinyxml2::XMLElement* e) {
    ReadOptionalAttribute(e, "distz1", distz1, Number::Offset);
    ReadOptionalAttribute(e, "distz2", distz2, Number::Offset);
    ReadOptionalAttribute(e, "distz3", distz3, Number::Offset);
    ReadBoolAttribute(e, "FourthAxis", fourthAxis);
    // nrOfJoints follows fourthAxis, which ReadBoolAttribute leaves as it was when the attribute
    // is missing or unreadable.
    nrOfJoints = fourthAxis ? 4 : 3;
}

void RobotKinematicSCARALRRR::ForwardKin(float* q, DataTypes::Matrix44* out) {
    double x = 0, y = 0, direction = 0;
    PlanarForward(q[1], q[2], q[3], fourthAxis, &x, &y, &direction);
    const double z = static_cast<double>(hbase) + q[0] + distz1 + distz2 + (fourthAxis ? distz3 : 0.0f);
    *out = ToolPose(x, y, z, direction, true);
}

void RobotKinematicSCARALRRR::InverseKin(const DataTypes::Matrix44& flange, float* q) {
    const DataTypes::Vector3 p = flange.GetTranslation();
    // The flange's X axis points along the last arm.
    SolvePlanar(p, flange.GetColumnVector(0), fourthAxis, q + 1);
    // Inverts the height sum in ForwardKin, so the flange height alone picks the travel.
    q[0] = static_cast<float>(static_cast<double>(p.z) - hbase - distz1 - distz2 - (fourthAxis ? distz3 : 0.0f));
}
