// Reading the project file: every value of the full fixture, and what each
// missing element or attribute does.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "controller/RobotMaster.h"

#include "ProjectManagerTestSupport.h"

using namespace ProjectManagerTest;
using tinyxml2::XMLElement;

namespace {

// Fixture that reads the full project fixture into a FakeTarget. The shared settings are reset
// before and after, since LogSingleton keeps the PLC, operation-mode and serious-fail state across
// tests.
class ReadProject : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalSettings();
        pm.SetRootPath(root.Path());
    }
    void TearDown() override { ResetGlobalSettings(); }

    // Reads the fixture's project by name into the fake target and returns ReadProjectFile's code.
    int Read() { return pm.ReadProjectFile(ProjectName(), &target); }

    ProjectRoot root;
    LogCapture log;
    ProjectManager pm;
    FakeTarget target;
};

// Checks every value of the full fixture where it lands (target, logger, manager or camera
// registry) and the log lines that report them.
TEST_F(ReadProject, FullFixture) {
    ASSERT_EQ(Read(), 0);
    LogSingleton* logger = LogSingleton::instance();
    EXPECT_EQ(logger->get_opMode(), opModeNormal);

    // Robot Name and Type reach both the target and the logger; the robot file is the type's
    // folder followed by its last part with .xml.
    EXPECT_EQ(target.robotName, "Cell 4 arm");
    EXPECT_EQ(target.robotType, "Dravo/VQTDravo4");
    EXPECT_EQ(target.robotFile, "Dravo/VQTDravo4/VQTDravo4.xml");
    EXPECT_EQ(logger->get_robotName(), "Cell 4 arm");
    EXPECT_EQ(logger->get_robotType(), "Dravo/VQTDravo4");
    EXPECT_EQ(logger->get_robotGripper(), "Gripper2F");
    // The setting number picks the log text, here 2 giving 48V open loop; a missing setting gives
    // 0 and 24V.
    EXPECT_EQ(target.velocitySetting, 2);
    EXPECT_TRUE(log.Has("            Configured for 48V open loop (VelocitySetting 2)", false));
    ASSERT_TRUE(target.homeSet);
    // All nine places are filled: the fixture gives six values, the log counts six and prints all
    // nine, with the rest 0.
    EXPECT_EQ(target.home, (std::array<double, 9>{0, 10.5, -20, 30, 0, 45, 0, 0, 0}));
    EXPECT_TRUE(log.Has(
        "Project: Read 6 home position values: 0.00 10.50 -20.00 30.00 0.00 45.00 0.00 0.00 0.00", false));

    // Start program, override and repeat stay on the manager, while the default state goes to the
    // target.
    EXPECT_EQ(pm.startProgram, "Pick/pick.xml");
    EXPECT_FLOAT_EQ(pm.startOverride, 65.5f);
    EXPECT_TRUE(pm.startRepeat);
    EXPECT_EQ(target.defaultState, 1);
    EXPECT_EQ(pm.logicStartFile, "logic/watch.xml");
    EXPECT_TRUE(log.Has("Project: Program:       Pick/pick.xml  override 65.5  mode: repeat", false));

    // The box is active and its corners reach the target as written in the file.
    EXPECT_TRUE(target.boxActive);
    EXPECT_FLOAT_EQ(target.boxMin.x, -400);
    EXPECT_FLOAT_EQ(target.boxMax.y, 350.5);
    EXPECT_FLOAT_EQ(target.boxMax.z, 600);

    // Axis slots follow the fixture: slots 0 and 2 are filled and slot 1 stays empty.
    ASSERT_TRUE(target.axes[0] && target.axes[2]);
    EXPECT_FALSE(target.axes[1]);
    const ExternalAxis& rail = *target.axes[0];
    EXPECT_EQ(rail.name, "LinearRail");
    EXPECT_EQ(rail.motionMode, Hardware::JointModePosition);
    EXPECT_EQ(rail.kinematic, ExternalAxis::Dependent);
    EXPECT_EQ(rail.canId, 40);
    EXPECT_DOUBLE_EQ(rail.gearScale, 2.5);
    EXPECT_DOUBLE_EQ(rail.min, -100);
    EXPECT_DOUBLE_EQ(rail.max, 1500);
    EXPECT_DOUBLE_EQ(rail.accInc, 800);
    EXPECT_EQ(rail.directionAngleToY, 90);
    EXPECT_DOUBLE_EQ(rail.lz0, 12.5);
    EXPECT_DOUBLE_EQ(rail.dir, -1);
    EXPECT_DOUBLE_EQ(rail.offset, 3.25);
    EXPECT_FALSE(rail.flag);  // Name is not read
    // The third axis differs from the rail in mode and kinematic, so both values of each field are
    // seen.
    EXPECT_EQ(target.axes[2]->motionMode, Hardware::JointModeVelocity);
    EXPECT_EQ(target.axes[2]->kinematic, ExternalAxis::Independent);
    // InitExternalJoints runs once after the axes are read.
    EXPECT_EQ(target.initExternalJointsCalls, 1);

    // Module IDs are kept in file order.
    EXPECT_EQ(target.dioModules, (std::vector<int32_t>{32, 33}));
    // Reset and error states are separate tables over channels 0..63; a state not given stays
    // NoChange, as channel 10 does on reset.
    EXPECT_EQ(target.onReset[3], DOutTargetState::True);
    EXPECT_EQ(target.onError[3], DOutTargetState::False);
    EXPECT_EQ(target.onReset[10], DOutTargetState::NoChange);
    EXPECT_EQ(target.onError[10], DOutTargetState::True);
    EXPECT_EQ(target.onReset[63], DOutTargetState::False);

    // The PLC interface is kept in the logger, not in the target.
    const PLCInterfaceSettings& plc = logger->get_plcInterfaceNr();
    EXPECT_TRUE(plc.Active);
    EXPECT_TRUE(plc.AutoConnect);
    // The fixture numbers these inputs 1..10 in this order and the outputs 11..16, so each loop
    // checks position against value; for example AddLinearNumber, the tenth input, is 10.
    const int32_t inputs[] = {plc.RequestReferenceNumber, plc.EnableNumber,   plc.PlayNumber,     plc.PauseNumber,
                              plc.StartMissionNumber,     plc.ShutdownNumber, plc.AltStartNumber, plc.AltStopNumber,
                              plc.AddJointNumber,         plc.AddLinearNumber};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(inputs[i], i + 1);
    const int32_t outputs[] = {plc.NoFaultNumber, plc.RobotIsReferenced,       plc.MissionRunningNumber,
                               plc.FaultNumber,   plc.ProgramNotRunningNumber, plc.ProgramRunningNumber};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(outputs[i], i + 11);
    // Joint 0 is referenced as 2; joint 8 has none and gives -1.
    EXPECT_EQ(plc.JointToRef(0), 2);
    EXPECT_EQ(plc.JointToRef(8), -1);
    // The delays run 1 to 10 with no 5, so index 4 is 6 and index 8 is 10.
    EXPECT_EQ(plc.RefDelay(4), 6);
    EXPECT_EQ(plc.RefDelay(8), 10);
    EXPECT_TRUE(log.Has("PLC-Interface: Inputs:  Enable=2, Reference=1, Play=3, Pause=4", false));
    EXPECT_TRUE(log.Has("PLC-Interface: Outputs: Fault=14, NoFault=11, Running=16, NotRunning=15, Referenced=12", false));
    EXPECT_TRUE(log.Has("PLC-Interface: RefDelay: 1 2 3 4 6 7 8 9 10", false));

    // Both triggers are kept, although the second one is inactive.
    ASSERT_EQ(target.triggers.size(), 2u);
    EXPECT_TRUE(log.Has("Project: 2 PLC triggers loaded:", false));
    EXPECT_TRUE(log.Has("   Trigger 0: Active=True, SignalType=DIn, Channel=20, TargetType=Program, "
                            "FileName=trig/a.xml", false));
    EXPECT_TRUE(log.Has("   Trigger 1: Active=False, SignalType=GSig, Channel=55, TargetType=Mission, "
                            "FileName=m1.xml", false));

    // The operation-mode settings are held on the logger.
    EXPECT_TRUE(logger->Active);
    EXPECT_FLOAT_EQ(logger->ManualMaxVelMMPerSec, 125.5f);
    EXPECT_EQ(logger->DInOpModeAuto, 30);
    EXPECT_EQ(logger->DInEnableMotionInManualMode, 31);

    // Cameras are registered by name with the CameraManager singleton.
    const auto camera = Camera::CameraManager::Instance()->Get("top");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->GetTypeId(), "Sim");
    EXPECT_TRUE(pm.modbusActive);
    EXPECT_EQ(pm.modbusPort, 1502);
    EXPECT_EQ(pm.modbusMaxConnections, 3);
    EXPECT_TRUE(log.Has("Project: ModbusServer enabled", false));
    // The credentials string is kept exactly as the file gives it.
    EXPECT_TRUE(pm.GetCloudSettings().enabled);
    EXPECT_EQ(pm.GetCloudSettings().encryptedCredentials, "U2NnkNLzI7+yis==");
    EXPECT_EQ(pm.GetCloudSettings().clientId, "robot-17");
    EXPECT_EQ(pm.GetCloudSettings().cameraWorkarea, "workcam");
    EXPECT_TRUE(log.Has("Project: Cloud connection: enabled='true', clientID='robot-17', robotName='Cell4', "
                            "robotOwner='acme', cam environment='envcam', cam workarea='workcam'", false));
}

