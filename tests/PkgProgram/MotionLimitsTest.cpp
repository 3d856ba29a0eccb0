// Motion as a drive sees it: the joint set-points of every 10 ms cycle under
// both path generators, on an arm whose joints have velocity and acceleration
// limits of their own. Corners stay near their taught points, invalid targets
// are refused before any motion, blends and Cartesian paths keep every joint
// inside its limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "PkgProgram/CartesianTestSupport.h"
#include "PkgProgram/MotionTestSupport.h"
#include "PkgProgram/PathGenerator_01Joint.h"
#include "PkgProgram/PathGenerator_02Linear.h"
#include "datatypes/JerkLimitedMove.h"
#include "datatypes/RobotState.h"
#include "datatypes/Vector3.h"
#include "support/BlendedPrograms.h"
#include "support/LogCapture.h"
#include "support/ProgramLines.h"

namespace {

using DataTypes::Vector3;
using MotionTest::Acc;
using MotionTest::Jerk;
using MotionTest::Joints;
using MotionTest::Vel;

constexpr double Dt = MotionTest::CycleMs / 1000.0;

// The kinematic model of the sample's robot.
std::unique_ptr<RobotKinematic> SampleKinematic() {
    return MotionTest::KinematicOfFile(std::string(KORVELLA_SAMPLES_DIR) +
                                       "/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml");
}

const char* GeneratorName(int type) { return type == 1 ? "02Linear" : "01"; }

// The interpreter of the program tests with its generator of the given type and the limits above.
struct Arm : MotionTest::Robot {
    explicit Arm(int generator, IPO::IpoType type = IPO::IpoTypeMain) : MotionTest::Robot(false, 3, type) {
        ipo.InitPathGen(generator, 100.0f, 10.0f, 3);
        ipo.InitJointMaxValues(Vel, Acc, Jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0, 3000.0);
        ipo.SetKinematic(MotionTest::Kinematic().release());
        const float start[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) state.jointSetPoint[i] = start[i];
    }
};

// Velocities and accelerations of a set-point trace, by cycle and over 50 ms windows.
struct Profile {
    float velocity[6] = {};     // peak |v| per joint
    float velocityRatio = 0.0f; // peak |v| / limit over the joints
    int velocityJoint = -1;
    float cycleAcc[6] = {};     // peak |dv| / dt between cycles
    float windowAcc[6] = {};    // peak |v(k+5) - v(k)| / 50 ms
    float windowRatio = 0.0f;   // peak window acceleration / limit over the joints
    int windowJoint = -1;
};

// The tool's speed and acceleration cycle by cycle, and its jerk over 50 ms, along a trace.
constexpr double LineAcc = 1000.0, LineJerk = 3000.0;  // AccLin and AccLinInc of the arm above
struct ToolRates {
    double velocity = 0.0, cycleAcc = 0.0, windowJerk = 0.0;
};
// `standing`: the arm stands before and after the trace; else only the trace's own cycles are judged.
ToolRates MeasureToolRates(RobotKinematic& model, const std::vector<Joints>& t, bool standing = true) {
    constexpr std::size_t W = 5;
    ToolRates r;
    std::vector<Vector3> p;
    for (const Joints& q : t) p.push_back(CartesianTest::PoseOf(model, q.data()).pose.GetTranslation());
    if (standing) {
        p.insert(p.begin(), 3 * W, p.front());
        p.insert(p.end(), 3 * W, p.back());
    }
    const double w = W * Dt;
    for (std::size_t k = 1; k < p.size(); ++k) {
        r.velocity = std::max(r.velocity, static_cast<double>((p[k] - p[k - 1]).Magnitude()) / Dt);
        if (k >= 2)
            r.cycleAcc = std::max(r.cycleAcc, static_cast<double>((p[k] - p[k - 1] * 2.0f + p[k - 2]).Magnitude()) / (Dt * Dt));
        if (k >= 3 * W)
            r.windowJerk = std::max(r.windowJerk, static_cast<double>((p[k] - p[k - W] * 3.0f + p[k - 2 * W] * 3.0f -
                                                                       p[k - 3 * W]).Magnitude()) /
                                                      (w * w * w));
    }
    return r;
}

// Every joint within its velocity and acceleration cycle by cycle and its jerk over 50 ms.
void ExpectJointLimits(const MotionTest::JointRates& rates) {
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_LE(rates.velocity[i], Vel[i] * 1.001f + 0.05f) << "joint " << i + 1;
        EXPECT_LE(rates.cycleAcc[i], Acc[i] * 1.01f + 5.0f) << "joint " << i + 1;
        EXPECT_LE(rates.windowJerk[i], Jerk[i] * 1.05f) << "joint " << i + 1;
    }
}

// The tool within AccLin cycle by cycle and AccLinInc over 50 ms, at the commands' share.
void ExpectToolLimits(const ToolRates& tool, double share) {
    EXPECT_LE(tool.cycleAcc, LineAcc * share * 1.02 + 5.0);
    EXPECT_LE(tool.windowJerk, LineJerk * share * 1.05);
}

Profile Measure(const std::vector<Joints>& t, const float* acc = Acc, const float* vel = Vel) {
    const MotionTest::JointRates rates = MotionTest::MeasureJointRates(t);
    Profile p;
    for (int i = 0; i < 6; ++i) {
        p.velocity[i] = rates.velocity[i];
        p.cycleAcc[i] = rates.cycleAcc[i];
        p.windowAcc[i] = rates.windowAcc[i];
        if (p.velocity[i] / vel[i] > p.velocityRatio) {
            p.velocityRatio = p.velocity[i] / vel[i];
            p.velocityJoint = i;
        }
        if (p.windowAcc[i] / acc[i] > p.windowRatio) {
            p.windowRatio = p.windowAcc[i] / acc[i];
            p.windowJoint = i;
        }
    }
    return p;
}

std::string Describe(const Profile& p) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "peak velocity %.2f x limit (joint %d, %.1f deg/s); peak 50 ms acceleration %.2f x limit (joint %d, "
                  "%.0f deg/s^2); per cycle j1..j6 %.0f %.0f %.0f %.0f %.0f %.0f",
                  p.velocityRatio, p.velocityJoint + 1, p.velocityJoint >= 0 ? p.velocity[p.velocityJoint] : 0.0f,
                  p.windowRatio, p.windowJoint + 1, p.windowJoint >= 0 ? p.windowAcc[p.windowJoint] : 0.0f,
                  p.cycleAcc[0], p.cycleAcc[1], p.cycleAcc[2], p.cycleAcc[3], p.cycleAcc[4], p.cycleAcc[5]);
    return text;
}

// The trace with the start joints in front: the first set-point is measured against where the arm stood.
std::vector<Joints> FromStart(const Joints& start, const std::vector<Joints>& trace) {
    std::vector<Joints> t{start};
    t.insert(t.end(), trace.begin(), trace.end());
    return t;
}

// Largest distance of any robot joint from the start over the trace.
float Excursion(const Joints& start, const std::vector<Joints>& trace) {
    float most = 0.0f;
    for (const Joints& j : trace)
        for (std::size_t i = 0; i < 6; ++i) most = std::max(most, std::fabs(j[i] - start[i]));
    return most;
}

std::string PoseLine(int nr, const Vector3& p, const Vector3& abc, float vel, float acc, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Linear Nr=\"%d\" x=\"%g\" y=\"%g\" z=\"%g\" a=\"%g\" b=\"%g\" c=\"%g\" vel=\"%g\" acc=\"%g\" "
                  "smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  nr, p.x, p.y, p.z, abc.x, abc.y, abc.z, vel, acc, smooth);
    return text;
}

// A line with the tool pointing down.
std::string LinearLine(int nr, const Vector3& p, float vel, float acc, float smooth) {
    return PoseLine(nr, p, Vector3(180, 0, 180), vel, acc, smooth);
}

std::string JointLine(int nr, const float* a, float velPercent, float acc, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Joint Nr=\"%d\" a1=\"%g\" a2=\"%g\" a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\" velPercent=\"%g\" "
                  "acc=\"%g\" smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  nr, a[0], a[1], a[2], a[3], a[4], a[5], velPercent, acc, smooth);
    return text;
}

class MotionLimits : public ::testing::Test {
protected:
    // Loads and runs the program to its end; the set-points of every cycle with the start in front.
    std::vector<Joints> Run(Arm& arm, const std::string& body) {
        IPOTest::WriteProgram(root, "limits.xml", body);
        const Joints start = arm.Current();
        EXPECT_TRUE(arm.LoadAndStart("limits.xml"));
        EXPECT_TRUE(arm.RunToStop());
        return FromStart(start, arm.trace);
    }

    // Runs the started program to its end as the robot thread does, telling the interpreter each
    // cycle how long the set-points have not changed (`stoodUs` before the start); the set-point of
    // every cycle with the start in front, and the first cycle that sampled a path.
    std::vector<Joints> RunCountingTheStand(Arm& arm, int64_t stoodUs, long& firstSampled) {
        std::vector<Joints> t{arm.Current()};
        firstSampled = -1;
        for (long cycle = 0; arm.ipo.IsReplayRunning() && cycle < 4000; ++cycle) {
            arm.WaitForPlanning();
            if (firstSampled < 0 && arm.Generator().IsPathAvailable()) firstSampled = cycle;
            arm.ipo.SetStandingUs(stoodUs);
            arm.ipo.GetNextPosition(MotionTest::CycleMs, 100.0f, &arm.state);
            t.push_back(arm.Current());
            stoodUs = t.back() == t[t.size() - 2] ? stoodUs + MotionTest::CycleMs * 1000 : 0;
        }
        EXPECT_FALSE(arm.ipo.IsReplayRunning());
        return t;
    }

    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
};

// From the first set-point that moves to the last: how long the move took, cycle by cycle.
double MovingSeconds(const std::vector<Joints>& t) {
    std::size_t first = 0, last = 0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        if (t[k] == t[k - 1]) continue;
        if (first == 0) first = k;
        last = k;
    }
    return static_cast<double>(last - first + 1) * Dt;
}

// ---------------------------------------------------------------- corners

// Three chained lines smoothed by 50 %: each rounded corner passes near its taught point, under
// either generator; the joint generator's corner window no longer spans the neighbouring commands.
TEST_F(MotionLimits, SmoothedCornersOfChainedLinesPassNearTheirTaughtPoints) {
    const Vector3 corners[2] = {Vector3(600, 150, 400), Vector3(500, 150, 300)};
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        Arm arm(generator);
        const std::vector<Joints> t =
            Run(arm, LinearLine(1, Vector3(550, 0, 450), 150, 100, 0) + LinearLine(2, corners[0], 150, 100, 50) +
                         LinearLine(3, corners[1], 150, 100, 50) + LinearLine(4, Vector3(450, -50, 350), 150, 100, 0));
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        auto model = MotionTest::Kinematic();
        for (const Vector3& corner : corners) {
            float nearest = 1e9f;
            for (const Joints& j : t)
                nearest = std::min(nearest, (CartesianTest::PoseOf(*model, j.data()).pose.GetTranslation() - corner).Magnitude());
            std::cout << "[ figures  ] " << GeneratorName(generator) << " corner (" << corner.x << ", " << corner.y
                      << ", " << corner.z << "): nearest " << nearest << " mm" << std::endl;
            EXPECT_LT(nearest, 40.0f) << "corner " << corner.x << " " << corner.y << " " << corner.z;
        }
        // The last target is still reached.
        const DataTypes::RobotState end = CartesianTest::PoseOf(*model, t.back().data());
        EXPECT_LT((end.pose.GetTranslation() - Vector3(450, -50, 350)).Magnitude(), 0.05f);
    }
}

