// Commands that stop or slow the arm act when the controller reads them, also
// behind a burst of commands the same client sent just before: a pause, the
// motors' switch-off and a lower override. Commands from before them that would
// undo them (a start, an enable, a higher override) do not run after them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using RemoteRobotTest::ReadRunState;
using RemoteRobotTest::RemoteRobot;
using ServerTest::Client;
using ServerTest::Frame;
using ServerTest::WaitFor;
using RemoteRobotTest::StartRunning;

constexpr int BurstSize = 200;

// `count` state-changing commands in one write, with `extra` (a command body) at place 20.
std::string Burst(int& counter, int count, const std::string& extra, int& extraCounter) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        ++counter;
        const std::string body = i == 20 && !extra.empty() ? extra : "CMD MotionTypeJoint";
        if (i == 20) extraCounter = counter;
        bytes += "HXPSTART " + std::to_string(counter) + " " + body + " HXPEND";
    }
    return bytes;
}

struct ReadCase {
    const char* name;
    const char* command;  // sent 5 ms after the burst
    const char* undoing;  // a command in the burst that would undo it, run after it
    const char* undoingReply;
};

// The pause and the switch-off, each behind a burst in the same write: each is acknowledged and acts
// before the burst's last command is acknowledged; the start or enable in the burst is cancelled, or,
// when the main loop ran it before the halt was read (a loaded machine), it was answered before the
// halt and the halt still wins.
TEST(RemoteActsWhenReadBlackBox, APauseAndADisableActBeforeTheCommandsQueuedBeforeThem) {
    const ReadCase cases[] = {
        {"pause", "CMD PauseProgram", "CMD StartProgram", "cancelled by a stop"},
        {"disable", "CMD Disable", "CMD Enable", "cancelled by a disable"},
    };
    RemoteRobot robot;
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));

    int counter = 1000;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "disable") {
            const int enable = ++counter;
            ASSERT_EQ(robot.Ask(client, enable, "CMD Enable", "CMD"), "CMDACK " + std::to_string(enable));
            ASSERT_TRUE(robot.korvella->WaitForMessage("RobotMaster: Enabling Motors", 2));
        }
        ASSERT_TRUE(StartRunning(client, counter)) << "the program never ran" << robot.korvella->Tail();
        const int disablingBefore = robot.korvella->Count("RobotMaster: Disabling Motors");
        const int enablingBefore = robot.korvella->Count("RobotMaster: Enabling Motors");
        const char* dropped = "RobotMaster: 1 operations waiting for the reset dropped by a switch-off";
        const int droppedBefore = robot.korvella->Count(dropped);

        int undoing = 0;
        const std::string burst = Burst(counter, BurstSize, c.undoing, undoing);
        const int lastOfBurst = counter;
        const int halt = ++counter;
        ASSERT_TRUE(client.Send(burst + "HXPSTART " + std::to_string(halt) + " " + c.command + " HXPEND"));

        // Replies in arrival order, until the burst's last command was answered.
        std::vector<std::string> order;
        std::string undoingReply;
        const auto limit = std::chrono::steady_clock::now() + 60s;
        bool lastAnswered = false;
        while (!lastAnswered && std::chrono::steady_clock::now() < limit) {
            const Frame frame = client.Next(1s);
            const std::string& body = frame.body;
            if (body.rfind("EXECPAUSE ", 0) == 0) order.push_back("paused");
            if (body == "CMDACK " + std::to_string(halt)) order.push_back("halt acknowledged");
            if (body.rfind("CMDERROR " + std::to_string(undoing) + " ", 0) == 0) undoingReply = body;
            if (body == "CMDACK " + std::to_string(undoing)) {
                undoingReply = body;
                order.push_back("undoing acknowledged");
            }
            if (body.rfind("CMDACK " + std::to_string(lastOfBurst), 0) == 0 ||
                body.rfind("CMDERROR " + std::to_string(lastOfBurst) + " ", 0) == 0)
                lastAnswered = true;
        }
        ASSERT_TRUE(lastAnswered) << "the burst was never answered" << robot.korvella->Tail();
        const auto before = [&](const char* what) { return std::find(order.begin(), order.end(), what) != order.end(); };
        const auto at = [&](const char* what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
        // The command that would undo the halt ran before the halt was read.
        const bool ranFirst = undoingReply == "CMDACK " + std::to_string(undoing);
        EXPECT_TRUE(before("halt acknowledged")) << "the " << c.name << " was not acknowledged before the burst's end";
        if (std::string(c.name) == "pause") {
            EXPECT_TRUE(before("paused")) << "the program did not pause before the burst's end";
        } else {
            // Switched off before the burst ran out, and not on again.
            EXPECT_EQ(robot.korvella->Count("RobotMaster: Disabling Motors"), disablingBefore + 1);
        }
        if (ranFirst) {
            EXPECT_LT(at("undoing acknowledged"), at("halt acknowledged")) << "it ran after the " << c.name;
        } else {
            EXPECT_EQ(undoingReply, "CMDERROR " + std::to_string(undoing) + " " + c.undoingReply);
        }

        // Nothing of the burst undid it: the program does not run again. The main loop runs the
        // burst's last commands on its next pass; the third run-state line from here on comes
        // some passes later.
        int runState = -1, replayMode = -1;
        for (int line = 0; line < 3; ++line)
            ASSERT_TRUE(ReadRunState(client.NextStartingWith("RUNSTATE", 20s).body, runState, replayMode));
        EXPECT_NE(runState, 2);
        // An enable taken before the disable resets first: while the program's braking runs, the
        // switch-on waits behind that reset, and the disable drops it.
        const bool enabledFirst = ranFirst && std::string(c.name) == "disable" &&
                                  robot.korvella->Count(dropped) == droppedBefore;
        EXPECT_EQ(robot.korvella->Count("RobotMaster: Enabling Motors"), enablingBefore + (enabledFirst ? 1 : 0));
        if (std::string(c.name) == "pause") {
            const int stop = ++counter;
            ASSERT_EQ(robot.Ask(client, stop, "CMD StopProgram", "CMD"), "CMDACK " + std::to_string(stop));
        }
    }
}

