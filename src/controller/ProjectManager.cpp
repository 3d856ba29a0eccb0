/*
 * Reads the front-end XML to learn which project to open and the log's file and entry limits, then
 * hands that project name to ReadProjectFile. It also batches requests to rewrite the project
 * file: QueueUpdateProjectFile marks a pending request in two atomic timestamps, and a later
 * UpdateConfiguration call writes the file once the requests have gone quiet, grown too old, or
 * the write is forced. Callers may attach a NotStored callback, which moves from waitingTold to
 * writingTold when a rewrite starts and is called by NotStoredNow if that write fails.
 * rewriteMutex serialises rewrites and also guards the cloud settings.
 */
#include "controller/ProjectManager.h"

#include "common/BackgroundFileWriter.h"

#include <chrono>
#include <utility>
#include <exception>
#include <fstream>
#include <limits>
#include <thread>
#include <tinyxml2.h>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"

using tinyxml2::XMLElement;

ProjectManager::ProjectManager(Cloud::MqttClient* cloud) : cloud(cloud) {}

// The background writer finishes what it was given before it ends.
ProjectManager::~ProjectManager() = default;

// The writer is only created when none exists, so calling this twice keeps writes already queued;
// switching off destroys the writer.
void ProjectManager::SetWritesInBackground(bool background) {
    if (background && !backgroundWriter) backgroundWriter = std::make_unique<BackgroundFileWriter>();
    if (!background) backgroundWriter.reset();
}

// Does nothing when writes run in the foreground.
void ProjectManager::WaitForWrites() {
    if (backgroundWriter) backgroundWriter->WaitIdle();
}

// A nonzero code from ReadFrontend (1 to 5) is returned unchanged and the project file is not
// read.
int ProjectManager::OpenProject(ProjectTarget* robotMaster) {
    std::string name;
    const int result = ReadFrontend(name);
    if (result != 0) return result;
    return ReadProjectFile(name, robotMaster);
}

// Returns 0 on success, 1 when the file is missing, 2 when it does not parse or lacks VQTModule, 3
// when no project is named, and 4 or 5 on an exception. Only codes 1 to 3 also put the log into
// serious-fail mode.
int ProjectManager::ReadFrontend(std::string& name) {
    LogSingleton* log = LogSingleton::instance();
    const std::string path = GetRootPath() + "VQTFrontend.xml";
    try {
        log->add("Reading VQTFrontend.xml...");
        // Checked before parsing so a missing file gets its own code, 1, rather than the parse
        // failure's 2.
        if (!std::ifstream(path).is_open()) {
            log->addError("File " + path + " not available! Aborting read()");
            log->set_seriousFailReason("1 VQTFrontend.xml missing");
            log->set_opMode(opModeSeriousFail);
            return 1;
        }
        tinyxml2::XMLDocument document;
        const XMLElement* module = nullptr;
        if (document.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS) {
            module = document.FirstChildElement("VQTModule");
        }
        // A file without its root element is as unusable as one that does not parse.
        if (module == nullptr) {
            log->addError("Could not read file VQTFrontend.xml correctly! Aborting! " + path);
            log->set_seriousFailReason("2 VQTFrontend.xml not valid");
            log->set_opMode(opModeSeriousFail);
            return 2;
        }

        bool named = false;
        // Every child is visited, so if several StartUp elements carry a Project, the last one
        // wins; a StartUp without Project leaves the name unset.
        for (const XMLElement* child = module->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement()) {
            const std::string element = child->Name();
            if (element == "StartUp") {
                const char* project = child->Attribute("Project");
                if (project == nullptr) continue;
                name = project;
                named = true;
                log->add("");
                log->addFormat("ProjectManager: loading project %s", name);
                log->add("");
            } else if (element == "Logging") {
                // The log runs on without a count it cannot use: that count is
                // left out with one line, and the file keeps it as written.
                const struct {
                    const char* name;
                    int max;
                    void (LogSingleton::*set)(unsigned int);
                } counts[] = {{"FileCount", 1000, &LogSingleton::SetLogFileCount},
                              {"EntryCount", 10000000, &LogSingleton::SetMaxEntries}};
                for (const auto& count : counts) {
                    int value = 0;
                    // An absent attribute leaves the log's current value untouched.
                    switch (ConfigValue::Int(child, count.name, 1, count.max, value)) {
                        case ConfigValue::Found::Taken: (log->*count.set)(static_cast<unsigned int>(value)); break;
                        case ConfigValue::Found::Absent: break;
                        case ConfigValue::Found::Refused:
                            log->addError(ConfigValue::NotTaken("ProjectManager", count.name, "Logging",
                                                                "front-end file " + path, child->Attribute(count.name),
                                                                "a count from 1 to " + std::to_string(count.max)) +
                                          " Left out");
                            break;
                    }
                }
            }
        }

        if (!named) {
            log->addError(
                "Error: File VQTFrontend.xml did not contain the project information, missing tag \"Project\" in "
                "line \"StartUp\"?.");
            log->set_seriousFailReason("3 Project not named");
            log->set_opMode(opModeSeriousFail);
            return 3;
        }
        return 0;
    } catch (const std::exception& e) {
        log->addError("Could not read " + path + ": " + e.what());
        return 4;
    } catch (...) {
        log->addError("Could not read " + path + "!");
        return 5;
    }
}

