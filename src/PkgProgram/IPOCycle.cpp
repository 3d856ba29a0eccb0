// The interpreter's step on the robot thread: the next set-point of a cycle
// and the program flow that the commands' results drive.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "PkgProgram/Command.h"
#include "PkgProgram/CommandCircular.h"
#include "PkgProgram/CommandJoint.h"
#include "PkgProgram/CommandLinear.h"
#include "PkgProgram/IPO.h"
#include "kinematics/RobotKinematic.h"
#include "PkgProgram/PathGenerator.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace {

constexpr int MaxCommandsPerCycle = 10;

}  // namespace

bool IPO::GetNextPosition(int cycleMs, float override, DataTypes::RobotState* state) {
    // The braking needs neither the programs nor the run flag: it goes on while a load holds the list.
    if (type != IpoTypeLogic && BrakeCycle(cycleMs, override, state)) return false;
    // A start, save or added command holds the list for a moment: the path in play goes on
    // without it, as a set-point held here would stop the arm dead from its speed.
    std::unique_lock<std::recursive_mutex> lock(programsMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (type != IpoTypeLogic) player.PlayWhileListHeld(replayRunning, cycleMs, override, state);
        return false;
    }
    struct SteppingScope {
        explicit SteppingScope(const IPO* ipo) : previous(steppingIpo) { steppingIpo = ipo; }
        ~SteppingScope() { steppingIpo = previous; }
        const IPO* previous;
    } scope(this);
    stepThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // A stop (and a new start after it) may have come in between: they hold the list, so under it
    // the stop's request is seen before anything plans the new run.
    if (type != IpoTypeLogic && BrakeCycle(cycleMs, override, state)) return false;

    if (restartWaitMs > 0) {
        restartWaitMs -= cycleMs;
        programStartTime = std::chrono::system_clock::now();
        return false;
    }
    if (type == IpoTypeLogic) return StepLogic(cycleMs, override, state);
    if (!replayRunning) {
        // The run flag went off while a path is played, its request not seen yet (a pause from
        // another thread): the arm brakes as for a pause; a stronger request that follows wins.
        player.BrakeStopped(cycleMs, state);
        return false;
    }
    StepCommands(cycleMs, override, state);
    return false;
}

void IPO::HoldStep(int cycleMs, DataTypes::RobotState* state) {
    if (type == IpoTypeLogic) return;
    player.Hold(replayRunning, cycleMs, state);
}

bool IPO::BrakeCycle(int cycleMs, float override, DataTypes::RobotState* state) {
    // A resume goes on along the path the braking samples, where that path is still the command's.
    const bool onPath = pathGenerator->IsPathAvailable() && preparedCommand.load() == currentCommand.load();
    return player.BrakeCycle(replayRunning, onPath, cycleMs, override, state);
}

bool IPO::StepLogic(int cycleMs, float override, DataTypes::RobotState* state) {
    if (currentCommand < 0) return false;
    int32_t kind = 2;
    try {
        kind = CurrentCommand("Interpolate").motionKind;
        kind = StepCombinable(cycleMs, override, state, false);
    } catch (const std::exception& e) {
        ReportStepError(std::string("IPO Error in ") + std::to_string(currentCommand) + ": " + e.what(), false, false);
    } catch (int code) {
        // Nothing may leave the logic step: a kinematic code is an error like any other.
        ReportStepError("IPO Error in " + std::to_string(currentCommand) + CommandPlace(currentCommand) + ": " +
                            KinematicErrorText(code) + LimitDetail(code),
                        false,
                        false);
    } catch (...) {
        ReportStepError("IPO Error in " + std::to_string(currentCommand) + ": unknown exception", false, false);
    }
    return kind == 1;
}

