/*
 * Drives a vision computer over one TCP connection on its own thread. ThreadMainLoop connects and
 * reconnects, and Connected sends "REQUEST" no more often than kRequestInterval and feeds each
 * read to Collect. The framer cuts the stream into messages from "0000start" to "stop" for
 * ParseMessage. ParseMessage turns a PASS into an angle and model class in latest, and a FAIL or
 * unreadable message into a no-part result. When pictures are enabled, it also hands an embedded
 * picture to SetImage. Connection settings live under configMutex and are copied once per run, so
 * a new IP or port takes effect only at the next Start.
 */
#include "vision/CameraBinPicking.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraTarget.h"
#include "vision/CameraXml.h"
#include "vision/ImageBitmap8BppIndexed.h"
#include "vision/ResultFields.h"

namespace Camera {

// Passed to the base class as the type and written by Write as the Type attribute.
const char* const CameraBinPicking::TYPE_ID = "SolutionBinPicking";

namespace {

// Start marker for the framer; ParseMessage expects the status word right after it.
const char* const kStart = "0000start";

}  // namespace

// The framer gets kMessageCapacity as its limit and a callback on the bytes collected so far. The
// callback returns 0 when "#BMP#" is not in the first 128 bytes. It returns npos while a picture
// message holds no more than kPictureSize bytes, and kPictureSize once it holds more. The clock is
// kept for the time-out checks in ThreadMainLoop and Connected.
CameraBinPicking::CameraBinPicking(const std::string& cameraName, MonotonicClock monotonicClock)
    : CameraInterface(TYPE_ID, cameraName),
      framer(kStart, "stop", kMessageCapacity,
             [](const std::string& collected) -> std::size_t {
                 // A message with a picture ends only after the picture's bytes, which may hold "stop".
                 if (collected.substr(0, 128).find("#BMP#") != std::string::npos)
                     return collected.size() > kPictureSize ? kPictureSize : std::string::npos;
                 return 0;
             }),
      clock(std::move(monotonicClock)) {}

// Stopping here ends the connection thread before the members it uses are destroyed.
CameraBinPicking::~CameraBinPicking() { Stop(); }

// ---------------------------------------------------------------- configuration

int CameraBinPicking::Read(tinyxml2::XMLElement& element) {
    // Name, description and the two flags are set without configMutex; only the connection
    // settings, camera frame and zDistance are written under it. Always returns 0.
    LogSingleton* log = LogSingleton::instance();
    log->add("Camera BinPicking: Loading configuration");
    if (const char* text = element.Attribute("Name")) name = text;
    if (const char* text = element.Attribute("Description")) description = text;
    active = ContainsTrue(element, "Active");
    imageEnabled = ContainsTrue(element, "ImageEnabled");
    {
        std::lock_guard<std::mutex> lock(configMutex);
        if (const char* text = element.Attribute("IP")) ip = text;
        // Port keeps its old value when the text has no leading digits, overflows long or does not
        // fit an int. Trailing characters are ignored, so "80x" gives 80.
        if (const char* text = element.Attribute("Port")) {
            errno = 0;
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end != text && errno == 0 && value >= INT_MIN && value <= INT_MAX) port = static_cast<int>(value);
        }
        ReadCameraFrame(element, origin, look, up);
        ReadFinite(element, "ZDistance", zDistance);
    }
    log->add("Camera BinPicking '" + name + "': Configuration loaded");
    return 0;
}

tinyxml2::XMLElement* CameraBinPicking::Write(tinyxml2::XMLDocument& document) {
    // The document creates the element but does not link it in; the caller must insert it. It uses
    // the attribute names Read looks for.
    tinyxml2::XMLElement* element = document.NewElement("HwCamera");
    std::lock_guard<std::mutex> lock(configMutex);
    element->SetAttribute("Type", TYPE_ID);
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("Active", active ? "True" : "False");
    element->SetAttribute("ImageEnabled", imageEnabled ? "True" : "False");
    element->SetAttribute("Description", description.c_str());
    element->SetAttribute("IP", ip.c_str());
    element->SetAttribute("Port", port);
    WriteCameraFrame(*element, origin, look, up);
    element->SetAttribute("ZDistance", zDistance);
    return element;
}

