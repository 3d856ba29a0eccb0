/*
 * Runs a camera command: each step takes one result from a named camera and writes it into a
 * position variable and a number variable of program memory. ReadXML requires four attributes and
 * lower-cases both variable names. Interpolate checks the variables, then that the camera exists
 * and that its type matches; a simulated camera is accepted for any type. It then either marks the
 * target as holding none with class -1, or copies finite pose values in and stores them. The
 * static helpers are shared with commands that write the same pair of variables.
 */
#include "PkgProgram/CommandCamera.h"

#include <cmath>
#include <stdexcept>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "datatypes/RobotState.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"

// The class name shows up in the base ToString and in log lines.
CommandCamera::CommandCamera() { className = "CommandCamera"; }

// Both variables are fetched before either type is checked, so a missing variable throws the
// lookup's error before any type error.
void CommandCamera::FetchTargetVariables(Command& command, const std::string& position, const std::string& modelClass,
                                         Programs::MemoryPosition& target, Programs::MemoryPosition& number) {
    command.GetVariableFromProgramMemory(position, &target);
    command.GetVariableFromProgramMemory(modelClass, &number);
    if (target.type != Programs::MemoryPosition::TypePosition)
        throw std::invalid_argument("Variable " + position + " is not a position variable");
    if (number.type != Programs::MemoryPosition::TypeNumber)
        throw std::invalid_argument("Variable " + modelClass + " is not a number variable");
}

// Nr is read leniently and only used for the log line. On the first missing attribute the command
// is refused with its name and left unchanged; `valid` is set true only when all four attributes
// are present.
void CommandCamera::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    const int nr = QueryInt(element, "Nr", 0);
    // The order of this list decides which missing attribute the refusal names.
    for (const char* name : {"CameraName", "CameraType", "VarTargetPos", "VarModelClass"}) {
        if (!CommandSupport::HasAttribute(element, name)) {
            Refuse(FirstMissing(element, {name}));
            log->addError("Could not read CommandCamera, incomplete arguments");
            return;
        }
    }
    cameraName = ReadString(element, "CameraName");
    cameraType = ReadString(element, "CameraType");
    varTargetPos = StringHelper::ToLower(ReadString(element, "VarTargetPos"));
    varModelClass = StringHelper::ToLower(ReadString(element, "VarModelClass"));
    valid = true;
    if (!quiet) {
        log->addFormat("   Nr. %d: Camera: %s Type: %s PosVariable: %s ClassVariable: %s", nr, cameraName, cameraType,
                       varTargetPos, varModelClass);
    }
}

// Every text is XML-escaped, `index` becomes Nr, and Descr is always written empty.
void CommandCamera::WriteXML(std::ofstream* out, int index) {
    using CommandSupport::EscapeXml;
    CommandSupport::WriteLine(
        out, CommandSupport::Format("<Camera Nr=\"%d\" CameraName=\"%s\" CameraType=\"%s\" VarTargetPos=\"%s\" "
                                    "VarModelClass=\"%s\" Descr=\"\" />",
                                    index, EscapeXml(cameraName).c_str(), EscapeXml(cameraType).c_str(),
                                    EscapeXml(varTargetPos).c_str(), EscapeXml(varModelClass).c_str()));
}

