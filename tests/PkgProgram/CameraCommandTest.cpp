/*
 * Tests the Camera, CameraTrigger and Plugin program commands against the process-wide camera
 * manager and the interpreter's plug-in manager. A ScriptedCamera feeds chosen targets; the
 * fixture gives the interpreter a kinematic, a reachable pose and two stored variables, runs a
 * program to its end and returns its error text. Cases cover reading and writing the commands,
 * storing a target and class, the no-part and unreachable cases, simulated cameras and each
 * failure text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "PkgProgram/CommandCamera.h"
#include "PkgProgram/CommandCameraTrigger.h"
#include "PkgProgram/CommandPlugin.h"
#include "PkgProgram/CommandXml.h"
#include "PkgProgram/IPOTestSupport.h"
#include "PkgProgram/MotionTestSupport.h"
#include "support/LogCapture.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"

using IPOTest::Event;
using IPOTest::Events;
using IPOTest::Interpreter;
using IPOTest::WriteProgram;

namespace {

// A camera of the process-wide manager whose target the test sets; leaves
// what it does not know unchanged, as the real drivers may.
class ScriptedCamera : public Camera::CameraInterface {
public:
    ScriptedCamera(const std::string& name, const std::string& type) : CameraInterface(type, name) {}
    void Start() override {}
    void Stop() override {}
    // Without a target the out-parameters are left as they were, so the commands must not rely on
    // them.
    bool GetTargetPos(DataTypes::Vector3& p, DataTypes::Vector3& o, int& m) const override {
        if (!hasTarget) return false;
        p = position;
        o = orientation;
        m = modelClass;
        return true;
    }
    int Read(tinyxml2::XMLElement&) override { return 0; }
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument&) override { return nullptr; }
    // Counted so a test can check that a CameraTrigger command reached this camera exactly once.
    void TriggerImageRecognition() override { ++triggers; }
    std::string GetHXPConfigString(int) const override { return ""; }
    int GetStatus() const override { return 2; }

    bool hasTarget = true;
    DataTypes::Vector3 position{1, 2, 3};
    DataTypes::Vector3 orientation{10, 20, 30};
    int modelClass = 4;
    std::atomic<int> triggers{0};
};

// Cameras live in the process-wide manager; each test leaves it empty.
class CameraCommands : public ::testing::Test {
protected:
    void SetUp() override {
        in.ipo.replayMode = IPO::ReplaySingle;
        // Targets are stored as poses: the memory solves their joints.
        kinematic = MotionTest::Kinematic();
        ASSERT_NE(kinematic, nullptr);
        in.memory.SetKinematic(kinematic.get());
        // The reachable pose comes from these joints on a copy of the kinematic, so a target there
        // can be solved; the second joint, 20, is checked after a store.
        const float joints[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
        std::unique_ptr<RobotKinematic> model(kinematic->clone());
        model->SetJoints(joints, false);
        model->GetPosition(&reachable);
        // Fills A, B and C from the pose so the tests can set and compare the orientation.
        reachable.UpdateABC();
    }
    // The manager outlives each test, so cameras added here are removed before the next one.
    void TearDown() override { Camera::CameraManager::Instance()->Clear(); }

    ScriptedCamera* AddCamera(const std::string& name, const std::string& type) {
        auto* camera = new ScriptedCamera(name, type);
        // The manager holds the camera until TearDown clears it; the returned pointer lets a test
        // change its target between runs.
        Camera::CameraManager::Instance()->Add(camera);
        return camera;
    }

    // Stores position p at (407, 8, 509, 1, 2, 3), a pose the arm reaches, and number m = 55 first.
    std::string Variables() const {
        // 407 and 55 are markers: finding them still there shows nothing was stored into p or m.
        return "<Store Nr=\"1\" Type=\"position\" Name=\"P\" Value=\"407 8 509 1 2 3\"/>\n"
               "<Store Nr=\"2\" Type=\"number\" Name=\"M\" Value=\"55\"/>\n";
    }

    // Runs the program to its end; the text of its error event, empty without one.
    std::string Run(const std::string& body) {
        WriteProgram(root, "cam.xml", Variables() + body);
        EXPECT_TRUE(in.Load("cam.xml"));
        // Drains events of earlier runs so only this run's error is found.
        Events::Take();
        in.ipo.Start();
        // A plug-in still connecting asks again each cycle until its connect has failed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // RunToEnd stays negative while the program runs; the 20 s bound keeps a hung run from
        // blocking the suite.
        while (in.RunToEnd(200) < 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A run that only hit the time bound fails here.
        EXPECT_FALSE(in.ipo.IsReplayRunning());
        for (const Event& e : Events::Take()) {
            // The first error event is taken; later ones are ignored.
            if (e.type == HXPEventError) return e.text;
        }
        return "";
    }

    DataTypes::RobotState Position(const std::string& name) { return in.memory.GetVariable(name).position; }

    TestSupport::ScratchRoot root;
    std::unique_ptr<RobotKinematic> kinematic;
    DataTypes::RobotState reachable;
    Interpreter in;
    TestSupport::LogCapture log;
};

}  // namespace

TEST_F(CameraCommands, ReadingNeedsEveryTextAttribute) {
    struct Case {
        std::string xml;
        bool valid;
        const char* line;
    };
    // Valid lines show variable and plug-in names lower-cased while the camera name and type keep
    // their case; each invalid case lacks one required attribute (Nr, CameraName or PluginName).
    const Case cases[] = {
        {"<Camera Nr=\"3\" CameraName=\"Cam1\" CameraType=\"IFMO2D\" VarTargetPos=\"Pos\" VarModelClass=\"Cls\"/>", true,
         "   Nr. 3: Camera: Cam1 Type: IFMO2D PosVariable: pos ClassVariable: cls"},
        {"<Camera CameraName=\"Cam1\" CameraType=\"IFMO2D\" VarTargetPos=\"Pos\"/>", false,
         "Could not read CommandCamera, incomplete arguments"},
        {"<CameraTrigger Nr=\"4\" CameraName=\"Cam1\"/>", true, "   Nr. 4: CameraTrigger: Cam1"},
        {"<CameraTrigger Nr=\"4\"/>", false, "Could not read CommandCameraTrigger, incomplete arguments"},
        {"<Plugin Nr=\"5\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"Pos\" VarModelClass=\"Cls\"/>", true,
         "   Nr. 5: Plugin: pluginsmartcameraifmo2d PosVariable: pos ClassVariable: cls"},
        {"<Plugin Nr=\"5\" VarTargetPos=\"Pos\" VarModelClass=\"Cls\"/>", false,
         "Could not read CommandPlugin, incomplete arguments"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Command> command;
        // CameraTrigger is tested first because "<Camera" is also a prefix of it.
        if (c.xml.rfind("<CameraTrigger", 0) == 0) {
            command = std::make_unique<CommandCameraTrigger>();
        } else if (c.xml.rfind("<Camera", 0) == 0) {
            command = std::make_unique<CommandCamera>();
        } else {
            command = std::make_unique<CommandPlugin>();
        }
        log.Clear();
        CommandXml::Read(*command, c.xml);
        EXPECT_EQ(command->valid, c.valid) << c.xml;
        EXPECT_TRUE(log.Has(c.line, !c.valid)) << c.line;
        EXPECT_EQ(command->motionKind, 2) << c.xml;
    }
}

TEST_F(CameraCommands, ProgramsWithCameraCommandsAreWrittenBackWhole) {
    // The escaped ampersand checks that the name survives a read, a write and a second read as Cam
    // & 1.
    const std::string body =
        "<CameraTrigger Nr=\"1\" CameraName=\"Cam &amp; 1\"/>\n"
        "<Camera Nr=\"2\" CameraName=\"Cam &amp; 1\" CameraType=\"IFMO2D\" VarTargetPos=\"Pos\" VarModelClass=\"Cls\"/>\n"
        "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"Pos\" VarModelClass=\"Cls\"/>\n";
    WriteProgram(root, "vision.xml", body);
    ASSERT_TRUE(in.Load("vision.xml"));
    // A Plugin command in the program marks the interpreter as using plug-ins.
    EXPECT_TRUE(in.ipo.usesPlugins);
    ASSERT_TRUE(in.ipo.WriteXMLFile(0, "again.xml"));
    Interpreter second;
    ASSERT_TRUE(second.Load("again.xml"));
    const std::vector<std::string> graph = second.Graph();
    ASSERT_EQ(graph.size(), 3u);
    // The lock is held while the commands are read, until the end of the test.
    auto lock = second.ipo.LockPrograms();
    const auto& commands = second.ipo.programs[0].commands;
    EXPECT_EQ(commands[0]->ToString(), "Command CameraTrigger Cam & 1 - Pre: 0 - Succ: 1 -2 -2");
    EXPECT_EQ(commands[1]->ToString(),
              "Command Camera Cam & 1 (IFMO2D) PosVariable: pos ClassVariable: cls - Pre: 0 - Succ: 2 -2 -2");
    EXPECT_EQ(commands[2]->ToString(),
              "Command Plugin pluginsmartcameraifmo2d PosVariable: pos ClassVariable: cls - Pre: 1 - Succ: -2 -2 -2");
    // The loader hands each Plugin command its interpreter's plug-ins.
    EXPECT_EQ(static_cast<CommandPlugin&>(*commands[2]).pluginManager, &second.ipo.pluginManager);

    // A program without the command clears the mark.
    WriteProgram(root, "plain.xml", "<Comment Nr=\"1\" Descr=\"c\"/>\n");
    ASSERT_TRUE(in.Load("plain.xml"));
    EXPECT_FALSE(in.ipo.usesPlugins);
}

TEST_F(CameraCommands, CameraCommandStoresTheTargetAndTheClass) {
    ScriptedCamera* camera = AddCamera("Cam1", "IFMO2D");
    // The camera reports the reachable pose so storing it succeeds.
    camera->position = reachable.pose.GetTranslation();
    camera->orientation = DataTypes::Vector3(reachable.A, reachable.B, reachable.C);
    // Names and type differ in case from the camera's (cam1, CAM1, ifmo2d), so lookup and type
    // check ignore case.
    EXPECT_EQ(Run("<CameraTrigger Nr=\"3\" CameraName=\"cam1\"/>\n"
                  "<Camera Nr=\"4\" CameraName=\"CAM1\" CameraType=\"ifmo2d\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n"),
              "");
    EXPECT_EQ(camera->triggers, 1);
    const DataTypes::RobotState p = Position("p");
    // Rows 0 to 2 and columns 0 to 3 cover the rotation and translation of the pose.
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column)
            EXPECT_NEAR(p.pose(row, column), reachable.pose(row, column), 1e-3) << row << " " << column;
    }
    EXPECT_NEAR(p.A, reachable.A, 1e-3);
    EXPECT_NEAR(p.B, reachable.B, 1e-3);
    EXPECT_NEAR(p.C, reachable.C, 1e-3);
    // The memory solved the joints of the stored pose.
    EXPECT_NEAR(p.jointSetPoint[1], 20.0f, 1e-2);
    // The class comes from the camera's modelClass, 4.
    EXPECT_DOUBLE_EQ(in.Number("m"), 4.0);

    // No part, whether the camera has no target or a valid answer of class -1 at pose 0: the class
    // is -1 and the program goes on; p holds no target, so a move to it stops the program naming
    // the variable, the camera and the reason, and nothing goes to p's earlier place.
    struct Case {
        bool hasTarget;
        const char* reason;
    };
    // Both ways of having no part, each with the reason text the log and the variable carry.
    const Case cases[] = {{false, "no target"}, {true, "no part"}};
    for (const Case& c : cases) {
        camera->hasTarget = c.hasTarget;
        // The pose is zeroed with class -1 so the second case is a valid answer that still means
        // no part.
        camera->position = DataTypes::Vector3();
        camera->orientation = DataTypes::Vector3();
        camera->modelClass = -1;
        log.Clear();
        const std::string take =
            "<Camera Nr=\"3\" CameraName=\"Cam1\" CameraType=\"IFMO2D\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n";
        // The Camera command itself does not stop the program; only a later move to p does.
        EXPECT_EQ(Run(take), "") << c.reason;
        const std::string line = std::string("CommandCamera: Camera Cam1 has no part (") + c.reason + ")";
        EXPECT_TRUE(log.Has(line)) << line;
        EXPECT_DOUBLE_EQ(in.Number("m"), -1.0) << c.reason;
        // p keeps 407 from Variables: nothing was stored.
        EXPECT_FLOAT_EQ(Position("p").pose(0, 3), 407.0f);
        EXPECT_EQ(in.memory.GetVariable("p").noTarget, std::string("camera Cam1 has no part (") + c.reason + ")");

        // Both a linear and a joint move must refuse p with the variable, camera and reason in the
        // error.
        for (const char* move : {"<Linear Nr=\"4\" Source=\"variable\" VariableName=\"p\" vel=\"100\" AbortCondition=\"false\"/>\n",
                                 "<Joint Nr=\"4\" Source=\"variable\" VariableName=\"p\" velPercent=\"60\" acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>\n"}) {
            const std::string error = Run(take + move);
            const std::string text = std::string("Variable p holds no target: camera Cam1 has no part (") + c.reason + ")";
            EXPECT_NE(error.find(text), std::string::npos) << move << ": " << error;
            EXPECT_TRUE(log.HasError(text)) << text;
        }
    }
    // A part again: p holds a target, and a move to it is made.
    camera->hasTarget = true;
    camera->position = reachable.pose.GetTranslation();
    camera->orientation = DataTypes::Vector3(reachable.A, reachable.B, reachable.C);
    camera->modelClass = 4;
    EXPECT_EQ(Run("<Camera Nr=\"3\" CameraName=\"Cam1\" CameraType=\"IFMO2D\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n"), "");
    // A stored target clears the no-target text.
    EXPECT_EQ(in.memory.GetVariable("p").noTarget, "");
}

TEST_F(CameraCommands, SimulatedCamerasPassAnyTypeCheck) {
    // A simulated camera reads its fixed target from an HwCamera element set to the reachable
    // pose.
    auto* sim = new Camera::CameraSimulated("sim");
    tinyxml2::XMLDocument document;
    // std::to_string writes six decimals, well within the 1e-3 checked below.
    document.Parse(("<HwCamera Name=\"sim\" X=\"" + std::to_string(reachable.pose(0, 3)) + "\" Y=\"" +
                    std::to_string(reachable.pose(1, 3)) + "\" Z=\"" + std::to_string(reachable.pose(2, 3)) +
                    "\" A=\"" + std::to_string(reachable.A) + "\" B=\"" + std::to_string(reachable.B) + "\" C=\"" +
                    std::to_string(reachable.C) + "\"/>")
                       .c_str());
    sim->Read(*document.RootElement());
    Camera::CameraManager::Instance()->Add(sim);
    // The command asks for type USB from a simulated camera named sim; the type check passes and
    // the class is 1.
    EXPECT_EQ(Run("<Camera Nr=\"3\" CameraName=\"SIM\" CameraType=\"USB\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n"),
              "");
    EXPECT_DOUBLE_EQ(in.Number("m"), 1.0);
    EXPECT_NEAR(Position("p").pose(0, 3), reachable.pose(0, 3), 1e-3);
}

TEST_F(CameraCommands, FailuresStopTheProgramWithTheirTexts) {
    // A USB camera serves the type mismatch case and the target cases below.
    ScriptedCamera* camera = AddCamera("usb1", "USB");
    struct Case {
        const char* what;
        std::string body;
        std::string text;
    };
    // The two plug-in cases throw from the plug-in manager; the program stops with that
    // exception's text.
    const Case cases[] = {
        {"no camera", "<Camera Nr=\"3\" CameraName=\"none\" CameraType=\"USB\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n",
         "CommandCamera: Camera none does not exist"},
        {"no camera to trigger", "<CameraTrigger Nr=\"3\" CameraName=\"none\"/>\n",
         "CommandCameraTrigger: Camera none does not exist"},
        {"wrong type", "<Camera Nr=\"3\" CameraName=\"usb1\" CameraType=\"IFMO2D\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n",
         "CommandCamera: Type of camera usb1 does not match, expected IFMO2D, is USB"},
        {"missing variable", "<Camera Nr=\"3\" CameraName=\"usb1\" CameraType=\"USB\" VarTargetPos=\"q\" VarModelClass=\"m\"/>\n",
         "Command: Could not find variable \"q\"!"},
        {"class variable is a position",
         "<Camera Nr=\"3\" CameraName=\"usb1\" CameraType=\"USB\" VarTargetPos=\"p\" VarModelClass=\"p\"/>\n",
         "Variable p is not a number variable"},
        {"plug-in not connected",
         "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n",
         "PluginManager - Camera not connected!"},
        {"unknown plug-in", "<Plugin Nr=\"3\" PluginName=\"Lidar\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n",
         "PluginManager - Plugin not available!"},
    };
    // Each failure must stop the program as a command error, not just log.
    for (const Case& c : cases) {
        const std::string text = Run(c.body);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(in.ipo.lastStopReason, IPO::COMMAND_ERROR) << c.what;
    }
    // The plug-in name is logged lower-cased, as the command stores it.
    EXPECT_TRUE(log.HasError("Error! Plugin not available: lidar"));
    // No camera answers here, so the Plugin command throws once the client thread's connect has
    // failed.
    EXPECT_TRUE(log.HasError("Error! IFM-O2D not connected!"));

    // A new target the robot cannot reach is not taken silently: the robot must not go to the old one.
    camera->position = DataTypes::Vector3(5000, 0, 0);
    std::string unreachable =
        Run("<Camera Nr=\"3\" CameraName=\"usb1\" CameraType=\"USB\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n");
    EXPECT_NE(unreachable.find("Target of variable p could not be stored (camera usb1)"), std::string::npos)
        << unreachable;
    // m keeps 55: the class is not stored either when the target fails.
    EXPECT_DOUBLE_EQ(in.Number("m"), 55.0);

    // A target that is not a number is refused and nothing is stored.
    camera->position = DataTypes::Vector3(std::numeric_limits<float>::quiet_NaN(), 0, 0);
    const std::string text =
        Run("<Camera Nr=\"3\" CameraName=\"usb1\" CameraType=\"USB\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n");
    EXPECT_NE(text.find("CommandCamera: Camera usb1 gave a target that is not finite"), std::string::npos) << text;
    // p and m keep their markers.
    EXPECT_FLOAT_EQ(Position("p").pose(0, 3), 407.0f);
    EXPECT_DOUBLE_EQ(in.Number("m"), 55.0);
}
