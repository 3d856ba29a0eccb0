// Writing the project file back: round trip, placement of created elements,
// and a commit that never loses the file on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "ProjectManagerTestSupport.h"
#include "vision/CameraUSB.h"

using namespace ProjectManagerTest;
using tinyxml2::XMLElement;

namespace {

// Everything the reader hands out, gathered for comparison.
struct Settings {
    // Filled by the reader in ReadBack and copied from the loaded target before a rewrite; the
    // remaining fields take what the ProjectManager and the LogSingleton hold afterwards, so two
    // captures can be compared member by member.
    FakeTarget target;
    std::string startProgram, logicStartFile, cameras, gripper, robotName, robotType;
    float startOverride = 0;
    bool startRepeat = false;
    bool modbusActive = false;
    int modbusPort = 0, modbusMaxConnections = 0;
    ProjectCloudSettings cloud;
    PLCInterfaceSettings plc;
    bool modesActive = false;
    float maxVel = 0;
    int dinAuto = 0, dinEnable = 0;
};

// Copies the manager's start, Modbus and cloud values and the LogSingleton's robot, PLC and
// operation-mode values into s. It leaves s.target alone, so each caller fills that part itself:
// RoundTripKeepsEverySetting copies the target, and ReadBack has the reader fill it.
void Capture(Settings& s, const ProjectManager& pm) {
    LogSingleton* log = LogSingleton::instance();
    s.startProgram = pm.startProgram;
    s.logicStartFile = pm.logicStartFile;
    s.startOverride = pm.startOverride;
    s.startRepeat = pm.startRepeat;
    s.modbusActive = pm.modbusActive;
    s.modbusPort = pm.modbusPort;
    s.modbusMaxConnections = pm.modbusMaxConnections;
    s.cloud = pm.GetCloudSettings();
    // The cameras are kept as one text, so any difference in the Cameras element, including order,
    // shows up as a mismatch.
    s.cameras = CamerasText();
    s.plc = log->get_plcInterfaceNr();
    s.gripper = log->get_robotGripper();
    s.robotName = log->get_robotName();
    s.robotType = log->get_robotType();
    s.modesActive = log->Active;
    s.maxVel = log->ManualMaxVelMMPerSec;
    s.dinAuto = log->DInOpModeAuto;
    s.dinEnable = log->DInEnableMotionInManualMode;
}

// Flattens the PLC settings into one vector so that ExpectSame checks them with a single
// EXPECT_EQ. The eighteen named fields come first, then each reference step's joint and delay,
// interleaved; with RefSteps of 2 the tail would read joint 0, delay 0, joint 1, delay 1.
std::vector<int32_t> PlcFields(const PLCInterfaceSettings& p) {
    std::vector<int32_t> fields = {p.Active,
                                   p.AutoConnect,
                                   p.RequestReferenceNumber,
                                   p.EnableNumber,
                                   p.PlayNumber,
                                   p.PauseNumber,
                                   p.StartMissionNumber,
                                   p.ShutdownNumber,
                                   p.AltStartNumber,
                                   p.AltStopNumber,
                                   p.AddJointNumber,
                                   p.AddLinearNumber,
                                   p.NoFaultNumber,
                                   p.RobotIsReferenced,
                                   p.MissionRunningNumber,
                                   p.FaultNumber,
                                   p.ProgramNotRunningNumber,
                                   p.ProgramRunningNumber};
    for (int step = 0; step < PLCInterfaceSettings::RefSteps; ++step) {
        fields.push_back(p.JointToRef(step));
        fields.push_back(p.RefDelay(step));
    }
    return fields;
}

// Checks the axis as its ToString text and then field by field, so a failure names the field that
// differs.
void ExpectSameAxis(const ExternalAxis& a, const ExternalAxis& b) {
    EXPECT_EQ(a.ToString(), b.ToString());
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.kinematic, b.kinematic);
    EXPECT_EQ(a.motionMode, b.motionMode);
    EXPECT_EQ(a.canId, b.canId);
    EXPECT_EQ(a.gearScale, b.gearScale);
    EXPECT_EQ(a.min, b.min);
    EXPECT_EQ(a.max, b.max);
    EXPECT_EQ(a.velMax, b.velMax);
    EXPECT_EQ(a.acc, b.acc);
    EXPECT_EQ(a.accInc, b.accInc);
    EXPECT_EQ(a.directionAngleToY, b.directionAngleToY);
    EXPECT_EQ(a.lz0, b.lz0);
    EXPECT_EQ(a.dir, b.dir);
    EXPECT_EQ(a.offset, b.offset);
}

