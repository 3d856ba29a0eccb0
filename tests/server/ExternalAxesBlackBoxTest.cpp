// A cell of the six-axis arm with a rail (position mode), a turntable
// (velocity mode) and a gripper on the bus, all simulated: the controller
// program beside the simulated bus, driven by a remote client, a Modbus client
// and programs, every cycle read from the bus's frame log.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller/RobotMasterSimBus.h"
#include "hardware/VQTCANV2Codec.h"
#include "server/ModbusTestSupport.h"
#include "server/RemoteRobotSupport.h"
#include "server/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Codec = Hardware::VQTCANV2Codec;
using ServerTest::Client;
using ServerTest::WaitFor;

constexpr double CycleSeconds = 0.01;  // the sample's CycleTimeMS

// The cell's modules beside the arm's (16..96) and DIO module 112.
constexpr int GripperId = 128;
constexpr float GripperGear = 10.0f;
constexpr int RailId = 144;
constexpr float RailGear = 1000.0f;  // fine enough to see accelerations cycle by cycle
constexpr double RailAcc = 200.0;
constexpr double RailVelMax = 100.0;
constexpr int TurntableId = 160;
constexpr float TurntableGear = 100.0f;
constexpr double TurntableAcc = 180.0;
constexpr double TurntableVelMax = 90.0;
constexpr double TurntableAccInc = 4 * TurntableAcc;  // as the cell's project gives it
// The arm's first joint: module, gear and acceleration limit of the sample's robot file.
constexpr int J1Id = 16;
constexpr float J1Gear = 190.0f;
constexpr double J1Acc = 500.0;

struct CellSetup {
    bool rail = true;
    bool turntable = true;
    bool gripper = true;
    // Referencing sequence entries 6 and 7 (the external axes), -1: not referenced by it.
    int refStep6 = 6;
    int refStep7 = 7;
    std::string generator = "01";
    double railMax = 1000.0;
    // The start program the project names (loaded at start-up), and its commands.
    std::string program;
    std::string programBody;
};

const char* const StillProgram = "    <Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.1\"/>\n";
// Out 200 mm with the first joint turning 10 degrees beside it, and back: the rail dominates both moves.
const char* const RailProgram =
    "    <Joint Nr=\"1\" a1=\"10\" a2=\"0\" a3=\"90\" a4=\"0\" a5=\"90\" a6=\"0\" e1=\"200\" e2=\"0\" "
    "e3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n"
    "    <Joint Nr=\"2\" a1=\"0\" a2=\"0\" a3=\"90\" a4=\"0\" a5=\"90\" a6=\"0\" e1=\"0\" e2=\"0\" "
    "e3=\"0\" velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
// The turntable from +90 to -30 deg/s and to rest, each with SetVel's acceleration (300, above the axis's).
const char* const TurnProgram = "    <SetVel Nr=\"1\" Joint=\"1\" Vel=\"90\" Acc=\"300\"/>\n"
                                "    <Wait Nr=\"2\" Type=\"Time\" Seconds=\"1\"/>\n"
                                "    <SetVel Nr=\"3\" Joint=\"1\" Vel=\"-30\" Acc=\"300\"/>\n"
                                "    <Wait Nr=\"4\" Type=\"Time\" Seconds=\"1\"/>\n"
                                "    <SetVel Nr=\"5\" Joint=\"1\" Vel=\"0\" Acc=\"300\"/>\n"
                                "    <Wait Nr=\"6\" Type=\"Time\" Seconds=\"1\"/>\n";

// The values one module was sent, in order: position set-points or velocity set-points. They
// start some cycles before `from` (a byte offset of the log), so that the change of a value an
// action makes at once is seen as the step it is.
struct ModuleFrames {
    std::vector<float> positions;
    std::vector<float> velocities;
};

ModuleFrames FramesOf(const std::string& path, std::uintmax_t from, int id, float gear) {
    ModuleFrames out;
    constexpr std::uintmax_t Before = 4096;  // about ten cycles of the cell's frames
    std::ifstream in(path);
    const std::uintmax_t start = from > Before ? from - Before : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string line;
    if (start > 0) std::getline(in, line);  // the offset may fall inside a line
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, frame;
        if (!(fields >> time >> frame) || frame.size() < 4 || frame[3] != '#' || frame[4] == 'R') continue;
        if (std::stoi(frame.substr(0, 3), nullptr, 16) != id) continue;
        const std::string hex = frame.substr(4);
        const int length = static_cast<int>(hex.size() / 2);
        if (length > 8) continue;
        uint8_t data[8] = {};
        for (int i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        const auto decoded = Codec::DecodeControllerFrame(id, length, data);
        if (decoded.kind == Codec::ControllerFrame::PositionSetPoint)
            out.positions.push_back(Codec::PositionFromRaw(decoded.positionRaw, gear, 0.0f));
        if (decoded.kind == Codec::ControllerFrame::VelocitySetPoint)
            out.velocities.push_back(static_cast<float>(decoded.velocityRaw) / gear);
    }
    return out;
}

