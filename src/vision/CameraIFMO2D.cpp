/*
 * Talks to an O2D camera over TCP on its own thread. MainLoop connects and reconnects; Connected
 * reads chunks sized by NextReadSize and passes them to HandleRead. HandleRead feeds the message
 * buffer, parsed by ParsePartialMessage, ParsePictureReply and ParseDeviceInfo. After a picture
 * size is announced, it fills the image buffer instead until bytesReceived reaches bytesAnnounced.
 * Results go through the SetCameraResult methods into latest, mapped by transferMatrix unless
 * CoordinateType is RobotCoordinates. Connected also sends keepalive, picture and device-info
 * requests on timers; SendMessage writes to the client under clientMutex.
 */
#include "vision/CameraIFMO2D.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "vision/CameraTarget.h"
#include "vision/CameraXml.h"
#include "vision/ImageBitmap8BppIndexed.h"
#include "vision/ImageJPEG.h"
#include "vision/ResultFields.h"

namespace Camera {

const char* const CameraIFMO2D::TYPE_ID = "IFMO2D";

namespace {

// Groups read by ParsePartialMessage: 1 is a four-letter status, and 2 holds the pass fields, with
// 3 class, 4 x, 5 y and 6 angle. 7 is a picture kind and 8 its nine-digit size. 9 is a second
// format with status digit 10, x and y in 12 and 13, and an optional block 14 with angle 15, x 16
// and y 17. 19 is a model list ending in "stop". Every part is optional, and "0000start?" matches
// the marker with or without its final 't'.
const char* const kResultPattern =
    "0000start?(?:([PASFIL]{4})#\\d{1,10}(?:\\.\\d{0,5})?#\\d{1,10}(#(\\d{1,10})#(\\d+)#(\\d+)#([\\+-]?\\d+(?:\\.\\d+)?)#"
    "\\d{1,3}(?:\\.\\d?)?)?(?:#([BMPRAW]{3})#(\\d{9})#)?)?(#(\\d)#([\\+-]?\\d{1,2})#([\\+-]?\\d{1,4})#([\\+-]?\\d{1,3})#"
    "(?:\\d\\.\\d{1,4})#(([\\+-]?\\d{1,3}\\.\\d{1,4})#([\\+-]?\\d{1,4})#([\\+-]?\\d{1,4})#(\\d\\.\\d{1,4})#)?stop)?((M(\\d{1,"
    "3})#(\\d{1,2})(O([\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#([\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#([\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#(["
    "\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#)*)+stop)?";
// One model entry: group 1 is the class, groups 2 to 5 four signed numbers.
const char* const kModelPattern =
    "M(\\d{1,3})#\\d{1,2}O([\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#([\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#([\\+-]?\\d{1,5}(?:\\.\\d{1,"
    "9})?)#([\\+-]?\\d{1,5}(?:\\.\\d{1,9})?)#";
// Group 1 is the model-name word; the rest of the line up to a line end is skipped.
const char* const kDevicePattern = "IFM ELECTRONIC\\t(\\w+)\\t[^\\r\\n]*";

// Eight characters long; searches from offset 8 skip the marker of the message at the front of the
// buffer.
const char* const kStart = "0000star";
// Tickets of the picture and device-info requests, looked for again in the replies.
const std::string kPictureTicket = "1002";
const std::string kDeviceTicket = "1003";

// A decimal integer that fits an int; false for anything else.
bool ToInt(const std::string& text, int& value) {
    // strtol must take the whole text and the value must fit an int. "42" gives 42, while "42a",
    // "" and "99999999999" give false and leave value unchanged. A leading sign or whitespace is
    // accepted.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Output past 511 characters is cut off; the attribute lets the compiler check arguments against
// the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

}  // namespace

// The three patterns are compiled once per camera, here, and reused at every parse.
CameraIFMO2D::CameraIFMO2D(const std::string& cameraName, MonotonicClock monotonicClock)
    : CameraInterface(TYPE_ID, cameraName),
      resultPattern(kResultPattern, std::regex::ECMAScript),
      modelPattern(kModelPattern, std::regex::ECMAScript),
      devicePattern(kDevicePattern, std::regex::ECMAScript),
      clock(std::move(monotonicClock)) {}

// Stops the thread and encoding before the members they use are destroyed.
CameraIFMO2D::~CameraIFMO2D() { Stop(); }

// ---------------------------------------------------------------- configuration

int CameraIFMO2D::Read(tinyxml2::XMLElement& element) {
    // Only IP, port, coordinate type, scales, frame and zDistance are set under configMutex; the
    // rest are written directly. Always returns 0.
    LogSingleton* log = LogSingleton::instance();
    log->add("Camera IFM O2D: Loading configuration");
    if (const char* text = element.Attribute("Name")) name = text;
    if (const char* text = element.Attribute("Description")) description = text;
    active = ContainsTrue(element, "Active");
    imageEnabled = ContainsTrue(element, "ImageEnabled");
    {
        std::lock_guard<std::mutex> lock(configMutex);
        if (const char* text = element.Attribute("IP")) ip = text;
        int number = 0;
        // Port changes only when its whole text is an int, e.g. "502" but not "502x".
        if (element.Attribute("Port") != nullptr && ToInt(AttributeText(element, "Port"), number)) port = number;
        // Anything but exactly "RobotCoordinates", including a missing attribute, selects
        // ImageCoordinates.
        coordinateType = AttributeText(element, "CoordinateType") == "RobotCoordinates" ? RobotCoordinates
                                                                                          : ImageCoordinates;
        ReadFinite(element, "ScaleX", scaleX);
        ReadFinite(element, "ScaleY", scaleY);
        ReadCameraFrame(element, origin, look, up);
        ReadFinite(element, "ZDistance", zDistance);
    }
    log->addFormat("Camera IFM O2D '%s': Configuration loaded", name);
    return 0;
}

tinyxml2::XMLElement* CameraIFMO2D::Write(tinyxml2::XMLDocument& document) {
    // The element is created by the document but not linked into it; the caller inserts it.
    tinyxml2::XMLElement* element = document.NewElement("HwCamera");
    std::lock_guard<std::mutex> lock(configMutex);
    element->SetAttribute("Type", TYPE_ID);
    element->SetAttribute("Name", name.c_str());
    element->SetAttribute("Active", active ? "True" : "False");
    element->SetAttribute("ImageEnabled", imageEnabled ? "True" : "False");
    element->SetAttribute("Description", description.c_str());
    element->SetAttribute("IP", ip.c_str());
    element->SetAttribute("Port", port);
    element->SetAttribute("CoordinateType",
                          coordinateType == RobotCoordinates ? "RobotCoordinates" : "ImageCoordinates");
    element->SetAttribute("ScaleX", scaleX);
    element->SetAttribute("ScaleY", scaleY);
    WriteCameraFrame(*element, origin, look, up);
    element->SetAttribute("ZDistance", zDistance);
    return element;
}

void CameraIFMO2D::PrintConfig() const {
    LogSingleton* log = LogSingleton::instance();
    std::ostringstream first, second;
    std::lock_guard<std::mutex> lock(configMutex);
    first << "Camera IFM O2D '" << name << "': " << "Active=" << (active ? "true" : "false") << ", IP=" << ip
          << ", Port=" << port << ", Image enabled=" << (imageEnabled ? "true" : "false");
    second << "Camera IFM O2D '" << name << "': ";
    if (coordinateType == RobotCoordinates) {
        second << "RobotCoordinates";
    } else {
        second << "Scale x=" << scaleX << " y=" << scaleY << ", Origin=" << origin.ToString()
               << ", Look=" << look.ToString() << ", Up=" << up.ToString() << ", ZDistance=" << zDistance;
    }
    log->add(first.str());
    log->add(second.str());
}

std::string CameraIFMO2D::GetHXPConfigString(int cameraCount) const {
    std::lock_guard<std::mutex> lock(configMutex);
    // Twelve %.3f values: scaleX, scaleY, origin, look, up and zDistance. The last number is 1 for
    // RobotCoordinates and 0 otherwise, and Format truncates past 511 characters.
    return Format("CONFIG Camera %d %s %s %s %s %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %s %d",
                  cameraCount, typeId.c_str(), name.c_str(), active ? "True" : "False", ip.c_str(), port, scaleX,
                  scaleY, static_cast<double>(origin.x), static_cast<double>(origin.y),
                  static_cast<double>(origin.z), static_cast<double>(look.x), static_cast<double>(look.y),
                  static_cast<double>(look.z), static_cast<double>(up.x), static_cast<double>(up.y),
                  static_cast<double>(up.z), zDistance, imageEnabled ? "True" : "False",
                  coordinateType == RobotCoordinates ? 1 : 0);
}

// ---------------------------------------------------------------- run control

void CameraIFMO2D::Start() {
    // Encoding is started only together with a new thread, and only when pictures are enabled.
    if (thread.IsRunning() || !active) return;
    thread.Start([this] { MainLoop(); });
    if (imageEnabled) StartEncoding();
}

void CameraIFMO2D::Stop() {
    // Encoding is stopped both here and when MainLoop leaves its loop.
    thread.Stop();
    StopEncoding();
}

int CameraIFMO2D::GetStatus() const {
    // 2 needs a connection and a read within kTimeoutSeconds; a connected camera that has gone
    // quiet reports 1.
    if (!active) return 0;
    if (!connected) return 1;
    return NowSeconds() - lastDataSeconds <= kTimeoutSeconds ? 2 : 1;
}

void CameraIFMO2D::SetModel(int newModel) {
    // exchange stores the new model and returns the old one, so the result is invalidated only on
    // a real change; Transform's offsets depend on the model.
    if (model.exchange(newModel) == newModel) return;
    latest.Invalidate();
}

void CameraIFMO2D::SetProtocolVersion(int version) {
    // Logged only when the version changes, not for every message.
    if (protocolVersion.exchange(version) == version) return;
    LogSingleton::instance()->addFormat("Camera IFM O2D '%s': Recognized message format of %s", name,
                                        version == 2 ? "O2D500" : "O2D200");
}

void CameraIFMO2D::MainLoop() {
    LogSingleton* log = LogSingleton::instance();
    connected = false;
    {
        // The transfer matrix is built only by a run that finds it not yet created.
        bool create = false;
        {
            std::lock_guard<std::mutex> lock(configMutex);
            create = !transferMatrixCreated;
        }
        if (create) CreateTransferMatrix();
    }
    PrintConfig();
    std::string host;
    int hostPort = 0;
    {
        // Host and port are copied once for the whole reconnect loop.
        std::lock_guard<std::mutex> lock(configMutex);
        host = ip;
        hostPort = port;
    }
    log->addFormat("Camera IFM O2D '%s' connecting to %s port %d", name, host, hostPort);
    while (thread.IsRunning() && active) {
        log->addFormat("Camera IFM O2D '%s' connecting", name);
        TCPClient fresh;
        if (!fresh.Setup(host, hostPort)) {
            // A failed connect waits 5000 ms before the next attempt.
            thread.Pause(std::chrono::milliseconds(5000));
        } else {
            {
                // SendMessage writes to client under clientMutex, so the swap here and the Close
                // below take the same lock.
                std::lock_guard<std::mutex> lock(clientMutex);
                client = std::move(fresh);
            }
            log->addFormat("Camera IFM O2D '%s' connected", name);
            // What a previous connection left half-received does not belong to this one.
            messageFill = 0;
            bytesAnnounced = 0;
            bytesReceived = 0;
            // connectSeconds gives a new connection kTimeoutSeconds of grace even though
            // lastDataSeconds still dates from the previous one.
            connectSeconds = NowSeconds();
            connected = true;
            // An exception while reading or parsing ends only this connection; the outer loop
            // reconnects.
            try {
                Connected();
            } catch (const std::exception& e) {
                log->addErrorFormat("Camera IFM O2D '%s' exception: %s", name, e.what());
            }
        }
        // Every pass, connected or not, closes the client and clears the shown picture before the
        // next attempt.
        connected = false;
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            client.Close();
        }
        SetImage(nullptr);
    }
    StopEncoding();
    log->addFormat("Camera IFM O2D '%s' stopped", name);
    thread.MarkEnded();
}

void CameraIFMO2D::Connected() {
    LogSingleton* log = LogSingleton::instance();
    std::vector<char> chunk;
    while (thread.IsRunning() && active) {
        int64_t now = NowSeconds();
        // The time-out needs both clocks past kTimeoutSeconds: the last read and the connect.
        if (now - lastDataSeconds > kTimeoutSeconds && now - connectSeconds > kTimeoutSeconds) {
            log->addErrorFormat("Camera IFM O2D '%s' timeout", name);
            latest.Invalidate("time-out");
            return;
        }
        const timeval wait{0, 100000};
        // Waits up to 100 ms for data.
        if (client.DataAvailable(&wait)) {
            lastDataSeconds = NowSeconds();
            chunk.resize(NextReadSize());
            const int count = client.ReadBytes(chunk.data(), static_cast<int>(chunk.size()));
            // A failed read passes length 0. In message mode that adds no bytes but still parses
            // what the buffer holds; in picture mode it does nothing.
            HandleRead(chunk.data(), count > 0 ? static_cast<std::size_t>(count) : 0);
            // A closed or failed connection stays readable and would never time out.
            if (count <= 0) {
                log->addErrorFormat("Camera IFM O2D '%s': Connection closed", name);
                return;
            }
        } else {
            now = NowSeconds();
            if (now - lastDataSeconds > kTimeoutSeconds && now - connectSeconds > kTimeoutSeconds) {
                log->addErrorFormat("Camera IFM O2D '%s': Timeout", name);
                latest.Invalidate("time-out");
                return;
            }
            // After 3 s without data a keepalive goes out, at most once per second.
            if (now - lastDataSeconds > 3 && NowMs() - lastKeepaliveMs >= 1000) RequestKeepalive();
        }
        // These run after every wait, with or without data. Pictures are requested more than 1 s
        // apart while enabled; device info more than 2 s apart until a model is known.
        CheckPictureTimeout();
        if (imageEnabled && NowMs() - lastPictureRequestMs > 1000) RequestPictureData();
        if (model == ModelUnknown && NowMs() - lastDeviceRequestMs > 2000) RequestDeviceInfo();
    }
}

// In message mode reads are 128 bytes; in picture mode they are the missing count, clamped to
// 128..8192. With 10000 announced and 9000 received, 1000 is read. With 9950 received, 128 is
// read, and ConsumePartialImageData returns the excess to message parsing.
std::size_t CameraIFMO2D::NextReadSize() const {
    if (!IsReadingImageData()) return 128;
    const std::size_t missing = bytesAnnounced - std::min(bytesReceived, bytesAnnounced);
    return std::min<std::size_t>(8192, std::max<std::size_t>(128, missing));
}

// In picture mode all bytes go to the image; an empty read there is ignored.
void CameraIFMO2D::HandleRead(const char* data, std::size_t length) {
    if (IsReadingImageData()) {
        if (length > 0) ConsumePartialImageData(data, length);
        return;
    }
    ConsumePartialMessage(data, length);
    ParsePartialMessage();
}

// ---------------------------------------------------------------- requests

void CameraIFMO2D::SendMessage(int ticket, const std::string& text) {
    // Out-of-range tickets are logged and never sent. Nothing is sent while the thread is not
    // running or not connected.
    LogSingleton* log = LogSingleton::instance();
    if (ticket < 1000 || ticket > 9999) {
        log->addErrorFormat(
            "Camera IFM O2D '%s': Bug while sending message '%s' to IFM O2D camera: ticket number %d is out of range",
            name, text, ticket);
        return;
    }
    if (!thread.IsRunning() || !connected) return;
    try {
        // Ticket 1001 with "V?" gives body "1001V?\r\n" of 8 bytes and frame
        // "1001L000000008\r\n1001V?\r\n".
        const std::string body = Format("%04d", ticket) + text + "\r\n";
        const std::string frame = Format("%04dL%09zu\r\n", ticket, body.size()) + body;
        std::lock_guard<std::mutex> lock(clientMutex);
        client.Send(frame);
    } catch (const std::exception& e) {
        log->addFormat("Camera IFM O2D '%s' exception: %s", name, e.what());
    }
}

void CameraIFMO2D::TriggerImageRecognition() {
    latest.Triggered("no answer since the trigger");
    SendMessage(1000, "t");
}

void CameraIFMO2D::RequestKeepalive() {
    // The timestamp is taken even when SendMessage drops the message, so retries keep to the
    // timer.
    lastKeepaliveMs = NowMs();
    SendMessage(1001, "V?");
}

void CameraIFMO2D::RequestPictureData() {
    lastPictureRequestMs = NowMs();
    // Protocol version 1 gets "I?"; every other value gets "I01?".
    SendMessage(1002, protocolVersion == 1 ? "I?" : "I01?");
}

void CameraIFMO2D::RequestDeviceInfo() {
    // Both queries use ticket 1003; ParseDeviceInfo reads the reply that names the model.
    lastDeviceRequestMs = NowMs();
    SendMessage(1003, "G?");
    SendMessage(1003, "D?");
}

// ---------------------------------------------------------------- receiving

int CameraIFMO2D::Find(const char* buffer, int from, int length, const std::string& pattern) {
    // Returns the first index at or after from where pattern lies wholly before length, else -1.
    // It also returns -1 for null, an empty pattern, a negative from or too short a range. E.g.
    // "ab0000star" from 0, length 10, gives 2.
    if (buffer == nullptr || pattern.empty() || from < 0 || length - from < static_cast<int>(pattern.size()))
        return -1;
    const char* end = buffer + length;
    const char* found = std::search(buffer + from, end, pattern.begin(), pattern.end());
    return found == end ? -1 : static_cast<int>(found - buffer);
}

void CameraIFMO2D::ConsumePartialMessage(const char* data, std::size_t length) {
    // A chunk at least as large as the buffer replaces it with its last kMessageBufferSize bytes.
    // Otherwise the oldest bytes are dropped to make room: with fill N − 10 and 30 new bytes, 20
    // go from the front.
    if (data == nullptr || length == 0) return;
    if (length >= kMessageBufferSize) {
        std::memcpy(messageBuffer, data + (length - kMessageBufferSize), kMessageBufferSize);
        messageFill = kMessageBufferSize;
        return;
    }
    if (messageFill + length > kMessageBufferSize) DropMessageFront(messageFill + length - kMessageBufferSize);
    std::memcpy(messageBuffer + messageFill, data, length);
    messageFill += length;
}

void CameraIFMO2D::DropMessageFront(std::size_t count) {
    // Count is clamped to the fill, so dropping more than is held empties the buffer.
    count = std::min(count, messageFill);
    std::memmove(messageBuffer, messageBuffer + count, messageFill - count);
    messageFill -= count;
}

void CameraIFMO2D::ParsePartialMessage() {
    LogSingleton* log = LogSingleton::instance();
    // fill serves only the first search; later steps read messageFill again as bytes are dropped.
    const int fill = static_cast<int>(messageFill);
    int start = Find(messageBuffer, 0, fill, kStart);
    while (start >= 0) {
        // Anything before the marker is discarded, so the message always starts at offset 0.
        if (start > 0) DropMessageFront(static_cast<std::size_t>(start));
        const int size = static_cast<int>(messageFill);
        // Searching from 8 skips this message's own marker.
        const int next = Find(messageBuffer, 8, size, kStart);
        // Taken once it has an end: "stop", the next message, a line end (no result has one, every
        // framed reply does), a whole picture announcement, or a full buffer.
        const bool complete = size == static_cast<int>(kMessageBufferSize) || Find(messageBuffer, 8, size, "stop") >= 0 ||
                              next >= 0 ||
                              std::find_if(messageBuffer + 8, messageBuffer + std::max(size, 8), [](char c) {
                                  return c == '\r' || c == '\n';
                              }) != messageBuffer + std::max(size, 8) ||
                              [&] {
                                  for (const char* mark : {"#BMP#", "#RAW#"}) {
                                      const int at = Find(messageBuffer, 8, size, mark);
                                      if (at >= 0 && size >= at + 15) return true;
                                  }
                                  return false;
                              }();
        // Without any end the message stays in the buffer until a later read completes it.
        if (!complete) return;
        // A result ends where the next one starts: its digits must not take that one's zeros.
        const std::string text(messageBuffer,
                               next >= 0 ? ::strnlen(messageBuffer, static_cast<std::size_t>(next))
                                         : ::strnlen(messageBuffer, messageFill));
        // The text also stops at the first NUL byte, and the match must begin at offset 0.
        std::smatch m;
        if (!std::regex_search(text, m, resultPattern) || m.position(0) != 0) {
            // A marker with no result in front is dropped by its 8 bytes, so the search moves on
            // to a later marker instead of finding this one again.
            DropMessageFront(8);
            start = Find(messageBuffer, 0, static_cast<int>(messageFill), kStart);
            continue;
        }
        // Groups past the match's size read as empty strings.
        auto group = [&m](std::size_t i) { return i < m.size() ? m.str(i) : std::string(); };
        // Every number of a pass must read whole and finite, or the result is no part.
        std::string problem;
        // The first unreadable field records its reason in problem, and later calls return false
        // at once.
        auto number = [&](std::size_t i, FieldKind kind, const char* what, double& value) {
            if (!problem.empty()) return false;
            std::string why;
            if (ReadField(group(i), kind, value, why)) return true;
            problem = std::string(what) + " " + why;
            return false;
        };
        auto unreadable = [&] {
            log->addErrorFormat("Camera IFM O2D '%s': unreadable result, %s", name, problem);
            SetCameraResultFail("unreadable result, " + problem);
        };
        if (!group(1).empty()) {
            SetProtocolVersion(1);
            double x = 0.0, y = 0.0, modelClass = 0.0, angle = 0.0;
            // A status other than PASS is a fail: "FAIL" reports "FAIL", and any other letters
            // report "result " plus the letters.
            if (group(1) != "PASS") {
                SetCameraResultFail(group(1) == "FAIL" ? "FAIL" : "result " + group(1));
            } else if (group(2).empty()) {
                problem = "PASS without its fields";
                unreadable();
            } else if (number(3, FieldKind::Integer, "class", modelClass) && number(4, FieldKind::Integer, "x", x) &&
                       number(5, FieldKind::Integer, "y", y) && number(6, FieldKind::Real, "angle", angle)) {
                SetCameraResultPass(static_cast<int>(x), static_cast<int>(y), static_cast<float>(angle),
                                    static_cast<int>(modelClass));
            } else {
                unreadable();
            }
        } else if (!group(9).empty()) {
            SetProtocolVersion(2);
            double angle = 0.0, x = 0.0, y = 0.0;
            // Status digit 1 is a pass; any other digit is FAIL.
            if (group(10) == "1") {
                if (!group(14).empty()) {
                    // With the optional block its angle, x and y are used; x and y must also be
                    // smaller than INT_MAX in size before the cast to int.
                    if (number(15, FieldKind::Real, "angle", angle) && number(16, FieldKind::Real, "x", x) &&
                        number(17, FieldKind::Real, "y", y) && std::fabs(x) < INT_MAX && std::fabs(y) < INT_MAX) {
                        SetCameraResultPass(static_cast<int>(x), static_cast<int>(y), static_cast<float>(angle), 0);
                    } else {
                        if (problem.empty()) problem = "position out of range";
                        unreadable();
                    }
                } else if (number(12, FieldKind::Real, "x", x) && number(13, FieldKind::Real, "y", y) &&
                           std::fabs(x) < INT_MAX && std::fabs(y) < INT_MAX) {
                    SetCameraResultPass(static_cast<int>(x), static_cast<int>(y), 0.0, 0);
                } else {
                    log->addErrorFormat("Camera IFM O2D '%s': unreadable result, %s", name,
                                        problem.empty() ? std::string("position out of range") : problem);
                    // Unlike the branches above, this is an error: the result is not valid, and
                    // picture data is discarded.
                    SetCameraResultError("unreadable result, " + (problem.empty() ? "position out of range" : problem));
                }
            } else {
                SetCameraResultFail("FAIL");
            }
        } else if (!group(19).empty()) {
            SetProtocolVersion(2);
            const std::string list = group(19);
            std::smatch found;
            double values[4] = {};
            double modelClass = 0.0;
            std::string why;
            // regex_search takes only the first model of the list.
            if (!std::regex_search(list, found, modelPattern) || found.size() != 6) {
                SetCameraResultFail("no model found");
            } else if (ReadField(found.str(1), FieldKind::Integer, modelClass, why) &&
                       ReadField(found.str(2), FieldKind::Real, values[0], why) &&
                       ReadField(found.str(3), FieldKind::Real, values[1], why) &&
                       ReadField(found.str(4), FieldKind::Real, values[2], why) &&
                       ReadField(found.str(5), FieldKind::Real, values[3], why)) {
                SetCameraResultPass(DataTypes::Vector3(static_cast<float>(values[0]), static_cast<float>(values[1]),
                                                       static_cast<float>(values[2])),
                                    static_cast<float>(values[3]), static_cast<int>(modelClass));
            } else {
                problem = "model " + why;
                unreadable();
            }
        } else {
            // A message matching none of the formats still counts as an answer with no part.
            SetCameraResultFail("no result in the message");
        }

        // Length of the whole match from offset 0, i.e. the part of the buffer this message used.
        const std::size_t matched = static_cast<std::size_t>(m.length(0));
        // Only a BMP announcement switches to picture mode; a RAW one is dropped with the message.
        if (group(7) == "BMP") {
            int announced = 0;
            // Group 8 is nine digits, e.g. "000001234" gives 1234; zero or an unreadable size is
            // dropped.
            if (!ToInt(group(8), announced) || announced <= 0) {
                // Dropped, or it would be parsed again at every read and hold up every later result.
                log->addErrorFormat("Camera IFM O2D '%s': Could not parse image data length!", name);
                bytesAnnounced = 0;
                DropMessageFront(matched);
                start = Find(messageBuffer, 0, static_cast<int>(messageFill), kStart);
                continue;
            }
            // Above kMaxImageSize the whole message buffer is cleared and no picture is read.
            if (announced > kMaxImageSize) {
                messageFill = 0;
                log->addErrorFormat("Camera IFM O2D '%s': Image data too large! %d bytes", name, announced);
                bytesAnnounced = 0;
                return;
            }
            ReserveImageDataBuffer(static_cast<std::size_t>(announced));
            bytesAnnounced = static_cast<std::size_t>(announced);
            pictureStartMs = NowMs();
            bytesReceived = 0;
            // Taken out first: a picture completed by these bytes hands what follows back to the buffer.
            const std::vector<char> rest(messageBuffer + matched, messageBuffer + messageFill);
            messageFill = 0;
            // Bytes already received after the announcement start the picture.
            if (!rest.empty()) ConsumePartialImageData(rest.data(), rest.size());
            // Later messages are parsed from the leftovers once the picture is complete.
            return;
        }
        DropMessageFront(matched);
        start = Find(messageBuffer, 0, static_cast<int>(messageFill), kStart);
    }
    // Picture replies are looked for only after all framed results are handled. Device info is
    // parsed only when this call took no picture reply.
    if (imageEnabled && ParsePictureReply()) return;
    if (model == ModelUnknown) ParseDeviceInfo();
}

bool CameraIFMO2D::ParsePictureReply() {
    const int fill = static_cast<int>(messageFill);
    for (int hit = Find(messageBuffer, 0, fill, kPictureTicket); hit >= 0;
         hit = Find(messageBuffer, hit + 4, fill, kPictureTicket)) {
        // Each "1002" is tried in turn; one followed by 'L' or '!' is skipped. A candidate needs
        // 17 bytes from the ticket and nine digits after it. E.g. "1002000001000" gives size 1000,
        // with data from hit + 13.
        const int available = fill - hit;
        if (available >= 6 && (messageBuffer[hit + 4] == 'L' || messageBuffer[hit + 4] == '!')) continue;
        if (available <= 16) continue;
        const std::string digits(messageBuffer + hit + 4, 9);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        int size = 0;
        if (!ToInt(digits, size) || size <= 0) continue;
        // An oversized reply clears the buffer and still counts as taken.
        if (size > kMaxImageSize) {
            messageFill = 0;
            LogSingleton::instance()->addErrorFormat("Camera IFM O2D '%s': Image data too large! %d bytes", name,
                                                     size);
            bytesAnnounced = 0;
            return true;
        }
        ReserveImageDataBuffer(static_cast<std::size_t>(size));
        bytesAnnounced = static_cast<std::size_t>(size);
        pictureStartMs = NowMs();
        bytesReceived = 0;
        // Everything before and including the size goes with messageFill = 0; the rest starts the
        // picture.
        const std::vector<char> rest(messageBuffer + hit + 13, messageBuffer + fill);
        messageFill = 0;
        if (!rest.empty()) ConsumePartialImageData(rest.data(), rest.size());
        return true;
    }
    return false;
}

bool CameraIFMO2D::ParseDeviceInfo() {
    LogSingleton* log = LogSingleton::instance();
    const int fill = static_cast<int>(messageFill);
    for (int hit = Find(messageBuffer, 0, fill, kDeviceTicket); hit >= 0;
         hit = Find(messageBuffer, hit + 4, fill, kDeviceTicket)) {
        const int available = fill - hit;
        // A ticket followed by 'L' or '?' is skipped.
        if (available >= 6 && (messageBuffer[hit + 4] == 'L' || messageBuffer[hit + 4] == '?')) continue;
        if (available < 8) continue;
        // A reply needs at least 8 bytes and the three letters the device pattern starts with
        // right after the ticket.
        if (std::memcmp(messageBuffer + hit + 4, "IFM", 3) != 0) continue;
        const std::string text(messageBuffer + hit + 4, static_cast<std::size_t>(fill - hit - 4));
        std::smatch m;
        // A failed search ends the scan with false, without trying later tickets.
        if (!std::regex_search(text, m, devicePattern) || m.str(1).empty()) return false;
        const std::string modelName = m.str(1);
        // Only the first four characters of the name choose the model.
        if (modelName.compare(0, 4, "O2D2") == 0) {
            log->addFormat("Camera IFM O2D '%s': Model %s (200 series) recognized", name, modelName);
            SetModel(ModelO2D200);
        } else if (modelName.compare(0, 4, "O2D5") == 0) {
            log->addFormat("Camera IFM O2D '%s': Model %s (500 series) recognized", name, modelName);
            SetModel(ModelO2D500);
        } else {
            log->addErrorFormat("Camera IFM O2D '%s': Unknown camera model %s", name, modelName);
            // Any other name leaves the model unknown, so Connected keeps requesting device info.
            SetModel(ModelUnknown);
        }
        // Handled once, not again at every read while it is in the buffer.
        DropMessageFront(static_cast<std::size_t>(hit + 4) + static_cast<std::size_t>(m.position(0) + m.length(0)));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- pictures

void CameraIFMO2D::ReserveImageDataBuffer(std::size_t size) {
    // The buffer only grows; a smaller picture reuses a larger buffer.
    if (imageBuffer.size() >= size) return;
    imageBuffer.assign(size, 0);
}

void CameraIFMO2D::ConsumePartialImageData(const char* data, std::size_t length) {
    LogSingleton* log = LogSingleton::instance();
    // Either guard leaves picture mode and clears the shown image.
    if (imageBuffer.empty()) {
        DiscardImageData();
        log->addErrorFormat("Camera IFM O2D '%s': Bug: Image buffer not initialized, discarding image", name);
        return;
    }
    if (bytesReceived >= bytesAnnounced) {
        DiscardImageData();
        log->addErrorFormat("Camera IFM O2D '%s': Buffer overflow 3", name);
        return;
    }
    const std::size_t count = std::min(length, bytesAnnounced - bytesReceived);
    std::memcpy(imageBuffer.data() + bytesReceived, data, count);
    bytesReceived += count;
    if (bytesReceived != bytesAnnounced) return;
    AcceptImageData();
    // Bytes past the picture belong to the messages after it. They go back to message parsing,
    // which may announce the next picture.
    if (length > count) {
        ConsumePartialMessage(data + count, length - count);
        ParsePartialMessage();
    }
}

// Counters are cleared first, so picture mode ends whether or not a format is found. The first 128
// offsets are scanned for either signature, and the picture runs from there to the end: a
// signature at 3 of 1000 bytes gives 997 bytes. If no signature is found, nothing is shown, and
// the failure is logged only when the data is shorter than the scan.
void CameraIFMO2D::AcceptImageData() {
    LogSingleton* log = LogSingleton::instance();
    const std::size_t size = bytesAnnounced;
    bytesAnnounced = 0;
    bytesReceived = 0;
    const unsigned char* bytes = imageBuffer.data();
    for (std::size_t i = 0; i < 128; ++i) {
        if (i + 1 >= size) {
            log->addErrorFormat("Camera IFM O2D '%s': Got image data but could not recognize format", name);
            return;
        }
        const bool bmp = i + 2 < size && bytes[i] == 0x42 && bytes[i + 1] == 0x4D && bytes[i + 2] == 0x36;
        const bool jpeg = bytes[i] == 0xFF && bytes[i + 1] == 0xD8;
        if (!bmp && !jpeg) continue;
        try {
            const unsigned int length = static_cast<unsigned int>(size - i);
            if (bmp) {
                SetImage(std::make_shared<Imaging::ImageBitmap8BppIndexed>(bytes + i, length));
            } else {
                SetImage(std::make_shared<Imaging::ImageJPEG>(bytes + i, length));
            }
        } catch (const std::invalid_argument&) {
            log->addErrorFormat("Camera IFM O2D '%s': parsing image failed", name);
        }
        return;
    }
}

void CameraIFMO2D::CheckPictureTimeout() {
    // Acts only in picture mode, once kPictureTimeoutMs has passed since the announcement.
    if (!IsReadingImageData() || NowMs() - pictureStartMs <= kPictureTimeoutMs) return;
    LogSingleton::instance()->addErrorFormat(
        "Camera IFM O2D '%s': Picture incomplete after %d ms (%d of %d bytes), dropped", name, kPictureTimeoutMs,
        static_cast<int>(bytesReceived), static_cast<int>(bytesAnnounced));
    // A picture announced longer than it was took the messages after it: read them again.
    const int from = Find(reinterpret_cast<const char*>(imageBuffer.data()), 0, static_cast<int>(bytesReceived), kStart);
    std::vector<char> rest;
    if (from >= 0) rest.assign(imageBuffer.begin() + from, imageBuffer.begin() + static_cast<long>(bytesReceived));
    DiscardImageData();
    std::size_t at = 0;
    // rest is a copy, since the replay may reuse imageBuffer for a new picture. It is replayed
    // through HandleRead in NextReadSize chunks, so a picture announced inside switches modes
    // partway as a live read would.
    while (at < rest.size()) {
        const std::size_t n = std::min(NextReadSize(), rest.size() - at);
        HandleRead(rest.data() + at, n);
        at += n;
    }
}

void CameraIFMO2D::DiscardImageData() {
    // Leaves picture mode; imageBuffer keeps its size for the next picture.
    bytesAnnounced = 0;
    bytesReceived = 0;
    SetImage(nullptr);
}

// ---------------------------------------------------------------- results

void CameraIFMO2D::CreateTransferMatrix() {
    std::lock_guard<std::mutex> lock(configMutex);
    transferMatrixCreated = true;
    transferMatrix = BuildTransferMatrix(up, look, origin);
}

// Columns 0 to 3 are up, side, look and origin. CreateCoordSystem fills side and gets up and look
// by non-const reference, so the caller's vectors may change. CameraBinPicking uses the same
// function.
DataTypes::Matrix44 CameraIFMO2D::BuildTransferMatrix(DataTypes::Vector3& up, DataTypes::Vector3& look,
                                                      const DataTypes::Vector3& origin) {
    DataTypes::Vector3 side;
    DataTypes::Vector3::CreateCoordSystem(up, look, side);
    DataTypes::Matrix44 matrix;
    matrix.SetColumnVector(0, up);
    matrix.SetColumnVector(1, side);
    matrix.SetColumnVector(2, look);
    matrix.SetColumnVector(3, origin);
    return matrix;
}

DataTypes::Vector3 CameraIFMO2D::Transform(int x, int y) const {
    // For ModelO2D200, 320 and 240 are subtracted before scaling. With scale 0.5, (330, 250)
    // becomes (5, 5, zDistance), and the matrix is then applied.
    if (model == ModelO2D200) {
        x -= 320;
        y -= 240;
    }
    std::lock_guard<std::mutex> lock(configMutex);
    const DataTypes::Vector3 v(static_cast<float>(scaleX * x), static_cast<float>(scaleY * y),
                               static_cast<float>(zDistance));
    return transferMatrix * v;
}

void CameraIFMO2D::StoreResult(const TargetResult& stored) {
    latest.Store(stored);
    // newResult is set by every stored result, whether pass, fail or error.
    newResult = true;
}

int CameraIFMO2D::SetImageCoordinate(int x, int y, double angle) {
    const DataTypes::Vector3 target = Transform(x, y);
    latest.Update([&](TargetResult& result) {
        result.position = target;
        result.angle = angle;
        result.valid = true;
        result.noPart.clear();
    });
    return 0;
}

int CameraIFMO2D::SetRobotCoordinate(const DataTypes::Vector3& position, double angle) {
    latest.Update([&](TargetResult& result) {
        result.position = position;
        result.angle = angle;
        result.valid = true;
        result.noPart.clear();
    });
    return 0;
}

void CameraIFMO2D::SetCameraResultPass(int x, int y, double angle, int modelClass) {
    // RobotCoordinates takes x and y as they are, with z 0; otherwise they go through Transform.
    // Class -1 stays valid with the reason "class -1".
    int kind = ImageCoordinates;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        kind = coordinateType;
    }
    TargetResult stored;
    stored.position = kind == RobotCoordinates ? DataTypes::Vector3(static_cast<float>(x), static_cast<float>(y), 0.0f)
                                               : Transform(x, y);
    stored.angle = angle;
    stored.modelClass = modelClass;
    stored.valid = true;
    stored.noPart = modelClass == -1 ? "class -1" : "";
    StoreResult(stored);
}

void CameraIFMO2D::SetCameraResultPass(const DataTypes::Vector3& position, double angle, int modelClass) {
    int kind = ImageCoordinates;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        kind = coordinateType;
    }
    TargetResult stored;
    // In image mode only x and y, truncated to int, are used, and z is dropped.
    stored.position =
        kind == RobotCoordinates ? position : Transform(static_cast<int>(position.x), static_cast<int>(position.y));
    stored.angle = angle;
    stored.modelClass = modelClass;
    stored.valid = true;
    stored.noPart = modelClass == -1 ? "class -1" : "";
    StoreResult(stored);
}

void CameraIFMO2D::SetCameraResultFail(const std::string& reason) {
    // A fail is a valid answer with no part: position, angle and class keep TargetResult's
    // defaults.
    TargetResult stored;
    stored.valid = true;
    stored.noPart = reason;
    StoreResult(stored);
}

void CameraIFMO2D::SetCameraResultError(const std::string& reason) {
    // An error is not valid and also drops any picture being received.
    DiscardImageData();
    TargetResult stored;
    stored.noPart = reason;
    StoreResult(stored);
}

bool CameraIFMO2D::HasValidResult() const { return latest.IsValid(); }

bool CameraIFMO2D::GetTargetPos(DataTypes::Vector3& position, DataTypes::Vector3& orientation,
                                int& modelClass) const {
    return latest.Report(connected, position, orientation, modelClass);
}

ProgramTarget CameraIFMO2D::GetProgramTarget() const {
    // Its result is a place and an angle about z, not a tool orientation.
    return latest.AngleTarget(connected);
}

}  // namespace Camera
