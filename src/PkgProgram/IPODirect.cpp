// Commands built in memory: direct moves, each replacing the programs by one
// motion, and single commands appended to the in-memory program for teach-in.

#include <algorithm>
#include <cmath>

#include "PkgProgram/CommandDIO.h"
#include "PkgProgram/CommandGripper.h"
#include "PkgProgram/CommandJoint.h"
#include "PkgProgram/CommandLinear.h"
#include "PkgProgram/CommandRelative.h"
#include "PkgProgram/CommandWait.h"
#include "PkgProgram/IPO.h"
#include "common/LogSingleton.h"
#include "datatypes/Vector3.h"

namespace {

// Joint velocities of direct and taught moves are percentages. CapPercent holds them to this
// ceiling, so a request of 250 is stored as 100.
constexpr float MaxJointPercent = 100.0f;
// AddCommandLinear turns its percentage into mm/s with this value: 50 % gives 50 / 100 * 150 = 75
// mm/s, before the Cartesian cap applies.
constexpr float TeachLinearFullSpeed = 150.0f;  // mm/s at 100 %

// Only the upper bound is applied. Zero, negative or non-finite values pass through unchanged, so
// callers test them separately.
float CapPercent(float velocity) { return std::min(velocity, MaxJointPercent); }

// A motion without velocity would never end; a non-finite one would give NaN joints.
bool UsableVelocity(float velocity) { return std::isfinite(velocity) && velocity > 0.001f; }

// Limits how many values the teach-in calls copy into jointSetPoint to 0 through 9. A count of 12
// copies nine, and a count of -1 copies none.
int ClampCount(int count) { return std::min(std::max(count, 0), 9); }

}  // namespace

// Only joint, linear and relative commands carry offset pointers; any other command type is left
// unchanged. The pointers themselves are stored, so the offset arrays must stay alive as long as
// the commands that point to them.
void IPO::LinkOffsets(Command& command, const RelaxedAtomic<float>* joints, const RelaxedAtomic<float>* cart) {
    if (auto* joint = dynamic_cast<CommandJoint*>(&command)) {
        joint->jointOffsets = joints;
        joint->cartOffsets = cart;
    } else if (auto* linear = dynamic_cast<CommandLinear*>(&command)) {
        linear->jointOffsets = joints;
        linear->cartOffsets = cart;
    } else if (auto* relative = dynamic_cast<CommandRelative*>(&command)) {
        relative->jointOffsets = joints;
        relative->cartOffsets = cart;
    }
}

// The comparison runs in double against cartMaxVelocity and the result is narrowed back to float.
// Only the upper bound is applied, so 0 or negative values stay as given.
void IPO::CapCartVelocity(Command& command) const {
    command.cartVelocity = static_cast<float>(std::min(static_cast<double>(command.cartVelocity), cartMaxVelocity));
}

// Shared preparation for every motion command built here: joint counts, per-joint maximum
// velocities, memory, the owning interpreter and the offset links. Callers set target and velocity
// afterwards.
void IPO::SetupMotionCommand(Command& command) {
    command.nrRobotJoints = GetNrRobotJoints();
    command.nrExternalJoints = GetNrExternalJoints();
    command.InitJointMaxVelocities(jointMaxVelocities);
    command.memory = memory;
    command.ipo = this;
    LinkOffsets(command, jointOffsets, cartOffsets);
}

// Replaces the whole program list with a one-command program. The list lock is held throughout, so
// the running check, the stop report and the replacement happen with no step in between.
void IPO::MoveWith(const std::shared_ptr<Command>& command, float velocity) {
    std::lock_guard<std::recursive_mutex> lock(programsMutex);
    // A move started and not yet ended is answered before it goes: a client that waits for its
    // end would otherwise wait for ever. Under the list lock no step can end it meanwhile.
    if (!programs.empty() && (replayRunning || currentCommand != -1)) {
        SendHXPServerCallback(HXPEventStop, currentCommand, activeProgram, "REPLACED");
        LogSingleton::instance()->add("IPO: MoveTo replaced");
    }
    // DeleteAll runs before the velocity test. A move with an unusable velocity therefore still
    // clears what was loaded and leaves nothing to run.
    DeleteAll();
    // Written as !(v > 0.001f) so that NaN, for which every comparison is false, is refused along
    // with 0 and negatives. The raw caller velocity is tested here, not the capped value stored in
    // the command.
    if (!(velocity > 0.001f) || !std::isfinite(velocity)) return;
    // A move runs once: repeated, a relative move would go on moving.
    replayMode = ReplaySingle;
    RobotProgram program("");
    program.commands.push_back(command);
    programs.push_back(std::move(program));
    // Kept in step with the single command pushed above. PublishOutline comes last so it reports
    // the new program.
    commandsOfProgram = 1;
    PublishOutline();
}

