#include "PkgProgram/PathPlayer.h"

#include <algorithm>
#include <cmath>

#include "PkgProgram/PathGenerator.h"
#include "PkgProgram/PathGenerator_01Joint.h"
#include "PkgProgram/PathGenerator_02Linear.h"
#include "PkgProgram/PathSpeedRamp.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"
#include "kinematics/RobotKinematic.h"

PathPlayer::PathPlayer(const Links& playerLinks) : links(playerLinks) {}

PathPlayer::~PathPlayer() = default;

int PathPlayer::ExternalJoints() const { return Kinematic() ? Kinematic()->nrOfExternalAxes : 3; }

void PathPlayer::TakeJointLimits() {
    // The external axes brake along the path with the arm, each within its own limits.
    speedRamp = std::make_unique<PathSpeedRamp>(links.jointAcc, links.jointJerk, 9);
}

bool PathPlayer::BrakeCycle(bool running, bool onPath, int cycleMs, float override, DataTypes::RobotState* state) {
    int request = brakeRequest.load();
    if (request != BrakeNone) {
        // Cleared once taken, so that the interpreter counts as braking throughout.
        TakeBrakeRequest(request, running, cycleMs, state);
        brakeRequest.compare_exchange_strong(request, BrakeNone);
    }
    if (!braking) return false;
    // Resumed on the path it brakes along: the speed ramps up again from where the braking is.
    // Else nothing else moves the arm until it stands.
    const bool resumed = running && !brakeEndsRun && onPath && !ResumeComesToRest(cycleMs, override, *state);
    if (resumed) {
        braking = false;
        rampSteps.clear();
        rampTarget = -1.0;
        windowPending = true;
        pendingFromUs = brakeAtUs;
        pendingToUs = brakeNextUs;
        return false;
    }
    BrakeStep(running, cycleMs, state);
    return true;
}

void PathPlayer::BrakeStopped(int cycleMs, DataTypes::RobotState* state) {
    if (moving && !braking) {
        TakeBrakeRequest(BrakePause, false, cycleMs, state);
        if (braking) BrakeStep(false, cycleMs, state);
    }
}

void PathPlayer::Hold(bool running, int cycleMs, DataTypes::RobotState* state) {
    int request = brakeRequest.load();
    if (request != BrakeNone) {
        TakeBrakeRequest(request, running, cycleMs, state);
        brakeRequest.compare_exchange_strong(request, BrakeNone);
    }
    // Not a pause of the run: the braking leaves the run state alone and a later step resumes it.
    if (!braking && moving) TakeBrakeRequest(BrakePause, false, cycleMs, state);
    if (braking) BrakeStep(running, cycleMs, state);
}

void PathPlayer::StartPath(float override, int cycleMs, const DataTypes::RobotState& state) {
    // A path starts from rest: the mode's limit as it is now holds from its first cycle.
    playLimit = VelocityLimit();
    // What the planning thread plans the path's share for; nothing of an earlier path is taken.
    std::atomic_store(&planned, std::shared_ptr<const PlannedPath>());
    request.target = std::max(0.0, static_cast<double>(override) / 100.0);
    request.limit = playLimit;
    request.cycleMs = cycleMs;
    for (int i = 0; i < 9; ++i) request.joints[i] = state.jointSetPoint[i];
    request.ramp.reset();
    if (playLimit >= 0.0 && speedRamp) {
        request.ramp = std::make_unique<PathSpeedRamp>(*speedRamp);
        request.ramp->SetJointCount(6 + ExternalJoints());
        request.ramp->Reset();
    }
    limitPending = false;
    scan = PathScan{};
    scanTried = false;
    raisedFor = -1.0;
    profileLimit = -1.0;
    timeFromUs = 0;
    timeToUs = 0;
    freshPath = true;
    restCycles = 0;
    moving = false;
    limitedSpeed = -1.0;
    limitedSpeedBefore = -1.0;
    playedUs = 0;
    windowPending = false;
    rampSteps.clear();
}

int PathPlayer::PlayCycle(int cycleMs, float override, DataTypes::RobotState* state, int& commandIndex) {
    if (windowPending) {
        // Where a braking left the path, or held it.
        windowPending = false;
        timeFromUs = pendingFromUs;
        timeToUs = pendingToUs;
    }
    if (freshPath) {
        // A path stands at its start so that its first change of acceleration comes a
        // slice after the last one of the motion before it: where the arm has stood that
        // long already, the path moves at once and ends a slice sooner.
        const int64_t rest = std::min<int64_t>(Generator()->RestAtStartUs(), std::max<int64_t>(standingUs, 0));
        timeFromUs = rest;
        // The path's first cycle steps on already: the stand before it counts as its rest,
        // so no cycle is spent standing on its start.
        timeToUs = rest + NextPathStepUs(cycleMs, override, *state);
    }
    return PlayPathCycle(cycleMs, override, state, commandIndex);
}

int PathPlayer::PlayPathCycle(int cycleMs, float override, DataTypes::RobotState* state, int& commandIndex) {
    long usedTime = 0;
    // The mode's limit is held by the speed the path is played at (read along the whole path):
    // the generator cuts no cycle short, which would step the joints' acceleration. Only where
    // the path could not be read does it hold the limit itself.
    const double clamp = scan.speed.empty() ? playLimit : -1.0;
    const int result = Generator()->GetJointPosition(static_cast<long>(timeFromUs), static_cast<long>(timeToUs),
                                                     cycleMs, *state, clamp, state->jointSetPoint, commandIndex,
                                                     usedTime);
    // The velocity-limited mode's generator plays less of the path than asked: a braking starts
    // from the speed actually played.
    const int64_t asked = timeToUs - timeFromUs;
    limitedSpeedBefore = limitedSpeed;
    limitedSpeed = playLimit >= 0.0 && result == -1 && asked > 0 && usedTime + 1 < asked
                       ? static_cast<double>(usedTime) / (cycleMs * 1000.0)
                       : -1.0;
    if (limitedSpeed < 0.0) limitedSpeedBefore = -1.0;
    timeFromUs += usedTime;
    playedUs = timeFromUs;
    moving = result == -1;
    timeToUs = timeFromUs + NextPathStepUs(cycleMs, override, *state);
    return result;
}

