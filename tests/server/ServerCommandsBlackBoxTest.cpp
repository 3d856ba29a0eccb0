// The controller program driven by remote clients over TCP, on the six-axis
// sample and the simulated bus: robot control, programs uploaded, run and
// deleted remotely, and direct moves of the arm.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using ServerTest::Client;
using ServerTest::Frame;
using ServerTest::WaitFor;
using RemoteRobotTest::RemoteRobot;

// Uploaded line by line; the leading blanks must arrive as typed.
const std::vector<std::string> WaitingProgram = {
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
    "<Program>",
    "    <Joint Nr=\"1\" a1=\"10\" a2=\"20\" a3=\"30\" a4=\"0\" a5=\"30\" a6=\"0\" velPercent=\"40\" acc=\"50\" "
    "smooth=\"0\" AbortCondition=\"false\"/>",
    "    <Wait Nr=\"2\" Type=\"Time\" Seconds=\"4\"/>",
    "    <Joint Nr=\"3\" a1=\"0\" a2=\"0\" a3=\"0\" a4=\"0\" a5=\"0\" a6=\"0\" velPercent=\"40\" acc=\"50\" smooth=\"0\" "
    "AbortCondition=\"false\"/>",
    "    <Wait Nr=\"4\" Type=\"Time\" Seconds=\"4\"/>",
    "</Program>",
};

// The numbers that follow a keyword of a status line.
std::vector<float> Values(const std::string& line, const std::string& keyword, int count) {
    // Returns at most count numbers, read from just after the first " keyword " in the line; the
    // blanks on both sides keep a keyword from matching inside a longer one. A missing keyword
    // gives an empty vector, and parsing stops at the first token that is not a number, so fewer
    // than count values can come back.
    std::vector<float> values;
    const std::size_t at = line.find(" " + keyword + " ");
    if (at == std::string::npos) return values;
    // Skips the leading blank, the keyword and the trailing blank: with the match at 10 and
    // keyword "OVERRIDE" (8 characters), reading starts at 20.
    std::istringstream in(line.substr(at + keyword.size() + 2));
    float v = 0.0f;
    while (static_cast<int>(values.size()) < count && in >> v) values.push_back(v);
    return values;
}

