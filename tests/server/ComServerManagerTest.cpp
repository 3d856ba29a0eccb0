// The server with real TCP clients on loopback: roles, framing in both
// directions, the client limit, the watchdog, clients that go away, and
// stopping the server.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/MqttClient.h"
#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "server/ComServer.h"
#include "server/ComServerManager.h"
#include "server/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using ServerTest::Client;
using ServerTest::Frame;
using ServerTest::WaitFor;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogSingleton::instance()->set_opMode(opModeNormal);
        manager = ComServerManager::Instance();
        manager->SetPort(0);
        manager->Init(&rm, nullptr, nullptr);
        manager->Start();
        ASSERT_TRUE(WaitFor([&]() { return manager->GetBoundPort() != 0; })) << "listener did not start";
        port = manager->GetBoundPort();
    }
    void TearDown() override {
        StopMainLoop();
        manager->Shutdown();
    }

    // Connects a client and waits until the server serves it.
    std::unique_ptr<Client> Connect(size_t expectedConnections) {
        auto client = std::make_unique<Client>();
        EXPECT_TRUE(client->Connect(port));
        EXPECT_TRUE(WaitFor([&]() { return Running() == expectedConnections; })) << "not served";
        return client;
    }
    size_t Running() {
        size_t n = 0;
        for (auto& c : manager->GetInstances()) n += c->IsRunning() ? 1 : 0;
        return n;
    }
    // One main-loop pass as far as the clients see it.
    void Pass() {
        manager->CallSetCurrentPos(state);
        manager->CallPublishData();
        manager->SendServerMessages();
        manager->CallPublishLogMessage();
    }
    // A main loop that takes one client command a pass, until the test ends; the numbers taken.
    std::vector<int32_t>& RunMainLoop() {
        mainLoop = std::thread([this]() {
            while (!mainLoopStop) {
                ComServerManager::TakenCommand command;
                if (manager->TakeCommand(command)) {
                    {
                        std::lock_guard<std::mutex> lock(takenMutex);
                        taken.push_back(command.command.code);
                    }
                    command.from->CommandDone();
                }
                std::this_thread::sleep_for(30ms);
            }
        });
        return taken;
    }
    void StopMainLoop() {
        mainLoopStop = true;
        if (mainLoop.joinable()) mainLoop.join();
    }
    // Sends a frame and returns the reply whose body starts with the prefix.
    Frame Ask(Client& client, int counter, const std::string& body, const std::string& replyPrefix) {
        EXPECT_TRUE(client.SendFrame(counter, body));
        return client.NextStartingWith(replyPrefix);
    }

    RobotMaster rm;
    std::thread mainLoop;
    std::atomic<bool> mainLoopStop{false};
    std::mutex takenMutex;
    std::vector<int32_t> taken;
    DataTypes::RobotState state;
    ComServerManager* manager = nullptr;
    int port = 0;
    TestSupport::LogCapture log;
};

std::vector<std::string> Bodies(const std::vector<Frame>& frames) {
    std::vector<std::string> bodies;
    for (const Frame& f : frames) bodies.push_back(f.body);
    return bodies;
}

TEST_F(ServerTest, FirstClientIsActiveASecondIsToldItIsPassive) {
    auto first = Connect(1);
    auto second = Connect(2);
    EXPECT_TRUE(log.Has("ComServerManager: Client connected as active"));
    EXPECT_TRUE(log.Has("ComServerManager: Client connected as passive"));
    Pass();

    const std::vector<std::string> a = Bodies(first->Drain());
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(a[0].rfind("MESSAGE Korvella Version ", 0), 0u);
    EXPECT_EQ(a[1].rfind("MESSAGE Configuration: ", 0), 0u);
    EXPECT_EQ(a[2], "MESSAGE VelocitySetting: \"0\"");
    EXPECT_EQ(a[3], "CMD Active true");
    EXPECT_EQ(a[4].rfind("STATUS MODE joint ", 0), 0u);
    EXPECT_EQ(a[5].rfind("OPINFO ", 0), 0u);

    const std::vector<std::string> b = Bodies(second->Drain());
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(b[0], "CMD Active false");
    EXPECT_EQ(b[4], "CMD Active false");

    // Both see the server message of the accepted clients.
    EXPECT_NE(std::find(a.begin(), a.end(), "MESSAGE Client accepted!"), a.end());
    EXPECT_NE(std::find(b.begin(), b.end(), "MESSAGE Client accepted!"), b.end());
}

