#include "PkgProgram/PathGenerator_01Joint.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "PkgProgram/Command.h"
#include "common/LogSingleton.h"
#include "datatypes/BezierCasteljau.h"
#include "kinematics/RobotKinematic.h"

namespace {

// Every joint keeps its acceleration limit, the wrist's and the external axes' (their own Acc) as
// well: a drive lags (and faults) as much on joint 6 or a rail as on joint 1 when its set-points
// outrun it, and the joints synchronised to a move its external axis dominates step with it.
constexpr int LimitedJoints = 9;

// Real time in tenths of a millisecond.
long long TenthsOfMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 10000 + now.tv_nsec / 100000;
}

}  // namespace

JointSet::JointSet(int axes) : axisCount(axes) {}

JointSet::JointSet(int axes, const float* values, long /*time*/, long /*slicing*/, int command, int successor,
                   const float* limits)
    : axisCount(axes), commandIndex(command), successorIndex(successor) {
    for (int i = 0; i < 9 && i < axes; ++i) {
        joints[i] = values[i];
        accLimits[i] = limits != nullptr ? limits[i] : 0.0f;
    }
}

JointSet::JointSet(const JointSet& other)
    : axisCount(other.axisCount),
      peakAcceleration(0.0f),
      peakAxis(-1),
      commandIndex(other.commandIndex),
      successorIndex(other.successorIndex),
      rawTime(other.rawTime),
      toolAccLimit(other.toolAccLimit),
      toolJerkLimit(other.toolJerkLimit) {
    for (int c = 0; c < 3; ++c) {
        tool[c] = other.tool[c];
        toolVelocity[c] = other.toolVelocity[c];
    }
    for (int i = 0; i < 9; ++i) {
        joints[i] = other.joints[i];
        velocities[i] = other.velocities[i];
        accelerations[i] = other.accelerations[i];
        accLimits[i] = other.accLimits[i];
    }
}

PathGenerator_01Joint::PathGenerator_01Joint(int look) : PathGenerator(look) { accHandler = AccHandler(300.0f, 2.0f); }

PathGenerator_01Joint::~PathGenerator_01Joint() { AbortAndWait(); }

void PathGenerator_01Joint::Init(bool optimizeFlag, int slicingMs, bool silentFlag) {
    LogSingleton* log = LogSingleton::instance();
    optimize = optimizeFlag;
    if (slicingMs >= slicingMin && slicingMs <= slicingMax) {
        slicingTime = 1000L * slicingMs;
    } else {
        log->addFormat("PathGenerator_01Joint: SlicingMS from ini File smaller/bigger than min/max: %ld <= %d <= %ld",
                       slicingMin, slicingMs, slicingMax);
    }
    if (!silentFlag)
        log->addFormat("PathGenerator_01Joint: Optimize: %d LookAhead: %d SlicingMS: %ld", optimize ? 1 : 0,
                       lookAhead, slicingTime / 1000);
}

float PathGenerator_01Joint::PeakVelocityRatio(std::size_t from, int& joint) const {
    const float f = 1000000.0f / static_cast<float>(slicingTime);
    float worst = 0.0f;
    for (std::size_t k = from + 1; k < rawPath.size(); ++k) {
        for (int i = 0; i < 6; ++i) {
            if (!(jointVelocityLimits[i] > 0.0f)) continue;
            const float ratio = std::fabs(rawPath[k].joints[i] - rawPath[k - 1].joints[i]) * f / jointVelocityLimits[i];
            if (ratio > worst) {
                worst = ratio;
                joint = i;
            }
        }
    }
    return worst;
}

void PathGenerator_01Joint::InitVelAcc(const float* jointVel, const float* jointAcc, const float* jointAccInc,
                                       double /*cartVel*/, double cartAcc, double cartAccInc,
                                       double /*oriVel*/, double /*oriAcc*/, double /*oriAccInc*/) {
    lineAcceleration = cartAcc > 0.0 && std::isfinite(cartAcc) ? cartAcc : 0.0;
    lineJerk = cartAccInc > 0.0 && std::isfinite(cartAccInc) ? cartAccInc : 0.0;
    if (jointVel != nullptr)
        for (int i = 0; i < 9; ++i) jointVelocityLimits[i] = jointVel[i];
    if (jointAccInc != nullptr)
        for (int i = 0; i < 9; ++i) jointJerkLimits[i] = jointAccInc[i] > 0.0f ? jointAccInc[i] : 0.0f;
    if (jointAcc == nullptr) return;
    for (int i = 0; i < 9; ++i) accHandler.maximum[i] = jointAcc[i] < 5.0f ? 5.0f : jointAcc[i];
}

void PathGenerator_01Joint::SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start, int commandIndex,
                                        int successorIndex) {
    std::unique_lock<std::recursive_mutex> lock(planningMutex, std::defer_lock);
    while (!lock.try_lock()) {
        abortRequest = true;
        usleep(50000);
    }
    if (debug && cmd) {
        LogSingleton* log = LogSingleton::instance();
        log->add("");
        log->addFormat("PG: adding first point: %d VelDeg: %.1lf VelMms: %.1lf VelPer: %.1lf", commandIndex,
                       cmd->targetVelocity, cmd->cartVelocity, cmd->velocity);
    }
    rawPath.clear();
    forwardPath.clear();
    backwardPath.clear();
    finalPath.clear();
    cornerIndexList.clear();
    cornerSmoothingList.clear();
    stopIndexList.clear();
    straightPieces.clear();
    curves.clear();
    SetPathUnavailable();
    commandQueue[0] = std::move(cmd);
    commandIndexList[0] = commandIndex;
    successorIndexList[0] = successorIndex;
    queuedCount = 1;
    errorCode = 0;
    if (start != nullptr) startState = *start;
}

void PathGenerator_01Joint::ReportError(int stage, const char* what) {
    char text[1024];
    std::snprintf(text, sizeof(text), "PG: Error in ComputePath (%d): %s", stage, what);
    LogSingleton::instance()->addError(text);
    Fail(text, text);
}

