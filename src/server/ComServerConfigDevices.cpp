// "CONFIG" messages, second half: cameras, external axes, the Modbus server
// and the cloud link.

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tinyxml2.h>
#include <vector>

#include "cloud/MqttClient.h"
#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "hardware/ExternalAxis.h"
#include "server/ComServer.h"
#include "server/ComServerTokens.h"
#include "server/HXPScanner.h"
#include "server/ModbusServer.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"
#include "vision/CameraUSB.h"

namespace {

using namespace ComServerTokens;

// Buffers of the one-axis scan: the file name and the two words.
constexpr std::size_t FileWordLength = 255;
constexpr std::size_t ShortWordLength = 31;
// A number is taken whole (a frame is at most 1019 bytes), so a long one is refused, not split.
constexpr std::size_t NumberWordLength = 1019;

// A text the handler needs; without it the message is refused, as on any exception in a handler.
std::string RequiredToken(char** save, const char* what) {
    std::string token = NextValueToken(save);
    if (token.empty()) throw std::runtime_error(std::string("missing ") + what);
    return token;
}

// The numbers of one axis in message order, named as the project file's "ExternalAxis" line names them.
const char* const AxisNumberNames[] = {"ID", "GearScale", "Min", "Max", "VelMax", "Acc", "AccInc"};
const char* const AxisTailNames[] = {"lz0", "Dir", "Offset"};

// The direction angle of a message: a finite number, turned into DirectionAngleToY.
bool ReadDirectionAngle(const std::string& text, int& directionAngleToY, std::string& refusal);

// One axis's numbers as texts (the tail may be empty: the axis keeps its
// defaults there), checked as start-up checks the project file's line, and
// taken into `axis`. Empty when taken, else the refusal naming the value.
std::string ReadAxisNumbers(const std::vector<std::string>& numbers, const std::vector<std::string>& tail,
                            const std::string& angle, ExternalAxis& axis) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* e = document.NewElement("ExternalAxis");
    document.InsertFirstChild(e);
    for (std::size_t i = 0; i < numbers.size() && i < 7; ++i)
        if (!numbers[i].empty()) e->SetAttribute(AxisNumberNames[i], numbers[i].c_str());
    for (std::size_t i = 0; i < tail.size() && i < 3; ++i)
        if (!tail[i].empty()) e->SetAttribute(AxisTailNames[i], tail[i].c_str());
    for (const char* name : AxisNumberNames)
        if (e->Attribute(name) == nullptr) return std::string(name) + " is missing";
    std::string refusal;
    ConfigValue::Checked values(&refusal);
    ProjectManager::ReadExternalAxisValues(values, e, axis);
    if (refusal.empty() && !angle.empty()) ReadDirectionAngle(angle, axis.directionAngleToY, refusal);
    return refusal;
}

bool IsTrueWord(const std::string& word) { return StringHelper::ToLower(word) == "true"; }

// "na" stands for no configuration file; a given one is kept but no longer used.
std::string ConfigurationFile(const std::string& word) {
    if (word == "na") return std::string();
    const std::string file = Slashes(word);
    if (!file.empty())
        LogSingleton::instance()->add("HXP-Server: ERROR: Configuration file for external axis is not supported anymore");
    return file;
}

int DirectionAngle(float angle) {
    if (angle < 0.0f) angle += 360.0f;
    if (angle >= 0.0f && angle < 89.0f) return 0;
    if (angle < 179.0f) return 90;
    if (angle < 269.0f) return 180;
    return 270;
}

bool ReadDirectionAngle(const std::string& text, int& directionAngleToY, std::string& refusal) {
    // Any finite angle turns into one of the four directions.
    double angle = 0.0;
    if (!ConfigValue::ParseNumber(text.c_str(), angle) || std::fabs(angle) > 1e9) {
        refusal = "the direction angle is \"" + text.substr(0, 40) + "\", not a number";
        return false;
    }
    directionAngleToY = DirectionAngle(static_cast<float>(angle));
    return true;
}

