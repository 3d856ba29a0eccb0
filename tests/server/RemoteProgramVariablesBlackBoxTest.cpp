// Robot programs that work with variables, run as a user runs them: a program
// file put under Data/Programs, loaded and started by a remote client on the
// six-axis sample and the simulated bus; what happened is read back from the
// variables, the events and the frame log.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datatypes/RobotState.h"
#include "kinematics/RobotKinematicSixAxis.h"
#include "server/RemoteRobotSupport.h"

namespace {

using namespace std::chrono_literals;
using RemoteRobotTest::RemoteRobot;
using ServerTest::Client;
using ServerTest::Frame;
using ServerTest::WaitFor;

const char* const HomeJoint =
    "<Joint Nr=\"1\" a1=\"0\" a2=\"0\" a3=\"90\" a4=\"0\" a5=\"90\" a6=\"0\" velPercent=\"60\" acc=\"50\" smooth=\"0\" "
    "AbortCondition=\"false\"/>\n";

// A position variable as a client reads it: x, y, z, a, b, c and nine joints.
struct Position {
    bool known = false;
    std::vector<float> values;
    float X() const { return values[0]; }
    float Y() const { return values[1]; }
    float Z() const { return values[2]; }
    float Joint(int j) const { return values[static_cast<std::size_t>(6 + j)]; }
};

std::string Text(float v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(v));
    return text;
}

// A connected, referenced arm with one client, and the means to run program files on it.
class ProgramRunner {
public:
    ProgramRunner() = default;

    void Start() {
        ASSERT_NO_FATAL_FAILURE(robot.Connect(client));
        ASSERT_NO_FATAL_FAILURE(robot.EnableAndReference(client));
        // Programs start once the robot master takes the arm as referenced.
        ASSERT_TRUE(robot.korvella->WaitForMessage("VQTCANV2 protocol: robot is referenced now"));
        // Each program runs once.
        const int mode = Next();
        ASSERT_EQ(robot.Ask(client, mode, "CMD ProgramReplayMode 0", "CMD"), "CMDACK " + std::to_string(mode));
    }

    int Next() { return ++counter; }

    // Puts a program file where a user puts it.
    void Write(const std::string& name, const std::string& commands) {
        std::ofstream out(robot.sample.File("Data/Programs/" + name));
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Program>\n" << commands << "</Program>\n";
    }