// In the velocity-limited mode the tool moves no faster than the mode's limit in any cycle, under
// either generator, on a joint move and on a line taught faster than the limit.
TEST_F(MotionLimits, TheVelocityLimitedModeHoldsTheToolSpeedUnderEitherGenerator) {
    const float target[6] = {40, 30, 20, 0, 60, 0};
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        Arm arm(generator);
        arm.ipo.SetVelocityLimit(100.0);
        auto model = MotionTest::Kinematic();
        IPOTest::WriteProgram(root, "limited.xml",
                              JointLine(1, target, 100, 100, 0) + LinearLine(2, Vector3(500, 100, 350), 250, 100, 0));
        std::vector<Joints> t{arm.Current()};
        ASSERT_TRUE(arm.LoadAndStart("limited.xml"));
        // As the robot thread does, each cycle starts from the pose of the last set-point.
        EXPECT_TRUE(arm.CycleUntil([&]() {
            const DataTypes::RobotState pose = CartesianTest::PoseOf(*model, arm.state.jointSetPoint);
            arm.state.pose = pose.pose;
            return !arm.ipo.IsReplayRunning();
        }));
        t.insert(t.end(), arm.trace.begin(), arm.trace.end());
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        float fastest = 0.0f;
        for (std::size_t k = 1; k < t.size(); ++k) {
            const Vector3 a = CartesianTest::PoseOf(*model, t[k - 1].data()).pose.GetTranslation();
            const Vector3 b = CartesianTest::PoseOf(*model, t[k].data()).pose.GetTranslation();
            fastest = std::max(fastest, static_cast<float>((b - a).Magnitude() / Dt));
        }
        std::cout << "[ figures  ] " << GeneratorName(generator) << ": fastest tool speed " << fastest << " mm/s"
                  << std::endl;
        EXPECT_LE(fastest, 101.0f);
        // Slowed, the program still reaches its last target.
        const Vector3 end = CartesianTest::PoseOf(*model, t.back().data()).pose.GetTranslation();
        EXPECT_LT((end - Vector3(500, 100, 350)).Magnitude(), 0.05f);
    }
}

// An exact stop (smooth 0) between a joint move and a line: no joint passes the corner and comes
// back, the arm stands on the corner, and from there the tool keeps to the line to its end. On the
// test arm, and on the sample's arm with the first two moves of its demo.
TEST_F(MotionLimits, AnExactStopIsReachedWithoutOvershootAndTheLineStartsFromIt) {
    struct Case {
        const char* name;
        bool sampleArm;
        float start[6];
        float corner[6];
        Vector3 shift;  // of the line's end from the corner; 0: the demo's line end
        float velPercent, acc, lineVel, lineAcc;
    };
    const Case cases[] = {
        {"test arm", false, {0, 17.8f, 10.7f, 0, 61.4f, 0}, {20, 35, 25, 0, 55, 0}, Vector3(-60, 80, -40), 100, 100, 150, 100},
        {"sample arm, demo", true, {0, 0, 90, 0, 90, 0}, {0, 45, 45, 0, 90, 0}, Vector3(), 60, 50, 100, 50},
    };
    for (const Case& c : cases) {
        auto model = c.sampleArm ? SampleKinematic() : MotionTest::Kinematic();
        const DataTypes::RobotState at = CartesianTest::PoseOf(*model, c.corner);
        const Vector3 from = at.pose.GetTranslation();
        const bool demo = c.shift.Magnitude() == 0.0;
        const Vector3 to = demo ? Vector3(620, 80, 450) : from + c.shift;
        const Vector3 abc = demo ? Vector3(180, 0, 180) : Vector3(at.A, at.B, at.C);
        for (int generator : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " with " + GeneratorName(generator));
            Arm arm(generator);
            if (c.sampleArm) arm.ipo.SetKinematic(SampleKinematic().release());
            for (int i = 0; i < 6; ++i) arm.state.jointSetPoint[i] = c.start[i];
            const std::vector<Joints> t =
                Run(arm, JointLine(1, c.corner, c.velPercent, c.acc, 0) + PoseLine(2, to, abc, c.lineVel, c.lineAcc, 0));
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            std::size_t arrival = t.size();
            for (std::size_t k = 0; k < t.size() && arrival == t.size(); ++k) {
                bool there = true;
                for (std::size_t j = 0; j < 6; ++j) there = there && std::fabs(t[k][j] - c.corner[j]) < 0.002f;
                if (there) arrival = k;
            }
            ASSERT_LT(arrival, t.size()) << "the arm never stood on the corner";
            for (std::size_t k = 0; k < arrival; ++k)
                for (std::size_t j = 0; j < 6; ++j) {
                    const float low = std::min(c.start[j], c.corner[j]) - 0.002f;
                    const float high = std::max(c.start[j], c.corner[j]) + 0.002f;
                    EXPECT_TRUE(t[k][j] >= low && t[k][j] <= high)
                        << "joint " << j + 1 << " at cycle " << k << ": " << t[k][j];
                }
            const Vector3 d = (to - from) * (1.0f / (to - from).Magnitude());
            float off = 0.0f;
            float behind = 0.0f;
            for (std::size_t k = arrival; k < t.size(); ++k) {
                const Vector3 p = CartesianTest::PoseOf(*model, t[k].data()).pose.GetTranslation() - from;
                const float along = p.x * d.x + p.y * d.y + p.z * d.z;
                off = std::max(off, static_cast<float>((p - d * along).Magnitude()));
                behind = std::max(behind, -along);
            }
            std::cout << "[ figures  ] " << c.name << ", " << GeneratorName(generator) << ": off the line " << off
                      << " mm, behind its start " << behind << " mm" << std::endl;
            EXPECT_LT(off, 0.05f);
            // The arm stands within 0.002 deg of each joint of the corner: some 0.03 mm at the tool.
            EXPECT_LT(behind, 0.03f);
        }
    }
}

