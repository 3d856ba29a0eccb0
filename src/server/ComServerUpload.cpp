// File upload: "UploadFileInit" names a file under Data/ and the number of
// lines, each "UploadFileLine" carries one line as typed, "UploadFileFinish"
// puts the file in place. None is answered; results go to the log and, for
// path errors and the end, to every client as a server message.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/LogSingleton.h"
#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"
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

// Checks the whole path before anything is created; the text of the first fault, or empty.
std::string PathFault(const std::string& name, const std::string& path) {
    // Without a name the scan takes the end token for it.
    if (name.empty() || name == "HXPEND") return "HXP-Server: Invalid path: no file name given";
    if (HasControlCharacter(name)) return "HXP-Server: Invalid path: " + path + ", holds control characters";
    if (name.find("..") != std::string::npos) return "HXP-Server: Invalid path: " + path + ", must not be relative!";
    // A leading "/" gives two in a row after "Data/"; an empty last part names no file.
    if (path.find("//", 1) != std::string::npos || name.back() == '/')
        return "HXP-Server: Invalid path: " + path;
    return std::string();
}

// Creates the missing directories of the path (not its last part); false after a reported failure.
bool CreateDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        struct stat info {};
        if (stat(prefix.c_str(), &info) != 0) {
            if (mkdir(prefix.c_str(), 0777) != 0) {
                Report("HXP-Server: Could not create path '" + prefix + "'", true);
                return false;
            }
        } else if (!S_ISDIR(info.st_mode)) {
            Report("HXP-Server: Could not create path '" + prefix + "': exists but is no directory", true);
            return false;
        }
    }
    return true;
}

}  // namespace

void ComServer::CmdUploadFileInit(const char* message, int, char**) {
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
    int32_t counter = 0;
    int32_t lines = 0;
    std::string name;
    HXPScanner::Command(message, "UploadFileInit", counter).Word(name, 511).Int(lines);
    m_UploadName = name;
    log->add("");
    log->addFormat("HXP-Server: Starting file upload: %s, %d", name, static_cast<int>(lines));
    m_UploadLineCount = lines;

    const std::string path = log->get_rootPath() + "Data/" + name;
    const std::string fault = PathFault(name, path);
    if (!fault.empty()) {
        Report(fault, false);
        return;
    }
    if (lines < 0) {
        Report("HXP-Server: Upload of " + name + " refused: " + std::to_string(lines) +
                   " lines announced, must be 0 or more",
               true);
        return;
    }
    if (!CreateDirectories(path)) return;
    if (!m_Upload.Open(path)) {
        Report("HXP-Server: Could not open file '" + path + "': " + std::strerror(errno), true);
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
    // The line follows "HXPSTART <counter> CMD UploadFileLine " typed with single blanks
    // and ends before " HXPEND"; its own blanks are kept. Nothing between the keyword
    // and the end token is an empty line, never the end token itself.
    const std::size_t length = std::strlen(message);
    std::size_t counterLength = 0;
    if (length > 9) {
        std::size_t at = 9;
        while (at < length && message[at] == ' ') ++at;
        while (at + counterLength < length && message[at + counterLength] != ' ') ++counterLength;
    }
    const std::size_t start = 29 + counterLength;
    std::string line;
    if (length >= start + 7) line = std::string(message + start, length - start - 7);
    LogSingleton* log = LogSingleton::instance();
    const int32_t number = m_UploadLinesWritten;
    if (m_UploadLinesWritten < std::numeric_limits<int32_t>::max()) ++m_UploadLinesWritten;
    // Past the cap the lines are only counted, not logged either: they would flood the log.
    if (!m_UploadRefusal.empty()) return;
    log->addFormat("   File upload line %d: %s", static_cast<int>(number), line);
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
    const std::string path = m_Upload.Path();
    std::string refusal = m_UploadRefusal;
    if (refusal.empty() && (m_UploadFramesLost > 0 || m_UploadLinesWritten != m_UploadLineCount)) {
        refusal = std::to_string(m_UploadLineCount) + " lines announced, " + std::to_string(m_UploadLinesWritten) +
                  " received";
        if (m_UploadFramesLost > 0) refusal += ", " + std::to_string(m_UploadFramesLost) + " frames dropped (too long)";
    }
    if (refusal.empty() && m_Upload.Flush()) refusal = UploadedFileFault(m_UploadName, m_Upload.TemporaryPath());
    if (!refusal.empty()) {
        m_Upload.Discard();
        const std::string text = "HXP-Server: Upload of " + m_UploadName + " refused, " + refusal +
                                 "; the stored file is kept";
        Report(text, true);
        SendCmdError(counter, "upload refused, " + refusal);
        return;
    }
    if (!m_Upload.Commit()) {
        Report("HXP-Server: Could not write uploaded file '" + path + "'", true);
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

}  // namespace

std::string ComServer::UploadedFileFault(const std::string& name, const std::string& temporary) const {
    const bool robotFile = Under(name, "Robots/");
    if (!robotFile && !Under(name, "Projects/")) return std::string();
    LogSingleton* log = LogSingleton::instance();
    log->addFormat("HXP-Server: Checking uploaded %s %s as the controller does at start-up",
                   robotFile ? "robot file" : "project file", name);
    const int velocitySetting = m_RobotMaster != nullptr ? m_RobotMaster->GetVelocitySetting() : 0;
    ProjectManager::CheckedRobot running;
    if (m_RobotMaster != nullptr) {
        running.type = log->get_robotType();
        running.joints = m_RobotMaster->GetRobotJointCount();
    }
    const std::string fault =
        robotFile ? RobotFileFault(temporary, velocitySetting) : ProjectFileFault(temporary, running, velocitySetting);
    if (fault.empty()) {
        log->addFormat("HXP-Server: Uploaded %s passed the start-up checks", name);
        return fault;
    }
    // The reason names the file the client uploaded, not the copy it was checked in.
    std::string reason = fault;
    const std::string stored = log->get_rootPath() + "Data/" + name;
    for (std::size_t at = reason.find(temporary); at != std::string::npos; at = reason.find(temporary, at)) {
        reason.replace(at, temporary.size(), stored);
        at += stored.size();
    }
    return "it would not start: " + reason;
}
