/*
 * Tests the SocketCAN interface against a simulated bus from the shared hardware test support,
 * plus a few cases that use the real kernel socket and environment. Each bus test points the
 * interface at the fixture's socket with SetSimulatedBus, wires in the static CallbackRecorder
 * callbacks and calls Connect, and then talks to it through peers on the same hub. Where ages or
 * timestamps matter, the interface gets FakeClock, so the test sets time by hand while the read
 * thread stamps frames. The checks go through the last-frame table, the callbacks, the captured
 * log, bus-fault states, the dump ring and /proc counts of descriptors and threads.
 */
#include "hardware/CANInterfaceSocketCAN.h"
#include "hardware/HardwareTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

namespace HardwareTest {
namespace {

using CanSim::Peer;

// A monotonic clock the test moves by hand.
std::atomic<int64_t> g_FakeNanoseconds{0};

// Splits the hand-set nanosecond count into a timespec: 1000900000000 ns becomes tv_sec 1000 and
// tv_nsec 900000000. The value is atomic because the interface's read thread calls this clock
// while the test thread moves it.
timespec FakeClock() {
    const int64_t ns = g_FakeNanoseconds.load();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// For example, (1234, 567000) stores 1234000567000 ns, which the dump later prints as 1234.000567.
void SetFakeTime(int64_t seconds, long nanoseconds) { g_FakeNanoseconds = seconds * 1000000000 + nanoseconds; }

// Counts every entry, "." and ".." included, and opendir holds a descriptor of its own while
// counting. Both skews are the same before and after, so comparing two counts of /proc/self/fd or
// /proc/self/task still shows a leaked socket or thread. Returns -1 if the directory cannot be
// opened.
int CountEntries(const char* dir) {
    int count = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count;
}

// Fixture for tests on the simulated hub; it supplies the hub, the log capture, the socket path
// and ConnectPeer.
class CANInterfaceTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        // A simulated-bus path left in the environment would be picked up by each interface built
        // in the test, which would override the test's own choice of bus.
        unsetenv(CANInterfaceSocketCAN::SimulatedBusVariable);
    }

