// The PLC interface of the robot cycle against the simulated bus: inputs on
// the two I/O modules act once per rising edge, the status outputs reach the
// second module, and PLC triggers load and start programs.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "controller/BusRobotFixture.h"
#include "controller/CommandRunner.h"
#include "controller/IOModuleBusSupport.h"
#include "controller/PLCInterfaceTrigger.h"

namespace {

using IOBusTest::WaitFor;
using PLCTrigger::PLCInterfaceTrigger;

// Inputs of the first module, outputs of the second.
constexpr int EStopIn = 20, EnableIn = 21, PlayIn = 22, PauseIn = 23, ReferenceIn = 24, AltStartIn = 25,
              AltStopIn = 26, ShutdownIn = 30;
constexpr int NoFaultOut = 30, FaultOut = 31, RunningOut = 32, NotRunningOut = 33, ReferencedOut = 34;
// The output the test program switches on (first module).
constexpr int ProgramOut = 20;

// Sets the PLC interface's channel numbers on the shared LogSingleton settings, writes a program
// for the tests to load, and gives helpers that drive an input and wait for the action's log line.
class PLCInterfaceBus : public IOBusTest::RobotOnIOBus {
protected:
    // The base set-up runs first, and the settings are written before each test calls Start or
    // StartReady, so the robot sees them from its first cycle.
    void SetUp() override {
        IOBusTest::RobotOnIOBus::SetUp();
        // A reference, so these writes change the settings the robot reads. Active true lets
        // inputs be served; the last test sets it false to show that nothing is served then.
        PLCInterfaceSettings& plc = LogSingleton::instance()->get_plcInterfaceNr();
        plc.Active = true;
        plc.EnableNumber = EnableIn;
        plc.PlayNumber = PlayIn;
        plc.PauseNumber = PauseIn;
        plc.RequestReferenceNumber = ReferenceIn;
        plc.AltStartNumber = AltStartIn;
        plc.AltStopNumber = AltStopIn;
        plc.ShutdownNumber = ShutdownIn;
        plc.NoFaultNumber = NoFaultOut;
        plc.FaultNumber = FaultOut;
        plc.ProgramRunningNumber = RunningOut;
        plc.ProgramNotRunningNumber = NotRunningOut;
        plc.RobotIsReferenced = ReferencedOut;
        // The program switches DOut21 on and then waits 60 s, so it stays running through the
        // pause, continue and stop edges. The tests read that output at index ProgramOut (20), one
        // below the channel's number, just as trig.xml's DOut36 is read at index 35.
        TestSupport::WriteFile(sample.File("Data/Programs/plc.xml"),
                               "<Program><Output Nr=\"1\" Channel=\"DOut21\" State=\"true\"/>"
                               "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"60\"/></Program>");
    }
    // The shutdown test installs a run function whose lambda captures its local vector and mutex
    // by reference. Clearing it here keeps a later call from reaching those locals once that test
    // has ended.
    void TearDown() override {
        CommandRunner::SetRunFunction(nullptr);
        IOBusTest::RobotOnIOBus::TearDown();
    }

