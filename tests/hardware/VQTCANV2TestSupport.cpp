/*
 * Support for the simulated-bus driver tests: a test clock, a command runner that records or
 * refuses commands, and the VQTCANV2Fixture. TestClock returns live or frozen monotonic time plus
 * an offset that tests advance, and the driver is built on TestClock::Now, so tests can age
 * frames. SetUp prepares a scratch root, log capture, a copy of the robot file and a hub on a
 * socket; Simulate then puts modules on the hub, and MakeDriver builds the driver from the same
 * file. Cycle plays one robot-thread pass over the shared RobotState, and TearDown releases
 * everything in a fixed order and restores the global log state.
 */
#include "hardware/VQTCANV2TestSupport.h"

#include "common/LogSingleton.h"
#include "korvella-cansim/SimFrames.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace V2Test {

namespace {

// Total of all Advance calls, in nanoseconds, added to every Now reading until Reset.
std::atomic<int64_t> g_ClockOffsetNs{0};
// Monotonic nanoseconds the clock stands at, or -1 while it runs.
std::atomic<int64_t> g_HeldNs{-1};

// CLOCK_MONOTONIC seconds and nanoseconds joined into one 64-bit nanosecond count.
int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// No test of this binary may ever run a real power-off: from the start the
// command runner refuses everything unless a test records commands.
struct RefuseCommands {
    // A global object, so the refusing runner is installed during static initialisation, before
    // any test runs.
    RefuseCommands() {
        CommandRunner::SetRunFunction([](const std::string&) { return -1; });
    }
} g_RefuseCommands;

}  // namespace

// Frozen or live monotonic time plus the offset, split back into seconds and nanoseconds: held
// 5000000000 ns after Advance(2100) gives tv_sec 7, tv_nsec 100000000.
timespec TestClock::Now() {
    const int64_t held = g_HeldNs.load();
    const int64_t ns = (held >= 0 ? held : MonotonicNs()) + g_ClockOffsetNs.load();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// Offsets add up, and only Reset takes them back.
void TestClock::Advance(int ms) { g_ClockOffsetNs += static_cast<int64_t>(ms) * 1000000; }

// Freezes the base at the current monotonic time; later Now calls move only through Advance.
void TestClock::Hold() { g_HeldNs = MonotonicNs(); }

void TestClock::Reset() {
    g_HeldNs = -1;
    g_ClockOffsetNs = 0;
}

// The installed function holds its own copy of the shared list, so it does not depend on this
// object's lifetime; the mutex guards the list between the recording calls and Commands.
RunnerCapture::RunnerCapture(int result) : m_Shared(std::make_shared<Shared>()) {
    std::shared_ptr<Shared> shared = m_Shared;
    CommandRunner::SetRunFunction([shared, result](const std::string& command) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->commands.push_back(command);
        return result;
    });
}

// Replaces the recorder with a refusing function instead of leaving the last runner installed.
RunnerCapture::~RunnerCapture() {
    // Nothing may reach a real shell after a test: a refusing runner stays.
    CommandRunner::SetRunFunction([](const std::string&) { return -1; });
}

// Returns a copy taken under the lock, so the caller can read it while commands are still being
// recorded.
std::vector<std::string> RunnerCapture::Commands() const {
    std::lock_guard<std::mutex> lock(m_Shared->mutex);
    return m_Shared->commands;
}

// The clock is reset first so offsets from an earlier test do not age this test's frames; the log
// singleton is put back into normal mode with reason "na" before the driver exists.
void VQTCANV2Fixture::SetUp() {
    TestClock::Reset();
    root = std::make_unique<TestSupport::ScratchRoot>();
    log = std::make_unique<HardwareTest::LogCapture>();
    LogSingleton::instance()->set_opMode(opModeNormal);
    LogSingleton::instance()->set_seriousFailReason("na");
    TestSupport::CopyFixture("v2-robot.xml", RobotFilePath());
    std::string error;
    ASSERT_TRUE(hub.Start(SocketPath(), std::string(), &error)) << error;
}

// 50 ms of real time, not test time, so replies already on the bus land before the clock is moved
// on.
void VQTCANV2Fixture::LetInFlightFramesArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// The driver is released first, while the hub still runs, and the simulation only after the hub
// stops; the opMode and reason return to the SetUp values, so a serious fail does not carry into
// the next test.
void VQTCANV2Fixture::TearDown() {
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

// Always starts from the original fixture, not from the file on disk, so repeated calls do not
// pile up edits.
void VQTCANV2Fixture::WriteRobotFile(const std::function<void(tinyxml2::XMLDocument&)>& edit) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(TestSupport::FixturePath("v2-robot.xml").c_str()), tinyxml2::XML_SUCCESS);
    edit(doc);
    ASSERT_EQ(doc.SaveFile(RobotFilePath().c_str()), tinyxml2::XML_SUCCESS);
}

// The protocol version is set before Init and the bus is pointed at the hub socket before Init, so
// neither starts on defaults.
void VQTCANV2Fixture::MakeDriver(int protocolVersion, bool connect) {
    driver = std::make_unique<Hardware::HardwareProtocolVQTCANV2>(nullptr, &TestClock::Now);
    driver->protocolVersion = protocolVersion;
    driver->canInterface.SetSimulatedBus(SocketPath());
    driver->Init("testbot", "SixAxis", RobotFilePath());
    if (connect) {
        ASSERT_TRUE(driver->Connect());
    }
}

