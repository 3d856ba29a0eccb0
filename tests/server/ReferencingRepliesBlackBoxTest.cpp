// Referencing and the replies around it, with the controller program on the
// simulated bus and the sample's arm, whose referencing is mandatory: no
// direct move from any source drives an arm that is not referenced or that is
// between the steps of its referencing sequence, and each is refused with the
// reason; the sequence reports the arm not referenced until its last joint is
// done; a command acknowledged and then refused tells the client why; a
// program deleted while it runs ends with its event.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/ModbusTestSupport.h"
#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using RemoteRobotTest::RemoteRobot;
using ServerTest::Client;
using ServerTest::Frame;
using ServerTest::WaitFor;

constexpr const char* ReferencedNow = "VQTCANV2 protocol: robot is referenced now";
constexpr const char* NotReferenced = "VQTCANV2 protocol: robot is NOT referenced";
constexpr const char* NothingReferenced = "INFO ReferencingInfo 0 Joints 0 0 0 0 0 0 0 0 0 0 0 0";
constexpr const char* AllReferenced = "INFO ReferencingInfo 1 Joints 1 1 1 1 1 1 0 0 0 0 0 0";

// Each form of direct move, from a remote client and from a PLC's Modbus coil, with targets near
// the sample's home position. A relative joint move needs no known position: it stays allowed on
// an arm not referenced (an operator frees a joint with it), but not between referencing steps.
struct MoveForm {
    const char* name;
    const char* remote;
    int coil;
    bool relativeJoint;
};
const MoveForm MoveForms[] = {
    {"Joint", "CMD Move Joint 10 0 90 0 90 0 0 0 0 20", 103, false},
    {"Cart", "CMD Move Cart 450 50 500 180 0 180 0 0 0 20", 100, false},
    {"RelativeBase", "CMD Move RelativeBase 20 0 0 0 0 0 0 0 0 20", 101, false},
    {"RelativeTool", "CMD Move RelativeTool 0 0 20 0 0 0 0 0 0 20", 102, false},
    {"RelativeJoint", "CMD Move RelativeJoint 5 0 0 0 0 0 0 0 0 20", 104, true},
};

// A 32-bit value in hundredths, low word first, as the move registers hold it.
std::vector<uint16_t> Hundredths(double value) {
    const int32_t v = static_cast<int32_t>(std::lround(value * 100.0));
    return {static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu),
            static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16)};
}

