/*
 * Stores a number or a position into a named program variable. ReadXML accepts four forms: a
 * number, the current set-point (no Value), joints only (ValueJoints without Value), and a
 * Cartesian pose with optional joints. WriteXML writes back the same form. Interpolate builds a
 * MemoryPosition from the command and the current robot state and hands it to the program memory,
 * along with a content type that says whether the pose, the joints or both are given. It throws
 * when the memory cannot complete the missing part. Variables written while running the logic
 * program are marked static.
 */
#include "PkgProgram/CommandStoreData.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include "PkgProgram/BooleanLogicParser.h"
#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "datatypes/RobotState.h"

namespace {

// A text of blanks only counts as no text.
bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// Close enough for typed values, far below what a motion would notice.
constexpr float MatchMm = 0.5f;
constexpr float MatchRotation = 0.01f;

}  // namespace

// All flags start false and the joints zero, so an unread command has no position form chosen.
CommandStoreData::CommandStoreData()
    : useCurrentPosition(false), jointsGiven(false), jointsOnly(false), joints{}, numberValue(0.0f) {
    className = "CommandStoreData";
}

void CommandStoreData::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    // Any exception from the read helpers, for example a malformed number list, ends in Refuse and
    // an error line.
    try {
        const int nr = QueryInt(element, "Nr", 0);
        if (!CommandSupport::HasAttribute(element, "Type") || !CommandSupport::HasAttribute(element, "Name")) {
            Refuse(FirstMissing(element, {"Type", "Name"}));
            log->addError("Could not read CommandStoreData, incomplete arguments");
            return;
        }
        const std::string type = ReadString(element, "Type");
        // Compared as written, so "Number" or "Position" is refused.
        if (type != "number" && type != "position") {
            Refuse("unknown variable type " + AttributeText(element, "Type"));
            log->addError("ERROR: could not read StoreData cmd, wrong type!");
            return;
        }
        varType = type;
        varName = StringHelper::ToLower(ReadString(element, "Name"));
        // A variable that no condition can read would be stored in vain.
        if (!BooleanLogicParser::Parser::IsVariableName(varName)) {
            Refuse(AttributeText(element, "Name") + " is no variable name a condition can read");
            log->addError("Error: could not read StoreData command");
            return;
        }

        if (varType == "number") {
            // An absent Value stores 0.
            numberValue = CommandSupport::HasAttribute(element, "Value") ? ReadNumber(element, "Value") : 0.0f;
            valid = true;
            if (!quiet) log->addFormat("   Nr. %d: Store number Variable: %s Value: %lf", nr, varName, numberValue);
            return;
        }

        // Cleared before each read so flags and joints from an earlier read do not carry over.
        for (float& j : joints) j = 0.0f;
        jointsGiven = false;
        jointsOnly = false;
        // Only a missing or empty Value means the current position; a mistyped one is refused.
        useCurrentPosition = Blank(QueryString(element, "Value", ""));
        if (!Blank(QueryString(element, "ValueJoints", ""))) {
            // Exactly nine values are asked for, in a1..a6, e1..e3 order.
            const std::vector<float> j = ReadNumbers(element, "ValueJoints", 9);
            for (int i = 0; i < 9; ++i) joints[i] = j[static_cast<std::size_t>(i)];
            jointsGiven = true;
        }
        if (useCurrentPosition && jointsGiven) {
            // Joints alone: stored with the pose the forward kinematics give, never dropped.
            useCurrentPosition = false;
            jointsOnly = true;
            valid = true;
            if (!quiet) log->addFormat(
                "   Nr. %d: Store position Variable: %s Value: joints A1=%.1lf A2=%.1lf A3=%.1lf A4=%.1lf A5=%.1lf "
                "A6=%.1lf E1=%.1lf E2=%.1lf E3=%.1lf",
                nr, varName, joints[0], joints[1], joints[2], joints[3], joints[4], joints[5], joints[6], joints[7],
                joints[8]);
            return;
        }
        if (useCurrentPosition) {
            valid = true;
            if (!quiet) log->addFormat("   Nr. %d: Store position Variable: %s Value: current position", nr, varName);
            return;
        }
        // A non-blank Value must give six numbers: x, y, z, then A, B, C.
        const std::vector<float> v = ReadNumbers(element, "Value", 6);
        position[0] = DataTypes::Vector3(v[0], v[1], v[2]);
        position[1] = DataTypes::Vector3(v[3], v[4], v[5]);
        valid = true;
        if (!quiet) log->addFormat(
            "   Nr. %d: Store position Variable: %s Value: X=%.1lf Y=%.1lf Z=%.1lf A=%.1lf B=%.1lf C=%.1lf "
            "A1=%.1lf A2=%.1lf A3=%.1lf A4=%.1lf A5=%.1lf A6=%.1lf E1=%.1lf E2=%.1lf E3=%.1lf",
            nr, varName, position[0].x, position[0].y, position[0].z, position[1].x, position[1].y, position[1].z,
            joints[0], joints[1], joints[2], joints[3], joints[4], joints[5], joints[6], joints[7], joints[8]);
    } catch (const std::exception& e) {
        Refuse(e.what());
        log->addError("Error: could not read StoreData command");
    }
}

