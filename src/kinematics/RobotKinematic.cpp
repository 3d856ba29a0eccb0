/*
 * Holds the base behaviour every robot geometry shares: copying its state, conversions between
 * user joint units and internal ones (internal = direction × user + offset, and back), joint-limit
 * and velocity checks, the search for a reachable stored place across configurations, the virtual
 * box, the shift from linear external axes, and reading and validating the robot file.
 * SolveStoredPlace drives the virtual hooks in a fixed order: SetJoints, the configuration
 * queries, SolvePosition for each candidate, WithinLimits, JointMoveTime, then CheckJointsPending.
 * CheckJointsPending shares the logLimitViolation flag with SolveStoredPlace so that a series of
 * refusals is logged once. The last violation text is guarded by a mutex because another thread
 * takes it.
 */
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/Filesystem.h"
#include "common/LogSingleton.h"
#include "hardware/ExternalAxis.h"

RobotKinematic::RobotKinematic() = default;

RobotKinematic::~RobotKinematic() = default;

// Copies the base fields from another kinematic; a null source or the object itself leaves
// everything as it is. velocitySet, robotFilePath, logLimitViolation and lastLimitViolation are
// not copied.
void RobotKinematic::clone(RobotKinematic* from) {
    if (from == nullptr || from == this) return;
    tool = from->tool;
    robotName = from->robotName;
    robotType = from->robotType;
    kinematicTypeName = from->kinematicTypeName;
    nrOfJoints = from->nrOfJoints;
    nrOfExternalAxes = from->nrOfExternalAxes;
    pose = from->pose;
    // Only the three external-axis slots carry these per-axis arrays.
    for (int i = 0; i < 3; ++i) {
        poseExtra[i] = from->poseExtra[i];
        extAxisPresent[i] = from->extAxisPresent[i];
        extAxisIndependent[i] = from->extAxisIndependent[i];
        extAxisPositionOffset[i] = from->extAxisPositionOffset[i];
        extAxisBaseOffset[i] = from->extAxisBaseOffset[i];
        directionAngleToY[i] = from->directionAngleToY[i];
    }
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = from->joints[i];
        jointVelocities[i] = from->jointVelocities[i];
        jointLimits[i][0] = from->jointLimits[i][0];
        jointLimits[i][1] = from->jointLimits[i][1];
        maxJointVelocities[i] = from->maxJointVelocities[i];
        maxJointAccelerations[i] = from->maxJointAccelerations[i];
        maxJointAccelerationIncs[i] = from->maxJointAccelerationIncs[i];
        jointOffsets[i] = from->jointOffsets[i];
        jointDirections[i] = from->jointDirections[i];
    }
    velTrans = from->velTrans;
    accLin = from->accLin;
    accLinInc = from->accLinInc;
    accOri = from->accOri;
    accOriInc = from->accOriInc;
    velOri = from->velOri;
    tcpXDirToFront = from->tcpXDirToFront;
    zOffset = from->zOffset;
    cycleTimeMs = from->cycleTimeMs;
    virtualBoxActive = from->virtualBoxActive;
    virtualBoxMin = from->virtualBoxMin;
    virtualBoxMax = from->virtualBoxMax;
}

// The base geometry has motor and joint values that are the same, so both adapters leave the array
// unchanged.
void RobotKinematic::AdaptJointsToMotors(float*) {}

void RobotKinematic::AdaptMotorsToJoints(float*) {}

// The third argument is ignored here; only the name, type and velocity set are stored.
void RobotKinematic::Init(const std::string& name, const std::string& type, const std::string&, int velSet) {
    robotName = name;
    robotType = type;
    velocitySet = velSet;
}

// No-op in the base class. SolvePosition depends on an override of SetPosition to produce a
// solution.
void RobotKinematic::SetJoints(const float*, bool) {}

void RobotKinematic::SetPosition(const DataTypes::Matrix44&, float*) {}

// Only writes a log line; the document is not touched.
void RobotKinematic::UpdateConfigurationFile(tinyxml2::XMLDocument*, tinyxml2::XMLElement*) {
    LogSingleton::instance()->add("RobotKinematic: UpdateConfigurationFile not implemented for this kinematic");
}

// The defaults describe one configuration (0), no undecided bits and no joint that turns, so
// SolveStoredPlace tries a single candidate and WithinLimits never shifts a joint by a full turn.
int RobotKinematic::ConfigurationCount() const { return 1; }

int RobotKinematic::Configuration() const { return 0; }

void RobotKinematic::SetConfiguration(int) {}

int RobotKinematic::UndecidedConfigurationBits() const { return 0; }

bool RobotKinematic::JointTurns(int) const { return false; }

// SetPosition takes a writable array, so extJoints is copied and the caller's array stays
// unchanged. The solution is read back from joints after the call; with the base no-op it is
// simply the current joints.
void RobotKinematic::SolvePosition(const DataTypes::Matrix44& target, const float* extJoints, float* internal) {
    float ext[maxJoints];
    for (int i = 0; i < maxJoints; ++i) ext[i] = extJoints[i];
    SetPosition(target, ext);
    for (int i = 0; i < maxJoints; ++i) internal[i] = joints[i];
}

bool RobotKinematic::RefusedInEveryConfiguration(int) const { return false; }

bool RobotKinematic::SwapSolveErrorLogged(bool) { return false; }