std::string AxisFields(const ExternalAxis& axis, bool withMode) {
    std::ostringstream out;
    out << (axis.name.empty() ? std::string("na") : axis.name) << " " << ExternalAxis::KinematicToString(axis.kinematic);
    if (withMode) out << " " << ExternalAxis::MotionModeToString(axis.motionMode);
    out << " " << axis.canId << " " << axis.gearScale << " " << axis.min << " " << axis.max << " " << axis.velMax << " "
        << axis.acc << " " << axis.accInc << " " << axis.directionAngleToY << " " << axis.lz0 << " " << axis.dir << " "
        << axis.offset;
    return out.str();
}

// The configuration element of a network camera from the message's words
// after the type: the active word (ignored: a camera set this way is always
// active), IP, port, the scale (IFM O2D only), origin, look and up vectors,
// Z distance and the picture word. A number that is missing or no whole
// finite number is named in `refusal`.
tinyxml2::XMLElement* NetworkCameraElement(tinyxml2::XMLDocument& document, const std::string& name, char** save,
                                           bool withScale, std::string& refusal) {
    NextValueToken(save);
    tinyxml2::XMLElement* element = document.NewElement("HwCamera");
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("Active", "True");
    element->SetAttribute("IP", NextValueToken(save).c_str());
    const auto number = [&](const char* attribute, bool whole) {
        const std::string word = NextValueToken(save);
        double value = 0.0;
        long long integer = 0;
        const bool taken = whole ? ConfigValue::ParseInteger(word.c_str(), integer)
                                 : ConfigValue::ParseNumber(word.c_str(), value);
        if (!taken && refusal.empty())
            refusal = std::string(attribute) + " is \"" + word.substr(0, 40) + "\", not a " +
                      (whole ? "whole number" : "number");
        element->SetAttribute(attribute, word.c_str());
    };
    number("Port", true);
    if (withScale)
        for (const char* attribute : {"ScaleX", "ScaleY"}) number(attribute, false);
    for (const char* attribute :
         {"OriginX", "OriginY", "OriginZ", "LookX", "LookY", "LookZ", "UpX", "UpY", "UpZ", "ZDistance"})
        number(attribute, false);
    element->SetAttribute("ImageEnabled", IsTrueWord(NextValueToken(save)) ? "True" : "False");
    return element;
}

// A camera whose port or address cannot be stored is refused, with a log line.
bool UsableNetworkCamera(const tinyxml2::XMLElement& element) {
    const int port = element.IntAttribute("Port", 0);
    const std::string address = element.Attribute("IP") != nullptr ? element.Attribute("IP") : "";
    const std::string name = element.Attribute("Name") != nullptr ? element.Attribute("Name") : "";
    if (port < 1 || port > 65535) {
        LogSingleton::instance()->addErrorFormat(
            "HXP-Server: ERROR, camera '%s' not changed: port %d outside 1..65535", name, port);
        return false;
    }
    if (HasControlCharacter(address)) {
        LogSingleton::instance()->addErrorFormat(
            "HXP-Server: ERROR, camera '%s' not changed: the address holds control characters", name);
        return false;
    }
    return true;
}

// Waits for the listener that a start or restart set going: true once it listens
// on the port, false when it ended (the port is taken) or did not listen in time.
bool ModbusListensOn(const Modbus::ModbusServer& modbus, int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        if (modbus.IsListening() && modbus.GetBoundPort() == port) return true;
        if (!modbus.IsRunning()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return modbus.IsListening() && modbus.GetBoundPort() == port;
}

}  // namespace

// ---------------------------------------------------------------- cameras

