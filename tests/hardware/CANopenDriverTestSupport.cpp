/*
 * Sets up and drives the CANopen driver tests against a simulated bus. SetUp prepares a scratch
 * copy of the robot file and starts the hub. Simulate builds the simulated devices from that file,
 * and MakeDriver or ConnectDriver build the driver on the test clock. Cycle stands in for one
 * robot-thread pass and ends with the bus settled, so CycleUntil can poll driver state between
 * passes. The peer records the bus, and the static helpers filter recorded frames by identifier or
 * by SDO download target. EditBus must come before Simulate and MakeDriver, since both read
 * RobotFilePath.
 */
#include "hardware/CANopenDriverTestSupport.h"

#include "common/LogSingleton.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace CANopenTest {

using V2Test::TestClock;

// Each test starts with the test clock reset, a fresh scratch root and log capture, and the log
// singleton set to the same op mode and serious-fail reason that TearDown restores. The hub starts
// last, on the scratch root's socket, and a failed start ends the test with the hub's error text.
void DriverFixture::SetUp() {
    TestClock::Reset();
    root = std::make_unique<TestSupport::ScratchRoot>();
    log = std::make_unique<HardwareTest::LogCapture>();
    LogSingleton::instance()->set_opMode(opModeNormal);
    LogSingleton::instance()->set_seriousFailReason("na");
    TestSupport::CopyFixture("canopen-robot.xml", RobotFilePath());
    std::string error;
    ASSERT_TRUE(hub.Start(SocketPath(), std::string(), &error)) << error;
}

// The driver and the peer are released before the hub stops, and the simulated devices after it.
// The singleton goes back to the values SetUp gave it.
void DriverFixture::TearDown() {
    driver.reset();
    peer.reset();
    hub.Stop();
    sim.reset();
    LogSingleton::instance()->set_opMode(opModeNormal);
    LogSingleton::instance()->set_seriousFailReason("na");
    log.reset();
    root.reset();
    TestClock::Reset();
}

// Always starts from the original fixture, not the current robot file, so two calls do not add up:
// the second edit replaces the first. The result overwrites RobotFilePath.
void DriverFixture::EditBus(const std::function<void(tinyxml2::XMLElement* bus)>& edit) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(TestSupport::FixturePath("canopen-robot.xml").c_str()), tinyxml2::XML_SUCCESS);
    edit(doc.FirstChildElement("Robot")->FirstChildElement("BusConfiguration"));
    ASSERT_EQ(doc.SaveFile(RobotFilePath().c_str()), tinyxml2::XML_SUCCESS);
}

// The I/O node ids are set on the config before Load fills in the rest from the robot file.
// Failures are only EXPECTed, so the test goes on with whatever was populated. Each call replaces
// the previous simulation, and every simulated drive gets a 30 ms homing delay.
CanSim::SimFaultChannel& DriverFixture::Simulate(const std::vector<int>& ioNodes) {
    CanSim::SimRobotConfig config;
    config.dioModuleIds = ioNodes;
    std::string error;
    EXPECT_TRUE(CanSim::SimRobotConfig::Load(RobotFilePath(), config, error)) << error;
    sim = std::make_unique<CanSim::SimFaultChannel>(hub);
    EXPECT_TRUE(sim->Populate(config, error)) << error;
    for (const auto& n : sim->Nodes()) {
        if (auto d = std::dynamic_pointer_cast<CanSim::SimCANopenDrive>(n)) d->SetHomingDelayMs(30);
    }
    return *sim;
}

void DriverFixture::MakeDriver(Hardware::CANopenProfile profile) {
    // The driver reads its time from TestClock::Now, so its notion of time moves only as the test
    // clock does.
    driver = std::make_unique<Hardware::HardwareProtocolCANopen>(nullptr, profile, &TestClock::Now);
    driver->canInterface.SetSimulatedBus(SocketPath());
    driver->sdo.SetTimeoutMs(kSdoTimeoutMs);
    // The sequences keep their order; long waits shrink, short ones stay so answers can land.
    driver->SetSleepFunction([](float ms) { Hardware::HardwareProtocol::wait(ms > 20.0f ? 20.0f : ms); });
    driver->Init("testbot", "KorvellaSix", RobotFilePath());
}