// Compares two captures member by member rather than as wholes, so each differing member gets its
// own failure message.
void ExpectSame(const Settings& a, const Settings& b) {
    EXPECT_EQ(a.target.robotName, b.target.robotName);
    EXPECT_EQ(a.target.robotType, b.target.robotType);
    EXPECT_EQ(a.target.robotFile, b.target.robotFile);
    EXPECT_EQ(a.target.velocitySetting, b.target.velocitySetting);
    EXPECT_EQ(a.target.homeSet, b.target.homeSet);
    EXPECT_EQ(a.target.home, b.target.home);
    EXPECT_EQ(a.target.boxActive, b.target.boxActive);
    // Three entries per bound, compared index by index.
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(a.target.boxMin[i], b.target.boxMin[i]);
        EXPECT_EQ(a.target.boxMax[i], b.target.boxMax[i]);
    }
    EXPECT_EQ(a.target.defaultState, b.target.defaultState);
    for (int slot = 0; slot < 3; ++slot) {
        // When only one side has an axis in a slot, the ASSERT ends the comparison before the next
        // line dereferences an empty optional.
        ASSERT_EQ(a.target.axes[slot].has_value(), b.target.axes[slot].has_value()) << slot;
        if (a.target.axes[slot]) ExpectSameAxis(*a.target.axes[slot], *b.target.axes[slot]);
    }
    EXPECT_EQ(a.target.dioModules, b.target.dioModules);
    EXPECT_EQ(a.target.onReset, b.target.onReset);
    EXPECT_EQ(a.target.onError, b.target.onError);
    // The count is asserted first so the indexed loop cannot run past the shorter list. Triggers
    // are compared in order, so a rewrite that reorders them fails even when the set is the same.
    ASSERT_EQ(a.target.triggers.size(), b.target.triggers.size());
    for (size_t i = 0; i < a.target.triggers.size(); ++i) {
        EXPECT_EQ(a.target.triggers[i].ToString(), b.target.triggers[i].ToString());
    }
    EXPECT_EQ(a.startProgram, b.startProgram);
    EXPECT_EQ(a.logicStartFile, b.logicStartFile);
    EXPECT_EQ(a.startOverride, b.startOverride);
    EXPECT_EQ(a.startRepeat, b.startRepeat);
    EXPECT_EQ(a.modbusActive, b.modbusActive);
    EXPECT_EQ(a.modbusPort, b.modbusPort);
    EXPECT_EQ(a.modbusMaxConnections, b.modbusMaxConnections);
    EXPECT_EQ(a.cloud.enabled, b.cloud.enabled);
    EXPECT_EQ(a.cloud.encryptedCredentials, b.cloud.encryptedCredentials);
    EXPECT_EQ(a.cloud.clientId, b.cloud.clientId);
    EXPECT_EQ(a.cloud.robotName, b.cloud.robotName);
    EXPECT_EQ(a.cloud.robotOwner, b.cloud.robotOwner);
    EXPECT_EQ(a.cloud.cameraEnvironment, b.cloud.cameraEnvironment);
    EXPECT_EQ(a.cloud.cameraWorkarea, b.cloud.cameraWorkarea);
    EXPECT_EQ(a.cameras, b.cameras);
    EXPECT_EQ(a.gripper, b.gripper);
    EXPECT_EQ(a.robotName, b.robotName);
    EXPECT_EQ(a.robotType, b.robotType);
    EXPECT_EQ(PlcFields(a.plc), PlcFields(b.plc));
    EXPECT_EQ(a.modesActive, b.modesActive);
    EXPECT_EQ(a.maxVel, b.maxVel);
    EXPECT_EQ(a.dinAuto, b.dinAuto);
    EXPECT_EQ(a.dinEnable, b.dinEnable);
}

