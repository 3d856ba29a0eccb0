#pragma once
// Ending the controller's work: powering the computer off or rebooting it on
// request (remote client, PLC input, Modbus coil, the main I/O module on the
// joint bus), and the application stop of the console. The robot master and
// the project manager are recorded once start-up has succeeded; before that
// the sequences skip the steps that need them.

#include <atomic>

class ProjectManager;
class RobotMaster;

namespace Shutdown {

// How long a shutdown waits at most for the program and any move to come to rest.
constexpr float StandstillWaitMs = 3000.0f;

// The robot's part of every shutdown: stops as the operator's stop does, waits (bounded,
// counted in robot cycles) until the set-points stand still, resets, then disables every
// drive. Off the robot thread it waits; on it, it cannot.
void StopRobot(RobotMaster* robotMaster);
// True once StopRobot ran.
bool RobotStopped();
// Waits for a shutdown that was asked for on the robot thread and runs on its own thread.
void Finish();

// Recorded by main at the end of a successful start-up.
void Init(ProjectManager* projectManager, RobotMaster* robotMaster);
ProjectManager* GetProjectManager();
RobotMaster* GetRobotMaster();

// Stops the robot (StopRobot), stores the persistent counters, rewrites the
// configuration files at once when forceProjectWrite is set, and runs
// "systemctl poweroff" through the command runner. Returns in every case;
// logs "Could not execute shutdown" when the command fails. Asked for on the
// robot thread, the sequence runs on a thread of its own (see Finish).
void ShutdownSystem(bool forceProjectWrite);

// The same, ending in "systemctl reboot" ("Could not execute reboot").
void RestartSystem(bool forceProjectWrite);

// Stops the robot (StopRobot) and sets stopFlag, which ends the main loop.
void ShutdownApplication(RobotMaster* robotMaster, std::atomic<bool>& stopFlag);

}  // namespace Shutdown