    // The next frame that starts with one of the prefixes, also one that Ask passed on the way.
    std::string Await(const std::vector<std::string>& prefixes, std::chrono::seconds limit = 120s) {
        const auto matches = [&](const std::string& body) {
            for (const std::string& p : prefixes)
                if (body.rfind(p, 0) == 0) return true;
            return false;
        };
        for (auto it = robot.seen.begin(); it != robot.seen.end(); ++it) {
            if (matches(*it)) {
                const std::string body = *it;
                robot.seen.erase(robot.seen.begin(), it + 1);
                return body;
            }
        }
        robot.seen.clear();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const Frame frame = client.Next(1s);
            if (frame.counter >= 0 && matches(frame.body)) return frame.body;
        }
        return "nothing";
    }

    // Loads the file; the acknowledgement, and the load's error event when it was refused.
    std::string Load(const std::string& name, std::string* error = nullptr) {
        const std::string ack = robot.Ask(client, Next(), "CMD LoadProgram " + name, "CMD");
        if (error != nullptr) *error = Await({"EXECERROR", "MESSAGE Program loaded: " + name}, 30s);
        return ack;
    }

    // Loads and starts the file, then waits for the run's end: its EXECEND or EXECERROR line.
    std::string Run(const std::string& name) {
        const std::string loaded = Load(name);
        if (loaded.rfind("CMDACK", 0) != 0) return "load: " + loaded;
        // What came before the load belongs to earlier runs.
        robot.seen.clear();
        const int start = Next();
        const std::string started = robot.Ask(client, start, "CMD StartProgram", "CMD");
        if (started != "CMDACK " + std::to_string(start)) return "start: " + started;
        return Await({"EXECEND", "EXECERROR"});
    }

    // The reply to a variable query; changes pushed meanwhile are passed over.
    std::string Query(const std::string& keyword, const std::string& reply, const std::string& name) {
        if (!client.SendFrame(Next(), "VAR " + keyword + " " + name)) return "send failed";
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const Frame frame = client.Next(1s);
            if (frame.body.rfind("VARINFO " + reply + " " + name + " ", 0) == 0 ||
                frame.body.rfind("VARERROR " + reply + " " + name + " ", 0) == 0)
                return frame.body;
            if (frame.counter >= 0) robot.seen.push_back(frame.body);
        }
        return "no reply";
    }

    Position Variable(const std::string& name) {
        Position p;
        const std::string reply = Query("GetPosVariable", "ValuePosVariable", name);
        if (reply.rfind("VARINFO ", 0) != 0) return p;
        std::istringstream in(reply.substr(std::string("VARINFO ValuePosVariable ").size() + name.size()));
        float v = 0.0f;
        while (in >> v) p.values.push_back(v);
        p.known = p.values.size() == 15;
        return p;
    }

    // NaN when the variable is not known.
    double Number(const std::string& name) {
        const std::string reply = Query("GetNrVariable", "ValueNrVariable", name);
        const std::string prefix = "VARINFO ValueNrVariable " + name + " ";
        if (reply.rfind(prefix, 0) != 0) return NAN;
        return std::stod(reply.substr(prefix.size()));
    }

    // Whether a status line within the next fifty shows the digital output (counted from 0) on.
    bool OutputSeen(int output) {
        for (int i = 0; i < 50; ++i) {
            const std::string status = client.NextStartingWith("STATUS", 20s).body;
            const std::size_t at = status.find(" DOUT ");
            if (at != std::string::npos && (std::stoull(status.substr(at + 6)) & (1ull << output)) != 0) return true;
        }
        return false;
    }

    // Bytes of the frame log written so far.
    std::uintmax_t FrameLogSize() const {
        std::ifstream in(robot.FrameLog(), std::ios::ate | std::ios::binary);
        return in ? static_cast<std::uintmax_t>(in.tellg()) : 0;
    }

    RemoteRobot robot;
    Client client;
    int counter = 100;
};

::testing::AssertionResult Near(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                                std::size_t to, float tolerance) {
    if (a.size() < to || b.size() < to) return ::testing::AssertionFailure() << "missing values";
    for (std::size_t i = from; i < to; ++i) {
        if (std::fabs(a[i] - b[i]) > tolerance)
            return ::testing::AssertionFailure() << "value " << i << ": " << a[i] << " and " << b[i];
    }
    return ::testing::AssertionSuccess();
}

