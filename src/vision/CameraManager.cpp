/*
 * Keeps the cameras by lower-cased name and changes them only on its own updater thread. Add,
 * Remove, Clear and Read queue requests; Updater applies them one at a time in order and takes
 * each off the queue only after Apply. Get and GetCamerasAfterChanges replay the queue over the
 * map, so callers see cameras as they will be. Changes not from the project file make the updater
 * ask the project manager to rewrite the file once the queue is empty. Write and the HXP and CLI
 * builders report the cameras.
 */
#include "vision/CameraManager.h"

#include <sstream>

#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "controller/ProjectManager.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraSimulated.h"
#include "vision/CameraUSB.h"

namespace Camera {

std::string CameraManager::Key(const std::string& name) {
    std::string key = name;
    // Only ASCII capitals change: "Cam1" and "CAM1" share one slot, other bytes stay as they are.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

CameraManager* CameraManager::Instance() {
    // Built on first call, which also starts the updater thread.
    static CameraManager instance;
    return &instance;
}

CameraManager::CameraManager(std::chrono::milliseconds pause, MonotonicClock monotonicClock)
    : updaterPause(pause), clock(std::move(monotonicClock)) {
    updaterThread = std::thread(&CameraManager::Updater, this);
}

CameraManager::~CameraManager() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        // Set under wakeMutex so the updater cannot test its predicate and then miss the notify.
        running = false;
    }
    wake.notify_all();
    if (updaterThread.joinable()) updaterThread.join();
}

void CameraManager::SetProjectManager(ProjectManager* manager) { projectManager = manager; }

ProjectManager* CameraManager::GetProjectManager() const { return projectManager; }

void CameraManager::Queue(ActionRequest request) {
    std::lock_guard<std::mutex> lock(queueMutex);
    requests.push_back(std::move(request));
}

void CameraManager::Add(CameraInterface* camera) {
    if (camera == nullptr) return;
    ActionRequest request;
    request.type = ActionRequest::Add;
    // The manager owns the camera from here on.
    request.camera.reset(camera);
    Queue(std::move(request));
}

void CameraManager::Remove(const std::string& name) {
    ActionRequest request;
    request.type = ActionRequest::Remove;
    request.name = name;
    Queue(std::move(request));
}

void CameraManager::Clear() { Queue(ActionRequest()); }

std::shared_ptr<CameraInterface> CameraManager::Get(const std::string& name) {
    const std::string key = Key(name);
    std::shared_ptr<CameraInterface> result;
    // Map then queue, the same order as GetCamerasAfterChanges. The replay follows the queue: a
    // map entry "cam" with a queued Remove "Cam" then Add "cam" gives the added camera.
    std::lock_guard<std::mutex> mapLock(mapMutex);
    std::lock_guard<std::mutex> queueLock(queueMutex);
    auto found = cameras.find(key);
    if (found != cameras.end()) result = found->second;
    for (const ActionRequest& request : requests) {
        switch (request.type) {
            case ActionRequest::Clear: result.reset(); break;
            case ActionRequest::Remove:
                if (Key(request.name) == key) result.reset();
                break;
            case ActionRequest::Add:
                if (Key(request.camera->GetName()) == key) result = request.camera;
                break;
            default: break;
        }
    }
    return result;
}

// The caller holds mapMutex.
std::shared_ptr<CameraInterface> CameraManager::GetNoLock(const std::string& name) {
    auto found = cameras.find(Key(name));
    return found == cameras.end() ? nullptr : found->second;
}

CameraManager::CameraMap CameraManager::GetCamerasAfterChanges() {
    CameraMap copy;
    std::deque<ActionRequest> pending;
    {
        std::lock_guard<std::mutex> mapLock(mapMutex);
        std::lock_guard<std::mutex> queueLock(queueMutex);
        copy = cameras;
        pending = requests;
    }
    for (const ActionRequest& request : pending) {
        switch (request.type) {
            case ActionRequest::Clear: copy.clear(); break;
            case ActionRequest::Remove: copy.erase(Key(request.name)); break;
            case ActionRequest::Add: copy[Key(request.camera->GetName())] = request.camera; break;
            default: break;
        }
    }
    return copy;
}

