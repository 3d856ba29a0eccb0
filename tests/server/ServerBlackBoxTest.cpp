// The controller program from outside, with a remote client: the six-axis
// sample on the simulated bus, its server on a free port.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "controller/RobotMasterSimBus.h"
#include "server/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The text of the controller's five log files.
std::string LogFiles(const SimBusTest::Sample& sample) {
    std::string logs;
    for (int i = 1; i <= 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "logMessages%02d.txt", i);
        std::ifstream in(sample.File(name));
        logs += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return logs;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ServerBlackBoxTest, ClientFollowsTheRobotAndTheServerEndsWithTheProgram) {
    SimBusTest::Sample sample;
    sample.StartBus();
    SimBusTest::Controller korvella(sample);
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();

    ServerTest::Client client;
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return client.Connect(port); }, 40s)) << "no listener on the port";
    EXPECT_GE(client.NextStartingWith("CMD Active true", 40s).counter, 0);
    EXPECT_GE(client.NextStartingWith("MESSAGE Client accepted!", 20s).counter, 0);

    // An acting command goes to the main loop.
    ASSERT_TRUE(client.SendFrame(5, "CMD Reset"));
    EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK 5");
    EXPECT_TRUE(korvella.WaitForMessage("HXP-Server: Reset joints"));

    // The E-stop of the main I/O module shows in the status lines once the bus is up.
    ASSERT_TRUE(korvella.WaitForMessage("***************** Connecting CAN bus... ******************"));
    sample.Bus().Line("estop on");
    bool stopped = false;
    ServerTest::WaitFor(
        [&]() {
            const ServerTest::Frame status = client.NextStartingWith("STATUS", 1s);
            stopped = status.body.find(" ESTOP 1 ") != std::string::npos;
            return stopped;
        },
        30s);
    EXPECT_TRUE(stopped) << "no status line with ESTOP 1";

    // SIGTERM with a client connected: the server is stopped and joined before the program ends.
    korvella.Stop();
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_GE(korvella.Count("ComServerManager: Stopped"), 1);
}

// The sample's start program run by a remote client: the acting commands go
// through the main loop, and the interpreter's events and run state come back.
TEST(ServerBlackBoxTest, RemoteClientRunsTheProgramAndSeesItsEvents) {
    SimBusTest::Sample sample;
    sample.EditProject([](tinyxml2::XMLElement* project) {
        tinyxml2::XMLElement* sequence = project->FirstChildElement("PLCInterfaceRefSequence");
        for (int i = 0; i < 9; ++i) sequence->SetAttribute(("RefDelay" + std::to_string(i)).c_str(), 0);
    });
    sample.StartBus();
    SimBusTest::Controller korvella(sample);
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ASSERT_TRUE(korvella.WaitForMessage("ProtocolVQTCANV2: Connection succeeded"));

    ServerTest::Client client;
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return client.Connect(port); }, 40s));
    // No program runs yet.
    EXPECT_EQ(client.NextStartingWith("RUNSTATE", 20s).body.rfind("RUNSTATE Demo.xml 18 ", 0), 0u);

    ASSERT_TRUE(client.SendFrame(1, "CMD Enable"));
    EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK 1");
    ASSERT_TRUE(korvella.WaitForMessage("RobotMaster: Enabling Motors"));
    // Referencing needs the motors on: wait for a status line without error.
    ASSERT_TRUE(ServerTest::WaitFor(
        [&]() { return client.NextStartingWith("STATUS", 1s).body.find(" ERROR NoError ") != std::string::npos; },
        60s));
    ASSERT_TRUE(client.SendFrame(2, "CMD ReferenceAllJoints"));
    EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK 2");
    ASSERT_TRUE(korvella.WaitForLastJointReferencing()) << korvella.Tail();

    // Started once referencing is done.
    bool started = false;
    ServerTest::WaitFor(
        [&]() {
            client.SendFrame(3, "CMD StartProgram");
            started = client.NextStartingWith("EXECACK", 2s).counter >= 0;
            return started;
        },
        90s);
    ASSERT_TRUE(started) << "no EXECACK after StartProgram";
    bool running = false;
    ServerTest::WaitFor(
        [&]() {
            const std::string line = client.NextStartingWith("RUNSTATE", 2s).body;
            running = line.size() > 4 && line.compare(line.size() - 4, 4, " 2 1") == 0;
            return running;
        },
        30s);
    EXPECT_TRUE(running) << "RUNSTATE never showed the program replaying";

    // Each new command of the running program is reported too.
    EXPECT_GE(client.NextStartingWith("EXECACK", 20s).counter, 0);
    korvella.Stop();
}


