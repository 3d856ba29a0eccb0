// Cycle time of whole programs: each program of the sample and of the motion
// tests runs through the interpreter under both path generators, one 10 ms
// robot cycle after the other, the planning waited for in every cycle as the
// tests do. The counters tell the program's duration in simulated cycles and
// seconds and whether it ran to its end; wall-clock time only measures the
// planning and sampling: planning_s is the time the cycles waited for the
// planner, first_motion_s the time from the start to the first set-point that
// moved. The programs that are not part of the sample are the
// test programs of the motion tests and a few known hard cases.
// judge counts the cycles whose set-points take a joint or external axis past
// its velocity (one cycle to the next), acceleration or jerk limit (50 ms
// windows, as the simulated bus's judge measures them); every row must show 0.
// bound_s, for a program whose moves all stop exactly, is a time that no
// set-points within the limits cycle by cycle can beat, under either generator
// (see BoundSeconds); blended programs have none. A ratio below 1 means some
// limit was broken on the way (the judge reads 50 ms windows and the joints
// only; the bound also counts each cycle and the tool's line limits).
// before_s is the time of the build before the jerk limit was kept, where known.
// plan_ms_cmd is planning_s per command run (ms). stand_max is the most cycles the arm stood at a
// motion command between two motions (at a path's hand-over) in a second run whose cycles do not
// wait for the planner but take their 10 ms of wall-clock time while it plans, as the robot thread's do.
// The totals per generator are printed at the end.
// The rows "manual / ..." run programs in the manual (velocity-limited) mode at the tool limit of
// 100 mm/s: the blended programs drawn at random for the manual mode's tests and a few of the
// programs above. Each shows its time (seconds), the same program's time in the automatic mode
// (auto_s), the tool's fastest speed between two cycles (tool_mm_s) and the judge; before_s is the
// time of the build before the manual mode played paths by a speed share (it cut each cycle's step
// to the limit and broke the jerk limit), and the median of seconds / before_s is printed at the end.
// Run with KORVELLA_LOG_NO_WAIT=1 to skip the log's start-up wait.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tinyxml2.h>
#include <vector>

#include "BenchProgramDir.h"
#include "support/BlendedPrograms.h"
#include "support/ProgramLines.h"
#include "PkgProgram/Command.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/PathGenerator.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"
#include "support/MoveBound.h"
#include "datatypes/Vector3.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"