// Each test gets its own ProjectRoot, a LogCapture and a ProjectManager rooted there. Global
// settings are reset before and after every test, so values one test leaves in the singletons
// cannot pass or fail the next.
class WriteProject : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalSettings();
        pm.SetRootPath(root.Path());
    }
    void TearDown() override { ResetGlobalSettings(); }

    // Reads the project as it is on disk into fresh objects.
    Settings ReadBack() {
        // The reset comes first so the read-back values can only come from the file. A separate
        // manager reads, so pm keeps the state that later steps of a test still use.
        ResetGlobalSettings();
        ProjectManager fresh;
        fresh.SetRootPath(root.Path());
        Settings s;
        // This is EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. A
        // failed read still returns the partly filled Settings.
        EXPECT_EQ(fresh.ReadProjectFile(ProjectName(), &s.target), 0);
        Capture(s, fresh);
        return s;
    }

    // An ASSERT inside a helper ends only the helper, so a failed OpenProject skips LoadLikeMain
    // but the calling test goes on.
    void OpenAndLoad() {
        ASSERT_EQ(pm.OpenProject(&target), 0);
        target.LoadLikeMain(pm);
    }

    ProjectRoot root;
    LogCapture log;
    ProjectManager pm;
    FakeTarget target;
};

// The before-state is captured from pm and the loaded target, the file is rewritten, and a fresh
// reader must make of it exactly what was there before.
TEST_F(WriteProject, RoundTripKeepsEverySetting) {
    OpenAndLoad();
    Settings before;
    before.target = target;
    Capture(before, pm);

    pm.UpdateProjectFile(&target);
    EXPECT_TRUE(log.Has("ProjectManager: Project file " + root.ProjectPath() + " updated", false));
    EXPECT_TRUE(log.Has("ProjectManager: Start program set to Pick/pick.xml, override 65.5, repeat 1", false));
    // No _tmp file may be left beside the project after a rewrite that succeeded.
    EXPECT_FALSE(std::filesystem::exists(root.ProjectPath() + "_tmp"));

    const Settings after = ReadBack();
    ExpectSame(before, after);

    // A second rewrite of the written file changes nothing more.
    const std::string once = root.ReadProject();
    ProjectManager again;
    again.SetRootPath(root.Path());
    FakeTarget t2;
    ASSERT_EQ(again.ReadProjectFile(ProjectName(), &t2), 0);
    t2.LoadLikeMain(again);
    again.UpdateProjectFile(&t2);
    EXPECT_EQ(root.ReadProject(), once);
}