// With no robot master the robot parts are skipped, but program, triggers and PLC interface are
// still read and the result is 0.
TEST_F(ReadProject, WithoutRobotMaster) {
    EXPECT_EQ(pm.ReadProjectFile(ProjectName(), nullptr), 0);
    EXPECT_EQ(pm.startProgram, "Pick/pick.xml");
    EXPECT_TRUE(log.Has("Project: 2 PLC triggers loaded:", false));
    EXPECT_TRUE(LogSingleton::instance()->get_plcInterfaceNr().Active);
}

// ---- One variant per missing element or attribute ----

using Edit = std::function<void(XMLElement* root)>;
using Check = std::function<void(const ProjectManager&, const FakeTarget&)>;

// Each Edit changes the parsed fixture before it is read; this one deletes the n-th element of
// that name.
Edit DropElement(const char* name, int n = 0) {
    return [=](XMLElement* root) { root->DeleteChild(NthChild(root, name, n)); };
}
// Deletes every element of that name, asking for the first one again after each delete.
Edit DropAll(const char* name) {
    return [=](XMLElement* root) {
        while (XMLElement* e = root->FirstChildElement(name)) root->DeleteChild(e);
    };
}
// Deletes one attribute of the n-th element of that name.
Edit DropAttribute(const char* name, const char* attribute, int n = 0) {
    return [=](XMLElement* root) { NthChild(root, name, n)->DeleteAttribute(attribute); };
}
// ModbusServer and Cloud sit under Environment, so they are looked up there; with no attribute the
// whole element is deleted.
Edit DropEnvironment(const char* name, const char* attribute = nullptr) {
    return [=](XMLElement* root) {
        XMLElement* environment = root->FirstChildElement("Environment");
        XMLElement* e = environment->FirstChildElement(name);
        if (attribute == nullptr) {
            environment->DeleteChild(e);
        } else {
            e->DeleteAttribute(attribute);
        }
    };
}

