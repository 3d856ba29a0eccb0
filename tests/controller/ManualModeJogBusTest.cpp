// Jogging in the manual (velocity-limited) operation mode on the simulated bus, the six-axis
// sample's robot master in this process on the maker's v3 modules and on CANopen drives: joint
// and Cartesian jogs reversed at speed and carried through a change of the motion type. The TCP
// speed is rebuilt cycle by cycle from the set-points in the bus's frame log and stays within the
// mode's limit; the bus's own judge counts no set-point beyond a joint's velocity, acceleration or
// jerk limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/LogSingleton.h"
#include "controller/CANopenFrameLog.h"
#include "controller/LiveRobotTest.h"
#include "controller/RobotMaster.h"
#include "kinematics/RobotKinematic.h"
#include "server/RemoteRobotSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using SimBusTest::WaitFor;

constexpr double Dt = 0.01;          // the sample's cycle
constexpr float ManualLimit = 100.0f;  // mm/s, as the project's OperationModes line sets it

using Bus = SimBusTest::BusKind;

// One jog: `first` held in `firstType`, then `second` held in `secondType` (a change of the motion
// type while `first` is still held; the jog is let go and `second` pressed afresh), then let go.
// `manualAtSpeed`: `first` starts in the automatic mode and the manual mode comes while it runs.
struct JogCase {
    const char* name;
    MotionType firstType;
    float first[6];
    MotionType secondType;
    float second[6];
    bool manualAtSpeed = false;
};

const JogCase Cases[] = {
    {"JointReversal", MotionTypeRobotJoint, {100, 0, 0, 0, 0, 0}, MotionTypeRobotJoint, {-100, 0, 0, 0, 0, 0}},
    {"JointReversalOfTwoJoints", MotionTypeRobotJoint, {100, -100, 0, 0, 0, 0}, MotionTypeRobotJoint,
     {-100, 100, 0, 0, 0, 0}},
    {"JointToCartesian", MotionTypeRobotJoint, {100, 0, 0, 0, 0, 0}, MotionTypeRobotCartBase, {0, -100, 0, 0, 0, 0}},
    {"CartesianToJoint", MotionTypeRobotCartBase, {0, 100, 0, 0, 0, 0}, MotionTypeRobotJoint, {-100, 0, 0, 0, 0, 0}},
    {"CartesianReversal", MotionTypeRobotCartBase, {100, 0, 0, 0, 0, 0}, MotionTypeRobotCartBase,
     {-100, 0, 0, 0, 0, 0}},
    {"ToolReversal", MotionTypeRobotCartTool, {0, 0, 100, 0, 0, 0}, MotionTypeRobotCartTool, {0, 0, -100, 0, 0, 0}},
    {"ManualModeEnteredDuringAJointJog", MotionTypeRobotJoint, {100, 0, 0, 0, 0, 0}, MotionTypeRobotJoint,
     {-100, 0, 0, 0, 0, 0}, true},
    {"ManualModeEnteredDuringACartesianJog", MotionTypeRobotCartBase, {0, 100, 0, 0, 0, 0}, MotionTypeRobotCartBase,
     {0, -100, 0, 0, 0, 0}, true},
};

void PrintTo(const JogCase& c, std::ostream* out) { *out << c.name; }

// DIO module 112, channel 25: the manual mode's enable.
constexpr const char* ManualMode = "inputs 112 0x20";