    // Connects can to the bus with the recorder's callbacks; listener (when
    // given) is connected first and takes the connect test frame.
    void ConnectToBus(CANInterfaceSocketCAN& can, Peer* listener = nullptr) {
        // The callbacks are set before Connect, so frames arriving right after the connection
        // reach the recorder that WaitForReceived polls.
        can.receiveCallback = &CallbackRecorder::OnReceive;
        can.monitorCallback = &CallbackRecorder::OnMonitor;
        can.SetSimulatedBus(SocketPath());
        // The hub takes on waiting connections before it reads any frame, so
        // what a peer sends from now on reaches can.
        ASSERT_TRUE(can.Connect());
        // The listener eats the 0x10 test frame that Connect sends, so its later Receive calls
        // only see frames the test itself causes.
        if (listener != nullptr) {
            can_frame test;
            ASSERT_TRUE(listener->Receive(test, kWaitMs));
            ASSERT_EQ(test.can_id, 0x10u);
        }
    }
};

// With no simulated bus, Connect uses a real SocketCAN socket, so the expected reason depends on
// the machine running the test.
TEST(CANInterfaceSocketCAN, WithoutSocketCANConnectFailsAndSaysWhy) {
    unsetenv(CANInterfaceSocketCAN::SimulatedBusVariable);
    LogCapture log;
    CANInterfaceSocketCAN can;
    ASSERT_TRUE(can.GetSimulatedBus().empty());

    // What this machine's kernel says to a CAN socket.
    std::string expected;
    // The probe repeats the interface's first step. If the kernel refuses the socket, the logged
    // reason is socket creation with errno's text. Otherwise it is the bind, since no can0 exists.
    const int probe = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (probe < 0) {
        expected = std::string("Could not create socket: ") + std::strerror(errno);
    } else {
        close(probe);
        expected = "Could not bind CAN socket: ";  // a kernel with CAN but no can0
    }

    EXPECT_FALSE(can.Connect());
    EXPECT_FALSE(can.IsConnected());
    EXPECT_TRUE(log.Has("....... SocketCAN connect ......"));
    const auto failures = log.StartingWith("Could not connect to CAN module via SocketCAN! (1): ");
    ASSERT_EQ(failures.size(), 1u);
    // rfind from position 0 only matches at the start, so this is a prefix check that leaves room
    // for the errno text after the bind message.
    EXPECT_EQ(failures[0].rfind("Could not connect to CAN module via SocketCAN! (1): " + expected, 0), 0u)
        << failures[0];
    EXPECT_FALSE(log.Has("Connected to CAN module via SocketCAN..."));
}

// The interface comes from the environment, can0 without it; a name the kernel would cut
// short is refused by name rather than opening another interface.
TEST(CANInterfaceSocketCAN, InterfaceNameIsTakenFromTheEnvironment) {
    // The name may be at most 15 characters, which is the kernel's interface-name size less its
    // terminator. The 14-character name is kept, the 26-character one falls back to can0, and an
    // empty value is treated like an unset one.
    unsetenv(CANInterfaceSocketCAN::SimulatedBusVariable);
    const struct {
        const char* value;  // null: unset
        const char* name;
        bool refused;
    } cases[] = {{nullptr, "can0", false},
                 {"", "can0", false},
                 {"can1", "can1", false},
                 {"korvellanocan7", "korvellanocan7", false},
                 {"an-interface-name-too-long", "can0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            setenv(CANInterfaceSocketCAN::InterfaceVariable, c.value, 1);
        } else {
            unsetenv(CANInterfaceSocketCAN::InterfaceVariable);
        }
        LogCapture log;
        CANInterfaceSocketCAN can;
        // Unsetting right after construction shows the name is read once, when the object is
        // built.
        unsetenv(CANInterfaceSocketCAN::InterfaceVariable);
        EXPECT_EQ(can.GetInterfaceName(), c.name);
        EXPECT_EQ(log.Has(std::string("SocketCAN: ignoring KORVELLA_CAN_INTERFACE '") + (c.value ? c.value : "") +
                          "': longer than 15 characters; using can0"),
                  c.refused);
        if (std::string(c.name) == "korvellanocan7") {
            // No such interface: the failure names the one asked for.
            EXPECT_FALSE(can.Connect());
            const auto failures = log.StartingWith("Could not connect to CAN module via SocketCAN! (1): ");
            ASSERT_EQ(failures.size(), 1u);
            // The interface name only appears in the failure when the kernel has CAN; without it,
            // socket creation fails before any interface is looked up.
            const int probe = socket(PF_CAN, SOCK_RAW, CAN_RAW);
            if (probe >= 0) {
                close(probe);
                EXPECT_NE(failures[0].find("(interface korvellanocan7)"), std::string::npos) << failures[0];
            }
        }
    }
}

// Like the interface name, the bus path is read at construction, so unsetting it afterwards still
// leaves the object on the simulated bus.
TEST_F(CANInterfaceTest, SimulatedBusIsTakenFromTheEnvironment) {
    setenv(CANInterfaceSocketCAN::SimulatedBusVariable, SocketPath().c_str(), 1);
    CANInterfaceSocketCAN can;
    unsetenv(CANInterfaceSocketCAN::SimulatedBusVariable);
    EXPECT_EQ(can.GetSimulatedBus(), SocketPath());
    EXPECT_TRUE(can.Connect());
    can.Disconnect();
}

// Connect sends the 0x10 test frame: eight bytes, 0x42 and 0x43 followed by zeros.
TEST_F(CANInterfaceTest, ConnectLogsAndSendsTheTestFrame) {
    auto listener = ConnectPeer();
    CANInterfaceSocketCAN can;
    can.SetSimulatedBus(SocketPath());
    ASSERT_TRUE(can.Connect());
    EXPECT_TRUE(can.IsConnected());

    can_frame test;
    ASSERT_TRUE(listener->Receive(test, kWaitMs));
    EXPECT_EQ(test.can_id, 0x10u);
    EXPECT_EQ(test.can_dlc, 8);
    const unsigned char bc[8] = {0x42, 0x43, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(test.data, bc, 8));

    // Disconnect returns false here and again in the reconnect test below.
    EXPECT_FALSE(can.Disconnect());
    EXPECT_FALSE(can.IsConnected());
    const auto lines = log.Lines();
    const std::vector<std::string> expected = {
        "....... SocketCAN connect ......", "Connected to CAN module via SocketCAN...",
        "Starting SocketCAN ReadLoop..",    "SocketCAN ReadLoop has stopped...",
        "CAN interface SocketCAN disconnected.",
    };
    for (const std::string& line : expected) EXPECT_EQ(log.Count(line), 1) << line;
    // Only the order of connect before connected, and of read-loop stopped before disconnected, is
    // checked here. The other lines are only counted.
    EXPECT_LT(std::find(lines.begin(), lines.end(), expected[0]), std::find(lines.begin(), lines.end(), expected[1]));
    EXPECT_LT(std::find(lines.begin(), lines.end(), expected[3]), std::find(lines.begin(), lines.end(), expected[4]));
}

// The socket file does not exist, so the bind fails.
TEST_F(CANInterfaceTest, MissingBusFailsWithoutLeakingTheSocket) {
    CANInterfaceSocketCAN can;
    can.SetSimulatedBus(root->File("no-such.sock"));
    const int fds = CountEntries("/proc/self/fd");
    EXPECT_FALSE(can.Connect());
    EXPECT_EQ(log.StartingWith("Could not connect to CAN module via SocketCAN! (1): Could not bind CAN socket: ")
                  .size(),
              1u);
    // The second failed Connect matters too: if either attempt kept its socket, the descriptor
    // count would grow.
    EXPECT_FALSE(can.Connect());
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

// Needs no bus; the object is never connected.
TEST(CANInterfaceSocketCAN, LastFrameTableBeforeAnyFrame) {
    CANInterfaceSocketCAN can;
    int dlc = -5;
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Not connected: nothing copied.
    EXPECT_EQ(can.GetLastMessage(0x21, &dlc, data, nullptr), 0);
    EXPECT_EQ(dlc, -5);
    EXPECT_EQ(0, std::memcmp(data, untouched, 8));

    // Ids outside 0..2047, the 11-bit range, throw instead of returning; 2048 is the first one
    // refused.
    for (int id : {-1, 2048, 100000}) {
        try {
            can.GetLastMessage(id, &dlc, data, nullptr);
            ADD_FAILURE() << "no exception for id " << id;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid message id!");
        }
    }
}

// A record that never got a frame reports dlc 0, eight 0x80 bytes and an age of at least 100000
// units of 100 us, which is ten seconds.
TEST_F(CANInterfaceTest, UnusedRecordsLookOldAndHoldDefinedValues) {
    SetFakeTime(5000, 0);
    CANInterfaceSocketCAN can(FakeClock);
    ConnectToBus(can);
    const unsigned char filler[8] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    // Below 256 as before, and the records above too.
    for (int id : {0x21, 0xFF, 0x100, 0x581, 0x7FF}) {
        int dlc = -1;
        unsigned char data[8] = {};
        // The same holds both below and above id 256.
        EXPECT_GE(can.GetLastMessage(id, &dlc, data, nullptr), 100000) << id;
        EXPECT_EQ(dlc, 0) << id;
        EXPECT_EQ(0, std::memcmp(data, filler, 8)) << id;
    }
    can.Disconnect();
}

// The clock starts at 1000.9 s, so the arrival stamps carry that time.
TEST_F(CANInterfaceTest, FramesFillTheTableAndReachTheCallbacks) {
    SetFakeTime(1000, 900000000);
    CANInterfaceSocketCAN can(FakeClock);
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());

    // 0x7FF is the last id the table stores; 0x800 is past it.
    ASSERT_TRUE(peer->Send(MakeFrame(0x7FF, {0xA1, 0xA2})));
    ASSERT_TRUE(peer->Send(MakeFrame(0x800, {0xB1})));
    ASSERT_TRUE(peer->Send(MakeFrame(0x21, {0x05, 0x80, 0x01})));
    ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x21));

    const auto received = CallbackRecorder::Received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].id, 0x7FF);
    EXPECT_EQ(received[1].id, 0x800);  // not stored, still passed on
    EXPECT_EQ(received[2].dlc, 3);
    EXPECT_EQ(received[2].time.tv_sec, 1000);
    EXPECT_TRUE(CallbackRecorder::Monitored().empty());  // operation mode 0

    int dlc = 0;
    unsigned char data[8] = {};
    EXPECT_EQ(can.GetLastMessage(0x7FF, &dlc, data, nullptr), 0);
    EXPECT_EQ(dlc, 2);
    EXPECT_EQ(data[0], 0xA1);
    EXPECT_EQ(data[1], 0xA2);
    // With dlc 2, the bytes after the second read back as zero.
    EXPECT_EQ(data[2], 0x00);

    // Ages in 100 us units, borrowing a second from the nanoseconds.
    SetFakeTime(1002, 100000000);
    // 1002.1 s minus 1000.9 s is 1.2 s, which is 12000 units of 100 us. The nanosecond part alone
    // would be negative, so a second is borrowed.
    EXPECT_EQ(can.GetLastMessage(0x21, &dlc, data, nullptr), 12000);
    EXPECT_EQ(dlc, 3);
    EXPECT_EQ(data[0], 0x05);
    EXPECT_EQ(data[1], 0x80);
    can.Disconnect();
}

