#pragma once
// What the demonstration client tells its user when the program it started stops by an error.

#include <string>

namespace DemoClient {

// `execError` is the controller's "EXECERROR <command> <program> <text>" line. A program written
// for another robot stops at its first target this one cannot reach or hold within its joints'
// limits (a "PathGen Error"); any other error (a drive, the E-stop, the program's own text) is
// the error itself and says nothing about the robot.
inline std::string ProgramErrorVerdict(const std::string& program, int joints, const std::string& execError) {
    if (execError.find("PathGen Error") != std::string::npos)
        return program + " does not fit this " + std::to_string(joints) +
               "-joint robot; give a program of its own with --program (a file under Data/Programs/)";
    return program + " stopped by the error above; the controller's log says more";
}

}  // namespace DemoClient
