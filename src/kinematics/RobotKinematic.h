#pragma once
// Base of every robot geometry: joint conversions, limit and virtual-box
// checks, external axes and the velocity elements of the robot file.
//
// Errors of a set-point are thrown as plain int codes:
//   13 joint minimum, 14 joint maximum, 21 centre singularity, 22 out of reach,
//   23 wrist singularity, 30..35 virtual box (X+, X-, Y+, Y-, Z+, Z-), 50 NaN.
// Some geometries throw std::runtime_error as well; callers catch both.
// A thrown code never changes the committed joints, velocities or pose.

#include <string>

#include "datatypes/Matrix44.h"
#include "datatypes/RobotState.h"
#include "datatypes/Vector3.h"
#include "kinematics/Tool.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class ExternalAxis;

// What a set-point is checked against besides the geometry: the joint limits
// (internal units) and the virtual box.
struct KinematicBounds {
    float jointLimits[9][2] = {};
    bool virtualBoxActive = false;
    DataTypes::Vector3 virtualBoxMin;
    DataTypes::Vector3 virtualBoxMax;
};

class RobotKinematic {
public:
    static constexpr int maxJoints = 9;

    RobotKinematic();
    // Clones are owned and deleted through this base.
    virtual ~RobotKinematic();

    // Copies the shared fields of `from` (all but velocitySet and logLimitViolation).
    virtual void clone(RobotKinematic* from);
    // New object of the same geometry copied from this one; the caller owns it.
    virtual RobotKinematic* clone() = 0;
    // Internal joint values to motor values and back, in place.
    virtual void AdaptJointsToMotors(float* joints);
    virtual void AdaptMotorsToJoints(float* joints);
    virtual void Init(const std::string& robotName, const std::string& robotType,
                      const std::string& robotFile, int velocitySet);
    // Joint set-point in user units; with `check` the limits and the virtual box are checked.
    virtual void SetJoints(const float* userJoints, bool check);
    // Cartesian set-point (tool centre point); external axes at indices 6..8 of `joints`.
    virtual void SetPosition(const DataTypes::Matrix44& target, float* joints);
    virtual void UpdateConfigurationFile(tinyxml2::XMLDocument* doc, tinyxml2::XMLElement* robot);

    // Arm configurations (front or back of the base axis, elbow branch, wrist
    // sign): numbered 0..ConfigurationCount()-1, one bit per flag. The inverse
    // kinematics solves in the configuration set, which SetJoints takes from
    // the joints given; a geometry without flags has the one configuration 0.
    virtual int ConfigurationCount() const;
    virtual int Configuration() const;
    virtual void SetConfiguration(int configuration);
    // Bits of Configuration() that the joints of the last SetJoints do not
    // decide: the arm stands in a singularity between the two (stretched
    // elbow, wrist centre on the base axis, straight wrist).
    virtual int UndecidedConfigurationBits() const;
    // Whether a full turn of robot joint i leaves the pose as it is.
    virtual bool JointTurns(int joint) const;
    // The inverse kinematics of SetPosition alone: internal joints for a
    // target (external axes at 6..8 of extJoints, taken as they are) in the
    // configuration set, each nearest the last joints. Throws like
    // SetPosition; checks nothing else and commits nothing. The base runs
    // SetPosition itself, so a geometry without its own commits.
    virtual void SolvePosition(const DataTypes::Matrix44& target, const float* extJoints, float* internalJoints);
    // Whether an error the inverse kinematics threw holds in every
    // configuration (it comes from where the target lies, not from how the arm
    // bends), so that no other configuration need be tried.
    virtual bool RefusedInEveryConfiguration(int code) const;
    // Sets the geometry's once-per-series flag of inverse-kinematics error
    // lines (set: nothing more is logged) and returns what it was.
    virtual bool SwapSolveErrorLogged(bool logged);