// span is 20000000 ns, or 20 ms: ACK errors must go on at least that long before the bus counts as
// lost.
TEST_F(CANInterfaceTest, ErrorFramesTellABusWithNobodyOnItAndABusOff) {
    SetFakeTime(100, 0);
    CANInterfaceSocketCAN can(FakeClock);
    ConnectToBus(can);  // alone on the bus: its frames come back as ACK errors
    constexpr int64_t span = 20000000;
    ASSERT_TRUE(WaitUntil([&] { return log.HasError("SocketCAN: a frame was not acknowledged by any node (ACK error)"); }));
    // One ACK error is no lost bus yet: they must go on for the span.
    EXPECT_EQ(can.GetBusFault(span), CANInterfaceSocketCAN::BusFault::None);
    // 30 ms after the first error, another write draws another ACK error, so the errors now cover
    // more than the span.
    SetFakeTime(100, 30000000);
    can.WriteMessage(0x80, 0, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return can.GetBusFault(span) == CANInterfaceSocketCAN::BusFault::NoAcknowledge; }));
    // Error frames change the bus-fault state but are never passed on as received frames.
    EXPECT_TRUE(CallbackRecorder::Received().empty()) << "an error frame reached the driver";

    // A node answers: the bus is back.
    auto peer = ConnectPeer();
    ASSERT_TRUE(peer->Send(MakeFrame(0x21, {1})));
    ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x21));
    // Any frame received from another node clears the no-acknowledge state.
    EXPECT_EQ(can.GetBusFault(span), CANInterfaceSocketCAN::BusFault::None);

    hub.SetBusOff(true);
    ASSERT_TRUE(WaitUntil([&] { return can.GetBusFault(span) == CANInterfaceSocketCAN::BusFault::BusOff; }));
    // The read thread logs it just after it sets the state.
    EXPECT_TRUE(WaitUntil([&] { return log.HasError("SocketCAN: the CAN controller is bus-off"); }));
    hub.SetBusOff(false);
    ASSERT_TRUE(WaitUntil([&] { return can.GetBusFault(span) == CANInterfaceSocketCAN::BusFault::None; }));
    EXPECT_TRUE(WaitUntil([&] { return log.Has("SocketCAN: the CAN controller restarted after bus-off"); }));
    can.Disconnect();
}