void PathGenerator_01Joint::ComputePath() {
    LogSingleton* log = LogSingleton::instance();
    if (debug) log->add("PG: computing path...");
    const long long started = TenthsOfMs();
    SetPathUnavailable();
    pathTime = 0;
    DataTypes::RobotState working = startState;
    if (kinematic != nullptr) {
        kinematic->SetJoints(startState.jointSetPoint, false);
        // The pose of the set-point joints, so a Cartesian first motion starts where the joints are.
        kinematic->GetPosition(&working);
        working.UpdateABC();
    }
    const float* s = startState.jointSetPoint;
    if (debug)
        log->addFormat("PG StartPos: %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf - %.1lf %.1lf %.1lf", s[0], s[1], s[2],
                       s[3], s[4], s[5], s[6], s[7], s[8]);

    try {
        rawPath.emplace_back(axisCount, s, 0L, slicingTime, commandIndexList[0], successorIndexList[0],
                             accHandler.RequestAcc(0.0f));
        // A refused target leaves the path at the start sample: its code ends it before any motion.
        errorCode = CheckTargets(working, true);
        for (int i = 0; i < queuedCount && !abortRequest && errorCode == 0; ++i) {
            const std::size_t q = static_cast<std::size_t>(i);
            Command& command = *commandQueue[q];
            planningCommand = commandIndexList[q];
            accHandler.percentage = command.acceleration;
            const bool joint = command.motionKind == 0;
            const int limit = joint ? 10001 : 5001;
            int samples = 0;
            int result = -1;
            // A Cartesian command that would drive a joint past its velocity limit is sampled again, slower.
            const std::size_t firstSample = rawPath.size();
            const DataTypes::RobotState before = working;
            const long timeBefore = pathTime;
            // The command keeps its taught velocity however the sampling ends.
            struct VelocityRestore {
                Command& command;
                const float taught;
                ~VelocityRestore() { command.cartVelocity = taught; }
            } restore{command, command.cartVelocity};
            for (int attempt = 0;; ++attempt) {
                while (result == -1 && !abortRequest && samples < limit) {
                    result = command.Interpolate(static_cast<int>(slicingTime / 1000), 100.0f, &working);
                    float* j = working.jointSetPoint;
                    if (joint) {
                        if (kinematic != nullptr) {
                            kinematic->SetJoints(j, true);
                            kinematic->GetPosition(&working);
                            working.UpdateABC();
                        }
                    } else {
                        if (kinematic == nullptr) throw std::runtime_error("no kinematic model for a Cartesian motion");
                        kinematic->SetPosition(working.pose, j);
                        kinematic->GetJoints(j);
                    }
                    rawPath.emplace_back(axisCount, j, pathTime, slicingTime, commandIndexList[q], successorIndexList[q],
                                         accHandler.RequestAcc(0.0f));
                    if (!joint) {
                        // A Cartesian motion keeps the tool's line limits, at its share of the acceleration.
                        const double share =
                            command.acceleration > 0.0f ? std::min(command.acceleration, 100.0f) / 100.0 : 1.0;
                        rawPath.back().toolAccLimit = static_cast<float>(lineAcceleration * share);
                        rawPath.back().toolJerkLimit = static_cast<float>(lineJerk * share);
                    }
                    pathTime += slicingTime;
                    ++samples;
                    if (sampleTrace) {
                        if (joint) {
                            log->addFormat("PG-Joint: %ld - %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf -  %.1lf %.1lf %.1lf",
                                           pathTime, j[0], j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8]);
                        } else {
                            const DataTypes::Vector3 p = working.pose.GetTranslation();
                            log->addFormat(
                                "PG-Linear: %ld - Pos: %.1lf %.1lf %.1lf Ori:  %.1lf %.1lf %.1lf  Ext: %.1lf %.1lf %.1lf "
                                "Joints: %.1lf %.1lf %.1lf %.1lf %.1lf %.1lf",
                                pathTime, p.x, p.y, p.z, working.A, working.B, working.C, j[6], j[7], j[8], j[0], j[1],
                                j[2], j[3], j[4], j[5]);
                        }
                    }
                }
                if (joint || result == -1 || abortRequest || attempt >= 6) break;
                int limiting = -1;
                const float worst = PeakVelocityRatio(firstSample - 1, limiting);
                if (!(worst > 1.0f)) break;
                command.cartVelocity *= 0.97f / worst;
                if (attempt == 0)
                    log->addFormat("PG: joint %d limits the velocity of command %d to %.1lf mm/s", limiting + 1,
                                   commandIndexList[q], static_cast<double>(command.cartVelocity));
                rawPath.resize(firstSample);
                working = before;
                pathTime = timeBefore;
                if (kinematic != nullptr) kinematic->SetJoints(before.jointSetPoint, false);
                samples = 0;
                result = -1;
            }
            if (result == -1 && samples >= limit)
                log->add(joint ? "PG: aborting interpolation Joint" : "PG: aborting interpolation Linear");
            if (i < queuedCount - 1) {
                cornerIndexList.push_back(static_cast<int>(rawPath.size()) - 1);
                cornerSmoothingList.push_back(command.smoothing);
            }
            if (debug) log->addFormat("PG: iterations: %d", samples);
        }
    } catch (int code) {
        // Plan up to the failing sample; the code reaches the interpreter at the end of the path.
        errorCode = code;
    } catch (const std::exception& e) {
        ReportError(1, e.what());
        return;
    }

    // What fails from here on belongs to the whole path: its first command is named.
    planningCommand = commandIndexList[0];
    try {
        if (debug) log->addFormat("PG: path generation in ms: %.1lf", (TenthsOfMs() - started) / 10.0);
        if (optimize) {
            const long long t0 = TenthsOfMs();
            SmoothCorner();
            if (debug) log->addFormat("PG: smoothing in ms: %.1lf", (TenthsOfMs() - t0) / 10.0);
            LimitPath();
        }
        if (kinematic != nullptr) kinematic->SetJoints(startState.jointSetPoint, false);
    } catch (const std::exception& e) {
        ReportError(2, e.what());
        return;
    }
    const double elapsed = (TenthsOfMs() - started) / 10.0;
    if (debug) log->addFormat("PG: computing path - done in ms: %.1lf", elapsed);
    if (elapsed > 500.0) log->addFormat("PG: DELAY in computing path - ms: %.1lf", elapsed);
    if (abortRequest) {
        // Never published: a cancelled path must not be sampled even for a moment.
        log->add("ComputePath: PathGeneration cancelled");
        SetPathUnavailable();
        return;
    }
    Planned();
}

void PathGenerator_01Joint::SmoothCorner() {
    const int size = static_cast<int>(rawPath.size());
    for (std::size_t k = 0; k < cornerIndexList.size() && !abortRequest; ++k) {
        int half = static_cast<int>(cornerSmoothingList[k]);
        const int c = cornerIndexList[k];
        if (c < half) half = c;
        if (size - c <= half) half = size - c - 1;
        // At most half of each neighbouring command: a corner must not swallow a segment or
        // be built from samples that the next corner has smoothed already.
        const int previous = k > 0 ? cornerIndexList[k - 1] : 0;
        const int next = k + 1 < cornerIndexList.size() ? cornerIndexList[k + 1] : size - 1;
        half = std::min(half, std::min((c - previous) / 2, (next - c) / 2));
        if (half <= 0) {
            stopIndexList.push_back(c);
            continue;
        }
        DataTypes::BezierCasteljau curve(axisCount);
        curve.AddStartPoint(rawPath[static_cast<std::size_t>(c - half)].joints);
        curve.AddStartPoint(rawPath[static_cast<std::size_t>(c)].joints);
        curve.AddStartPoint(rawPath[static_cast<std::size_t>(c + half)].joints);
        for (int j = 0; j < 2 * half; ++j) {
            const float t = static_cast<float>(j) / static_cast<float>(2 * half);
            curve.Interpolate(t, rawPath[static_cast<std::size_t>(c - half + j)].joints);
        }
    }
}

void PathGenerator_01Joint::ComputeAcceleration(JointSet& sample, const JointSet& previous) const {
    const float f = 1000000.0f / static_cast<float>(slicingTime);
    sample.peakAcceleration = 0.0f;
    sample.peakAxis = 0;
    for (int i = 0; i < 9; ++i) {
        if (i < LimitedJoints) {
            sample.velocities[i] = f * (sample.joints[i] - previous.joints[i]);
            sample.accelerations[i] = f * (sample.velocities[i] - previous.velocities[i]);
            if (std::fabs(sample.accelerations[i]) > std::fabs(sample.peakAcceleration)) {
                sample.peakAcceleration = sample.accelerations[i];
                sample.peakAxis = i;
            }
        } else {
            sample.velocities[i] = 0.0f;
            sample.accelerations[i] = 0.0f;
        }
    }
    for (int c = 0; c < 3; ++c) sample.toolVelocity[c] = f * (sample.tool[c] - previous.tool[c]);
}

bool PathGenerator_01Joint::LimitFactor(const JointSet& candidate, const JointSet& previous, float& factor,
                                        int& limitingAxis) const {
    const float dt = static_cast<float>(slicingTime) / 1000000.0f;
    bool limited = false;
    for (int i = 0; i < LimitedJoints; ++i) {
        const float a = candidate.accelerations[i];
        const float v = candidate.velocities[i];
        const float sign = signum(a);
        if (sign == 0.0f || sign != signum(v)) continue;  // only an axis that speeds up
        const float limit = candidate.accLimits[i];
        if (std::fabs(a) < limit) continue;
        const float allowed = previous.velocities[i] + sign * limit * dt;
        const float ratio = std::fabs(allowed) / std::fabs(v);
        if (std::isnan(ratio)) continue;
        limited = true;
        if (ratio < factor) {
            factor = ratio;
            limitingAxis = i;
        }
    }
    // The tool along a Cartesian motion, each of its coordinates as a joint.
    const float toolLimit = candidate.toolAccLimit * toolLimitScale;
    if (toolLimit > 0.0f) {
        for (int c = 0; c < 3; ++c) {
            const float v = candidate.toolVelocity[c];
            const float a = (v - previous.toolVelocity[c]) / dt;
            const float sign = signum(a);
            if (sign == 0.0f || sign != signum(v) || std::fabs(a) < toolLimit) continue;
            const float ratio = std::fabs(previous.toolVelocity[c] + sign * toolLimit * dt) / std::fabs(v);
            if (std::isnan(ratio)) continue;
            limited = true;
            if (ratio < factor) {
                factor = ratio;
                limitingAxis = 9 + c;
            }
        }
    }
    return limited;
}

bool PathGenerator_01Joint::SetToolPositions() {
    bool held = false;
    for (const JointSet& sample : rawPath) held = held || sample.toolAccLimit > 0.0f || sample.toolJerkLimit > 0.0f;
    if (!held || kinematic == nullptr) return false;
    std::vector<std::array<double, 9>> joints(rawPath.size());
    for (std::size_t k = 0; k < rawPath.size(); ++k)
        for (std::size_t i = 0; i < 9; ++i) joints[k][i] = rawPath[k].joints[i];
    const std::vector<DataTypes::Vector3> tools = ToolAt(joints);
    for (std::size_t k = 0; k < rawPath.size(); ++k) {
        rawPath[k].tool[0] = tools[k].x;
        rawPath[k].tool[1] = tools[k].y;
        rawPath[k].tool[2] = tools[k].z;
    }
    return true;
}