void PathPlayer::PlayWhileListHeld(bool running, int cycleMs, float override, DataTypes::RobotState* state) {
    // Only in the middle of a path: its start and its end hand over between commands, which takes
    // the list, and a stop or pause is braked before this (its request needs no list).
    if (!running || brakeRequest.load() != BrakeNone || braking || !moving || windowPending || freshPath ||
        !Generator()->IsPathAvailable() || Generator()->IsPathGenWorking())
        return;
    const double endMs = PathEndMs();
    if (!(endMs > 0.0) || !(static_cast<double>(timeToUs) / 1000.0 < endMs)) return;
    float joints[9];
    for (int i = 0; i < 9; ++i) joints[i] = state->jointSetPoint[i];
    int commandIndex = -1;
    try {
        // The command reached is taken over by the next step under the list.
        PlayPathCycle(cycleMs, override, state, commandIndex);
    } catch (...) {
        // The next step under the list meets the same and reports it from where the arm is.
        for (int i = 0; i < 9; ++i) state->jointSetPoint[i] = joints[i];
        if (Kinematic()) Kinematic()->SetJoints(joints, false);
    }
}

void PathPlayer::RequestBrake(BrakeKind kind) {
    int seen = brakeRequest.load();
    while (seen < kind && !brakeRequest.compare_exchange_weak(seen, kind)) {
    }
}

void PathPlayer::CancelBraking() {
    braking = false;
    restCycles = 0;
    brakeEndsRun = false;
    moving = false;
    rampSteps.clear();
    rampTarget = -1.0;
    pathSpeed = 0.0;
    pathAcc = 0.0;
    // The run's window is the stepping's (under the program list): it takes the hold there.
    windowPending = true;
    pendingFromUs = playedUs;
    pendingToUs = playedUs;
}

int64_t PathPlayer::PopRampStep() {
    const RampStep step = rampSteps.front();
    rampSteps.pop_front();
    pathSpeed = step.speed;
    pathAcc = step.acc;
    return step.us;
}

void PathPlayer::TakeBrakeRequest(int kind, bool running, int cycleMs, DataTypes::RobotState* state) {
    if (kind == BrakeCut) {
        CancelBraking();
        return;
    }
    // A pause the run was resumed from before it took effect.
    if (kind == BrakePause && running) return;
    if (braking) {
        if (kind == BrakeStop) brakeEndsRun = true;
        return;
    }
    if (!moving || !(pathSpeed > PathSpeedRamp::Still)) {
        if (kind == BrakeStop) moving = false;
        return;
    }
    // The braking keeps its own place on the path: a load may reset the run's window meanwhile.
    brakeAtUs = playedUs;
    brakeNextUs = brakeAtUs;
    // In the velocity-limited mode the generator plays the path slower than its speed: the braking
    // starts from the speed actually played.
    const bool limited = limitedSpeed >= 0.0 && limitedSpeed < playedSpeed;
    if (rampTarget == -2.0 && !rampSteps.empty() && !limited && timeToUs >= brakeAtUs) {
        // Already braking to a stand before a failing point: its next step is the one planned.
        brakeNextUs = timeToUs;
    } else {
        rampSteps.clear();
        pathSpeed = playedSpeed;
        pathAcc = playedAcc;
        if (limited) {
            pathSpeed = limitedSpeed;
            pathAcc = limitedSpeedBefore >= 0.0 ? (limitedSpeed - limitedSpeedBefore) * 1000.0 / cycleMs : 0.0;
        }
        if (PlanSpeed(0.0, cycleMs, *state, static_cast<double>(brakeAtUs) / 1000.0)) {
            PlayOnToPathEnd(cycleMs, *state);
            brakeNextUs = brakeAtUs + PopRampStep();
        } else {
            rampSteps.clear();
        }
    }
    rampTarget = 0.0;
    brakeEndsRun = kind == BrakeStop;
    braking = true;
    restsForOverride = -1.0f;
    if (links.log)
        LogSingleton::instance()->addFormat("%s: braking along the path in %d cycles", *links.name,
                                            static_cast<int>(rampSteps.size()) + 1);
}

void PathPlayer::PlayOnToPathEnd(int cycleMs, const DataTypes::RobotState& state) {
    // Only at a steady speed: a ramp in progress would have its acceleration cut.
    if (rampSteps.empty() || playLimit >= 0.0 || std::fabs(pathAcc) > PathSpeedRamp::Still ||
        !(pathSpeed > PathSpeedRamp::Still))
        return;
    const double endMs = PathEndMs();
    if (!(endMs > 1.0)) return;
    const int64_t endUs = std::llround(endMs * 1000.0);
    int64_t reach = brakeAtUs;
    for (const RampStep& step : rampSteps) reach += step.us;
    if (reach < endUs) return;
    // Only a path that stands at its end: no joint moves in its last millisecond (1 deg/s).
    float end[9], before[9];
    for (int i = 0; i < 9; ++i) end[i] = before[i] = state.jointSetPoint[i];
    const bool read = Generator()->SampleJoints(endMs, end) && Generator()->SampleJoints(endMs - 1.0, before);
    if (Kinematic()) Kinematic()->SetJoints(state.jointSetPoint, false);
    if (!read) return;
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(end[i] - before[i]) < 1e-3f)) return;
    const int64_t per = std::max<int64_t>(1, std::llround(pathSpeed * cycleMs * 1000.0));
    rampSteps.clear();
    for (int64_t at = brakeAtUs; at < endUs;) {
        const int64_t step = std::min(per, endUs - at);
        at += step;
        rampSteps.push_back({step, at < endUs ? pathSpeed : 0.0, 0.0});
    }
    if (rampSteps.empty()) rampSteps.push_back({0, 0.0, 0.0});
}

