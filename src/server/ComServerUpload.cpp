// File upload: "UploadFileInit" names a file under Data/ and the number of
// lines, each "UploadFileLine" carries one line as typed, "UploadFileFinish"
// puts the file in place. None is answered; results go to the log and, for
// path errors and the end, to every client as a server message.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "common/LogSingleton.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/Tool.h"
#include "server/ComServer.h"
#include "server/ComServerTokens.h"
#include "server/HXPScanner.h"

namespace {

using ComServerTokens::HasControlCharacter;

void Report(const std::string& text, bool error) {
    LogSingleton* log = LogSingleton::instance();
    if (error)
        log->addError(text);
    else
        log->add(text);
    log->ServerSetMessage(text);
}

// The name as the file system takes it: "." parts dropped, so "./Robots/x" is checked as
// the robot folder it writes into. Empty and ".." parts stay for PathFault to refuse.
std::string Normalised(const std::string& name) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part != ".") {
            if (!first) out += '/';
            out += part;
            first = false;
        } else if (end == std::string::npos && !first) {
            out += '/';  // "x/." names the folder x: no file
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Checks the whole name (relative to Data/) before anything is created; the text of the first fault, or empty.
std::string PathFault(const std::string& name) {
    // Without a name the scan takes the end token for it.
    if (name.empty() || name == "HXPEND") return "HXP-Server: Invalid path: no file name given";
    const std::string shown = "Data/" + name;
    if (HasControlCharacter(name)) return "HXP-Server: Invalid path: " + shown + ", holds control characters";
    if (name.find("..") != std::string::npos) return "HXP-Server: Invalid path: " + shown + ", must not be relative!";
    // A leading "/" gives two in a row after "Data/"; an empty last part names no file.
    if (name.front() == '/' || name.find("//") != std::string::npos || name.back() == '/')
        return "HXP-Server: Invalid path: " + shown;
    return std::string();
}

// Creates the missing directories of Data/ + name (not its last part); the fault, or empty.
std::string CreateDirectories(const std::string& root, const std::string& name) {
    const std::string path = root + "Data/" + name;
    for (std::size_t slash = path.find('/', root.size() + 5); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        const std::string shown = prefix.substr(root.size());
        struct stat info {};
        if (stat(prefix.c_str(), &info) != 0) {
            if (mkdir(prefix.c_str(), 0777) != 0) return "HXP-Server: Could not create path '" + shown + "'";
        } else if (!S_ISDIR(info.st_mode)) {
            return "HXP-Server: Could not create path '" + shown + "': exists but is no directory";
        }
    }
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return "HXP-Server: Invalid path: Data/" + name + ", a folder";
    return std::string();
}

// Where an upload line begins: after "HXPSTART", the counter, the type and the keyword (each
// ended by one blank or more) and the one blank that ends the keyword.
std::size_t UploadLineStart(const std::string& frame) {
    std::size_t at = 0;
    for (int token = 0; token < 4; ++token) {
        while (at < frame.size() && frame[at] == ' ') ++at;
        while (at < frame.size() && frame[at] != ' ') ++at;
    }
    return at < frame.size() ? at + 1 : frame.size();
}

}  // namespace

void ComServer::RefuseUploadInit(int counter, const std::string& text) {
    Report(text, true);
    SendCmdError(counter, "upload refused, " + text.substr(std::strlen("HXP-Server: ")));
}

void ComServer::CmdUploadFileInit(const char* message, int counter, char**) {
    LogSingleton* log = LogSingleton::instance();
    if (m_UploadActive) {
        // Its lines must not run on into the new file.
        log->addFormat("HXP-Server: Discarding unfinished upload: %s", m_UploadName);
        m_Upload.Discard();
    }
    m_UploadActive = false;
    m_UploadLineCount = 0;
    m_UploadLinesWritten = 0;
    m_UploadFramesLost = 0;
    m_UploadRefusal.clear();
    int32_t scanned = 0;
    int32_t lines = 0;
    std::string typed;
    HXPScanner::Command(message, "UploadFileInit", scanned).Word(typed, 511).Int(lines);
    log->add("");
    log->addFormat("HXP-Server: Starting file upload: %s, %d", typed, static_cast<int>(lines));
    // Every check below, and every text, takes the name as the file system will.
    const std::string name = Normalised(typed);
    m_UploadName = name;
    m_UploadLineCount = lines;

    const std::string fault = PathFault(name);
    if (!fault.empty()) {
        RefuseUploadInit(counter, fault);
        return;
    }
    if (lines < 0) {
        RefuseUploadInit(counter, "HXP-Server: Upload of " + name + " refused: " + std::to_string(lines) +
                                      " lines announced, must be 0 or more");
        return;
    }
    const std::string root = log->get_rootPath();
    const std::string folderFault = CreateDirectories(root, name);
    if (!folderFault.empty()) {
        RefuseUploadInit(counter, folderFault);
        return;
    }
    const std::string path = root + "Data/" + name;
    if (!m_Upload.Open(path)) {
        RefuseUploadInit(counter, "HXP-Server: Could not open file 'Data/" + name + "': " + std::strerror(errno));
        return;
    }
    m_UploadActive = true;
    log->addFormat("   Full path: %s", path);
}

