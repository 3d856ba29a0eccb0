// The joint-module protocol v1 driver: its part of the robot file with the
// exit on errors, and the driver against the simulated v1 modules and a
// plain bus participant.

#include "hardware/HardwareProtocolFactory.h"
#include "hardware/HardwareProtocolVQTCAN.h"
#include "hardware/VQTCANV2TestSupport.h"

#include "common/LogSingleton.h"

#include <chrono>
#include <cmath>
#include <thread>

using Codec = Hardware::VQTCANCodec;
using V2Test::TestClock;

namespace {

// Thrown by the test's exit function: the reading must stop where it called it.
struct ExitCalled {
    // The status the driver passed to its exit function; InitDriver returns it so a test can
    // compare it with the expected exit code.
    int status;
};

// Each test gets a scratch directory holding a copy of v1-robot.xml, a captured log, a bus hub on
// bus.sock and an exit function that throws. A test builds the driver itself through InitDriver,
// and adds the simulated modules, a plain peer or both as it needs them.
class V1Driver : public ::testing::Test {
protected:
    static constexpr const char* kRobotFile = "Data/Robots/v1-robot.xml";

    void SetUp() override {
        // The test clock is reset before anything else runs, so the timing tests start from the
        // same clock however earlier tests left it.
        TestClock::Reset();
        root = std::make_unique<TestSupport::ScratchRoot>();
        log = std::make_unique<HardwareTest::LogCapture>();
        TestSupport::CopyFixture("v1-robot.xml", RobotFilePath());
        // A throwing exit function turns the driver's exit on a bad robot file into an exception.
        // The exception unwinds out of Init right where the exit was called, so the rest of the
        // file is never read, and the test process keeps running.
        Hardware::HardwareProtocolVQTCAN::SetExitFunction([](int status) { throw ExitCalled{status}; });
        std::string error;
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without a hub.
        ASSERT_TRUE(hub.Start(SocketPath(), std::string(), &error)) << error;
    }
    void TearDown() override {
        // The driver and the peer are released while the hub they are connected to is still
        // running. The hub is stopped only after both are gone, and the simulated modules attached
        // to it go after that.
        driver.reset();
        peer.reset();
        hub.Stop();
        sim.reset();
        // The throwing exit function is removed only after the driver is gone, so the driver never
        // holds the test's function beyond this fixture.
        Hardware::HardwareProtocolVQTCAN::SetExitFunction(nullptr);
        log.reset();
        root.reset();
        TestClock::Reset();
    }

    std::string SocketPath() const { return root->File("bus.sock"); }
    std::string RobotFilePath() const { return root->File(kRobotFile); }

    void WriteRobotFile(const std::function<void(tinyxml2::XMLElement* bus)>& edit) {
        tinyxml2::XMLDocument doc;
        // Each call starts from the untouched fixture rather than from the current robot file, so
        // the edits of one case never carry into the next one.
        ASSERT_EQ(doc.LoadFile(TestSupport::FixturePath("v1-robot.xml").c_str()), tinyxml2::XML_SUCCESS);
        edit(doc.FirstChildElement("Robot")->FirstChildElement("BusConfiguration"));
        ASSERT_EQ(doc.SaveFile(RobotFilePath().c_str()), tinyxml2::XML_SUCCESS);
    }

    // -1 when Init did not call the exit function.
    int InitDriver() {
        // Every call builds a new driver, which replaces the previous one. The driver reads time
        // through TestClock::Now, so a test can hold or advance the clock that the driver sees.
        driver = std::make_unique<Hardware::HardwareProtocolVQTCAN>(nullptr, &TestClock::Now);
        // The driver is pointed at the hub's socket before Init runs.
        driver->canInterface.SetSimulatedBus(SocketPath());
        try {
            driver->Init("testbot", "Arm", RobotFilePath());
        } catch (const ExitCalled& e) {
            return e.status;
        }
        return -1;
    }