// Frames are written one by one; each must leave at once rather than wait for
// the client's acknowledgement of the one before (round trips: bench_remote_roundtrip).
TEST_F(ServerTest, EveryClientSocketSendsWithoutDelay) {
    auto first = Connect(1);
    auto second = Connect(2);
    const auto connections = manager->GetInstances();
    ASSERT_EQ(connections.size(), 2u);
    for (const auto& connection : connections) {
        int noDelay = 0;
        socklen_t length = sizeof(noDelay);
        ASSERT_EQ(getsockopt(connection->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0);
    }
}

TEST_F(ServerTest, RolesChangeOnlyWhenAClientAsks) {
    auto first = Connect(1);
    auto second = Connect(2);
    first.reset();
    ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 1; }));
    // The client made passive only because of the one that left takes the role.
    EXPECT_EQ(second->NextStartingWith("CMD Active true").counter >= 0, true);
    EXPECT_EQ(manager->GetActiveServer(), manager->GetInstances().front());

    // The next client is passive; it asks and takes over.
    auto third = Connect(2);
    third->Drain();
    EXPECT_EQ(Ask(*third, 4, "CMD SetActive true", "CMD Active").body, "CMD Active true");
    EXPECT_EQ(second->NextStartingWith("CMD Active false").counter >= 0, true);
    EXPECT_EQ(manager->GetActiveServer(), manager->GetInstances().back());

    // Passive by request, it stays passive when the active one leaves.
    third.reset();
    ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 1; }));
    EXPECT_EQ(manager->GetActiveServer(), nullptr);
}

// The closed connection lingers a moment before it is gone; a client that
// connects meanwhile finds no active client and takes the role at once.
TEST_F(ServerTest, AClientThatReconnectsAtOnceIsActiveAndItsCommandsAreTaken) {
    auto first = Connect(1);
    auto passive = Connect(2);
    const std::shared_ptr<ComServer> closing = manager->GetActiveServer();
    ASSERT_NE(closing, nullptr);
    first->Close();
    ASSERT_TRUE(WaitFor([&]() { return closing->IsEnding(); }, 5s));
    const auto closedAt = std::chrono::steady_clock::now();

    Client again;
    ASSERT_TRUE(again.Connect(port));
    EXPECT_EQ(Ask(again, 2, "CMD GetActive", "CMD Active").body, "CMD Active true");
    std::printf("reconnected %lld ms after the close\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - closedAt)
                                           .count()));
    EXPECT_EQ(Ask(again, 3, "CMD Reset", "CMD").body, "CMDACK 3");
    int32_t code = 0, parameter = 0;
    float value = 0;
    ASSERT_TRUE(manager->TakePendingCommand(code, parameter, value));
    EXPECT_EQ(code, 10);
    // The client that was passive stays so.
    EXPECT_EQ(Ask(*passive, 4, "CMD GetActive", "CMD Active").body, "CMD Active false");
    ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 2; }));
    EXPECT_EQ(Ask(again, 5, "CMD GetActive", "CMD Active").body, "CMD Active true");
}

// Asking for the role again changes nothing for the active client; a passive
// one that asks takes it, and only the client that really turns passive loses
// what it posted.
TEST_F(ServerTest, ActivationRequestsDropOnlyTheCommandsOfClientsThatTurnPassive) {
    auto first = Connect(1);
    auto second = Connect(2);
    second->Drain();
    auto take = [&]() {
        int32_t code = 0, parameter = 0;
        float value = 0;
        return manager->TakePendingCommand(code, parameter, value) ? code : 0;
    };

    ASSERT_TRUE(first->Send("HXPSTART 901 CMD Reset HXPEND HXPSTART 902 CMD SetActive true HXPEND"));
    EXPECT_EQ(Bodies(first->Drain()), (std::vector<std::string>{"CMDACK 901", "CMD Active true"}));
    EXPECT_TRUE(second->Drain().empty());
    EXPECT_EQ(take(), 10);

    ASSERT_TRUE(first->SendFrame(903, "CMD Enable"));
    EXPECT_EQ(first->NextStartingWith("CMDACK").body, "CMDACK 903");
    ASSERT_TRUE(second->SendFrame(904, "CMD SetActive true"));
    EXPECT_EQ(second->NextStartingWith("CMD Active").body, "CMD Active true");
    EXPECT_EQ(first->NextStartingWith("CMD Active").body, "CMD Active false");
    EXPECT_EQ(take(), 0);
}

TEST_F(ServerTest, PassiveClientsCanOnlyQuery) {
    auto active = Connect(1);
    auto passive = Connect(2);
    ASSERT_TRUE(passive->SendFrame(5, "CMD Reset"));
    ASSERT_TRUE(passive->SendFrame(6, "CMD GetActive"));
    EXPECT_EQ(passive->NextStartingWith("CMD Active").body, "CMD Active false");  // the greeting
    EXPECT_EQ(passive->NextStartingWith("CMD Active").body, "CMD Active false");  // the answer
    for (auto& c : manager->GetInstances()) {
        int32_t code = 0, parameter = 0;
        float value = 0;
        EXPECT_FALSE(c->TakePendingCommand(code, parameter, value));
    }
    EXPECT_EQ(Ask(*active, 7, "CMD Reset", "CMDACK").body, "CMDACK 7");
    int32_t code = 0, parameter = 0;
    float value = 0;
    ASSERT_TRUE(manager->GetActiveServer()->TakePendingCommand(code, parameter, value));
    EXPECT_EQ(code, 10);
}

TEST_F(ServerTest, FrameCounterRunsFrom0To999AndWraps) {
    auto client = Connect(1);
    std::shared_ptr<ComServer> connection = manager->GetInstances().front();
    for (int i = 0; i < 1001; ++i) connection->SendToClient("N " + std::to_string(i));
    for (int i = 0; i < 1001; ++i) {
        const Frame frame = client->Next();
        ASSERT_EQ(frame.counter, i % 1000) << i;
        ASSERT_EQ(frame.body, "N " + std::to_string(i));
    }
}

