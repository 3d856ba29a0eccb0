// Rest-to-rest single-joint moves against the fastest the joint's limits allow: each move of one joint
// of the sample arm (velPercent 100, acc 100, smooth 0) runs through the interpreter under both path
// generators, one 10 ms robot cycle after the other; its time is the set-points' own, from the first
// cycle that moved to the last. The bound is the fewest cycles in which any set-points within the
// robot file's JointVelocities, JointAccelerations and JointAccelerationIncs, cycle by cycle, can make
// the move (support/MoveBound.h): no move within the limits is faster. Counters: seconds, bound_s,
// ratio (seconds / bound_s) and over, the set-points' largest velocity, acceleration or jerk of one
// cycle as a share of its limit (above 1: a limit broken, and the bound need not hold).
// Run with KORVELLA_LOG_NO_WAIT=1 to skip the log's start-up wait.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <tinyxml2.h>

#include "BenchProgramDir.h"
#include "support/MoveBound.h"
#include "support/ProgramLines.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/PathGenerator.h"
#include "PkgProgram/ProgramMemory.h"
#include "datatypes/RobotState.h"

namespace {

constexpr int CycleMs = 10;
const std::string RobotFile = std::string(KORVELLA_SAMPLES_DIR) + "/six-axis/Data/Robots/KorvellaSix/KorvellaSix.xml";

struct Limits {
    float vel[9] = {}, acc[9] = {}, jerk[9] = {}, min[6] = {}, max[6] = {};
    bool ok = false;
};

const Limits& FileLimits() {
    static const Limits limits = [] {
        Limits l;
        tinyxml2::XMLDocument doc;
        if (doc.LoadFile(RobotFile.c_str()) != tinyxml2::XML_SUCCESS) return l;
        const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
        if (robot == nullptr) return l;
        auto read = [&](const char* element, float* into) {
            const tinyxml2::XMLElement* e = robot->FirstChildElement(element);
            for (int i = 0; e != nullptr && i < 9; ++i) into[i] = e->FloatAttribute(("A" + std::to_string(i + 1)).c_str());
            return e != nullptr;
        };
        const tinyxml2::XMLElement* range = robot->FirstChildElement("SoftwareMinMax");
        for (int i = 0; range != nullptr && i < 6; ++i) {
            l.min[i] = range->FloatAttribute(("A" + std::to_string(i + 1) + "Min").c_str());
            l.max[i] = range->FloatAttribute(("A" + std::to_string(i + 1) + "Max").c_str());
        }
        l.ok = read("JointVelocities", l.vel) && read("JointAccelerations", l.acc) &&
               read("JointAccelerationIncs", l.jerk) && range != nullptr;
        return l;
    }();
    return limits;
}

// A pose clear of the wrist's and the elbow's singular places, the moved joint centred in its range.
void Ends(int joint, float distance, float from[6], float to[6]) {
    const float base[6] = {0, 10, 80, 0, 60, 0};
    const Limits& l = FileLimits();
    for (int i = 0; i < 6; ++i) from[i] = to[i] = base[i];
    float centre = 0.5f * (l.min[joint] + l.max[joint]);
    if (joint == 1 || joint == 2 || joint == 4) centre = base[joint];
    // Kept inside the range, and joint 5 on one side of its stretched position.
    centre = std::min(std::max(centre, l.min[joint] + 1 + distance / 2), l.max[joint] - 1 - distance / 2);
    from[joint] = centre - distance / 2;
    to[joint] = centre + distance / 2;
}

struct Outcome {
    double seconds = -1.0;
    double over = 0.0;
    bool error = false;
};

Outcome Run(int joint, float distance, int generator) {
    Outcome outcome;
    BenchProgramDir scratch("korvella-bound");
    if (!scratch.Ok() || !FileLimits().ok) return outcome;
    float from[6], to[6];
    Ends(joint, distance, from, to);
    std::ofstream(scratch.Programs() + "bench.xml") << "<?xml version=\"1.0\"?>\n<Program>\n"
                                                   << ProgramLines::Joint(to, 100, 100, 0) << "</Program>\n";
    Programs::ProgramMemory memory;
    DataTypes::RobotState state;
    IPO ipo(IPO::IpoTypeMain);
    ipo.SetMemory(&memory);
    memory.SetRobotState(&state);
    static std::atomic<int> errors{0};
    const int errorsBefore = errors;
    ipo.hxpCallback = [](HXPEventType event, int, int, const std::string&) {
        if (event == HXPEventError) ++errors;
    };
    ipo.replayMode = IPO::ReplaySingle;
    ipo.InitPathGen(generator, 100.0f, 10.0f, 3);
    const Limits& l = FileLimits();
    ipo.InitJointMaxValues(l.vel, l.acc, l.jerk, 250.0f, 1000.0f, 3000.0f, 90.0, 1000.0, 3000.0);
    ipo.SetKinematic(BenchKinematic(RobotFile, CycleMs).release());
    for (int i = 0; i < 6; ++i) state.jointSetPoint[i] = from[i];
    if (ipo.LoadProgramSynchronous("bench.xml", true) != 0) return outcome;
    ipo.Start();
    PathGenerator& pathGenerator = *ipo.GetPathGenerator();
    int64_t standingUs = 1000000;
    long first = -1, last = -1;
    const double dt = CycleMs / 1000.0;
    double v = 0.0, a = 0.0;
    for (long cycle = 0; cycle < 20000 && ipo.IsReplayRunning(); ++cycle) {
        while (pathGenerator.IsPathGenWorking()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        float before[9];
        for (int i = 0; i < 9; ++i) before[i] = state.jointSetPoint[i];
        ipo.SetStandingUs(standingUs);
        ipo.GetNextPosition(CycleMs, 100.0f, &state);
        bool still = true;
        for (int i = 0; i < 9; ++i) still = still && state.jointSetPoint[i] == before[i];
        standingUs = still ? standingUs + CycleMs * 1000 : 0;
        const double vNext = (static_cast<double>(state.jointSetPoint[joint]) - before[joint]) / dt;
        const double aNext = (vNext - v) / dt;
        outcome.over = std::max({outcome.over, std::fabs(vNext) / l.vel[joint], std::fabs(aNext) / l.acc[joint],
                                 std::fabs(aNext - a) / dt / l.jerk[joint]});
        v = vNext;
        a = aNext;
        if (!still) {
            if (first < 0) first = cycle;
            last = cycle;
        }
    }
    outcome.error = errors != errorsBefore || std::fabs(state.jointSetPoint[joint] - to[joint]) > 1e-3f;
    if (first >= 0) outcome.seconds = static_cast<double>(last - first + 1) * CycleMs / 1000.0;
    return outcome;
}

void BM_RestToRest(benchmark::State& state, int joint, float distance, int generator) {
    Outcome outcome;
    for (auto _ : state) outcome = Run(joint, distance, generator);
    const Limits& l = FileLimits();
    const double boundSeconds =
        static_cast<double>(MoveBound::RestToRestCycles(distance, l.vel[joint], l.acc[joint], l.jerk[joint],
                                                        CycleMs / 1000.0)) *
        CycleMs / 1000.0;
    state.counters["seconds"] = outcome.seconds;
    state.counters["bound_s"] = boundSeconds;
    state.counters["ratio"] = outcome.seconds / boundSeconds;
    state.counters["over"] = outcome.over;
    state.counters["error"] = outcome.error ? 1.0 : 0.0;
}

const int Registered = [] {
    for (int generator : {0, 1}) {
        for (int joint : {0, 1, 2, 3, 4, 5}) {
            for (float distance : {1.0f, 5.0f, 10.0f, 20.0f, 30.0f, 40.0f, 60.0f, 100.0f, 200.0f, 300.0f}) {
                const Limits& l = FileLimits();
                if (distance > l.max[joint] - l.min[joint] - 2) continue;
                const std::string name = std::string(generator == 1 ? "02Linear" : "01") + " / A" +
                                         std::to_string(joint + 1) + " / " + std::to_string(static_cast<int>(distance)) +
                                         " deg";
                benchmark::RegisterBenchmark(name.c_str(), BM_RestToRest, joint, distance, generator)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