// joints must hold nine values, and all nine are copied whatever the robot's joint count. A
// velocity of 250 stores 100 in the command and still passes MoveWith's check.
void IPO::MoveJoint(const float* joints, float velocity) {
    auto command = std::make_shared<CommandJoint>();
    SetupMotionCommand(*command);
    command->velocity = CapPercent(velocity);
    for (int i = 0; i < 9; ++i) command->target.jointSetPoint[i] = joints[i];
    MoveWith(command, velocity);
}

// Same shape as MoveJoint, but the nine values read from deltas are offsets from where the robot
// stands.
void IPO::MoveRelativeJoint(const float* deltas, float velocity) {
    auto command = std::make_shared<CommandRelative>();
    SetupMotionCommand(*command);
    command->SetMotionType(CommandRelative::Joint);
    command->velocity = CapPercent(velocity);
    for (int i = 0; i < 9; ++i) command->offset.jointSetPoint[i] = deltas[i];
    MoveWith(command, velocity);
}

// Position and orientation go through SetTarget, and the external axes take jointSetPoint slots 6,
// 7 and 8. The velocity is a Cartesian one, capped to cartMaxVelocity, not a percentage.
void IPO::MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                     const DataTypes::Vector3& external, float velocity) {
    auto command = std::make_shared<CommandLinear>();
    SetupMotionCommand(*command);
    command->cartVelocity = velocity;
    CapCartVelocity(*command);
    command->SetTarget(position.x, position.y, position.z, orientation.x, orientation.y, orientation.z);
    command->target.jointSetPoint[6] = external.x;
    command->target.jointSetPoint[7] = external.y;
    command->target.jointSetPoint[8] = external.z;
    MoveWith(command, velocity);
}

// Builds a relative Cartesian command without running or appending it; both the direct moves and
// teach-in use it. type is cast to MotionType unchecked. Only the translation enters the pose
// offset, and the external axes go to slots 6 to 8.
std::shared_ptr<CommandRelative> IPO::RelativeCartesian(int type, const DataTypes::Vector3& translation,
                                                        const DataTypes::Vector3& external, float velocity) {
    auto command = std::make_shared<CommandRelative>();
    SetupMotionCommand(*command);
    command->SetMotionType(static_cast<CommandRelative::MotionType>(type));
    command->cartVelocity = velocity;
    CapCartVelocity(*command);
    command->offset.pose.SetTranslation(translation);
    command->offset.jointSetPoint[6] = external.x;
    command->offset.jointSetPoint[7] = external.y;
    command->offset.jointSetPoint[8] = external.z;
    return command;
}

// A relative move never turns the tool: the rotation is not used.
void IPO::MoveRelativeBase(const DataTypes::Vector3& translation, const DataTypes::Vector3& /*rotation*/,
                           const DataTypes::Vector3& external, float velocity) {
    MoveWith(RelativeCartesian(CommandRelative::CartBase, translation, external, velocity), velocity);
}

void IPO::MoveRelativeTool(const DataTypes::Vector3& translation, const DataTypes::Vector3& /*rotation*/,
                           const DataTypes::Vector3& external, float velocity) {
    MoveWith(RelativeCartesian(CommandRelative::CartTool, translation, external, velocity), velocity);
}

// ---------------------------------------------------------------- teach-in

