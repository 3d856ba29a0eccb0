// Jogging against the limits of the arm, the six-axis sample's robot master
// in this process on the simulated bus, every joint's set-point read per
// cycle from the bus's frame log: letting go, reversing, jogging into the
// reach limit, a wall of the virtual box or a joint limit, and through the
// wrist singularity. Each joint keeps its velocity and acceleration limits
// and a jog held by a limit says which one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "controller/LiveRobotTest.h"
#include "controller/RobotMaster.h"
#include "kinematics/RobotKinematic.h"
#include "server/RemoteRobotSupport.h"
#include "support/LogCapture.h"

namespace {

using RemoteRobotTest::SetPointsSince;
using SimBusTest::WaitFor;

constexpr double Dt = 0.01;  // the sample's cycle
constexpr float MaxVelocity[6] = {90, 90, 90, 120, 120, 120};
constexpr float MaxAcceleration = 500;
constexpr float MaxJerk = 2000;  // the sample's JointAccelerationIncs

enum class Prepare { WorkingPose, WristNearSingularity, JointOneNarrowed, BoxWallAhead };

struct JogCase {
    const char* name;
    MotionType motion;
    Prepare prepare;
    float first[6];      // jog values held first
    int firstCycles;     // for so many cycles, or (0) until a limit holds the jog
    float second[6];     // then these (all 0: let go)
    int secondCycles;
    int heldBy;          // the kinematic code a limit holding the jog reports (0: none, -1: not checked)
    const char* message; // what clients are told then
    float fullSpeed;     // mm/s the TCP runs at after the first values' cycles (0: not checked)
};

void PrintTo(const JogCase& c, std::ostream* out) { *out << c.name; }

const JogCase Cases[] = {
    {"LetGoAtFullSpeed", MotionTypeRobotCartBase, Prepare::WorkingPose, {0, -100, 0, 0, 0, 0}, 50, {}, 0, 0, "", 200},
    {"Reversal", MotionTypeRobotCartBase, Prepare::WorkingPose, {0, 100, 0, 0, 0, 0}, 80, {0, -100, 0, 0, 0, 0}, 80,
     0, "", 0},
    {"IntoTheReachLimit", MotionTypeRobotCartBase, Prepare::WorkingPose, {100, 0, 0, 0, 0, 0}, 0, {}, 0, 22,
     "Jog stopped: Out of reach", 0},
    {"IntoAWallOfTheVirtualBox", MotionTypeRobotCartBase, Prepare::BoxWallAhead, {100, 0, 0, 0, 0, 0}, 0, {}, 0, 30,
     "Jog stopped: Virtual box violated in X+", 0},
    {"IntoAJointLimit", MotionTypeRobotCartBase, Prepare::JointOneNarrowed, {0, 100, 0, 0, 0, 0}, 0, {}, 0, 14,
     "Jog stopped: Joint limit max reached", 0},
    {"TurningNearTheWristSingularity", MotionTypeRobotCartBase, Prepare::WristNearSingularity,
     {0, 0, 0, 100, 0, 0}, 150, {0, 0, 0, -100, 0, 0}, 150, -1, "", 0},
    {"JointJogIntoItsLimit", MotionTypeRobotJoint, Prepare::JointOneNarrowed, {100, 0, 0, 0, 0, 0}, 0, {}, 0, 14,
     "Jog stopped: Joint limit max reached", 0},
};

// Where a change of motion type comes from.
enum class ModeSource { Console, Client, PLC };

// The sample's robot master on the simulated bus with its frame log, and a jog held cycle by cycle.
class JogBus : public SimBusTest::LiveRobotTest {
protected:
    // The arm on the bus with the frame log on, enabled; no referencing needed to jog.
    void StartEnabled() {
    sample.EditRobot([](tinyxml2::XMLElement* robot) {
        robot->FirstChildElement("Referencing")->SetAttribute("Mandatory", "false");
    });
    sample.StartBus(FrameLog());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(WaitFor([&]() { return State().errorText.find("_MNE") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());
    }
    std::string FrameLog() const { return sample.File("frames.log"); }
    std::uintmax_t Mark() const { return std::filesystem::file_size(FrameLog()); }
    int CyclesSince(std::uintmax_t mark) const {
        return static_cast<int>(SetPointsSince(FrameLog(), mark)[0].size());
    }

    // Holds the jog values until the condition holds or the robot ran `cycles` cycles.
    void Hold(const float values[6], int cycles, const std::function<bool(const DataTypes::RobotState&)>& until) {
        float jog[9] = {};
        for (int i = 0; i < 6; ++i) jog[i] = values[i];
        const std::uintmax_t mark = Mark();
        // The wall-clock bound only keeps a broken run from hanging; the cycles decide.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (std::chrono::steady_clock::now() < guard) {
            rm->SetJogValues(jog);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (until && until(State())) return;
            if (CyclesSince(mark) >= cycles) return;
        }
    }
    // Holds the jog values (all 0: lets go) until every module's set-point stood still for 30
    // cycles; false when the arm still moved after 600 cycles.
    bool HoldUntilRest(const float values[6]) {
        float jog[9] = {};
        for (int i = 0; i < 6; ++i) jog[i] = values[i];
        const std::uintmax_t mark = Mark();
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < guard) {
            rm->SetJogValues(jog);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto s = SetPointsSince(FrameLog(), mark);
            if (s[0].size() > 600) return false;
            if (s[0].size() < 30) continue;
            bool still = true;
            for (const auto& joint : s)
                for (std::size_t k = joint.size() - 30; k < joint.size(); ++k) still = still && joint[k] == joint.back();
            if (still) return true;
        }
        return false;
    }
    void LetGoAndWaitForRest() {
        const float none[6] = {};
        EXPECT_TRUE(HoldUntilRest(none)) << "the arm did not come to rest after the jog was let go";
    }
    void JogJointTo(int joint, float target) {
        const float start = State().jointSetPoint[joint];
        float jog[6] = {};
        jog[joint] = target > start ? 60.0f : -60.0f;
        Hold(jog, 3000, [&](const DataTypes::RobotState& s) {
            return target > start ? s.jointSetPoint[joint] >= target : s.jointSetPoint[joint] <= target;
        });
        LetGoAndWaitForRest();
    }
    // Enabled, and jogged out of the wrist and centre singularities of the all-zero start.
    void StartEnabledAwayFromSingularities(float joint4 = 60.0f) {
        ASSERT_NO_FATAL_FAILURE(StartEnabled());
        JogJointTo(1, 30.0f);
        JogJointTo(2, 60.0f);
        JogJointTo(4, joint4);
    }
    // The motion type changed as the source changes it.
    void ChangeMotionType(ModeSource source, MotionType type) {
        switch (source) {
            case ModeSource::Console:
                // The console's key steps through the types in turn.
                while (rm->GetMotionType() != type) rm->ToggleMotionMode();
                break;
            case ModeSource::Client:
                rm->SetMotionMode(type);  // what codes 21 to 24 call
                break;
            case ModeSource::PLC:
                rm->motionType = type;  // what the Modbus register writes
                break;
        }
    }
    void NarrowJointOne() {
        rm->ChangeSettings([&]() {
            float limits[9][2];
            rm->GetKinematic()->GetMinMaxValues(limits);
            limits[0][0] = -20.0f;
            limits[0][1] = 20.0f;
            rm->SetKinematicLimits(limits);
        });
    }
};

class JogLimitsBus : public JogBus, public ::testing::WithParamInterface<JogCase> {};

TEST_P(JogLimitsBus, EveryJointKeepsItsLimitsAndALimitHoldingTheJogIsNamed) {
    const JogCase& c = GetParam();
    const float joint4 = c.prepare == Prepare::WristNearSingularity ? 6.0f : 60.0f;
    ASSERT_NO_FATAL_FAILURE(StartEnabledAwayFromSingularities(joint4));
    if (c.prepare == Prepare::JointOneNarrowed) NarrowJointOne();
    if (c.prepare == Prepare::BoxWallAhead) {
        const float wall = State().pose(0, 3) + 60.0f;
        rm->ChangeSettings([&]() {
            rm->SetVirtualBox(true, DataTypes::Vector3(-2000, -2000, -2000), DataTypes::Vector3(wall, 2000, 2000));
        });
    }
    rm->SetMotionMode(c.motion);
    ClearMessages();

    const std::uintmax_t from = Mark();
    std::function<bool(const DataTypes::RobotState&)> held;
    if (c.firstCycles == 0)
        held = [&](const DataTypes::RobotState& s) { return s.kinematicState == c.heldBy; };
    Hold(c.first, c.firstCycles == 0 ? 4000 : c.firstCycles, held);
    // In the open a jog reaches its speed as fast as its ramp lets it (200 mm/s at 500 mm/s2: 40
    // cycles, and the few more the joints' jerk asks to build the acceleration up and take it off).
    if (c.fullSpeed > 0) {
        EXPECT_NEAR(State().cartSpeed, c.fullSpeed, 0.02f * c.fullSpeed);
    }
    if (c.firstCycles == 0) {
        ASSERT_EQ(State().kinematicState, c.heldBy) << "the jog was never held by its limit";
        // Held on, the arm brakes to rest and stays there.
        EXPECT_TRUE(HoldUntilRest(c.first)) << "the arm did not come to rest at the limit";
        const DataTypes::RobotState atLimit = State();
        // Held at the edge for 300 cycles more: the refusal is not logged again every cycle.
        TestSupport::LogCapture log;
        Hold(c.first, 300, {});
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(State().jointSetPoint[j], atLimit.jointSetPoint[j], 0.05f) << j;
        EXPECT_EQ(State().kinematicState, c.heldBy);
        EXPECT_TRUE(HasMessage(c.message)) << c.message;
        int refusals = 0;
        for (const std::string& line : log.Lines())
            for (const char* part : {"InvKin", "Kinematic Error", "JointLimits", "Virtual", "Jog stopped"})
                if (line.find(part) != std::string::npos) ++refusals;
        EXPECT_EQ(refusals, 0) << "of " << log.Lines().size() << " lines, the last: "
                               << (log.Lines().empty() ? "" : log.Lines().back());
    }
    if (c.secondCycles > 0) Hold(c.second, c.secondCycles, {});
    ASSERT_NO_FATAL_FAILURE(LetGoAndWaitForRest());

    const RemoteRobotTest::JointPeaks p = RemoteRobotTest::MeasurePeaks(SetPointsSince(FrameLog(), from));
    for (int j = 0; j < 6; ++j) {
        std::printf("[ figures  ] %s: joint %d peak %.1f deg/s, %.1f deg/s2, %.0f deg/s3\n", c.name, j + 1,
                    p.velocity[j], p.acceleration[j], p.jerk[j]);
        EXPECT_LE(p.velocity[j], 1.01f * MaxVelocity[j]) << "joint " << j + 1;
        EXPECT_LE(p.acceleration[j], 1.01f * MaxAcceleration) << "joint " << j + 1;
        EXPECT_LE(p.jerk[j], 1.01f * MaxJerk) << "joint " << j + 1;
    }
    if (c.prepare == Prepare::JointOneNarrowed) {
        EXPECT_LE(State().jointSetPoint[0], 20.0f + 1e-3f);
        if (c.motion == MotionTypeRobotJoint) {
            EXPECT_NEAR(State().jointSetPoint[0], 20.0f, 0.05f);
        }
    }
}

// A change of motion type from each source while a joint jog runs at full speed: the jog brakes
// to rest within every joint's limits (acceleration and jerk), and once back in joint jogging with
// nothing held the arm stays where it is: no ramp speed outlives the change.

struct ModeCase {
    const char* name;
    ModeSource source;
    bool held;        // the jog is still held when the type changes (else let go 5 cycles before)
    MotionType to;    // the type changed to
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

const ModeCase ModeCases[] = {
    {"ConsoleToggleDuringTheBraking", ModeSource::Console, false, MotionTypeRobotCartBase},
    {"ClientCodeDuringTheBraking", ModeSource::Client, false, MotionTypeRobotCartBase},
    {"ClientCodeWithTheJogHeld", ModeSource::Client, true, MotionTypePlatform},
    {"PLCWithTheJogHeld", ModeSource::PLC, true, MotionTypePlatform},
};

class JogModeChangeBus : public JogBus, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(JogModeChangeBus, TheJogBrakesWithinTheLimitsAndNothingMovesAfterwards) {
    const ModeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartEnabled());
    rm->SetMotionMode(MotionTypeRobotJoint);
    const auto change = [&](MotionType type) { ChangeMotionType(c.source, type); };

