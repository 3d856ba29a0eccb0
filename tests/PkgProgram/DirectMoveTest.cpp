// Commands built in memory: direct moves and single commands added for
// teach-in, saved and replayed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PkgProgram/CommandJoint.h"
#include "PkgProgram/CommandLinear.h"
#include "PkgProgram/CommandRelative.h"
#include "PkgProgram/MotionTestSupport.h"
#include "datatypes/Vector3.h"
#include "support/LogCapture.h"

namespace {

using MotionTest::Robot;

// Each test gets a scratch root directory, which the file test writes into, and a log capture for
// the messages the interpreter writes.
class DirectMove : public ::testing::Test {
protected:
    TestSupport::ScratchRoot root;
    TestSupport::LogCapture log;
};

// Returns command number at of the first program cast to T. It returns null when there is no
// program, the index is past the end or the command is of another type, and it holds the programs
// lock while looking.
template <class T>
T* Only(IPO& ipo, std::size_t at = 0) {
    auto lock = ipo.LockPrograms();
    if (ipo.programs.empty() || ipo.programs[0].commands.size() <= at) return nullptr;
    return dynamic_cast<T*>(ipo.programs[0].commands[at].get());
}

// A joint move with a velocity of 0.0005 loads no program, so Start is refused. The check takes
// either of the two refusal messages.
TEST_F(DirectMove, MovesReplaceTheProgramsAndCapTheirVelocity) {
    Robot robot(false, 3, IPO::IpoTypeDirect);
    const float joints[9] = {10, 20, 30, 0, 0, 0, 0, 0, 0};
    robot.ipo.MoveJoint(joints, 0.0005f);
    EXPECT_FALSE(robot.ipo.IsProgramLoaded());
    robot.ipo.Start();
    EXPECT_TRUE(log.Has("No Program loaded") || log.HasStartingWith("IPO:    Cannot start"));

    // Each accepted move replaces the loaded program: a joint velocity of 250 and a relative
    // velocity of 300 are both held to 100.
    robot.ipo.MoveJoint(joints, 250.0f);
    ASSERT_NE(Only<CommandJoint>(robot.ipo), nullptr);
    EXPECT_FLOAT_EQ(Only<CommandJoint>(robot.ipo)->velocity, 100.0f);

    robot.ipo.MoveRelativeJoint(joints, 300.0f);
    ASSERT_NE(Only<CommandRelative>(robot.ipo), nullptr);
    EXPECT_FLOAT_EQ(Only<CommandRelative>(robot.ipo)->velocity, 100.0f);
    // A relative joint move is built with motionKind 0.
    EXPECT_EQ(Only<CommandRelative>(robot.ipo)->motionKind, 0);

    // The Cartesian maximum of the robot (250 mm/s here) caps linear and relative moves.
    robot.ipo.MoveLinear(DataTypes::Vector3(1, 2, 3), DataTypes::Vector3(), DataTypes::Vector3(), 900.0f);
    ASSERT_NE(Only<CommandLinear>(robot.ipo), nullptr);
    EXPECT_FLOAT_EQ(Only<CommandLinear>(robot.ipo)->cartVelocity, 250.0f);
    robot.ipo.MoveRelativeTool(DataTypes::Vector3(0, 0, 5), DataTypes::Vector3(), DataTypes::Vector3(), 900.0f);
    ASSERT_NE(Only<CommandRelative>(robot.ipo), nullptr);
    EXPECT_FLOAT_EQ(Only<CommandRelative>(robot.ipo)->cartVelocity, 250.0f);
    EXPECT_EQ(Only<CommandRelative>(robot.ipo)->motionType, CommandRelative::CartTool);
    // Five direct moves leave a single program, because each one replaced the one before.
    EXPECT_EQ(robot.ipo.programs.size(), 1u);
}

// A relative joint move of +5 and -5 from zero reaches exactly 5 and -5, stays there through 50
// more cycles and logs its end only once.
TEST_F(DirectMove, AJointMoveRunsOnceAndReportsItsEnd) {
    Robot robot(false, 3, IPO::IpoTypeDirect);
    const float deltas[9] = {5, -5, 0, 0, 0, 0, 0, 0, 0};
    robot.ipo.MoveRelativeJoint(deltas, 50.0f);
    robot.ipo.Start();
    ASSERT_TRUE(robot.RunToStop());
    EXPECT_FLOAT_EQ(robot.state.jointSetPoint[0], 5.0f);
    EXPECT_FLOAT_EQ(robot.state.jointSetPoint[1], -5.0f);
    // Not repeated: one relative step only.
    for (int i = 0; i < 50; ++i) robot.Cycle();
    EXPECT_FLOAT_EQ(robot.state.jointSetPoint[0], 5.0f);
    EXPECT_EQ(log.Count("IPO: MoveTo done"), 1);
}

// Each kind of move, sent while one runs, ends the running one with an end event that says it was
// replaced, before its own start; a move that already ended is not answered twice.
TEST_F(DirectMove, AReplacedMoveIsAnsweredWithItsEnd) {
    using IPOTest::Event;
    using IPOTest::Events;
    const float joints[9] = {10, 5, 0, 0, 0, 0, 0, 0, 0};
    const float deltas[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    const DataTypes::Vector3 none;
    // Each move kind is a plain function pointer filled by a lambda without captures; the unused
    // parameters let one signature serve all five kinds.
    struct Kind {
        const char* name;
        void (*move)(IPO&, const float*, const float*, const DataTypes::Vector3&);
    };
    const Kind kinds[] = {
        {"Joint", [](IPO& ipo, const float* j, const float*, const DataTypes::Vector3&) { ipo.MoveJoint(j, 50); }},
        {"RelativeJoint",
         [](IPO& ipo, const float*, const float* d, const DataTypes::Vector3&) { ipo.MoveRelativeJoint(d, 50); }},
        {"Linear", [](IPO& ipo, const float*, const float*, const DataTypes::Vector3& v) {
             ipo.MoveLinear(DataTypes::Vector3(500, 0, 400), DataTypes::Vector3(180, 0, 180), v, 100);
         }},
        {"RelativeBase", [](IPO& ipo, const float*, const float*, const DataTypes::Vector3& v) {
             ipo.MoveRelativeBase(DataTypes::Vector3(0, 0, 5), v, v, 100);
         }},
        {"RelativeTool", [](IPO& ipo, const float*, const float*, const DataTypes::Vector3& v) {
             ipo.MoveRelativeTool(DataTypes::Vector3(0, 0, 5), v, v, 100);
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Each kind gets a new robot starting from the same joints, so events and state from
        // earlier kinds do not carry over.
        Robot robot(true, 3, IPO::IpoTypeDirect);
        const float start[9] = {0, 30, 30, 0, 30, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i) robot.state.jointSetPoint[i] = start[i];
        // Five moves in one burst, as from one write of a client: four replaced, the last run to its end.
        for (int k = 0; k < 5; ++k) {
            kind.move(robot.ipo, joints, deltas, none);
            robot.ipo.Start();
        }
        // Take hands over the events collected so far. Five starts are expected, and every start
        // after the first is preceded by a REPLACED stop for the move it displaced.
        const std::vector<Event> burst = Events::Take();
        std::vector<Event> expected;
        for (int k = 0; k < 5; ++k) {
            if (k > 0) expected.push_back({HXPEventStop, 0, 0, "REPLACED"});
            expected.push_back({HXPEventStart, 0, 0, ""});
        }
        EXPECT_EQ(burst, expected);
        // One replaced while it moves, then the last run to its end.
        for (int i = 0; i < 5; ++i) robot.Cycle();
        kind.move(robot.ipo, joints, deltas, none);
        robot.ipo.Start();
        ASSERT_TRUE(robot.RunToStop());
        const std::vector<Event> moving = Events::Take();
        ASSERT_FALSE(moving.empty());
        EXPECT_EQ(moving.front(), (Event{HXPEventStop, 0, 0, "REPLACED"}));
        // The last move runs on its own to its end, so the final event is its own stop and not a
        // REPLACED one.
        EXPECT_EQ(moving.back(), (Event{HXPEventStop, -1, 0, "PLAN"}));
        // Ended, stopped or refused by its velocity: nothing is left to answer.
        kind.move(robot.ipo, joints, deltas, none);
        robot.ipo.Start();
        // After the user stop, the MoveJoint with velocity 0 adds no event: the stopped move is
        // not answered a second time, and the refused move never starts.
        robot.ipo.Stop(IPO::USER, "");
        robot.ipo.MoveJoint(joints, 0.0f);
        const std::vector<Event> after = Events::Take();
        EXPECT_EQ(after, (std::vector<Event>{{HXPEventStart, 0, 0, ""}, {HXPEventStop, 0, 0, "USER"}}));
    }
}

// AddCommand calls append to one program named new.xml. Each command's succ[0] points to the next
// index and each pre to the one before, while the last command keeps succ[0] = -2. The refused
// joint command adds nothing, so three commands remain.
TEST_F(DirectMove, AddedCommandsChainAndTheirSettings) {
    Robot robot;
    const float joints[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    robot.ipo.AddCommandJoint(5, 12, joints, 150.0f);  // count held to 9, velocity to 100
    robot.ipo.AddCommandLinear(4, 1, 2, 3, 0, 0, 0, 0, 0, 0, 50.0f);
    robot.ipo.AddCommandWait(7, 1000);
    robot.ipo.AddCommandJoint(5, 6, joints, 0.0f);  // no velocity: not added
    {
        auto lock = robot.ipo.LockPrograms();
        ASSERT_EQ(robot.ipo.programs.size(), 1u);
        EXPECT_EQ(robot.ipo.programs[0].name, "new.xml");
        const auto& c = robot.ipo.programs[0].commands;
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0]->succ[0], 1);
        EXPECT_EQ(c[1]->succ[0], 2);
        EXPECT_EQ(c[2]->succ[0], -2);
        EXPECT_EQ(c[1]->pre, 0);
        EXPECT_EQ(c[2]->pre, 1);
    }
    // The added joint command keeps all nine target joints and gets acceleration 40 and smoothing
    // 20.
    const CommandJoint* joint = Only<CommandJoint>(robot.ipo, 0);
    ASSERT_NE(joint, nullptr);
    EXPECT_FLOAT_EQ(joint->velocity, 100.0f);
    EXPECT_FLOAT_EQ(joint->target.jointSetPoint[8], 9.0f);
    EXPECT_FLOAT_EQ(joint->acceleration, 40.0f);
    EXPECT_FLOAT_EQ(joint->smoothing, 20.0f);
    // The linear command asked for 50 is stored with 75 mm/s, and the log line below shows the
    // same value.
    EXPECT_FLOAT_EQ(Only<CommandLinear>(robot.ipo, 1)->cartVelocity, 75.0f);
    EXPECT_TRUE(log.Has("IPO:     Added joint motion"));
    EXPECT_TRUE(log.Has("IPO:     Added Command Linear: 1.0 2.0 3.0 --  0.0 0.0 0.0  with 75.0 mm/s"));
    EXPECT_TRUE(log.Has("IPO:     Added CommandWait 1000 ms"));
    // TouchUpLastCommand is checked only for the log line it writes.
    robot.ipo.TouchUpLastCommand();
    EXPECT_TRUE(log.Has("IPO:     TouchUp - not implemented yet"));
}

// Teaches a joint point, a 100 ms wait, digital output 3, a second joint point and a linear move,
// then writes program 0 to taught.xml. A second robot then loads and runs that file.
TEST_F(DirectMove, TaughtPointsAreSavedAndReplayed) {
    Robot teach(true);
    const float p1[9] = {0, 30, 30, 0, 30, 0, 0, 0, 0};
    const float p2[9] = {20, 40, 20, 10, 45, -15, 0, 0, 0};
    teach.ipo.AddCommandJoint(5, 6, p1, 50.0f);
    teach.ipo.AddCommandWait(7, 100);
    teach.ipo.AddCommandDIO(9, 3, true);
    teach.ipo.AddCommandJoint(5, 6, p2, 40.0f);
    // A line 60 mm along y from the first point, tool pointing down.
    std::unique_ptr<RobotKinematic> model = MotionTest::Kinematic();
    model->SetJoints(p1, false);
    DataTypes::RobotState pose;
    model->GetPosition(&pose);
    pose.UpdateABC();
    // The linear target is the first point's position moved 60 mm in y, keeping its A, B and C
    // angles so the tool orientation stays the same.
    const DataTypes::Vector3 at = pose.pose.GetTranslation() + DataTypes::Vector3(0, 60, 0);
    teach.ipo.AddCommandLinear(4, at.x, at.y, at.z, pose.A, pose.B, pose.C, 0, 0, 0, 60.0f);
    std::filesystem::create_directories(root.File("Data/Programs"));
    ASSERT_TRUE(teach.ipo.WriteXMLFile(0, "taught.xml"));

    Robot replay(true);
    ASSERT_TRUE(replay.LoadAndStart("taught.xml"));
    // Output 3 is set only after the first joint move and the wait, so at that moment the joints
    // must sit at p1 to within 0.001.
    ASSERT_TRUE(replay.CycleUntil([&]() { return replay.state.digitalOutputs[3]; }));
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(replay.state.jointSetPoint[i], p1[i], 0.001f) << i;
    // The second point is a corner the taught smoothing rounds: it comes back as taught.
    const CommandJoint* second = Only<CommandJoint>(replay.ipo, 3);
    ASSERT_NE(second, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(second->target.jointSetPoint[i], p2[i], 0.001f) << i;
    EXPECT_FLOAT_EQ(second->velocity, 40.0f);
    EXPECT_FLOAT_EQ(second->smoothing, 20.0f);
    ASSERT_TRUE(replay.RunToStop());
    // The final joint values are turned back into a position with the same model, to compare with
    // the taught end point within the 0.1 mm to which positions are written.
    model->SetJoints(replay.state.jointSetPoint, false);
    model->GetPosition(&pose);
    // Positions are written to 0.1 mm.
    EXPECT_LT((pose.pose.GetTranslation() - at).Magnitude(), 0.1f);
    EXPECT_FALSE(log.HasStartingWith("PathGen Error"));
}

}  // namespace
