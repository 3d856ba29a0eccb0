// Camera replies on their way to the arm: devices on loopback send whole,
// cut, unreadable or no replies; a robot program takes the camera's result
// into its variables and moves there. Only a whole, readable result may move
// the arm, and only to the place the camera saw.

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "PkgProgram/IPOTestSupport.h"
#include "PkgProgram/MotionTestSupport.h"
#include "SimulatedDevices.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"
#include "vision/CameraTarget.h"
#include "vision/FakeCameras.h"

using MotionTest::Joints;
using MotionTest::Robot;
using VisionTest::WaitFor;

namespace {

const float kStart[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

// The test robot at rest at a taught pose; the position variable p holds the
// last part's place, 40 mm beside it with the same tool orientation.
class CameraReplies : public ::testing::Test {
protected:
    void SetUp() override {
        kinematic = MotionTest::Kinematic();
        ASSERT_NE(kinematic, nullptr);
        std::unique_ptr<RobotKinematic> model(kinematic->clone());
        model->SetJoints(kStart, false);
        model->GetPosition(&taught);
        taught.UpdateABC();
        last = taught.pose.GetTranslation() + DataTypes::Vector3(40, 0, 0);
    }
    void TearDown() override { RemoveCameras(); }
    // The cameras a test added leave the manager, their threads ended.
    static void RemoveCameras() {
        Camera::CameraManager* manager = Camera::CameraManager::Instance();
        manager->Clear();
        ASSERT_TRUE(WaitFor([&] { return manager->Count() == 0; }));
    }

    std::unique_ptr<Robot> MakeRobot() {
        auto robot = std::make_unique<Robot>(true);
        robot->memory.SetKinematic(kinematic.get());
        for (int i = 0; i < 9; ++i) robot->state.jointSetPoint[i] = kStart[i];
        robot->ipo.pluginManager.GetLidar().SetTtyClassPath(root.Path() + "/no-tty/");
        return robot;
    }

    // Stores p and m = 55, takes the camera's (or plug-in's) result, moves to p.
    bool Start(Robot& robot, const std::string& take) {
        char store[256];
        std::snprintf(store, sizeof(store),
                      "<Store Nr=\"1\" Type=\"position\" Name=\"p\" Value=\"%f %f %f %f %f %f\"/>\n", last.x, last.y,
                      last.z, taught.A, taught.B, taught.C);
        IPOTest::WriteProgram(root, "pick.xml",
                              std::string(store) + "<Store Nr=\"2\" Type=\"number\" Name=\"m\" Value=\"55\"/>\n" + take +
                                  "<Linear Nr=\"9\" Source=\"variable\" VariableName=\"p\" vel=\"100\" "
                                  "AbortCondition=\"false\"/>\n");
        IPOTest::Events::Take();
        return robot.LoadAndStart("pick.xml");
    }

    // Runs to the end; the program's error, empty without one.
    std::string Finish(Robot& robot) {
        EXPECT_TRUE(robot.RunToStop());
        std::string error;
        for (const IPOTest::Event& e : IPOTest::Events::Take())
            if (e.type == HXPEventError) error = e.text;
        return error;
    }

    // The arm ends at the position with the angle A and the taught B and C, within its joint limits.
    void ExpectArmAt(const Robot& robot, const DataTypes::Vector3& position, float a, const std::string& what) {
        ASSERT_FALSE(robot.trace.empty()) << what;
        std::unique_ptr<RobotKinematic> model(kinematic->clone());
        model->SetJoints(robot.state.jointSetPoint, false);
        DataTypes::RobotState reached;
        model->GetPosition(&reached);
        DataTypes::RobotState expected = taught;
        expected.A = a;
        expected.UpdateMatrixFromABC();
        expected.pose.SetTranslation(position.x, position.y, position.z);
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column)
                EXPECT_NEAR(reached.pose(row, column), expected.pose(row, column), 1e-3) << what;
            EXPECT_NEAR(reached.pose(row, 3), expected.pose(row, 3), 0.05) << what;
        }
        const MotionTest::JointRates rates = MotionTest::MeasureJointRates(robot.trace);
        for (int i = 0; i < 6; ++i) EXPECT_LE(rates.velocity[i], MotionTest::MaxVel[i] * 1.01f) << what << " " << i;
    }