    const std::uintmax_t from = Mark();
    const float full[6] = {100, 0, 0, 0, 0, 0};
    const float none[6] = {};
    Hold(full, 150, {});
    if (!c.held) Hold(none, 5, {});
    change(c.to);
    EXPECT_TRUE(HoldUntilRest(c.held ? full : none)) << "the arm did not come to rest after the change";
    change(MotionTypeRobotJoint);
    const std::uintmax_t back = Mark();
    Hold(none, 100, {});
    const auto after = SetPointsSince(FrameLog(), back);
    for (std::size_t j = 0; j < 6; ++j) {
        ASSERT_FALSE(after[j].empty());
        const auto range = std::minmax_element(after[j].begin(), after[j].end());
        EXPECT_LT(*range.second - *range.first, 0.01f) << "joint " << j + 1 << " moved with no jog held";
    }
    const auto setPoints = SetPointsSince(FrameLog(), from);
    const float travelled = setPoints[0].back() - setPoints[0].front();
    EXPECT_GT(travelled, 50.0f) << "joint 1 was not jogging at speed";
    const RemoteRobotTest::JointPeaks p = RemoteRobotTest::MeasurePeaks(setPoints);
    for (int j = 0; j < 6; ++j) {
        std::printf("[ figures  ] %s: joint %d peak %.1f deg/s, %.1f deg/s2, %.0f deg/s3\n", c.name, j + 1,
                    p.velocity[j], p.acceleration[j], p.jerk[j]);
        EXPECT_LE(p.velocity[j], 1.01f * MaxVelocity[j]) << "joint " << j + 1;
        EXPECT_LE(p.acceleration[j], 1.01f * MaxAcceleration) << "joint " << j + 1;
        EXPECT_LE(p.jerk[j], 1.01f * MaxJerk) << "joint " << j + 1;
    }
}

// A jog key held through a change of motion type, from each source: the change ends the jog, the
// arm brakes to rest and stays there while the key is still held; let go and pressed again, it jogs
// in the new type.
struct HeldKeyCase {
    const char* name;
    ModeSource source;
    MotionType from;
    MotionType to;
    float held[6];
};

void PrintTo(const HeldKeyCase& c, std::ostream* out) { *out << c.name; }

const HeldKeyCase HeldKeyCases[] = {
    {"ClientJointToCartesian", ModeSource::Client, MotionTypeRobotJoint, MotionTypeRobotCartBase, {100, 0, 0, 0, 0, 0}},
    {"ConsoleJointToCartesian", ModeSource::Console, MotionTypeRobotJoint, MotionTypeRobotCartBase,
     {0, 0, 100, 0, 0, 0}},
    {"PLCCartesianToJoint", ModeSource::PLC, MotionTypeRobotCartBase, MotionTypeRobotJoint, {0, 100, 0, 0, 0, 0}},
    {"ClientToolToJoint", ModeSource::Client, MotionTypeRobotCartTool, MotionTypeRobotJoint, {0, 0, -100, 0, 0, 0}},
};

class JogHeldThroughModeChangeBus : public JogBus, public ::testing::WithParamInterface<HeldKeyCase> {};

TEST_P(JogHeldThroughModeChangeBus, TheKeyMustBeLetGoAndPressedAgain) {
    const HeldKeyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartEnabledAwayFromSingularities());
    rm->SetMotionMode(c.from);
    const auto change = [&](MotionType type) { ChangeMotionType(c.source, type); };