    // The simulated modules of the robot file on the hub.
    void Simulate() {
        // The simulated modules are built from the same robot file the driver reads, so their CAN
        // IDs match the driver's joints.
        sim = std::make_unique<CanSim::SimFaultChannel>(hub);
        CanSim::SimRobotConfig config;
        std::string error;
        ASSERT_TRUE(CanSim::SimRobotConfig::Load(RobotFilePath(), config, error)) << error;
        ASSERT_TRUE(sim->Populate(config, error)) << error;
    }
    void StartRobot() {
        // ASSERT_NO_FATAL_FAILURE is needed because a failed ASSERT inside Simulate only returns
        // from Simulate; without it the test would go on to start a driver with no modules.
        ASSERT_NO_FATAL_FAILURE(Simulate());
        ASSERT_EQ(InitDriver(), -1);
        ASSERT_TRUE(driver->Connect());
    }

    CanSim::Peer& Peer() {
        // The peer connects on first use; later calls return the same peer, so all of its frames
        // arrive in one queue.
        if (!peer) peer = HardwareTest::ConnectPeer(hub, SocketPath());
        return *peer;
    }

    // One control cycle. The error codes and the short error are read before SetJoints and
    // GetJoints, so lastShortError holds the status from before this cycle's exchange. That is why
    // some tests run one more Cycle before they check it. The 1 ms sleep gives the simulated
    // modules time to answer.
    void Cycle() {
        driver->GetErrorHexCode(state.jointErrorCodes);
        lastShortError = driver->GetErrorShort();
        driver->SetJoints(state);
        driver->GetJoints(&state);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Runs Cycle repeatedly until pred holds, for as long as HardwareTest::RepeatUntil allows, and
    // returns its result.
    bool CycleUntil(const std::function<bool()>& pred) { return HardwareTest::RepeatUntil([&] { Cycle(); }, pred); }
    static bool WaitUntil(const std::function<bool()>& pred) { return HardwareTest::WaitUntil(pred); }

    std::unique_ptr<TestSupport::ScratchRoot> root;
    std::unique_ptr<HardwareTest::LogCapture> log;
    CanSim::Hub hub;
    std::unique_ptr<CanSim::SimFaultChannel> sim;
    std::unique_ptr<CanSim::Peer> peer;
    std::unique_ptr<Hardware::HardwareProtocolVQTCAN> driver;
    DataTypes::RobotState state;
    std::string lastShortError;
};

TEST_F(V1Driver, FactoryBuildsItForVQTCAN) {
    // The factory is given only the name "VQTCAN" and no robot file, yet the new driver already
    // reports 3 robot joints.
    auto built = Hardware::HardwareProtocolFactory::Create("VQTCAN", nullptr);
    ASSERT_NE(built, nullptr);
    EXPECT_NE(dynamic_cast<Hardware::HardwareProtocolVQTCAN*>(built.get()), nullptr);
    EXPECT_EQ(built->robotJointCount, 3);
}

TEST_F(V1Driver, ReadsItsPartOfTheRobotFile) {
    // The fixture gives joint 1 CAN ID 32, GearScale -190 and GearZero 32000, and joint 2 GearZero
    // 30000. The log lines below show that the values read in are also written to the log in that
    // format.
    ASSERT_EQ(InitDriver(), -1);
    EXPECT_EQ(driver->robotJointCount, 3);
    EXPECT_EQ(driver->moduleCount, 3);
    EXPECT_FLOAT_EQ(driver->gapMs, 0.0f);
    EXPECT_EQ(driver->jointData[1].canId, 32);
    EXPECT_FLOAT_EQ(driver->jointData[1].gearScale, -190.0f);
    EXPECT_FLOAT_EQ(driver->jointData[2].gearZero, 30000.0f);
    EXPECT_FLOAT_EQ(driver->jointData[1].currentZero, 5.0f);
    // Joint 2 has no current attributes: defaults and their error lines.
    EXPECT_FLOAT_EQ(driver->jointData[2].currentScale, 1.0f);
    EXPECT_FLOAT_EQ(driver->jointData[2].currentZero, 30.0f);
    EXPECT_TRUE(log->HasError("ProtocolVQTCANV: joint CurrentScale not found!"));
    EXPECT_TRUE(log->HasError("ProtocolVQTCANV: joint CurrentZero not found!"));
    EXPECT_TRUE(log->Has("ProtocolVQTCAN: GapMS: 0.0"));
    EXPECT_TRUE(log->Has("Protocol VQTCAN: 3 joints:"));
    EXPECT_TRUE(log->Has("   Joint 1: CAN ID 32 - GearScale -190.000 - GearZero 32000.000"));
    // All three IDs start at 1, so a sum of 0 shows that GetDIOModuleIDs set each of them to 0.
    unsigned char a = 1, b = 1, c = 1;
    driver->GetDIOModuleIDs(a, b, c);
    EXPECT_EQ(a + b + c, 0);
}

// Every case edits a fresh copy of the fixture and must end Init with exit status 46 and its own
// error line. Out-of-range values count as missing: a GapMS of -1, an ID of 256 (more than a byte)
// and a GearScale of 0 or nan each give the same "not found" line as an absent attribute.
TEST_F(V1Driver, ConfigurationErrorsEndWithStatus46) {
    using Edit = std::function<void(tinyxml2::XMLElement*)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string line;
    };
    const auto joint = [](tinyxml2::XMLElement* bus, int i) {
        return bus->FirstChildElement(("Joint" + std::to_string(i)).c_str());
    };
    const Case cases[] = {
        {"no GapMS", [](tinyxml2::XMLElement* b) { b->DeleteAttribute("GapMS"); },
         "ProtocolVQTCAN: attribute GapMS not found in line BusConfiguration of project file!"},
        {"GapMS -1", [](tinyxml2::XMLElement* b) { b->SetAttribute("GapMS", -1.0); },
         "ProtocolVQTCAN: attribute GapMS not found in line BusConfiguration of project file!"},
        {"no Joints", [](tinyxml2::XMLElement* b) { b->DeleteChild(b->FirstChildElement("Joints")); },
         "ProtocolVQTCAN: line Joints not found in project file!"},
        {"seven joints", [](tinyxml2::XMLElement* b) { b->FirstChildElement("Joints")->SetAttribute("NrOfJoints", 7); },
         "ProtocolVQTCAN: attribute \"NrOfJoints\" in line \"Joints\" of robot ini file " + RobotFilePath() +
             " is \"7\", not a joint count from 0 to 6!"},
        {"Joint2 missing", [&](tinyxml2::XMLElement* b) { b->DeleteChild(joint(b, 2)); },
         "ProtocolVQTCAN: joint definition not found!"},
        {"ID 256", [&](tinyxml2::XMLElement* b) { joint(b, 1)->SetAttribute("ID", 256); },
         "ProtocolVQTCAN: joint ID not found!"},
        {"ID missing", [&](tinyxml2::XMLElement* b) { joint(b, 1)->DeleteAttribute("ID"); },
         "ProtocolVQTCAN: joint ID not found!"},
        {"GearScale 0", [&](tinyxml2::XMLElement* b) { joint(b, 0)->SetAttribute("GearScale", 0.0); },
         "ProtocolVQTCAN: joint GearScale not found!"},
        {"GearScale nan", [&](tinyxml2::XMLElement* b) { joint(b, 0)->SetAttribute("GearScale", "nan"); },
         "ProtocolVQTCAN: joint GearScale not found!"},
        {"GearZero missing", [&](tinyxml2::XMLElement* b) { joint(b, 2)->DeleteAttribute("GearZero"); },
         "ProtocolVQTCAN: joint GearZero not found!"},
    };
    for (const Case& c : cases) {
        // The log is cleared for each case, so HasError and StartingWith see only the lines of
        // this case.
        log->Clear();
        WriteRobotFile(c.edit);
        EXPECT_EQ(InitDriver(), 46) << c.name;
        EXPECT_TRUE(log->HasError(c.line)) << c.name;
        // No "   Joint 2:" listing line may appear. The throw leaves Init at the error, so the
        // joint listing is never written.
        EXPECT_EQ(log->StartingWith("   Joint 2:").size(), 0u) << c.name << ": the reading stops at the error";
    }