void ComServer::ConfigSetCamera(const char* message, char** save) {
    LogSingleton* log = LogSingleton::instance();
    const std::string name = RequiredToken(save, "camera name");
    const std::string type = RequiredToken(save, "camera type");
    if (HasControlCharacter(name)) {
        log->addError("HXP-Server: ERROR, camera configuration not changed: the name holds control characters");
        return;
    }
    Camera::CameraManager* cameras = Camera::CameraManager::Instance();
    // The camera is read whole first: a refused message neither stops the robot nor changes a camera.
    std::unique_ptr<Camera::CameraInterface> camera;
    if (type == Camera::CameraIFMO2D::TYPE_ID || type == Camera::CameraBinPicking::TYPE_ID) {
        const bool ifm = type == Camera::CameraIFMO2D::TYPE_ID;
        tinyxml2::XMLDocument document;
        std::string refusal;
        tinyxml2::XMLElement* element = NetworkCameraElement(document, name, save, ifm, refusal);
        if (ifm)
            element->SetAttribute("CoordinateType",
                                  NextValueToken(save) == "1" ? "RobotCoordinates" : "ImageCoordinates");
        if (!refusal.empty()) return RefuseSetting(HXPScanner::Counter(message), "SetCamera", refusal);
        if (!UsableNetworkCamera(*element)) return;
        if (ifm) {
            camera = std::make_unique<Camera::CameraIFMO2D>(name);
        } else {
            camera = std::make_unique<Camera::CameraBinPicking>(name);
        }
        camera->Read(*element);
    } else if (type == Camera::CameraUSB::TYPE_ID) {
        NextValueToken(save);
        int32_t device = 0;
        const std::string deviceWord = NextValueToken(save);
        if (!ParseInt(deviceWord, device) || device < 0) {
            RefuseSetting(HXPScanner::Counter(message), "SetCamera",
                          "device is \"" + deviceWord.substr(0, 40) + "\", not a whole number from 0");
            return;
        }
        const bool imageEnabled = IsTrueWord(NextValueToken(save));
        auto usb = std::make_unique<Camera::CameraUSB>(name, device);
        usb->SetActive(true);
        usb->SetImageEnabled(imageEnabled);
        camera = std::move(usb);
    }

    m_RobotMaster->OperatorStop(IPO::USER);
    if (type == "None") {
        cameras->Remove(name);
    } else if (camera) {
        cameras->Add(camera.release());
    } else {
        log->addFormat("HXP-Server: Could not change camera configuration of camera '%s', type '%s' is not implemented",
                       name, type);
    }
    StoreSetting("Camera", SettingFile::Project);
}

void ComServer::ConfigGetCameras(const char*, char**) {
    Camera::CameraManager* cameras = Camera::CameraManager::Instance();
    const std::vector<std::string> lines = cameras->GetHXPConfigStrings();
    if (lines.empty()) {
        SendToClient("CONFIG Camera 0");
        return;
    }
    for (const std::string& line : lines) SendToClient(line);
}

void ComServer::ConfigClearCameras(const char*, char**) { Camera::CameraManager::Instance()->Clear(); }

// ---------------------------------------------------------------- external axes