double PathPlayer::TcpDistance(const float* from, const float* to) const {
    DataTypes::RobotState a, b;
    Kinematic()->SetJoints(from, false);
    Kinematic()->GetPosition(&a);
    Kinematic()->SetJoints(to, false);
    Kinematic()->GetPosition(&b);
    return (a.pose.GetTranslation() - b.pose.GetTranslation()).Magnitude();
}

void PathPlayer::BrakeStep(bool running, int cycleMs, DataTypes::RobotState* state) {
    float joints[9];
    for (int i = 0; i < 9; ++i) joints[i] = state->jointSetPoint[i];
    if (!Generator()->SampleJoints(static_cast<double>(brakeNextUs) / 1000.0, joints)) {
        CancelBraking();
        return;
    }
    const double limit = playLimit;
    if (limit >= 0.0 && Kinematic() && brakeNextUs > brakeAtUs) {
        // The velocity-limited mode's TCP speed holds while braking too: a step that would go faster
        // (where the path itself speeds up) is shortened to it.
        for (int i = 0; i < 6; ++i) {
            const double speed = TcpDistance(state->jointSetPoint, joints) * 1000.0 / cycleMs;
            if (!(speed > limit)) break;
            const double share = std::min(0.99, limit / speed);
            brakeNextUs = brakeAtUs + static_cast<int64_t>(std::floor(static_cast<double>(brakeNextUs - brakeAtUs) * share));
            if (!Generator()->SampleJoints(static_cast<double>(brakeNextUs) / 1000.0, joints)) {
                CancelBraking();
                return;
            }
        }
        Kinematic()->SetJoints(joints, false);
    }
    for (int i = 0; i < 9; ++i) state->jointSetPoint[i] = joints[i];
    brakeAtUs = brakeNextUs;
    playedUs = brakeAtUs;
    if (rampSteps.empty()) {
        braking = false;
        pathSpeed = 0.0;
        pathAcc = 0.0;
        rampTarget = -1.0;
        // Standing: a limit asked while it braked holds from here on.
        playLimit = VelocityLimit();
        limitPending = false;
        if (brakeEndsRun) {
            moving = false;
        } else {
            // Paused where it stands: a resume goes on from here.
            windowPending = true;
            pendingFromUs = brakeAtUs;
            pendingToUs = brakeAtUs;
            // A resume already asked for stands a moment first, so that the ramp's first change
            // of acceleration does not meet the braking's last one.
            restCycles = running ? RestAfterBrakingCycles : 0;
        }
        brakeEndsRun = false;
        if (links.log) LogSingleton::instance()->addFormat("%s: standing after braking", *links.name);
        return;
    }
    // The speed where the next step starts: a stop taken between the braking's steps (a resume
    // broke it off) brakes from there.
    playedSpeed = pathSpeed;
    playedAcc = pathAcc;
    brakeNextUs = brakeAtUs + PopRampStep();
}

bool PathPlayer::ResumeComesToRest(int cycleMs, float override, const DataTypes::RobotState& state) {
    // Late in a braking the deceleration cannot be taken back before the arm stands anyway: the
    // braking goes on to its stand (rather than a ramp that runs into rest with its deceleration
    // cut), and the resume ramps up from there.
    if (!(pathAcc < -PathSpeedRamp::Still) || rampSteps.empty()) return false;
    // Found once for this braking and override: later in the braking it holds all the more.
    if (restsForOverride == override) return true;
    const double target = std::max(0.0, static_cast<double>(override) / 100.0);
    if (!speedRamp || !(target > pathSpeed)) return false;
    // The ramp's first plan alone (not the lower speeds a whole plan may try after it): the cycle
    // that resumes plans the ramp it plays as well.
    speedRamp->SetJointCount(6 + ExternalJoints());
    bool sampled = false;
    const PathSpeedRamp::Sampler sample = Sampling(sampled);
    const bool rests = speedRamp->SpeedUpRests(sample, static_cast<double>(brakeNextUs) / 1000.0, pathSpeed, pathAcc,
                                               target, cycleMs);
    // Sampling ahead moved the model: it goes on from the set-point.
    if (sampled && Kinematic()) Kinematic()->SetJoints(state.jointSetPoint, false);
    if (rests) restsForOverride = override;
    return rests;
}

PathSpeedRamp::Sampler PathPlayer::Sampling(bool& sampled) const {
    PathGenerator* generator = Generator();
    RobotKinematic* kinematic = Kinematic();
    return [generator, kinematic, &sampled](double t, float* joints, PathSpeedRamp::ToolPoint* tool) {
        sampled = true;
        if (!generator->SampleJoints(t, joints)) return false;
        // Where a line or arc holds the tool to its own limits, the tool is held to them too (read
        // beside such stretches as well: their ends are judged from the points either side).
        double acc = 0.0, jerk = 0.0;
        if (tool == nullptr || kinematic == nullptr) return true;
        if (!generator->ToolLimitsAt(t, acc, jerk)) acc = jerk = 0.0;
        DataTypes::RobotState at;
        kinematic->SetJoints(joints, false);
        kinematic->GetPosition(&at);
        const DataTypes::Vector3 p = at.pose.GetTranslation();
        tool->position[0] = p.x;
        tool->position[1] = p.y;
        tool->position[2] = p.z;
        tool->acc = acc;
        tool->jerk = jerk;
        return true;
    };
}