std::vector<DataTypes::Vector3> PathGenerator_01Joint::ToolAt(const std::vector<std::array<double, 9>>& joints) {
    std::vector<DataTypes::Vector3> tools;
    tools.reserve(joints.size());
    for (const std::array<double, 9>& q : joints) {
        float j[9];
        for (std::size_t i = 0; i < 9; ++i) j[i] = static_cast<float>(q[i]);
        kinematic->SetJoints(j, false);
        DataTypes::RobotState state;
        kinematic->GetPosition(&state);
        tools.push_back(state.pose.GetTranslation());
    }
    return tools;
}

double PathGenerator_01Joint::ToolAccelerationRatio(const std::vector<JointSet>& samples) {
    if (samples.empty() || kinematic == nullptr) return 0.0;
    std::vector<std::array<double, 9>> joints(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k)
        for (std::size_t i = 0; i < 9; ++i) joints[k][i] = samples[k].joints[i];
    const std::vector<DataTypes::Vector3> tools = ToolAt(joints);
    const double dt = static_cast<double>(slicingTime) / 1000000.0;
    const std::size_t last = tools.size() - 1;
    double worst = 0.0;
    // The sampling's acceleration at each sample, the arm standing before and after.
    for (std::size_t k = 0; k < tools.size(); ++k) {
        const float limit = samples[k].toolAccLimit;
        if (!(limit > 0.0f)) continue;
        const DataTypes::Vector3 a = tools[k > 0 ? k - 1 : 0] - tools[k] * 2.0f + tools[std::min(k + 1, last)];
        worst = std::max(worst, static_cast<double>(a.Magnitude()) / (dt * dt) / limit);
    }
    return worst;
}

void PathGenerator_01Joint::LimitPath() {
    finalPath.clear();
    straightPieces.clear();
    curves.clear();
    if (rawPath.empty()) return;
    // A corner that is not rounded is an exact stop: the arm comes to rest on it, so each piece
    // between two of them is re-timed from rest to rest on its own.
    const int last = static_cast<int>(rawPath.size()) - 1;
    std::vector<int> bounds{0};
    for (int c : stopIndexList)
        if (c > bounds.back() && c < last) bounds.push_back(c);
    bounds.push_back(last);
    if (last == 0) {
        finalPath.push_back(rawPath.front());
        return;
    }
    rawDistance.assign(rawPath.size(), 0.0);
    for (std::size_t k = 0; k < rawPath.size(); ++k) {
        rawPath[k].rawTime = static_cast<double>(k);
        if (k == 0) continue;
        double step = 0.0;
        for (int i = 0; i < 9; ++i) {
            const double d = static_cast<double>(rawPath[k].joints[i]) - rawPath[k - 1].joints[i];
            step += d * d;
        }
        rawDistance[k] = rawDistance[k - 1] + std::sqrt(step);
    }
    bool jerkLimited = false;
    for (float j : jointJerkLimits) jerkLimited = jerkLimited || j > 0.0f;
    // Where the path before ended with a move played from its closed form, the arm arrived at its end
    // with no acceleration left, within the jerk limit: a move from there needs no rest before it.
    startsWhereAMoveArrived = arrivedByClosedForm;
    for (int i = 0; i < 9 && startsWhereAMoveArrived; ++i)
        startsWhereAMoveArrived = rawPath.front().joints[i] == arrivedAt[i];
    arrivedByClosedForm = false;
    const bool toolHeld = SetToolPositions();
    for (std::size_t k = 0; k + 1 < bounds.size() && !abortRequest; ++k) {
        const std::vector<JointSet> raw(rawPath.begin() + bounds[k], rawPath.begin() + bounds[k + 1] + 1);
        bool toolInPiece = false;
        for (const JointSet& sample : raw) toolInPiece = toolInPiece || (toolHeld && sample.toolAccLimit > 0.0f);
        // The passes hold the tool's acceleration per coordinate: where it then passes its limit as a
        // whole (a line across two or three of them, or a rounded corner), the piece is limited again
        // at the share that brings it within.
        std::vector<JointSet> best;
        float toolScale = 1.0f;
        for (int round = 0; round < 4 && !abortRequest; ++round) {
            std::vector<JointSet> piece(raw);
            // A short piece that turns from speeding up to slowing down at once needs a long smoothing
            // at full acceleration: a gentler one may end sooner. The quickest is kept.
            best.clear();
            float scale = 1.0f;
            for (float next : {1.0f, 0.7f, 0.5f, 0.35f}) {
                for (JointSet& sample : piece)
                    for (float& limit : sample.accLimits) limit *= next / scale;
                scale = next;
                toolLimitScale = toolScale * scale;
                LimitForward(piece);
                LimitBackward();
                std::vector<JointSet> smoothed =
                    LimitJerk(std::vector<JointSet>(backwardPath.rbegin(), backwardPath.rend()));
                if (!best.empty() && smoothed.size() >= best.size()) break;
                best = std::move(smoothed);
                if (!jerkLimited || abortRequest) break;
            }
            if (!toolInPiece || best.empty()) break;
            const double ratio = ToolAccelerationRatio(best);
            if (!(ratio > 1.0)) break;
            toolScale *= static_cast<float>(0.99 / ratio);
        }
        toolLimitScale = 1.0f;
        if (best.empty()) continue;
        // A straight piece is played from its closed form unless the smoothed samples end sooner.
        // (The piece as sampled: the passes above scaled its acceleration limits.) The samples move
        // from their first slice on; a move at the path's start stands a slice first, which the arm
        // skips where it has stood already.
        if (jerkLimited) {
            const long within = slicingTime * static_cast<long>(best.size() + (finalPath.empty() ? 2 : 1));
            if (PlanStraightPiece(raw, within) || PlanCurvePiece(raw, within)) continue;
        }
        // Each piece starts on its first sample twice: the spline that plays the samples starts
        // there at rest, its acceleration zero, as the piece or path before it ended.
        finalPath.push_back(best.front());
        finalPath.insert(finalPath.end(), best.begin(), best.end());
    }
    if (!abortRequest && !straightPieces.empty() &&
        straightPieces.back().first + straightPieces.back().count == static_cast<long>(finalPath.size())) {
        arrivedByClosedForm = true;
        for (int i = 0; i < 9; ++i) arrivedAt[i] = straightPieces.back().to[i];
    }
}

long PathGenerator_01Joint::MotionStart(long first, long duration) const {
    // A slice at rest before the motion, so that its first change of acceleration comes a slice
    // after the last one of what went before; where the arm has stood, the start skips it. After a
    // move of its own path played from its closed form none is needed: the acceleration came to zero
    // there at the jerk limit, and this one starts from zero at it, the moment the other arrives
    // (within that one's last slice, unless this move would end in it).
    if (!straightPieces.empty() && straightPieces.back().first + straightPieces.back().count == first) {
        const long arrival = straightPieces.back().motionEnd;
        return arrival + duration > first * slicingTime ? arrival : first * slicingTime;
    }
    if (first == 0 && startsWhereAMoveArrived) return 0;
    return first * slicingTime + slicingTime;
}

bool PathGenerator_01Joint::PlanStraightPiece(const std::vector<JointSet>& piece, long within) {
    if (piece.size() < 2) return false;
    const JointSet& a = piece.front();
    const JointSet& b = piece.back();
    double delta[9] = {};
    double norm = 0.0;
    for (int i = 0; i < 9; ++i) {
        delta[i] = static_cast<double>(b.joints[i]) - a.joints[i];
        norm += delta[i] * delta[i];
    }
    if (!(norm > 1e-12)) return false;
    // One command along one line, never turning back: the joints are one parameter's functions.
    double last = 0.0, peakStep = 0.0;
    for (std::size_t k = 1; k < piece.size(); ++k) {
        const JointSet& q = piece[k];
        if (q.commandIndex != piece[1].commandIndex) return false;
        double lambda = 0.0;
        for (int i = 0; i < 9; ++i) lambda += (static_cast<double>(q.joints[i]) - a.joints[i]) * delta[i];
        lambda /= norm;
        for (int i = 0; i < 9; ++i)
            if (std::fabs(static_cast<double>(q.joints[i]) - a.joints[i] - lambda * delta[i]) > 1e-3) return false;
        if (lambda < last - 1e-6) return false;
        peakStep = std::max(peakStep, lambda - last);
        last = lambda;
    }
    // The limits along the line (fractions of it): the command's own speed, and what every joint allows.
    const double dt = static_cast<double>(slicingTime) / 1000000.0;
    double vel = peakStep / dt, acc = HUGE_VAL, jerk = HUGE_VAL;
    for (int i = 0; i < 9; ++i) {
        const double d = std::fabs(delta[i]);
        if (!(d > 1e-9)) continue;
        if (jointVelocityLimits[i] > 0.0f) vel = std::min(vel, jointVelocityLimits[i] / d);
        float jointAcc = HUGE_VALF;
        for (const JointSet& q : piece) jointAcc = std::min(jointAcc, q.accLimits[i]);
        if (jointAcc > 0.0f && std::isfinite(jointAcc)) acc = std::min(acc, jointAcc / d);
        if (jointJerkLimits[i] > 0.0f) jerk = std::min(jerk, jointJerkLimits[i] / d);
    }
    const DataTypes::JerkLimitedMove move(1.0, vel, acc, jerk);
    if (!(move.Duration() > 0.0) || !std::isfinite(move.Duration())) return false;
    StraightPiece straight;
    straight.first = static_cast<long>(finalPath.size());
    const long duration = static_cast<long>(std::ceil(move.Duration() * 1000000.0));
    const long start = MotionStart(straight.first, duration);
    const long used = start + duration - straight.first * slicingTime;
    if (used > within) return false;
    straight.motionStart = start;
    straight.count = (used + slicingTime - 1) / slicingTime;
    straight.motionEnd = straight.motionStart + duration;
    for (int i = 0; i < 9; ++i) {
        straight.from[i] = a.joints[i];
        straight.to[i] = b.joints[i];
    }
    straight.move = move;
    // The samples tell where the arm is at each slice's end, and which command it is in.
    for (long k = 0; k < straight.count; ++k) {
        const double lambda = move.At(static_cast<double>((straight.first + k + 1) * slicingTime - straight.motionStart) / 1000000.0);
        JointSet sample(k + 1 == straight.count ? b : (lambda > 0.0 ? piece[1] : a));
        if (k + 1 < straight.count)
            for (int i = 0; i < 9; ++i) sample.joints[i] = static_cast<float>(a.joints[i] + lambda * delta[i]);
        finalPath.push_back(sample);
    }
    straightPieces.push_back(straight);
    return true;
}