TEST_F(ServerTest, BodiesWithAReservedTokenAreDroppedAndCostNoCounter) {
    auto client = Connect(1);
    std::shared_ptr<ComServer> connection = manager->GetInstances().front();
    connection->SendToClient("one");
    connection->SendToClient("bad HXPEND inside");
    connection->SendToClient("two");
    const Frame one = client->Next();
    const Frame two = client->Next();
    EXPECT_EQ(one.body, "one");
    EXPECT_EQ(two.body, "two");
    EXPECT_EQ(two.counter, one.counter + 1);
    EXPECT_TRUE(log.Has(
        "HXP-Server: Could not send message to HXP client, it contains a reserved token: bad HXPEND inside"));
}

TEST_F(ServerTest, FramesAreReadHoweverTheBytesArrive) {
    auto client = Connect(1);
    // Split over many writes.
    const std::string split = "HXPSTART 11 CMD Reset HXPEND";
    for (char c : split) {
        ASSERT_TRUE(client->Send(std::string(1, c)));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(client->NextStartingWith("CMDACK").body, "CMDACK 11");
    // Two frames in one write, with stray bytes before the first.
    ASSERT_TRUE(client->Send("garbage HXPST HXPSTART 12 CMD Enable HXPENDHXPSTART 13 CMD Disable HXPEND"));
    EXPECT_EQ(client->NextStartingWith("CMDACK").body, "CMDACK 12");
    EXPECT_EQ(client->NextStartingWith("CMDACK").body, "CMDACK 13");
}

TEST_F(ServerTest, FramesOfUpTo1019BytesAreReadLongerOnesSkipped) {
    auto client = Connect(1);
    const auto frameOf = [](int counter, size_t length) {
        const std::string head = "HXPSTART " + std::to_string(counter) + " CMD Reset ";
        return head + std::string(length - head.size() - 7, 'x') + " HXPEND";
    };
    ASSERT_TRUE(client->Send(frameOf(21, 1019)));
    EXPECT_EQ(client->NextStartingWith("CMDACK").body, "CMDACK 21");
    ASSERT_TRUE(client->Send(frameOf(22, 1020) + "HXPSTART 23 CMD Reset HXPEND"));
    EXPECT_EQ(client->NextStartingWith("CMDACK").body, "CMDACK 23");
    EXPECT_TRUE(log.Has("HXP-Server: Read buffer filled without HXPEND token, skipping message"));
    EXPECT_EQ(Running(), 1u);
}

// Upload lines too long for a frame are dropped by the framing: the upload they belonged
// to is refused with both counts and the file it would replace stays byte for byte.
TEST_F(ServerTest, AnUploadThatLostFramesToTheFramingIsRefusedAndTheStoredFileKept) {
    TestSupport::ScratchRoot root;
    const std::string stored = "<Program>\n  <Stop Nr=\"1\" />\n</Program>\n";
    const std::string tooLong(1100, 'x');
    struct Case {
        std::vector<std::string> lines;
        std::string reason;
    };
    const Case cases[] = {
        {{tooLong, tooLong, tooLong}, "3 lines announced, 0 received, 3 frames dropped (too long)"},
        {{"<Program>", tooLong, "</Program>"}, "3 lines announced, 2 received, 1 frames dropped (too long)"},
    };
    auto client = Connect(1);
    int counter = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        TestSupport::WriteFile(root.File("Data/Programs/Demo.xml"), stored);
        ASSERT_TRUE(client->SendFrame(++counter, "CMD UploadFileInit Programs/Demo.xml 3"));
        for (const std::string& line : c.lines) ASSERT_TRUE(client->SendFrame(++counter, "CMD UploadFileLine " + line));
        ASSERT_TRUE(client->SendFrame(++counter, "CMD UploadFileFinish"));
        EXPECT_EQ(client->NextStartingWith("CMDERROR").body,
                  "CMDERROR " + std::to_string(counter) + " upload refused, " + c.reason);
        Pass();
        const std::string message = "MESSAGE HXP-Server: Upload of Programs/Demo.xml refused, " + c.reason +
                                    "; the stored file is kept";
        EXPECT_EQ(client->NextStartingWith(message).body, message);
        EXPECT_EQ(TestSupport::ReadFile(root.File("Data/Programs/Demo.xml")), stored);
    }
    EXPECT_FALSE(log.Has("Programs/Demo.xml uploaded, 3 lines"));
}