namespace {

constexpr int CycleMs = 10;
constexpr float CartAcceleration = 1000.0f;
constexpr float CartJerk = 3000.0f;
constexpr float JerkLimit = 2000.0f;
constexpr double OriVelocity = 90.0, OriAcceleration = 1000.0, OriJerk = 3000.0;

// The project's folder, from its samples folder.
std::string Here() { return std::string(KORVELLA_SAMPLES_DIR) + "/.."; }

// The arms: the sample robot with its own limits, and the robot of the motion tests with limits
// that differ from joint to joint.
struct ArmSetup {
    const char* robotFile;  // in the project's folder
    float vel[9];
    float acc[9];
};
const ArmSetup SampleArm = {"/samples/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml",
                            {90, 90, 90, 120, 120, 120, 100, 100, 100},
                            {500, 500, 500, 500, 500, 500, 500, 500, 500}};
const ArmSetup TestArm = {"/tests/fixtures/prog-sixaxis-robot.xml",
                          {90, 75, 100, 120, 110, 130, 100, 100, 100},
                          {500, 400, 600, 700, 650, 800, 500, 500, 500}};

using ProgramLines::Down;
using ProgramLines::Joint;
using ProgramLines::Linear;

struct Program {
    std::string name;
    const ArmSetup* arm;
    float start[6];
    std::string body;  // empty: the file of the sample
    const char* sampleFile;
    int lookAhead = 3;
    double before[2] = {-1.0, -1.0};  // s per generator ("01", "02Linear"), see above
};

// Four joint moves whose joints 1 and 6 reverse at every corner, blended by `smooth`.
std::string Reversing(float smooth) {
    const float a[6] = {60, 20, 30, 0, 60, 100};
    const float b[6] = {-60, 25, 35, 0, 55, -100};
    const float c[6] = {60, 30, 40, 0, 50, 100};
    const float d[6] = {-60, 20, 30, 0, 60, -100};
    return Joint(a, 100, 100, smooth) + Joint(b, 100, 100, smooth) + Joint(c, 100, 100, smooth) + Joint(d, 100, 100, 0);
}

// Three joint moves on in the same direction, blended by `smooth`.
std::string Sweep(float smooth) {
    const float a[6] = {30, 25, 20, 10, 50, 20};
    const float b[6] = {70, 35, 30, 20, 40, 50};
    const float c[6] = {110, 40, 45, 30, 30, 80};
    return Joint(a, 80, 100, smooth) + Joint(b, 80, 100, smooth) + Joint(c, 80, 100, 0);
}

// A pick and place: down, up and across by joints, blended, with lines to the part.
std::string PickAndPlace(float smooth) {
    const float across[6] = {-30, 15, 35, 10, 45, -40};
    const float back[6] = {20, 10, 40, -10, 50, 60};
    const float home[6] = {0, 17.8f, 10.7f, 0, 61.4f, 0};
    return Down(500, 150, 350, 150, 80, 0) + Down(500, 150, 300, 100, 80, 0) + Down(500, 150, 350, 150, 80, 0) +
           Joint(across, 90, 80, smooth) + Joint(back, 90, 80, smooth) + Joint(home, 90, 80, 0);
}

// A chain of `count` joint moves whose joints 1 and 6 reverse at every corner, blended by `smooth`.
std::string ReversingChain(int count, float smooth) {
    const float a[6] = {60, 20, 30, 0, 60, 100};
    const float b[6] = {-60, 25, 35, 0, 55, -100};
    std::string body;
    for (int i = 0; i < count; ++i) body += Joint(i % 2 == 0 ? a : b, 100, 100, i + 1 < count ? smooth : 0);
    return body;
}

// Two hundred short lines round a star of eight points, each corner blended by `smooth`.
std::string Star(float smooth) {
    std::string body;
    for (int i = 0; i < 200; ++i) {
        const double t = (i + 1) * 3.0 * 3.14159265358979 / 4.0;
        body += Down(static_cast<float>(520 + 60 * std::cos(t)), static_cast<float>(60 * std::sin(t)),
                     static_cast<float>(320 + 20 * std::sin(2 * t)), 250, 100, i + 1 < 200 ? smooth : 0);
    }
    return body;
}

// A line of 1000 mm at full speed, blended into a short one across.
std::string LongLine(float smooth) {
    return Down(450, -500, 350, 250, 100, 0) + Down(450, 500, 350, 250, 100, smooth) + Down(300, 350, 350, 250, 100, 0);
}

// Nine parts from one place onto a pallet of three by three near the base: above, down, up, across.
std::string Pallet(float smooth) {
    std::string body;
    for (int i = 0; i < 9; ++i) {
        const float x = 250.0f + 60.0f * static_cast<float>(i % 3);
        const float y = -60.0f + 60.0f * static_cast<float>(i / 3);
        const float part[6][3] = {{300, -220, 290}, {300, -220, 250}, {300, -220, 290},
                                  {x, y, 290},      {x, y, 250},      {x, y, 290}};
        for (int k = 0; k < 6; ++k) {
            const bool stop = k == 1 || k == 4 || (i == 8 && k == 5);
            body += Down(part[k][0], part[k][1], part[k][2], 250, 100, stop ? 0 : smooth);
        }
    }
    return body;
}

// A tool move blended into a base move and back, each with Relative commands.
std::string RelativeToolIntoBase(float smooth) {
    std::string body;
    for (int i = 0; i < 3; ++i) {
        body += "<Relative Nr=\"1\" MoType=\"carttool\" x=\"0\" y=\"0\" z=\"-60\" vel=\"150\" acc=\"100\" smooth=\"" +
                std::to_string(static_cast<int>(smooth)) + "\" AbortCondition=\"false\"/>\n";
        body += "<Relative Nr=\"2\" MoType=\"cartbase\" x=\"80\" y=\"40\" z=\"0\" vel=\"150\" acc=\"100\" smooth=\"0\" "
                "AbortCondition=\"false\"/>\n";
        body += "<Relative Nr=\"3\" MoType=\"carttool\" x=\"0\" y=\"0\" z=\"60\" vel=\"150\" acc=\"100\" smooth=\"" +
                std::to_string(static_cast<int>(smooth)) + "\" AbortCondition=\"false\"/>\n";
        body += "<Relative Nr=\"4\" MoType=\"cartbase\" x=\"-80\" y=\"-40\" z=\"0\" vel=\"150\" acc=\"100\" smooth=\"0\" "
                "AbortCondition=\"false\"/>\n";
    }
    return body;
}

std::vector<Program> Programs() {
    const float arc[6] = {0, 17.827632f, 100.7325f, 0, 61.445f, 0};
    const float blendA[6] = {60, 30, 40, 50, 40, 70};
    const float blendB[6] = {-40, 20, 60, -40, 70, -60};
    const float fast[6] = {60, -30, 100, 90, -60, 120};
    const float p1[6] = {60, 30, -40, 0, 0, 0};
    const float p2[6] = {-30, 60, 20, 30, 0, 0};
    const float p3[6] = {20, -20, 50, 0, 40, 0};
    const float zero[6] = {0, 0, 0, 0, 0, 0};
    const float ja[6] = {30, -20, 40, 10, -30, 60};
    const float jb[6] = {-10, 15, 5, -20, 25, -40};
    const float c1[6] = {40, 0, 0, 0, 0, 0};
    const float c2[6] = {40, 40, 0, 0, 0, 0};
    const float wristStart[6] = {60, 10, 80, 0, 90, 100};
    const std::string circle =
        "<Circular Nr=\"2\" AbortCondition=\"false\" vel=\"100\" acc=\"0\" smooth=\"0\" useAngle=\"false\" angle=\"0\" "
        "Source=\"numbers\" p1x=\"530\" p1y=\"30\" p1z=\"400\" p2x=\"500\" p2y=\"60\" p2z=\"400\" a=\"180\" b=\"0\" "
        "c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" VariableHelperName=\"\" VariableEndName=\"\"/>\n";
    const std::string blendedArc =
        "<Circular Nr=\"3\" AbortCondition=\"false\" vel=\"120\" acc=\"80\" smooth=\"30\" useAngle=\"false\" angle=\"0\" "
        "Source=\"numbers\" p1x=\"570\" p1y=\"10\" p1z=\"300\" p2x=\"540\" p2y=\"-20\" p2z=\"300\" a=\"180\" b=\"0\" "
        "c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" VariableHelperName=\"\" VariableEndName=\"\"/>\n";
    const std::string cartesianProgram =
        Down(480, 0, 300, 200, 100, 0) + Down(540, 40, 300, 200, 100, 40) +
        "<Circular Nr=\"3\" AbortCondition=\"false\" vel=\"150\" acc=\"80\" smooth=\"30\" useAngle=\"false\" angle=\"0\" "
        "Source=\"numbers\" p1x=\"570\" p1y=\"10\" p1z=\"300\" p2x=\"540\" p2y=\"-20\" p2z=\"300\" a=\"180\" b=\"0\" "
        "c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" VariableHelperName=\"\" VariableEndName=\"\"/>\n" +
        Down(460, -40, 320, 200, 100, 0) +
        "<Circular Nr=\"5\" AbortCondition=\"false\" vel=\"200\" acc=\"100\" smooth=\"0\" useAngle=\"true\" angle=\"-120\" "
        "Source=\"numbers\" p1x=\"470\" p1y=\"-20\" p1z=\"330\" p2x=\"480\" p2y=\"0\" p2z=\"300\" a=\"180\" b=\"0\" "
        "c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" VariableHelperName=\"\" VariableEndName=\"\"/>\n";
    std::vector<Program> list = {
        {"sample Demo.xml", &SampleArm, {0, 0, 90, 0, 90, 0}, "", "Demo.xml"},
        {"chained lines smooth 50", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0},
         Down(550, 0, 450, 150, 100, 0) + Down(600, 150, 400, 150, 100, 50) + Down(500, 150, 300, 150, 100, 50) +
             Down(450, -50, 350, 150, 100, 0),
         nullptr},
        {"joint blend 80 %", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0},
         Joint(blendA, 80, 100, 50) + Joint(blendB, 80, 100, 0), nullptr},
        {"joint blend 80 % smooth 0", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0},
         Joint(blendA, 80, 100, 0) + Joint(blendB, 80, 100, 0), nullptr},
        {"velPercent 400", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Joint(fast, 400, 100, 0), nullptr},
        {"line near the base axis", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0},
         Down(110, -250, 400, 100, 100, 0) + Down(110, 250, 400, 250, 100, 0), nullptr},
        {"circle acc 0", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Down(500, 0, 400, 100, 0, 0) + circle, nullptr},
        {"joint corners smooth 10", &SampleArm, {0, 0, 0, 0, 0, 0},
         Joint(p1, 100, 50, 10) + Joint(p2, 100, 50, 10) + Joint(p3, 100, 50, 10) + Joint(zero, 100, 50, 0),
         nullptr},
        {"joint corners smooth 0", &SampleArm, {0, 0, 0, 0, 0, 0},
         Joint(p1, 100, 50, 0) + Joint(p2, 100, 50, 0) + Joint(p3, 100, 50, 0) + Joint(zero, 100, 50, 0),
         nullptr},
        {"joint sweep smooth 50", &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Sweep(50), nullptr},
        {"joint sweep smooth 0", &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Sweep(0), nullptr},
        {"blended lines and arc", &SampleArm, {0, 0, 0, 0, 0, 0},
         Joint(arc, 80, 80, 0) + Down(540, 40, 300, 150, 80, 40) + blendedArc + Linear(470, -40, 320, 170, 5, 180, 150, 80, 30) +
             Linear(479.9869f, 0, 299.9355f, 180, -0.0051f, 180, 150, 80, 0),
         nullptr},
        {"lines and arcs", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, cartesianProgram, nullptr},
        {"joint targets with an output", &SampleArm, {0, 0, 0, 0, 0, 0},
         Joint(ja, 80, 50, 0) + "<Output Nr=\"2\" Channel=\"DOut1\" State=\"true\"/>\n" + Joint(jb, 50, 50, 0) +
             Joint(zero, 100, 50, 0),
         nullptr},
        {"one smoothed corner", &SampleArm, {0, 0, 0, 0, 0, 0}, Joint(c1, 100, 50, 10) + Joint(c2, 100, 50, 0), nullptr},
        {"reversing joints smooth 0", &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Reversing(0), nullptr},
        {"reversing joints smooth 10", &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Reversing(10), nullptr},
        {"reversing joints smooth 50", &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Reversing(50), nullptr},
        {"reversing joints smooth 100", &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Reversing(100), nullptr},
        {"pick and place smooth 0", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, PickAndPlace(0), nullptr},
        {"pick and place smooth 50", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, PickAndPlace(50), nullptr},
        {"wrist turning line", &SampleArm, {0, 0, 90, 0, 90, 0},
         Joint(wristStart, 50, 100, 0) + Linear(230.4f, -399, 508.1f, -120, 0, -180, 100, 100, 20) +
             Linear(250.4f, -399, 508.1f, 90, 0, 180, 100, 100, 0),
         nullptr},
        {"wrist turning line smooth 0", &SampleArm, {0, 0, 90, 0, 90, 0},
         Joint(wristStart, 50, 100, 0) + Linear(230.4f, -399, 508.1f, -120, 0, -180, 100, 100, 0) +
             Linear(250.4f, -399, 508.1f, 90, 0, 180, 100, 100, 0),
         nullptr},
        {"line through the base axis", &SampleArm, {0, 0, 90, 0, 90, 0},
         Down(300, 200, 400, 100, 100, 0) + Down(-300, -200, 400, 250, 100, 0), nullptr},
        {"200 lines round a star smooth 50", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Star(50), nullptr},
        {"200 lines round a star smooth 0", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Star(0), nullptr},
        {"1000 mm line blended smooth 50", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, LongLine(50), nullptr},
        {"1000 mm line blended smooth 0", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, LongLine(0), nullptr},
        {"pallet of nine smooth 50", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Pallet(50), nullptr},
        {"pallet of nine smooth 0", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, Pallet(0), nullptr},
        {"Relative tool moves blended into Relative base moves", &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0},
         RelativeToolIntoBase(50), nullptr},
    };
    // The build before the jerk limit was kept (361b7ff) ran these faster under "02Linear" by changing
    // the tool's speed inside the blends beside the short lines at 14,700 to 21,200 mm/s^3 (over 50 ms)
    // against the line jerk of 3,000, and up to 1,049 mm/s^2 against 1,000 (its joints within theirs).
    const double polylineBefore[6] = {29.79, 30.66, 31.11, 28.97, 30.65, 29.35};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        list.push_back({"polyline with lines under 1 mm " + std::to_string(seed), &TestArm, {0, 17.8f, 10.7f, 0, 61.4f, 0},
                        BlendedPrograms::ShortLinePolyline(seed), nullptr});
        list.back().before[1] = polylineBefore[seed - 1];
    }
    for (Program& p : list) {
        if (p.name == "pallet of nine smooth 50") p.before[1] = 36.40;
        if (p.name == "pallet of nine smooth 0") p.before[0] = 32.80;
    }
    // The star with the look-ahead a user raises to blend more: longer paths, each planned while the one
    // before plays.
    for (int count : {20, 50})
        list.push_back({"200 lines round a star smooth 50, look-ahead " + std::to_string(count), &TestArm,
                        {0, 17.8f, 10.7f, 0, 61.4f, 0}, Star(50), nullptr, count});
    // Long chains planned at once: the time to the first motion shows how planning grows with the chain.
    for (int count : {5, 10, 20, 50, 100}) {
        for (int smooth : {50, 0}) {
            list.push_back({std::to_string(count) + " reversing joints smooth " + std::to_string(smooth) + ", look-ahead " +
                                std::to_string(count),
                            &SampleArm, {0, 17.8f, 10.7f, 0, 61.4f, 0}, ReversingChain(count, static_cast<float>(smooth)),
                            nullptr, count});
        }
    }
    return list;
}