PathGenerator_01Joint::Curve::Span PathGenerator_01Joint::Curve::SpanAt(double u) const {
    const std::size_t n = knots.size() - 1;
    Span span;
    span.k = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(
            std::upper_bound(knots.begin(), knots.end(), u) - knots.begin() - 1, 0)),
        n - 1);
    span.h = knots[span.k + 1] - knots[span.k];
    span.b = std::min(std::max((u - knots[span.k]) / span.h, 0.0), 1.0);
    span.a = 1.0 - span.b;
    return span;
}

void PathGenerator_01Joint::Curve::At(double u, double* joints) const {
    const Span s = SpanAt(u);
    const std::size_t k = s.k;
    for (std::size_t i = 0; i < 9; ++i)
        joints[i] = s.a * values[k][i] + s.b * values[k + 1][i] +
                    ((s.a * s.a * s.a - s.a) * second[k][i] + (s.b * s.b * s.b - s.b) * second[k + 1][i]) * s.h *
                        s.h / 6.0;
}

void PathGenerator_01Joint::Curve::Slope(double u, double* slope) const {
    const Span s = SpanAt(u);
    const std::size_t k = s.k;
    for (std::size_t i = 0; i < 9; ++i)
        slope[i] = (values[k + 1][i] - values[k][i]) / s.h - (3.0 * s.a * s.a - 1.0) / 6.0 * s.h * second[k][i] +
                   (3.0 * s.b * s.b - 1.0) / 6.0 * s.h * second[k + 1][i];
}