// Largest change from one cycle to the next, per second: velocities from positions, accelerations from those.
double PeakVelocity(const std::vector<float>& p) {
    double peak = 0.0;
    for (std::size_t k = 1; k < p.size(); ++k) peak = std::max(peak, std::fabs(p[k] - p[k - 1]) / CycleSeconds);
    return peak;
}
// Peak acceleration over `cycles` cycles: the velocity of a cycle against the one `cycles` before.
double PeakAcceleration(const std::vector<float>& p, std::size_t cycles) {
    double peak = 0.0;
    for (std::size_t k = cycles + 1; k < p.size(); ++k) {
        const double now = (p[k] - p[k - 1]) / CycleSeconds;
        const double before = (p[k - cycles] - p[k - cycles - 1]) / CycleSeconds;
        peak = std::max(peak, std::fabs(now - before) / (static_cast<double>(cycles) * CycleSeconds));
    }
    return peak;
}
// Largest change of a velocity set-point from one cycle to the next.
double PeakStep(const std::vector<float>& v) {
    double peak = 0.0;
    for (std::size_t k = 1; k < v.size(); ++k) peak = std::max(peak, static_cast<double>(std::fabs(v[k] - v[k - 1])));
    return peak;
}
// Largest change of that step from one cycle to the next: the jerk, times the cycle squared.
double PeakStepChange(const std::vector<float>& v) {
    double peak = 0.0;
    for (std::size_t k = 2; k < v.size(); ++k)
        peak = std::max(peak, static_cast<double>(std::fabs(v[k] - 2.0f * v[k - 1] + v[k - 2])));
    return peak;
}

// The six-axis sample with the cell's modules, on the simulated bus (frame log on), the
// controller beside it, its remote-control and Modbus servers on free loopback ports.
class Cell : public RemoteRobotTest::RemoteRobot {
public:
    explicit Cell(const CellSetup& setup) : RemoteRobot(Deferred{}) {
        if (setup.gripper) {
            std::ofstream tool(sample.File("Data/Tools/BusGripper.xml"));
            tool << "<?xml version=\"1.0\"?>\n<Tool>\n"
                    "  <OFFSET OffsetX=\"0\" OffsetY=\"0\" OffsetZ=\"120\" OffsetA=\"0\" OffsetB=\"0\" OffsetC=\"0\"/>\n"
                    "  <KINEMATIC Motion=\"linear\" MotionMin=\"0\" MotionMax=\"80\" MotionVel=\"3\"/>\n"
                    "  <INTERFACE Protocol=\"bus\" BusID=\""
                 << GripperId << "\" GearScale=\"" << GripperGear << "\" GearZero=\"0\"/>\n</Tool>\n";
        }
        if (!setup.program.empty()) {
            std::ofstream out(sample.File("Data/Programs/" + setup.program));
            out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n" << setup.programBody << "</Program>\n";
        }
        sample.EditRobot([&](tinyxml2::XMLElement* robot) {
            robot->FirstChildElement("PathGeneration")->SetAttribute("GeneratorType", setup.generator.c_str());
        });
        sample.EditProject([&](tinyxml2::XMLElement* project) {
            if (setup.gripper) project->FirstChildElement("Robot")->SetAttribute("Tool", "BusGripper.xml");
            project->FirstChildElement("Program")->SetAttribute("Repeat", "False");
            if (!setup.program.empty())
                project->FirstChildElement("Program")->SetAttribute("File", setup.program.c_str());
            // The velocity-mode axis is sent its velocity times the override.
            project->FirstChildElement("Program")->SetAttribute("Override", 100);
            tinyxml2::XMLElement* sequence = project->FirstChildElement("PLCInterfaceRefSequence");
            for (int i = 0; i < 9; ++i) sequence->SetAttribute(("RefDelay" + std::to_string(i)).c_str(), 0);
            sequence->SetAttribute("JointToRef6", setup.refStep6);
            sequence->SetAttribute("JointToRef7", setup.refStep7);
            tinyxml2::XMLElement* after = project->FirstChildElement("VirtualBox");
            auto addAxis = [&](int number, const char* type, const char* mode, int id, float gear, double velMax,
                               double acc, double min, double max) {
                tinyxml2::XMLElement* axis = project->GetDocument()->NewElement("ExternalAxis");
                axis->SetAttribute("Type", type);
                axis->SetAttribute("Number", number);
                axis->SetAttribute("MotionMode", mode);
                axis->SetAttribute("Kinematic", "Independent");
                axis->SetAttribute("ID", id);
                axis->SetAttribute("GearScale", gear);
                axis->SetAttribute("Min", min);
                axis->SetAttribute("Max", max);
                axis->SetAttribute("VelMax", velMax);
                axis->SetAttribute("Acc", acc);
                axis->SetAttribute("AccInc", 4 * acc);
                project->InsertAfterChild(after, axis);
                after = axis;
            };
            if (setup.rail) addAxis(0, "Rail", "Position", RailId, RailGear, RailVelMax, RailAcc, -100, setup.railMax);
            if (setup.turntable)
                addAxis(setup.rail ? 1 : 0, "Turntable", "Velocity", TurntableId, TurntableGear, TurntableVelMax,
                        TurntableAcc, -360, 360);
            tinyxml2::XMLElement* environment = project->FirstChildElement("Environment");
            tinyxml2::XMLElement* modbus = environment->FirstChildElement("ModbusServer");
            modbus->SetAttribute("Active", "True");
        });
        // The simulator also builds the axes and the bus gripper the project names.
        Start({"--project", sample.ProjectFile()});
        modbusPort = korvella->ModbusPort();
    }