void IPO::StepCommands(int cycleMs, float override, DataTypes::RobotState* state) {
    int32_t kind = 2;
    try {
        kind = CurrentCommand("Interpolate").motionKind;
    } catch (const std::exception& e) {
        ReportStepError(std::string("IPO ERROR: ") + e.what(), true, true);
        return;
    }
    if (kind == 2) {
        try {
            StepCombinable(cycleMs, override, state, true);
        } catch (const std::exception& e) {
            ReportStepError(std::string("IPO ERROR: ") + e.what(), true, true);
        } catch (int) {
            LogSingleton::instance()->ConsoleText(" ********************* CATCH INT ***************************\n");
        }
    } else {
        StepMotion(cycleMs, override, state);
    }
    if (NeedsPath()) {
        try {
            PreparePath(cycleMs, override, state);
        } catch (const std::exception& e) {
            ReportStepError("PathGen Error in command " + std::to_string(currentCommand) +
                                CommandPlace(currentCommand) + ": " + e.what(),
                            true, true);
        }
    }
    try {
        PlanAhead(*state);
    } catch (const std::exception&) {
        // Not planned ahead: the path is planned when the arm gets there, and fails there if it must.
        DropAhead();
    } catch (int) {
        DropAhead();
    }
}

bool IPO::NeedsPath() const {
    if (!replayRunning) return false;
    // A braking samples the path last planned until the arm stands: no planning replaces it meanwhile.
    if (player.BrakingOrAsked()) return false;
    const int32_t program = activeProgram;
    const int32_t command = currentCommand;
    if (program < 0 || static_cast<std::size_t>(program) >= programs.size()) return false;
    const auto& commands = programs[static_cast<std::size_t>(program)].commands;
    if (command < 0 || static_cast<std::size_t>(command) >= commands.size()) return false;
    if (commands[static_cast<std::size_t>(command)]->motionKind == 2) return false;
    const bool prepared = command == preparedCommand && pathGenerator->IsPathAvailable();
    return !prepared && !pathGenerator->IsPathGenWorking();
}

std::vector<int> IPO::PathCommands(int first) const {
    const auto& commands = programs.at(static_cast<std::size_t>(static_cast<int32_t>(activeProgram))).commands;
    const int size = static_cast<int>(commands.size());
    std::vector<int> list{first};
    int last = first;
    while (static_cast<int>(list.size()) < pathGenerator->GetLookAhead() && replayMode != ReplayStep) {
        const int next = commands[static_cast<std::size_t>(last)]->succ[0];
        if (next <= 0 || next >= size) break;
        const std::shared_ptr<Command>& candidate = commands[static_cast<std::size_t>(next)];
        if (candidate->motionKind == 2 || !(commands[static_cast<std::size_t>(last)]->smoothing > 0.0f)) break;
        list.push_back(next);
        last = next;
    }
    return list;
}

void IPO::PreparePath(int cycleMs, float override, DataTypes::RobotState* state) {
    const int32_t current = currentCommand;
    switch (AheadFor(current, *state)) {
        case Ahead::Ready:
            // Planned while the path before played: the two generators and their models change places.
            std::swap(pathGenerator, aheadGenerator);
            std::swap(kinematic, aheadKinematic);
            ahead.active = false;
            preparedCommand = current;
            player.StartPath(override, cycleMs, *state);
            ++pathsPlannedAhead;
            return;
        case Ahead::Coming:
            // Its planning ends soon: the path just played is not sampled again meanwhile.
            pathGenerator->SetPathUnavailable();
            preparedCommand = current;
            return;
        case Ahead::None:
            break;
    }
    PathGenerator& generator = *pathGenerator;
    const auto& commands = programs.at(static_cast<std::size_t>(activeProgram)).commands;
    preparedCommand = current;
    // A planning failure reaches the client once, from the stop it causes (below), naming its command.
    generator.eventCallback = nullptr;
    generator.programIndex = activeProgram;
    // No planning runs now: the model takes limits and a box a client changed.
    TakeMotionBounds();
    const std::vector<int> path = PathCommands(current);
    const std::shared_ptr<Command>& first = commands.at(static_cast<std::size_t>(current));
    generator.SetFirstCmd(first, state, current, first->succ[0]);
    for (std::size_t k = 1; k < path.size(); ++k) {
        const std::shared_ptr<Command>& next = commands[static_cast<std::size_t>(path[k])];
        generator.SetNextCmd(next, path[k], next->succ[0]);
    }
    // The player leaves what it plans beside the cycle before the planning starts.
    player.StartPath(override, cycleMs, *state);
    generator.whenPlanned = [this](PathGenerator& planned) { player.PlanBesideCycle(planned); };
    generator.ComputePathStartThread();
}

