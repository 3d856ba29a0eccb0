// Reading the project file.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tinyxml2.h>
#include <vector>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "controller/ProjectManager.h"
#include "controller/ProjectManagerPaths.h"
#include "controller/ProjectTarget.h"
#include "vision/CameraManager.h"

using tinyxml2::XML_SUCCESS;
using tinyxml2::XMLElement;

namespace {

// A PLC channel or step: a whole number, -1 for none; absent gives `absent`.
int32_t Channel(ConfigValue::Checked& values, const XMLElement* e, const char* name, int absent) {
    // Starts from `absent` and falls back to it whenever the checker does not take a value in
    // -1..MaxPLCNumber. So a missing or refused channel reads as -1 (none), or as 5 for a
    // reference delay.
    int value = absent;
    if (!values.Int(e, name, -1, ProjectManager::MaxPLCNumber, value)) value = absent;
    return value;
}

// Plausible bounds of the project's positions and rates.
constexpr double kPosition = 1e5;
// Upper bound for velocities and accelerations; kPosition bounds positions, offsets and corners.
constexpr double kRate = 1e9;

// A project the controller cannot run: logged, and the serious-fail reason set.
int Fail(const std::string& message, const std::string& reason, int result) {
    // Logs the error, stores the serious-fail reason and switches the log's operation mode to
    // serious fail, so the controller does not run the arm. It returns `result` so a caller can
    // write `return Fail(...)` in one step.
    LogSingleton* log = LogSingleton::instance();
    log->addError(message);
    log->set_seriousFailReason(reason);
    log->set_opMode(opModeSeriousFail);
    return result;
}

// Building a std::string from a null pointer is undefined, so optional attributes go through here
// and become empty text.
std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

void ProjectManager::ReadVirtualBox(ConfigValue::Checked& values, const XMLElement* box, bool& active,
                                    DataTypes::Vector3& min, DataTypes::Vector3& max) {
    std::string word;
    // Only a value other than true/false is refused here. An absent attribute is not.
    if (ConfigValue::Word(box, "active", {"true", "false"}, word) == ConfigValue::Found::Refused) {
        values.Refuse(box, "active", "true or false");
    }
    // Anything but the word "true" leaves the box off.
    active = word == "true";
    // A box that is on needs all six corners: a corner left out would be 0.
    const char* names[3][2] = {{"xMin", "xMax"}, {"yMin", "yMax"}, {"zMin", "zMax"}};
    // Pointers into min and max let one loop fill each axis pair in turn: x, then y, then z.
    float* corners[3][2] = {{&min.x, &max.x}, {&min.y, &max.y}, {&min.z, &max.z}};
    for (int axis = 0; axis < 3; ++axis) {
        // `active` is passed as the last argument, so the corners weigh as required only for a box
        // that is on.
        const bool low = values.Float(box, names[axis][0], -kPosition, kPosition, *corners[axis][0], active);
        const bool high = values.Float(box, names[axis][1], -kPosition, kPosition, *corners[axis][1], active);
        // The order is judged only when both corners of the axis were taken. Equal corners are
        // refused too: xMin 100 with xMax 100 is refused, and the refusal is named on xMin.
        if (low && high && *corners[axis][0] >= *corners[axis][1]) {
            values.Refuse(box, names[axis][0], std::string("below ") + names[axis][1]);
        }
    }
}

void ProjectManager::ReadExternalAxisValues(ConfigValue::Checked& values, const XMLElement* e, ExternalAxis& axis) {
    // Every value starts from what the axis already holds, so an absent or refused attribute
    // leaves the ExternalAxis default in place. ID is read into a local and stored only when
    // taken.
    int id = axis.canId;
    // A CAN id fits in one byte, 0 to 255.
    if (values.Int(e, "ID", 0, 0xFF, id)) axis.canId = id;
    double gearScale = axis.gearScale;
    // Only a scale in ±1e6 that is not exactly 0 replaces the current one. A 0 is refused by name
    // and the previous scale stays.
    if (values.Double(e, "GearScale", -1e6, 1e6, gearScale)) {
        if (gearScale == 0.0) {
            values.Refuse(e, "GearScale", "a number other than 0");
        } else {
            axis.gearScale = gearScale;
        }
    }
    values.Double(e, "Min", -kPosition, kPosition, axis.min);
    values.Double(e, "Max", -kPosition, kPosition, axis.max);
    // The order check runs only when both attributes appear in the file. It compares the values
    // the axis now holds: Min 10 with Max 5 is refused on Min.
    if (e->Attribute("Min") != nullptr && e->Attribute("Max") != nullptr && axis.min >= axis.max)
        values.Refuse(e, "Min", "below Max");
    // Rates may not be negative, and they are bounded by kRate.
    values.Double(e, "VelMax", 0.0, kRate, axis.velMax, false, true);
    values.Double(e, "Acc", 0.0, kRate, axis.acc, false, true);
    values.Double(e, "AccInc", 0.0, kRate, axis.accInc, false, true);
    // An angle in whole degrees, -360 to 360.
    values.Int(e, "DirectionAngleToY", -360, 360, axis.directionAngleToY);
    values.Double(e, "lz0", -kPosition, kPosition, axis.lz0);
    values.Double(e, "Dir", -kPosition, kPosition, axis.dir);
    values.Double(e, "Offset", -kPosition, kPosition, axis.offset);
}

// Checks the name against the root directory, then hands the parse to ReadProjectDocument with
// nothing held back. Each name failure returns 1 with reason "4".
int ProjectManager::ReadProjectFile(const std::string& projectName, ProjectTarget* robotMaster) {
    using namespace ProjectManagerPaths;

    // ---- File ----
    if (projectName.empty()) return Fail("Project: empty project file name", "4 project file not found", 1);
    std::string name = Slashes(projectName);
    // A leading slash is dropped, so "/Data/p.prj" and "Data/p.prj" name the same file below the
    // root.
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    // The name must not climb out of the root, and it must lie in Data/. A name shorter than five
    // characters fails the compare.
    if (!StaysInside(name) || name.compare(0, 5, "Data/") != 0) {
        return Fail("Project: project file must lie below Data/: " + projectName, "4 project file not found", 1);
    }
    // GetRootPath ends in a slash, so the name is appended as it stands.
    const std::string path = GetRootPath() + name;
    // Existence is judged by opening the file for reading. The stream is closed again at once.
    if (!std::ifstream(path).is_open()) {
        return Fail("Project: Could not find project file " + path, "4 project file not found", 1);
    }
    // Set before the parse, so GetProjectFile names this path even when the parse that follows
    // fails.
    projectFile = path;
    // A null check pointer makes this a full read that applies its values.
    return ReadProjectDocument(path, robotMaster, nullptr);
}

int ProjectManager::CheckProjectFile(const std::string& path, const CheckedRobot& runningRobot,
                                     std::string& robotFile) {
    // Cleared first, so a read that stops before the robot file name is built (any failure up to
    // the Robot line checks, or the parse) leaves it empty.
    robotFile.clear();
    // The path is used as given, without the Data/ rule of ReadProjectFile, and projectFile is
    // left unchanged.
    return ReadProjectDocument(path, nullptr, &runningRobot, &robotFile);
}

int ProjectManager::ReadProjectDocument(const std::string& path, ProjectTarget* robotMaster,
                                        const CheckedRobot* checkOnly, std::string* namedRobotFile) {
    using namespace ProjectManagerPaths;
    // Errors, the serious-fail state and most messages go to the log in both modes. Only the
    // shared settings below are guarded by `apply`.
    LogSingleton* log = LogSingleton::instance();
    // A check reads and judges every value as start-up does, but hands none of
    // them to the log's shared settings, the cameras or a robot master.
    const bool apply = checkOnly == nullptr;
    // Reset on every read, so it reflects this file alone. The checker below is handed its address
    // and records a refusal there.
    refusedAtRead = false;
    // A value given but not usable is refused by name (reason 12), and the file is then not rewritten.
    ConfigValue::Checked values("Project", "project file", path, "12", &refusedAtRead);

    tinyxml2::XMLDocument document;
    // A file that cannot be loaded or parsed returns 2. Both the log line and the reason carry
    // tinyxml2's fault text.
    if (document.LoadFile(path.c_str()) != XML_SUCCESS) {
        return Fail("Project: Could not parse xml project file correctly: " + path + ", " +
                        ConfigValue::XmlFault(document),
                    "5 .prj not valid: " + path + " " + ConfigValue::XmlFault(document), 2);
    }
    // The root element must be ProjectFile, or the read returns 3.
    XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        return Fail("Project: Line \"ProjectFile\" not found in project file!", "6 .prj file not complete", 3);
    }

