// The cloud client against a real broker with TLS on loopback: what it
// publishes, when, with which QoS and retained flag, and how it reconnects.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudTestSupport.h"
#include "cloud/MqttClient.h"
#include "cloud/TelemetryData.h"
#include "cloud/TestPictures.h"
#include "cloud/TlsDiagnosis.h"
#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "controller/RobotMasterTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vision/CameraManager.h"

namespace {

using CloudTest::Message;
using CloudTest::Ms;
using CloudTest::Subscriber;

const std::string Base = "user/tester/robot/cell7";

const std::vector<std::string> IdentityTopics = {"/Basics/RobotName", "/Basics/RobotOwner",
                                                 "/Basics/ConnectionStatus", "/Basics/SWVersion",
                                                 "/Basics/DeviceID", "/Basics/Type", "/Basics/ModuleCount"};
const std::vector<std::string> TelemetryTopics = {
    "/Status/CurrentCommand",     "/Status/ErrorCodes",          "/Status/ErrorString",
    "/Status/LastMessage",        "/Status/ProgramRunning",      "/Status/SubPrograms",
    "/Status/TemperaturesPCB",    "/Statistics/ProgramStarts",   "/Statistics/UpTimeComplete",
    "/Statistics/UpTimeEnabled",  "/Statistics/UpTimeLast",      "/Statistics/UpTimeMotion"};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool LeaksChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool LeaksChecked = true;
#else
constexpr bool LeaksChecked = false;
#endif
#else
constexpr bool LeaksChecked = false;
#endif

// Lets a few updater passes (500 ms each) go by.
void Passes(int count) { std::this_thread::sleep_for(std::chrono::milliseconds(500 * count + 200)); }

class CloudLink : public ::testing::Test {
protected:
    CloudLink() {
        RobotMasterTest::ResetLogState();
        UseCa(broker.CaFile());
        rm.Init("Arm", "Robots/KorvellaSix", file.Relative());
        client = std::make_unique<Cloud::MqttClient>(&rm);
        client->SetServerUri(broker.Uri());
        client->SetClock(clock.Function());
        client->SetClientId("cell7");
        client->SetCredentials("tester", "secret");
        client->SetRobotName("Arm 7");
        client->SetRobotOwner("acme");
    }
    ~CloudLink() override {
        if (client) client->SetEnabled(false);
        client.reset();
    }