namespace {

// Whether a motion command takes its target from a variable, which may change until it starts.
bool ReadsVariable(const Command& command) {
    if (const auto* joint = dynamic_cast<const CommandJoint*>(&command)) return joint->sourceMode == "variable";
    if (const auto* linear = dynamic_cast<const CommandLinear*>(&command)) return linear->sourceMode == "variable";
    if (const auto* circular = dynamic_cast<const CommandCircular*>(&command)) return circular->variableSource;
    return false;
}

// A command that is not a motion, leads to the command after it and leaves every motion as it is.
bool PassedOnTheWay(const Command& command) {
    return command.motionKind == 2 && (command.className == "CommandComment" || command.className == "CommandDIO" ||
                                       command.className == "CommandWait");
}

}  // namespace

void IPO::DropAhead() {
    if (!ahead.active) return;
    ahead.active = false;
    // Never waited for: it ends by itself, and nothing takes its path.
    aheadGenerator->RequestAbort();
}

void IPO::PlanAhead(const DataTypes::RobotState& state) {
    if (type == IpoTypeLogic || !replayRunning || replayMode == ReplayStep || velocityLimit >= 0.0) return;
    PathGenerator& current = *pathGenerator;
    PathGenerator& next = *aheadGenerator;
    if (next.IsPathGenWorking() || player.BrakingOrAsked()) return;
    // The path in play is planned, runs to its end (where it stands) and is the current command's.
    if (current.IsPathGenWorking() || !current.IsPathAvailable() || current.IsPathGenerationFailed() ||
        current.StandPathTime() >= 0.0 || current.queuedCount < 1 || preparedCommand != currentCommand)
        return;
    const int32_t program = activeProgram;
    if (program < 0 || static_cast<std::size_t>(program) >= programs.size()) return;
    const auto& commands = programs[static_cast<std::size_t>(program)].commands;
    int following = current.successorIndexList[static_cast<std::size_t>(current.queuedCount - 1)];
    // Comments, outputs and waits act at their own time and always lead on to the command after
    // them: the motion after them starts where the path in play ends, whatever they do.
    for (int passed = 0; passed < 100 && following > 0 && static_cast<std::size_t>(following) < commands.size() &&
                         PassedOnTheWay(*commands[static_cast<std::size_t>(following)]);
         ++passed)
        following = commands[static_cast<std::size_t>(following)]->succ[0];
    if (following <= 0 || static_cast<std::size_t>(following) >= commands.size()) return;
    const std::shared_ptr<Command>& first = commands[static_cast<std::size_t>(following)];
    if (first->motionKind == 2) return;
    if (ahead.active && ahead.program == program && ahead.command == following && ahead.first == first.get()) return;
    DropAhead();
    {
        // Bounds a client changed are taken by the path that starts after them, from its start.
        std::lock_guard<std::mutex> lock(boundsMutex);
        if (pendingBounds) return;
    }
    const std::vector<int> path = PathCommands(following);
    for (int index : path)
        if (ReadsVariable(*commands[static_cast<std::size_t>(index)])) return;
    if (!kinematic || !aheadKinematic) return;
    // Where the path in play ends; the model it moved for that goes back to the set-point.
    float end[9];
    const bool sampled = current.SampleJoints(1.0e7, end);
    kinematic->SetJoints(state.jointSetPoint, false);
    if (!sampled) return;
    DataTypes::RobotState start = state;
    for (int i = 0; i < 9; ++i) start.jointSetPoint[i] = end[i];
    // The model as the path in play has it (its limits and box).
    aheadKinematic->clone(kinematic.get());
    next.eventCallback = nullptr;
    next.programIndex = program;
    next.whenPlanned = nullptr;
    next.FollowPath(current);
    next.SetFirstCmd(first, &start, following, first->succ[0]);
    for (std::size_t k = 1; k < path.size(); ++k) {
        const std::shared_ptr<Command>& command = commands[static_cast<std::size_t>(path[k])];
        next.SetNextCmd(command, path[k], command->succ[0]);
    }
    ahead.active = true;
    ahead.program = program;
    ahead.command = following;
    ahead.first = first.get();
    for (int i = 0; i < 9; ++i) {
        ahead.start[i] = end[i];
        ahead.jointOffsets[i] = jointOffsets[i];
    }
    for (int i = 0; i < 6; ++i) ahead.cartOffsets[i] = cartOffsets[i];
    next.ComputePathStartThread();
}

