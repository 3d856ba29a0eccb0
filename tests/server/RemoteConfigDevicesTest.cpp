// "CONFIG" messages over loopback, second half: cameras, external axes, the
// Modbus server and the cloud link; and each remote change surviving a
// later rewrite of the project file for another reason.

#include <gtest/gtest.h>

#include <string>
#include <tinyxml2.h>
#include <vector>

#include "cloud/MqttClient.h"
#include "controller/ProjectManager.h"
#include "controller/ProjectManagerTestSupport.h"
#include "server/ModbusServer.h"
#include "server/RemoteTestSupport.h"
#include "vision/CameraManager.h"
#include "vision/CameraUSB.h"

namespace {

using Bodies = std::vector<std::string>;

// Fixture that resets the process-wide camera registry and Modbus singleton, gives the robot its
// start-up state and starts the server with the robot, the project manager and the cloud client.
// Each test then talks to it through the base class's active client.
class RemoteDevices : public RemoteTest::Remote {
protected:
    // The registry and the Modbus server are singletons shared by every test, so they are reset
    // before the server starts. Port 502 and 5 connections are the values ModbusServerSettings
    // expects the first GetModbus to report.
    void SetUp() override {
        Camera::CameraManager::Instance()->Clear();
        modbus->SetPort(502);
        modbus->SetMaxConnections(5);
        InitRobot(rm);
        StartServer(&rm, &pm, &cloud);
    }
    // The base teardown runs first. The Modbus singleton is then stopped and the shared camera
    // registry emptied, so a server or camera started in one test is not left for the next.
    void TearDown() override {
        Remote::TearDown();
        modbus->Stop();
        Camera::CameraManager::Instance()->Clear();
        Camera::CameraManager::Instance()->GetCamerasAfterChanges();
    }
    // Looks a camera up by name in the shared registry. The tests compare the result with nullptr
    // to see whether a SetCamera, a removal or a clear took effect.
    std::shared_ptr<Camera::CameraInterface> CameraNamed(const std::string& name) {
        return Camera::CameraManager::Instance()->Get(name);
    }