// The carried-over values are checked as raw attribute text, so each value's spelling must
// survive, not just its meaning: "True" on Program but "true" on PLCInterface.
TEST_F(WriteProject, UnownedElementsAreKept) {
    OpenAndLoad();
    pm.UpdateProjectFile(&target);
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(root.ProjectPath().c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* r = document.RootElement();
    EXPECT_STREQ(r->FirstChildElement("Notes")->Attribute("Text"), "kept as it stands");
    EXPECT_STREQ(r->FirstChildElement("Robot")->Attribute("Homepos"), "0 10.5 -20 30 0 45");
    EXPECT_STREQ(r->FirstChildElement("OperationModes")->Attribute("ManualMaxVelMMPerSec"), "125.5");
    EXPECT_STREQ(r->FirstChildElement("Program")->Attribute("Repeat"), "True");
    EXPECT_STREQ(r->FirstChildElement("VirtualBox")->Attribute("active"), "True");
    EXPECT_STREQ(r->FirstChildElement("PLCInterface")->Attribute("Active"), "true");
    EXPECT_STREQ(r->FirstChildElement("Environment")->FirstChildElement("ModbusServer")->Attribute("Active"), "True");
    // The cameras go last.
    EXPECT_STREQ(r->LastChildElement()->Name(), "Cameras");
}

// Deletes the elements the writer must create. DIOModule is listed twice because each DeleteChild
// call removes only the first match.
TEST_F(WriteProject, CreatedElementsTakeTheirPlaces) {
    root.EditProject([](XMLElement* r) {
        for (const char* name : {"Program", "VirtualBox", "PLCInterface", "PLCInterfaceIn", "PLCInterfaceOut",
                                 "Environment", "DIOModule", "DIOModule"}) {
            r->DeleteChild(r->FirstChildElement(name));
        }
    });
    OpenAndLoad();
    // Two module ids, so two created DIOModule elements must appear.
    target.dioModules = {21, 22};
    pm.UpdateProjectFile(&target);
    // Created elements sit among the existing ones in fixed places: Program and VirtualBox right
    // after Robot, DIOModule after the ExternalAxis elements, PLCInterfaceIn and Out after
    // PLCInterface. Environment, being created, ends up after Cameras.
    const std::vector<std::string> expected = {
        "Robot",      "Program",      "VirtualBox",      "ExternalAxis", "ExternalAxis",
        "DIOModule",  "DIOModule",    "DOut",            "DOut",         "DOut",
        "PLCInterface", "PLCInterfaceIn", "PLCInterfaceOut", "PLCTrigger", "PLCTrigger",
        "PLCInterfaceRefSequence", "OperationModes", "Notes", "Cameras", "Environment"};
    EXPECT_EQ(ChildNames(root.ProjectPath()), expected);
}

// Only PLCInterfaceOut is removed, and it must come back directly after PLCInterfaceIn. The second
// ASSERT guards the dereference of in + 1 when In is the last child.
TEST_F(WriteProject, MissingPLCInterfaceOutIsCreatedAfterIn) {
    root.EditProject([](XMLElement* r) { r->DeleteChild(r->FirstChildElement("PLCInterfaceOut")); });
    OpenAndLoad();
    pm.UpdateProjectFile(&target);
    const std::vector<std::string> names = ChildNames(root.ProjectPath());
    const auto in = std::find(names.begin(), names.end(), "PLCInterfaceIn");
    ASSERT_NE(in, names.end());
    ASSERT_NE(in + 1, names.end());
    EXPECT_EQ(*(in + 1), "PLCInterfaceOut");
}

// While the target has a driver, the DIOModule elements follow target.dioModules. One id leaves
// one element, dropping the second, and three ids make three.
TEST_F(WriteProject, DIOModulesFollowTheDriver) {
    OpenAndLoad();
    target.dioModules = {32};  // the second module is gone
    pm.UpdateProjectFile(&target);
    tinyxml2::XMLDocument document;
    document.LoadFile(root.ProjectPath().c_str());
    XMLElement* r = document.RootElement();
    EXPECT_EQ(NthChild(r, "DIOModule", 0)->IntAttribute("ID"), 32);
    EXPECT_EQ(NthChild(r, "DIOModule", 1), nullptr);

    target.dioModules = {32, 40, 41};
    pm.UpdateProjectFile(&target);
    EXPECT_EQ(ReadBack().target.dioModules, (std::vector<int32_t>{32, 40, 41}));

    // Without a driver the elements stay as they are.
    target.hasDriver = false;
    // The list is cleared as well, which shows that without a driver even an empty list removes
    // nothing written before.
    target.dioModules.clear();
    pm.UpdateProjectFile(&target);
    EXPECT_EQ(ReadBack().target.dioModules, (std::vector<int32_t>{32, 40, 41}));
}

// Every output starts at NoChange, then states are set for outputs 40, 2 and 17 in that order. The
// writer must emit one DOut per output that has a state, sorted by number: 2, 17, 40.
TEST_F(WriteProject, OutputsAndTriggersInOrder) {
    OpenAndLoad();
    target.onReset.fill(DOutTargetState::NoChange);
    target.onError.fill(DOutTargetState::NoChange);
    target.onError[40] = DOutTargetState::True;
    target.onReset[2] = DOutTargetState::False;
    target.onReset[17] = DOutTargetState::True;
    // A trigger that named both signals was disabled; it is written as DIn -1.
    target.triggers = {PLCTrigger::PLCInterfaceTrigger(false, PLCTrigger::PLCInterfaceTrigger::DIn, -1,
                                                       PLCTrigger::PLCInterfaceTrigger::Program, "both.xml"),
                       PLCTrigger::PLCInterfaceTrigger(true, PLCTrigger::PLCInterfaceTrigger::GSig, 99,
                                                       PLCTrigger::PLCInterfaceTrigger::Mission, "m.xml")};
    pm.UpdateProjectFile(&target);

    tinyxml2::XMLDocument document;
    document.LoadFile(root.ProjectPath().c_str());
    XMLElement* r = document.RootElement();
    int numbers[3];
    for (int i = 0; i < 3; ++i) numbers[i] = NthChild(r, "DOut", i)->IntAttribute("Number");
    EXPECT_EQ(numbers[0], 2);
    EXPECT_EQ(numbers[1], 17);
    EXPECT_EQ(numbers[2], 40);
    // Output 40 has only an error state, so its ResetState is written as NoChange and its Name as
    // an empty string.
    EXPECT_STREQ(NthChild(r, "DOut", 2)->Attribute("ResetState"), "NoChange");
    EXPECT_STREQ(NthChild(r, "DOut", 2)->Attribute("Name"), "");

    // The disabled trigger carries DIn only; its GSig attribute must be absent, not empty.
    XMLElement* both = NthChild(r, "PLCTrigger", 0);
    EXPECT_STREQ(both->Attribute("Active"), "False");
    EXPECT_STREQ(both->Attribute("DIn"), "-1");
    EXPECT_EQ(both->Attribute("GSig"), nullptr);
    EXPECT_STREQ(NthChild(r, "PLCTrigger", 1)->Attribute("GSig"), "99");
    EXPECT_STREQ(NthChild(r, "PLCTrigger", 1)->Attribute("Type"), "Mission");
}

// Sets flag and text on the axis in slot 2. The read-back axis must match it in every compared
// field, and the text must appear in the file as a Name attribute.
TEST_F(WriteProject, NamedAxisKeepsItsSlotAndLimits) {
    OpenAndLoad();
    ExternalAxis named = *target.axes[2];
    named.flag = true;
    named.text = "Table A";
    target.axes[2] = named;
    pm.UpdateProjectFile(&target);
    const Settings after = ReadBack();
    ASSERT_TRUE(after.target.axes[2]);
    ExpectSameAxis(*after.target.axes[2], named);
    EXPECT_NE(root.ReadProject().find("Name=\"Table A\""), std::string::npos);
}

// What the reader did not take in stays on disk as it was, and a message names
// the file, the element and the value: one mistake per row.
TEST_F(WriteProject, ValuesNotTakenInStayOnDiskAsTheyWere) {
    // One row per spoiled attribute. check holds what the manager must use instead, e.g. an
    // override of -20 gives 40 and one of 500 gives 100.
    struct Case {
        const char* name;
        const char* element;  // below the root, or below Environment
        const char* attribute;
        const char* value;    // nullptr: the attribute is removed
        const char* shown;    // what the message shows of the value
        std::function<void(const ProjectManager&)> check;
    };
    const Case cases[] = {
        {"override below 0", "Program", "Override", "-20", "\"-20\"",
         [](const ProjectManager& p) { EXPECT_FLOAT_EQ(p.startOverride, 40.0f); }},
        {"override above 100", "Program", "Override", "500", "\"500\"",
         [](const ProjectManager& p) { EXPECT_FLOAT_EQ(p.startOverride, 100.0f); }},
        {"Modbus port beyond 65535", "ModbusServer", "Port", "99999", "\"99999\"",
         [](const ProjectManager& p) { EXPECT_FALSE(p.modbusActive); }},
        {"Modbus port a word", "ModbusServer", "Port", "five", "\"five\"",
         [](const ProjectManager& p) { EXPECT_FALSE(p.modbusActive); }},
        {"Modbus active neither true nor false", "ModbusServer", "Active", "yes", "\"yes\"",
         [](const ProjectManager& p) { EXPECT_FALSE(p.modbusActive); }},
        // The credentials of an incomplete cloud line are the cell's; a new client id would orphan it.
        {"cloud without its owner", "Cloud", "RobotOwner", nullptr, "missing",
         [](const ProjectManager& p) { EXPECT_FALSE(p.GetCloudSettings().enabled); }},
    };
    // Each row gets its own ProjectRoot and a fresh manager, with global settings reset and the
    // log cleared, so no row sees another's state or messages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectRoot fresh;
        fresh.EditProject([&](XMLElement* r) {
            XMLElement* e = r->FirstChildElement(c.element);
            // Elements that are not children of the root are looked up under Environment.
            if (e == nullptr) e = r->FirstChildElement("Environment")->FirstChildElement(c.element);
            if (c.value != nullptr) {
                e->SetAttribute(c.attribute, c.value);
            } else {
                e->DeleteAttribute(c.attribute);
            }
        });
        // The text as edited, before any read or rewrite, is the reference for what must survive.
        const std::string stored = fresh.ReadProject();
        ResetGlobalSettings();
        log.Clear();
        ProjectManager manager;
        manager.SetRootPath(fresh.Path());
        FakeTarget t;
        ASSERT_EQ(manager.OpenProject(&t), 0);
        t.LoadLikeMain(manager);
        c.check(manager);
        bool named = false;
        // A single log line must hold all four: the file path, the element and attribute names in
        // double quotes, and the shown value. That is "-20" with its quotes, or the word missing
        // for a removed attribute.
        for (const std::string& line : log.Lines())
            named = named || (line.find(fresh.ProjectPath()) != std::string::npos &&
                              line.find(std::string("\"") + c.element + "\"") != std::string::npos &&
                              line.find(std::string("\"") + c.attribute + "\"") != std::string::npos &&
                              line.find(c.shown) != std::string::npos);
        EXPECT_TRUE(named) << "no line names the file, element, attribute and value";

        // After the rewrite the spoiled attribute must be as stored: present with exactly its
        // text, or still absent.
        manager.UpdateProjectFile(&t);
        tinyxml2::XMLDocument before;
        tinyxml2::XMLDocument after;
        before.Parse(stored.c_str());
        ASSERT_EQ(after.LoadFile(fresh.ProjectPath().c_str()), tinyxml2::XML_SUCCESS);
        auto find = [&](tinyxml2::XMLDocument& d) {
            XMLElement* e = d.RootElement()->FirstChildElement(c.element);
            return e != nullptr ? e : d.RootElement()->FirstChildElement("Environment")->FirstChildElement(c.element);
        };
        const char* kept = find(after)->Attribute(c.attribute);
        EXPECT_EQ(kept == nullptr, c.value == nullptr);
        if (c.value != nullptr && kept != nullptr) {
            EXPECT_STREQ(kept, c.value);
        }
        // Every other attribute of the element is as it was too (program file names are stored with "/").
        for (const tinyxml2::XMLAttribute* a = find(before)->FirstAttribute(); a != nullptr; a = a->Next()) {
            // rfind(prefix, 0) == 0 is a starts-with test, so for Program every attribute whose
            // name begins with File is skipped.
            if (std::string(c.element) == "Program" && std::string(a->Name()).rfind("File", 0) == 0) continue;
            const char* now = find(after)->Attribute(a->Name());
            // A missing attribute is shown as <gone>, so the failure reads plainly instead of
            // comparing against null.
            EXPECT_STREQ(now != nullptr ? now : "<gone>", a->Value()) << a->Name();
        }
    }
}