    // The file itself.
    log->Clear();
    // A truncated document fails to parse. The error line names the file and a parse line, and the
    // line number is not checked.
    TestSupport::WriteFile(RobotFilePath(), "<Robot><BusConfiguration");
    EXPECT_EQ(InitDriver(), 46);
    EXPECT_TRUE(log->HasErrorContaining("ProtocolVQTCAN: could not read ini correctly: " + RobotFilePath() + ", line "));
    // A root element with a different name, then a Robot element with no BusConfiguration, each
    // get their own error line with the same exit status 46.
    TestSupport::WriteFile(RobotFilePath(), "<Robo/>");
    EXPECT_EQ(InitDriver(), 46);
    EXPECT_TRUE(log->HasError("ProtocolVQTCAN: line Robot not found in project file!"));
    TestSupport::WriteFile(RobotFilePath(), "<Robot/>");
    EXPECT_EQ(InitDriver(), 46);
    EXPECT_TRUE(log->HasError("ProtocolVQTCAN: line BusConfiguration not found in project file!"));
}

TEST_F(V1Driver, SetPointFramesCarryOneCounterPerFrame) {
    // No simulated modules are used here. The peer connects before Connect, so it receives every
    // frame the driver sends, starting with the CAN interface's connect test frame.
    ASSERT_EQ(InitDriver(), -1);
    Peer();
    ASSERT_TRUE(driver->Connect());
    state.jointSetPoint[0] = 0.0f;
    // Joint 1: 10 times GearScale -190 gives -1900, plus GearZero 32000 gives 30100, which is
    // 0x7594 in bytes 2 and 3.
    state.jointSetPoint[1] = 10.0f;    // -1900 + 32000 = 30100
    // Joint 2: 400 times 100 plus 30000 gives 70000, which is above 16 bits. It goes out as
    // 0xFFFF.
    state.jointSetPoint[2] = 400.0f;   // 70000 clamps to 65535
    // Bit 1 of joint 0's outputs shows up as 0x02 in byte 5 of the first frame. The other two
    // frames keep 0 in byte 5.
    driver->SetIO(0, 1, true);
    driver->SetIO(0, 5, true);  // no such output: changes nothing
    driver->SetIO(7, 1, true);  // no such joint
    driver->SetJoints(state);
    // Three SetJoints calls make nine frames, one per joint per call. The counter rises by one for
    // each frame, not for each call. Setting the counter to 98 gives the sequence 98, 99, 0, so it
    // wraps after 99.
    driver->SetJoints(state);
    driver->counter = 98;
    driver->SetJoints(state);

    std::vector<can_frame> frames;
    can_frame f;
    // The CAN interface's own connect test frame is not a set-point.
    while (frames.size() < 9 && Peer().Receive(f, HardwareTest::kWaitMs))
        if (f.can_dlc == 6) frames.push_back(f);
    ASSERT_EQ(frames.size(), 9u);
    const int counters[9] = {0, 1, 2, 3, 4, 5, 98, 99, 0};
    for (int i = 0; i < 9; ++i) {
        // The frames come in joint order on each call: CAN ID 16, then 32, then 48.
        EXPECT_EQ(static_cast<int>(frames[i].can_id), 16 * (i % 3 + 1));
        ASSERT_EQ(frames[i].can_dlc, 6);
        EXPECT_EQ(frames[i].data[4], counters[i]) << i;
    }
    // Joint 0's set-point of 0 goes out as 0x7D00, which is 32000.
    EXPECT_EQ(V2Test::Bytes(frames[0]), (std::vector<int>{0x04, 0x80, 0x7D, 0x00, 0, 0x02}));
    EXPECT_EQ(V2Test::Bytes(frames[1]), (std::vector<int>{0x04, 0x80, 0x75, 0x94, 1, 0x00}));
    EXPECT_EQ(V2Test::Bytes(frames[2]), (std::vector<int>{0x04, 0x80, 0xFF, 0xFF, 2, 0x00}));
}

TEST_F(V1Driver, DrivesTheSimulatedModules) {
    // No module has answered yet, so every joint reports 0x200 rather than a CAN error code, and
    // the motors count as disabled.
    StartRobot();
    // Before any answer every joint is dead, not merely in CAN error.
    int codes[16] = {};
    driver->GetErrorHexCode(codes);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(codes[i], 0x200) << i;
    EXPECT_FALSE(driver->GetMotorEnabled());

    // Once every simulated module has answered, each one reports 0x04.
    ASSERT_TRUE(CycleUntil([&] {
        return state.jointErrorCodes[0] == 0x04 && state.jointErrorCodes[1] == 0x04 && state.jointErrorCodes[2] == 0x04;
    }));
    // One more cycle is needed because Cycle reads the short error before its exchange.
    Cycle();
    EXPECT_EQ(lastShortError, "MNE");
    std::string texts[16];
    driver->GetError(texts);
    EXPECT_EQ(texts[0], "MNE");

    // The error is reset before the enable.
    driver->ResetError();
    driver->EnableMotors(true);
    EXPECT_TRUE(log->Has("Enabling motors"));
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    // Joint 2 at 2.5 with GearScale 100 and GearZero 30000 becomes raw 30250, which the simulated
    // module on CAN ID 48 must have received as its target.
    const float target[3] = {10.0f, -5.0f, 2.5f};
    for (int i = 0; i < 3; ++i) state.jointSetPoint[i] = target[i];
    ASSERT_TRUE(CycleUntil([&] {
        for (int i = 0; i < 3; ++i)
            if (std::fabs(state.jointActual[i] - target[i]) > 0.02f) return false;
        return true;
    }));
    EXPECT_EQ(sim->JointV1(48)->GetSnapshot().targetRaw, 30250);
    std::string status, shortCode;
    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status: no error");
    EXPECT_TRUE(driver->noError);
    EXPECT_FLOAT_EQ(driver->jointData[0].current, 120.0f);
    EXPECT_FLOAT_EQ(driver->jointData[1].current, 125.0f);

    // Inputs and the referenced flag come back in byte 7.
    sim->SetDigitalInputs(32, 0x05);
    sim->JointV1(32)->SetReferenced(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->jointData[1].digitalInputs == 0x85; }));
    EXPECT_EQ(driver->jointData[1].referencedV1, 1);

    // Outputs go out in byte 5.
    driver->SetIO(2, 3, true);
    ASSERT_TRUE(CycleUntil([&] { return sim->JointV1(48)->GetSnapshot().lastOutputByte == 0x08; }));

    // Error bits of a module.
    sim->SetErrorBits(16, 0x40);
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "_OC"; }));
    EXPECT_TRUE(log->Has("CAN status changed:  - over current"));
    EXPECT_FALSE(driver->GetMotorEnabled());

    // Set to zero: the module's position becomes its zero raw value.
    driver->EnableMotors(false);
    EXPECT_TRUE(log->Has("Disabling motors"));
    // The joint is disabled first. After the zero, joint 2 reads back (32000 - 30000) / 100 = 20.
    driver->SetToZeroPos(2);
    ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[2] - 20.0f) < 0.01f; }));  // (32000-30000)/100
    EXPECT_EQ(sim->JointV1(48)->GetSnapshot().commands[0x08], 2u);
    EXPECT_TRUE(log->Has("Setting joint 2 to zero pos"));
}