void CameraManager::Updater() {
    bool changed = false;
    // Waits first: requests queued at start-up are applied together.
    {
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait_for(lock, updaterPause, [this] { return !running; });
    }
    while (running) {
        ActionRequest request;
        bool pending = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (!requests.empty()) {
                // The request is copied, so Get still finds it in the queue while Apply runs.
                request = requests.front();
                pending = true;
            }
        }
        if (pending) {
            Apply(request);
            // Taken off only now, so Get sees either the request or its result.
            std::lock_guard<std::mutex> lock(queueMutex);
            requests.pop_front();
            if (!request.fromProjectFile) changed = true;
            // The queue is drained before the project file is asked for, so a batch of changes
            // gives one update.
            continue;
        }
        if (changed) {
            // projectManager is read once into a local before it is used.
            if (ProjectManager* manager = projectManager) manager->QueueUpdateProjectFile();
            changed = false;
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait_for(lock, updaterPause, [this] { return !running; });
    }
}

void CameraManager::Apply(const ActionRequest& request) {
    LogSingleton* log = LogSingleton::instance();
    switch (request.type) {
        case ActionRequest::Add: {
            const std::shared_ptr<CameraInterface>& camera = request.camera;
            log->addFormat("Adding camera %s", camera->GetName());
            std::shared_ptr<CameraInterface> replaced;
            {
                std::lock_guard<std::mutex> lock(mapMutex);
                // A new name makes an empty slot; an existing one hands back the camera being
                // replaced.
                std::shared_ptr<CameraInterface>& slot = cameras[Key(camera->GetName())];
                replaced = slot;
                slot = camera;
                mapCount = cameras.size();
            }
            // The old camera's threads end before the new one starts (they may share a device).
            if (replaced && replaced != camera) replaced->Stop();
            replaced.reset();
            camera->Start();
            log->addFormat("Camera %s added", camera->GetName());
            break;
        }
        case ActionRequest::Clear: {
            log->add("Clearing cameras");
            CameraMap taken;
            {
                std::lock_guard<std::mutex> lock(mapMutex);
                // The map is swapped out under the lock; the cameras are stopped outside it.
                taken.swap(cameras);
                mapCount = 0;
            }
            for (auto& entry : taken) entry.second->Stop();
            log->add("Cameras cleared");
            break;
        }
        case ActionRequest::Remove: {
            std::shared_ptr<CameraInterface> camera;
            {
                std::lock_guard<std::mutex> lock(mapMutex);
                // GetNoLock needs mapMutex, held here.
                camera = GetNoLock(request.name);
                if (camera) {
                    log->addFormat("Removing camera %s", request.name);
                    cameras.erase(Key(request.name));
                    mapCount = cameras.size();
                }
            }
            if (camera) {
                camera->Stop();
                log->addFormat("Camera %s removed", request.name);
            }
            break;
        }
        default: break;
    }
}

int CameraManager::Read(const tinyxml2::XMLElement* element, const std::string& file) {
    // Counts only entries left out for their port; entries without Type or Name, of unknown type
    // or failing Read are logged and skipped without counting.
    int leftOut = 0;
    if (element == nullptr) return leftOut;
    LogSingleton* log = LogSingleton::instance();
    ActionRequest clear;
    // Marked as from the project file, so replacing the cameras does not mark the file as changed.
    clear.fromProjectFile = true;
    Queue(std::move(clear));
    for (const tinyxml2::XMLElement* entry = element->FirstChildElement("HwCamera"); entry != nullptr;
         entry = entry->NextSiblingElement()) {
        const char* type = entry->Attribute("Type");
        const char* name = entry->Attribute("Name");
        if (type == nullptr || name == nullptr) {
            log->addError("Camera manager: Could not read camera, invalid tag");
            continue;
        }
        // A port no camera can have: the controller runs on without this camera.
        int port = 0;
        // Only a refused value leaves the camera out.
        if (ConfigValue::Int(entry, "Port", 1, 65535, port) == ConfigValue::Found::Refused) {
            log->addError(ConfigValue::NotTaken("Camera manager", "Port", entry->Name(), file, entry->Attribute("Port"),
                                                "a port from 1 to 65535") +
                          " Camera '" + name + "' left out");
            ++leftOut;
            continue;
        }
        const std::string typeText = type;
        std::unique_ptr<CameraInterface> camera;
        if (typeText == CameraSimulated::TYPE_ID) {
            camera = std::make_unique<CameraSimulated>(name);
        } else if (typeText == CameraUSB::TYPE_ID) {
            camera = std::make_unique<CameraUSB>(name, 0);
        } else if (typeText == CameraIFMO2D::TYPE_ID) {
            camera = std::make_unique<CameraIFMO2D>(name);
        } else if (typeText == CameraBinPicking::TYPE_ID) {
            camera = std::make_unique<CameraBinPicking>(name);
        } else {
            log->addError(std::string("Camera manager: Could not read camera '") + name + "': unknown type '" +
                          typeText + "'");
            continue;
        }
        // The cameras read their element but never change it.
        if (camera->Read(const_cast<tinyxml2::XMLElement&>(*entry)) != 0) {
            log->addError(std::string("Camera manager: Could not read camera '") + name + "'");
            continue;
        }
        ActionRequest add;
        add.type = ActionRequest::Add;
        // Ownership passes from the unique_ptr to the request's shared_ptr.
        add.camera.reset(camera.release());
        add.fromProjectFile = true;
        Queue(std::move(add));
    }
    return leftOut;
}

