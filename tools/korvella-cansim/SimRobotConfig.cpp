/*
 * Reads the robot file and the project file into a SimRobotConfig with tinyxml2. Load takes the
 * bus protocol, the joints with their CAN IDs and gearing, the cycle time, the E-stop input
 * channel, and each joint's velocity, acceleration, jerk and software limits. LoadHome takes the
 * home position and the velocity set, and LoadCell takes the external axes and a bus tool. Load
 * reads out.velocitySet and carries the project fields of out over, so LoadHome and LoadCell are
 * meant to run before it. Each loader returns false with a message, leaving out unchanged, when
 * the file or a required element is missing or invalid.
 */
#include "korvella-cansim/SimRobotConfig.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <tinyxml2.h>

namespace CanSim {

bool SimRobotConfig::Load(const std::string& path, SimRobotConfig& out, std::string& error) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "cannot read robot file '" + path + "': " + doc.ErrorStr();
        return false;
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    const tinyxml2::XMLElement* bus = robot ? robot->FirstChildElement("BusConfiguration") : nullptr;
    if (bus == nullptr) {
        error = "robot file '" + path + "' has no Robot/BusConfiguration";
        return false;
    }
    // Built in a local copy so that a failure below leaves out as it was.
    SimRobotConfig cfg;
    const char* protocol = bus->Attribute("Protocol");
    cfg.protocol = protocol ? protocol : "";
    const tinyxml2::XMLElement* jointsElement = bus->FirstChildElement("Joints");
    int count = 0;
    // A missing element, a non-integer value, or a count outside 0 to 16 fails the whole load.
    if (jointsElement == nullptr || jointsElement->QueryIntAttribute("NrOfJoints", &count) != tinyxml2::XML_SUCCESS ||
        count < 0 || count > 16) {
        error = "robot file '" + path + "' has no valid Joints NrOfJoints";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const std::string name = "Joint" + std::to_string(i);
        // Joints are looked up by name under BusConfiguration, from Joint0 to Joint(count-1). A
        // missing one or an ID outside 0 to 0x7FC fails the load.
        const tinyxml2::XMLElement* j = bus->FirstChildElement(name.c_str());
        Joint joint;
        if (j == nullptr || j->QueryIntAttribute("ID", &joint.canId) != tinyxml2::XML_SUCCESS || joint.canId < 0 ||
            joint.canId > 0x7FC) {
            error = "robot file '" + path + "': " + name + " has no valid ID";
            return false;
        }
        float v = 0.0f;
        // Missing or non-finite gearing keeps the Joint defaults.
        if (j->QueryFloatAttribute("GearScale", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v)) joint.gearScale = v;
        if (j->QueryFloatAttribute("GearZero", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v)) joint.gearZero = v;
        cfg.joints.push_back(joint);
    }
    double cycle = 0.0;
    // A cycle time that does not parse, is not finite or is under 1 ms keeps the default.
    if (bus->QueryDoubleAttribute("CycleTimeMS", &cycle) == tinyxml2::XML_SUCCESS && std::isfinite(cycle) && cycle >= 1.0)
        cfg.cycleTimeMs = cycle;
    // What the arm's joints are built to do: the drives' motors keep up with it, and the
    // motion judge holds the set-points to it. The project's velocity set picks the elements.
    const int set = out.velocitySet < 0 ? 0 : out.velocitySet;
    // For set 2, JointVelocities2 is used if present, otherwise plain JointVelocities.
    const auto limits = [&](const char* base) {
        const std::string named = base + std::to_string(set);
        const tinyxml2::XMLElement* e = robot->FirstChildElement(named.c_str());
        return e != nullptr ? e : robot->FirstChildElement(base);
    };
    // Writes only a finite, positive value, so a missing, zero or negative attribute keeps
    // whatever the joint held before.
    const auto positive = [](const tinyxml2::XMLElement* e, const std::string& name, float& into) {
        float v = 0.0f;
        if (e != nullptr && e->QueryFloatAttribute(name.c_str(), &v) == tinyxml2::XML_SUCCESS && std::isfinite(v) &&
            v > 0.0f)
            into = v;
    };
    if (const tinyxml2::XMLElement* estop = robot->FirstChildElement("EStopMonitoring")) {
        int channel = -1;
        // Channels outside 0 to 63 are ignored and the default is kept.
        if (estop->QueryIntAttribute("DInChannel", &channel) == tinyxml2::XML_SUCCESS && channel >= 0 && channel < 64)
            cfg.estopChannel = channel;
    }
    const tinyxml2::XMLElement* softLimits = robot->FirstChildElement("SoftwareMinMax");
    for (std::size_t i = 0; i < cfg.joints.size(); ++i) {
        // Joint i is named A(i+1) in the limit elements, so Joint0 reads the A1 attributes.
        const std::string name = "A" + std::to_string(i + 1);
        Joint& joint = cfg.joints[i];
        positive(limits("JointAccelerations"), name, joint.acceleration);
        positive(limits("JointVelocities"), name, joint.velocity);
        // JointAccelerationIncs supplies the jerk limit.
        positive(limits("JointAccelerationIncs"), name, joint.jerk);
        float lo = 0.0f, hi = 0.0f;
        // Both bounds must parse and be finite, with lo below hi. Otherwise range is left as it
        // was.
        if (softLimits != nullptr &&
            softLimits->QueryFloatAttribute((name + "Min").c_str(), &lo) == tinyxml2::XML_SUCCESS &&
            softLimits->QueryFloatAttribute((name + "Max").c_str(), &hi) == tinyxml2::XML_SUCCESS &&
            std::isfinite(lo) && std::isfinite(hi) && lo < hi) {
            joint.range = true;
            joint.min = lo;
            joint.max = hi;
        }
    }
    // These fields come from LoadHome and LoadCell and are kept across this load.
    cfg.externalAxes = out.externalAxes;
    cfg.busTool = out.busTool;
    cfg.tool = out.tool;
    cfg.dioModuleIds = out.dioModuleIds;
    cfg.mainIOModule = out.mainIOModule;
    cfg.home = out.home;
    cfg.velocitySet = out.velocitySet;
    out = cfg;
    return true;
}