    // Raises the input and waits for the action's log line.
    void Rise(int channel, const std::string& line) {
        // Counting first makes the wait look for a new occurrence, so a line that an earlier edge
        // already logged does not end the wait at once.
        const int before = log.Count(line);
        // The input stays high after Rise. A second Rise on the same channel needs Input(channel,
        // false) in between, as the first test does for Enable, Pause and Play.
        ASSERT_NO_FATAL_FAILURE(Input(channel, true));
        ASSERT_TRUE(WaitFor([&]() { return log.Count(line) > before; })) << line;
    }
    // A whole edge: the input drops only after its action was logged, so the next Pulse on that
    // channel is again a rising edge.
    void Pulse(int channel, const std::string& line) {
        ASSERT_NO_FATAL_FAILURE(Rise(channel, line));
        ASSERT_NO_FATAL_FAILURE(Input(channel, false));
    }
    // The status outputs in the published state: no fault, fault, running, not running, referenced.
    std::vector<bool> Outputs() const {
        // One published snapshot is read, so all five values come from the same cycle.
        const DataTypes::RobotState s = State();
        return {s.digitalOutputs[NoFaultOut], s.digitalOutputs[FaultOut], s.digitalOutputs[RunningOut],
                s.digitalOutputs[NotRunningOut], s.digitalOutputs[ReferencedOut]};
    }
    // Polls until all five outputs equal want, in the order Outputs() uses.
    bool OutputsBecome(const std::vector<bool>& want) {
        return WaitFor([&]() { return Outputs() == want; });
    }
    // Compared in size before and after a wait to show that no new PLC action was logged.
    std::vector<std::string> PLCLines() const { return log.StartingWith("PLCInterface:"); }
};

// Wiring the E-stop monitor to EStopIn before Start lets the same test check what the PLC actions
// do with the E-stop both released and active.
TEST_F(PLCInterfaceBus, EachInputActsOncePerRisingEdgeAndTheOutputsFollow) {
    sample.EditRobot([](tinyxml2::XMLElement* robot) {
        robot->FirstChildElement("EStopMonitoring")->SetAttribute("DInChannel", EStopIn);
    });
    ASSERT_NO_FATAL_FAILURE(Start());
    bus.Process().ProvokesCuts();  // the E-stop input
    ASSERT_NO_FATAL_FAILURE(Input(EStopIn, true));  // active low: released
    EXPECT_TRUE(OutputsBecome({false, true, false, false, false})) << "drives not ready: fault";

    ASSERT_NO_FATAL_FAILURE(Rise(EnableIn, "PLCInterface: Enable"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Enable"); })) << "PLC: Enable";
    // The outputs are checked only after the enable has cleared the error, so the comparison does
    // not catch the state from before the enable.
    ASSERT_TRUE(WaitFor([&]() { return State().errorText == "NoError"; })) << State().errorText;
    EXPECT_TRUE(OutputsBecome({true, false, false, true, false}));
    RobotMaster::wait(300);
    EXPECT_EQ(log.Count("PLCInterface: Enable"), 1) << "held on, it acts once";
    // The first edge after start logs Enable and no Reset. The next edge on the same input, with
    // the robot now enabled, logs Reset instead.
    EXPECT_EQ(log.Count("PLCInterface: Reset"), 0);
    ASSERT_NO_FATAL_FAILURE(Input(EnableIn, false));
    ASSERT_NO_FATAL_FAILURE(Rise(EnableIn, "PLCInterface: Reset"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Reset"); })) << "PLC: Reset";

    ASSERT_NO_FATAL_FAILURE(Rise(ReferenceIn, "PLCInterface: Starting Reference All Joints"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: RefAll"); })) << "PLC: RefAll";
    ASSERT_NO_FATAL_FAILURE(WaitReferenced());
    // Referencing turns on only the last output; the fault and running outputs stay as they were
    // after the enable.
    EXPECT_TRUE(OutputsBecome({true, false, false, true, true}));

    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("plc.xml", true), 0);
    RobotMaster::wait(200);
    EXPECT_FALSE(rm->ipoMain.IsReplayRunning()) << "nothing runs before the play edge";
    ASSERT_NO_FATAL_FAILURE(Rise(PlayIn, "PLCInterface: Play"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Play"); })) << "PLC: Play";
    // ProgramOut going on shows that the program's first command ran, not just that the play edge
    // was logged.
    ASSERT_TRUE(WaitFor([&]() { return State().digitalOutputs[ProgramOut]; })) << "the program runs";
    EXPECT_TRUE(OutputsBecome({true, false, true, false, true}));

    ASSERT_NO_FATAL_FAILURE(Rise(PauseIn, "PLCInterface: Pause"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Pause"); })) << "PLC: Pause";
    EXPECT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStatePaused; }));
    // While paused, the running output is off and not running is on, the same as when idle.
    EXPECT_TRUE(OutputsBecome({true, false, false, true, true}));
    ASSERT_NO_FATAL_FAILURE(Input(PauseIn, false));
    // The same input that paused now continues, once it has been dropped and raised again.
    ASSERT_NO_FATAL_FAILURE(Rise(PauseIn, "PLCInterface: Continue"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Continue"); })) << "PLC: Continue";
    EXPECT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStateRunning; }));

    ASSERT_NO_FATAL_FAILURE(Input(PlayIn, false));
    // A second edge on PlayIn while the program runs logs Stop, and the run state goes to idle.
    ASSERT_NO_FATAL_FAILURE(Rise(PlayIn, "PLCInterface: Stop"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Stop"); })) << "PLC: Stop";
    EXPECT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStateIdle; }));
    EXPECT_TRUE(OutputsBecome({true, false, false, true, true}));
    // The status outputs reached the second module.
    EXPECT_TRUE(WaitFor([&]() { return bus.SawOutput(RunningOut, true) && bus.LastOutput(NotRunningOut); }));

    // With the E-stop input off every action is refused, and needs a new edge after it clears.
    for (int channel : {EnableIn, PlayIn, PauseIn, ReferenceIn}) ASSERT_NO_FATAL_FAILURE(Input(channel, false));
    // The input is active low, so false sets off the E-stop. Fault turns on and no fault turns
    // off, while the referenced output stays on.
    ASSERT_NO_FATAL_FAILURE(Input(EStopIn, false));
    ASSERT_TRUE(WaitFor([&]() { return rm->IsEStopDetected(); }));
    EXPECT_TRUE(OutputsBecome({false, true, false, false, true}));
    // Enable, Play, Pause and Reference were dropped just before this, and AltStart and AltStop
    // have never been raised, so each Rise below is a fresh edge that must log its refusal.
    const struct {
        int channel;
        const char* line;
    } refused[] = {
        {EnableIn, "PLCInterface: Enable requested but E-Stop detected"},
        {PlayIn, "PLCInterface: Play requested but E-Stop detected"},
        {PauseIn, "PLCInterface: Pause requested but E-Stop detected"},
        {ReferenceIn, "PLCInterface: Reference all requested but E-Stop detected"},
        {AltStartIn, "PLCInterface: AltStart requested but E-Stop detected"},
        {AltStopIn, "PLCInterface: AltStop requested but E-Stop detected"},
    };
    for (const auto& r : refused) ASSERT_NO_FATAL_FAILURE(Rise(r.channel, r.line));
    // All six inputs are still high when the E-stop clears. If no PLC line is added in the next
    // 300 ms, then an action needs a new edge after the clear, and held levels do not act.
    const std::size_t linesBefore = PLCLines().size();
    ASSERT_NO_FATAL_FAILURE(Input(EStopIn, true));
    RobotMaster::wait(300);
    EXPECT_EQ(PLCLines().size(), linesBefore) << "inputs held through the E-stop do not act";
    EXPECT_FALSE(rm->ipoMain.IsReplayRunning());
    for (const auto& r : refused) EXPECT_EQ(log.Count(r.line), 1) << r.line;
}

TEST_F(PLCInterfaceBus, PLCProgramControlNeverWaitsForAStepOnTheRobotThread) {
    ASSERT_NO_FATAL_FAILURE(StartReady());
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("plc.xml", true), 0);
    // The step waits summed over the three IPO instances are read before and after the whole
    // sequence. Any step the serving thread had to wait for would raise the sum.
    const auto waits = [&]() {
        return rm->ipoMain.GetStepWaits() + rm->ipoLogic.GetStepWaits() + rm->ipoDirect.GetStepWaits();
    };
    const uint64_t before = waits();
    // After StartReady the robot is already enabled, so the enable edge logs Reset, as the second
    // enable edge does in the first test.
    ASSERT_NO_FATAL_FAILURE(Pulse(EnableIn, "PLCInterface: Reset"));
    ASSERT_NO_FATAL_FAILURE(Pulse(PlayIn, "PLCInterface: Play"));
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStateRunning; }));
    ASSERT_NO_FATAL_FAILURE(Pulse(PauseIn, "PLCInterface: Pause"));
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStatePaused; }));
    ASSERT_NO_FATAL_FAILURE(Pulse(PauseIn, "PLCInterface: Continue"));
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStateRunning; }));
    ASSERT_NO_FATAL_FAILURE(Pulse(PlayIn, "PLCInterface: Stop"));
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStateIdle; }));
    // Every action ran on the robot thread, which is the one that steps: none held its cycle.
    EXPECT_EQ(waits(), before);
    // The stop reads as the PLC's stop, and no pause was made of it.
    EXPECT_EQ(rm->ipoMain.lastStopReason.load(), IPO::PLC);
    EXPECT_EQ(log.Count("IPO:    Pausing Program"), 1);
}