// Each branch writes the form ReadXML recognises, so a saved command reads back into the same
// mode.
void CommandStoreData::WriteXML(std::ofstream* out, int index) {
    using CommandSupport::FloatText;
    const std::string name = CommandSupport::EscapeXml(varName);
    std::string line;
    if (varType == "number") {
        // FloatText gives the shortest text that reads back as the same float.
        line = CommandSupport::Format("<Store Nr=\"%d\" Type=\"number\" Name=\"%s\" Value=\"%s\" Descr=\"\" />", index,
                                      name.c_str(), FloatText(numberValue).c_str());
    } else if (useCurrentPosition) {
        // Leaving out Value is what marks "current position" on reading.
        line = CommandSupport::Format("<Store Nr=\"%d\" Type=\"position\" Name=\"%s\" Descr=\"\" />", index,
                                      name.c_str());
    } else if (jointsOnly) {
        std::string jointText;
        for (const float f : joints) jointText += (jointText.empty() ? "" : " ") + FloatText(f);
        line = CommandSupport::Format("<Store Nr=\"%d\" Type=\"position\" Name=\"%s\" ValueJoints=\"%s\" Descr=\"\" />",
                                      index, name.c_str(), jointText.c_str());
    } else {
        std::string value;
        for (const DataTypes::Vector3& v : position) {
            for (const float f : {v.x, v.y, v.z}) value += (value.empty() ? "" : " ") + FloatText(f);
        }
        std::string jointText;
        for (const float f : joints) jointText += (jointText.empty() ? "" : " ") + FloatText(f);
        // Joints that were not given are solved when the command runs: write none.
        const std::string jointsAttribute = jointsGiven ? " ValueJoints=\"" + jointText + "\"" : "";
        line = CommandSupport::Format("<Store Nr=\"%d\" Type=\"position\" Name=\"%s\" Value=\"%s\"%s Descr=\"\" />",
                                      index, name.c_str(), value.c_str(), jointsAttribute.c_str());
    }
    CommandSupport::WriteLine(out, line);
}

int CommandStoreData::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    const bool isNumber = varType == "number";
    if (!isNumber && varType != "position") {
        LogSingleton::instance()->addError("ERROR - StoreData: var type not correct!");
        // An unknown type returns -2 rather than a successor index.
        return -2;
    }
    if (memory == nullptr) {
        LogSingleton::instance()->addError("ERROR in CMD: memory not initialized!");
        throw std::runtime_error("Command: memory not initialized");
    }
    // Variables of the logic program survive the clearing of the robot program's.
    const bool isStatic = ipo != nullptr && ipo->type == IPO::IpoTypeLogic;
    if (isNumber) {
        memory->SetVariable(Programs::MemoryPosition(varName, static_cast<double>(numberValue), isStatic),
                            Programs::StoreAsGiven);
        return succ[0];
    }
    if (state == nullptr) throw std::invalid_argument("StoreData: no robot state");
    // Works on a copy, so the caller's state is never altered.
    DataTypes::RobotState s = *state;
    if (useCurrentPosition) {
        // The current set-point gives both pose and joints.
        memory->SetVariable(Programs::MemoryPosition(varName, s, isStatic), Programs::StoreBoth);
        return succ[0];
    }
    if (jointsOnly) {
        for (int i = 0; i < 9; ++i) s.jointSetPoint[i] = joints[i];
        // StoreJoints leaves the pose to the memory; a false result means it found none, and the
        // command throws.
        if (!memory->SetVariable(Programs::MemoryPosition(varName, s, isStatic), Programs::StoreJoints)) {
            throw std::invalid_argument(CommandSupport::Format(
                "Store %s: no pose for the joints A1=%.1f A2=%.1f A3=%.1f A4=%.1f A5=%.1f A6=%.1f", varName.c_str(),
                joints[0], joints[1], joints[2], joints[3], joints[4], joints[5]));
        }
        return succ[0];
    }
    // Pose and joints must describe one target: a Joint and a Linear move to it end at the same place.
    s.pose.SetTranslation(position[0].x, position[0].y, position[0].z);
    s.A = position[1].x;
    s.B = position[1].y;
    s.C = position[1].z;
    s.UpdateMatrixFromABC();
    for (int i = 0; i < 9; ++i) s.jointSetPoint[i] = joints[i];
    // By default only the pose is given, and the memory solves the joints.
    Programs::StoreContentType given = Programs::StoreCartesian;
    if (jointsGiven) {
        bool allZero = true;
        for (const float j : joints) allZero = allZero && j == 0.0f;
        // Joints that land within 0.5 mm and 0.01 of the given pose are kept as given. Joints that
        // miss are refused unless all are zero; for example, nine zeros beside X=500 fall back to
        // StoreCartesian.
        if (memory->JointsMatchPose(s, MatchMm, MatchRotation)) {
            given = Programs::StoreBoth;
        } else if (!allZero) {
            throw std::invalid_argument(
                CommandSupport::Format("Store %s: ValueJoints do not put the tool at X=%.1f Y=%.1f Z=%.1f A=%.1f "
                                       "B=%.1f C=%.1f",
                                       varName.c_str(), position[0].x, position[0].y, position[0].z, position[1].x,
                                       position[1].y, position[1].z));
        }
        // All-zero joints beside another pose stand for joints that were never given: solved below.
    }
    // A false result means the memory could not complete the variable; for a StoreCartesian store,
    // that means no joint solution.
    if (!memory->SetVariable(Programs::MemoryPosition(varName, s, isStatic), given)) {
        throw std::invalid_argument(CommandSupport::Format(
            "Store %s: the arm cannot reach X=%.1f Y=%.1f Z=%.1f A=%.1f B=%.1f C=%.1f", varName.c_str(),
            position[0].x, position[0].y, position[0].z, position[1].x, position[1].y, position[1].z));
    }
    return succ[0];
}

std::string CommandStoreData::ToString() { return "Command Store " + varName + CommandSupport::LinkText(*this); }