TEST(RemoteProgramVariables, AJointAndALinearMoveToAPositionVariableEndAtTheSamePlace) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    // Where the arm stands at the start pose, as a program stores it.
    runner.Write("Home.xml", std::string(HomeJoint) + "<Store Nr=\"2\" Type=\"position\" Name=\"home\"/>\n");
    const std::string homeEnd = runner.Run("Home.xml");
    ASSERT_EQ(homeEnd.rfind("EXECEND", 0), 0u) << homeEnd << runner.robot.korvella->Tail(80);
    const Position home = runner.Variable("home");
    ASSERT_TRUE(home.known);
    const std::vector<float>& h = home.values;
    const std::string angles = " " + Text(h[3]) + " " + Text(h[4]) + " " + Text(h[5]);

    // Each builds target t from the start pose; the field of t that must hold the value.
    struct Case {
        const char* what;
        std::string build;
        int field;  // 0..5: x..c, 6..: joints
        float value;
    };
    const Case cases[] = {
        {"a Store with a pose only",
         "<Store Nr=\"2\" Type=\"position\" Name=\"t\" Value=\"" + Text(h[0]) + " " + Text(h[1]) + " " +
             Text(h[2] - 60.0f) + angles + "\"/>\n",
         2, h[2] - 60.0f},
        {"z of the position set",
         "<Store Nr=\"2\" Type=\"position\" Name=\"t\"/>\n<MathOperator Nr=\"3\" Function=\"set\" FirstOperand=\"t.z\" "
         "SecondOperand=\"" + Text(h[2] - 60.0f) + "\"/>\n",
         2, h[2] - 60.0f},
        {"y of the position added to",
         "<Store Nr=\"2\" Type=\"position\" Name=\"t\"/>\n<MathOperator Nr=\"3\" Function=\"add\" FirstOperand=\"t.y\" "
         "SecondOperand=\"40\"/>\n",
         1, h[1] + 40.0f},
        {"a joint of the position changed",
         "<Store Nr=\"2\" Type=\"position\" Name=\"t\"/>\n<MathOperator Nr=\"3\" Function=\"add\" FirstOperand=\"t.a1\" "
         "SecondOperand=\"15\"/>\n",
         6, h[6] + 15.0f},
        {"the whole position scaled",
         "<Store Nr=\"2\" Type=\"position\" Name=\"t\"/>\n<MathOperator Nr=\"3\" Function=\"multiply\" FirstOperand=\"t\" "
         "SecondOperand=\"1.05\"/>\n",
         0, h[0] * 1.05f},
    };
    const std::string tail =
        "<Joint Nr=\"10\" Source=\"variable\" VariableName=\"t\" velPercent=\"60\" acc=\"50\" smooth=\"0\" "
        "AbortCondition=\"false\"/>\n"
        "<Store Nr=\"11\" Type=\"position\" Name=\"afterjoint\"/>\n" +
        std::string(HomeJoint) +
        "<Linear Nr=\"13\" Source=\"variable\" VariableName=\"t\" vel=\"100\" acc=\"50\" smooth=\"0\" "
        "AbortCondition=\"false\"/>\n"
        "<Store Nr=\"14\" Type=\"position\" Name=\"afterlinear\"/>\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runner.Write("Target.xml", std::string(HomeJoint) + c.build + tail);
        const std::uintmax_t from = runner.FrameLogSize();
        const std::string end = runner.Run("Target.xml");
        ASSERT_EQ(end.rfind("EXECEND", 0), 0u) << end << runner.robot.korvella->Tail();
        const Position joint = runner.Variable("afterjoint");
        const Position linear = runner.Variable("afterlinear");
        ASSERT_TRUE(joint.known && linear.known);
        // The Joint move ended where the variable says.
        EXPECT_NEAR(joint.values[static_cast<std::size_t>(c.field)], c.value, c.field < 6 ? 0.5f : 0.05f);
        // Both moves ended at one place: the same tool pose and the same joints.
        EXPECT_TRUE(Near(joint.values, linear.values, 0, 3, 0.5f));
        EXPECT_TRUE(Near(joint.values, linear.values, 6, 12, 0.1f));
        // And the drives were sent there last.
        const std::vector<std::vector<float>> setPoints = RemoteRobotTest::SetPointsSince(runner.robot.FrameLog(), from);
        for (int j = 0; j < 6; ++j) {
            ASSERT_FALSE(setPoints[static_cast<std::size_t>(j)].empty()) << "joint " << j;
            EXPECT_NEAR(setPoints[static_cast<std::size_t>(j)].back(), linear.Joint(j), 0.1f) << "joint " << j;
        }
    }
}

