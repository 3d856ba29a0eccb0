/*
 * Runs the outside programs and fake network peers the cloud tests need. Spawn and End start and
 * stop child processes whose output goes to files. TestBroker makes a throw-away CA and server
 * certificate with openssl, then starts mosquitto on a candidate loopback port, trying another
 * port when that one was taken. Subscriber runs mosquitto_sub against such a broker into a file
 * and parses that whole file again on every query. StallingBroker keeps a background thread that
 * accepts loopback connections and closes, holds or trickles to them; tests poll its counters and
 * the subscriber through WaitUntil.
 */
#include "cloud/CloudTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <cstdint>
#include <thread>

#include "cloud/DeviceIdentifier.h"
#include "vision/FakeCameras.h"

// Passed to posix_spawn so each child gets this process's environment unchanged.
extern char** environ;

namespace CloudTest {

namespace {

// Starts the program with its output in a file; returns its process id.
int Spawn(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's actions run in order: stdout is opened in append mode, so a file that is reused,
    // such as broker.log across launch attempts, keeps its earlier output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // This must follow the open of descriptor 1, or stderr would copy the test's own stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + args[0]);
    return pid;
}

void End(int& pid) {
    if (pid <= 0) return;
    // SIGCONT comes first because a process frozen by Pause would not act on SIGTERM until it is
    // continued.
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    // 200 checks 10 ms apart give the child about 2 s to exit before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // The blocking wait reaps the killed child; pid becomes -1, so a second End returns at once.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

void Run(const std::string& command) {
    // A nonzero status throws with the command text, whether the command failed or could not run
    // at all.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(s);
    return ok;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Each pair of hex digits becomes one byte; a trailing odd digit is dropped, so "41424" gives
    // two bytes, and a pair that is not hex makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The subscriber listens here as well as on its filter, and Messages drops lines on this topic.
const char* const ProbeTopic = "user/probe/ready";

// A loopback port that nothing held a moment ago: only a candidate for a program
// that must be given a number (mosquitto), which another test may take first.
int CandidatePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binding to port 0 lets the kernel pick a free port, which getsockname reports; the socket is
    // then closed so the broker can bind that port. Any failed step gives 0.
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// Whether the process holds the socket that listens on the port: that a client
// reaches the port shows only that something listens there.
bool ListensOn(int pid, int port) {
    // Inodes are stored in the form "socket:[N]" that the process's fd links show, so the two can
    // be compared directly.
    std::set<std::string> listening;  // socket inodes
    // The table lists IPv4 TCP sockets; the local port is hexadecimal after the colon, so ":1F90"
    // is port 8080.
    std::istringstream table(TestSupport::ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const std::size_t colon = local.find(':');
        // State 0A is the kernel's listening state; connected sockets on the same port are
        // skipped.
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) listening.insert("socket:[" + inode + "]");
    }
    std::error_code error;
    // With an error code, a process that has ended or whose fds cannot be read gives an empty loop
    // and false instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (listening.count(std::filesystem::read_symlink(entry.path(), unreadable).string()) != 0) return true;
    }
    return false;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // Cloud tests share the vision tests' polling helper.
    return VisionTest::WaitFor(condition, limit);
}

// ---------------------------------------------------------------- device root

DeviceRoot::DeviceRoot(const std::string& deviceId) { SetDeviceId(deviceId); }

// Resets to the system file whatever file was in use before this root was made.
DeviceRoot::~DeviceRoot() { Cloud::SetDeviceIdentifierFile("/etc/machine-id"); }

void DeviceRoot::SetDeviceId(const std::string& deviceId) {
    // Writing again replaces the identifier, so one root can change it during a test.
    TestSupport::WriteFile(scratch.File("machine-id"), deviceId + "\n");
    Cloud::SetDeviceIdentifierFile(scratch.File("machine-id"));
}

// ---------------------------------------------------------------- broker

TestBroker::TestBroker(const std::string& serverNames, bool expired) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvella-broker-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, which is why the writable data()
    // is passed.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    // The broker drops root for its own user, which must still read all of it.
    chmod(dir.c_str(), 0755);
    const std::string ssl = KORVELLA_OPENSSL;
    // P-256 keys; -nodes leaves them unencrypted so the broker reads them without a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    TestSupport::WriteFile(dir + "/server.ext",
                           "basicConstraints=CA:FALSE\nsubjectAltName=" + serverNames + "\n"
                           "extendedKeyUsage=serverAuth\n");
    Run(ssl + " req -x509" + ec + " -keyout " + dir + "/ca.key -out " + dir +
        "/ca.pem -days 2 -subj /CN=Korvella-Test-CA");
    // Same subject name as the real CA but a different key, so a client trusting it fails on the
    // signature, not the name.
    Run(ssl + " req -x509" + ec + " -keyout " + dir + "/other-ca.key -out " + dir +
        "/other-ca.pem -days 2 -subj /CN=Korvella-Test-CA");
    Run(ssl + " req" + ec + " -keyout " + dir + "/server.key -out " + dir + "/server.csr -subj /CN=localhost");
    // The server certificate is signed with the CA key and takes its subject alternative names
    // from server.ext.
    Run(ssl + " x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir + "/ca.key -CAcreateserial -out " +
        dir + "/server.pem -days " + (expired ? "-1" : "2") + " -extfile " + dir + "/server.ext");
    // The broker's own user must read the keys too, not only the user who made them.
    for (const char* file : {"ca.pem", "other-ca.pem", "server.pem", "server.key"})
        chmod((dir + "/" + file).c_str(), 0644);
    // Another test may take the candidate port before the broker binds it: the
    // broker then ends, and another port is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = CandidatePort();
        // No candidate at all throws at once rather than using up the attempts.
        if (port == 0) throw std::runtime_error("no free port");
        // The config is rewritten for each new port; the listener is bound to loopback only and
        // nothing is saved to disk between runs.
        TestSupport::WriteFile(dir + "/mosquitto.conf", "listener " + std::to_string(port) +
                                                            " 127.0.0.1\n"
                                                            "cafile " + dir + "/ca.pem\n"
                                                            "certfile " + dir + "/server.pem\n"
                                                            "keyfile " + dir + "/server.key\n"
                                                            "allow_anonymous true\n"
                                                            "persistence false\n"
                                                            "log_dest stdout\n");
        if (Launch()) return;
    }
    // Reached after 20 failed launches; the log holds the output of every attempt.
    throw std::runtime_error("broker did not start: " + TestSupport::ReadFile(dir + "/broker.log"));
}

