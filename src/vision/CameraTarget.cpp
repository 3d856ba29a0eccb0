#include "vision/CameraTarget.h"

namespace Camera {

double FoldAngle(double angle) {
    if (angle > 180.0) angle -= 360.0;
    if (angle < -180.0) angle += 360.0;
    return angle;
}

void LatestTarget::Store(const TargetResult& stored) {
    std::lock_guard<std::mutex> lock(mutex);
    result = stored;
}

void LatestTarget::Invalidate() {
    std::lock_guard<std::mutex> lock(mutex);
    result.valid = false;
}

void LatestTarget::Invalidate(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    result.valid = false;
    result.noPart = reason;
}

bool LatestTarget::IsValid() const {
    std::lock_guard<std::mutex> lock(mutex);
    return result.valid;
}

bool LatestTarget::Report(bool connected, DataTypes::Vector3& position, DataTypes::Vector3& orientation,
                          int& modelClass) const {
    std::string noPart;
    return Report(connected, position, orientation, modelClass, noPart);
}

bool LatestTarget::Report(bool connected, DataTypes::Vector3& position, DataTypes::Vector3& orientation,
                          int& modelClass, std::string& noPart) const {
    TargetResult copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = result;
    }
    if (!connected) {
        noPart = copy.valid || copy.noPart.empty() ? "not connected" : copy.noPart;
    } else if (!copy.valid) {
        noPart = copy.noPart.empty() ? "no result" : copy.noPart;
    } else {
        noPart = copy.modelClass == -1 ? (copy.noPart.empty() ? "no part" : copy.noPart) : "";
    }
    if (!copy.valid || !connected) {
        position = DataTypes::Vector3();
        orientation = DataTypes::Vector3();
        modelClass = -1;
        return false;
    }
    position = copy.position;
    orientation = DataTypes::Vector3(static_cast<float>(FoldAngle(static_cast<float>(copy.angle))), 0.0f, 0.0f);
    modelClass = copy.modelClass;
    return true;
}

ProgramTarget LatestTarget::AngleTarget(bool connected) const {
    ProgramTarget target;
    DataTypes::Vector3 orientation;
    target.part = Report(connected, target.position, orientation, target.modelClass, target.noPart) &&
                  target.modelClass != -1;
    target.angle = orientation.x;
    target.hasTilt = false;
    return target;
}

}  // namespace Camera