TEST(RemoteProgramVariables, APoseTheArmCannotReachFailsAtItsCommand) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    struct Case {
        const char* what;
        std::string build;  // its command stands at index 1
        std::string error;
    };
    const Case cases[] = {
        {"Store", "<Store Nr=\"2\" Type=\"position\" Name=\"far\" Value=\"5000 0 0 180 0 180\"/>\n",
         "EXECERROR 1 0 IPO ERROR: Store far: the arm cannot reach X=5000.0"},
        {"MathOperator", "<MathOperator Nr=\"2\" Function=\"set\" FirstOperand=\"near.x\" SecondOperand=\"5000\"/>\n",
         "EXECERROR 1 0 IPO ERROR: MathOperator near.x = 5000: the arm cannot reach X=5000.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "near" holds where the arm stands; the command after the failing one must not run.
        runner.Write("Far.xml", "<Store Nr=\"1\" Type=\"position\" Name=\"near\"/>\n" + c.build +
                                    "<Store Nr=\"3\" Type=\"number\" Name=\"after\" Value=\"1\"/>\n" +
                                    "<Joint Nr=\"4\" Source=\"variable\" VariableName=\"far\" velPercent=\"60\" "
                                    "acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>\n");
        const std::string end = runner.Run("Far.xml");
        EXPECT_EQ(end.substr(0, c.error.size()), c.error) << end << runner.robot.korvella->Tail(80);
        EXPECT_TRUE(std::isnan(runner.Number("after")));
        const Position near = runner.Variable("near");
        ASSERT_TRUE(near.known);
        EXPECT_LT(near.X(), 4000.0f);
    }
}

TEST(RemoteProgramVariables, ALineAddedToALoadedProgramRunsAfterEverythingTheProgramDid) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    // Output DOut5 off first; the client adds a line that switches it on (a line counts channels from 0).
    const std::string first = "<Output Nr=\"1\" Channel=\"DOut5\" State=\"false\"/>\n"
                              "<Store Nr=\"2\" Type=\"number\" Name=\"passes\" Value=\"0\"/>\n";
    const std::string add = "<MathOperator Nr=\"4\" Function=\"add\" FirstOperand=\"passes\" SecondOperand=\"1\"/>\n";
    struct Case {
        const char* what;
        std::string end;   // how the program ends
        bool whileRunning;  // the line is added while the program runs
        double passes;
    };
    const Case cases[] = {
        {"a counting loop", "<Loop Nr=\"3\" Mode=\"Count\" Times=\"100\"/>\n" + add + "<EndLoop/>\n", false, 100},
        {"a counting loop, the line added while it runs",
         "<Loop Nr=\"3\" Mode=\"Count\" Times=\"100\"/>\n" + add +
             "<Wait Nr=\"5\" Type=\"Time\" Seconds=\"0.02\"/>\n<EndLoop/>\n",
         true, 100},
        {"If and Else, the true branch",
         "<If Nr=\"3\" Condition=\"passes = 0\"/>\n" + add +
             "<Else/>\n<MathOperator Nr=\"5\" Function=\"add\" FirstOperand=\"passes\" SecondOperand=\"10\"/>\n"
             "<EndIf/>\n",
         false, 1},
        {"If and Else, the false branch",
         "<If Nr=\"3\" Condition=\"passes = 5\"/>\n" + add +
             "<Else/>\n<MathOperator Nr=\"5\" Function=\"add\" FirstOperand=\"passes\" SecondOperand=\"10\"/>\n"
             "<EndIf/>\n",
         false, 10},
        {"If without Else, not taken", "<If Nr=\"3\" Condition=\"passes = 5\"/>\n" + add + "<EndIf/>\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runner.Write("Ends.xml", first + c.end);
        // Lines are added to the program once it has loaded.
        std::string loaded;
        ASSERT_EQ(runner.Load("Ends.xml", &loaded).rfind("CMDACK", 0), 0u);
        ASSERT_EQ(loaded, "MESSAGE Program loaded: Ends.xml");
        runner.robot.seen.clear();
        if (!c.whileRunning) {
            const int line = runner.Next();
            ASSERT_EQ(runner.robot.Ask(runner.client, line, "PROG 7 DOUT 4 true", "PROG"),
                      "PROGACK " + std::to_string(line) + " 7");
        }
        const int start = runner.Next();
        ASSERT_EQ(runner.robot.Ask(runner.client, start, "CMD StartProgram", "CMD"), "CMDACK " + std::to_string(start));
        if (c.whileRunning) {
            ASSERT_EQ(runner.Await({"EXECACK"}).rfind("EXECACK", 0), 0u);
            const int line = runner.Next();
            ASSERT_EQ(runner.robot.Ask(runner.client, line, "PROG 7 DOUT 4 true", "PROG"),
                      "PROGACK " + std::to_string(line) + " 7");
        }
        const std::string end = runner.Await({"EXECEND", "EXECERROR"});
        ASSERT_EQ(end.rfind("EXECEND", 0), 0u) << end << runner.robot.korvella->Tail(60);
        EXPECT_DOUBLE_EQ(runner.Number("passes"), c.passes);
        // The status lines show the output once the robot state carries it.
        EXPECT_TRUE(runner.OutputSeen(4)) << "the added line did not run";
    }
}