TestBroker::~TestBroker() {
    // The broker is stopped before its directory is removed.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void TestBroker::Start() {
    if (pid > 0) return;
    // Unlike the constructor, a restart keeps the port and throws if that port was taken
    // meanwhile.
    if (!Launch()) throw std::runtime_error("broker did not start: " + TestSupport::ReadFile(dir + "/broker.log"));
}

bool TestBroker::Launch() {
    pid = Spawn({KORVELLA_MOSQUITTO, "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    bool ended = false;
    const auto up = [&]() {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        // Ready when this very process holds the listening socket and a client gets through; an
        // ended process also stops the wait, and was reaped by this waitpid.
        return ended || (ListensOn(pid, port) && Accepts(port));
    };
    if (WaitUntil(up, std::chrono::seconds(20)) && !ended) return true;
    // An ended broker is already reaped, so only pid is cleared; one that never came up within 20
    // s is stopped.
    if (ended) {
        pid = -1;
    } else {
        End(pid);
    }
    return false;
}

void TestBroker::Stop() { End(pid); }

std::string TestBroker::Log() const { return TestSupport::ReadFile(dir + "/broker.log"); }

void TestBroker::Pause() const {
    if (pid > 0) kill(pid, SIGSTOP);
}

void TestBroker::Resume() const {
    if (pid > 0) kill(pid, SIGCONT);
}

// ---------------------------------------------------------------- stalling broker

StallingBroker::StallingBroker(Mode mode) : mode(mode) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Port 0 gives a free ephemeral port; connections queue in the backlog of 16 before the thread
    // starts.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake, O_CLOEXEC) != 0) {
        if (listener >= 0) close(listener);
        throw std::runtime_error("stalling broker: no listener");
    }
    port = ntohs(address.sin_port);
    // The thread is started last, once every field it reads is set.
    thread = std::thread(&StallingBroker::Run, this);
}

StallingBroker::~StallingBroker() {
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = write(wake[1], &stop, 1);
    // The thread is joined before its descriptors are closed, so it never polls a closed one.
    thread.join();
    close(listener);
    close(wake[0]);
    close(wake[1]);
}