// A driver already made by MakeDriver, for example with another profile, is kept. I/O modules are
// added and the peer is connected before Connect, so the recording includes the set-up frames.
void DriverFixture::ConnectDriver(const std::vector<int>& ioNodes) {
    if (!driver) MakeDriver();
    for (int id : ioNodes) driver->InitDIOModules(id);
    Peer();
    ASSERT_TRUE(driver->Connect());
    // Every device's first answers are in.
    ASSERT_TRUE(CycleUntil([&] {
        for (int i = 0; i < driver->moduleCount; ++i)
            if (driver->jointData[i].kind == 0 && State(i) != "ready_to_switch_on") return false;
        return true;
    }));
}

CanSim::Peer& DriverFixture::Peer() {
    if (!peer) peer = HardwareTest::ConnectPeer(hub, SocketPath());
    return *peer;
}

// Follows the robot thread's order: SYNC first, then the read-outs with the short error kept in
// lastShortError, then the set-points from state sent and the joints read back into that same
// state.
void DriverFixture::Cycle() {
    driver->SendSync();
    driver->GetMotorEnabled();
    lastShortError = driver->GetErrorShort();
    driver->GetErrorHexCode(state.jointErrorCodes);
    driver->GetCurrentValues(state.jointCurrents);
    driver->SetJoints(state);
    driver->GetJoints(&state);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The next SYNC only once the driver has read what came before: cycles faster
    // than a loaded machine's read thread would fill its socket, and the bus drops
    // frames to a full socket (SDO answers among them).
    SettleBus();
}

// Runs whole cycles and checks pred between them; returns false when maxMs passes first.
bool DriverFixture::CycleUntil(const std::function<bool()>& pred, int maxMs) {
    return HardwareTest::RepeatUntil([&] { Cycle(); }, pred, maxMs);
}

bool DriverFixture::WaitUntil(const std::function<bool()>& pred, int maxMs) {
    return HardwareTest::WaitUntil(pred, maxMs);
}

void DriverFixture::SettleBus() { HardwareTest::SettleBus(Peer(), driver->canInterface); }

// Receives until the peer has been quiet for quietMs, so the call takes at least quietMs even on a
// silent bus.
std::vector<can_frame> DriverFixture::Drain(int quietMs) {
    std::vector<can_frame> frames;
    can_frame f;
    while (Peer().Receive(f, quietMs)) frames.push_back(f);
    return frames;
}

// For node 5, a frame 605 with bytes 2B 40 60 00 06 00 00 00 passes the filter in Downloads and
// gives 6 on a little-endian host.
std::vector<int> DriverFixture::Controlwords(const std::vector<can_frame>& frames, int node) {
    std::vector<int> out;
    for (uint32_t v : Downloads(frames, node, 0x6040, 0)) out.push_back(static_cast<int>(v));
    return out;
}

std::vector<uint32_t> DriverFixture::Downloads(const std::vector<can_frame>& frames, int node, int index,
                                               int subindex) {
    std::vector<uint32_t> out;
    for (const can_frame& f : frames) {
        // Keeps only 8-byte frames sent to 0x600 + node whose command byte has 001 as its top
        // three bits, which marks an SDO initiate-download request of any size.
        if (static_cast<int>(f.can_id) != 0x600 + node || f.can_dlc != 8 || (f.data[0] & 0xE0) != 0x20) continue;
        // The index is little-endian in bytes 1 and 2, so 40 60 matches 0x6040.
        if ((f.data[1] | (f.data[2] << 8)) != index || f.data[3] != subindex) continue;
        uint32_t v = 0;
        // The value is copied from bytes 4 to 7 in host byte order; for a download shorter than
        // four bytes, the unused bytes come along as sent.
        std::memcpy(&v, f.data + 4, 4);
        out.push_back(v);
    }
    return out;
}

std::vector<can_frame> DriverFixture::WithId(const std::vector<can_frame>& frames, int id) {
    std::vector<can_frame> out;
    for (const can_frame& f : frames)
        if (static_cast<int>(f.can_id) == id) out.push_back(f);
    return out;
}

// Also true when no record of kind 0 exists.
bool DriverFixture::AllEnabled() const {
    for (int i = 0; i < driver->moduleCount; ++i)
        if (driver->jointData[i].kind == 0 && driver->StateText(i) != "operation_enabled") return false;
    return true;
}

}  // namespace CANopenTest