// Returns the time the slowest of the first min(nrOfJoints, 6) joints needs. For example, 90° at
// 30 per unit time gives 3, and 45° at 15 also gives 3, so the result is 3. A velocity of zero or
// less is replaced by 1.
double RobotKinematic::JointMoveTime(const float* from, const float* to) const {
    double longest = 0;
    for (int i = 0; i < nrOfJoints && i < 6; ++i) {
        const double v = maxJointVelocities[i] > 0.0f ? maxJointVelocities[i] : 1.0;
        longest = std::max(longest, std::fabs(static_cast<double>(to[i]) - from[i]) / v);
    }
    return longest;
}

// Refuses non-finite values. A joint counts as limited unless both limits lie within 0.001 of
// zero, so limits of 0 and 0 mean no limit. For turning joints q is rewritten in place to the turn
// nearest start.
bool RobotKinematic::WithinLimits(float* q, const float* start) const {
    for (int i = 0; i < nrOfJoints && i < 6; ++i) {
        if (!std::isfinite(q[i])) return false;
        const double lo = jointLimits[i][0], hi = jointLimits[i][1];
        const bool limited = std::fabs(lo) > 0.001 || std::fabs(hi) > 0.001;
        if (JointTurns(i)) {
            // Of the turns within the limits, the one nearest the start.
            double best = q[i] + 360.0 * std::round((start[i] - q[i]) / 360.0);
            if (limited) {
                // These bound the whole turns that keep q within the limits. With lo=-360, hi=360
                // and q=10 they are ceil(-1.03)=-1 and floor(0.97)=0, so the 2 from above is
                // clamped to 0 and q stays at 10.
                const double lowest = std::ceil((lo - q[i]) / 360.0);
                const double highest = std::floor((hi - q[i]) / 360.0);
                // No whole turn fits inside the limits. For example, lo=100, hi=200 and q=10 give
                // lowest=1 and highest=0.
                if (lowest > highest) return false;
                best = q[i] + 360.0 * std::clamp(std::round((start[i] - q[i]) / 360.0), lowest, highest);
            }
            q[i] = static_cast<float>(best);
        }
        // For a joint that does not turn this is the only check. For a turned joint it still
        // catches float rounding at the edges.
        if (limited && (q[i] < jointLimits[i][0] || q[i] > jointLimits[i][1])) return false;
    }
    return true;
}

// Finds the joints for a target that are within limits and quickest to reach from fromUserJoints,
// trying the own configuration and its undecided neighbours first and the others only if none
// succeeds. The kinematic is left at fromUserJoints, not at the state it had before the call. The
// result is written in user units and nothing is committed.
void RobotKinematic::SolveStoredPlace(const DataTypes::Matrix44& target, const float* fromUserJoints,
                                      const float* extJoints, float* userJoints) {
    SetJoints(fromUserJoints, false);
    const int own = Configuration();
    const int undecided = UndecidedConfigurationBits();
    const int count = std::max(1, ConfigurationCount());
    float start[maxJoints];
    for (int i = 0; i < maxJoints; ++i) start[i] = joints[i];
    const DataTypes::Matrix44 startPose = pose;
    const float startVelocities[maxJoints] = {jointVelocities[0], jointVelocities[1], jointVelocities[2],
                                              jointVelocities[3], jointVelocities[4], jointVelocities[5],
                                              jointVelocities[6], jointVelocities[7], jointVelocities[8]};
    // Brings back the start joints, velocities, pose and configuration before each candidate and
    // at the end, so that no candidate sees what an earlier one left behind.
    auto restore = [&]() {
        for (int i = 0; i < maxJoints; ++i) {
            joints[i] = start[i];
            jointVelocities[i] = startVelocities[i];
        }
        pose = startPose;
        SetConfiguration(own);
    };
    // Runs before any solving, from the start pose towards the target; a violation throws out of
    // the method at once.
    CheckVirtualBox(target.GetTranslation(), pose.GetTranslation());

    // With other configurations to try, the candidates log nothing: only the
    // refusal of the own configuration is news, logged when none reaches.
    const bool quiet = count > 1;
    // Passing true silences the candidates' own refusal logging. The returned value is kept so
    // that it can be handed back afterwards.
    const bool wasLogged = quiet ? SwapSolveErrorLogged(true) : false;
    const bool logLimits = logLimitViolation;
    if (quiet) logLimitViolation = false;
    float best[maxJoints] = {};
    double bestTime = 0;
    bool found = false;
    std::exception_ptr ownError;
    bool hopeless = false;
    float ownSolution[maxJoints] = {};
    // Solves one configuration c. An error matters only for the own configuration: it is kept for
    // rethrowing, and an int code that RefusedInEveryConfiguration confirms makes every later
    // candidate pointless. The own solution is stored even when it breaks a limit, so that its 13
    // or 14 can be reported. A candidate replaces the best only if it is strictly quicker, so on a
    // tie the own configuration wins because it is tried first.
    auto consider = [&](int c) {
        if (hopeless) return;
        restore();
        SetConfiguration(c);
        float q[maxJoints];
        try {
            SolvePosition(target, extJoints, q);
        } catch (int code) {
            if (c == own) {
                ownError = std::current_exception();
                hopeless = RefusedInEveryConfiguration(code);
            }
            return;
        } catch (...) {
            if (c == own) ownError = std::current_exception();
            return;
        }
        const bool within = WithinLimits(q, start);
        if (c == own) {
            for (int i = 0; i < maxJoints; ++i) ownSolution[i] = q[i];
        }
        if (!within) return;
        const double t = JointMoveTime(start, q);
        if (found && t >= bestTime) return;
        for (int i = 0; i < maxJoints; ++i) best[i] = q[i];
        bestTime = t;
        found = true;
    };
    // The arm's own configuration first (all it borders on when it stands in a singularity), then the others.
    auto mine = [&](int c) { return ((c ^ own) & ~undecided) == 0; };
    consider(own);
    for (int c = 0; c < count; ++c) {
        if (c != own && mine(c)) consider(c);
    }
    if (!found) {
        for (int c = 0; c < count; ++c) {
            if (!mine(c)) consider(c);
        }
    }
    // Restores the state before reporting, so both outcomes leave the same joints, pose and
    // configuration behind.
    restore();
    if (quiet) {
        logLimitViolation = logLimits;
        // A place taken starts a new series of refusals, as an accepted set-point does.
        SwapSolveErrorLogged(found ? false : wasLogged);
    }

    // No configuration reached the target. In quiet mode the own configuration is solved again
    // with logging on, so its error and log line appear once. What that call throws replaces the
    // earlier error, and if it succeeds no error is kept.
    if (!found) {
        if (quiet) {
            // Again in the own configuration, for its own error and log line (once per series).
            logLimitViolation = true;
            ownError = nullptr;
            try {
                float ext[maxJoints];
                for (int i = 0; i < maxJoints; ++i) ext[i] = extJoints[i];
                SetPosition(target, ext);
            } catch (...) {
                ownError = std::current_exception();
            }
            restore();
        }
        if (ownError) std::rethrow_exception(ownError);
        // ownSolution holds q after WithinLimits' turn shift. Code 13 means below the minimum and
        // 14 above the maximum; 50 covers a refusal that no limit comparison explains.
        for (int i = 0; i < nrOfJoints && i < 6; ++i) {
            if (ownSolution[i] < jointLimits[i][0]) throw 13;
            if (ownSolution[i] > jointLimits[i][1]) throw 14;
        }
        throw 50;  // not finite
    }
    // NaN and the external axes' limits as for any set-point.
    float velocities[maxJoints];
    // Velocities are taken against the restored start joints. CheckJointsPending may throw 50, 13
    // or 14, but it neither stores the joints nor changes the velocities kept here.
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(best, velocities);
    // Inverts UserToInternal. For example, direction -1 and offset 90 turn internal 30 into user
    // -60.
    for (int i = 0; i < maxJoints; ++i) userJoints[i] = jointDirections[i] * (best[i] - jointOffsets[i]);
}