// Ages count in 100 us units in an int. INT_MAX of them is about 214748 s, under 59.7 h. At 61 h,
// 219600 s would be 2196000000 units, so the age stops at INT_MAX instead of wrapping round to a
// small, fresh-looking value.
TEST_F(CANInterfaceTest, AgesBeyondSixtyHoursSaturateInsteadOfTurningFresh) {
    SetFakeTime(100, 0);
    CANInterfaceSocketCAN can(FakeClock);
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    ASSERT_TRUE(peer->Send(MakeFrame(0x30, {1})));
    ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x30));

    SetFakeTime(100 + 61 * 3600, 0);
    int dlc = 0;
    unsigned char data[8];
    EXPECT_EQ(can.GetLastMessage(0x30, &dlc, data, nullptr), INT_MAX);
    EXPECT_EQ(can.GetLastMessage(0xFF, &dlc, data, nullptr), INT_MAX);  // never received
    can.Disconnect();
}

// A dump size is set so the test can show the empty frame left no dump entry either.
TEST_F(CANInterfaceTest, FrameWithoutDataIsDropped) {
    CANInterfaceSocketCAN can;
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    can.SetCanDumpSize(8);
    ASSERT_TRUE(peer->Send(MakeFrame(0x22, {})));
    ASSERT_TRUE(peer->Send(MakeFrame(0x23, {0x01})));  // marker: the empty frame was read before it
    ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x23));

    const auto received = CallbackRecorder::Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, 0x23);
    int dlc = -1;
    unsigned char data[8];
    can.GetLastMessage(0x22, &dlc, data, nullptr);
    // The empty frame's record keeps the unused values: dlc 0 and the 0x80 filler.
    EXPECT_EQ(dlc, 0);
    EXPECT_EQ(data[0], 0x80);

    log.Clear();
    can.WriteCanDump();
    const auto dump = log.StartingWith("I --> ");
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_NE(dump[0].find("ID: 0x23"), std::string::npos);
    can.Disconnect();
}

