// The next path is planned while the path before it plays: the arm takes it on arriving instead of
// standing at the hand-over while it is planned, under both generators, and a path planned ahead
// that no longer fits (offsets changed meanwhile) is planned again from where the arm stands.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "PkgProgram/Command.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/MotionTestSupport.h"
#include "support/LogCapture.h"
#include "support/ProgramLines.h"

namespace {

using MotionTest::Joints;

const char* GeneratorName(int type) { return type == 1 ? "02Linear" : "01"; }

// The interpreter with the generator of the given type on the six-axis test robot.
struct Arm : MotionTest::Robot {
    Arm(int generator, int lookAhead) : MotionTest::Robot(false, lookAhead) {
        ipo.InitPathGen(generator, 100.0f, 10.0f, lookAhead);
        ipo.InitJointMaxValues(MotionTest::Vel, MotionTest::Acc, MotionTest::Jerk, 250.0f, 1000.0f, 3000.0f, 90.0,
                               1000.0, 3000.0);
        ipo.SetKinematic(MotionTest::Kinematic().release());
        const float start[9] = {0, 17.8f, 10.7f, 0, 61.4f, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) state.jointSetPoint[i] = start[i];
    }
};

// Each planning is held until `cycles` robot cycles have passed since it began: a planning as slow as
// the arm's own time says, however fast the machine. The cycles do not wait for a planning that is
// held, as the robot thread's never do; they wait for one that computes, so that the cycle a path
// becomes ready in does not depend on the machine.
class SlowPlanning {
public:
    SlowPlanning(IPO& ipo, long cycles) : ipo(ipo), hold(cycles) {
        ipo.SetPlanningHold([this] {
            releaseAt = cycle.load() + hold;
            ++held;
            while (cycle.load() < releaseAt.load() && !released.load())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            --held;
        });
    }
    ~SlowPlanning() {
        released = true;
        while (ipo.IsPlanning()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ipo.SetPlanningHold(nullptr);
    }
    // One robot cycle.
    void Cycle(Arm& arm) {
        Settle();
        ++cycle;
        arm.ipo.GetNextPosition(MotionTest::CycleMs, 100.0f, &arm.state);
        // A planning started in this cycle is in its hold before the next one counts.
        Settle();
    }

private:
    // Waits while a planning computes, or its hold is over and it has not yet left it.
    void Settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end &&
               ((ipo.IsPlanning() && held.load() == 0) || (held.load() > 0 && cycle.load() >= releaseAt.load())))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    IPO& ipo;
    const long hold;
    std::atomic<long> releaseAt{0};
    std::atomic<long> cycle{0};
    std::atomic<int> held{0};
    std::atomic<bool> released{false};
};

// The most cycles the set-points stood at a motion command between two motions.
struct Stands {
    long longest = 0;
    long run = 0;
    bool moved = false;
    void Add(const Joints& before, const Joints& now, bool atMotion) {
        if (before != now) {
            if (moved) longest = std::max(longest, run);
            moved = true;
            run = 0;
        } else if (moved && atMotion) {
            ++run;
        }
    }
};

bool AtMotion(const IPO& ipo) {
    const int32_t p = ipo.activeProgram, c = ipo.currentCommand;
    if (p < 0 || static_cast<std::size_t>(p) >= ipo.programs.size() || c < 0) return false;
    const auto& commands = ipo.programs[static_cast<std::size_t>(p)].commands;
    return static_cast<std::size_t>(c) < commands.size() && commands[static_cast<std::size_t>(c)]->motionKind != 2;
}

class PlanAhead : public ::testing::Test {
protected:
    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
};

std::string JointMoves() {
    const float a[6] = {40, 30, 30, 10, 50, 40};
    const float b[6] = {-30, 20, 40, -10, 60, -40};
    const float c[6] = {20, 35, 20, 20, 45, 60};
    const float d[6] = {-10, 25, 30, 0, 55, -20};
    return ProgramLines::Joint(a, 80, 100, 0) + ProgramLines::Joint(b, 80, 100, 0) +
           ProgramLines::Joint(c, 80, 100, 0) + ProgramLines::Joint(d, 80, 100, 0);
}

std::string MovesWithCommandsBetween() {
    const float a[6] = {40, 30, 30, 10, 50, 40};
    const float b[6] = {-30, 20, 40, -10, 60, -40};
    const float c[6] = {20, 35, 20, 20, 45, 60};
    return ProgramLines::Joint(a, 80, 100, 0) + "<Output Nr=\"2\" Channel=\"DOut1\" State=\"true\"/>\n" +
           "<Comment Nr=\"3\" Descr=\"across\"/>\n" + ProgramLines::Joint(b, 80, 100, 0) +
           "<Wait Nr=\"5\" Type=\"Time\" Seconds=\"0.2\"/>\n" + ProgramLines::Joint(c, 80, 100, 0);
}

std::string BlendedLines() {
    std::string body = ProgramLines::Down(500, 0, 350, 150, 100, 0);
    const float points[8][2] = {{560, 80},  {500, 160}, {430, 80}, {500, 0},
                                {560, -80}, {500, -160}, {430, -80}, {500, 0}};
    for (int i = 0; i < 8; ++i) body += ProgramLines::Down(points[i][0], points[i][1], 350, 150, 100, i < 7 ? 50 : 0);
    return body;
}

// A planning that takes 40 cycles (400 ms) of the arm's time: the arm stands no longer at a path's
// hand-over than the paths need by themselves (where every cycle waits for the planning), and plays
// the same set-points as there.
TEST_F(PlanAhead, TheArmTakesTheNextPathOnArrivingHoweverLongItIsPlanned) {
    constexpr long SlowCycles = 40;
    struct Case {
        const char* name;
        std::string body;
        int lookAhead;
    };
    const Case cases[] = {{"joint moves that stop", JointMoves(), 3},
                          {"blended lines", BlendedLines(), 3},
                          {"moves with an output, a comment and a wait between", MovesWithCommandsBetween(), 3}};
    for (const Case& c : cases) {
        for (int generator : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + " / " + GeneratorName(generator));
            IPOTest::WriteProgram(root, "ahead.xml", c.body);
            // Every cycle waits for the planning.
            std::vector<Joints> waited;
            Stands own;
            {
                Arm arm(generator, c.lookAhead);
                ASSERT_TRUE(arm.LoadAndStart("ahead.xml"));
                Joints before = arm.Current();
                for (long k = 0; k < 20000 && arm.ipo.IsReplayRunning(); ++k) {
                    arm.Cycle();
                    own.Add(before, arm.Current(), AtMotion(arm.ipo));
                    before = arm.Current();
                    waited.push_back(arm.Current());
                }
                ASSERT_FALSE(arm.ipo.IsReplayRunning());
            }
            // Each planning slow; the cycles go on.
            Arm arm(generator, c.lookAhead);
            std::vector<Joints> slow;
            Stands stands;
            uint64_t ahead = 0;
            {
                SlowPlanning planning(arm.ipo, SlowCycles);
                ASSERT_TRUE(arm.LoadAndStart("ahead.xml"));
                Joints before = arm.Current();
                for (long k = 0; k < 20000 && arm.ipo.IsReplayRunning(); ++k) {
                    planning.Cycle(arm);
                    stands.Add(before, arm.Current(), AtMotion(arm.ipo));
                    before = arm.Current();
                    slow.push_back(before);
                }
                ASSERT_FALSE(arm.ipo.IsReplayRunning());
                ahead = arm.ipo.GetPathsPlannedAhead();
            }
            EXPECT_GT(ahead, 0u);
            // The paths' own stands are those where every cycle waits for the planning.
            std::cout << "[ figures  ] " << c.name << " / " << GeneratorName(generator) << ": longest stand "
                      << stands.longest << " cycles, the paths' own " << own.longest << ", " << ahead
                      << " paths planned ahead" << std::endl;
            EXPECT_LE(stands.longest, own.longest) << "cycles stood at a hand-over";
            EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
            // The first path is planned while the arm stands at the start: the set-points after that
            // stand are those of the run that waited for every planning, cycle by cycle.
            const auto moves = [](const std::vector<Joints>& trace) {
                std::size_t k = 1;
                while (k < trace.size() && trace[k] == trace[0]) ++k;
                return std::vector<Joints>(trace.begin() + static_cast<long>(k - 1), trace.end());
            };
            const std::vector<Joints> a = moves(waited), b = moves(slow);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t k = 0; k < a.size(); ++k) ASSERT_EQ(a[k], b[k]) << "cycle " << k;
        }
    }
}