// Inverse of UserToInternal for all joints; UserToInternal and ResetLastJoints apply the forward
// form.
void RobotKinematic::GetJoints(float* out) const {
    for (int i = 0; i < maxJoints; ++i) out[i] = jointDirections[i] * (joints[i] - jointOffsets[i]);
}

void RobotKinematic::GetPosition(DataTypes::RobotState* state) const {
    state->pose = pose;
    state->A = poseExtra[0];
    state->B = poseExtra[1];
    state->C = poseExtra[2];
}

// The input is copied first so that the call still works when limits is jointLimits itself. For
// example, direction -1, offset 90 and user limits [-10, 170] give [100, -80], which is swapped to
// [-80, 100].
void RobotKinematic::SetMinMaxValues(float limits[maxJoints][2]) {
    float in[maxJoints][2];
    for (int i = 0; i < maxJoints; ++i) {
        in[i][0] = limits[i][0];
        in[i][1] = limits[i][1];
    }
    for (int i = 0; i < maxJoints; ++i) {
        float lo = jointDirections[i] * in[i][0] + jointOffsets[i];
        float hi = jointDirections[i] * in[i][1] + jointOffsets[i];
        if (lo > hi) std::swap(lo, hi);
        jointLimits[i][0] = lo;
        jointLimits[i][1] = hi;
    }
}

// Snapshot of the limits and virtual box that SetBounds restores unchanged.
KinematicBounds RobotKinematic::GetBounds() const {
    KinematicBounds bounds;
    for (int i = 0; i < maxJoints; ++i) {
        bounds.jointLimits[i][0] = jointLimits[i][0];
        bounds.jointLimits[i][1] = jointLimits[i][1];
    }
    bounds.virtualBoxActive = virtualBoxActive;
    bounds.virtualBoxMin = virtualBoxMin;
    bounds.virtualBoxMax = virtualBoxMax;
    return bounds;
}

void RobotKinematic::SetBounds(const KinematicBounds& bounds) {
    for (int i = 0; i < maxJoints; ++i) {
        jointLimits[i][0] = bounds.jointLimits[i][0];
        jointLimits[i][1] = bounds.jointLimits[i][1];
    }
    virtualBoxActive = bounds.virtualBoxActive;
    virtualBoxMin = bounds.virtualBoxMin;
    virtualBoxMax = bounds.virtualBoxMax;
}

// Inverse of SetMinMaxValues. An axis with direction 0 cannot be divided back, so it is logged and
// its entry in limits is not written.
void RobotKinematic::GetMinMaxValues(float limits[maxJoints][2]) const {
    for (int i = 0; i < maxJoints; ++i) {
        if (jointDirections[i] == 0.0f) {
            LogSingleton::instance()->addFormat(
                "Error while converting kinematic limits: brandTrafoJointDirections for axis %d is 0, skipping axis", i);
            continue;
        }
        float lo = (jointLimits[i][0] - jointOffsets[i]) / jointDirections[i];
        float hi = (jointLimits[i][1] - jointOffsets[i]) / jointDirections[i];
        if (lo > hi) std::swap(lo, hi);
        limits[i][0] = lo;
        limits[i][1] = hi;
    }
}