// At the limit a further client is accepted and closed at once, with a log line,
// rather than left in the backlog hearing nothing; once one of the five has gone,
// a new client is served.
TEST_F(ServerTest, ASixthClientIsClosedAtOnceAndANewOneIsServedOnceOneOfTheFiveLeft) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 1; i <= 5; ++i) clients.push_back(Connect(i));
    for (int attempt = 0; attempt < 3; ++attempt) {
        Client extra;
        ASSERT_TRUE(extra.Connect(port));
        EXPECT_TRUE(extra.WaitClosed(5s)) << "attempt " << attempt << " was left waiting";
    }
    // Logged once; the count of the others follows a few seconds later.
    EXPECT_TRUE(WaitFor([&]() {
        return log.Count("ComServerManager: Cannot accept new client (limit 5 reached), closing connection") == 1;
    }));
    EXPECT_EQ(manager->GetInstances().size(), 5u);
    Pass();
    for (auto& c : clients) EXPECT_GE(c->NextStartingWith("STATUS").counter, 0) << "one of the five lost";

    clients[2].reset();
    ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 4; }));
    auto again = Connect(5);
    Pass();
    EXPECT_GE(again->NextStartingWith("STATUS").counter, 0);
}

// A client that closes and connects again at once, however soon, is active at once,
// also while its old connection is still busy with what it sent last; the client
// that was passive stays passive.
TEST_F(ServerTest, AClientThatClosesAndReconnectsAtOnceIsActiveWhateverTheDelay) {
    auto first = Connect(1);
    auto passive = Connect(2);
    RunMainLoop();
    std::unique_ptr<Client> current = std::move(first);
    int counter = 10;
    for (const int delayMs : {0, 2, 10, 50}) {
        for (int trial = 0; trial < 5; ++trial) {
            SCOPED_TRACE("reconnected after " + std::to_string(delayMs) + " ms, trial " + std::to_string(trial));
            // Three commands for the main loop, and one that acts once they ran.
            ASSERT_TRUE(current->Send("HXPSTART 1 CMD Reset HXPEND HXPSTART 2 CMD Reset HXPEND "
                                      "HXPSTART 3 CMD Reset HXPEND HXPSTART 4 CMD Override 50 HXPEND"));
            current->Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            auto next = std::make_unique<Client>();
            ASSERT_TRUE(next->Connect(port));
            // A passive connection is told so before anything else; an active one hears only the answer.
            EXPECT_EQ(Ask(*next, ++counter, "CMD GetActive", "CMD Active").body, "CMD Active true");
            ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 2; }));
            EXPECT_EQ(Ask(*next, ++counter, "CMD GetActive", "CMD Active").body, "CMD Active true");
            EXPECT_NE(manager->GetActiveServer(), nullptr);
            current = std::move(next);
        }
    }
    passive->Drain();
    EXPECT_EQ(Ask(*passive, ++counter, "CMD GetActive", "CMD Active").body, "CMD Active false");
}

// What an active client had acknowledged when it closed runs to its end, in order,
// though the main loop takes one command a pass and the connection ends sooner.
TEST_F(ServerTest, AClosingClientsAcknowledgedCommandsAllRun) {
    auto client = Connect(1);
    RunMainLoop();
    std::string bytes;
    for (int channel = 0; channel < 12; ++channel)
        bytes += "HXPSTART " + std::to_string(100 + channel) + " CMD ReferenceAllJoints HXPEND";
    ASSERT_TRUE(client->Send(bytes));
    for (int channel = 0; channel < 12; ++channel)
        ASSERT_EQ(client->NextStartingWith("CMD").body, "CMDACK " + std::to_string(100 + channel));
    client->Close();
    ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().empty(); }));
    // One a pass: a loaded machine's passes take longer, so wait for the twelfth.
    EXPECT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> lock(takenMutex);
        return taken.size() >= 12;
    }));
    StopMainLoop();
    EXPECT_EQ(taken, std::vector<int32_t>(12, 16));
}

TEST_F(ServerTest, WatchdogDropsTheActiveClientThatStoppedSendingAliveJog) {
    auto client = Connect(1);
    std::shared_ptr<ComServer> connection = manager->GetActiveServer();
    // The watchdog is counted in passes; the values' own lifetime does not end meanwhile.
    connection->SetJogClock([] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); });
    float jog[9];
    // Never sent "ALIVEJOG": the watchdog does not run.
    for (int i = 0; i < 150; ++i) connection->GetJogValues(jog);
    EXPECT_TRUE(connection->IsRunning());

    ASSERT_TRUE(client->SendFrame(1, "ALIVEJOG 10 0 0 0 0 0 0 0 0"));
    ASSERT_TRUE(WaitFor([&]() { return connection->GetWatchdog() == 100; }));
    for (int i = 0; i < 99; ++i) connection->GetJogValues(jog);
    EXPECT_TRUE(connection->IsRunning());
    EXPECT_EQ(jog[0], 10.0f);
    connection->GetJogValues(jog);
    EXPECT_TRUE(log.Has("HXP-Server: client does not send anymore (watchdog), closing connection"));
    EXPECT_EQ(jog[0], 0.0f);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(WaitFor([&]() { return manager->GetInstances().empty(); }));
}

TEST_F(ServerTest, AClientThatLeavesMidFrameLeavesTheOthersServed) {
    auto leaving = Connect(1);
    auto staying = Connect(2);
    ASSERT_TRUE(leaving->Send("HXPSTART 1 CMD Res"));
    leaving.reset();
    ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 1; }));
    EXPECT_TRUE(log.HasErrorContaining("ERROR: HXP-Server Read error 41 (read failed at body of message)"));
    EXPECT_TRUE(log.Has("ComServerManager: Removing closed ComServer"));
    EXPECT_EQ(Ask(*staying, 3, "CMD GetActive", "CMD Active").body, "CMD Active false");
    Pass();
    EXPECT_GE(staying->NextStartingWith("STATUS").counter, 0);
}