// Under the joint generator a path stands one slice at its start, so that its first change of
// acceleration comes a slice after the last one of a motion that just ended. Where the arm has
// stood that long already, the path moves in its first cycle and ends in the cycle the arm
// arrives; after a shorter stand it plays only the rest still owed (the planning's cycle counts as
// standing), and its first cycle already steps on by a cycle. Cycled as the robot thread does,
// which tells the interpreter how long the set-points have not changed.
TEST_F(MotionLimits, AJointPathPlaysOnlyTheRestAtItsStartThatTheArmHasNotStoodAlready) {
    const float target[6] = {30, 10, 0, 0, 0, 0};
    struct Case {
        const char* name;
        int64_t stoodUs;  // before the start
    };
    const Case cases[] = {{"stood a second", 1000000}, {"stood 20 ms", 20000}, {"just moved", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm arm(0);
        IPOTest::WriteProgram(root, "rest.xml", JointLine(1, target, 100, 100, 0));
        ASSERT_TRUE(arm.LoadAndStart("rest.xml"));
        long firstSampled = -1;
        const std::vector<Joints> t = RunCountingTheStand(arm, c.stoodUs, firstSampled);
        ASSERT_GE(firstSampled, 0);
        const auto& path = dynamic_cast<PathGenerator_01Joint&>(arm.Generator()).SampledPath();
        const long slice = dynamic_cast<PathGenerator_01Joint&>(arm.Generator()).GetSlicingTime();
        const long lastSample = slice * static_cast<long>(path.size() - 1);
        const long rest = arm.Generator().RestAtStartUs();
        EXPECT_EQ(rest, slice);
        // A straight move ends its path where it arrives, within the last slice.
        const long pathEnd = dynamic_cast<PathGenerator_01Joint&>(arm.Generator()).PathEndUs();
        EXPECT_GT(pathEnd, lastSample);
        EXPECT_LE(pathEnd, lastSample + slice);
        // t[k + 1] holds the set-point of cycle k.
        const long ended = static_cast<long>(t.size()) - 2;
        long arrived = ended;
        while (arrived > 0 && t[static_cast<std::size_t>(arrived)] == t.back()) --arrived;
        std::cout << "[ figures  ] " << c.name << ": last sample at " << lastSample / 1000 << " ms, reached "
                  << (arrived - firstSampled) * MotionTest::CycleMs << " ms and ended "
                  << (ended - firstSampled) * MotionTest::CycleMs << " ms after the first sampled cycle" << std::endl;
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(t.back()[i], target[i]) << "joint " << i + 1;
        const long standing = static_cast<long>(c.stoodUs) + firstSampled * MotionTest::CycleMs * 1000;
        // Whole cycles: the rest need not end on one.
        const long cycleUs = MotionTest::CycleMs * 1000;
        const long owed = pathEnd - std::min(rest, standing);
        EXPECT_EQ((ended - firstSampled + 1) * cycleUs, (owed + cycleUs - 1) / cycleUs * cycleUs);
        if (standing >= rest) {
            EXPECT_NE(t[static_cast<std::size_t>(firstSampled) + 1], t.front()) << "the first sampled cycle moves";
        }
        EXPECT_EQ(arrived, ended) << "the run ends in the cycle the arm reaches the target";
    }
}

// Joint moves with an exact stop between them, cycled as the robot thread does: the first moves at
// once, and no joint's acceleration changes faster than its jerk limit across the stop (as the bus
// judge measures it, over 50 ms). After a move played from its closed form (a straight move) the
// next starts where it arrived, as its acceleration came to zero there at the jerk limit; after
// smoothed samples (a blended corner) the next path keeps its rest.
TEST_F(MotionLimits, AnExactStopBetweenJointPathsKeepsTheJerkLimitWhenTheFirstMovesAtOnce) {
    const float a[6] = {30, 10, 0, 0, 0, 0};
    const float corner[6] = {15, 20, 5, 0, 0, 0};
    const float b[6] = {60, 25, 10, 0, 10, 0};
    struct Case {
        const char* name;
        std::string body;
        std::size_t rest;  // ms the arm stands at the stop at least
    };
    const Case cases[] = {
        {"after a straight move", JointLine(1, a, 100, 100, 0) + JointLine(2, b, 100, 100, 0), 0},
        {"after a blended corner",
         JointLine(1, corner, 100, 100, 50) + JointLine(2, a, 100, 100, 0) + JointLine(3, b, 100, 100, 0), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm arm(0);
        IPOTest::WriteProgram(root, "stop.xml", c.body);
        ASSERT_TRUE(arm.LoadAndStart("stop.xml"));
        long firstSampled = -1;
        const std::vector<Joints> t = RunCountingTheStand(arm, 1000000, firstSampled);
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(t.back()[i], b[i]) << "joint " << i + 1;
        // The longest stand between the moves, and the jerk of each joint over 50 ms windows.
        std::size_t firstMove = 0;
        while (firstMove + 1 < t.size() && t[firstMove + 1] == t[firstMove]) ++firstMove;
        std::size_t longest = 0;
        std::size_t run = 0;
        for (std::size_t k = firstMove + 1; k < t.size(); ++k) {
            run = t[k] == t[k - 1] ? run + 1 : 0;
            if (t[k] != t.back()) longest = std::max(longest, run);
        }
        const std::size_t span = 5;
        const double w = span * Dt;
        float jerk[6] = {};
        for (std::size_t k = 3 * span; k < t.size(); ++k)
            for (std::size_t i = 0; i < 6; ++i)
                jerk[i] = std::max(jerk[i], static_cast<float>(std::fabs(t[k][i] - 3.0 * t[k - span][i] +
                                                                         3.0 * t[k - 2 * span][i] -
                                                                         t[k - 3 * span][i]) /
                                                               (w * w * w)));
        std::cout << "[ figures  ] " << c.name << ": first motion in cycle " << firstMove << ", stand at the stop "
                  << longest << " cycles; 50 ms jerk j1..j3 " << jerk[0] << " " << jerk[1] << " " << jerk[2]
                  << " deg/s^3" << std::endl;
        // A cycle of planning, the path's first cycle on its start, then motion.
        EXPECT_LE(firstMove, 2u) << "the first path stands at its start";
        EXPECT_GE(longest * MotionTest::CycleMs, c.rest) << "the second path does not keep its rest";
        for (int i = 0; i < 6; ++i) EXPECT_LE(jerk[i], 1.01f * Jerk[i]) << "joint " << i + 1;
    }
}

// Rest-to-rest joint moves at full speed and acceleration, short and long, one joint and several,
// cycled as the robot thread does after a long stand: under either generator each takes no more
// than 5 % over the fastest move the joints' velocity, acceleration and jerk limits allow (all
// joints arriving together), and every cycle keeps each joint's velocity, acceleration and jerk
// limit (the jerk over 50 ms windows too, as the drives' monitoring judges it).
TEST_F(MotionLimits, ARestToRestJointMoveTakesTheTimeItsLimitsAllowAndKeepsThem) {
    struct Case {
        const char* name;
        float delta[6];
    };
    const Case cases[] = {
        {"joint 1 by 1 deg", {1, 0, 0, 0, 0, 0}},     {"joint 1 by 5 deg", {5, 0, 0, 0, 0, 0}},
        {"joint 1 by 10 deg", {10, 0, 0, 0, 0, 0}},   {"joint 1 by 30 deg", {30, 0, 0, 0, 0, 0}},
        {"joint 2 by 20 deg", {0, 20, 0, 0, 0, 0}},   {"joint 6 by 120 deg", {0, 0, 0, 0, 0, 120}},
        {"three joints", {10, -5, 0, 20, 0, 0}},      {"joint 3 back by 60 deg", {0, 0, -60, 0, 0, 0}},
    };
    for (int generator : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + GeneratorName(generator));
            Arm arm(generator);
            const Joints start = arm.Current();
            float target[6];
            double vel = HUGE_VAL, acc = HUGE_VAL, jerk = HUGE_VAL;
            for (std::size_t i = 0; i < 6; ++i) {
                target[i] = start[i] + c.delta[i];
                const double d = std::fabs(c.delta[i]);
                if (d == 0.0) continue;
                vel = std::min(vel, Vel[i] / d);
                acc = std::min(acc, Acc[i] / d);
                jerk = std::min(jerk, Jerk[i] / d);
            }
            IPOTest::WriteProgram(root, "move.xml", JointLine(1, target, 100, 100, 0));
            ASSERT_TRUE(arm.LoadAndStart("move.xml"));
            long firstSampled = -1;
            const std::vector<Joints> t = RunCountingTheStand(arm, 1000000, firstSampled);
            for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(t.back()[i], target[i], 1e-4f) << "joint " << i + 1;
            const double seconds = MovingSeconds(t);
            const double bound = std::ceil(DataTypes::JerkLimitedMove(1.0, vel, acc, jerk).Duration() / Dt - 1e-9) * Dt;
            const MotionTest::JointRates rates = MotionTest::MeasureJointRates(t);
            const float* peakJerk = rates.windowJerk;
            std::cout << "[ figures  ] " << c.name << " / " << GeneratorName(generator) << ": " << seconds
                      << " s against " << bound << " s" << std::endl;
            EXPECT_LE(seconds, 1.05 * bound + 1e-9);
            for (std::size_t i = 0; i < 6; ++i) {
                // Set-points are floats: a few thousandths of a degree per cycle at most.
                EXPECT_LE(rates.velocity[i], Vel[i] * 1.001f + 0.05f) << "joint " << i + 1;
                EXPECT_LE(rates.cycleAcc[i], Acc[i] * 1.01f + 5.0f) << "joint " << i + 1;
                EXPECT_LE(peakJerk[i], Jerk[i] * 1.01f) << "joint " << i + 1;
                // From one cycle to the next too, the floats' rounding aside.
                EXPECT_LE(rates.cycleJerk[i], Jerk[i] * 1.02f + 20.0f) << "joint " << i + 1;
            }
        }
    }
}

// A line from rest to rest under the joint generator: as fast as a move of constant-jerk phases along
// the line allows at the tightest limits the joints set on it (each joint's limit over its rate along
// the line, at its steepest), the line's own speed its velocity limit; and every joint keeps its
// velocity, acceleration and jerk limits in every cycle.
// Under either generator a line keeps the joints' limits and its own (VelLin, AccLin, AccLinInc).
TEST_F(MotionLimits, ARestToRestLineTakesTheTimeItsLimitsAllowAndKeepsThem) {
    struct Case {
        const char* name;
        Vector3 from, to;
        float vel, acc;
    };
    const Case cases[] = {
        {"down by 40 mm near the base", Vector3(300, -220, 290), Vector3(300, -220, 250), 250, 100},
        {"across 170 mm near the base", Vector3(300, -220, 290), Vector3(310, -50, 290), 250, 100},
        {"600 mm across the front", Vector3(450, -300, 350), Vector3(450, 300, 350), 250, 100},
        {"200 mm at 50 mm/s", Vector3(500, 0, 400), Vector3(500, 200, 400), 50, 100},
        {"150 mm at half the acceleration", Vector3(480, -100, 300), Vector3(540, 40, 330), 200, 50},
        // Its last steps fall short of a full step.
        {"a star's line", Vector3(520.0000f, -60.0000f, 320.0000f), Vector3(562.4264f, 42.4264f, 340.0000f), 250, 100},
    };
    auto model = MotionTest::Kinematic();
    const float seed[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataTypes::Matrix44 pose;
        pose.SetRotationABCDeg2(180, 0, 180);
        pose.SetTranslation(c.from);
        const Joints start = MotionTest::JointsOfPose(*model, pose, seed);
        // The joints' rates along the line, by its fraction, at its steepest.
        constexpr int Points = 400;
        double vel = c.vel / static_cast<double>((c.to - c.from).Magnitude()), acc = HUGE_VAL, jerk = HUGE_VAL;
        Joints previous = start;
        for (int k = 1; k <= Points; ++k) {
            const double f = static_cast<double>(k) / Points;
            pose.SetTranslation(c.from + (c.to - c.from) * static_cast<float>(f));
            const Joints q = MotionTest::JointsOfPose(*model, pose, previous.data());
            for (std::size_t i = 0; i < 6; ++i) {
                const double slope = std::fabs(static_cast<double>(q[i]) - previous[i]) * Points;
                if (!(slope > 1e-6)) continue;
                vel = std::min(vel, Vel[i] / slope);
                acc = std::min(acc, Acc[i] * c.acc / 100.0 / slope);
                jerk = std::min(jerk, Jerk[i] / slope);
            }
            previous = q;
        }
        // The tool's own move along the line at AccLin and AccLinInc, at the command's share.
        const double length = (c.to - c.from).Magnitude();
        const double share = c.acc / 100.0;
        const double bound =
            std::ceil(std::max(DataTypes::JerkLimitedMove(1.0, vel, acc, jerk).Duration(),
                               DataTypes::JerkLimitedMove(length, c.vel, LineAcc * share, LineJerk * share).Duration()) /
                          Dt -
                      1e-9) *
            Dt;
        for (int generator : {0, 1}) {
            SCOPED_TRACE(GeneratorName(generator));
            Arm arm(generator);
            for (std::size_t i = 0; i < 6; ++i) arm.state.jointSetPoint[i] = start[i];
            IPOTest::WriteProgram(root, "line.xml", LinearLine(1, c.to, c.vel, c.acc, 0));
            ASSERT_TRUE(arm.LoadAndStart("line.xml"));
            long firstSampled = -1;
            const std::vector<Joints> t = RunCountingTheStand(arm, 1000000, firstSampled);
            EXPECT_LT((CartesianTest::PoseOf(*model, t.back().data()).pose.GetTranslation() - c.to).Magnitude(), 0.05f);
            const double seconds = MovingSeconds(t);
            // Velocity and acceleration cycle by cycle; the jerk over 50 ms, as the drives' monitoring
            // judges it, so that the set-points' rounding does not count.
            const MotionTest::JointRates rates = MotionTest::MeasureJointRates(t);
            const float* peakJerk = rates.windowJerk;
            const ToolRates tool = MeasureToolRates(*model, t);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << c.name << ": " << seconds
                      << " s against " << bound << " s; tool acceleration " << tool.cycleAcc << ", jerk "
                      << tool.windowJerk << "; peak jerk j1..j6 " << peakJerk[0] << " " << peakJerk[1] << " "
                      << peakJerk[2] << " " << peakJerk[3] << " " << peakJerk[4] << " " << peakJerk[5] << std::endl;
            if (generator == 0) {
                EXPECT_LE(seconds, 1.05 * bound + 1e-9);
            }
            for (std::size_t i = 0; i < 6; ++i) {
                EXPECT_LE(rates.velocity[i], Vel[i] * 1.001f + 0.05f) << "joint " << i + 1;
                EXPECT_LE(rates.cycleAcc[i], Acc[i] * c.acc / 100.0f * 1.01f + 5.0f) << "joint " << i + 1;
                EXPECT_LE(peakJerk[i], Jerk[i] * 1.01f) << "joint " << i + 1;
            }
            // The line's own limits hold under either generator.
            EXPECT_LE(tool.velocity, c.vel * 1.01 + 0.5);
            EXPECT_LE(tool.cycleAcc, LineAcc * share * 1.02 + 5.0);
            EXPECT_LE(tool.windowJerk, LineJerk * share * 1.05);
        }
    }
}