// Each case gives the recorder an id to consume (0x40, or -1 for none) and sets the global
// operation mode. It then checks whether 0x40 reached the monitor callback, the receive callback
// or both. In bridge mode, a frame the monitor consumes is withheld from the receive callback.
TEST_F(CANInterfaceTest, MonitorCallbackOnlyInBridgeMode) {
    struct Case {
        operationMode mode;
        bool consumes;
        bool monitored;
        bool received;
    };
    const Case cases[] = {
        {opModeNormal, true, false, true},
        {opModeSeriousFail, true, false, true},
        {opModeCANBridge, true, true, false},
        {opModeCANBridge, false, true, true},
    };
    CANInterfaceSocketCAN can;
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    // n gives every case's frames a payload of their own, and it is also the count that
    // WaitForReceived waits for on 0x41.
    unsigned char n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " consumes " << c.consumes);
        CallbackRecorder::Reset(c.consumes ? 0x40 : -1);
        LogSingleton::instance()->set_opMode(c.mode);
        ++n;
        ASSERT_TRUE(peer->Send(MakeFrame(0x40, {n})));
        // A frame the monitor never consumes marks the first as handled.
        ASSERT_TRUE(peer->Send(MakeFrame(0x41, {n})));
        ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x41, n));
        const auto monitored = CallbackRecorder::Monitored();
        const auto received = CallbackRecorder::Received();
        EXPECT_EQ(!monitored.empty() && monitored[0].id == 0x40, c.monitored);
        EXPECT_EQ(!received.empty() && received[0].id == 0x40, c.received);
    }
    // The operation mode lives in a singleton shared with other tests, so it is put back.
    LogSingleton::instance()->set_opMode(opModeNormal);
    can.Disconnect();
}

TEST_F(CANInterfaceTest, DumpLineFormat) {
    SetFakeTime(1234, 567000);
    CANInterfaceSocketCAN can(FakeClock);
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    can.SetCanDumpSize(16);
    // Setting the size it already has logs nothing the second time.
    EXPECT_EQ(log.Count("Setting CAN Dump size to 16 messages"), 1);
    can.SetCanDumpSize(16);
    EXPECT_EQ(log.Count("Setting CAN Dump size to 16 messages"), 1);

    ASSERT_TRUE(peer->Send(MakeFrame(0x21, {0x05, 0x80})));
    ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x21));
    SetFakeTime(7, 1000);
    const unsigned char bytes[8] = {0xAB, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    can.WriteMessage(0x5, 3, bytes);
    // Even a refused write goes into the dump: it shows the requested DLC, only eight bytes and
    // the error text.
    can.WriteMessage(0x605, 12, bytes);  // refused: length over 8

    log.Clear();
    can.WriteCanDump();
    // Incoming and outgoing entries are collected apart and joined here, so the test checks their
    // format and indices, not how the two directions interleave.
    std::vector<std::string> dump = log.StartingWith("I --> ");
    for (const std::string& line : log.StartingWith("O <-- ")) dump.push_back(line);
    // Times print as seconds.microseconds: 1234 s and 567000 ns give 1234.000567, while 7 s and
    // 1000 ns give 7.000001.
    const std::vector<std::string> expected = {
        "I -->   0 1234.000567 ID: 0x21 DLC: 2 MSG: 05 80",
        "O <--   1  7.000001 ID: 0x05 DLC: 3 MSG: ab 0c 00",
        "O <--   2  7.000001 ID: 0x605 DLC: 12 MSG: ab 0c 00 00 00 00 00 00 ERROR: Invalid argument",
    };
    EXPECT_EQ(dump, expected);
    can.Disconnect();
}

