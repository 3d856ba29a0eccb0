// Ordinary programs under both path generators, the six-axis sample's robot
// master in this process on the simulated bus, every joint's set-point read per
// cycle from the bus's frame log: Joint, Linear and Circular moves with exact
// stops and blended chains of each keep every joint's velocity, acceleration
// and jerk limits, and the program runs to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "controller/LiveRobotTest.h"
#include "controller/RobotMaster.h"
#include "server/RemoteRobotSupport.h"
#include "support/ProgramLines.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using RemoteRobotTest::SetPointsSince;
using SimBusTest::WaitFor;

constexpr double Dt = 0.01;      // the sample's cycle
constexpr std::size_t Span = 5;  // 50 ms in cycles
constexpr float MaxVelocity[6] = {90, 90, 90, 120, 120, 120};
constexpr float MaxAcceleration = 500;
constexpr float MaxJerk = 2000;

// Peaks of each joint over the set-points: velocity from one cycle to the next, acceleration as the
// change of the 50-ms velocity over 50 ms, jerk as the change of the 50-ms acceleration over 50 ms,
// each less what the set-points' rounding to their module's step (1/gear scale of a degree) can add.
struct Peaks {
    float velocity[6] = {};
    float acceleration[6] = {};
    float jerk[6] = {};
    std::size_t jerkAt[6] = {};
};

Peaks Measure(const std::vector<std::vector<float>>& setPoints) {
    Peaks p;
    const double w = Dt * Span;
    for (std::size_t j = 0; j < 6; ++j) {
        const std::vector<float>& s = setPoints[j];
        const double half = 0.5 / std::fabs(RemoteRobotTest::GearScales[j]);
        for (std::size_t k = 1; k < s.size(); ++k) {
            const double v = (std::fabs(s[k] - s[k - 1]) - 2.0 * half) / Dt;
            p.velocity[j] = std::max(p.velocity[j], static_cast<float>(v));
            if (k < 2 * Span) continue;
            const double a = (std::fabs(s[k] - 2.0 * s[k - Span] + s[k - 2 * Span]) - 4.0 * half) / (w * w);
            p.acceleration[j] = std::max(p.acceleration[j], static_cast<float>(a));
            if (k < 3 * Span) continue;
            const double jerk =
                (std::fabs(s[k] - 3.0 * s[k - Span] + 3.0 * s[k - 2 * Span] - s[k - 3 * Span]) - 8.0 * half) /
                (w * w * w);
            if (jerk > p.jerk[j]) {
                p.jerk[j] = static_cast<float>(jerk);
                p.jerkAt[j] = k;
            }
        }
    }
    return p;
}

using ProgramLines::Arc;
using ProgramLines::Down;
using ProgramLines::Linear;

std::string JointMove(const float a[6], float velPercent, float acc, float smooth) {
    return ProgramLines::Joint(a, velPercent, acc, smooth);
}

const float Working[6] = {0, 45, 45, 0, 90, 0};
const float A2Up[6] = {0, 62, 45, 0, 90, 0};
const float Turned[6] = {-30, 10, 50, 20, 40, -20};
const float Down300[6] = {0, 17.827632f, 100.7325f, 0, 61.445f, 0};  // the tool down at (480, 0, 300)
const float BlendA[6] = {60, 30, 40, 50, 40, 70};
const float BlendB[6] = {-40, 20, 60, -40, 70, -60};
const float Step5[6] = {5, 45, 45, 0, 90, 0};
const float Step15[6] = {15, 45, 45, 0, 90, 0};
const float Step45[6] = {15, 45, 45, 30, 90, 0};

struct ProgramCase {
    const char* name;
    std::string body;
};