IPO::Ahead IPO::AheadFor(int command, const DataTypes::RobotState& state) {
    if (!ahead.active) return Ahead::None;
    bool valid = ahead.program == activeProgram && ahead.command == command && replayMode != ReplayStep &&
                 velocityLimit < 0.0 && !aheadGenerator->IsPathGenerationFailed();
    if (valid) {
        const auto& commands = programs.at(static_cast<std::size_t>(static_cast<int32_t>(activeProgram))).commands;
        valid = static_cast<std::size_t>(command) < commands.size() &&
                commands[static_cast<std::size_t>(command)].get() == ahead.first;
    }
    for (int i = 0; i < 9 && valid; ++i)
        valid = state.jointSetPoint[i] == ahead.start[i] && jointOffsets[i] == ahead.jointOffsets[i];
    for (int i = 0; i < 6 && valid; ++i) valid = cartOffsets[i] == ahead.cartOffsets[i];
    if (valid) {
        std::lock_guard<std::mutex> lock(boundsMutex);
        valid = !pendingBounds;
    }
    if (!valid) {
        DropAhead();
        return Ahead::None;
    }
    if (aheadGenerator->IsPathGenWorking()) return Ahead::Coming;
    if (aheadGenerator->IsPathAvailable()) return Ahead::Ready;
    DropAhead();
    return Ahead::None;
}

int32_t IPO::StepCombinable(int cycleMs, float override, DataTypes::RobotState* state, bool resetPrepared) {
    int32_t kind = CurrentCommand("Interpolate").motionKind;
    for (int i = 0; i < MaxCommandsPerCycle; ++i) {
        const int32_t notedProgram = activeProgram;
        const int32_t notedCommand = currentCommand;
        if (resetPrepared) preparedCommand = 0;
        const int result = Interpolate(cycleMs, override, state);
        HandleResult(result);
        if ((result == -2 && activeProgram == 0) || replayMode == ReplayStep) break;
        const RobotProgram& noted = programs.at(static_cast<std::size_t>(notedProgram));
        if (!noted.commands.at(static_cast<std::size_t>(notedCommand))->IsCombinable()) break;
        if (programs.at(static_cast<std::size_t>(activeProgram)).commands.empty())
            throw std::runtime_error("no command in program");
        if (currentCommand < 0) break;
        kind = CurrentCommand("Interpolate").motionKind;
        if (kind != 2) break;
    }
    return kind;
}

