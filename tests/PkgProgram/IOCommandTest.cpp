/*
 * Tests the three input/output commands: a digital output or global signal, a gripper position and
 * a joint velocity. Each is read from one XML element, and the notes or errors caught by
 * LogCapture are checked. Each is then run through Interpolate against a RobotState and written
 * back to XML. CommandXml::Read parses a single element, and RoundTrip writes a command and reads
 * it back as a new one. In these tests Interpolate returns succ[0], so succ[0] is set first to
 * make the return value visible. Output channels are one-based in the file and zero-based in the
 * command.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/LogSingleton.h"
#include "PkgProgram/CommandDIO.h"
#include "PkgProgram/CommandGripper.h"
#include "PkgProgram/CommandSetVelocity.h"
#include "PkgProgram/CommandXml.h"
#include "datatypes/RobotState.h"
#include "support/LogCapture.h"

namespace {

using CommandXml::Read;
using CommandXml::RoundTrip;

// A default-constructed command of each kind carries its class name and these starting values. All
// three share motionKind 2 and are combinable, which is checked through the Command base pointer.
TEST(ProgramIOCommands, ConstructorDefaults) {
    CommandDIO dio;
    EXPECT_EQ(dio.className, "CommandDIO");
    EXPECT_EQ(dio.channel, 0);
    EXPECT_FALSE(dio.outputState);
    EXPECT_TRUE(dio.isDigitalOut);
    CommandGripper gripper;
    EXPECT_EQ(gripper.className, "CommandGripper");
    EXPECT_FLOAT_EQ(gripper.gripper[0], 0.0f);
    CommandSetVelocity setVel;
    EXPECT_EQ(setVel.className, "CommandSetVelocity");
    EXPECT_EQ(setVel.joint, 0);
    EXPECT_FLOAT_EQ(setVel.targetVelocity, 90.0f);
    for (const Command* c : {static_cast<const Command*>(&dio), static_cast<const Command*>(&gripper),
                             static_cast<const Command*>(&setVel)}) {
        EXPECT_EQ(c->motionKind, 2);
        EXPECT_TRUE(c->combinable);
    }
}

// A DOut channel writes digitalOutputs and a GSig channel writes globalSignals, each at the file's
// number minus one: DOut3 lands at index 2 and gsig10 at index 9. The prefix is matched without
// regard to case.
TEST(ProgramIOCommands, OutputSetsDigitalOutputsAndGlobalSignals) {
    TestSupport::LogCapture log;
    DataTypes::RobotState state;

    CommandDIO out;
    Read(out, R"(<Output Nr="1" Channel="DOut3" State="true"/>)");
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.channel, 2);
    EXPECT_TRUE(log.HasNote("   Nr. 1: DOut channel 2 state 1"));
    out.succ[0] = 4;
    // Interpolate sets the output and hands back succ[0], here the 4 set just before.
    EXPECT_EQ(out.Interpolate(10, 100.0f, &state), 4);
    EXPECT_TRUE(state.digitalOutputs[2]);
    EXPECT_EQ(out.ToString(), "Command DIO 2 to 1 - Pre: -42 - Succ: 4 -2 -2");

    // The signal is set true first, so writing false is seen as a change and not as the default
    // value.
    state.globalSignals[9] = true;
    CommandDIO signal;
    Read(signal, R"(<Output Nr="2" Channel="gsig10" State="false"/>)");
    ASSERT_TRUE(signal.valid);
    EXPECT_FALSE(signal.isDigitalOut);
    EXPECT_TRUE(log.HasNote("   Nr. 2: GSig channel 9 state 0"));
    signal.Interpolate(10, 100.0f, &state);
    EXPECT_FALSE(state.globalSignals[9]);
    EXPECT_EQ(signal.ToString(), "Command GSig 9 to 0 - Pre: -42 - Succ: -2 -2 -2");

    struct Case {
        const char* channel;
        const char* state;
        bool digitalOut;
        int index;
        bool on;
    };
    // DOut runs from 1 to 64 and GSig from 1 to 100, mapped to indices 0..63 and 0..99. State
    // reads true for "true" and "True" but false for "TRUE" and "yes". A leading zero is accepted,
    // so DOut07 gives index 6.
    const Case edges[] = {
        {"DOut1", "True", true, 0, true},     {"DOut64", "True", true, 63, true},
        {"GSig100", "True", false, 99, true}, {"gsig1", "yes", false, 0, false},
        {"XOut5", "true", true, 4, true},     {"DOut07", "TRUE", true, 6, false},
    };
    for (const Case& c : edges) {
        CommandDIO cmd;
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* element = doc.NewElement("Output");
        element->SetAttribute("Channel", c.channel);
        element->SetAttribute("State", c.state);
        cmd.ReadXML(element, true);
        ASSERT_TRUE(cmd.valid) << c.channel;
        EXPECT_EQ(cmd.isDigitalOut, c.digitalOut) << c.channel;
        EXPECT_EQ(cmd.channel, c.index) << c.channel;
        EXPECT_EQ(cmd.outputState, c.on) << c.channel;
    }
}

// A number outside the prefix's range, no number, trailing text, a sign, a decimal, a value too
// large for int or embedded spaces each leave the command invalid. Each produces exactly one error
// line with the Digital-Out prefix.
TEST(ProgramIOCommands, OutputWithABadChannelDoesNotLoad) {
    const char* channels[] = {"DOut",  "DOut0",  "DOut65", "GSig101", "gsig0",         "DOut-1",
                              "DOutx", "DOut3x", "DOut",   "Dout1.5", "DOut99999999999", "GSig 1 2"};
    for (const char* channel : channels) {
        CommandDIO cmd;
        TestSupport::LogCapture log;
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* element = doc.NewElement("Output");
        element->SetAttribute("Channel", channel);
        element->SetAttribute("State", "true");
        cmd.ReadXML(element, true);
        EXPECT_FALSE(cmd.valid) << channel;
        EXPECT_EQ(log.StartingWith("Error: could not read Digital-Out command: ").size(), 1u) << channel;
    }
    CommandDIO noNumber;
    TestSupport::LogCapture log;
    Read(noNumber, R"(<Output Channel="DOut" State="true"/>)");
    EXPECT_TRUE(log.HasError("Error: could not read Digital-Out command: invalid channel name in DIO command"));

    // Without Channel or State the reader stops before looking at the channel, with the
    // incomplete-arguments error instead.
    for (const char* xml : {R"(<Output Channel="DOut1"/>)", R"(<Output State="true"/>)"}) {
        CommandDIO cmd;
        log.Clear();
        Read(cmd, xml);
        EXPECT_FALSE(cmd.valid) << xml;
        EXPECT_TRUE(log.HasError("Could not read CommandDIO, incomplete arguments")) << xml;
    }

    // A direct command with a channel outside the arrays writes nothing.
    DataTypes::RobotState state;
    // A command set up in code never passes the reader's range check. Interpolate itself throws
    // std::out_of_range for -1, 64 or INT_MAX instead of indexing digitalOutputs with them.
    for (int channel : {-1, 64, std::numeric_limits<int>::max()}) {
        CommandDIO direct;
        direct.channel = channel;
        direct.outputState = true;
        EXPECT_THROW(direct.Interpolate(10, 100.0f, &state), std::out_of_range) << channel;
    }
    // globalSignals holds 100 entries: index 99 is written and 100 throws.
    CommandDIO signal;
    signal.isDigitalOut = false;
    signal.channel = 99;
    signal.outputState = true;
    signal.Interpolate(10, 100.0f, &state);
    EXPECT_TRUE(state.globalSignals[99]);
    signal.channel = 100;
    EXPECT_THROW(signal.Interpolate(10, 100.0f, &state), std::out_of_range);
}

// Position is clamped into 0..100 both when read and when constructed, and an absent Position
// reads as 0. When read, NaN or text makes the command invalid and leaves gripper[0] at 0. When
// constructed, NaN is turned into 0, so 300 gives 100 and NaN gives 0.
TEST(ProgramIOCommands, GripperHoldsItsPositionTo0To100) {
    struct Case {
        const char* xml;
        bool valid;
        float position;
    };
    const Case cases[] = {
        {R"(<Gripper Nr="1" Position="42.5"/>)", true, 42.5f},  {R"(<Gripper Nr="1" Position="150"/>)", true, 100.0f},
        {R"(<Gripper Nr="1" Position="-5"/>)", true, 0.0f},     {R"(<Gripper Nr="1"/>)", true, 0.0f},
        {R"(<Gripper Nr="1" Position="nan"/>)", false, 0.0f},   {R"(<Gripper Nr="1" Position="wide"/>)", false, 0.0f},
    };
    for (const Case& c : cases) {
        CommandGripper cmd;
        TestSupport::LogCapture log;
        Read(cmd, c.xml, false);
        EXPECT_EQ(cmd.valid, c.valid) << c.xml;
        EXPECT_FLOAT_EQ(cmd.gripper[0], c.position) << c.xml;
        if (c.valid) {
            EXPECT_EQ(log.StartingWith("   Nr. 1: Gripper Position ").size(), 1u) << c.xml;
        } else {
            EXPECT_TRUE(log.HasError("ERROR - IPO: Could not read gripper command")) << c.xml;
        }
    }
    EXPECT_FLOAT_EQ(CommandGripper(55.0f).gripper[0], 55.0f);
    EXPECT_FLOAT_EQ(CommandGripper(300.0f).gripper[0], 100.0f);
    EXPECT_FLOAT_EQ(CommandGripper(std::nanf("")).gripper[0], 0.0f);

    // Interpolate copies all three gripper entries into toolValue, not only the position, and
    // returns succ[0].
    CommandGripper cmd(30.0f);
    cmd.gripper[1] = 1.0f;
    cmd.gripper[2] = 2.0f;
    cmd.succ[0] = 9;
    DataTypes::RobotState state;
    EXPECT_EQ(cmd.Interpolate(10, 100.0f, &state), 9);
    EXPECT_FLOAT_EQ(state.toolValue[0], 30.0f);
    EXPECT_FLOAT_EQ(state.toolValue[1], 1.0f);
    EXPECT_FLOAT_EQ(state.toolValue[2], 2.0f);
}

// The set point written to jointVelocitySetPoint[7] is clamped to plus or minus
// jointMaxVelocity[7]. With a limit of 200, 500 and -500 become 200 and -200, 50 passes unchanged
// and NaN becomes 0.
TEST(ProgramIOCommands, SetVelocityIsHeldToTheAxisLimit) {
    CommandSetVelocity cmd;
    TestSupport::LogCapture log;
    Read(cmd, R"(<SetVel Nr="4" Joint="1" Vel="500" Acc="20"/>)");
    ASSERT_TRUE(cmd.valid);
    // The note prints Vel and Acc with one decimal, so 500 shows as 500.0.
    EXPECT_TRUE(log.HasNote("   Nr. 4: SetVelocity joint 1 vel 500.0 acc 20.0"));
    EXPECT_FLOAT_EQ(cmd.acceleration, 20.0f);
    cmd.jointMaxVelocity[7] = 200.0f;
    cmd.succ[0] = 6;
    DataTypes::RobotState state;
    EXPECT_EQ(cmd.Interpolate(10, 100.0f, &state), 6);
    EXPECT_FLOAT_EQ(state.jointVelocitySetPoint[7], 200.0f);
    cmd.targetVelocity = -500.0f;
    cmd.Interpolate(10, 100.0f, &state);
    EXPECT_FLOAT_EQ(state.jointVelocitySetPoint[7], -200.0f);
    cmd.targetVelocity = 50.0f;
    cmd.Interpolate(10, 100.0f, &state);
    EXPECT_FLOAT_EQ(state.jointVelocitySetPoint[7], 50.0f);

    cmd.targetVelocity = std::nanf("");
    cmd.Interpolate(10, 100.0f, &state);
    EXPECT_FLOAT_EQ(state.jointVelocitySetPoint[7], 0.0f);

    // InterpolateLogic writes no set point and still returns succ[0]. The preset 1.0 staying shows
    // that nothing was written.
    state.jointVelocitySetPoint[7] = 1.0f;
    EXPECT_EQ(cmd.InterpolateLogic(10, 100.0f, &state), 6);
    EXPECT_FLOAT_EQ(state.jointVelocitySetPoint[7], 1.0f);

    // A joint number beyond the array stops the command instead of writing past it.
    cmd.joint = 3;
    EXPECT_THROW(cmd.Interpolate(10, 100.0f, &state), std::out_of_range);
    // ToString names the class and the three successors, not the joint or the velocity.
    EXPECT_EQ(cmd.ToString(), "VCmd CommandSetVelocity: 6 -2 -2");
}

// Only joints 0..2 are accepted. A joint outside that range gives the joint-number error. A
// missing Nr, Joint, Vel or Acc, or a Vel or Acc that is text, infinite or NaN, gives exactly one
// error starting with "Could not". After every failure, joint must still lie in 0..2.
TEST(ProgramIOCommands, SetVelocityReadingErrors) {
    struct Case {
        const char* xml;
        const char* error;
    };
    const Case cases[] = {
        {R"(<SetVel Nr="1" Joint="3" Vel="5" Acc="5"/>)", "Error: Could not read SetVelocity command: invalid joint number"},
        {R"(<SetVel Nr="1" Joint="-1" Vel="5" Acc="5"/>)", "Error: Could not read SetVelocity command: invalid joint number"},
        {R"(<SetVel Joint="1" Vel="5" Acc="5"/>)", nullptr},
        {R"(<SetVel Nr="1" Vel="5" Acc="5"/>)", nullptr},
        {R"(<SetVel Nr="1" Joint="1" Acc="5"/>)", nullptr},
        {R"(<SetVel Nr="1" Joint="1" Vel="fast" Acc="5"/>)", nullptr},
        {R"(<SetVel Nr="1" Joint="1" Vel="inf" Acc="5"/>)", nullptr},
        {R"(<SetVel Nr="1" Joint="1" Vel="5"/>)", nullptr},
        {R"(<SetVel Nr="1" Joint="1" Vel="5" Acc="nan"/>)", nullptr},
    };
    for (const Case& c : cases) {
        CommandSetVelocity cmd;
        TestSupport::LogCapture log;
        Read(cmd, c.xml, true);
        EXPECT_FALSE(cmd.valid) << c.xml;
        EXPECT_GE(cmd.joint, 0) << c.xml;
        EXPECT_LE(cmd.joint, 2) << c.xml;
        if (c.error != nullptr) {
            EXPECT_TRUE(log.HasError(c.error)) << c.xml;
        } else {
            EXPECT_EQ(log.StartingWith("Error: Could not read SetVelocity command: Could not").size(), 1u) << c.xml;
        }
    }
    // The listing comes even when an attribute was missing.
    CommandSetVelocity missing;
    TestSupport::LogCapture log;
    Read(missing, R"(<SetVel Nr="2" Joint="2" Vel="5"/>)");
    // The missing Acc shows as the default 30.0 in that note.
    EXPECT_TRUE(log.HasNote("   Nr. 2: SetVelocity joint 2 vel 5.0 acc 30.0"));
}

// Written renders a command as one XML line with its Nr and an empty Descr, and RoundTrip reads it
// back. Channels are written one-based with their DOut or GSig prefix, and State is written as
// True or False.
TEST(ProgramIOCommands, WrittenIOCommandsLoadBackEqual) {
    CommandDIO out;
    out.channel = 63;
    out.outputState = true;
    // Channel 63 is written as DOut64, the one-based form the reader takes back to 63.
    EXPECT_EQ(CommandXml::Written(out, 1), "<Output Nr=\"1\" Channel=\"DOut64\" State=\"True\" Descr=\"\" />\n");
    auto outBack = RoundTrip(out);
    EXPECT_EQ(outBack->channel, 63);
    EXPECT_TRUE(outBack->isDigitalOut);
    EXPECT_TRUE(outBack->outputState);

    CommandDIO signal;
    signal.channel = 99;
    signal.isDigitalOut = false;
    EXPECT_EQ(CommandXml::Written(signal, 2), "<Output Nr=\"2\" Channel=\"GSig100\" State=\"False\" Descr=\"\" />\n");
    auto signalBack = RoundTrip(signal);
    EXPECT_EQ(signalBack->channel, 99);
    EXPECT_FALSE(signalBack->isDigitalOut);
    EXPECT_FALSE(signalBack->outputState);

    CommandGripper gripper(42.5f);
    EXPECT_EQ(CommandXml::Written(gripper, 3), "<Gripper Nr=\"3\" Position=\"42.5\" Descr=\"\" />\n");
    EXPECT_FLOAT_EQ(RoundTrip(gripper)->gripper[0], 42.5f);
    // One decimal is what the file keeps.
    gripper.gripper[0] = 33.333f;
    EXPECT_NEAR(RoundTrip(gripper)->gripper[0], 33.333f, 0.05f);
    // Values a direct command set outside what a file may hold are written as reading holds them.
    gripper.gripper[0] = std::nanf("");
    // NaN is written as 0.0 and 120 comes back as 100, the values the reader's clamping would give
    // them.
    EXPECT_EQ(CommandXml::Written(gripper, 3), "<Gripper Nr=\"3\" Position=\"0.0\" Descr=\"\" />\n");
    gripper.gripper[0] = 120.0f;
    EXPECT_FLOAT_EQ(RoundTrip(gripper)->gripper[0], 100.0f);

    CommandSetVelocity setVel;
    setVel.joint = 2;
    setVel.targetVelocity = -12.5f;
    setVel.acceleration = 40.0f;
    // The console is written by the log's own thread: what was on its way goes out first.
    LogSingleton::instance()->Flush();
    // Stdout is captured only between the two flushes, so the banner printed while writing is
    // caught in printed.
    testing::internal::CaptureStdout();
    const std::string line = CommandXml::Written(setVel, 4);
    LogSingleton::instance()->Flush();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "<SetVel Nr=\"4\" Joint=\"2\" Vel=\"-12.5\" Acc=\"40.0\" Descr=\"\" />\n");
    // Writing a SetVelocity also prints a banner to the console through the log.
    EXPECT_NE(printed.find("****************** Writing Set Velocity*********************"), std::string::npos);
    auto setVelBack = RoundTrip(setVel);
    EXPECT_EQ(setVelBack->joint, 2);
    EXPECT_FLOAT_EQ(setVelBack->targetVelocity, -12.5f);
    EXPECT_FLOAT_EQ(setVelBack->acceleration, 40.0f);
}

}  // namespace