// Fills the next free slot, up to three. Axes of kinematic type 1 are independent and get no base
// height; the others get lz0 as their z offset. Their limits and dynamics go into index 6 + slot.
void RobotKinematic::AddExternalAxis(const ExternalAxis& axis) {
    if (nrOfExternalAxes >= 3) {
        LogSingleton::instance()->add("Cannot add more then 3 External Joints!");
        return;
    }
    const int i = nrOfExternalAxes++;
    extAxisPresent[i] = true;
    extAxisIndependent[i] = static_cast<int>(axis.kinematic) == 1;
    extAxisBaseOffset[i] = DataTypes::Vector3(0, 0, extAxisIndependent[i] ? 0.0f : static_cast<float>(axis.lz0));
    directionAngleToY[i] = axis.directionAngleToY;
    jointLimits[6 + i][0] = static_cast<float>(axis.min);
    jointLimits[6 + i][1] = static_cast<float>(axis.max);
    maxJointVelocities[6 + i] = static_cast<float>(axis.velMax);
    maxJointAccelerations[6 + i] = static_cast<float>(axis.acc);
    maxJointAccelerationIncs[6 + i] = static_cast<float>(axis.accInc);
    LogSingleton::instance()->addFormat(
        "Kin: Ext%d - lz0: %.1lf  DirectionAngleToY: %d  Min: %.1lf  Max: %.1lf  -  MaxVel: %.1lf  -  MaxAcc: %.1lf",
        i + 1, static_cast<double>(axis.lz0), directionAngleToY[i], static_cast<double>(jointLimits[6 + i][0]),
        static_cast<double>(jointLimits[6 + i][1]), static_cast<double>(maxJointVelocities[6 + i]),
        static_cast<double>(maxJointAccelerations[6 + i]));
}

// Zeroing the velocities makes the next CheckJointsPending measure motion from this point, so a
// jump to a new reference is not refused as a fast move.
void RobotKinematic::ResetLastJoints(const float* userJoints) {
    for (int i = 0; i < maxJoints; ++i) {
        joints[i] = jointDirections[i] * userJoints[i] + jointOffsets[i];
        jointVelocities[i] = 0;
    }
}

// Adds zOffset to the height and converts j in place into internal units.
void RobotKinematic::KinAdaptorToInternalFormat(float* j, float* z) const {
    *z += zOffset;
    for (int i = 0; i < maxJoints; ++i) j[i] = j[i] * jointDirections[i] + jointOffsets[i];
}

void RobotKinematic::UserToInternal(const float* userJoints, float* internal) const {
    for (int i = 0; i < maxJoints; ++i) internal[i] = jointDirections[i] * userJoints[i] + jointOffsets[i];
}

// Sets a start pose and wide default limits and dynamics for all joints; accelerations increments
// and offsets are left as they are.
void RobotKinematic::SetArmStartDefaults() {
    pose = DataTypes::Matrix44();
    pose.SetTranslation(400.0f, 50.0f, 300.0f);
    for (int i = 0; i < maxJoints; ++i) {
        maxJointVelocities[i] = 20;
        maxJointAccelerations[i] = 100;
        jointLimits[i][0] = -150;
        jointLimits[i][1] = 150;
    }
}

// Checks the joints and keeps their velocities, but not the joints themselves; CommitJoints stores
// those.
void RobotKinematic::CheckJoints(float* internalJoints) {
    float velocities[maxJoints];
    for (int i = 0; i < maxJoints; ++i) velocities[i] = jointVelocities[i];
    CheckJointsPending(internalJoints, velocities);
    for (int i = 0; i < maxJoints; ++i) jointVelocities[i] = velocities[i];
}

namespace {
// Written where a limit is found (the planning thread or the robot thread), taken where the
// error is reported.
std::mutex g_LimitViolationMutex;
}  // namespace

// Swapping empties the stored text, so each violation is handed out once.
std::string RobotKinematic::TakeLastLimitViolation() {
    std::lock_guard<std::mutex> lock(g_LimitViolationMutex);
    std::string text;
    text.swap(lastLimitViolation);
    return text;
}

