/*
 * Tests the Command base class through a subclass that adds nothing of its own. The tests cover
 * its default field values and the base versions of its virtual operations. They also cover the
 * static readers that turn XML attributes into ints, floats, bools, strings or lists of numbers,
 * the Query variants that fall back to a default, and reading and writing variables in a
 * ProgramMemory. The attribute tests share one parsed element from a fixture. The variable tests
 * attach a command to a memory that holds one position variable and one number variable. A
 * Classify helper sorts each reader call into value, not found or parse error, so one table of
 * cases can be checked in a single loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>
#include <tinyxml2.h>

#include "PkgProgram/Command.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "PkgProgram/XMLAttribNotFoundException.h"
#include "PkgProgram/XMLAttribParseException.h"
#include "support/LogCapture.h"
#include "datatypes/RobotState.h"

namespace {

using Programs::MemoryPosition;

// Concrete Command that only sets className and reads no XML, so every behaviour checked below
// comes from the base class.
class PlainCommand : public Command {
public:
    // className is set in the constructor body because ToString and the copy check read it back.
    PlainCommand() { className = "PlainCommand"; }
    void ReadXML(tinyxml2::XMLElement*, bool) override {}
};

// Pins the values a newly built command carries: three equal successors, a valid command on its
// first visit, no memory or interpreter attached, 6 robot and 3 external joints, and the default
// velocity, acceleration and smoothing settings.
TEST(ProgramCommand, FreshCommandDefaults) {
    PlainCommand cmd;
    EXPECT_EQ(cmd.pre, -42);
    EXPECT_EQ(cmd.succ[0], -2);
    EXPECT_EQ(cmd.succ[1], -2);
    EXPECT_EQ(cmd.succ[2], -2);
    EXPECT_EQ(cmd.motionKind, 2);
    EXPECT_TRUE(cmd.valid);
    EXPECT_TRUE(cmd.firstVisit);
    EXPECT_EQ(cmd.memory, nullptr);
    EXPECT_EQ(cmd.ipo, nullptr);
    EXPECT_EQ(cmd.nrRobotJoints, 6);
    EXPECT_EQ(cmd.nrExternalJoints, 3);
    for (float v : cmd.jointMaxVelocity) EXPECT_FLOAT_EQ(v, 45.0f);
    EXPECT_FLOAT_EQ(cmd.velocity, 30.0f);
    EXPECT_FLOAT_EQ(cmd.cartVelocity, 10.0f);
    EXPECT_FLOAT_EQ(cmd.targetVelocity, 90.0f);
    EXPECT_FLOAT_EQ(cmd.acceleration, 30.0f);
    EXPECT_FLOAT_EQ(cmd.smoothing, 30.0f);

    // ToString both returns the successor text and writes the same text to the log; the false
    // argument means the entry must not be an error.
    TestSupport::LogCapture log;
    EXPECT_EQ(cmd.ToString(), "VCmd PlainCommand: -2 -2 -2");
    EXPECT_TRUE(log.Has("VCmd PlainCommand: -2 -2 -2", false));
}

// The base Interpolate and InterpolateLogic return -1 for any input.
TEST(ProgramCommand, BaseBehaviourOfTheVirtualOperations) {
    PlainCommand cmd;
    DataTypes::RobotState state;
    EXPECT_EQ(cmd.Interpolate(10, 100.0f, &state), -1);
    EXPECT_EQ(cmd.InterpolateLogic(10, 100.0f, &state), -1);

    // IsCombinable needs the combinable flag, and a motionKind of 1 makes it false even with the
    // flag set; the default motionKind 2 allows combining.
    EXPECT_TRUE(cmd.IsCombinable());
    cmd.combinable = false;
    EXPECT_FALSE(cmd.IsCombinable());
    cmd.combinable = true;
    cmd.motionKind = 1;
    EXPECT_FALSE(cmd.IsCombinable());

    // Init sets firstVisit back to true after a command has been stepped.
    cmd.firstVisit = false;
    cmd.Init();
    EXPECT_TRUE(cmd.firstVisit);

    TestSupport::LogCapture log;
    float a = 0, b = 0, c = 0, d = 0;
    // The base GetTargetPosition does nothing but log an error entry; the same state serves as
    // both arguments because only the log is checked.
    cmd.GetTargetPosition(&state, &state, a, b, c, d);
    EXPECT_TRUE(log.Has("Command::GetTargetPosition called but not implemented!", true));

    cmd.succ[0] = 4;
    cmd.pre = 2;
    // The copy constructor carries the successors, the predecessor and className over unchanged.
    PlainCommand copy(cmd);
    EXPECT_EQ(copy.succ[0], 4);
    EXPECT_EQ(copy.pre, 2);
    EXPECT_EQ(copy.className, "PlainCommand");
}

// The nine-slot joint array holds six robot joints and then three external ones. With
// nrRobotJoints = 4, slots 4 and 5 are zeroed. With nrExternalJoints = 1, only slot 6 of the
// external slots is kept, so slots 7 and 8 are zeroed.
TEST(ProgramCommand, JointHelpers) {
    PlainCommand cmd;
    cmd.nrRobotJoints = 4;
    cmd.nrExternalJoints = 1;
    float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    cmd.EliminateNonexistentJoints(joints);
    const float expected[9] = {1, 2, 3, 4, 0, 0, 7, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(joints[i], expected[i]) << i;

    // InitJointMaxVelocities copies nine double limits into the float array; checking the first
    // and last slot shows the whole range is taken.
    const double limits[9] = {10.5, 20, 30, 40, 50, 60, 70, 80, 90};
    cmd.InitJointMaxVelocities(limits);
    EXPECT_FLOAT_EQ(cmd.jointMaxVelocity[0], 10.5f);
    EXPECT_FLOAT_EQ(cmd.jointMaxVelocity[8], 90.0f);
}

// One element whose attributes cover a valid int, negative int, float, bool, string and empty
// text. It also covers text that is not a number, nan, both infinities and 1e39, which lies beyond
// the largest float.
class ProgramAttributeReaders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(doc.Parse("<Cmd I=\"12\" Neg=\"-3\" F=\"1.5\" B=\"true\" B0=\"0\" S=\"some text\" Bad=\"abc\" "
                            "Nan=\"nan\" Inf=\"inf\" NegInf=\"-inf\" Huge=\"1e39\" Empty=\"\"/>"),
                  tinyxml2::XML_SUCCESS);
        e = doc.FirstChildElement("Cmd");
    }
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* e = nullptr;
};

enum class Outcome { Value, NotFound, ParseError };

// Runs one reader call and reports how it ended. Any exception other than the two XML ones is not
// caught, so it fails the test instead of being counted.
template <typename F>
Outcome Classify(F read) {
    try {
        read();
        return Outcome::Value;
    } catch (const XMLAttribNotFoundException&) {
        return Outcome::NotFound;
    } catch (const XMLAttribParseException&) {
        return Outcome::ParseError;
    }
}

// The successful reads show that "true" and "0" parse as bools and that an empty attribute is a
// valid string.
TEST_F(ProgramAttributeReaders, ReadersReturnValuesOrThrowTheirExceptions) {
    EXPECT_EQ(Command::ReadInt(e, "I"), 12);
    EXPECT_EQ(Command::ReadInt(e, "Neg"), -3);
    EXPECT_FLOAT_EQ(Command::ReadFloat(e, "F"), 1.5f);
    EXPECT_TRUE(Command::ReadBool(e, "B"));
    EXPECT_FALSE(Command::ReadBool(e, "B0"));
    EXPECT_EQ(Command::ReadString(e, "S"), "some text");
    EXPECT_EQ(Command::ReadString(e, "Empty"), "");

    struct Case {
        const char* reader;
        const char* attribute;
        Outcome expected;
    };
    // An empty attribute is a parse error for int, although it reads as a string. nan, inf, -inf
    // and 1e39 are parse errors for float, and an unknown name is NotFound for every reader.
    const Case cases[] = {
        {"int", "Missing", Outcome::NotFound},     {"int", "Bad", Outcome::ParseError},
        {"int", "Empty", Outcome::ParseError},     {"float", "Missing", Outcome::NotFound},
        {"float", "Bad", Outcome::ParseError},     {"float", "Nan", Outcome::ParseError},
        {"float", "Inf", Outcome::ParseError},     {"float", "NegInf", Outcome::ParseError},
        {"float", "Huge", Outcome::ParseError},    {"bool", "Missing", Outcome::NotFound},
        {"bool", "Bad", Outcome::ParseError},      {"string", "Missing", Outcome::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " " + c.attribute);
        const std::string reader = c.reader;
        // The reader is picked by name inside the lambda so one table drives all four readers;
        // results are discarded because only the outcome matters.
        const Outcome got = Classify([&] {
            if (reader == "int") Command::ReadInt(e, c.attribute);
            else if (reader == "float") Command::ReadFloat(e, c.attribute);
            else if (reader == "bool") Command::ReadBool(e, c.attribute);
            else Command::ReadString(e, c.attribute);
        });
        EXPECT_EQ(got, c.expected);
    }
    // No element at all reads as a missing attribute.
    EXPECT_EQ(Classify([] { Command::ReadInt(nullptr, "I"); }), Outcome::NotFound);
}

// The not-found exception is caught as XMLException and the parse exception as std::runtime_error,
// which checks both base classes and the exact what() texts.
TEST_F(ProgramAttributeReaders, ExceptionsCarryTheirTextsAndBases) {
    try {
        Command::ReadInt(e, "Missing");
        FAIL() << "no exception";
    } catch (const XMLException& ex) {
        EXPECT_STREQ(ex.what(), "Could not find attribute 'Missing'");
    }
    try {
        Command::ReadFloat(e, "Nan");
        FAIL() << "no exception";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "Could not parse attribute 'Nan'");
    }
}

// Query readers never throw: a missing, unparsable or non-finite attribute, or a null element,
// gives back the default. For example, QueryInt of "Bad" with default 5 returns 5.
TEST_F(ProgramAttributeReaders, QueriesFallBackToTheDefault) {
    EXPECT_EQ(Command::QueryInt(e, "I", 5), 12);
    EXPECT_EQ(Command::QueryInt(e, "Missing", 5), 5);
    EXPECT_EQ(Command::QueryInt(e, "Bad", 5), 5);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "F", 2.0f), 1.5f);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "Nan", 2.0f), 2.0f);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "Inf", 2.0f), 2.0f);
    EXPECT_FLOAT_EQ(Command::QueryFloat(e, "Bad", 2.0f), 2.0f);
    // "abc" is not a bool, so the true that comes back is the default and not a parse of the text.
    EXPECT_TRUE(Command::QueryBool(e, "Bad", true));
    EXPECT_FALSE(Command::QueryBool(e, "Missing", false));
    EXPECT_TRUE(Command::QueryBool(e, "B", false));
    EXPECT_EQ(Command::QueryString(e, "S", "x"), "some text");
    EXPECT_EQ(Command::QueryString(e, "Missing", "x"), "x");
    EXPECT_EQ(Command::QueryInt(nullptr, "I", 9), 9);
}

// ReadNumbers accepts text only when it holds exactly count finite numbers in float range,
// separated by whitespace. Surrounding spaces, a sign, a leading dot and an exponent are allowed.
// Trailing letters, a decimal comma, hex, nan, inf, 1e60, empty or blank text, five or seven
// values when six are wanted, and a bare "1e" are refused.
TEST_F(ProgramAttributeReaders, NumberReadersTakeOnlyTextThatIsWhollyNumbers) {
    struct Case {
        const char* text;
        int count;
        bool read;
    };
    const Case cases[] = {
        {"12", 1, true},          {" -1.5e2 ", 1, true},   {"+.5", 1, true},       {"1 2 3 4 5 6", 6, true},
        {"12abc", 1, false},      {"1,5", 1, false},       {"0x10", 1, false},     {"nan", 1, false},
        {"inf", 1, false},        {"1e60", 1, false},      {"", 1, false},         {"  ", 1, false},
        {"1 2 3 4 5", 6, false},  {"1 2 3 4 5 6 7", 6, false}, {"1 2 3 4 5 x", 6, false}, {"1e", 1, false},
    };
    for (const Case& c : cases) {
        tinyxml2::XMLDocument d;
        // Each case is parsed into its own document so the attribute holds exactly the case text.
        ASSERT_EQ(d.Parse((std::string("<Cmd V=\"") + c.text + "\"/>").c_str()), tinyxml2::XML_SUCCESS) << c.text;
        const tinyxml2::XMLElement* element = d.FirstChildElement("Cmd");
        EXPECT_EQ(Classify([&] { Command::ReadNumbers(element, "V", c.count); }),
                  c.read ? Outcome::Value : Outcome::ParseError)
            << c.text;
    }
    // ReadNumber reads one float, and ReadNumbers with a count of 1 returns a one-element vector;
    // a missing attribute is NotFound, not a parse error.
    EXPECT_FLOAT_EQ(Command::ReadNumber(e, "F"), 1.5f);
    EXPECT_EQ(Command::ReadNumbers(e, "I", 1), std::vector<float>{12.0f});
    EXPECT_EQ(Classify([&] { Command::ReadNumber(e, "Missing"); }), Outcome::NotFound);
}

// Stores position p1 with translation 11, 22, 33, A = 5 and joint set points 100 to 108, and
// static number n1 = 2.5, then attaches the memory to the command.
class ProgramCommandVariables : public ::testing::Test {
protected:
    void SetUp() override {
        DataTypes::RobotState p;
        p.pose.SetTranslation(11.0f, 22.0f, 33.0f);
        p.A = 5.0f;
        for (int j = 0; j < 9; ++j) p.jointSetPoint[j] = 100.0f + static_cast<float>(j);
        memory.SetVariable(MemoryPosition("p1", p, false), Programs::StoreBoth);
        memory.SetVariable(MemoryPosition("n1", 2.5, true), Programs::StoreAsGiven);
        cmd.memory = &memory;
    }
    Programs::ProgramMemory memory;
    PlainCommand cmd;
};

// Returns the what() text of any std::exception that f throws, or "no exception", so messages can
// be compared as strings.
template <typename F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(ProgramCommandVariables, ReadsAndWritesVariables) {
    MemoryPosition out;
    // Variable lookup ignores case: "P1" finds the variable stored as "p1", and out keeps the
    // stored name.
    EXPECT_TRUE(cmd.GetVariableFromProgramMemory("P1", &out));
    EXPECT_EQ(out.name, "p1");
    EXPECT_FLOAT_EQ(cmd.GetVariableNumberValue("n1"), 2.5f);
    // Element names ignore case. X is the x translation (11), a is angle A (5), A1 is joint slot 0
    // (100) and e3 is slot 8 (108), so external joints e1 to e3 follow the six robot joints.
    EXPECT_FLOAT_EQ(cmd.GetVariablePositionElement("p1", "X"), 11.0f);
    EXPECT_FLOAT_EQ(cmd.GetVariablePositionElement("p1", "a"), 5.0f);
    EXPECT_FLOAT_EQ(cmd.GetVariablePositionElement("p1", "A1"), 100.0f);
    EXPECT_FLOAT_EQ(cmd.GetVariablePositionElement("p1", "e3"), 108.0f);

    // Writing a number changes only the value; n1 stays static.
    cmd.SetVariableNumberValue("n1", 7.0f);
    EXPECT_DOUBLE_EQ(memory.GetVariable("n1").number, 7.0);
    EXPECT_TRUE(memory.GetVariable("n1").isStatic);

    // A written element takes the other side of the position with it; without kinematics to
    // compute that side the write is refused and the variable stays as it was.
    EXPECT_NE(ErrorOf([&] { cmd.SetVariablePositionElement("p1", "A2", -5.0f); }).find("no pose for these joints"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { cmd.SetVariablePositionElement("p1", "Z", 1.0f); }).find("the arm cannot reach"),
              std::string::npos);
    // Both refused writes left p1 as set up: joint slot 1 is still 101 and the z translation,
    // matrix entry (2, 3), is still 33.
    const MemoryPosition p = memory.GetVariable("p1");
    EXPECT_FLOAT_EQ(p.position.jointSetPoint[1], 101.0f);
    EXPECT_FLOAT_EQ(p.position.pose(2, 3), 33.0f);
}

// Each failure throws a fixed, general message and also logs a specific error naming the variable
// or element. Element access is checked for reading (w) and writing (a9).
TEST_F(ProgramCommandVariables, ReportsMissingMemoryVariablesTypesAndElements) {
    TestSupport::LogCapture log;
    EXPECT_EQ(ErrorOf([&] { cmd.GetVariableNumberValue("nope"); }), "Command: Could not find variable \"nope\"!");
    EXPECT_EQ(ErrorOf([&] { cmd.GetVariableNumberValue("p1"); }), "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Has("Memory: Variable p1 is not a number variable!", true));
    EXPECT_EQ(ErrorOf([&] { cmd.SetVariableNumberValue("p1", 1.0f); }), "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Has("Memory SetVarNumberValue: Variable p1 is not a number variable!", true));
    EXPECT_EQ(ErrorOf([&] { cmd.GetVariablePositionElement("n1", "x"); }), "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Has("Memory: Variable n1 is not a position variable!", true));
    EXPECT_EQ(ErrorOf([&] { cmd.GetVariablePositionElement("p1", "w"); }), "GetFromMemory: wrong element access");
    EXPECT_TRUE(log.Has("Memory: wrong element access: w", true));
    EXPECT_EQ(ErrorOf([&] { cmd.SetVariablePositionElement("n1", "x", 1.0f); }), "GetFromMemory: wrong var type");
    EXPECT_TRUE(log.Has("Memory SetElement: Variable n1 is not a position variable!", true));
    EXPECT_EQ(ErrorOf([&] { cmd.SetVariablePositionElement("p1", "a9", 1.0f); }),
              "GetFromMemory: wrong element access");
    EXPECT_TRUE(log.Has("Memory SetElement: wrong element access: a9", true));

    // A missing variable throws std::invalid_argument, while a command with no memory attached
    // throws std::runtime_error and logs its own error.
    EXPECT_THROW(cmd.GetVariableNumberValue("nope"), std::invalid_argument);
    PlainCommand detached;
    EXPECT_THROW(detached.GetVariableFromProgramMemory("n1", nullptr), std::runtime_error);
    EXPECT_EQ(ErrorOf([&] { detached.GetVariableNumberValue("n1"); }), "Command: memory not initialized");
    EXPECT_TRUE(log.Has("ERROR in CMD: memory not initialized!", true));
}

}  // namespace
