// Fuzz entry point of the camera plug-in's receiving half: the bytes its IFM
// O2D camera pushes, cut into reads and put together into messages. Any bytes
// must give a finite target or none; never read outside the bytes, crash,
// hang or grow the collected message beyond its bound.
//
// First byte: the largest read, 1 + its value bytes. The rest is the stream.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vision/PluginCameraIFMO2D.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t largest = 1 + static_cast<std::size_t>(data[0]);
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    PluginFramework::CameraIFMO2D camera;
    camera.SetWallClock([] { return static_cast<time_t>(0); });
    for (std::size_t at = 0; at < length; at += largest) {
        camera.Receive(stream + at, std::min(largest, length - at));
        float position[3] = {};
        float rotation = 0.0f;
        int modelClass = 0;
        if (!camera.GetTargetPos(position, &rotation, &modelClass)) continue;
        for (const float value : {position[0], position[1], position[2], rotation}) {
            if (!std::isfinite(value)) std::abort();
        }
    }
    return 0;
}