// A client that floods the server with frames too long to read: the fault is logged
// once and then as a count, so the log files keep the start-up lines, and the other
// client is served throughout.
TEST(ServerBlackBoxTest, AFloodOfOversizedFramesIsLoggedOnceAndThenCountedAndTheLogKeepsItsHistory) {
    SimBusTest::Sample sample;
    sample.StartBus();
    SimBusTest::Controller korvella(sample);
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ServerTest::Client active;
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return active.Connect(port); }, 40s)) << "no listener on the port";
    EXPECT_GE(active.NextStartingWith("CMD Active true", 40s).counter, 0);
    // Framing comes before the role: a passive client is enough.
    ServerTest::Client flooder;
    ASSERT_TRUE(flooder.Connect(port));
    ASSERT_TRUE(korvella.WaitForMessage("ComServerManager: Client connected as passive"));

    const std::string oversized = "HXPSTART 1 CMD Reset " + std::string(4000, 'x');
    std::string burst;
    for (int i = 0; i < 16; ++i) burst += oversized;
    const auto floodEnd = std::chrono::steady_clock::now() + 3s;
    long long frames = 0;
    while (std::chrono::steady_clock::now() < floodEnd && flooder.Send(burst)) frames += 16 * 4;
    EXPECT_GT(frames, 1000) << "the flood hardly began";
    // A whole frame at the end: the flooder stays connected, and its count is due later.
    ASSERT_TRUE(flooder.Send("HXPSTART 2 CMD GetActive HXPEND"));
    ASSERT_TRUE(active.SendFrame(7, "CMD GetVersion"));
    EXPECT_GE(active.NextStartingWith("INFO Version", 20s).counter, 0) << "the other client is not served";
    // The count follows within a few seconds.
    const std::string fault = "HXP-Server: Read buffer filled without HXPEND token, skipping message";
    EXPECT_TRUE(ServerTest::WaitFor([&]() { return !korvella.StartingWith(fault + " (").empty(); }, 20s))
        << "no count of the repeated fault: " << korvella.Tail();

    const std::string logs = LogFiles(sample);
    EXPECT_NE(logs.find("VQT - Korvella"), std::string::npos) << "the start-up lines were rotated away";
    const std::size_t lines = Occurrences(logs, fault);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 4u) << "the fault was logged " << lines << " times";
}

// Clients connecting past the limit as fast as they can: the line is logged once, then
// counted, and the log keeps its history.
TEST(ServerBlackBoxTest, AFloodOfConnectsPastTheLimitIsLoggedOnceAndThenCountedAndTheLogKeepsItsHistory) {
    SimBusTest::Sample sample;
    sample.StartBus();
    SimBusTest::Controller korvella(sample);
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ServerTest::Client clients[5];
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return clients[0].Connect(port); }, 40s)) << "no listener on the port";
    EXPECT_GE(clients[0].NextStartingWith("CMD Active true", 40s).counter, 0);
    for (int i = 1; i < 5; ++i) {
        ASSERT_TRUE(clients[i].Connect(port));
        ASSERT_TRUE(clients[i].SendFrame(1, "CMD GetVersion"));
        ASSERT_GE(clients[i].NextStartingWith("INFO Version", 20s).counter, 0);
    }

    const std::string limit = "ComServerManager: Cannot accept new client (limit 5 reached), closing connection";
    const int connects = 30;
    for (int i = 0; i < connects; ++i) {
        ServerTest::Client extra;
        ASSERT_TRUE(extra.Connect(port));
        ASSERT_TRUE(extra.WaitClosed(20s)) << "connect " << i << " was served past the limit";
    }
    ASSERT_TRUE(clients[0].SendFrame(7, "CMD GetVersion"));
    EXPECT_GE(clients[0].NextStartingWith("INFO Version", 20s).counter, 0) << "the active client is not served";
    // The first in full, the others counted: the counts follow within a few seconds and add up.
    int counted = 0;
    EXPECT_TRUE(ServerTest::WaitFor([&]() {
        counted = 0;
        for (const std::string& line : korvella.StartingWith(limit + " ("))
            counted += std::stoi(line.substr(limit.size() + 2));
        return counted == connects - 1;
    }, 30s)) << counted << " counted: " << korvella.Tail();

    const std::string logs = LogFiles(sample);
    EXPECT_NE(logs.find("VQT - Korvella"), std::string::npos) << "the start-up lines were rotated away";
    const std::size_t lines = Occurrences(logs, limit);
    const std::size_t summaries = Occurrences(logs, limit + " (");
    EXPECT_EQ(lines - summaries, 1u) << "the limit was logged in full " << lines - summaries << " times";
}

// Started without its front-end file, the controller runs in serious-fail mode: a client
// that connects to see why and to rewrite the configuration is answered at once, and a
// command that cannot run is refused with the reason rather than acknowledged.
TEST(ServerBlackBoxTest, InSeriousFailModeAClientIsToldWhyCommandsCannotRunAndConfigurationIsServed) {
    SimBusTest::Sample sample;
    std::filesystem::remove(sample.File("VQTFrontend.xml"));
    SimBusTest::Controller korvella(sample);
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ASSERT_TRUE(korvella.WaitForMessage("ERROR: 1 VQTFrontend.xml missing"));
    ServerTest::Client client;
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return client.Connect(port); }, 40s)) << "no listener on the port";

    ASSERT_TRUE(client.SendFrame(1, "CMD Reset"));
    EXPECT_EQ(client.NextStartingWith("CMD", 20s).body, "CMDERROR 1 serious fail: 1 VQTFrontend.xml missing");
    ASSERT_TRUE(client.SendFrame(2, "CONFIG GetTool"));
    EXPECT_GE(client.NextStartingWith("CONFIG Tool", 20s).counter, 0) << "the configuration is not served";
    ASSERT_TRUE(client.SendFrame(3, "CMD GetVersion"));
    EXPECT_GE(client.NextStartingWith("INFO Version", 20s).counter, 0);
}

}  // namespace