    // The arm has not moved.
    void ExpectArmStill(const Robot& robot, const std::string& what) {
        EXPECT_TRUE(robot.trace.empty()) << what;
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(robot.state.jointSetPoint[i], kStart[i]) << what << " " << i;
    }

    // p still holds the last part's place.
    void ExpectLastPlace(Robot& robot, const std::string& what) {
        const DataTypes::RobotState p = robot.memory.GetVariable("p").position;
        EXPECT_NEAR(p.pose(0, 3), last.x, 1e-2) << what;
        EXPECT_NEAR(p.pose(1, 3), last.y, 1e-2) << what;
        EXPECT_NEAR(p.pose(2, 3), last.z, 1e-2) << what;
    }

    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
    std::unique_ptr<RobotKinematic> kinematic;
    DataTypes::RobotState taught;
    DataTypes::Vector3 last;
};

}  // namespace

// The bin-picking computer gives the angle and the class; the position is the
// program's own (p's). Its answers may come cut anywhere, even its start
// marker, or one byte a read.
TEST_F(CameraReplies, BinPickingResultsReachTheArmOnlyWholeAndReadable) {
    const float angle = static_cast<float>(Camera::FoldAngle(std::round(taught.A) + 20.0));
    const std::string angleText = Number(angle);
    const std::string pass = "0000startPASS#0.9#1#3#400#300#" + angleText + "#0.5stop";
    std::vector<std::string> bytes;
    for (const char c : pass) bytes.emplace_back(1, c);
    struct Case {
        const char* what;
        std::vector<std::string> replies;  // one a request
        const char* noPart;                // null: a part
    };
    const std::size_t inAngle = pass.find(angleText) + 2;
    const Case cases[] = {
        {"whole", {pass}, nullptr},
        {"cut inside a number", {pass.substr(0, inAngle), pass.substr(inAngle)}, nullptr},
        {"start marker cut", {"0000st", pass.substr(6)}, nullptr},
        {"one byte a read", bytes, nullptr},
        {"unreadable fields", {"0000startPASS#x#y#z#1e999#nan#inf#0stop"}, "unreadable result, field 1 'x' is not a number"},
        {"infinite angle", {"0000startPASS#0.9#1#3#400#300#1e999#0.5stop"}, "unreadable result, field 6 '1e999' is not a finite number"},
        {"pass without fields", {"0000startPASSstop"}, "unreadable result, PASS without its fields"},
        {"fail", {"0000startFAILstop"}, "FAIL"},
        {"silent", {}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "bin" + std::to_string(++n);
        log.Clear();
        VisionTest::SimulatedBinPicking device;
        for (const std::string& reply : c.replies) device.Queue(reply);
        auto* camera = new Camera::CameraBinPicking(name);
        const std::shared_ptr<Camera::CameraInterface> held = VisionTest::AddLoopbackCamera(camera, name, device.Port());
        // The request after the last reply goes out once that reply has been taken in.
        ASSERT_TRUE(WaitFor([&] { return device.Requests() > static_cast<int>(c.replies.size()); })) << c.what;

        std::unique_ptr<Robot> robot = MakeRobot();
        ASSERT_TRUE(Start(*robot, "<Camera Nr=\"3\" CameraName=\"" + name +
                                      "\" CameraType=\"SolutionBinPicking\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n"))
            << c.what;
        const std::string error = Finish(*robot);
        if (c.noPart == nullptr) {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_DOUBLE_EQ(robot->Number("m"), 3.0) << c.what;
            // At the program's position, turned to the computer's angle.
            ExpectArmAt(*robot, last, angle, c.what);
        } else {
            // The program goes on with class -1; the move to p stops it, naming p and the camera.
            EXPECT_NE(error.find("Variable p holds no target: camera " + name + " has no part (" + c.noPart),
                      std::string::npos)
                << c.what << ": " << error;
            EXPECT_DOUBLE_EQ(robot->Number("m"), -1.0) << c.what;
            ExpectLastPlace(*robot, c.what);
            ExpectArmStill(*robot, c.what);
            // The camera says what was wrong with what it got.
            if (std::string(c.noPart).rfind("unreadable", 0) == 0) {
                EXPECT_TRUE(log.HasError("Camera BinPicking '" + name + "': " + c.noPart)) << c.what;
            }
        }
        ASSERT_NO_FATAL_FAILURE(RemoveCameras());
    }
}

// The plug-in's camera pushes its messages; TCP may cut them anywhere. The
// Plugin command waits on a camera without a part, so after a bad message or
// one that names no part the arm stays where it is until a good one comes.
TEST_F(CameraReplies, PluginResultsReachTheArmOnlyWholeAndReadable) {
    const DataTypes::Vector3 origin = taught.pose.GetTranslation();
    // Pixel (350, 220) is 30 mm along x and 20 mm against y from the origin.
    const DataTypes::Vector3 seen = origin + DataTypes::Vector3(30, -20, 0);
    const int rotation = static_cast<int>(Camera::FoldAngle(std::round(taught.A) + 15.0));
    const std::string good = "0000startPASS#0.9#1#7#350#220#" + std::to_string(rotation) + "#0stop";
    TestSupport::WriteFile(root.File("Data/Plugins/ConfigSmartCameraIFMO2D.xml"),
                           "<?xml version=\"1.0\"?>\n<Configuration>\n<Cam0Connection IP=\"127.0.0.1\" Port=\"0\"/>\n"
                           "<Cam0Geometry OriginX=\"" +
                               std::to_string(origin.x) + "\" OriginY=\"" + std::to_string(origin.y) +
                               "\" OriginZ=\"" + std::to_string(origin.z) +
                               "\" UpX=\"1\" LookZ=\"1\"/>\n</Configuration>\n");
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // each sent on its own
        const char* unreadable;           // null: the pieces make the good message
        bool noPart = false;              // a readable message of class -1
    };
    const std::size_t inX = good.find("#350#") + 3;
    const Case cases[] = {
        {"cut inside a number", {good.substr(0, inX), good.substr(inX)}, nullptr},
        {"start marker cut", {"0000sta", good.substr(7)}, nullptr},
        {"unreadable fields", {"0000startPASS#x#y#z#1e999#nan#inf#0stop"}, "field 1 'x' is not a number"},
        {"pass without fields", {"0000startPASSstop"}, "PASS without its fields"},
        {"rotation not a number", {"0000startPASS#0.9#1#7#350#220#nan#0stop"}, "field 6 'nan' is not a number"},
        {"a pass of class -1", {"0000startPASS#0.9#1#-1#350#220#0#0stop"}, nullptr, true},
    };
    for (const Case& c : cases) {
        log.Clear();
        VisionTest::LoopbackServer camera;
        std::string config = TestSupport::ReadFile(root.File("Data/Plugins/ConfigSmartCameraIFMO2D.xml"));
        const std::size_t port = config.find("Port=\"");
        config.replace(port, config.find('"', port + 6) - port + 1, "Port=\"" + std::to_string(camera.Port()) + "\"");
        TestSupport::WriteFile(root.File("Data/Plugins/ConfigSmartCameraIFMO2D.xml"), config);

        std::unique_ptr<Robot> robot = MakeRobot();
        ASSERT_TRUE(Start(*robot, "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"p\" "
                                  "VarModelClass=\"m\"/>\n"))
            << c.what;
        ASSERT_TRUE(robot->CycleUntil([&] { return robot->ipo.pluginManager.GetCamera().IsConnected() && camera.IsConnected(); }))
            << c.what;
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(camera.Send(piece)) << c.what;
            // Apart, so that the client reads each piece on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            robot->Cycle();
        }
        if (c.noPart) {
            ASSERT_TRUE(robot->CycleUntil([&] {
                float position[3] = {};
                float angle = 0.0f;
                int modelClass = 0;
                return robot->ipo.pluginManager.GetCamera().GetTargetPos(position, &angle, &modelClass) &&
                       modelClass == -1;
            })) << c.what;
        }
        if (c.unreadable != nullptr || c.noPart) {
            if (c.unreadable != nullptr) {
                const std::string line = std::string("IFM O2D Client: unreadable result, ") + c.unreadable;
                ASSERT_TRUE(robot->CycleUntil([&] { return log.HasError(line); })) << c.what;
            }
            robot->Cycle();
            for (int i = 0; i < 20; ++i) robot->Cycle();
            EXPECT_TRUE(robot->ipo.IsReplayRunning()) << c.what;
            ExpectArmStill(*robot, c.what);
            ExpectLastPlace(*robot, c.what);
            ASSERT_TRUE(camera.Send(good)) << c.what;
        }
        EXPECT_EQ(Finish(*robot), "") << c.what;
        EXPECT_DOUBLE_EQ(robot->Number("m"), 7.0) << c.what;
        ExpectArmAt(*robot, seen, static_cast<float>(rotation), c.what);
    }
}