bool PathGenerator_01Joint::PlanCurvePiece(const std::vector<JointSet>& piece, long within) {
    if (piece.size() < 4) return false;
    for (std::size_t k = 1; k < piece.size(); ++k)
        if (piece[k].commandIndex != piece[1].commandIndex) return false;
    // The samples, a repeated one (the command's last call lands where it stands) left out.
    Curve curve;
    std::vector<double> chords;
    auto joints = [](const JointSet& s) {
        std::array<double, 9> q{};
        for (std::size_t i = 0; i < 9; ++i) q[i] = s.joints[i];
        return q;
    };
    curve.values.push_back(joints(piece.front()));
    for (std::size_t k = 1; k < piece.size(); ++k) {
        const std::array<double, 9> q = joints(piece[k]);
        double chord = 0.0;
        for (std::size_t i = 0; i < 9; ++i) chord += (q[i] - curve.values.back()[i]) * (q[i] - curve.values.back()[i]);
        chord = std::sqrt(chord);
        if (chord < 1e-5) {
            if (k + 1 == piece.size()) curve.values.back() = q;
            continue;
        }
        curve.values.push_back(q);
        chords.push_back(chord);
    }
    if (curve.values.size() < 4) return false;
    // Whether the tool moves along one straight line, its samples on it.
    bool line = false;
    DataTypes::Vector3 origin, direction;
    auto tcp = [&](const double* q) {
        float joints[9];
        for (std::size_t i = 0; i < 9; ++i) joints[i] = static_cast<float>(q[i]);
        kinematic->SetJoints(joints, false);
        DataTypes::RobotState state;
        kinematic->GetPosition(&state);
        return state.pose.GetTranslation();
    };
    auto offLine = [&](const DataTypes::Vector3& p) {
        const DataTypes::Vector3 d = p - origin;
        const float along = d.x * direction.x + d.y * direction.y + d.z * direction.z;
        return (d - direction * along).Magnitude();
    };
    std::vector<DataTypes::Vector3> points;
    if (kinematic != nullptr) {
        for (const auto& q : curve.values) points.push_back(tcp(q.data()));
        origin = points.front();
        direction = points.back() - origin;
        const float length = direction.Magnitude();
        if (length > 0.1f) {
            direction = direction * (1.0f / length);
            line = true;
            for (std::size_t k = 1; k + 1 < points.size() && line; ++k) line = offLine(points[k]) < 0.01f;
        }
    }
    // Each step's share of a full one: the command steps evenly, one raw sample per slice, but at its
    // end, where a step or two only reach the target. Along a line the tool's steps tell it; else the
    // joints' last step against the one before. A step of a small share at the end joins the one
    // before it.
    // A Cartesian motion that is no line (an arc) steps its tool evenly along its path as well.
    const bool toolPath = !line && !points.empty() && (piece[1].toolAccLimit > 0.0f || piece[1].toolJerkLimit > 0.0f);
    std::vector<double> share(chords.size(), 1.0);
    double full = 0.0;  // mm of the tool's path per unit of the path parameter
    if (line || toolPath) {
        for (std::size_t k = 0; k < share.size(); ++k) {
            share[k] = (points[k + 1] - points[k]).Magnitude();
            full = std::max(full, static_cast<double>(share[k]));
        }
        // A tool that stands while the hand turns: the joints tell the steps.
        if (!line && !(full > 1e-3)) {
            full = 0.0;
            share.assign(chords.size(), 1.0);
            share.back() = std::min(std::max(chords.back() / chords[chords.size() - 2], 0.1), 1.0);
        } else {
            for (double& h : share) h /= full;
        }
    } else {
        share.back() = std::min(std::max(chords.back() / chords[chords.size() - 2], 0.1), 1.0);
    }
    while (share.size() >= 4 && share.back() < 0.25) {
        curve.values.erase(curve.values.end() - 2);
        const double last = share.back();
        share.pop_back();
        share.back() += last;
    }
    for (const double h : share)
        if (!(h > 0.05)) return false;
    const std::size_t n = curve.values.size() - 1;
    if (n < 3) return false;
    curve.knots.assign(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) curve.knots[k + 1] = curve.knots[k] + share[k];
    // A cubic spline per joint through the samples, its slope at either end that of the cubic through
    // the four samples there.
    const std::vector<double>& u = curve.knots;
    auto lagrange = [&](std::size_t from, double x, bool slope, std::size_t i) {
        double sum = 0.0;
        for (std::size_t j = from; j < from + 4; ++j) {
            double weight = 1.0;
            if (!slope) {
                for (std::size_t m = from; m < from + 4; ++m)
                    if (m != j) weight *= (x - u[m]) / (u[j] - u[m]);
            } else if (x == u[j]) {
                weight = 0.0;
                for (std::size_t m = from; m < from + 4; ++m)
                    if (m != j) weight += 1.0 / (u[j] - u[m]);
            } else {
                // x is another of the four knots.
                for (std::size_t m = from; m < from + 4; ++m)
                    if (m != j) weight *= (u[m] == x ? 1.0 : x - u[m]) / (u[j] - u[m]);
            }
            sum += weight * curve.values[j][i];
        }
        return sum;
    };
    curve.second.assign(n + 1, {});
    for (std::size_t i = 0; i < 9; ++i) {
        std::vector<double> lower(n + 1, 0.0), diag(n + 1, 0.0), upper(n + 1, 0.0), rhs(n + 1, 0.0);
        const auto& y = curve.values;
        const double h0 = u[1] - u[0], hn = u[n] - u[n - 1];
        diag[0] = 2.0 * h0;
        upper[0] = h0;
        rhs[0] = 6.0 * ((y[1][i] - y[0][i]) / h0 - lagrange(0, u[0], true, i));
        diag[n] = 2.0 * hn;
        lower[n] = hn;
        rhs[n] = 6.0 * (lagrange(n - 3, u[n], true, i) - (y[n][i] - y[n - 1][i]) / hn);
        for (std::size_t k = 1; k < n; ++k) {
            const double a = u[k] - u[k - 1], b = u[k + 1] - u[k];
            lower[k] = a;
            diag[k] = 2.0 * (a + b);
            upper[k] = b;
            rhs[k] = 6.0 * ((y[k + 1][i] - y[k][i]) / b - (y[k][i] - y[k - 1][i]) / a);
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const double f = lower[k] / diag[k - 1];
            diag[k] -= f * upper[k - 1];
            rhs[k] -= f * rhs[k - 1];
        }
        curve.second[n][i] = rhs[n] / diag[n];
        for (std::size_t k = n; k-- > 0;) curve.second[k][i] = (rhs[k] - upper[k] * curve.second[k + 1][i]) / diag[k];
    }
    // Between the samples the spline must keep to the path: a line of the tool within 0.02 mm of the
    // line, else as the cubic through the four samples round each gap does. Where the joints bend too
    // sharply for that (near a singular pose) the smoothed samples take it.
    for (std::size_t k = 0; k < n; ++k) {
        for (double share : {0.25, 0.5, 0.75}) {
            double at[9];
            const double x = u[k] + share * (u[k + 1] - u[k]);
            curve.At(x, at);
            if (line) {
                if (offLine(tcp(at)) > 0.02f) {
                    return false;
                }
                continue;
            }
            const std::size_t from = std::min(k > 0 ? k - 1 : 0, n - 3);
            for (std::size_t i = 0; i < 9; ++i) {
                if (std::fabs(at[i] - lagrange(from, x, false, i)) > 0.01) {
                    return false;
                }
            }
        }
    }
    // The limits of the path parameter: the command's own speed (a unit per slice), and what every
    // joint allows where its slope is steepest. Where the bend of the path adds to a joint's
    // acceleration or jerk, the check below lowers them.
    const double dt = static_cast<double>(slicingTime) / 1000000.0;
    double vel = 1.0 / dt, acc = HUGE_VAL, jerk = HUGE_VAL;
    double jointVel[9], jointAcc[9], jointJerk[9];
    for (int i = 0; i < 9; ++i) {
        float lowest = HUGE_VALF;
        for (const JointSet& q : piece) lowest = std::min(lowest, q.accLimits[i]);
        jointVel[i] = jointVelocityLimits[i] > 0.0f ? jointVelocityLimits[i] : 0.0;
        jointAcc[i] = lowest > 0.0f && std::isfinite(lowest) ? lowest : 0.0;
        jointJerk[i] = jointJerkLimits[i] > 0.0f ? jointJerkLimits[i] : 0.0;
    }
    for (std::size_t k = 0; k < 2 * n + 1; ++k) {
        double slope[9];
        curve.Slope(0.5 * (curve.knots[k / 2] + curve.knots[(k + 1) / 2]), slope);
        for (std::size_t i = 0; i < 9; ++i) {
            const double d = std::fabs(slope[i]);
            if (!(d > 1e-9)) continue;
            if (jointVel[i] > 0.0) vel = std::min(vel, jointVel[i] / d);
            if (jointAcc[i] > 0.0) acc = std::min(acc, jointAcc[i] / d);
            if (jointJerk[i] > 0.0) jerk = std::min(jerk, jointJerk[i] / d);
        }
    }
    // A line keeps the tool's own limits too, at the command's share of the acceleration: along it the
    // tool covers `full` mm per unit of the parameter.
    // So does an arc; where its path bends, the check below counts what the bend adds.
    const bool toolHeld = (line || toolPath) && full > 0.0;
    // An arc keeps the pace its command steps at (half its taught speed under this generator, the
    // divisor of stored programs): only its acceleration and jerk are the tool's here.
    double toolAcc = 0.0, toolJerk = 0.0;  // mm/s², mm/s³; 0: not limited
    if (toolHeld) {
        double accShare = 1.0;
        for (int q = 0; q < queuedCount; ++q) {
            const Command& command = *commandQueue[static_cast<std::size_t>(q)];
            if (commandIndexList[static_cast<std::size_t>(q)] != piece[1].commandIndex) continue;
            if (command.acceleration > 0.0f) accShare = std::min(command.acceleration, 100.0f) / 100.0;
        }
        toolAcc = lineAcceleration * accShare;
        toolJerk = lineJerk * accShare;
        if (toolAcc > 0.0) acc = std::min(acc, toolAcc / full);
        if (toolJerk > 0.0) jerk = std::min(jerk, toolJerk / full);
        // The smoothed samples know the joints' limits only: sooner or not, they would break the tool's.
        within = std::numeric_limits<long>::max() / 2;
    }
    const double length = curve.knots[n];
    // The move as played, checked every millisecond: each joint's speed, acceleration and jerk over
    // its limit (the largest ratio of each), the stand before and after included.
    constexpr double Step = 0.001;
    auto check = [&](const DataTypes::JerkLimitedMove& move, double& rv, double& ra, double& rj) {
        rv = ra = rj = 0.0;
        const long steps = static_cast<long>(std::ceil(move.Duration() / Step)) + 4;
        std::array<double, 9> q[4];
        for (long s = -3; s <= steps; ++s) {
            std::array<double, 9>& now = q[(s + 4) % 4];
            curve.At(move.At(static_cast<double>(s) * Step), now.data());
            if (s < 0) continue;
            const std::array<double, 9>& p1 = q[(s + 3) % 4];
            const std::array<double, 9>& p2 = q[(s + 2) % 4];
            const std::array<double, 9>& p3 = q[(s + 1) % 4];
            for (std::size_t i = 0; i < 9; ++i) {
                if (jointVel[i] > 0.0) rv = std::max(rv, std::fabs(now[i] - p1[i]) / Step / jointVel[i]);
                if (jointAcc[i] > 0.0)
                    ra = std::max(ra, std::fabs(now[i] - 2.0 * p1[i] + p2[i]) / (Step * Step) / jointAcc[i]);
                if (jointJerk[i] > 0.0)
                    rj = std::max(rj, std::fabs(now[i] - 3.0 * p1[i] + 3.0 * p2[i] - p3[i]) / (Step * Step * Step) /
                                          jointJerk[i]);
            }
        }
        if (!toolPath || !toolHeld) return;
        // The tool along a bent path, as the drives' monitoring judges it: its acceleration over a
        // cycle, its jerk over 50 ms, at every millisecond's phase (single precision cannot
        // tell a millisecond's jerk), the stand before and after included.
        constexpr long Cycle = 10, Window = 50;
        const long played = static_cast<long>(std::ceil(move.Duration() / Step));
        std::vector<DataTypes::Vector3> p;
        p.reserve(static_cast<std::size_t>(played + 6 * Window + 1));
        for (long s = -3 * Window; s <= played + 3 * Window; ++s) {
            double at[9];
            curve.At(move.At(static_cast<double>(s) * Step), at);
            p.push_back(tcp(at));
        }
        const double cycle = Cycle * Step, window = Window * Step;
        for (std::size_t k = 3 * Window; k < p.size(); ++k) {
            const double a = (p[k] - p[k - Cycle] * 2.0f + p[k - 2 * Cycle]).Magnitude() / (cycle * cycle);
            const double j = (p[k] - p[k - Window] * 3.0f + p[k - 2 * Window] * 3.0f - p[k - 3 * Window]).Magnitude() /
                             (window * window * window);
            if (toolAcc > 0.0) ra = std::max(ra, a / toolAcc);
            if (toolJerk > 0.0) rj = std::max(rj, j / toolJerk);
        }
    };
    DataTypes::JerkLimitedMove move(length, vel, acc, jerk);
    for (int attempt = 0;; ++attempt) {
        if (!(move.Duration() > 0.0) || !std::isfinite(move.Duration())) return false;
        const long duration = static_cast<long>(std::ceil(move.Duration() * 1000000.0));
        if (MotionStart(static_cast<long>(finalPath.size()), duration) + duration -
                static_cast<long>(finalPath.size()) * slicingTime >
            within)
            return false;
        double rv = 0.0, ra = 0.0, rj = 0.0;
        check(move, rv, ra, rj);
        if (rv <= 1.0 && ra <= 1.0 && rj <= 1.0) break;
        if (attempt >= 12 || abortRequest) return false;
        constexpr double Margin = 1.002;
        if (attempt < 6) {
            // The limit that was passed, lowered by as much.
            if (rv > 1.0) vel /= rv * Margin;
            if (ra > 1.0) acc /= ra * Margin;
            if (rj > 1.0) jerk /= rj * Margin;
        } else {
            // The whole move slowed in time: speed, acceleration and jerk fall by the first, second
            // and third power of the factor, the bend's share as well.
            const double c = std::max({rv, std::sqrt(ra), std::cbrt(rj)}) * Margin;
            vel /= c;
            acc /= c * c;
            jerk /= c * c * c;
        }
        move = DataTypes::JerkLimitedMove(length, vel, acc, jerk);
    }
    StraightPiece straight;
    straight.first = static_cast<long>(finalPath.size());
    const long duration = static_cast<long>(std::ceil(move.Duration() * 1000000.0));
    straight.motionStart = MotionStart(straight.first, duration);
    straight.count = (straight.motionStart + duration - straight.first * slicingTime + slicingTime - 1) / slicingTime;
    straight.motionEnd = straight.motionStart + duration;
    for (int i = 0; i < 9; ++i) {
        straight.from[i] = piece.front().joints[i];
        straight.to[i] = piece.back().joints[i];
    }
    straight.move = move;
    straight.curve = static_cast<int>(curves.size());
    for (long k = 0; k < straight.count; ++k) {
        const double u = move.At(static_cast<double>((straight.first + k + 1) * slicingTime - straight.motionStart) / 1000000.0);
        JointSet sample(k + 1 == straight.count ? piece.back() : (u > 0.0 ? piece[1] : piece.front()));
        if (k + 1 < straight.count) {
            double q[9];
            curve.At(u, q);
            for (int i = 0; i < 9; ++i) sample.joints[i] = static_cast<float>(q[i]);
        }
        finalPath.push_back(sample);
    }
    curves.push_back(std::move(curve));
    straightPieces.push_back(straight);
    return true;
}

