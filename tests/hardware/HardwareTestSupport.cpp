/*
 * Implements the helpers the hardware tests share. One process-wide recorder, guarded by a mutex,
 * stores every frame the CAN receive and monitor callbacks deliver, and a condition variable lets
 * a test block until an expected frame shows up. SimBusTest starts a simulated hub on a socket in
 * a fresh scratch directory, empties the recorder, and on teardown stops the hub before the
 * directory goes away. The polling helpers run until a predicate holds or a deadline passes, and
 * MakeFrame builds zeroed SocketCAN frames.
 */
#include "hardware/HardwareTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace HardwareTest {

namespace {

struct Recorded {
    std::mutex mutex;
    std::condition_variable changed;
    int consumedId = -1;
    std::vector<ReceivedFrame> received;
    std::vector<ReceivedFrame> monitored;
};

Recorded& Recorder() {
    // Allocated once and never deleted, so the recorder stays valid for a callback that arrives
    // while statics are being destroyed at exit.
    static Recorded* recorded = new Recorded();
    return *recorded;
}

ReceivedFrame Make(int id, int dlc, const unsigned char* data, timespec time) {
    ReceivedFrame frame;
    frame.id = id;
    frame.dlc = dlc;
    // Copies all 8 data bytes whatever dlc says, so data must point at 8 readable bytes.
    std::memcpy(frame.data, data, sizeof(frame.data));
    frame.time = time;
    return frame;
}

}  // namespace

void CallbackRecorder::Reset(int consumedId) {
    std::lock_guard<std::mutex> lock(Recorder().mutex);
    Recorder().received.clear();
    Recorder().monitored.clear();
    Recorder().consumedId = consumedId;
}

void CallbackRecorder::OnReceive(int id, int dlc, const unsigned char* data, long, timespec time) {
    Recorded& r = Recorder();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.received.push_back(Make(id, dlc, data, time));
    }
    // Notifies after the lock is released, so woken waiters can take the mutex at once.
    r.changed.notify_all();
}

bool CallbackRecorder::OnMonitor(int id, int dlc, const unsigned char* data, long, timespec time) {
    Recorded& r = Recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.monitored.push_back(Make(id, dlc, data, time));
    // True only for frames whose id equals consumedId; with the default -1, no CAN id matches.
    return id == r.consumedId;
}

bool CallbackRecorder::WaitForReceived(int id, int firstByte) {
    Recorded& r = Recorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    // The predicate is rechecked on every wake-up and also counts frames received before the call.
    // The result is false once kWaitMs passes without a match.
    return r.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
        return std::any_of(r.received.begin(), r.received.end(), [&](const ReceivedFrame& frame) {
            return frame.id == id && (firstByte < 0 || frame.data[0] == firstByte);
        });
    });
}

std::vector<ReceivedFrame> CallbackRecorder::Received() {
    std::lock_guard<std::mutex> lock(Recorder().mutex);
    // Returns a copy taken under the lock, so a test can inspect it while callbacks keep
    // appending.
    return Recorder().received;
}

std::vector<ReceivedFrame> CallbackRecorder::Monitored() {
    std::lock_guard<std::mutex> lock(Recorder().mutex);
    return Recorder().monitored;
}

void SimBusTest::SetUp() {
    root = std::make_unique<TestSupport::ScratchRoot>();
    std::string error;
    // A failed start stops the test here with the hub's error text. The recorder is emptied only
    // after the hub is up.
    ASSERT_TRUE(hub.Start(SocketPath(), root->File("frames.log"), &error)) << error;
    CallbackRecorder::Reset();
}

void SimBusTest::TearDown() {
    hub.Stop();
    // Tests may leave the global mode in serious fail, so teardown resets it to normal for the
    // next test.
    LogSingleton::instance()->set_opMode(opModeNormal);
    // The scratch directory holding the socket and frame log goes last, after the hub has stopped
    // using them.
    root.reset();
}

std::unique_ptr<CanSim::Peer> SimBusTest::ConnectPeer() {
    // The count is taken before connecting, so the wait below is for this peer to be added.
    const int before = hub.PeerCount();
    auto peer = std::make_unique<CanSim::Peer>();
    EXPECT_TRUE(peer->Connect(SocketPath())) << std::strerror(errno);
    WaitForPeers(before + 1);
    return peer;
}

void SimBusTest::WaitForPeers(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (hub.PeerCount() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Fails the test if the hub has not reached count peers when the deadline passes.
    ASSERT_GE(hub.PeerCount(), count);
}

void SimBusTest::WaitForPeersAtMost(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (hub.PeerCount() > count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LE(hub.PeerCount(), count);
}

std::unique_ptr<CanSim::Peer> ConnectPeer(const CanSim::Hub& hub, const std::string& socketPath) {
    const int before = hub.PeerCount();
    auto peer = std::make_unique<CanSim::Peer>();
    EXPECT_TRUE(peer->Connect(socketPath)) << std::strerror(errno);
    EXPECT_TRUE(WaitUntil([&] { return hub.PeerCount() > before; }));
    return peer;
}

void SettleBus(CanSim::Peer& peer, CANInterfaceSocketCAN& can) {
    // The marker counter is shared by all calls and wraps at 256. A call can therefore only be
    // satisfied by a marker from an earlier call if 256 calls have passed since.
    static std::atomic<uint8_t> count{0};
    const uint8_t mine = ++count;
    ASSERT_TRUE(peer.Send(MakeFrame(0x77F, {0x05, 0xA5, mine})));
    ASSERT_TRUE(WaitUntil([&] {
        int dlc = 0;
        unsigned char data[8] = {};
        // Reads the latest frame the interface holds for the marker id and succeeds only when it
        // carries this call's count.
        can.GetLastMessage(0x77F, &dlc, data, nullptr);
        return dlc == 3 && data[1] == 0xA5 && data[2] == mine;
    }));
}

bool WaitUntil(const std::function<bool()>& pred, int maxMs) {
    return RepeatUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, pred, maxMs);
}

bool RepeatUntil(const std::function<void()>& step, const std::function<bool()>& pred, int maxMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    // The predicate is checked before the first step, so step never runs when it already holds. It
    // is checked once more after the deadline.
    if (pred()) return true;
    while (std::chrono::steady_clock::now() < until) {
        step();
        if (pred()) return true;
    }
    return pred();
}

can_frame MakeFrame(canid_t id, std::initializer_list<unsigned char> bytes) {
    can_frame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.can_id = id;
    frame.can_dlc = static_cast<__u8>(bytes.size());
    // At most 8 bytes are copied into the frame data; any further bytes are dropped.
    std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 8), frame.data);
    return frame;
}

can_frame MakeFrame(canid_t id, int dlc, unsigned char fill) {
    can_frame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.can_id = id;
    frame.can_dlc = static_cast<__u8>(dlc);
    // All 8 data bytes get the fill value, including those past dlc.
    std::memset(frame.data, fill, sizeof(frame.data));
    return frame;
}

}  // namespace HardwareTest