// Compares only the first wanted.size() values, each within tolerance; extra actual values are
// ignored. A shorter actual, such as the empty result of Values when the keyword is absent, never
// counts as near.
bool Near(const std::vector<float>& actual, const std::vector<float>& wanted, float tolerance) {
    if (actual.size() < wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (std::fabs(actual[i] - wanted[i]) > tolerance) return false;
    return true;
}

// One active client drives the robot, while a second connection shows what a passive client is and
// is not allowed to do.
TEST(ServerCommandsBlackBoxTest, ActiveClientControlsTheRobotAndEveryReplyIsTheProtocols) {
    RemoteRobot robot;
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    Client passive;
    // The second connection is told at once that it is passive, by a "CMD Active false" line.
    ASSERT_TRUE(passive.Connect(robot.port));
    EXPECT_GE(passive.NextStartingWith("CMD Active false", 20s).counter, 0);

    // Ask sends the frame with the given counter and yields the body of the reply that starts with
    // the prefix; at 334 the test expects "no reply" from it when nothing answers.
    EXPECT_EQ(robot.Ask(client, 1, "CMD GetVersion", "INFO"), "INFO Version Korvella 16");
    EXPECT_EQ(robot.Ask(client, 2, "CMD Connect", "CMD"), "CMDERROR 2 not available");
    EXPECT_EQ(robot.Ask(client, 3, "CMD Reset", "CMD"), "CMDACK 3");
    EXPECT_TRUE(robot.korvella->WaitForMessage("HXP-Server: Reset joints"));
    EXPECT_TRUE(robot.korvella->WaitForMessage("RobotMaster:  Resetting Joints"));

    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    const std::string info = robot.Ask(client, 4, "CMD GetReferencingInfo", "INFO ReferencingInfo");
    // Six referenced flags for the six axes come first, followed by zeros for the remaining slots.
    EXPECT_EQ(info.substr(info.find(" Joints")), " Joints 1 1 1 1 1 1 0 0 0 0 0 0") << info;

    // One joint: referenced again; a joint the robot lacks is refused.
    EXPECT_EQ(robot.Ask(client, 5, "CMD ReferenceSingleJoint 0", "CMD"), "CMDACK 5");
    EXPECT_TRUE(robot.Saw(client, "MESSAGE Ref Joint 1"));
    EXPECT_EQ(robot.Ask(client, 6, "CMD ReferenceSingleJoint 9", "CMD"), "CMDERROR 6 invalid joint");

    EXPECT_EQ(robot.Ask(client, 7, "CMD MotionTypeCartBase", "CMD"), "CMDACK 7");
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) { return s.rfind("STATUS MODE cartbase ", 0) == 0; }));
    EXPECT_EQ(robot.Ask(client, 8, "CMD MotionTypeJoint", "CMD"), "CMDACK 8");
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) { return s.rfind("STATUS MODE joint ", 0) == 0; }));

    EXPECT_EQ(robot.Ask(client, 9, "CMD Override 150", "CMD"), "CMDACK 9");
    // An override of 150 is expected to show as 100.0, so a value above 100 is taken as the
    // maximum rather than refused.
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) { return s.find(" OVERRIDE 100.0 ") != std::string::npos; }));
    EXPECT_EQ(robot.Ask(client, 10, "CMD Override 35", "CMD"), "CMDACK 10");
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) { return s.find(" OVERRIDE 35.0 ") != std::string::npos; }));

    // Output 2 on and a global signal; channels outside the robot are refused.
    EXPECT_EQ(robot.Ask(client, 11, "CMD DOUT 2 true", "CMD"), "CMDACK 11");
    // The status is expected to carry the outputs as a mask: channel 2 alone is 1 << 2 = 4, and 0
    // once it is switched off.
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) { return s.find(" DOUT 4 ") != std::string::npos; }));
    EXPECT_EQ(robot.Ask(client, 12, "CMD DOUT 64 true", "CMD"), "CMDERROR 12 invalid DOut channel");
    EXPECT_EQ(robot.Ask(client, 13, "CMD DOUT 2 false", "CMD"), "CMDACK 13");
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) { return s.find(" DOUT 0 ") != std::string::npos; }));
    // A passive client's signal is not taken (it would fire the active client's triggers).
    EXPECT_EQ(robot.Ask(passive, 14, "CMD GSIG 64 true", "CMD"), "no reply");
    EXPECT_EQ(robot.Ask(client, 14, "CMD GSIG 65 true", "CMD"), "CMDACK 14");
    EXPECT_EQ(client.NextStartingWith("GSIG 0 2", 30s).body, "GSIG 0 2");
    EXPECT_EQ(robot.Ask(client, 15, "CMD GSIG 100 true", "CMD"), "CMDERROR 15 invalid GSig channel");

    EXPECT_EQ(robot.Ask(client, 16, "CMD ProgramReplayMode 2", "CMD"), "CMDACK 16");
    EXPECT_TRUE(WaitFor([&]() {
        const std::string line = client.NextStartingWith("RUNSTATE", 2s).body;
        // The size check has to come before compare, because compare throws when the start
        // position lies past the end of the string; the last field is the replay mode that was
        // just set.
        return line.size() > 2 && line.compare(line.size() - 2, 2, " 2") == 0;
    }, 30s));
    EXPECT_EQ(robot.Ask(client, 17, "CMD ProgramReplayMode 5", "CMD"), "CMDERROR 17 invalid replay mode");

    // ZeroTorque answers with its own CMD ZeroTorque line instead of a CMDACK.
    EXPECT_EQ(robot.Ask(client, 18, "CMD ZeroTorque", "CMD ZeroTorque"), "CMD ZeroTorque False False");
    EXPECT_EQ(robot.Ask(client, 19, "CMD Gripper 40", "CMD"), "CMDACK 19");

    // The passive client's acting commands go unanswered and change nothing.
    const int resets = robot.korvella->Count("HXP-Server: Reset joints");
    ASSERT_TRUE(passive.SendFrame(20, "CMD Reset"));
    EXPECT_EQ(robot.Ask(passive, 21, "CMD GetVersion", "INFO"), "INFO Version Korvella 16");
    // Status lines never stop: look at what comes within a second.
    const auto quietEnd = std::chrono::steady_clock::now() + 1s;
    // Waiting for silence would never end, so every frame that arrives within one second is
    // checked instead.
    while (std::chrono::steady_clock::now() < quietEnd) {
        const Frame f = passive.Next(200ms);
        EXPECT_NE(f.body, "CMDACK 20");
    }
    // Any body already held in robot.seen must not be that acknowledgement either.
    for (const std::string& body : robot.seen) EXPECT_NE(body, "CMDACK 20");
    EXPECT_EQ(robot.korvella->Count("HXP-Server: Reset joints"), resets);

    EXPECT_EQ(robot.Ask(client, 22, "CMD Disable", "CMD"), "CMDACK 22");
    EXPECT_TRUE(robot.korvella->WaitForMessage("RobotMaster: Disabling Motors"));
}