const PathGenerator_01Joint::StraightPiece* PathGenerator_01Joint::StraightPieceAt(long index) const {
    // In the order of the path: the last one that begins at or before the index.
    const auto after = std::upper_bound(straightPieces.begin(), straightPieces.end(), index,
                                        [](long i, const StraightPiece& p) { return i < p.first; });
    if (after == straightPieces.begin()) return nullptr;
    const StraightPiece& p = *(after - 1);
    return index < p.first + p.count ? &p : nullptr;
}

std::vector<JointSet> PathGenerator_01Joint::LimitJerk(const std::vector<JointSet>& piece) {
    // A moving average over m samples: each joint's acceleration from slice to slice changes by at
    // most 1/m of what it changes by over m slices, and its speed and acceleration stay within what
    // the piece keeps. The piece ends m - 1 samples later, at rest on its last sample; the smallest
    // m that keeps every joint's jerk limit is taken. Averaged are the distances along the raw path
    // where that keeps the limit with the same window, so the arm stays on the path as sampled (a line
    // stays a line); else the joints themselves.
    std::vector<JointSet> out;
    const std::size_t n = piece.size();
    if (n == 0) return out;
    const double dt = static_cast<double>(slicingTime) / 1000000.0;
    double allowed[9] = {};
    bool limited = false;
    for (int i = 0; i < 9; ++i) {
        allowed[i] = static_cast<double>(jointJerkLimits[i]) * dt * dt * dt;
        limited = limited || allowed[i] > 0.0;
    }
    // A Cartesian motion keeps the tool's jerk limit too (AccLinInc at its share).
    bool toolHeld = false;
    for (const JointSet& sample : piece) toolHeld = toolHeld || sample.toolJerkLimit > 0.0f;
    toolHeld = toolHeld && kinematic != nullptr;
    limited = limited || toolHeld;
    constexpr std::size_t MaxWindow = 80;
    std::size_t m = 1;
    std::vector<std::array<double, 9>> smoothed;
    auto build = [&](std::size_t m, bool alongThePath) {
        smoothed.assign(n + m - 1, {});
        if (alongThePath) {
            // By the distance along the raw path, so that a command's shorter last step is no bend in speed.
            auto distance = [&](double time) {
                const std::size_t index = std::min(static_cast<std::size_t>(std::max(time, 0.0)), rawPath.size() - 1);
                const std::size_t next = std::min(index + 1, rawPath.size() - 1);
                const double f = std::min(std::max(time - static_cast<double>(index), 0.0), 1.0);
                return (1.0 - f) * rawDistance[index] + f * rawDistance[next];
            };
            double sum = static_cast<double>(m) * distance(piece.front().rawTime);
            for (std::size_t k = 0; k < n + m - 1; ++k) {
                sum += distance(piece[std::min(k, n - 1)].rawTime) -
                       distance(piece[k >= m ? std::min(k - m, n - 1) : 0].rawTime);
                const double at = sum / static_cast<double>(m);
                std::size_t next = static_cast<std::size_t>(
                    std::upper_bound(rawDistance.begin(), rawDistance.end(), at) - rawDistance.begin());
                next = std::min(std::max<std::size_t>(next, 1), rawPath.size() - 1);
                const std::size_t index = next - 1;
                const double length = rawDistance[next] - rawDistance[index];
                const double f = length > 0.0 ? std::min(std::max((at - rawDistance[index]) / length, 0.0), 1.0) : 1.0;
                for (std::size_t i = 0; i < 9; ++i)
                    smoothed[k][i] = (1.0 - f) * rawPath[index].joints[i] + f * rawPath[next].joints[i];
            }
            return;
        }
        std::array<double, 9> sum{};
        for (int i = 0; i < 9; ++i) sum[static_cast<std::size_t>(i)] = static_cast<double>(m) * piece.front().joints[i];
        for (std::size_t k = 0; k < n + m - 1; ++k) {
            const JointSet& in = piece[std::min(k, n - 1)];
            const JointSet& out = piece[k >= m ? std::min(k - m, n - 1) : 0];
            for (std::size_t i = 0; i < 9; ++i) {
                sum[i] += static_cast<double>(in.joints[i]) - static_cast<double>(out.joints[i]);
                smoothed[k][i] = sum[i] / static_cast<double>(m);
            }
        }
    };
    auto within = [&]() {
        // Before and after the piece the arm stands, as the sampling plays it.
        const long size = static_cast<long>(smoothed.size());
        auto at = [&](long k) -> const std::array<double, 9>& {
            return smoothed[static_cast<std::size_t>(std::min(std::max(k, 0L), size - 1))];
        };
        for (long k = 1; k < size + 3; ++k) {
            const auto& a = at(k);
            const auto& b = at(k - 1);
            const auto& c = at(k - 2);
            const auto& d = at(k - 3);
            for (std::size_t i = 0; i < 9; ++i) {
                if (!(allowed[i] > 0.0)) continue;
                if (std::fabs(a[i] - 3.0 * b[i] + 3.0 * c[i] - d[i]) > allowed[i] * 1.0001) return false;
            }
        }
        if (!toolHeld) return true;
        // The tool's jerk where a sample of a Cartesian motion takes part: each smoothed sample stands
        // for the raw one in the middle of its window.
        const std::vector<DataTypes::Vector3> tools = ToolAt(smoothed);
        const long lag = static_cast<long>(m - 1) / 2;
        const double cube = dt * dt * dt;
        auto tool = [&](long k) { return tools[static_cast<std::size_t>(std::min(std::max(k, 0L), size - 1))]; };
        auto limit = [&](long k) {
            const long index = std::min(std::max(k - lag, 0L), static_cast<long>(n) - 1);
            return piece[static_cast<std::size_t>(index)].toolJerkLimit;
        };
        for (long k = 1; k < size + 3; ++k) {
            float lowest = 0.0f;
            for (long j = k - 3; j <= k; ++j) {
                const float l = limit(j);
                if (l > 0.0f && (lowest == 0.0f || l < lowest)) lowest = l;
            }
            if (lowest == 0.0f) continue;
            const DataTypes::Vector3 third = tool(k) - tool(k - 1) * 3.0f + tool(k - 2) * 3.0f - tool(k - 3);
            if (static_cast<double>(third.Magnitude()) > lowest * cube * 1.0001) return false;
        }
        return true;
    };
    build(m, false);
    while (limited && m < MaxWindow && !within() && !abortRequest) build(++m, false);
    if (m >= MaxWindow)
        LogSingleton::instance()->addFormat("PG: the jerk limit needs more smoothing than %d samples",
                                            static_cast<int>(MaxWindow));
    build(m, true);
    if (!within()) build(m, false);
    // Each sample keeps the command of the middle of its window.
    const std::size_t lag = (m - 1) / 2;
    for (std::size_t k = 0; k < smoothed.size(); ++k) {
        JointSet sample(piece[std::min(k >= lag ? k - lag : 0, n - 1)]);
        for (std::size_t i = 0; i < 9; ++i) sample.joints[i] = static_cast<float>(smoothed[k][i]);
        out.push_back(sample);
    }
    return out;
}