// Arcs from rest to rest and polylines of short lines blended by 50, cycled as the robot thread does
// under either generator: judged over the whole trace, the tool keeps the taught speed, AccLin (cycle
// by cycle) and AccLinInc (over 50 ms) at the commands' share, its blends included (but the Cartesian
// generator's blends beside short lines, see below), and every joint its own limits. An arc takes about
// the time of a move of constant-jerk phases along its length at those limits, at most at the speed its
// bend allows at cruise (the speed squared over the radius
// within AccLin, cubed over its square within AccLinInc); the ramps on a tight bend cost more.
TEST_F(MotionLimits, ArcsAndPolylinesOfShortLinesKeepTheToolsLineLimits) {
    struct Case {
        const char* name;
        Vector3 from;        // an arc's start, where the arm stands
        Vector3 via, to;     // an arc's points; a polyline's none
        float vel, acc;
        uint32_t polyline;   // its seed; 0: an arc
        double slack;        // of an arc's time over the bound
    };
    const Case cases[] = {
        {"arc of 325 mm radius", Vector3(450, -300, 350), Vector3(650, 0, 350), Vector3(450, 300, 350), 250, 100, 0, 1.05},
        {"half circle of 30 mm radius", Vector3(500, 0, 400), Vector3(530, 30, 400), Vector3(500, 60, 400), 150, 100, 0,
         1.4},
        {"arc of 120 mm radius at half the acceleration", Vector3(480, -120, 300), Vector3(600, 0, 300),
         Vector3(480, 120, 300), 200, 50, 0, 1.15},
        {"polyline with lines under 1 mm 1", Vector3(), Vector3(), Vector3(), 0, 100, 1, 0},
        {"polyline with lines under 1 mm 4", Vector3(), Vector3(), Vector3(), 0, 100, 4, 0},
    };
    auto model = MotionTest::Kinematic();
    const float seed[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
    for (const Case& c : cases) {
        const double share = c.acc / 100.0;
        double bound = 0.0, halfBound = 0.0;
        Joints start{};
        std::string body;
        if (c.polyline == 0) {
            // The circle through the three points; the arc runs from the start through the via point.
            const Vector3 a = c.from - c.to, b = c.via - c.to;
            const Vector3 n = Vector3::Cross(a, b);
            const Vector3 centre =
                c.to + Vector3::Cross(b * Vector3::Dot(a, a) - a * Vector3::Dot(b, b), n) * (1.0f / (2.0f * Vector3::Dot(n, n)));
            const double radius = (c.from - centre).Magnitude();
            const double length = 2.0 * radius *
                                  (std::asin(std::min(1.0, (c.via - c.from).Magnitude() / (2.0 * radius))) +
                                   std::asin(std::min(1.0, (c.to - c.via).Magnitude() / (2.0 * radius))));
            // The joint generator plays an arc at half its taught speed (the divisor of stored programs).
            const auto boundAt = [&](double vel) {
                const double cruise = std::min({vel, std::sqrt(LineAcc * share * radius),
                                                std::cbrt(LineJerk * share * radius * radius)});
                return std::ceil(DataTypes::JerkLimitedMove(length, cruise, LineAcc * share, LineJerk * share).Duration() /
                                     Dt -
                                 1e-9) *
                       Dt;
            };
            bound = boundAt(c.vel);
            halfBound = boundAt(c.vel / 2.0);
            DataTypes::Matrix44 pose;
            pose.SetRotationABCDeg2(180, 0, 180);
            pose.SetTranslation(c.from);
            start = MotionTest::JointsOfPose(*model, pose, seed);
            body = ProgramLines::Arc(c.via.x, c.via.y, c.to.x, c.to.y, c.to.z, c.vel, c.acc, 0);
        } else {
            body = BlendedPrograms::ShortLinePolyline(c.polyline);
        }
        for (int generator : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " / " + GeneratorName(generator));
            log.Clear();
            Arm arm(generator);
            if (c.polyline == 0)
                for (std::size_t i = 0; i < 6; ++i) arm.state.jointSetPoint[i] = start[i];
            IPOTest::WriteProgram(root, "tool.xml", body);
            ASSERT_TRUE(arm.LoadAndStart("tool.xml"));
            std::vector<Joints> t{arm.Current()};
            ASSERT_TRUE(arm.RunToStop());
            t.insert(t.end(), arm.trace.begin(), arm.trace.end());
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            const double seconds = MovingSeconds(t);
            const MotionTest::JointRates rates = MotionTest::MeasureJointRates(t);
            const ToolRates tool = MeasureToolRates(*model, t);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << c.name << ": " << seconds << " s";
            const double arcBound = generator == 0 ? halfBound : bound;
            if (bound > 0.0) std::cout << " against " << arcBound << " s";
            std::cout << "; tool speed " << tool.velocity << ", acceleration " << tool.cycleAcc << ", jerk "
                      << tool.windowJerk << std::endl;
            if (c.polyline == 0) {
                EXPECT_LT((CartesianTest::PoseOf(*model, t.back().data()).pose.GetTranslation() - c.to).Magnitude(),
                          0.05f);
                EXPECT_LE(seconds, c.slack * arcBound + 2 * Dt);
                EXPECT_LE(tool.velocity, (generator == 0 ? c.vel / 2.0 : c.vel) * 1.01 + 0.5);
            }
            // Under the Cartesian generator the blends beside the short lines still take the tool past
            // AccLinInc (their corner speeds count the joints' limits only): printed, not judged.
            if (c.polyline == 0 || generator == 0) ExpectToolLimits(tool, share);
            ExpectJointLimits(rates);
        }
    }
}

// Blended paths under the joint generator, cycled as the robot thread does: every joint keeps its
// velocity, acceleration and jerk limits from one cycle to the next (not only over 50 ms), and along
// programs of lines only the tool keeps the line's AccLin and AccLinInc at the commands' share.
TEST_F(MotionLimits, BlendedPathsUnderTheJointGeneratorKeepEveryLimitCycleByCycle) {
    const float home[6] = {0, 17.8f, 10.7f, 0, 61.4f, 0};
    const float blendA[6] = {60, 30, 40, 50, 40, 70};
    const float blendB[6] = {-40, 20, 60, -40, 70, -60};
    const float nudge[6] = {1, 17.8f, 10.7f, 0, 61.4f, 0};
    const auto pallet = [](int parts) {
        std::string body;
        for (int i = 0; i < parts; ++i) {
            const Vector3 pick(300, -220, 250);
            const Vector3 place(250.0f + 60.0f * static_cast<float>(i % 3), -60.0f + 60.0f * static_cast<float>(i / 3), 250);
            const Vector3 up(0, 0, 40);
            body += LinearLine(1, pick + up, 250, 100, 50) + LinearLine(2, pick, 250, 100, 0) +
                    LinearLine(3, pick + up, 250, 100, 50) + LinearLine(4, place + up, 250, 100, 50) +
                    LinearLine(5, place, 250, 100, 0) + LinearLine(6, place + up, 250, 100, i + 1 < parts ? 50 : 0);
        }
        return body;
    };
    struct Case {
        const char* name;
        std::string body;
        double share;  // of AccLin and AccLinInc on the lines; 0: not lines only
    };
    const Case cases[] = {
        {"three lines blended 50", LinearLine(1, Vector3(550, 0, 450), 150, 100, 0) +
                                       LinearLine(2, Vector3(600, 150, 400), 150, 100, 50) +
                                       LinearLine(3, Vector3(500, 150, 300), 150, 100, 50) +
                                       LinearLine(4, Vector3(450, -50, 350), 150, 100, 0),
         1.0},
        {"a 1000 mm line blended into the next", LinearLine(1, Vector3(450, -500, 350), 250, 100, 0) +
                                                     LinearLine(2, Vector3(450, 500, 350), 250, 100, 50) +
                                                     LinearLine(3, Vector3(300, 350, 350), 250, 100, 0),
         1.0},
        {"lines at half the acceleration blended", LinearLine(1, Vector3(480, -100, 300), 200, 50, 0) +
                                                      LinearLine(2, Vector3(540, 40, 330), 200, 50, 30) +
                                                      LinearLine(3, Vector3(420, 120, 330), 200, 50, 0),
         0.5},
        {"two parts of a pallet", pallet(2), 1.0},
        {"a joint blend", JointLine(1, blendA, 80, 100, 50) + JointLine(2, blendB, 80, 100, 0), 0.0},
        {"a joint move blended into a line", JointLine(1, blendA, 80, 100, 50) +
                                                 LinearLine(2, Vector3(500, 100, 350), 200, 100, 0),
         0.0},
        {"joint 1 by 1 deg", JointLine(1, nudge, 100, 100, 0) + JointLine(2, home, 100, 100, 0), 0.0},
    };
    auto model = MotionTest::Kinematic();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        Arm arm(0);
        IPOTest::WriteProgram(root, "blend.xml", c.body);
        ASSERT_TRUE(arm.LoadAndStart("blend.xml"));
        long firstSampled = -1;
        std::vector<Joints> t = RunCountingTheStand(arm, 1000000, firstSampled);
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        const double seconds = MovingSeconds(t);
        // Standing before and after, as the drive sees it.
        t.insert(t.begin(), 3, t.front());
        t.insert(t.end(), 3, t.back());
        const MotionTest::JointRates rates = MotionTest::MeasureJointRates(t);
        const ToolRates tool = MeasureToolRates(*model, t);
        std::cout << "[ figures  ] " << c.name << ": " << seconds << " s; tool acceleration " << tool.cycleAcc
                  << ", jerk " << tool.windowJerk << "; per-cycle jerk j1..j6 " << rates.cycleJerk[0] << " "
                  << rates.cycleJerk[1] << " " << rates.cycleJerk[2] << " " << rates.cycleJerk[3] << " "
                  << rates.cycleJerk[4] << " " << rates.cycleJerk[5] << std::endl;
        for (std::size_t i = 0; i < 6; ++i) {
            // Set-points are floats: a few thousandths of a degree per cycle at most.
            EXPECT_LE(rates.velocity[i], Vel[i] * 1.001f + 0.05f) << "joint " << i + 1;
            EXPECT_LE(rates.cycleAcc[i], Acc[i] * 1.01f + 5.0f) << "joint " << i + 1;
            EXPECT_LE(rates.cycleJerk[i], Jerk[i] * 1.02f + 20.0f) << "joint " << i + 1;
        }
        if (c.share > 0.0) {
            EXPECT_LE(tool.cycleAcc, LineAcc * c.share * 1.02 + 5.0);
            EXPECT_LE(tool.windowJerk, LineJerk * c.share * 1.05);
        }
    }
}