// Returns true with an empty text only for success; every other code returns false, and codes not
// listed get "unknown error".
bool ProjectManager::TranslateXmlError(int code, std::string& text) {
    // By enumerator, so the texts stay right whatever numbers the library gives them.
    switch (code) {
        case tinyxml2::XML_SUCCESS: text.clear(); return true;
        case tinyxml2::XML_NO_ATTRIBUTE: text = "no attribute"; break;
        case tinyxml2::XML_WRONG_ATTRIBUTE_TYPE: text = "wrong attribute type"; break;
        case tinyxml2::XML_ERROR_FILE_NOT_FOUND: text = "file not found"; break;
        case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED: text = "file could not be opened"; break;
        case tinyxml2::XML_ERROR_FILE_READ_ERROR: text = "file read error"; break;
        case tinyxml2::XML_ERROR_PARSING_ELEMENT: text = "error parsing element"; break;
        case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: text = "error parsing attribute"; break;
        case tinyxml2::XML_ERROR_PARSING_TEXT: text = "error parsing text"; break;
        case tinyxml2::XML_ERROR_PARSING_CDATA: text = "error parsing data"; break;
        case tinyxml2::XML_ERROR_PARSING_COMMENT: text = "error parsing comment"; break;
        case tinyxml2::XML_ERROR_PARSING_DECLARATION: text = "error parsing declaration"; break;
        case tinyxml2::XML_ERROR_PARSING_UNKNOWN: text = "error parsing unknown"; break;
        case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: text = "empty document"; break;
        case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: text = "mismatched element"; break;
        case tinyxml2::XML_ERROR_PARSING: text = "error parsing"; break;
        case tinyxml2::XML_CAN_NOT_CONVERT_TEXT: text = "can not convert text"; break;
        case tinyxml2::XML_NO_TEXT_NODE: text = "no text node"; break;
        default: text = "unknown error"; break;
    }
    return false;
}

// The bounds span all of int, so only text that is not a whole number, or a missing attribute,
// falls back to the default.
int ProjectManager::QueryIntAttribOrDefault(const XMLElement* element, const char* name, int defaultValue) {
    // The whole text: "5x" is not 5.
    int value = defaultValue;
    if (ConfigValue::Int(element, name, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value) !=
        ConfigValue::Found::Taken)
        return defaultValue;
    return value;
}