// A value not taken in is written once someone sets one at run time.
TEST_F(WriteProject, AValueSetAtRunTimeReplacesOneNotTakenIn) {
    // The reader does not take in an override of -20. Setting 70 on the target at run time must
    // then reach the file and read back as 70.
    root.EditProject([](XMLElement* r) { r->FirstChildElement("Program")->SetAttribute("Override", "-20"); });
    OpenAndLoad();
    target.override = 70.0f;
    pm.UpdateProjectFile(&target);
    EXPECT_FLOAT_EQ(ReadBack().startOverride, 70.0f);
}

// The cloud client and the camera manager hand their current values back.
TEST_F(WriteProject, CurrentCloudAndCameraSettingsAreWritten) {
    // Disables the cloud and changes its owner; the client id must stay as the file had it. The
    // camera manager is emptied and given one USB camera, so the written Cameras element names
    // side and no longer top.
    OpenAndLoad();
    ProjectCloudSettings cloud = pm.GetCloudSettings();
    cloud.enabled = false;
    cloud.robotOwner = "new owner";
    pm.SetCloudSettings(cloud);
    Camera::CameraManager::Instance()->Clear();
    Camera::CameraManager::Instance()->Add(new Camera::CameraUSB("side", 1));
    pm.UpdateProjectFile(&target);
    const Settings after = ReadBack();
    EXPECT_FALSE(after.cloud.enabled);
    EXPECT_EQ(after.cloud.robotOwner, "new owner");
    EXPECT_EQ(after.cloud.clientId, "robot-17");
    EXPECT_NE(after.cameras.find("Name=\"side\""), std::string::npos);
    EXPECT_EQ(after.cameras.find("top"), std::string::npos);

    // With no cameras at all the element is still written, as an empty <Cameras/>.
    Camera::CameraManager::Instance()->Clear();
    pm.UpdateProjectFile(&target);
    EXPECT_EQ(ReadBack().cameras, "<Cameras/>");
}