bool SimRobotConfig::LoadHome(const std::string& projectPath, SimRobotConfig& out, std::string& error) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(projectPath.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "cannot read project file '" + projectPath + "': " + doc.ErrorStr();
        return false;
    }
    const tinyxml2::XMLElement* project = doc.FirstChildElement("ProjectFile");
    const tinyxml2::XMLElement* robot = project ? project->FirstChildElement("Robot") : nullptr;
    if (robot == nullptr) {
        error = "project file '" + projectPath + "' has no ProjectFile/Robot";
        return false;
    }
    std::vector<float> home;
    // Reads up to nine whitespace-separated values. A piece that is not wholly a finite number
    // becomes 0, so later positions keep their index; for example "10 x 5" gives 10, 0, 5.
    if (const char* text = robot->Attribute("Homepos")) {
        std::istringstream pieces(text);
        std::string piece;
        while (home.size() < 9 && pieces >> piece) {
            char* end = nullptr;
            const float value = std::strtof(piece.c_str(), &end);
            home.push_back(end != piece.c_str() && *end == '\0' && std::isfinite(value) ? value : 0.0f);
        }
    }
    // Replaced even when Homepos is missing, which leaves an empty home.
    out.home = home;
    int set = 0;
    // velocitySet changes only when the attribute parses as an integer.
    if (robot->QueryIntAttribute("VelocitySetting", &set) == tinyxml2::XML_SUCCESS) out.velocitySet = set;
    return true;
}

