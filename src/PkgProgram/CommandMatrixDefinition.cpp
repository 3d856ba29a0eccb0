/*
 * Implements a command that stores a named grid in program memory instead of walking it. ReadXML
 * requires Nr, both counts, the name and three point variables, and it refuses counts below 1.
 * Interpolate builds a MatrixDefinition from the current values of the three points, using the
 * same GridMath deltas and step factors as CommandMatrix, and stores it under the name.
 * CommandMatrixQuery later looks the grid up by this name to place a single point. Only the
 * translation and angle deltas are set here, with no joint deltas.
 */
#include "PkgProgram/CommandMatrixDefinition.h"

#include <exception>
#include <stdexcept>

#include "PkgProgram/CommandMatrix.h"
#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/MatrixDefinition.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"

CommandMatrixDefinition::CommandMatrixDefinition() { className = "CommandMatrixDefinition"; }

void CommandMatrixDefinition::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    try {
        // ReadInt, unlike QueryInt with a default, makes a missing Nr throw, and the command is
        // then refused.
        const int nr = ReadInt(element, "Nr");
        cntX = ReadInt(element, "CntX");
        cntY = ReadInt(element, "CntY");
        name = ReadString(element, "Name");
        varPointA = ReadString(element, "VarPointA");
        varPointB = ReadString(element, "VarPointB");
        varPointC = ReadString(element, "VarPointC");
        // A grid needs at least one point in each direction.
        if (cntX < 1 || cntY < 1)
            throw std::invalid_argument("grid counts must be at least 1, not " + std::to_string(cntX) + "x" +
                                        std::to_string(cntY));
        // Reached only when every attribute was read and both counts are at least 1.
        valid = true;
        if (!quiet) log->addFormat("   Nr. %d: MatrixDefinition: %s [%i,%i] A: %s, B: %s, C: %s", nr, name, cntX, cntY, varPointA,
                       varPointB, varPointC);
    } catch (const std::exception& e) {
        Refuse(e.what());
        log->addErrorFormat("Error: Could not read MatrixDefinition: %s", e.what());
    }
}

void CommandMatrixDefinition::WriteXML(std::ofstream* out, int index) {
    using CommandSupport::EscapeXml;
    CommandSupport::WriteLine(
        out, CommandSupport::Format("<MatrixDefinition Nr=\"%d\" CntX=\"%d\" CntY=\"%d\" Name=\"%s\" VarPointA=\"%s\" "
                                    "VarPointB=\"%s\" VarPointC=\"%s\" Descr=\"\" />",
                                    index, cntX, cntY, EscapeXml(name).c_str(), EscapeXml(varPointA).c_str(),
                                    EscapeXml(varPointB).c_str(), EscapeXml(varPointC).c_str()));
}

int CommandMatrixDefinition::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* /*state*/) {
    if (memory == nullptr) throw std::runtime_error("Command MatrixDefinition: no program memory");
    // The points are read each time the command runs, so running it again refreshes the grid from
    // the current variables.
    const DataTypes::RobotState a = memory->GetVariable(varPointA).position;
    const DataTypes::RobotState b = memory->GetVariable(varPointB).position;
    const DataTypes::RobotState c = memory->GetVariable(varPointC).position;
    Programs::MatrixDefinition definition(cntX, cntY);
    definition.base = a;
    definition.deltaB = b.pose.GetTranslation() - a.pose.GetTranslation();
    definition.deltaC = c.pose.GetTranslation() - a.pose.GetTranslation();
    definition.deltaAngleB = GridMath::AngleDifferences(a, b);
    definition.deltaAngleC = GridMath::AngleDifferences(a, c);
    // A count of 1 gives a step of 0, so that direction collapses onto A.
    definition.stepX = GridMath::StepFactor(cntX);
    definition.stepY = GridMath::StepFactor(cntY);
    // A grid of the logic program outlives the robot program's memory.
    const bool isStatic = ipo != nullptr && ipo->type == IPO::IpoTypeLogic;
    memory->SetMatrixDefinition(name, definition, isStatic);
    return succ[0];
}

std::string CommandMatrixDefinition::ToString() {
    return CommandSupport::Format("Command MatrixDefinition %s [%i,%i] A: %s, B: %s, C: %s", name.c_str(), cntX, cntY,
                                  varPointA.c_str(), varPointB.c_str(), varPointC.c_str()) +
           CommandSupport::LinkText(*this);
}