// The modules come from the robot file on disk, so WriteRobotFile edits must be made before this
// call; joint referencing, alignment, restart and temperature reports are shortened to 20–30 ms.
CanSim::SimFaultChannel& VQTCANV2Fixture::Simulate(const std::vector<int>& dioModuleIds) {
    CanSim::SimRobotConfig config;
    config.dioModuleIds = dioModuleIds;
    std::string error;
    EXPECT_TRUE(CanSim::SimRobotConfig::Load(RobotFilePath(), config, error)) << error;
    sim = std::make_unique<CanSim::SimFaultChannel>(hub);
    EXPECT_TRUE(sim->Populate(config, error)) << error;
    CanSim::SimJointModuleV2::Timing timing;
    timing.referencingMs = 30;
    timing.alignMs = 20;
    timing.restartMs = 20;
    timing.temperaturePeriodMs = 20;
    sim->SetJointTiming(timing);
    return *sim;
}

// Created on first use; waiting until the hub counts one more peer makes sure frames sent
// afterwards reach it.
CanSim::Peer& VQTCANV2Fixture::Peer() {
    if (!peer) {
        const int before = hub.PeerCount();
        peer = std::make_unique<CanSim::Peer>();
        EXPECT_TRUE(peer->Connect(SocketPath())) << std::strerror(errno);
        EXPECT_TRUE(WaitUntil([&] { return hub.PeerCount() > before; }));
    }
    return *peer;
}

// Status read-outs first, then SetJoints sends the state's set-points and GetJoints writes actual
// values back into state; lastShortError is kept for the tests' predicates.
void VQTCANV2Fixture::Cycle() {
    driver->GetConnectionStatus();
    driver->GetMotorEnabled();
    lastShortError = driver->GetErrorShort();
    driver->GetErrorHexCode(state.jointErrorCodes);
    driver->GetCurrentValues(state.jointCurrents);
    driver->SetJoints(state);
    driver->GetJoints(&state);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void VQTCANV2Fixture::Cycles(int n) {
    for (int i = 0; i < n; ++i) Cycle();
}

// Checks pred after each cycle; once the time is up, pred is checked once more, so with maxMs of 0
// or less it is evaluated once without any cycle.
bool VQTCANV2Fixture::CycleUntil(const std::function<bool()>& pred, int maxMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (std::chrono::steady_clock::now() < until) {
        Cycle();
        if (pred()) return true;
    }
    return pred();
}

// Polls every 1 ms without driving the driver; the final check after the deadline works as in
// CycleUntil.
bool VQTCANV2Fixture::WaitUntil(const std::function<bool()>& pred, int maxMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Receives with 10 ms timeouts until count frames are in or time runs out, then takes whatever is
// already queued, so it may return more than count.
std::vector<can_frame> VQTCANV2Fixture::ReceiveFrames(size_t count, int maxMs) {
    std::vector<can_frame> frames;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    can_frame frame;
    while (frames.size() < count && std::chrono::steady_clock::now() < until) {
        if (Peer().Receive(frame, 10)) frames.push_back(frame);
    }
    // Whatever else is already there.
    while (Peer().Receive(frame, 0)) frames.push_back(frame);
    return frames;
}

// Frames with other identifiers are read and dropped, and nothing is drained after count is
// reached.
std::vector<can_frame> VQTCANV2Fixture::ReceiveWithId(int id, size_t count, int maxMs) {
    std::vector<can_frame> frames;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    can_frame frame;
    while (frames.size() < count && std::chrono::steady_clock::now() < until) {
        if (Peer().Receive(frame, 10) && static_cast<int>(frame.can_id) == id) frames.push_back(frame);
    }
    return frames;
}

std::vector<can_frame> VQTCANV2Fixture::WithId(const std::vector<can_frame>& frames, int id) {
    std::vector<can_frame> out;
    for (const can_frame& f : frames)
        if (static_cast<int>(f.can_id) == id) out.push_back(f);
    return out;
}

// Done only when the driver's table for this identifier holds the same DLC and data bytes with an
// age under 5000.
void VQTCANV2Fixture::SendToDriver(const can_frame& frame) {
    ASSERT_TRUE(Peer().Send(frame));
    const bool arrived = WaitUntil([&] {
        int dlc = 0;
        unsigned char data[8];
        const int age = driver->canInterface.GetLastMessage(static_cast<int>(frame.can_id), &dlc, data, nullptr);
        return dlc == frame.can_dlc && std::memcmp(data, frame.data, 8) == 0 && age < 5000;
    });
    ASSERT_TRUE(arrived);
}

void VQTCANV2Fixture::SendToDriver(const Hardware::VQTCANV2Codec::Frame& frame) { SendToDriver(ToCan(frame)); }

// Only the first can_dlc data bytes, as ints.
std::vector<int> Bytes(const can_frame& frame) {
    return std::vector<int>(frame.data, frame.data + frame.can_dlc);
}

can_frame ToCan(const Hardware::VQTCANV2Codec::Frame& frame) { return CanSim::ToCanFrame(frame); }

}  // namespace V2Test