// A lower override slows the running program at once; a higher one the client sent
// before it, still waiting, does not raise it again after.
TEST(RemoteActsWhenReadBlackBox, ALowerOverrideActsBeforeTheCommandsQueuedBeforeIt) {
    RemoteRobot robot;
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    int counter = 2000;
    const int first = ++counter;
    ASSERT_EQ(robot.Ask(client, first, "CMD Override 80", "CMD"), "CMDACK " + std::to_string(first));

    int raising = 0;
    std::string burst = Burst(counter, BurstSize, "CMD Override 100", raising);
    const int lastOfBurst = counter;
    const int lower = ++counter;
    // In the same write, so the burst is still queued when the lower override is read.
    ASSERT_TRUE(client.Send(burst + "HXPSTART " + std::to_string(lower) + " CMD Override 10 HXPEND"));

    std::vector<int> acks;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit &&
           (acks.empty() || acks.back() != lastOfBurst)) {
        const Frame frame = client.Next(1s);
        if (frame.body.rfind("CMDACK ", 0) == 0) acks.push_back(std::stoi(frame.body.substr(7)));
    }
    ASSERT_FALSE(acks.empty());
    ASSERT_EQ(acks.back(), lastOfBurst) << robot.korvella->Tail();
    const auto lowerAt = std::find(acks.begin(), acks.end(), lower);
    EXPECT_NE(lowerAt, acks.end()) << "the lower override was not acknowledged before the burst's end";
    EXPECT_NE(std::find(acks.begin(), acks.end(), raising), acks.end());
    // The override stays at 10: the log's last change says so.
    const std::vector<std::string> changes = robot.korvella->StartingWith("HXP-Server: Change override to ");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "HXP-Server: Change override to  10.0") << robot.korvella->Tail();
}

// A burst of 500 state-changing commands in one write: the main loop runs every command
// due on each pass, so each one is acknowledged, in order, none refused for waiting too long.
TEST(RemoteActsWhenReadBlackBox, ABurstOf500CommandsIsAcknowledgedWholeAndInOrder) {
    RemoteRobot robot;
    Client client;
    ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
    int counter = 3000;
    int unused = 0;
    const int first = counter + 1;
    const std::string burst = Burst(counter, 500, "", unused);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(burst));
    std::vector<std::string> replies;
    const auto limit = sent + 60s;
    while (replies.size() < 500 && std::chrono::steady_clock::now() < limit) {
        const Frame frame = client.Next(1s);
        if (frame.body.rfind("CMDACK ", 0) == 0 || frame.body.rfind("CMDERROR ", 0) == 0) replies.push_back(frame.body);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("500 commands answered after %.2f s\n", seconds);
    ASSERT_EQ(replies.size(), 500u) << robot.korvella->Tail();
    for (int i = 0; i < 500; ++i) EXPECT_EQ(replies[static_cast<std::size_t>(i)], "CMDACK " + std::to_string(first + i));
    // The console is written by the controller's log thread, a moment after the replies.
    robot.korvella->WaitForMessage("HXP-Server: Set motion type to: Joint", 500);
    EXPECT_EQ(robot.korvella->Count("HXP-Server: Set motion type to: Joint"), 500);
}

}  // namespace