TEST_F(V1Driver, ARestartedControllerLeavesEnabledModulesStanding) {
    // A driver is destroyed while its modules are enabled. A new driver must take over without
    // moving them.
    StartRobot();
    driver->ResetError();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    state.jointSetPoint[2] = 5.0f;
    ASSERT_TRUE(CycleUntil([&] { return std::fabs(state.jointActual[2] - 5.0f) < 0.02f; }));
    const double standing = sim->JointV1(48)->GetSnapshot().positionRaw;

    // The controller dies; the modules keep power and stay enabled. A new one
    // starts with the project's home in its set-points.
    driver.reset();
    ASSERT_TRUE(sim->JointV1(48)->GetSnapshot().enabled);
    state = DataTypes::RobotState();
    // The new state asks for 90 on every joint, far from the 5 that joint 2 stands at. Any move
    // would therefore show up in the raw position.
    for (int i = 0; i < 3; ++i) state.jointSetPoint[i] = 90.0f;
    ASSERT_EQ(InitDriver(), -1);
    ASSERT_TRUE(driver->Connect());
    // Three hundred cycles with the 90 set-points must leave the module disabled and at the same
    // raw position, while the actual value reads back the 5 it stands at.
    for (int k = 0; k < 300; ++k) Cycle();
    EXPECT_FALSE(sim->JointV1(48)->GetSnapshot().enabled);
    EXPECT_DOUBLE_EQ(sim->JointV1(48)->GetSnapshot().positionRaw, standing) << "moved without a command";
    EXPECT_TRUE(driver->JointPositionsKnown());
    EXPECT_NEAR(state.jointActual[2], 5.0f, 0.02f);

    // The operator's reset takes the set-points from the modules; the enable moves nothing.
    for (int i = 0; i < 3; ++i) state.jointSetPoint[i] = state.jointActual[i];
    driver->ResetError();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    for (int k = 0; k < 100; ++k) Cycle();
    EXPECT_NEAR(sim->JointV1(48)->GetSnapshot().positionRaw, standing, 1.0);
}

