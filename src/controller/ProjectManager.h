#pragma once
// Finds the current project through the front-end file, reads the project
// file once at start-up and writes changed settings back. Rewrites are
// coalesced: any thread may queue one; the main loop performs it once the
// requests have settled (or at once when forced).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/ProjectCloudSettings.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2
namespace Cloud {
class MqttClient;
}  // namespace Cloud
namespace Modbus {
class ModbusServer;
}  // namespace Modbus
class ProjectTarget;
class BackgroundFileWriter;
class ExternalAxis;
namespace ConfigValue {
class Checked;
}  // namespace ConfigValue
namespace DataTypes {
class Vector3;
}  // namespace DataTypes

class ProjectManager {
public:
    // Wall-clock seconds, like time(); replaceable so tests need not sleep.
    using Clock = std::function<std::time_t()>;

    explicit ProjectManager(Cloud::MqttClient* cloud = nullptr);
    ~ProjectManager();
    ProjectManager(const ProjectManager&) = delete;
    ProjectManager& operator=(const ProjectManager&) = delete;

    // Front-end file, then the project file it names; 0 on success.
    int OpenProject(ProjectTarget* robotMaster);
    // 0, or 1 missing, 2 not valid, 3 no project named, 4/5 exception caught.
    int ReadFrontend(std::string& name);
    // 0, or 1 to 6 (the serious-fail reason tells which line failed).
    int ReadProjectFile(const std::string& projectName, ProjectTarget* robotMaster);
    // The arm that runs now, so a check can judge the home position against its joints.
    struct CheckedRobot {
        std::string type;
        int32_t joints = 0;
    };
    // Reads a project file at any path with the checks of start-up and applies
    // nothing: no robot master, shared log settings or cameras are changed, and
    // the result is as ReadProjectFile's. Meant for a scratch manager inside a
    // check scope, which keeps the serious-fail reason. robotFile is set to the
    // robot file the project names, below Data/Robots/, once its Robot line is read.
    int CheckProjectFile(const std::string& path, const CheckedRobot& runningRobot, std::string& robotFile);

    // Marks the project file dirty; no lock, callable from any thread.
    void QueueUpdateProjectFile();
    // Called, on the thread that learns it, when the write that carries a change could not
    // store it, with the reason; a failed write stays pending and is tried again.
    using NotStored = std::function<void(const std::string& reason)>;
    // As above, and the one who asked is told if the write that carries the change fails.
    void QueueUpdateProjectFile(NotStored told);
    // Rewrites when a request is pending and forced, or its time has come.
    // Unforced, it returns at once when another rewrite holds the lock;
    // forced, it waits for that rewrite and then writes what is still pending.
    void UpdateConfiguration(ProjectTarget* robotMaster, bool force);
    // Writes the current settings into the project file; call with the rewrite lock held.
    void UpdateProjectFile(ProjectTarget* robotMaster);

    static bool TranslateXmlError(int code, std::string& text);
    // The largest PLC channel or step number the project file may hold (-1 is none).
    static constexpr int MaxPLCNumber = 1000000;
    // The checks of the project file's "VirtualBox" and of the values of an
    // "ExternalAxis" line, shared by start-up and the remote settings that
    // change them: refusals go to `values`, taken values to the outputs.
    static void ReadVirtualBox(ConfigValue::Checked& values, const tinyxml2::XMLElement* box, bool& active,
                               DataTypes::Vector3& min, DataTypes::Vector3& max);
    static void ReadExternalAxisValues(ConfigValue::Checked& values, const tinyxml2::XMLElement* e,
                                       ExternalAxis& axis);
    static int QueryIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int defaultValue);
    static void wait(int ms);

    // ---- Seams ----
    void SetClock(Clock clock);
    // The controller's main loop turns this on: a rewrite then reaches the disk on a
    // thread of its own and the loop goes on at once (a forced rewrite still waits).
    void SetWritesInBackground(bool background);
    // Waits until a rewrite handed to that thread is on the disk.
    void WaitForWrites();
    // Root directory with a trailing slash; empty uses the log's root path.
    void SetRootPath(const std::string& rootPath);
    std::string GetRootPath() const;

    const std::string& GetProjectFile() const { return projectFile; }
    bool IsRewritePending() const { return firstRequestTime.load() != 0; }
    Cloud::MqttClient* GetCloudClient() const { return cloud; }

    // ---- Values of the project file that main and the servers use ----
    std::string startProgram;
    std::string logicStartFile;
    float startOverride = 40.0f;
    bool startRepeat = false;
    std::atomic<bool> modbusActive{false};
    // Handed to the Modbus server at start-up; the server keeps them current.
    std::atomic<int32_t> modbusPort{502};
    std::atomic<int32_t> modbusMaxConnections{5};
    // The server whose current port and limit a rewrite writes (a remote
    // change included); without one the values read at start-up are written.
    void SetModbusServer(Modbus::ModbusServer* server) { modbusServer = server; }
    // Cloud link settings: filled by the reader for the cloud client, which
    // hands changed values back here and queues a rewrite; the rewrite writes
    // what is stored here. Guarded by the rewrite lock, so not to be called
    // from inside a rewrite. (The cameras live in the camera manager, which
    // reads and writes their element itself.)
    ProjectCloudSettings GetCloudSettings() const;
    void SetCloudSettings(const ProjectCloudSettings& settings);

private:
    std::time_t Now() const;
    static ProjectCloudSettings CurrentCloudValues(const Cloud::MqttClient& cloud);
    // True when the file is written; false when the write went to the background writer.
    bool CommitProjectFile(tinyxml2::XMLDocument& document);
    // The rewrite in progress did not store its changes: those who asked are told.
    void NotStoredNow(const std::string& reason, bool tryAgain);
    // Reads the file at path; checkOnly set, nothing is applied outside this manager.
    int ReadProjectDocument(const std::string& path, ProjectTarget* robotMaster, const CheckedRobot* checkOnly,
                            std::string* namedRobotFile = nullptr);

    std::string projectFile;
    int32_t rewriteMaxDelay = 15;
    int32_t rewriteQuietTime = 3;
    std::atomic<int64_t> firstRequestTime{0};
    std::atomic<int64_t> lastRequestTime{0};
    // Who asked for the changes not yet taken by a rewrite (toldMutex), and for those of the
    // rewrite in progress (rewrite lock).
    std::mutex toldMutex;
    std::vector<NotStored> waitingTold;
    std::vector<NotStored> writingTold;
    // Held during a rewrite; also guards cloudSettings.
    mutable std::mutex rewriteMutex;
    Cloud::MqttClient* cloud;
    ProjectCloudSettings cloudSettings;
    std::atomic<Modbus::ModbusServer*> modbusServer{nullptr};
    // Values of the file that the reader did not take in: while nobody set
    // them at run time, a rewrite leaves them on disk as they stand.
    bool overrideKept = false;
    float overrideAtRead = 40.0f;
    bool modbusActiveKept = false;
    bool modbusPortKept = false;
    bool cloudKept = false;
    ProjectCloudSettings cloudAtRead;
    // A value of the file was refused at read: the controller does not run the
    // arm, and the file is never rewritten in this run, so it stays as written.
    bool refusedAtRead = false;
    // A camera of the file was left out at read: the rewrite keeps the file's cameras.
    bool camerasKept = false;

    Clock clock;
    std::string rootPath;
    std::unique_ptr<BackgroundFileWriter> backgroundWriter;
};