    // ---- Robot ----
    const XMLElement* robot = root->FirstChildElement("Robot");
    // From here the Robot line decides whether the project can run. A missing Robot returns 4, a
    // missing Name returns 5, and a missing or unusable Type returns 6.
    if (robot == nullptr) {
        return Fail("Project: Line \"Robot\" not found in project file!", "7 .prj file not complete", 4);
    }
    const char* robotName = robot->Attribute("Name");
    if (robotName == nullptr) {
        return Fail("Project: Attribute \"Name\" not found in line Robot of project file!", "8 .prj file not complete",
                    5);
    }
    const char* robotTypeText = robot->Attribute("Type");
    if (robotTypeText == nullptr) {
        return Fail("Project: Attribute \"Type\" not found in line Robot of project file!", "9 .prj file not complete",
                    6);
    }
    const std::string robotType = Slashes(robotTypeText);
    // The type names a folder below Data/Robots/.
    if (robotType.empty() || !StaysInside(robotType)) {
        return Fail("Project: Attribute \"Type\" in line Robot of project file is not a robot folder: " + robotType,
                    "9 .prj file not complete", 6);
    }

    std::string gripper;
    // Tool is optional. Without it the gripper name stays empty and only an error is logged.
    if (const char* tool = robot->Attribute("Tool")) {
        gripper = tool;
    } else {
        log->addError("Project: Attribute \"Tool\" not found - gripper not available!");
    }