TEST_F(V1Driver, ReportsTheModulesReferencedFlags) {
    // The referenced flags are compared only after every joint has reported, so the first reading
    // comes from real status frames and not from start-up values.
    StartRobot();
    bool referenced[16] = {};
    int all = -1;
    ASSERT_TRUE(CycleUntil([&] { return driver->JointPositionsKnown(); }));
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_EQ(all, 0);
    EXPECT_FALSE(driver->referencedAll);
    sim->JointV1(16)->SetReferenced(true);
    sim->JointV1(32)->SetReferenced(true);
    // Each module reports in its own status frame: wait for both.
    ASSERT_TRUE(
        CycleUntil([&] { return driver->jointData[0].referencedV1 == 1 && driver->jointData[1].referencedV1 == 1; }));
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_TRUE(referenced[0]);
    EXPECT_TRUE(referenced[1]);
    EXPECT_FALSE(referenced[2]);
    // With two of the three modules referenced, the all-referenced value stays 0.
    EXPECT_EQ(all, 0);
    sim->JointV1(48)->SetReferenced(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->referencedAll.load(); }));
    driver->GetReferenceStatus(referenced, &all);
    EXPECT_TRUE(referenced[2]);
    EXPECT_EQ(all, 1);
}

TEST_F(V1Driver, PositionsAreKnownOnceEveryJointReportedSinceTheConnect) {
    // The module on CAN ID 32 is silenced before the driver starts, so the driver's second joint
    // never reports.
    ASSERT_NO_FATAL_FAILURE(Simulate());
    sim->Silence(32, true);
    ASSERT_EQ(InitDriver(), -1);
    // Before Connect, the positions count as known.
    EXPECT_TRUE(driver->JointPositionsKnown()) << "no bus: nothing reaches a module";
    ASSERT_TRUE(driver->Connect());
    EXPECT_FALSE(driver->JointPositionsKnown());
    // The joints on CAN IDs 16 and 48 answer, but the positions stay unknown until the silenced
    // one reports too.
    ASSERT_TRUE(CycleUntil([&] { return state.jointErrorCodes[0] == 0x04 && state.jointErrorCodes[2] == 0x04; }));
    EXPECT_FALSE(driver->JointPositionsKnown()) << "joint 2 has not reported";

    sim->Silence(32, false);
    ASSERT_TRUE(CycleUntil([&] { return driver->JointPositionsKnown(); }));
}

