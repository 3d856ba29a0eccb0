/*
 * Exercises the camera plug-in framework without a real device: reading the camera configuration
 * file and what each fault does to the controller, turning pushed camera messages into targets in
 * robot coordinates, when "no object" is reported, the lidar search, and the client's connection
 * from first start to the device's disconnect. A PluginManager made fresh per test owns both the
 * camera client and the lidar. The tests write the configuration into a scratch root, then either
 * call ReadConfigFile and ParseMessage directly or start the plug-ins against a loopback server
 * that pushes messages. The fixture records every message meant for the remote clients through the
 * log singleton's callback and restores the operation mode and serious-fail reason that some cases
 * change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "PkgProgram/IPOTestSupport.h"
#include "PkgProgram/MotionTestSupport.h"
#include "common/LogSingleton.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vision/FakeCameras.h"
#include "vision/PluginManager.h"

using PluginFramework::PluginManager;
using VisionTest::LoopbackServer;
using VisionTest::WaitFor;

namespace {

// Either part may be empty, which leaves that element out of the file; the "no connection" and "no
// geometry" cases rely on this.
std::string Config(const std::string& connection, const std::string& geometry) {
    return "<?xml version=\"1.0\"?>\n<Configuration>\n" + connection + geometry + "</Configuration>\n";
}

// Always the loopback address, so the client reaches a LoopbackServer in this process.
std::string Connection(int port) {
    return "<Cam0Connection IP=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\"/>\n";
}

// Origin (100, 0, 0), up along x, look along z: side = look x up = (0, 1, 0).
const char* const kGeometry =
    "<Cam0Geometry MaxWaitTime=\"2\" ScaleX=\"1\" ScaleY=\"1\" OriginX=\"100\" OriginY=\"0\" OriginZ=\"0\" LookX=\"0\" "
    "LookY=\"0\" LookZ=\"1\" UpX=\"1\" UpY=\"0\" UpZ=\"0\" ZDistance=\"0\"/>\n";

// A scratch root for the configuration file; records what goes to the remote
// clients and puts the controller's operation mode back afterwards.
class Plugins : public ::testing::Test {
protected:
    // The mode and reason are saved because the configuration faults put the controller into
    // serious fail. The callback appends under the mutex since messages can come from the camera
    // client's thread while the test reads them.
    void SetUp() override {
        LogSingleton* log = LogSingleton::instance();
        previousReason = log->get_seriousFailReason();
        previousMode = log->get_opMode();
        log->serverMessageCallback = [this](const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(message);
        };
    }
    // The manager is destroyed before the callback is cleared, so messages sent while its client
    // shuts down still reach a live fixture; then the saved mode and reason go back.
    void TearDown() override {
        manager.reset();
        LogSingleton* log = LogSingleton::instance();
        log->serverMessageCallback = nullptr;
        log->set_opMode(previousMode);
        log->set_seriousFailReason(previousReason);
    }

    void WriteConfig(const std::string& content) {
        TestSupport::WriteFile(root.File("Data/Plugins/ConfigSmartCameraIFMO2D.xml"), content);
    }
    // Returns a copy taken under the lock, so callers can iterate while the client thread keeps
    // appending.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    // Counts exact matches only; a message that merely contains the text is not counted.
    int CountMessages(const std::string& text) {
        int count = 0;
        for (const std::string& m : Messages()) count += m == text ? 1 : 0;
        return count;
    }
    void ClearMessages() {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
    }

    // Asks like the Plugin command: a pose whose translation is (1, 2, 3) and angles (4, 5, 6).
    struct Answer {
        int result = 0;
        int modelClass = 0;
        // Row-major 3x4 with the translation at indices 3, 7 and 11, preset to 1, 2, 3 so a test
        // can tell whether the call overwrote them: with no object, matrix[7] still reads 2.
        float matrix[12] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
        float orientation[3] = {4, 5, 6};
    };
    // The default name is the plug-in's name in lower case. Unused outputs are passed as null. In
    // these tests the result is 1 when a target was written and 0 when there was none, and the
    // call throws when the camera is not connected or the name is unknown.
    Answer Ask(const std::string& name = "pluginsmartcameraifmo2d") {
        Answer a;
        a.result = manager->ExecutePluginCmdTarget(name, &a.modelClass, nullptr, a.matrix, a.orientation, nullptr,
                                                   nullptr);
        return a;
    }

    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
    std::unique_ptr<PluginManager> manager = std::make_unique<PluginManager>();
    std::mutex mutex;
    std::vector<std::string> messages;
    std::string previousReason;
    operationMode previousMode = opModeNormal;
};

}  // namespace

TEST_F(Plugins, ConfigurationFileAndItsFaults) {
    PluginFramework::CameraIFMO2D& camera = manager->GetCamera();
    const std::string path = root.Path() + "/Data/Plugins/ConfigSmartCameraIFMO2D.xml";
    EXPECT_EQ(camera.GetConfigFilePath(), path);
    // Up and look 3 degrees apart: look becomes x before the frame is built.
    WriteConfig(Config(Connection(5000), "<Cam0Geometry UpY=\"1\" LookX=\"0.0524\" LookY=\"1\" OriginZ=\"7\"/>\n"));
    ASSERT_TRUE(camera.ReadConfigFile());
    EXPECT_EQ(CountMessages("Camera configuration: 127.0.0.1:5000"), 1);
    // Attributes left out of the geometry take their defaults: wait 0 and scale 1.
    EXPECT_EQ(CountMessages("Camera configuration:  Wait 0.0  Scale 1.00 1.00"), 1);
    EXPECT_EQ(CountMessages("Camera configuration:  Origin 0.0 0.0 7.0  Look 1.0 0.0 0.0  Up 0.0 1.0 0.0  "
                            "ZDistance 0.0"),
              1)
        << Messages().back();
    EXPECT_TRUE(log.Has(path));
    // A valid file leaves the operation mode as it was.
    EXPECT_EQ(LogSingleton::instance()->get_opMode(), previousMode);

    struct Case {
        const char* what;
        std::string content;  // empty: no file
        std::string line;
        const char* reason;
    };
    // Each fault has its own log line and its own numbered reason, 81 to 85. The mode is set back
    // to normal before each case so that the switch to serious fail is seen for that case alone.
    const Case cases[] = {
        {"no file", "", "File " + path + " not available! Aborting read()", "81 Camera Ini file not found"},
        {"not XML", "<Configuration><Cam0Connection", "Could not read camera config file correctly! Aborting!",
         "82 Camera Ini file not valid"},
        {"no Configuration", "<Other/>", "Camera config file: line Configuration not found in project file!",
         "83 Camera Ini file not complete"},
        {"no connection", Config("", kGeometry), "Camera config file: line \"Cam0Connection\" not found in file!",
         "84 Camera Ini file not complete"},
        {"no geometry", Config(Connection(6000), ""), "Camera config file: line \"Cam0Geometry\" not found in file!",
         "85 Camera Ini file not complete"},
    };
    for (const Case& c : cases) {
        LogSingleton::instance()->set_opMode(opModeNormal);
        // The file is removed first; for "no file" nothing is written back.
        std::remove(path.c_str());
        if (!c.content.empty()) WriteConfig(c.content);
        EXPECT_FALSE(camera.ReadConfigFile()) << c.what;
        EXPECT_TRUE(log.HasError(c.line)) << c.what;
        EXPECT_EQ(LogSingleton::instance()->get_seriousFailReason(), c.reason) << c.what;
        EXPECT_EQ(LogSingleton::instance()->get_opMode(), opModeSeriousFail) << c.what;
        // The values read before stay.
        EXPECT_EQ(camera.GetPort(), 5000) << c.what;
    }
    // The reason's text also reaches the remote clients; only "at least once" is checked.
    EXPECT_GE(CountMessages("Camera Ini file not found"), 1);

    // A missing address reads as empty.
    WriteConfig(Config("<Cam0Connection Port=\"7\"/>\n", kGeometry));
    ASSERT_TRUE(camera.ReadConfigFile());
    EXPECT_EQ(camera.GetIP(), "");
    EXPECT_EQ(camera.GetPort(), 7);
}

// With kGeometry the centre pixel (320, 240) maps to the origin (100, 0, 0): pixel (400, 300) is
// 80 along up and 60 along side, which gives x = 180 and y = 60.
TEST_F(Plugins, MessagesBecomeTargetsInRobotCoordinates) {
    PluginFramework::CameraIFMO2D& camera = manager->GetCamera();
    WriteConfig(Config(Connection(5000), kGeometry));
    ASSERT_TRUE(camera.ReadConfigFile());
    struct Case {
        const char* what;
        std::string text;
        int result;
        float x, y, rotation;
        int modelClass;
    };
    // Results: 0 for PASS, -1 for FAIL, -2 for anything unreadable. The rotation drops its
    // fraction and folds into (-180, 180]: 270 gives -90, and -190.9 gives -190, then 170. Text
    // before the start marker makes the message unreadable, and a FAIL ahead of a PASS decides the
    // result.
    const Case cases[] = {
        {"pass", "0000startPASS#0.9#1#3#400#300#45.7#0stop", 0, 180, 60, 45, 3},
        {"rotation 270", "0000startPASS#0.9#1#2#320#240#270#0stop", 0, 100, 0, -90, 2},
        {"rotation -190", "0000startPASS#0.9#1#2#320#240#-190.9#0stop", 0, 100, 0, 170, 2},
        {"fields missing", "0000startPASS#0.9#1stop", -2, 0, 0, 0, -1},
        {"no fields", "0000startPASSstop", -2, 0, 0, 0, -1},
        {"fields unreadable", "0000startPASS#x#y#z#1e999#nan#inf#0stop", -2, 0, 0, 0, -1},
        {"fail", "0000startFAIL#stop", -1, 0, 0, 0, -1},
        {"text before the pass", "xx0000startPASS#0.9#1#3#400#300#45#0stop", -2, 0, 0, 0, -1},
        {"fail before a pass", "0000startFAIL#stop0000startPASS#0.9#1#3#400#300#45#0stop", -1, 0, 0, 0, -1},
        {"pixel out of int range", "0000startPASS#0.9#1#3#99999999999#300#45#0stop", -2, 0, 0, 0, -1},
        {"rotation not finite", "0000startPASS#0.9#1#3#400#300#inf#0stop", -2, 0, 0, 0, -1},
        {"short", "0", -2, 0, 0, 0, -1},
        {"empty", "", -2, 0, 0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(camera.ParseMessage(c.text), c.result) << c.what;
        float position[3] = {-1, -1, -1};
        float rotation = -1;
        int modelClass = -1;
        const bool got = camera.GetTargetPos(position, &rotation, &modelClass);
        // Each parse replaces the last target, so a failed parse leaves none, even right after a
        // pass.
        EXPECT_EQ(got, c.result == 0) << c.what;
        if (!got) continue;
        EXPECT_FLOAT_EQ(position[0], c.x) << c.what;
        EXPECT_FLOAT_EQ(position[1], c.y) << c.what;
        EXPECT_FLOAT_EQ(position[2], 0.0f) << c.what;
        EXPECT_FLOAT_EQ(rotation, c.rotation) << c.what;
        EXPECT_EQ(modelClass, c.modelClass) << c.what;
    }
}

TEST_F(Plugins, ObjectReportsOnChangeAndEveryFiveSeconds) {
    PluginFramework::CameraIFMO2D& camera = manager->GetCamera();
    WriteConfig(Config(Connection(5000), kGeometry));
    ASSERT_TRUE(camera.ReadConfigFile());
    // The injected clock lets the test step time exactly instead of sleeping.
    time_t now = 1000;
    camera.SetWallClock([&now] { return now; });
    ClearMessages();
    const std::string none = "IFM O2D Client: No object recognized";
    // Trace: at 1000 the first FAIL is logged, as more than 5 s have passed since 0; at 1002 it is
    // not. A PASS then a FAIL is a change and is logged at once. At 1007, 5 s later, nothing is
    // logged; at 1008, 6 s later, it is, so more than 5 s must pass.
    camera.ParseMessage("0000startFAIL#stop");  // same state as at start, 1000 s after "0"
    now += 2;
    camera.ParseMessage("0000startFAIL#stop");
    EXPECT_EQ(CountMessages(none), 1);
    camera.ParseMessage("0000startPASS#0.9#1#3#400#300#45.7#0stop");
    EXPECT_EQ(Messages().back(),
              "IFM O2D Client: Got target position  x=180.00 y=60.00 rot=45.00,  camera origin x=400px y=300px,  "
              "type=3");
    camera.ParseMessage("0000startFAIL#stop");
    EXPECT_EQ(CountMessages(none), 2);
    now += 5;
    camera.ParseMessage("0000startFAIL#stop");
    EXPECT_EQ(CountMessages(none), 2);
    now += 1;
    camera.ParseMessage("0000startFAIL#stop");
    EXPECT_EQ(CountMessages(none), 3);
}

TEST_F(Plugins, LidarIsSearchedAndNotSupported) {
    PluginFramework::LidarHokuyoURG& lidar = manager->GetLidar();
    const std::string tty = root.Path() + "/tty/";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> devices;  // name, modalias
        std::string found;
    };
    // Only a ttyACM entry whose modalias carries the lidar's vendor string counts; another vendor,
    // or the same vendor on a non-ACM name, finds nothing. A listed device with an empty modalias
    // is skipped.
    const Case cases[] = {
        {"none", {}, ""},
        {"other maker", {{"ttyACM0", "usb:v2341p0043d0001"}}, ""},
        {"not an ACM port", {{"ttyUSB0", "usb:v15D1p0000d0100"}}, ""},
        {"the lidar", {{"ttyS0", ""}, {"ttyACM3", "platform usb:v15D1p0000d0100dc02"}}, "/dev/ttyACM3"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(tty);
        std::filesystem::create_directories(tty);
        // Mirrors the sysfs layout: tty/name/device/modalias.
        for (const auto& [name, alias] : c.devices) TestSupport::WriteFile(tty + name + "/device/modalias", alias + "\n");
        lidar.SetTtyClassPath(tty);
        log.Clear();
        manager->GetLidar().StartAutodetectSerial();
        EXPECT_TRUE(log.Has("Lidar: Detecting device")) << c.what;
        if (c.found.empty()) {
            EXPECT_TRUE(log.HasError("Lidar: Could not find device")) << c.what;
        } else {
            EXPECT_TRUE(log.Has("Lidar: Found device on port " + c.found + ", connecting")) << c.what;
            // A device that is found is still not used; each case ends unconnected.
            EXPECT_TRUE(log.HasError("Lidar: not supported by Korvella")) << c.what;
        }
        EXPECT_FALSE(lidar.IsConnected());
    }
    const std::vector<std::string> entries = lidar.GetDirectoryEntries(tty);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "."), entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "ttyACM3"), entries.end());
    // A missing directory gives an empty list rather than an error.
    EXPECT_TRUE(lidar.GetDirectoryEntries(root.Path() + "/none").empty());
}

TEST_F(Plugins, ClientFollowsThePushingCameraAndEndsWithItsConnection) {
    LoopbackServer camera;
    WriteConfig(Config(Connection(camera.Port()), kGeometry));
    manager->GetLidar().SetTtyClassPath(root.Path() + "/no-tty/");
    // Before StartPlugins there is no client, so asking throws with this text.
    EXPECT_THROW(
        {
            try {
                Ask();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "PluginManager - Camera not connected!");
                throw;
            }
        },
        std::runtime_error);

    // Two starts in a row, the second maybe while the first still connects: one client.
    manager->StartPlugins();
    manager->StartPlugins();
    // Both ends: the client's connect may return before the device has taken it.
    ASSERT_TRUE(WaitFor([&] { return manager->GetCamera().IsConnected() && camera.IsConnected(); }));
    EXPECT_EQ(CountMessages("Camera Client IFM O2D connecting to 127.0.0.1 port " + std::to_string(camera.Port())), 1);
    // No object yet: nothing changes, class -1.
    Answer a = Ask();
    // Result 0 leaves the pose untouched and gives class -1.
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.modelClass, -1);
    EXPECT_FLOAT_EQ(a.matrix[7], 2.0f);

    ASSERT_TRUE(camera.Send("0000startPASS#0.9#1#3#400#300#45.7#0stop"));
    ASSERT_TRUE(WaitFor([&] {
        a = Ask();
        return a.result == 1;
    }));
    EXPECT_EQ(a.modelClass, 3);
    // The same mapping as in MessagesBecomeTargetsInRobotCoordinates: pixel (400, 300) becomes
    // (180, 60, 0). The rotation fills A truncated to 45, while B and C keep what the caller
    // passed.
    EXPECT_FLOAT_EQ(a.matrix[3], 180.0f);
    EXPECT_FLOAT_EQ(a.matrix[7], 60.0f);
    EXPECT_FLOAT_EQ(a.matrix[11], 0.0f);
    EXPECT_FLOAT_EQ(a.orientation[0], 45.0f);
    EXPECT_FLOAT_EQ(a.orientation[1], 5.0f);
    EXPECT_TRUE(log.Has("PluginManager received target: x=180.0  y=60.0  z=0.0 -  A=45.00  B=5.00  C=6.00 - "
                        "modelclass 3"));
    // Naming another plug-in throws even while the camera is connected.
    EXPECT_THROW(Ask("lidar"), std::runtime_error);
    // The object is taken once: a later command waits for the next message.
    EXPECT_EQ(Ask().result, 0);
    ASSERT_TRUE(camera.Send("0000startPASS#0.9#1#4#400#300#45.7#0stop"));
    ASSERT_TRUE(WaitFor([&] {
        a = Ask();
        return a.result == 1;
    }));
    EXPECT_EQ(a.modelClass, 4);

    // A further start only re-reads the configuration.
    manager->StartPlugins();
    // Still one connection: a running client is not replaced, but the lidar is searched again,
    // hence its error.
    EXPECT_EQ(camera.Connections(), 1);
    EXPECT_TRUE(log.HasError("Lidar: Could not find device"));

    // The camera goes away: the client ends, its target with it.
    camera.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !manager->GetCamera().IsThreadRunning(); }));
    EXPECT_FALSE(manager->GetCamera().IsConnected());
    EXPECT_GE(CountMessages("IFM O2D Client: stopping com thread..."), 1);
    // Once the thread has ended, asking throws just as it does before any start.
    EXPECT_THROW(Ask(), std::runtime_error);

    // The next program start connects again.
    manager->StartPlugins();
    ASSERT_TRUE(camera.WaitForConnections(2));
    ASSERT_TRUE(WaitFor([&] { return manager->GetCamera().IsConnected(); }));
    manager->StopPlugins();
    EXPECT_FALSE(manager->GetCamera().IsThreadRunning());
    EXPECT_FALSE(manager->GetCamera().IsConnected());
}

TEST_F(Plugins, NoCameraToConnectTo) {
    // A port held open that accepts no connection, so the client's connect fails.
    const TestSupport::HeldPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    WriteConfig(Config(Connection(refusing.Port()), kGeometry));
    manager->GetLidar().SetTtyClassPath(root.Path() + "/no-tty/");
    manager->StartPlugins();
    // The client tries once: after the failure its thread ends and it does not retry.
    ASSERT_TRUE(WaitFor([&] { return !manager->GetCamera().IsThreadRunning(); }));
    EXPECT_EQ(CountMessages("IFM O2D Client: Could not connect to camera"), 1);
    EXPECT_THROW(Ask(), std::runtime_error);
}

TEST_F(Plugins, ProgramTakesItsTargetFromThePlugin) {
    LoopbackServer camera;
    // Pixel (320, 240) maps to the origin: a pose the test robot reaches.
    std::unique_ptr<RobotKinematic> kinematic = MotionTest::Kinematic();
    ASSERT_NE(kinematic, nullptr);
    const float joints[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};
    std::unique_ptr<RobotKinematic> model(kinematic->clone());
    model->SetJoints(joints, false);
    DataTypes::RobotState reachable;
    model->GetPosition(&reachable);
    reachable.UpdateABC();
    const DataTypes::Vector3 origin = reachable.pose.GetTranslation();
    WriteConfig(Config(Connection(camera.Port()),
                       "<Cam0Geometry OriginX=\"" + std::to_string(origin.x) + "\" OriginY=\"" +
                           std::to_string(origin.y) + "\" OriginZ=\"" + std::to_string(origin.z) +
                           "\" UpX=\"1\" LookZ=\"1\"/>\n"));

    // ReplaySingle runs the program once; the plug-in's lidar is pointed at an empty directory so
    // its search finds nothing.
    IPOTest::Interpreter in;
    in.ipo.replayMode = IPO::ReplaySingle;
    in.memory.SetKinematic(kinematic.get());
    in.ipo.pluginManager.GetLidar().SetTtyClassPath(root.Path() + "/no-tty/");
    char store[256];
    std::snprintf(store, sizeof(store),
                  "<Store Nr=\"1\" Type=\"position\" Name=\"target\" Value=\"%f %f %f %f %f %f\"/>\n", origin.x,
                  origin.y, origin.z, reachable.A, reachable.B, reachable.C);
    // The Plugin command names "Target" and "Kind" while the stores create "target" and "kind";
    // the results checked below show that the names match regardless of case.
    IPOTest::WriteProgram(root, "pick.xml",
                          std::string(store) +
                              "<Store Nr=\"2\" Type=\"number\" Name=\"kind\" Value=\"0\"/>\n"
                              "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"Target\" "
                              "VarModelClass=\"Kind\"/>\n");
    ASSERT_TRUE(in.Load("pick.xml"));
    in.ipo.Start();
    // The program waits on the command until the camera pushes an object.
    in.Step(20);
    EXPECT_TRUE(in.ipo.IsReplayRunning());
    ASSERT_TRUE(WaitFor([&] { return in.ipo.pluginManager.GetCamera().IsConnected() && camera.IsConnected(); }));
    // The message carries the rotation as a whole number, so the taught A is rounded to fit it.
    const int rotation = static_cast<int>(std::lround(reachable.A));
    ASSERT_TRUE(camera.Send("0000startPASS#0.9#1#7#320#240#" + std::to_string(rotation) + "#0stop"));
    ASSERT_TRUE(WaitFor([&] {
        in.Step();
        return !in.ipo.IsReplayRunning();
    }));
    EXPECT_DOUBLE_EQ(in.Number("kind"), 7.0);
    const DataTypes::RobotState target = in.memory.GetVariable("target").position;
    EXPECT_NEAR(target.pose(0, 3), origin.x, 1e-2);
    EXPECT_NEAR(target.pose(2, 3), origin.z, 1e-2);
    EXPECT_FLOAT_EQ(target.A, static_cast<float>(rotation));
    EXPECT_TRUE(log.HasStartingWith("Plugin: X="));
    for (const IPOTest::Event& e : IPOTest::Events::Take()) EXPECT_NE(e.type, HXPEventError) << e.text;
}

TEST_F(Plugins, TargetsThatAreNotFiniteStopTheProgram) {
    LoopbackServer camera;
    // A scale this large turns any pixel off the centre into an infinite distance.
    WriteConfig(Config(Connection(camera.Port()), "<Cam0Geometry ScaleX=\"3e38\" UpX=\"1\" LookZ=\"1\"/>\n"));
    // The arm's model: a stored pose gets its joints from it.
    std::unique_ptr<RobotKinematic> kinematic = MotionTest::Kinematic();
    ASSERT_NE(kinematic, nullptr);
    IPOTest::Interpreter in;
    in.memory.SetKinematic(kinematic.get());
    in.ipo.replayMode = IPO::ReplaySingle;
    in.ipo.pluginManager.GetLidar().SetTtyClassPath(root.Path() + "/no-tty/");
    IPOTest::WriteProgram(root, "pick.xml",
                          "<Store Nr=\"1\" Type=\"position\" Name=\"target\" Value=\"407 8 509 1 2 3\"/>\n"
                          "<Store Nr=\"2\" Type=\"number\" Name=\"kind\" Value=\"0\"/>\n"
                          "<Plugin Nr=\"3\" PluginName=\"PluginSmartCameraIFMO2D\" VarTargetPos=\"target\" "
                          "VarModelClass=\"kind\"/>\n");
    ASSERT_TRUE(in.Load("pick.xml"));
    in.ipo.Start();
    ASSERT_TRUE(WaitFor([&] { return in.ipo.pluginManager.GetCamera().IsConnected() && camera.IsConnected(); }));
    ASSERT_TRUE(camera.Send("0000startPASS#0.9#1#7#400#240#0#0stop"));
    ASSERT_TRUE(WaitFor([&] {
        in.Step();
        return !in.ipo.IsReplayRunning();
    }));
    bool reported = false;
    for (const IPOTest::Event& e : IPOTest::Events::Take()) {
        if (e.type == HXPEventError)
            reported = reported || e.text.find("gave a target that is not finite") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    // Attempts without a target wrote back what they had (class -1); the bad one stored nothing.
    EXPECT_FLOAT_EQ(in.memory.GetVariable("target").position.pose(0, 3), 407.0f);
    EXPECT_NE(in.Number("kind"), 7.0);
}