// The move registers of a coil's form: the target (Cartesian at 130, joints at 142, external axes at
// 154) and the velocity at 180, in tenths.
void WriteMoveRegisters(ModbusTest::Client& plc, const MoveForm& form) {
    std::vector<double> values;
    int address = 0;
    if (form.coil <= 102) {
        address = 130;
        values = form.coil == 100
                     ? std::vector<double>{450, 50, 500, 180, 0, 180}
                     : std::vector<double>{form.coil == 101 ? 20.0 : 0.0, 0, form.coil == 102 ? 20.0 : 0.0, 0, 0, 0};
    } else {
        address = 142;
        values = form.coil == 103 ? std::vector<double>{10, 0, 90, 0, 90, 0} : std::vector<double>{5, 0, 0, 0, 0, 0};
    }
    std::vector<uint16_t> words;
    for (double v : values) {
        const std::vector<uint16_t> w = Hundredths(v);
        words.insert(words.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(plc.WriteHolding(address, words));
    ASSERT_TRUE(plc.WriteHolding(154, std::vector<uint16_t>(6, 0)));
    ASSERT_TRUE(plc.WriteHolding(180, {200}));
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

class ReferencingRepliesBlackBox : public ::testing::Test {
public:
    // The sample with its Modbus server, and a referencing sequence of `stepDelay` seconds a step.
    explicit ReferencingRepliesBlackBox(int stepDelay = 0)
        : robot([stepDelay](tinyxml2::XMLElement* project) {
              project->FirstChildElement("Environment")
                  ->FirstChildElement("ModbusServer")
                  ->SetAttribute("Active", "True");
              tinyxml2::XMLElement* sequence = project->FirstChildElement("PLCInterfaceRefSequence");
              for (int i = 0; i < 9; ++i) sequence->SetAttribute(("RefDelay" + std::to_string(i)).c_str(), stepDelay);
          }) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
        ASSERT_TRUE(WaitFor([&]() { return plc.Connect(robot.korvella->ModbusPort()); }, 40s)) << "no Modbus listener";
    }

    void Enable() {
        ASSERT_TRUE(client.SendFrame(801, "CMD Enable"));
        EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK 801");
        ASSERT_TRUE(robot.korvella->WaitForMessage("RobotMaster: Enabling Motors")) << robot.korvella->Tail();
        // The modules report their motors on.
        ASSERT_TRUE(WaitFor([&]() { return plc.Discrete(53, 1) == std::vector<uint8_t>{1}; }, 60s));
        ASSERT_TRUE(robot.StatusUntil(client, [](const std::string& s) {
            return s.find(" ERROR NoError ") != std::string::npos;
        })) << robot.korvella->Tail();
        // The driver's first reading of the modules' referencing.
        ASSERT_TRUE(robot.korvella->WaitForMessage(NotReferenced)) << robot.korvella->Tail();
    }

    // The replies (acknowledgement, error) carrying `counter`, until one is an error or `quiet`
    // passed after the acknowledgement.
    std::vector<std::string> Replies(int counter, const std::string& body, std::chrono::seconds quiet = 5s) {
        std::vector<std::string> replies;
        if (!client.SendFrame(counter, body)) return {"send failed"};
        const std::string ack = "CMDACK " + std::to_string(counter);
        const std::string error = "CMDERROR " + std::to_string(counter) + " ";
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const Frame frame = client.Next(500ms);
            if (frame.counter < 0) continue;
            if (frame.body == ack) {
                replies.push_back(frame.body);
                end = std::chrono::steady_clock::now() + quiet;
            } else if (frame.body.rfind(error, 0) == 0) {
                replies.push_back(frame.body);
                break;
            } else {
                robot.seen.push_back(frame.body);
            }
        }
        return replies;
    }

    std::string Info() { return robot.Ask(client, 990, "CMD GetReferencingInfo", "INFO ReferencingInfo"); }

    // Each direct move (remote and Modbus) that should be refused for `reason` is refused: the
    // client hears why, the log says why the PLC's was.
    void ExpectMovesRefused(const std::string& reason, bool relativeJointToo, int& counter) {
        for (const MoveForm& form : MoveForms) {
            if (form.relativeJoint && !relativeJointToo) continue;
            SCOPED_TRACE(form.name);
            ++counter;
            EXPECT_EQ(robot.Ask(client, counter, form.remote, "CMD"),
                      "CMDERROR " + std::to_string(counter) + " " + reason);
            EXPECT_TRUE(
                robot.korvella->WaitForMessage(std::string("ComServer: Move ") + form.name + " refused, " + reason))
                << robot.korvella->Tail();
            const int before = robot.korvella->Count("Modbus: Move refused, " + reason);
            ASSERT_NO_FATAL_FAILURE(WriteMoveRegisters(plc, form));
            ASSERT_TRUE(plc.WriteCoils(form.coil, {0}));
            ASSERT_TRUE(plc.WriteCoils(form.coil, {1}));
            EXPECT_TRUE(robot.korvella->WaitForMessage("Modbus: Move refused, " + reason, before + 1))
                << robot.korvella->Tail();
        }
    }

    RemoteRobot robot;
    Client client;
    ModbusTest::Client plc;
};

class ReferencingSequenceBlackBox : public ReferencingRepliesBlackBox {
public:
    // Two seconds before each step: the client's questions between two steps are answered well
    // within them.
    ReferencingSequenceBlackBox() : ReferencingRepliesBlackBox(2) {}
};

TEST_F(ReferencingRepliesBlackBox, DirectMovesAndStartsOnAnArmNotReferencedAreRefusedWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(Enable());
    EXPECT_EQ(Info(), NothingReferenced);
    const std::uintmax_t from = FileSize(robot.FrameLog());
    int counter = 100;
    ASSERT_NO_FATAL_FAILURE(ExpectMovesRefused("not referenced", false, counter));
    // The start is acknowledged when queued, then refused when the main loop runs it.
    ++counter;
    EXPECT_EQ(
        Replies(counter, "CMD StartProgram"),
        (std::vector<std::string>{"CMDACK " + std::to_string(counter),
                                  "CMDERROR " + std::to_string(counter) + " cannot start, not referenced/enabled"}));
    // Nothing moved: the set-points of a second of cycles stand where they stood.
    ASSERT_TRUE(RemoteRobotTest::WaitForSetPoints(robot.FrameLog(), from, 100));
    RemoteRobotTest::ExpectStandingStill(RemoteRobotTest::SetPointsSince(robot.FrameLog(), from),
                                         "moved on an arm not referenced");

    // The relative joint move frees a joint: it runs, from a client and from the PLC.
    ++counter;
    EXPECT_EQ(robot.Ask(client, counter, MoveForms[4].remote, "CMD"), "CMDACK " + std::to_string(counter));
    EXPECT_TRUE(robot.Saw(client, "EXECEND", 60s)) << robot.korvella->Tail();
    const int movesDone = robot.korvella->Count("IPO: MoveTo done");
    ASSERT_NO_FATAL_FAILURE(WriteMoveRegisters(plc, MoveForms[4]));
    ASSERT_TRUE(plc.WriteCoils(104, {0}));
    ASSERT_TRUE(plc.WriteCoils(104, {1}));
    EXPECT_TRUE(robot.korvella->WaitForMessage("IPO: MoveTo done", movesDone + 1, 60s)) << robot.korvella->Tail();
}

TEST_F(ReferencingRepliesBlackBox, CommandsRefusedWhenTheMainLoopRunsThemTellTheClientWhy) {
    struct Row {
        const char* name;
        std::function<void(int&)> setUp;
        const char* command;
        const char* error;  // nullptr: carried out
    };
    const Row rows[] = {
        {"motors off", [](int&) {}, "CMD ReferenceAllJoints", "cannot reference, motors not enabled"},
        {"enabled", [&](int&) { ASSERT_NO_FATAL_FAILURE(Enable()); }, "CMD MotionTypeCartBase", nullptr},
        // A slow relative joint move (allowed before referencing) keeps the arm moving.
        {"arm moving",
         [&](int& counter) {
             ++counter;
             ASSERT_EQ(robot.Ask(client, counter, "CMD Move RelativeJoint 60 0 0 0 0 0 0 0 0 5", "CMD"),
                       "CMDACK " + std::to_string(counter));
             ASSERT_TRUE(robot.Saw(client, "EXECACK")) << robot.korvella->Tail();
         },
         "CMD ReferenceAllJoints", "cannot reference, the arm is moving"},
    };
    int counter = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(row.setUp(counter));
        const int asked = ++counter;
        std::vector<std::string> expected = {"CMDACK " + std::to_string(asked)};
        if (row.error != nullptr) expected.push_back("CMDERROR " + std::to_string(asked) + " " + row.error);
        EXPECT_EQ(Replies(asked, row.command, 3s), expected);
        // Told once: nothing more for it among the next status lines.
        for (int k = 0; k < 50; ++k) {
            const Frame frame = client.Next(100ms);
            EXPECT_NE(frame.body.rfind("CMDERROR " + std::to_string(asked), 0), 0u) << frame.body;
        }
    }
}

