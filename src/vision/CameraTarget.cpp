/*
 * Keeps one camera's latest recognition result behind a mutex and turns it into what robot
 * programs read. Store and Update number each result from a running count, and Triggered records
 * that count. This lets TakeAngleTarget tell a result that answers the trigger from an older one.
 * Every reader copies the result under the lock and builds its answer from the copy through the
 * static Report, which AngleTarget and TakeAngleTarget both reuse.
 */
#include "vision/CameraTarget.h"

namespace Camera {

// It folds only once, so an input beyond ±540 stays out of range; for example, 600 becomes 240.
double FoldAngle(double angle) {
    if (angle > 180.0) angle -= 360.0;
    if (angle < -180.0) angle += 360.0;
    return angle;
}

void LatestTarget::Store(const TargetResult& stored) {
    std::lock_guard<std::mutex> lock(mutex);
    result = stored;
    // The number is set after the copy, so any number in the caller's result is overwritten; the
    // first result gets 1.
    result.number = ++results;
}

void LatestTarget::Triggered(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    result.valid = false;
    result.noPart = reason;
    // A result stored afterwards gets a number above triggeredAt, so the held one no longer counts
    // as fresh.
    triggeredAt = results;
    ++triggers;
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
    return Report(copy, connected, position, orientation, modelClass, noPart);
}

bool LatestTarget::Report(const TargetResult& copy, bool connected, DataTypes::Vector3& position,
                          DataTypes::Vector3& orientation, int& modelClass, std::string& noPart) {
    if (!connected) {
        // With the connection gone, a held reason is kept only for an invalid result: invalid with
        // "FAIL" gives "FAIL", while valid gives "not connected". A valid result with class -1
        // still returns true, with "no part" or the held reason.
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
    // The angle passes through float before folding, so it carries only float precision.
    orientation = DataTypes::Vector3(static_cast<float>(FoldAngle(static_cast<float>(copy.angle))), 0.0f, 0.0f);
    modelClass = copy.modelClass;
    return true;
}

ProgramTarget LatestTarget::AngleTarget(const TargetResult& copy, bool connected) {
    ProgramTarget target;
    DataTypes::Vector3 orientation;
    // A part needs both a reportable result and a class other than -1.
    target.part = Report(copy, connected, target.position, orientation, target.modelClass, target.noPart) &&
                  target.modelClass != -1;
    target.angle = orientation.x;
    target.hasTilt = false;
    return target;
}

ProgramTarget LatestTarget::AngleTarget(bool connected) const {
    TargetResult copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = result;
    }
    return AngleTarget(copy, connected);
}

ProgramTarget LatestTarget::TakeAngleTarget(bool connected) {
    TargetResult copy;
    bool fresh = false;
    bool sinceTrigger = false;
    uint64_t trigger = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = result;
        trigger = triggers;
        // Example: with results 3 and taken 2, a trigger sets triggeredAt to 3. The held number 3
        // is not above it, so the reason is the trigger one. A Store then makes result 4, which is
        // fresh and sets taken to 4.
        sinceTrigger = triggers > 0 && triggeredAt >= taken;
        fresh = connected && copy.number > taken && copy.number > triggeredAt;
        if (fresh) taken = copy.number;
    }
    ProgramTarget target;
    if (fresh) {
        target = AngleTarget(copy, connected);
    } else if (!connected) {
        target.noPart = "not connected";
    } else {
        // A result already taken, or one from before the trigger, is no new part.
        if (sinceTrigger)
            target.noPart = "no answer yet since the trigger";
        else
            target.noPart = copy.number == 0 ? "no result yet" : "no new result since the last one taken";
    }
    target.hasTilt = false;
    target.trigger = trigger;
    target.result = copy.number;
    return target;
}

}  // namespace Camera