void ComServer::ConfigSetExternalAxes(const char* message, char** save) {
    LogSingleton* log = LogSingleton::instance();
    int32_t count = 0;
    const std::string countWord = NextValueToken(save);
    if (!ParseInt(countWord, count)) {
        RefuseSetting(HXPScanner::Counter(message), "SetExternalAxes",
                      "the count is \"" + countWord.substr(0, 40) + "\", not a whole number");
        return;
    }
    if (count > 3) count = 3;
    // The message carries no motion mode: each slot keeps the one it had.
    ExternalAxis::JointMode modes[3] = {Hardware::JointModePosition, Hardware::JointModePosition,
                                        Hardware::JointModePosition};
    for (int i = 0; i < 3 && m_RobotMaster->HasExternalAxis(i); ++i)
        modes[i] = m_RobotMaster->GetExternalAxis(i).motionMode;

    // All axes are read before any changes, so a message that ends early changes nothing.
    std::vector<ExternalAxis> axes;
    for (int i = 0; i < count; ++i) {
        ExternalAxis axis;
        axis.index = i;
        axis.motionMode = modes[i];
        const std::string file = RequiredToken(save, "external axis configuration file");
        if (HasControlCharacter(file)) {
            // It could not be stored: nothing changes.
            log->addError("HXP-Server: ERROR, external axes not changed: a file name holds control characters");
            return;
        }
        axis.name = ConfigurationFile(file);
        axis.kinematic = ExternalAxis::KinematicFromString(RequiredToken(save, "external axis coupling"));
        std::vector<std::string> numbers;
        for (int k = 0; k < 7; ++k) numbers.push_back(NextValueToken(save));
        const std::string angle = NextValueToken(save);
        std::vector<std::string> tail;
        if (!angle.empty())
            for (int k = 0; k < 3; ++k) tail.push_back(NextValueToken(save));
        // Each value as start-up reads it from the project file: a missing or
        // refused one changes no axis.
        const std::string refusal = ReadAxisNumbers(numbers, tail, angle, axis);
        if (!refusal.empty()) {
            RefuseSetting(HXPScanner::Counter(message), "SetExternalAxes",
                          "axis " + std::to_string(i) + ": " + refusal);
            return;
        }
        axes.push_back(axis);
    }
    m_RobotMaster->ClearExternalAxes();
    for (const ExternalAxis& axis : axes) {
        // The driver divides by the gear scale.
        if (axis.gearScale == 0.0) {
            log->addErrorFormat("HXP-Server: ERROR, external axis %d not set: gear scale 0", axis.index);
            continue;
        }
        m_RobotMaster->SetExternalAxis(axis);
    }
    StoreSetting("ExternalAxes", SettingFile::Project);
}

void ComServer::ConfigSetExternalAxis(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t counter = 0;
    int32_t count = 0;
    ExternalAxis axis;
    std::string file;
    std::string coupling;
    std::string mode;
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("CONFIG").Literal("SetExternalAxis").Int(count).Int(axis.index);
    scan.Word(file, FileWordLength).Word(coupling, ShortWordLength).Word(mode, ShortWordLength);
    // The numbers are taken as texts and read as start-up reads the project file's line.
    std::vector<std::string> numbers(7);
    std::vector<std::string> tail(3);
    std::string angle;
    for (std::string& number : numbers)
        if (!scan.NextIs("HXPEND")) scan.Word(number, NumberWordLength);
    if (!scan.NextIs("HXPEND")) scan.Word(angle, NumberWordLength);
    for (std::string& number : tail)
        if (!scan.NextIs("HXPEND")) scan.Word(number, NumberWordLength);
    const int n = scan.Count();
    std::string refusal;
    if (n == 17 && (axis.index < 0 || axis.index > 2)) {
        refusal = "Number is " + std::to_string(axis.index) + ", not a whole number from 0 to 2";
    } else if (n == 17) {
        refusal = ReadAxisNumbers(numbers, tail, angle, axis);
    }

    if (RefuseMalformed(scan, counter, "SetExternalAxis")) {
    } else if (!refusal.empty()) {
        RefuseSetting(counter, "SetExternalAxis", refusal);
    } else if (n == 17 && HasControlCharacter(file)) {
        log->addError("HXP-Server: ERROR, external axis not changed: the file name holds control characters");
    } else if (n == 17) {
        axis.kinematic = ExternalAxis::KinematicFromString(coupling);
        axis.motionMode = ExternalAxis::MotionModeFromString(mode);
        axis.name = ConfigurationFile(file);
        for (int i = 2; i >= 0 && i >= count; --i) m_RobotMaster->RemoveExternalAxis(i);
        if (axis.gearScale == 0.0) {
            // The driver divides by the gear scale.
            log->addErrorFormat("HXP-Server: ERROR, external axis %d not set: gear scale 0", axis.index);
        } else {
            m_RobotMaster->SetExternalAxis(axis);
        }
        StoreSetting("ExternalAxis", SettingFile::Project);
    } else if (n >= 3) {
        if (count == 0) {
            log->add("HXP-Server: Clearing external axes");
            m_RobotMaster->ClearExternalAxes();
            StoreSetting("ExternalAxis", SettingFile::Project);
        }
    } else {
        log->add("HXP-Server: Invalid SetExternalAxis message");
    }
}

