#pragma once
// A scratch project folder for a benchmark that runs programs through the interpreter: made with its
// Data/Programs folder, the current directory and the log's root while it lives, then removed.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <memory>
#include <tinyxml2.h>

#include "common/LogSingleton.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"

// The kinematic model of a robot file, for the interpreter of a benchmark.
inline std::unique_ptr<RobotKinematic> BenchKinematic(const std::string& path, int cycleMs) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return nullptr;
    const tinyxml2::XMLElement* kin = doc.FirstChildElement("Robot")->FirstChildElement("Kinematic");
    std::unique_ptr<RobotKinematic> arm = KinematicFactory::Create(kin->Attribute("Type"));
    if (arm) {
        arm->Init("Bench", kin->Attribute("Type"), path, -1);
        arm->cycleTimeMs = cycleMs;
    }
    return arm;
}

class BenchProgramDir {
public:
    explicit BenchProgramDir(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir = pattern;
        std::filesystem::create_directories(dir + "/Data/Programs");
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) != nullptr) previousCwd = cwd;
        if (chdir(dir.c_str()) != 0) {
            dir.clear();
            return;
        }
        LogSingleton* log = LogSingleton::instance();
        previousRoot = log->get_rootPath();
        log->SetRootPath(dir + "/");
    }
    ~BenchProgramDir() {
        if (dir.empty()) return;
        LogSingleton::instance()->SetRootPath(previousRoot);
        if (!previousCwd.empty() && chdir(previousCwd.c_str()) != 0) {
            // The next run sets its own directory.
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchProgramDir(const BenchProgramDir&) = delete;
    BenchProgramDir& operator=(const BenchProgramDir&) = delete;

    bool Ok() const { return !dir.empty(); }
    // The folder's programs folder, with a slash.
    std::string Programs() const { return dir + "/Data/Programs/"; }

private:
    std::string dir;
    std::string previousCwd;
    std::string previousRoot;
};