// The enable input while the program moves the arm (the motors on: a reset):
// the program brakes along its path to rest before the reset takes the
// set-points from where the joints stand, though the robot thread that serves
// the input cannot wait for its own cycles. Every module's set-points keep
// within its acceleration limit, and the arm stands at the end.
TEST_F(PLCInterfaceBus, AnEnableEdgeWhileTheProgramMovesTheArmResetsOnceItStands) {
    ASSERT_NO_FATAL_FAILURE(StartReady());
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("Demo.xml", true), 0);
    rm->ipoMain.replayMode = IPO::ReplaySingle;
    rm->StartProgram();
    // Joint 5's actual position must change by more than 5 degrees before the edge, so the reset
    // lands while the arm is moving.
    const float start = State().jointActual[4];
    ASSERT_TRUE(WaitFor([&]() { return std::fabs(State().jointActual[4] - start) > 5.0f; }))
        << "the program does not move the arm";
    // Frame count before the edge. Set-points from here on cover the braking, the reset and the
    // stand.
    const std::size_t mark = SimBusTest::ReadFrameLog(bus.Frames()).size();
    const int resets = log.Count("RobotMaster: Resetting DOuts on reset");
    ASSERT_NO_FATAL_FAILURE(Rise(EnableIn, "PLCInterface: Reset"));
    ASSERT_TRUE(WaitFor([&]() { return log.Count("RobotMaster: Resetting DOuts on reset") > resets; }));
    // Frame count at the reset. Only frames after it are used to wait for enough set-points.
    const std::size_t reset = SimBusTest::ReadFrameLog(bus.Frames()).size();
    // Groups each v3 position set-point by module, taken as id / 0x10 (id 0x35 gives module 3),
    // with the value Be32 reads at offset 2. std::map keeps the modules in ascending order.
    const auto setPointsSince = [&](std::size_t from) {
        std::map<int, std::vector<int32_t>> out;
        const std::vector<SimBusTest::CANopenFrame> all = SimBusTest::ReadFrameLog(bus.Frames());
        for (std::size_t i = from; i < all.size(); ++i)
            if (BusRobotTest::IsV3PositionSetPoint(all[i])) out[all[i].id / 0x10].push_back(BusRobotTest::Be32(all[i], 2));
        return out;
    };
    // The wait ends when all six modules have sent set-points since the reset and the first module
    // has more than 30, enough for the stand at the end to show.
    ASSERT_TRUE(WaitFor([&]() {
        const auto after = setPointsSince(reset);
        return after.size() == 6 && after.begin()->second.size() > 30;
    }));
    EXPECT_FALSE(rm->ipoMain.IsReplayRunning());

    // The sample's joints: 500 deg/s^2, 10 ms cycle.
    static constexpr double kGearScale[6] = {190.0, -190.0, 100.0, 50.0, 50.0, 50.0};
    // The modules are expected to be numbered 1 to 6, since each number indexes kGearScale at
    // module - 1.
    const std::map<int, std::vector<int32_t>> setPoints = setPointsSince(mark);
    ASSERT_EQ(setPoints.size(), 6u);
    for (const auto& [module, series] : setPoints) {
        SCOPED_TRACE("module " + std::to_string(module));
        // The per-cycle change of a 500 deg/s^2 move at 10 ms, times the module's factor, plus 2.
        // Module 1 gives 500·0.01·0.01·190 + 2 = 11.5, and modules 4 to 6 give 4.5.
        const double limit = 500.0 * 0.010 * 0.010 * std::fabs(kGearScale[module - 1]) + 2.0;
        EXPECT_LE(SimBusTest::PeakStepChange(series), limit);
        ASSERT_GT(series.size(), 2u);
        // Equal last two set-points mean the module stands.
        EXPECT_EQ(series.back(), series[series.size() - 2]) << "still moves";
    }
}

