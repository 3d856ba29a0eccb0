/*
 * Implements copying and the pose helpers of the robot state record. The copy constructor and
 * assignment both go through CopyFrom, which copies each field by name, using std::copy for the
 * fixed arrays. CopyFrom skips previousErrorText, so a copied record starts with it empty and an
 * assigned one keeps its own. UpdateABC and UpdateMatrixFromABC carry the angles between A, B, C
 * and the pose's rotation in either direction.
 */
#include "datatypes/RobotState.h"

#include <algorithm>
#include <iterator>

namespace DataTypes {

// Out-of-class definitions of the in-class constants, which give them storage when one is bound to
// a reference or has its address taken.
const int RobotState::maxIOs;
const int RobotState::maxSignals;
const int RobotState::maxJoints;
const int RobotState::maxModules;

RobotState::RobotState() = default;

RobotState::RobotState(const RobotState& other) { CopyFrom(other); }

RobotState& RobotState::operator=(const RobotState& other) {
    // On self-assignment the copy is skipped.
    if (this != &other) {
        CopyFrom(other);
    }
    return *this;
}

RobotState::~RobotState() = default;

// Fields are listed one by one: a field added to the header but not here keeps its default in a
// copy and its old value in an assignment.
void RobotState::CopyFrom(const RobotState& o) {
    pose = o.pose;
    A = o.A;
    B = o.B;
    C = o.C;
    vector = o.vector;
    // std::begin and std::end on an array member cover its declared length, so these copies follow
    // the size constants in the header.
    std::copy(std::begin(o.jointSetPoint), std::end(o.jointSetPoint), jointSetPoint);
    std::copy(std::begin(o.jointActual), std::end(o.jointActual), jointActual);
    std::copy(std::begin(o.jointVelocitySetPoint), std::end(o.jointVelocitySetPoint), jointVelocitySetPoint);
    std::copy(std::begin(o.jointVelocityAcceleration), std::end(o.jointVelocityAcceleration),
              jointVelocityAcceleration);
    std::copy(std::begin(o.jointArray4), std::end(o.jointArray4), jointArray4);
    cartSpeed = o.cartSpeed;
    std::copy(std::begin(o.toolValue), std::end(o.toolValue), toolValue);
    std::copy(std::begin(o.toolHWValue), std::end(o.toolHWValue), toolHWValue);
    std::copy(std::begin(o.platformSetPoint), std::end(o.platformSetPoint), platformSetPoint);
    std::copy(std::begin(o.platformActual), std::end(o.platformActual), platformActual);
    std::copy(std::begin(o.digitalInputs), std::end(o.digitalInputs), digitalInputs);
    std::copy(std::begin(o.digitalOutputs), std::end(o.digitalOutputs), digitalOutputs);
    flag = o.flag;
    override = o.override;
    errorText = o.errorText;
    std::copy(std::begin(o.jointErrorCodes), std::end(o.jointErrorCodes), jointErrorCodes);
    kinematicState = o.kinematicState;
    supply = o.supply;
    currentAll = o.currentAll;
    std::copy(std::begin(o.jointCurrents), std::end(o.jointCurrents), jointCurrents);
    eStop = o.eStop;
    std::copy(std::begin(o.jointTemperatures), std::end(o.jointTemperatures), jointTemperatures);
    std::copy(std::begin(o.jointTemperatures2), std::end(o.jointTemperatures2), jointTemperatures2);
    cpuTemperature = o.cpuTemperature;
    referenceStatus = o.referenceStatus;
    std::copy(std::begin(o.jointsReferenced), std::end(o.jointsReferenced), jointsReferenced);
    programCommandIndex = o.programCommandIndex;
    programCommandCount = o.programCommandCount;
    programState = o.programState;
    programValue4 = o.programValue4;
    programText = o.programText;
    std::copy(std::begin(o.globalSignals), std::end(o.globalSignals), globalSignals);
}

// A, B and C are separate from the pose and go stale when the pose changes, until this is called.
void RobotState::UpdateABC() { pose.GetABCDeg(&A, &B, &C); }

void RobotState::UpdateMatrixFromABC() { pose.SetRotationABCDeg2(A, B, C); }

std::string RobotState::ToStringPos() const {
    const Vector3 t = pose.GetTranslation();
    // std::to_string prints six decimals, so a translation of (1.5, 0, 2) gives "( 1.500000
    // 0.000000 2.000000 )".
    return "( " + std::to_string(t.x) + " " + std::to_string(t.y) + " " + std::to_string(t.z) + " )";
}

std::string RobotState::ToStringJoints() const {
    // Only indices 0 to 2 are printed; the external axes at 6 to 8 never appear.
    return "( " + std::to_string(jointSetPoint[0]) + " " + std::to_string(jointSetPoint[1]) + " " +
           std::to_string(jointSetPoint[2]) + " )";
}

}  // namespace DataTypes
