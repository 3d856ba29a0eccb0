// The robot thread's work per cycle while the path's speed changes, and how far a stop travels.
// Each program runs through the interpreter one cycle after the other (the planning waited for, as
// the tests do); the wall time of each cycle's step is measured during the approach to a point where
// the path fails (override 50), a stop (at full speed, and while joint 1 still speeds up) and an
// override change, on the six-axis sample's arm and on the
// same arm with three external axes; in the velocity-limited mode, the mode asked at full speed and an
// override change under it; a stop in the middle of a 600 mm line at 250 mm/s. The counters give the
// median, p99 and max of the cycles (us) and, for the stop, the distance the fastest joint travelled
// against the shortest the joint's acceleration and jerk limits allow from the speed and acceleration
// it had (on the line, the tool's distance in mm against the shortest AccLin and AccLinInc allow,
// and the braking's time in s).
// Run with KORVELLA_LOG_NO_WAIT=1 to skip the log's start-up wait.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tinyxml2.h>
#include <vector>

#include "BenchProgramDir.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/PathGenerator.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "datatypes/JerkLimitedRamp.h"
#include "datatypes/RobotState.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"

namespace {

std::string Here() { return std::string(KORVELLA_SAMPLES_DIR) + "/.."; }

const float Vel[9] = {90, 90, 90, 120, 120, 120, 100, 100, 100};
const float Acc[9] = {500, 500, 500, 500, 500, 500, 400, 400, 400};
const float Jerk[9] = {2000, 2000, 2000, 2000, 2000, 2000, 1600, 1600, 1600};

// The velocity-limited mode's TCP limit, mm/s: its ramps find the speed it lets the path play
// (IPO::LimitedTarget) on the robot thread.
constexpr double ManualLimit = 100.0;

enum Event { Approach, StopMid, OverrideMid, LimitMid, LimitedOverrideMid, StopSpeedingUp, StopOnLine };

struct Scenario {
    Event event;
    int generator;  // 0 "01", 1 "02Linear"
    int externals;  // 0 or 3
    int cycleMs;
};

std::unique_ptr<RobotKinematic> Kinematic(int externals, int cycleMs) {
    std::unique_ptr<RobotKinematic> arm =
        BenchKinematic(Here() + "/samples/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml", cycleMs);
    if (arm) arm->nrOfExternalAxes = externals;
    return arm;
}

std::string Program(Event event, int externals) {
    const char* ext = externals > 0 ? " e1=\"%g\" e2=\"%g\" e3=\"%g\"" : "";
    char e0[128], e1[128];
    std::snprintf(e0, sizeof(e0), ext, 0.0, 0.0, 0.0);
    std::snprintf(e1, sizeof(e1), ext, 60.0, -50.0, 40.0);
    std::string body;
    if (event == Approach) {
        // A line straight through the base axis: it fails on its way (centre singularity).
        body += std::string("<Linear Nr=\"1\" x=\"300\" y=\"200\" z=\"400\" a=\"180\" b=\"0\" c=\"180\"") + e0 +
                " vel=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
        body += std::string("<Linear Nr=\"2\" x=\"-300\" y=\"-200\" z=\"400\" a=\"180\" b=\"0\" c=\"180\"") + e1 +
                " vel=\"250\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
    } else if (event == StopOnLine) {
        body += std::string("<Linear Nr=\"1\" x=\"300\" y=\"-300\" z=\"400\" a=\"180\" b=\"0\" c=\"180\"") + e0 +
                " vel=\"250\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
        body += std::string("<Linear Nr=\"2\" x=\"300\" y=\"300\" z=\"400\" a=\"180\" b=\"0\" c=\"180\"") + e1 +
                " vel=\"250\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
    } else {
        body += std::string("<Joint Nr=\"1\" a1=\"-60\" a2=\"17.8\" a3=\"10.7\" a4=\"0\" a5=\"61.4\" a6=\"0\"") + e0 +
                " velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
        body += std::string("<Joint Nr=\"2\" a1=\"60\" a2=\"17.8\" a3=\"10.7\" a4=\"0\" a5=\"61.4\" a6=\"0\"") + e1 +
                " velPercent=\"100\" acc=\"100\" smooth=\"0\" AbortCondition=\"false\"/>\n";
    }
    return "<?xml version=\"1.0\"?>\n<Program>\n" + body + "</Program>\n";
}

struct Result {
    std::vector<double> cycleUs;  // the measured cycles
    double stopDistance = -1.0, stopMinimum = -1.0;
    double stopSeconds = -1.0;  // on the line
    bool ended = false;
};

Result Run(const Scenario& s) {
    Result result;
    BenchProgramDir scratch("korvella-braking");
    if (!scratch.Ok()) return result;
    std::ofstream(scratch.Programs() + "bench.xml") << Program(s.event, s.externals);
    {
        Programs::ProgramMemory memory;
        DataTypes::RobotState state;
        IPO ipo(IPO::IpoTypeMain);
        ipo.SetMemory(&memory);
        memory.SetRobotState(&state);
        ipo.replayMode = IPO::ReplaySingle;
        ipo.InitPathGen(s.generator, 100.0f, 10.0f, 3);
        ipo.InitJointMaxValues(Vel, Acc, Jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0, 3000.0);
        ipo.SetKinematic(Kinematic(s.externals, s.cycleMs).release());
        const float start[6] = {0, 17.8f, 10.7f, 0, 61.4f, 0};
        const float home[6] = {0, 0, 90, 0, 90, 0};
        for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = s.event == Approach || s.event == StopOnLine ? home[i] : start[i];
        // The velocity-limited mode reads the pose of the set-point, as the robot thread keeps it.
        std::unique_ptr<RobotKinematic> poseModel = Kinematic(s.externals, s.cycleMs);
        if (s.event == LimitedOverrideMid) ipo.SetVelocityLimit(ManualLimit);
        if (ipo.LoadProgramSynchronous("bench.xml", true) == 0) {
            using Clock = std::chrono::steady_clock;
            ipo.Start();
            PathGenerator& generator = *ipo.GetPathGenerator();
            float override = s.event == Approach ? 50.0f : 100.0f;
            std::vector<std::array<float, 9>> played;
            int eventCycle = -1;
            bool measuring = false;
            const long maxCycles = 60000 / s.cycleMs;
            for (long cycle = 0; cycle < maxCycles && (ipo.IsReplayRunning() || ipo.IsBraking()); ++cycle) {
                const auto end = Clock::now() + std::chrono::seconds(120);
                while (generator.IsPathGenWorking() && Clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                // The event: the second command at its fastest (mid-way of joint 1 from -60 to 60), or
                // for the stop while it speeds up 2 degrees into it.
                if (s.event != Approach && eventCycle < 0 && ipo.currentCommand == 1 &&
                    state.jointSetPoint[0] > (s.event == StopSpeedingUp ? -58.0f : -2.0f)) {
                    eventCycle = static_cast<int>(played.size());
                    if (s.event == StopMid || s.event == StopSpeedingUp || s.event == StopOnLine) ipo.Stop(IPO::USER);
                    if (s.event == OverrideMid) override = 30.0f;
                    if (s.event == LimitMid) ipo.SetVelocityLimit(ManualLimit);
                    if (s.event == LimitedOverrideMid) override = 30.0f;
                }
                if (s.event == Approach && ipo.currentCommand == 1) measuring = true;
                const auto t0 = Clock::now();
                ipo.GetNextPosition(s.cycleMs, override, &state);
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                std::array<float, 9> joints;
                for (int i = 0; i < 9; ++i) joints[i] = state.jointSetPoint[i];
                played.push_back(joints);
                if (poseModel && ipo.GetVelocityLimit() >= 0.0) {
                    DataTypes::RobotState tcp;
                    poseModel->SetJoints(state.jointSetPoint, false);
                    poseModel->GetPosition(&tcp);
                    state.pose = tcp.pose;
                }
                if (measuring || (eventCycle >= 0 && static_cast<int>(played.size()) - eventCycle <= 400))
                    result.cycleUs.push_back(us);
                if ((s.event == OverrideMid || s.event == LimitMid || s.event == LimitedOverrideMid) && eventCycle >= 0 && static_cast<int>(played.size()) - eventCycle > 400) break;
            }
            result.ended = !ipo.IsReplayRunning();
            if (s.event == StopOnLine && eventCycle >= 3 && poseModel) {
                // The tool from the set-point before the stop's first cycle to where it stands.
                const double h = s.cycleMs / 1000.0;
                auto tool = [&](std::size_t k) {
                    DataTypes::RobotState tcp;
                    poseModel->SetJoints(played[k].data(), false);
                    poseModel->GetPosition(&tcp);
                    return tcp.pose.GetTranslation();
                };
                const std::size_t k = static_cast<std::size_t>(eventCycle) - 1;
                const double v = (tool(k) - tool(k - 1)).Magnitude() / h;
                const double vPrev = (tool(k - 1) - tool(k - 2)).Magnitude() / h;
                result.stopMinimum = DataTypes::JerkLimitedRamp::StopDistance(v, (v - vPrev) / h, 1000.0, 3000.0);
                result.stopDistance = (tool(played.size() - 1) - tool(k)).Magnitude();
                std::size_t stood = k;
                for (std::size_t i = k + 1; i < played.size(); ++i)
                    if (played[i] != played[i - 1]) stood = i;
                result.stopSeconds = static_cast<double>(stood - k) * h;
            } else if ((s.event == StopMid || s.event == StopSpeedingUp) && eventCycle >= 3) {
                // Joint 1 from the set-point before the stop's first cycle to where it stands.
                const double h = s.cycleMs / 1000.0;
                const auto& p = played;
                const std::size_t k = static_cast<std::size_t>(eventCycle) - 1;
                const double v = (p[k][0] - p[k - 1][0]) / h;
                const double vPrev = (p[k - 1][0] - p[k - 2][0]) / h;
                result.stopMinimum = DataTypes::JerkLimitedRamp::StopDistance(v, (v - vPrev) / h, Acc[0], Jerk[0]);
                result.stopDistance = p.back()[0] - p[k][0];
            }
        }
    }
    return result;
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_Braking(benchmark::State& state, Scenario s) {
    Result r;
    for (auto _ : state) r = Run(s);
    state.counters["median_us"] = Quantile(r.cycleUs, 0.5);
    state.counters["p99_us"] = Quantile(r.cycleUs, 0.99);
    state.counters["max_us"] = Quantile(r.cycleUs, 1.0);
    state.counters["cycles"] = static_cast<double>(r.cycleUs.size());
    state.counters["ended"] = r.ended ? 1.0 : 0.0;
    if (r.stopDistance >= 0.0 || r.stopMinimum > 0.0) {
        const bool tool = r.stopSeconds >= 0.0;
        state.counters[tool ? "stop_mm" : "stop_deg"] = r.stopDistance;
        state.counters[tool ? "min_mm" : "min_deg"] = r.stopMinimum;
        state.counters["stop_ratio"] = r.stopMinimum > 0.0 ? r.stopDistance / r.stopMinimum : -1.0;
        if (r.stopSeconds >= 0.0) state.counters["stop_s"] = r.stopSeconds;
    }
}

const int Registered = [] {
    const char* events[] = {"approach to a failing point", "stop", "override 100 -> 30",
                            "velocity-limited mode asked at full speed", "velocity-limited mode, override 100 -> 30",
                            "stop while joint 1 speeds up", "stop on a line"};
    for (int e = 0; e < 7; ++e) {
        for (int generator : {0, 1}) {
            for (int externals : {0, 3}) {
                for (int cycleMs : {2, 10}) {
                    const std::string name = std::string(events[e]) + (generator == 1 ? " / 02Linear" : " / 01") +
                                             (externals > 0 ? " / 3 external axes" : " / six axes") + " / " +
                                             std::to_string(cycleMs) + " ms";
                    benchmark::RegisterBenchmark(name.c_str(), BM_Braking,
                                                 Scenario{static_cast<Event>(e), generator, externals, cycleMs})
                        ->Iterations(1)
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