void PathGenerator_01Joint::LimitForward(const std::vector<JointSet>& source) {
    LogSingleton* log = LogSingleton::instance();
    const long long started = TenthsOfMs();
    forwardPath.clear();
    if (source.empty()) return;
    const long total = slicingTime * static_cast<long>(source.size() - 1);
    long t = 0;
    int steps = 0;
    int limitingAxis = -1;
    JointSet first(source.front());
    for (int i = 0; i < 9; ++i) first.velocities[i] = 0.0f;
    for (float& v : first.toolVelocity) v = 0.0f;
    forwardPath.push_back(first);
    while (t < total && !abortRequest) {
        const bool last = t + slicingTime >= total;
        JointSet candidate = last ? JointSet(source.back()) : GetJointsAt(t + slicingTime, source);
        if (last) {
            // The step onto the last sample keeps the limit as every other one does: a path shorter
            // than a few slices (a fast axis) must still speed up within it.
            ComputeAcceleration(candidate, forwardPath.back());
            float factor = 1.0f;
            if (!LimitFactor(candidate, forwardPath.back(), factor, limitingAxis) || !(factor < 1.0f)) break;
        }
        if (steps > 4999) {
            char text[128];
            std::snprintf(text, sizeof(text), "LimitForward: joint %d stalled at i=%d", limitingAxis, steps);
            log->add(text);
            throw std::runtime_error(text);
        }
        ++steps;
        ComputeAcceleration(candidate, forwardPath.back());
        float factor = 1.0f;
        if (LimitFactor(candidate, forwardPath.back(), factor, limitingAxis)) {
            long step = static_cast<long>(static_cast<float>(last ? total - t : slicingTime) * factor);
            candidate = GetJointsAt(t + step, source);
            ComputeAcceleration(candidate, forwardPath.back());
            // Where the samples' own speed changes within the step, one scaling falls short: shorten
            // the step until the joint keeps its limit.
            for (int k = 0; k < 20; ++k) {
                float again = 1.0f;
                int axis = limitingAxis;
                if (!LimitFactor(candidate, forwardPath.back(), again, axis) || !(again < 0.999f)) break;
                step = static_cast<long>(static_cast<float>(step) * again);
                candidate = GetJointsAt(t + step, source);
                ComputeAcceleration(candidate, forwardPath.back());
            }
            t += step;
        } else {
            t += slicingTime;
        }
        forwardPath.push_back(candidate);
    }
    forwardPath.push_back(source.back());
    if (debug) log->addFormat("PG: LimitForward in %.1lf ms, %d steps", (TenthsOfMs() - started) / 10.0, steps);
}

void PathGenerator_01Joint::LimitBackward() {
    LogSingleton* log = LogSingleton::instance();
    const long long started = TenthsOfMs();
    backwardPath.clear();
    if (forwardPath.empty()) return;
    const long total = slicingTime * static_cast<long>(forwardPath.size() - 1);
    long t = 0;
    int steps = 0;
    int limitingAxis = -1;
    JointSet last(forwardPath.back());
    for (int i = 0; i < 9; ++i) last.velocities[i] = 0.0f;
    for (float& v : last.toolVelocity) v = 0.0f;
    backwardPath.push_back(last);
    while (t < total && !abortRequest) {
        const bool last = t + slicingTime >= total;
        JointSet candidate = last ? JointSet(forwardPath.front()) : GetJointsAt(maximum(0, total - (t + slicingTime)), forwardPath);
        if (last) {
            ComputeAcceleration(candidate, backwardPath.back());
            float factor = 1.0f;
            if (!LimitFactor(candidate, backwardPath.back(), factor, limitingAxis) || !(factor < 1.0f)) break;
        }
        // The same step limit as the forward pass: a pass that cannot advance must end.
        if (steps > 4999) {
            char text[128];
            std::snprintf(text, sizeof(text), "LimitBackward: joint %d stalled at i=%d", limitingAxis, steps);
            log->add(text);
            throw std::runtime_error(text);
        }
        ++steps;
        ComputeAcceleration(candidate, backwardPath.back());
        float factor = 1.0f;
        if (LimitFactor(candidate, backwardPath.back(), factor, limitingAxis)) {
            long step = static_cast<long>(static_cast<float>(last ? total - t : slicingTime) * factor);
            candidate = GetJointsAt(maximum(0, total - (t + step)), forwardPath);
            ComputeAcceleration(candidate, backwardPath.back());
            for (int k = 0; k < 20; ++k) {
                float again = 1.0f;
                int axis = limitingAxis;
                if (!LimitFactor(candidate, backwardPath.back(), again, axis) || !(again < 0.999f)) break;
                step = static_cast<long>(static_cast<float>(step) * again);
                candidate = GetJointsAt(maximum(0, total - (t + step)), forwardPath);
                ComputeAcceleration(candidate, backwardPath.back());
            }
            t += step;
        } else {
            t += slicingTime;
        }
        backwardPath.push_back(candidate);
    }
    // End on the first sample: the path must start where the robot stands, not a step further on.
    if (forwardPath.size() > 1) backwardPath.push_back(forwardPath.front());
    if (debug) log->addFormat("PG: LimitBackward in %.1lf ms, %d steps", (TenthsOfMs() - started) / 10.0, steps);
}

JointSet PathGenerator_01Joint::GetJointsAt(long time, const std::vector<JointSet>& path) const {
    if (path.empty()) return JointSet(axisCount);
    if (time < 0) time = 0;
    const long size = static_cast<long>(path.size());
    const long index = time / slicingTime;
    if (time >= slicingTime * (size - 1)) return path.back();
    if (index >= size - 1) return path[static_cast<std::size_t>(index)];
    const float fraction = static_cast<float>(time - index * slicingTime) / static_cast<float>(slicingTime);
    const JointSet& a = path[static_cast<std::size_t>(index)];
    const JointSet& b = path[static_cast<std::size_t>(index + 1)];
    JointSet result(a);
    for (int i = 0; i < 9; ++i) result.joints[i] = (1.0f - fraction) * a.joints[i] + fraction * b.joints[i];
    for (int c = 0; c < 3; ++c) result.tool[c] = (1.0f - fraction) * a.tool[c] + fraction * b.tool[c];
    result.rawTime = (1.0 - fraction) * a.rawTime + fraction * b.rawTime;
    return result;
}

void PathGenerator_01Joint::SmoothJointsAt(long time, const std::vector<JointSet>& path, float* joints) const {
    // A quadratic B-spline on the samples: the velocity changes evenly from slice to slice, so each
    // cycle's acceleration is the slice's own mean, never a step at the slice's border. It starts on
    // the first sample and, half a slice on, meets the path's last one where the path ends.
    const long size = static_cast<long>(path.size());
    if (time < 0) time = 0;
    const long end = slicingTime * size;
    if (time > end) time = end;
    long k = time / slicingTime;
    double u = static_cast<double>(time - k * slicingTime) / static_cast<double>(slicingTime);
    if (k >= size) {
        k = size - 1;
        u = 1.0;
    }
    const bool straight = &path == &finalPath && !straightPieces.empty();
    if (straight) {
        if (const StraightPiece* p = StraightPieceAt(k)) {
            // The next move may start within this one's last slice, where this one has arrived.
            const std::size_t at = static_cast<std::size_t>(p - straightPieces.data());
            if (at + 1 < straightPieces.size() && straightPieces[at + 1].first == p->first + p->count &&
                time >= straightPieces[at + 1].motionStart)
                p = &straightPieces[at + 1];
            // Played from the move's closed form: exact at every cycle, whatever the slicing.
            const double lambda = p->move.At(static_cast<double>(time - p->motionStart) / 1000000.0);
            if (p->curve >= 0) {
                double q[9];
                curves[static_cast<std::size_t>(p->curve)].At(lambda, q);
                for (int i = 0; i < 9; ++i) joints[i] = static_cast<float>(q[i]);
                return;
            }
            for (int i = 0; i < 9; ++i)
                joints[i] = static_cast<float>(p->from[i] + lambda * (static_cast<double>(p->to[i]) - p->from[i]));
            return;
        }
    }
    // A straight piece next to the slice stands at its start before it and at its end after it.
    auto at = [&](long i) -> const float* {
        i = std::min(std::max(i, 0L), size - 1);
        if (straight)
            if (const StraightPiece* p = StraightPieceAt(i)) return p->first > k ? p->from : p->to;
        return path[static_cast<std::size_t>(i)].joints;
    };
    const float* a = at(k - 1);
    const float* b = at(k);
    const float* c = at(k + 1);
    if (&path == &finalPath) {
        // The limited samples: a cubic B-spline, so that the acceleration too changes evenly, from
        // one slice's second difference to the next, and the jerk of every cycle is at most the
        // samples' third difference, which the smoothing holds to each joint's limit. Each piece
        // starts on a repeated sample and ends at rest, so the spline starts and ends on them.
        const float* d = at(k + 2);
        const double v = 1.0 - u;
        const double wa = v * v * v / 6.0;
        const double wd = u * u * u / 6.0;
        const double wb = (3.0 * u * u * u - 6.0 * u * u + 4.0) / 6.0;
        const double wc = 1.0 - wa - wb - wd;
        for (int i = 0; i < 9; ++i) joints[i] = static_cast<float>(wa * a[i] + wb * b[i] + wc * c[i] + wd * d[i]);
        return;
    }
    const double wa = 0.5 * (1.0 - u) * (1.0 - u);
    const double wc = 0.5 * u * u;
    const double wb = 1.0 - wa - wc;
    for (int i = 0; i < 9; ++i) joints[i] = static_cast<float>(wa * a[i] + wb * b[i] + wc * c[i]);
}