// Computes each checked joint's velocity from the stored joints, with cycleTimeMs in milliseconds.
// For example, 0.5° in 4 ms gives 125 per second. Only joints below nrOfJoints and the present
// external slots are checked, and entries of other slots in velocities are not written.
void RobotKinematic::CheckJointsPending(const float* q, float* velocities) {
    LogSingleton* log = LogSingleton::instance();
    auto velocity = [this](float next, float last) {
        const float diff = next - last;
        return static_cast<float>(static_cast<double>(diff) / cycleTimeMs * 1000.0);
    };
    // An infinite value is as unusable as NaN and must not reach the motors.
    for (int i = 0; i < nrOfJoints; ++i) {
        if (!std::isfinite(q[i])) {
            log->addErrorFormat("Error in computation, NAN in Joint %d: %lf", i, static_cast<double>(q[i]));
            throw 50;
        }
        velocities[i] = velocity(q[i], joints[i]);
    }
    for (int j = 0; j < nrOfExternalAxes; ++j) {
        const int i = 6 + j;
        if (!std::isfinite(q[i])) {
            log->addErrorFormat("Error in computation, NAN in Ext%d", j + 1);
            throw 50;
        }
        velocities[i] = velocity(q[i], joints[i]);
    }

    auto limited = [this](int i) {
        return std::fabs(jointLimits[i][0]) > 0.001f || std::fabs(jointLimits[i][1]) > 0.001f;
    };
    // The joint and its value in the user's units, for the error a client and the log show.
    auto note = [this, q](int i) {
        const double user = jointDirections[i] * (static_cast<double>(q[i]) - jointOffsets[i]);
        double low = jointDirections[i] * (static_cast<double>(jointLimits[i][0]) - jointOffsets[i]);
        double high = jointDirections[i] * (static_cast<double>(jointLimits[i][1]) - jointOffsets[i]);
        if (low > high) std::swap(low, high);
        char text[96];
        std::snprintf(text, sizeof(text), "%s%d %.1f, allowed %.1f to %.1f", i < 6 ? "A" : "E",
                      i < 6 ? i + 1 : i - 5, user, low, high);
        std::lock_guard<std::mutex> lock(g_LimitViolationMutex);
        lastLimitViolation = text;
    };
    // A limit counts as broken only while the joint moves further out, so a joint already beyond
    // its limit may still move back. Only the first violation is logged; logLimitViolation stays
    // false until a whole set passes, so a series of refused set-points logs a single line.
    auto check = [&](int i, int number, const char* minText, const char* maxText) {
        if (!limited(i)) return;
        if (q[i] < jointLimits[i][0] && velocities[i] < -0.001f) {
            note(i);
            if (logLimitViolation) {
                log->addErrorFormat(minText, number, static_cast<double>(q[i]), static_cast<double>(jointLimits[i][0]),
                                    static_cast<double>(velocities[i]));
                logLimitViolation = false;
            }
            throw 13;
        }
        if (q[i] > jointLimits[i][1] && velocities[i] > 0.001f) {
            note(i);
            if (logLimitViolation) {
                log->addErrorFormat(maxText, number, static_cast<double>(q[i]), static_cast<double>(jointLimits[i][1]),
                                    static_cast<double>(velocities[i]));
                logLimitViolation = false;
            }
            throw 14;
        }
    };
    for (int i = 0; i < nrOfJoints; ++i) {
        check(i, i, "JointLimits Min exceeded: Nr %d requested %.1lf° allowed %.1lf°, joint vel %.2lf",
              "JointLimits Max exceeded: Nr %d requested %.1lf° allowed %.1lf°, joint vel %.2lf");
    }
    for (int j = 0; j < nrOfExternalAxes; ++j) {
        check(6 + j, j + 1, "ExtJointLimits Min exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf",
              "ExtJointLimits Max exceeded: Nr %d requested %.1lf allowed %.1lf, joint vel %.2lf");
    }
    // Reached only when every joint passed, which ends the current series of refusals.
    logLimitViolation = true;
}

// Writes robot joints below nrOfJoints and every slot from 6 on; the unused slots in between keep
// their values. A null velocities pointer keeps the old velocities.
void RobotKinematic::CommitJoints(const float* internal, const float* velocities) {
    for (int i = 0; i < maxJoints; ++i) {
        if (i < nrOfJoints || i >= 6) {
            joints[i] = internal[i];
            if (velocities != nullptr) jointVelocities[i] = velocities[i];
        }
    }
}

// Refuses only moves that go further out of the box. For example, x=510 with hi=500 and last x=490
// gives d=-20 and code 30. The codes are 30 and 31 for above and below in x, 32 and 33 for y, 34
// and 35 for z; the text lists every broken axis, while the code is that of the last one.
void RobotKinematic::CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& lastPos) {
    if (!virtualBoxActive) return;
    const float n[3] = {newPos.x, newPos.y, newPos.z};
    const float d[3] = {lastPos.x - newPos.x, lastPos.y - newPos.y, lastPos.z - newPos.z};
    const float lo[3] = {virtualBoxMin.x, virtualBoxMin.y, virtualBoxMin.z};
    const float hi[3] = {virtualBoxMax.x, virtualBoxMax.y, virtualBoxMax.z};
    const char* names[3] = {"x ", "y ", "z "};
    std::ostringstream text;
    int code = 0;
    for (int a = 0; a < 3; ++a) {
        if (n[a] > hi[a] && d[a] < 0) {
            text << names[a] << n[a] << " > " << hi[a];
            code = 30 + 2 * a;
        } else if (n[a] < lo[a] && d[a] > 0) {
            text << names[a] << n[a] << " < " << lo[a];
            code = 31 + 2 * a;
        }
    }
    if (code != 0) {
        LogSingleton::instance()->addError("Virtual box violated: " + text.str());
        throw code;
    }
}

// Sums the shift of the present, dependent external axes. Their direction angle maps the axis
// value onto -90 → +x, 90 → -x, 180 → -y and any other angle → +y, with the base height as z. For
// example, angle 0, value 250 and lz0 100 give (0, 250, 100). Each axis' part is also stored in
// extAxisPositionOffset.
DataTypes::Vector3 RobotKinematic::ComputeLinearAxisPositionOffset(const float* j) {
    DataTypes::Vector3 sum;
    for (int i = 0; i < nrOfExternalAxes && i < 3; ++i) {
        if (!extAxisPresent[i] || extAxisIndependent[i]) continue;
        const float v = j[6 + i];
        float x = 0, y = 0;
        switch (directionAngleToY[i]) {
            case -90: x = v; break;
            case 90: x = -v; break;
            case 180: y = -v; break;
            default: y = v; break;
        }
        extAxisPositionOffset[i] = DataTypes::Vector3(x, y, extAxisBaseOffset[i].z);
        sum = sum + extAxisPositionOffset[i];
    }
    return sum;
}