// One row per dropped element or attribute: what ReadProjectFile returns, the serious-fail reason,
// an optional log line and an optional check of what was read.
struct Missing {
    const char* name;
    Edit edit;
    int result;
    const char* reason;  // "na": none set
    const char* line;    // expected log line, or null
    // Chooses whether the line is looked for among the error lines or among all lines.
    bool lineIsError;
    Check check;
};

void PrintTo(const Missing& c, std::ostream* os) { *os << c.name; }

// The PLC settings live in the logger; this keeps the checks short.
const PLCInterfaceSettings& Plc() { return LogSingleton::instance()->get_plcInterfaceNr(); }

// Only Robot, its Name or Type, and an external axis Type fail the read: results 4, 5 and 6 with
// reasons 7, 8, 9, and 10 for the axis. Every other row reads on with result 0 and reason "na".
const Missing kMissing[] = {
    {"Robot", DropElement("Robot"), 4, "7 .prj file not complete", "Project: Line \"Robot\" not found in project file!",
     true, [](auto&, auto& t) { EXPECT_EQ(t.initCalls, 0); }},
    {"RobotName", DropAttribute("Robot", "Name"), 5, "8 .prj file not complete",
     "Project: Attribute \"Name\" not found in line Robot of project file!", true, nullptr},
    {"RobotType", DropAttribute("Robot", "Type"), 6, "9 .prj file not complete",
     "Project: Attribute \"Type\" not found in line Robot of project file!", true, nullptr},
    {"RobotTool", DropAttribute("Robot", "Tool"), 0, "na",
     "Project: Attribute \"Tool\" not found - gripper not available!", true,
     [](auto&, auto&) { EXPECT_EQ(LogSingleton::instance()->get_robotGripper(), ""); }},
    {"RobotHomepos", DropAttribute("Robot", "Homepos"), 0, "na", nullptr, false,
     [](auto&, auto& t) { EXPECT_FALSE(t.homeSet); }},
    {"RobotVelocitySetting", DropAttribute("Robot", "VelocitySetting"), 0, "na",
     "            Configured for 24V open loop (VelocitySetting 0)", false,
     [](auto&, auto& t) { EXPECT_EQ(t.velocitySetting, 0); }},
    {"Program", DropElement("Program"), 0, "na", "Project: Line \"Program\" not found in project file!", true,
     [](auto& pm, auto&) {
         // With no Program line the start program and logic file stay empty and the override is
         // 40.
         EXPECT_EQ(pm.startProgram, "");
         EXPECT_FLOAT_EQ(pm.startOverride, 40.0f);
         EXPECT_EQ(pm.logicStartFile, "");
     }},
    {"ProgramFile", DropAttribute("Program", "File"), 0, "na",
     "Project: Attribute \"File\" not found in line Program of project file!", true,
     [](auto& pm, auto&) { EXPECT_EQ(pm.startProgram, ""); }},
    {"ProgramOverride", DropAttribute("Program", "Override"), 0, "na",
     "Project: Attribute \"Override\" not found in line Program of project file!", true,
     [](auto& pm, auto&) { EXPECT_FLOAT_EQ(pm.startOverride, 40.0f); }},
    {"ProgramRepeat", DropAttribute("Program", "Repeat"), 0, "na",
     "Project: Program:       Pick/pick.xml  override 65.5  mode: single play", false,
     [](auto& pm, auto&) { EXPECT_FALSE(pm.startRepeat); }},
    {"ProgramDefaultState", DropAttribute("Program", "DefaultState"), 0, "na", nullptr, false,
     [](auto&, auto& t) { EXPECT_EQ(t.defaultState, 0); }},
    {"ProgramFileLogic", DropAttribute("Program", "FileLogic"), 0, "na",
     "Project: Attribute \"FileLogic\" not found in line Program of project file!", true,
     [](auto& pm, auto&) { EXPECT_EQ(pm.logicStartFile, ""); }},
    {"VirtualBox", DropElement("VirtualBox"), 0, "na", nullptr, false,
     [](auto&, auto& t) {
         // Without the element nothing of the box is read, so even its top stays 0.
         EXPECT_FALSE(t.boxActive);
         EXPECT_FLOAT_EQ(t.boxMax.z, 0.0f);
     }},
    {"VirtualBoxActive", DropAttribute("VirtualBox", "active"), 0, "na", nullptr, false,
     [](auto&, auto& t) {
         // Without active the corners are still read; only the box stays off.
         EXPECT_FALSE(t.boxActive);
         EXPECT_FLOAT_EQ(t.boxMax.z, 600.0f);
     }},
    {"ExternalAxes", DropAll("ExternalAxis"), 0, "na", "Project: No ExternalAxis found in project file!", false,
     [](auto&, auto& t) {
         // InitExternalJoints is still called once when no axis is given.
         EXPECT_FALSE(t.axes[0] || t.axes[1] || t.axes[2]);
         EXPECT_EQ(t.initExternalJointsCalls, 1);
     }},
    {"SecondExternalAxisType", DropAttribute("ExternalAxis", "Type", 1), 6, "10 .prj file not complete",
     "Project: Attribute \"Type\" not found in line \"ExternalAxis\" of project file!", true,
     [](auto& pm, auto& t) {
         // The first axis is applied, nothing after the failing one is read.
         EXPECT_TRUE(t.axes[0]);
         // The read stops at the failing axis: axis slot 2, modules, triggers, DOut table, PLC,
         // Modbus, cloud and cameras all keep their reset values.
         EXPECT_FALSE(t.axes[2]);
         EXPECT_TRUE(t.dioModules.empty());
         EXPECT_TRUE(t.triggers.empty());
         EXPECT_EQ(t.onReset[3], DOutTargetState::NoChange);
         EXPECT_FALSE(Plc().Active);
         EXPECT_FALSE(pm.modbusActive);
         EXPECT_EQ(pm.GetCloudSettings().clientId, "");
         EXPECT_EQ(Camera::CameraManager::Instance()->Get("top"), nullptr);
     }},
    {"ExternalAxisOptional", DropAttribute("ExternalAxis", "GearScale"), 0, "na", nullptr, false,
     [](auto&, auto& t) { EXPECT_DOUBLE_EQ(t.axes[0]->gearScale, 1.0); }},
    {"DIOModules", DropAll("DIOModule"), 0, "na", "Project: Line \"DIOModule\" not found in project file!", true,
     [](auto&, auto& t) { EXPECT_TRUE(t.dioModules.empty()); }},
    {"DIOModuleID", DropAttribute("DIOModule", "ID"), 0, "na", "Project: CAN ID not found in DIOModule tag!", true,
     [](auto&, auto& t) { EXPECT_EQ(t.dioModules, (std::vector<int32_t>{33})); }},
    {"DOutNumber", DropAttribute("DOut", "Number"), 0, "na", nullptr, false,
     [](auto&, auto& t) { EXPECT_EQ(t.onReset[3], DOutTargetState::NoChange); }},
    {"DOutResetState", DropAttribute("DOut", "ResetState"), 0, "na", nullptr, false,
     [](auto&, auto& t) {
         // Dropping ResetState touches only the reset table; the error state is still read.
         EXPECT_EQ(t.onReset[3], DOutTargetState::NoChange);
         EXPECT_EQ(t.onError[3], DOutTargetState::False);
     }},
    {"PLCInterface", DropElement("PLCInterface"), 0, "na",
     "Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!", true,
     [](auto&, auto&) {
         // With the element gone the interface is off.
         EXPECT_FALSE(Plc().Active);
         EXPECT_EQ(Plc().EnableNumber, -1);  // the sections are not read
     }},
    {"PLCInterfaceActive", DropAttribute("PLCInterface", "Active"), 0, "na", nullptr, false,
     [](auto&, auto&) {
         // A missing Active counts as false, while AutoConnect is still read.
         EXPECT_FALSE(Plc().Active);
         EXPECT_TRUE(Plc().AutoConnect);
     }},
    {"PLCInterfaceIn", DropElement("PLCInterfaceIn"), 0, "na",
     "Project: Line \"PLCInterfaceIn\" not found in project file! PLCInterface is not active!", true,
     [](auto&, auto&) {
         // Missing inputs turn the interface off, but the outputs are still read: NoFaultNumber is
         // 11.
         EXPECT_FALSE(Plc().Active);
         EXPECT_EQ(Plc().NoFaultNumber, 11);
     }},
    {"PLCInterfaceInPlay", DropAttribute("PLCInterfaceIn", "PlayNumber"), 0, "na", nullptr, false,
     [](auto&, auto&) {
         // The test set 7 before reading; a missing PlayNumber resets it to -1 while the interface
         // stays active.
         EXPECT_EQ(Plc().PlayNumber, -1);
         EXPECT_TRUE(Plc().Active);
     }},
    {"PLCInterfaceOut", DropElement("PLCInterfaceOut"), 0, "na",
     "Project: Line \"PLCInterfaceOut\" not found in project file! PLCInterface is not active!", true,
     [](auto&, auto&) { EXPECT_FALSE(Plc().Active); }},
    {"PLCInterfaceRefSequence", DropElement("PLCInterfaceRefSequence"), 0, "na",
     "Project: Line \"PLCInterfaceRefSequence\" not found in project file! PLCInterface is not active!", true,
     [](auto&, auto&) {
         // A missing sequence turns the interface off, and delay index 0 takes 5.
         EXPECT_FALSE(Plc().Active);
         EXPECT_EQ(Plc().RefDelay(0), 5);
     }},
    {"RefDelay4", DropAttribute("PLCInterfaceRefSequence", "RefDelay4"), 0, "na", nullptr, false,
     [](auto&, auto&) { EXPECT_EQ(Plc().RefDelay(4), 5); }},
    {"TriggerType", DropAttribute("PLCTrigger", "Type"), 0, "na",
     "Error in Project: PLCTrigger type not defined! Disabling trigger.", true,
     [](auto&, auto& t) {
         // A trigger missing its type stays in the list, disabled.
         ASSERT_EQ(t.triggers.size(), 2u);
         EXPECT_FALSE(t.triggers[0].IsActive());
     }},
    {"TriggerName", DropAttribute("PLCTrigger", "Name"), 0, "na",
     "Error in Project: PLCTrigger program not defined! Disabling trigger.", true,
     [](auto&, auto& t) { EXPECT_FALSE(t.triggers.at(0).IsActive()); }},
    {"TriggerActive", DropAttribute("PLCTrigger", "Active", 1), 0, "na", nullptr, false,
     [](auto&, auto& t) { EXPECT_TRUE(t.triggers.at(1).IsActive()); }},
    {"OperationModes", DropElement("OperationModes"), 0, "na",
     "Project: Line \"OperationModes\" not found in project file! OperationModes is not active!", true,
     [](auto&, auto&) { EXPECT_FALSE(LogSingleton::instance()->Active); }},
    {"OperationModesMaxVel", DropAttribute("OperationModes", "ManualMaxVelMMPerSec"), 0, "na",
     "RobotMaster: attribute \"ManualMaxVelMMPerSec\" not found in line \"OperationModes\" of robot ini file!", false,
     [](auto&, auto&) { EXPECT_FLOAT_EQ(LogSingleton::instance()->ManualMaxVelMMPerSec, 250.0f); }},
    {"OperationModesAuto", DropAttribute("OperationModes", "DInOpModeAuto"), 0, "na",
     "RobotMaster: attribute \"DInOpModeAuto\" not found in line \"OperationModes\" of robot ini file!", false,
     [](auto&, auto&) { EXPECT_EQ(LogSingleton::instance()->DInOpModeAuto, -1); }},
    {"OperationModesActive", DropAttribute("OperationModes", "Active"), 0, "na",
     "RobotMaster: attribute \"Active\" not found in line \"OperationModes\" of robot ini file!", true,
     [](auto&, auto&) {
         // A missing Active turns operation modes off while their inputs are still read.
         EXPECT_FALSE(LogSingleton::instance()->Active);
         EXPECT_EQ(LogSingleton::instance()->DInOpModeAuto, 30);
     }},
    {"Cameras", DropElement("Cameras"), 0, "na",
     "Project: Line \"Cameras\" not found in project file! Cameras not active!", true,
     [](auto&, auto&) { EXPECT_EQ(Camera::CameraManager::Instance()->Get("top"), nullptr); }},
    {"Environment", DropElement("Environment"), 0, "na", nullptr, false,
     [](auto& pm, auto&) {
         // With no Environment, Modbus is off on port 502 and the cloud is disabled, with no log
         // line expected.
         EXPECT_FALSE(pm.modbusActive);
         EXPECT_EQ(pm.modbusPort, 502);
         EXPECT_FALSE(pm.GetCloudSettings().enabled);
     }},
    {"ModbusServer", DropEnvironment("ModbusServer"), 0, "na",
     "Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!", true,
     [](auto& pm, auto&) {
         // Environment's children are read apart: a missing ModbusServer still leaves the cloud
         // read.
         EXPECT_FALSE(pm.modbusActive);
         EXPECT_EQ(pm.GetCloudSettings().clientId, "robot-17");
     }},
    {"ModbusPort", DropEnvironment("ModbusServer", "Port"), 0, "na", "Project: ModbusServer enabled", false,
     [](auto& pm, auto&) {
         // A missing Port falls back to 502 while the server stays enabled and MaxConnections is
         // still read.
         EXPECT_EQ(pm.modbusPort, 502);
         EXPECT_EQ(pm.modbusMaxConnections, 3);
     }},
    {"ModbusMaxConnections", DropEnvironment("ModbusServer", "MaxConnections"), 0, "na", nullptr, false,
     [](auto& pm, auto&) { EXPECT_EQ(pm.modbusMaxConnections, 5); }},
    {"ModbusActive", DropEnvironment("ModbusServer", "Active"), 0, "na", "Project: ModbusServer not enabled", false,
     [](auto& pm, auto&) { EXPECT_FALSE(pm.modbusActive); }},
    {"Cloud", DropEnvironment("Cloud"), 0, "na",
     "Project: Line \"Cloud\" not found in project file! Cloud connection is not active!", false,
     [](auto& pm, auto&) { EXPECT_FALSE(pm.GetCloudSettings().enabled); }},
    {"CloudRobotOwner", DropEnvironment("Cloud", "RobotOwner"), 0, "na",
     "Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!", false,
     [](auto& pm, auto&) {
         // A Cloud missing RobotOwner counts as incomplete: it is disabled and none of its values
         // are kept, not even the client id.
         EXPECT_FALSE(pm.GetCloudSettings().enabled);
         EXPECT_EQ(pm.GetCloudSettings().clientId, "");
     }},
    {"CloudCredentials", DropEnvironment("Cloud", "Credentials"), 0, "na",
     "Project: Line \"Cloud\" is incomplete! Cloud connection is not enabled!", false, nullptr},
    {"CloudWorkarea", DropEnvironment("Cloud", "CameraWorkareaName"), 0, "na", nullptr, false,
     [](auto& pm, auto&) {
         // The workarea name is optional; the environment camera is still read.
         EXPECT_EQ(pm.GetCloudSettings().cameraWorkarea, "");
         EXPECT_EQ(pm.GetCloudSettings().cameraEnvironment, "envcam");
     }},
    {"CloudActive", DropEnvironment("Cloud", "Active"), 0, "na", nullptr, false,
     [](auto& pm, auto&) {
         // A missing Active leaves the cloud off while its values are still kept.
         EXPECT_FALSE(pm.GetCloudSettings().enabled);
         EXPECT_EQ(pm.GetCloudSettings().robotOwner, "acme");
     }},
};