// A refused value makes the loader refuse the file: the client hears the command and
// the attribute, the log names the file as well.
struct Refusal {
    const char* what;
    std::string command;  // the file's second command, Nr. 2 on line 4
    std::string reason;
};

void ExpectRefusedAtLoad(ProgramRunner& runner, const Refusal& c, const std::string& tag) {
    SCOPED_TRACE(c.what);
    runner.Write("Bad.xml", "<Comment Nr=\"1\" Descr=\"first\"/>\n" + c.command);
    std::string error;
    ASSERT_EQ(runner.Load("Bad.xml", &error).rfind("CMDACK", 0), 0u);
    const std::string text = "Invalid command '" + tag + "' (Nr. 2, line 4) in program: " + c.reason;
    EXPECT_EQ(error, "EXECERROR 1 0 " + text);
    EXPECT_TRUE(runner.robot.korvella->WaitForMessage("Could not parse program Bad.xml: " + text))
        << runner.robot.korvella->Tail(20);
}

TEST(RemoteProgramVariables, APositionThatIsNotSixNumbersIsRefusedAtLoad) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    const Refusal cases[] = {
        {"five numbers", "<Store Nr=\"2\" Type=\"position\" Name=\"p\" Value=\"100 0 300 180 0\"/>\n",
         "Could not parse attribute 'Value': Value=\"100 0 300 180 0\" is not 6 numbers"},
        {"seven numbers", "<Store Nr=\"2\" Type=\"position\" Name=\"p\" Value=\"100 0 300 180 0 180 5\"/>\n",
         "Could not parse attribute 'Value': Value=\"100 0 300 180 0 180 5\" is not 6 numbers"},
        {"a word among them", "<Store Nr=\"2\" Type=\"position\" Name=\"p\" Value=\"100 0 300 180 O 180\"/>\n",
         "Could not parse attribute 'Value': Value=\"100 0 300 180 O 180\" is not 6 numbers"},
        {"three joints", "<Store Nr=\"2\" Type=\"position\" Name=\"p\" Value=\"400 0 500 180 0 180\" ValueJoints=\"1 2 3\"/>\n",
         "Could not parse attribute 'ValueJoints': ValueJoints=\"1 2 3\" is not 9 numbers"},
    };
    for (const Refusal& c : cases) ASSERT_NO_FATAL_FAILURE(ExpectRefusedAtLoad(runner, c, "Store"));

    // A Store without a Value, or with an empty one, still takes the current position.
    runner.Write("Here.xml", std::string(HomeJoint) + "<Store Nr=\"2\" Type=\"position\" Name=\"here\"/>\n" +
                                 "<Store Nr=\"3\" Type=\"position\" Name=\"there\" Value=\"\"/>\n");
    const std::string end = runner.Run("Here.xml");
    ASSERT_EQ(end.rfind("EXECEND", 0), 0u) << end;
    const float home[6] = {0, 0, 90, 0, 90, 0};
    for (const char* name : {"here", "there"}) {
        const Position p = runner.Variable(name);
        ASSERT_TRUE(p.known) << name;
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(p.Joint(j), home[j], 0.01f) << name << " joint " << j;
    }
}