bool PathPlayer::PlanSpeed(double to, int cycleMs, const DataTypes::RobotState& state, double at, double standAt) {
    if (!speedRamp) return false;
    // The arm's joints and the external axes it has: an arm without any plans no more than its own.
    speedRamp->SetJointCount(6 + ExternalJoints());
    PathGenerator* generator = Generator();
    bool sampled = false;
    const PathSpeedRamp::Sampler sample = Sampling(sampled);
    std::vector<PathSpeedRamp::Step> steps =
        standAt >= 0.0 ? speedRamp->PlanStand(sample, at, pathSpeed, pathAcc, standAt, cycleMs)
                       : speedRamp->Plan(sample, at, pathSpeed, pathAcc, to, cycleMs);
    if (standAt < 0.0 && !(to > PathSpeedRamp::Still) && !steps.empty()) {
        // A braking that would run past a point where the path fails stands before it instead.
        const double stand = generator->StandPathTime();
        if (stand >= 0.0 && at + steps.back().end > stand) {
            std::vector<PathSpeedRamp::Step> before =
                speedRamp->PlanStand(sample, at, pathSpeed, pathAcc, stand, cycleMs, true);
            if (!before.empty()) steps = std::move(before);
        }
    }
    // Sampling ahead moved the model: it goes on from the set-point.
    if (sampled && Kinematic()) Kinematic()->SetJoints(state.jointSetPoint, false);
    if (steps.empty()) return false;
    TakeSteps(at, steps);
    return true;
}

void PathPlayer::TakeSteps(double at, const std::vector<PathSpeedRamp::Step>& steps) {
    rampSteps.clear();
    // Each step rounded from the plan's own path time, so that the rounding never adds up.
    int64_t last = std::llround(at * 1000.0);
    for (const PathSpeedRamp::Step& step : steps) {
        const int64_t end = std::max<int64_t>(last, std::llround((at + step.end) * 1000.0));
        rampSteps.push_back({end - last, step.speed, step.acc});
        last = end;
    }
}

double PathPlayer::PathEndMs(PathGenerator& generator) {
    if (const auto* joint = dynamic_cast<const PathGenerator_01Joint*>(&generator))
        return static_cast<double>(joint->PathEndUs()) / 1000.0;
    if (const auto* linear = dynamic_cast<const PathGenerator_02Linear*>(&generator)) {
        const std::vector<float>& ends = linear->EndTimes();
        return ends.empty() ? -1.0 : static_cast<double>(ends.back());
    }
    return -1.0;
}

bool PathPlayer::ScanPath(PathGenerator& generator, RobotKinematic* kinematic, const float* joints, PathScan& scan) {
    scan = PathScan{};
    const double end = PathEndMs(generator);
    if (!kinematic || !(end >= 0.0)) return false;
    // Fine enough that the fastest stretch is not missed between two samples, and at most a few
    // thousand samples however long the path.
    constexpr double FinestMs = 2.0;
    constexpr double MostSamples = 2000.0;
    const double step = std::max(FinestMs, end / MostSamples);
    const std::size_t count = static_cast<std::size_t>(std::ceil(end / step)) + 1;
    PathScan read;
    read.stepMs = step;
    read.speed.assign(count, 0.0);
    float q0[9], q1[9];
    for (int i = 0; i < 9; ++i) q0[i] = q1[i] = joints[i];
    DataTypes::RobotState at;
    bool sampled = generator.SampleJoints(0.0, q0);
    DataTypes::Vector3 before;
    if (sampled) {
        kinematic->SetJoints(q0, false);
        kinematic->GetPosition(&at);
        before = at.pose.GetTranslation();
    }
    double t0 = 0.0;
    for (std::size_t k = 1; sampled && k < count; ++k) {
        const double t = std::min(end, static_cast<double>(k) * step);
        if (!generator.SampleJoints(t, q1)) {
            sampled = false;
            break;
        }
        kinematic->SetJoints(q1, false);
        kinematic->GetPosition(&at);
        const DataTypes::Vector3 here = at.pose.GetTranslation();
        const double distance = (here - before).Magnitude();
        if (t > t0) read.speed[k - 1] = distance * 1000.0 / (t - t0);
        before = here;
        t0 = t;
    }
    kinematic->SetJoints(joints, false);
    if (!sampled) return false;
    scan = std::move(read);
    return true;
}

bool PathPlayer::ScanReady(const DataTypes::RobotState& state) {
    if (scan.speed.empty() && !scanTried) {
        scanTried = true;
        ScanPath(*Generator(), Kinematic(), state.jointSetPoint, scan);
    }
    return !scan.speed.empty();
}

double PathPlayer::ShareAhead(double atMs, double aheadMs, double limit) const {
    const std::size_t last = scan.speed.size() - 1;
    const std::size_t from = std::min(last, static_cast<std::size_t>(std::floor(std::max(0.0, atMs) / scan.stepMs)));
    const std::size_t to = std::min(last, static_cast<std::size_t>(std::ceil((std::max(0.0, atMs) + aheadMs) / scan.stepMs)));
    double fastest = 0.0;
    for (std::size_t k = from; k <= to; ++k) fastest = std::max(fastest, scan.speed[k]);
    return fastest > 0.0 ? LimitShare * limit / fastest : 1e9;
}

