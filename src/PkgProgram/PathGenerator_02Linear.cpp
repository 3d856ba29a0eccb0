#include "PkgProgram/PathGenerator_02Linear.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "PkgProgram/Command.h"
#include "PkgProgram/CommandCircular.h"
#include "PkgProgram/PathElementCircular.h"
#include "PkgProgram/PathElementJointSet.h"
#include "PkgProgram/PathElementLine.h"
#include "PkgProgram/PathElementSpline.h"
#include "PkgProgram/PathElementSpline6.h"
#include "common/LogSingleton.h"
#include "kinematics/RobotKinematic.h"

namespace {

std::string NineValues(const float* v) {
    std::string text;
    char one[32];
    for (int i = 0; i < 9; ++i) {
        std::snprintf(one, sizeof(one), " %.1f", static_cast<double>(v[i]));
        text += one;
    }
    return text;
}

}  // namespace

PathGenerator_02Linear::PathGenerator_02Linear(float cart, float joint, int look)
    : PathGenerator(look), smoothDistCart(cart), smoothDistJoint(joint) {
    elements.reserve(2 * (static_cast<std::size_t>(lookAhead) + 1));
}

PathGenerator_02Linear::~PathGenerator_02Linear() {
    AbortAndWait();
    DeleteElements();
}

void PathGenerator_02Linear::DeleteElements() {
    elements.clear();
    endTimes.clear();
}

void PathGenerator_02Linear::Init(bool optimizeFlag, int /*slicingMs*/, bool silentFlag) {
    optimize = optimizeFlag;
    silent = silentFlag;
    if (!silent) LogSingleton::instance()->addFormat("PGLinear: Optimize: %d LookAhead: %d", optimize ? 1 : 0, lookAhead);
}

void PathGenerator_02Linear::InitVelAcc(const float* jointVel, const float* jointAcc, const float* jointAccInc,
                                        double cartVel, double cartAcc, double cartAccInc, double oriVel,
                                        double oriAcc, double oriAccInc) {
    for (int i = 0; i < 9; ++i) {
        jointVelocityLimits[i] = jointVel != nullptr ? jointVel[i] : 0.0f;
        jointAccelerationLimits[i] = jointAcc != nullptr ? jointAcc[i] : 0.0f;
        jointJerkLimits[i] = jointAccInc != nullptr ? jointAccInc[i] : 0.0f;
    }
    cartVelocity = static_cast<float>(cartVel);
    cartAcceleration = static_cast<float>(cartAcc);
    cartJerk = static_cast<float>(cartAccInc);
    oriVelocity = static_cast<float>(oriVel);
    oriAcceleration = static_cast<float>(oriAcc);
    oriJerk = static_cast<float>(oriAccInc);
    if (silent) return;
    LogSingleton* log = LogSingleton::instance();
    log->add("");
    log->add("PGLinear - Motion Base Parameter");
    log->add("JointVel:   " + NineValues(jointVelocityLimits));
    log->add("JointAcc:   " + NineValues(jointAccelerationLimits));
    log->add("JointAccInc:" + NineValues(jointJerkLimits));
    log->addFormat("Cart -  Vel: %.1f  Acc: %.1f  AccInc: %.1f", cartVel, cartAcc, cartAccInc);
    log->addFormat("Ori  -  Vel: %.1f  Acc: %.1f  AccInc: %.1f", oriVel, oriAcc, oriAccInc);
}

void PathGenerator_02Linear::SetFirstCmd(std::shared_ptr<Command> cmd, DataTypes::RobotState* start,
                                         int commandIndex, int successorIndex) {
    std::unique_lock<std::recursive_mutex> lock(planningMutex, std::try_to_lock);
    if (!lock.owns_lock()) throw std::logic_error("tried to define new path but the pathgen is still running");
    SetPathUnavailable();
    chainBroken = false;
    pathKind = cmd ? cmd->motionKind : 1;
    commandQueue[0] = std::move(cmd);
    commandIndexList[0] = commandIndex;
    successorIndexList[0] = successorIndex;
    queuedCount = 1;
    DeleteElements();
    currentElement = 0;
    refusedCode = 0;
    failCode = 0;
    if (start != nullptr) startState = *start;
    if (kinematic != nullptr) kinematic->SetJoints(startState.jointSetPoint, false);
    if (debug) LogSingleton::instance()->addFormat("PGLinear::FirstCmd set: %d", pathKind);
}

void PathGenerator_02Linear::SetNextCmd(std::shared_ptr<Command> cmd, int commandIndex, int successorIndex) {
    std::unique_lock<std::recursive_mutex> lock(planningMutex, std::try_to_lock);
    if (!lock.owns_lock()) throw std::logic_error("tried to define new path but the pathgen is still running");
    if (!cmd || cmd->motionKind != pathKind) chainBroken = true;
    if (chainBroken) return;
    LogSingleton* log = LogSingleton::instance();
    if (queuedCount < lookAhead) {
        PathGenerator::SetNextCmd(std::move(cmd), commandIndex, successorIndex);
        if (debug) log->addFormat("PGLinear::NextCmd set: %d", commandQueue[0]->motionKind);
    } else {
        log->add("PGLinear::Could not set Position, look-ahead is limited");
    }
}

