// Writing the current settings back into the project file.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <tinyxml2.h>
#include <unistd.h>
#include <vector>

#include "cloud/MqttClient.h"
#include "common/BackgroundFileWriter.h"
#include "common/Filesystem.h"
#include "common/LogSingleton.h"
#include "controller/ProjectManager.h"
#include "controller/ProjectTarget.h"
#include "server/ModbusServer.h"
#include "vision/CameraManager.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

const char* TrueFalse(bool value) {
    return value ? "True" : "False";
}

// The named child of parent; when missing, a new one inserted after `after`
// (first child when `after` is null).
XMLElement* FindOrInsertAfter(XMLDocument& document, XMLElement* parent, const char* name, XMLNode* after) {
    // An element that already exists is returned where it stands and is not moved, so the `after`
    // argument only places elements that are newly created.
    if (XMLElement* found = parent->FirstChildElement(name)) return found;
    XMLElement* created = document.NewElement(name);
    if (after == nullptr) {
        parent->InsertFirstChild(created);
    } else {
        parent->InsertAfterChild(after, created);
    }
    return created;
}

XMLElement* FindOrAppend(XMLDocument& document, XMLElement* parent, const char* name) {
    if (XMLElement* found = parent->FirstChildElement(name)) return found;
    // InsertEndChild hands back the inserted node, so ToElement turns it back into the element
    // that was just made.
    return parent->InsertEndChild(document.NewElement(name))->ToElement();
}

// Each pass takes the first matching child again until none is left, so every child with that name
// is removed, not only the first.
void DeleteAll(XMLElement* parent, const char* name) {
    while (XMLElement* element = parent->FirstChildElement(name)) parent->DeleteChild(element);
}

// Gives the last child with that name, or null; the callers use it to continue the insertion chain
// after elements they leave untouched.
XMLElement* LastOf(XMLElement* parent, const char* name) {
    return parent->LastChildElement(name);
}

}  // namespace

// Reads the seven cloud fields from the client's getters so that they can be compared with what
// was read at start-up and written out.
ProjectCloudSettings ProjectManager::CurrentCloudValues(const Cloud::MqttClient& cloud) {
    ProjectCloudSettings values;
    values.enabled = cloud.IsEnabled();
    values.encryptedCredentials = cloud.GetEncryptedCredentials();
    values.clientId = cloud.GetClientId();
    values.robotName = cloud.GetRobotName();
    values.robotOwner = cloud.GetRobotOwner();
    values.cameraEnvironment = cloud.GetCameraEnvironment();
    values.cameraWorkarea = cloud.GetCameraWorkarea();
    return values;
}

namespace {

bool SameCloudValues(const ProjectCloudSettings& a, const ProjectCloudSettings& b) {
    // Two sets count as the same only when all seven fields match; a single changed field, such as
    // the robot name, makes them differ.
    return a.enabled == b.enabled && a.encryptedCredentials == b.encryptedCredentials && a.clientId == b.clientId &&
           a.robotName == b.robotName && a.robotOwner == b.robotOwner &&
           a.cameraEnvironment == b.cameraEnvironment && a.cameraWorkarea == b.cameraWorkarea;
}

}  // namespace