    // User joints for a place stored for later, seen from the arm standing at
    // fromUserJoints: the arm's own configuration when its solution lies
    // within the joint limits, else of all configurations (and full turns of
    // the joints that allow them) the solution within the limits that a Joint
    // move reaches soonest. Throws the own configuration's error when none
    // does. The object is left at fromUserJoints.
    void SolveStoredPlace(const DataTypes::Matrix44& target, const float* fromUserJoints, const float* extJoints,
                          float* userJoints);
    // Longest time (s) any robot joint needs at its maximum velocity between two internal joint sets.
    double JointMoveTime(const float* fromInternal, const float* toInternal) const;

    // User joint values of the last accepted set-point.
    void GetJoints(float* out) const;
    void GetPosition(DataTypes::RobotState* state) const;
    // Limits in user units.
    void SetMinMaxValues(float limits[maxJoints][2]);
    void GetMinMaxValues(float limits[maxJoints][2]) const;
    KinematicBounds GetBounds() const;
    void SetBounds(const KinematicBounds& bounds);
    void AddExternalAxis(const ExternalAxis& axis);
    void ResetLastJoints(const float* userJoints);
    void KinAdaptorToInternalFormat(float* joints, float* z) const;
    // NaN (and infinity) and limit checks of internal values; on success the
    // joint velocities are stored. Throws 50, 13 or 14 and then stores nothing.
    void CheckJoints(float* internalJoints);
    void CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& lastPos);
    DataTypes::Vector3 ComputeLinearAxisPositionOffset(const float* joints);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const float* joints, DataTypes::Matrix44& m);
    DataTypes::Vector3 AddLinearAxisPositionOffset(const float* joints, const DataTypes::Vector3& v);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const float* joints, DataTypes::Matrix44& m);
    DataTypes::Vector3 SubtractLinearAxisPositionOffset(const float* joints, const DataTypes::Vector3& v);
    void ReadIniFileVelocities(tinyxml2::XMLElement* robot);

    Tool tool;
    std::string robotName;
    std::string robotType;
    std::string kinematicTypeName;
    // The file the geometry was read from, for the messages that name it.
    std::string robotFilePath;
    int nrOfJoints = 0;
    int nrOfExternalAxes = 0;
    int velocitySet = -1;
    DataTypes::Matrix44 pose;
    float poseExtra[3] = {0, 0, 0};
    float joints[maxJoints] = {};
    float jointVelocities[maxJoints] = {};
    float jointLimits[maxJoints][2] = {};
    float maxJointVelocities[maxJoints] = {};
    float maxJointAccelerations[maxJoints] = {};
    float maxJointAccelerationIncs[maxJoints] = {};
    // The jerk limit of a joint whose robot file has no JointAccelerationIncs.
    static constexpr float DefaultJointJerk = 100.0f;
    double velTrans = 100;
    double accLin = 1000;
    double accLinInc = 3000;
    double accOri = 1000;
    double accOriInc = 3000;
    double velOri = 180;
    bool tcpXDirToFront = false;
    bool extAxisPresent[3] = {false, false, false};
    bool extAxisIndependent[3] = {true, true, true};
    DataTypes::Vector3 extAxisPositionOffset[3];
    DataTypes::Vector3 extAxisBaseOffset[3];
    int directionAngleToY[3] = {0, 0, 0};
    float zOffset = 0;
    float jointOffsets[maxJoints] = {};
    float jointDirections[maxJoints] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    double cycleTimeMs = 0;
    bool virtualBoxActive = false;
    DataTypes::Vector3 virtualBoxMin;
    DataTypes::Vector3 virtualBoxMax;
    // The joint, its value and its range (user units) of this model's last joint-limit
    // refusal (codes 13 and 14), such as "A2 150.0, allowed -170.0 to 100.0"; empty when
    // there was none since the last call.
    std::string TakeLastLimitViolation();
    std::string lastLimitViolation;  // see TakeLastLimitViolation
    bool logLimitViolation = true;