void PathGenerator_02Linear::ComputePath() {
    using Programs::PathElement;
    LogSingleton* log = LogSingleton::instance();
    if (debug)
        log->addFormat("PGLinear::ComputePathCart() - starting with %d setPoints, %d elements", queuedCount,
                       static_cast<int>(elements.size()));
    std::lock_guard<std::recursive_mutex> lock(planningMutex);
    DeleteElements();
    if (queuedCount < 1 || static_cast<std::size_t>(queuedCount) > commandQueue.size()) {
        // Without a path the program would wait for it for ever: the planning fails instead.
        char text[160];
        std::snprintf(text, sizeof(text), "PathGen Error in ComputePath(): nrOfSetPoints > setPoints.size(): %d > %d",
                      queuedCount, static_cast<int>(commandQueue.size()));
        log->add(text);
        throw std::runtime_error(text);
    }
    refusedCode = CheckTargets(startState, false);
    if (refusedCode != 0) {
        if (!abortRequest) SetAvailable(true);
        return;
    }
    const bool cartesian = pathKind == 1;
    DataTypes::RobotState start = startState;
    if (kinematic != nullptr && cartesian) {
        // The pose of the set-point joints: the path starts where the joints are.
        kinematic->SetJoints(startState.jointSetPoint, false);
        kinematic->GetPosition(&start);
        start.UpdateABC();
    }
    // A Cartesian command whose path would drive a joint past its velocity limit is planned again, slower.
    std::vector<float> velocityScale(static_cast<std::size_t>(queuedCount), 1.0f);
    // Per Cartesian blend (after its command): the share of the speed of the commands it joins that
    // keeps the joints within their acceleration limits through it.
    std::vector<float> blendShare(static_cast<std::size_t>(queuedCount), 1.0f);
    // Per Cartesian command: the share of its speed that keeps the joints within their acceleration
    // limits along its main element; its acceleration is scaled by the square, as the path's
    // accelerations grow with the square of its speed.
    std::vector<float> mainShare(static_cast<std::size_t>(queuedCount), 1.0f);
    std::vector<float> reached;
    // Joint path: corners whose blend is planned as an exact stop instead, the corners that had a
    // blend, and the plan with its blends kept while it is compared with stops at every corner.
    std::vector<bool> forcedStop(static_cast<std::size_t>(queuedCount), false);
    std::vector<bool> blended(static_cast<std::size_t>(queuedCount), false);
    std::vector<float> blendScale;
    JointPlan kept;
    bool allStops = false;
    work = PlanningWork{};
    // Each corner is decided from its neighbours, so the whole path is planned a few times at most,
    // however long the chain.
    constexpr int JointDecisionRounds = 3;
    toolShares.assign(static_cast<std::size_t>(queuedCount), 0.0f);
    if (cartesian) {
        // Two lines in a row that only turn the tool leave a blend between them no length to be
        // planned along (it crawled for minutes): their corner is a stop.
        DataTypes::RobotState from = start;
        bool turnBefore = false;
        for (int i = 0; i < queuedCount; ++i) {
            Command& command = *commandQueue[static_cast<std::size_t>(i)];
            DataTypes::RobotState to = from;
            float vMms = 0.0f, vPercent = 0.0f, accPercent = 0.0f, smoothPercent = 0.0f;
            command.GetTargetPosition(&from, &to, vMms, vPercent, accPercent, smoothPercent);
            toolShares[static_cast<std::size_t>(i)] = accPercent > 0.0f ? std::min(accPercent, 100.0f) / 100.0f : 1.0f;
            const bool turn = command.className == "CommandLinear" &&
                              (to.pose.GetTranslation() - from.pose.GetTranslation()).Magnitude() < 1e-3;
            if (turn && turnBefore && !forcedStop[static_cast<std::size_t>(i - 1)]) {
                forcedStop[static_cast<std::size_t>(i - 1)] = true;
                log->addFormat("PGLinear: the blend after command %d joins two turns in place: a stop at its corner",
                               commandIndexList[static_cast<std::size_t>(i - 1)]);
            }
            turnBefore = turn;
            from = to;
        }
    }
    // Cartesian corners between two lines pass at a speed of their own: the lines slow to it and
    // speed up from it, and a blend slowed for the joints slows only its corner. A line that
    // leads by its orientation or an external axis keeps the blends beside it from speed to speed.
    speedCorners.assign(static_cast<std::size_t>(queuedCount), false);
    straightCorners.assign(static_cast<std::size_t>(queuedCount), false);
    straightJointBlends.assign(static_cast<std::size_t>(queuedCount), false);
    cornerCurve.assign(static_cast<std::size_t>(queuedCount), CurveUntried);
    parabolaShare.assign(static_cast<std::size_t>(queuedCount), 1.0f);
    cornerOutShare.assign(static_cast<std::size_t>(queuedCount), 1.0f);
    if (cartesian) {
        for (int i = 0; i + 1 < queuedCount; ++i) {
            const std::size_t q = static_cast<std::size_t>(i);
            speedCorners[q] = commandQueue[q]->className != "CommandCircular" &&
                              commandQueue[q + 1]->className != "CommandCircular";
        }
    }
    for (int attempt = 0;; ++attempt) {
        ++work.wholePaths;
        DeleteElements();
        DataTypes::RobotState previousTarget = start;
        DataTypes::RobotState segmentStart = start;
        DataTypes::RobotState segmentEnd = start;
        DataTypes::RobotState blendStart = start;
        DataTypes::RobotState corner = start;
        float previousVelocity = 0.0f;
        float previousBlend = 0.0f;
        std::vector<bool> stopCorner;  // per blend: the corner is a stop, not a blend
        std::vector<MainSettings> mains;
        const int n = queuedCount;
        auto limits = [this](PathElement& e) {
            e.SetMotionParameter(jointVelocityLimits, jointAccelerationLimits, jointJerkLimits, cartVelocity,
                                 cartAcceleration, cartJerk, oriVelocity, oriAcceleration, oriJerk);
            e.SetDebugFlag(debug);
        };

        for (int i = 0; i < n && !abortRequest; ++i) {
            const std::size_t q = static_cast<std::size_t>(i);
            Command& command = *commandQueue[q];
            planningCommand = commandIndexList[q];
            DataTypes::RobotState target = previousTarget;
            float vMms = 0.0f;
            float vPercent = 0.0f;
            float accPercent = 0.0f;
            float smoothPercent = 0.0f;
            command.GetTargetPosition(&previousTarget, &target, vMms, vPercent, accPercent, smoothPercent);
            previousTarget = target;
            // A corner with a speed of its own slows only itself.
            const float shareAfter = speedCorners[q] ? 1.0f : blendShare[q];
            const float shareBefore = q > 0 && !speedCorners[q - 1] ? blendShare[q - 1] : 1.0f;
            const float share = std::min(shareAfter, shareBefore);
            const float velocity = cartesian ? vMms * velocityScale[q] * share * mainShare[q] : vPercent / 100.0f;
            const float acceleration = accPercent / 100.0f;
            const float mainAcceleration = cartesian ? acceleration * mainShare[q] * mainShare[q] : acceleration;
            float blend = smoothPercent * (cartesian ? smoothDistCart : smoothDistJoint) / 100.0f;
            blended[q] = blend > 0.0f;
            // Without a blend distance the corner is a stop: at full speed it would turn on the spot.
            const bool stopAfter = !(blend > 0.0f) || forcedStop[q];
            if (stopAfter) blend = 0.0f;
            const bool first = i == 0;
            const bool last = i == n - 1;
            const bool stopBefore = !first && !(previousBlend > 0.0f);
            const float startVelocity = first || stopBefore ? 0.0f : velocity;
            const float endVelocity = last || stopAfter ? 0.0f : velocity;
            const float cutStart = first ? 0.0f : previousBlend;
            const float cutEnd = last ? 0.0f : blend;

            std::shared_ptr<Programs::PathElementMainBase> main;
            if (!cartesian) {
                main = std::make_shared<Programs::PathElementJointSet>(commandIndexList[q], successorIndexList[q]);
            } else if (command.className == "CommandCircular") {
                main = std::make_shared<Programs::PathElementCircular>(commandIndexList[q], successorIndexList[q],
                                                                       static_cast<CommandCircular&>(command).circle);
            } else {
                main = std::make_shared<Programs::PathElementLine>(commandIndexList[q], successorIndexList[q]);
            }
            limits(*main);
            ++work.mainElements;
            std::shared_ptr<Programs::PathElementSplineBase> blendElement;
            if (!first) {
                if (cartesian) {
                    auto spline = std::make_shared<Programs::PathElementSpline>(commandIndexList[q], successorIndexList[q]);
                    spline->straightEnds = speedCorners[q - 1] && straightCorners[q - 1];
                    spline->smoothSpeed = speedCorners[q - 1];
                    blendElement = spline;
                } else {
                    blendElement = std::make_shared<Programs::PathElementSpline6>(commandIndexList[q], successorIndexList[q]);
                }
                limits(*blendElement);
                elements.push_back(blendElement);
                stopCorner.push_back(stopBefore);
            }
            main->Init(target, velocity, startVelocity, endVelocity, mainAcceleration, 0.0f, 0.0f);
            std::shared_ptr<const CircleParameters> circle;
            if (cartesian && command.className == "CommandCircular") circle = static_cast<CommandCircular&>(command).circle;
            mains.push_back(
                {target, circle, segmentStart, velocity, startVelocity, endVelocity, mainAcceleration, cutStart, cutEnd});
            main->PrepareGeometry(segmentStart, cutStart, cutEnd, segmentEnd);
            const std::shared_ptr<PathElement> previousMain = first ? nullptr : elements[elements.size() - 2];
            elements.push_back(main);
            if (blendElement) {
                const float x = last ? acceleration : 0.0f;
                const bool nearArc = cartesian && (previousMain->GetType() == "Circular" || main->GetType() == "Circular");
                if (nearArc) {
                    const DataTypes::Vector3 from = blendStart.pose.GetTranslation();
                    const DataTypes::Vector3 to = segmentStart.pose.GetTranslation();
                    const float d = 0.3f * (to - from).Magnitude();
                    DataTypes::RobotState inner1 = corner;
                    inner1.pose.SetTranslation(from + previousMain->endDirection * d);
                    DataTypes::RobotState inner2 = inner1;
                    inner2.pose.SetTranslation(to - main->startDirection * d);
                    static_cast<Programs::PathElementSpline&>(*blendElement)
                        .InitSpline(blendStart, inner1, inner2, segmentStart, velocity, previousVelocity, velocity,
                                    acceleration, x, 0.0f);
                } else {
                    blendElement->InitSpline(blendStart, corner, segmentStart, velocity, previousVelocity, velocity,
                                             acceleration, x, 0.0f);
                }
                if (!cartesian && straightJointBlends[q - 1])
                    static_cast<Programs::PathElementSpline6&>(*blendElement).SetStraightEnds(true);
            }
            previousVelocity = velocity;
            previousBlend = blend;
            if (!last) {
                blendStart = segmentEnd;
                corner = target;
                segmentStart = target;
            }
        }

        if (cartesian && !abortRequest) {
            // A line led by an external axis (the rail moving farther, for its own speed, than the tool)
            // runs on that axis's own profile, whose speed at a blended corner is not the path speed the
            // blend hands over: the rail stepped from the blend's speed to its full speed in one cycle.
            // Its corners are stops, so it runs at its axis's own limits from rest to rest.
            bool replan = false;
            for (int i = 0; i < n; ++i) {
                const auto* line =
                    dynamic_cast<const Programs::PathElementLine*>(elements[static_cast<std::size_t>(2 * i)].get());
                if (line == nullptr || line->leadingProfile < 2) continue;
                for (const int c : {i - 1, i}) {
                    const std::size_t corner = static_cast<std::size_t>(c);
                    if (c < 0 || c + 1 >= n || !blended[corner] || forcedStop[corner]) continue;
                    forcedStop[corner] = true;
                    replan = true;
                    log->addFormat("PGLinear: external axis %d leads command %d: a stop at the corner after command %d",
                                   line->leadingProfile - 1, commandIndexList[static_cast<std::size_t>(i)],
                                   commandIndexList[corner]);
                }
            }
            if (replan) continue;
            // A line that leads by its orientation or an external axis moves its translation on
            // that profile's time: its corners go from speed to speed as the blend joins them.
            for (int i = 0; i < n; ++i) {
                const auto* line =
                    dynamic_cast<const Programs::PathElementLine*>(elements[static_cast<std::size_t>(2 * i)].get());
                if (line != nullptr && line->leadingProfile == 0) continue;
                for (const int c : {i - 1, i}) {
                    if (c < 0 || c + 1 >= n || !speedCorners[static_cast<std::size_t>(c)]) continue;
                    speedCorners[static_cast<std::size_t>(c)] = false;
                    replan = true;
                }
            }
            if (replan) continue;
            // A corner its lines leave no speed to pass at (a line too short to change between a
            // stop and it) becomes a stop: a blend at no speed would jump across the corner.
            const std::vector<float> cornerSpeeds = PlanCornerSpeeds(mains, stopCorner, blendShare);
            for (std::size_t b = 0; b < cornerSpeeds.size(); ++b) {
                if (!speedCorners[b] || stopCorner[b] || cornerSpeeds[b] >= MinimumCornerSpeed) continue;
                forcedStop[b] = true;
                replan = true;
                log->addFormat("PGLinear: the lines beside the blend after command %d leave it no speed: a stop at its corner",
                               commandIndexList[b]);
            }
            if (replan) continue;
        }
        // Chain the velocities: each blend starts and ends at what its neighbours reach.
        reached.assign(elements.size(), 0.0f);
        for (std::size_t k = 0; k < elements.size(); ++k) {
            planningCommand = elements[k]->commandIndex;
            if (k % 2 == 0) elements[k]->PrepareAcceleration();
            reached[k] = elements[k]->GetVel();
        }
        for (std::size_t k = 1; k + 1 < elements.size(); k += 2) {
            const bool stop = stopCorner[k / 2];
            if (cartesian && speedCorners[k / 2] && !stop) {
                // At the speed the lines end and start with: the same, planned so.
                elements[k]->startVelocityFactor = static_cast<const Programs::PathElementLine&>(*elements[k - 1]).EndSpeed();
                elements[k]->endVelocityFactor = static_cast<const Programs::PathElementLine&>(*elements[k + 1]).StartSpeed();
                planningCommand = elements[k]->commandIndex;
                elements[k]->PrepareAcceleration();
                continue;
            }
            elements[k]->startVelocityFactor = stop ? 0.0f : reached[k - 1];
            elements[k]->endVelocityFactor = stop ? 0.0f : reached[k + 1];
            planningCommand = elements[k]->commandIndex;
            elements[k]->PrepareAcceleration();
        }
        // What fails from here on belongs to the whole path: its first command is named.
        planningCommand = commandIndexList[0];
        if (!cartesian && !abortRequest) blendScale = LimitJointBlends(mains, stopCorner, limits);
        float sum = 0.0f;
        for (const auto& e : elements) {
            sum += e->GetDuration();
            endTimes.push_back(sum);
        }
        if (abortRequest) break;
        if (cartesian) {
            if (attempt >= 8 ||
                !SlowForJointLimits(velocityScale, blendShare, mainShare, forcedStop, mains, limits, attempt >= 6))
                break;
            continue;
        }
        const float total = endTimes.empty() ? 0.0f : endTimes.back();
        if (allStops) {
            // The blends kept cost more than stops at every corner: the stops are taken.
            if (!(total < kept.total)) {
                elements = std::move(kept.elements);
                endTimes = std::move(kept.endTimes);
                reached = std::move(kept.reached);
                blendScale = std::move(kept.scale);
                forcedStop = std::move(kept.forcedStop);
            }
            break;
        }
        if (attempt + 1 < JointDecisionRounds && DecideJointCorners(mains, stopCorner, blendScale, forcedStop, limits))
            continue;
        // A slowed blend kept beside others may still cost more than the stops would as a whole:
        // the same path with a stop at every corner is planned once, and the quicker one is kept.
        bool slowedKept = false;
        for (std::size_t b = 0; b < blendScale.size(); ++b) slowedKept = slowedKept || (!stopCorner[b] && blendScale[b] < 1.0f);
        if (!slowedKept) break;
        kept = {elements, endTimes, reached, blendScale, forcedStop, total};
        for (std::size_t q = 0; q + 1 < forcedStop.size(); ++q) forcedStop[q] = forcedStop[q] || blended[q];
        allStops = true;
    }
    if (!cartesian && !abortRequest) LogJointBlends(forcedStop, blendScale);
    if (!abortRequest) PlanBrakeBeforeFailure();
    if (debug) {
        std::string line = "Velocities reached:";
        for (float v : reached) line += " " + std::to_string(v);
        log->add(line);
        for (std::size_t k = 0; k < elements.size(); ++k) {
            log->addFormat("Preparing %s Element %i: finished at t=%f", elements[k]->GetType(), static_cast<int>(k),
                           endTimes[k]);
            log->addFormat("                           %s", elements[k]->ToString());
        }
        log->add("");
    }
    if (abortRequest) {
        // A cancelled path is never published, not even in part.
        log->add("PGLinear: path generation cancelled");
        SetPathUnavailable();
        return;
    }
    Planned();
}