// Runs each kMissing row against the ReadProject fixture.
class MissingInProject : public ReadProject, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingInProject, LogsAndDefaults) {
    const Missing& c = GetParam();
    // A value set before must not survive where the file resets it.
    LogSingleton::instance()->get_plcInterfaceNr().PlayNumber = 7;
    // The edit is applied to the project file under root before it is read.
    root.EditProject(c.edit);

    EXPECT_EQ(Read(), c.result);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason);
    // In this table a serious fail goes with a nonzero result, so the mode is judged from the
    // result.
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), c.result == 0 ? opModeNormal : opModeSeriousFail);
    if (c.line != nullptr) {
        EXPECT_TRUE(c.lineIsError ? log.HasError(c.line) : log.Has(c.line, false)) << c.line;
    }
    // Rows without a check stop at result, reason and log line.
    if (c.check) c.check(pm, target);
}

INSTANTIATE_TEST_SUITE_P(Variants, MissingInProject, ::testing::ValuesIn(kMissing),
                         [](const ::testing::TestParamInfo<Missing>& info) { return std::string(info.param.name); });

// Text that is not XML returns 2 and puts the file, the line and the parser's error name in the
// reason; well-formed XML with the wrong root returns 3.
TEST_F(ReadProject, NotAProjectFile) {
    root.WriteProject("<ProjectFile><Robot");
    EXPECT_EQ(Read(), 2);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(),
              "5 .prj not valid: " + root.ProjectPath() + " line 1: XML_ERROR_PARSING_ELEMENT");
    EXPECT_TRUE(log.HasError("Project: Could not parse xml project file correctly: " + root.ProjectPath() +
                             ", line 1: XML_ERROR_PARSING_ELEMENT"));

    // Reset so the second half starts in normal mode.
    ResetGlobalSettings();
    root.WriteProject("<Project><Robot Name=\"a\" Type=\"b\"/></Project>");
    EXPECT_EQ(Read(), 3);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "6 .prj file not complete");
    EXPECT_TRUE(log.HasError("Project: Line \"ProjectFile\" not found in project file!"));
    EXPECT_EQ(target.initCalls, 0);
}