DataTypes::Vector3 PathGenerator_01Joint::TcpAt(long time, const std::vector<JointSet>& path) {
    float joints[9] = {};
    SmoothJointsAt(time, path, joints);
    kinematic->SetJoints(joints, false);
    DataTypes::RobotState state;
    kinematic->GetPosition(&state);
    return state.pose.GetTranslation();
}

int PathGenerator_01Joint::GetJointPosition(long timeFrom, long timeTo, long cycleTime,
                                            const DataTypes::RobotState& /*current*/, double velocityLimit,
                                            float* joints, int& commandIndex, long& usedTime) {
    const std::vector<JointSet>& path = SampledPath();
    if (path.empty()) {
        usedTime = timeTo - timeFrom;
        return -1;
    }
    const long end = PathEndUs();
    if (errorCode != 0) {
        // The path ends where its last reachable sample is met, and the interpreter has braked to
        // rest there: standing there, the failure is reported. A refused target is named by its own
        // command, not by the one the path stands in.
        if (timeFrom >= end) {
            SmoothJointsAt(end, path, joints);
            commandIndex = refusedCommand >= 0 ? refusedCommand : path.back().commandIndex;
            usedTime = 0;
            throw errorCode;
        }
        timeTo = std::min(timeTo, end);
    }
    if (velocityLimit >= 0.0 && kinematic != nullptr && cycleTime > 0 && timeTo > timeFrom) {
        // The velocity-limited mode: the tool moves no faster than its limit in this cycle, and the
        // path time goes on by what that lets it travel.
        // Where the path would pass the limit, the step that plays it 2 % below the limit, closely:
        // a step a per cent short in one cycle and not in the next is a jolt of the joints'
        // acceleration, and the headroom lets a braking ramp start from the speed played while the
        // path's own speed still rises underneath.
        const DataTypes::Vector3 from = TcpAt(timeFrom, path);
        auto speedAt = [&](long to) {
            return (TcpAt(to, path) - from).Magnitude() * 1000.0 / static_cast<double>(cycleTime);
        };
        double speed = speedAt(timeTo);
        if (speed > velocityLimit) {
            const double target = 0.98 * velocityLimit;
            long good = timeFrom;  // at or below the target
            long bad = timeTo;     // above it
            long guess = timeFrom + static_cast<long>(static_cast<double>(timeTo - timeFrom) * target / speed);
            for (int tries = 0; tries < 24 && bad - good > 1; ++tries) {
                if (guess <= good || guess >= bad) guess = good + (bad - good) / 2;
                speed = speedAt(guess);
                if (speed <= target) {
                    good = guess;
                    if (speed >= target * 0.9999) break;
                } else {
                    bad = guess;
                }
                // Where the speed would meet the target, were it in proportion to the step.
                guess = speed > 0.0
                            ? timeFrom + static_cast<long>(static_cast<double>(guess - timeFrom) * target / speed)
                            : bad;
            }
            timeTo = good;
        }
    }
    // The time actually stepped, so the interpreter's window moves on.
    usedTime = timeTo - timeFrom;
    SmoothJointsAt(timeTo, path, joints);
    const long index = std::min(timeTo / slicingTime, static_cast<long>(path.size()) - 1);
    const JointSet& sample = path[static_cast<std::size_t>(std::max(index, 0L))];
    commandIndex = sample.commandIndex;
    if (timeTo < end || errorCode != 0) return -1;
    return path.back().successorIndex;
}

void PathGenerator_01Joint::FollowPath(const PathGenerator& before) {
    const auto* joint = dynamic_cast<const PathGenerator_01Joint*>(&before);
    if (joint == nullptr || joint == this) return;
    arrivedByClosedForm = joint->arrivedByClosedForm;
    for (int i = 0; i < 9; ++i) arrivedAt[i] = joint->arrivedAt[i];
}

bool PathGenerator_01Joint::SampleJoints(double pathMs, float* joints) {
    if (!Sampleable()) return false;
    const std::vector<JointSet>& path = SampledPath();
    if (path.empty()) return false;
    SmoothJointsAt(std::lround(pathMs * 1000.0), path, joints);
    return true;
}

bool PathGenerator_01Joint::ToolLimitsAt(double pathMs, double& acc, double& jerk) const {
    if (!Sampleable() || !(slicingTime > 0)) return false;
    const std::vector<JointSet>& path = SampledPath();
    if (path.empty()) return false;
    const long index = std::lround(pathMs * 1000.0 / static_cast<double>(slicingTime));
    const JointSet& sample = path[static_cast<std::size_t>(std::min(std::max(index, 0L), static_cast<long>(path.size()) - 1))];
    if (!(sample.toolAccLimit > 0.0f) || !(sample.toolJerkLimit > 0.0f)) return false;
    acc = sample.toolAccLimit;
    jerk = sample.toolJerkLimit;
    return true;
}

double PathGenerator_01Joint::StandPathTime() const {
    if (errorCode == 0 || IsPathGenWorking()) return -1.0;
    const std::vector<JointSet>& path = optimize ? finalPath : rawPath;
    if (path.empty()) return -1.0;
    return static_cast<double>(PathEndUs()) / 1000.0;
}

long PathGenerator_01Joint::PathEndUs() const {
    const std::vector<JointSet>& path = SampledPath();
    // A straight move at the end arrives within its last slice: the path ends there.
    if (optimize && !straightPieces.empty()) {
        const StraightPiece& last = straightPieces.back();
        if (last.first + last.count == static_cast<long>(path.size())) return last.motionEnd;
    }
    return slicingTime * static_cast<long>(path.size());
}

long PathGenerator_01Joint::RestAtStartUs() const {
    if (!Sampleable()) return 0;
    const std::vector<JointSet>& path = SampledPath();
    // The sampling's first slice leads from the first sample through its midpoint with the second:
    // where both are the same, the arm stands through it.
    if (path.size() < 2) return 0;
    if (optimize && !straightPieces.empty() && straightPieces.front().first == 0) return straightPieces.front().motionStart;
    // The limited samples are played by a cubic spline, whose slice k reaches to sample k + 2: the
    // arm stands through the slices whose samples all hold the first one.
    const std::size_t reach = optimize ? 2 : 1;
    std::size_t same = 1;
    while (same < path.size() && std::equal(path[same].joints, path[same].joints + 9, path[0].joints)) ++same;
    return same > reach ? slicingTime * static_cast<long>(same - reach) : 0;
}

void PathGenerator_01Joint::CheckPath(const std::vector<JointSet>* path) {
    LogSingleton* log = LogSingleton::instance();
    float maxima[5] = {};
    bool tooHigh = false;
    for (std::size_t i = 1; i < path->size(); ++i) {
        const JointSet& a = (*path)[i];
        const JointSet& b = (*path)[i - 1];
        for (int axis = 0; axis < 5; ++axis) {
            const float step = std::fabs(a.joints[axis] - b.joints[axis]);
            if (step > maxima[axis]) {
                maxima[axis] = step;
                if (step > 2.0f) {
                    tooHigh = true;
                    std::ostringstream text;
                    text << "Jointset " << i << " max " << axis << ": " << step << " base: " << b.joints[axis]
                         << " new " << a.joints[axis] << " old\n";
                    log->ConsoleText(text.str());
                }
            }
        }
    }
    log->addFormat("Path length %d  Max: %.2lf  %.2lf   %.2lf  %.2lf   %.2lf", static_cast<int>(path->size()),
                   maxima[0], maxima[1], maxima[2], maxima[3], maxima[4]);
    if (tooHigh) {
        log->add("");
        log->add("ERROR IN PATH");
        PrintPath(path);
        log->add("");
        throw std::runtime_error("PG: Max path diff too high!");
    }
}

void PathGenerator_01Joint::PrintPath(const std::vector<JointSet>* path) {
    LogSingleton* log = LogSingleton::instance();
    long time = 0;
    for (const JointSet& s : *path) {
        log->addFormat("PG: %ld - %.2lf %.2lf %.2lf %.2lf %.2lf", time, s.joints[0], s.joints[1], s.joints[2],
                       s.joints[3], s.joints[4]);
        time += slicingTime;
    }
}
