/*
 * Drives the camera and lidar plug-ins for the interpreter and serves a program's Plugin command
 * from the camera. StartPlugins starts the camera's client thread when it is not connected and
 * otherwise only rereads its geometry. ExecutePluginCmdTarget checks the name, lets a connect in
 * progress answer with no target, and copies a taken target into the caller's pose matrix and
 * orientation.
 */
#include "vision/PluginManager.h"

#include <stdexcept>

#include "common/LogSingleton.h"

namespace PluginFramework {

PluginManager::PluginManager() = default;

// Stopping here joins the camera's client thread before the members are destroyed.
PluginManager::~PluginManager() { StopPlugins(); }

void PluginManager::StartPlugins() {
    if (!camera.IsConnected()) {
        camera.Start();
    } else {
        camera.ReadConfigFile();
    }
    if (!lidar.IsConnected()) lidar.StartAutodetectSerial();
}

void PluginManager::StopPlugins() {
    // Also a client still connecting: its thread is joined either way.
    camera.Stop();
    if (lidar.IsConnected()) lidar.Stop();
}

int PluginManager::ExecutePluginCmdTarget(const std::string& name, int* modelClass, float* /*unused*/, float* matrix,
                                          float* orientation, bool* /*inputs*/, bool* /*outputs*/) {
    LogSingleton* log = LogSingleton::instance();
    // The name arrives lower-cased, as the Plugin command stores it; any other name throws.
    if (name != "pluginsmartcameraifmo2d") {
        const std::string text = "Error! Plugin not available: " + name;
        log->addError(text);
        log->DisplayAndServerSetMessage(text);
        throw std::runtime_error("PluginManager - Plugin not available!");
    }
    // Still connecting right after a program start: no target yet, ask again.
    if (!camera.IsConnected() && camera.IsThreadRunning()) {
        *modelClass = -1;
        return 0;
    }
    if (!camera.IsConnected()) {
        const std::string text = "Error! IFM-O2D not connected!";
        log->addError(text);
        log->DisplayAndServerSetMessage(text);
        throw std::runtime_error("PluginManager - Camera not connected!");
    }
    // The matrix is a row-major 4x4 pose whose elements 3, 7 and 11 hold x, y and z; the current
    // values are handed in and written back.
    float position[3] = {matrix[3], matrix[7], matrix[11]};
    float rotation = orientation[0];
    // The class stays -1 unless TakeTargetPos writes one.
    int model = -1;
    const bool received = camera.TakeTargetPos(position, &rotation, &model);
    matrix[3] = position[0];
    matrix[7] = position[1];
    matrix[11] = position[2];
    orientation[0] = rotation;
    *modelClass = model;
    // 0 means no new target this call; 1 only after one was taken and logged.
    if (!received) return 0;
    log->addFormat("PluginManager received target: x=%.1lf  y=%.1lf  z=%.1lf -  A=%.2lf  B=%.2lf  C=%.2lf - modelclass %d",
                   static_cast<double>(matrix[3]), static_cast<double>(matrix[7]), static_cast<double>(matrix[11]),
                   static_cast<double>(orientation[0]), static_cast<double>(orientation[1]),
                   static_cast<double>(orientation[2]), model);
    return 1;
}

}  // namespace PluginFramework
