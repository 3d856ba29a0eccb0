/*
 * A client for a camera that sends recognition results as text over TCP, turning pixel positions
 * into cell coordinates. ReadConfigFile loads the address, port and geometry from an XML file and
 * builds the transfer matrix. Start reads that file and runs ClientThread, which feeds received
 * bytes through the framer to ParseMessage; PASS results reach TransformPixelToMM. mutex guards
 * the settings and the target, which GetTargetPos reads and TakeTargetPos hands out once per
 * message. reportMutex guards the wall clock and the rate limit of logObjectInfo, and startMutex
 * keeps Start and Stop from overlapping.
 */
#include "vision/PluginCameraIFMO2D.h"

#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraTarget.h"
#include "vision/ResultFields.h"
#include "vision/TCPClient.h"

namespace PluginFramework {

namespace {

// It falls back on a missing, unparsable or non-finite attribute, so the geometry never takes NaN
// or infinity from the file.
float FloatAttribute(const tinyxml2::XMLElement& element, const char* name, float fallback) {
    float value = fallback;
    if (element.QueryFloatAttribute(name, &value) != tinyxml2::XML_SUCCESS || !std::isfinite(value)) return fallback;
    return value;
}

// Logs the text and sends it to the remote clients.
void Tell(const std::string& text) {
    LogSingleton* log = LogSingleton::instance();
    log->add(text);
    log->ServerSetMessage(text);
}

// Unlike Tell, it logs as an error and puts the system into serious-fail mode with the given
// numbered reason.
void ConfigFailure(const std::string& text, const char* reason) {
    LogSingleton* log = LogSingleton::instance();
    log->addError(text);
    log->ServerSetMessage(text);
    log->set_seriousFailReason(reason);
    log->set_opMode(opModeSeriousFail);
}

}  // namespace

void wait(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// The wall clock defaults to std::time and can be replaced through SetWallClock.
CameraIFMO2D::CameraIFMO2D() : wallClock([] { return std::time(nullptr); }) {}

CameraIFMO2D::~CameraIFMO2D() { Stop(); }

void CameraIFMO2D::SetWallClock(WallClock clock) {
    // This takes reportMutex because logObjectInfo calls wallClock under the same lock.
    std::lock_guard<std::mutex> lock(reportMutex);
    wallClock = std::move(clock);
}

std::string CameraIFMO2D::GetConfigFilePath() const {
    std::string root = LogSingleton::instance()->get_rootPath();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/Data/Plugins/" + configFileName;
}

std::string CameraIFMO2D::GetIP() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ip;
}

int CameraIFMO2D::GetPort() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
}

bool CameraIFMO2D::ReadConfigFile() {
    LogSingleton* log = LogSingleton::instance();
    const std::string path = GetConfigFilePath();
    log->add("");
    log->add("Camera Client: reading config file...");
    log->add(path);
    // A missing file gets its own reason code, distinct from an unparsable one.
    if (!std::ifstream(path).good()) {
        log->addError("File " + path + " not available! Aborting read()");
        log->ServerSetMessage("Camera Ini file not found");
        log->set_seriousFailReason("81 Camera Ini file not found");
        log->set_opMode(opModeSeriousFail);
        return false;
    }
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        ConfigFailure("Could not read camera config file correctly! Aborting!", "82 Camera Ini file not valid");
        return false;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("Configuration");
    if (root == nullptr) {
        ConfigFailure("Camera config file: line Configuration not found in project file!",
                      "83 Camera Ini file not complete");
        return false;
    }
    const tinyxml2::XMLElement* connection = root->FirstChildElement("Cam0Connection");
    if (connection == nullptr) {
        ConfigFailure("Camera config file: line \"Cam0Connection\" not found in file!",
                      "84 Camera Ini file not complete");
        return false;
    }
    // A missing address reads as empty: the connect then fails with its own message.
    const char* ipText = connection->Attribute("IP");
    const std::string newIp = ipText != nullptr ? ipText : "";
    // A missing or unreadable port reads as 0.
    const int newPort = connection->IntAttribute("Port", 0);
    const tinyxml2::XMLElement* geometry = root->FirstChildElement("Cam0Geometry");
    if (geometry == nullptr) {
        ConfigFailure("Camera config file: line \"Cam0Geometry\" not found in file!",
                      "85 Camera Ini file not complete");
        return false;
    }
    // Absent geometry values default to a wait of 0, scales of 1 and zeros elsewhere.
    const float newWait = FloatAttribute(*geometry, "MaxWaitTime", 0.0f);
    const float newScaleX = FloatAttribute(*geometry, "ScaleX", 1.0f);
    const float newScaleY = FloatAttribute(*geometry, "ScaleY", 1.0f);
    DataTypes::Vector3 newOrigin(FloatAttribute(*geometry, "OriginX", 0.0f), FloatAttribute(*geometry, "OriginY", 0.0f),
                                 FloatAttribute(*geometry, "OriginZ", 0.0f));
    DataTypes::Vector3 newLook(FloatAttribute(*geometry, "LookX", 0.0f), FloatAttribute(*geometry, "LookY", 0.0f),
                               FloatAttribute(*geometry, "LookZ", 0.0f));
    DataTypes::Vector3 newUp(FloatAttribute(*geometry, "UpX", 0.0f), FloatAttribute(*geometry, "UpY", 0.0f),
                             FloatAttribute(*geometry, "UpZ", 0.0f));
    const float newZ = FloatAttribute(*geometry, "ZDistance", 0.0f);

    char text[1024];
    std::string lines[3];
    {
        // New values are gathered before the lock and assigned together, so a reader never sees a
        // mix of old and new settings. Any failure above returns before this point and leaves all
        // previous settings in place.
        std::lock_guard<std::mutex> lock(mutex);
        ip = newIp;
        port = newPort;
        maxWaitTime = newWait;
        scaleX = newScaleX;
        scaleY = newScaleY;
        origin = newOrigin;
        up = newUp;
        look = newLook;
        zDistance = newZ;
        // The matrix is built from the members just assigned, so it always matches the stored
        // frame.
        transferMatrix = Camera::CameraIFMO2D::BuildTransferMatrix(up, look, origin);
        std::snprintf(text, sizeof(text), "Camera configuration: %s:%d", ip.c_str(), port);
        lines[0] = text;
        std::snprintf(text, sizeof(text), "Camera configuration:  Wait %.1lf  Scale %.2lf %.2lf",
                      static_cast<double>(maxWaitTime), static_cast<double>(scaleX), static_cast<double>(scaleY));
        lines[1] = text;
        std::snprintf(text, sizeof(text),
                      "Camera configuration:  Origin %.1lf %.1lf %.1lf  Look %.1lf %.1lf %.1lf  Up %.1lf %.1lf %.1lf  "
                      "ZDistance %.1lf",
                      static_cast<double>(origin.x), static_cast<double>(origin.y), static_cast<double>(origin.z),
                      static_cast<double>(look.x), static_cast<double>(look.y), static_cast<double>(look.z),
                      static_cast<double>(up.x), static_cast<double>(up.y), static_cast<double>(up.z),
                      static_cast<double>(zDistance));
        lines[2] = text;
    }
    // The lines are sent after the lock is released, so logging never holds up readers of the
    // settings.
    for (const std::string& line : lines) {
        log->ServerSetMessage(line);
        log->add(line);
    }
    log->add("");
    return true;
}