    void UseCa(const std::string& ca) {
        std::filesystem::copy_file(ca, root.File("ISRG_Root_X1.pem"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    int Lines(const std::string& text) const { return log.Count(text); }
    bool WaitForLine(const std::string& text, int times = 1) const {
        return CloudTest::WaitUntil([&]() { return log.Count(text) >= times; });
    }
    // Lines that start with the text.
    bool WaitForLineStarting(const std::string& text, std::size_t times = 1) const {
        return CloudTest::WaitUntil([&]() { return log.StartingWith(text).size() >= times; });
    }

    CloudTest::DeviceRoot root;
    TestSupport::LogCapture log;
    CloudTest::TestBroker broker;
    CloudTest::FakeClock clock;
    RobotMasterTest::RobotFile file;
    RobotMaster rm;
    std::unique_ptr<Cloud::MqttClient> client;
};

TEST_F(CloudLink, PublishesIdentityThenTelemetryAndDisconnectedWhenSwitchedOff) {
    Subscriber sub(broker);
    client->SetEnabled(true);
    ASSERT_TRUE(sub.WaitForCount("/Statistics/UpTimeMotion", 1)) << "no telemetry";
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(Lines("MQTT-Client: Connected"), 1);
    EXPECT_EQ(Lines("MQTT Client: Basic data published"), 1);
    EXPECT_EQ(Lines("MQTT Client: Connecting, username=tester, client ID=\"cell7\", robot name=\"Arm 7\" robot "
                    "owner=\"acme\""),
              1);

    std::vector<Message> messages = sub.Messages();
    ASSERT_GE(messages.size(), IdentityTopics.size() + TelemetryTopics.size());
    const std::vector<std::string> identity = {"Arm 7",
                                               "acme",
                                               "Connected",
                                               "Korvella " + LogSingleton::instance()->get_softwareVersion(),
                                               "3d1219c7c4c5404aaa1f6d2a48adfda4",
                                               "KorvellaSix",
                                               "R=6 E=0 G=0 P=0 IO=0"};
    for (std::size_t i = 0; i < IdentityTopics.size(); ++i) {
        EXPECT_EQ(messages[i].topic, Base + IdentityTopics[i]);
        EXPECT_EQ(messages[i].payload, identity[i]) << IdentityTopics[i];
        EXPECT_EQ(messages[i].qos, 1) << IdentityTopics[i];
        // The connection state is retained, so that a later subscriber reads it.
        EXPECT_EQ(messages[i].retained, IdentityTopics[i] == "/Basics/ConnectionStatus") << IdentityTopics[i];
    }
    Cloud::TelemetryData expected;
    expected.CollectData(&rm);
    const std::vector<std::string> telemetry = {
        expected.currentCommand, expected.errorCodes,     expected.errorString,   expected.lastMessage,
        expected.programRunning, expected.subPrograms,    expected.temperaturesPCB, expected.programStarts,
        expected.upTimeComplete, expected.upTimeEnabled,  expected.upTimeLast,    expected.upTimeMotion};
    for (std::size_t i = 0; i < TelemetryTopics.size(); ++i) {
        const Message& m = messages[IdentityTopics.size() + i];
        EXPECT_EQ(m.topic, Base + TelemetryTopics[i]);
        EXPECT_EQ(m.payload, telemetry[i]) << TelemetryTopics[i];
        EXPECT_EQ(m.qos, 0) << TelemetryTopics[i];
        EXPECT_FALSE(m.retained) << TelemetryTopics[i];
    }
    EXPECT_EQ(expected.currentCommand, "Cmd 0 of 0 in Prog 0");
    EXPECT_EQ(expected.lastMessage, "Bus not connected");

    // Both picture slots report their start once, with no camera an empty payload.
    ASSERT_TRUE(sub.WaitForCount("/Pictures/2DWorkarea", 1));
    for (const char* picture : {"/Pictures/2DEnvironment", "/Pictures/2DWorkarea"}) {
        const std::vector<Message> pictures = sub.On(picture);
        ASSERT_EQ(pictures.size(), 1u) << picture;
        EXPECT_EQ(pictures[0].payload, "");
        EXPECT_EQ(pictures[0].qos, 0);
    }

    // Unchanged telemetry waits for more than 5 s of the clock.
    clock.Advance(5);
    Passes(2);
    EXPECT_EQ(sub.On("/Status/CurrentCommand").size(), 1u);
    clock.Advance(1);
    ASSERT_TRUE(sub.WaitForCount("/Statistics/UpTimeMotion", 2));
    EXPECT_EQ(sub.On("/Status/CurrentCommand").size(), 2u);

    // A change goes out at the next pass, whatever the clock says.
    const int starts = LogSingleton::instance()->GetSystemVar(sysVarProgramStarts);
    LogSingleton::instance()->IncreaseSystemVariables(sysVarProgramStarts, 1);
    ASSERT_TRUE(sub.WaitForCount("/Statistics/ProgramStarts", 3));
    EXPECT_EQ(sub.On("/Statistics/ProgramStarts").back().payload, std::to_string(starts + 1));
    LogSingleton::instance()->IncreaseSystemVariables(sysVarProgramStarts, -1);

    // A renamed picture slot publishes once, and not within 2 s of its last publication.
    client->SetCameraEnvironment("envcam");
    ASSERT_TRUE(sub.WaitForCount("/Pictures/2DEnvironment", 2));
    client->SetCameraEnvironment("other");
    Passes(1);
    EXPECT_EQ(sub.On("/Pictures/2DEnvironment").size(), 2u);
    clock.Advance(3);
    ASSERT_TRUE(sub.WaitForCount("/Pictures/2DEnvironment", 3));
    clock.Advance(3);
    Passes(2);
    EXPECT_EQ(sub.On("/Pictures/2DEnvironment").size(), 3u);
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea").size(), 1u);

    // Names changed while connected go out retained, once per change.
    client->SetRobotName("Arm 8");
    client->SetRobotName("Arm 8");
    ASSERT_TRUE(sub.WaitForCount("/Basics/RobotName", 2));
    Passes(1);
    const std::vector<Message> names = sub.On("/Basics/RobotName");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].payload, "Arm 8");
    EXPECT_TRUE(names[1].retained);
    EXPECT_EQ(names[1].qos, 1);

    client->SetEnabled(false);
    EXPECT_FALSE(client->IsConnected());
    ASSERT_TRUE(sub.WaitForCount("/Basics/ConnectionStatus", 2));
    const Message off = sub.On("/Basics/ConnectionStatus").back();
    EXPECT_EQ(off.payload, "Disconnected");
    EXPECT_TRUE(off.retained);
    EXPECT_EQ(off.qos, 1);
    EXPECT_TRUE(WaitForLine("MQTT-Client: Disconnected"));
    EXPECT_EQ(Lines("MQTT Client: Disconnect message not confirmed"), 0);
}

TEST_F(CloudLink, ReconnectsWithBackOffAfterTheBrokerRestarts) {
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLine("MQTT Client: Basic data published"));
    broker.Stop();
    ASSERT_TRUE(WaitForLine("MQTT-Client: Connection lost"));
    EXPECT_FALSE(client->IsConnected());
    broker.Start();
    Subscriber sub(broker);