void IPO::AppendCommand(const std::shared_ptr<Command>& command) {
    std::lock_guard<std::recursive_mutex> lock(programsMutex);
    if (programs.empty()) programs.emplace_back("new.xml");
    command->memory = memory;
    command->ipo = this;
    auto& commands = programs[0].commands;
    commands.push_back(command);
    const int n = static_cast<int>(commands.size());
    if (n > 1) {
        // Every command that ends the program leads on to the new line: the last one,
        // and a Loop, Matrix or If that closes the program (its body returns to it, and
        // the last command of that body must keep leading back).
        for (int i = 0; i < n - 1; ++i) {
            // A successor of -2 marks a command with nowhere to go. Example: with three commands
            // and the third at -2, appending a fourth gives n = 4, so the third now leads to index
            // 3.
            if (commands[static_cast<std::size_t>(i)]->succ[0] == -2) commands[static_cast<std::size_t>(i)]->succ[0] = n - 1;
        }
        // With a single command (n = 1) nothing is linked, and the first line keeps its own pre
        // and succ values.
        commands[static_cast<std::size_t>(n - 1)]->pre = n - 2;
    }
    commandsOfProgram = n;
    PublishOutline();
}

// The velocity is tested before anything is built, so a refused call changes nothing. Only the
// first ClampCount(count) targets are copied; joints beyond that keep the values CommandJoint
// gives them. nr becomes the command's number.
void IPO::AddCommandJoint(int nr, int count, const float* joints, float velocity) {
    LogSingleton* log = LogSingleton::instance();
    if (!UsableVelocity(velocity)) {
        log->addError("IPO:     Joint motion not added, velocity must be above 0");
        return;
    }
    auto command = std::make_shared<CommandJoint>();
    SetupMotionCommand(*command);
    command->number = nr;
    // joints must hold at least min(count, 9) values; for example, count 6 reads joints[0] to
    // joints[5].
    for (int i = 0; i < ClampCount(count); ++i) command->target.jointSetPoint[i] = joints[i];
    command->velocity = CapPercent(velocity);
    command->acceleration = 40.0f;
    command->smoothing = 20.0f;
    command->abortCondition = "false";
    AppendCommand(command);
    log->add("IPO:     Added joint motion");
}

// Same steps as AddCommandJoint, with the values stored as offsets of a joint-type relative
// command.
void IPO::AddCommandRelativeJoint(int nr, int count, const float* deltas, float velocity) {
    LogSingleton* log = LogSingleton::instance();
    if (!UsableVelocity(velocity)) {
        log->addError("IPO:     Relative joint motion not added, velocity must be above 0");
        return;
    }
    auto command = std::make_shared<CommandRelative>();
    SetupMotionCommand(*command);
    command->number = nr;
    command->SetMotionType(CommandRelative::Joint);
    for (int i = 0; i < ClampCount(count); ++i) command->offset.jointSetPoint[i] = deltas[i];
    command->velocity = CapPercent(velocity);
    command->acceleration = 40.0f;
    command->smoothing = 20.0f;
    command->abortCondition = "false";
    AppendCommand(command);
    // Only the first three offsets are logged, read back from the command after it was appended.
    const float* d = command->offset.jointSetPoint;
    log->addFormat("IPO:     Added relative joint motion %.1lf %.1lf %.1lf", d[0], d[1], d[2]);
}

// Shared by the base and tool variants. No external axis offsets are passed, only a default-built
// Vector3. The raw velocity is tested here and capped inside RelativeCartesian.
void IPO::AddRelativeCartesian(int type, int nr, float dx, float dy, float dz, float velocity) {
    LogSingleton* log = LogSingleton::instance();
    if (!UsableVelocity(velocity)) {
        log->addError("IPO:     Relative linear motion not added, velocity must be above 0");
        return;
    }
    std::shared_ptr<CommandRelative> command =
        RelativeCartesian(type, DataTypes::Vector3(dx, dy, dz), DataTypes::Vector3(), velocity);
    command->number = nr;
    command->acceleration = 40.0f;
    command->smoothing = 20.0f;
    command->abortCondition = "false";
    AppendCommand(command);
    log->addFormat("IPO:     Added relative linear motion %.1lf %.1lf %.1lf", dx, dy, dz);
}