void ComServer::ConfigGetExternalAxes(const char*, char**) {
    std::vector<ExternalAxis> axes;
    for (int i = 0; i < 3; ++i)
        if (m_RobotMaster->HasExternalAxis(i)) axes.push_back(m_RobotMaster->GetExternalAxis(i));
    std::string line = "CONFIG ExternalAxes " + std::to_string(axes.size());
    for (const ExternalAxis& axis : axes) line += " " + AxisFields(axis, false);
    SendToClient(line);
}

void ComServer::ConfigGetExternalAxes2(const char*, char**) {
    std::vector<ExternalAxis> axes;
    for (int i = 0; i < 3 && m_RobotMaster->HasExternalAxis(i); ++i) axes.push_back(m_RobotMaster->GetExternalAxis(i));
    if (axes.empty()) {
        SendToClient("CONFIG ExternalAxis 0 0");
        return;
    }
    for (std::size_t i = 0; i < axes.size(); ++i)
        SendToClient("CONFIG ExternalAxis " + std::to_string(axes.size()) + " " + std::to_string(i) + " " +
                     AxisFields(axes[i], true));
}

// ---------------------------------------------------------------- Modbus server

void ComServer::ConfigSetModbus(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    int32_t counter = 0;
    std::string word;
    int32_t port = 502;
    int32_t limit = 5;
    HXPScanner scan(message);
    scan.Literal("HXPSTART").Int(counter).Literal("CONFIG").Literal("SetModbus").Word(word, FileWordLength);
    scan.Int(port).Int(limit);
    if (RefuseMalformed(scan, counter, "SetModbus")) return;
    // As start-up reads the project file's "ModbusServer".
    if (scan.Count() != 4 || port < 1 || port > 65535 || limit < 1 || limit > 100) {
        log->add("HXP-Server: Error: Incomplete or invalid SetModbus message");
        SendCmdError(counter, "SetModbus refused: a port from 1 to 65535 and a count from 1 to 100 expected");
        return;
    }
    const bool enabled = IsTrueWord(word);
    Modbus::ModbusServer* modbus = Modbus::ModbusServer::Instance();
    const bool wasEnabled = m_ProjectManager != nullptr && m_ProjectManager->modbusActive.load();
    if (enabled == wasEnabled && port == modbus->GetPort() && static_cast<unsigned>(limit) == modbus->GetMaxConnections())
        return;
    log->addFormat("HXP-Server: Changing Modbus server configuration: enabled=%s, port=%d, max connections=%d",
                   enabled ? "true" : "false", port, limit);
    modbus->SetPort(port);
    modbus->SetMaxConnections(static_cast<unsigned>(limit));
    bool active = false;
    if (enabled) {
        modbus->Restart();
        active = ModbusListensOn(*modbus, port);
        // A port that is taken: the answer and the project tell that the server is not running.
        if (!active) log->addErrorFormat("HXP-Server: ERROR: Modbus server could not start on port %d", port);
    } else {
        modbus->Stop();
    }
    if (m_ProjectManager != nullptr) m_ProjectManager->modbusActive = active;
    StoreSetting("Modbus", SettingFile::Project);
}

void ComServer::ConfigGetModbus(const char*, char**) {
    Modbus::ModbusServer* modbus = Modbus::ModbusServer::Instance();
    const bool enabled = m_ProjectManager != nullptr && m_ProjectManager->modbusActive.load();
    SendToClient(std::string("CONFIG Modbus ") + (enabled ? "True" : "False") + " " +
                 std::to_string(modbus->GetPort()) + " " + std::to_string(modbus->GetMaxConnections()));
}