void CameraBinPicking::PrintConfig() const {
    LogSingleton* log = LogSingleton::instance();
    std::ostringstream first, second;
    // The lock keeps both log lines from one consistent configuration.
    std::lock_guard<std::mutex> lock(configMutex);
    first << "Camera BinPicking '" << name << "': Active=" << (active ? "true" : "false") << ", IP=" << ip
          << ", Port=" << port << ", Image enabled=" << (imageEnabled ? "true" : "false");
    second << "Camera BinPicking '" << name << ", Origin=" << origin.ToString() << ", Look=" << look.ToString()
           << ", Up=" << up.ToString() << ", ZDistance=" << zDistance;
    log->add(first.str());
    log->add(second.str());
}

std::string CameraBinPicking::GetHXPConfigString(int cameraCount) const {
    char text[512];
    std::lock_guard<std::mutex> lock(configMutex);
    // Order: count, type, name, Active, IP, port, then origin, look and up with three values each,
    // zDistance and the image flag. snprintf cuts off anything past 511 characters.
    std::snprintf(text, sizeof(text),
                  "CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s", cameraCount,
                  typeId.c_str(), name.c_str(), active ? "True" : "False", ip.c_str(), port,
                  static_cast<double>(origin.x), static_cast<double>(origin.y), static_cast<double>(origin.z),
                  static_cast<double>(look.x), static_cast<double>(look.y), static_cast<double>(look.z),
                  static_cast<double>(up.x), static_cast<double>(up.y), static_cast<double>(up.z), zDistance,
                  imageEnabled ? "True" : "False");
    return text;
}

void CameraBinPicking::CreateTransferMatrix() {
    // The flag and the matrix change together under configMutex. BuildTransferMatrix takes up and
    // look by non-const reference.
    std::lock_guard<std::mutex> lock(configMutex);
    transferMatrixCreated = true;
    transferMatrix = CameraIFMO2D::BuildTransferMatrix(up, look, origin);
}

// ---------------------------------------------------------------- run control

void CameraBinPicking::Start() {
    // A second Start while running, or a Start on an inactive camera, does nothing.
    if (thread.IsRunning() || !active) return;
    thread.Start([this] { ThreadMainLoop(); });
}

void CameraBinPicking::Stop() { thread.Stop(); }

int CameraBinPicking::GetStatus() const {
    // 0 when inactive, 1 while active but not connected, 2 while connected.
    if (!active) return 0;
    return connected ? 2 : 1;
}

void CameraBinPicking::ThreadMainLoop() {
    LogSingleton* log = LogSingleton::instance();
    connected = false;
    bool create = false;
    std::string host;
    int hostPort = 0;
    {
        // Host and port are copied once, so the reconnect loop keeps them even if Read changes the
        // configuration meanwhile.
        std::lock_guard<std::mutex> lock(configMutex);
        create = !transferMatrixCreated;
        host = ip;
        hostPort = port;
    }
    // The matrix is built only by a run that finds it not yet created.
    if (create) CreateTransferMatrix();
    PrintConfig();
    log->add("Camera BinPicking '" + name + " connecting to " + host + " port " + std::to_string(hostPort));
    while (thread.IsRunning() && active) {
        log->add("Camera BinPicking '" + name + "' connecting");
        TCPClient client;
        if (!client.Setup(host, hostPort)) {
            // A failed connect waits 5000 ms before the next attempt.
            thread.Pause(std::chrono::milliseconds(5000));
        } else {
            log->add("Camera BinPicking '" + name + "' connected");
            connected = true;
            // Starting the time-out clock at connect gives the peer 4 s for its first answer.
            // ResetCollection drops a half message left by the previous connection.
            lastDataSeconds = clock().tv_sec;
            ResetCollection();
            Connected(client);
        }
        // Every pass, connected or not, closes the client, clears the shown picture and reports
        // disconnected before the next attempt.
        client.Close();
        SetImage(nullptr);
        connected = false;
    }
    log->add("Camera BinPicking '" + name + "' stopped");
    thread.MarkEnded();
}