void CameraIFMO2D::Start() {
    // The read's result is not checked: after a failed read the thread connects with the settings
    // already held.
    ReadConfigFile();
    std::lock_guard<std::mutex> lock(startMutex);
    // Never a second client beside a running one.
    if (threadRunning) return;
    // A thread that ended on its own is joined first, because assigning to a joinable std::thread
    // terminates the process.
    if (thread.joinable()) thread.join();
    stopRequested = false;
    threadRunning = true;
    thread = std::thread(&CameraIFMO2D::ClientThread, this);
}

int CameraIFMO2D::Stop() {
    // The flag is set before taking startMutex, so a running thread sees it within one 0.1 s wait
    // while Stop waits for the join. Stop always returns 0.
    stopRequested = true;
    std::lock_guard<std::mutex> lock(startMutex);
    if (thread.joinable()) thread.join();
    return 0;
}

void CameraIFMO2D::ClientThread() {
    // The address and port are copied once; a later ReadConfigFile takes effect only with the next
    // Start.
    const std::string host = GetIP();
    const int hostPort = GetPort();
    char text[128];
    std::snprintf(text, sizeof(text), "Camera Client IFM O2D connecting to %s port %d", host.c_str(), hostPort);
    Tell(text);
    TCPClient client;
    framer.Reset();
    if (!client.Setup(host, hostPort)) {
        Tell("IFM O2D Client: Could not connect to camera");
    } else {
        connected = true;
        char buffer[1024];
        // Waits with a time-out, so a stop is seen; a closed or failed connection ends the thread.
        while (!stopRequested) {
            // 100000 microseconds: each wait lasts at most 0.1 s.
            const timeval timeout{0, 100000};
            if (!client.DataAvailable(&timeout)) continue;
            const int count = client.ReadBytes(buffer, sizeof(buffer));
            if (count <= 0) break;
            Receive(buffer, static_cast<std::size_t>(count));
        }
    }
    client.Close();
    Tell("IFM O2D Client: stopping com thread...");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The last result is dropped on leaving, so GetTargetPos never reports one from a closed
        // connection.
        targetValid = false;
    }
    connected = false;
    // This is cleared last, so Start launches a new client only after this one has finished its
    // cleanup.
    threadRunning = false;
}