    std::uintmax_t LogSize() const {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(FrameLog(), error);
        return error ? 0 : size;
    }
    ModuleFrames Since(std::uintmax_t from, int id, float gear) const { return FramesOf(FrameLog(), from, id, gear); }
    // Waits until the module was sent `count` more set-points of the kind since `from`; false when it was not.
    bool WaitFrames(std::uintmax_t from, int id, float gear, std::size_t count, bool velocities) const {
        return WaitFor(
            [&]() {
                const ModuleFrames f = Since(from, id, gear);
                return (velocities ? f.velocities.size() : f.positions.size()) >= count;
            },
            60s);
    }
    // Waits until a position set-point (or velocity) of the module came within 0.01 of `value`.
    bool WaitReached(std::uintmax_t from, int id, float gear, float value, bool velocities) const {
        return WaitFor(
            [&]() {
                const ModuleFrames f = Since(from, id, gear);
                const std::vector<float>& v = velocities ? f.velocities : f.positions;
                return std::any_of(v.begin(), v.end(), [&](float x) { return std::fabs(x - value) <= 0.01f; });
            },
            60s);
    }
    // Waits until the module's last `still` position set-points (or velocities) are all `value`.
    bool WaitSettled(std::uintmax_t from, int id, float gear, float value, bool velocities, std::size_t still = 20) {
        return WaitFor(
            [&]() {
                const ModuleFrames f = Since(from, id, gear);
                const std::vector<float>& v = velocities ? f.velocities : f.positions;
                if (v.size() < still) return false;
                for (std::size_t k = v.size() - still; k < v.size(); ++k)
                    if (std::fabs(v[k] - value) > 0.01f) return false;
                return true;
            },
            60s);
    }

    void Enable(Client& client) {
        ASSERT_EQ(Ask(client, 901, "CMD Enable", "CMD"), "CMDACK 901");
        ASSERT_TRUE(WaitFor(
            [&]() { return client.NextStartingWith("STATUS", 1s).body.find(" ERROR NoError ") != std::string::npos; },
            60s))
            << "the cell never enabled" << korvella->Tail();
    }
    // Enables, starts the referencing sequence and waits until the joints report `referenced`
    // (as "GetReferencingInfo" lists them, 1 or 0 per place).
    void EnableAndReference(Client& client, const std::string& referenced = " Joints 1 1 1 1 1 1 1 1 0 ") {
        ASSERT_NO_FATAL_FAILURE(Enable(client));
        ASSERT_EQ(Ask(client, 902, "CMD ReferenceAllJoints", "CMD"), "CMDACK 902");
        ASSERT_TRUE(korvella->WaitForMessage("Referencing joint 6")) << korvella->Tail();
        std::string info;
        ASSERT_TRUE(WaitFor(
            [&]() {
                info = Ask(client, 903, "CMD GetReferencingInfo", "INFO ReferencingInfo");
                return info.find(referenced) != std::string::npos;
            },
            60s))
            << info << korvella->Tail();
        // The driver's own verdict, which the start checks, follows with the next status frames.
        if (referenced == " Joints 1 1 1 1 1 1 1 1 0 ") {
            ASSERT_TRUE(korvella->WaitForMessage("VQTCANV2 protocol: robot is referenced now")) << korvella->Tail();
        }
    }
    // Starts the start program; true once it was started.
    bool RunProgram(Client& client) {
        return Ask(client, 911, "CMD StartProgram", "CMD") == "CMDACK 911" && korvella->WaitForMessage("Starting Program");
    }

    int modbusPort = 0;
};

// Modbus velocity registers of an external axis (slot), 32 bits in tenths.
std::vector<uint16_t> VelocityWords(double velocity) {
    const int32_t tenths = static_cast<int32_t>(std::lround(velocity * 10.0));
    return {static_cast<uint16_t>(static_cast<uint32_t>(tenths) & 0xFFFFu),
            static_cast<uint16_t>(static_cast<uint32_t>(tenths) >> 16)};
}
double VelocityOf(const std::vector<uint16_t>& words) {
    if (words.size() != 2) return NAN;
    return static_cast<int32_t>(static_cast<uint32_t>(words[0]) | (static_cast<uint32_t>(words[1]) << 16)) / 10.0;
}

// ------------------------------------------------------------ the simulated cell and its referencing

struct ReferencingCase {
    const char* name;
    int refStep7;
    bool startAccepted;
};

class ExternalAxesReferencing : public ::testing::TestWithParam<ReferencingCase> {};