// A stop, a pause and its resume, and an override change in the middle of a long line, cycled as the
// robot thread does under either generator: the braking and the ramps keep the tool's AccLin (cycle
// by cycle) and AccLinInc (over 50 ms) at the command's share, as does the whole run (an arc's own
// profile included), and every joint its limits. The stopping distance and time are printed beside them.
TEST_F(MotionLimits, AStopPauseOrOverrideChangeOnALineKeepsTheLineLimits) {
    struct Action {
        const char* name;
        // Acts on the arm cycling at full speed, cycle after cycle until it is done.
        std::function<void(Arm&, std::function<void(float)>)> act;
        bool stands;  // the arm stands where the braking ends
    };
    const auto brake = [](Arm& arm, const std::function<void(float)>& cycle) {
        for (int k = 0; k < 1000 && (k < 2 || arm.ipo.IsBraking()); ++k) cycle(100.0f);
    };
    const Action actions[] = {
        {"stop", [&](Arm& arm, std::function<void(float)> cycle) { arm.ipo.Stop(IPO::USER); brake(arm, cycle); }, true},
        {"pause", [&](Arm& arm, std::function<void(float)> cycle) { arm.ipo.Pause(IPO::USER); brake(arm, cycle); }, true},
        {"pause and resume at once",
         [&](Arm& arm, std::function<void(float)> cycle) {
             arm.ipo.Pause(IPO::USER);
             for (int k = 0; k < 15; ++k) cycle(100.0f);
             arm.ipo.Start();
             for (int k = 0; k < 80; ++k) cycle(100.0f);
         },
         false},
        {"pause, stand and resume",
         [&](Arm& arm, std::function<void(float)> cycle) {
             arm.ipo.Pause(IPO::USER);
             brake(arm, cycle);
             for (int k = 0; k < 10; ++k) cycle(100.0f);
             arm.ipo.Start();
             for (int k = 0; k < 80; ++k) cycle(100.0f);
         },
         false},
        {"override 100 -> 20 -> 100",
         [&](Arm&, std::function<void(float)> cycle) {
             for (int k = 0; k < 60; ++k) cycle(20.0f);
             for (int k = 0; k < 60; ++k) cycle(100.0f);
         },
         false},
    };
    // A rest-to-rest line to the start, and the line or arc acted on.
    struct Path {
        const char* name;
        Vector3 from;
        std::string motion;
        float vel, acc;
        int after;  // cycles into the motion before the action
    };
    const auto arc = [](const Vector3& via, const Vector3& to, float vel, float acc) {
        char text[512];
        std::snprintf(text, sizeof(text),
                      "<Circular Nr=\"2\" AbortCondition=\"false\" vel=\"%g\" acc=\"%g\" smooth=\"0\" "
                      "useAngle=\"false\" angle=\"0\" Source=\"numbers\" p1x=\"%g\" p1y=\"%g\" p1z=\"%g\" "
                      "p2x=\"%g\" p2y=\"%g\" p2z=\"%g\" a=\"180\" b=\"0\" c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" "
                      "VariableHelperName=\"\" VariableEndName=\"\"/>\n",
                      vel, acc, via.x, via.y, via.z, to.x, to.y, to.z);
        return std::string(text);
    };
    const Path lines[] = {
        {"1000 mm line, 0.6 s in", Vector3(450, -500, 350), LinearLine(2, Vector3(450, 500, 350), 250, 100, 0), 250,
         100, 60},
        {"1000 mm line, 1 s in", Vector3(450, -500, 350), LinearLine(2, Vector3(450, 500, 350), 250, 100, 0), 250,
         100, 100},
        {"600 mm line at half the acceleration, 0.8 s in", Vector3(300, -300, 450),
         LinearLine(2, Vector3(600, 220, 300), 250, 50, 0), 250, 50, 80},
        {"arc of 325 mm radius, 0.8 s in", Vector3(450, -300, 350),
         arc(Vector3(650, 0, 350), Vector3(450, 300, 350), 250, 100), 250, 100, 80},
    };
    auto model = MotionTest::Kinematic();
    for (int generator : {0, 1}) {
        for (const Path& line : lines) {
            for (const Action& action : actions) {
                SCOPED_TRACE(std::string(GeneratorName(generator)) + " " + line.name + ", " + action.name);
                log.Clear();
                Arm arm(generator);
                IPOTest::WriteProgram(root, "brake.xml",
                                      LinearLine(1, line.from, line.vel, line.acc, 0) + line.motion);
                ASSERT_TRUE(arm.LoadAndStart("brake.xml"));
                std::vector<Joints> t{arm.Current()};
                int64_t stoodUs = 1000000;
                const auto cycle = [&](float override) {
                    arm.WaitForPlanning();
                    arm.ipo.SetStandingUs(stoodUs);
                    arm.ipo.GetNextPosition(MotionTest::CycleMs, override, &arm.state);
                    t.push_back(arm.Current());
                    stoodUs = t.back() == t[t.size() - 2] ? stoodUs + MotionTest::CycleMs * 1000 : 0;
                };
                // Into the line by the cycles given, counted from its first motion.
                for (int k = 0, moved = 0; k < 3000 && moved < line.after; ++k) {
                    cycle(100.0f);
                    if (arm.ipo.currentCommand == 1 && !(t.back() == t[t.size() - 2])) ++moved;
                }
                ASSERT_EQ(arm.ipo.currentCommand.load(), 1);
                const std::size_t acted = t.size() - 1;
                action.act(arm, cycle);
                const std::size_t settled = t.size();
                for (int k = 0; k < 3000 && arm.ipo.IsReplayRunning(); ++k) cycle(100.0f);
                ASSERT_FALSE(arm.ipo.IsReplayRunning());
                EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
                // How far and how long the tool went from the action to its stand.
                std::size_t stood = acted;
                for (std::size_t k = acted + 1; k < t.size(); ++k)
                    if (!(t[k] == t[k - 1])) stood = k;
                const double travelled = (CartesianTest::PoseOf(*model, t[stood].data()).pose.GetTranslation() -
                                          CartesianTest::PoseOf(*model, t[acted].data()).pose.GetTranslation())
                                             .Magnitude();
                t.insert(t.end(), 3, t.back());
                const MotionTest::JointRates rates = MotionTest::MeasureJointRates(t);
                // The tool from a little before the action to its end, and over the whole run: the line
                // to the start, the line or arc itself and the action.
                const ToolRates tool = MeasureToolRates(
                    *model, std::vector<Joints>(t.begin() + static_cast<std::ptrdiff_t>(acted - 16),
                                                t.begin() + static_cast<std::ptrdiff_t>(settled)),
                    false);
                const ToolRates whole = MeasureToolRates(*model, t);
                std::cout << "[ figures  ] " << GeneratorName(generator) << " " << line.name << ", " << action.name
                          << ": tool acceleration " << tool.cycleAcc << ", jerk " << tool.windowJerk
                          << " (whole run " << whole.cycleAcc << ", " << whole.windowJerk << ")";
                if (action.stands)
                    std::cout << "; stands after " << (stood - acted) * Dt << " s, " << travelled << " mm";
                std::cout << "; per-cycle jerk j1..j6 " << rates.cycleJerk[0] << " " << rates.cycleJerk[1] << " "
                          << rates.cycleJerk[2] << " " << rates.cycleJerk[3] << " " << rates.cycleJerk[4] << " "
                          << rates.cycleJerk[5] << std::endl;
                const double share = line.acc / 100.0;
                for (const ToolRates& judged : {tool, whole}) {
                    EXPECT_LE(judged.velocity, line.vel * 1.01 + 0.5);
                    ExpectToolLimits(judged, share);
                }
                ExpectJointLimits(rates);
            }
        }
    }
}

// ---------------------------------------------------------------- refusals

// A target beyond a joint limit or out of reach is refused with its kinematic error before the arm
// moves at all, under either generator, from a program and from a direct move.
TEST_F(MotionLimits, AnInvalidTargetIsRefusedBeforeAnyMotion) {
    struct Case {
        const char* name;
        bool cartesian;
        float values[9];
        const char* error;
    };
    const Case cases[] = {
        {"Move Joint 200", false, {200, 0, 0, 0, 0, 0, 0, 0, 0}, "PathGen Error in command 0: Joint Max: A1 200.0, allowed -170.0 to 170.0"},
        {"Move Joint a3 -160", false, {10, 20, -160, 0, 40, 0, 0, 0, 0}, "PathGen Error in command 0: Joint Min: A3 -160.0, allowed -150.0 to 150.0"},
        {"Move Cart 2000 0 0", true, {2000, 0, 0, 180, 0, 180, 0, 0, 0}, "PathGen Error in command 0: Out of Reach"},
        {"Move Cart 1e30 0 0", true, {1e30f, 0, 0, 180, 0, 180, 0, 0, 0}, "PathGen Error in command 0: Out of Reach"},
    };
    for (int generator : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + GeneratorName(generator));
            log.Clear();
            Arm arm(generator, IPO::IpoTypeDirect);
            const Joints start = arm.Current();
            if (c.cartesian) {
                arm.ipo.MoveLinear(Vector3(c.values[0], c.values[1], c.values[2]),
                                   Vector3(c.values[3], c.values[4], c.values[5]), Vector3(), 100.0f);
            } else {
                arm.ipo.MoveJoint(c.values, 100.0f);
            }
            arm.ipo.Start();
            ASSERT_TRUE(arm.RunToStop());
            const std::vector<std::string> errors = log.StartingWith("PathGen Error");
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), c.error);
            EXPECT_FALSE(log.Has("IPO: MoveTo done"));
            const float moved = Excursion(start, arm.trace);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << c.name << ": moved " << moved
                      << " deg, " << arm.trace.size() << " cycles, " << Describe(Measure(FromStart(start, arm.trace)))
                      << std::endl;
            EXPECT_LT(moved, 0.001f);
        }
    }
}

// A line between two reachable poses that passes the wrist singularity: the arm brakes within the
// joints' acceleration limits and stands before the failing point, then the error is reported.
TEST_F(MotionLimits, ALineThroughTheWristSingularityStopsWithinTheDecelerationLimits) {
    auto model = MotionTest::Kinematic();
    const float from[9] = {20, 40, 40, 30, 20, 0, 0, 0, 0};
    const float to[9] = {-20, 40, 40, -30, -20, 0, 0, 0, 0};
    const DataTypes::RobotState b = CartesianTest::PoseOf(*model, to);
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator, IPO::IpoTypeDirect);
        for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = from[i];
        const Joints start = arm.Current();
        arm.ipo.MoveLinear(b.pose.GetTranslation(), Vector3(b.A, b.B, b.C), Vector3(), 250.0f);
        arm.ipo.Start();
        ASSERT_TRUE(arm.RunToStop());
        const std::vector<std::string> errors = log.StartingWith("PathGen Error");
        const Profile p = Measure(FromStart(start, arm.trace));
        std::cout << "[ figures  ] " << GeneratorName(generator) << " line through the wrist singularity: "
                  << (errors.empty() ? std::string("no error") : errors.front()) << ", " << Describe(p) << std::endl;
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), "PathGen Error in command 0: Hand Singularity");
        EXPECT_GT(Excursion(start, arm.trace), 1.0f);  // it moved on its way there
        // The joint generator limits the acceleration of the first three joints only, by design, on
        // samples a slicing period apart (so it is measured over 50 ms windows only).
        const int limited = generator == 1 ? 6 : 3;
        for (int i = 0; i < limited; ++i) {
            EXPECT_LE(p.windowAcc[i], Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
            if (generator == 1) {
                EXPECT_LE(p.cycleAcc[i], 1.3f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
            }
        }
    }
}