// Without a target, everything the target would supply (start program, triggers, DIO modules,
// outputs, axes) must stay as on disk. Values held by the LogSingleton and pm, such as PlayNumber
// 33 and port 1600, are still written.
TEST_F(WriteProject, WithoutRobotMasterRobotElementsStay) {
    ASSERT_EQ(pm.OpenProject(nullptr), 0);
    LogSingleton::instance()->get_plcInterfaceNr().PlayNumber = 33;
    pm.modbusPort = 1600;
    pm.UpdateProjectFile(nullptr);

    const Settings after = ReadBack();
    EXPECT_EQ(after.plc.PlayNumber, 33);
    EXPECT_EQ(after.modbusPort, 1600);
    EXPECT_EQ(after.startProgram, "Pick/pick.xml");
    EXPECT_EQ(after.target.triggers.size(), 2u);
    EXPECT_EQ(after.target.dioModules, (std::vector<int32_t>{32, 33}));
    EXPECT_EQ(after.target.onError[10], DOutTargetState::True);
    EXPECT_TRUE(after.target.axes[0] && after.target.axes[2]);
    EXPECT_EQ(ChildNames(root.ProjectPath())[1], "Program");
}

// The file is replaced behind pm's back. A truncated file must give serious-fail reason 10 and op
// mode serious fail and be left byte for byte as found. A root other than ProjectFile gives reason
// 11.
TEST_F(WriteProject, CorruptFileAtRewrite) {
    OpenAndLoad();
    root.WriteProject("<ProjectFile><Robot");
    pm.UpdateProjectFile(&target);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "10 .prj file corrupt");
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail);
    EXPECT_TRUE(log.HasError("Updating project: Could not parse project file '" + root.ProjectPath() +
                             "' correctly: error parsing element"));
    EXPECT_EQ(root.ReadProject(), "<ProjectFile><Robot");

    // The reset clears the first failure so that the second reason is checked on its own.
    ResetGlobalSettings();
    root.WriteProject("<Other/>");
    pm.UpdateProjectFile(&target);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "11 .prj file corrupt");
    EXPECT_TRUE(log.HasError("ProjectManager: Line ProjectFile not found in project file!"));
}

