#pragma once
// The joint path generator: plans by running each queued command's own
// interpolation at a fixed slicing period, stores the joint samples, and with
// optimisation rounds the corners, re-times the samples so the joints stay
// inside their acceleration limits and smooths them so their acceleration
// changes within their jerk limits. Sampled by time at run time.

#include <array>
#include <vector>

#include "PkgProgram/PathGenerator.h"
#include "datatypes/JerkLimitedMove.h"
#include "datatypes/RobotState.h"
#include "datatypes/Vector3.h"

class JointSet {
public:
    JointSet() = default;
    explicit JointSet(int axes);
    JointSet(int axes, const float* joints, long time, long slicing, int commandIndex, int successorIndex,
             const float* accLimits);
    JointSet(const JointSet& other);
    JointSet& operator=(const JointSet& other) = default;
    virtual ~JointSet() = default;

    int axisCount = 9;
    float joints[9] = {};
    float velocities[9] = {};
    float accelerations[9] = {};
    float accLimits[9] = {};
    float peakAcceleration = -1.0f;  // largest by magnitude of the limited joints
    int peakAxis = -1;
    int commandIndex = -1;
    int successorIndex = -1;
    double rawTime = 0.0;  // where on the raw path the sample lies, in raw samples
    // The tool's position (mm) and velocity (mm/s) where a Cartesian motion holds it to the line
    // limits: its acceleration per coordinate and its jerk; 0: not held.
    float tool[3] = {};
    float toolVelocity[3] = {};
    float toolAccLimit = 0.0f;
    float toolJerkLimit = 0.0f;
};

class PathGenerator_01Joint : public PathGenerator {
public:
    explicit PathGenerator_01Joint(int lookAhead);
    // Waits for its planning thread before the paths it writes go away.
    ~PathGenerator_01Joint() override;

    void ComputePath() override;
    int GetJointPosition(long timeFrom, long timeTo, long cycleTime, const DataTypes::RobotState& current,
                         double velocityLimit, float* joints, int& commandIndex, long& usedTime) override;
    void InitVelAcc(const float* jointVel, const float* jointAcc, const float* jointAccInc, double cartVel,
                    double cartAcc, double cartAccInc, double oriVel, double oriAcc, double oriAccInc) override;
    void Init(bool optimize, int slicingMs, bool silent) override;
    void SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int commandIndex,
                     int successorIndex) override;
    bool SampleJoints(double pathMs, float* joints) override;
    void FollowPath(const PathGenerator& before) override;
    double StandPathTime() const override;
    bool ToolLimitsAt(double pathMs, double& acc, double& jerk) const override;
    long RestAtStartUs() const override;

    // Where the sampled path ends (us of path time): the end of its last slice, or where a straight
    // move that ends it arrives.
    long PathEndUs() const;

    // Diagnostics: throws when consecutive samples jump by more than 2 units.
    void CheckPath(const std::vector<JointSet>* path);
    void PrintPath(const std::vector<JointSet>* path);

    long GetSlicingTime() const { return slicingTime; }
    // The path that run-time sampling reads (final with optimisation, else raw).
    const std::vector<JointSet>& SampledPath() const { return optimize ? finalPath : rawPath; }

    bool sampleTrace = false;