// The compare-exchange writes only while firstRequestTime is 0, so it keeps the start of the
// current batch, while lastRequestTime moves on every call. Requests at 100 and 103 leave first at
// 100 and last at 103.
void ProjectManager::QueueUpdateProjectFile() {
    const int64_t now = static_cast<int64_t>(Now());
    int64_t none = 0;
    firstRequestTime.compare_exchange_strong(none, now);
    lastRequestTime.store(now);
}

// An empty callback is not stored, but the request is still queued.
void ProjectManager::QueueUpdateProjectFile(NotStored told) {
    if (told) {
        std::lock_guard<std::mutex> lock(toldMutex);
        waitingTold.push_back(std::move(told));
    }
    QueueUpdateProjectFile();
}

// The list is swapped out first, so each callback of the failed rewrite is called once, and
// callbacks still waiting for the next cycle are not told.
void ProjectManager::NotStoredNow(const std::string& reason, bool tryAgain) {
    std::vector<NotStored> told;
    told.swap(writingTold);
    // Kept pending: the delayed rewrite stores the changes once the disk takes them, the exit at the latest.
    if (tryAgain) QueueUpdateProjectFile();
    for (const NotStored& tell : told) tell(reason);
}

void ProjectManager::UpdateConfiguration(ProjectTarget* robotMaster, bool force) {
    const int64_t now = static_cast<int64_t>(Now());
    // Deferred so that an unforced call can use try_lock instead of blocking.
    std::unique_lock<std::mutex> lock(rewriteMutex, std::defer_lock);
    if (force) {
        // Before a power-off the last change must reach the disk: wait for a rewrite in progress.
        lock.lock();
    } else if (!lock.try_lock()) {
        return;  // another rewrite runs; the request stays pending
    }
    const int64_t first = firstRequestTime.load();
    // A first time of 0 means no request is pending.
    if (first == 0) return;
    // With requests at 100 and 103 and now at 104, the write is due only if 4 exceeds
    // rewriteMaxDelay or 1 exceeds rewriteQuietTime; the maximum delay stops a steady stream of
    // requests from postponing the write forever.
    const bool due = force || now - first > rewriteMaxDelay || now - lastRequestTime.load() > rewriteQuietTime;
    if (!due) return;
    // Cleared before writing, so a request made during the rewrite starts a new cycle.
    firstRequestTime.store(0);
    lastRequestTime.store(0);
    {
        std::lock_guard<std::mutex> toldLock(toldMutex);
        // Appended rather than replaced, so callbacks from an earlier rewrite that were not yet
        // told are kept; waiting callbacks queued after this point belong to the next cycle.
        writingTold.insert(writingTold.end(), waitingTold.begin(), waitingTold.end());
        waitingTold.clear();
    }
    UpdateProjectFile(robotMaster);
    // Before a power-off the file must be on the disk.
    if (force) WaitForWrites();
}

// Sharing rewriteMutex makes a read wait for a rewrite in progress; a copy is returned.
ProjectCloudSettings ProjectManager::GetCloudSettings() const {
    std::lock_guard<std::mutex> lock(rewriteMutex);
    return cloudSettings;
}

void ProjectManager::SetCloudSettings(const ProjectCloudSettings& settings) {
    std::lock_guard<std::mutex> lock(rewriteMutex);
    cloudSettings = settings;
}

// Blocks only the calling thread.
void ProjectManager::wait(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// An empty clock makes Now fall back to std::time.
void ProjectManager::SetClock(Clock newClock) {
    clock = std::move(newClock);
}

// A slash is added so that GetRootPath() + "VQTFrontend.xml" forms a path: "/data" becomes
// "/data/". An empty path stays empty and keeps the log's root as the fallback.
void ProjectManager::SetRootPath(const std::string& path) {
    rootPath = path;
    if (!rootPath.empty() && rootPath.back() != '/') rootPath += '/';
}

std::string ProjectManager::GetRootPath() const {
    return rootPath.empty() ? LogSingleton::instance()->get_rootPath() : rootPath;
}

std::time_t ProjectManager::Now() const {
    return clock ? clock() : std::time(nullptr);
}