TEST(RemoteProgramVariables, TextThatIsNotANumberOrNameIsRefused) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    struct Case {
        Refusal refusal;
        const char* tag;
    };
    const Case cases[] = {
        {{"a wait time that is a word", "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"abc\"/>\n",
          "Seconds=\"abc\" is not a number"},
         "Wait"},
        // A target typed with the letter O for a zero is no number; an upper-case X is no x.
        {{"a joint target with a letter O", "<Joint Nr=\"2\" velPercent=\"40\" AbortCondition=\"false\" a2=\"2O\" a3=\"6O\"/>\n",
          "a2=\"2O\" is not a number"},
         "Joint"},
        {{"a linear target with a letter O", "<Linear Nr=\"2\" vel=\"50\" AbortCondition=\"false\" x=\"300\" y=\"6OO\" z=\"400\"/>\n",
          "y=\"6OO\" is not a number"},
         "Linear"},
        {{"a linear target in upper case", "<Linear Nr=\"2\" vel=\"50\" AbortCondition=\"false\" X=\"620\" y=\"0\" z=\"400\"/>\n",
          "attribute X=\"620\" is not known, the attribute is \"x\""},
         "Linear"},
        {{"a number with letters behind it", "<Store Nr=\"2\" Type=\"number\" Name=\"n\" Value=\"12abc\"/>\n",
          "Could not parse attribute 'Value': Value=\"12abc\" is not one number"},
         "Store"},
        {{"a name with a letter outside a-z", "<Store Nr=\"2\" Type=\"number\" Name=\"z\xC3\xA4hler\" Value=\"1\"/>\n",
          "Name=\"z\xC3\xA4hler\" is no variable name a condition can read"},
         "Store"},
        {{"a name a condition reads as a digital input", "<Store Nr=\"2\" Type=\"number\" Name=\"DIn3\" Value=\"1\"/>\n",
          "Name=\"DIn3\" is no variable name a condition can read"},
         "Store"},
    };
    for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(ExpectRefusedAtLoad(runner, c.refusal, c.tag));

    // A number goes into a number variable only, a position into a position variable only.
    runner.Write("Vars.xml", std::string(HomeJoint) + "<Store Nr=\"2\" Type=\"position\" Name=\"p\"/>\n" +
                                 "<Store Nr=\"3\" Type=\"number\" Name=\"n\" Value=\"2\"/>\n");
    ASSERT_EQ(runner.Run("Vars.xml").rfind("EXECEND", 0), 0u);
    const Position before = runner.Variable("p");
    struct Set {
        std::string frame;
        const char* reply;  // after the counter
    };
    const Set sets[] = {
        {"VAR SetVariableSingle p 7", "CMDERROR %d wrong_variable_type"},
        {"VAR SetVariablePosJoint n 1 2 3 4 5 6 0 0 0", "CMDERROR %d wrong_variable_type"},
        {"VAR SetVariablePosCart n 400 0 500 180 0 180 0 0 0", "CMDERROR %d wrong_variable_type"},
        {"VAR SetVariableSingle n 7", "CMDACK %d"},
    };
    for (const Set& set : sets) {
        const int counter = runner.Next();
        char expected[64];
        std::snprintf(expected, sizeof(expected), set.reply, counter);
        EXPECT_EQ(runner.robot.Ask(runner.client, counter, set.frame, "CMD"), expected) << set.frame;
    }
    const Position after = runner.Variable("p");
    ASSERT_TRUE(before.known && after.known);
    EXPECT_TRUE(Near(before.values, after.values, 0, 15, 1e-3f));
    EXPECT_DOUBLE_EQ(runner.Number("n"), 7.0);
}