std::vector<float> PathGenerator_02Linear::PlanCornerSpeeds(const std::vector<MainSettings>& mains,
                                                            const std::vector<bool>& stopCorner,
                                                            const std::vector<float>& cornerShare) {
    const std::size_t lines = elements.size() / 2 + 1;
    auto lineAt = [this](std::size_t i) { return static_cast<Programs::PathElementLine*>(elements[2 * i].get()); };
    auto speedCorner = [&](std::size_t b) { return b + 1 < lines && speedCorners[b] && !stopCorner[b]; };
    // Per corner: the speeds asked where its blend begins and ends (the slower of its lines', by
    // the shares the joints leave it there).
    std::vector<float> speedIn(lines, 0.0f);
    std::vector<float> speedOut(lines, 0.0f);
    for (std::size_t b = 0; b + 1 < lines; ++b) {
        if (!speedCorner(b)) continue;
        const float full = std::min(mains[b].velocity, mains[b + 1].velocity);
        speedIn[b] = full * cornerShare[b];
        speedOut[b] = full * cornerOutShare[b];
    }
    // Each line must change between the speeds at its ends within its length, each blend between
    // its own within about the distance it cuts: the higher end is lowered. A line's end beside a
    // stop is 0; beside a blend from speed to speed it is the line's own and binds nothing here.
    constexpr float Margin = 0.999f;
    auto reachOver = [&](const Programs::PathBasicCurve& p, float length, float from) {
        const float reached = Programs::PathBasicCurve::ReachableSpeed(from, length, p.Acc, p.AccInc, p.Vel);
        return reached < p.Vel ? Margin * reached : reached;
    };
    auto limitPair = [&](const Programs::PathBasicCurve& p, float length, float& from, float& to) {
        if (from > to) {
            from = std::min(from, reachOver(p, length, to));
        } else {
            to = std::min(to, reachOver(p, length, from));
        }
    };
    // Lowering one end may bind the other side of it again: a few rounds; what is left over the
    // profiles settle, and each blend joins the speeds its lines planned.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < lines; ++i) {
            const bool fromCorner = i > 0 && speedCorner(i - 1);
            const bool toCorner = speedCorner(i);
            const bool startsStopped = i == 0 || stopCorner[i - 1];
            const bool endsStopped = i + 1 >= lines || stopCorner[i];
            if (!(fromCorner || toCorner) || !(fromCorner || startsStopped) || !(toCorner || endsStopped)) continue;
            float rest = 0.0f;
            float& start = fromCorner ? speedOut[i - 1] : rest;
            float& end = toCorner ? speedIn[i] : rest;
            limitPair(lineAt(i)->profiles[0], lineAt(i)->profiles[0].Length, start, end);
        }
        for (std::size_t c = 0; c + 1 < lines; ++c) {
            if (!speedCorner(c)) continue;
            const auto& blend = static_cast<const Programs::PathElementSpline&>(*elements[2 * c + 1]);
            const float cut = (blend.positions[1] - blend.positions[0]).Magnitude() +
                              (blend.positions[3] - blend.positions[1]).Magnitude();
            limitPair(lineAt(c)->profiles[0], cut, speedIn[c], speedOut[c]);
        }
    }
    for (std::size_t i = 0; i < lines; ++i) {
        const bool fromCorner = i > 0 && speedCorner(i - 1);
        const bool toCorner = speedCorner(i);
        if (!fromCorner && !toCorner) continue;
        Programs::PathElementLine& line = *lineAt(i);
        line.SetEndSpeeds(fromCorner ? speedOut[i - 1] : line.profiles[0].VelStart,
                          toCorner ? speedIn[i] : line.profiles[0].VelEnd);
    }
    std::vector<float> slowest(lines - 1, 0.0f);
    for (std::size_t b = 0; b + 1 < lines; ++b) slowest[b] = std::min(speedIn[b], speedOut[b]);
    return slowest;
}