TEST_F(ServerTest, AClientThatClosesBetweenFramesIsLoggedAsLeavingNotAsAnError) {
    for (const char* last : {"HXPSTART 1 CMD GetActive HXPEND", "HXPSTART 1 CMD GetActive HXPEND\n"}) {
        SCOPED_TRACE(last);
        log.Clear();
        auto client = Connect(1);
        ASSERT_TRUE(client->Send(last));
        EXPECT_EQ(client->NextStartingWith("CMD Active").body, "CMD Active true");
        client.reset();
        ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().empty(); }));
        EXPECT_TRUE(log.HasNote("HXP-Server: Client closed the connection"));
        EXPECT_FALSE(log.HasErrorContaining("Read error"));
        EXPECT_TRUE(log.Has("HXP-Server: connection closed"));
    }
}

TEST_F(ServerTest, ATrailingNewlineFollowedBySilenceEndsTheConnection) {
    auto client = Connect(1);
    ASSERT_TRUE(client->Send("HXPSTART 1 CMD Reset HXPEND\n"));
    EXPECT_EQ(client->NextStartingWith("CMDACK").body, "CMDACK 1");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(log.HasErrorContaining("ERROR: HXP-Server Read error 40 (read failed at head of message)"));
}

TEST_F(ServerTest, EventsVariablesCloudStateAndServerMessagesReachEveryClient) {
    Cloud::MqttClient cloud(&rm);
    cloud.SetClientId("cell-1");
    manager->Init(&rm, nullptr, &cloud);
    auto a = Connect(1);
    auto b = Connect(2);
    Pass();
    a->Drain();
    b->Drain();

    // Through the callbacks registered with the interpreters, the program memory, the cloud client and the log.
    rm.ipoMain.SendHXPServerCallback(HXPEventStop, 3, 0, "program done");
    rm.ipoDirect.SendHXPServerCallback(HXPEventStart, 0, 0, "");
    rm.programMemory.SetVariableSingle("speed", 2.5, true);
    cloud.SetEncryptedCredentials("secret");
    for (int i = 1; i <= 10; ++i) manager->OnServerMessage("text " + std::to_string(i));
    LogSingleton::instance()->DisplayAndServerSetMessage("text 11");
    manager->SendServerMessages();
    for (Client* c : {a.get(), b.get()}) {
        const std::vector<std::string> bodies = Bodies(c->Drain());
        std::vector<std::string> expected = {"EXECEND 3 0 program done", "EXECACK 0 0",
                                             "VARINFO ValueNrVariable speed 2.5",
                                             "CONFIG Cloud False True False \"cell-1\" \"\" \"\" \"\" \"\""};
        for (int i = 2; i <= 11; ++i) expected.push_back("MESSAGE text " + std::to_string(i));
        EXPECT_EQ(bodies, expected);
    }
    manager->Shutdown();
}

TEST_F(ServerTest, ShutdownClosesEveryClientAndJoinsTheThreads) {
    auto a = Connect(1);
    auto b = Connect(2);
    manager->Shutdown();
    EXPECT_FALSE(manager->IsRunning());
    EXPECT_TRUE(manager->GetInstances().empty());
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(b->WaitClosed());
    EXPECT_TRUE(log.Has("ComServerManager: Stopped"));
    // No listener any more.
    Client late;
    EXPECT_FALSE(late.Connect(port));
}

TEST_F(ServerTest, AFailedBindLeavesTheServerStoppedAndRestartable) {
    manager->Shutdown();
    // A listener of our own occupies the port.
    TestSupport::TakenPort taken;
    ASSERT_NE(taken.Port(), 0);

    manager->SetPort(taken.Port());
    manager->Start();
    ASSERT_TRUE(WaitFor([&]() { return !manager->IsRunning(); }));
    EXPECT_TRUE(log.HasError("ComServerManager: error on binding socket"));
    taken.Release();

    manager->SetPort(0);
    manager->Start();
    ASSERT_TRUE(WaitFor([&]() { return manager->GetBoundPort() != 0; }));
    EXPECT_TRUE(manager->IsRunning());
}

// ---------------------------------------------------------------- a connection reads on while its commands wait

// Commands that wait for the main loop, which takes none here: what must not wait
// behind them is seen without a single pass.
std::string Burst(int first, int count, const std::string& command) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += "HXPSTART " + std::to_string(first + i) + " " + command + " HXPEND";
    return bytes;
}