// While enabled, a joint that stops answering is dead within a few 10-ms cycles
// (not after the 2-s age), named in the log; the others keep their status.
TEST_F(V1Driver, SilentJointIsDeadWithinCyclesWhileEnabled) {
    StartRobot();
    driver->ResetError();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    // The bus is settled before the clock is held, so replies still in transit before the silence
    // are handled first.
    HardwareTest::SettleBus(Peer(), driver->canInterface);
    // From here the clock moves only through Advance. Each check of the condition adds 10 ms, so
    // the count of checks measures the time the driver saw.
    TestClock::Hold();
    sim->Silence(32, true);
    HardwareTest::SettleBus(Peer(), driver->canInterface);  // replies under way land first
    int cycles = 0;
    ASSERT_TRUE(CycleUntil([&] {
        TestClock::Advance(10);
        ++cycles;
        return driver->jointData[1].errorCode == 0x200;
    }));
    // Ten checks of 10 ms each means the joint was declared dead within 100 ms.
    EXPECT_LE(cycles, 10) << "100 ms of 10-ms cycles";
    EXPECT_EQ(driver->jointData[0].errorCode, 0u);
    EXPECT_EQ(driver->jointData[2].errorCode, 0u);
    // The log line is written once, even though the joint stays silent over several cycles.
    EXPECT_EQ(log->CountContaining("ProtocolVQTCAN: joint 2 (CAN ID 32) stopped answering"), 1);
    EXPECT_FALSE(driver->GetMotorEnabled());

    sim->Silence(32, false);
    // Once the module answers again, the joint's error code returns to 0.
    ASSERT_TRUE(CycleUntil([&] {
        TestClock::Advance(10);
        return driver->jointData[1].errorCode == 0;
    }));
}