// ---------------------------------------------------------------- cloud link

void ComServer::ConfigSetCloudConnection(const char* message, char** save) {
    LogSingleton* log = LogSingleton::instance();
    if (m_Cloud == nullptr) return;
    try {
        const bool enabled = IsTrueWord(NextValueToken(save));
        const std::vector<std::string> pieces = SplitIgnoreEscaped(message, '"');
        const char* enabledText = enabled ? "true" : "false";
        if (pieces.size() == 1) {
            log->addFormat("HXP-Server: Received SetCloudConnection: enabled=%s", enabledText);
            m_Cloud->SetEnabled(enabled);
            return;
        }
        if (pieces.size() < 6) {
            log->add("HXP-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters");
            return;
        }
        const std::string& clientId = pieces[1];
        const std::string& user = pieces[3];
        const std::string& password = pieces[5];
        // The password itself is never logged.
        log->addFormat(
            "HXP-Server: Received SetCloudConnection: enabled=%s, client ID='%s', user name='%s', has password=%s",
            enabledText, clientId, user, password.empty() ? "no" : "yes");
        if (HasControlCharacter(clientId) || HasControlCharacter(user)) {
            log->addError("HXP-Server: Could not parse CONFIG SetCloudConnection: control characters in a name");
            return;
        }
        // A user name the link refuses changes nothing: the link stays as it was.
        if (!user.empty() && !password.empty() && !Cloud::MqttClient::CheckUserName(user)) {
            SendToClient("MESSAGE SetCloudConnection refused: invalid user name");
            return;
        }
        m_Cloud->SetEnabled(false);
        m_Cloud->SetClientId(clientId);
        if (!user.empty() && !password.empty()) {
            m_Cloud->SetCredentials(user, password);
            // Never on without credentials (they could not be stored).
            m_Cloud->SetEnabled(enabled && m_Cloud->AreCredentialsSet());
        } else {
            m_Cloud->ClearCredentials();
        }
        StoreSetting("Cloud", SettingFile::Project);
    } catch (const std::exception& e) {
        log->addFormat("HXP-Server: Could not parse CONFIG SetCloudConnection: %s", e.what());
    }
}

void ComServer::ConfigSetCloudInfo(const char* message, char**) {
    LogSingleton* log = LogSingleton::instance();
    if (m_Cloud == nullptr) return;
    try {
        const std::vector<std::string> pieces = SplitIgnoreEscaped(message, '"');
        std::string name;
        std::string owner;
        std::string environment;
        std::string workarea;
        if (pieces.size() > 3) {
            name = pieces[1];
            owner = pieces[3];
        } else {
            log->add("HXP-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters");
        }
        if (pieces.size() > 7) {
            environment = pieces[5];
            workarea = pieces[7];
        }
        for (const std::string* text : {&name, &owner, &environment, &workarea}) {
            // The names go into the project file: nothing unreadable is stored.
            if (HasControlCharacter(*text)) {
                log->addError("HXP-Server: Could not parse CONFIG SetCloudInfo: control characters in a name");
                return;
            }
        }
        m_Cloud->SetRobotName(name);
        m_Cloud->SetRobotOwner(owner);
        m_Cloud->SetCameraEnvironment(environment);
        m_Cloud->SetCameraWorkarea(workarea);
        log->addFormat(
            "HXP-Server: Received SetCloudInfo: robot name='%s', robot owner='%s', camera environment='%s', camera "
            "workarea='%s'",
            name, owner, environment, workarea);
        StoreSetting("Cloud", SettingFile::Project);
    } catch (const std::exception& e) {
        log->addFormat("HXP-Server: Could not parse CONFIG SetCloudInfo: %s", e.what());
    }
}

void ComServer::ConfigGetCloud(const char*, char**) { PublishCloudInfo(); }