namespace {

// Joint velocities (units per second) of an element at time t, from positions 1 ms apart inside it.
void JointVelocityAt(const Programs::PathElement& element, float t, float* velocity) {
    const float h = 1.0f;
    const float from = std::max(0.0f, std::min(t, element.GetDuration() - h));
    DataTypes::RobotState a;
    DataTypes::RobotState b;
    element.GetPosition(from, a);
    element.GetPosition(from + h, b);
    for (int j = 0; j < 9; ++j) velocity[j] = (b.jointSetPoint[j] - a.jointSetPoint[j]) * 1000.0f / h;
}

}  // namespace

float PathGenerator_02Linear::JointBlendExcess(std::size_t blendElement, const float* in, const float* out,
                                               float accelerationFactor) const {
    const Programs::PathElement& blend = *elements[blendElement];
    // Sampled as the drives see it, one 10 ms cycle apart, from the speed it enters with to the one it leaves with.
    const float h = 10.0f;
    const float duration = blend.GetDuration();
    std::vector<std::array<float, 9>> positions;
    std::vector<float> times;
    for (float t = 0.0f;; t += h) {
        const bool last = t >= duration;
        DataTypes::RobotState s;
        blend.GetPosition(last ? duration : t, s);
        std::array<float, 9> q{};
        for (int j = 0; j < 9; ++j) q[static_cast<std::size_t>(j)] = s.jointSetPoint[j];
        positions.push_back(q);
        times.push_back(last ? duration : t);
        if (last) break;
    }
    std::vector<std::array<float, 9>> velocities;
    std::vector<float> at;
    velocities.push_back({});
    for (int j = 0; j < 9; ++j) velocities.back()[static_cast<std::size_t>(j)] = in[j];
    at.push_back(0.0f);
    for (std::size_t k = 1; k < positions.size(); ++k) {
        const float dt = times[k] - times[k - 1];
        if (!(dt > 0.01f)) continue;
        std::array<float, 9> v{};
        for (std::size_t j = 0; j < 9; ++j) v[j] = (positions[k][j] - positions[k - 1][j]) * 1000.0f / dt;
        velocities.push_back(v);
        at.push_back(0.5f * (times[k] + times[k - 1]));
    }
    velocities.push_back({});
    for (int j = 0; j < 9; ++j) velocities.back()[static_cast<std::size_t>(j)] = out[j];
    at.push_back(duration);
    const float accFactor = accelerationFactor > 0.0f ? std::min(accelerationFactor, 1.0f) : 1.0f;
    // The acceleration over 50 ms windows within the limit, from one cycle to the next within 1.25 times it.
    constexpr std::size_t Window = 5;
    constexpr float CycleTolerance = 1.25f;
    float excess = 0.0f;
    for (std::size_t k = 0; k < velocities.size(); ++k) {
        for (std::size_t j = 0; j < 9; ++j) {
            if (jointVelocityLimits[j] > 0.0f)
                excess = std::max(excess, std::fabs(velocities[k][j]) / jointVelocityLimits[j]);
            if (k == 0 || !(jointAccelerationLimits[j] > 0.0f)) continue;
            const float limit = jointAccelerationLimits[j] * accFactor;
            const float dt = std::max(h, at[k] - at[k - 1]) / 1000.0f;
            const float cycle = std::fabs(velocities[k][j] - velocities[k - 1][j]) / dt;
            excess = std::max(excess, std::sqrt(cycle / (limit * CycleTolerance)));
            const std::size_t w = k >= Window ? k - Window : 0;
            const float span = std::max(h * Window, at[k] - at[w]) / 1000.0f;
            const float window = std::fabs(velocities[k][j] - velocities[w][j]) / span;
            excess = std::max(excess, std::sqrt(window / limit));
        }
    }
    // The jerk over 50 ms windows as the drives judge it (the third difference of positions 50 ms
    // apart), in every window that touches the blend, the elements beside it included: the blend's
    // curvature steps its joints' accelerations where it meets them, beside the ramps of the
    // elements slowing to it. Sampled every 2 ms, so every phase of the cycles counts. Measured so,
    // the jerk grows about with the square of the speed, as the accelerations do.
    constexpr float JerkWindow = 50.0f;
    constexpr float Step = 2.0f;
    constexpr int PerWindow = static_cast<int>(JerkWindow / Step);
    // The rounding of the positions, not a jerk of the path.
    constexpr float JerkTolerance = 1.005f;
    bool judged = false;
    for (int j = 0; j < 9; ++j) judged = judged || jointJerkLimits[j] > 0.0f;
    if (!judged || blendElement == 0 || blendElement >= elements.size()) return excess;
    std::vector<std::array<float, 9>> around;
    for (float t = -3.0f * JerkWindow; t <= duration + 3.0f * JerkWindow + 0.5f * Step; t += Step) {
        std::array<float, 9> q{};
        JointsAround(blendElement, t, q.data());
        around.push_back(q);
    }
    const float span = JerkWindow / 1000.0f;
    for (std::size_t k = static_cast<std::size_t>(3 * PerWindow); k < around.size(); ++k) {
        const std::size_t w = static_cast<std::size_t>(PerWindow);
        for (std::size_t j = 0; j < 9; ++j) {
            if (!(jointJerkLimits[j] > 0.0f)) continue;
            const float jerk =
                std::fabs(around[k][j] - 3.0f * around[k - w][j] + 3.0f * around[k - 2 * w][j] - around[k - 3 * w][j]) /
                (span * span * span);
            excess = std::max(excess, std::sqrt(jerk / (JerkTolerance * jointJerkLimits[j])));
        }
    }
    return excess;
}

void PathGenerator_02Linear::JointsAround(std::size_t k, float t, float* joints) const {
    while (t < 0.0f && k > 0) t += elements[--k]->GetDuration();
    while (t > elements[k]->GetDuration() && k + 1 < elements.size()) t -= elements[k++]->GetDuration();
    // Before the path's start and after its end the arm stands.
    t = std::max(0.0f, std::min(t, elements[k]->GetDuration()));
    DataTypes::RobotState s;
    elements[k]->GetPosition(t, s);
    for (int j = 0; j < 9; ++j) joints[j] = s.jointSetPoint[j];
}