void StallingBroker::Run() {
    // The start of a ServerHello record that announces 16 kB and never completes.
    static const unsigned char trickle[] = {0x16, 0x03, 0x03, 0x40, 0x00, 0x02, 0x00, 0x3f, 0xfc, 0x03,
                                            0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // sent counts bytes of the record already written, next is when the next one is due, and gone
    // marks a peer that closed or failed, removed at the end of the pass.
    struct Peer {
        int fd;
        std::size_t sent;
        std::chrono::steady_clock::time_point next;
        bool gone;
    };
    std::vector<Peer> peers;
    while (true) {
        // Index 0 is the wake pipe, 1 the listener, and from 2 the peers in the order of peers.
        std::vector<pollfd> fds = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
        // The 50 ms timeout lets trickling go on with no events; on a timeout every revents stays
        // zero.
        poll(fds.data(), fds.size(), 50);
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int left = toClose.load();
                // Takes one from toClose only while it is positive, even when CloseNext adds at
                // the same time; left is the value before. With toClose at 2, the next two
                // connections are closed and the third is kept.
                while (left > 0 && !toClose.compare_exchange_weak(left, left - 1)) {
                }
                if (left > 0) {
                    close(fd);
                } else {
                    // next is now, so the first byte goes out in this same pass.
                    peers.push_back({fd, 0, std::chrono::steady_clock::now(), false});
                }
                // Closed and kept connections both count, which is what the test compares with the
                // library's attempts.
                ++accepted;
            }
        }
        // fds holds the peers that were there before this pass's accept, in order.
        for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = recv(peers[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            // What the client sends is dropped; EAGAIN and EINTR leave the peer open.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) peers[i].gone = true;
        }
        for (Peer& p : peers) {
            // Silent mode never sends; after the last of the 20 bytes, about 20 s in, the peer is
            // kept silent.
            if (p.gone || mode != Mode::Trickle || p.sent >= sizeof(trickle) ||
                std::chrono::steady_clock::now() < p.next)
                continue;
            // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE for the test
            // process.
            if (send(p.fd, trickle + p.sent, 1, MSG_NOSIGNAL) != 1) p.gone = true;
            ++p.sent;
            // Due times advance from the previous one rather than from now, keeping bytes a second
            // apart on average when a pass runs late.
            p.next += std::chrono::seconds(1);
        }
        for (auto p = peers.begin(); p != peers.end();) {
            if (p->gone) {
                close(p->fd);
                p = peers.erase(p);
            } else {
                ++p;
            }
        }
    }
    for (const Peer& p : peers) close(p.fd);
}

// ---------------------------------------------------------------- subscriber

Subscriber::Subscriber(const TestBroker& broker, const std::string& filter) {
    char name[] = "/tmp/korvella-sub-XXXXXX";
    // mkstemp only reserves a unique name; Spawn then opens the file for appending.
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    output = name;
    const std::string port = std::to_string(broker.Port());
    // The format prints topic, QoS, retain flag and payload as hex, one message a line, so
    // payloads with bars or newlines still parse; --retain-as-published keeps the retain flag on
    // messages forwarded live.
    pid = Spawn({KORVELLA_MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", port, "--cafile", broker.CaFile(), "-t", filter, "-t",
                 ProbeTopic, "-V", "mqttv5", "--retain-as-published", "-q", "2", "-F", "%t|%q|%r|%x"},
                output);
    // Subscribed once a probe comes back.
    const bool ready = WaitUntil(
        [&]() {
            // Publishes a probe on each check until one shows in the output, which proves the
            // subscription is active; a failed publish throws.
            if (TestSupport::ReadFile(output).find(ProbeTopic) != std::string::npos) return true;
            Run(std::string(KORVELLA_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " + port + " --cafile " + broker.CaFile() +
                " -t " + ProbeTopic + " -m ready");
            return false;
        },
        std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("subscriber did not start: " + TestSupport::ReadFile(output));
}

Subscriber::~Subscriber() {
    End(pid);
    std::remove(output.c_str());
}

std::vector<Message> Subscriber::Messages() const {
    std::vector<Message> messages;
    // The whole file is parsed again on every call, so callers always see every message received
    // so far.
    std::istringstream in(TestSupport::ReadFile(output));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Only the first three bars split fields; the rest is the hex payload.
        for (int i = 0; i < 3; ++i) {
            const std::size_t bar = line.find('|', start);
            if (bar == std::string::npos) break;
            fields.push_back(line.substr(start, bar - start));
            start = bar + 1;
        }
        if (fields.size() != 3 || fields[0] == ProbeTopic) continue;
        Message m;
        m.topic = fields[0];
        m.qos = std::atoi(fields[1].c_str());
        m.retained = fields[2] == "1";
        m.payload = FromHex(line.substr(start));
        messages.push_back(m);
    }
    return messages;
}

std::vector<Message> Subscriber::On(const std::string& suffix) const {
    std::vector<Message> found;
    for (const Message& m : Messages())
        if (m.topic.size() >= suffix.size() && m.topic.compare(m.topic.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(m);
    return found;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& condition,
                         std::chrono::milliseconds limit) const {
    return WaitUntil([&]() { return condition(Messages()); }, limit);
}

bool Subscriber::WaitForCount(const std::string& suffix, std::size_t count, std::chrono::milliseconds limit) const {
    // At least count messages suffice, so later repeats do not make the wait fail.
    return WaitUntil([&]() { return On(suffix).size() >= count; }, limit);
}

}  // namespace CloudTest