// Shifts the matrix translation by the external-axis offset and returns the shift that was
// applied.
DataTypes::Vector3 RobotKinematic::AddLinearAxisPositionOffset(const float* j, DataTypes::Matrix44& m) {
    const DataTypes::Vector3 s = ComputeLinearAxisPositionOffset(j);
    m(0, 3) += s.x;
    m(1, 3) += s.y;
    m(2, 3) += s.z;
    return s;
}

DataTypes::Vector3 RobotKinematic::AddLinearAxisPositionOffset(const float* j, const DataTypes::Vector3& v) {
    return v + ComputeLinearAxisPositionOffset(j);
}

// Reverses AddLinearAxisPositionOffset on the matrix translation, using the same offset.
DataTypes::Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const float* j, DataTypes::Matrix44& m) {
    const DataTypes::Vector3 s = ComputeLinearAxisPositionOffset(j);
    m(0, 3) -= s.x;
    m(1, 3) -= s.y;
    m(2, 3) -= s.z;
    return s;
}

DataTypes::Vector3 RobotKinematic::SubtractLinearAxisPositionOffset(const float* j, const DataTypes::Vector3& v) {
    return v - ComputeLinearAxisPositionOffset(j);
}

// ---- robot file ----

void RobotKinematic::SetSeriousFail(const std::string& reason) {
    LogSingleton::instance()->set_opMode(opModeSeriousFail);
    LogSingleton::instance()->set_seriousFailReason(reason);
}

namespace {

// Accepted range of one kind of robot-file number; the range is inclusive unless aboveMin is set.
struct NumberRange {
    double min;
    double max;
    bool aboveMin;  // min itself is not allowed
};

// Plausible bounds: far beyond any arm this controller drives, far below what
// a slipped exponent gives.
NumberRange RangeOf(RobotKinematic::Number kind) {
    using N = RobotKinematic::Number;
    switch (kind) {
        case N::Length: return {0.0, 1e5, false};
        case N::Offset: return {-1e5, 1e5, false};
        case N::Limit: return {-1e5, 1e5, false};
        case N::Velocity: return {0.0, 1e5, true};
        case N::Acceleration: return {0.0, 1e7, true};
        case N::Jerk: return {0.0, 1e9, true};
        case N::Margin: return {0.0, 1e5, false};
        case N::Angle: return {0.0, 180.0, false};
        case N::Spare: return {0.0, 1e9, false};
    }
    // Reached only for a kind not listed above, which then accepts only 0.
    return {0.0, 0.0, false};
}

// Wording of the accepted range shown in refusal messages.
std::string Expected(const NumberRange& r) {
    if (!r.aboveMin) return ConfigValue::Between(r.min, r.max);
    char text[80];
    std::snprintf(text, sizeof(text), "a number above %g and up to %g", r.min, r.max);
    return text;
}

// The serious-fail number of the robot file's element a value belongs to.
const char* ReasonOf(const std::string& element) {
    // Tests whether the element name starts with prefix, so a suffixed name such as
    // JointVelocities2 still maps to 56; unknown elements give 54.
    const auto starts = [&](const char* prefix) { return element.rfind(prefix, 0) == 0; };
    if (starts("SoftwareMinMax") || starts("Linkage")) return "55";
    if (starts("JointVelocities") || starts("CartVelocities")) return "56";
    if (starts("JointAcceleration") || starts("CartAccelerations")) return "57";
    if (starts("ManufacturerJointConfig")) return "58";
    if (starts("SINGULARITIES") || starts("BusConfiguration")) return "59";
    if (starts("Joints")) return "60";
    return "54";
}

}  // namespace

// Returns an empty string for an acceptable pair, otherwise the message. The negated test counts
// NaN as outside the range. strict also refuses equal limits.
std::string RobotKinematic::LimitPairRefusal(int joint, double low, double high, bool strict) {
    const NumberRange range = RangeOf(Number::Limit);
    const auto outside = [&](double value) { return !(value >= range.min && value <= range.max); };
    char text[160];
    if (outside(low) || outside(high)) {
        // The first of the two that is refused, named as the robot file names it.
        std::snprintf(text, sizeof(text), outside(low) ? "A%dMin is %g, not %s" : "A%dMax is %g, not %s", joint + 1,
                      outside(low) ? low : high, Expected(range).c_str());
        return text;
    }
    if (low > high || (strict && low == high)) {
        std::snprintf(text, sizeof(text), "A%dMin is %g, not below A%dMax (%g)", joint + 1, low, joint + 1, high);
        return text;
    }
    return std::string();
}

// Logs the refused value and sets a serious fail such as "55 SoftwareMinMax A1Min not ... in
// <path>", the number coming from ReasonOf.
void RobotKinematic::RefuseAttribute(const tinyxml2::XMLElement* e, const char* name, const std::string& expected) {
    LogSingleton::instance()->addError(ConfigValue::NotTaken(kinematicTypeName, name, e->Name(),
                                                             "robot ini file " + robotFilePath, e->Attribute(name),
                                                             expected));
    SetSeriousFail(std::string(ReasonOf(e->Name())) + " " + e->Name() + " " + name + " not " + expected + " in " +
                   robotFilePath);
}