// The smart camera gives a position and the angle A; the tool keeps the
// orientation taught in p (B and C), so an ordinary arm reaches the target.
TEST_F(CameraReplies, SmartCameraTargetKeepsTheTaughtToolOrientation) {
    const DataTypes::Vector3 seen = taught.pose.GetTranslation() + DataTypes::Vector3(25, -15, 10);
    const float angle = static_cast<float>(Camera::FoldAngle(std::round(taught.A) + 25.0));
    VisionTest::SimulatedO2D device;
    device.SetDeviceModel("O2D522");
    device.SetTriggerReply("0000startM4#1O" + Number(seen.x) + "#" + Number(seen.y) + "#" + Number(seen.z) + "#" +
                           Number(angle) + "#stop");
    auto* camera = new Camera::CameraIFMO2D("o2d");
    const std::shared_ptr<Camera::CameraInterface> held =
        VisionTest::AddLoopbackCamera(camera, "o2d", device.Port(), " CoordinateType=\"RobotCoordinates\"");
    ASSERT_TRUE(WaitFor([&] { return camera->GetModel() == Camera::CameraIFMO2D::ModelO2D500; }));

    camera->TriggerImageRecognition();
    ASSERT_TRUE(WaitFor([&] { return camera->GetProgramTarget().part; }));
    std::unique_ptr<Robot> robot = MakeRobot();
    ASSERT_TRUE(Start(*robot, "<Camera Nr=\"4\" CameraName=\"o2d\" CameraType=\"IFMO2D\" VarTargetPos=\"p\" "
                              "VarModelClass=\"m\"/>\n"));
    EXPECT_EQ(Finish(*robot), "");
    EXPECT_EQ(device.CountRequests("1000t"), 1);
    EXPECT_DOUBLE_EQ(robot->Number("m"), 4.0);
    const DataTypes::RobotState p = robot->memory.GetVariable("p").position;
    EXPECT_NEAR(p.A, angle, 1e-3);
    EXPECT_NEAR(p.B, taught.B, 1e-3);
    EXPECT_NEAR(p.C, taught.C, 1e-3);
    ExpectArmAt(*robot, seen, angle, "smart camera");
}