TEST_F(CANInterfaceTest, DumpRingKeepsTheNewestEntriesOldestFirst) {
    CANInterfaceSocketCAN can;
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    // Six writes into a ring of four leave only the last four, 0x33 to 0x36.
    can.SetCanDumpSize(4);
    for (unsigned char i = 1; i <= 6; ++i) can.WriteMessage(0x30 + i, 1, &i);

    log.Clear();
    can.WriteCanDump();
    const auto lines = log.StartingWith("O <-- ");
    ASSERT_EQ(lines.size(), 4u);
    const std::regex line(R"(O <--   (\d) +\d+\.\d{6} ID: 0x(\w+) DLC: 1 MSG: (\w\w))");
    for (size_t k = 0; k < lines.size(); ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, line)) << lines[k];
        EXPECT_EQ(m[1], std::to_string(k));
        // For these ids, the hex digits read the same as decimal 33 to 36, so to_string can build
        // the expected text.
        EXPECT_EQ(m[2], std::to_string(33 + k));  // 0x33 .. 0x36
        EXPECT_EQ(m[3], "0" + std::to_string(3 + k));
    }
    // Writing the dump empties it, so a second dump has no lines.
    log.Clear();
    can.WriteCanDump();
    EXPECT_TRUE(log.StartingWith("O <-- ").empty());
    can.Disconnect();
}

TEST_F(CANInterfaceTest, WriteFailuresAreLoggedOnASchedule) {
    CANInterfaceSocketCAN can;
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The log gives the id in decimal, 0x10 as 16, along with the first data byte.
    const std::string first = "CAN write failed on ID 16 (first byte 1): Invalid argument";

    log.Clear();
    for (int i = 0; i < 12; ++i) can.WriteMessage(0x10, 12, data);
    // Length 12 is over 8, so each write fails. Within one run, failures are logged at counts 1,
    // 10, 25, 50, 100 and 150, and 12 failures give only the first two lines.
    EXPECT_EQ(log.StartingWith("CAN write failed"), (std::vector<std::string>{first, first + " (10)"}));

    // A success ends the run; the next failure starts a new one.
    can.WriteMessage(0x10, 8, data);
    log.Clear();
    for (int i = 0; i < 151; ++i) can.WriteMessage(0x10, 12, data);
    EXPECT_EQ(log.StartingWith("CAN write failed"), (std::vector<std::string>{first, first + " (10)", first + " (25)", first + " (50)",
                                                       first + " (100)", first + " (150)"}));

    // Only the good frame reached the bus.
    can_frame got;
    ASSERT_TRUE(peer->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_dlc, 8);
    can.Disconnect();
}

// A length of -1 cut to a byte is 255, which is refused. The logged first byte is 0 rather than
// 0x77, so nothing was copied from the caller's data.
TEST_F(CANInterfaceTest, NegativeLengthCopiesNothing) {
    CANInterfaceSocketCAN can;
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());
    const unsigned char one = 0x77;
    log.Clear();
    can.WriteMessage(0x12, -1, &one);  // length 255 after the cut: refused
    // Length 0 with null data is still a valid empty frame and does get sent.
    can.WriteMessage(0x13, 0, nullptr);
    EXPECT_EQ(log.StartingWith("CAN write failed"),
              (std::vector<std::string>{"CAN write failed on ID 18 (first byte 0): Invalid argument"}));
    can_frame got;
    ASSERT_TRUE(peer->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x13u);
    EXPECT_EQ(got.can_dlc, 0);
    can.Disconnect();
}

