// A virtual box or joint limits a client sets are the ones the next move is
// planned against, under both path generators: narrowed, a move across the new
// wall or limit is refused before any set-point moves, with a text naming it;
// widened, a move the old ones refused runs. Set-points read per cycle from the
// simulated bus's frame log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"
#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using RemoteRobotTest::ExpectStandingStill;
using RemoteRobotTest::RemoteRobot;
using RemoteRobotTest::SetPointsSince;
using ServerTest::Client;
using ServerTest::Frame;

// The arm out of its singularities, where the moves below start.
constexpr float WorkingPose[6] = {0, 30, 60, 0, 60, 0};

// Where the sample's tool is at the working pose.
DataTypes::Vector3 TcpAtWorkingPose(const std::string& robotFile) {
    tinyxml2::XMLDocument doc;
    doc.LoadFile(robotFile.c_str());
    const char* type = doc.FirstChildElement("Robot")->FirstChildElement("Kinematic")->Attribute("Type");
    std::unique_ptr<RobotKinematic> model = KinematicFactory::Create(type);
    model->Init("Sample", type, robotFile, -1);
    float joints[9] = {};
    for (int i = 0; i < 6; ++i) joints[i] = WorkingPose[i];
    model->SetJoints(joints, false);
    return model->pose.GetTranslation();
}

enum class Change { NarrowedBox, WidenedBox, NarrowedLimits, WidenedLimits, LimitsNarrowedDuringAMove };

