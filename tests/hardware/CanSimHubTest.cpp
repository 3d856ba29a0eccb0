/*
 * Tests a simulated CAN bus hub whose peers connect over a Unix socket path, together with the
 * hub's frame text format and the standalone program that runs it. The tests use the fixture's
 * running hub, its root directory, ConnectPeer and kWaitMs. They check that a frame reaches every
 * other peer and each added device, and that malformed writes are refused and counted. They also
 * check acknowledgement errors, bus-off and restart, and how Stop and Start treat the socket path.
 * The program is started with posix_spawn, stopped with SIGTERM, and judged by its exit status,
 * its log and the directory it ran in.
 */
#include "hardware/HardwareTestSupport.h"

#include "korvella-cansim/FrameFormat.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/can/error.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

// posix_spawn is handed this so the child program runs with the test's own environment.
extern char** environ;

namespace HardwareTest {
namespace {

using CanSim::Peer;

// Adds nothing of its own; every test here runs on the hub that SimBusTest sets up.
class CanSimHubTest : public SimBusTest {};

#ifdef KORVELLA_CANSIM_PROGRAM
// Starts a program with its input and output on /dev/null, in `directory`
// when one is given; the process id, or -1 when it could not start.
pid_t Spawn(std::vector<std::string> args, const std::string& directory = std::string()) {
    // Each addopen, and the chdir, takes effect in the child before the program starts, so the
    // test's own descriptors and working directory stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input and output go to /dev/null; standard error is still inherited, so the
    // program's complaints show in the test output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // addchdir_np is a glibc extension; an empty directory means the child stays in the test's
    // directory.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> argv;
    // argv points into the strings of args, which is taken by value so they live until posix_spawn
    // has returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a path to the program. On failure it
    // returns an error number instead of setting errno, and pid is forced to -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}
#endif

// Only the first expected.can_dlc data bytes are compared, so bytes past the frame's length may
// differ.
void ExpectFrame(const can_frame& actual, const can_frame& expected) {
    EXPECT_EQ(actual.can_id, expected.can_id);
    EXPECT_EQ(actual.can_dlc, expected.can_dlc);
    EXPECT_EQ(0, std::memcmp(actual.data, expected.data, expected.can_dlc));
}

TEST_F(CanSimHubTest, FrameReachesEveryOtherPeerButNeverItsSender) {
    auto a = ConnectPeer();
    auto b = ConnectPeer();
    auto c = ConnectPeer();
    const can_frame x = MakeFrame(0x123, {1, 2, 3});
    ASSERT_TRUE(a->Send(x));

    can_frame got;
    ASSERT_TRUE(b->Receive(got, kWaitMs));
    ExpectFrame(got, x);
    ASSERT_TRUE(c->Receive(got, kWaitMs));
    ExpectFrame(got, x);

    // The hub has handled x; had it gone back to a, it would come before y.
    const can_frame y = MakeFrame(0x124, {4});
    // b now sends, so a hears its first frame; getting y rather than x shows that x never went
    // back to its sender.
    ASSERT_TRUE(b->Send(y));
    ASSERT_TRUE(a->Receive(got, kWaitMs));
    ExpectFrame(got, y);
    ASSERT_TRUE(c->Receive(got, kWaitMs));
    ExpectFrame(got, y);
}

TEST_F(CanSimHubTest, SyncFrameWithoutDataIsCarried) {
    auto a = ConnectPeer();
    auto b = ConnectPeer();
    ASSERT_TRUE(a->Send(MakeFrame(0x80, {})));
    can_frame got;
    ASSERT_TRUE(b->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x80u);
    EXPECT_EQ(got.can_dlc, 0);
}

TEST_F(CanSimHubTest, FrameLongerThanEightBytesIsRefused) {
    auto a = ConnectPeer();
    auto b = ConnectPeer();

    // The sender's write fails, as on a raw CAN socket.
    errno = 0;
    EXPECT_FALSE(a->Send(MakeFrame(0x10, 9, 0xAA)));
    EXPECT_EQ(errno, EINVAL);

    // What a careless peer writes anyway never reaches the bus.
    const can_frame tooLong = MakeFrame(0x11, 12, 0xBB);
    // SendRaw writes bytes without Send's check, here a whole can_frame that claims 12 data bytes.
    ASSERT_EQ(a->SendRaw(&tooLong, sizeof(tooLong)), static_cast<ssize_t>(sizeof(tooLong)));
    const unsigned char shortMessage[8] = {0x12, 0, 0, 0, 1, 0, 0, 0};
    // A message of 8 bytes, shorter than a can_frame, is the second write refused; FramesRefused
    // counts both.
    ASSERT_EQ(a->SendRaw(shortMessage, sizeof(shortMessage)), 8);
    const can_frame good = MakeFrame(0x13, {7});
    ASSERT_TRUE(a->Send(good));

    can_frame got;
    ASSERT_TRUE(b->Receive(got, kWaitMs));
    ExpectFrame(got, good);
    EXPECT_EQ(hub.FramesRefused(), 2u);
}

TEST_F(CanSimHubTest, FrameLogHasOneLinePerFrame) {
    auto a = ConnectPeer();
    auto b = ConnectPeer();
    ASSERT_TRUE(a->Send(MakeFrame(0x10, {0x42, 0x43, 0, 0, 0, 0, 0, 0})));
    ASSERT_TRUE(a->Send(MakeFrame(0x80, {})));
    can_frame got;
    ASSERT_TRUE(b->Receive(got, kWaitMs));
    ASSERT_TRUE(b->Receive(got, kWaitMs));
    // The log is read only after Stop, so both frames' lines are in the file.
    hub.Stop();

    const std::string log = TestSupport::ReadFile(root->File("frames.log"));
    std::istringstream lines(log);
    std::string first, second, extra;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, extra));
    // "<seconds>.<microseconds> ID#DATA"
    const auto blank = first.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(first.substr(blank + 1), "010#4243000000000000");
    // The dot sits 7 characters before the blank, which means six digits of microseconds after it.
    EXPECT_EQ(first.find('.'), blank - 7);
    EXPECT_EQ(second.substr(second.find(' ') + 1), "080#");
}

// Standard identifiers are padded to 3 hex digits and extended ones to 8 with the flag dropped; a
// remote frame shows R after the #.
TEST(CanSimFrameFormat, IdAndDataInHex) {
    struct Case {
        can_frame frame;
        const char* text;
    };
    can_frame extended = MakeFrame(0x1ABCDEF | CAN_EFF_FLAG, {0xFF});
    can_frame remote = MakeFrame(0x7FF | CAN_RTR_FLAG, {});
    const Case cases[] = {
        {MakeFrame(0x21, {0x05, 0x80}), "021#0580"},
        {MakeFrame(0x7FF, {}), "7FF#"},
        {extended, "01ABCDEF#FF"},
        {remote, "7FF#R"},
    };
    for (const Case& c : cases) EXPECT_EQ(CanSim::FormatFrame(c.frame), c.text);
    // 3000 nanoseconds is 3 microseconds, written as 12.000003.
    EXPECT_EQ(CanSim::FormatLogLine(timespec{12, 3000}, MakeFrame(0x1, {0xA})), "12.000003 001#0A");
}

// Answers every frame on identifier n with identifier n + 1 and counts ticks.
class EchoDevice : public CanSim::Device {
public:
    // Only identifiers below 0x100 are answered. Its own 0x21 and 0x7F0 never come back to it, so
    // from the test's frames it sees just 0x20 and 0x300.
    void OnFrame(const can_frame& frame, const timespec&, CanSim::Bus& bus) override {
        ++framesSeen;
        if (frame.can_id == 0x7F0) ownFrameSeen = true;
        if (frame.can_id < 0x100) {
            can_frame answer = frame;
            answer.can_id = frame.can_id + 1;
            bus.Send(answer);
            // A device hears others, never itself: this one must not come back.
            bus.Send(MakeFrame(0x7F0, {1}));
        }
    }
    void OnTick(const timespec&, CanSim::Bus&) override { ++ticks; }
    // Atomic, because the test reads these counters while the hub may still be calling the device.
    std::atomic<int> framesSeen{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> ownFrameSeen{false};
};

// Records what reaches it.
class ListeningDevice : public CanSim::Device {
public:
    void OnFrame(const can_frame& frame, const timespec&, CanSim::Bus&) override {
        // Ids runs on the test's thread, so every access to ids holds the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(frame.can_id);
    }
    std::vector<canid_t> Ids() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, not a reference to the vector the hub appends to.
        return ids;
    }
    std::mutex mutex;
    std::vector<canid_t> ids;
};

TEST_F(CanSimHubTest, DevicesHearTheBusAndAnswerOnIt) {
    auto echo = std::make_shared<EchoDevice>();
    auto listener = std::make_shared<ListeningDevice>();
    hub.AddDevice(echo);
    hub.AddDevice(listener);
    auto peer = ConnectPeer();

    ASSERT_TRUE(peer->Send(MakeFrame(0x20, {9})));
    can_frame got;
    ASSERT_TRUE(peer->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x21u);
    EXPECT_EQ(got.data[0], 9);
    ASSERT_TRUE(peer->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x7F0u);

    // Frames from outside reach peers and devices alike.
    hub.Inject(MakeFrame(0x300, {1}));
    ASSERT_TRUE(peer->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x300u);
    hub.Stop();

    // The listener hears frames in bus order, including the ones the echo device sent.
    EXPECT_EQ(listener->Ids(), (std::vector<canid_t>{0x20, 0x21, 0x7F0, 0x300}));
    EXPECT_FALSE(echo->ownFrameSeen);
    EXPECT_EQ(echo->framesSeen, 2);  // 0x20 and 0x300
    EXPECT_GT(echo->ticks, 0);
}

// A device whose controller is on the bus or not, as the test says.
class DeafDevice : public CanSim::Device {
public:
    void OnFrame(const can_frame&, const timespec&, CanSim::Bus&) override {}
    // The hub asks this to decide whether any listener acknowledged a frame.
    bool Acknowledges() const override { return hearing.load(); }
    std::atomic<bool> hearing{false};
};

TEST_F(CanSimHubTest, AFrameNobodyAcknowledgesComesBackAsAnErrorFrameAndBusOffCutsThePeerOff) {
    auto device = std::make_shared<DeafDevice>();
    hub.AddDevice(device);
    auto peer = ConnectPeer();
    can_frame got;

    // Nobody hears: an ACK error per frame, error-passive after 16 of them.
    int acks = 0;
    bool passive = false;
    // With no peer and a deaf device, each of the 16 frames comes back to its sender as an ACK
    // error frame.
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(peer->Send(MakeFrame(0x80, {})));
    while (peer->Receive(got, kWaitMs)) {
        ASSERT_NE(got.can_id & CAN_ERR_FLAG, 0u) << std::hex << got.can_id;
        EXPECT_EQ(got.can_dlc, CAN_ERR_DLC);
        if (got.can_id & CAN_ERR_ACK) ++acks;
        // A controller error frame carries its detail in data[1]; TX_PASSIVE there is the
        // error-passive report.
        if ((got.can_id & CAN_ERR_CRTL) && (got.data[1] & CAN_ERR_CRTL_TX_PASSIVE)) passive = true;
        if (acks == 16 && passive) break;
    }
    EXPECT_EQ(acks, 16);
    EXPECT_TRUE(passive);

    // A device that hears, or a second peer, acknowledges.
    device->hearing = true;
    ASSERT_TRUE(peer->Send(MakeFrame(0x80, {})));
    // No error frame within 200 ms means the frame was acknowledged.
    EXPECT_FALSE(peer->Receive(got, 200));
    device->hearing = false;
    // The device is deaf again, so only this second peer can acknowledge 0x81.
    auto other = ConnectPeer();
    ASSERT_TRUE(peer->Send(MakeFrame(0x81, {1})));
    ASSERT_TRUE(other->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x81u);
    EXPECT_FALSE(peer->Receive(got, 200));

    // Bus-off: told to every peer; nothing reaches or leaves them until the restart.
    hub.SetBusOff(true);
    for (Peer* p : {peer.get(), other.get()}) {
        ASSERT_TRUE(p->Receive(got, kWaitMs));
        EXPECT_EQ(got.can_id, CAN_ERR_FLAG | CAN_ERR_BUSOFF);
    }
    // Send still succeeds during bus-off, but nothing reaches the other peer.
    ASSERT_TRUE(peer->Send(MakeFrame(0x82, {2})));
    EXPECT_FALSE(other->Receive(got, 200));
    hub.SetBusOff(false);
    for (Peer* p : {peer.get(), other.get()}) {
        ASSERT_TRUE(p->Receive(got, kWaitMs));
        EXPECT_EQ(got.can_id, CAN_ERR_FLAG | CAN_ERR_RESTARTED);
    }
    // After the restart report, frames flow between peers again.
    ASSERT_TRUE(peer->Send(MakeFrame(0x83, {3})));
    ASSERT_TRUE(other->Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x83u);
}

TEST_F(CanSimHubTest, StopClosesPeersAndRemovesTheSocket) {
    auto peer = ConnectPeer();
    hub.Stop();
    can_frame got;
    // The hub closed the connection, so Receive returns at once rather than waiting out kWaitMs.
    EXPECT_FALSE(peer->Receive(got, kWaitMs));  // end of stream, not a time-out
    struct stat st;
    // lstat fails because Stop removed the socket file.
    EXPECT_NE(lstat(SocketPath().c_str(), &st), 0);
    // The sender sees the bus gone without being killed by SIGPIPE.
    EXPECT_FALSE(peer->Send(MakeFrame(0x1, {1})));
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(CanSimHubTest, StartChecksTheSocketPath) {
    CanSim::Hub second;
    std::string error;
    // The first hub still listens on this path, so the second refuses it and reports it in use.
    EXPECT_FALSE(second.Start(SocketPath(), "", &error));  // the first hub still answers there
    EXPECT_NE(error.find("in use"), std::string::npos) << error;

    const std::string plainFile = root->File("not-a-socket");
    TestSupport::WriteFile(plainFile, "x");
    EXPECT_FALSE(second.Start(plainFile, "", &error));
    // A path that is not a socket is refused and left as it was.
    EXPECT_EQ(TestSupport::ReadFile(plainFile), "x");

    // A socket file left behind by a hub that is gone is replaced.
    hub.Stop();
    // Binding and closing without listening leaves a socket file that nobody answers.
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, SocketPath().c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(stale);
    ASSERT_TRUE(second.Start(SocketPath(), "", &error)) << error;
    Peer peer;
    EXPECT_TRUE(peer.Connect(SocketPath()));
    second.Stop();
}

TEST_F(CanSimHubTest, SecondStartLeavesTheRunningHubAlone) {
    auto a = ConnectPeer();
    auto b = ConnectPeer();
    std::string error;
    // Start on a hub already running fails; the checks below show its socket, its peers and new
    // connections are untouched.
    EXPECT_FALSE(hub.Start(SocketPath(), "", &error));
    EXPECT_NE(error.find("already running"), std::string::npos) << error;

    EXPECT_TRUE(hub.IsRunning());
    struct stat st;
    EXPECT_EQ(lstat(SocketPath().c_str(), &st), 0);
    const can_frame x = MakeFrame(0x123, {1, 2, 3});
    ASSERT_TRUE(a->Send(x));
    can_frame got;
    ASSERT_TRUE(b->Receive(got, kWaitMs));
    ExpectFrame(got, x);
    Peer late;
    EXPECT_TRUE(late.Connect(SocketPath()));
}

// The program as the README starts it: runs until SIGTERM, writes its log.
TEST_F(CanSimHubTest, ProgramCarriesFramesUntilTerminated) {
#ifndef KORVELLA_CANSIM_PROGRAM
    GTEST_SKIP() << "built without the program's path";
#else
    const std::string program = KORVELLA_CANSIM_PROGRAM;
    const std::string socketPath = root->File("program.sock");
    const std::string logPath = root->File("program.log");

    const pid_t pid = Spawn({program, "--socket", socketPath, "--log", logPath});
    ASSERT_GT(pid, 0);

    Peer a;
    Peer b;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Connect is retried every 10 ms until kWaitMs has passed, because the program may not have
    // bound its socket yet.
    while (!a.Connect(socketPath) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(a.IsConnected());
    ASSERT_TRUE(b.Connect(socketPath));
    // The hub takes on waiting connections before it reads frames, so b
    // hears what a sends after b has connected.
    ASSERT_TRUE(a.Send(MakeFrame(0x55, {0x01, 0x02})));
    can_frame got{};
    ASSERT_TRUE(b.Receive(got, kWaitMs));
    EXPECT_EQ(got.can_id, 0x55u);

    // SIGTERM is the program's normal stop; it must exit on its own with status 0 after writing
    // its log.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The leading space ties the match to the part after the timestamp, and the newline to the end
    // of the line.
    EXPECT_NE(TestSupport::ReadFile(logPath).find(" 055#0102\n"), std::string::npos);
#endif
}

// Started in an empty directory, the program leaves it empty: no log files of
// its own, whatever its modules log.
TEST_F(CanSimHubTest, ProgramLeavesItsWorkingDirectoryEmpty) {
#ifndef KORVELLA_CANSIM_PROGRAM
    GTEST_SKIP() << "built without the program's path";
#else
    const std::string program = KORVELLA_CANSIM_PROGRAM;
    const std::string socketPath = root->File("empty.sock");
    std::string scratch = root->File("emptyXXXXXX");
    // mkdtemp replaces the XXXXXX in place, which is why scratch is passed through data().
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);

    // scratch becomes the program's working directory; its socket and log are written outside it,
    // in root.
    const pid_t pid = Spawn({program, "--socket", socketPath, "--log", root->File("empty.log"), "--robot",
                             TestSupport::FixturePath("v2-robot.xml")},
                            scratch);
    ASSERT_GT(pid, 0);

    Peer peer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!peer.Connect(socketPath) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(peer.IsConnected());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> left;
    DIR* dir = opendir(scratch.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") left.push_back(name);
    }
    closedir(dir);
    // gtest evaluates the streamed message only when the check fails, so front() is never called
    // on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
    // rmdir succeeds only on an empty directory, so a failed test leaves its files for inspection.
    rmdir(scratch.c_str());
#endif
}

}  // namespace
}  // namespace HardwareTest