std::atomic<int>& Errors() {
    static std::atomic<int> errors{0};
    return errors;
}

struct Outcome {
    long cycles = 0;
    bool done = false;
    bool error = false;
    double planning = 0.0;     // wall-clock seconds the cycles waited for the planner
    double firstMotion = -1.0; // wall-clock seconds from the start to the first set-point that moved
    long judged = 0;           // cycles past a joint's velocity, acceleration or jerk limit
    double toolFastest = 0.0;  // mm/s, the tool's way from one cycle to the next
    double longestCycle = 0.0; // wall-clock ms of the robot thread's longest cycle (a path's start plans most)
    long motions = 0;          // motion commands run
    long longestStand = 0;     // paced: the most cycles the arm stood at a motion command between two motions
};

// Counts the cycles whose set-points take an axis past its velocity (one cycle to the next), acceleration
// (the 50-ms velocity's change over 50 ms) or jerk (the 50-ms acceleration's change over 50 ms) limit,
// with the bus judge's tolerances. The trace stands still before its first and after its last cycle.
long Judge(std::vector<std::array<float, 9>> trace, const ArmSetup& arm) {
    constexpr std::size_t Span = 5;
    const double w = CycleMs / 1000.0 * Span;
    const double dt = CycleMs / 1000.0;
    if (trace.empty()) return 0;
    trace.insert(trace.begin(), 3 * Span, trace.front());
    trace.insert(trace.end(), 3 * Span, trace.back());
    long count = 0;
    for (std::size_t k = 1; k < trace.size(); ++k) {
        bool past = false;
        for (std::size_t j = 0; j < 9; ++j) {
            const auto q = [&](std::size_t i) { return static_cast<double>(trace[i][j]); };
            past = past || std::fabs(q(k) - q(k - 1)) / dt > 1.01 * arm.vel[j];
            if (k >= 2 * Span)
                past = past || std::fabs(q(k) - 2.0 * q(k - Span) + q(k - 2 * Span)) / (w * w) > 1.01 * arm.acc[j];
            if (k >= 3 * Span)
                past = past || std::fabs(q(k) - 3.0 * q(k - Span) + 3.0 * q(k - 2 * Span) - q(k - 3 * Span)) / (w * w * w) >
                                   1.05 * JerkLimit;
        }
        if (past) ++count;
    }
    return count;
}

