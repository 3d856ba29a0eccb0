/*
 * Maps a robot type name, compared exactly, to a newly allocated geometry object through a fixed
 * table of names and creator functions. Create looks the name up with Find and, on a hit, hands
 * the new object to the caller in a unique_ptr. On a miss it logs the accepted names gathered by
 * TypeNames, puts the log into serious-fail mode with a reason and returns null. Several names
 * share one geometry, such as "Cartesian" and "Cartesian3Axis", or "SeparateJoints" and
 * "SeparateJointsLinear".
 */
#include "kinematics/KinematicFactory.h"

#include "common/LogSingleton.h"
#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicCartesian1Axis.h"
#include "kinematics/RobotKinematicCartesian2AxisLine.h"
#include "kinematics/RobotKinematicCartesian2AxisPlane.h"
#include "kinematics/RobotKinematicCartesian3Axis.h"
#include "kinematics/RobotKinematicDelta.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicDravo4.h"
#include "kinematics/RobotKinematicDravo5.h"
#include "kinematics/RobotKinematicMardux.h"
#include "kinematics/RobotKinematicSCARALRRR.h"
#include "kinematics/RobotKinematicSCARARRLR.h"
#include "kinematics/RobotKinematicSCARARRR.h"
#include "kinematics/RobotKinematicSeparateJointsLinear.h"
#include "kinematics/RobotKinematicSeparateJointsRotational.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "kinematics/RobotKinematicTuskoKid.h"

namespace {

// Each instantiation gives the table a plain function pointer that default-constructs one geometry
// class on the heap. The caller owns the result, and Create wraps it at once.
template <typename T>
RobotKinematic* Make() {
    return new T();
}

struct TypeEntry {
    const char* name;
    RobotKinematic* (*create)();  // null: no geometry in this build yet
};

// Robot type names and their geometries. "Parallel2Axis" names no geometry
// and is refused like any unknown name.
const TypeEntry kTypes[] = {
    {"StandardSixAxisPlus", &Make<RobotKinematicSixAxis>},
    {"Cartesian1Axis", &Make<RobotKinematicCartesian1Axis>},
    {"Cartesian2AxisLine", &Make<RobotKinematicCartesian2AxisLine>},
    {"Cartesian2AxisPlane", &Make<RobotKinematicCartesian2AxisPlane>},
    {"Cartesian3Axis", &Make<RobotKinematicCartesian3Axis>},
    {"Cartesian", &Make<RobotKinematicCartesian3Axis>},
    {"VQT3AxisPlane", &Make<RobotKinematic3AxisPlane>},
    {"VQTDravo4", &Make<RobotKinematicDravo4>},
    {"VQTDravo5", &Make<RobotKinematicDravo5>},
    {"TuskoKid", &Make<RobotKinematicTuskoKid>},
    {"VQTMardux", &Make<RobotKinematicMardux>},
    {"Delta", &Make<RobotKinematicDelta>},
    {"DeltaLinear", &Make<RobotKinematicDeltaLinear>},
    {"Delta2Linear", &Make<RobotKinematicDelta2Linear>},
    {"SCARA-LRRR", &Make<RobotKinematicSCARALRRR>},
    {"SCARA-RRLR", &Make<RobotKinematicSCARARRLR>},
    {"SCARA-RRR", &Make<RobotKinematicSCARARRR>},
    {"SeparateJointsLinear", &Make<RobotKinematicSeparateJointsLinear>},
    {"SeparateJoints", &Make<RobotKinematicSeparateJointsLinear>},
    {"SeparateJointsRotational", &Make<RobotKinematicSeparateJointsRotational>},
};

// Linear search in table order, so the first entry with a matching name decides. A matching entry
// without a creator is reported as unknown, just like a name that is not in the table.
const TypeEntry* Find(const std::string& robotType) {
    for (const TypeEntry& e : kTypes) {
        if (robotType == e.name) return e.create != nullptr ? &e : nullptr;
    }
    return nullptr;
}

}  // namespace

// Aliases are listed too, and entries without a creator are skipped, so the list holds exactly the
// names that Find accepts.
std::vector<std::string> KinematicFactory::TypeNames() {
    std::vector<std::string> names;
    for (const TypeEntry& e : kTypes) {
        if (e.create != nullptr) names.emplace_back(e.name);
    }
    return names;
}

std::unique_ptr<RobotKinematic> KinematicFactory::Create(const std::string& robotType) {
    const TypeEntry* entry = Find(robotType);
    if (entry == nullptr) {
        LogSingleton* log = LogSingleton::instance();
        // The accepted names, so a misspelt type can be mended from the log alone.
        std::string accepted;
        // The empty check leaves out the separator before the first name, giving "A, B, C".
        for (const std::string& name : TypeNames()) accepted += (accepted.empty() ? "" : ", ") + name;
        log->addError("RobotMaster: could not recognize robot type " + robotType + " (accepted: " + accepted + ")");
        // Besides the error line, the log is put into serious-fail mode with its reason. The
        // caller still receives null and must test for it.
        log->set_opMode(opModeSeriousFail);
        log->set_seriousFailReason("10 robot type unknown");
        return nullptr;
    }
    // Find returns only entries whose creator is set, so this call has a target.
    return std::unique_ptr<RobotKinematic>(entry->create());
}