    // Nine slots, zeroed, of which homeCount tells how many the file gave. homeReadable stays true
    // when there is no Homepos at all.
    double home[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    int homeCount = 0;
    bool homeReadable = true;
    if (const char* homeText = robot->Attribute("Homepos")) {
        std::istringstream pieces(homeText);
        std::string piece;
        int pieceCount = 0;
        bool readable = true;
        // At most nine values are read; what follows them is not looked at.
        while (pieceCount < 9 && pieces >> piece) {
            double value = 0.0;
            // A piece that does not parse, or lies beyond ±1e5, marks the whole list unreadable.
            // It is still counted and stored, so "0 0 abc" gives a count of 3 and readable false.
            if (!ConfigValue::ParseNumber(piece.c_str(), value) || std::fabs(value) > kPosition) readable = false;
            home[pieceCount] = value;
            ++pieceCount;
        }
        homeReadable = readable;
        homeCount = pieceCount;
        // All nine slots are logged, so unread ones show as 0.
        log->addFormat("Project: Read %d home position values: %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f",
                       homeCount, home[0], home[1], home[2], home[3], home[4], home[5], home[6], home[7], home[8]);
    }

    // The current setting is the preset (0 in a check), so an absent or refused VelocitySetting
    // keeps it. The range is -1 to 99.
    int velocitySetting = robotMaster != nullptr ? robotMaster->GetVelocitySetting() : 0;
    values.Int(robot, "VelocitySetting", -1, 99, velocitySetting);
    if (robotMaster != nullptr) robotMaster->SetVelocitySetting(velocitySetting);
    // Only a full read changes the log's robot name, type and gripper.
    if (apply) {
        log->set_robotName(robotName);
        log->set_robotType(robotType);
        log->set_robotGripper(gripper);
    }
    log->add("");
    log->add("*************************** ROBOT TYPE "
             "******************************************************************");
    log->addFormat("Project:    robotName: %s, robotType: %s, gripper: %s", robotName, robotType, gripper);
    // Only setting 2 is reported as 48V. Every other value, -1 and 0 included, is reported as 24V.
    if (velocitySetting == 2) {
        log->addFormat("            Configured for 48V open loop (VelocitySetting %d)", velocitySetting);
    } else {
        log->addFormat("            Configured for 24V open loop (VelocitySetting %d)", velocitySetting);
    }

    // ---- Program ----
    const XMLElement* program = root->FirstChildElement("Program");
    // Without a Program line the start program, logic file, override and repeat keep whatever they
    // held before this read.
    if (program == nullptr) {
        log->addError("Project: Line \"Program\" not found in project file!");
    } else {
        if (const char* file = program->Attribute("File")) {
            const std::string start = Slashes(file);
            // A path that leaves the programs folder is logged and not taken, and the previous
            // startProgram stays.
            if (StaysInside(start)) {
                startProgram = start;
            } else {
                log->addError("Project: Attribute \"File\" in line Program of project file leaves the programs "
                              "folder: " + start);
            }
        } else {
            log->addError("Project: Attribute \"File\" not found in line Program of project file!");
        }
        // -1 serves as a sentinel. Absent: only an error, and the preset stays. Refused by the
        // checker, or -1 or below: the preset stays and overrideKept is set. Otherwise the value
        // is clamped to 0..100. Example: 150 starts the run at 100, while the file keeps 150.
        float override = -1.0f;
        const char* overrideText = program->Attribute("Override");
        if (overrideText == nullptr) {
            log->addError("Project: Attribute \"Override\" not found in line Program of project file!");
        } else if (!values.Float(program, "Override", -1e6, 1e6, override)) {
            // The checker has already logged the refusal, so only the flag is set here.
            overrideKept = true;
        } else if (override <= -1.0f) {
            overrideKept = true;
            log->addError(ConfigValue::NotTaken("Project", "Override", "Program", "project file " + path,
                                                overrideText, "a percentage from 0 to 100") +
                          " Preset: 40, the file keeps its value");
        } else {
            startOverride = std::min(100.0f, std::max(0.0f, override));
            if (startOverride != override) {
                overrideKept = true;
                char taken[64];
                std::snprintf(taken, sizeof(taken), " Taken as %.0f, the file keeps its value",
                              static_cast<double>(startOverride));
                log->addError(ConfigValue::NotTaken("Project", "Override", "Program", "project file " + path,
                                                    overrideText, "a percentage from 0 to 100") +
                              taken);
            }
        }
        // Recorded so a later rewrite can tell whether anyone changed the override since the read.
        overrideAtRead = startOverride;
        bool repeat = false;
        // Absent or refused leaves single play.
        values.Bool(program, "Repeat", repeat);
        startRepeat = repeat;
        int defaultState = 0;
        // Only zero against non-zero matters: DefaultState 7 gives 1 and -3 gives 1, while absent
        // gives 0.
        values.Int(program, "DefaultState", -1000000, 1000000, defaultState);
        if (robotMaster != nullptr) robotMaster->SetProgramDefaultState(defaultState != 0 ? 1 : 0);
        char line[256];
        std::snprintf(line, sizeof(line),
                      startRepeat ? "Project: Program:       %s  override %.1lf  mode: repeat"
                                  : "Project: Program:       %s  override %.1lf  mode: single play",
                      startProgram.c_str(), static_cast<double>(startOverride));
        log->add(line);
        // The same rules as File apply: an escaping path is logged and not taken.
        if (const char* logic = program->Attribute("FileLogic")) {
            const std::string logicFile = Slashes(logic);
            if (StaysInside(logicFile)) {
                logicStartFile = logicFile;
            } else {
                log->addError("Project: Attribute \"FileLogic\" in line Program of project file leaves the "
                              "programs folder: " + logicFile);
            }
        } else {
            log->addError("Project: Attribute \"FileLogic\" not found in line Program of project file!");
        }
        log->addFormat("Project: Logic program: %s", logicStartFile);
        log->add("");
    }

    // ---- Virtual box, kept until the robot master is set up ----
    bool boxActive = false;
    DataTypes::Vector3 boxMin;
    DataTypes::Vector3 boxMax;
    if (const XMLElement* box = root->FirstChildElement("VirtualBox")) {
        ReadVirtualBox(values, box, boxActive, boxMin, boxMax);
    } else {
        log->add("Project: Line \"VirtualBox\" not found in project file! VirtualBox is not active!");
    }

    // ---- Robot master set-up ----
    const std::string robotFile = robotType + "/" + StringHelper::SplitGetLast(robotType, "/") + ".xml";
    // Set only here, so every failure before this point leaves the caller's string empty.
    if (namedRobotFile != nullptr) *namedRobotFile = robotFile;
    if (robotMaster != nullptr) {
        // Taken before Init, so only a serious fail that Init raises counts as the robot's own
        // fault.
        const bool failedBefore = log->get_opMode() == opModeSeriousFail;
        robotMaster->Init(robotName, robotType, robotFile);
        // A robot file that could not be read knows no joint count: its own
        // fault stays the one reported.
        const bool robotFailed = !failedBefore && log->get_opMode() == opModeSeriousFail;
        // A misspelt type is the project file's fault, told as such with its
        // line, not as a robot file that is missing.
        if (robotFailed && !Filesystem::IsDirectory(log->get_rootPath() + "Data/Robots/" + robotType)) {
            // tinyxml2 records the source line of each element, which lets the message point into
            // the file.
            const std::string line = std::to_string(robot->GetLineNum());
            return Fail("Project: Attribute \"Type\" in line Robot of project file " + path + " (line " + line +
                            ") names no robot folder: Data/Robots/" + robotType,
                        "9 .prj file not complete: Robot Type " + robotType + " names no robot folder, " + path +
                            " line " + line,
                        6);
        }
        // One value for each of the arm's joints at least, each read whole: a
        // value left out or mistyped would be a home nobody chose.
        const int joints = robotMaster->GetRobotJointCount();
        // Judged only when Homepos is given and the robot file was read. Example: a 6-joint arm
        // with "0 0 0 0 0" has a count of 5, which is below 6, so it is refused and the home is
        // not set.
        if (!robotFailed && robot->Attribute("Homepos") != nullptr && (!homeReadable || homeCount < joints)) {
            values.Refuse(robot, "Homepos",
                          "up to 9 numbers, at least one for each of the arm's " + std::to_string(joints) + " joints");
            homeCount = 0;
        }
        // Without an accepted home, the robot master keeps its own.
        if (homeCount > 0) robotMaster->SetHomePos(home);
        // The box is always handed over; it is off when the line was missing.
        robotMaster->SetVirtualBox(boxActive, boxMin, boxMax);
    } else if (checkOnly != nullptr && robot->Attribute("Homepos") != nullptr) {
        // The joint count is known only for the arm that runs now.
        const int joints = robotType == checkOnly->type ? checkOnly->joints : 0;
        if (!homeReadable || homeCount < joints) {
            values.Refuse(robot, "Homepos",
                          joints == 0 ? std::string("up to 9 numbers")
                                      : "up to 9 numbers, at least one for each of the arm's " +
                                            std::to_string(joints) + " joints");
        }
    }

    // ---- External axes ----
    const XMLElement* axisElement = root->FirstChildElement("ExternalAxis");
    // External axes are optional, so their absence is only logged.
    if (axisElement == nullptr) log->add("Project: No ExternalAxis found in project file!");
    for (; axisElement != nullptr; axisElement = axisElement->NextSiblingElement("ExternalAxis")) {
        const char* type = axisElement->Attribute("Type");
        // An axis without a Type stops the whole read with 6, reason "10", in a check too.
        if (type == nullptr) {
            return Fail("Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
                        "10 .prj file not complete", 6);
        }
        int number = 0;
        // Axis number 0 to 2, defaulting to 0.
        values.Int(axisElement, "Number", 0, 2, number);
        const char* motionMode = axisElement->Attribute("MotionMode");
        // MotionMode is case-insensitive. Only "velocity" selects velocity mode; absent or any
        // other text means position mode.
        const Hardware::JointMode mode = motionMode != nullptr && StringHelper::ToLower(motionMode) == "velocity"
                                             ? Hardware::JointModeVelocity
                                             : Hardware::JointModePosition;
        ExternalAxis axis(number, Slashes(type), mode);
        if (const char* kinematic = axisElement->Attribute("Kinematic")) {
            axis.kinematic = ExternalAxis::KinematicFromString(kinematic);
        }
        ReadExternalAxisValues(values, axisElement, axis);
        // In a check the axis is judged and then dropped.
        if (robotMaster != nullptr) robotMaster->SetExternalAxis(axis);
    }
    // Called once after all axes, even when the file has none.
    if (robotMaster != nullptr) robotMaster->InitExternalJoints();
    log->add("");
    log->add("");

    // ---- Digital I/O modules ----
    const XMLElement* dio = root->FirstChildElement("DIOModule");
    if (dio == nullptr) log->addError("Project: Line \"DIOModule\" not found in project file!");
    for (; dio != nullptr; dio = dio->NextSiblingElement("DIOModule")) {
        // A module is set up only when the id ends non-negative, so -1 marks it as not taken.
        int id = -1;
        values.Int(dio, "ID", 0, 0xFF, id);
        if (id < 0) {
            log->addError("Project: CAN ID not found in DIOModule tag!");
        } else if (robotMaster != nullptr) {
            robotMaster->InitDIOModule(id);
        }
    }

    // ---- One bus id per module ----
    // Two modules on one id both take every set-point sent to it, and the
    // module that should have had it gets none.
    std::string firstModule;
    std::string secondModule;
    int32_t sharedId = 0;
    // Only a robot file that was read names modules (a failed one leaves a placeholder driver).
    if (robotMaster != nullptr && log->get_opMode() == opModeNormal &&
        robotMaster->FindDuplicateModuleId(firstModule, secondModule, sharedId)) {
        const std::string ids = "CAN ID " + std::to_string(sharedId) + " used by both " + firstModule + " and " +
                                secondModule;
        return Fail("Project: " + ids + "! Every module needs its own ID (joints: robot file " + GetRootPath() +
                        "Data/Robots/" + robotFile + ", gripper: tool file, external axes and DIO modules: project file " + path +
                        ")",
                    "69 " + ids, 7);
    }

    // ---- Output states on reset and error ----
    for (const XMLElement* dout = root->FirstChildElement("DOut"); dout != nullptr;
         dout = dout->NextSiblingElement("DOut")) {
        const char* numberText = dout->Attribute("Number");
        // A DOut line without Number is skipped without a message.
        if (numberText == nullptr) continue;
        char* end = nullptr;
        // Base-10 parse. end == numberText means no digits, and a non-NUL *end means trailing
        // text. So "5a" and "5 " are skipped, while " 5" passes because strtol skips leading
        // blanks.
        const long number = std::strtol(numberText, &end, 10);
        // The output tables hold 64 entries.
        if (end == numberText || *end != '\0' || number < 0 || number > 63) {
            log->addErrorFormat("Project: DOut number '%s' is not an output 0..63, line skipped", numberText);
            continue;
        }
        // In a check the number is judged, but no output state is set.
        if (robotMaster == nullptr) continue;
        const int channel = static_cast<int>(number);
        if (const char* reset = dout->Attribute("ResetState")) {
            robotMaster->SetDOutOnReset(channel, DOutTargetStateFromString(reset));
        }
        if (const char* error = dout->Attribute("ErrorState")) {
            robotMaster->SetDOutOnError(channel, DOutTargetStateFromString(error));
        }
    }

    // ---- PLC interface ----
    PLCInterfaceSettings checkedPlc;
    // A full read writes the log's shared PLC settings. A check writes a local copy, which the
    // summary lines below print instead.
    PLCInterfaceSettings& plc = apply ? log->get_plcInterfaceNr() : checkedPlc;
    const XMLElement* plcInterface = root->FirstChildElement("PLCInterface");
    if (plcInterface == nullptr) {
        log->addError("Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!");
    } else {
        bool value = false;
        // Active and AutoConnect are false unless the file sets them true.
        values.Bool(plcInterface, "Active", value);
        plc.Active = value;
        value = false;
        values.Bool(plcInterface, "AutoConnect", value);
        plc.AutoConnect = value;

        // A missing section turns the interface off, even when Active was true, while the other
        // sections are still read.
        auto section = [&](const char* elementName) {
            const XMLElement* element = root->FirstChildElement(elementName);
            if (element == nullptr) {
                log->addErrorFormat("Project: Line \"%s\" not found in project file! PLCInterface is not active!",
                                    elementName);
                plc.Active = false;
            }
            return element;
        };
        if (const XMLElement* in = section("PLCInterfaceIn")) {
            // Each absent or refused input becomes -1 (none).
            plc.RequestReferenceNumber = Channel(values, in, "RequestReferenceNumber", -1);
            plc.EnableNumber = Channel(values, in, "EnableNumber", -1);
            plc.PlayNumber = Channel(values, in, "PlayNumber", -1);
            plc.PauseNumber = Channel(values, in, "PauseNumber", -1);
            plc.StartMissionNumber = Channel(values, in, "StartMissionNumber", -1);
            plc.ShutdownNumber = Channel(values, in, "ShutdownNumber", -1);
            plc.AltStartNumber = Channel(values, in, "AltStartNumber", -1);
            plc.AltStopNumber = Channel(values, in, "AltStopNumber", -1);
            plc.AddJointNumber = Channel(values, in, "AddJointNumber", -1);
            plc.AddLinearNumber = Channel(values, in, "AddLinearNumber", -1);
        }
        if (const XMLElement* out = section("PLCInterfaceOut")) {
            plc.NoFaultNumber = Channel(values, out, "NoFaultNumber", -1);
            plc.RobotIsReferenced = Channel(values, out, "RobotIsReferenced", -1);
            plc.MissionRunningNumber = Channel(values, out, "MissionRunningNumber", -1);
            plc.FaultNumber = Channel(values, out, "FaultNumber", -1);
            plc.ProgramNotRunningNumber = Channel(values, out, "ProgramNotRunningNumber", -1);
            plc.ProgramRunningNumber = Channel(values, out, "ProgramRunningNumber", -1);
        }
        if (const XMLElement* sequence = section("PLCInterfaceRefSequence")) {
            int32_t* joints[9] = {&plc.JointToRef0, &plc.JointToRef1, &plc.JointToRef2,
                                  &plc.JointToRef3, &plc.JointToRef4, &plc.JointToRef5,
                                  &plc.JointToRef6, &plc.JointToRef7, &plc.JointToRef8};
            int32_t* delays[9] = {&plc.RefDelay0, &plc.RefDelay1, &plc.RefDelay2, &plc.RefDelay3, &plc.RefDelay4,
                                  &plc.RefDelay5, &plc.RefDelay6, &plc.RefDelay7, &plc.RefDelay8};
            // For each step JointToRefN defaults to -1 and RefDelayN to 5. Example: a missing
            // RefDelay3 gives 5.
            for (int step = 0; step < 9; ++step) {
                *joints[step] = Channel(values, sequence, ("JointToRef" + std::to_string(step)).c_str(), -1);
                *delays[step] = Channel(values, sequence, ("RefDelay" + std::to_string(step)).c_str(), 5);
            }
        }
    }

    // ---- PLC triggers ----
    std::vector<PLCTrigger::PLCInterfaceTrigger> readTriggers;
    for (const XMLElement* element = root->FirstChildElement("PLCTrigger"); element != nullptr;
         element = element->NextSiblingElement("PLCTrigger")) {
        using Trigger = PLCTrigger::PLCInterfaceTrigger;
        // Defaults: an active DIn trigger on channel -1 that starts a program. A trigger naming
        // neither DIn nor GSig keeps channel -1.
        bool active = true;
        Trigger::SignalType signalType = Trigger::DIn;
        int channel = -1;
        Trigger::TargetType targetType = Trigger::Program;
        std::string file;
        values.Bool(element, "Active", active);
        const bool hasDIn = element->Attribute("DIn") != nullptr;
        const bool hasGSig = element->Attribute("GSig") != nullptr;
        // Both signal kinds together disable the trigger instead of choosing one.
        if (hasDIn && hasGSig) {
            log->addError("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger.");
            active = false;
            channel = -1;
        } else if (hasDIn) {
            channel = Channel(values, element, "DIn", -1);
        } else if (hasGSig) {
            signalType = Trigger::GSig;
            channel = Channel(values, element, "GSig", -1);
        }
        // Type is case-insensitive. A type that is missing or unknown disables the trigger, but
        // the trigger is still kept.
        if (const char* type = element->Attribute("Type")) {
            const std::string lower = StringHelper::ToLower(type);
            if (lower == "program") {
                targetType = Trigger::Program;
            } else if (lower == "mission") {
                targetType = Trigger::Mission;
            } else {
                log->addError("Error in Project: PLCTrigger type is invalid! Disabling trigger.");
                active = false;
            }
        } else {
            log->addError("Error in Project: PLCTrigger type not defined! Disabling trigger.");
            active = false;
        }
        // Name carries the program or mission to start, and without it the trigger is disabled.
        if (const char* target = element->Attribute("Name")) {
            file = target;
        } else {
            log->addError("Error in Project: PLCTrigger program not defined! Disabling trigger.");
            active = false;
        }
        // Disabled triggers are added too, so the log lists every PLCTrigger line.
        Trigger trigger(active, signalType, channel, targetType, file);
        if (robotMaster != nullptr) {
            robotMaster->AddPLCTrigger(trigger);
        } else {
            // Without a robot master the triggers are collected here, so a check still logs them.
            readTriggers.push_back(trigger);
        }
    }
    // With a robot master, the list logged is every trigger the master now holds.
    const std::vector<PLCTrigger::PLCInterfaceTrigger> triggers =
        robotMaster != nullptr ? robotMaster->GetPLCTriggers() : readTriggers;
    log->addFormat("Project: %d PLC triggers loaded:", static_cast<int>(triggers.size()));
    for (size_t i = 0; i < triggers.size(); ++i) {
        log->addFormat("   Trigger %d: %s", static_cast<int>(i), triggers[i].ToString());
    }

    // ---- Operation modes ----
    const XMLElement* modes = root->FirstChildElement("OperationModes");
    if (modes == nullptr) {
        log->addError("Project: Line \"OperationModes\" not found in project file! OperationModes is not active!");
    } else {
        float maxVel = 0.0f;
        // Taken values reach the log's shared settings only on a full read. An absent attribute
        // gets a message of its own; a refused one was already reported by the checker.
        if (values.Float(modes, "ManualMaxVelMMPerSec", 0.0, kPosition, maxVel, false, true)) {
            if (apply) log->ManualMaxVelMMPerSec = maxVel;
        } else if (modes->Attribute("ManualMaxVelMMPerSec") == nullptr) {
            log->add("RobotMaster: attribute \"ManualMaxVelMMPerSec\" not found in line \"OperationModes\" of robot "
                     "ini file!");
        }
        // One variable serves both input channels; each is used only when its own read succeeds.
        int channel = 0;
        if (values.Int(modes, "DInOpModeAuto", -1, 1000000, channel)) {
            if (apply) log->DInOpModeAuto = channel;
        } else if (modes->Attribute("DInOpModeAuto") == nullptr) {
            log->add("RobotMaster: attribute \"DInOpModeAuto\" not found in line \"OperationModes\" of robot ini "
                     "file!");
        }
        if (values.Int(modes, "DInEnableMotionInManualMode", -1, 1000000, channel)) {
            if (apply) log->DInEnableMotionInManualMode = channel;
        } else if (modes->Attribute("DInEnableMotionInManualMode") == nullptr) {
            log->add("RobotMaster: attribute \"DInEnableMotionInManualMode\" not found in line \"OperationModes\" of "
                     "robot ini file!");
        }
        bool active = false;
        if (values.Bool(modes, "Active", active)) {
            if (apply) log->Active = active;
        } else if (modes->Attribute("Active") == nullptr) {
            log->addError("RobotMaster: attribute \"Active\" not found in line \"OperationModes\" of robot ini file!");
        }
    }

    // ---- Cameras ----
    if (const XMLElement* cameras = root->FirstChildElement("Cameras")) {
        // A camera the controller cannot use is left out, never a reason to stop.
        if (apply) camerasKept = Camera::CameraManager::Instance()->Read(cameras, "project file " + path) > 0;
    } else {
        log->addError("Project: Line \"Cameras\" not found in project file! Cameras not active!");
    }

    log->addFormat("PLC-Interface: Active = %d", plc.Active);
    log->addFormat("PLC-Interface: Inputs:  Enable=%d, Reference=%d, Play=%d, Pause=%d", plc.EnableNumber,
                   plc.RequestReferenceNumber, plc.PlayNumber, plc.PauseNumber);
    log->addFormat("PLC-Interface: Inputs: AltStart=%d, AltStop=%d", plc.AltStartNumber, plc.AltStopNumber);
    log->addFormat("PLC-Interface: Inputs: AddJoint=%d, AddLinear=%d, StartMission=%d", plc.AddJointNumber,
                   plc.AddLinearNumber, plc.StartMissionNumber);
    log->addFormat("PLC-Interface: Outputs: Fault=%d, NoFault=%d, Running=%d, NotRunning=%d, Referenced=%d",
                   plc.FaultNumber, plc.NoFaultNumber, plc.ProgramRunningNumber, plc.ProgramNotRunningNumber,
                   plc.RobotIsReferenced);
    log->addFormat("PLC-Interface: Outputs: PltfMissionRunning=%d", plc.MissionRunningNumber);
    log->addFormat("PLC-Interface: RefSequence: %d %d %d %d %d %d %d %d %d", plc.JointToRef0, plc.JointToRef1,
                   plc.JointToRef2, plc.JointToRef3, plc.JointToRef4, plc.JointToRef5, plc.JointToRef6,
                   plc.JointToRef7, plc.JointToRef8);
    log->addFormat("PLC-Interface: RefDelay: %d %d %d %d %d %d %d %d %d", plc.RefDelay0, plc.RefDelay1,
                   plc.RefDelay2, plc.RefDelay3, plc.RefDelay4, plc.RefDelay5, plc.RefDelay6, plc.RefDelay7,
                   plc.RefDelay8);

    // ---- Environment: Modbus server and cloud link ----
    const XMLElement* environment = root->FirstChildElement("Environment");
    // Without Environment the read ends here with 0. The Modbus and cloud values keep their
    // presets, and no error is logged.
    if (environment == nullptr) return 0;

    if (const XMLElement* modbus = environment->FirstChildElement("ModbusServer")) {
        // Compared case-insensitively. A value other than true/false turns the server off and
        // marks the setting as kept. An absent Active leaves modbusActive as it was.
        if (const char* active = modbus->Attribute("Active")) {
            const std::string lower = StringHelper::ToLower(active);
            modbusActive = lower == "true";
            if (lower != "true" && lower != "false") {
                modbusActiveKept = true;
                log->addError(ConfigValue::NotTaken("Project", "Active", "ModbusServer", "project file " + path,
                                                    active, "True or False") +
                              " ModbusServer not started");
            }
        }
        // The server is left out, and the file keeps the setting, when one of these is unusable.
        const auto count = [&](const char* name, int max, int& value, const char* expected) {
            // Refused means outside 1..max. Example: Port 70000 sets modbusPortKept.
            if (ConfigValue::Int(modbus, name, 1, max, value) != ConfigValue::Found::Refused) return;
            modbusPortKept = true;
            log->addError(ConfigValue::NotTaken("Project", name, "ModbusServer", "project file " + path,
                                                modbus->Attribute(name), expected) +
                          " ModbusServer not started");
        };
        // A port the server cannot listen on would be changed silently (99999 listens on 34463).
        // Nor can a PLC find a port the system picks at random (0).
        int port = 502;
        count("Port", 65535, port, "a port from 1 to 65535");
        int maxConnections = 5;
        count("MaxConnections", 100, maxConnections, "a count from 1 to 100");
        // Not started this run; the file keeps the setting for the run after the port is mended.
        if (modbusPortKept) modbusActiveKept = true;
        if (modbusActiveKept) modbusActive = false;
        modbusPort = port;
        modbusMaxConnections = maxConnections;
        log->add(modbusActive ? "Project: ModbusServer enabled" : "Project: ModbusServer not enabled");
    } else {
        log->addError("Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!");
    }

    // The cloud link needs Credentials, ClientID, RobotName and RobotOwner. The camera names are
    // optional.
    const XMLElement* cloudElement = environment->FirstChildElement("Cloud");
    if (cloudElement == nullptr) {
        log->add("Project: Line \"Cloud\" not found in project file! Cloud connection is not active!");
    } else if (cloudElement->Attribute("Credentials") == nullptr || cloudElement->Attribute("ClientID") == nullptr ||
               cloudElement->Attribute("RobotName") == nullptr || cloudElement->Attribute("RobotOwner") == nullptr) {
        log->add("Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!");
        // Every missing attribute is named, not only the first.
        for (const char* name : {"Credentials", "ClientID", "RobotName", "RobotOwner"}) {
            if (cloudElement->Attribute(name) != nullptr) continue;
            log->add(std::string("Project: attribute \"") + name + "\" in line \"Cloud\" of project file " + path +
                     " is missing! The line is kept in the file as it stands.");
        }
        // The stored credentials and client id stay on disk until a client sets new ones.
        cloudKept = true;
        // The client's current values are taken as a snapshot, so a later rewrite can tell whether
        // a client has set new ones since.
        if (cloud != nullptr) cloudAtRead = CurrentCloudValues(*cloud);
    } else {
        ProjectCloudSettings settings;
        // Starts as "false", so the link stays off unless the word taken is "true".
        std::string active = "false";
        if (ConfigValue::Word(cloudElement, "Active", {"true", "false"}, active) == ConfigValue::Found::Refused) {
            // The controller runs on without the cloud; the line stays in the file as it stands.
            log->addError(ConfigValue::NotTaken("Project", "Active", "Cloud", "project file " + path,
                                                cloudElement->Attribute("Active"), "True or False") +
                          " Cloud connection not enabled");
            // A refused Active keeps the line as it stands and the link off. The other values are
            // still stored below.
            cloudKept = true;
            if (cloud != nullptr) cloudAtRead = CurrentCloudValues(*cloud);
            active = "false";
        }
        settings.enabled = active == "true";
        // The branch above has proved these four attributes present, so none of these pointers is
        // null here.
        settings.encryptedCredentials = cloudElement->Attribute("Credentials");
        settings.clientId = cloudElement->Attribute("ClientID");
        settings.robotName = cloudElement->Attribute("RobotName");
        settings.robotOwner = cloudElement->Attribute("RobotOwner");
        settings.cameraEnvironment = TextOrEmpty(cloudElement->Attribute("CameraEnvironmentName"));
        settings.cameraWorkarea = TextOrEmpty(cloudElement->Attribute("CameraWorkareaName"));
        log->addFormat(
            "Project: Cloud connection: enabled='%s', clientID='%s', robotName='%s', robotOwner='%s', cam "
            "environment='%s', cam workarea='%s'",
            settings.enabled ? "true" : "false", settings.clientId, settings.robotName, settings.robotOwner,
            settings.cameraEnvironment, settings.cameraWorkarea);
        // SetCloudSettings takes the rewrite lock, so this read must not run from inside a
        // rewrite.
        SetCloudSettings(settings);
    }
    // Refused values do not change the result. They show in refusedAtRead and the log, while the
    // result reports only a project the controller cannot run.
    return 0;
}