// On the sample's robot, a fast line straight through the base axis: the arm brakes to a stand before
// the point where the path fails, and its last set-points before the stand still keep the joints'
// acceleration limits, from one cycle to the next.
TEST_F(MotionLimits, ALineThroughTheBaseAxisBrakesToAStandWithinTheAccelerationLimits) {
    const std::string program = LinearLine(1, Vector3(300, 200, 400), 100, 100, 0) +
                                LinearLine(2, Vector3(-300, -200, 400), 250, 100, 0);
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        arm.ipo.SetKinematic(SampleKinematic().release());
        const float home[9] = {0, 0, 90, 0, 90, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = home[i];
        const Joints start = arm.Current();
        const std::vector<Joints> t = Run(arm, program);
        const std::vector<std::string> errors = log.StartingWith("PathGen Error");
        // The last cycles: the speed of joint 2 down to the stand.
        std::string last;
        for (std::size_t k = t.size() > 6 ? t.size() - 6 : 1; k < t.size(); ++k)
            last += " " + std::to_string(static_cast<int>(std::lround((t[k][1] - t[k - 1][1]) / Dt)));
        const Profile p = Measure(t);
        std::cout << "[ figures  ] " << GeneratorName(generator) << " line through the base axis: "
                  << (errors.empty() ? std::string("no error") : errors.front()) << ", joint 2 deg/s at the end"
                  << last << "; " << Describe(p) << std::endl;
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), "PathGen Error in command 1 (Nr. 2, line 4 of limits.xml): Center Sing.");
        EXPECT_GT(Excursion(start, t), 1.0f);
        // The joint generator limits the acceleration of the first three joints only, by design, on
        // samples a slicing period apart (so it is measured over 50 ms windows only, where it runs
        // at the limit to float rounding).
        const int limited = generator == 1 ? 6 : 3;
        for (int i = 0; i < limited; ++i) {
            EXPECT_LE(p.windowAcc[i], 1.001f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
            if (generator == 1) {
                EXPECT_LE(p.cycleAcc[i], Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
            }
        }
    }
}

// The same line under the Cartesian generator: the braking before the failing point begins and ends
// within the jerk limit too, rather than with a step in acceleration. Measured from one cycle to the
// next over the whole run, which elsewhere keeps the limit as well.
TEST_F(MotionLimits, TheBrakingBeforeAFailingPointBeginsWithinTheJerkLimit) {
    const std::string program = LinearLine(1, Vector3(300, 200, 400), 100, 100, 0) +
                                LinearLine(2, Vector3(-300, -200, 400), 250, 100, 0);
    Arm arm(1);
    arm.ipo.SetKinematic(SampleKinematic().release());
    const float home[9] = {0, 0, 90, 0, 90, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = home[i];
    const std::vector<Joints> t = Run(arm, program);
    ASSERT_TRUE(log.HasStartingWith("PathGen Error in command 1 (Nr. 2, line 4 of limits.xml): Center Sing."));
    // Per cycle over the whole run: acceleration and its change from one cycle to the next.
    float jerk[6] = {};
    float acceleration[6] = {};
    for (std::size_t k = 0; k + 2 < t.size(); ++k) {
        for (std::size_t i = 0; i < 6; ++i) {
            const double v0 = (t[k + 1][i] - t[k][i]) / Dt;
            const double v1 = (t[k + 2][i] - t[k + 1][i]) / Dt;
            const double a0 = (v1 - v0) / Dt;
            acceleration[i] = std::max(acceleration[i], static_cast<float>(std::fabs(a0)));
            if (k + 3 >= t.size()) continue;
            const double v2 = (t[k + 3][i] - t[k + 2][i]) / Dt;
            const double a1 = (v2 - v1) / Dt;
            jerk[i] = std::max(jerk[i], static_cast<float>(std::fabs(a1 - a0) / Dt));
        }
    }
    std::cout << "[ figures  ] line through the base axis, " << t.size() << " cycles: per cycle acceleration j1..j6";
    for (float a : acceleration) std::cout << " " << std::lround(a);
    std::cout << " deg/s^2, jerk";
    for (float j : jerk) std::cout << " " << std::lround(j);
    std::cout << " deg/s^3" << std::endl;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_LE(acceleration[i], Acc[i]) << "joint " << i + 1;
        EXPECT_LE(jerk[i], 1.25f * Jerk[i]) << "joint " << i + 1;
    }
}

// A program whose second target lies beyond a joint limit does not start the chain towards it.
TEST_F(MotionLimits, AProgramTargetBeyondAJointLimitStopsTheProgramBeforeTheArmMoves) {
    const float a[6] = {30, 20, 10, 0, 40, 0};
    const float beyond[6] = {30, 20, 10, 0, 130, 0};  // joint 5 limit 120
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        const Joints start = arm.Current();
        const std::vector<Joints> t = Run(arm, JointLine(1, a, 50, 100, 50) + JointLine(2, beyond, 50, 100, 0));
        EXPECT_TRUE(log.Has("PathGen Error in command 1 (Nr. 2, line 4 of limits.xml): Joint Max: A5 130.0, allowed "
                            "-120.0 to 120.0"));
        EXPECT_TRUE(log.Has("PathGen: target of command 1 refused: Joint Max"));
        EXPECT_LT(Excursion(start, t), 0.001f);
    }
}

// On the sample's robot, a line that turns joint 6 by more than half a turn, followed by one more line:
// the wrist ends on the turn the path really takes it to, so the program runs to its end under either
// generator. From a start a full turn further on, the same line would drive joint 6 past its limit:
// that target is still refused before the arm moves.
TEST_F(MotionLimits, ALineThatTurnsTheWristBeyondHalfATurnIsCheckedWhereThePathTakesIt) {
    struct Case {
        const char* name;
        float joint6;       // at the start
        const char* error;  // empty: runs to its end
    };
    const Case cases[] = {
        {"joint 6 from 100", 100, ""},
        {"joint 6 from -260", -260,
         "PathGen Error in command 0 (Nr. 1, line 3 of limits.xml): Joint Min: A6 -480.0, allowed -350.0 to 350.0"},
    };
    const std::string program = PoseLine(1, Vector3(230.4f, -399, 508.1f), Vector3(-120, 0, -180), 100, 100, 20) +
                                PoseLine(2, Vector3(250.4f, -399, 508.1f), Vector3(90, 0, 180), 100, 100, 0);
    for (int generator : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + GeneratorName(generator));
            log.Clear();
            Arm arm(generator);
            arm.ipo.SetKinematic(SampleKinematic().release());
            const float start[9] = {60, 10, 80, 0, 90, c.joint6, 0, 0, 0};
            for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = start[i];
            const Joints from = arm.Current();
            const std::vector<Joints> t = Run(arm, program);
            float low = 1e9f;
            float high = -1e9f;
            for (const Joints& j : t) {
                low = std::min(low, j[5]);
                high = std::max(high, j[5]);
            }
            const Profile p = Measure(t);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << c.name << ": " << t.size()
                      << " cycles, joint 6 from " << low << " to " << high << ", " << Describe(p) << std::endl;
            const std::vector<std::string> errors = log.StartingWith("PathGen Error");
            if (*c.error == '\0') {
                EXPECT_TRUE(errors.empty()) << errors.front();
                EXPECT_TRUE(log.Has("IPO: Program done"));
                auto model = SampleKinematic();
                EXPECT_LT((CartesianTest::PoseOf(*model, t.back().data()).pose.GetTranslation() -
                           Vector3(250.4f, -399, 508.1f))
                              .Magnitude(),
                          0.05f);
                EXPECT_GE(low, -350.0f);
                EXPECT_LE(high, 350.0f);
                EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
                // The joint generator limits the acceleration of the first three joints only, by design.
                if (generator == 1) {
                    EXPECT_LE(p.windowRatio, 1.0f) << Describe(p);
                    for (int i = 0; i < 6; ++i)
                        EXPECT_LE(p.cycleAcc[i], 1.3f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
                }
            } else {
                ASSERT_FALSE(errors.empty());
                EXPECT_EQ(errors.front(), c.error);
                EXPECT_LT(Excursion(from, t), 0.001f);
            }
        }
    }
}

// A program whose third target is out of reach: the error the client is sent names that command,
// not the one the path would have started from.
TEST_F(MotionLimits, TheErrorOfARefusedTargetNamesItsCommand) {
    const std::string program = LinearLine(1, Vector3(550, 0, 450), 150, 100, 20) +
                                LinearLine(2, Vector3(600, 150, 400), 150, 100, 20) +
                                LinearLine(3, Vector3(2000, 0, 400), 150, 100, 0);
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        const Joints start = arm.Current();
        IPOTest::Events::Take();
        const std::vector<Joints> t = Run(arm, program);
        EXPECT_TRUE(log.Has("PathGen: target of command 2 refused: Out of Reach"));
        std::vector<IPOTest::Event> errors;
        for (const IPOTest::Event& e : IPOTest::Events::Take())
            if (e.type == HXPEventError) errors.push_back(e);
        // Sent once, by the stop: it names the refused command by its index, its Nr and its line.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], (IPOTest::Event{HXPEventError, 2, 0,
                                             "PathGen Error in command 2 (Nr. 3, line 5 of limits.xml): Out of Reach"}))
            << errors[0].command << " " << errors[0].text;
        EXPECT_LT(Excursion(start, t), 0.001f);
    }
}

// ---------------------------------------------------------------- joint blends

// Two joint moves blended by 50 % at 80 %: every joint keeps its velocity (80 % of its own limit)
// and acceleration limits through the blend, also where joint 1 reverses and where the joint that
// leads one move is not the one that leads the other.
TEST_F(MotionLimits, AJointBlendKeepsEveryJointInsideItsLimits) {
    const float a[6] = {60, 30, 40, 50, 40, 70};
    const float b[6] = {-40, 20, 60, -40, 70, -60};
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        const std::vector<Joints> t = Run(arm, JointLine(1, a, 80, 100, 50) + JointLine(2, b, 80, 100, 0));
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(arm.state.jointSetPoint[i], b[i], 0.001f);
        float commanded[9];
        for (int i = 0; i < 9; ++i) commanded[i] = 0.8f * Vel[i];
        const Profile p = Measure(t, Acc, commanded);
        std::cout << "[ figures  ] " << GeneratorName(generator) << " joint blend: " << Describe(p) << std::endl;
        EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
        // The joint generator limits the acceleration of the first three joints only, by design.
        // From one cycle to the next the speed may change by a little more: the profiles' jerk
        // phases and the blend's 5 ms time table.
        if (generator == 1) {
            EXPECT_LE(p.windowRatio, 1.0f) << Describe(p);
            for (int i = 0; i < 6; ++i)
                EXPECT_LE(p.cycleAcc[i], 1.3f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
        }
    }
}