class ManualModeJogBus : public SimBusTest::LiveRobotTest,
                         public ::testing::WithParamInterface<std::tuple<Bus, JogCase>> {
protected:
    void SetUp() override {
        LiveRobotTest::SetUp();
        if (Canopen()) TestSupport::CopyFixture("canopen-robot.xml", sample.RobotFile());
        sample.EditRobot([&](tinyxml2::XMLElement* robot) {
            robot->FirstChildElement("Referencing")->SetAttribute("Mandatory", "false");
        });
        LogSingleton* log = LogSingleton::instance();
        log->Active = true;
        log->ManualMaxVelMMPerSec = ManualLimit;
        log->DInOpModeAuto = 24;
        log->DInEnableMotionInManualMode = 25;
        ASSERT_NO_FATAL_FAILURE(StartEnabledInAutoMode(FrameLog(), Canopen()));
    }
    // The test's own copy of the arm's model, taken before the robot thread starts using the live one.
    void BeforeFinishInit() override { model.reset(rm->GetKinematic()->clone()); }

    bool Canopen() const { return std::get<0>(GetParam()).canopen; }
    std::string FrameLog() const { return sample.File("frames.log"); }

    // Where the frame log stands: its size for the v3 reader, its last time stamp for CANopen's.
    struct Mark {
        std::uintmax_t size = 0;
        double time = 0.0;
    };
    Mark MarkNow() const {
        Mark m;
        m.size = std::filesystem::file_size(FrameLog());
        if (Canopen()) {
            const std::vector<SimBusTest::CANopenFrame> frames = SimBusTest::ReadFrameLog(FrameLog());
            if (!frames.empty()) m.time = frames.back().time;
        }
        return m;
    }
    // The six joints' position set-points (degrees) sent since the mark, one a cycle.
    std::vector<std::vector<float>> SetPointsSince(const Mark& mark) const {
        if (!Canopen()) return RemoteRobotTest::SetPointsSince(FrameLog(), mark.size);
        std::vector<std::vector<float>> setPoints(6);
        for (const SimBusTest::CANopenFrame& f : SimBusTest::ReadFrameLog(FrameLog()))
            if (f.time > mark.time && f.IsSetPoint())
                setPoints[f.Node() - 1].push_back(static_cast<float>(f.Le32(0)) /
                                                  RemoteRobotTest::GearScales[f.Node() - 1]);
        return setPoints;
    }

    // Holds the jog values for `cycles` cycles of the robot thread.
    void Hold(const float values[6], uint64_t cycles) {
        float jog[9] = {};
        for (int i = 0; i < 6; ++i) jog[i] = values[i];
        const uint64_t from = rm->GetPublishedCycles();
        ASSERT_TRUE(WaitFor(
            [&]() {
                rm->SetJogValues(jog);
                return rm->GetPublishedCycles() >= from + cycles;
            },
            120s));
    }
    // Lets go and waits until every set-point stood for 30 cycles.
    bool LetGoUntilRest() {
        const float none[9] = {};
        return WaitFor(
            [&]() {
                rm->SetJogValues(none);
                const float before[6] = {State().jointSetPoint[0], State().jointSetPoint[1], State().jointSetPoint[2],
                                         State().jointSetPoint[3], State().jointSetPoint[4], State().jointSetPoint[5]};
                const uint64_t from = rm->GetPublishedCycles();
                if (!WaitFor([&]() { return rm->GetPublishedCycles() >= from + 30; }, 60s)) return false;
                for (int j = 0; j < 6; ++j)
                    if (State().jointSetPoint[j] != before[j]) return false;
                return true;
            },
            60s);
    }
    void JogJointTo(int joint, float target) {
        const float start = State().jointSetPoint[joint];
        float jog[9] = {};
        jog[joint] = target > start ? 60.0f : -60.0f;
        ASSERT_TRUE(WaitFor([&]() {
            rm->SetJogValues(jog);
            const float now = State().jointSetPoint[joint];
            return target > start ? now >= target : now <= target;
        }, 60s));
        ASSERT_TRUE(LetGoUntilRest());
    }

    DataTypes::Vector3 Tcp(const float joints[6]) {
        float q[9] = {};
        for (int j = 0; j < 6; ++j) q[j] = joints[j];
        model->SetJoints(q, false);
        return model->pose.GetTranslation();
    }

    // The TCP speed over each three cycles, less what the set-points' rounding to the drives' steps
    // may add to it: one step of each joint, as far as it moves the TCP there. Over three cycles that
    // rounding is a third of a single cycle's, and a speed held for three cycles shows whole.
    std::vector<double> TcpSpeeds(const std::vector<std::vector<float>>& s) {
        constexpr std::size_t W = 3;
        std::size_t n = s[0].size();
        for (const auto& joint : s) n = std::min(n, joint.size());
        std::vector<double> speeds;
        for (std::size_t k = W; k < n; ++k) {
            float from[6];
            float to[6];
            for (int j = 0; j < 6; ++j) {
                from[j] = s[j][k - W];
                to[j] = s[j][k];
            }
            const DataTypes::Vector3 a = Tcp(from);
            const DataTypes::Vector3 b = Tcp(to);
            double rounding = 0.0;
            for (int j = 0; j < 6; ++j) {
                float nudged[6];
                std::copy(to, to + 6, nudged);
                nudged[j] += 1.0f / std::fabs(RemoteRobotTest::GearScales[j]);
                rounding += (Tcp(nudged) - b).Magnitude();
            }
            speeds.push_back(((b - a).Magnitude() - rounding) / (W * Dt));
        }
        return speeds;
    }

    std::unique_ptr<RobotKinematic> model;
};