double PathPlayer::LimitedTarget(double target, double speed, const DataTypes::RobotState& state, double atMs,
                                 double limit, double reach) {
    if (!(limit >= 0.0) || !Kinematic() || !(target > PathSpeedRamp::Still)) return target;
    // The fastest TCP speed of the stretch a ramp from the share played (`speed`) and one to the
    // share found covers (read once per path): played at a share of it that keeps the limit, the path's
    // own profile keeps every joint within its limits and the tool within the mode's.
    if (!ScanReady(state)) return target;
    const double window = reach * RampSeconds * 1000.0;
    const double first = std::min(target, ShareAhead(atMs, window * std::max(speed, 0.01), limit));
    return std::min(first, ShareAhead(atMs, window * first, limit));
}

bool PathPlayer::StartAtOwnSpeed(double target, int cycleMs, const DataTypes::RobotState& state) {
    // The path speeds up from rest at its own pace, as the automatic mode plays it, until a ramp down
    // to the share of the stretch ahead must begin so that the tool never passes the limit: the last
    // cycle that leaves such a ramp is found by halving (a few plans, once per path). The ramp aims
    // at the share of the shortest stretch ahead that keeps the tool within the limit, so that the
    // share follows the path's own speeding up rather than falling at once to that of its fastest point.
    const double limit = VelocityLimit();
    const double start = static_cast<double>(timeFromUs) / 1000.0;
    const double perCycle = cycleMs * target;  // path ms
    // The first cycle whose end the tool would reach faster than the limit.
    long latest = 0;
    while (latest < 100000 && ScanSpeedAt(start + (latest + 1) * perCycle) * target <= limit) ++latest;
    for (const double reach : {0.25, 0.5, 1.0, 2.0}) {
        // Whether the ramp begun after `k` cycles keeps the tool within the limit to its end.
        auto keeps = [&](long k) {
            const double at = start + k * perCycle;
            pathSpeed = target;
            pathAcc = 0.0;
            const double aim = LimitedTarget(target, target, state, at, limit, reach);
            return PlanSpeed(aim, cycleMs, state, at) && RampKeepsLimit(at, limit);
        };
        long low = 0, high = latest + 1;  // low keeps, high does not (or is past the end)
        if (!keeps(0)) continue;
        while (high - low > 1) {
            const long mid = (low + high) / 2;
            if (keeps(mid)) {
                low = mid;
            } else {
                high = mid;
            }
        }
        if (!keeps(low)) continue;
        const double reached = rampSteps.back().speed;
        const int64_t step = std::llround(perCycle * 1000.0);
        for (long k = 0; k < low; ++k) rampSteps.push_front({step, target, 0.0});
        rampTarget = reached;
        rampAsked = target;
        heldSpeed = reached < target - PathSpeedRamp::Still ? reached : -1.0;
        raisedFor = reached;
        pathSpeed = target;
        pathAcc = 0.0;
        return true;
    }
    rampSteps.clear();
    return false;
}

void PathPlayer::PlanBesideCycle(PathGenerator& generator) {
    if (!(request.limit >= 0.0)) return;
    auto plan = std::make_shared<PlannedPath>();
    plan->target = request.target;
    plan->limit = request.limit;
    plan->cycleMs = request.cycleMs;
    RobotKinematic* kinematic = generator.kinematic;
    if (ScanPath(generator, kinematic, request.joints, plan->scan) && request.ramp && plan->cycleMs > 0) {
        // The path starts where the stand at its start is over, or sooner by the whole cycles the arm
        // stood before it (see PlayCycle): one plan for each such start, the longest stand first.
        constexpr int MostStarts = 4;
        const int64_t rest = std::max<long>(0, generator.RestAtStartUs());
        const int64_t cycleUs = static_cast<int64_t>(plan->cycleMs) * 1000;
        std::vector<int64_t> starts{rest};
        for (int64_t at = 0; at < rest && static_cast<int>(starts.size()) < MostStarts; at += cycleUs)
            starts.push_back(at);
        for (const int64_t at : starts) {
            PlannedPath::Share share;
            share.startUs = at;
            if (PlanShareProfile(plan->scan, *request.ramp, generator, kinematic, request.joints, plan->target,
                                 plan->limit, static_cast<double>(at) / 1000.0, PathEndMs(generator), plan->cycleMs,
                                 share.steps, share.first))
                plan->shares.push_back(std::move(share));
        }
    }
    std::atomic_store(&planned, std::shared_ptr<const PlannedPath>(std::move(plan)));
}

bool PathPlayer::TakeShareProfile(double target, int cycleMs, double limit) {
    const std::shared_ptr<const PlannedPath> plan = std::atomic_load(&planned);
    if (!plan) return false;
    // The scan is the path's own, whatever the limit: the robot thread need not read it again.
    if (scan.speed.empty() && !plan->scan.speed.empty()) {
        scan = plan->scan;
        scanTried = true;
    }
    // Planned for another limit, share or start: the path plays as where no plan is found.
    if (plan->cycleMs != cycleMs || !(std::fabs(plan->limit - limit) <= PathSpeedRamp::Still) ||
        !(std::fabs(plan->target - target) <= PathSpeedRamp::Still))
        return false;
    const auto share = std::find_if(plan->shares.begin(), plan->shares.end(),
                                    [this](const PlannedPath::Share& s) { return s.startUs == timeFromUs; });
    if (share == plan->shares.end()) return false;
    TakeSteps(static_cast<double>(timeFromUs) / 1000.0, share->steps);
    const double reached = share->steps.back().speed;
    rampTarget = reached;
    rampAsked = target;
    heldSpeed = reached < target - PathSpeedRamp::Still ? reached : -1.0;
    heldFor = target;
    heldLimit = limit;
    raisedFor = target;
    profileLimit = limit;
    pathSpeed = share->first;
    pathAcc = 0.0;
    return true;
}