    // The first attempt comes more than 15 s after the loss was found.
    Passes(1);
    clock.Advance(15);
    Passes(2);
    EXPECT_EQ(log.CountContaining("MQTT Client: Connecting"), 1);
    clock.Advance(1);
    ASSERT_TRUE(WaitForLine("MQTT-Client: Connected", 2));
    // Publications still queued at the loss may go out first; the identity follows.
    ASSERT_TRUE(WaitForLine("MQTT Client: Basic data published", 2));
    for (const std::string& topic : IdentityTopics)
        ASSERT_TRUE(sub.WaitForCount(topic, 1)) << topic << " not republished";
    EXPECT_EQ(sub.On("/Basics/ConnectionStatus").back().payload, "Connected");
    EXPECT_EQ(sub.On("/Basics/RobotName").back().payload, "Arm 7");
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(CloudLink, PublicationQueuedWhenTheLinkBreaksGoesOutAfterTheReconnect) {
    // The MQTT library never frees the buffer of a TLS write that a broken
    // connection interrupts, and this test breaks one on purpose.
    if (LeaksChecked) GTEST_SKIP() << "the library leaks the interrupted TLS write";
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLine("MQTT Client: Basic data published"));
    Passes(1);
    // A frozen broker reads nothing, so a few megabytes fill the socket and
    // the last publication waits in the library's queue when the link breaks.
    broker.Pause();
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) EXPECT_GE(client->PublishMessage(Base + "/Test/Block", block, 0, false), 0);
    EXPECT_GE(client->PublishMessage(Base + "/Test/Last", "last", 0, false), 0);
    broker.Stop();
    ASSERT_TRUE(WaitForLine("MQTT-Client: Connection lost"));
    broker.Start();
    Subscriber sub(broker, Base + "/Test/Last");

    Passes(1);
    clock.Advance(16);
    ASSERT_TRUE(WaitForLine("MQTT-Client: Connected", 2));
    ASSERT_TRUE(sub.WaitForCount("/Test/Last", 1)) << "the queued publication was dropped";
    EXPECT_EQ(sub.On("/Test/Last").front().payload, "last");
}

TEST_F(CloudLink, WrongCaNeverConnects) {
    UseCa(broker.OtherCaFile());
    Subscriber sub(broker);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLineStarting("MQTT-Client: Connect failed"));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(Lines("MQTT-Client: Connected"), 0);
    // The next attempt after the back-off fails the same way.
    Passes(1);
    clock.Advance(16);
    ASSERT_TRUE(WaitForLineStarting("MQTT-Client: Connect failed", 2));
    EXPECT_TRUE(sub.Messages().empty());
}