    // This is a pointer to the process-wide instance, not a member object. That is why SetUp sets
    // its port and TearDown stops it.
    Modbus::ModbusServer* modbus = Modbus::ModbusServer::Instance();
    RobotMaster rm;
    ProjectManager pm;
    // Built from &rm, so it must be declared after rm. Members are constructed in declaration
    // order, and rm must exist first.
    Cloud::MqttClient cloud{&rm};
};

TEST_F(RemoteDevices, CamerasAreSetRemovedListedAndCleared) {
    EXPECT_EQ(Reply("CONFIG GetCameras"), "CONFIG Camera 0");

    // SetCamera gives no reply on success. Its effect shows in the queued project rewrite and in
    // the registry.
    EXPECT_EQ(Replies("CONFIG SetCamera cam2 USB 0 1 false"), Bodies{});
    EXPECT_TRUE(pm.IsRewritePending());
    auto usb = std::dynamic_pointer_cast<Camera::CameraUSB>(CameraNamed("cam2"));
    ASSERT_TRUE(usb != nullptr);
    EXPECT_TRUE(usb->IsActive());
    EXPECT_EQ(usb->GetDeviceNumber(), 1);
    EXPECT_FALSE(usb->IsImageEnabled());
    // The registry's count is polled with WaitFor rather than read once.
    EXPECT_TRUE(RemoteTest::WaitFor([&]() { return Camera::CameraManager::Instance()->Count() == 1; }));
    // The listing gives the count, then each camera's type, name, active flag, device number and
    // image flag. Here the device is 1 and the image flag is False, as "USB 0 1 false" set them.
    EXPECT_EQ(Reply("CONFIG GetCameras"), "CONFIG Camera 1 USB cam2 True 1 False");

    EXPECT_EQ(Replies("CONFIG SetCamera cam3 IFMO2D x 127.0.0.1 1 0.5 0.5 1 2 3 0 0 -1 0 1 0 400 true 1"),
              Bodies{});
    auto ifm = CameraNamed("cam3");
    ASSERT_TRUE(ifm != nullptr);
    EXPECT_EQ(ifm->GetTypeId(), "IFMO2D");
    EXPECT_TRUE(ifm->IsActive());
    EXPECT_TRUE(ifm->IsImageEnabled());

    EXPECT_EQ(Replies("CONFIG SetCamera cam4 SolutionBinPicking x 127.0.0.1 1 1 2 3 0 0 -1 0 1 0 500 false"),
              Bodies{});
    auto bin = CameraNamed("cam4");
    ASSERT_TRUE(bin != nullptr);
    EXPECT_EQ(bin->GetTypeId(), "SolutionBinPicking");

    // An unimplemented camera type gets no reply, only the log line.
    EXPECT_EQ(Replies("CONFIG SetCamera cam1 Sim 1"), Bodies{});
    EXPECT_TRUE(log.Has(
        "HXP-Server: Could not change camera configuration of camera 'cam1', type 'Sim' is not implemented"));

    // Type None removes that one camera. cam3 is still there.
    EXPECT_EQ(Replies("CONFIG SetCamera cam2 None"), Bodies{});
    EXPECT_TRUE(CameraNamed("cam2") == nullptr);
    EXPECT_TRUE(CameraNamed("cam3") != nullptr);

    // ClearCameras removes every camera, including ones the previous message left.
    EXPECT_EQ(Replies("CONFIG ClearCameras"), Bodies{});
    EXPECT_TRUE(CameraNamed("cam3") == nullptr);
    EXPECT_TRUE(CameraNamed("cam4") == nullptr);
}

// A SetCamera without a type ends in a logged parse exception and no camera. The following
// GetVersion is still answered, which shows the connection survives the exception.
TEST_F(RemoteDevices, CameraWithoutNameOrTypeIsRefusedAndTheConnectionStays) {
    EXPECT_EQ(Replies("CONFIG SetCamera cam9", 3), Bodies{});
    EXPECT_TRUE(log.HasStartingWith("HXP-Server: Exception while parsing message of type 'CONFIG'"));
    EXPECT_TRUE(CameraNamed("cam9") == nullptr);
    EXPECT_EQ(Reply("CMD GetVersion"), "INFO Version Korvella 16");
}

TEST_F(RemoteDevices, ExternalAxesFromTheListMessageKeepTheirMotionMode) {
    // Two listings of the same axes. GetExternalAxes puts the count and every axis on one line.
    // GetExternalAxes2 sends one line per axis with the count and the axis's index, and an empty
    // list reads "0 0".
    EXPECT_EQ(Reply("CONFIG GetExternalAxes"), "CONFIG ExternalAxes 0");
    EXPECT_EQ(Reply("CONFIG GetExternalAxes2"), "CONFIG ExternalAxis 0 0");

    // Axis 0 is set to velocity mode beforehand. The list message names no mode, so axis 0 keeps
    // Velocity while the new axis 1 comes back as Position.
    ExternalAxis velocityAxis;
    velocityAxis.index = 0;
    velocityAxis.motionMode = Hardware::JointModeVelocity;
    rm.SetExternalAxis(velocityAxis);
    // Only the last axis may leave out its four optional values.
    EXPECT_EQ(Replies("CONFIG SetExternalAxes 2 na independent 20 1 -100 100 50 100 10 90 5 -1 7 na dependent 21 2 -5 "
                      "5 1 2 3"),
              Bodies{});
    EXPECT_TRUE(pm.IsRewritePending());
    // Each axis gets its own line, with its words capitalised. The four values the second axis
    // left out come back as "0 0 1 0".
    EXPECT_EQ(Replies("CONFIG GetExternalAxes2"),
              (Bodies{"CONFIG ExternalAxis 2 0 na Independent Velocity 20 1 -100 100 50 100 10 90 5 -1 7",
                      "CONFIG ExternalAxis 2 1 na Dependent Position 21 2 -5 5 1 2 3 0 0 1 0"}));
    EXPECT_EQ(Reply("CONFIG GetExternalAxes"),
              "CONFIG ExternalAxes 2 na Independent 20 1 -100 100 50 100 10 90 5 -1 7 na Dependent 21 2 -5 5 1 2 3 0 0 1 0");

    // The optional four values of the last axis, and a configuration file that is kept but not used.
    EXPECT_EQ(Replies("CONFIG SetExternalAxes 1 cfg\\axis.xml dependent 22 1 0 10 5 5 5 180 1.5 -1 2"), Bodies{});
    // The backslash in the file name is stored as a forward slash. The name is kept in the listing
    // even though the log says such a file is no longer supported.
    EXPECT_EQ(Reply("CONFIG GetExternalAxes"), "CONFIG ExternalAxes 1 cfg/axis.xml Dependent 22 1 0 10 5 5 5 180 1.5 -1 2");
    EXPECT_TRUE(log.Has("HXP-Server: ERROR: Configuration file for external axis is not supported anymore"));

    // A gear scale of 0 (the driver divides by it) is refused as start-up refuses it: nothing changes.
    EXPECT_EQ(Replies("CONFIG SetExternalAxes 1 na dependent 22 0 0 10 5 5 5"),
              Bodies{"CMDERROR 7 SetExternalAxes refused: axis 0: GearScale is \"0\", not a number other than 0"});
    // After the refusal the listing is exactly what the previous accepted message set.
    EXPECT_EQ(Reply("CONFIG GetExternalAxes"), "CONFIG ExternalAxes 1 cfg/axis.xml Dependent 22 1 0 10 5 5 5 180 1.5 -1 2");
}

// The count promises two axes but the message carries only part of one. Parsing throws before
// anything is cleared, so axis 1 keeps its CAN id 33.
TEST_F(RemoteDevices, ExternalAxisListWithoutItsWordsChangesNothing) {
    ExternalAxis axis;
    axis.index = 1;
    axis.canId = 33;
    rm.SetExternalAxis(axis);
    EXPECT_EQ(Replies("CONFIG SetExternalAxes 2 na independent 20 1 -100 100 50 100 10", 3), Bodies{});
    EXPECT_TRUE(log.HasStartingWith("HXP-Server: Exception while parsing message of type 'CONFIG'"));
    ASSERT_TRUE(rm.HasExternalAxis(1));
    EXPECT_EQ(rm.GetExternalAxis(1).canId, 33);
}

TEST_F(RemoteDevices, SingleExternalAxisMessage) {
    // These are the words between the axis number and the direction angle. The trailing space lets
    // the angle be appended directly.
    const std::string values = " na independent velocity 20 1 -100 100 50 100 10 ";
    struct Case {
        const char* angle;
        int stored;
    };
    // Each case pairs the angle sent with the value stored. The stored value is always one of 0,
    // 90, 180 or 270: for example, -45 is stored as 270, 88.9 as 0 but 89 as 90, and both -200 and
    // -400 as 90.
    for (const Case& c : {Case{"-45", 270}, Case{"100", 90}, Case{"0", 0}, Case{"88.9", 0}, Case{"89", 90},
                          Case{"268.5", 180}, Case{"300", 270}, Case{"-200", 90}, Case{"-400", 90}}) {
        EXPECT_EQ(Replies(std::string("CONFIG SetExternalAxis 1 0") + values + c.angle + " 0 1 0"), Bodies{});
        ASSERT_TRUE(rm.HasExternalAxis(0)) << c.angle;
        EXPECT_EQ(rm.GetExternalAxis(0).directionAngleToY, c.stored) << c.angle;
        // The message itself says "velocity", so every case stores velocity mode.
        EXPECT_EQ(rm.GetExternalAxis(0).motionMode, Hardware::JointModeVelocity);
    }

    // Axes at the count or above are removed first; the message's axis is then set.
    rm.SetExternalAxis([] {
        ExternalAxis a;
        a.index = 2;
        return a;
    }());
    EXPECT_EQ(Replies("CONFIG SetExternalAxis 0 1" + values + "0 0 1 0"), Bodies{});
    EXPECT_FALSE(rm.HasExternalAxis(0));
    EXPECT_TRUE(rm.HasExternalAxis(1));
    EXPECT_FALSE(rm.HasExternalAxis(2));

    // Some but not all values with the count 0: all axes are cleared.
    EXPECT_EQ(Replies("CONFIG SetExternalAxis 0 1 na independent"), Bodies{});
    EXPECT_FALSE(rm.HasExternalAxis(1));
    // The clearing is logged, so the removal of axis 1 is attributable to this message.
    EXPECT_TRUE(log.Has("HXP-Server: Clearing external axes"));

    // Words longer than their buffers are cut there and the rest of the frame no longer fits.
    EXPECT_EQ(Replies("CONFIG SetExternalAxis 1 0 na " + std::string(40, 'i') + " velocity 20 1 -100 100 50 100 10 0 0 1 0"),
              Bodies{"CMDERROR 7 SetExternalAxis refused: ID is \"velocity\", not a whole number from 0 to 255"});
    // The refusal leaves axis 0 absent, as the previous step had left it.
    EXPECT_FALSE(rm.HasExternalAxis(0));

    // A message carrying only the count gives no reply, just the logged complaint.
    EXPECT_EQ(Replies("CONFIG SetExternalAxis 1"), Bodies{});
    EXPECT_TRUE(log.Has("HXP-Server: Invalid SetExternalAxis message"));

    // Not from a passive client, neither set nor cleared.
    auto passive = Connect();
    ASSERT_TRUE(passive != nullptr);
    EXPECT_EQ(Replies(*passive, "CONFIG SetExternalAxis 1 0" + values + "90 0 1 0"), Bodies{});
    EXPECT_FALSE(rm.HasExternalAxis(0));
    // The same message from the active client does set axis 0. That confirms the passive client's
    // message was well formed and was ignored only because of who sent it.
    ASSERT_EQ(Replies("CONFIG SetExternalAxis 1 0" + values + "90 0 1 0"), Bodies{});
    ASSERT_TRUE(rm.HasExternalAxis(0));
    // The passive client's count 0 would clear every axis; axis 0 stays.
    EXPECT_EQ(Replies(*passive, "CONFIG SetExternalAxis 0 0 na"), Bodies{});
    EXPECT_TRUE(rm.HasExternalAxis(0));
}

TEST_F(RemoteDevices, ModbusServerSettings) {
    EXPECT_EQ(Reply("CONFIG GetModbus"), "CONFIG Modbus False 502 5");
    // The same values change nothing and log nothing.
    EXPECT_EQ(Replies("CONFIG SetModbus false 502 5"), Bodies{});
    // Sending the values the server already has logs no change and queues no rewrite.
    EXPECT_EQ(log.CountContaining("Changing Modbus"), 0);
    EXPECT_FALSE(pm.IsRewritePending());

    // Held until the server takes it: no other test is given it meanwhile.
    const TestSupport::HeldPort held;
    const int port = held.Port();
    ASSERT_NE(port, 0);
    // The singleton is given the robot and the project manager before the enabling message
    // arrives.
    modbus->Init(&rm, &pm);
    // The upper-case "TRUE" is accepted as the enable flag.
    EXPECT_EQ(Replies("CONFIG SetModbus TRUE " + std::to_string(port) + " 2"), Bodies{});
    EXPECT_TRUE(log.Has("HXP-Server: Changing Modbus server configuration: enabled=true, port=" + std::to_string(port) +
                        ", max connections=2"));
    EXPECT_TRUE(pm.modbusActive);
    EXPECT_TRUE(pm.IsRewritePending());
    // The bound port is polled rather than read once.
    EXPECT_TRUE(RemoteTest::WaitFor([&]() { return modbus->GetBoundPort() == port; }));
    EXPECT_EQ(Reply("CONFIG GetModbus"), "CONFIG Modbus True " + std::to_string(port) + " 2");

    EXPECT_EQ(Replies("CONFIG SetModbus false " + std::to_string(port) + " 2"), Bodies{});
    // Disabling stops the server and clears the project manager's modbusActive flag.
    EXPECT_FALSE(modbus->IsRunning());
    EXPECT_FALSE(pm.modbusActive);

    // The five bad messages are a missing count, port 0, port 70000, count 0 and count 101. All
    // get the same range refusal and the same log line.
    for (const char* bad : {"CONFIG SetModbus true 1502", "CONFIG SetModbus true 0 5", "CONFIG SetModbus true 70000 5",
                            "CONFIG SetModbus true 1502 0", "CONFIG SetModbus true 1502 101"}) {
        log.Clear();
        EXPECT_EQ(Replies(bad),
                  Bodies{"CMDERROR 7 SetModbus refused: a port from 1 to 65535 and a count from 1 to 100 expected"})
            << bad;
        EXPECT_TRUE(log.Has("HXP-Server: Error: Incomplete or invalid SetModbus message")) << bad;
    }
    // A word that is not a number gets its own refusal, quoting the word.
    EXPECT_EQ(Replies("CONFIG SetModbus true 1502 x"), Bodies{"CMDERROR 7 invalid number \"x\" in SetModbus"});
    // No refused message changed anything: the server is still disabled with the last accepted
    // port and count 2.
    EXPECT_EQ(Reply("CONFIG GetModbus"), "CONFIG Modbus False " + std::to_string(port) + " 2");
}

TEST_F(RemoteDevices, CloudConnectionAndNames) {
    // The cloud client announces its changed state to every client on its own; only the replies count here.
    const auto Answers = [this](RemoteTest::Client& client, const std::string& body) {
        Bodies bodies;
        for (const std::string& b : Replies(client, body))
            if (b.rfind("CONFIG Cloud ", 0) != 0) bodies.push_back(b);
        return bodies;
    };
    // Without quoted values only the switch changes; nothing is stored.
    EXPECT_EQ(Answers(*active, "CONFIG SetCloudConnection false"), Bodies{});
    EXPECT_FALSE(cloud.IsEnabled());
    EXPECT_FALSE(pm.IsRewritePending());
    EXPECT_TRUE(log.Has("HXP-Server: Received SetCloudConnection: enabled=false"));

    // The password contains an escaped quote inside its quoted value. The stored credentials
    // contain neither the user name nor the password text, and storing them queues a rewrite.
    EXPECT_EQ(Answers(*active, "CONFIG SetCloudConnection false \"robot-9\" \"alice\" \"s3cr\\\"et\""), Bodies{});
    EXPECT_EQ(cloud.GetClientId(), "robot-9");
    EXPECT_TRUE(cloud.AreCredentialsSet());
    const std::string stored = cloud.GetEncryptedCredentials();
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("s3cr"), std::string::npos);
    EXPECT_EQ(stored.find("alice"), std::string::npos);
    EXPECT_TRUE(pm.IsRewritePending());
    EXPECT_TRUE(log.Has("HXP-Server: Received SetCloudConnection: enabled=false, client ID='robot-9', user "
                        "name='alice', has password=yes"));
    // No log line contains the password, even though the message carried it in clear.
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;