TEST_P(ExternalAxesReferencing, TheBusCarriesTheCellAndTheSequenceReferencesItsAxes) {
    const ReferencingCase& c = GetParam();
    CellSetup setup;
    setup.refStep7 = c.refStep7;
    setup.program = "Still.xml";
    setup.programBody = StillProgram;
    Cell cell(setup);
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    // Every module the project and the tool file name answers: the cell enables, and the
    // sequence references the external axes it names.
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(
        client, c.startAccepted ? " Joints 1 1 1 1 1 1 1 1 0 " : " Joints 1 1 1 1 1 1 1 0 0 "));

    cell.Ask(client, 905, "CMD StartProgram", "CMD");
    if (c.startAccepted) {
        EXPECT_TRUE(cell.korvella->WaitForMessage("Starting Program")) << cell.korvella->Tail(60);
    } else {
        // The refusal names the joint the sequence left out.
        EXPECT_TRUE(cell.korvella->WaitForMessage("Cannot start program, joint 7 is not referenced"))
            << cell.korvella->Tail();
        EXPECT_EQ(cell.korvella->Count("Cannot start program, joint 6 is not referenced"), 0);
        EXPECT_EQ(cell.korvella->Count("Starting Program"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, ExternalAxesReferencing,
                         ::testing::Values(ReferencingCase{"BothAxesInTheSequence", 7, true},
                                           ReferencingCase{"TurntableLeftOut", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ position mode: the rail's acceleration

struct RailMove {
    const char* name;
    // A remote command, or empty for a program of two joint moves.
    const char* command;
};

class RailAcceleration : public ::testing::TestWithParam<std::string> {};

TEST_P(RailAcceleration, EveryJointOfAMoveKeepsItsOwnAccelerationLimit) {
    CellSetup setup;
    setup.generator = GetParam();
    setup.program = "Rail.xml";
    setup.programBody = RailProgram;
    Cell cell(setup);
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    const RailMove moves[] = {
        {"direct move out", "CMD Move Joint 10 0 90 0 90 0 200 0 0 100"},
        {"direct move back", "CMD Move Joint 0 0 90 0 90 0 0 0 0 100"},
        {"program out and back", ""},
    };
    int counter = 20;
    for (const RailMove& move : moves) {
        SCOPED_TRACE(move.name);
        const std::uintmax_t from = cell.LogSize();
        if (*move.command != '\0') {
            ++counter;
            ASSERT_EQ(cell.Ask(client, counter, move.command, "CMD"), "CMDACK " + std::to_string(counter));
        } else {
            ASSERT_TRUE(cell.RunProgram(client)) << cell.korvella->Tail();
        }
        const float target = std::string(move.name) == "direct move out" ? 200.0f : 0.0f;
        // The program goes out before it comes back to where it started.
        if (*move.command == '\0') {
            ASSERT_TRUE(cell.WaitReached(from, RailId, RailGear, 200.0f, false));
        }
        ASSERT_TRUE(cell.WaitSettled(from, RailId, RailGear, target, false, 30)) << cell.korvella->Tail();
        const ModuleFrames rail = cell.Since(from, RailId, RailGear);
        const ModuleFrames j1 = cell.Since(from, J1Id, J1Gear);
        // It moved: a move that was dropped proves nothing.
        const auto range = std::minmax_element(rail.positions.begin(), rail.positions.end());
        EXPECT_GT(*range.second - *range.first, 150.0f);
        // Within the limit over 50 ms; from one cycle to the next within what the generator's sampling
        // allows (the joint generator steps between its 50 ms samples). Slack: the encoders' resolution.
        const double perCycle = GetParam() == "01" ? 5.05 : 1.3;
        EXPECT_LE(PeakVelocity(rail.positions), RailVelMax * 1.01 + 0.2);
        EXPECT_LE(PeakAcceleration(rail.positions, 5), RailAcc * 1.001 + 5.0);
        EXPECT_LE(PeakAcceleration(rail.positions, 1), RailAcc * perCycle + 20.0);
        EXPECT_LE(PeakAcceleration(j1.positions, 5), J1Acc * 1.001 + 25.0);
        EXPECT_LE(PeakAcceleration(j1.positions, 1), J1Acc * perCycle + 110.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Generators, RailAcceleration, ::testing::Values("01", "02Linear"),
                         [](const auto& info) { return info.param; });

// ------------------------------------------------------------ position mode: blends that move the rail

// Blended Linear moves, the tool pointing down, each taking the rail 20 mm to and fro beside a short
// move of the tool: through every blend the rail keeps its own limits (VelMax 100 mm/s, Acc 200 mm/s2,
// AccInc 800 mm/s3) as the arm's joints keep theirs. The bus judges every set-point of every joint and
// external axis per cycle; the test reads the rail's from the frame log besides.
std::string RailBlendProgram() {
    std::string body =
        "    <Joint Nr=\"1\" a1=\"0\" a2=\"17.827632\" a3=\"100.7325\" a4=\"0\" a5=\"61.445\" a6=\"0\" "
        "e1=\"300\" e2=\"0\" e3=\"0\" velPercent=\"80\" acc=\"80\" smooth=\"0\" AbortCondition=\"false\"/>\n";
    // The last two stand the tool still and move the rail alone.
    const float xs[] = {540.0f, 500.0f, 540.0f, 500.0f, 500.0f, 500.0f};
    const float ys[] = {40.0f, -40.0f, 40.0f, 0.0f, 0.0f, 0.0f};
    const float rails[] = {320.0f, 300.0f, 320.0f, 300.0f, 320.0f, 300.0f};
    for (int k = 0; k < 6; ++k) {
        char line[512];
        std::snprintf(line, sizeof(line),
                      "    <Linear Nr=\"%d\" x=\"%g\" y=\"%g\" z=\"300\" a=\"180\" b=\"0\" c=\"180\" e1=\"%g\" e2=\"0\" "
                      "e3=\"0\" vel=\"150\" acc=\"80\" smooth=\"%d\" AbortCondition=\"false\"/>\n",
                      k + 2, static_cast<double>(xs[k]), static_cast<double>(ys[k]), static_cast<double>(rails[k]),
                      k == 5 ? 0 : 50);
        body += line;
    }
    return body;
}

class RailBlends : public ::testing::TestWithParam<std::string> {};

TEST_P(RailBlends, TheRailKeepsItsOwnLimitsThroughEveryBlend) {
    CellSetup setup;
    setup.generator = GetParam();
    setup.program = "RailBlends.xml";
    setup.programBody = RailBlendProgram();
    Cell cell(setup);
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    const std::uintmax_t from = cell.LogSize();
    ASSERT_TRUE(cell.RunProgram(client)) << cell.korvella->Tail();
    ASSERT_TRUE(cell.korvella->WaitForMessage("IPO: Program done", 1, 120s)) << cell.korvella->Tail();
    EXPECT_EQ(cell.korvella->Count("PathGen Error"), 0) << cell.korvella->Tail();
    ASSERT_TRUE(cell.WaitSettled(from, RailId, RailGear, 300.0f, false, 30)) << cell.korvella->Tail();
    const ModuleFrames rail = cell.Since(from, RailId, RailGear);
    const auto range = std::minmax_element(rail.positions.begin(), rail.positions.end());
    EXPECT_GT(*range.second - *range.first, 19.0f) << "the rail did not move";
    std::printf("[ figures  ] %s: rail peak %.1f mm/s, %.1f mm/s2 over 50 ms\n", GetParam().c_str(),
                PeakVelocity(rail.positions), PeakAcceleration(rail.positions, 5));
    EXPECT_LE(PeakVelocity(rail.positions), RailVelMax * 1.01 + 0.2);
    EXPECT_LE(PeakAcceleration(rail.positions, 5), RailAcc * 1.01 + 5.0);
    const SimBusTest::JudgeVerdict verdict = cell.bus.Judge();
    ASSERT_TRUE(verdict.read);
    EXPECT_EQ(verdict.counted, 0u) << verdict.line;
}

INSTANTIATE_TEST_SUITE_P(Generators, RailBlends, ::testing::Values("01", "02Linear"),
                         [](const auto& info) { return info.param; });

// ------------------------------------------------------------ position mode: jogging the rail

// The rail jogged at full jog value, let go, then jogged into its Min: through the start, the
// release (the robot file's fast deceleration is 360 against the rail's 200 mm/s2) and the
// approach it keeps its own acceleration, and it comes to rest on the limit, not past it.
TEST(ExternalAxesRailJog, TheRailKeepsItsAccelerationThroughAReleaseAndIntoItsLimit) {
    Cell cell(CellSetup{});
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    ASSERT_EQ(cell.Ask(client, 70, "CMD MotionTypeJoint", "CMD"), "CMDACK 70");
    const float railMin = -100.0f;
    const std::uintmax_t from = cell.LogSize();
    int counter = 71;
    // A hold-to-run jog sends its values again and again while it is held, until `done`.
    auto hold = [&](const char* values, const std::function<bool(const std::vector<float>&)>& done) {
        return WaitFor(
            [&]() {
                client.SendFrame(counter++, std::string("ALIVEJOG ") + values);
                return done(cell.Since(from, RailId, RailGear).positions);
            },
            60s);
    };
    // Still for the last `n` set-points (at `at` when given).
    auto still = [](const std::vector<float>& p, std::size_t n, float at = NAN) {
        if (p.size() < n + 1) return false;
        for (std::size_t k = p.size() - n; k < p.size(); ++k) {
            if (std::fabs(p[k] - p[k - 1]) > 1e-6f) return false;
            if (!std::isnan(at) && std::fabs(p[k] - at) > 0.01f) return false;
        }
        return true;
    };
    ASSERT_TRUE(hold("0 0 0 0 0 0 100 0 0", [](const std::vector<float>& p) {
        // At full speed: the last ten set-points a whole velocity step each.
        if (p.size() < 11) return false;
        for (std::size_t k = p.size() - 10; k < p.size(); ++k)
            if ((p[k] - p[k - 1]) / CycleSeconds < RailVelMax * 0.9) return false;
        return true;
    })) << "the rail never reached its jog speed";
    ASSERT_TRUE(hold("0 0 0 0 0 0 0 0 0", [&](const std::vector<float>& p) { return still(p, 20); }))
        << "the rail did not stop once let go";
    const bool rested =
        hold("0 0 0 0 0 0 -100 0 0", [&](const std::vector<float>& p) { return still(p, 20, railMin); });
    client.SendFrame(counter++, "ALIVEJOG 0 0 0 0 0 0 0 0 0");
    const ModuleFrames rail = cell.Since(from, RailId, RailGear);
    ASSERT_TRUE(rested) << "the rail did not come to rest on its Min; last at "
                        << (rail.positions.empty() ? NAN : rail.positions.back());
    EXPECT_GE(*std::min_element(rail.positions.begin(), rail.positions.end()), railMin - 0.01f) << "past the limit";
    EXPECT_LE(PeakVelocity(rail.positions), RailVelMax * 1.01 + 0.2);
    // Slack: the encoder's resolution, as for the rail's moves.
    EXPECT_LE(PeakAcceleration(rail.positions, 1), RailAcc * 1.05 + 20.0);
}

// ------------------------------------------------------------ a client sets the arm's limits

// The arm's six pairs, as a client that knows nothing of the rail sends them: the rail keeps its
// Max, so a move past it is refused before anything moves and a jog toward it rests on it.
class RailLimitsKept : public ::testing::TestWithParam<std::string> {};

TEST_P(RailLimitsKept, SettingTheArmsLimitsLeavesTheRailsLimits) {
    CellSetup setup;
    setup.generator = GetParam();
    setup.railMax = 500.0;
    Cell cell(setup);
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    ASSERT_TRUE(client.SendFrame(79, "CONFIG SetKinematicLimits -170 170 -100 100 -120 120 -180 180 -110 110 -350 350"));
    // Answered after the change.
    ASSERT_EQ(cell.Ask(client, 80, "CONFIG GetKinematicLimits", "CONFIG KinematicLimits"),
              "CONFIG KinematicLimits -170 170 -100 100 -120 120 -180 180 -110 110 -350 350");
    const float railMax = 500.0f;

    std::uintmax_t from = cell.LogSize();
    const std::string reply = cell.Ask(client, 81, "CMD Move Joint 30 30 60 0 60 0 700 0 0 100", "CMD");
    // Accepted or refused, the rail is given no set-point past its Max.
    ASSERT_TRUE(cell.WaitFrames(from, RailId, RailGear, 300, false));
    // Until it stands, wherever that is.
    ASSERT_TRUE(WaitFor(
        [&]() {
            const std::vector<float> p = cell.Since(from, RailId, RailGear).positions;
            return p.size() > 30 && std::all_of(p.end() - 30, p.end(), [&](float x) { return x == p.back(); });
        },
        60s))
        << reply;
    std::vector<float> rail = cell.Since(from, RailId, RailGear).positions;
    EXPECT_LE(*std::max_element(rail.begin(), rail.end()), railMax + 0.01f) << reply;

    ASSERT_EQ(cell.Ask(client, 82, "CMD MotionTypeJoint", "CMD"), "CMDACK 82");
    from = cell.LogSize();
    int counter = 83;
    const bool rested = WaitFor(
        [&]() {
            client.SendFrame(counter++, "ALIVEJOG 0 0 0 0 0 0 100 0 0");
            const std::vector<float> p = cell.Since(from, RailId, RailGear).positions;
            if (p.size() < 21 || std::fabs(p.back() - railMax) > 0.01f) return false;
            return std::all_of(p.end() - 20, p.end(), [&](float x) { return x == p.back(); });
        },
        60s);
    client.SendFrame(counter++, "ALIVEJOG 0 0 0 0 0 0 0 0 0");
    rail = cell.Since(from, RailId, RailGear).positions;
    ASSERT_FALSE(rail.empty());
    EXPECT_TRUE(rested) << "the rail did not come to rest on its Max; last at " << rail.back();
    EXPECT_LE(*std::max_element(rail.begin(), rail.end()), railMax + 0.01f) << "past the limit";
    EXPECT_LE(PeakAcceleration(rail, 1), RailAcc * 1.05 + 20.0);
}

INSTANTIATE_TEST_SUITE_P(Generators, RailLimitsKept, ::testing::Values("01", "02Linear"),
                         [](const auto& info) { return info.param; });

// ------------------------------------------------------------ velocity mode: the turntable

TEST(ExternalAxesTurntable, EveryVelocityChangeIsRampedAndEndsWithItsSource) {
    CellSetup setup;
    setup.program = "Turn.xml";
    setup.programBody = TurnProgram;
    Cell cell(setup);
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    const double axisStep = TurntableAcc * CycleSeconds;
    // The velocity set-point's resolution on the bus.
    const double slack = 1.5 / TurntableGear;

    // Modbus changes: ramped with the axis's acceleration; past the limit, clients read what the axis is given.
    struct ModbusCase {
        const char* name;
        double written;
        double given;
    };
    const ModbusCase modbusCases[] = {
        {"0 to 45", 45.0, 45.0},
        {"45 to -500, past the limit", -500.0, -TurntableVelMax},
        {"-90 to 500, past the limit", 500.0, TurntableVelMax},
        {"90 to 0", 0.0, 0.0},
    };
    ModbusTest::Client modbus;
    ASSERT_TRUE(WaitFor([&]() { return modbus.Connect(cell.modbusPort); }, 40s)) << "no Modbus listener";
    for (const ModbusCase& c : modbusCases) {
        SCOPED_TRACE(c.name);
        const std::uintmax_t from = cell.LogSize();
        ASSERT_TRUE(modbus.WriteHolding(183, VelocityWords(c.written)));
        const bool settled = cell.WaitSettled(from, TurntableId, TurntableGear, static_cast<float>(c.given), true);
        const ModuleFrames f = cell.Since(from, TurntableId, TurntableGear);
        ASSERT_TRUE(settled) << f.positions.size() << " positions, " << f.velocities.size() << " velocities, last "
                             << (f.velocities.empty() ? NAN : f.velocities.back());
        EXPECT_LE(PeakStep(f.velocities), axisStep + slack);
        EXPECT_DOUBLE_EQ(VelocityOf(modbus.Holding(183, 2)), c.given);
    }

    // An override change scales the velocity the axis is given: ramped as well.
    {
        std::uintmax_t from = cell.LogSize();
        ASSERT_TRUE(modbus.WriteHolding(183, VelocityWords(45.0)));
        ASSERT_TRUE(cell.WaitSettled(from, TurntableId, TurntableGear, 45.0f, true));
        for (const double percent : {50.0, 100.0}) {
            SCOPED_TRACE(percent);
            from = cell.LogSize();
            ASSERT_EQ(cell.Ask(client, 25, "CMD Override " + std::to_string(percent), "CMD"), "CMDACK 25");
            const float given = static_cast<float>(45.0 * percent / 100.0);
            ASSERT_TRUE(cell.WaitSettled(from, TurntableId, TurntableGear, given, true));
            EXPECT_LE(PeakStep(cell.Since(from, TurntableId, TurntableGear).velocities), axisStep + slack);
        }
        from = cell.LogSize();
        ASSERT_TRUE(modbus.WriteHolding(183, VelocityWords(0.0)));
        ASSERT_TRUE(cell.WaitSettled(from, TurntableId, TurntableGear, 0.0f, true));
    }

    // A jog's start and release: ramped with the axis's acceleration as well.
    const float jogged = static_cast<float>(0.5 * TurntableVelMax);
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "jog released" : "jog started");
        const std::uintmax_t from = cell.LogSize();
        const float value = release ? 0.0f : jogged;
        ASSERT_TRUE(WaitFor(
            [&]() {
                client.SendFrame(30, release ? "ALIVEJOG 0 0 0 0 0 0 0 0 0" : "ALIVEJOG 0 0 0 0 0 0 0 50 0");
                const ModuleFrames f = cell.Since(from, TurntableId, TurntableGear);
                const std::size_t n = f.velocities.size();
                return n >= 10 && std::fabs(f.velocities[n - 1] - value) < 0.01f &&
                       std::fabs(f.velocities[n - 10] - value) < 0.01f;
            },
            60s));
        EXPECT_LE(PeakStep(cell.Since(from, TurntableId, TurntableGear).velocities), axisStep + slack);
    }

    // A program's SetVel from +90 to -30 and to rest, paused and resumed while at +90: each change
    // ramps with the axis's acceleration and jerk; SetVel's acceleration (300) is held to the axis's
    // own (180). The bus judges every velocity set-point as well.
    {
        const std::uintmax_t from = cell.LogSize();
        ASSERT_TRUE(cell.RunProgram(client)) << cell.korvella->Tail();
        ASSERT_TRUE(cell.WaitReached(from, TurntableId, TurntableGear, 90.0f, true));
        ASSERT_EQ(cell.Ask(client, 41, "CMD PauseProgram", "CMD"), "CMDACK 41");
        const std::uintmax_t paused = cell.LogSize();
        ASSERT_TRUE(cell.WaitSettled(paused, TurntableId, TurntableGear, 0.0f, true));
        ASSERT_EQ(cell.Ask(client, 42, "CMD StartProgram", "CMD"), "CMDACK 42");
        ASSERT_TRUE(cell.WaitReached(paused, TurntableId, TurntableGear, 90.0f, true));
        ASSERT_TRUE(cell.WaitReached(paused, TurntableId, TurntableGear, -30.0f, true));
        ASSERT_TRUE(cell.WaitSettled(paused, TurntableId, TurntableGear, 0.0f, true, 30));
        const std::vector<float> v = cell.Since(from, TurntableId, TurntableGear).velocities;
        EXPECT_LE(PeakStep(v), axisStep + slack) << "SetVel's acceleration beyond the axis's";
        EXPECT_LE(PeakStepChange(v), TurntableAccInc * CycleSeconds * CycleSeconds + 2.0 * slack);
        const SimBusTest::JudgeVerdict verdict = cell.bus.Judge();
        ASSERT_TRUE(verdict.read);
        EXPECT_EQ(verdict.counted, 0u) << verdict.line;
    }

    // The Modbus client that set the velocity goes: the axis ramps to rest and stays there.
    {
        ModbusTest::Client leaving;
        ASSERT_TRUE(leaving.Connect(cell.modbusPort));
        std::uintmax_t from = cell.LogSize();
        ASSERT_TRUE(leaving.WriteHolding(183, VelocityWords(45.0)));
        ASSERT_TRUE(cell.WaitSettled(from, TurntableId, TurntableGear, 45.0f, true));
        from = cell.LogSize();
        const int lost = cell.korvella->Count("Modbus: Lost client during read (Connection reset by peer)");
        leaving.Close();
        ASSERT_TRUE(cell.korvella->WaitForMessage("Modbus: Lost client during read (Connection reset by peer)", lost + 1));
        // 45 deg/s take 25 cycles to stop; 300 cycles show whether it stopped and stayed.
        ASSERT_TRUE(cell.WaitFrames(from, TurntableId, TurntableGear, 300, true));
        const std::vector<float> v = cell.Since(from, TurntableId, TurntableGear).velocities;
        EXPECT_LE(PeakStep(v), axisStep + slack);
        for (std::size_t k = 100; k < v.size(); ++k) ASSERT_FLOAT_EQ(v[k], 0.0f) << "cycle " << k;
    }

    // The controller shuts down while the PLC keeps the turntable turning: it ramps to rest before
    // its drive is disabled.
    {
        std::uintmax_t from = cell.LogSize();
        ASSERT_TRUE(modbus.WriteHolding(183, VelocityWords(45.0)));
        ASSERT_TRUE(cell.WaitSettled(from, TurntableId, TurntableGear, 45.0f, true));
        from = cell.LogSize();
        cell.korvella->Stop();
        cell.korvella.reset();
        const std::vector<float> v = cell.Since(from, TurntableId, TurntableGear).velocities;
        ASSERT_FALSE(v.empty());
        EXPECT_LE(PeakStep(v), axisStep + slack);
        EXPECT_FLOAT_EQ(v.back(), 0.0f);
    }
}

// ------------------------------------------------------------ the gripper on the bus

TEST(ExternalAxesGripper, AMalformedGripperValueIsRefusedAndMovesNothing) {
    Cell cell(CellSetup{});
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    std::uintmax_t from = cell.LogSize();
    ASSERT_EQ(cell.Ask(client, 40, "CMD Gripper 35", "CMD"), "CMDACK 40");
    // Holding its part: the gripper's set-point went from closed to 35 and stays.
    ASSERT_TRUE(WaitFor(
        [&]() {
            const std::vector<float> p = cell.Since(from, GripperId, GripperGear).positions;
            return p.size() >= 20 && p.back() > p.front() + 1.0f &&
                   std::all_of(p.end() - 20, p.end(), [&](float x) { return x == p.back(); });
        },
        60s));
    const float holding = cell.Since(from, GripperId, GripperGear).positions.back();

    struct Refused {
        const char* command;
        const char* reason;
    };
    const Refused malformed[] = {
        {"CMD Gripper abc", "invalid gripper value"},
        {"CMD Gripper nan", "invalid gripper value"},
        {"CMD Gripper inf", "invalid gripper value"},
        {"CMD Gripper 3x", "invalid gripper value"},
        {"CMD Gripper 0x20", "invalid gripper value"},
        {"CMD Gripper 50 60", "invalid gripper value"},
        {"CMD Gripper -20", "gripper value out of range 0..100"},
        {"CMD Gripper 100.5", "gripper value out of range 0..100"},
    };
    int counter = 40;
    for (const Refused& c : malformed) {
        const char* command = c.command;
        SCOPED_TRACE(command);
        from = cell.LogSize();
        ++counter;
        EXPECT_EQ(cell.Ask(client, counter, command, "CMD"), "CMDERROR " + std::to_string(counter) + " " + c.reason);
        ASSERT_TRUE(cell.WaitFrames(from, GripperId, GripperGear, 50, false));
        for (float p : cell.Since(from, GripperId, GripperGear).positions) ASSERT_EQ(p, holding);
    }
}

// ------------------------------------------------------------ an absent external-axis slot

TEST(ExternalAxesAbsentSlot, AnAbsentAxisIsNeitherJoggedNorMoved) {
    // Rail and turntable in slots 0 and 1; slot 2 holds no axis.
    Cell cell(CellSetup{});
    Client client;
    ASSERT_NO_FATAL_FAILURE(cell.Connect(client));
    ASSERT_NO_FATAL_FAILURE(cell.EnableAndReference(client));
    // The ninth joint set-point as the next status line shows it (the reply passes the older ones).
    auto ninth = [&]() {
        cell.Ask(client, 59, "CMD GetReferencingInfo", "INFO ReferencingInfo");
        const std::string body = client.NextStartingWith("STATUS", 5s).body;
        const std::size_t at = body.find("POSJOINTSETPOINT ");
        if (at == std::string::npos) return NAN;
        std::istringstream in(body.substr(at + 17));
        float v[9] = {};
        for (float& x : v) in >> x;
        return v[8];
    };

    // A jog of the ninth joint for 100 cycles: nothing to move.
    const std::uintmax_t from = cell.LogSize();
    ASSERT_TRUE(WaitFor(
        [&]() {
            client.SendFrame(50, "ALIVEJOG 0 0 0 0 0 0 0 0 100");
            return cell.Since(from, RailId, RailGear).positions.size() >= 100;
        },
        60s));
    EXPECT_EQ(ninth(), 0.0f);
    client.SendFrame(51, "ALIVEJOG 0 0 0 0 0 0 0 0 0");

    struct MoveCase {
        const char* command;
        const char* reply;
    };
    const MoveCase moves[] = {
        {"CMD Move Joint 0 0 90 0 90 0 0 0 50 50", "CMDERROR %d external axis 2 is not defined"},
        {"CMD Move RelativeJoint 0 0 0 0 0 0 0 0 5 50", "CMDERROR %d external axis 2 is not defined"},
        {"CMD Move Cart 500 0 400 180 0 180 0 0 50 50", "CMDERROR %d external axis 2 is not defined"},
        {"CMD Move Joint 0 0 90 0 90 0 10 0 0 50", "CMDACK %d"},
    };
    int counter = 60;
    for (const MoveCase& c : moves) {
        SCOPED_TRACE(c.command);
        ++counter;
        char expected[128];
        std::snprintf(expected, sizeof(expected), c.reply, counter);
        EXPECT_EQ(cell.Ask(client, counter, c.command, "CMD"), expected);
    }
    ASSERT_TRUE(cell.WaitSettled(cell.LogSize(), RailId, RailGear, 10.0f, false));
    EXPECT_EQ(ninth(), 0.0f);

    // The same joint move from a PLC: joints 1 to 9 in hundredths (32 bits each), then the coil's rising edge.
    ModbusTest::Client plc;
    ASSERT_TRUE(WaitFor([&]() { return plc.Connect(cell.modbusPort); }, 40s)) << "no Modbus listener";
    const double joints[9] = {0, 0, 90, 0, 90, 0, 10, 0, 50};
    std::vector<uint16_t> words;
    for (double j : joints) {
        const std::vector<uint16_t> w = VelocityWords(j * 10.0);  // hundredths: tenths of tenfold
        words.insert(words.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(plc.WriteHolding(142, words));
    ASSERT_TRUE(plc.WriteCoils(103, {0}));
    ASSERT_TRUE(plc.WriteCoils(103, {1}));
    EXPECT_TRUE(cell.korvella->WaitForMessage("Modbus: Move refused, external axis 2 is not defined"))
        << cell.korvella->Tail();
    EXPECT_EQ(ninth(), 0.0f);
}

}  // namespace