bool PathPlayer::PlanShareProfile(const PathScan& scan, PathSpeedRamp& ramp, PathGenerator& generator,
                                  RobotKinematic* kinematic, const float* joints, double target, double limit,
                                  double startMs, double endMs, int cycleMs, std::vector<PathSpeedRamp::Step>& planned,
                                  double& firstShare) {
    planned.clear();
    if (!(limit > 0.0) || !(target > PathSpeedRamp::Still) || !(endMs > 0.0) || scan.speed.empty()) return false;
    const double dt = scan.stepMs;
    const std::size_t n = scan.speed.size();
    // The share each point lets the path play.
    std::vector<double> cap(n);
    bool slower = false;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = ScanSpeedAt(scan, static_cast<double>(k) * dt);
        cap[k] = v > 0.0 ? std::min(target, LimitShare * limit / v) : target;
        slower = slower || cap[k] < target - PathSpeedRamp::Still;
    }
    // Nowhere faster than the limit: the path plays at its own speed.
    if (!slower) return false;
    const double h = cycleMs / 1000.0;
    const PathSpeedRamp::Sampler sample = [&generator](double t, float* at, PathSpeedRamp::ToolPoint*) {
        return generator.SampleJoints(t, at);
    };
    // From the quickest change of the share to the gentlest: the first the joints keep is played.
    // `accel`: the share's change per s at most; `smoothMs`: the path time it is averaged over, which
    // takes the change in and out gradually.
    struct Try {
        double accel, smoothMs;
    };
    for (const Try t : {Try{8.0, 30.0}, Try{5.0, 40.0}, Try{3.0, 60.0}, Try{2.0, 100.0}, Try{1.0, 160.0}, Try{0.5, 250.0}}) {
        const long m = std::max(1L, static_cast<long>(std::ceil(t.smoothMs / dt)));
        // Each point at most what every point within the averaging lets: the average keeps each.
        std::vector<double> share(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t from = k >= static_cast<std::size_t>(m) ? k - static_cast<std::size_t>(m) : 0;
            const std::size_t to = std::min(n - 1, k + static_cast<std::size_t>(m));
            double least = target;
            for (std::size_t j = from; j <= to; ++j) least = std::min(least, cap[j]);
            share[k] = least;
        }
        // The share changes by at most `accel` per s: d(share)/d(path ms) = accel / (1000 share).
        for (std::size_t k = 1; k < n; ++k)
            share[k] = std::min(share[k], share[k - 1] + t.accel * dt / (1000.0 * share[k - 1]));
        for (std::size_t k = n - 1; k-- > 0;)
            share[k] = std::min(share[k], share[k + 1] + t.accel * dt / (1000.0 * share[k + 1]));
        std::vector<double> smooth(n);
        for (std::size_t k = 0; k < n; ++k) {
            double sum = 0.0;
            for (long j = -m; j <= m; ++j) {
                const long i = std::clamp(static_cast<long>(k) + j, 0L, static_cast<long>(n) - 1);
                sum += share[static_cast<std::size_t>(i)];
            }
            smooth[k] = sum / static_cast<double>(2 * m + 1);
        }
        auto shareAt = [&](double pathMs) {
            const double x = std::clamp(pathMs / dt, 0.0, static_cast<double>(n - 1));
            const std::size_t k = std::min(n - 2, static_cast<std::size_t>(std::floor(x)));
            const double u = x - static_cast<double>(k);
            return n < 2 ? smooth[0] : smooth[k] + u * (smooth[k + 1] - smooth[k]);
        };
        // The cycles along the path, each stepping on by the share at its middle.
        std::vector<PathSpeedRamp::Step> steps;
        double p = startMs, speed = shareAt(p);
        const double first = speed;
        bool kept = true;
        while (p < endMs && steps.size() < static_cast<std::size_t>(PathSpeedRamp::MaxCycles)) {
            const double mid = shareAt(p + 0.5 * cycleMs * speed);
            const double next = std::min(endMs, p + cycleMs * mid);
            const double reached = shareAt(next);
            steps.push_back({next - startMs, reached, (reached - speed) / h});
            // The tool's speed over the cycle, read from the scan at the path's own speed.
            if (mid * ScanSpeedAt(scan, p) > limit || mid * ScanSpeedAt(scan, next) > limit) kept = false;
            p = next;
            speed = reached;
        }
        if (!kept || !(p >= endMs)) continue;
        const bool keeps = ramp.Keeps(sample, startMs, first, 0.0, steps, cycleMs);
        if (kinematic) kinematic->SetJoints(joints, false);
        if (!keeps) continue;
        planned = std::move(steps);
        firstShare = first;
        return true;
    }
    return false;
}

double PathPlayer::ScanSpeedAt(const PathScan& scan, double pathMs) {
    const std::size_t last = scan.speed.size() - 1;
    const std::size_t k = std::min(last, static_cast<std::size_t>(std::floor(std::max(0.0, pathMs) / scan.stepMs)));
    return std::max(scan.speed[k], scan.speed[std::min(last, k + 1)]);
}