void CameraBinPicking::Connected(TCPClient& client) {
    LogSingleton* log = LogSingleton::instance();
    std::vector<char> received(kReceiveSize);
    std::chrono::steady_clock::time_point lastRequest{};
    while (thread.IsRunning() && active) {
        // Whole seconds since connect or the last read; more than 4 ends this connection and
        // invalidates the result.
        if (clock().tv_sec - lastDataSeconds > 4) {
            log->add("Camera BinPicking '" + name + "' timeout");
            latest.Invalidate("time-out");
            return;
        }
        // A peer that answers at once would otherwise be polled as fast as the loop runs.
        const auto sinceRequest = std::chrono::steady_clock::now() - lastRequest;
        // lastRequest starts at the clock's epoch, so the first request goes out at once. A false
        // Pause means the thread is stopping.
        if (sinceRequest < kRequestInterval &&
            !thread.Pause(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestInterval - sinceRequest) +
                          std::chrono::milliseconds(1)))
            return;
        lastRequest = std::chrono::steady_clock::now();
        client.Send("REQUEST");
        bool available = false;
        // Up to 10 rounds of a 100 ms wait plus a 100 ms pause, about 2 s in all, for the answer
        // to begin.
        for (int attempt = 0; attempt < 10 && !available; ++attempt) {
            const timeval wait{0, 100000};
            available = client.DataAvailable(&wait);
            if (!available && !thread.Pause(std::chrono::milliseconds(100))) return;
        }
        // With no answer the next pass requests again, and the 4 s check above ends the connection
        // if none ever comes.
        if (!available) {
            log->add("Camera BinPicking failed to receive data!");
            continue;
        }
        const int count = client.ReadBytes(received.data(), static_cast<int>(received.size()));
        if (count <= 0) {
            // A closed connection stays readable; reconnect rather than poll it until the time-out.
            log->addError("Camera BinPicking '" + name + "': Connection closed");
            return;
        }
        // Every read, however short, refreshes the time-out.
        lastDataSeconds = clock().tv_sec;
        Collect(received.data(), static_cast<std::size_t>(count));
    }
}

// ---------------------------------------------------------------- receiving

void CameraBinPicking::ResetCollection() { framer.Reset(); }

void CameraBinPicking::Collect(const char* data, std::size_t length) {
    // Each complete message is parsed in arrival order before returning; a partial one stays in
    // the framer until a later read completes it.
    framer.Add(data, length);
    std::string whole;
    while (framer.Next(whole)) ParseMessage(whole.data(), whole.size());
}

void CameraBinPicking::NoPart(const std::string& reason, bool logged) {
    bool changed = false;
    latest.Update([&](TargetResult& result) {
        // True when a valid result becomes no part or the reason differs. A repeated "unreadable
        // result, …" reason is logged only the first time.
        changed = result.valid || result.noPart != reason;
        result.valid = false;
        result.modelClass = -1;
        result.noPart = reason;
    });
    // The computer is polled many times a second: the same fault is logged when it begins.
    if (logged && changed) LogSingleton::instance()->addError("Camera BinPicking '" + name + "': " + reason);
}