struct Totals {
    double seconds[2] = {};
    long judged[2] = {};
    int rows[2] = {};
};
Totals& RunTotals() {
    static Totals totals;
    return totals;
}

// The tool's fastest speed from one cycle's set-points to the next (mm/s).
double ToolFastest(const std::vector<std::array<float, 9>>& trace, const ArmSetup& arm) {
    const std::unique_ptr<RobotKinematic> kinematic = BenchKinematic(Here() + arm.robotFile, CycleMs);
    if (!kinematic || trace.empty()) return -1.0;
    double fastest = 0.0;
    DataTypes::Vector3 before;
    for (std::size_t k = 0; k < trace.size(); ++k) {
        DataTypes::RobotState at;
        kinematic->SetJoints(trace[k].data(), false);
        kinematic->GetPosition(&at);
        const DataTypes::Vector3 here = at.pose.GetTranslation();
        if (k > 0) fastest = std::max(fastest, static_cast<double>((here - before).Magnitude()) * 1000.0 / CycleMs);
        before = here;
    }
    return fastest;
}

// Runs one program to its end (or its error) and counts the cycles from the start; in the manual mode
// at the tool limit `limit` (mm/s) where it is given.
// Whether the interpreter plans a path now (the path in play or one ahead of it).
bool Planning(const IPO& ipo) { return ipo.IsPlanning(); }

