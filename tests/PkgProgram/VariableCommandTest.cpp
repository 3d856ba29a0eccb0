/*
 * Tests the Store and MathOperator program commands against a ProgramMemory that can turn poses
 * into joints and joints into poses through a six-axis kinematic model. The fixture seeds number
 * variables, two positions and a set-point, lends the memory a kinematic and a robot state, and
 * keeps a separate clone of the model so that Forward and OneTarget can check stored positions
 * independently. Each test reads command XML with CommandXml::Read, attaches the memory and runs
 * Interpolate. It then checks the returned successor, the stored variable, log notes and errors,
 * or the exception thrown. The last test writes commands back to XML and reads them again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "PkgProgram/CommandMathFunction.h"
#include "PkgProgram/CommandStoreData.h"
#include "PkgProgram/CommandXml.h"
#include "PkgProgram/IPO.h"
#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/MotionTestSupport.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"
#include "support/LogCapture.h"

namespace {

using CommandXml::Read;
using CommandXml::RoundTrip;
using Programs::MemoryPosition;

// Builds a state with the given translation and angles and joints jointBase + j, so jointBase 1
// gives joints 1 to 9; the rotation part of the pose is left as the state's default.
DataTypes::RobotState MakePosition(float x, float y, float z, float a, float b, float c, float jointBase) {
    DataTypes::RobotState s;
    s.pose.SetTranslation(x, y, z);
    s.A = a;
    s.B = b;
    s.C = c;
    for (int j = 0; j < 9; ++j) s.jointSetPoint[j] = jointBase + static_cast<float>(j);
    return s;
}

// Every test gets a fresh memory, set-point and kinematic from SetUp, so variables changed in one
// test never reach another.
class VariableCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // count is 4 and ten is 10 at the start of every test; scalar expectations below are
        // worked from these.
        memory.SetVariableSingle("count", 4.0, true);
        memory.SetVariableSingle("ten", 10.0, true);
        // p1 and p2 are stored as built, with joints 1..9 and 100..108 that were not solved for
        // their poses; tests use them only where their values must stay untouched or be read
        // element by element.
        memory.SetVariable(MemoryPosition("p1", MakePosition(1, 2, 3, 10, 20, 30, 1), false), Programs::StoreBoth);
        memory.SetVariable(MemoryPosition("p2", MakePosition(10, 20, 30, 1, 2, 3, 100), false), Programs::StoreBoth);
        // The set-point handed to every Interpolate call, with joints 7 to 15.
        state = MakePosition(500, 0, 250, 0, 90, 0, 7);
        state.pose(0, 0) = 0.0f;  // a rotation part that Store must keep
        state.pose(0, 1) = -1.0f;
        // Positions given by one side get the other from the six-axis arm, seeded by the robot's joints.
        kinematic = MotionTest::Kinematic();
        // ASSERT in SetUp stops the test here, so no later step runs with a null kinematic.
        ASSERT_NE(kinematic, nullptr);
        // Forward works on this clone rather than on the object the memory holds, so checking a
        // result never changes the model the memory solves with.
        model.reset(kinematic->clone());
        // The memory gets a raw pointer; the fixture's unique_ptr keeps the kinematic alive for
        // the whole test.
        memory.SetKinematic(kinematic.get());
        for (int j = 0; j < 9; ++j) robot.jointSetPoint[j] = Seed[j];
        // The memory keeps the address of the fixture member, so changing robot's joints later
        // changes the seed it solves from.
        memory.SetRobotState(&robot);
    }

    // The pose the arm's model gives for joints, with the joints.
    DataTypes::RobotState Forward(const float* joints) {
        // Setting the joints first is what makes GetPosition return the pose for exactly these
        // joints.
        model->SetJoints(joints, false);
        DataTypes::RobotState s;
        model->GetPosition(&s);
        // The angle fields are refreshed from the model's pose before the joints are copied in, so
        // A, B and C agree with the rotation.
        s.UpdateABC();
        for (int j = 0; j < 9; ++j) s.jointSetPoint[j] = joints[j];
        return s;
    }
    // Whether a stored position's joints put the tool at its pose.
    ::testing::AssertionResult OneTarget(const std::string& name) {
        // Reads the stored position, runs its own joints through the clone and compares the upper
        // three rows of both 4x4 poses.
        const DataTypes::RobotState held = Position(name);
        const DataTypes::RobotState forward = Forward(held.jointSetPoint);
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 4; ++col) {
                // Translation (column 3) may differ by 0.01 and rotation entries by 1e-4; for
                // example a tool 0.02 off in X fails, while the same 0.02 in a rotation entry
                // fails too because rotation is held ten times tighter than needed for that case.
                const float tolerance = col == 3 ? 0.01f : 1e-4f;
                if (std::fabs(forward.pose(row, col) - held.pose(row, col)) > tolerance)
                    return ::testing::AssertionFailure() << name << " pose (" << row << "," << col << ") "
                                                         << held.pose(row, col) << " but its joints give "
                                                         << forward.pose(row, col);
            }
        }
        // Success only when all twelve compared entries are within tolerance; the first mismatch
        // ends the check with its row, column and both values.
        return ::testing::AssertionSuccess();
    }
    // Six numbers with four decimals, in the X Y Z A B C order that a Store command's Value
    // attribute is read in.
    static std::string PoseText(const DataTypes::RobotState& s) {
        return CommandSupport::Format("%.4f %.4f %.4f %.4f %.4f %.4f", s.pose(0, 3), s.pose(1, 3), s.pose(2, 3), s.A,
                                      s.B, s.C);
    }
    // Stores a position as a program does: pose and joints of one target.
    void StoreReachable(const std::string& name, const float* joints) {
        // The pose comes from Forward of the same joints, so the stored pose and joints describe
        // one target by construction.
        memory.SetVariable(MemoryPosition(name, Forward(joints), false), Programs::StoreBoth);
    }

    // Six arm joints and three extra axes at zero; SetUp also seeds the robot with these, so
    // solving a pose near Forward(Seed) stays on the same arm configuration.
    static constexpr float Seed[9] = {10, 20, 30, 5, 40, 15, 0, 0, 0};

    int Math(const std::string& function, const std::string& first, const std::string& second) {
        CommandMathFunction cmd;
        cmd.memory = &memory;
        // A successful Math run returns succ[0], so every call that works yields 5 and the tests
        // assert exactly that.
        cmd.succ[0] = 5;
        cmd.function = function;
        cmd.firstOperand = first;
        cmd.secondOperand = second;
        return cmd.Interpolate(10, 100.0f, &state);
    }
    // Both accessors read through GetVariable, so they return the value the memory holds now, not
    // a copy made earlier.
    double Number(const std::string& name) { return memory.GetVariable(name).number; }
    DataTypes::RobotState Position(const std::string& name) { return memory.GetVariable(name).position; }

    // Owned here and lent to the memory by raw pointer.
    std::unique_ptr<RobotKinematic> kinematic;
    // Used only by Forward.
    std::unique_ptr<RobotKinematic> model;
    DataTypes::RobotState robot;
    Programs::ProgramMemory memory;
    DataTypes::RobotState state;
};

// Gives the odr-used constexpr array its definition under pre-C++17 rules; with C++17 it is a
// redundant redeclaration.
constexpr float VariableCommands::Seed[9];

// The fifteen values that position arithmetic works on.
std::vector<float> Values(const DataTypes::RobotState& s) {
    // The rotation part of the pose is not among these, so equal Values say nothing about
    // rotation; where that matters the pose matrices are compared as well.
    std::vector<float> v{s.pose(0, 3), s.pose(1, 3), s.pose(2, 3), s.A, s.B, s.C};
    for (float j : s.jointSetPoint) v.push_back(j);
    return v;
}

TEST_F(VariableCommands, StoreNumberAndPosition) {
    TestSupport::LogCapture log;
    CommandStoreData number;
    // The name is read as Count and kept as count, so variable names are case-insensitive through
    // lower-casing.
    Read(number, R"(<Store Nr="1" Type="number" Name="Count" Value="5"/>)", false);
    ASSERT_TRUE(number.valid);
    EXPECT_EQ(number.varName, "count");
    // The note prints the number with six decimals, as printf's %f does.
    EXPECT_TRUE(log.HasNote("   Nr. 1: Store number Variable: count Value: 5.000000"));
    number.memory = &memory;
    number.succ[0] = 3;
    // Interpolate hands back succ[0], here 3, as the next command to run.
    EXPECT_EQ(number.Interpolate(10, 100.0f, &state), 3);
    EXPECT_DOUBLE_EQ(Number("count"), 5.0);
    // Unset predecessor and successor slots print as -42 and -2, the values a command starts with.
    EXPECT_EQ(number.ToString(), "Command Store count - Pre: -42 - Succ: 3 -2 -2");

    CommandStoreData current;
    // A position Store without Value takes the set-point given to Interpolate.
    Read(current, R"(<Store Nr="2" Type="position" Name="Here"/>)", false);
    ASSERT_TRUE(current.valid);
    EXPECT_TRUE(current.useCurrentPosition);
    EXPECT_TRUE(log.HasNote("   Nr. 2: Store position Variable: here Value: current position"));
    current.memory = &memory;
    current.Interpolate(10, 100.0f, &state);
    // All fifteen values of the set-point are stored, joints 7 to 15 included.
    EXPECT_EQ(Values(Position("here")), Values(state));

    CommandStoreData given;
    Read(given, R"(<Store Nr="3" Type="position" Name="p3" Value="1 2 3 0 90 0"/>)", false);
    ASSERT_TRUE(given.valid);
    EXPECT_FALSE(given.useCurrentPosition);
    // Joints not given show as 0.0 in the note; this command is only read, never run.
    EXPECT_TRUE(log.HasNote("   Nr. 3: Store position Variable: p3 Value: X=1.0 Y=2.0 Z=3.0 A=0.0 B=90.0 C=0.0 "
                            "A1=0.0 A2=0.0 A3=0.0 A4=0.0 A5=0.0 A6=0.0 E1=0.0 E2=0.0 E3=0.0"));
}

TEST_F(VariableCommands, AStoredPoseAndItsJointsAreOneTarget) {
    // The pose given; the joints are solved for it, as a Joint and a Linear move to it must meet.
    const float joints[9] = {-20, 30, 40, 10, 50, -30, 0, 0, 0};
    // The pose to store is the forward kinematics of these joints, so a solution is known to
    // exist.
    const DataTypes::RobotState pose = Forward(joints);
    struct Case {
        const char* what;
        std::string valueJoints;  // empty: none
        bool solved;              // else the joints are kept as given
    };
    std::string given;
    // FloatText of each joint followed by a space, so the attribute ends with a trailing blank
    // that the reader has to accept.
    for (float j : joints) given += CommandSupport::FloatText(j) + " ";
    const Case cases[] = {
        {"pose only", "", true},
        {"joints that put the tool there", given, false},
        // What an earlier writer saved for joints that were never given.
        {"all-zero joints of an earlier writer", "0 0 0 0 0 0 0 0 0", true},
    };
    for (const Case& c : cases) {
        // ValueJoints is added only when the case gives joints, so the first case reads a pose
        // alone.
        const std::string xml = "<Store Nr=\"3\" Type=\"position\" Name=\"pz\" Value=\"" + PoseText(pose) + "\"" +
                                (c.valueJoints.empty() ? "" : " ValueJoints=\"" + c.valueJoints + "\"") + "/>";
        CommandStoreData cmd;
        Read(cmd, xml.c_str(), true);
        ASSERT_TRUE(cmd.valid) << c.what;
        cmd.memory = &memory;
        cmd.succ[0] = 4;
        // Run returns succ[0], 4, only when the position was stored.
        ASSERT_EQ(cmd.Interpolate(10, 100.0f, &state), 4) << c.what;
        EXPECT_TRUE(OneTarget("pz")) << c.what;
        const DataTypes::RobotState p = Position("pz");
        // The test requires the solver, seeded from Seed, to land on the same six arm joints that
        // made the pose, within 0.01.
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(p.jointSetPoint[j], joints[j], 0.01f) << c.what << " joint " << j;
        // The rotation is the one of the given angles, not the set-point's.
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 4; ++col)
                EXPECT_NEAR(p.pose(row, col), pose.pose(row, col), col == 3 ? 0.01f : 1e-4f) << c.what;
        // Turning pz back into a number variable makes each case start without a position of that
        // name, and is what the refusals below check stays unchanged.
        memory.SetVariable(MemoryPosition("pz", 0.0, false), Programs::StoreAsGiven);
    }

    // Joints alone: those joints are stored, with the pose the forward kinematics give.
    {
        CommandStoreData cmd;
        // With only ValueJoints the joints are kept exactly, hence the 1e-4 joint tolerance below
        // instead of 0.01.
        Read(cmd, ("<Store Nr=\"3\" Type=\"position\" Name=\"pz\" ValueJoints=\"" + given + "\"/>").c_str(), true);
        ASSERT_TRUE(cmd.valid);
        cmd.memory = &memory;
        cmd.succ[0] = 4;
        ASSERT_EQ(cmd.Interpolate(10, 100.0f, &state), 4);
        const DataTypes::RobotState p = Position("pz");
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(p.jointSetPoint[j], joints[j], 1e-4f) << "joints only, joint " << j;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 4; ++col)
                EXPECT_NEAR(p.pose(row, col), pose.pose(row, col), col == 3 ? 0.01f : 1e-4f) << "joints only";
        // Written back as it was read.
        EXPECT_TRUE(OneTarget("pz"));
        // Again pz is a number before the refusals run.
        memory.SetVariable(MemoryPosition("pz", 0.0, false), Programs::StoreAsGiven);
    }

    // Joints that put the tool elsewhere, and a pose the arm cannot reach, fail at the command, naming it.
    struct Refusal {
        std::string xml;
        const char* text;
    };
    // None of these has an Nr attribute, so reading succeeds without one.
    const Refusal refusals[] = {
        {"<Store Type=\"position\" Name=\"pz\" Value=\"" + PoseText(pose) + "\" ValueJoints=\"1 2 3 4 5 6 0 0 0\"/>",
         "Store pz: ValueJoints do not put the tool at"},
        {R"(<Store Type="position" Name="pz" Value="1 2 3 0 90 0"/>)", "Store pz: the arm cannot reach X=1.0 Y=2.0 Z=3.0"},
        {R"(<Store Type="position" Name="pz" Value="5000 0 0 0 90 0"/>)", "Store pz: the arm cannot reach X=5000.0"},
    };
    for (const Refusal& r : refusals) {
        CommandStoreData cmd;
        Read(cmd, r.xml.c_str(), true);
        ASSERT_TRUE(cmd.valid) << r.xml;
        cmd.memory = &memory;
        try {
            cmd.Interpolate(10, 100.0f, &state);
            // Reached only when Interpolate returned instead of throwing; an exception of another
            // type leaves the loop and is reported by the test framework.
            ADD_FAILURE() << "stored: " << r.xml;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << e.what();
        }
        // A refused Store leaves pz the number it was reset to.
        EXPECT_EQ(memory.GetVariableType("pz"), MemoryPosition::TypeNumber) << "changed by " << r.xml;
    }
}

TEST_F(VariableCommands, StoreReadingErrors) {
    struct Case {
        const char* xml;
        bool valid;
        const char* error;
        bool current;  // position from the set-point
    };
    // Type is matched as written (Number is refused) while Name is lower-cased; a number Store may
    // omit Value, a position Store takes the set-point only for a missing, empty or blank Value,
    // and numbers that are not finite or overflow float (1e60) are refused.
    const Case cases[] = {
        {R"(<Store Type="Number" Name="n" Value="1"/>)", false, "ERROR: could not read StoreData cmd, wrong type!", false},
        {R"(<Store Type="text" Name="n"/>)", false, "ERROR: could not read StoreData cmd, wrong type!", false},
        {R"(<Store Name="n" Value="1"/>)", false, "Could not read CommandStoreData, incomplete arguments", false},
        {R"(<Store Type="number" Value="1"/>)", false, "Could not read CommandStoreData, incomplete arguments", false},
        {R"(<Store Type="number" Name="n"/>)", true, nullptr, false},
        {R"(<Store Type="number" Name="n" Value="many"/>)", false, "Error: could not read StoreData command", false},
        {R"(<Store Type="number" Name="n" Value="nan"/>)", false, "Error: could not read StoreData command", false},
        {R"(<Store Type="number" Name="n" Value="-inf"/>)", false, "Error: could not read StoreData command", false},
        // only a missing or empty Value is the current set-point
        {R"(<Store Type="position" Name="p" Value=""/>)", true, nullptr, true},
        {R"(<Store Type="position" Name="p" Value="  "/>)", true, nullptr, true},
        {R"(<Store Type="position" Name="p" Value="1 2 3"/>)", false, "Error: could not read StoreData command", false},
        {R"(<Store Type="position" Name="p" Value="1 2 3 4 5 nan"/>)", false, "Error: could not read StoreData command",
         false},
        {R"(<Store Type="position" Name="p" Value="1 2 3 4 5 1e60"/>)", false,
         "Error: could not read StoreData command", false},
        {R"(<Store Type="position" Name="p" Value="1 2 3 4 5 6" ValueJoints="1 2 3 4 5 6 7 8 inf"/>)", false,
         "Error: could not read StoreData command", false},
        {R"(<Store Type="position" Name="p" Value="1 2 3 4 5 6" ValueJoints="1 2 3"/>)", false,
         "Error: could not read StoreData command", false},
    };
    for (const Case& c : cases) {
        CommandStoreData cmd;
        // A capture per case, so an error logged by one case cannot satisfy the next.
        TestSupport::LogCapture log;
        Read(cmd, c.xml, true);
        EXPECT_EQ(cmd.valid, c.valid) << c.xml;
        if (c.error != nullptr) {
            EXPECT_TRUE(log.HasError(c.error)) << c.xml;
        }
        // useCurrentPosition is only compared for commands that read successfully.
        if (c.valid) {
            EXPECT_EQ(cmd.useCurrentPosition, c.current) << c.xml;
        }
    }
}

TEST_F(VariableCommands, StoreByTheLogicProgramIsStaticAndAWrongTypeEndsTheRun) {
    // Variables the logic program stores survive the clearing of the robot program's.
    struct Case {
        IPO::IpoType type;
        const char* xml;
        const char* name;
        bool survives;
    };
    const Case cases[] = {
        {IPO::IpoTypeLogic, R"(<Store Type="number" Name="flag" Value="1"/>)", "flag", true},
        {IPO::IpoTypeMain, R"(<Store Type="number" Name="plain" Value="1"/>)", "plain", false},
    };
    for (const Case& c : cases) {
        // The command's IPO decides whether its stored variable survives memory.Clear: Logic keeps
        // it, Main does not.
        IPO ipo(c.type);
        CommandStoreData cmd;
        Read(cmd, c.xml, true);
        cmd.memory = &memory;
        cmd.ipo = &ipo;
        cmd.Interpolate(10, 100.0f, &state);
        memory.Clear();
        EXPECT_EQ(memory.HasVariable(c.name), c.survives) << c.name;
    }

    CommandStoreData plain;
    Read(plain, R"(<Store Type="number" Name="plain" Value="1"/>)", true);
    plain.memory = &memory;
    TestSupport::LogCapture log;
    // varType is changed after a good read, so the check that fails is the one made when the
    // command runs; Interpolate then returns -2 and logs the error.
    plain.varType = "matrix";
    EXPECT_EQ(plain.Interpolate(10, 100.0f, &state), -2);
    EXPECT_TRUE(log.HasError("ERROR - StoreData: var type not correct!"));

    // varType is restored first so that the missing memory is the only fault left, and that raises
    // runtime_error.
    plain.varType = "number";
    plain.memory = nullptr;
    EXPECT_THROW(plain.Interpolate(10, 100.0f, &state), std::runtime_error);
}

TEST_F(VariableCommands, MathWithScalars) {
    struct Case {
        const char* function;
        const char* second;
        double expected;
    };
    // From count 4: add 1 gives 5, subtract 1.5 gives 2.5, set ten gives 10, multiply ten gives
    // 40, divide 8 gives 0.5, modulus 3 gives 1, add p1.z (3) gives 7, subtract P1.A (10) gives -6
    // with the upper-case name accepted, and add -2e1 gives -16 from scientific notation.
    const Case cases[] = {
        {"add", "1", 5.0},        {"subtract", "1.5", 2.5}, {"set", "ten", 10.0},     {"multiply", "ten", 40.0},
        {"divide", "8", 0.5},     {"modulus", "3", 1.0},    {"add", "p1.z", 7.0},
        {"subtract", "P1.A", -6.0}, {"add", "-2e1", -16.0},
    };
    for (const Case& c : cases) {
        // Each case starts from 4 because the previous case changed count.
        memory.SetVariableSingle("count", 4.0, true);
        ASSERT_EQ(Math(c.function, "count", c.second), 5) << c.function << " " << c.second;
        EXPECT_NEAR(Number("count"), c.expected, 1e-5) << c.function << " " << c.second;
    }

    // A position element as target: that element changes, and the other side follows it.
    StoreReachable("pp", Seed);
    const DataTypes::RobotState before = Position("pp");
    // Setting the pose element z moves only z: x, y and B stay, and the arm joints are solved
    // again, which must move the second joint by more than one degree.
    ASSERT_EQ(Math("set", "pp.z", CommandSupport::FloatText(before.pose(2, 3) - 50.0f)), 5);
    DataTypes::RobotState pp = Position("pp");
    EXPECT_NEAR(pp.pose(2, 3), before.pose(2, 3) - 50.0f, 1e-3);
    EXPECT_NEAR(pp.pose(0, 3), before.pose(0, 3), 1e-3);
    EXPECT_NEAR(pp.pose(1, 3), before.pose(1, 3), 1e-3);
    EXPECT_NEAR(pp.B, before.B, 1e-3);
    EXPECT_GT(std::fabs(pp.jointSetPoint[1] - before.jointSetPoint[1]), 1.0f);
    EXPECT_TRUE(OneTarget("pp"));
    const DataTypes::RobotState lowered = pp;
    // Changing the joint element a1 by 5 keeps the other joints and recomputes the pose from the
    // joints, which must move the tool's Y by more than 1.
    ASSERT_EQ(Math("add", "pp.a1", "5"), 5);
    pp = Position("pp");
    EXPECT_NEAR(pp.jointSetPoint[0], lowered.jointSetPoint[0] + 5.0f, 1e-3);
    EXPECT_NEAR(pp.jointSetPoint[1], lowered.jointSetPoint[1], 1e-3);
    EXPECT_GT(std::fabs(pp.pose(1, 3) - lowered.pose(1, 3)), 1.0f);
    EXPECT_TRUE(OneTarget("pp"));
    ASSERT_EQ(Math("set", "pp.e3", "9"), 5);
    // The scalar loop left count at -16; resetting it to 4 makes e3 9 times 4, 36, in the last
    // joint slot.
    memory.SetVariableSingle("count", 4.0, true);
    ASSERT_EQ(Math("multiply", "pp.e3", "count"), 5);
    EXPECT_FLOAT_EQ(Position("pp").jointSetPoint[8], 36.0f);
}

TEST_F(VariableCommands, MathWithPositions) {
    // Whole positions: the pose is computed and the joints are solved for it; "set" takes the other one whole.
    StoreReachable("q1", Seed);
    DataTypes::RobotState offset = MakePosition(10, -20, 30, 0, 0, 0, 1);
    memory.SetVariable(MemoryPosition("d", offset, false), Programs::StoreBoth);
    const DataTypes::RobotState before = Position("q1");
    // Adds d's translation (10, -20, 30) and its zero angles to the pose and solves the arm
    // joints; the extra axes add directly, so the last one grows by d's 9.
    ASSERT_EQ(Math("add", "q1", "d"), 5);
    DataTypes::RobotState q = Position("q1");
    EXPECT_NEAR(q.pose(0, 3), before.pose(0, 3) + 10.0f, 1e-3);
    EXPECT_NEAR(q.pose(1, 3), before.pose(1, 3) - 20.0f, 1e-3);
    EXPECT_NEAR(q.pose(2, 3), before.pose(2, 3) + 30.0f, 1e-3);
    EXPECT_NEAR(q.A, before.A, 1e-3);
    EXPECT_FLOAT_EQ(q.jointSetPoint[8], before.jointSetPoint[8] + 9.0f);
    EXPECT_TRUE(OneTarget("q1"));
    ASSERT_EQ(Math("subtract", "q1", "d"), 5);
    q = Position("q1");
    // Subtracting the same offset brings every joint back to Seed within 0.01, extra axes
    // included.
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(q.jointSetPoint[j], Seed[j], 0.01f) << j;
    EXPECT_TRUE(OneTarget("q1"));
    for (const char* scale : {"1.05", "0.95"}) {
        const DataTypes::RobotState was = Position("q1");
        ASSERT_EQ(Math("multiply", "q1", scale), 5) << scale;
        // Multiplying a position by a scalar scales its translation, so X becomes 1.05 and then
        // 0.95 times its previous value.
        EXPECT_NEAR(Position("q1").pose(0, 3), was.pose(0, 3) * std::stof(scale), 1e-2) << scale;
        EXPECT_TRUE(OneTarget("q1")) << scale;
    }
    ASSERT_EQ(Math("divide", "q1", "1.05"), 5);
    EXPECT_TRUE(OneTarget("q1"));
    // Modulus by 1000 leaves the position reachable and consistent with its joints.
    ASSERT_EQ(Math("modulus", "q1", "1000"), 5);
    EXPECT_TRUE(OneTarget("q1"));

    const float other[9] = {-20, 30, 40, 10, 50, -30, 1, 2, 3};
    StoreReachable("q2", other);
    ASSERT_EQ(Math("set", "q1", "q2"), 5);
    // set copies the other position whole: all fifteen values match exactly and the rotation
    // matrix within 1e-6.
    EXPECT_EQ(Values(Position("q1")), Values(Position("q2")));
    EXPECT_TRUE(Position("q1").pose.Equals(Position("q2").pose, 1e-6f));

    // The variable keeps its static flag.
    memory.SetVariable(MemoryPosition("keep", Forward(Seed), true), Programs::StoreBoth);
    // Dividing by 1 rewrites the variable; the static flag given when it was stored must survive
    // that write.
    ASSERT_EQ(Math("divide", "keep", "1"), 5);
    EXPECT_TRUE(memory.GetVariable("keep").isStatic);
    EXPECT_TRUE(OneTarget("keep"));

    // A result the arm cannot reach fails at the command, naming it, and the variable stays.
    const std::vector<float> held = Values(Position("q1"));
    try {
        // Ten times the translation is out of the arm's reach, so the command throws
        // invalid_argument naming the operation and operands.
        Math("multiply", "q1", "10");
        ADD_FAILURE() << "an unreachable result was stored";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("MathOperator multiply q1 10: the arm cannot reach"), std::string::npos)
            << e.what();
    }
    try {
        // An element that leads out of reach is refused with a message naming the element and its
        // new value.
        Math("add", "q1.x", "5000");
        ADD_FAILURE() << "an unreachable element was stored";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("MathOperator q1.x = "), std::string::npos) << e.what();
    }
    // Neither refusal changed q1.
    EXPECT_EQ(Values(Position("q1")), held);
}

TEST_F(VariableCommands, MathErrors) {
    struct Case {
        const char* function;
        const char* first;
        const char* second;
        const char* message;
    };
    // Messages are compared exactly: positions cannot multiply each other or take a scalar add,
    // unknown functions are refused with a trailing "!" only when the target is a number, a scalar
    // target refuses a position operand, undefined names are refused on either side, and element
    // access needs a known element of a position.
    const Case cases[] = {
        {"multiply", "p1", "p2", "Invalid operation in MathOperator"},
        {"add", "p1", "2", "Invalid operation in MathOperator"},
        {"power", "p1", "p2", "Unknown operation in MathOperator"},
        {"power", "p1", "2", "Unknown operation in MathOperator"},
        {"power", "count", "2", "Unknown operation in MathOperator!"},
        {"add", "count", "p2", "Invalid second operand, must be scalar"},
        {"add", "p1", "nothing", "Variable nothing is not defined"},
        {"add", "nothing", "p1", "Variable nothing is not defined"},
        {"add", "p1.q", "1", "GetFromMemory: wrong element access"},
        {"add", "count.x", "1", "GetFromMemory: wrong var type"},
    };
    // After every case p1 and count must still hold their seeded values.
    const std::vector<float> before = Values(Position("p1"));
    for (const Case& c : cases) {
        try {
            Math(c.function, c.first, c.second);
            ADD_FAILURE() << "no exception for " << c.function << " " << c.first << " " << c.second;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.function << " " << c.first << " " << c.second;
        }
    }
    EXPECT_EQ(Values(Position("p1")), before);
    EXPECT_DOUBLE_EQ(Number("count"), 4.0);
}

TEST_F(VariableCommands, NonFiniteResultsReachNoPositionAndNoSystemVariable) {
    // A number variable takes float division by zero as it is.
    ASSERT_EQ(Math("divide", "count", "0"), 5);
    EXPECT_TRUE(std::isinf(Number("count")));

    // Coordinates, whole positions and system variables refuse it and keep their values.
    const std::vector<float> before = Values(Position("p1"));
    EXPECT_THROW(Math("divide", "p1.x", "0"), std::runtime_error);
    EXPECT_THROW(Math("modulus", "p1.a", "0"), std::runtime_error);
    EXPECT_THROW(Math("divide", "p1", "0"), std::runtime_error);
    // count is infinite after the first step, so adding it to a coordinate is a non-finite result
    // and is refused like the divisions.
    EXPECT_THROW(Math("add", "p1.y", "count"), std::runtime_error);
    EXPECT_EQ(Values(Position("p1")), before);

    LogSingleton* log = LogSingleton::instance();
    // The log singleton is shared across tests; its PartsGood is saved here and restored at the
    // end.
    const int partsGood = log->PartsGood;
    // Setting #parts-good writes through to the singleton, which the check below shows by
    // PartsGood reading 12.
    memory.SetVariableSingle("#parts-good", 12.0, false);
    // The refused division leaves both the variable and the singleton at 12.
    EXPECT_THROW(Math("divide", "#parts-good", "0"), std::runtime_error);
    EXPECT_DOUBLE_EQ(Number("#parts-good"), 12.0);
    EXPECT_EQ(log->PartsGood, 12);
    log->PartsGood = partsGood;
}

TEST_F(VariableCommands, MathLiteralsThatAreNotFiniteAreVariableNames) {
    // "info" scans as inf and "nancy" as nan: they are variables here.
    memory.SetVariableSingle("info", 2.0, true);
    memory.SetVariableSingle("nancy", 3.0, true);
    // From 4, adding info (2) and nancy (3) gives 9, so names that start like non-finite literals
    // are looked up as variables.
    ASSERT_EQ(Math("add", "count", "info"), 5);
    ASSERT_EQ(Math("add", "count", "nancy"), 5);
    EXPECT_DOUBLE_EQ(Number("count"), 9.0);
    // The bare literal inf is refused with invalid_argument and count keeps 9.
    EXPECT_THROW(Math("add", "count", "inf"), std::invalid_argument);
    EXPECT_DOUBLE_EQ(Number("count"), 9.0);
}

TEST_F(VariableCommands, MathReading) {
    TestSupport::LogCapture log;
    CommandMathFunction cmd;
    // Function and operand names are lower-cased on reading, so Add, P1.X and Count are held as
    // add, p1.x and count.
    Read(cmd, R"(<MathOperator Nr="6" Function="Add" FirstOperand="P1.X" SecondOperand="Count"/>)", false);
    ASSERT_TRUE(cmd.valid);
    EXPECT_EQ(cmd.function, "add");
    EXPECT_EQ(cmd.firstOperand, "p1.x");
    EXPECT_EQ(cmd.secondOperand, "count");
    EXPECT_TRUE(log.HasNote("   Nr. 6: Math add FirstOp: p1.x SecondOp: count"));
    EXPECT_EQ(cmd.ToString(), "Command Math add FirstOp: p1.x SecondOp: count - Pre: -42 - Succ: -2 -2 -2");

    // Each XML lacks one of Function, FirstOperand and SecondOperand, and each of those is
    // required.
    for (const char* xml : {R"(<MathOperator FirstOperand="a" SecondOperand="b"/>)",
                            R"(<MathOperator Function="add" SecondOperand="b"/>)",
                            R"(<MathOperator Function="add" FirstOperand="a"/>)"}) {
        CommandMathFunction incomplete;
        // Clearing the capture per case ensures each error comes from the command read just now.
        log.Clear();
        Read(incomplete, xml, true);
        EXPECT_FALSE(incomplete.valid) << xml;
        EXPECT_TRUE(log.HasError("Could not read CommandMathFunction, incomplete arguments")) << xml;
    }
}

TEST_F(VariableCommands, WrittenVariableCommandsLoadBackEqual) {
    CommandStoreData number;
    number.varType = "number";
    number.varName = "count";
    number.numberValue = 0.1f;
    // 0.1f is written as 0.1 and an empty Descr attribute is always written.
    EXPECT_EQ(CommandXml::Written(number, 2), "<Store Nr=\"2\" Type=\"number\" Name=\"count\" Value=\"0.1\" Descr=\"\" />\n");
    auto numberBack = RoundTrip(number);
    EXPECT_EQ(numberBack->varType, "number");
    EXPECT_EQ(numberBack->varName, "count");
    EXPECT_EQ(numberBack->numberValue, 0.1f);
    number.numberValue = -123456.789f;
    // A float with many digits comes back bit for bit, so the written text keeps full float
    // precision.
    EXPECT_EQ(RoundTrip(number)->numberValue, number.numberValue);

    CommandStoreData current;
    current.varType = "position";
    current.varName = "here";
    current.useCurrentPosition = true;
    // A Store of the current position writes no Value, which is what reading turns back into
    // useCurrentPosition.
    EXPECT_EQ(CommandXml::Written(current, 3), "<Store Nr=\"3\" Type=\"position\" Name=\"here\" Descr=\"\" />\n");
    auto currentBack = RoundTrip(current);
    EXPECT_EQ(currentBack->varType, "position");
    EXPECT_TRUE(currentBack->useCurrentPosition);

    CommandStoreData given;
    given.varType = "position";
    given.varName = "p_q";
    // position[0] holds X Y Z and position[1] A B C; 1e-7 and -179.99 check that small and long
    // values survive the text.
    given.position[0] = DataTypes::Vector3(1.5f, -2.25f, 1e-7f);
    given.position[1] = DataTypes::Vector3(0.1f, 90.0f, -179.99f);
    // Joints -1.0, -0.7 and so on in steps of 0.3, exact float equality expected after the round
    // trip.
    for (int j = 0; j < 9; ++j) given.joints[j] = 0.3f * static_cast<float>(j) - 1.0f;
    given.jointsGiven = true;
    auto givenBack = RoundTrip(given);
    EXPECT_EQ(givenBack->varName, "p_q");
    EXPECT_FALSE(givenBack->useCurrentPosition);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(givenBack->position[i].x, given.position[i].x);
        EXPECT_EQ(givenBack->position[i].y, given.position[i].y);
        EXPECT_EQ(givenBack->position[i].z, given.position[i].z);
    }
    for (int j = 0; j < 9; ++j) EXPECT_EQ(givenBack->joints[j], given.joints[j]) << j;
    EXPECT_TRUE(givenBack->jointsGiven);
    // Joints that were not given are not written: they are solved when the command runs.
    given.jointsGiven = false;
    // With jointsGiven false no ValueJoints attribute is written, and reading it back leaves
    // jointsGiven false.
    const std::string poseOnly = CommandXml::Written(given, 5);
    EXPECT_EQ(poseOnly.find("ValueJoints"), std::string::npos) << poseOnly;
    EXPECT_FALSE(RoundTrip(given)->jointsGiven);

    CommandMathFunction math;
    math.function = "subtract";
    math.firstOperand = "p1.z";
    math.secondOperand = "0.5";
    // Operands are written as held, so a numeric literal stays text and the element name keeps its
    // dot.
    EXPECT_EQ(CommandXml::Written(math, 4),
              "<MathOperator Nr=\"4\" Function=\"subtract\" FirstOperand=\"p1.z\" SecondOperand=\"0.5\" Descr=\"\" />\n");
    auto mathBack = RoundTrip(math);
    EXPECT_EQ(mathBack->function, math.function);
    EXPECT_EQ(mathBack->firstOperand, math.firstOperand);
    EXPECT_EQ(mathBack->secondOperand, math.secondOperand);
}

}  // namespace