    // An empty password clears the stored credentials and leaves the link off.
    EXPECT_EQ(Answers(*active, "CONFIG SetCloudConnection true \"robot-9\" \"alice\" \"\""), Bodies{});
    EXPECT_FALSE(cloud.AreCredentialsSet());
    EXPECT_FALSE(cloud.IsEnabled());

    log.Clear();
    // With only two quoted values the message is refused as incomplete, as the log shows.
    EXPECT_EQ(Answers(*active, "CONFIG SetCloudConnection true \"robot-9\" \"alice\""), Bodies{});
    EXPECT_TRUE(log.Has("HXP-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters"));

    EXPECT_EQ(Answers(*active, "CONFIG SetCloudInfo \"Cell 4\" \"acme\" \"env\" \"work\""), Bodies{});
    EXPECT_EQ(cloud.GetRobotName(), "Cell 4");
    EXPECT_EQ(cloud.GetRobotOwner(), "acme");
    EXPECT_EQ(cloud.GetCameraEnvironment(), "env");
    EXPECT_EQ(cloud.GetCameraWorkarea(), "work");
    // GetCloud gives three flags, then the quoted client ID and the four names.
    EXPECT_EQ(Reply("CONFIG GetCloud"),
              "CONFIG Cloud False False False \"robot-9\" \"Cell 4\" \"acme\" \"env\" \"work\"");