bool SimRobotConfig::LoadCell(const std::string& projectPath, SimRobotConfig& out, std::string& error) {
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(projectPath.c_str()) != tinyxml2::XML_SUCCESS) {
        error = "cannot read project file '" + projectPath + "': " + doc.ErrorStr();
        return false;
    }
    const tinyxml2::XMLElement* project = doc.FirstChildElement("ProjectFile");
    if (project == nullptr) {
        error = "project file '" + projectPath + "' has no ProjectFile";
        return false;
    }
    std::vector<Joint> axes;
    for (const tinyxml2::XMLElement* e = project->FirstChildElement("ExternalAxis"); e != nullptr;
         e = e->NextSiblingElement("ExternalAxis")) {
        // The controller takes at most three.
        if (axes.size() >= 3) break;
        Joint axis;
        axis.gearScale = 1.0f;
        // Any axis without a valid ID fails the whole cell load, even after other axes were read.
        if (e->QueryIntAttribute("ID", &axis.canId) != tinyxml2::XML_SUCCESS || axis.canId < 0 || axis.canId > 0x7FC) {
            error = "project file '" + projectPath + "': an ExternalAxis has no valid ID";
            return false;
        }
        float v = 0.0f;
        if (e->QueryFloatAttribute("GearScale", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v)) axis.gearScale = v;
        if (e->QueryFloatAttribute("Acc", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v) && v > 0.0f)
            axis.acceleration = v;
        if (e->QueryFloatAttribute("VelMax", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v) && v > 0.0f)
            axis.velocity = v;
        if (e->QueryFloatAttribute("AccInc", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v) && v > 0.0f)
            axis.jerk = v;
        // The controller's defaults where the project gives none.
        axis.min = -1000.0f;
        axis.max = 1000.0f;
        if (e->QueryFloatAttribute("Min", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v)) axis.min = v;
        if (e->QueryFloatAttribute("Max", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v)) axis.max = v;
        // Bounds that are inverted or equal turn off the range check for that axis.
        axis.range = axis.min < axis.max;
        const char* mode = e->Attribute("MotionMode");
        std::string lowerMode = mode != nullptr ? mode : "";
        for (char& c : lowerMode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Matching ignores case. A missing or unknown mode counts as position mode, and torque
        // sets neither flag.
        axis.positionMode = lowerMode != "velocity" && lowerMode != "torque";
        axis.velocityMode = lowerMode == "velocity";
        axes.push_back(axis);
    }

    bool busTool = false;
    Joint tool;
    const tinyxml2::XMLElement* robot = project->FirstChildElement("Robot");
    const char* toolName = robot != nullptr ? robot->Attribute("Tool") : nullptr;
    if (toolName != nullptr && *toolName != '\0') {
        // <root>/Data/Projects/<name>/<name>.prj: the tools are in <root>/Data/Tools/.
        const std::filesystem::path data = std::filesystem::path(projectPath).parent_path().parent_path().parent_path();
        const std::string toolPath = (data / "Tools" / toolName).string();
        tinyxml2::XMLDocument toolDoc;
        const tinyxml2::XMLElement* iface = nullptr;
        // A tool file that cannot be read or lacks Tool/INTERFACE is not an error; busTool simply
        // stays false.
        if (toolDoc.LoadFile(toolPath.c_str()) == tinyxml2::XML_SUCCESS && toolDoc.FirstChildElement("Tool") != nullptr)
            iface = toolDoc.FirstChildElement("Tool")->FirstChildElement("INTERFACE");
        const char* protocol = iface != nullptr ? iface->Attribute("Protocol") : nullptr;
        std::string lower = protocol != nullptr ? protocol : "";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When iface is null, lower is empty, so the comparison fails before iface is
        // dereferenced.
        if (lower == "bus" && iface->QueryIntAttribute("BusID", &tool.canId) == tinyxml2::XML_SUCCESS &&
            tool.canId >= 0 && tool.canId <= 0x7FC) {
            busTool = true;
            float v = 0.0f;
            // A bus tool without a GearScale attribute keeps a scale of 0.
            tool.gearScale = 0.0f;
            if (iface->QueryFloatAttribute("GearScale", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v))
                tool.gearScale = v;
            if (iface->QueryFloatAttribute("GearZero", &v) == tinyxml2::XML_SUCCESS && std::isfinite(v))
                tool.gearZero = v;
        }
    }
    // Reached only on success. These fields replace the earlier ones even when no axis or tool was
    // found.
    out.externalAxes = axes;
    out.busTool = busTool;
    out.tool = tool;
    return true;
}

}  // namespace CanSim
