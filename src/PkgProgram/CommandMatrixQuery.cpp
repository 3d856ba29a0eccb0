/*
 * Implements a command that turns one index into one point of a grid stored by name with
 * CommandMatrixDefinition. It writes the position to a target variable, and the point's column and
 * row to two number variables. Indices run row by row: x is the index modulo cntX and y is the
 * index divided by cntX. Interpolate checks the definition, the index variable, the index range
 * and reachability in that order, and it throws at the first one that fails. The column and row
 * are written only after the target has been accepted.
 */
#include "PkgProgram/CommandMatrixQuery.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>

#include "PkgProgram/CommandMatrix.h"
#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/MatrixDefinition.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"

CommandMatrixQuery::CommandMatrixQuery() { className = "CommandMatrixQuery"; }

void CommandMatrixQuery::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = ReadInt(element, "Nr");
        name = ReadString(element, "Name");
        varIndex = ReadString(element, "VarIndex");
        varTargetPos = ReadString(element, "VarTargetPos");
        varCntX = ReadString(element, "VarCntX");
        varCntY = ReadString(element, "VarCntY");
        valid = true;
        if (!quiet) log->addFormat("   Nr. %d: MatrixQuery: %s, Index: %s, Target: %s, cntX: %s, cntY: %s", nr, name, varIndex,
                       varTargetPos, varCntX, varCntY);
    } catch (const std::exception& e) {
        Refuse(e.what());
        log->addErrorFormat("Error: Could not read MatrixQuery: %s", e.what());
    }
}

void CommandMatrixQuery::WriteXML(std::ofstream* out, int index) {
    using CommandSupport::EscapeXml;
    CommandSupport::WriteLine(
        out, CommandSupport::Format("<MatrixQuery Nr=\"%d\" Name=\"%s\" VarIndex=\"%s\" VarTargetPos=\"%s\" "
                                    "VarCntX=\"%s\" VarCntY=\"%s\" Descr=\"\" />",
                                    index, EscapeXml(name).c_str(), EscapeXml(varIndex).c_str(),
                                    EscapeXml(varTargetPos).c_str(), EscapeXml(varCntX).c_str(),
                                    EscapeXml(varCntY).c_str()));
}

int CommandMatrixQuery::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    if (memory == nullptr || !memory->HasMatrixDefinition(name))
        throw std::runtime_error("Command MatrixQuery: Matrix " + name + " is not defined");
    // The grid is copied, so later changes to the stored definition do not affect this point.
    const Programs::MatrixDefinition grid = memory->GetMatrixDefinition(name);
    std::shared_ptr<const Programs::MemoryPosition> indexVariable = memory->Get(varIndex);
    if (!indexVariable) throw std::runtime_error("Command MatrixQuery: Index variable " + varIndex + " is not defined");

    const std::string outOfRange = "Command MatrixQuery : Index for matrix " + name + " is out of range: ";
    const double number = indexVariable->number;
    // Anything that is no int is no point of any grid.
    if (!std::isfinite(number) || number >= 2147483648.0 || number <= -2147483649.0)
        throw std::runtime_error(outOfRange + CommandSupport::Format("%g is not an index", number));
    const int index = static_cast<int>(number);
    // Multiplying in 64 bits keeps a large cntX times cntY from overflowing an int.
    const int64_t points = static_cast<int64_t>(grid.cntX) * grid.cntY;
    if (index < 0) throw std::runtime_error(outOfRange + CommandSupport::Format("%d < 0", index));
    // Counts below 1 are rejected here as well, which also keeps the modulo below from dividing by
    // 0.
    if (grid.cntX < 1 || grid.cntY < 1 || index >= points)
        throw std::runtime_error(outOfRange + CommandSupport::Format("%d >= %dx%d", index, grid.cntX, grid.cntY));
    // With cntX 3 and cntY 2 there are 6 points, and index 4 gives x = 1 and y = 1. Index 6 is
    // already rejected above.
    const int x = index % grid.cntX;
    const int y = index / grid.cntX;

    // Starts from the current robot state, so every field PlacePoint does not set keeps the
    // robot's value.
    DataTypes::RobotState point = state != nullptr ? *state : DataTypes::RobotState();
    GridMath::PlacePoint(point, grid.base, grid.deltaB, grid.deltaC, grid.deltaAngleB, grid.deltaAngleC,
                         x * grid.stepX, y * grid.stepY);
    // A point the arm cannot reach stops the program before x and y tell of a point the target does not hold.
    if (!memory->SetVariable(Programs::MemoryPosition(varTargetPos, point, false), Programs::StoreCartesian)) {
        throw std::invalid_argument(CommandSupport::Format(
            "MatrixQuery %s: the arm cannot reach X=%.1f Y=%.1f Z=%.1f A=%.1f B=%.1f C=%.1f (matrix %s, index %d)",
            varTargetPos.c_str(), point.pose(0, 3), point.pose(1, 3), point.pose(2, 3), point.A, point.B, point.C,
            name.c_str(), index));
    }
    // The column and row are stored as numbers, in the same way CommandMatrix stores them while
    // walking.
    memory->SetVariableSingle(varCntX, x, true);
    memory->SetVariableSingle(varCntY, y, true);
    return succ[0];
}

std::string CommandMatrixQuery::ToString() {
    return CommandSupport::Format("Command MatrixQuery %s, Index: %s, Target: %s, cntX: %s, cntY: %s", name.c_str(),
                                  varIndex.c_str(), varTargetPos.c_str(), varCntX.c_str(), varCntY.c_str()) +
           CommandSupport::LinkText(*this);
}