int CommandCamera::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* /*state*/) {
    LogSingleton* log = LogSingleton::instance();
    Programs::MemoryPosition target, number;
    FetchTargetVariables(*this, varTargetPos, varModelClass, target, number);

    // The camera is looked up by name on every step, so a camera added or removed while the
    // program runs is noticed on its next step.
    const std::shared_ptr<Camera::CameraInterface> camera = Camera::CameraManager::Instance()->Get(cameraName);
    if (!camera) {
        const std::string text = CommandSupport::Format("CommandCamera: Camera %.90s does not exist", cameraName.c_str());
        log->addError(text);
        throw std::invalid_argument(text);
    }
    // Types are compared case-insensitively; a simulated camera stands in for any expected type.
    const std::string type = StringHelper::ToLower(camera->GetTypeId());
    if (type != StringHelper::ToLower(cameraType) && type != StringHelper::ToLower(Camera::CameraSimulated::TYPE_ID)) {
        const std::string text =
            CommandSupport::Format("CommandCamera: Type of camera %.60s does not match, expected %.60s, is %.60s",
                                   cameraName.c_str(), cameraType.c_str(), camera->GetTypeId().c_str());
        log->addError(text);
        throw std::invalid_argument(text);
    }

    // A network camera gives a position and an angle about z (A); B and C
    // stay the variable's, so a tool taught pointing down keeps pointing down.
    // Each result is taken once; a slow camera's "no answer yet" is no part like its FAIL.
    const Camera::ProgramTarget result = camera->TakeProgramTarget();
    if (!result.part) {
        // The program goes on and can ask again or check the class; the variable holds no
        // target, so a move to it stops the program instead of going to an earlier part's place.
        StoreClass(*this, number, -1);
        // CheckMotionTarget reports this text, for example "camera cam1 has no part (FAIL)", when
        // a motion reads the variable.
        target.noTarget = "camera " + cameraName + " has no part (" + result.noPart + ")";
        memory->SetVariable(target, Programs::StoreAsGiven);
        // A poll loop asks many times a trigger: logged once for each trigger and reason.
        if (result.trigger != loggedTrigger || result.noPart != loggedReason || !logged) {
            logged = true;
            loggedTrigger = result.trigger;
            loggedReason = result.noPart;
            log->add(CommandSupport::Format("CommandCamera: Camera %.90s has no part (%.160s)", cameraName.c_str(),
                                            result.noPart.c_str()));
        }
        return succ[0];
    }
    // All six values are checked before anything is written, even fields that hasPosition or
    // hasTilt leave unused, so a bad result changes neither variable.
    for (const float value : {result.position.x, result.position.y, result.position.z, result.angle, result.b, result.c}) {
        if (!std::isfinite(value)) {
            const std::string text =
                CommandSupport::Format("CommandCamera: Camera %.90s gave a target that is not finite", cameraName.c_str());
            log->addError(text);
            throw std::invalid_argument(text);
        }
    }
    DataTypes::RobotState& pose = target.position;
    // A camera without a position (the bin-picking computer) sets only what it gives.
    if (result.hasPosition) {
        pose.pose(0, 3) = result.position.x;
        pose.pose(1, 3) = result.position.y;
        pose.pose(2, 3) = result.position.z;
    }
    // The angle about z is taken from every result; position and tilt only when the camera reports
    // them.
    pose.A = result.angle;
    if (result.hasTilt) {
        pose.B = result.b;
        pose.C = result.c;
    }
    // The matrix is rebuilt after A, B and C change, so the Cartesian store solves joints for the
    // pose actually set.
    pose.UpdateMatrixFromABC();
    // The target is stored before the class, so if the store throws, the class variable keeps its
    // previous value.
    StoreTarget(*this, target, "camera " + cameraName);
    StoreClass(*this, number, result.modelClass);
    return succ[0];
}

// Both conditions must hold: a valid result with class -1 still names no part.
bool CommandCamera::HasPart(bool valid, int modelClass) { return valid && modelClass != -1; }

// Writes the class as the number variable's value with StoreAsGiven.
void CommandCamera::StoreClass(Command& command, Programs::MemoryPosition& number, int modelClass) {
    number.number = modelClass;
    command.memory->SetVariable(number, Programs::StoreAsGiven);
}

// Clears noTarget so the variable counts as a target again, stores it, then reads it back. If A,
// B, C or the translation differs by 1e-3 or more, the memory kept another pose and the step
// throws.
void CommandCamera::StoreTarget(Command& command, Programs::MemoryPosition& target, const std::string& source) {
    target.noTarget.clear();
    command.memory->SetVariable(target, Programs::StoreCartesian);
    Programs::MemoryPosition stored;
    command.GetVariableFromProgramMemory(target.name, &stored);
    const DataTypes::RobotState& a = stored.position;
    const DataTypes::RobotState& b = target.position;
    bool same = std::fabs(a.A - b.A) < 1e-3f && std::fabs(a.B - b.B) < 1e-3f && std::fabs(a.C - b.C) < 1e-3f;
    for (int row = 0; row < 3; ++row) same = same && std::fabs(a.pose(row, 3) - b.pose(row, 3)) < 1e-3f;
    if (same) return;
    const std::string text = "Target of variable " + target.name + " could not be stored (" + source + ")";
    LogSingleton::instance()->addError(text);
    throw std::invalid_argument(text);
}

// The successor text from CommandSupport::LinkText is appended after the camera and variable
// names.
std::string CommandCamera::ToString() {
    return "Command Camera " + cameraName + " (" + cameraType + ") PosVariable: " + varTargetPos +
           " ClassVariable: " + varModelClass + CommandSupport::LinkText(*this);
}
