// What a log call costs the thread that logs (the robot thread logs from its
// cycle) while the console takes the output slowly: standard output and error
// on a pipe of one page whose reader takes a page every `pauseMs` (20 ms: a log
// collector that falls behind; 1000 ms: a terminal paused now and then).
// Median and longest call in microseconds.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/LogSingleton.h"

namespace {

class SlowConsole {
public:
    explicit SlowConsole(int pauseMs) {
        if (pipe(m_Pipe) != 0) return;
        fcntl(m_Pipe[1], F_SETPIPE_SZ, 4096);
        fcntl(m_Pipe[0], F_SETFL, O_NONBLOCK);
        std::fflush(stdout);
        std::fflush(stderr);
        m_Out = dup(1);
        m_Err = dup(2);
        dup2(m_Pipe[1], 1);
        dup2(m_Pipe[1], 2);
        m_Reader = std::thread([this, pauseMs] {
            char buffer[4096];
            while (!m_Stop.load()) {
                for (int waited = 0; waited < pauseMs && !m_Stop.load(); waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (read(m_Pipe[0], buffer, sizeof(buffer)) < 0) continue;
            }
        });
    }
    ~SlowConsole() {
        // What is still on its way to the console goes nowhere, then the console comes back.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        m_Stop = true;
        m_Reader.join();
        char buffer[4096];
        for (int quiet = 0; quiet < 20;) {
            if (read(m_Pipe[0], buffer, sizeof(buffer)) > 0) {
                quiet = 0;
            } else {
                ++quiet;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        LogSingleton::instance()->Flush();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_Out, 1);
        dup2(m_Err, 2);
        for (int fd : {null, m_Out, m_Err, m_Pipe[0], m_Pipe[1]}) close(fd);
    }

private:
    int m_Pipe[2] = {-1, -1};
    int m_Out = -1;
    int m_Err = -1;
    std::atomic<bool> m_Stop{false};
    std::thread m_Reader;
};

void BM_LogCallWithSlowConsole(benchmark::State& state) {
    LogSingleton* log = LogSingleton::instance();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    {
        SlowConsole console(20);
        int n = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            log->addFormat("RobotMaster::Loop - a line from the cycle %d", ++n);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us.empty() ? 0.0 : us[us.size() / 2];
    state.counters["max_us"] = us.empty() ? 0.0 : us.back();
}
BENCHMARK(BM_LogCallWithSlowConsole)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One line every 10-ms cycle for 3 s, as a robot thread that logs each cycle,
// the console paused for a second at a time: the longest log call against the
// cycle it sits in.
void BM_CycleLogWithSlowConsole(benchmark::State& state) {
    LogSingleton* log = LogSingleton::instance();
    std::vector<double> us;
    {
        SlowConsole console(1000);
        // The console's pipe full first, as in a run that has gone on a while.
        for (int i = 0; i < 200; ++i) log->addFormat("filler line %d of a run that has gone on a while", i);
        int n = 0;
        for (auto _ : state) {
            for (int cycle = 0; cycle < 300; ++cycle) {
                const auto start = std::chrono::steady_clock::now();
                log->addFormat("RobotMaster: cycle %d, a status line of some length to fill the console", ++n);
                us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                std::this_thread::sleep_until(start + std::chrono::milliseconds(10));
            }
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us.empty() ? 0.0 : us[us.size() / 2];
    state.counters["max_us"] = us.empty() ? 0.0 : us.back();
}
BENCHMARK(BM_CycleLogWithSlowConsole)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