void ComServer::FrameDropped() {
    if (!m_UploadActive) return;
    if (m_UploadFramesLost < std::numeric_limits<int32_t>::max()) ++m_UploadFramesLost;
    // Once per upload; the finish reports how many.
    if (m_UploadFramesLost == 1)
        LogSingleton::instance()->addErrorFormat("HXP-Server: a frame was dropped during the upload of %s, it will "
                                                 "not be put in place",
                                                 m_UploadName);
}

void ComServer::CmdUploadFileLine(const char* message, int, char**) {
    if (!m_UploadActive) return;
    // The line follows "HXPSTART <counter> CMD UploadFileLine " and the one blank after the
    // keyword (the head's other blanks may be more than one) and ends before " HXPEND"; its
    // own blanks are kept. Nothing between the keyword and the end token is an empty line,
    // never the end token itself.
    const std::string frame(message);
    const std::string rest = frame.substr(UploadLineStart(frame));
    std::string line;
    std::string unstorable;
    if (m_FrameHoldsNul)
        unstorable = "a NUL byte";
    else if (rest.size() >= 7 && rest.compare(rest.size() - 7, 7, " HXPEND") == 0)
        line = rest.substr(0, rest.size() - 7);
    else if (rest != "HXPEND")
        unstorable = "no end token";
    LogSingleton* log = LogSingleton::instance();
    const int32_t number = m_UploadLinesWritten;
    if (m_UploadLinesWritten < std::numeric_limits<int32_t>::max()) ++m_UploadLinesWritten;
    // Past the cap the lines are only counted, not logged either: they would flood the log.
    if (!m_UploadRefusal.empty()) return;
    log->addFormat("   File upload line %d: %s", static_cast<int>(number), line);
    if (!unstorable.empty()) {
        // Stored otherwise than sent, the file would not be the client's.
        m_UploadRefusal = "line " + std::to_string(number) + " holds " + unstorable;
        m_Upload.Discard();
        log->addErrorFormat("HXP-Server: Upload of %s refused, %s; the rest is not written", m_UploadName,
                            m_UploadRefusal);
        return;
    }
    if (m_Upload.Bytes() + line.size() + 1 > HXPUploadFile::MaxBytes) {
        // Freed at once: the rest of the upload is only counted.
        m_UploadRefusal = "larger than " + std::to_string(HXPUploadFile::MaxBytes) + " bytes";
        m_Upload.Discard();
        log->addErrorFormat("HXP-Server: Upload of %s %s, the rest is not written", m_UploadName, m_UploadRefusal);
        return;
    }
    m_Upload.WriteLine(line);
}

void ComServer::CmdUploadFileFinish(const char*, int counter, char**) {
    if (!m_UploadActive) return;
    m_UploadActive = false;
    LogSingleton* log = LogSingleton::instance();
    std::string refusal = m_UploadRefusal;
    if (refusal.empty() && (m_UploadFramesLost > 0 || m_UploadLinesWritten != m_UploadLineCount)) {
        refusal = std::to_string(m_UploadLineCount) + " lines announced, " + std::to_string(m_UploadLinesWritten) +
                  " received";
        if (m_UploadFramesLost > 0) refusal += ", " + std::to_string(m_UploadFramesLost) + " frames dropped (too long)";
    }
    if (refusal.empty() && !m_Upload.Flush()) refusal = std::string("not stored, ") + std::strerror(m_Upload.Error());
    if (refusal.empty()) refusal = UploadedFileFault(m_UploadName, m_Upload.TemporaryPath());
    if (!refusal.empty()) {
        m_Upload.Discard();
        const std::string text = "HXP-Server: Upload of " + m_UploadName + " refused, " + refusal +
                                 "; the stored file is kept";
        Report(text, true);
        SendCmdError(counter, "upload refused, " + refusal);
        return;
    }
    if (!m_Upload.Commit()) {
        // The disk did not take it: the client hears so and sends it again.
        const std::string reason = std::string("not stored, ") + std::strerror(m_Upload.Error());
        Report("HXP-Server: Could not write uploaded file 'Data/" + m_UploadName + "': " + reason +
                   "; the stored file is kept",
               true);
        SendCmdError(counter, "upload refused, " + reason);
        return;
    }
    // The count announced by the init, as the client expects it back.
    const std::string text = m_UploadName + " uploaded, " + std::to_string(m_UploadLineCount) + " lines";
    log->add(text);
    log->add("");
    log->DisplayAndServerSetMessage(text);
}