// Successive AltStart pulses go through reset/enable, reference all and start. Successive AltStop
// pulses go through pause, stop and reset, and each step is checked before the next pulse.
TEST_F(PLCInterfaceBus, OneButtonStartAndStopWalkThroughEnableReferenceRunPauseStopAndReset) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(rm->ipoMain.LoadProgramSynchronous("plc.xml", true), 0);
    ASSERT_NO_FATAL_FAILURE(Pulse(AltStartIn, "PLCInterface: AltStart - Reset/Enable"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Reset/Enable"); })) << "PLC: Reset/Enable";
    ASSERT_TRUE(WaitFor([&]() { return State().errorText == "NoError"; })) << State().errorText;
    ASSERT_NO_FATAL_FAILURE(Pulse(AltStartIn, "PLCInterface: AltStart - RefAll"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: RefAll"); })) << "PLC: RefAll";
    ASSERT_NO_FATAL_FAILURE(WaitReferenced());
    ASSERT_NO_FATAL_FAILURE(Pulse(AltStartIn, "PLCInterface: AltStart - StartProgram"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Start"); })) << "PLC: Start";
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.IsReplayRunning(); }));

    ASSERT_NO_FATAL_FAILURE(Pulse(AltStopIn, "PLCInterface: AltStop - Pause"));
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStatePaused; }));
    ASSERT_NO_FATAL_FAILURE(Pulse(AltStopIn, "PLCInterface: AltStart - StopProgram"));
    ASSERT_TRUE(WaitFor([&]() { return rm->ipoMain.GetRunState() == IPO::RunStateIdle; }));
    // Counted before the pulse, so the wait sees the reset this pulse causes.
    const int resets = log.Count("RobotMaster:  Resetting Joints");
    ASSERT_NO_FATAL_FAILURE(Pulse(AltStopIn, "PLCInterface: AltStart - Reset"));
    EXPECT_TRUE(WaitFor([&]() { return log.Count("RobotMaster:  Resetting Joints") > resets; }));
}