std::shared_ptr<Programs::PathElement> PathGenerator_02Linear::PlanMain(
    const MainSettings& s, const Programs::PathElement& old, float share, bool stopAtStart, bool stopAtEnd,
    const std::function<void(Programs::PathElement&)>& limits, float startShare, float endShare) {
    ++work.mainElements;
    // Built afresh: a profile keeps phases of its earlier planning.
    std::shared_ptr<Programs::PathElementMainBase> main;
    if (pathKind != 1) {
        main = std::make_shared<Programs::PathElementJointSet>(old.commandIndex, old.successorIndex);
    } else if (s.circle) {
        main = std::make_shared<Programs::PathElementCircular>(old.commandIndex, old.successorIndex, s.circle);
    } else {
        main = std::make_shared<Programs::PathElementLine>(old.commandIndex, old.successorIndex);
    }
    limits(*main);
    main->Init(s.target, s.velocity * share, stopAtStart ? 0.0f : s.startVelocity * share * startShare,
               stopAtEnd ? 0.0f : s.endVelocity * share * endShare, s.acceleration, 0.0f, 0.0f);
    DataTypes::RobotState start = s.segmentStart;
    DataTypes::RobotState end = s.segmentStart;
    main->PrepareGeometry(start, stopAtStart ? 0.0f : s.cutStart, stopAtEnd ? 0.0f : s.cutEnd, end);
    main->PrepareAcceleration();
    return main;
}

std::vector<float> PathGenerator_02Linear::LimitJointBlends(const std::vector<MainSettings>& mains,
                                                            const std::vector<bool>& stopCorner,
                                                            const std::function<void(Programs::PathElement&)>& limits) {
    const std::size_t blends = elements.size() / 2;
    std::vector<float> scale(blends, 1.0f);  // per blend: the share of the neighbours' speed it joins at
    // A main element keeps its own speed and slows only toward a slowed blend at its end, from one
    // at its start. Where that costs more than a stop at the corner, the blend becomes a stop
    // (DecideJointCorners).
    auto initMain = [&](std::size_t m) {
        elements[2 * m] = PlanMain(mains[m], *elements[2 * m], 1.0f, false, false, limits, m > 0 ? scale[m - 1] : 1.0f,
                                   m < blends ? scale[m] : 1.0f);
    };
    // Slowing a blend changes the elements beside it, so only the blends next to those are checked
    // again: each blend is looked at a bounded number of times.
    std::vector<std::size_t> pending;
    std::vector<bool> queued(blends, false);
    for (std::size_t b = blends; b-- > 0;) {
        pending.push_back(b);
        queued[b] = true;
    }
    auto recheck = [&](std::size_t b) {
        if (b < blends && !queued[b]) {
            pending.push_back(b);
            queued[b] = true;
        }
    };
    for (std::size_t looks = 0; !pending.empty() && looks < 40 * (blends + 1) && !abortRequest; ++looks) {
        const std::size_t b = pending.back();
        pending.pop_back();
        queued[b] = false;
        if (stopCorner[b]) continue;
        auto& blend = static_cast<Programs::PathElementSpline6&>(*elements[2 * b + 1]);
        float in[9];
        float out[9];
        JointVelocityAt(*elements[2 * b], elements[2 * b]->GetDuration(), in);
        JointVelocityAt(*elements[2 * b + 2], 0.0f, out);
        blend.SetJoinVelocities(in, out);
        blend.PrepareAcceleration();
        float excess = JointBlendExcess(2 * b + 1, in, out, mains[b + 1].acceleration);
        if (excess > 1.0f && !blend.StraightEnds()) {
            // The parabola's curvature steps where it meets the moves, and so the joints'
            // accelerations, beside the ramps of the moves slowing to it: a blend that passes a
            // limit leaves and joins its moves without curvature from here on.
            blend.SetStraightEnds(true);
            blend.PrepareAcceleration();
            straightJointBlends[b] = true;
            excess = JointBlendExcess(2 * b + 1, in, out, mains[b + 1].acceleration);
        }
        if (!(excess > 1.0f) || !(scale[b] >= MinimumCornerShare)) continue;
        // Below a small share of the taught speed the blend would crawl: it becomes a stop.
        scale[b] = std::max(scale[b] * std::max(0.5f, 0.95f / excess), 0.5f * MinimumCornerShare);
        initMain(b);
        initMain(b + 1);
        recheck(b);
        if (b > 0) recheck(b - 1);
        recheck(b + 1);
    }
    return scale;
}

bool PathGenerator_02Linear::DecideJointCorners(const std::vector<MainSettings>& mains, std::vector<bool> stopCorner,
                                                const std::vector<float>& scale, std::vector<bool>& forcedStop,
                                                const std::function<void(Programs::PathElement&)>& limits) {
    const std::size_t blends = scale.size();
    bool changed = false;
    for (std::size_t b = 0; b < blends && !abortRequest; ++b) {
        if (stopCorner[b] || !(scale[b] < 1.0f)) continue;
        bool stop = scale[b] < MinimumCornerShare;
        if (!stop) {
            // The two elements beside the corner, slowing to the blend or with a stop there; their
            // other ends stay as they are planned.
            const float left = b > 0 && !stopCorner[b - 1] ? scale[b - 1] : 1.0f;
            const float right = b + 1 < blends && !stopCorner[b + 1] ? scale[b + 1] : 1.0f;
            const bool startStops = b == 0 || stopCorner[b - 1];
            const bool endStops = b + 1 >= blends || stopCorner[b + 1];
            const auto& before = *elements[2 * b];
            const auto& after = *elements[2 * b + 2];
            const float blendTime =
                PlanMain(mains[b], before, 1.0f, startStops, false, limits, left, scale[b])->GetDuration() +
                elements[2 * b + 1]->GetDuration() +
                PlanMain(mains[b + 1], after, 1.0f, false, endStops, limits, scale[b], right)->GetDuration();
            const float stopTime = PlanMain(mains[b], before, 1.0f, startStops, true, limits, left, 1.0f)->GetDuration() +
                                   PlanMain(mains[b + 1], after, 1.0f, true, endStops, limits, 1.0f, right)->GetDuration();
            stop = stopTime < blendTime;
        }
        if (!stop) continue;
        forcedStop[b] = true;
        stopCorner[b] = true;
        changed = true;
    }
    return changed;
}

void PathGenerator_02Linear::LogJointBlends(const std::vector<bool>& forcedStop, const std::vector<float>& scale) {
    LogSingleton* log = LogSingleton::instance();
    for (std::size_t b = 0; b + 1 < forcedStop.size() && b < scale.size(); ++b) {
        if (forcedStop[b]) {
            log->addFormat("PGLinear: joint limits turn the blend after command %d into a stop at its corner",
                           commandIndexList[b]);
        } else if (scale[b] < 1.0f) {
            log->addFormat("PGLinear: joint limits slow the blend after command %d to %.0lf %%", commandIndexList[b],
                           static_cast<double>(scale[b] * 100.0f));
        }
    }
}

int PathGenerator_02Linear::WalkPath(const std::function<void(std::size_t, const float*, double)>& visit,
                                     double& reached) const {
    reached = 0.0;
    if (kinematic == nullptr || elements.empty()) return 0;
    const double h = 10.0;
    kinematic->SetJoints(startState.jointSetPoint, false);
    const double total = endTimes.back();
    std::size_t k = 0;
    double from = 0.0;
    int code = 0;
    try {
        for (double t = h;; t += h) {
            const double at = std::min(t, total);
            while (k + 1 < elements.size() && !(at < endTimes[k])) from = endTimes[k++];
            DataTypes::RobotState state;
            elements[k]->GetPosition(static_cast<float>(at - from), state);
            if (pathKind == 1) {
                TransformPosition(pathKind, state);
            } else {
                // Joint set-points are checked where the robot thread meets them: a wall of the box
                // between the start and the target fails the path there.
                kinematic->SetJoints(state.jointSetPoint, true);
                kinematic->GetPosition(&state);
            }
            visit(k, state.jointSetPoint, at - reached);
            reached = at;
            if (at >= total) break;
        }
    } catch (int thrown) {
        code = thrown;
    }
    kinematic->SetJoints(startState.jointSetPoint, false);
    return code;
}