// A rewrite before any project was opened must not replace the reason why.
TEST_F(WriteProject, NoProjectOpened) {
    // With VQTFrontend.xml removed, OpenProject returns 1; the queued rewrite then runs through
    // UpdateConfiguration.
    std::remove((root.Path() + "VQTFrontend.xml").c_str());
    EXPECT_EQ(pm.OpenProject(&target), 1);
    pm.QueueUpdateProjectFile();
    pm.UpdateConfiguration(&target, true);
    EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), "1 VQTFrontend.xml missing");
}

// ---- Commit ----

TEST_F(WriteProject, StaleTemporaryFileIsReplaced) {
    // A leftover _tmp must not block the rewrite. It is overwritten and gone after the commit, and
    // the result reads back with op mode still normal.
    OpenAndLoad();
    TestSupport::WriteFile(root.ProjectPath() + "_tmp", "<half-written");
    pm.UpdateProjectFile(&target);
    EXPECT_FALSE(std::filesystem::exists(root.ProjectPath() + "_tmp"));
    ReadBack();
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
}

// FileSizeLimit holds only inside the block, so only this rewrite fails to write its temporary
// file. The project must stay byte for byte as before and op mode normal, with the failure only
// logged as an error.
TEST_F(WriteProject, UnwritableTemporaryFileLeavesTheProjectWhole) {
    OpenAndLoad();
    const std::string before = root.ReadProject();
    target.override = 12.0f;
    {
        TestSupport::FileSizeLimit limit;
        pm.UpdateProjectFile(&target);
    }
    EXPECT_TRUE(log.HasErrorContaining("ProjectManager: Error while updating project file: Could not write temporary file"));
    EXPECT_EQ(root.ReadProject(), before);
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeNormal);
}