void CameraBinPicking::ParseMessage(const char* bytes, std::size_t length) {
    const std::string text(bytes, length);
    // FAIL is looked for first, so a message holding both markers counts as FAIL. A PASS must be
    // followed by '#', and its fields are read from pass + 14.
    const std::size_t pass = text.find("0000startPASS");
    if (text.find("0000startFAIL") != std::string::npos) {
        NoPart("FAIL", false);
    } else if (pass == std::string::npos) {
        NoPart("unreadable result, neither PASS nor FAIL", true);
    } else {
        using Camera::FieldKind;
        // Of the seven fields only index 2, an integer taken as the model class, and index 5, a
        // real taken as the angle, are kept.
        static const std::vector<FieldKind> kinds = {FieldKind::Real,    FieldKind::Integer, FieldKind::Integer,
                                                     FieldKind::Integer, FieldKind::Integer, FieldKind::Real,
                                                     FieldKind::Real};
        std::vector<double> values;
        std::string problem;
        if (text.compare(pass, 14, "0000startPASS#") != 0) {
            NoPart("unreadable result, PASS without its fields", true);
        } else if (!ReadFields(text, pass + 14, kinds, values, problem, true)) {
            NoPart("unreadable result, " + problem, true);
        } else {
            // Class and angle change together, so a reader never sees half a result.
            latest.Update([&](TargetResult& result) {
                result.modelClass = static_cast<int>(values[2]);
                result.angle = static_cast<float>(values[5]);
                result.valid = true;
                // Class -1 is still a valid answer but carries "class -1" as its no-part reason.
                result.noPart = result.modelClass == -1 ? "class -1" : "";
            });
        }
    }
    // Set for every parsed message, whether pass, fail or unreadable.
    newResult = true;

    if (!imageEnabled) return;
    // The marker is looked for only in the first 128 bytes, the same window the framer's callback
    // checks.
    const int mark = CameraIFMO2D::Find(bytes, 0, static_cast<int>(std::min<std::size_t>(length, 128)), "#BMP#");
    if (mark < 0) return;
    try {
        // The size digits run from after "#BMP#" to the next '#', and the picture starts right
        // after that '#'. With the marker at 20 and '#' at 31, the digits are bytes 25 to 30 and
        // data starts at 32, so the size may be at most length − 32. The '#' lies inside the text,
        // so data never passes length.
        const std::size_t sizeAt = static_cast<std::size_t>(mark) + 5;
        const std::size_t hash = text.find('#', sizeAt);
        if (hash == std::string::npos) throw std::invalid_argument("picture size without end");
        const std::string digits = text.substr(sizeAt, hash - sizeAt);
        errno = 0;
        char* end = nullptr;
        const long size = std::strtol(digits.c_str(), &end, 10);
        const std::size_t data = hash + 1;
        // The picture must lie inside its message.
        if (end == digits.c_str() || errno != 0 || size <= 0 || static_cast<unsigned long>(size) > length - data)
            throw std::invalid_argument("picture outside its message");
        SetImage(std::make_shared<Imaging::ImageBitmap8BppIndexed>(reinterpret_cast<const unsigned char*>(bytes + data),
                                                                   static_cast<unsigned int>(size)));
    } catch (const std::exception&) {
        LogSingleton::instance()->addError("Camera BinPicking '" + name + "': parsing image failed");
    }
}

// x and y are ignored: only the angle is set, and the result is marked valid with no reason.
int CameraBinPicking::SetImageCoordinate(int /*x*/, int /*y*/, double angle) {
    latest.Update([&](TargetResult& result) {
        result.angle = angle;
        result.valid = true;
        result.noPart.clear();
    });
    return 0;
}

bool CameraBinPicking::HasValidResult() const { return latest.IsValid(); }

bool CameraBinPicking::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation,
                                    int& modelClass) const {
    return latest.Report(connected, position, orientation, modelClass);
}

ProgramTarget CameraBinPicking::GetProgramTarget() const {
    ProgramTarget target = latest.AngleTarget(connected);
    // The computer gives the angle and the class; the position is the program's.
    target.hasPosition = false;
    return target;
}

ProgramTarget CameraBinPicking::TakeProgramTarget() {
    // Same as GetProgramTarget, but through the taking variant of LatestTarget.
    ProgramTarget target = latest.TakeAngleTarget(connected);
    target.hasPosition = false;
    return target;
}

}  // namespace Camera