    // Only a robot name: all four become empty.
    EXPECT_EQ(Answers(*active, "CONFIG SetCloudInfo \"Cell 5\""), Bodies{});
    EXPECT_TRUE(log.Has("HXP-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters"));
    EXPECT_EQ(cloud.GetRobotName(), "");
    EXPECT_EQ(cloud.GetCameraWorkarea(), "");

    // A passive client sets neither the names nor the connection.
    auto passive = Connect();
    ASSERT_TRUE(passive != nullptr);
    EXPECT_EQ(Answers(*passive, "CONFIG SetCloudInfo \"a\" \"b\""), Bodies{});
    EXPECT_EQ(cloud.GetRobotName(), "");
    EXPECT_EQ(Answers(*passive, "CONFIG SetCloudConnection false \"x\" \"y\" \"z\""), Bodies{});
    EXPECT_EQ(cloud.GetClientId(), "robot-9");
}

// Changes made remotely are written from their owners, so a later rewrite for
// another reason keeps them instead of putting the start-up values back.
TEST_F(RemoteDevices, RemoteChangesSurviveALaterUnrelatedRewrite) {
    using namespace ProjectManagerTest;
    // Opening the project sets process-wide settings that the robot thread reads.
    rm.StopMainLoop();
    // A project folder of its own, opened by a project manager that is given the cloud client.
    ProjectRoot root;
    ProjectManager project(&cloud);
    project.SetRootPath(root.Path());
    project.SetModbusServer(modbus);
    FakeTarget target;
    // OpenProject returns 0 when the project opened.
    ASSERT_EQ(project.OpenProject(&target), 0);
    // The Modbus server and the cloud client start with what the project file holds. A rewrite
    // taken from them before any remote change would therefore write those same values back.
    modbus->SetPort(project.modbusPort);
    modbus->SetMaxConnections(static_cast<unsigned>(project.modbusMaxConnections));
    const ProjectCloudSettings settings = project.GetCloudSettings();
    cloud.SetClientId(settings.clientId);
    cloud.SetEncryptedCredentials(settings.encryptedCredentials);
    cloud.SetRobotName(settings.robotName);
    cloud.SetRobotOwner(settings.robotOwner);
    // The fixture's server and its active client are dropped. The new server is then started on
    // the opened project, so remote changes reach its file and not pm.
    manager->Shutdown();
    active.reset();
    StartServer(&rm, &project, &cloud);

    const int port = 1503;  // only written down: the server stays off
    EXPECT_EQ(Replies("CONFIG SetModbus false " + std::to_string(port) + " 4"), Bodies{});
    EXPECT_EQ(Replies("CONFIG SetCloudInfo \"Cell 9\" \"new owner\""), Bodies{});
    EXPECT_EQ(Replies("CONFIG SetCamera side USB 0 2 true"), Bodies{});
    // The first rewrite stores the three remote changes.
    project.UpdateConfiguration(&target, true);

    // An unrelated change later: the start program.
    target.programFile = "Other/other.xml";
    // The program file change is queued and rewritten on its own. The checks below show that the
    // earlier values are still taken from their owners.
    project.QueueUpdateProjectFile();
    project.UpdateConfiguration(&target, true);

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(root.ProjectPath().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* environment = document.RootElement()->FirstChildElement("Environment");
    const tinyxml2::XMLElement* modbusElement = environment->FirstChildElement("ModbusServer");
    EXPECT_EQ(modbusElement->IntAttribute("Port"), port);
    EXPECT_EQ(modbusElement->IntAttribute("MaxConnections"), 4);
    EXPECT_STREQ(modbusElement->Attribute("Active"), "False");
    const tinyxml2::XMLElement* cloudElement = environment->FirstChildElement("Cloud");
    EXPECT_STREQ(cloudElement->Attribute("RobotName"), "Cell 9");
    EXPECT_STREQ(cloudElement->Attribute("RobotOwner"), "new owner");
    // The client ID was not changed remotely. It comes from the opened project file and survives
    // both rewrites.
    EXPECT_STREQ(cloudElement->Attribute("ClientID"), "robot-17");
    const tinyxml2::XMLElement* cameras = document.RootElement()->FirstChildElement("Cameras");
    ASSERT_TRUE(cameras != nullptr);
    const tinyxml2::XMLElement* camera = cameras->FirstChildElement("HwCamera");
    // The stored cameras are searched by name, since the file may hold other HwCamera elements
    // before "side".
    bool side = false;
    for (; camera != nullptr; camera = camera->NextSiblingElement("HwCamera"))
        side = side || std::string(camera->Attribute("Name")) == "side";
    EXPECT_TRUE(side);
    EXPECT_STREQ(document.RootElement()->FirstChildElement("Program")->Attribute("File"), "Other/other.xml");
    // Opening the project changed process-wide settings, so they are reset for the tests that
    // follow.
    ResetGlobalSettings();
}

}  // namespace