bool PathPlayer::RampKeepsLimit(double atMs, double limit) const {
    int64_t us = std::llround(atMs * 1000.0);
    for (const RampStep& step : rampSteps) {
        us += step.us;
        if (step.speed * ScanSpeedAt(static_cast<double>(us) / 1000.0) > limit) return false;
    }
    // And at the speed reached over the stretch the next change takes to see and to ramp through.
    const double reached = rampSteps.empty() ? pathSpeed : rampSteps.back().speed;
    const double from = static_cast<double>(us) / 1000.0;
    const double to = from + 2.0 * RampSeconds * 1000.0 * reached;
    for (double t = from; t <= to; t += scan.stepMs)
        if (reached * ScanSpeedAt(t) > limit) return false;
    return true;
}

bool PathPlayer::PlanLimitedShare(double target, int cycleMs, const DataTypes::RobotState& state, double atMs,
                                  double limit, double& aim) {
    // The share the stretch a short ramp covers lets the path play, where the ramp to it keeps the tool
    // within the limit (the stretch past it is seen in time for the next); else that of a longer stretch.
    // Each shorter reach lets the share follow the path's own speed more closely: a path speeding up
    // or slowing down is not played throughout at the share its fastest point asks.
    const double speed = pathSpeed, acc = pathAcc;
    for (const double reach : {0.25, 0.5, 1.0}) {
        aim = std::min(target, LimitedTarget(target, speed, state, atMs, limit, reach));
        pathSpeed = speed;
        pathAcc = acc;
        if (PlanSpeed(aim, cycleMs, state, atMs) && RampKeepsLimit(atMs, limit)) return true;
    }
    aim = std::min(target, LimitedTarget(target, speed, state, atMs, limit));
    pathSpeed = speed;
    pathAcc = acc;
    rampSteps.clear();
    return PlanSpeed(aim, cycleMs, state, atMs);
}

bool PathPlayer::ShareChanges(double target, const DataTypes::RobotState& state) {
    // A faster stretch of the path comes within the time a ramp takes: the share falls to what the
    // stretch lets it play before it gets there. Past it, the share rises again by steps of a fifth
    // at the least, so that a ramp is planned now and then, not in every cycle.
    constexpr double RaiseStep = 1.2;
    const double limit = VelocityLimit();
    if (!(limit >= 0.0) || !(std::fabs(playLimit - limit) <= PathSpeedRamp::Still) || !ScanReady(state)) return false;
    const double at = static_cast<double>(timeFromUs) / 1000.0;
    if (ShareAhead(at, RampSeconds * 1000.0 * pathSpeed, limit) < pathSpeed - PathSpeedRamp::Still) return true;
    if (!(pathSpeed < target - PathSpeedRamp::Still)) return false;
    const double allowed = LimitedTarget(target, pathSpeed, state, at, limit);
    // A ramp that reached less than it aimed at (the path's own motion ahead left no room) is not
    // aimed at again until the path lets enough more.
    const double tried = std::max(pathSpeed, raisedFor);
    return (allowed >= target - PathSpeedRamp::Still && tried < target - PathSpeedRamp::Still) ||
           allowed > RaiseStep * tried;
}