// A broker whose certificate comes from the trusted CA but names another host
// is refused before the login goes out: it never sees the CONNECT.
TEST_F(CloudLink, BrokerWithACertificateForAnotherHostNeverGetsTheLogin) {
    CloudTest::TestBroker elsewhere("DNS:broker.elsewhere.invalid");
    UseCa(elsewhere.CaFile());
    client->SetServerUri(elsewhere.Uri());
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLineStarting("MQTT-Client: Connect failed"));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(Lines("MQTT-Client: Connected"), 0);
    client->SetEnabled(false);
    // Its log is complete once it has ended.
    elsewhere.Stop();
    const std::string seen = elsewhere.Log();
    EXPECT_NE(seen.find("New connection from 127.0.0.1"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("New client connected"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("tester"), std::string::npos) << seen;
}

// A refused connect says why, so that an installer can tell a certificate
// for another host, one from another CA or an expired one from a broker that
// is down; none of them ever connects.
TEST_F(CloudLink, ARefusedConnectLogsItsReason) {
    CloudTest::TestBroker elsewhere("DNS:broker.elsewhere.invalid");
    CloudTest::TestBroker expired("IP:127.0.0.1,DNS:localhost", true);
    CloudTest::TestBroker down;
    down.Stop();
    // Held, so that no other test's server is given it while this one expects it refused.
    const TestSupport::HeldPort downHeld(down.Port());
    ASSERT_NE(downHeld.Port(), 0) << "the stopped broker's port was taken";
    struct Case {
        const CloudTest::TestBroker& broker;
        std::string ca;
        std::string line;  // or how it starts
    };
    const Case cases[] = {
        {elsewhere, elsewhere.CaFile(),
         "MQTT-Client: Connect failed: host name mismatch: the broker's certificate does not name '127.0.0.1'"},
        // The library's own words follow in brackets.
        {broker, broker.OtherCaFile(),
         "MQTT-Client: Connect failed: unknown CA: the broker's certificate is not signed by the CA of "
         "'ISRG_Root_X1.pem' ("},
        {expired, expired.CaFile(),
         "MQTT-Client: Connect failed: certificate expired: the broker's certificate is no longer valid "
         "(certificate has expired)"},
        {down, down.CaFile(),
         "MQTT-Client: Connect failed: broker not reachable: 127.0.0.1:" + std::to_string(down.Port()) +
             " (Connection refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.Clear();
        UseCa(c.ca);
        client->SetServerUri(c.broker.Uri());
        client->SetEnabled(true);
        ASSERT_TRUE(WaitForLineStarting("MQTT-Client: Connect failed"));
        const std::vector<std::string> failures = log.StartingWith("MQTT-Client: Connect failed");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].substr(0, c.line.size()), c.line);
        EXPECT_FALSE(client->IsConnected());
        EXPECT_EQ(Lines("MQTT-Client: Connected"), 0);
        client->SetEnabled(false);
    }
}

