// The log files the controller rotates (the sample keeps five of 5,000 lines): a
// program load writes a summary, not a line per command, so the start-up lines
// and the faults before it stay; the listing comes only when it is asked for.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controller/RobotMasterSimBus.h"
#include "server/ServerTestSupport.h"
#include "support/TestSupport.h"

using SimBusTest::Controller;
using SimBusTest::Sample;
using namespace std::chrono_literals;

namespace {

// A program of `groups` times four commands of the kinds a large program is made of.
std::string LargeProgram(int groups) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n";
    int nr = 0;
    for (int g = 0; g < groups; ++g) {
        body += "<Comment Nr=\"" + std::to_string(++nr) + "\" Descr=\"step\"/>\n";
        body += "<Store Nr=\"" + std::to_string(++nr) + "\" Type=\"number\" Name=\"n\" Value=\"1\"/>\n";
        body += "<MathOperator Nr=\"" + std::to_string(++nr) +
                "\" Function=\"add\" FirstOperand=\"n\" SecondOperand=\"1\"/>\n";
        body += "<Wait Nr=\"" + std::to_string(++nr) + "\" Type=\"Time\" Seconds=\"0.01\"/>\n";
    }
    return body + "</Program>\n";
}

// Every line of the controller's log files, oldest file first.
std::string AllLogFiles(const Sample& sample) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sample.Root())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("logMessages", 0) == 0) names.push_back(entry.path().string());
    }
    std::string text;
    for (const std::string& name : names) text += TestSupport::ReadFile(name);
    return text;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Loads the program over the remote-control port and waits for its outcome.
void LoadOverTheConnection(ServerTest::Client& client, int counter, const std::string& file) {
    ASSERT_TRUE(client.SendFrame(counter, "CMD LoadProgram " + file));
    const ServerTest::Frame loaded = client.NextStartingWith("MESSAGE Program loaded: " + file, 180s);
    ASSERT_GE(loaded.counter, 0) << "no load of " << file;
}

TEST(LogRetentionBlackBox, StartUpAndFaultLinesSurviveTwoLoadsOfALargeProgram) {
    Sample sample;
    TestSupport::WriteFile(sample.File("Data/Programs/Large.xml"), LargeProgram(5000));
    sample.StartBus();
    Controller korvella(sample);
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ServerTest::Client client;
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return client.Connect(port); }, 60s));
    ASSERT_GE(client.NextStartingWith("CMD Active true", 40s).counter, 0);
    // A fault before the loads: a program that is not there.
    ASSERT_TRUE(client.SendFrame(1, "CMD LoadProgram Missing.xml"));
    ASSERT_TRUE(SimBusTest::WaitFor(
        [&]() { return TestSupport::ReadFile(korvella.Output()).find("Program not found: Missing.xml") != std::string::npos; },
        60s))
        << korvella.Tail();

    ASSERT_NO_FATAL_FAILURE(LoadOverTheConnection(client, 2, "Large.xml"));
    ASSERT_NO_FATAL_FAILURE(LoadOverTheConnection(client, 3, "Large.xml"));
    korvella.Stop();

    const std::string log = AllLogFiles(sample);
    // The start-up banner and configuration, the first run's note and the fault are all still there.
    EXPECT_EQ(Occurrences(log, "VQT - Korvella"), 1u);
    EXPECT_EQ(Occurrences(log, "ProjectManager: loading project Data/Projects/SixAxis/SixAxis.prj"), 1u);
    EXPECT_EQ(Occurrences(log, "ERROR - variable Storage file not found"), 1u);
    EXPECT_GE(Occurrences(log, "Program not found: Missing.xml"), 1u);
    // Each load: its summary, and no line per command.
    EXPECT_EQ(Occurrences(log, "IPO: Program: Large.xml (0 of 1) with 20000 points"), 2u);
    EXPECT_EQ(Occurrences(log, "Nr. 20000:"), 0u);
    EXPECT_EQ(Occurrences(log, "Store number Variable"), 0u);
}

TEST(LogRetentionBlackBox, TheListingIsWrittenWhenAskedFor) {
    Sample sample;
    TestSupport::WriteFile(sample.File("Data/Programs/Small.xml"), LargeProgram(1));
    sample.StartBus();
    Controller korvella(sample, {"KORVELLA_PROGRAM_LISTING=1"});
    const int port = korvella.RemotePort();
    ASSERT_NE(port, 0) << korvella.Tail();
    ServerTest::Client client;
    ASSERT_TRUE(ServerTest::WaitFor([&]() { return client.Connect(port); }, 60s));
    ASSERT_GE(client.NextStartingWith("CMD Active true", 40s).counter, 0);
    ASSERT_NO_FATAL_FAILURE(LoadOverTheConnection(client, 1, "Small.xml"));
    korvella.Stop();
    const std::string log = AllLogFiles(sample);
    EXPECT_EQ(Occurrences(log, "Nr. 2: Store number Variable: n Value: 1.000000"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "IPO: Program: Small.xml (0 of 1) with 4 points"), 1u);
}

}  // namespace