// A change the disk refused is told to whoever asked for it, stays pending and lands with
// the next rewrite that the disk takes; one that lands is told nothing.
TEST_F(WriteProject, ARefusedRewriteIsToldAndStaysPendingUntilWritten) {
    // In the foreground the refusal reaches the callback once, with a reason starting "Could not
    // write temporary file", and the rewrite stays pending. The next UpdateConfiguration, without
    // the limit, writes it and reports nothing further.
    OpenAndLoad();
    const std::string before = root.ReadProject();
    std::vector<std::string> told;
    target.override = 12.0f;
    pm.QueueUpdateProjectFile([&told](const std::string& reason) { told.push_back(reason); });
    {
        TestSupport::FileSizeLimit limit;
        pm.UpdateConfiguration(&target, true);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("Could not write temporary file", 0), 0u) << told[0];
    EXPECT_EQ(root.ReadProject(), before);
    EXPECT_TRUE(pm.IsRewritePending());

    pm.UpdateConfiguration(&target, true);
    EXPECT_FALSE(pm.IsRewritePending());
    EXPECT_NE(root.ReadProject(), before);
    EXPECT_EQ(told.size(), 1u) << "a write that landed is not told as failed";

    // In the background the outcome comes from the writer's thread, for the request it carried.
    pm.SetWritesInBackground(true);
    // A new value, so the landed background write can be told apart from the earlier content.
    target.override = 13.0f;
    const std::string written = root.ReadProject();
    pm.QueueUpdateProjectFile([&told](const std::string& reason) { told.push_back(reason); });
    {
        TestSupport::FileSizeLimit limit;
        pm.UpdateConfiguration(&target, true);
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(root.ReadProject(), written);
    EXPECT_TRUE(pm.IsRewritePending());
    pm.UpdateConfiguration(&target, true);
    // The pending and file checks come only after SetWritesInBackground(false); the test expects
    // the background retry to have landed by then.
    pm.SetWritesInBackground(false);
    EXPECT_FALSE(pm.IsRewritePending());
    EXPECT_NE(root.ReadProject(), written);
    EXPECT_EQ(told.size(), 2u);
}

// duringRewrite reads the file while the rewrite is under way and must still see the old content.
// Afterwards the inode differs, showing the new text replaced the old file rather than being
// written into it.
TEST_F(WriteProject, OldFileStaysInPlaceUntilTheNewOneIsComplete) {
    OpenAndLoad();
    const std::string before = root.ReadProject();
    struct stat original {};
    ASSERT_EQ(stat(root.ProjectPath().c_str(), &original), 0);
    std::string seenDuringWrite;
    target.duringRewrite = [&] { seenDuringWrite = root.ReadProject(); };
    target.override = 12.0f;
    pm.UpdateProjectFile(&target);
    EXPECT_EQ(seenDuringWrite, before);
    // The new content arrived by rename: a different file took the name.
    struct stat replaced {};
    ASSERT_EQ(stat(root.ProjectPath().c_str(), &replaced), 0);
    EXPECT_NE(original.st_ino, replaced.st_ino);
    // Reading back 12 confirms that the renamed-in file holds the new content.
    EXPECT_FLOAT_EQ(ReadBack().startOverride, 12.0f);
}

}  // namespace