// The client's own stop behind fifteen queued commands acts when it is read: the program
// stop at once, the move stop too, and the move still held before it is not made after it.
TEST_F(ServerTest, AStopBehindQueuedCommandsActsWhenItIsRead) {
    auto client = Connect(1);
    const uint64_t stops = rm.GetOperatorStops();
    ASSERT_TRUE(client->Send(Burst(100, 15, "CMD MotionTypeJoint") + Burst(200, 1, "CMD DOUT 5 true") +
                             Burst(300, 1, "CMD StopProgram")));
    EXPECT_EQ(client->NextStartingWith("CMDACK 300").body, "CMDACK 300");
    EXPECT_EQ(rm.GetOperatorStops(), stops + 1);
    EXPECT_TRUE(manager->GetActiveServer()->HasPendingCommands()) << "the queued commands ran first";

    ASSERT_TRUE(client->Send(Burst(400, 1, "CMD Move Joint 15 0 0 0 0 0 0 0 0 50") + Burst(401, 1, "CMD Move Stop")));
    EXPECT_EQ(client->NextStartingWith("CMDERROR 400", 5s).body, "CMDERROR 400 cancelled by a stop");
    EXPECT_EQ(client->NextStartingWith("CMDACK 401", 5s).body, "CMDACK 401");
    EXPECT_TRUE(manager->GetActiveServer()->HasPendingCommands()) << "the queued commands ran first";
}

struct QueryCase {
    const char* query;
    const char* reply;  // its first words
};

// Queries are answered at once behind a burst of outputs that wait for the main loop;
// then the outputs run in the order sent, each acknowledged with its own counter.
TEST_F(ServerTest, QueriesAreAnsweredAtOnceBehindABurstAndTheBurstRunsInOrder) {
    const QueryCase queries[] = {
        {"CMD GetVersion", "INFO Version"},
        {"CMD GetProgramInfo", "INFO ProgramInfo"},
        {"CMD GetActive", "CMD Active true"},
        {"CONFIG GetTool", "CONFIG Tool"},
    };
    // More outputs than the queue takes: the rest wait for the main loop.
    const int burst = static_cast<int>(ComServer::MaxPendingCommands) + 6;
    auto client = Connect(1);
    int counter = 500;
    for (const QueryCase& q : queries) {
        SCOPED_TRACE(q.query);
        ASSERT_TRUE(client->Send(Burst(counter, burst, "CMD DOUT 5 true") + Burst(counter + burst, 1, q.query)));
        // Without a main-loop pass the queue takes as many outputs as it holds, each acknowledged.
        std::vector<std::string> replies;
        Frame frame;
        do {
            frame = client->Next(5s);
            replies.push_back(frame.body);
        } while (frame.counter >= 0 && frame.body.rfind(q.reply, 0) != 0);
        ASSERT_GE(frame.counter, 0) << "no answer while the outputs wait";
        ASSERT_EQ(replies.size(), ComServer::MaxPendingCommands + 1);
        for (std::size_t i = 0; i + 1 < replies.size(); ++i)
            EXPECT_EQ(replies[i], "CMDACK " + std::to_string(counter + static_cast<int>(i)));

        std::vector<int32_t>& ran = RunMainLoop();
        for (int i = static_cast<int>(ComServer::MaxPendingCommands); i < burst; ++i)
            ASSERT_EQ(client->NextStartingWith("CMD", 20s).body, "CMDACK " + std::to_string(counter + i));
        EXPECT_TRUE(WaitFor([&]() {
            std::lock_guard<std::mutex> lock(takenMutex);
            return ran.size() >= static_cast<std::size_t>(burst);
        }));
        StopMainLoop();
        mainLoopStop = false;
        EXPECT_EQ(ran, std::vector<int32_t>(static_cast<std::size_t>(burst), 31));
        ran.clear();
        counter += 1000;
    }
}

// Five hundred outputs in one write, to channels and values that change from one to the next:
// each main-loop pass runs every one due, so the burst runs within a few passes (the queue's
// size at a time), in the order sent, every one acknowledged and none refused.
TEST_F(ServerTest, ABurstOfFiveHundredOutputsRunsInOrderWithinAFewPasses) {
    auto client = Connect(1);
    constexpr int Count = 500;
    std::string bytes;
    std::vector<std::pair<int32_t, int32_t>> sent;  // code, channel
    for (int i = 0; i < Count; ++i) {
        const int channel = (i * 7) % 64;
        const bool on = (i / 3) % 2 == 0;
        bytes += "HXPSTART " + std::to_string(1000 + i) + " CMD DOUT " + std::to_string(channel) +
                 (on ? " true" : " false") + " HXPEND";
        sent.emplace_back(on ? 31 : 32, channel);
    }
    ASSERT_TRUE(client->Send(bytes));
    std::vector<std::pair<int32_t, int32_t>> ran;
    int passes = 0;
    int acknowledged = 0;
    const int enough = Count / static_cast<int>(ComServer::MaxPendingCommands) + 2;
    while (ran.size() < sent.size() && passes < 4 * enough) {
        // A pass of the main loop once the connection has queued all it can take (an output is
        // acknowledged as it is queued): the queue full, or the rest of the burst. Waiting for
        // that, not for the first one queued, keeps a connection thread held up by load from
        // counting as passes.
        const int queued = std::min(Count, static_cast<int>(ran.size() + ComServer::MaxPendingCommands));
        for (; acknowledged < queued; ++acknowledged)
            ASSERT_EQ(client->NextStartingWith("CMD", 20s).body, "CMDACK " + std::to_string(1000 + acknowledged));
        manager->RunDueCommands([&](const ComServer::QueuedCommand& command) {
            ran.emplace_back(command.code, command.parameter);
            return true;
        });
        ++passes;
    }
    EXPECT_EQ(ran, sent);
    EXPECT_LE(passes, enough);
    for (; acknowledged < Count; ++acknowledged)
        ASSERT_EQ(client->NextStartingWith("CMD", 20s).body, "CMDACK " + std::to_string(1000 + acknowledged));
}