TEST(ServerCommandsBlackBoxTest, UploadedProgramIsRunRemotelyAndEveryClientSeesItsEvents) {
    RemoteRobot robot;
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    Client watcher;
    ASSERT_TRUE(watcher.Connect(robot.port));
    ASSERT_GE(watcher.NextStartingWith("CMD Active false", 20s).counter, 0);

    // Upload: byte-exact under Data/, announced to every client; no reply of its own.
    std::string expected;
    // The count announced here is the seven lines that follow, which the closing message repeats.
    ASSERT_TRUE(client.SendFrame(1, "CMD UploadFileInit Programs/Remote/Wait.xml " +
                                        std::to_string(WaitingProgram.size())));
    for (const std::string& line : WaitingProgram) {
        // Every line frame reuses counter 2; each expected line gets a newline, so the file
        // comparison is exact down to the indentation.
        ASSERT_TRUE(client.SendFrame(2, "CMD UploadFileLine " + line));
        expected += line + "\n";
    }
    ASSERT_TRUE(client.SendFrame(3, "CMD UploadFileFinish"));
    EXPECT_EQ(client.NextStartingWith("MESSAGE Programs/Remote/Wait.xml", 20s).body,
              "MESSAGE Programs/Remote/Wait.xml uploaded, 7 lines");
    EXPECT_GE(watcher.NextStartingWith("MESSAGE Programs/Remote/Wait.xml uploaded", 20s).counter, 0);
    // A path given as Programs/... is stored under the sample's Data directory.
    EXPECT_EQ(TestSupport::ReadFile(robot.sample.File("Data/Programs/Remote/Wait.xml")), expected);

    // Path tricks are refused with a message and write nothing.
    ASSERT_TRUE(client.SendFrame(4, "CMD UploadFileInit ../escape.txt 1"));
    ASSERT_TRUE(client.SendFrame(5, "CMD UploadFileLine evil"));
    ASSERT_TRUE(client.SendFrame(6, "CMD UploadFileFinish"));
    // The message shows the path already joined to Data/, and nothing is written beside the
    // sample.
    EXPECT_EQ(client.NextStartingWith("MESSAGE HXP-Server: Invalid path", 20s).body,
              "MESSAGE HXP-Server: Invalid path: Data/../escape.txt, must not be relative!");
    EXPECT_FALSE(std::filesystem::exists(robot.sample.File("escape.txt")));
    // Loading and deleting refuse a ".." name just as the upload does, and the robot file at 399
    // survives the delete attempt.
    EXPECT_EQ(robot.Ask(client, 7, "CMD LoadProgram ../Projects/SixAxis/SixAxis.prj", "CMD"),
              "CMDERROR 7 invalid file name");
    EXPECT_EQ(robot.Ask(client, 8, "CMD DeleteProgramFromFileSystem ../Robots/KorvellaSix/KorvellaSix.xml", "CMD"),
              "CMDERROR 8 invalid file name");
    EXPECT_TRUE(std::filesystem::exists(robot.sample.RobotFile()));

    // Programs are named relative to Programs/, so the upload's Programs/Remote/Wait.xml loads as
    // Remote/Wait.xml.
    EXPECT_EQ(robot.Ask(client, 9, "CMD LoadProgram Remote/Wait.xml", "CMD"), "CMDACK 9");
    std::string programInfo;
    ASSERT_TRUE(WaitFor([&]() {
        programInfo = robot.Ask(client, 10, "CMD GetProgramInfo", "INFO ProgramInfo");
        // The 4 matches the four numbered commands of WaitingProgram; the last number follows the
        // current command, as the StartAt at 442 shows, and it is -1 before any start.
        return programInfo.find(" 4 -1") != std::string::npos;
    }, 30s)) << programInfo;
    // A passive client may query and must see exactly the same info.
    EXPECT_EQ(robot.Ask(watcher, 11, "CMD GetProgramInfo", "INFO ProgramInfo"), programInfo);

    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    bool started = false;
    // StartProgram is resent every 2 s, because until referencing is done the start brings no
    // EXECACK.
    WaitFor([&]() {
        client.SendFrame(12, "CMD StartProgram");
        started = client.NextStartingWith("EXECACK", 2s).counter >= 0;
        return started;
    }, 90s);
    ASSERT_TRUE(started) << "no EXECACK after StartProgram";
    EXPECT_GE(watcher.NextStartingWith("EXECACK", 20s).counter, 0);

    // Paused within the first wait, then resumed: both clients see both events.
    ASSERT_TRUE(WaitFor([&]() {
        // Polled until the program has reached the command that shows as 1, so the pause lands
        // inside the 4 s wait.
        return robot.Ask(client, 13, "CMD GetProgramInfo", "INFO ProgramInfo").find(" 4 1") != std::string::npos;
    }, 30s));
    EXPECT_EQ(robot.Ask(client, 14, "CMD PauseProgram", "CMD"), "CMDACK 14");
    EXPECT_GE(client.NextStartingWith("EXECPAUSE", 20s).counter, 0);
    EXPECT_GE(watcher.NextStartingWith("EXECPAUSE", 20s).counter, 0);

    // A direct move meanwhile is refused, never acknowledged and discarded: the program keeps the arm.
    EXPECT_EQ(robot.Ask(client, 15, "CMD Move Joint -40 0 0 0 0 0 0 0 0 50", "CMD"), "CMDERROR 15 program is running");
    // The paused program last went to a1 = 10, while the refused move aims at -40; a setpoint
    // below 5 within 3 s would mean the move was carried out.
    EXPECT_FALSE(robot.StatusUntil(client, [](const std::string& s) {
        const std::vector<float> joints = Values(s, "POSJOINTSETPOINT", 1);
        return !joints.empty() && joints[0] < 5.0f;
    }, 3s));

    // While paused, StartProgram resumes the program and both clients see a new EXECACK.
    EXPECT_EQ(robot.Ask(client, 16, "CMD StartProgram", "CMD"), "CMDACK 16");
    EXPECT_GE(client.NextStartingWith("EXECACK", 20s).counter, 0);
    EXPECT_GE(watcher.NextStartingWith("EXECACK", 20s).counter, 0);
    EXPECT_EQ(robot.Ask(client, 17, "CMD StopProgram", "CMD"), "CMDACK 17");
    EXPECT_GE(client.NextStartingWith("EXECEND", 20s).counter, 0);
    EXPECT_GE(watcher.NextStartingWith("EXECEND", 20s).counter, 0);

    // Positioned at command 2, paused there.
    EXPECT_EQ(robot.Ask(client, 18, "CMD StartAt Remote/Wait.xml 2", "CMD"), "CMDACK 18");
    EXPECT_TRUE(robot.korvella->WaitForMessage("Start command requested: program 'Remote/Wait.xml', command 2"));
    std::string positioned;
    ASSERT_TRUE(WaitFor([&]() {
        positioned = robot.Ask(client, 19, "CMD GetProgramInfo", "INFO ProgramInfo");
        // Exact match: the program stays loaded and waits at command 2 without running.
        return positioned == "INFO ProgramInfo Remote/Wait.xml 4 2";
    }, 30s)) << positioned;

    EXPECT_EQ(robot.Ask(client, 20, "CMD DeleteProgram", "CMD"), "CMDACK 20");
    // DeleteProgram only unloads the program; the file is removed by DeleteProgramFromFileSystem
    // at 452.
    EXPECT_EQ(robot.Ask(client, 21, "CMD GetProgramInfo", "INFO ProgramInfo"), "INFO ProgramInfo n/a 0 0");
    EXPECT_EQ(robot.Ask(client, 22, "CMD DeleteProgramFromFileSystem Remote/Wait.xml", "CMD"), "CMDACK 22");
    EXPECT_FALSE(std::filesystem::exists(robot.sample.File("Data/Programs/Remote/Wait.xml")));
}