TEST_F(ReferencingSequenceBlackBox, ArmCountsNotReferencedUntilTheLastStepAndNothingMovesBetweenSteps) {
    ASSERT_NO_FATAL_FAILURE(Enable());
    const std::size_t logged = robot.korvella->Log().size();
    const std::uintmax_t from = FileSize(robot.FrameLog());
    ASSERT_TRUE(client.SendFrame(300, "CMD ReferenceAllJoints"));
    EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK 300");
    ASSERT_TRUE(robot.korvella->WaitForMessage("HXP-Server: Reference all joints"));
    // Right after the request nothing counts as referenced, and the PLC reads the same.
    ASSERT_TRUE(WaitFor([&]() { return !robot.korvella->StartingWith("Resetting referencing state").empty(); }, 20s));
    EXPECT_EQ(Info(), NothingReferenced);
    const std::vector<uint8_t> referencedBit = plc.Discrete(60, 1);
    ASSERT_EQ(referencedBit.size(), 1u);
    EXPECT_EQ(referencedBit[0], 0);

    // Between the steps: every move, from either source, and the start are refused.
    ASSERT_TRUE(robot.korvella->WaitForMessage("Referencing joint 0", 1, 60s)) << robot.korvella->Tail();
    int counter = 300;
    ASSERT_NO_FATAL_FAILURE(ExpectMovesRefused("referencing in progress", true, counter));
    ++counter;
    EXPECT_EQ(Replies(counter, "CMD StartProgram"),
              (std::vector<std::string>{"CMDACK " + std::to_string(counter),
                                        "CMDERROR " + std::to_string(counter) + " cannot start while referencing"}));
    EXPECT_EQ(robot.korvella->StartingWith("Referencing joint 5").size(), 0u)
        << "the questions took longer than the sequence's steps: the machine is too slow for this test";
    const std::string during = Info();
    EXPECT_EQ(during.rfind("INFO ReferencingInfo 0 Joints ", 0), 0u) << during;

    // The end: every joint referenced, said once, after the last step.
    ASSERT_TRUE(WaitFor([&]() { return Info() == AllReferenced; }, 60s)) << robot.korvella->Tail();
    ASSERT_TRUE(robot.korvella->WaitForMessage(ReferencedNow)) << robot.korvella->Tail();
    const std::vector<std::string> log = robot.korvella->Log();
    std::vector<std::string> referencing;
    for (std::size_t i = logged; i < log.size(); ++i) {
        if (log[i] == ReferencedNow || log[i] == NotReferenced || log[i].rfind("Referencing joint ", 0) == 0)
            referencing.push_back(log[i]);
    }
    // The arm was not referenced before: no line until the one after the last step.
    const std::vector<std::string> expected = {"Referencing joint 0", "Referencing joint 1", "Referencing joint 2",
                                               "Referencing joint 3", "Referencing joint 4", "Referencing joint 5",
                                               ReferencedNow};
    EXPECT_EQ(referencing, expected);
    EXPECT_EQ(plc.Discrete(60, 1), std::vector<uint8_t>{1});
    // Nothing moved from the request until the end.
    RemoteRobotTest::ExpectStandingStill(RemoteRobotTest::SetPointsSince(robot.FrameLog(), from),
                                         "moved during the referencing sequence");

    // After it, moves and the program run as before.
    ++counter;
    EXPECT_EQ(robot.Ask(client, counter, "CMD Move Joint 10 0 90 0 90 0 0 0 0 20", "CMD"),
              "CMDACK " + std::to_string(counter));
    EXPECT_TRUE(robot.Saw(client, "EXECEND", 60s)) << robot.korvella->Tail();
    // And from the PLC: a Cartesian move.
    const int movesDone = robot.korvella->Count("IPO: MoveTo done");
    ASSERT_NO_FATAL_FAILURE(WriteMoveRegisters(plc, MoveForms[1]));
    ASSERT_TRUE(plc.WriteCoils(100, {0}));
    ASSERT_TRUE(plc.WriteCoils(100, {1}));
    EXPECT_TRUE(robot.korvella->WaitForMessage("IPO: MoveTo done", movesDone + 1, 60s)) << robot.korvella->Tail();
    // On the referenced arm a new request counts from its acknowledgement: a question sent right
    // behind it, and the PLC's inputs read once it is acknowledged, no longer read referenced.
    // `request` sends it with the question behind it and waits for its acknowledgement; `first` is
    // the reply to the question, or nullptr: any but all referenced.
    const auto countsFromAcknowledgement = [&](const char* source, const std::function<void()>& request,
                                               const char* first) {
        SCOPED_TRACE(source);
        // The arm stands (the PLC's move above may still run): a moving arm is not referenced.
        ASSERT_TRUE(RemoteRobotTest::WaitUntilStanding(robot.FrameLog())) << "the arm did not come to rest";
        ASSERT_TRUE(WaitFor([&]() { return Info() == AllReferenced; }, 60s)) << robot.korvella->Tail();
        ASSERT_EQ(plc.Discrete(60, 1), std::vector<uint8_t>{1});
        ASSERT_NO_FATAL_FAILURE(request());
        EXPECT_EQ(plc.Discrete(60, 1), std::vector<uint8_t>{0});
        const std::string reply = client.NextStartingWith("INFO ReferencingInfo", 20s).body;
        EXPECT_EQ(reply.rfind("INFO ReferencingInfo 0 Joints ", 0), 0u) << reply;
        EXPECT_NE(reply, "INFO ReferencingInfo 0 Joints 1 1 1 1 1 1 0 0 0 0 0 0") << reply;
        if (first == nullptr) return;
        EXPECT_EQ(reply, first) << robot.korvella->Tail();
        // The joint's own input reads the same, and neither reads referenced again while the
        // module's run goes on (it takes the simulated module 1.5 s).
        EXPECT_EQ(plc.Discrete(61, 6), (std::vector<uint8_t>{1, 1, 0, 1, 1, 1}));
        EXPECT_EQ(Info(), first) << robot.korvella->Tail();
    };
    const auto remote = [&](const char* command) {
        return [&, command]() {
            const int asked = ++counter;
            ASSERT_TRUE(client.SendFrame(asked, command));
            ASSERT_TRUE(client.SendFrame(++counter, "CMD GetReferencingInfo"));
            EXPECT_EQ(client.NextStartingWith("CMDACK", 20s).body, "CMDACK " + std::to_string(asked));
        };
    };
    // One joint (A3), from a client and from the PLC's coil. The PLC's write is answered before
    // it is acted on; the PLC's next request is served after it: the question follows that.
    const char* const JointTwoRunning = "INFO ReferencingInfo 0 Joints 1 1 0 1 1 1 0 0 0 0 0 0";
    countsFromAcknowledgement("client, one joint", remote("CMD ReferenceSingleJoint 2"), JointTwoRunning);
    countsFromAcknowledgement(
        "PLC, one joint",
        [&]() {
            ASSERT_TRUE(plc.WriteCoils(63, {0}));
            ASSERT_TRUE(plc.WriteCoils(63, {1}));
            EXPECT_EQ(plc.Discrete(63, 1), std::vector<uint8_t>{0});
            ASSERT_TRUE(client.SendFrame(++counter, "CMD GetReferencingInfo"));
        },
        JointTwoRunning);
    // Every joint. (The arm stands: a request the main loop refuses, a program running, is
    // referenced again as soon as it is refused, which a second round trip may or may not come
    // before.)
    countsFromAcknowledgement("client, every joint", remote("CMD ReferenceAllJoints"), nullptr);
    ASSERT_TRUE(WaitFor([&]() { return Info() == AllReferenced; }, 60s)) << robot.korvella->Tail();
    ++counter;
    EXPECT_TRUE(RemoteRobotTest::StartRunning(client, counter)) << robot.korvella->Tail();
}

