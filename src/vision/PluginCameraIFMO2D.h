#pragma once
// The camera plug-in of robot programs: a client of an IFM O2D smart camera
// that pushes its result messages. Pixel positions become robot positions
// through a geometry read from "ConfigSmartCameraIFMO2D.xml" under
// "Data/Plugins/". Messages may arrive cut into several reads and are put
// together first. The client thread is started by the first program start
// that uses the plug-in and ends when the connection closes or fails, so a
// later start connects again; it is joined before the plug-in goes away.

#include <atomic>
#include <ctime>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "datatypes/Matrix44.h"
#include "datatypes/Vector3.h"
#include "vision/ReplyFramer.h"

namespace PluginFramework {

// Sleeps the given milliseconds.
void wait(int milliseconds);

class CameraIFMO2D {
public:
    using WallClock = std::function<time_t()>;

    CameraIFMO2D();
    // Stops and joins the client thread.
    virtual ~CameraIFMO2D();
    CameraIFMO2D(const CameraIFMO2D&) = delete;
    CameraIFMO2D& operator=(const CameraIFMO2D&) = delete;

    // Reads the configuration, then starts the client thread unless one runs.
    void Start();
    // Ends the client thread and waits for it.
    int Stop();
    // False when the file was missing or incomplete; the previous values stay.
    bool ReadConfigFile();
    // 0 an object, -1 a FAIL message, -2 anything else.
    int ParseMessage(const std::string& text);
    // Adds the bytes of one read; every whole message is parsed.
    void Receive(const char* data, std::size_t length);
    // 0 when the target was stored.
    int TransformPixelToMM(int x, int y, int rotation);
    // Position (three floats), rotation and model class of the last object; false without one.
    bool GetTargetPos(float* position, float* rotation, int* modelClass) const;
    // The same for a program's Plugin command: each message's object is taken once, so a
    // later command waits for the next message rather than going to a place already taken.
    bool TakeTargetPos(float* position, float* rotation, int* modelClass);
    // Tells the remote clients about the current state: a change at once, the same state every 5 s.
    void logObjectInfo();

    bool IsConnected() const { return connected; }
    bool IsThreadRunning() const { return threadRunning; }
    // Wall-clock seconds of the reports; replaceable for tests.
    void SetWallClock(WallClock clock);
    std::string GetConfigFilePath() const;
    std::string GetIP() const;
    int GetPort() const;

private:
    void ClientThread();

    std::atomic<bool> connected{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> threadRunning{false};

    // Configuration and target; updates and transforms share it.
    mutable std::mutex mutex;
    const int pixelCentreX = 320;
    const int pixelCentreY = 240;
    std::string ip;
    int port = 0;
    float maxWaitTime = 0.0f;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    DataTypes::Vector3 origin, look, up;
    float zDistance = 0.0f;
    DataTypes::Matrix44 transferMatrix;
    DataTypes::Vector3 targetPosition;
    int pixelX = 0;
    int pixelY = 0;
    float rotation = 0.0f;
    int modelClass = 0;
    bool targetValid = false;
    uint64_t messages = 0;  // messages parsed (guarded by mutex)
    uint64_t taken = 0;     // the message whose object a program took last
    const std::string configFileName = "ConfigSmartCameraIFMO2D.xml";

    std::mutex reportMutex;
    bool lastReportedState = false;
    time_t lastReportTime = 0;
    const int reportInterval = 5;
    WallClock wallClock;

    // Messages cut between reads are put together; only the client thread uses it.
    Camera::ReplyFramer framer{"0000start", "stop", 4096};

    std::mutex startMutex;
    std::thread thread;
};

}  // namespace PluginFramework