// A command held behind its connection's commands is answered when another client takes the role.
TEST_F(ServerTest, ACommandWaitingWhenAnotherClientTakesTheRoleIsAnswered) {
    auto first = Connect(1);
    auto second = Connect(2);
    // A signal waits for the commands before it to have run; an output would only wait for room.
    ASSERT_TRUE(first->Send(Burst(10, 3, "CMD Reset") + Burst(20, 1, "CMD GSIG 5 true") +
                            Burst(30, 1, "PROG 4 WAIT 100")));
    for (int i = 10; i < 13; ++i) ASSERT_EQ(first->NextStartingWith("CMD").body, "CMDACK " + std::to_string(i));
    ASSERT_TRUE(second->SendFrame(40, "CMD SetActive true"));
    EXPECT_EQ(first->NextStartingWith("CMDERROR 20", 5s).body, "CMDERROR 20 connection is passive");
    EXPECT_EQ(first->NextStartingWith("PROGERROR 30", 5s).body, "PROGERROR 30 4 connection_is_passive");
    int32_t code = 0, parameter = 0;
    float value = 0;
    EXPECT_FALSE(manager->TakePendingCommand(code, parameter, value));
}

// In serious-fail mode the main loop takes no command: those that would wait for it are
// refused with the reason, an acknowledged one still queued hears that it will not run,
// and queries and configuration writes are served at once.
TEST_F(ServerTest, InSeriousFailModeQueuedCommandsAreRefusedWithTheReasonAndConfigurationIsServed) {
    auto client = Connect(1);
    ASSERT_TRUE(client->Send(Burst(10, 1, "CMD Reset")));
    ASSERT_EQ(client->NextStartingWith("CMD").body, "CMDACK 10");
    LogSingleton* logSingleton = LogSingleton::instance();
    logSingleton->set_seriousFailReason("51 Robot Ini not found");
    logSingleton->set_opMode(opModeSeriousFail);
    EXPECT_EQ(client->NextStartingWith("CMD", 5s).body, "CMDERROR 10 not run, serious fail: 51 Robot Ini not found");

    const char* const commands[] = {"CMD Reset", "CMD DOUT 5 true", "CMD StartProgram", "CMD ProgramReplayMode 1"};
    int counter = 20;
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        ++counter;
        EXPECT_EQ(Ask(*client, counter, command, "CMD").body,
                  "CMDERROR " + std::to_string(counter) + " serious fail: 51 Robot Ini not found");
    }
    EXPECT_EQ(Ask(*client, 30, "CONFIG GetTool", "CONFIG Tool").body.rfind("CONFIG Tool", 0), 0u);
    EXPECT_EQ(Ask(*client, 31, "PROG 1 WAIT 100", "PROG").body, "PROGACK 31 1");
    logSingleton->set_opMode(opModeNormal);
    int32_t code = 0, parameter = 0;
    float value = 0;
    EXPECT_FALSE(manager->TakePendingCommand(code, parameter, value));
}