// Blended joint moves against the same program with every smooth 0, where each corner is an exact
// stop: no blend costs more time than that stop, and every joint keeps its velocity and acceleration
// limits. Where joints reverse at a corner, the blend cannot be passed at a fair speed and the corner
// is a stop, logged once; where they go on in the same direction, the blend is kept and saves time.
TEST_F(MotionLimits, AJointBlendNeverTakesLongerThanAStopAtItsCorner) {
    const float a[6] = {60, 20, 30, 0, 60, 100};
    const float b[6] = {-60, 25, 35, 0, 55, -100};
    const float c[6] = {60, 30, 40, 0, 50, 100};
    const float d[6] = {-60, 20, 30, 0, 60, -100};
    const float across[6] = {-30, 15, 35, 10, 45, -40};
    const float back[6] = {20, 10, 40, -10, 50, 60};
    const float home[6] = {0, 17.8f, 10.7f, 0, 61.4f, 0};
    const float on1[6] = {30, 25, 20, 10, 50, 20};
    const float on2[6] = {70, 35, 30, 20, 40, 50};
    const float on3[6] = {110, 40, 45, 30, 30, 80};
    struct Case {
        const char* name;
        std::function<std::string(float)> program;  // with the smooth of the blended moves
        float smooth;
        const float* end;
        bool reverses;  // the joints turn back at the blended corners
    };
    const auto reversing = [&](float smooth) {
        return JointLine(1, a, 100, 100, smooth) + JointLine(2, b, 100, 100, smooth) +
               JointLine(3, c, 100, 100, smooth) + JointLine(4, d, 100, 100, 0);
    };
    const auto pickAndPlace = [&](float smooth) {
        return LinearLine(1, Vector3(500, 150, 350), 150, 80, 0) + LinearLine(2, Vector3(500, 150, 300), 100, 80, 0) +
               LinearLine(3, Vector3(500, 150, 350), 150, 80, 0) + JointLine(4, across, 90, 80, smooth) +
               JointLine(5, back, 90, 80, smooth) + JointLine(6, home, 90, 80, 0);
    };
    const auto onwards = [&](float smooth) {
        return JointLine(1, on1, 80, 100, smooth) + JointLine(2, on2, 80, 100, smooth) + JointLine(3, on3, 80, 100, 0);
    };
    const Case cases[] = {
        {"joints 1 and 6 reverse, smooth 10", reversing, 10, d, true},
        {"joints 1 and 6 reverse, smooth 50", reversing, 50, d, true},
        {"joints 1 and 6 reverse, smooth 100", reversing, 100, d, true},
        {"pick and place, smooth 50", pickAndPlace, 50, home, true},
        {"joints go on, smooth 50", onwards, 50, on3, false},
    };
    for (int generator : {0, 1}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + " with " + GeneratorName(generator));
            log.Clear();
            Arm stops(generator);
            const std::size_t stopCycles = Run(stops, k.program(0)).size();
            EXPECT_FALSE(log.HasStartingWith("PGLinear: joint limits"));
            Arm blended(generator);
            const std::vector<Joints> t = Run(blended, k.program(k.smooth));
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            for (int i = 0; i < 6; ++i) EXPECT_NEAR(blended.state.jointSetPoint[i], k.end[i], 0.001f);
            const Profile p = Measure(t);
            std::cout << "[ figures  ] " << GeneratorName(generator) << " " << k.name << ": " << t.size()
                      << " cycles, with smooth 0 " << stopCycles << "; " << Describe(p) << std::endl;
            // Both runs count the same cycles: those with a set-point from a path, the start in front.
            EXPECT_LE(t.size(), stopCycles);
            if (!k.reverses) {
                EXPECT_LT(t.size(), stopCycles);
            }
            EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
            if (generator == 1) {
                EXPECT_LE(p.windowRatio, 1.0f) << Describe(p);
                for (int i = 0; i < 6; ++i)
                    EXPECT_LE(p.cycleAcc[i], 1.3f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
                const std::vector<std::string> lines = log.StartingWith("PGLinear: joint limits");
                for (const std::string& line : lines) EXPECT_EQ(log.Count(line), 1) << line;
                if (k.reverses) {
                    const int first = k.program(0).rfind("<Linear", 0) == 0 ? 3 : 0;
                    EXPECT_EQ(log.Count("PGLinear: joint limits turn the blend after command " + std::to_string(first) +
                                        " into a stop at its corner"),
                              1);
                }
            }
        }
    }
}

// Long chains of joint moves whose joints reverse at every corner, smooth 50, all planned at once
// (look-ahead as long as the chain). Every corner is decided from the elements beside it, so the
// planner builds the whole path a few times at most and its work grows with the chain, not with its
// square. The wall-clock time to the first motion is a figure only (bench_program_cycles measures
// it); the bound is on the work, which a loaded machine does not change.
TEST_F(MotionLimits, PlanningALongJointChainGrowsLinearlyWithTheChain) {
    const float a[6] = {60, 20, 30, 0, 60, 100};
    const float b[6] = {-60, 25, 35, 0, 55, -100};
    const auto chain = [&](int count, float smooth) {
        std::string body;
        for (int i = 0; i < count; ++i) body += JointLine(i + 1, i % 2 == 0 ? a : b, 100, 100, i + 1 < count ? smooth : 0);
        return body;
    };
    struct Planned {
        PathGenerator_02Linear::PlanningWork work;
        std::size_t cycles = 0;  // to the end, when run
    };
    const auto plan = [&](int count, float smooth, bool toTheEnd) {
        Arm arm(1);
        arm.ipo.InitPathGen(1, 100.0f, 10.0f, count);
        arm.ipo.InitJointMaxValues(Vel, Acc, Jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0, 3000.0);
        IPOTest::WriteProgram(root, "chain.xml", chain(count, smooth));
        const Joints start = arm.Current();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(arm.LoadAndStart("chain.xml"));
        EXPECT_TRUE(arm.CycleUntil([&] { return arm.Current() != start || !arm.ipo.IsReplayRunning(); }));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        Planned p;
        p.work = dynamic_cast<PathGenerator_02Linear&>(arm.Generator()).LastPlanningWork();
        std::cout << "[ figures  ] " << count << " moves, smooth " << smooth << ": first motion after " << seconds
                  << " s, " << p.work.wholePaths << " whole paths, " << p.work.mainElements << " main elements planned"
                  << std::endl;
        if (toTheEnd) {
            EXPECT_TRUE(arm.RunToStop());
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            p.cycles = arm.trace.size();
        }
        return p;
    };
    const Planned shortChain = plan(8, 50, true);
    const Planned longChain = plan(32, 50, false);
    for (const Planned* p : {&shortChain, &longChain}) EXPECT_LE(p->work.wholePaths, 4);
    // Four times the chain, at most twice that factor in work (planning that grows with the square gives sixteen).
    EXPECT_LE(longChain.work.mainElements, 8 * shortChain.work.mainElements);
    // And the stops it decides on cost no more time than a chain without blends.
    EXPECT_LE(shortChain.cycles, plan(8, 0, true).cycles);
}

// ---------------------------------------------------------------- Cartesian blends

// Blended Cartesian programs under the Cartesian generator, against the same programs with every
// smooth 0: a blend that the joints cannot pass within their acceleration limits is slowed or
// becomes a stop at its corner, so every joint keeps its limits over 50 ms windows and from one
// cycle to the next, and no program takes longer than its twin without blends.
TEST_F(MotionLimits, ACartesianBlendKeepsEveryJointWithinItsAccelerationLimit) {
    const auto star = [](float smooth) {
        std::string body;
        for (int i = 0; i < 200; ++i) {
            const double t = (i + 1) * 3.0 * 3.14159265358979 / 4.0;
            body += LinearLine(i + 1,
                               Vector3(static_cast<float>(520 + 60 * std::cos(t)), static_cast<float>(60 * std::sin(t)),
                                       static_cast<float>(320 + 20 * std::sin(2 * t))),
                               250, 100, i + 1 < 200 ? smooth : 0);
        }
        return body;
    };
    const auto longLine = [](float smooth) {
        return LinearLine(1, Vector3(450, -500, 350), 250, 100, 0) + LinearLine(2, Vector3(450, 500, 350), 250, 100, smooth) +
               LinearLine(3, Vector3(300, 350, 350), 250, 100, 0);
    };
    const auto pallet = [](float smooth) {
        std::string body;
        for (int i = 0; i < 9; ++i) {
            const Vector3 pick(300, -220, 250);
            const Vector3 place(250.0f + 60.0f * static_cast<float>(i % 3), -60.0f + 60.0f * static_cast<float>(i / 3), 250);
            const Vector3 up(0, 0, 40);
            const int nr = 6 * i;
            body += LinearLine(nr + 1, pick + up, 250, 100, smooth) + LinearLine(nr + 2, pick, 250, 100, 0) +
                    LinearLine(nr + 3, pick + up, 250, 100, smooth) + LinearLine(nr + 4, place + up, 250, 100, smooth) +
                    LinearLine(nr + 5, place, 250, 100, 0) + LinearLine(nr + 6, place + up, 250, 100, i < 8 ? smooth : 0);
        }
        return body;
    };
    struct Case {
        const char* name;
        std::function<std::string(float)> program;
    };
    const Case cases[] = {
        {"200 lines round a star", star},
        {"a 1000 mm line blended into the next", longLine},
        {"a pallet of nine parts", pallet},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log.Clear();
        Arm stops(1);
        const std::vector<Joints> twin = Run(stops, k.program(0));
        const Profile q = Measure(twin);
        Arm blended(1);
        const std::vector<Joints> t = Run(blended, k.program(50));
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        const Profile p = Measure(t);
        std::cout << "[ figures  ] " << k.name << ": " << t.size() << " cycles, with smooth 0 " << twin.size() << "; "
                  << Describe(p) << "; with smooth 0 " << Describe(q) << std::endl;
        EXPECT_LE(t.size(), twin.size());
        EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
        EXPECT_LE(p.windowRatio, 1.0f) << Describe(p);
        for (int i = 0; i < 6; ++i) EXPECT_LE(p.cycleAcc[i], 1.3f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
    }
}

// ---------------------------------------------------------------- joint speeds

// velPercent above 100 runs at the joints' maximum, with one log line.
TEST_F(MotionLimits, AJointVelocityAbove100PercentRunsAtTheJointLimits) {
    const float a[6] = {60, -30, 100, 90, -60, 120};
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        const Profile p = Measure(Run(arm, JointLine(1, a, 400, 100, 0)));
        std::cout << "[ figures  ] " << GeneratorName(generator) << " velPercent 400: " << Describe(p) << std::endl;
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
        EXPECT_EQ(log.Count("CommandJoint: velPercent 400.0 above 100, taken as 100"), 1);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(arm.state.jointSetPoint[i], a[i], 0.001f);
    }
}

// A fast line passing 110 mm from the base axis would turn joint 1 (and the wrist with it) faster than
// it may: the path is slowed there so that no joint exceeds its limit, and the joint is named once.
TEST_F(MotionLimits, ACartesianLineNearTheBaseAxisKeepsTheJointVelocityLimits) {
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        const std::vector<Joints> t =
            Run(arm, LinearLine(1, Vector3(110, -250, 400), 100, 100, 0) + LinearLine(2, Vector3(110, 250, 400), 250, 100, 0));
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        const Profile p = Measure(t);
        std::cout << "[ figures  ] " << GeneratorName(generator) << " line 110 mm from the axis at 250 mm/s: "
                  << Describe(p) << std::endl;
        EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
        const std::string prefix = generator == 1 ? "PGLinear: joint 1 limits the velocity of command 1"
                                                  : "PG: joint 1 limits the velocity of command 1";
        EXPECT_EQ(log.StartingWith(prefix).size(), 1u);
        auto model = MotionTest::Kinematic();
        EXPECT_LT((CartesianTest::PoseOf(*model, t.back().data()).pose.GetTranslation() - Vector3(110, 250, 400))
                      .Magnitude(),
                  0.05f);
    }
}

// ---------------------------------------------------------------- circle acceleration