std::atomic<long>& MotionStarts() {
    static std::atomic<long> starts{0};
    return starts;
}

// `paced`: the cycles do not wait for the planner; while a planning runs each cycle takes its
// 10 ms of wall-clock time, as the robot thread's do, so that the cycles the arm stands waiting
// for a plan are counted as a controller counts them (outside a planning the cycles run at once:
// nothing then races them).
Outcome Run(const Program& program, int generator, double limit = -1.0, bool paced = false) {
    Outcome outcome;
    BenchProgramDir scratch("korvella-cycles");
    if (!scratch.Ok()) return outcome;
    const std::string samples = Here() + "/samples/six-axis/Data/Programs/";
    for (const char* file : {"Demo.xml", "DemoTally.xml"})
        std::filesystem::copy_file(samples + file, scratch.Programs() + file);
    if (program.sampleFile == nullptr)
        std::ofstream(scratch.Programs() + "bench.xml") << "<?xml version=\"1.0\"?>\n<Program>\n"
                                                       << program.body << "</Program>\n";
    {
        Programs::ProgramMemory memory;
        DataTypes::RobotState state;
        IPO ipo(IPO::IpoTypeMain);
        ipo.SetMemory(&memory);
        memory.SetRobotState(&state);
        ipo.hxpCallback = [](HXPEventType event, int, int, const std::string&) {
            if (event == HXPEventError) ++Errors();
            if (event == HXPEventStart) ++MotionStarts();
        };
        const int errorsBefore = Errors();
        const long startsBefore = MotionStarts();
        ipo.replayMode = IPO::ReplaySingle;
        ipo.InitPathGen(generator, 100.0f, 10.0f, program.lookAhead);
        float jerk[9];
        for (float& j : jerk) j = JerkLimit;
        ipo.InitJointMaxValues(program.arm->vel, program.arm->acc, jerk, 250.0f, CartAcceleration, CartJerk,
                               OriVelocity, OriAcceleration, OriJerk);
        ipo.SetKinematic(BenchKinematic(Here() + program.arm->robotFile, CycleMs).release());
        if (limit >= 0.0) ipo.SetVelocityLimit(limit);
        for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = program.start[i];
        const std::string file = program.sampleFile != nullptr ? program.sampleFile : "bench.xml";
        if (ipo.LoadProgramSynchronous(file, true) == 0) {
            using Clock = std::chrono::steady_clock;
            const auto started = Clock::now();
            ipo.Start();
            // As the robot thread tells it: how long the set-points have not changed (the arm stood
            // before the start).
            int64_t standingUs = 1000000;
            float before[9];
            std::vector<std::array<float, 9>> trace;
            trace.push_back({});
            for (int i = 0; i < 9; ++i) trace.back()[static_cast<std::size_t>(i)] = state.jointSetPoint[i];
            // Twenty minutes of simulated time at most.
            long stand = 0;
            bool moved = false;
            auto tick = Clock::now();
            for (long cycle = 0; cycle < 120000 && ipo.IsReplayRunning(); ++cycle) {
                const auto waitFrom = Clock::now();
                if (paced) {
                    if (Planning(ipo)) {
                        tick += std::chrono::milliseconds(CycleMs);
                        std::this_thread::sleep_until(tick);
                    }
                    tick = std::max(tick, Clock::now());
                } else {
                    const auto end = waitFrom + std::chrono::seconds(120);
                    while (Planning(ipo) && Clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                const auto cycleFrom = Clock::now();
                if (!paced) outcome.planning += std::chrono::duration<double>(cycleFrom - waitFrom).count();
                for (int i = 0; i < 9; ++i) before[i] = state.jointSetPoint[i];
                ipo.SetStandingUs(standingUs);
                ipo.GetNextPosition(CycleMs, 100.0f, &state);
                outcome.longestCycle = std::max(
                    outcome.longestCycle, std::chrono::duration<double, std::milli>(Clock::now() - cycleFrom).count());
                bool still = true;
                for (int i = 0; i < 9; ++i) still = still && state.jointSetPoint[i] == before[i];
                standingUs = still ? standingUs + CycleMs * 1000 : 0;
                ++outcome.cycles;
                // A stand at a motion command (not a wait's or an output's) between two motions.
                bool atMotion = false;
                {
                    const int32_t p = ipo.activeProgram, c = ipo.currentCommand;
                    if (p >= 0 && static_cast<std::size_t>(p) < ipo.programs.size() && c >= 0 &&
                        static_cast<std::size_t>(c) < ipo.programs[static_cast<std::size_t>(p)].commands.size())
                        atMotion = ipo.programs[static_cast<std::size_t>(p)].commands[static_cast<std::size_t>(c)]
                                       ->motionKind != 2;
                }
                if (!still) {
                    if (moved) outcome.longestStand = std::max(outcome.longestStand, stand);
                    moved = true;
                    stand = 0;
                } else if (moved && atMotion) {
                    ++stand;
                }
                trace.push_back({});
                for (int i = 0; i < 9; ++i) trace.back()[static_cast<std::size_t>(i)] = state.jointSetPoint[i];
                if (outcome.firstMotion < 0.0) {
                    for (int i = 0; i < 6; ++i)
                        if (state.jointSetPoint[i] != program.start[i])
                            outcome.firstMotion = std::chrono::duration<double>(Clock::now() - started).count();
                }
            }
            outcome.done = !ipo.IsReplayRunning();
            outcome.error = Errors() > errorsBefore;
            outcome.motions = MotionStarts() - startsBefore;
            if (limit >= 0.0) outcome.toolFastest = ToolFastest(trace, *program.arm);
            outcome.judged = Judge(std::move(trace), *program.arm);
        }
    }
    return outcome;
}

// ---- The bound of a program whose moves all stop exactly: each move from rest to rest in the fewest
// cycles that set-points within its limits, cycle by cycle, allow (support/MoveBound.h), and each wait
// as written; nothing for planning or for stands between moves. A joint move: each joint alone at its
// command's share of its velocity and acceleration and at its jerk limit. A line: each joint alone over
// its net change at its own limits, the tool over the line's length at the line's speed, AccLin and
// AccLinInc at the command's share of the acceleration, and the orientation over its angle at its own
// limits; the slowest of them. Each is what that one coordinate needs on its own, so no move within every
// limit is faster. -1 where the program holds a move the bound cannot take (a blend, an arc) or a move
// inside a condition.
struct BoundWalk {
    const Program& program;
    RobotKinematic& kinematic;
    float joints[9] = {};
    bool ok = true;

    static constexpr double Dt = CycleMs / 1000.0;
    static double Seconds(long cycles) { return static_cast<double>(cycles) * Dt; }
    double JointMove(const tinyxml2::XMLElement* e) {
        const float percent = std::min(e->FloatAttribute("velPercent", 0.0f), 100.0f);
        const float accPercent = e->FloatAttribute("acc", 50.0f);
        long cycles = 0;
        for (int i = 0; i < 6; ++i) {
            const float to = e->FloatAttribute(("a" + std::to_string(i + 1)).c_str(), 0.0f);
            const double d = static_cast<double>(to) - joints[i];
            joints[i] = to;
            cycles = std::max(cycles, MoveBound::RestToRestCycles(d, program.arm->vel[i] * percent / 100.0,
                                                                  program.arm->acc[i] * accPercent / 100.0,
                                                                  JerkLimit, Dt));
        }
        return Seconds(cycles);
    }
    double Line(const tinyxml2::XMLElement* e) {
        DataTypes::RobotState from;
        kinematic.SetJoints(joints, false);
        kinematic.GetPosition(&from);
        DataTypes::Matrix44 to;
        to.SetRotationABCDeg2(e->FloatAttribute("a"), e->FloatAttribute("b"), e->FloatAttribute("c"));
        to.SetTranslation(e->FloatAttribute("x"), e->FloatAttribute("y"), e->FloatAttribute("z"));
        DataTypes::Matrix44 r0 = from.pose, r1 = to;
        r0.SetTranslation(0, 0, 0);
        r1.SetTranslation(0, 0, 0);
        DataTypes::Vector3 axis;
        float angle = 0.0f;
        (r0.Inverse() * r1).GetAxisAngle(&axis, &angle);
        const DataTypes::Vector3 p0 = from.pose.GetTranslation(), p1 = to.GetTranslation();
        const double share = e->FloatAttribute("acc", 0.0f) / 100.0;
        long cycles = std::max(
            MoveBound::RestToRestCycles((p1 - p0).Magnitude(), e->FloatAttribute("vel"), CartAcceleration * share,
                                        CartJerk, Dt),
            MoveBound::RestToRestCycles(angle, OriVelocity, OriAcceleration, OriJerk, Dt));
        // The joints' end values, followed point by point along the line so that each stays on its branch.
        const float start[9] = {joints[0], joints[1], joints[2], joints[3], joints[4], joints[5],
                                joints[6], joints[7], joints[8]};
        constexpr int Points = 400;
        try {
            for (int k = 1; k <= Points; ++k) {
                const float f = static_cast<float>(k) / Points;
                DataTypes::Matrix44 pose = from.pose;
                if (angle > 0.0f) pose.RotateAxisAngle(axis, f * angle);
                pose.SetTranslation(p0 * (1.0f - f) + p1 * f);
                float q[9];
                for (int i = 0; i < 9; ++i) q[i] = joints[i];
                kinematic.SetJoints(joints, false);
                kinematic.SetPosition(pose, q);
                kinematic.GetJoints(q);
                for (int i = 0; i < 6; ++i) joints[i] = q[i];
            }
        } catch (...) {
            ok = false;
            return 0.0;
        }
        for (int i = 0; i < 6; ++i)
            cycles = std::max(cycles, MoveBound::RestToRestCycles(static_cast<double>(joints[i]) - start[i],
                                                                  program.arm->vel[i], program.arm->acc[i],
                                                                  JerkLimit, Dt));
        return Seconds(cycles);
    }
    // The program's elements in order, loops counted out and sub-programs read from the samples.
    double Walk(const tinyxml2::XMLElement* first) {
        std::vector<const tinyxml2::XMLElement*> list;
        for (const tinyxml2::XMLElement* e = first; e != nullptr; e = e->NextSiblingElement()) list.push_back(e);
        double seconds = 0.0;
        int condition = 0;
        std::vector<std::pair<std::size_t, int>> loops;  // the first element of the loop, the rounds left
        for (std::size_t k = 0; k < list.size() && ok; ++k) {
            const std::string name = list[k]->Name();
            const bool smooth = list[k]->FloatAttribute("smooth", 0.0f) != 0.0f;
            if (name == "Joint" || name == "Linear") {
                if (smooth || condition > 0) ok = false;
                seconds += name == "Joint" ? JointMove(list[k]) : Line(list[k]);
            } else if (name == "Wait") {
                seconds += list[k]->DoubleAttribute("Seconds", 0.0);
            } else if (name == "Loop") {
                loops.emplace_back(k + 1, list[k]->IntAttribute("Times", 1) - 1);
            } else if (name == "EndLoop" && !loops.empty()) {
                if (loops.back().second-- > 0) {
                    k = loops.back().first - 1;
                } else {
                    loops.pop_back();
                }
            } else if (name == "If") {
                ++condition;
            } else if (name == "EndIf") {
                --condition;
            } else if (name == "Sub") {
                tinyxml2::XMLDocument sub;
                const std::string file = Here() + "/samples/six-axis/Data/Programs/" + list[k]->Attribute("File");
                if (sub.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) ok = false;
                else seconds += Walk(sub.FirstChildElement("Program")->FirstChildElement());
            } else if (name != "Output" && name != "Store" && name != "MathOperator" && name != "Comment" &&
                       name != "Else") {
                ok = false;
            }
        }
        return seconds;
    }
};

double BoundSeconds(const Program& program) {
    tinyxml2::XMLDocument doc;
    const std::string text = "<Program>" + program.body + "</Program>";
    const bool read = program.sampleFile != nullptr
                          ? doc.LoadFile((Here() + "/samples/six-axis/Data/Programs/" + program.sampleFile).c_str()) ==
                                tinyxml2::XML_SUCCESS
                          : doc.Parse(text.c_str()) == tinyxml2::XML_SUCCESS;
    const std::unique_ptr<RobotKinematic> kinematic = BenchKinematic(Here() + program.arm->robotFile, CycleMs);
    if (!read || !kinematic) return -1.0;
    BoundWalk walk{program, *kinematic};
    for (int i = 0; i < 6; ++i) walk.joints[i] = program.start[i];
    const double seconds = walk.Walk(doc.FirstChildElement("Program")->FirstChildElement());
    return walk.ok ? seconds : -1.0;
}
// ---- end of the bound

void BM_ProgramCycles(benchmark::State& state, Program program, int generator) {
    Outcome outcome, paced;
    for (auto _ : state) {
        outcome = Run(program, generator);
        paced = Run(program, generator, -1.0, true);
    }
    state.counters["cycles"] = static_cast<double>(outcome.cycles);
    state.counters["seconds"] = static_cast<double>(outcome.cycles) * CycleMs / 1000.0;
    state.counters["ended"] = outcome.done ? 1.0 : 0.0;
    state.counters["error"] = outcome.error ? 1.0 : 0.0;
    state.counters["planning_s"] = outcome.planning;
    if (outcome.motions > 0) state.counters["plan_ms_cmd"] = outcome.planning * 1000.0 / outcome.motions;
    state.counters["stand_max"] = static_cast<double>(paced.longestStand);
    state.counters["first_motion_s"] = outcome.firstMotion;
    state.counters["judge"] = static_cast<double>(outcome.judged);
    // Both generators against the same limits: a line keeps the joints' and the tool's under either.
    const double bound = BoundSeconds(program);
    if (bound > 0.0) {
        state.counters["bound_s"] = bound;
        state.counters["ratio"] = static_cast<double>(outcome.cycles) * CycleMs / 1000.0 / bound;
    }
    if (program.before[generator] > 0.0) state.counters["before_s"] = program.before[generator];
    Totals& totals = RunTotals();
    totals.seconds[generator] += static_cast<double>(outcome.cycles) * CycleMs / 1000.0;
    totals.judged[generator] += outcome.judged;
    ++totals.rows[generator];
}

// ---- The manual mode

constexpr double ManualLimit = 100.0;

// The programs of the manual-mode rows.
std::vector<Program> ManualPrograms() {
    std::vector<Program> list;
    for (const BlendedPrograms::Case& c : BlendedPrograms::Table()) {
        Program p{std::string("blended ") + c.name, &SampleArm, {}, BlendedPrograms::Body(c), nullptr};
        for (int i = 0; i < 6; ++i) p.start[i] = BlendedPrograms::Home()[i];
        list.push_back(p);
    }
    for (const Program& p : Programs()) {
        for (const char* name : {"sample Demo.xml", "joint blend 80 %", "joint sweep smooth 50", "joint sweep smooth 0",
                                 "pick and place smooth 50", "reversing joints smooth 50", "blended lines and arc",
                                 "chained lines smooth 50", "pallet of nine smooth 50",
                                 "Relative tool moves blended into Relative base moves"})
            if (p.name == name) list.push_back(p);
    }
    return list;
}

// Seconds of each manual-mode row on the build before the manual mode played paths by a speed share
// (78ec126, "01" and "02Linear"); 0 where that build did not end the program: its "02Linear" rows
// stood still from the start when run through the interpreter alone.
double ManualBefore(const std::string& name, int generator) {
    struct Row {
        const char* name;
        double seconds[2];
    };
    static const Row rows[] = {
        {"blended joints A", {17.43, 0.00}},
        {"blended joints B", {15.38, 0.00}},
        {"blended joints C", {17.84, 0.00}},
        {"blended cartesian A", {6.38, 0.00}},
        {"blended cartesian B", {5.64, 0.00}},
        {"blended mixed A", {10.81, 0.00}},
        {"blended mixed B", {17.23, 0.00}},
        {"sample Demo.xml", {27.87, 0.00}},
        {"chained lines smooth 50", {6.91, 0.00}},
        {"joint blend 80 %", {9.76, 0.00}},
        {"joint sweep smooth 50", {12.30, 0.00}},
        {"joint sweep smooth 0", {12.71, 0.00}},
        {"blended lines and arc", {15.20, 0.00}},
        {"reversing joints smooth 50", {31.80, 0.00}},
        {"pick and place smooth 50", {10.80, 0.00}},
        {"pallet of nine smooth 50", {57.06, 0.00}},
        {"Relative tool moves blended into Relative base moves", {9.98, 0.00}},
    };
    for (const Row& row : rows)
        if (name == row.name) return row.seconds[generator];
    return -1.0;
}

std::vector<double>& ManualRatios() {
    static std::vector<double> ratios;
    return ratios;
}

void BM_ManualMode(benchmark::State& state, Program program, int generator) {
    Outcome outcome, automatic;
    for (auto _ : state) {
        outcome = Run(program, generator, ManualLimit);
        automatic = Run(program, generator);
    }
    const double seconds = static_cast<double>(outcome.cycles) * CycleMs / 1000.0;
    state.counters["seconds"] = seconds;
    state.counters["auto_s"] = static_cast<double>(automatic.cycles) * CycleMs / 1000.0;
    state.counters["ended"] = outcome.done ? 1.0 : 0.0;
    state.counters["error"] = outcome.error ? 1.0 : 0.0;
    state.counters["judge"] = static_cast<double>(outcome.judged);
    state.counters["tool_mm_s"] = outcome.toolFastest;
    state.counters["cycle_max_ms"] = outcome.longestCycle;
    const double before = ManualBefore(program.name, generator);
    if (before > 0.0) {
        state.counters["before_s"] = before;
        state.counters["ratio"] = seconds / before;
        ManualRatios().push_back(seconds / before);
    }
    // Printed as one line per row for a table of reference figures.
    std::printf("manual row: {\"%s\", %d, %.2f}\n", program.name.c_str(), generator, seconds);
}

const int Registered = [] {
    for (const Program& p : Programs()) {
        for (int generator : {0, 1}) {
            const std::string name = p.name + (generator == 1 ? " / 02Linear" : " / 01");
            benchmark::RegisterBenchmark(name.c_str(), BM_ProgramCycles, p, generator)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const Program& p : ManualPrograms()) {
        for (int generator : {0, 1}) {
            const std::string name = "manual / " + p.name + (generator == 1 ? " / 02Linear" : " / 01");
            benchmark::RegisterBenchmark(name.c_str(), BM_ManualMode, p, generator)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Totals& totals = RunTotals();
    for (int g : {0, 1})
        std::printf("total %s: %d programs, %.2f s, judge %ld\n", g == 1 ? "02Linear" : "01", totals.rows[g],
                    totals.seconds[g], totals.judged[g]);
    std::vector<double>& ratios = ManualRatios();
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        const std::size_t n = ratios.size();
        const double median = n % 2 == 1 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]);
        std::printf("manual mode against the build before: %zu rows, median %.3f, from %.3f to %.3f\n", n, median,
                    ratios.front(), ratios.back());
    }
    return 0;
}