// Every command in serious-fail mode: what only a running controller can carry out is
// refused with the reason, never acknowledged (a client would wait for ever for its end);
// stops, queries, role requests and file work are served.
TEST_F(ServerTest, InSeriousFailModeEveryCommandThatCannotRunIsRefusedWithTheReason) {
    struct Case {
        const char* frame;
        const char* served;  // the reply's start when served; null: refused with the reason
    };
    const Case cases[] = {
        {"CMD DOUT 5 true", nullptr},
        {"CMD GSIG 5 true", nullptr},
        {"CMD ProgramReplayMode 1", nullptr},
        {"CMD Reset", nullptr},
        {"CMD Enable", nullptr},
        {"CMD Disable", nullptr},
        {"CMD SetJointsToZero", nullptr},
        {"CMD ReferenceAllJoints", nullptr},
        {"CMD ReferenceSingleJoint 1", nullptr},
        {"CMD Override 50", nullptr},
        {"CMD MotionTypeJoint", nullptr},
        {"CMD MotionTypeCartBase", nullptr},
        {"CMD MotionTypeCartTool", nullptr},
        {"CMD MotionTypePlatform", nullptr},
        {"CMD Gripper 50", nullptr},
        {"CMD StartProgram", nullptr},
        {"CMD StartProgramWithOffset 1 2 3", nullptr},
        {"CMD PauseProgram", nullptr},
        {"CMD DeleteProgram", nullptr},
        {"CMD DeleteLogicProgram", nullptr},
        {"CMD LoadProgram Demo.xml", nullptr},
        {"CMD LoadLogicProgram Logic.xml", nullptr},
        {"CMD StartAt Demo.xml 1", nullptr},
        {"CMD Move Joint 10 0 0 0 0 0 0 0 0 50", nullptr},
        {"CMD Move Cart 400 0 500 0 90 0 0 0 0 50", nullptr},
        {"CMD Move RelativeJoint 1 0 0 0 0 0 0 0 0 50", nullptr},
        {"CMD Move RelativeBase 1 0 0 0 0 0 0 0 0 50", nullptr},
        {"CMD Move RelativeTool 1 0 0 0 0 0 0 0 0 50", nullptr},
        {"VAR SetVariableSingle x 1", nullptr},
        {"VAR SetVariablePosCart p 400 0 500 0 90 0", nullptr},
        {"VAR SetVariablePosJoint p 0 0 0 0 0 0 0 0 0", nullptr},
        {"CMD StopProgram", "CMDACK"},
        {"CMD Move Stop", "CMDACK"},
        {"CMD GetVersion", "INFO Version"},
        {"CMD GetReferencingInfo", "INFO ReferencingInfo"},
        {"CMD GetProgramInfo", "INFO ProgramInfo"},
        {"CMD GetLogicProgramInfo", "INFO LogicProgramInfo"},
        {"CMD GetActive", "CMD Active"},
        {"CMD SetActive true", "CMD Active"},
        {"CMD ZeroTorque", "CMD ZeroTorque"},
        {"CMD TriggerCamera nocamera", "CMDERROR"},
        {"CMD Connect", "CMDERROR"},
    };
    auto client = Connect(1);
    LogSingleton* logSingleton = LogSingleton::instance();
    logSingleton->set_seriousFailReason("51 Robot Ini not found");
    logSingleton->set_opMode(opModeSeriousFail);
    const float override = rm.override.load();
    int counter = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ++counter;
        const std::string refused = "CMDERROR " + std::to_string(counter) + " ";
        ASSERT_TRUE(client->SendFrame(counter, c.frame));
        // The frame's own reply: a role or state line, or one that carries its counter.
        Frame reply;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            reply = client->Next(1s);
            const std::string& body = reply.body;
            if (body.rfind("STATUS", 0) == 0 || body.rfind("RUNSTATE", 0) == 0 || body.rfind("MSG", 0) == 0) continue;
            if (body.rfind("CMDACK " + std::to_string(counter), 0) == 0 || body.rfind(refused, 0) == 0 ||
                body.rfind("INFO ", 0) == 0 || body.rfind("CMD ", 0) == 0 || body.rfind("EXEC", 0) == 0)
                break;
        }
        if (c.served == nullptr) {
            EXPECT_EQ(reply.body, refused + "serious fail: 51 Robot Ini not found");
        } else {
            EXPECT_EQ(reply.body.rfind(c.served, 0), 0u) << reply.body;
            EXPECT_EQ(reply.body.find("serious fail"), std::string::npos) << reply.body;
        }
    }
    // Nothing of it was carried out.
    EXPECT_EQ(rm.override.load(), override);
    EXPECT_FALSE(rm.ipoDirect.IsProgramLoaded());
    EXPECT_FALSE(rm.ipoMain.IsProgramLoaded());
    int32_t code = 0, parameter = 0;
    float value = 0;
    EXPECT_FALSE(manager->TakePendingCommand(code, parameter, value));
    logSingleton->set_opMode(opModeNormal);
}

// A client that reconnects while the end of its old connection has not arrived yet (a
// client whose reader thread is still in recv when it closes sends its end only once that
// read returns) is passive at first, and takes the role once the old connection is gone.
TEST_F(ServerTest, AReconnectWhoseOldEndComesLateTakesTheRoleOnceTheOldConnectionIsGone) {
    for (const int delayMs : {0, 2, 10}) {
        SCOPED_TRACE("old end " + std::to_string(delayMs) + " ms after the reconnect");
        Client old;
        ASSERT_TRUE(old.Connect(port));
        ASSERT_TRUE(WaitFor([&]() { return manager->GetActiveServer() != nullptr; }));
        Client again;
        ASSERT_TRUE(again.Connect(port));
        EXPECT_EQ(Ask(again, 1, "CMD GetActive", "CMD Active").body, "CMD Active false");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        old.Close();
        EXPECT_GE(again.NextStartingWith("CMD Active true", 10s).counter, 0) << "nobody took the role";
        ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().size() == 1; }));
        EXPECT_EQ(manager->GetActiveServer(), manager->GetInstances().front());
        again.Close();
        ASSERT_TRUE(WaitFor([&]() { return manager->GetInstances().empty(); }));
    }
}

// Clients that have closed do not count toward the limit, though their connections have
// not ended yet: with two connected and three just gone, the next one is served.
TEST_F(ServerTest, ClientsThatHaveClosedDoNotCountTowardTheLimit) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 1; i <= 5; ++i) clients.push_back(Connect(i));
    for (int i = 0; i < 3; ++i) clients[static_cast<size_t>(i)]->Close();
    Client next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_GE(Ask(next, 1, "CMD GetActive", "CMD Active").counter, 0) << "turned away as the sixth";
    EXPECT_EQ(log.Count("ComServerManager: Cannot accept new client (limit 5 reached), closing connection"), 0);
}

}  // namespace