void IPO::StepMotion(int cycleMs, float override, DataTypes::RobotState* state) {
    PathGenerator& generator = *pathGenerator;
    // The generator names the command its error belongs to, also when it throws.
    int commandIndex = -1;
    try {
        int result = InterpolateLogic(cycleMs, override, state);
        if (result == -1) {
            if (generator.IsPathGenerationFailed()) {
                const int failed = generator.GetFailedCommand();
                ErrorState(PATHGEN_ERROR, true, generator.GetGenerationError() + CommandPlace(failed), failed);
                generator.ResetError();
            } else if (generator.IsPathAvailable()) {
                result = player.PlayCycle(cycleMs, override, state, commandIndex);
                if (commandIndex != currentCommand && replayMode == ReplayStep) {
                    Pause(REPLAY_STEP);
                    SetPathUnavailable();
                }
                currentCommand = commandIndex;
                preparedCommand = commandIndex;
            }
        }
        HandleResult(result);
    } catch (int code) {
        const int command = commandIndex >= 0 ? commandIndex : static_cast<int>(currentCommand);
        ReportStepError("PathGen Error in command " + std::to_string(command) + CommandPlace(command) + ": " +
                            KinematicErrorText(code) + LimitDetail(code),
                        true, true, command);
    } catch (const std::exception& e) {
        ReportStepError("PathGen Error in command " + std::to_string(currentCommand) + CommandPlace(currentCommand) +
                            ": " + e.what(),
                        true, true);
    }
}

std::string IPO::CommandPlace(int command) const {
    // The command's place as the user wrote it; direct moves have none.
    try {
        const RobotProgram& program = programs.at(static_cast<std::size_t>(static_cast<int32_t>(activeProgram)));
        const Command& c = *program.commands.at(static_cast<std::size_t>(command));
        if (c.sourceLine <= 0) return "";
        std::string where = " (";
        if (!c.sourceNr.empty()) where += "Nr. " + c.sourceNr + ", ";
        return where + "line " + std::to_string(c.sourceLine) + " of " + program.name + ")";
    } catch (const std::out_of_range&) {
        return "";
    }
}

std::string IPO::LimitDetail(int code) {
    const std::string detail = kinematic != nullptr ? kinematic->TakeLastLimitViolation() : std::string();
    return (code == 13 || code == 14) && !detail.empty() ? ": " + detail : "";
}

void IPO::ReportStepError(const std::string& message, bool withBlankLines, bool toDisplay, int command) {
    LogSingleton* log = LogSingleton::instance();
    // A stop that follows reports the error itself: one event per error.
    if (stopOnError == 0 || !(replayRunning || currentCommand != -1))
        SendHXPServerCallback(HXPEventError, command >= 0 ? command : static_cast<int>(currentCommand), activeProgram,
                              message);
    if (withBlankLines) log->add("");
    log->addError(message);
    if (withBlankLines) log->add("");
    if (toDisplay) {
        log->DisplayAndServerSetMessage(message);
    } else {
        log->ServerSetMessage(message);
    }
    ErrorState(COMMAND_ERROR, true, message, command);
}

Command& IPO::CurrentCommand(const char* where) {
    const int32_t program = activeProgram;
    const int32_t command = currentCommand;
    try {
        return *programs.at(static_cast<std::size_t>(program)).commands.at(static_cast<std::size_t>(command));
    } catch (const std::out_of_range& e) {
        char text[512];
        std::snprintf(text, sizeof(text),
                      "IPO-Error: Invalid command index in %s: activeProgram=%d, currentPoint=%d: %s", where, program,
                      command, e.what());
        throw std::out_of_range(text);
    }
}

int IPO::Interpolate(int cycleMs, float override, DataTypes::RobotState* state) {
    Command& command = CurrentCommand("Interpolate");
    UpdateRunstate();
    return command.Interpolate(cycleMs, override, state);
}

int IPO::InterpolateLogic(int cycleMs, float override, DataTypes::RobotState* state) {
    Command& command = CurrentCommand("InterpolateLogic");
    const std::string& cls = command.className;
    if (cls == "CommandJoint" || cls == "CommandLinear" || cls == "CommandCircular" || cls == "CommandRelative")
        return command.InterpolateLogic(cycleMs, override, state);
    LogSingleton::instance()->addFormat("IPO:    Unknown command '%s' in InterpolateLogic!", cls);
    return -1;
}