protected:
    // Start-up defaults of the arms whose robot file may leave them out: pose at
    // (400, 50, 300), 20 deg/s, 100 deg/s^2 and +-150 deg on every joint.
    void SetArmStartDefaults();
    // Building blocks of the set-point flows shared by the geometries.
    void UserToInternal(const float* userJoints, float* internal) const;
    // The checks of CheckJoints without storing anything; the velocities go to `velocities`.
    void CheckJointsPending(const float* internalJoints, float* velocities);
    // Commits robot joints 0..nrOfJoints-1 and 6..8; velocities may be null (unchecked set-point).
    void CommitJoints(const float* internalJoints, const float* velocities);
    // The robot joints of a solution brought within the limits by full turns
    // where allowed (nearest `start`); false when one stays outside.
    bool WithinLimits(float* internalJoints, const float* start) const;

    // Robot file reading shared by the geometries. Every missing element sets
    // its serious-fail reason and switches to operation mode 1; nothing exits.
    // Opens and parses the file and returns "Robot", or null after reason 51, 52 or 53.
    tinyxml2::XMLElement* OpenRobotFile(tinyxml2::XMLDocument& doc, const std::string& robotFile,
                                        const char* reasonNotValid = "52 Robot Ini not correct");
    // The named child of "Robot"; missing: logs the line and sets `reason`.
    tinyxml2::XMLElement* RequireElement(tinyxml2::XMLElement* robot, const char* name,
                                         const char* reason, bool quoteName = false);
    // "SoftwareMinMax" A1Min..AnMax into jointLimits (user units); reason 55 when missing.
    void ReadSoftwareMinMax(tinyxml2::XMLElement* robot);
    // AnMin and AnMax of `e` for joint index `joint`, the minimum below the maximum.
    void ReadLimitPair(const tinyxml2::XMLElement* e, int joint, bool required);
    // "ManufacturerJointConfig" zOffset, AnOffset, AnDir; reason 58 when missing.
    void ReadManufacturerJointConfig(tinyxml2::XMLElement* robot);

   public:
    // What a number of the robot file stands for: each kind has the range a
    // real arm can have, so a typo is refused rather than moving the arm.
    enum class Number {
        Length,        // a link length, 0 or more (mm)
        Offset,        // a signed offset or height (mm or deg)
        Limit,         // a software limit (mm or deg)
        Velocity,      // above 0
        Acceleration,  // above 0
        Jerk,          // above 0
        Margin,        // a singularity margin, 0 or more
        Angle,         // 0 to 180 deg
        Spare          // a joint's rate the arm does not use yet: 0 or a velocity, acceleration or jerk
    };

    // The check start-up gives joint index `joint`'s pair of "SoftwareMinMax",
    // for a pair that arrives at run time: empty when both are taken, else
    // the refusal naming the value ("A1Max is 200000, not a number from
    // -100000 to 100000"). `strict`: the minimum must be below the maximum
    // (an unused external slot may be 0..0).
    static std::string LimitPairRefusal(int joint, double low, double high, bool strict = true);

   protected:
    // A number of the robot file through the one checked reader: the whole
    // text a finite number in the kind's range. A bad value, or a missing one
    // where `required`, is logged naming file, element, attribute and value and
    // sets the element's serious-fail reason; the field keeps what it had.
    // True when the value was taken.
    bool ReadFloatAttribute(const tinyxml2::XMLElement* e, const char* name, float& value,
                            Number kind = Number::Length, bool required = true);
    bool ReadDoubleAttribute(const tinyxml2::XMLElement* e, const char* name, double& value, Number kind,
                             bool required);
    // A geometry attribute the robot file may leave out: absent, the field keeps its
    // default and the log names the attribute and the value taken; present, it must
    // be taken like any other (refused by name otherwise). True when it was read.
    bool ReadOptionalAttribute(const tinyxml2::XMLElement* e, const char* name, float& value,
                               Number kind = Number::Length);
    // Logs that `name` of `e` is not `expected` and sets the element's reason.
    void RefuseAttribute(const tinyxml2::XMLElement* e, const char* name, const std::string& expected);
    static void SetSeriousFail(const std::string& reason);
};