std::vector<ProgramCase> Programs() {
    return {
        {"JointMovesWithExactStops", JointMove(Working, 60, 50, 0) + JointMove(A2Up, 60, 60, 0) +
                                         JointMove(Turned, 100, 80, 0) + JointMove(Working, 50, 50, 0)},
        {"LinearMovesWithExactStops", JointMove(Working, 60, 50, 0) + Down(620, 80, 450, 100, 50, 0) +
                                          Down(660, -80, 380, 120, 50, 0) + Down(620, 80, 450, 100, 50, 0)},
        {"ArcsWithExactStops", JointMove(Down300, 80, 80, 0) + Down(540, 40, 300, 150, 80, 0) +
                                   Arc(570, 10, 540, -20, 300, 120, 80, 0) + Arc(510, 10, 540, 40, 300, 120, 80, 0)},
        {"BlendedLinearChain", JointMove(Down300, 80, 80, 0) + Down(540, 40, 300, 150, 80, 50) +
                                   Down(600, -40, 350, 150, 80, 50) + Down(520, -80, 300, 150, 80, 50) +
                                   Down(480, 0, 300, 150, 80, 0)},
        {"BlendedArcChain", JointMove(Down300, 80, 80, 0) + Down(540, 40, 300, 150, 80, 40) +
                                Arc(570, 10, 540, -20, 300, 120, 80, 30) +
                                Linear(470, -40, 320, 170, 5, 180, 150, 80, 30) +
                                Down(480, 0, 300, 150, 80, 0)},
        // Short moves at full speed and acceleration, each planned as one jerk-limited move.
        {"ShortJointMovesAtFullSpeed", JointMove(Working, 100, 100, 0) + JointMove(Step5, 100, 100, 0) +
                                           JointMove(Step15, 100, 100, 0) + JointMove(Step45, 100, 100, 0) +
                                           JointMove(Working, 100, 100, 0)},
        {"BlendedJointChain", JointMove(BlendA, 100, 100, 50) + JointMove(BlendB, 100, 100, 50) +
                                  JointMove(Working, 100, 100, 0)},
    };
}

struct Case {
    const char* generator;
    ProgramCase program;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.program.name << " / " << c.generator; }

std::vector<Case> Cases() {
    std::vector<Case> out;
    for (const ProgramCase& p : Programs())
        for (const char* g : {"01", "02Linear"}) out.push_back({g, p});
    return out;
}

class ProgramJerkBus : public SimBusTest::LiveRobotTest, public ::testing::WithParamInterface<Case> {
protected:
    std::string FrameLog() const { return sample.File("frames.log"); }
    std::uintmax_t Mark() const { return std::filesystem::file_size(FrameLog()); }
    TestSupport::LogCapture log;
};

TEST_P(ProgramJerkBus, EveryJointKeepsItsVelocityAccelerationAndJerkLimits) {
    const Case& c = GetParam();
    sample.EditRobot([&](tinyxml2::XMLElement* robot) {
        robot->FirstChildElement("Referencing")->SetAttribute("Mandatory", "false");
        robot->FirstChildElement("PathGeneration")->SetAttribute("GeneratorType", c.generator);
    });
    TestSupport::WriteFile(sample.File("Data/Programs/Jerk.xml"),
                           "<?xml version=\"1.0\"?>\n<Program>\n" + c.program.body + "</Program>\n");
    sample.StartBus(FrameLog());
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(WaitFor([&]() { return State().errorText.find("_MNE") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(ResetAndEnable());

    const std::uintmax_t from = Mark();
    ASSERT_NO_FATAL_FAILURE(RunProgramOnce("Jerk.xml"));
    EXPECT_TRUE(WaitFor([&]() { return log.Has("IPO: Program done"); }));
    EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
    // The set-points of the cycles after the end, standing, close the trace.
    const std::uintmax_t end = Mark();
    ASSERT_TRUE(WaitFor([&]() { return SetPointsSince(FrameLog(), end)[0].size() > 3 * Span; }));

    const Peaks p = Measure(SetPointsSince(FrameLog(), from));
    for (int j = 0; j < 6; ++j) {
        std::printf("[ figures  ] %s / %s: joint %d peak %.1f deg/s, %.1f deg/s2, %.0f deg/s3 (cycle %zu)\n",
                    c.program.name, c.generator, j + 1, p.velocity[j], p.acceleration[j], p.jerk[j], p.jerkAt[j]);
        EXPECT_LE(p.velocity[j], 1.01f * MaxVelocity[j]) << "joint " << j + 1;
        EXPECT_LE(p.acceleration[j], 1.01f * MaxAcceleration) << "joint " << j + 1;
        EXPECT_LE(p.jerk[j], 1.05f * MaxJerk) << "joint " << j + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramJerkBus, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.program.name) + "_" +
                                    (std::string(info.param.generator) == "01" ? "Joint01" : "Linear02");
                         });

}  // namespace