// The file at fault is reported, with its line: a misspelt robot type is
// the project file's error 9, a robot file that is no XML its own error 32,
// and neither comes out as a home position that does not fit the arm.
TEST_F(ReadProject, TheFileAtFaultIsReportedWithItsLine) {
    root.EditProject([](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute("Type", "Dravo\\VQTDravo44"); });
    {
        // A real RobotMaster, scoped so it is gone before the second half.
        RobotMaster rm;
        EXPECT_EQ(pm.ReadProjectFile(ProjectName(), &rm), 6);
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(),
                  "9 .prj file not complete: Robot Type Dravo/VQTDravo44 names no robot folder, " + root.ProjectPath() +
                      " line 3");
        EXPECT_TRUE(log.HasErrorContaining("names no robot folder: Data/Robots/Dravo/VQTDravo44"));
        // The failure must not spill over into a Homepos complaint.
        EXPECT_FALSE(log.HasErrorContaining("Homepos"));
    }

    ResetGlobalSettings();
    // The process id keeps the folder name apart from other runs that share the root.
    const std::string folder = "Broken" + std::to_string(getpid());
    const std::string robotFile = LogSingleton::instance()->get_rootPath() + "Data/Robots/" + folder + "/" + folder + ".xml";
    TestSupport::WriteFile(robotFile, "<Robot>\n<BusConfiguration Protocol=\"VQTCANV3\">\n</Robot>\n");
    root.EditProject([&](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute("Type", folder.c_str()); });
    {
        RobotMaster rm;
        pm.ReadProjectFile(ProjectName(), &rm);
        // rfind from 0 returning 0 means the reason starts with this text; more may follow.
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason().rfind("32 Robot Ini file not valid: " + robotFile +
                                                                          " line 2: XML_ERROR_MISMATCHED_ELEMENT", 0),
                  0u)
            << LogSingleton::instance()->get_seriousFailReason();
        EXPECT_FALSE(log.HasErrorContaining("Homepos"));
    }
    // The folder was made under the shared root path, so it is removed here.
    std::filesystem::remove_all(LogSingleton::instance()->get_rootPath() + "Data/Robots/" + folder);
}