private:
    // The largest joint speed over its limit between the raw samples from `from` on, with its joint.
    float PeakVelocityRatio(std::size_t from, int& joint) const;
    float jointVelocityLimits[9] = {};  // 0: not limited
    float jointJerkLimits[9] = {};      // 0: not limited
    // The tool's acceleration and jerk on a line (AccLin, AccLinInc) at 100 %; 0: not limited.
    double lineAcceleration = 0.0;
    double lineJerk = 0.0;
    // The share of each sample's tool acceleration limit the limiting passes hold it to.
    float toolLimitScale = 1.0f;
    // The tool's positions of the raw samples, after the corners are rounded; false without a model.
    bool SetToolPositions();
    // The tool at each of the joint samples given (mm).
    std::vector<DataTypes::Vector3> ToolAt(const std::vector<std::array<double, 9>>& joints);
    // The largest of the tool's acceleration over its limit along smoothed samples of a piece.
    double ToolAccelerationRatio(const std::vector<JointSet>& samples);
    void SmoothCorner();
    void ComputeAcceleration(JointSet& sample, const JointSet& previous) const;
    // Re-times the raw path piece by piece between the corners it stands still at.
    void LimitPath();
    void LimitForward(const std::vector<JointSet>& source);
    void LimitBackward();
    // The piece, from rest to rest, smoothed so that no joint's acceleration changes faster than its
    // jerk limit.
    std::vector<JointSet> LimitJerk(const std::vector<JointSet>& piece);
    // Where the tool is at a path time (us) as GetJointPosition plays it.
    DataTypes::Vector3 TcpAt(long time, const std::vector<JointSet>& path);
    JointSet GetJointsAt(long time, const std::vector<JointSet>& path) const;
    // The joints the robot is sent at a path time (us): smooth between the samples.
    void SmoothJointsAt(long time, const std::vector<JointSet>& path, float* joints) const;
    // Re-times one sample against its predecessor; true when an axis had to be slowed.
    bool LimitFactor(const JointSet& candidate, const JointSet& previous, float& factor, int& limitingAxis) const;
    void ReportError(int stage, const char* what);
    // A straight piece in the final path: its samples [first, first + count) stand for the slices
    // [first, first + count) x slicing time; the arm rests at `from` until `motionStart` (us of path
    // time), follows the move to `to` and rests there from `motionEnd` on, within the last slice.
    struct StraightPiece {
        long first = 0;
        long count = 0;
        long motionStart = 0;
        long motionEnd = 0;
        float from[9] = {};
        float to[9] = {};
        DataTypes::JerkLimitedMove move{0, 0, 0, 0};
        int curve = -1;  // an index into `curves`: the move runs along that curve, else along the line
    };
    // The joints along one command's raw samples as a function of a path parameter u (one unit per
    // raw sample): a cubic spline through the samples, so its speed, acceleration and jerk stay finite.
    struct Curve {
        std::vector<double> knots;
        std::vector<std::array<double, 9>> values;
        std::vector<std::array<double, 9>> second;  // second derivatives at the knots
        void At(double u, double* joints) const;
        void Slope(double u, double* slope) const;

    private:
        // The knot interval holding u, its width, and u's weights at its two ends.
        struct Span {
            std::size_t k;
            double h, a, b;
        };
        Span SpanAt(double u) const;
    };
    std::vector<Curve> curves;
    // Whether the last path planned ended with a move played from its closed form, and where.
    // A generator planning the next path ahead takes both over (FollowPath).
    bool arrivedByClosedForm = false;
    float arrivedAt[9] = {};
    // Whether the path being planned starts where that move arrived.
    bool startsWhereAMoveArrived = false;
    std::vector<StraightPiece> straightPieces;
    // A piece from rest to rest along one straight line in joint space: planned as one jerk-limited
    // move of all joints together, played from its closed form. False where the piece is no such line
    // or the move would take longer than `within` (us of path time, its rest at the start included).
    bool PlanStraightPiece(const std::vector<JointSet>& piece, long within);
    // A piece from rest to rest along one command's raw samples (a line or an arc in Cartesian space):
    // one jerk-limited move of the path parameter along a spline through the samples, as fast as the
    // command's speed and every joint's velocity, acceleration and jerk allow. False as above.
    bool PlanCurvePiece(const std::vector<JointSet>& piece, long within);
    // When a closed-form move whose samples begin at `first` and which lasts `duration` (us) starts.
    long MotionStart(long first, long duration) const;
    // The straight piece whose samples hold an index of the final path, or null.
    const StraightPiece* StraightPieceAt(long index) const;


    int errorCode = 0;
    DataTypes::RobotState startState;
    std::vector<int> cornerIndexList;
    std::vector<float> cornerSmoothingList;
    std::vector<int> stopIndexList;  // the raw samples of the corners that are not rounded: the arm stands there
    long slicingTime = 50000;
    long slicingMin = 5;
    long slicingMax = 100;
    long pathTime = 0;
    std::vector<JointSet> rawPath;
    std::vector<double> rawDistance;  // per raw sample: the joints' distance along the raw path from its start
    std::vector<JointSet> forwardPath;
    std::vector<JointSet> backwardPath;
    std::vector<JointSet> finalPath;
};