bool PathGenerator_02Linear::SlowForJointLimits(std::vector<float>& velocityScale, std::vector<float>& blendShare,
                                                std::vector<float>& mainShare,
                                                std::vector<bool>& forcedStop, const std::vector<MainSettings>& mains,
                                                const std::function<void(Programs::PathElement&)>& limits,
                                                bool lastAttempt) {
    // The arm's joints and the external axes, each against its own limits.
    constexpr int Axes = 9;
    // Per command: the worst ratio on its main element and on the blend after it.
    std::vector<float> worst(velocityScale.size(), 0.0f);
    std::vector<int> worstJoint(velocityScale.size(), -1);
    std::vector<float> worstBlend(velocityScale.size(), 0.0f);
    std::vector<int> worstBlendJoint(velocityScale.size(), -1);
    // Per cycle of the walk: its element and the joint velocities (units per second).
    std::vector<std::size_t> elementOf;
    std::vector<std::array<float, 9>> velocities;
    std::vector<std::array<float, 9>> positions;
    float previous[9];
    for (int j = 0; j < 9; ++j) previous[j] = startState.jointSetPoint[j];
    double reached = 0.0;
    // A path that fails on its way is braked before the failure (PlanBrakeBeforeFailure).
    WalkPath(
        [&](std::size_t element, const float* joints, double dt) {
            const bool blend = element % 2 == 1;
            const std::size_t command = element / 2;  // a blend follows its command
            std::vector<float>& ratios = blend ? worstBlend : worst;
            std::vector<int>& joint = blend ? worstBlendJoint : worstJoint;
            std::array<float, 9> v{};
            for (int j = 0; j < Axes; ++j) {
                v[static_cast<std::size_t>(j)] =
                    dt > 0.0 ? static_cast<float>((joints[j] - previous[j]) * 1000.0 / dt) : 0.0f;
                const float ratio =
                    jointVelocityLimits[j] > 0.0f ? std::fabs(v[static_cast<std::size_t>(j)]) / jointVelocityLimits[j] : 0.0f;
                previous[j] = joints[j];
                if (command < ratios.size() && ratio > ratios[command]) {
                    ratios[command] = ratio;
                    joint[command] = j;
                }
            }
            elementOf.push_back(element);
            velocities.push_back(v);
            std::array<float, 9> q{};
            for (std::size_t j = 0; j < 9; ++j) q[j] = joints[j];
            positions.push_back(q);
        },
        reached);
    // Per blend: how far the joints' accelerations around it go past their limits, over 50 ms
    // windows (within 95 %) and from one cycle to the next (within 120 %), and the joint.
    std::vector<float> accelerationExcess(velocityScale.size(), 0.0f);
    std::vector<int> accelerationJoint(velocityScale.size(), -1);
    // Where the worst of it lies (the cycle), and each blend's first and last cycle: a corner
    // whose speeds differ at its ends is slowed on the side it lies.
    std::vector<std::size_t> excessAt(velocityScale.size(), 0);
    std::vector<std::size_t> blendFirst(velocityScale.size(), std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> blendLast(velocityScale.size(), 0);
    for (std::size_t i = 0; i < elementOf.size(); ++i) {
        if (elementOf[i] % 2 == 0 || elementOf[i] / 2 >= blendFirst.size()) continue;
        blendFirst[elementOf[i] / 2] = std::min(blendFirst[elementOf[i] / 2], i);
        blendLast[elementOf[i] / 2] = i;
    }
    // The same per main element, from windows that touch no blend (a blend's own excess is
    // mended at the blend): the curvature of a line in joint space near the wrist.
    std::vector<float> mainExcess(velocityScale.size(), 0.0f);
    std::vector<int> mainJoint(velocityScale.size(), -1);
    constexpr std::size_t Window = 5;
    const float h = 0.01f;
    // The same for the joints' jerk through a blend, as the change of the acceleration over 50 ms from
    // one 50-ms window to the next (within 95 %). Where a blend meets its neighbours the acceleration
    // steps with the square of the speed, so this is charged as the accelerations are: the blend is
    // slowed, or becomes a stop where that is quicker.
    const float span = h * static_cast<float>(Window);
    for (std::size_t k = 3 * Window; k < positions.size(); ++k) {
        const std::size_t w = k - 3 * Window;
        for (int j = 0; j < Axes; ++j) {
            const float limit = jointJerkLimits[j];
            if (!(limit > 0.0f)) continue;
            const std::size_t u = static_cast<std::size_t>(j);
            const float jerk = std::fabs(positions[k][u] - 3.0f * positions[k - Window][u] +
                                         3.0f * positions[k - 2 * Window][u] - positions[w][u]) /
                               (span * span * span);
            const float excess = jerk / (0.95f * limit);
            // Charged to the blends the middle of the windows touches: a main element's own ramps
            // beside it are not the blend's to mend. Where the windows touch no blend at all, to the
            // main elements in their middle, against the limit itself: a line that turns the wrist
            // on the orientation's own jerk drove a wrist joint past its own.
            bool touchesBlend = false;
            for (std::size_t i = w; i <= k; ++i) touchesBlend = touchesBlend || elementOf[i] % 2 == 1;
            if (!touchesBlend) {
                const float mainJerk = jerk / limit;
                for (std::size_t i = w + Window; i <= k - Window; ++i) {
                    const std::size_t c = elementOf[i] / 2;
                    if (c < mainExcess.size() && mainJerk > mainExcess[c]) {
                        mainExcess[c] = mainJerk;
                        mainJoint[c] = j;
                    }
                }
            }
            for (std::size_t i = w + Window; i <= k - Window; ++i) {
                if (elementOf[i] % 2 == 0) continue;
                const std::size_t b = elementOf[i] / 2;
                if (b < accelerationExcess.size() && excess > accelerationExcess[b]) {
                    accelerationExcess[b] = excess;
                    accelerationJoint[b] = j;
                    excessAt[b] = k - Window - Window / 2;
                }
            }
        }
    }
    for (std::size_t k = 1; k < velocities.size(); ++k) {
        const std::size_t w = k >= Window ? k - Window : 0;
        for (int j = 0; j < Axes; ++j) {
            const float limit = jointAccelerationLimits[j];
            if (!(limit > 0.0f)) continue;
            const std::size_t u = static_cast<std::size_t>(j);
            const float cycle = std::fabs(velocities[k][u] - velocities[k - 1][u]) / h / (1.2f * limit);
            const float window =
                k >= Window ? std::fabs(velocities[k][u] - velocities[w][u]) / (h * Window) / (0.95f * limit) : 0.0f;
            // Charged to each blend the cycles or the window touch.
            bool touchesBlend = false;
            for (std::size_t i = w; i <= k; ++i) {
                if (elementOf[i] % 2 == 0) continue;
                touchesBlend = true;
                const std::size_t b = elementOf[i] / 2;
                const float excess = i + 1 >= k ? std::max(cycle, window) : window;
                if (b < accelerationExcess.size() && excess > accelerationExcess[b]) {
                    accelerationExcess[b] = excess;
                    accelerationJoint[b] = j;
                    excessAt[b] = k;
                }
            }
            if (touchesBlend) continue;
            // Otherwise to each main element they touch, against the limit itself: within an element
            // the joints move smoothly, and a program that keeps its limits keeps its speed.
            const float mainCycle = std::fabs(velocities[k][u] - velocities[k - 1][u]) / h / limit;
            const float mainWindow =
                k >= Window ? std::fabs(velocities[k][u] - velocities[w][u]) / (h * Window) / limit : 0.0f;
            for (std::size_t i = w; i <= k; ++i) {
                const std::size_t c = elementOf[i] / 2;
                const float excess = i + 1 >= k ? std::max(mainCycle, mainWindow) : mainWindow;
                if (c < mainExcess.size() && excess > mainExcess[c]) {
                    mainExcess[c] = excess;
                    mainJoint[c] = j;
                }
            }
        }
    }
    bool slowed = false;
    LogSingleton* log = LogSingleton::instance();
    for (std::size_t c = 0; c < worst.size(); ++c) {
        // A blend joins the speeds of the commands beside it, so slowing them would slow both as a
        // whole: the corner becomes a stop instead, as without a blend. A corner at a speed of its
        // own is slowed alone, down to a small share of its lines' speed.
        const bool ownSpeed = c + 1 < worst.size() && c < speedCorners.size() && speedCorners[c];
        const float velocityShare = worstBlend[c] > 0.0f ? 0.97f / worstBlend[c] : 1.0f;
        const float slowerIn = ownSpeed ? std::min(blendShare[c], CornerSpeedShare(c, mains, false)) * velocityShare : 0.0f;
        const float slowerOut = ownSpeed ? std::min(cornerOutShare[c], CornerSpeedShare(c, mains, true)) * velocityShare : 0.0f;
        if (worstBlend[c] > 1.0f && !forcedStop[c] && ownSpeed && std::min(slowerIn, slowerOut) >= MinimumCornerShare &&
            !lastAttempt) {
            const bool first = blendShare[c] == 1.0f && cornerOutShare[c] == 1.0f;
            blendShare[c] = slowerIn;
            cornerOutShare[c] = slowerOut;
            slowed = true;
            if (first)
                log->addFormat("PGLinear: joint %d slows the blend after command %d to %.0lf %%", worstBlendJoint[c] + 1,
                               commandIndexList[c], static_cast<double>(blendShare[c] * 100.0f));
        } else if (worstBlend[c] > 1.0f && !forcedStop[c]) {
            forcedStop[c] = true;
            blendShare[c] = 1.0f;  // a stop needs no slowing
            slowed = true;
            log->addFormat("PGLinear: joint %d turns the blend after command %d into a stop at its corner",
                           worstBlendJoint[c] + 1, commandIndexList[c]);
        }
        if (worst[c] > 1.0f) {
            const bool first = velocityScale[c] == 1.0f;
            velocityScale[c] *= 0.97f / worst[c];
            slowed = true;
            if (first)
                log->addFormat("PGLinear: joint %d limits the velocity of command %d to %.0lf %%", worstJoint[c] + 1,
                               commandIndexList[c], static_cast<double>(velocityScale[c] * 100.0f));
        }
        if (mainExcess[c] > 1.0f) {
            const bool first = mainShare[c] == 1.0f;
            mainShare[c] *= std::min(0.95f, 0.97f / std::sqrt(mainExcess[c]));
            slowed = true;
            if (first)
                log->addFormat("PGLinear: the acceleration of joint %d slows command %d to %.0lf %%", mainJoint[c] + 1,
                               commandIndexList[c], static_cast<double>(mainShare[c] * 100.0f));
        }
    }
    const std::size_t blends = elements.size() / 2;
    for (std::size_t b = 0; b < blends && b + 1 < mains.size(); ++b) {
        if (forcedStop[b] || !(accelerationExcess[b] > 1.0f)) continue;
        const bool ownSpeed = b < speedCorners.size() && speedCorners[b];
        // The accelerations of a path grow with the square of its speed; measured over 50 ms
        // windows, the jerk through a corner grows about so too.
        float k = std::min(0.95f, 0.97f / std::sqrt(accelerationExcess[b]));
        if (ownSpeed && !lastAttempt && cornerCurve[b] == CurveUntried) {
            // The parabola steps its curvature where it meets its lines, which costs little at a
            // gentle corner: where it goes past a joint's limits the other blend is tried at the same
            // speed, and the one that needs less slowing is kept.
            parabolaShare[b] = k;
            cornerCurve[b] = CurveTrying;
            straightCorners[b] = true;
            slowed = true;
            continue;
        }
        if (ownSpeed && cornerCurve[b] == CurveTrying) {
            cornerCurve[b] = CurveChosen;
            if (parabolaShare[b] > k) {
                straightCorners[b] = false;
                k = parabolaShare[b];
            }
        }
        bool stop = lastAttempt || (!ownSpeed && blendShare[b] * k < MinimumBlendShare);
        // Near the blend's start its entry speed is slowed, near its end its exit speed, between
        // them both.
        bool inSide = true;
        bool outSide = true;
        if (ownSpeed && blendFirst[b] <= blendLast[b]) {
            const double at = static_cast<double>(excessAt[b]);
            const double from = static_cast<double>(blendFirst[b]);
            const double span = static_cast<double>(blendLast[b] - blendFirst[b]) + 1.0;
            inSide = at < from + 0.6 * span;
            outSide = at >= from + 0.4 * span;
        }
        // In the middle of a blend that leaves and joins its lines without curvature, the jerk of
        // its turn grows nearer the cube of its speed.
        if (ownSpeed && inSide && outSide && straightCorners[b] && cornerCurve[b] == CurveChosen)
            k = std::min(0.95f, std::cbrt(0.97f / accelerationExcess[b]));
        if (ownSpeed) {
            float share = 1.0f;
            if (inSide) share = std::min(share, std::min(blendShare[b], CornerSpeedShare(b, mains, false)));
            if (outSide) share = std::min(share, std::min(cornerOutShare[b], CornerSpeedShare(b, mains, true)));
            stop = stop || share * k < MinimumCornerShare;
        }
        if (!stop && ownSpeed) {
            stop = !SlowCornerIsQuicker(b, inSide ? k : 1.0f, outSide ? k : 1.0f);
        } else if (!stop) {
            // The two commands beside the corner, slowed with the blend or with a stop there
            // instead; their other ends stay as they are planned.
            const float left = b > 0 ? blendShare[b - 1] : 1.0f;
            const float right = b + 2 < blendShare.size() ? blendShare[b + 1] : 1.0f;
            const float now = blendShare[b];
            const auto& before = *elements[2 * b];
            const auto& after = *elements[2 * b + 2];
            const float slowTime =
                PlanMain(mains[b], before, std::min(left, now * k) / std::min(left, now), false, false, limits)
                    ->GetDuration() +
                elements[2 * b + 1]->GetDuration() / k +
                PlanMain(mains[b + 1], after, std::min(right, now * k) / std::min(right, now), false, false, limits)
                    ->GetDuration();
            const float stopTime =
                PlanMain(mains[b], before, std::min(left, 1.0f) / std::min(left, now), false, true, limits)->GetDuration() +
                PlanMain(mains[b + 1], after, std::min(right, 1.0f) / std::min(right, now), true, false, limits)
                    ->GetDuration();
            stop = !(slowTime < stopTime);
        }
        slowed = true;
        if (stop) {
            forcedStop[b] = true;
            blendShare[b] = 1.0f;  // a stop needs no slowing
            cornerOutShare[b] = 1.0f;
            log->addFormat("PGLinear: the acceleration of joint %d turns the blend after command %d into a stop at its corner",
                           accelerationJoint[b] + 1, commandIndexList[b]);
        } else {
            const bool first = blendShare[b] == 1.0f && cornerOutShare[b] == 1.0f;
            // A corner at a speed of its own may pass slower than its share asks, where a line
            // beside it is too short to reach that: its share is taken from the speed it passed at.
            if (ownSpeed) {
                if (outSide) cornerOutShare[b] = std::min(cornerOutShare[b], CornerSpeedShare(b, mains, true)) * k;
                if (inSide) blendShare[b] = std::min(blendShare[b], CornerSpeedShare(b, mains, false)) * k;
            } else {
                blendShare[b] *= k;
            }
            if (first)
                log->addFormat("PGLinear: the acceleration of joint %d slows the blend after command %d to %.0lf %%",
                               accelerationJoint[b] + 1, commandIndexList[b],
                               static_cast<double>(std::min(blendShare[b], cornerOutShare[b]) * 100.0f));
        }
    }
    return slowed;
}

float PathGenerator_02Linear::CornerSpeedShare(std::size_t b, const std::vector<MainSettings>& mains, bool outSide) const {
    const float speed = outSide ? static_cast<const Programs::PathElementLine&>(*elements[2 * b + 2]).StartSpeed()
                                : static_cast<const Programs::PathElementLine&>(*elements[2 * b]).EndSpeed();
    const float full = std::min(mains[b].velocity, mains[b + 1].velocity);
    return full > 0.0f ? std::min(1.0f, speed / full) : 1.0f;
}

bool PathGenerator_02Linear::SlowCornerIsQuicker(std::size_t b, float kIn, float kOut) const {
    const auto& before = static_cast<const Programs::PathElementLine&>(*elements[2 * b]);
    const auto& blend = static_cast<const Programs::PathElementSpline&>(*elements[2 * b + 1]);
    const auto& after = static_cast<const Programs::PathElementLine&>(*elements[2 * b + 2]);
    // The translation of a line from one speed to another over a length, in ms.
    auto lineTime = [](const Programs::PathBasicCurve& line, float length, float start, float end) {
        Programs::PathBasicCurve p;
        p.Vel = line.Vel;
        p.Acc = line.Acc;
        p.AccInc = line.AccInc;
        p.Length = length;
        p.VelStart = std::min(start, line.Vel);
        p.VelEnd = std::min(end, line.Vel);
        p.PrepareAcceleration();
        return p.GetDurationInMs();
    };
    const float in = before.EndSpeed() * kIn;
    const float out = after.StartSpeed() * kOut;
    if (!(in > 0.0f) || !(out > 0.0f)) return false;
    try {
        const float slow = lineTime(before.profiles[0], before.profiles[0].Length, before.StartSpeed(), in) +
                           static_cast<float>(blend.length) * 2000.0f / (in + out) +
                           lineTime(after.profiles[0], after.profiles[0].Length, out, after.EndSpeed());
        // With a stop the lines run on to the corner.
        const float cutIn = (blend.positions[1] - blend.positions[0]).Magnitude();
        const float cutOut = (blend.positions[3] - blend.positions[1]).Magnitude();
        const float stop = lineTime(before.profiles[0], before.profiles[0].Length + cutIn, before.StartSpeed(), 0.0f) +
                           lineTime(after.profiles[0], after.profiles[0].Length + cutOut, 0.0f, after.EndSpeed());
        return slow < stop;
    } catch (const std::exception&) {
        return false;
    }
}

void PathGenerator_02Linear::PlanBrakeBeforeFailure() {
    failCode = 0;
    double reached = 0.0;
    failCode = WalkPath([](std::size_t, const float*, double) {}, reached);
    if (failCode == 0) return;
    // The interpreter brakes to a stand here, from the speed it plays the path at.
    stopTime = reached;
    LogSingleton::instance()->addFormat("PGLinear: path fails at %.0lf ms (%s), standing at %.0lf ms", stopTime + 10.0,
                                        IPO::KinematicErrorText(failCode), stopTime);
}

bool PathGenerator_02Linear::SampleJoints(double pathMs, float* joints) {
    if (!Sampleable() || refusedCode != 0 || elements.empty() || elements.size() != endTimes.size()) return false;
    if (failCode != 0) pathMs = std::min(pathMs, stopTime);
    const DataTypes::RobotState none;
    int element = 0;
    double used = 0.0;
    try {
        CalculatePosition(none, 0, pathMs, pathMs, 10.0, -1.0, joints, element, used, 0);
    } catch (int) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool PathGenerator_02Linear::ToolLimitsAt(double pathMs, double& acc, double& jerk) const {
    if (!Sampleable() || refusedCode != 0 || elements.empty() || elements.size() != endTimes.size()) return false;
    // Main elements and the blends between them alternate: a blend holds the lower share of the two
    // commands it joins.
    const std::size_t e = std::min<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(endTimes.begin(), endTimes.end(), static_cast<float>(pathMs)) -
                                 endTimes.begin()),
        elements.size() - 1);
    const std::size_t q = (e + 1) / 2;
    if (q >= toolShares.size()) return false;
    const float share = e % 2 == 1 ? std::min(toolShares[q - 1], toolShares[q]) : toolShares[q];
    if (!(share > 0.0f) || !(cartAcceleration > 0.0f) || !(cartJerk > 0.0f)) return false;
    acc = static_cast<double>(cartAcceleration) * share;
    jerk = static_cast<double>(cartJerk) * share;
    return true;
}