namespace {

bool Under(const std::string& name, const char* folder) { return name.compare(0, std::strlen(folder), folder) == 0; }

// A robot file as start-up reads it: the robot master's part, then the geometry it names.
// joints is set to the geometry's joint count.
std::string RobotFileFault(const std::string& path, int velocitySetting, int* joints = nullptr) {
    LogSingleton::CheckScope check;
    RobotMaster scratch;
    if (scratch.ReadConfigFile(path) == 0 && !check.Failed()) {
        std::unique_ptr<RobotKinematic> kinematic = KinematicFactory::Create(scratch.GetKinematicType());
        if (kinematic) kinematic->Init("Upload", scratch.GetKinematicType(), path, velocitySetting);
        if (kinematic && joints != nullptr) *joints = kinematic->nrOfJoints;
    }
    if (!check.Failed()) return std::string();
    return check.Reason().empty() ? std::string("not a robot file") : check.Reason();
}

// A project file as start-up reads it, every value judged, on a scratch manager that
// applies none of them to the running controller; then the robot file it names, which
// start-up reads next.
std::string ProjectFileFault(const std::string& path, const ProjectManager::CheckedRobot& running,
                             int velocitySetting) {
    auto check = [&path](const ProjectManager::CheckedRobot& robot, std::string& robotFile) {
        LogSingleton::CheckScope scope;
        ProjectManager scratch;
        scratch.CheckProjectFile(path, robot, robotFile);
        if (!scope.Failed()) return std::string();
        return scope.Reason().empty() ? std::string("not a project file") : scope.Reason();
    };
    std::string robotFile;
    std::string fault = check(running, robotFile);
    if (!fault.empty()) return fault;
    int joints = 0;
    fault = RobotFileFault(LogSingleton::instance()->get_rootPath() + "Data/Robots/" + robotFile, velocitySetting,
                           &joints);
    if (!fault.empty()) return "robot file Robots/" + robotFile + ": " + fault;
    // Another arm than the running one: its home position is judged against that arm's joints.
    const std::string type = robotFile.substr(0, robotFile.rfind('/'));
    if (type == running.type) return std::string();
    ProjectManager::CheckedRobot named;
    named.type = type;
    named.joints = joints;
    return check(named, robotFile);
}

// A tool file as start-up reads it for the gripper a project names.
std::string ToolFileFault(const std::string& path) {
    LogSingleton::CheckScope check;
    Tool scratch;
    scratch.ReadConfigFile(path);
    if (!check.Failed()) return std::string();
    return check.Reason().empty() ? std::string("not a tool file") : check.Reason();
}

bool SameFile(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

std::string ComServer::UploadedFileFault(const std::string& name, const std::string& temporary) const {
    LogSingleton* log = LogSingleton::instance();
    const std::string stored = log->get_rootPath() + "Data/" + name;
    // The files start-up reads: any robot file, any project file and the one the front-end
    // names wherever it lies, and any tool file a project may name. (The front-end file lies
    // beside Data/, out of an upload's reach.)
    const bool robotFile = Under(name, "Robots/");
    const bool toolFile = Under(name, "Tools/");
    const bool projectFile = Under(name, "Projects/") ||
                             (m_ProjectManager != nullptr && !m_ProjectManager->GetProjectFile().empty() &&
                              SameFile(m_ProjectManager->GetProjectFile(), stored));
    if (!robotFile && !toolFile && !projectFile) return std::string();
    const char* kind = robotFile ? "robot file" : (toolFile ? "tool file" : "project file");
    log->addFormat("HXP-Server: Checking uploaded %s %s as the controller does at start-up", kind, name);
    const int velocitySetting = m_RobotMaster != nullptr ? m_RobotMaster->GetVelocitySetting() : 0;
    ProjectManager::CheckedRobot running;
    if (m_RobotMaster != nullptr) {
        running.type = log->get_robotType();
        running.joints = m_RobotMaster->GetRobotJointCount();
    }
    const std::string fault = robotFile  ? RobotFileFault(temporary, velocitySetting)
                              : toolFile ? ToolFileFault(temporary)
                                         : ProjectFileFault(temporary, running, velocitySetting);
    if (fault.empty()) {
        log->addFormat("HXP-Server: Uploaded %s passed the start-up checks", name);
        return fault;
    }
    // The reason names the file the client uploaded, relative to the data folder, not the copy it was checked in.
    std::string reason = fault;
    const std::string shown = "Data/" + name;
    for (std::size_t at = reason.find(temporary); at != std::string::npos; at = reason.find(temporary, at)) {
        reason.replace(at, temporary.size(), shown);
        at += shown.size();
    }
    // Other files the check read (the robot file a project names) by their place under the root too.
    const std::string& root = log->get_rootPath();
    for (std::size_t at = root.empty() ? std::string::npos : reason.find(root); at != std::string::npos;
         at = reason.find(root, at)) {
        reason.erase(at, root.size());
    }
    return "it would not start: " + reason;
}
