#include "controller/Shutdown.h"

#include "common/LogSingleton.h"
#include "controller/CommandRunner.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace Shutdown {

namespace {

// Set once on the main thread, read by any thread that asks for a shutdown.
std::atomic<ProjectManager*> g_ProjectManager{nullptr};
std::atomic<RobotMaster*> g_RobotMaster{nullptr};

std::atomic<bool> g_RobotStopped{false};

// A shutdown asked for on the robot thread (PLC input, the bus's request) runs here, so
// the robot thread goes on cycling and brakes the arm while the sequence waits for it.
std::mutex g_WorkerMutex;
std::thread g_Worker;

void EndSystem(const char* startText, const char* command, const char* failureText, bool forceProjectWrite) {
    LogSingleton* log = LogSingleton::instance();
    log->add(startText);
    RobotMaster* robotMaster = g_RobotMaster.load();
    ProjectManager* projectManager = g_ProjectManager.load();
    StopRobot(robotMaster);
    usleep(50000);
    // The counters are read at start-up before Init; before that, writing
    // them would replace the stored ones with what this run counted alone.
    // Once read, they are written whatever the time since the last write.
    if (robotMaster != nullptr) log->ForceWriteVariablesToStorage();
    if (forceProjectWrite && projectManager != nullptr && robotMaster != nullptr)
        projectManager->UpdateConfiguration(robotMaster, true);
    // A robot-file rewrite still pending or under way in the background is on
    // the disk before the system goes down.
    if (robotMaster != nullptr) robotMaster->FlushRobotFile();
    // A command that ran but failed (systemctl missing, refused) is a failure
    // too: the system is not going down.
    if (!CommandRunner::Run(command)) log->addError(failureText);
}

}  // namespace

void Init(ProjectManager* projectManager, RobotMaster* robotMaster) {
    g_ProjectManager = projectManager;
    g_RobotMaster = robotMaster;
}

ProjectManager* GetProjectManager() { return g_ProjectManager.load(); }
RobotMaster* GetRobotMaster() { return g_RobotMaster.load(); }

namespace {

void EndSystemOffTheRobotThread(const char* startText, const char* command, const char* failureText,
                                bool forceProjectWrite) {
    RobotMaster* robotMaster = g_RobotMaster.load();
    if (robotMaster == nullptr || !robotMaster->IsRobotThread()) {
        EndSystem(startText, command, failureText, forceProjectWrite);
        return;
    }
    std::lock_guard<std::mutex> lock(g_WorkerMutex);
    // One sequence at a time from here; a later request waits for the earlier one.
    std::thread previous = std::move(g_Worker);
    g_Worker = std::thread([=, previous = std::move(previous)]() mutable {
        if (previous.joinable()) previous.join();
        EndSystem(startText, command, failureText, forceProjectWrite);
    });
}

}  // namespace

void StopRobot(RobotMaster* robotMaster) {
    if (robotMaster == nullptr) return;
    LogSingleton* log = LogSingleton::instance();
    // As the operator's stop: the program and any move end, every jog value is cleared.
    robotMaster->OperatorStop(IPO::SHUTDOWN);
    // A velocity-mode axis (set by a PLC, say) ramps to rest as well, before its drive is disabled.
    robotMaster->ResetVelocities();
    const int cycles = static_cast<int>(StandstillWaitMs / std::max(1.0f, robotMaster->GetCycleTime()));
    if (!robotMaster->WaitForStandstill(cycles))
        log->add("Shutdown: disabling the drives before standstill was seen");
    robotMaster->Reset();
    // A reset that still waits for the arm to stand is done before the drives go off, as asked.
    for (int i = 0; i < cycles && robotMaster->IsResetPending(); ++i)
        RobotMaster::wait(static_cast<int>(std::max(1.0f, robotMaster->GetCycleTime())));
    // Nothing stays enabled behind the process: the brake holds the arm, and every drive
    // is disabled (the modules' disable, CANopen drives switched on without operation).
    robotMaster->EnableMotors(false);
    log->add("Shutdown: every drive disabled");
    g_RobotStopped = true;
}

bool RobotStopped() { return g_RobotStopped.load(); }

void Finish() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(g_WorkerMutex);
        worker = std::move(g_Worker);
    }
    if (worker.joinable()) worker.join();
}

void ShutdownSystem(bool forceProjectWrite) {
    EndSystemOffTheRobotThread("Shutting down the system...", "systemctl poweroff", "Could not execute shutdown",
                               forceProjectWrite);
}

void RestartSystem(bool forceProjectWrite) {
    EndSystemOffTheRobotThread("Rebooting the system...", "systemctl reboot", "Could not execute reboot",
                               forceProjectWrite);
}

void ShutdownApplication(RobotMaster* robotMaster, std::atomic<bool>& stopFlag) {
    LogSingleton* log = LogSingleton::instance();
    log->add("Shutdown: ... closing down");
    StopRobot(robotMaster);
    usleep(50000);
    log->add("Shutdown done");
    stopFlag = true;
}

}  // namespace Shutdown