// No part from the smart camera: its FAIL, an answer that cannot be read, or
// no answer at all since the trigger. The class is -1 and the program goes on;
// the move to p stops it with the variable, the camera and the reason named, and
// the arm does not go to the last part.
TEST_F(CameraReplies, SmartCameraWithoutAPartStopsTheProgramBeforeItMoves) {
    struct Case {
        const char* what;
        std::string reply;
        std::string noPart;
    };
    const Case cases[] = {
        {"fail", "0000startFAIL#0.1#2stop", "FAIL"},
        {"unreadable", "0000startPASS#0.9#1#9999999999#400#300#45.7#80stop",
         "unreadable result, class '9999999999' is out of range"},
        {"silent", "", "no answer since the trigger"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "o2d" + std::to_string(++n);
        log.Clear();
        VisionTest::SimulatedO2D device;
        device.SetTriggerReply(c.reply);
        auto* camera = new Camera::CameraIFMO2D(name);
        const std::shared_ptr<Camera::CameraInterface> held = VisionTest::AddLoopbackCamera(camera, name, device.Port());
        ASSERT_TRUE(WaitFor([&] { return camera->IsConnected(); })) << c.what;
        camera->TriggerImageRecognition();
        ASSERT_TRUE(WaitFor([&] { return device.CountRequests("1000t") == 1; })) << c.what;
        ASSERT_TRUE(WaitFor([&] { return camera->GetProgramTarget().noPart == c.noPart; })) << c.what;

        std::unique_ptr<Robot> robot = MakeRobot();
        ASSERT_TRUE(Start(*robot, "<Camera Nr=\"3\" CameraName=\"" + name +
                                      "\" CameraType=\"IFMO2D\" VarTargetPos=\"p\" VarModelClass=\"m\"/>\n"))
            << c.what;
        const std::string error = Finish(*robot);
        const std::string noPart = c.what == std::string("silent") ? "no answer yet since the trigger" : c.noPart;
        const std::string text = "Variable p holds no target: camera " + name + " has no part (" + noPart + ")";
        EXPECT_NE(error.find(text), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(log.Has("CommandCamera: Camera " + name + " has no part (" + noPart + ")")) << c.what;
        EXPECT_DOUBLE_EQ(robot->Number("m"), -1.0) << c.what;
        ExpectLastPlace(*robot, c.what);
        ExpectArmStill(*robot, c.what);
        ASSERT_NO_FATAL_FAILURE(RemoveCameras());
    }
}

// A smart camera that answers only after the program's Camera command has run:
// the command gives class -1 and the program goes on. The README's program
// (trigger, wait, Camera, check the class, move) skips its move, and a move to p
// after it stops the program naming p and the camera; with the answer in time the
// same program moves there. A poll loop asks until the answer comes, logging the
// missing answer once, then moves to the place the camera saw.
TEST_F(CameraReplies, ASmartCameraAnsweringLateGivesNoPartAndAPollLoopWaitsForIt) {
    const DataTypes::Vector3 seen = taught.pose.GetTranslation() + DataTypes::Vector3(25, -15, 10);
    const float angle = static_cast<float>(Camera::FoldAngle(std::round(taught.A) + 25.0));
    const std::string answer = "0000startM4#1O" + Number(seen.x) + "#" + Number(seen.y) + "#" + Number(seen.z) + "#" +
                               Number(angle) + "#stop";
    VisionTest::SimulatedO2D device;
    device.SetDeviceModel("O2D522");
    auto* camera = new Camera::CameraIFMO2D("late");
    const std::shared_ptr<Camera::CameraInterface> held =
        VisionTest::AddLoopbackCamera(camera, "late", device.Port(), " CoordinateType=\"RobotCoordinates\"");
    ASSERT_TRUE(WaitFor([&] { return camera->GetModel() == Camera::CameraIFMO2D::ModelO2D500; }));
    const std::string take = "<Camera Nr=\"5\" CameraName=\"late\" CameraType=\"IFMO2D\" VarTargetPos=\"p\" "
                             "VarModelClass=\"m\"/>\n";
    const std::string readme = "<CameraTrigger Nr=\"3\" CameraName=\"late\"/>\n"
                               "<Wait Nr=\"4\" Type=\"Time\" Seconds=\"0.5\"/>\n" + take +
                               "<If Nr=\"6\" Condition=\"m = 4\"/>\n"
                               "<Linear Nr=\"7\" Source=\"variable\" VariableName=\"p\" vel=\"100\" "
                               "AbortCondition=\"false\"/>\n"
                               "<EndIf/>\n";
    const std::string waiting = "CommandCamera: Camera late has no part (no answer yet since the trigger)";
    const auto answerOnce = [&](int triggers) {
        // The device answers now; the camera takes the answer in.
        ASSERT_TRUE(WaitFor([&] { return device.CountRequests("1000t") == triggers; }));
        ASSERT_TRUE(device.Server().Send(answer));
        ASSERT_TRUE(WaitFor([&] { return camera->GetProgramTarget().part; }));
    };

    {
        SCOPED_TRACE("README program, answer after the Camera command");
        std::unique_ptr<Robot> robot = MakeRobot();
        ASSERT_TRUE(Start(*robot, readme));
        ASSERT_TRUE(robot->CycleUntil([&] { return log.Has(waiting); }));
        ASSERT_NO_FATAL_FAILURE(answerOnce(1));
        const std::string error = Finish(*robot);
        // The If skipped the move; the move after it finds no target in p and goes nowhere.
        EXPECT_NE(error.find("Variable p holds no target: camera late has no part (no answer yet since the trigger)"),
                  std::string::npos)
            << error;
        EXPECT_DOUBLE_EQ(robot->Number("m"), -1.0);
        ExpectArmStill(*robot, "late answer");
    }
    {
        SCOPED_TRACE("README program, answer during the wait");
        log.Clear();
        std::unique_ptr<Robot> robot = MakeRobot();
        ASSERT_TRUE(Start(*robot, readme));
        ASSERT_TRUE(robot->CycleUntil([&] { return robot->ipo.currentCommand.load() >= 3; }));
        // The earlier answer was taken before this trigger: it is no answer to it.
        ASSERT_NO_FATAL_FAILURE(answerOnce(2));
        EXPECT_EQ(Finish(*robot), "");
        EXPECT_FALSE(log.Has(waiting));
        EXPECT_DOUBLE_EQ(robot->Number("m"), 4.0);
        ExpectArmAt(*robot, seen, angle, "answer in time");
    }
    {
        SCOPED_TRACE("poll loop");
        log.Clear();
        std::unique_ptr<Robot> robot = MakeRobot();
        ASSERT_TRUE(Start(*robot, "<CameraTrigger Nr=\"3\" CameraName=\"late\"/>\n"
                                  "<Store Nr=\"4\" Type=\"number\" Name=\"m\" Value=\"-1\"/>\n"
                                  "<Loop Nr=\"5\" Mode=\"DIn\" Condition=\"m >= 0\"/>\n"
                                  "<Wait Nr=\"6\" Type=\"Time\" Seconds=\"0.1\"/>\n" + take + "<EndLoop/>\n"));
        ASSERT_TRUE(robot->CycleUntil([&] { return log.Has(waiting); }));
        // Many more passes of the loop without an answer.
        for (int i = 0; i < 100; ++i) robot->Cycle();
        EXPECT_TRUE(robot->ipo.IsReplayRunning());
        ExpectArmStill(*robot, "no answer yet");
        ASSERT_NO_FATAL_FAILURE(answerOnce(3));
        EXPECT_EQ(Finish(*robot), "");
        EXPECT_EQ(log.Count(waiting), 1);
        EXPECT_DOUBLE_EQ(robot->Number("m"), 4.0);
        ExpectArmAt(*robot, seen, angle, "poll loop");
    }
}

// One message from the plug-in's camera, then the program started twice: the first
// run takes the object and goes there; the second waits for a new message instead of
// going to the place already taken, and goes where the next message says.
TEST_F(CameraReplies, APluginRunStartedAgainWaitsForANewMessage) {
    const DataTypes::Vector3 origin = taught.pose.GetTranslation();
    const int rotation = static_cast<int>(Camera::FoldAngle(std::round(taught.A) + 15.0));
    VisionTest::LoopbackServer camera;
    TestSupport::WriteFile(root.File("Data/Plugins/ConfigSmartCameraIFMO2D.xml"),
                           "<?xml version=\"1.0\"?>\n<Configuration>\n<Cam0Connection IP=\"127.0.0.1\" Port=\"" +
                               std::to_string(camera.Port()) + "\"/>\n<Cam0Geometry OriginX=\"" +
                               std::to_string(origin.x) + "\" OriginY=\"" + std::to_string(origin.y) +
                               "\" OriginZ=\"" + std::to_string(origin.z) +
                               "\" UpX=\"1\" LookZ=\"1\"/>\n</Configuration>\n");
    // Pixel (350, 220) is 30 mm along x and 20 mm against y from the origin; (330, 250) 10 and 10.
    const std::string first = "0000startPASS#0.9#1#7#350#220#" + std::to_string(rotation) + "#0stop";
    const std::string second = "0000startPASS#0.9#1#8#330#250#" + std::to_string(rotation) + "#0stop";
    const std::string take = "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"p\" "
                             "VarModelClass=\"m\"/>\n";

    std::unique_ptr<Robot> robot = MakeRobot();
    ASSERT_TRUE(Start(*robot, take));
    ASSERT_TRUE(robot->CycleUntil(
        [&] { return robot->ipo.pluginManager.GetCamera().IsConnected() && camera.IsConnected(); }));
    ASSERT_TRUE(camera.Send(first));
    EXPECT_EQ(Finish(*robot), "");
    EXPECT_DOUBLE_EQ(robot->Number("m"), 7.0);
    ExpectArmAt(*robot, origin + DataTypes::Vector3(30, -20, 0), static_cast<float>(rotation), "first run");

    // Started again with no new message: it waits where it stands.
    const MotionTest::Joints standing = robot->Current();
    const std::size_t traced = robot->trace.size();
    ASSERT_TRUE(robot->LoadAndStart("pick.xml"));
    for (int i = 0; i < 300; ++i) robot->Cycle();
    EXPECT_TRUE(robot->ipo.IsReplayRunning());
    EXPECT_EQ(robot->trace.size(), traced) << "the arm moved without a new message";
    EXPECT_EQ(robot->Current(), standing);
    ExpectLastPlace(*robot, "second run waiting");

    ASSERT_TRUE(camera.Send(second));
    EXPECT_EQ(Finish(*robot), "");
    EXPECT_DOUBLE_EQ(robot->Number("m"), 8.0);
    ExpectArmAt(*robot, origin + DataTypes::Vector3(10, 10, 0), static_cast<float>(rotation), "second run");
}

// A picture announced longer than it is: the results sent after it would be
// taken as picture bytes for ever. It is dropped once it has stopped arriving
// for a bounded time, with a log line, and the results after it are read.
TEST_F(CameraReplies, SmartCameraDropsAPictureThatStopsArriving) {
    VisionTest::FakeClock clock;
    VisionTest::SimulatedO2D device;
    // Announced as 2 000 000 bytes; some 600 come, then two results.
    const std::string reply = VisionTest::O2DFrame(1002, "1002002000000" + VisionTest::SmallBmp().substr(0, 600)) +
                              VisionTest::O2D200Pass(3, "400", "300", "10") +
                              VisionTest::O2D200Pass(5, "320", "240", "20");
    device.SetPictureReply(reply);
    Camera::CameraIFMO2D camera("o2d", clock.Function());
    VisionTest::ReadLoopbackSettings(camera, "o2d", device.Port(),
                                     " ImageEnabled=\"True\" CoordinateType=\"RobotCoordinates\"");
    camera.Start();
    ASSERT_TRUE(WaitFor([&] { return device.CountRequests("1002I?") == 1; }));
    // The clock moves on in steps; the camera's loop looks at it every pass. A result read before
    // the camera's model was known is dropped once it is (its coordinates depend on the model):
    // the results of a later picture request are the ones that count then.
    bool read = false;
    for (int step = 0; step < 2000 && !read; ++step) {
        clock.Advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Camera::ProgramTarget seen = camera.GetProgramTarget();
        read = seen.part && seen.modelClass == 5;
    }
    EXPECT_TRUE(read);
    EXPECT_TRUE(log.HasErrorContaining("Camera IFM O2D 'o2d': Picture incomplete after 3000 ms")) << "no log line";
    const Camera::ProgramTarget target = camera.GetProgramTarget();
    EXPECT_TRUE(target.part);
    EXPECT_FLOAT_EQ(target.position.x, 320.0f);
    EXPECT_FLOAT_EQ(target.position.y, 240.0f);
    EXPECT_FLOAT_EQ(target.angle, 20.0f);
    camera.Stop();
}
