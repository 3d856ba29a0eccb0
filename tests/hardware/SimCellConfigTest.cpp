// The simulated bus takes a cell's external axes from the project file and
// its bus gripper from the tool file the project names, as the controller does.

#include "korvella-cansim/SimRobotConfig.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One table row: the body is wrapped in a ProjectFile element, a non-empty toolFile is written
// where the project's Robot element points, loads is the expected LoadCell result, and axisIds are
// the expected external-axis CAN ids in file order.
struct CellCase {
    const char* name;
    std::string projectBody;  // inside ProjectFile
    std::string toolFile;     // Data/Tools/Tool.xml, empty: none
    bool loads;
    std::vector<int> axisIds;
    int toolId;  // -1: no bus gripper
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

// Names Tool.xml, which the test writes under the scratch root's Data/Tools only when a case has a
// tool file; cases that embed this element without one expect the load to succeed with no bus
// gripper.
const char* const Robot = "<Robot Name=\"R\" Type=\"T\" Tool=\"Tool.xml\"/>";

// Builds a minimal tool document around the one INTERFACE element that differs between cases.
std::string Tool(const std::string& interface) {
    return "<?xml version=\"1.0\"?><Tool><OFFSET/><KINEMATIC Motion=\"linear\"/>" + interface + "</Tool>";
}

class SimCellRead : public ::testing::TestWithParam<CellCase> {};

TEST_P(SimCellRead, TheProjectAndItsToolFileNameTheModules) {
    const CellCase& c = GetParam();
    TestSupport::ScratchRoot root;
    const std::string project = root.File("Data/Projects/Cell/Cell.prj");
    TestSupport::WriteFile(project, "<?xml version=\"1.0\"?><ProjectFile>" + c.projectBody + "</ProjectFile>");
    // Leaving the file out is the "missing tool file" case: LoadCell must still succeed, just
    // without a bus gripper.
    if (!c.toolFile.empty()) TestSupport::WriteFile(root.File("Data/Tools/Tool.xml"), c.toolFile);
    CanSim::SimRobotConfig config;
    std::string error;
    // ASSERT, not EXPECT, so a wrong load result stops the case before it reads a config that was
    // never filled; the error text is printed on failure.
    ASSERT_EQ(CanSim::SimRobotConfig::LoadCell(project, config, error), c.loads) << error;
    if (!c.loads) {
        EXPECT_FALSE(error.empty());
        return;
    }
    std::vector<int> ids;
    for (const auto& axis : config.externalAxes) ids.push_back(axis.canId);
    EXPECT_EQ(ids, c.axisIds);
    EXPECT_EQ(config.busTool, c.toolId >= 0);
    if (c.toolId >= 0) {
        EXPECT_EQ(config.tool.canId, c.toolId);
        // 10 comes from GearScale="10" in the bus interface; this is the only case with a bus
        // gripper.
        EXPECT_FLOAT_EQ(config.tool.gearScale, 10.0f);
    }
}

// AtMostThreeAxes expects the fourth axis to be dropped, not refused, whereas a missing ID or ID
// 4000 makes the whole load fail; the lambda turns each case name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimCellRead,
    ::testing::Values(
        CellCase{"RailTurntableAndBusGripper",
                 std::string(Robot) + "<ExternalAxis Type=\"Rail\" ID=\"144\" GearScale=\"1000\"/>"
                                      "<ExternalAxis Type=\"Turntable\" ID=\"160\" MotionMode=\"Velocity\"/>",
                 Tool("<INTERFACE Protocol=\"Bus\" BusID=\"128\" GearScale=\"10\" GearZero=\"0\"/>"), true,
                 {144, 160}, 128},
        CellCase{"DigitalGripperIsNoModule", Robot,
                 Tool("<INTERFACE Protocol=\"digital\" ChannelEnable=\"1\" ChannelOpenClose=\"2\"/>"), true, {}, -1},
        CellCase{"MissingToolFileIsNoModule", Robot, "", true, {}, -1},
        CellCase{"NoToolNoAxes", "<Robot Name=\"R\" Type=\"T\" Tool=\"\"/>", "", true, {}, -1},
        CellCase{"AtMostThreeAxes",
                 "<ExternalAxis ID=\"1\"/><ExternalAxis ID=\"2\"/><ExternalAxis ID=\"3\"/><ExternalAxis ID=\"4\"/>", "",
                 true, {1, 2, 3}, -1},
        CellCase{"AxisWithoutId", "<ExternalAxis Type=\"Rail\"/>", "", false, {}, -1},
        CellCase{"AxisIdOutOfRange", "<ExternalAxis Type=\"Rail\" ID=\"4000\"/>", "", false, {}, -1},
        CellCase{"EmptyProject", "", "", true, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimCellRead, AnUnreadableProjectIsRefused) {
    TestSupport::ScratchRoot root;
    CanSim::SimRobotConfig config;
    std::string error;
    EXPECT_FALSE(CanSim::SimRobotConfig::LoadCell(root.File("missing.prj"), config, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