// value changes only when the attribute is taken. An optional attribute that is absent returns
// false without logging. A present, required-but-absent or unparsable value is refused, and so is
// a value equal to the minimum of an aboveMin kind, for example a velocity of 0.
bool RobotKinematic::ReadDoubleAttribute(const tinyxml2::XMLElement* e, const char* name, double& value, Number kind,
                                         bool required) {
    const NumberRange range = RangeOf(kind);
    double parsed = value;
    const ConfigValue::Found found = ConfigValue::Double(e, name, range.min, range.max, parsed);
    if (found == ConfigValue::Found::Absent && !required) return false;
    if (found == ConfigValue::Found::Taken && !(range.aboveMin && parsed <= range.min)) {
        value = parsed;
        return true;
    }
    RefuseAttribute(e, name, Expected(range));
    return false;
}

// A missing attribute keeps the default and logs it as a normal line, not an error; a present one
// is read as required, so a bad value is refused.
bool RobotKinematic::ReadOptionalAttribute(const tinyxml2::XMLElement* e, const char* name, float& value,
                                           Number kind) {
    if (e != nullptr && e->Attribute(name) == nullptr) {
        char taken[64];
        std::snprintf(taken, sizeof(taken), "%g", static_cast<double>(value));
        LogSingleton::instance()->add(kinematicTypeName + ": attribute \"" + name + "\" not in line \"" + e->Name() +
                                      "\" of robot ini file " + robotFilePath + ", taking the default " + taken);
        return false;
    }
    return ReadFloatAttribute(e, name, value, kind, true);
}

// Reads through the double path and narrows to float only when taken, so a refused value leaves
// the float unchanged.
bool RobotKinematic::ReadFloatAttribute(const tinyxml2::XMLElement* e, const char* name, float& value, Number kind,
                                        bool required) {
    double parsed = value;
    if (!ReadDoubleAttribute(e, name, parsed, kind, required)) return false;
    value = static_cast<float>(parsed);
    return true;
}

// The path is stored first so that every later message names the file. The file must both open and
// be a regular file (51); a parse failure uses the caller's reason. A missing Robot element sets
// 53, and the null element is returned either way.
tinyxml2::XMLElement* RobotKinematic::OpenRobotFile(tinyxml2::XMLDocument& doc, const std::string& robotFile,
                                                    const char* reasonNotValid) {
    LogSingleton* log = LogSingleton::instance();
    robotFilePath = robotFile;
    std::ifstream probe(robotFile);
    if (!probe.is_open() || !Filesystem::IsFile(robotFile)) {
        log->addError(kinematicTypeName + ": could not find robot ini file: " + robotFile);
        SetSeriousFail("51 Robot Ini not found");
        return nullptr;
    }
    probe.close();
    if (doc.LoadFile(robotFile.c_str()) != tinyxml2::XML_SUCCESS) {
        log->addError(kinematicTypeName + ": could not read robot ini file correctly: " + robotFile + ", " +
                      ConfigValue::XmlFault(doc));
        SetSeriousFail(reasonNotValid);
        return nullptr;
    }
    tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        log->addError(kinematicTypeName + ": line Robot not found in robot ini file!");
        SetSeriousFail("53 Robot Ini not complete");
    }
    return robot;
}

// Returns null after logging and setting reason when the element is missing, so callers must stop
// on null.
tinyxml2::XMLElement* RobotKinematic::RequireElement(tinyxml2::XMLElement* robot, const char* name,
                                                     const char* reason, bool quoteName) {
    tinyxml2::XMLElement* e = robot->FirstChildElement(name);
    if (e == nullptr) {
        const std::string shown = quoteName ? std::string("\"") + name + "\"" : std::string(name);
        LogSingleton::instance()->addError(kinematicTypeName + ": line " + shown + " not found in robot ini file!");
        SetSeriousFail(reason);
    }
    return e;
}

// Limits are required for each robot joint up to six; external-axis limits come from
// AddExternalAxis.
void RobotKinematic::ReadSoftwareMinMax(tinyxml2::XMLElement* robot) {
    tinyxml2::XMLElement* e = RequireElement(robot, "SoftwareMinMax", "55 Robot Ini not complete");
    if (e == nullptr) return;
    for (int i = 0; i < nrOfJoints && i < 6; ++i) ReadLimitPair(e, i, true);
}

// Starts from the current limits, so an optional absent half keeps its old value and is still
// checked against the newly read other half.
void RobotKinematic::ReadLimitPair(const tinyxml2::XMLElement* e, int joint, bool required) {
    char minName[16];
    char maxName[16];
    std::snprintf(minName, sizeof(minName), "A%dMin", joint + 1);
    std::snprintf(maxName, sizeof(maxName), "A%dMax", joint + 1);
    float low = jointLimits[joint][0];
    float high = jointLimits[joint][1];
    const bool lowTaken = ReadFloatAttribute(e, minName, low, Number::Limit, required);
    const bool highTaken = ReadFloatAttribute(e, maxName, high, Number::Limit, required);
    // Half a pair is not taken when the other half was refused.
    const bool lowRefused = !lowTaken && (required || e->Attribute(minName) != nullptr);
    const bool highRefused = !highTaken && (required || e->Attribute(maxName) != nullptr);
    // Nothing is stored when either half was refused or neither was read. For example, an
    // unparsable A1Min keeps both current limits even if A1Max was fine.
    if (lowRefused || highRefused || (!lowTaken && !highTaken)) return;
    // A minimum at or above its maximum leaves the joint no room, or its
    // limits swapped; neither is what the user meant.
    if (low >= high) {
        char expected[64];
        std::snprintf(expected, sizeof(expected), "below %s (%g)", maxName, static_cast<double>(high));
        RefuseAttribute(e, minName, expected);
        return;
    }
    jointLimits[joint][0] = low;
    jointLimits[joint][1] = high;
}

