/*
 * Shared behaviour of every camera: a program target derived from GetTargetPos, status numbers as
 * text, and the latest picture with its text encoding. SetImage stores a picture and raises
 * newImage. The encoding thread, started by StartEncoding and stopped by the destructor, calls
 * CheckEncodeHXPImage while encoding.Pause(50 ms) returns true. Each pass encodes into the buffer
 * readers are not on, flips selector and raises newEncodedImage. GetEncodedImage copies the buffer
 * the selector points at.
 */
#include "vision/CameraInterface.h"

#include <chrono>
#include <vector>

namespace Camera {

CameraInterface::CameraInterface(const std::string& type, const std::string& cameraName)
    : typeId(type), name(cameraName) {}

CameraInterface::~CameraInterface() { StopEncoding(); }

ProgramTarget CameraInterface::GetProgramTarget() const {
    ProgramTarget target;
    DataTypes::Vector3 orientation;
    // Orientation x, y and z become angle, b and c.
    const bool result = GetTargetPos(target.position, orientation, target.modelClass);
    target.angle = orientation.x;
    target.b = orientation.y;
    target.c = orientation.z;
    // For example, a true result with class -1 gives part false and noPart "no part"; a false
    // result gives "no target" whatever the class.
    target.part = result && target.modelClass != -1;
    if (!result) target.noPart = "no target";
    else if (!target.part) target.noPart = "no part";
    return target;
}

std::string CameraInterface::GetStatusString() const {
    switch (GetStatus()) {
        case 0: return "INACTIVE";
        case 1: return "NOTCONNECTED";
        case 2: return "CONNECTED";
        default: return "ERROR";
    }
}

void CameraInterface::SetImage(std::shared_ptr<Imaging::Image const> newPicture) {
    std::lock_guard<std::mutex> lock(imageMutex);
    // Returning here leaves newImage unraised, so the same picture is not encoded twice.
    if (newPicture == image) return;
    image = std::move(newPicture);
    newImage = true;
}

std::shared_ptr<Imaging::Image const> CameraInterface::GetImage() const {
    std::lock_guard<std::mutex> lock(imageMutex);
    return image;
}

std::size_t CameraInterface::GetEncodedImage(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(bufferMutex);
    // With selector false readers get B while the encoder writes A; the flip then moves them to A.
    const std::string& current = selector ? encodedA : encodedB;
    out << current;
    return current.size();
}

void CameraInterface::EncodeHXPImage() {
    std::lock_guard<std::mutex> lock(imageMutex);
    if (!image) return;
    std::vector<char> text;
    image->EncodeHXP(text, true);
    if (text.empty()) return;
    // The NUL ends the text for C readers; the picture line carries the text alone.
    if (text.back() == '\0') text.pop_back();
    bool writeB;
    {
        std::lock_guard<std::mutex> bufferLock(bufferMutex);
        // Only the selector is read under the lock; the long assign below runs without
        // bufferMutex, so readers are not held up by it.
        writeB = selector;
    }
    // Only this pass (under imageMutex) writes; readers are on the other buffer.
    (writeB ? encodedB : encodedA).assign(text.begin(), text.end());
    std::lock_guard<std::mutex> bufferLock(bufferMutex);
    selector = !selector;
}

void CameraInterface::CheckEncodeHXPImage() {
    // Cleared first: a picture set while this pass runs is encoded by the next one.
    if (!newImage.exchange(false)) return;
    EncodeHXPImage();
    newEncodedImage = true;
}

void CameraInterface::StartEncoding() {
    encoding.Start([this] { EncodingThread(); });
}

void CameraInterface::StopEncoding() { encoding.Stop(); }

void CameraInterface::EncodingThread() {
    do {
        CheckEncodeHXPImage();
    } while (encoding.Pause(std::chrono::milliseconds(50)));
}

}  // namespace Camera