// A broker that accepts and then never speaks, or trickles its answer a byte
// a second, holds the diagnosis only up to its one deadline, and the log names
// that as a time-out; it can also be dropped at any time.
TEST_F(CloudLink, AHandshakeTheBrokerStallsEndsAtTheDeadlineAsATimeOut) {
    using Mode = CloudTest::StallingBroker::Mode;
    const struct {
        Mode mode;
        std::string reason;
    } cases[] = {
        {Mode::Silent, "TLS handshake timed out (the broker sent nothing within 1.5 s)"},
        {Mode::Trickle, "TLS handshake timed out (the broker's answer was still incomplete after 1.5 s)"},
    };
    const auto deadline = std::chrono::milliseconds(1500);
    // Beside the deadline: room for a loaded machine, far below the trickle's 20 s.
    const auto slack = std::chrono::seconds(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        CloudTest::StallingBroker stalling(c.mode);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Cloud::DiagnoseTlsConnect(stalling.Uri(), broker.CaFile(), static_cast<int>(deadline.count())),
                  c.reason);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(Ms(took), Ms(deadline));
        EXPECT_LT(Ms(took), Ms(deadline + slack));

        // Dropped while it waits: it returns at once with no reason. By name,
        // so that the name lookup is on the way too.
        Cloud::DiagnosisCancel cancel;
        std::string dropped = "<still running>";
        const std::string byName = "ssl://localhost:" + std::to_string(stalling.Port());
        std::thread diagnosis([&]() { dropped = Cloud::DiagnoseTlsConnect(byName, broker.CaFile(), 60000, &cancel); });
        const bool reached = CloudTest::WaitUntil([&]() { return stalling.Accepted() >= 2; });
        const auto cancelled = std::chrono::steady_clock::now();
        cancel.Cancel();
        diagnosis.join();
        ASSERT_TRUE(reached) << "the diagnosis never reached the broker";
        EXPECT_LT(Ms(std::chrono::steady_clock::now() - cancelled), Ms(slack));
        EXPECT_EQ(dropped, "");
    }

    // The client's own diagnosis, with its deadline, on a broker that trickles.
    CloudTest::StallingBroker trickling(Mode::Trickle);
    const int attempts = CloudTest::StallingBroker::LibraryAttempts;
    trickling.CloseNext(attempts);
    client->SetServerUri(trickling.Uri());
    client->SetEnabled(true);
    ASSERT_TRUE(CloudTest::WaitUntil([&]() { return trickling.Accepted() > attempts; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(CloudTest::WaitUntil([&]() { return log.HasStartingWith("MQTT-Client: Connect failed"); },
                                     Cloud::MqttClient::TlsDiagnosisDeadline + slack));
    EXPECT_LT(Ms(std::chrono::steady_clock::now() - start), Ms(Cloud::MqttClient::TlsDiagnosisDeadline + slack));
    EXPECT_EQ(log.StartingWith("MQTT-Client: Connect failed"),
              std::vector<std::string>{"MQTT-Client: Connect failed: TLS handshake timed out (the broker's answer was "
                                       "still incomplete after 4 s)"});
    EXPECT_FALSE(client->IsConnected());
}

// While a diagnosis waits on a trickling broker, switching the link off,
// changing its settings and switching it on again, and ending the client all
// return at once; a dropped diagnosis still logs the failure in the library's words.
TEST_F(CloudLink, ADiagnosisUnderWayHoldsUpNoSwitchOffSettingsChangeOrExit) {
    CloudTest::StallingBroker trickling(CloudTest::StallingBroker::Mode::Trickle);
    const int attempts = CloudTest::StallingBroker::LibraryAttempts;
    // A diagnosis may take the client's deadline (4 s), the broker trickles for 20 s:
    // waiting for either is a fault, a loaded machine is not.
    const auto prompt = std::chrono::seconds(3);
    const auto timed = [](const std::function<void()>& action) {
        const auto start = std::chrono::steady_clock::now();
        action();
        return Ms(std::chrono::steady_clock::now() - start);
    };
    const auto diagnosing = [&](int connections) {
        return CloudTest::WaitUntil([&]() { return trickling.Accepted() >= connections; });
    };
    client->SetServerUri(trickling.Uri());

    trickling.CloseNext(attempts);
    client->SetEnabled(true);
    ASSERT_TRUE(diagnosing(attempts + 1));
    EXPECT_LT(timed([&]() { client->SetEnabled(false); }), Ms(prompt));
    EXPECT_TRUE(CloudTest::WaitUntil([&]() { return log.HasStartingWith("MQTT-Client: Connect failed"); }, prompt));
    // Once, in the library's words with its code: which words depends on when
    // the broker's close meets the library, so only that there are some counts.
    const std::vector<std::string> failed = log.StartingWith("MQTT-Client: Connect failed");
    ASSERT_EQ(failed.size(), 1u);
    const std::string head = "MQTT-Client: Connect failed: ", tail = " (code -1)";
    ASSERT_GT(failed[0].size(), head.size() + tail.size()) << failed[0];
    EXPECT_EQ(failed[0].substr(0, head.size()), head);
    EXPECT_EQ(failed[0].substr(failed[0].size() - tail.size()), tail);

    // What a remote client's SetCloudConnection does.
    trickling.CloseNext(attempts);
    client->SetEnabled(true);
    ASSERT_TRUE(diagnosing(2 * (attempts + 1)));
    trickling.CloseNext(attempts);
    EXPECT_LT(timed([&]() {
                  client->SetEnabled(false);
                  client->SetClientId("cell8");
                  client->SetCredentials("tester", "other");
                  client->SetEnabled(true);
              }),
              Ms(prompt));

    ASSERT_TRUE(diagnosing(3 * (attempts + 1)));
    EXPECT_LT(timed([&]() { client.reset(); }), Ms(prompt));
    EXPECT_EQ(log.StartingWith("MQTT-Client: Connect failed").size(), 3u);
}

// The state on "/Basics/ConnectionStatus" is retained: a subscriber that joins
// later reads "Connected" while the link is up, and "Disconnected" after an
// orderly end of the client (its destruction at exit).
TEST_F(CloudLink, RetainedConnectionStatusFollowsTheLinkUpToAnOrderlyExit) {
    const std::string status = "/Basics/ConnectionStatus";
    auto onlyStatus = [&](const Subscriber& sub) { return sub.On(status); };
    Subscriber live(broker);
    client->SetEnabled(true);
    ASSERT_TRUE(live.WaitForCount(status, 1));
    {
        Subscriber late(broker);
        ASSERT_TRUE(late.WaitForCount(status, 1)) << "nothing retained";
        EXPECT_EQ(onlyStatus(late).front().payload, "Connected");
        EXPECT_TRUE(onlyStatus(late).front().retained);
    }
    client.reset();
    ASSERT_TRUE(live.WaitForCount(status, 2)) << "no word at the exit";
    EXPECT_EQ(onlyStatus(live).back().payload, "Disconnected");
    EXPECT_TRUE(onlyStatus(live).back().retained);
    Subscriber after(broker);
    ASSERT_TRUE(after.WaitForCount(status, 1));
    EXPECT_EQ(onlyStatus(after).front().payload, "Disconnected");
    EXPECT_EQ(log.Count("MQTT Client: Disconnect message not confirmed"), 0);
}

TEST_F(CloudLink, MissingCaFileIsRetriedWithGrowingBackOff) {
    std::filesystem::remove(root.File("ISRG_Root_X1.pem"));
    const std::string line =
        "MQTT Client: Tried to connect but CA file '" + root.Path() + "/ISRG_Root_X1.pem' does not exist";
    client->SetEnabled(true);
    EXPECT_EQ(Lines(line), 1);
    Passes(0);
    // Each wait must be exceeded: 15, then 30, then 60 s and 60 s again.
    int expected = 1;
    for (int wait : {15, 30, 60, 60}) {
        clock.Advance(wait);
        Passes(1);
        EXPECT_EQ(Lines(line), expected) << "before " << wait << " s had passed";
        clock.Advance(1);
        ++expected;
        EXPECT_TRUE(WaitForLine(line, expected)) << "after " << wait << " s";
    }
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(log.CountContaining("MQTT Client: Connecting"), 0);
}

TEST_F(CloudLink, SwitchingOffAndOnConnectsAtOnce) {
    Subscriber sub(broker);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLine("MQTT Client: Basic data published"));
    client->SetEnabled(false);
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLine("MQTT Client: Basic data published", 2));
    ASSERT_TRUE(sub.WaitForCount("/Basics/ConnectionStatus", 3));
    const std::vector<Message> status = sub.On("/Basics/ConnectionStatus");
    EXPECT_EQ(status[0].payload, "Connected");
    EXPECT_EQ(status[1].payload, "Disconnected");
    EXPECT_EQ(status[2].payload, "Connected");
    // The old connection went with a proper disconnect, so no will was published.
    Passes(1);
    for (const Message& m : sub.On("/Basics/ConnectionStatus")) EXPECT_NE(m.payload, "LostConnection");
}