// Stopping the hub takes the bus away under a live connection.
TEST_F(CANInterfaceTest, BusGoneIsReportedWithoutSigpipe) {
    CANInterfaceSocketCAN can;
    ConnectToBus(can);
    can.SetCanDumpSize(4);
    hub.Stop();
    const unsigned char data[2] = {9, 9};
    can.WriteMessage(0x20, 2, data);  // would raise SIGPIPE on a careless socket
    EXPECT_EQ(log.StartingWith("CAN write failed on ID 32 (first byte 9): ").size(), 1u);
    // The read thread notices the end of the bus.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (log.StartingWith("SocketCAN ReadLoop: failed to read: ").empty() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    can.Disconnect();
    // Reported, but a bus that has gone does not keep the read thread spinning.
    const size_t readFailures = log.StartingWith("SocketCAN ReadLoop: failed to read: ").size();
    EXPECT_GE(readFailures, 1u);
    // The read failure must be logged, but once or twice at most, not once per turn of a busy
    // loop.
    EXPECT_LE(readFailures, 2u);
}

// Each pass calls Connect twice: once inside ConnectToBus and once more directly. That makes six
// read-loop starts and stops over three passes, but only three disconnect lines, as only the
// explicit Disconnect logs one.
TEST_F(CANInterfaceTest, ReconnectingLeaksNoSocketOrThread) {
    CANInterfaceSocketCAN can;
    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    for (int i = 0; i < 3; ++i) {
        ConnectToBus(can);
        EXPECT_TRUE(can.Connect());  // again without a disconnect in between
        EXPECT_FALSE(can.Disconnect());
    }
    // The hub's ends of the closed connections are also descriptors in this process, so the test
    // waits for them before counting.
    WaitForPeersAtMost(0);  // the hub's ends of the closed connections
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(log.Count("Starting SocketCAN ReadLoop.."), 6);
    EXPECT_EQ(log.Count("SocketCAN ReadLoop has stopped..."), 6);
    EXPECT_EQ(log.Count("CAN interface SocketCAN disconnected."), 3);

    // Destroyed while connected: the thread is stopped first.
    auto temporary = std::make_unique<CANInterfaceSocketCAN>();
    ConnectToBus(*temporary);
    temporary.reset();
    WaitForPeersAtMost(0);
    // The hub closes its end of the socket on its own thread: a leak stays, a close in flight goes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits up to 5 s for the descriptor count to come back down; a real leak keeps it high after
    // the wait.
    while (CountEntries("/proc/self/fd") != fds && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

// The robot thread polls the table while the read thread rewrites it: every
// record read must be one whole frame.
TEST_F(CANInterfaceTest, TableReadsAreNeverTorn) {
    CANInterfaceSocketCAN can;
    auto peer = ConnectPeer();
    ConnectToBus(can, peer.get());

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    // The reader counts a record as torn if its bytes differ from the first, or if a nonzero dlc
    // does not match first byte % 8 + 1, the rule each 0x50 frame is built by. A record that never
    // got a frame (dlc 0, all 0x80) passes.
    std::thread reader([&] {
        while (!done.load()) {
            int dlc = 0;
            unsigned char data[8];
            can.GetLastMessage(0x50, &dlc, data, nullptr);
            for (int i = 1; i < 8; ++i) {
                if (data[i] != data[0]) ++torn;
            }
            if (dlc != 0 && dlc != data[0] % 8 + 1) ++torn;
            ++reads;
        }
    });
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 100; ++i) {
            const unsigned char v = static_cast<unsigned char>(batch * 100 + i);
            ASSERT_TRUE(peer->Send(MakeFrame(0x50, v % 8 + 1, v)));
        }
        // Paced so no frame is dropped for a full socket.
        ASSERT_TRUE(peer->Send(MakeFrame(0x51, {static_cast<unsigned char>(batch)})));
        // The marker 0x51 has a payload of its own per batch, and waiting for it paces the sends
        // to one batch at a time.
        ASSERT_TRUE(CallbackRecorder::WaitForReceived(0x51, batch));
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    can.Disconnect();
}

}  // namespace
}  // namespace HardwareTest