double PathGenerator_02Linear::StandPathTime() const {
    if (failCode == 0 || IsPathGenWorking()) return -1.0;
    return stopTime;
}

int PathGenerator_02Linear::GetJointPosition(long timeFrom, long timeTo, long cycleTime,
                                             const DataTypes::RobotState& current, double velocityLimit,
                                             float* joints, int& commandIndex, long& usedTime) {
    if (!IsPathAvailable()) {
        const char* text = "PGLinear: Tried to get position but path is not available";
        LogSingleton::instance()->addError(text);
        throw std::runtime_error(text);
    }
    if (refusedCode != 0) {
        // Held where it stands: the refusal reaches the interpreter before any motion, naming the
        // command whose target was refused.
        for (int i = 0; i < 9; ++i) joints[i] = startState.jointSetPoint[i];
        commandIndex = refusedCommand >= 0 ? refusedCommand : commandIndexList[0];
        usedTime = 0;
        throw refusedCode;
    }
    // In ms without truncation: a step under 1 ms must still advance.
    const double t0 = static_cast<double>(timeFrom) / 1000.0;
    double t1 = static_cast<double>(timeTo) / 1000.0;
    if (failCode != 0) {
        // The interpreter brakes to rest at the last point before the path fails (StandPathTime).
        // Within a microsecond of it (the step's rounding) the arm stands there: the failure is reported.
        if (t0 >= stopTime - 0.001) {
            commandIndex = elements[static_cast<std::size_t>(currentElement)]->commandIndex;
            usedTime = 0;
            throw failCode;
        }
        t1 = std::min(t1, stopTime);
    }
    double usedDt = 0.0;
    int element = currentElement;
    const int result = CalculatePosition(current, currentElement, t0, t1, static_cast<double>(cycleTime),
                                         velocityLimit, joints, element, usedDt, 10);
    currentElement = element;
    usedTime = std::lround(usedDt * 1000.0);
    if (result == 0) {
        commandIndex = elements[static_cast<std::size_t>(currentElement)]->commandIndex;
        return -1;
    }
    commandIndex = elements.back()->commandIndex;
    if (debug) LogSingleton::instance()->addFormat("PGLinear: path finished, successor %d", elements.back()->successorIndex);
    return elements.back()->successorIndex;
}