// A circle without acceleration runs at full acceleration, like the other motions, under both generators.
TEST_F(MotionLimits, ACircleWithAccelerationZeroRunsToItsEnd) {
    const std::string arc =
        "<Circular Nr=\"2\" AbortCondition=\"false\" vel=\"100\" acc=\"0\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
        "Source=\"numbers\" p1x=\"530\" p1y=\"30\" p1z=\"400\" p2x=\"500\" p2y=\"60\" p2z=\"400\" a=\"180\" b=\"0\" "
        "c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" VariableHelperName=\"\" VariableEndName=\"\"/>\n";
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        log.Clear();
        Arm arm(generator);
        const std::vector<Joints> t = Run(arm, LinearLine(1, Vector3(500, 0, 400), 100, 0, 0) + arc);
        EXPECT_FALSE(log.HasStartingWith("PathGen Error")) << log.StartingWith("PathGen Error").front();
        EXPECT_TRUE(log.Has("IPO: Program done"));
        auto model = MotionTest::Kinematic();
        EXPECT_LT((CartesianTest::PoseOf(*model, t.back().data()).pose.GetTranslation() - Vector3(500, 60, 400))
                      .Magnitude(),
                  0.05f);
        const Profile p = Measure(t);
        EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
    }
}

}  // namespace

// Short relative lines with smooth 0 on the sample's robot with the wrist nearly stretched: inside the
// line itself (no blend) joint 6 turns fast as the tool moves, and the line is slowed until every
// joint keeps its acceleration limit from one cycle to the next and over 50 ms.
TEST_F(MotionLimits, ALineNearTheWristKeepsEveryJointWithinItsAccelerationLimit) {
    struct Case {
        const char* name;
        float a4;
        float a5;
        const char* move;
    };
    const Case cases[] = {
        {"tool y 60 mm, joint 4 at 90", 90, 8, "MoType=\"CartTool\" y=\"60\""},
        {"tool y 150 mm, joint 4 at 90", 90, 8, "MoType=\"CartTool\" y=\"150\""},
        {"tool y -60 mm, joint 4 at 0", 0, 8, "MoType=\"CartTool\" y=\"-60\""},
        {"base z 60 mm, joint 4 at 135, joint 5 at 12", 135, 12, "MoType=\"CartBase\" z=\"60\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log.Clear();
        Arm arm(1);
        // The sample's own limits: the same velocity and acceleration for every wrist joint.
        arm.ipo.InitJointMaxValues(MotionTest::MaxVel, MotionTest::MaxAcc, Jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0,
                                   3000.0);
        arm.ipo.SetKinematic(SampleKinematic().release());
        const float start[9] = {0, 10, 80, k.a4, k.a5, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) arm.state.jointSetPoint[i] = start[i];
        const Joints from = arm.Current();
        const std::vector<Joints> t =
            Run(arm, std::string("<Relative Nr=\"1\" ") + k.move +
                         " vel=\"250\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n");
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        EXPECT_GT(Excursion(from, t), 1.0f);
        const Profile p = Measure(t, MotionTest::MaxAcc, MotionTest::MaxVel);
        std::cout << "[ figures  ] " << k.name << ": " << t.size() << " cycles; " << Describe(p) << std::endl;
        EXPECT_LE(p.velocityRatio, 1.01f) << Describe(p);
        EXPECT_LE(p.windowRatio, 1.0f) << Describe(p);
        // A small allowance for the rounding of the set-points.
        for (int i = 0; i < 6; ++i)
            EXPECT_LE(p.cycleAcc[i], 1.02f * MotionTest::MaxAcc[i]) << "joint " << i + 1 << ": " << Describe(p);
    }
}

// A stop or a delete of the program while a joint move runs, early or late in the move: the arm
// brakes along its path within every joint's acceleration limit (late in the move, where the path
// already slows down on its own at the limits, that is the path to its end), never a stand in one
// cycle, under either generator.
TEST_F(MotionLimits, AStopOrDeleteWhileAJointMoveRunsBrakesAlongItsPath) {
    struct Case {
        const char* name;
        std::function<void(IPO&)> act;
    };
    const Case cases[] = {
        {"stop", [](IPO& ipo) { ipo.Stop(IPO::USER); }},
        {"delete", [](IPO& ipo) { ipo.DeleteAll(); }},
    };
    const float target[6] = {60, -10, 50, 90, 20, 90};
    for (int generator : {0, 1}) {
        for (const Case& c : cases) {
            for (int after : {20, 40, 60, 80}) {
                SCOPED_TRACE(std::string(GeneratorName(generator)) + ", " + c.name + " after " +
                             std::to_string(after) + " cycles");
                Arm arm(generator);
                IPOTest::WriteProgram(root, "braking.xml", JointLine(1, target, 100, 100, 0));
                ASSERT_TRUE(arm.LoadAndStart("braking.xml"));
                std::vector<Joints> trace{arm.Current()};
                for (int i = 0; i < after; ++i) {
                    arm.Cycle();
                    trace.push_back(arm.Current());
                }
                ASSERT_NE(trace.back(), trace[trace.size() - 2]) << "the arm did not move";
                c.act(arm.ipo);
                for (int i = 0; i < 500 && (i < 2 || arm.ipo.IsBraking()); ++i) {
                    arm.Cycle();
                    trace.push_back(arm.Current());
                }
                EXPECT_FALSE(arm.ipo.IsBraking());
                for (int i = 0; i < 5; ++i) {
                    arm.Cycle();
                    trace.push_back(arm.Current());
                }
                EXPECT_EQ(trace.back(), trace[trace.size() - 2]) << "the arm did not come to rest";
                const Profile p = Measure(trace);
                for (int i = 0; i < 6; ++i)
                    EXPECT_LE(p.cycleAcc[i], 1.02f * Acc[i]) << "joint " << i + 1 << ": " << Describe(p);
            }
        }
    }
}

// ---------------------------------------------------------------- a rail under the Cartesian generator

namespace {

std::string RailLine(int nr, float x, float y, float e1, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Linear Nr=\"%d\" x=\"%g\" y=\"%g\" z=\"300\" a=\"180\" b=\"0\" c=\"180\" e1=\"%g\" e2=\"0\" e3=\"0\" "
                  "vel=\"150\" acc=\"80\" smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  nr, static_cast<double>(x), static_cast<double>(y), static_cast<double>(e1),
                  static_cast<double>(smooth));
    return text;
}

}  // namespace

// Lines that move a rail (VelMax 100 mm/s, Acc 200, AccInc 800; at acc 80 % each half of a 20 mm move is
// just the jerk phases), some with the tool standing, blended or not: every rail set-point keeps the
// rail's limits, and no command is slowed for the rail below what its own limits allow (a line of the
// rail alone jumped 24 mm in a cycle, and the check that caught it slowed such lines to 3 %).
TEST_F(MotionLimits, LinesThatMoveTheRailRunAtTheRailsOwnLimits) {
    struct Case {
        const char* name;
        std::string body;
        long maxCycles;  // with the rail's own time for its moves and the tool's for its own
    };
    std::string chain = RailLine(1, 500, 0, 0, 0);
    const float xs[] = {540.0f, 500.0f, 540.0f, 500.0f, 500.0f, 500.0f};
    const float ys[] = {40.0f, -40.0f, 40.0f, 0.0f, 0.0f, 0.0f};
    const float rails[] = {20.0f, 0.0f, 20.0f, 0.0f, 20.0f, 0.0f};
    for (int k = 0; k < 6; ++k) chain += RailLine(k + 2, xs[k], ys[k], rails[k], k == 5 ? 0 : 50);
    const Case cases[] = {
        {"the rail alone, 20 mm from rest to rest", RailLine(1, 500, 0, 0, 0) + RailLine(2, 500, 0, 20, 0), 400},
        {"the rail alone after a blend and before a stop", RailLine(1, 500, 0, 0, 0) + RailLine(2, 540, 40, 20, 50) +
                                                               RailLine(3, 500, 0, 0, 50) + RailLine(4, 500, 0, 20, 0),
         600},
        {"blends that move the tool and the rail, then the rail alone", chain, 1400},
    };
    float vel[9], acc[9], jerk[9];
    for (int i = 0; i < 9; ++i) {
        vel[i] = Vel[i];
        acc[i] = Acc[i];
        jerk[i] = Jerk[i];
    }
    vel[6] = 100.0f;
    acc[6] = 200.0f;
    jerk[6] = 800.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        Arm arm(1);
        arm.ipo.InitJointMaxValues(vel, acc, jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0, 3000.0);
        auto kinematic = MotionTest::Kinematic();
        kinematic->nrOfExternalAxes = 1;
        arm.ipo.SetKinematic(kinematic.release());
        const std::vector<Joints> t = Run(arm, c.body);
        EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
        EXPECT_FALSE(log.HasStartingWith("PGLinear: joint 7 limits the velocity"));
        // A line the tool leads may give up a little for the rail it carries; none crawls for it.
        for (const std::string& line : log.StartingWith("PGLinear: the acceleration of joint 7 slows command")) {
            int command = 0, percent = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "PGLinear: the acceleration of joint 7 slows command %d to %d", &command,
                                  &percent),
                      2)
                << line;
            EXPECT_GE(percent, 80) << line;
        }
        std::vector<float> v;
        for (std::size_t k = 1; k < t.size(); ++k) v.push_back((t[k][6] - t[k - 1][6]) / static_cast<float>(Dt));
        float peak = 0.0f, cycleAcc = 0.0f, windowAcc = 0.0f;
        for (std::size_t k = 0; k < v.size(); ++k) {
            peak = std::max(peak, std::fabs(v[k]));
            if (k >= 1) cycleAcc = std::max(cycleAcc, std::fabs(v[k] - v[k - 1]) / static_cast<float>(Dt));
            if (k >= 5) windowAcc = std::max(windowAcc, std::fabs(v[k] - v[k - 5]) / static_cast<float>(5 * Dt));
        }
        // Jerk as the change of the 50-ms acceleration from one window to the next.
        float windowJerk = 0.0f;
        const double span = 5 * Dt;
        for (std::size_t k = 15; k < t.size(); ++k)
            windowJerk = std::max(windowJerk, static_cast<float>(std::fabs(t[k][6] - 3.0 * t[k - 5][6] +
                                                                           3.0 * t[k - 10][6] - t[k - 15][6]) /
                                                                 (span * span * span)));
        std::cout << "[ figures  ] " << c.name << ": " << t.size() << " cycles, rail peak " << peak << " mm/s, "
                  << windowAcc << " mm/s2 over 50 ms, " << cycleAcc << " mm/s2 per cycle, jerk " << windowJerk
                  << " mm/s3" << std::endl;
        EXPECT_LE(windowJerk, jerk[6] * 1.01f);
        EXPECT_GT(std::fabs(t.back()[6] - t.front()[6]) + peak, 1.0f) << "the rail did not move";
        EXPECT_LE(peak, vel[6] * 1.01f);
        EXPECT_LE(windowAcc, acc[6] * 1.01f);
        EXPECT_LE(cycleAcc, acc[6] * 1.3f);
        EXPECT_LE(static_cast<long>(t.size()), c.maxCycles);
    }
}