struct LimitCase {
    const char* name;
    const char* id;       // the case's part of the test's name
    Change change;
    bool refused;         // the move is refused before motion (else it runs to its end)
    const char* text;     // the refusal's text
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase Cases[] = {
    {"box narrowed", "BoxNarrowed", Change::NarrowedBox, true, "Virtual box violated in Y+"},
    {"box widened", "BoxWidened", Change::WidenedBox, false, ""},
    {"joint limits narrowed", "JointLimitsNarrowed", Change::NarrowedLimits, true, "Joint Max"},
    {"joint limits widened", "JointLimitsWidened", Change::WidenedLimits, false, ""},
    // The running move keeps the limits it was planned with; the next one is refused.
    {"joint limits narrowed during a move", "JointLimitsNarrowedDuringAMove", Change::LimitsNarrowedDuringAMove, false,
     "Joint Max"},
};

// Runs a move and returns the set-points from its command on, once the arm stood still again
// (or the refusal came); `error` gets the first error event.
// `during` is told the set-points so far at every look.
std::vector<std::vector<float>> MoveAndWatch(
    RemoteRobot& robot, Client& client, int counter, const std::string& move, std::string& error,
    const std::function<void(const std::vector<std::vector<float>>&)>& during = {}) {
    const std::uintmax_t from = std::filesystem::file_size(robot.FrameLog());
    EXPECT_EQ(robot.Ask(client, counter, move, "CMD").rfind("CMDACK", 0), 0u) << move;
    error.clear();
    std::vector<std::vector<float>> setPoints;
    // The move's end is told after the arm stands, and a loaded machine tells it later.
    bool ended = false;
    // Bounded by the cycles the bus saw: 15 s of motion at most, then 30 cycles at rest.
    for (int polls = 0; polls < 600; ++polls) {
        const Frame frame = client.Next(100ms);
        if (frame.counter >= 0) robot.seen.push_back(frame.body);
        if (frame.body.rfind("EXECERROR", 0) == 0 && error.empty()) error = frame.body;
        ended = ended || frame.body.rfind("EXECERROR", 0) == 0 || frame.body.rfind("EXECEND", 0) == 0;
        setPoints = SetPointsSince(robot.FrameLog(), from);
        if (during) during(setPoints);
        const std::vector<float>& s = setPoints[0];
        if (s.size() > 1500) break;
        if (s.size() < 60) continue;
        bool still = true;
        for (const auto& joint : setPoints)
            for (std::size_t k = joint.size() - 30; k < joint.size(); ++k) still = still && joint[k] == joint.back();
        if (still && ended) break;
    }
    return setPoints;
}

// A generator and one change of the table: one cell each, so the cases run side by side.
class RemoteWorkspaceLimitChange : public ::testing::TestWithParam<std::tuple<const char*, LimitCase>> {};

// A generator: "01" or "02Linear".
class RemoteWorkspaceLimits : public ::testing::TestWithParam<const char*> {};

std::string GeneratorName(const char* generator) {
    return std::string(generator) == "01" ? "JointGenerator" : "CartesianGenerator";
}

TEST_P(RemoteWorkspaceLimitChange, TheNextMoveIsPlannedAgainstTheBoxAndLimitsAClientSet) {
    const std::string generator = std::get<0>(GetParam());
    const LimitCase& c = std::get<1>(GetParam());
    const DataTypes::Vector3 tcp =
        TcpAtWorkingPose(std::string(KORVELLA_SAMPLES_DIR) + "/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml");
    // The project's own box keeps the move below out when it is to be widened.
    RemoteRobot robot([&](tinyxml2::XMLElement* project) {
        if (c.change != Change::WidenedBox) return;
        tinyxml2::XMLElement* box = project->FirstChildElement("VirtualBox");
        box->SetAttribute("active", "True");
        box->SetAttribute("yMax", tcp.y + 30.0f);
    }, [&](tinyxml2::XMLElement* file) {
        file->FirstChildElement("PathGeneration")->SetAttribute("GeneratorType", generator.c_str());
        // The file's own A1 limits keep the move below out when they are to be widened.
        if (c.change == Change::WidenedLimits) file->FirstChildElement("SoftwareMinMax")->SetAttribute("A1Max", "20");
    });
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    int counter = 10;
    char line[256];
    std::snprintf(line, sizeof(line), "CMD Move Joint %g %g %g %g %g %g 0 0 0 50", WorkingPose[0], WorkingPose[1],
                  WorkingPose[2], WorkingPose[3], WorkingPose[4], WorkingPose[5]);
    std::string error;
    MoveAndWatch(robot, client, ++counter, line, error);
    ASSERT_TRUE(error.empty()) << error;

    std::string move;
    const auto setBox = [&](float yMax) {
        std::snprintf(line, sizeof(line), "CONFIG SetVBox True -2000 2000 -2000 %g -2000 2000", yMax);
        ASSERT_TRUE(client.SendFrame(++counter, line));
    };
    switch (c.change) {
        case Change::NarrowedBox:
            setBox(tcp.y + 30.0f);
            move = "CMD Move RelativeBase 0 100 0 0 0 0 0 0 0 50";
            break;
        case Change::WidenedBox:
            setBox(tcp.y + 300.0f);
            move = "CMD Move RelativeBase 0 100 0 0 0 0 0 0 0 50";
            break;
        case Change::NarrowedLimits:
            ASSERT_TRUE(client.SendFrame(
                ++counter, "CONFIG SetKinematicLimits -20 20 -170 100 -175 175 -175 175 -125 125 -350 350"));
            move = "CMD Move RelativeJoint 45 0 0 0 0 0 0 0 0 50";
            break;
        case Change::WidenedLimits:
            ASSERT_TRUE(client.SendFrame(
                ++counter, "CONFIG SetKinematicLimits -170 170 -170 100 -175 175 -175 175 -125 125 -350 350"));
            move = "CMD Move RelativeJoint 45 0 0 0 0 0 0 0 0 50";
            break;
        case Change::LimitsNarrowedDuringAMove:
            break;
    }
    bool narrowed = false;
    const auto during = [&](const std::vector<std::vector<float>>& s) {
        // Once joint 1 is on its way: narrowed below where the running move ends.
        if (c.change != Change::LimitsNarrowedDuringAMove || narrowed || s[0].empty() || s[0].back() < 5.0f) return;
        EXPECT_TRUE(client.SendFrame(
            ++counter, "CONFIG SetKinematicLimits -20 20 -170 100 -175 175 -175 175 -125 125 -350 350"));
        narrowed = true;
    };
    if (c.change == Change::LimitsNarrowedDuringAMove) move = "CMD Move RelativeJoint 45 0 0 0 0 0 0 0 0 20";
    // The change is read before the move: the client's frames are taken in order.
    const auto setPoints = MoveAndWatch(robot, client, ++counter, move, error, during);
    if (c.change == Change::LimitsNarrowedDuringAMove) {
        EXPECT_TRUE(error.empty()) << error;
        ASSERT_FALSE(setPoints[0].empty());
        EXPECT_TRUE(narrowed);
        EXPECT_NEAR(setPoints[0].back(), 45.0f, 0.05f) << "the running move was cut off";
        // The client is told when the change applies.
        EXPECT_TRUE(robot.Saw(client, "MESSAGE Kinematic limits changed: they apply from the next move"));
        const auto next = MoveAndWatch(robot, client, ++counter, "CMD Move RelativeJoint 10 0 0 0 0 0 0 0 0 50", error);
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        ExpectStandingStill(next, "moved though the move was refused");
        return;
    }
    if (c.refused) {
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        ExpectStandingStill(setPoints, "moved though the move was refused");
    } else {
        EXPECT_TRUE(error.empty()) << error;
        float moved = 0.0f;
        for (const auto& joint : setPoints)
            if (!joint.empty()) moved = std::max(moved, std::fabs(joint.back() - joint.front()));
        EXPECT_GT(moved, 5.0f) << "the move did not run";
    }
}

// A joint move whose start and target lie inside a box a client narrowed, while its arc between
// them passes the wall: the arm brakes to rest before the wall within every joint's limits and the
// move fails naming the wall, under both generators.
TEST_P(RemoteWorkspaceLimits, AJointMoveWhoseArcPassesANarrowedWallBrakesBeforeIt) {
    const std::string generator = GetParam();
    const std::string robotFile =
        std::string(KORVELLA_SAMPLES_DIR) + "/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml";
    RemoteRobot robot({}, [&](tinyxml2::XMLElement* file) {
        file->FirstChildElement("PathGeneration")->SetAttribute("GeneratorType", generator.c_str());
    });
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    // Where the tool is as the first joint turns the working pose about the base.
    tinyxml2::XMLDocument doc;
    doc.LoadFile(robotFile.c_str());
    std::unique_ptr<RobotKinematic> model =
        KinematicFactory::Create(doc.FirstChildElement("Robot")->FirstChildElement("Kinematic")->Attribute("Type"));
    model->Init("Sample", "KorvellaSix", robotFile, -1);
    const auto xAt = [&](const float* sixJoints) {
        float joints[9] = {};
        for (int i = 0; i < 6; ++i) joints[i] = sixJoints[i];
        model->SetJoints(joints, false);
        return model->pose.GetTranslation().x;
    };
    float start[6] = {30, 30, 60, 0, 60, 0};
    float middle[6] = {0, 30, 60, 0, 60, 0};
    const float wall = 0.5f * (xAt(start) + xAt(middle));

    int counter = 10;
    std::string error;
    MoveAndWatch(robot, client, ++counter, "CMD Move Joint 30 30 60 0 60 0 0 0 0 50", error);
    ASSERT_TRUE(error.empty()) << error;
    char line[160];
    std::snprintf(line, sizeof(line), "CONFIG SetVBox True -2000 %g -2000 2000 -2000 2000", wall);
    ASSERT_TRUE(client.SendFrame(++counter, line));
    const auto setPoints = MoveAndWatch(robot, client, ++counter, "CMD Move Joint -30 30 60 0 60 0 0 0 0 50", error);
    EXPECT_NE(error.find("Virtual box violated in X+"), std::string::npos) << error;
    ASSERT_GT(setPoints[0].size(), 30u);
    EXPECT_LT(setPoints[0].back(), 29.0f) << "the move did not start";
    // Every cycle inside the wall, and every joint within its limits on the way to rest.
    for (std::size_t k = 0; k < setPoints[0].size(); ++k) {
        float joints[6];
        for (int j = 0; j < 6; ++j) joints[j] = setPoints[static_cast<std::size_t>(j)][std::min(k, setPoints[j].size() - 1)];
        ASSERT_LE(xAt(joints), wall + 0.05f) << "cycle " << k;
    }
    const RemoteRobotTest::JointPeaks p = RemoteRobotTest::MeasurePeaks(setPoints);
    const float maxVelocity[6] = {90, 90, 90, 120, 120, 120};
    for (int j = 0; j < 6; ++j) {
        std::printf("[ figures  ] %s: joint %d peak %.1f deg/s, %.1f deg/s2, %.0f deg/s3\n", generator.c_str(), j + 1,
                    p.velocity[j], p.acceleration[j], p.jerk[j]);
        EXPECT_LE(p.velocity[j], 1.01f * maxVelocity[j]) << "joint " << j + 1;
        EXPECT_LE(p.acceleration[j], 1.01f * 500.0f) << "joint " << j + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Generators, RemoteWorkspaceLimitChange,
                         ::testing::Combine(::testing::Values("01", "02Linear"), ::testing::ValuesIn(Cases)),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, LimitCase>>& info) {
                             return GeneratorName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).id;
                         });
INSTANTIATE_TEST_SUITE_P(Generators, RemoteWorkspaceLimits, ::testing::Values("01", "02Linear"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return GeneratorName(info.param); });

}  // namespace