void IPO::ResetPathWindow() {
    SetPathUnavailable();
    player.ResetWindow();
    preparedCommand = -1;
}

void IPO::HandleResult(int result) {
    LogSingleton* log = LogSingleton::instance();
    if (type == IpoTypeLogic && currentCommand == -1) {
        log->add("Logic-IPO: Program stopped by command");
        activeProgram = 0;
        result = -2;
    }
    if (result >= 0) {
        currentCommand = result;
        if (replayMode == ReplayStep) {
            SetPathUnavailable();
            Pause(REPLAY_STEP);
        }
    } else if (result == -2) {
        while (result == -2 && activeProgram != 0) {
            const int32_t program = activeProgram;
            if (program < 0 || static_cast<std::size_t>(program) >= programs.size()) break;
            const RobotProgram& sub = programs[static_cast<std::size_t>(program)];
            currentCommand = sub.returnIndex;
            activeProgram = sub.parent < 0 ? 0 : sub.parent;
            result = sub.returnIndex;
            ResetPathWindow();
            if (replayMode == ReplayStep) {
                SetPathUnavailable();
                Pause(REPLAY_STEP);
            }
        }
        if (result == -2) {
            const auto now = std::chrono::system_clock::now();
            if (replayMode == ReplayRepeat && replayRunning) {
                currentCommand = 0;
                ResetPathWindow();
                SetReplayRunning(true);
                if (type == IpoTypeMain) {
                    log->DisplayAndServerSetMessage("Program done, restarting");
                    log->add("IPO: Program done, restarting");
                    log->IncreaseSystemVariables(4, 1);
                }
                const auto elapsed = now - programStartTime;
                if (elapsed < m_MinimumExecutionTime) {
                    restartWaitMs = static_cast<int32_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(m_MinimumExecutionTime - elapsed)
                            .count());
                }
                lastRunDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
                programStartTime = now;
            } else {
                currentCommand = -1;
                ResetPathWindow();
                SetReplayRunning(false);
                lastRunDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - programStartTime);
                if (type == IpoTypeMain) {
                    SendHXPServerCallback(HXPEventStop, -1, activeProgram, "PLAN");
                    log->DisplayAndServerSetMessage("Program done");
                    log->add("IPO: Program done");
                    log->add(" ");
                } else if (type == IpoTypeDirect) {
                    SendHXPServerCallback(HXPEventStop, -1, activeProgram, "PLAN");
                    log->add("IPO: MoveTo done");
                }
            }
        }
    } else if (result <= -11) {
        const int32_t n = -10 - result;
        if (n >= 0 && static_cast<std::size_t>(n) < programs.size()) {
            const int32_t parent = activeProgram;
            int32_t returnIndex = -2;
            const int32_t current = currentCommand;
            const RobotProgram& caller = programs.at(static_cast<std::size_t>(parent));
            if (current >= 0 && static_cast<std::size_t>(current) < caller.commands.size())
                returnIndex = caller.commands[static_cast<std::size_t>(current)]->succ[0];
            RobotProgram& sub = programs[static_cast<std::size_t>(n)];
            sub.parent = parent;
            sub.returnIndex = returnIndex;
            activeProgram = n;
            currentCommand = 0;
            ResetPathWindow();
            if (type == IpoTypeMain)
                log->addFormat("IPO - changing to program %d, from %d, %d", n, parent, returnIndex);
        } else {
            throw std::out_of_range("IPO-Error: sub program " + std::to_string(n) + " is not loaded");
        }
    }
    // -1 and -3 to -10 keep the current command.

    const int32_t command = currentCommand;
    const int32_t program = activeProgram;
    if (command >= 0 && program >= 0 && (command != lastReportedCommand || program != lastReportedProgram)) {
        lastReportedCommand = command;
        lastReportedProgram = program;
        if (type != IpoTypeLogic) SendHXPServerCallback(HXPEventStart, command, program, "");
    }
}