void IPO::AddCommandRelativeLinear(int nr, float dx, float dy, float dz, float velocity) {
    AddRelativeCartesian(CommandRelative::CartBase, nr, dx, dy, dz, velocity);
}

void IPO::AddCommandRelativeTool(int nr, float dx, float dy, float dz, float velocity) {
    AddRelativeCartesian(CommandRelative::CartTool, nr, dx, dy, dz, velocity);
}

// velocityPercent is scaled before the test. 0 % is refused, while 200 % gives 300 mm/s, which
// CapCartVelocity then lowers to cartMaxVelocity if that is smaller. The logged velocity is the
// capped one.
void IPO::AddCommandLinear(int nr, float x, float y, float z, float a, float b, float c, float e1, float e2, float e3,
                           float velocityPercent) {
    LogSingleton* log = LogSingleton::instance();
    const float velocity = velocityPercent / 100.0f * TeachLinearFullSpeed;
    if (!UsableVelocity(velocity)) {
        log->addError("IPO:     Linear motion not added, velocity must be above 0");
        return;
    }
    auto command = std::make_shared<CommandLinear>();
    SetupMotionCommand(*command);
    command->number = nr;
    command->SetTarget(x, y, z, a, b, c);
    command->target.UpdateABC();
    command->target.jointSetPoint[6] = e1;
    command->target.jointSetPoint[7] = e2;
    command->target.jointSetPoint[8] = e3;
    command->cartVelocity = velocity;
    CapCartVelocity(*command);
    command->abortCondition = "false";
    AppendCommand(command);
    log->addFormat("IPO:     Added Command Linear: %.1lf %.1lf %.1lf --  %.1lf %.1lf %.1lf  with %.1lf mm/s", x, y, z,
                   a, b, c, command->cartVelocity);
}

// The channel must lie in 0 to maxIOs - 1, or nothing is appended. As a non-motion command it gets
// only joint counts, not velocities or offsets.
void IPO::AddCommandDIO(int nr, int channel, bool state) {
    LogSingleton* log = LogSingleton::instance();
    if (channel < 0 || channel >= DataTypes::RobotState::maxIOs) {
        log->addErrorFormat("IPO:     CommandDIO not added, channel %d out of range", channel);
        return;
    }
    (void)nr;
    auto command = std::make_shared<CommandDIO>();
    command->nrRobotJoints = GetNrRobotJoints();
    command->nrExternalJoints = GetNrExternalJoints();
    command->channel = channel;
    command->outputState = state;
    AppendCommand(command);
    log->addFormat("IPO:     Added CommandDIO ch: %d state: %d", channel, state ? 1 : 0);
}

// values must hold three floats. The first goes to the constructor, and the other two go to
// gripper[1] and gripper[2].
void IPO::AddCommandGripper(int nr, const float* values) {
    (void)nr;
    auto command = std::make_shared<CommandGripper>(values[0]);
    command->gripper[1] = values[1];
    command->gripper[2] = values[2];
    command->nrRobotJoints = GetNrRobotJoints();
    command->nrExternalJoints = GetNrExternalJoints();
    command->InitJointMaxVelocities(jointMaxVelocities);
    AppendCommand(command);
    LogSingleton::instance()->addFormat("IPO:     Added CommandGripper %.1lf", values[0]);
}

void IPO::AddCommandWait(int nr, long ms) {
    (void)nr;
    // A ms value above the int range is cut to 2147483647 before narrowing, so 3000000000 becomes
    // 2147483647. Negative values pass unchanged, and the log shows the uncut ms.
    auto command = std::make_shared<CommandWait>(static_cast<int>(std::min(ms, 2147483647L)));
    command->nrRobotJoints = GetNrRobotJoints();
    command->nrExternalJoints = GetNrExternalJoints();
    AppendCommand(command);
    LogSingleton::instance()->addFormat("IPO:     Added CommandWait %ld ms", ms);
}

void IPO::TouchUpLastCommand() { LogSingleton::instance()->add("IPO:     TouchUp - not implemented yet"); }
