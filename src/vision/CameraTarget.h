#pragma once
// The latest recognition result of a network camera: written by its
// connection thread, read by robot programs through GetTargetPos.

#include <cstdint>
#include <mutex>
#include <string>

#include "datatypes/Vector3.h"
#include "vision/CameraInterface.h"

namespace Camera {

// An angle in degrees brought into range once: above 180 less 360, then
// below -180 plus 360 (540 stays 180).
double FoldAngle(double angle);

struct TargetResult {
    DataTypes::Vector3 position;
    double angle = 0.0;
    int modelClass = -1;  // -1: none
    bool valid = false;
    // Why there is no part ("FAIL", an unreadable result, a time-out); empty for a part.
    std::string noPart = "no result yet";
    // Counts the results the camera gave (0: none yet); set by LatestTarget.
    uint64_t number = 0;
};

// One result behind its own lock, so a reader never sees half a result.
class LatestTarget {
public:
    // A new result (also one without a part).
    void Store(const TargetResult& result);
    void Invalidate();
    // No result any more, for the given reason.
    void Invalidate(const std::string& reason);
    // Changes the held result in place under the lock: a new result.
    template <typename Change>
    void Update(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex);
        change(result);
        result.number = ++results;
    }
    // A recognition was asked for: what the camera held before is no answer to it.
    void Triggered(const std::string& reason);
    // Whether a result is held and counts as valid, whatever the connection.
    bool IsValid() const;
    // A camera's GetTargetPos: the held result, its angle as a float folded
    // into the first component, while it is valid and the camera connected;
    // else zeros, class -1 and false.
    bool Report(bool connected, DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass) const;
    // The same with the reason why there is no part: the held one, "not
    // connected" when the connection is gone, and empty for a part.
    bool Report(bool connected, DataTypes::Vector3& position, DataTypes::Vector3& orientation, int& modelClass,
                std::string& noPart) const;
    // What a program takes from a camera whose result is a place and an angle about z
    // (no tool orientation): the part, its place, the angle and the class.
    ProgramTarget AngleTarget(bool connected) const;
    // What a program command takes: a result newer than the last trigger and than the last
    // one taken, taken once; otherwise no part, with the reason ("no answer yet").
    ProgramTarget TakeAngleTarget(bool connected);

private:
    static bool Report(const TargetResult& copy, bool connected, DataTypes::Vector3& position,
                       DataTypes::Vector3& orientation, int& modelClass, std::string& noPart);
    static ProgramTarget AngleTarget(const TargetResult& copy, bool connected);

    mutable std::mutex mutex;
    TargetResult result;
    uint64_t results = 0;    // results given so far
    uint64_t taken = 0;      // the number of the last result a program took
    uint64_t triggeredAt = 0;  // results given when the last trigger came
    uint64_t triggers = 0;
};

}  // namespace Camera