int64_t PathPlayer::NextPathStepUs(int cycleMs, float override, const DataTypes::RobotState& state) {
    const double target = std::max(0.0, static_cast<double>(override) / 100.0);
    // Where the window starts: the end of the step taken before.
    playedSpeed = pathSpeed;
    playedAcc = pathAcc;
    if (!freshPath && restCycles > 0) {
        --restCycles;
        rampSteps.clear();
        rampTarget = -1.0;
        pathSpeed = 0.0;
        pathAcc = 0.0;
        return 0;
    }
    if (freshPath) {
        // A path starts from rest: its own profile takes it up to speed.
        freshPath = false;
        rampSteps.clear();
        rampTarget = -1.0;
        heldSpeed = -1.0;
        pathSpeed = target;
        pathAcc = 0.0;
        if (speedRamp) speedRamp->Reset();
        // In the velocity-limited mode the share of its speed the path plays at is planned along the
        // whole path beside the cycle, with the path (see PlanBesideCycle). Where no such plan keeps the joints' limits, the path
        // plays at the share that keeps the tool within the limit over the stretch ahead, as the
        // automatic mode plays it at an override: its own profile keeps every joint within its
        // limits, blends included. The share changes by ramps where the path ahead asks it (see
        // ShareChanges).
        const double limit = VelocityLimit();
        if (limit >= 0.0 && !TakeShareProfile(target, cycleMs, limit)) {
            const double share =
                LimitedTarget(target, target, state, static_cast<double>(timeFromUs) / 1000.0, limit);
            if (share < target - PathSpeedRamp::Still) {
                heldSpeed = share;
                heldFor = target;
                heldLimit = limit;
                raisedFor = share;
                if (!StartAtOwnSpeed(target, cycleMs, state)) pathSpeed = share;
            }
        }
    } else if (rampTarget != -2.0) {
        // Each cycle only checks whether the braking to a stand before a failing point must start:
        // the limits along the stretch before it are read once.
        const double stand = Generator()->StandPathTime();
        if (stand >= 0.0 && pathSpeed > PathSpeedRamp::Still &&
            PlanSpeed(0.0, cycleMs, state, static_cast<double>(timeFromUs) / 1000.0, stand)) {
            rampTarget = -2.0;
        } else {
            // The mode's limit changed while the arm moves. A higher one, or none, or one the speed
            // played already keeps, holds at once; a lower one is reached by a ramp first, as the
            // generator's clamp would take the speed down in one cycle.
            const double asked = VelocityLimit();
            bool rampToLimit = false;
            // A share planned along the path for another limit: the speed ramps from where it is.
            if (profileLimit >= 0.0 && !(std::fabs(asked - profileLimit) <= PathSpeedRamp::Still)) {
                profileLimit = -1.0;
                if (!rampSteps.empty()) {
                    rampSteps.clear();
                    rampTarget = -1.0;
                    rampToLimit = true;
                }
            }
            if (!(std::fabs(asked - playLimit) <= PathSpeedRamp::Still) && 
                !(limitPending && !rampSteps.empty() && std::fabs(heldLimit - asked) <= PathSpeedRamp::Still)) {
                const double at = static_cast<double>(timeFromUs) / 1000.0;
                const double played = limitedSpeed >= 0.0 && limitedSpeed < pathSpeed ? limitedSpeed : pathSpeed;
                if (!(asked >= 0.0) || (playLimit >= 0.0 && asked > playLimit) || !(played > PathSpeedRamp::Still) ||
                    LimitedTarget(played, played, state, at, asked) >= played - PathSpeedRamp::Still) {
                    playLimit = asked;
                    limitPending = false;
                    // A limit lifted while the generator held the path under it: the speed ramps up from
                    // the one played, as a lowered limit ramps down, instead of stepping to the path's own.
                    if (limitedSpeed >= 0.0 && limitedSpeed < pathSpeed - PathSpeedRamp::Still) {
                        rampSteps.clear();
                        rampTarget = -1.0;
                        rampToLimit = true;
                    }
                } else {
                    // Left where it is: the ramp to the limit goes on from its speed and acceleration.
                    rampSteps.clear();
                    rampTarget = -1.0;
                    limitPending = true;
                    rampToLimit = true;
                }
            }
            if (heldSpeed >= 0.0 && (std::fabs(heldFor - target) > PathSpeedRamp::Still ||
                                     !(std::fabs(heldLimit - VelocityLimit()) <= PathSpeedRamp::Still)))
                heldSpeed = -1.0;
            if (rampSteps.empty() && !rampToLimit && !limitPending && ShareChanges(target, state)) {
                heldSpeed = -1.0;
                rampToLimit = true;
            }
            const double goal = heldSpeed >= 0.0 ? heldSpeed : target;
            // A ramp to another speed is left where it is: the new one goes on from its speed and
            // acceleration.
            if (!rampSteps.empty() && std::fabs(rampAsked - target) > PathSpeedRamp::Still) rampSteps.clear();
            // A ramp played to its end goes on at its target, as it was planned to.
            if (rampSteps.empty() && rampTarget >= 0.0 && std::fabs(rampAsked - target) <= PathSpeedRamp::Still) {
                pathSpeed = rampTarget;
                pathAcc = 0.0;
            }
            if (rampSteps.empty() && (rampToLimit || std::fabs(pathSpeed - goal) > PathSpeedRamp::Still ||
                                      std::fabs(pathAcc) > PathSpeedRamp::Still)) {
                const double at = static_cast<double>(timeFromUs) / 1000.0;
                // In the velocity-limited mode the ramp leads to the speed the limit lets the path
                // play, and starts from the speed the generator played: a clamp steps the acceleration.
                if (limitedSpeed >= 0.0 && limitedSpeed < pathSpeed) {
                    pathSpeed = limitedSpeed;
                    pathAcc = limitedSpeedBefore >= 0.0 ? (limitedSpeed - limitedSpeedBefore) * 1000.0 / cycleMs : 0.0;
                }
                const double limit = VelocityLimit();
                double aim = std::min(target, LimitedTarget(target, pathSpeed, state, at, limit));
                const bool planned = limit >= 0.0 && Kinematic() && ScanReady(state)
                                         ? PlanLimitedShare(target, cycleMs, state, at, limit, aim)
                                         : PlanSpeed(aim, cycleMs, state, at);
                heldSpeed = aim < target - PathSpeedRamp::Still ? aim : -1.0;
                heldFor = target;
                heldLimit = limit;
                raisedFor = aim;
                if (planned) {
                    // A speed-up may lead to less where the path's own motion ahead leaves no room for
                    // more: that speed holds for the rest of the path.
                    const double reached = rampSteps.back().speed;
                    rampTarget = aim;
                    if (reached < aim - PathSpeedRamp::Still) {
                        heldSpeed = reached;
                        heldFor = target;
                        heldLimit = VelocityLimit();
                        rampTarget = reached;
                    }
                    rampAsked = target;
                } else {
                    pathSpeed = aim;
                    pathAcc = 0.0;
                }
            }
        }
    }
    if (!rampSteps.empty()) {
        const int64_t step = PopRampStep();
        // The ramp has brought the speed under the mode's new limit: the generator holds that one now.
        if (rampSteps.empty() && limitPending) {
            playLimit = VelocityLimit();
            limitPending = false;
        }
        return step;
    }
    if (limitPending) {
        playLimit = VelocityLimit();
        limitPending = false;
    }
    if (rampTarget == -2.0) {
        pathSpeed = 0.0;
        pathAcc = 0.0;
        // The braking's steps were rounded to whole microseconds: what they left short of the point
        // where the arm comes to rest is taken now, so the failure is reported there.
        const double stand = Generator()->StandPathTime();
        return stand >= 0.0 ? std::max<int64_t>(0, std::llround(stand * 1000.0) - timeFromUs) : 0;
    }
    rampTarget = -1.0;
    pathAcc = 0.0;
    if (heldSpeed >= 0.0) {
        pathSpeed = heldSpeed;
        return std::llround(static_cast<double>(cycleMs) * heldSpeed * 1000.0);
    }
    pathSpeed = target;
    return static_cast<int64_t>(static_cast<double>(cycleMs) * override * 1000.0 / 100.0);
}