// The existing file is loaded and edited in place, so elements and attributes this method never
// touches keep their values. Sections are placed in a chain (Robot, Program, VirtualBox,
// ExternalAxis, DIOModule, DOut, PLC interface, PLCTrigger), with `insertionPoint` carried from
// one section to the next. Cameras and Environment go at the end.
void ProjectManager::UpdateProjectFile(ProjectTarget* robotMaster) {
    LogSingleton* log = LogSingleton::instance();
    // Without a project there is nothing to update; parsing an empty path would
    // replace the reason the project could not be opened.
    if (projectFile.empty()) {
        log->addError("ProjectManager: No project file loaded, project file not updated");
        NotStoredNow("no project file loaded", false);
        return;
    }
    // While this flag is set nothing is written, so the value refused at start-up stays in the
    // file exactly as written.
    if (refusedAtRead) {
        log->addError("ProjectManager: project file " + projectFile +
                      " holds a value that was refused at start-up; it is kept as written");
        NotStoredNow("the project file holds a value refused at start-up and is kept as written", false);
        return;
    }
    wait(100);
    try {
        XMLDocument document;
        const tinyxml2::XMLError parsed = document.LoadFile(projectFile.c_str());
        // A file that cannot be parsed, or that has no ProjectFile root, puts the log into
        // serious-fail mode and leaves the file unchanged.
        if (parsed != tinyxml2::XML_SUCCESS) {
            std::string text;
            TranslateXmlError(parsed, text);
            log->addError("Updating project: Could not parse project file '" + projectFile + "' correctly: " + text);
            log->set_seriousFailReason("10 .prj file corrupt");
            log->set_opMode(opModeSeriousFail);
            NotStoredNow("the project file could not be read: " + text, false);
            return;
        }
        XMLElement* root = document.FirstChildElement("ProjectFile");
        if (root == nullptr) {
            log->addError("ProjectManager: Line ProjectFile not found in project file!");
            log->set_seriousFailReason("11 .prj file corrupt");
            log->set_opMode(opModeSeriousFail);
            NotStoredNow("the project file has no ProjectFile line", false);
            return;
        }

        // ---- Robot, Program, VirtualBox ----
        XMLElement* robot = FindOrInsertAfter(document, root, "Robot", nullptr);
        // Robot is always made the first child if it is missing, and it begins the insertion
        // chain.
        robot->SetAttribute("Tool", log->get_robotGripper().c_str());
        XMLNode* insertionPoint = robot;

        // Without a target, none of the robot sections are rewritten; existing Program,
        // VirtualBox, ExternalAxis, DIOModule and DOut elements only move the insertion point past
        // themselves, and PLCTrigger elements are left alone.
        if (robotMaster != nullptr) {
            XMLElement* program = FindOrInsertAfter(document, root, "Program", robot);
            const std::string file = robotMaster->GetProgramFile();
            if (!file.empty()) {
                program->SetAttribute("File", file.c_str());
                log->addFormat("ProjectManager: Start program set to %s, override %.1lf, repeat %d", file,
                               robotMaster->GetOverride(), robotMaster->GetReplayMode());
            } else {
                program->SetAttribute("File", "");
                log->addError("ProjectManager: No start file set");
            }
            program->SetAttribute("FileLogic", robotMaster->GetLogicProgramFile().c_str());
            // Repeat is "True" only for replay mode 1; a mode of 0 or 2 is written as "False".
            program->SetAttribute("Repeat", TrueFalse(robotMaster->GetReplayMode() == 1));
            // A value the reader did not take stays as written until someone sets one.
            if (!overrideKept || robotMaster->GetOverride() != overrideAtRead) {
                program->SetAttribute("Override", robotMaster->GetOverride());
                // After the first write the flag stays cleared, so every later update writes the
                // override. For example, read 100 and kept, now 80: 80 is written and later
                // updates no longer compare against 100.
                overrideKept = false;
            }
            // Any non-zero default state is stored as 1.
            program->SetAttribute("DefaultState", robotMaster->GetProgramDefaultState() != 0 ? 1 : 0);
            insertionPoint = program;

            bool boxActive = false;
            DataTypes::Vector3 boxMin;
            DataTypes::Vector3 boxMax;
            // When the target reports no virtual box, an existing VirtualBox element is kept
            // unchanged.
            if (robotMaster->GetVirtualBox(boxActive, boxMin, boxMax)) {
                XMLElement* box = FindOrInsertAfter(document, root, "VirtualBox", program);
                box->SetAttribute("active", TrueFalse(boxActive));
                box->SetAttribute("xMin", boxMin.x);
                box->SetAttribute("xMax", boxMax.x);
                box->SetAttribute("yMin", boxMin.y);
                box->SetAttribute("yMax", boxMax.y);
                box->SetAttribute("zMin", boxMin.z);
                box->SetAttribute("zMax", boxMax.z);
            }
        } else if (XMLElement* program = root->FirstChildElement("Program")) {
            insertionPoint = program;
        }
        // This runs for both branches, so an existing VirtualBox that was not rewritten still
        // moves the chain past it.
        if (XMLElement* box = root->FirstChildElement("VirtualBox")) insertionPoint = box;

        // ---- External axes ----
        if (robotMaster != nullptr) {
            // The axes are rebuilt from scratch: all old elements are removed, and slots 0 to 2
            // that hold an axis are re-inserted in slot order after the insertion point.
            DeleteAll(root, "ExternalAxis");
            for (int slot = 0; slot < 3; ++slot) {
                if (!robotMaster->HasExternalAxis(slot)) continue;
                const ExternalAxis axis = robotMaster->GetExternalAxis(slot);
                XMLElement* element = document.NewElement("ExternalAxis");
                root->InsertAfterChild(insertionPoint, element);
                insertionPoint = element;
                // Name is only written when `axis.flag` is set; Type takes `axis.name`.
                if (axis.flag) element->SetAttribute("Name", axis.text.c_str());
                element->SetAttribute("Type", axis.name.c_str());
                element->SetAttribute("Kinematic", ExternalAxis::KinematicToString(axis.kinematic).c_str());
                // Written for named axes too: the reader takes the slot and the limits from these.
                element->SetAttribute("Number", axis.index);
                element->SetAttribute("ID", axis.canId);
                element->SetAttribute("MotionMode", ExternalAxis::MotionModeToString(axis.motionMode).c_str());
                element->SetAttribute("GearScale", axis.gearScale);
                element->SetAttribute("Min", axis.min);
                element->SetAttribute("Max", axis.max);
                element->SetAttribute("VelMax", axis.velMax);
                element->SetAttribute("Acc", axis.acc);
                element->SetAttribute("AccInc", axis.accInc);
                element->SetAttribute("DirectionAngleToY", axis.directionAngleToY);
                element->SetAttribute("lz0", axis.lz0);
                element->SetAttribute("Dir", axis.dir);
                element->SetAttribute("Offset", axis.offset);
            }
        } else if (XMLElement* last = LastOf(root, "ExternalAxis")) {
            insertionPoint = last;
        }

        // ---- Digital I/O modules ----
        uint8_t ids[3] = {0, 0, 0};
        // The k-th existing DIOModule element is paired with ids[k], and a zero id removes its
        // partner. For example, with two modules in the file and ids {5,0,7}: the first gets ID 5,
        // the second is deleted, and a new third one is inserted after the first with ID 7. When
        // the target gives no IDs, the file's modules stay.
        if (robotMaster != nullptr && robotMaster->GetDIOModuleIDs(ids[0], ids[1], ids[2])) {
            std::vector<XMLElement*> modules;
            for (XMLElement* e = root->FirstChildElement("DIOModule"); e != nullptr;
                 e = e->NextSiblingElement("DIOModule")) {
                modules.push_back(e);
            }
            // Only three pairs are handled, so any fourth or later DIOModule element in the file
            // is left untouched.
            for (size_t k = 0; k < 3; ++k) {
                XMLElement* element = k < modules.size() ? modules[k] : nullptr;
                if (ids[k] == 0) {
                    if (element != nullptr) root->DeleteChild(element);
                    continue;
                }
                if (element == nullptr) {
                    element = document.NewElement("DIOModule");
                    root->InsertAfterChild(insertionPoint, element);
                }
                element->SetAttribute("ID", static_cast<unsigned int>(ids[k]));
                insertionPoint = element;
            }
        } else if (XMLElement* last = LastOf(root, "DIOModule")) {
            insertionPoint = last;
        }

        // ---- Output states ----
        if (robotMaster != nullptr) {
            DeleteAll(root, "DOut");
            // Channels 0 to 63 are checked; a channel appears only if its reset state or its error
            // state is something other than NoChange. Name is always written empty.
            for (int channel = 0; channel < 64; ++channel) {
                const DOutTargetState onReset = robotMaster->GetDOutOnReset(channel);
                const DOutTargetState onError = robotMaster->GetDOutOnError(channel);
                if (onReset == DOutTargetState::NoChange && onError == DOutTargetState::NoChange) continue;
                XMLElement* element = document.NewElement("DOut");
                root->InsertAfterChild(insertionPoint, element);
                // Moving on keeps the outputs in number order.
                insertionPoint = element;
                element->SetAttribute("Number", channel);
                element->SetAttribute("Name", "");
                element->SetAttribute("ResetState", DOutTargetStateToString(onReset).c_str());
                element->SetAttribute("ErrorState", DOutTargetStateToString(onError).c_str());
            }
        } else if (XMLElement* last = LastOf(root, "DOut")) {
            insertionPoint = last;
        }

        // ---- PLC interface ----
        const PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
        // The three PLC interface elements are kept as a chain. Existing ones stay where they are,
        // and any that are missing are created after the element before them.
        XMLElement* plcInterface = FindOrInsertAfter(document, root, "PLCInterface", insertionPoint);
        // These two use lower-case "true"/"false", unlike the capitalised TrueFalse values used
        // for the other booleans in the file.
        plcInterface->SetAttribute("Active", plc.Active ? "true" : "false");
        plcInterface->SetAttribute("AutoConnect", plc.AutoConnect ? "true" : "false");
        XMLElement* in = FindOrInsertAfter(document, root, "PLCInterfaceIn", plcInterface);
        in->SetAttribute("EnableNumber", plc.EnableNumber);
        in->SetAttribute("PlayNumber", plc.PlayNumber);
        in->SetAttribute("PauseNumber", plc.PauseNumber);
        in->SetAttribute("AltStartNumber", plc.AltStartNumber);
        in->SetAttribute("AltStopNumber", plc.AltStopNumber);
        in->SetAttribute("RequestReferenceNumber", plc.RequestReferenceNumber);
        in->SetAttribute("ShutdownNumber", plc.ShutdownNumber);
        in->SetAttribute("AddJointNumber", plc.AddJointNumber);
        in->SetAttribute("AddLinearNumber", plc.AddLinearNumber);
        in->SetAttribute("StartMissionNumber", plc.StartMissionNumber);
        XMLElement* out = FindOrInsertAfter(document, root, "PLCInterfaceOut", in);
        out->SetAttribute("NoFaultNumber", plc.NoFaultNumber);
        out->SetAttribute("FaultNumber", plc.FaultNumber);
        out->SetAttribute("ProgramRunningNumber", plc.ProgramRunningNumber);
        out->SetAttribute("ProgramNotRunningNumber", plc.ProgramNotRunningNumber);
        out->SetAttribute("RobotIsReferenced", plc.RobotIsReferenced);
        out->SetAttribute("MissionRunningNumber", plc.MissionRunningNumber);
        insertionPoint = out;

        // ---- PLC triggers ----
        if (robotMaster != nullptr) {
            // The triggers are rewritten as a whole, in the order the target returns them. The
            // channel is stored under an attribute named "GSig" or "DIn", depending on the signal
            // type.
            DeleteAll(root, "PLCTrigger");
            for (const PLCTrigger::PLCInterfaceTrigger& trigger : robotMaster->GetPLCTriggers()) {
                XMLElement* element = document.NewElement("PLCTrigger");
                root->InsertAfterChild(insertionPoint, element);
                insertionPoint = element;
                element->SetAttribute("Active", TrueFalse(trigger.IsActive()));
                element->SetAttribute(
                    trigger.GetSignalType() == PLCTrigger::PLCInterfaceTrigger::GSig ? "GSig" : "DIn",
                    trigger.GetChannel());
                element->SetAttribute(
                    "Type", trigger.GetTargetType() == PLCTrigger::PLCInterfaceTrigger::Mission ? "Mission" : "Program");
                element->SetAttribute("Name", trigger.GetTargetFileRelative().c_str());
            }
        }

        // ---- Cameras, Modbus server and cloud link ----
        // The caller holds the rewrite lock, which guards the cloud settings.
        ProjectCloudSettings cloudValues = cloudSettings;
        // The cloud client holds the values changed at run time.
        if (cloud != nullptr) cloudValues = CurrentCloudValues(*cloud);
        // An incomplete line was not taken in: its credentials stay until a client sets the link up.
        if (cloudKept && cloud != nullptr && !SameCloudValues(cloudValues, cloudAtRead)) cloudKept = false;
        // The cameras as they stand now, changes made at run time included; a
        // camera left out at read keeps the file's cameras as they are.
        if (!camerasKept) {
            // The Cameras element is removed and a fresh one from the camera manager is appended
            // at the end; if Write returns null, the file ends up with no Cameras element.
            DeleteAll(root, "Cameras");
            if (XMLElement* cameras = Camera::CameraManager::Instance()->Write(document)) root->InsertEndChild(cameras);
        }

        // Environment and its ModbusServer child are appended only when missing; existing ones
        // keep their place.
        XMLElement* environment = FindOrAppend(document, root, "Environment");
        XMLElement* modbus = FindOrAppend(document, environment, "ModbusServer");
        // A kept Active value is only given up once the server is switched on; while it stays off,
        // the file's value is left as written.
        if (modbusActiveKept && modbusActive) modbusActiveKept = false;
        if (!modbusActiveKept) modbus->SetAttribute("Active", TrueFalse(modbusActive));
        // From the server itself, so a port changed at run time is not put back.
        const Modbus::ModbusServer* server = modbusServer.load();
        const int32_t port = server != nullptr ? server->GetPort() : modbusPort.load();
        // Example: the file's port was kept, the stored port is 502 and the running server reports
        // 1502, so the flag clears and 1502 is written.
        if (modbusPortKept && port != modbusPort.load()) modbusPortKept = false;
        if (!modbusPortKept) modbus->SetAttribute("Port", port);
        // MaxConnections is always written, taken from the running server when there is one and
        // otherwise from the stored value.
        modbus->SetAttribute("MaxConnections",
                             server != nullptr ? static_cast<int>(server->GetMaxConnections()) : modbusMaxConnections.load());
        // While the cloud values are kept, no Cloud element is looked up or created, so the file's
        // line stays exactly as read.
        XMLElement* cloudElement = cloudKept ? nullptr : FindOrAppend(document, environment, "Cloud");
        if (cloudElement != nullptr) {
            cloudElement->SetAttribute("Active", TrueFalse(cloudValues.enabled));
            cloudElement->SetAttribute("Credentials", cloudValues.encryptedCredentials.c_str());
            cloudElement->SetAttribute("ClientID", cloudValues.clientId.c_str());
            cloudElement->SetAttribute("RobotName", cloudValues.robotName.c_str());
            cloudElement->SetAttribute("RobotOwner", cloudValues.robotOwner.c_str());
            cloudElement->SetAttribute("CameraEnvironmentName", cloudValues.cameraEnvironment.c_str());
            cloudElement->SetAttribute("CameraWorkareaName", cloudValues.cameraWorkarea.c_str());
        }

        // Only the synchronous path returns true. With a background writer, success and failure
        // are reported later from its callback.
        if (CommitProjectFile(document)) {
            log->addFormat("ProjectManager: Project file %s updated", projectFile);
            // The pending not-stored notices are dropped because the file is now on disk.
            writingTold.clear();
        }
    } catch (const std::exception& e) {
        // This also catches the runtime_error that CommitProjectFile throws when the synchronous
        // write fails.
        log->addError(std::string("ProjectManager: Error while updating project file: ") + e.what() +
                      "; the settings are not yet stored, the write is tried again");
        NotStoredNow(e.what(), true);
    }
}