TEST(RemoteProgramVariables, AStartAfterALoadActsOnThatLoad) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    // A program that would run for ever, loaded and waiting.
    runner.Write("Endless.xml", "<Loop Nr=\"1\" Mode=\"DIn\" Condition=\"false\"/>\n"
                                "<Store Nr=\"2\" Type=\"number\" Name=\"ticks\" Value=\"1\"/>\n"
                                "<Wait Nr=\"3\" Type=\"Time\" Seconds=\"0.05\"/>\n<EndLoop/>\n");
    std::string loaded;
    ASSERT_EQ(runner.Load("Endless.xml", &loaded).rfind("CMDACK", 0), 0u);
    ASSERT_EQ(loaded, "MESSAGE Program loaded: Endless.xml");
    runner.Write("Broken.xml", "<Store Nr=\"1\" Type=\"position\" Name=\"p\" Value=\"100 0 300 180 0\"/>\n");
    runner.Write("Good.xml", "<Store Nr=\"1\" Type=\"number\" Name=\"good\" Value=\"3\"/>\n");

    // Sent back to back, as a client sends them.
    struct Case {
        const char* what;
        const char* file;
        bool afterOutcome;  // the start is sent once the load's outcome has come
        const char* reply;  // to the start, after the counter
    };
    const Case cases[] = {
        {"a refused file", "Broken.xml", false, "CMDERROR %d could not load program Broken.xml"},
        {"a refused file, started after its error", "Broken.xml", true,
         "CMDERROR %d could not load program Broken.xml"},
        {"a good file", "Good.xml", false, "CMDACK %d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runner.robot.seen.clear();
        const int load = runner.Next();
        ASSERT_TRUE(runner.client.SendFrame(load, std::string("CMD LoadProgram ") + c.file));
        if (c.afterOutcome) {
            ASSERT_EQ(runner.Await({"EXECERROR"}, 30s).rfind("EXECERROR", 0), 0u);
        }
        const int start = runner.Next();
        ASSERT_TRUE(runner.client.SendFrame(start, "CMD StartProgram"));
        char expected[96];
        std::snprintf(expected, sizeof(expected), c.reply, start);
        EXPECT_EQ(runner.Await({"CMDACK " + std::to_string(start), "CMDERROR " + std::to_string(start)}, 30s),
                  expected);
    }
    // The good program ran to its end; the endless one never ran.
    EXPECT_EQ(runner.Await({"EXECEND"}).rfind("EXECEND", 0), 0u);
    EXPECT_DOUBLE_EQ(runner.Number("good"), 3.0);
    EXPECT_TRUE(std::isnan(runner.Number("ticks")));
}

}  // namespace

namespace {

// Where the sample arm puts the tool for the joints the drives were sent last.
DataTypes::Matrix44 PoseOfLastSetPoints(ProgramRunner& runner, std::uintmax_t from) {
    const std::vector<std::vector<float>> setPoints = RemoteRobotTest::SetPointsSince(runner.robot.FrameLog(), from);
    float joints[9] = {};
    for (int j = 0; j < 6; ++j) {
        if (setPoints[static_cast<std::size_t>(j)].empty()) return DataTypes::Matrix44();
        joints[j] = setPoints[static_cast<std::size_t>(j)].back();
    }
    RobotKinematicSixAxis arm;
    arm.Init("Sample", "StandardSixAxisPlus", runner.robot.sample.RobotFile(), -1);
    arm.SetJoints(joints, false);
    DataTypes::RobotState s;
    arm.GetPosition(&s);
    return s.pose;
}

}  // namespace