// ---- Values at the edges ----

TEST_F(ReadProject, OverrideIsClamped) {
    // Pairs of override text and the value read: above 100 becomes 100, -0.5 and 0 give 0, while
    // -1, nan and a word fall back to 40.
    const std::pair<const char*, float> cases[] = {{"150", 100.0f}, {"-0.5", 0.0f}, {"0", 0.0f},
                                                   {"-1", 40.0f},   {"nan", 40.0f}, {"fast", 40.0f}};
    for (const auto& c : cases) {
        ResetGlobalSettings();
        root.EditProject([&](XMLElement* r) { r->FirstChildElement("Program")->SetAttribute("Override", c.first); });
        // A fresh manager for each case, so a previous override cannot remain.
        ProjectManager fresh;
        fresh.SetRootPath(root.Path());
        FakeTarget t;
        EXPECT_EQ(fresh.ReadProjectFile(ProjectName(), &t), 0);
        EXPECT_FLOAT_EQ(fresh.startOverride, c.second) << c.first;
    }
}

// Two spaces between values are accepted; three values fill the first three places and the rest
// are 0.
TEST_F(ReadProject, HomePositionCount) {
    root.EditProject([](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute("Homepos", "1 2  3"); });
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(target.home, (std::array<double, 9>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(log.Has("Project: Read 3 home position values: 1.00 2.00 3.00 0.00 0.00 0.00 0.00 0.00 0.00", false));

    root.EditProject(
        [](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute("Homepos", "1 2 3 4 5 6 7 8 9 10 11"); });
    // A new target so the first read's home cannot pass for this one; values past the ninth are
    // dropped.
    FakeTarget eleven;
    ASSERT_EQ(pm.ReadProjectFile(ProjectName(), &eleven), 0);
    EXPECT_EQ(eleven.home, (std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A check of a project file (an upload) judges it as start-up would, with the same result and
// serious-fail reason, but applies nothing: not to a robot master, the log's shared settings or
// the cameras.
TEST_F(ReadProject, ACheckJudgesAsStartUpAndAppliesNothing) {
    // Makes an Edit that sets one attribute on the Robot line.
    auto robotAttribute = [](const char* name, const char* value) {
        return [=](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute(name, value); };
    };
    // Each case is read twice, once as at start-up into a six-joint fake target and once by
    // CheckProjectFile, and the two must agree.
    struct Case {
        const char* what;
        Edit edit;
        int result;
        const char* reason;  // how start-up's serious-fail reason begins; empty: it starts
    };
    // Results 4, 5 and 6 end the read; the "12" rows read through with result 0 yet fail start-up,
    // naming the element and attribute at fault.
    const Case cases[] = {
        {"the full fixture", [](XMLElement*) {}, 0, ""},
        {"no Robot line", [](XMLElement* r) { r->DeleteChild(r->FirstChildElement("Robot")); }, 4, "7 .prj file not complete"},
        {"a robot without a name", [](XMLElement* r) { r->FirstChildElement("Robot")->DeleteAttribute("Name"); }, 5, "8 .prj file not complete"},
        {"an external axis without a type",
         [](XMLElement* r) { r->FirstChildElement("ExternalAxis")->DeleteAttribute("Type"); }, 6, "10 .prj file not complete"},
        {"a home position short of the arm's joints", robotAttribute("Homepos", "0 10 20 30 40"), 0, "12 Robot Homepos"},
        {"a home position typed with a letter", robotAttribute("Homepos", "0 1O 20 30 40 50"), 0, "12 Robot Homepos"},
        {"a velocity setting out of range", robotAttribute("VelocitySetting", "100"), 0, "12 Robot VelocitySetting"},
        {"an override that is no number",
         [](XMLElement* r) { r->FirstChildElement("Program")->SetAttribute("Override", "6S"); }, 0, "12 Program Override"},
        {"a box switch that is neither true nor false",
         [](XMLElement* r) { r->FirstChildElement("VirtualBox")->SetAttribute("active", "maybe"); }, 0, "12 VirtualBox active"},
        {"a PLC channel out of range",
         [](XMLElement* r) { r->FirstChildElement("PLCInterfaceIn")->SetAttribute("PlayNumber", "-2"); }, 0, "12 PLCInterfaceIn PlayNumber"},
        {"an operation mode switch that is no word",
         [](XMLElement* r) { r->FirstChildElement("OperationModes")->SetAttribute("Active", "2"); }, 0, "12 OperationModes Active"},
        {"a camera port out of range, left out at start-up",
         [](XMLElement* r) {
             // 70000 is beyond any port number, but start-up leaves that camera out without
             // failing, so the check must not fail either.
             r->FirstChildElement("Cameras")->FirstChildElement("HwCamera")->SetAttribute("Port", "70000");
         },
         0, ""},
    };
    LogSingleton* logger = LogSingleton::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is written anew each round, so an edit starts from the full file and not
        // from the previous case's.
        root.WriteProject(TestSupport::ReadFile(TestSupport::FixturePath("proj-Cell4.prj")));
        root.EditProject(c.edit);

        ResetGlobalSettings();
        ProjectManager startUp;
        startUp.SetRootPath(root.Path());
        FakeTarget arm;
        // Six joints make the five-value home position short.
        arm.jointCount = 6;
        EXPECT_EQ(startUp.ReadProjectFile(ProjectName(), &arm), c.result);
        // Start-up's mode and reason are kept to compare with the check's.
        const bool startUpFails = logger->get_opMode() == opModeSeriousFail;
        const std::string startUpReason = logger->get_seriousFailReason();
        EXPECT_EQ(startUpFails, *c.reason != '\0');
        if (*c.reason != '\0') {
            EXPECT_EQ(startUpReason.rfind(c.reason, 0), 0u) << startUpReason;
        }

        ResetGlobalSettings();
        // While check exists the test expects a fail to be held by it, leaving the logger's mode
        // and reason untouched.
        LogSingleton::CheckScope check;
        ProjectManager scratch;
        std::string robotFile;
        // The check gets the file path and the running arm's type and joint count, and names the
        // robot file through its last argument.
        EXPECT_EQ(scratch.CheckProjectFile(root.ProjectPath(), {"Dravo/VQTDravo4", 6}, robotFile), c.result);
        // Named once the Robot line is read, for the robot file check that start-up does next.
        EXPECT_EQ(robotFile, c.result < 4 || c.result > 5 ? "Dravo/VQTDravo4/VQTDravo4.xml" : "");
        // The check fails exactly when start-up did and with the same reason; with no fail, "na"
        // stands for both.
        EXPECT_EQ(check.Failed(), startUpFails);
        EXPECT_EQ(check.Failed() ? check.Reason() : std::string("na"), startUpReason);
        // Nothing is applied: the logger stays normal, with no robot name, PLC interface,
        // operation modes or cameras from the file.
        EXPECT_EQ(logger->get_opMode(), opModeNormal);
        EXPECT_EQ(logger->get_seriousFailReason(), "na");
        EXPECT_EQ(logger->get_robotName(), "");
        EXPECT_FALSE(logger->get_plcInterfaceNr().Active);
        EXPECT_EQ(logger->get_plcInterfaceNr().PlayNumber, PLCInterfaceSettings{}.PlayNumber);
        EXPECT_FALSE(logger->Active.load());
        EXPECT_EQ(logger->ManualMaxVelMMPerSec.load(), 250.0f);
        EXPECT_EQ(logger->DInOpModeAuto.load(), -1);
        EXPECT_TRUE(Camera::CameraManager::Instance()->GetCamerasAfterChanges().empty());
    }
    // The home position is judged against the joints of the arm that runs; for another arm
    // they are not known, so only its numbers are.
    root.WriteProject(TestSupport::ReadFile(TestSupport::FixturePath("proj-Cell4.prj")));
    // For an arm other than the one the check was given, the joint count does not apply, so five
    // values pass.
    root.EditProject(robotAttribute("Homepos", "0 10 20 30 40"));
    ResetGlobalSettings();
    LogSingleton::CheckScope check;
    ProjectManager scratch;
    std::string robotFile;
    EXPECT_EQ(scratch.CheckProjectFile(root.ProjectPath(), {"Other/Arm", 6}, robotFile), 0);
    EXPECT_FALSE(check.Failed()) << check.Reason();
}

// A type with no folder part gives its own name as both folder and file.
TEST_F(ReadProject, RobotFileFromType) {
    root.EditProject([](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute("Type", "VQTDravo4"); });
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(target.robotFile, "VQTDravo4/VQTDravo4.xml");
}

// Names from the project file must not leave their folders.
TEST_F(ReadProject, PathsStayInside) {
    // A type that climbs out with backslashes is refused: result 6 with reason 9, before any init.
    root.EditProject([](XMLElement* r) { r->FirstChildElement("Robot")->SetAttribute("Type", "..\\..\\etc"); });
    EXPECT_EQ(Read(), 6);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "9 .prj file not complete");
    EXPECT_EQ(target.initCalls, 0);

    ResetGlobalSettings();
    // Program paths that climb out or are absolute are dropped, while the read still succeeds.
    root.EditProject([](XMLElement* r) {
        r->FirstChildElement("Robot")->SetAttribute("Type", "VQTDravo4");
        r->FirstChildElement("Program")->SetAttribute("File", "../../etc/passwd");
        r->FirstChildElement("Program")->SetAttribute("FileLogic", "/etc/shadow");
    });
    ProjectManager fresh;
    fresh.SetRootPath(root.Path());
    EXPECT_EQ(fresh.ReadProjectFile(ProjectName(), &target), 0);
    EXPECT_EQ(fresh.startProgram, "");
    EXPECT_EQ(fresh.logicStartFile, "");
}

// Only 0..63 are outputs; every other number's line is skipped with an error naming it.
TEST_F(ReadProject, DOutNumbersOutsideTheTableAreSkipped) {
    root.EditProject([](XMLElement* r) {
        while (XMLElement* e = r->FirstChildElement("DOut")) r->DeleteChild(e);
        // "0" and "63" are the two ends kept; "5x" shows that trailing text is refused.
        for (const char* number : {"0", "64", "-1", "abc", "5x", "1000000", "63"}) {
            XMLElement* e = r->InsertEndChild(r->GetDocument()->NewElement("DOut"))->ToElement();
            e->SetAttribute("Number", number);
            e->SetAttribute("ResetState", "true");
            e->SetAttribute("ErrorState", "FALSE");
        }
    });
    ASSERT_EQ(Read(), 0);
    // "true" and "FALSE" are both read, so the case of the word does not matter.
    EXPECT_EQ(target.onReset[0], DOutTargetState::True);
    EXPECT_EQ(target.onError[0], DOutTargetState::False);
    EXPECT_EQ(target.onReset[63], DOutTargetState::True);
    // No channel between 1 and 62 is touched.
    for (int ch = 1; ch < 63; ++ch) EXPECT_EQ(target.onReset[ch], DOutTargetState::NoChange) << ch;
    for (const char* number : {"64", "-1", "abc", "5x", "1000000"}) {
        EXPECT_TRUE(log.HasError(std::string("Project: DOut number '") + number +
                                 "' is not an output 0..63, line skipped"))
            << number;
    }
}

// A trigger naming both DIn and GSig is disabled with channel -1 yet keeps DIn as its type; an
// unknown type disables the other trigger.
TEST_F(ReadProject, TriggerVariants) {
    root.EditProject([](XMLElement* r) {
        XMLElement* first = NthChild(r, "PLCTrigger", 0);
        first->SetAttribute("GSig", 4);  // now both DIn and GSig
        NthChild(r, "PLCTrigger", 1)->SetAttribute("Type", "macro");
    });
    ASSERT_EQ(Read(), 0);
    ASSERT_EQ(target.triggers.size(), 2u);
    EXPECT_TRUE(log.HasError("Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger."));
    EXPECT_FALSE(target.triggers[0].IsActive());
    EXPECT_EQ(target.triggers[0].GetChannel(), -1);
    EXPECT_EQ(target.triggers[0].GetSignalType(), PLCTrigger::PLCInterfaceTrigger::DIn);
    EXPECT_TRUE(log.HasError("Error in Project: PLCTrigger type is invalid! Disabling trigger."));
}

}  // namespace