TEST_F(CloudLink, UnconfirmedDisconnectedMessageStillDisconnects) {
    client->SetEnabled(true);
    ASSERT_TRUE(WaitForLine("MQTT Client: Basic data published"));
    Passes(1);
    broker.Pause();
    client->SetEnabled(false);
    broker.Resume();
    EXPECT_EQ(Lines("MQTT Client: Disconnect message not confirmed"), 1);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->IsEnabled());
}

TEST_F(CloudLink, PicturesCarryTheCamerasJpegAtMostEveryTwoSeconds) {
    auto* camera = new CloudTest::TestCamera("workcam");
    Camera::CameraManager::Instance()->Add(camera);
    auto first = std::make_shared<CloudTest::StampedPicture>(5000, 30);
    camera->SetImage(first);
    client->SetCameraWorkarea("workcam");
    Subscriber sub(broker);
    client->SetEnabled(true);
    ASSERT_TRUE(sub.WaitForCount("/Pictures/2DWorkarea", 1));
    const std::vector<unsigned char> firstBytes = CloudTest::CloudBytes(*first);
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea")[0].payload, std::string(firstBytes.begin(), firstBytes.end()));
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea")[0].payload.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea")[0].qos, 0);

    // A newer picture waits until more than 2 s have passed.
    auto second = std::make_shared<CloudTest::StampedPicture>(5001, 220);
    camera->SetImage(second);
    clock.Advance(2);
    Passes(2);
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea").size(), 1u);
    clock.Advance(1);
    ASSERT_TRUE(sub.WaitForCount("/Pictures/2DWorkarea", 2));
    const std::vector<unsigned char> secondBytes = CloudTest::CloudBytes(*second);
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea")[1].payload, std::string(secondBytes.begin(), secondBytes.end()));

    // A lost picture goes out once as an empty payload.
    camera->SetImage(nullptr);
    clock.Advance(3);
    ASSERT_TRUE(sub.WaitForCount("/Pictures/2DWorkarea", 3));
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea")[2].payload, "");
    clock.Advance(3);
    Passes(2);
    EXPECT_EQ(sub.On("/Pictures/2DWorkarea").size(), 3u);
    Camera::CameraManager::Instance()->Remove("workcam");
}

}  // namespace