TEST_P(ManualModeJogBus, TheTcpKeepsTheModesSpeedAndEveryJointItsLimits) {
    const JogCase& c = std::get<1>(GetParam());
    // Out of the wrist and centre singularities of the all-zero start.
    ASSERT_NO_FATAL_FAILURE(JogJointTo(1, 30.0f));
    ASSERT_NO_FATAL_FAILURE(JogJointTo(2, 60.0f));
    ASSERT_NO_FATAL_FAILURE(JogJointTo(4, 60.0f));
    if (!c.manualAtSpeed) {
        sample.Bus().Line(ManualMode);
        ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
    }
    rm->SetMotionMode(c.firstType);

    Mark from = MarkNow();
    if (c.manualAtSpeed) {
        // The automatic mode's full speed, then the manual mode: the jog slows to the mode's speed
        // within every joint's limits, and from then on keeps it.
        ASSERT_NO_FATAL_FAILURE(Hold(c.first, 60));
        sample.Bus().Line(ManualMode);
        ASSERT_TRUE(WaitFor([&]() { return rm->GetOperationMode() == RobotMaster::OperationModeVelocityLimited; }));
        ASSERT_NO_FATAL_FAILURE(Hold(c.first, 50));
        from = MarkNow();
    } else {
        ASSERT_NO_FATAL_FAILURE(Hold(c.first, 150));
    }
    if (c.secondType != c.firstType) {
        rm->SetMotionMode(c.secondType);
        ASSERT_NO_FATAL_FAILURE(Hold(c.first, 60));
        ASSERT_TRUE(LetGoUntilRest());
    }
    ASSERT_NO_FATAL_FAILURE(Hold(c.second, 150));
    ASSERT_TRUE(LetGoUntilRest());

    const std::vector<double> speeds = TcpSpeeds(SetPointsSince(from));
    ASSERT_GT(speeds.size(), 150u);
    const auto peak = std::max_element(speeds.begin(), speeds.end());
    std::printf("[ figures  ] %s / %s: TCP peak %.2f mm/s in cycle %d of %d\n", std::get<0>(GetParam()).name, c.name,
                *peak, static_cast<int>(peak - speeds.begin()), static_cast<int>(speeds.size()));
    int over = 0;
    for (double v : speeds) over += v > ManualLimit ? 1 : 0;
    EXPECT_EQ(over, 0) << "cycles above " << ManualLimit << " mm/s, the highest " << *peak;
    // The jogs ran at the limit rather than below it.
    EXPECT_GT(*peak, 0.9 * ManualLimit);

    const SimBusTest::JudgeVerdict verdict = sample.Bus().Judge();
    ASSERT_TRUE(verdict.read) << "the bus gave no verdict";
    EXPECT_GT(verdict.setPoints, 0u);
    EXPECT_EQ(verdict.counted, 0u) << verdict.line;
    EXPECT_EQ(verdict.cuts, 0u) << verdict.line;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Bus, JogCase>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(BothBuses, ManualModeJogBus,
                         ::testing::Combine(::testing::ValuesIn(SimBusTest::BothBuses), ::testing::ValuesIn(Cases)), CaseName);

}  // namespace