    const std::uintmax_t from = Mark();
    Hold(c.held, 60, {});
    change(c.to);
    EXPECT_TRUE(HoldUntilRest(c.held)) << "the arm did not come to rest after the change";
    const DataTypes::RobotState rest = State();
    // Braked where it was, not run on in the new type up to a limit of the arm.
    EXPECT_EQ(rest.kinematicState, 0) << "the held key jogged on in the new type into a limit";
    Hold(c.held, 100, {});
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(State().jointSetPoint[j], rest.jointSetPoint[j]) << "joint " << j + 1 << " set off with the key held";
    const float none[6] = {};
    Hold(none, 3, {});
    Hold(c.held, 60, {});
    float moved = 0.0f;
    for (int j = 0; j < 6; ++j) moved = std::max(moved, std::fabs(State().jointSetPoint[j] - rest.jointSetPoint[j]));
    EXPECT_GT(moved, 0.5f) << "pressed again, the key did not jog";
    ASSERT_NO_FATAL_FAILURE(LetGoAndWaitForRest());

    const RemoteRobotTest::JointPeaks p = RemoteRobotTest::MeasurePeaks(SetPointsSince(FrameLog(), from));
    for (int j = 0; j < 6; ++j) {
        EXPECT_LE(p.velocity[j], 1.01f * MaxVelocity[j]) << "joint " << j + 1;
        EXPECT_LE(p.acceleration[j], 1.01f * MaxAcceleration) << "joint " << j + 1;
        EXPECT_LE(p.jerk[j], 1.01f * MaxJerk) << "joint " << j + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, JogHeldThroughModeChangeBus, ::testing::ValuesIn(HeldKeyCases),
                         [](const ::testing::TestParamInfo<HeldKeyCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, JogLimitsBus, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<JogCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Sources, JogModeChangeBus, ::testing::ValuesIn(ModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