// Offsets are optional and default to their current values. Directions are read with the offset
// range and then must be exactly 1 or -1.
void RobotKinematic::ReadManufacturerJointConfig(tinyxml2::XMLElement* robot) {
    tinyxml2::XMLElement* e = RequireElement(robot, "ManufacturerJointConfig", "58 Robot Ini not complete");
    if (e == nullptr) return;
    ReadOptionalAttribute(e, "zOffset", zOffset, Number::Offset);
    char name[16];
    for (int i = 0; i < nrOfJoints && i < 6; ++i) {
        std::snprintf(name, sizeof(name), "A%dOffset", i + 1);
        ReadOptionalAttribute(e, name, jointOffsets[i], Number::Offset);
        std::snprintf(name, sizeof(name), "A%dDir", i + 1);
        float dir = jointDirections[i];
        if (!ReadOptionalAttribute(e, name, dir, Number::Offset)) continue;
        // Any other factor would scale the joint or freeze it (0).
        if (dir == 1.0f || dir == -1.0f) {
            jointDirections[i] = dir;
        } else {
            RefuseAttribute(e, name, "1 or -1");
        }
    }
}

// Each element is looked for first with the velocity set appended (for example JointVelocities2
// for set 2) and then under its plain name; a negative set is treated as 0.
void RobotKinematic::ReadIniFileVelocities(tinyxml2::XMLElement* robot) {
    LogSingleton* log = LogSingleton::instance();
    if (velocitySet < 0) velocitySet = 0;
    auto find = [&](const char* base) {
        char name[64];
        std::snprintf(name, sizeof(name), "%s%d", base, velocitySet);
        tinyxml2::XMLElement* e = robot->FirstChildElement(name);
        if (e == nullptr) e = robot->FirstChildElement(base);
        return e;
    };
    // A robot joint's limit of 0, below 0, unreadable or missing is no limit:
    // the planners would report moves as done, crawl or fall back to a guess.
    // Entries of joints the arm does not have may be 0 (they serve the
    // external axes until those bring their own).
    auto readJoints = [&](tinyxml2::XMLElement* e, float* values, Number kind) {
        char name[8];
        for (int i = 0; i < maxJoints; ++i) {
            std::snprintf(name, sizeof(name), "A%d", i + 1);
            const bool robotJoint = i < nrOfJoints && i < 6;
            // Robot joints are required within their kind's range; the remaining slots are
            // optional and checked only against the wide spare range.
            ReadFloatAttribute(e, name, values[i], robotJoint ? kind : Number::Spare, robotJoint);
        }
    };

    if (tinyxml2::XMLElement* e = find("JointVelocities")) {
        readJoints(e, maxJointVelocities, Number::Velocity);
    } else {
        log->addError("RobotKinematic: line JointVelocities not found in robot ini file!");
        SetSeriousFail("56 Robot Ini not complete");
    }
    if (tinyxml2::XMLElement* e = find("JointAccelerations")) {
        readJoints(e, maxJointAccelerations, Number::Acceleration);
    } else {
        log->addError("RobotKinematic: line JointAccelerations not found in robot ini file!");
        SetSeriousFail("57 Robot Ini not complete");
    }
    // A missing jerk line is logged but sets no serious fail; every joint without a positive jerk
    // limit gets DefaultJointJerk instead.
    if (tinyxml2::XMLElement* e = find("JointAccelerationIncs")) {
        readJoints(e, maxJointAccelerationIncs, Number::Jerk);
    } else {
        log->addError("RobotKinematic: line JointAccelerationIncs not found in robot ini file!");
        // Without its jerk limit a joint's acceleration would jump: every geometry takes the
        // limit the others start with, never 0 (no limit at all).
        for (float& jerk : maxJointAccelerationIncs)
            if (!(jerk > 0.0f)) jerk = DefaultJointJerk;
        log->addFormat("RobotKinematic: every joint's jerk limit is %.0f per s^3", DefaultJointJerk);
    }
    // The Cartesian values are optional. A missing line is only logged, so the current values stay
    // and no serious fail is set.
    if (tinyxml2::XMLElement* e = find("CartVelocities")) {
        ReadDoubleAttribute(e, "VelTrans", velTrans, Number::Velocity, false);
        ReadDoubleAttribute(e, "VelOri", velOri, Number::Velocity, false);
    } else {
        log->addError("RobotKinematic: line CartVelocities not found in robot ini file!");
    }
    if (tinyxml2::XMLElement* e = find("CartAccelerations")) {
        ReadDoubleAttribute(e, "AccLin", accLin, Number::Acceleration, false);
        ReadDoubleAttribute(e, "AccLinInc", accLinInc, Number::Jerk, false);
        ReadDoubleAttribute(e, "AccOri", accOri, Number::Acceleration, false);
        ReadDoubleAttribute(e, "AccOriInc", accOriInc, Number::Jerk, false);
    } else {
        log->addError("RobotKinematic: line CartAccelerations not found in robot ini file!");
    }
}