TEST_F(ReferencingRepliesBlackBox, ProgramDeletedWhileItRunsEndsWithItsEvent) {
    ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
    int counter = 400;
    ASSERT_TRUE(RemoteRobotTest::StartRunning(client, counter)) << robot.korvella->Tail();
    ++counter;
    ASSERT_TRUE(client.SendFrame(counter, "CMD DeleteProgram"));
    bool acknowledged = false;
    std::string end;
    ASSERT_TRUE(WaitFor(
        [&]() {
            const Frame frame = client.Next(500ms);
            if (frame.body == "CMDACK " + std::to_string(counter)) acknowledged = true;
            if (frame.body.rfind("EXECEND ", 0) == 0 || frame.body.rfind("EXECERROR ", 0) == 0) end = frame.body;
            return acknowledged && !end.empty();
        },
        30s))
        << "acknowledged " << acknowledged << ", end event '" << end << "'\n"
        << robot.korvella->Tail();
    EXPECT_EQ(end.rfind("EXECEND ", 0), 0u) << end;
    // Then the program is gone.
    EXPECT_TRUE(WaitFor(
        [&]() {
            return robot.Ask(client, ++counter, "CMD GetProgramInfo", "INFO ProgramInfo") == "INFO ProgramInfo n/a 0 0";
        },
        20s));
    EXPECT_TRUE(RemoteRobotTest::WaitUntilStanding(robot.FrameLog())) << "the arm did not come to rest";
}

}  // namespace