tinyxml2::XMLElement* CameraManager::Write(tinyxml2::XMLDocument& document) {
    tinyxml2::XMLElement* section = document.NewElement("Cameras");
    // Written from the view after pending changes, so a camera just added is saved too.
    for (auto& entry : GetCamerasAfterChanges()) {
        if (tinyxml2::XMLElement* camera = entry.second->Write(document)) section->InsertEndChild(camera);
    }
    return section;
}

std::vector<std::string> CameraManager::GetHXPResultStrings() {
    std::vector<std::string> lines;
    if (Count() == 0) return lines;
    // Seconds, matching the int32_t lastResultLine.
    const int32_t now = static_cast<int32_t>(clock().tv_sec);
    std::lock_guard<std::mutex> lock(mapMutex);
    for (auto& entry : cameras) {
        CameraInterface& camera = *entry.second;
        // A line goes out for a new result or when more than resultInterval seconds have passed:
        // with an interval of 5, a last line at 100 and now 106, a line is sent though nothing
        // changed.
        if (!camera.newResult && now - camera.lastResultLine <= resultInterval) continue;
        camera.newResult = false;
        camera.lastResultLine = now;
        DataTypes::Vector3 position, orientation;
        int modelClass = -1;
        // The return value is not checked; the line carries whatever the camera left in the
        // outputs.
        camera.GetTargetPos(position, orientation, modelClass);
        std::ostringstream line;
        line << "CAMINFO CameraResult " << camera.GetTypeId() << ' ' << camera.GetName() << ' '
             << camera.GetStatusString() << ' ' << position.x << ' ' << position.y << ' ' << position.z << ' '
             << orientation.x << ' ' << orientation.y << ' ' << orientation.z << ' ' << modelClass;
        lines.push_back(line.str());
    }
    return lines;
}

std::vector<std::string> CameraManager::GetHXPImageStrings() {
    std::vector<std::string> lines;
    if (Count() == 0) return lines;
    const int64_t now = ToMilliseconds(clock());
    std::lock_guard<std::mutex> lock(mapMutex);
    for (auto& entry : cameras) {
        CameraInterface& camera = *entry.second;
        // Both are needed: a new encoding, and more than imageInterval ms since the last line.
        // With 200 ms, a last line at 1000 and now 1150, it is skipped and the flag stays up for a
        // later call.
        if (!camera.newEncodedImage || static_cast<uint64_t>(now - camera.lastImageLine) <=
                                           static_cast<uint64_t>(imageInterval))
            continue;
        std::ostringstream line;
        line << "CAMINFO CameraImage " << camera.GetName() << ' ';
        const std::size_t length = camera.GetEncodedImage(line);
        camera.newEncodedImage = false;
        camera.lastImageLine = now;
        // An empty buffer still gives a line, with NOIMAGE after the name.
        if (length == 0) line << "NOIMAGE";
        lines.push_back(line.str());
    }
    return lines;
}

std::vector<std::string> CameraManager::GetHXPConfigStrings() {
    std::vector<std::string> lines;
    const CameraMap all = GetCamerasAfterChanges();
    // The count comes from Count(), not from the replayed copy, so pending adds are listed but not
    // counted.
    const int count = static_cast<int>(Count());
    for (const auto& entry : all) {
        if (entry.second) lines.push_back(entry.second->GetHXPConfigString(count));
    }
    return lines;
}

std::string CameraManager::GetCLIStateString() {
    if (Count() == 0) return std::string();
    std::string text;
    std::lock_guard<std::mutex> lock(mapMutex);
    // All cameras go into one text with no separator between them beyond the leading spaces.
    for (auto& entry : cameras) {
        DataTypes::Vector3 position, orientation;
        int modelClass = 0;
        entry.second->GetTargetPos(position, orientation, modelClass);
        text += "   Cam: " + entry.second->GetStatusString() + " Pos " + position.ToString() + ", Ori " +
                orientation.ToString() + " Mod " + std::to_string(modelClass);
    }
    return text;
}

}  // namespace Camera