int CameraIFMO2D::ParseMessage(const std::string& text) {
    // Returns -1 for FAIL, -2 for an unreadable message, and 0 for a PASS with readable fields.
    const std::size_t fail = text.find("000startFAIL");
    int result = -2;
    std::string problem;
    // FAIL counts only after at least one leading character, as PASS is expected from index 1; a
    // FAIL logs no problem.
    if (fail != std::string::npos && fail > 0) {
        result = -1;
    } else if (text.size() < 13 || text.compare(1, 12, "000startPASS") != 0) {
        problem = "neither PASS nor FAIL";
    } else if (text.compare(13, 1, "#") != 0) {
        problem = "PASS without its fields";
    } else {
        using Camera::FieldKind;
        // Seven fields start at index 14: the third is the class, the fourth and fifth are pixel x
        // and y, and the sixth is the rotation.
        static const std::vector<FieldKind> kinds = {FieldKind::Real,    FieldKind::Integer, FieldKind::Integer,
                                                     FieldKind::Integer, FieldKind::Integer, FieldKind::Real,
                                                     FieldKind::Real};
        // The fields end at "stop" when the message has one.
        const std::size_t stop = text.find("stop", 14);
        std::vector<double> values;
        // Without "stop", substr with npos keeps the whole text.
        if (!Camera::ReadFields(text.substr(0, stop), 14, kinds, values, problem)) {
            // problem says which field
        } else if (std::fabs(values[5]) >= 2147483647.0) {
            problem = "field 6 rotation out of range";
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex);
                modelClass = static_cast<int>(values[2]);
            }
            // The rotation is a whole number of degrees, cut toward zero.
            TransformPixelToMM(static_cast<int>(values[3]), static_cast<int>(values[4]), static_cast<int>(values[5]));
            result = 0;
        }
    }
    if (result != 0) {
        // A message without an object is a result too: what a program took before stays taken.
        std::lock_guard<std::mutex> lock(mutex);
        // Counting this message means the next PASS is numbered above the last one taken, while
        // targetValid false makes TakeTargetPos return false until then.
        ++messages;
        targetValid = false;
    }
    if (!problem.empty()) LogSingleton::instance()->addError("IFM O2D Client: unreadable result, " + problem);
    // Every message reaches logObjectInfo, which decides whether to tell the clients.
    logObjectInfo();
    return result;
}

void CameraIFMO2D::Receive(const char* data, std::size_t length) {
    framer.Add(data, length);
    // The framer counts what it had to drop; any drop since the last call is logged once.
    if (framer.TakeDropped() > 0) LogSingleton::instance()->addError("IFM O2D Client: result too long, dropped");
    std::string message;
    while (framer.Next(message)) ParseMessage(message + "stop");
}

int CameraIFMO2D::TransformPixelToMM(int x, int y, int degrees) {
    std::lock_guard<std::mutex> lock(mutex);
    // Offsets from the pixel centre are scaled and placed at zDistance before the transfer matrix
    // maps them. For example, with scaleX 0.5, a pixel 100 right of the centre gives 50 along the
    // camera x.
    const double dx = static_cast<double>(x) - pixelCentreX;
    const double dy = static_cast<double>(y) - pixelCentreY;
    const DataTypes::Vector3 p(static_cast<float>(scaleX * dx), static_cast<float>(scaleY * dy), zDistance);
    targetPosition = transferMatrix * p;
    pixelX = x;
    pixelY = y;
    rotation = static_cast<float>(degrees);
    targetValid = true;
    // Each stored position counts as a new message, which TakeTargetPos compares with taken.
    ++messages;
    return 0;
}

bool CameraIFMO2D::GetTargetPos(float* position, float* rot, int* model) const {
    std::lock_guard<std::mutex> lock(mutex);
    // This reads without taking, so repeated calls return the same position; position must hold
    // three floats.
    if (!targetValid) return false;
    position[0] = targetPosition.x;
    position[1] = targetPosition.y;
    position[2] = targetPosition.z;
    *rot = static_cast<float>(Camera::FoldAngle(rotation));
    *model = modelClass;
    return true;
}

bool CameraIFMO2D::TakeTargetPos(float* position, float* rot, int* model) {
    std::lock_guard<std::mutex> lock(mutex);
    // Each message's position is taken once; a second call before the next message returns false.
    if (!targetValid || messages <= taken) return false;
    taken = messages;
    position[0] = targetPosition.x;
    position[1] = targetPosition.y;
    position[2] = targetPosition.z;
    *rot = static_cast<float>(Camera::FoldAngle(rotation));
    *model = modelClass;
    return true;
}

void CameraIFMO2D::logObjectInfo() {
    bool valid = false;
    char text[256];
    {
        std::lock_guard<std::mutex> lock(mutex);
        valid = targetValid;
        std::snprintf(text, sizeof(text),
                      "IFM O2D Client: Got target position  x=%3.2f y=%3.2f rot=%3.2f,  camera origin x=%dpx y=%dpx,  "
                      "type=%i",
                      static_cast<double>(targetPosition.x), static_cast<double>(targetPosition.y),
                      static_cast<double>(rotation), pixelX, pixelY, modelClass);
    }
    std::lock_guard<std::mutex> lock(reportMutex);
    const time_t now = wallClock();
    // A change between valid and invalid is reported at once; an unchanged state is reported again
    // only once the clock passes lastReportTime + reportInterval.
    if (now <= lastReportTime + reportInterval && valid == lastReportedState) return;
    LogSingleton::instance()->ServerSetMessage(valid ? std::string(text) : "IFM O2D Client: No object recognized");
    lastReportedState = valid;
    lastReportTime = now;
}

}  // namespace PluginFramework