// With a background writer, the document is serialised now and written later, and false is
// returned. Without one, the file is written here, and true is returned or an exception is thrown.
bool ProjectManager::CommitProjectFile(XMLDocument& document) {
    // The old file stays in place until the complete new one is renamed over
    // it, so a crash or a failed write never leaves the project without a file.
    // WriteAtomically puts the file and its folder on the disk (fsync), which is
    // all a later power-off needs: no sync() of the whole machine.
    if (backgroundWriter) {
        // The printer writes into memory (null FILE) in non-compact form. CStrSize counts the
        // terminating null, hence the minus one below.
        tinyxml2::XMLPrinter printer(nullptr, false);
        document.Print(&printer);
        const std::string path = projectFile;
        std::vector<NotStored> told;
        // The swap hands the pending notices to this write's callback and leaves `writingTold`
        // empty for the next round.
        told.swap(writingTold);
        backgroundWriter->Write(path, std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1)),
                                [this, path, told](const Filesystem::AtomicWriteResult& result) {
                                    LogSingleton* log = LogSingleton::instance();
                                    if (result.ok) {
                                        log->addFormat("ProjectManager: Project file %s updated", path);
                                        return;
                                    }
                                    const std::string reason = result.Reason();
                                    log->addError("ProjectManager: Error while updating project file: " + reason +
                                                  "; the settings are not yet stored, the write is tried again");
                                    // Not under the rewrite lock: a newer rewrite may be asked for meanwhile.
                                    QueueUpdateProjectFile();
                                    // Each notice gathered before this write learns the failure
                                    // reason after the rewrite has been queued again.
                                    for (const NotStored& tell : told) tell(reason);
                                });
        // False keeps the caller from logging success or clearing notices before the background
        // write has finished.
        return false;
    }
    const Filesystem::AtomicWriteResult written = Filesystem::WriteAtomically(
        projectFile, [&](std::FILE* file) { return document.SaveFile(file, false) == tinyxml2::XML_SUCCESS; });
    if (!written.ok) {
        // The exception carries the write failure to UpdateProjectFile's catch, which logs it and
        // reports the settings as not stored with a retry.
        throw std::runtime_error(written.Reason());
    }
    return true;
}
