#pragma once
// What the simulated bus needs from a robot configuration file (the
// Data/Robots/ format): the bus protocol and the joint modules on it.

#include <string>
#include <vector>

namespace CanSim {

class SimRobotConfig {
public:
    struct Joint {
        int canId = 0;
        float gearScale = 190.0f;
        float gearZero = 0.0f;
        float acceleration = 0.0f;  // "JointAccelerations" A<n>, joint units/s^2; 0: not given
        // What the motion judge holds the set-points to; 0: not given.
        float velocity = 0.0f;      // "JointVelocities" A<n>, joint units/s
        float jerk = 0.0f;          // "JointAccelerationIncs" A<n>, joint units/s^3
        bool range = false;         // "SoftwareMinMax" A<n>Min and A<n>Max, both given and apart
        float min = 0.0f;
        float max = 0.0f;
        bool positionMode = true;   // an external axis with "MotionMode" "Velocity" gets no positions
        bool velocityMode = false;  // "MotionMode" "Velocity": judged by its velocity set-points
    };

    std::string protocol;            // "BusConfiguration" "Protocol"
    std::vector<Joint> joints;       // "Joint0" .. "Joint<NrOfJoints-1>"
    // Not in the robot file: the project's "ExternalAxis" elements in document
    // order, and the bus gripper its tool file names ("INTERFACE" Protocol "bus").
    std::vector<Joint> externalAxes;
    bool busTool = false;
    Joint tool;
    std::vector<int> dioModuleIds;   // not in the robot file: from the project or the command line
    // Where the joint modules stand at power-on, in joint units: the project's home position.
    std::vector<float> home;
    bool mainIOModule = true;
    double cycleTimeMs = 10.0;       // "BusConfiguration" "CycleTimeMS"
    int velocitySet = 0;             // the project's "Robot" "VelocitySetting": which limit elements apply
    int estopChannel = -1;           // "EStopMonitoring" "DInChannel": the E-stop input, active low

    // Reads "Robot"/"BusConfiguration". False with a reason when the file
    // cannot be read or names no usable joints.
    static bool Load(const std::string& path, SimRobotConfig& out, std::string& error);
    // Reads "ProjectFile"/"Robot" "Homepos" into `home` (blank-separated; a value
    // that is no number counts as 0, as the controller takes it). False with a
    // reason when the file cannot be read or has no Robot element.
    static bool LoadHome(const std::string& projectPath, SimRobotConfig& out, std::string& error);
    // Reads the project's external axes and, through "Robot" "Tool", the tool
    // file under Data/Tools/ beside the project's Data/Projects/. A tool file
    // that cannot be read or names no bus module adds none (the controller
    // reports it itself). False with a reason when the project cannot be read
    // or an axis has no usable ID.
    static bool LoadCell(const std::string& projectPath, SimRobotConfig& out, std::string& error);
    // True for the protocols whose modules the simulation provides.
    bool IsVQTCANV2() const { return protocol == "VQTCANV2" || protocol == "VQTCANV3"; }
    bool IsVQTCAN() const { return protocol == "VQTCAN"; }
    bool IsCANopen() const { return protocol.compare(0, 7, "CANopen") == 0; }
};

}  // namespace CanSim