// Offsets set while a path plays: the path planned ahead with the old ones is not taken; the next path
// is planned with the new offsets when the arm arrives, and the program ends where it ends with
// offsets set before its start.
TEST_F(PlanAhead, OffsetsChangedWhileAPathPlaysReachTheNextPath) {
    const float offsets[15] = {5, -4, 3, 2, -2, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int generator : {0, 1}) {
        SCOPED_TRACE(GeneratorName(generator));
        IPOTest::WriteProgram(root, "offsets.xml", JointMoves());
        Joints expected{};
        {
            Arm arm(generator, 3);
            arm.ipo.OffsetSet(offsets);
            ASSERT_TRUE(arm.LoadAndStart("offsets.xml"));
            ASSERT_TRUE(arm.RunToStop());
            expected = arm.Current();
        }
        Arm arm(generator, 3);
        ASSERT_TRUE(arm.LoadAndStart("offsets.xml"));
        // Well into the third path: the fourth is planned ahead by then.
        long atThird = 0;
        for (long k = 0; k < 20000 && arm.ipo.IsReplayRunning(); ++k) {
            arm.Cycle();
            if (arm.ipo.currentCommand == 2 && ++atThird == 30) arm.ipo.OffsetSet(offsets);
        }
        ASSERT_FALSE(arm.ipo.IsReplayRunning());
        ASSERT_EQ(atThird > 30, true);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(arm.Current()[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)], 1e-3) << "joint " << i + 1;
    }
}

}  // namespace