TEST(ServerCommandsBlackBoxTest, DirectMovesMoveTheSimulatedArm) {
    RemoteRobot robot;
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));

    // A move needs ten numbers, the last being the velocity; nine is incomplete, a velocity of 0
    // is refused at 465, and 80 is accepted at 469.
    EXPECT_EQ(robot.Ask(client, 1, "CMD Move Joint 10 40 45 0 90 0 0 0 0", "CMD"), "CMDERROR 1 incomplete move command");
    EXPECT_EQ(robot.Ask(client, 2, "CMD Move Sideways 1 2 3", "CMD"), "CMDERROR 2 invalid move command");
    // A move that could never end, or with a target beyond any reach, is refused rather than acknowledged.
    EXPECT_EQ(robot.Ask(client, 2, "CMD Move Joint 10 40 45 0 90 0 0 0 0 0", "CMD"), "CMDERROR 2 invalid move velocity");
    EXPECT_EQ(robot.Ask(client, 2, "CMD Move Cart 1e30 0 0 180 0 180 0 0 0 100", "CMD"),
              "CMDERROR 2 invalid move target");

    EXPECT_EQ(robot.Ask(client, 3, "CMD Move Joint 10 40 45 0 90 0 0 0 0 80", "CMD"), "CMDACK 3");
    // Only the six joint values are compared, each within half a degree.
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) {
        return Near(Values(s, "POSJOINTCURRENT", 6), {10, 40, 45, 0, 90, 0}, 0.5f);
    })) << "the arm did not reach the joint target";

    // The increments add to the previous target: 10 - 10 = 0 and 40 + 5 = 45, with the other
    // joints unchanged.
    EXPECT_EQ(robot.Ask(client, 4, "CMD Move RelativeJoint -10 5 0 0 0 0 0 0 0 80", "CMD"), "CMDACK 4");
    EXPECT_TRUE(robot.StatusUntil(client, [](const std::string& s) {
        return Near(Values(s, "POSJOINTCURRENT", 6), {0, 45, 45, 0, 90, 0}, 0.5f);
    })) << "the arm did not move by the joint increments";

    // A Cartesian target that the sample's demo program reaches from this pose, then a step down in the base frame.
    const std::vector<float> target = {620, 80, 450, 180, 0, 180};
    std::ostringstream cart;
    cart << "CMD Move Cart " << target[0] << " " << target[1] << " " << target[2] << " " << target[3] << " "
         << target[4] << " " << target[5] << " 0 0 0 100";
    EXPECT_EQ(robot.Ask(client, 5, cart.str(), "CMD"), "CMDACK 5");
    EXPECT_TRUE(robot.StatusUntil(client, [&](const std::string& s) {
        // Only the position, the first three values, is compared, within 1 mm; the orientation is
        // not checked.
        return Near(Values(s, "POSCARTROBOT", 3), {target[0], target[1], target[2]}, 1.0f);
    })) << "the arm did not reach the Cartesian target";
    EXPECT_EQ(robot.Ask(client, 6, "CMD Move RelativeBase 0 0 -25 0 0 0 0 0 0 100", "CMD"), "CMDACK 6");
    EXPECT_TRUE(robot.StatusUntil(client, [&](const std::string& s) {
        // A step of -25 in base z takes 450 to 425, with x and y unchanged.
        return Near(Values(s, "POSCARTROBOT", 3), {target[0], target[1], target[2] - 25}, 1.0f);
    })) << "the arm did not move down in the base frame";

    // Stop ends a move on its way.
    EXPECT_EQ(robot.Ask(client, 7, "CMD Override 5", "CMD"), "CMDACK 7");
    EXPECT_EQ(robot.Ask(client, 8, "CMD Move Joint -30 0 0 0 0 0 0 0 0 20", "CMD"), "CMDACK 8");
    EXPECT_EQ(robot.Ask(client, 9, "CMD Move Stop", "CMD"), "CMDACK 9");
    EXPECT_FALSE(robot.StatusUntil(client, [](const std::string& s) {
        return Near(Values(s, "POSJOINTCURRENT", 1), {-30}, 1.0f);
    }, 5s));

    // Five moves in one write: each replaces the one before, and every one is answered with its end.
    EXPECT_EQ(robot.Ask(client, 10, "CMD Override 100", "CMD"), "CMDACK 10");
    std::string burst;
    for (int k = 0; k < 5; ++k)
        burst += "HXPSTART " + std::to_string(11 + k) + " CMD Move RelativeJoint 1 0 0 0 0 0 0 0 0 50 HXPEND";
    ASSERT_TRUE(client.Send(burst));
    int acks = 0, starts = 0, replaced = 0;
    // Reading ends on a timeout, when counter is negative, or on the EXECEND that this line's text
    // marks as the final one.
    for (Frame f = client.Next(20s); f.counter >= 0 && f.body != "EXECEND -1 0 PLAN"; f = client.Next(20s)) {
        acks += f.body.rfind("CMDACK", 0) == 0 ? 1 : 0;
        starts += f.body.rfind("EXECACK", 0) == 0 ? 1 : 0;
        replaced += f.body == "EXECEND 0 0 REPLACED" ? 1 : 0;
    }
    EXPECT_EQ(acks, 5);
    EXPECT_EQ(starts, 5);
    // Each of the first four moves is replaced by the next one, and the fifth is the only one left
    // to run to its end.
    EXPECT_EQ(replaced, 4);
}

}  // namespace