// The run function is replaced with a recorder, so the shutdown's command is captured and not run.
// The mutex guards the vector between the call that records and the test's reads.
TEST_F(PLCInterfaceBus, ShutdownInputStopsTheProgramAndPowersOff) {
    std::vector<std::string> commands;
    std::mutex commandMutex;
    CommandRunner::SetRunFunction([&](const std::string& command) {
        std::lock_guard<std::mutex> lock(commandMutex);
        commands.push_back(command);
        return 0;
    });
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Rise(ShutdownIn, "PLCInterface: Shutting down the system"));
    EXPECT_TRUE(WaitFor([&]() { return HasMessage("PLC: Shutdown"); })) << "PLC: Shutdown";
    ASSERT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> lock(commandMutex);
        return !commands.empty();
    }));
    std::lock_guard<std::mutex> lock(commandMutex);
    // Exactly one command was run, the power-off.
    EXPECT_EQ(commands, std::vector<std::string>{"systemctl poweroff"});
}

TEST_F(PLCInterfaceBus, InactiveInterfaceServesNothingButTriggersStillFire) {
    // Set before StartReady, so the interface is inactive from the robot's start.
    LogSingleton::instance()->get_plcInterfaceNr().Active = false;
    TestSupport::WriteFile(sample.File("Data/Programs/trig.xml"),
                           "<Program><Output Nr=\"1\" Channel=\"DOut36\" State=\"true\"/>"
                           "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"60\"/></Program>");
    ASSERT_NO_FATAL_FAILURE(StartReady());
    // Channels 64 and 100 are reported as invalid, each once across the waits that follow.
    rm->AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, 64, PLCInterfaceTrigger::Program, "trig.xml"));
    rm->AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::GSig, 100, PLCInterfaceTrigger::Program, "trig.xml"));
    // Two triggers on one input: the second edge comes while the first load runs.
    rm->AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, PlayIn, PLCInterfaceTrigger::Program, "trig.xml"));
    rm->AddPLCTrigger(PLCInterfaceTrigger(true, PLCInterfaceTrigger::DIn, PlayIn, PLCInterfaceTrigger::Program, "trig.xml"));

    // With the interface inactive, the enable logs nothing and the no fault and not running
    // outputs stay off.
    ASSERT_NO_FATAL_FAILURE(Input(EnableIn, true));
    RobotMaster::wait(300);
    EXPECT_TRUE(PLCLines().empty()) << "inputs are not served";
    EXPECT_FALSE(State().digitalOutputs[NoFaultOut]);
    EXPECT_FALSE(State().digitalOutputs[NotRunningOut]);
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 0 has invalid channel 64"), 1) << "reported once";
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 1 has invalid channel 100"), 1) << "reported once";

    ASSERT_NO_FATAL_FAILURE(Input(PlayIn, true));
    ASSERT_TRUE(WaitFor([&]() { return State().digitalOutputs[35]; })) << "the trigger's program runs";
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 2 detected!"), 1);
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 3 detected!"), 1);
    EXPECT_EQ(log.Count("RobotMaster: Could not load program, IPO is still loading a program!"), 1);
    EXPECT_EQ(log.Count("Starting Program"), 1) << "one load, one start";
    EXPECT_EQ(rm->ipoMain.GetProgramFile(), "trig.xml");
    // PlayIn stays high for another 300 ms and trigger 2 still counts one detection.
    RobotMaster::wait(300);
    EXPECT_EQ(log.Count("RobotMaster: PLC-Interface - Trigger 2 detected!"), 1) << "held on, it fires once";
}

}  // namespace