TEST_F(V1Driver, SilentModuleIsDeadAfterTwoSeconds) {
    // The clock is not held here, so it runs only from the test's own Advance calls.
    StartRobot();
    driver->ResetError();
    driver->EnableMotors(true);
    ASSERT_TRUE(CycleUntil([&] { return driver->GetMotorEnabled(); }));
    sim->Silence(32, true);
    HardwareTest::SettleBus(Peer(), driver->canInterface);  // replies under way land first
    // Five cycles after the silence, the joint keeps its last status because that status is
    // younger than 2 s.
    for (int i = 0; i < 5; ++i) Cycle();
    EXPECT_EQ(driver->jointData[1].errorCode, 0u) << "younger than 2 s: still its last status";
    // Advancing the clock by 2100 ms makes the joint's last status older than 2 s, so it counts as
    // dead. Joint 0 keeps answering and stays at 0.
    TestClock::Advance(2100);
    ASSERT_TRUE(CycleUntil([&] { return driver->jointData[1].errorCode == 0x200 && driver->jointData[0].errorCode == 0; }));
    Cycle();  // the status of the cycle before the read-back
    EXPECT_EQ(lastShortError, "_DEAD");
    EXPECT_FALSE(driver->GetMotorEnabled());
    std::string status, shortCode;
    driver->GetError(status, shortCode);
    EXPECT_EQ(status, "Status:  - module dead");

    sim->Silence(32, false);
    // After the module answers again, the short error returns to "NoError".
    ASSERT_TRUE(CycleUntil([&] { return lastShortError == "NoError"; }));

    // After Disconnect, the short code is "NotConnected", a status change is logged, and
    // SetToZeroPos is refused with a log line.
    driver->Disconnect();
    driver->GetError(status, shortCode);
    EXPECT_EQ(shortCode, "NotConnected");
    EXPECT_TRUE(log->Has("CAN status changed: not connected"));
    driver->SetToZeroPos(0);
    EXPECT_TRUE(log->Has("ProtocolVQTCAN: Can not set to zero pos before connecting"));
}

}  // namespace