// A place in easy reach is stored and reached wherever the arm stands: stretched
// (as after "SetJointsToZero"), which is no configuration of its own, or with
// its wrist flipped, whose own configuration needs A4 beyond its limit there.
TEST(RemoteProgramVariables, AStoredPlaceIsReachedFromTheStretchedArmAndTheFlippedWrist) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    const char* const starts[] = {"a1=\"0\" a2=\"0\" a3=\"0\" a4=\"0\" a5=\"0\" a6=\"0\"",
                                  "a1=\"0\" a2=\"0\" a3=\"90\" a4=\"0\" a5=\"-60\" a6=\"0\""};
    for (const char* start : starts) {
        SCOPED_TRACE(start);
        runner.Write("Place.xml",
                     std::string("<Joint Nr=\"1\" ") + start +
                         " velPercent=\"60\" acc=\"50\" smooth=\"0\" AbortCondition=\"false\"/>\n"
                         "<Store Nr=\"2\" Type=\"position\" Name=\"q\" Value=\"500 0 400 180 0 180\"/>\n"
                         "<Joint Nr=\"3\" Source=\"variable\" VariableName=\"q\" velPercent=\"60\" acc=\"50\" "
                         "smooth=\"0\" AbortCondition=\"false\"/>\n");
        const std::uintmax_t from = runner.FrameLogSize();
        const std::string end = runner.Run("Place.xml");
        ASSERT_EQ(end.rfind("EXECEND", 0), 0u) << end << runner.robot.korvella->Tail(80);
        const DataTypes::Matrix44 reached = PoseOfLastSetPoints(runner, from);
        EXPECT_NEAR(reached(0, 3), 500.0f, 0.5f);
        EXPECT_NEAR(reached(1, 3), 0.0f, 0.5f);
        EXPECT_NEAR(reached(2, 3), 400.0f, 0.5f);
        EXPECT_NEAR(reached(2, 2), -1.0f, 1e-3f) << "the tool points down";
    }
}

// A grid point within the centre singularity stops the program at its query,
// naming the target, and the counters keep telling of the point the target holds.
TEST(RemoteProgramVariables, AGridPointTheArmCannotReachStopsItsQuery) {
    ProgramRunner runner;
    ASSERT_NO_FATAL_FAILURE(runner.Start());
    runner.Write("Grid.xml",
                 std::string(HomeJoint) +
                     "<Store Nr=\"2\" Type=\"position\" Name=\"pa\" Value=\"80 300 400 180 0 180\"/>\n"
                     "<Store Nr=\"3\" Type=\"position\" Name=\"pb\" Value=\"80 -300 400 180 0 180\"/>\n"
                     "<Store Nr=\"4\" Type=\"position\" Name=\"pc\" Value=\"180 300 400 180 0 180\"/>\n"
                     "<MatrixDefinition Nr=\"5\" CntX=\"3\" CntY=\"2\" Name=\"tray\" VarPointA=\"pa\" VarPointB=\"pb\" "
                     "VarPointC=\"pc\"/>\n"
                     "<Store Nr=\"6\" Type=\"number\" Name=\"n\" Value=\"2\"/>\n"
                     "<MatrixQuery Nr=\"7\" Name=\"tray\" VarIndex=\"n\" VarTargetPos=\"t\" VarCntX=\"ix\" "
                     "VarCntY=\"iy\"/>\n"
                     "<Store Nr=\"8\" Type=\"number\" Name=\"n\" Value=\"1\"/>\n"
                     "<MatrixQuery Nr=\"9\" Name=\"tray\" VarIndex=\"n\" VarTargetPos=\"t\" VarCntX=\"ix\" "
                     "VarCntY=\"iy\"/>\n"
                     "<Store Nr=\"10\" Type=\"number\" Name=\"after\" Value=\"1\"/>\n");
    const std::string end = runner.Run("Grid.xml");
    EXPECT_EQ(end.rfind("EXECERROR", 0), 0u) << end << runner.robot.korvella->Tail(80);
    EXPECT_NE(end.find("MatrixQuery t: the arm cannot reach X=80.0 Y=0.0 Z=400.0"), std::string::npos) << end;
    EXPECT_TRUE(std::isnan(runner.Number("after")));
    const Position t = runner.Variable("t");
    ASSERT_TRUE(t.known);
    EXPECT_NEAR(t.Y(), -300.0f, 0.5f) << "t holds the point of index 2";
    EXPECT_EQ(runner.Number("ix"), 2.0);
    EXPECT_EQ(runner.Number("iy"), 0.0);
}
