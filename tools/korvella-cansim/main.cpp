// korvella-cansim: the simulated CAN bus that stands in for "can0" on a
// machine without SocketCAN. Controllers connect with KORVELLA_CAN_SIM=PATH.

#include "korvella-cansim/Hub.h"
#include "korvella-cansim/SimFaultChannel.h"
#include "korvella-cansim/SimRobotConfig.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Set only by the signal handler or by "quit" on the fault channel. The main loop checks it once
// per pass and then does the stopping and the hub shutdown itself.
std::atomic<bool> g_Stop{false};

void OnSignal(int) { g_Stop = true; }

// When the robot file was last replaced (the controller rewrites it when a client changes its limits).
bool FileVersion(const std::string& path, timespec& modified, ino_t& inode) {
    struct stat st {};
    // When stat fails, for example while the file is briefly missing during a rewrite, the outputs
    // are left untouched. Comparing the inode as well as the time also catches a file replaced by
    // rename whose time equals the old one.
    if (stat(path.c_str(), &st) != 0) return false;
    modified = st.st_mtim;
    inode = st.st_ino;
    return true;
}

// Returns 2, so a bad command line is told apart from a start-up failure (1) and a normal end (0).
int Usage(const char* self) {
    std::fprintf(stderr, "usage: %s --socket PATH [--log FILE] [--robot ROBOTFILE [--dio ID]... [--project PRJFILE]]\n",
                 self);
    std::fprintf(stderr, "  with --robot, fault commands are read from standard input (\"help\" lists them)\n");
    std::fprintf(stderr, "  with --project, the joint modules (protocol v2/v3) start at the project's Homepos, and the\n"
                         "  project's external axes and its tool file's bus gripper are on the bus as well\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    std::string logPath;
    std::string robotPath;
    std::string projectPath;
    CanSim::SimRobotConfig robotConfig;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--log" && i + 1 < argc) {
            logPath = argv[++i];
        } else if (arg == "--robot" && i + 1 < argc) {
            robotPath = argv[++i];
        } else if (arg == "--project" && i + 1 < argc) {
            projectPath = argv[++i];
        } else if (arg == "--dio" && i + 1 < argc) {
            char* end = nullptr;
            // Base 0 takes decimal, "0x" hex and leading-zero octal, so "0x20" gives 32. The 0x7FF
            // cap is the largest 11-bit CAN identifier.
            const long id = std::strtol(argv[++i], &end, 0);
            // An empty value or trailing text such as "12a" leaves end short of the terminator and
            // is refused.
            if (end == argv[i] || *end != '\0' || id < 0 || id > 0x7FF) return Usage(argv[0]);
            robotConfig.dioModuleIds.push_back(static_cast<int>(id));
        } else if (arg == "--help" || arg == "-h") {
            // Asked-for help prints the same text but ends with 0, not 2.
            Usage(argv[0]);
            return 0;
        } else {
            return Usage(argv[0]);
        }
    }
    // --project only adds to a robot file's modules, so on its own it is a usage error.
    if (socketPath.empty() || (!projectPath.empty() && robotPath.empty())) return Usage(argv[0]);

    // With SIGPIPE ignored, writing to a controller that has gone away returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    CanSim::Hub hub;
    std::string error;
    if (!hub.Start(socketPath, logPath, &error)) {
        std::fprintf(stderr, "korvella-cansim: %s\n", error.c_str());
        return 1;
    }
    std::printf("korvella-cansim: bus on %s\n", socketPath.c_str());
    std::fflush(stdout);

    // The modules of the robot file, and their fault channel on stdin.
    std::unique_ptr<CanSim::SimFaultChannel> faults;
    if (!robotPath.empty()) {
        faults = std::make_unique<CanSim::SimFaultChannel>(hub);
        // All three loaders fill the same robotConfig, which already holds the --dio IDs.
        // Short-circuiting stops at the first failure and leaves its reason in error. The hub is
        // already running, so it is stopped before returning.
        if ((!projectPath.empty() && (!CanSim::SimRobotConfig::LoadHome(projectPath, robotConfig, error) ||
                                      !CanSim::SimRobotConfig::LoadCell(projectPath, robotConfig, error))) ||
            !CanSim::SimRobotConfig::Load(robotPath, robotConfig, error) || !faults->Populate(robotConfig, error)) {
            std::fprintf(stderr, "korvella-cansim: %s\n", error.c_str());
            hub.Stop();
            return 1;
        }
        // Only the summary text depends on the protocol; the modules are already on the bus.
        if (robotConfig.IsCANopen()) {
            std::printf("korvella-cansim: %zu CANopen drives, %zu CANopen I/O nodes\n",
                        robotConfig.joints.size() + robotConfig.externalAxes.size(), robotConfig.dioModuleIds.size());
        } else if (robotConfig.IsVQTCAN()) {
            std::printf("korvella-cansim: %zu v1 joint modules\n", robotConfig.joints.size());
        } else {
            std::printf("korvella-cansim: %zu joint modules, %zu DIO modules, main I/O module\n",
                        robotConfig.joints.size(), robotConfig.dioModuleIds.size());
            if (!robotConfig.externalAxes.empty() || robotConfig.busTool)
                std::printf("korvella-cansim: %zu external axis modules, %s\n", robotConfig.externalAxes.size(),
                            robotConfig.busTool ? "bus gripper module" : "no bus gripper");
        }
        std::fflush(stdout);
    }
    // "quit" on the fault channel ends the program; its end of input does not.
    bool serveFaults = faults != nullptr;
    // The version at start-up, so only later replacements of the file cause a reload. If this stat
    // fails, the zero version makes the first later successful stat count as a change.
    timespec robotModified{};
    ino_t robotInode = 0;
    if (faults) FileVersion(robotPath, robotModified, robotInode);
    while (!g_Stop.load() && hub.IsRunning()) {
        timespec modified{};
        ino_t inode = 0;
        if (faults && FileVersion(robotPath, modified, inode) &&
            (inode != robotInode || modified.tv_sec != robotModified.tv_sec || modified.tv_nsec != robotModified.tv_nsec)) {
            robotModified = modified;
            robotInode = inode;
            // The judge holds the set-points to the limits the file has now.
            CanSim::SimRobotConfig reread = robotConfig;
            std::string ignored;
            if (CanSim::SimRobotConfig::Load(robotPath, reread, ignored)) faults->UpdateJudgeLimits(reread);
        }
        // Without --robot, or once standard input has ended, each pass only sleeps 100 ms before
        // checking the stop flag and the hub again.
        if (!serveFaults) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            const auto input = faults->ServeAvailable(STDIN_FILENO, 100, std::cout);
            if (input == CanSim::SimFaultChannel::Input::Quit) g_Stop = true;
            // Any result other than Open stops reading standard input. Only Quit ends the program;
            // end of input leaves the bus running.
            if (input != CanSim::SimFaultChannel::Input::Open) serveFaults = false;
        }
    }
    // The hub is stopped before the reports, so the frame counts printed are final.
    hub.Stop();
    // The motion judge's verdict on the whole run.
    if (faults && faults->Judge()) std::printf("korvella-cansim: judge %s\n", faults->Judge()->Report().c_str());
    std::printf("korvella-cansim: stopped, %llu frames carried, %llu refused\n",
                static_cast<unsigned long long>(hub.FramesCarried()),
                static_cast<unsigned long long>(hub.FramesRefused()));
    return 0;
}