int PathGenerator_02Linear::CalculatePosition(const DataTypes::RobotState& current, int startElement, double t0,
                                              double t1, double cycleTime, double velocityLimit, float* joints,
                                              int& element, double& usedDt, int recursionsLeft) const {
    if (elements.size() != endTimes.size() || elements.empty())
        throw std::runtime_error("PGLinear: elem.size() == endTimes.size()");
    const int count = static_cast<int>(elements.size());
    for (;;) {
        element = startElement < 0 ? 0 : startElement;
        DataTypes::RobotState state;
        int result = 1;
        double startTime = element > 0 && element <= count ? endTimes[static_cast<std::size_t>(element - 1)] : 0.0;
        while (element < count &&
               !elements[static_cast<std::size_t>(element)]->IsTimeInRange(static_cast<float>(t1 - startTime))) {
            startTime = endTimes[static_cast<std::size_t>(element)];
            ++element;
        }
        if (element >= count) {
            const Programs::PathElement& lastElement = *elements.back();
            lastElement.GetPosition(lastElement.GetDuration(), state);
            TransformPosition(pathKind, state);
            for (int i = 0; i < 9; ++i) joints[i] = state.jointSetPoint[i];
            usedDt = t1 - t0;
            return 1;
        }
        result = elements[static_cast<std::size_t>(element)]->GetPosition(static_cast<float>(t1 - startTime), state);
        TransformPosition(pathKind, state);
        const double distance = (current.pose.GetTranslation() - state.pose.GetTranslation()).Magnitude();
        usedDt = t1 - t0;
        const double speed = distance * 1000.0 / cycleTime;
        if (usedDt == 0.0 || velocityLimit < 0.0 || speed <= velocityLimit) {
            for (int i = 0; i < 9; ++i) joints[i] = state.jointSetPoint[i];
            return result;
        }
        if (recursionsLeft == 0) {
            LogSingleton::instance()->addFormat("PathGen could not find position, recursion exceeded: VelMax = %f, VelActual = %f",
                                                velocityLimit, speed);
            for (int i = 0; i < 9; ++i) joints[i] = state.jointSetPoint[i];
            return result;
        }
        const double factor = std::min(0.99, velocityLimit / speed);
        t1 = t0 + usedDt * factor;
        --recursionsLeft;
    }
}

void PathGenerator_02Linear::TransformPosition(CommandType kind, DataTypes::RobotState& state) const {
    if (kinematic == nullptr) throw std::runtime_error("PGLinear: no kinematic model");
    if (kind == 1) {
        kinematic->SetPosition(state.pose, state.jointSetPoint);
        kinematic->GetJoints(state.jointSetPoint);
    } else {
        kinematic->SetJoints(state.jointSetPoint, false);
        kinematic->GetPosition(&state);
    }
}
