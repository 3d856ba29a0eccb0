/*
 * Runs one hub thread that polls an eventfd, a listening SOCK_SEQPACKET socket and every accepted
 * peer, and carries each valid frame to all other peers and to the devices. Frames from peers,
 * from devices (through the DeviceSlot that each device uses as its Bus) and from Inject all enter
 * one mutex-guarded queue through Push. DrainQueue then delivers them in order, before and after
 * each device tick. Other threads reach the loop only through the eventfd and atomic flags, and
 * AddDevice parks devices until the loop adopts them. Start must succeed before anything runs;
 * Join or Stop ends the loop, and CloseAll releases the descriptors and removes the socket file.
 */
#include "korvella-cansim/Hub.h"

#include "korvella-cansim/FrameFormat.h"

#include <linux/can/error.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace CanSim {

namespace {

timespec MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Whole microseconds from `from` to `to`. The nanosecond difference may be negative. Example: {1
// s, 900000000 ns} to {2 s, 100000000 ns} gives 1000000 - 800000 = 200000.
int64_t MicrosBetween(const timespec& from, const timespec& to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000 + (to.tv_nsec - from.tv_nsec) / 1000;
}

// A device storm must not starve the peers: at most this many queued frames
// per pass of the hub loop.
constexpr size_t kMaxFramesPerPass = 10000;

}  // namespace

// Each device's Bus. Send queues the frame tagged with this slot's index so that Deliver skips the
// sender, and Now reads the same clock that stamps queued frames.
class Hub::DeviceSlot : public Bus {
public:
    DeviceSlot(Hub& hub, std::shared_ptr<Device> device, uint64_t index)
        : m_Hub(hub), m_Device(std::move(device)), m_Index(index) {}
    void Send(const can_frame& frame) override { m_Hub.Push(frame, Source::Device, m_Index); }
    timespec Now() const override { return MonotonicNow(); }
    Device& Get() { return *m_Device; }
    uint64_t Index() const { return m_Index; }

private:
    Hub& m_Hub;
    std::shared_ptr<Device> m_Device;
    // Position in m_Devices at adoption. The shown code only appends to m_Devices, so the index
    // stays valid.
    uint64_t m_Index;
};

Hub::Hub() = default;

Hub::~Hub() { Stop(); }

bool Hub::Start(const std::string& socketPath, const std::string& logPath, std::string* error) {
    // CloseAll undoes whatever Start opened before the failure. It unlinks the path only once bind
    // has succeeded and m_SocketPath holds it, so a file that belongs to someone else is never
    // removed.
    auto fail = [&](const std::string& what, int err) {
        if (error != nullptr) *error = what + ": " + std::strerror(err);
        CloseAll();
        return false;
    };
    if (m_Thread.joinable()) {
        // The running hub keeps its socket, peers and thread.
        if (error != nullptr) *error = std::string("hub already running: ") + std::strerror(EBUSY);
        return false;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path exactly its size is refused; the
    // memcpy below copies that NUL.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        return fail("invalid socket path '" + socketPath + "'", ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

    struct stat st{};
    // lstat does not follow a symlink, so a symlink at the path fails S_ISSOCK and is refused.
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail("'" + socketPath + "' exists and is not a socket", EEXIST);
        // Replace a stale socket file, never a hub that still answers on it.
        const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // A successful connect means a listener still answers. If the probe socket cannot be
        // created, the file counts as stale and is removed.
        const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) close(probe);
        if (live) return fail("'" + socketPath + "' is in use", EADDRINUSE);
        unlink(socketPath.c_str());
    }

    // Non-blocking, so the accept loop in AcceptPeers ends on EAGAIN instead of blocking the hub
    // thread.
    m_ListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_ListenFd < 0) return fail("socket", errno);
    if (bind(m_ListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return fail("bind '" + socketPath + "'", errno);
    }
    // Recorded only after bind succeeds, so CloseAll removes only a socket file this hub created.
    m_SocketPath = socketPath;
    if (listen(m_ListenFd, 64) != 0) return fail("listen", errno);

    // Non-blocking, so neither Wake's write nor Run's read can stall.
    m_WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_WakeFd.load() < 0) return fail("eventfd", errno);

    if (!logPath.empty()) {
        m_Log = std::fopen(logPath.c_str(), "w");
        if (m_Log == nullptr) return fail("frame log '" + logPath + "'", errno);
    }

    // Both flags are set before the thread starts. IsRunning is true on return, and a stop request
    // left from an earlier run cannot end the new loop at once.
    m_StopRequested = false;
    m_Running = true;
    m_Thread = std::thread(&Hub::Run, this);
    return true;
}

// The wake cuts short a poll that may otherwise wait up to 100 ms.
void Hub::RequestStop() {
    m_StopRequested = true;
    Wake();
}

void Hub::Join() {
    if (m_Thread.joinable()) m_Thread.join();
    CloseAll();
}

void Hub::Stop() {
    RequestStop();
    Join();
}

// A null device is ignored. m_Devices belongs to the hub thread, so new devices wait in
// m_NewDevices under the mutex.
void Hub::AddDevice(std::shared_ptr<Device> device) {
    if (!device) return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_NewDevices.push_back(std::move(device));
    }
    Wake();
}

// Every call raises the flag, even with an unchanged value. Calls made between two loop passes
// coalesce into one round of error frames that carries the last value.
void Hub::SetBusOff(bool off) {
    m_BusOff = off;
    m_BusOffChanged = true;
    Wake();
}

// With Source::Outside the sender 0 matches nothing, so every peer and every device receives the
// frame.
void Hub::Inject(const can_frame& frame) {
    Push(frame, Source::Outside, 0);
    Wake();
}

// Frames are stamped when queued, and the frame log shows that time. Push does not wake the loop;
// Inject does.
void Hub::Push(const can_frame& frame, Source source, uint64_t sender) {
    if (!IsValidFrame(frame)) {
        ++m_FramesRefused;
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Queue.push_back(Pending{frame, MonotonicNow(), source, sender});
}

void Hub::Wake() {
    const int fd = m_WakeFd;
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;  // a full counter still wakes the loop
}

void Hub::Run() {
    std::vector<pollfd> fds;
    while (!m_StopRequested.load()) {
        // Adopting first lets devices added before Start get frames and ticks from the first pass.
        AdoptNewDevices();
        // exchange clears the flag atomically, so a SetBusOff made during the sends below still
        // triggers another round.
        if (m_BusOffChanged.exchange(false)) {
            for (PeerConnection& peer : m_Peers)
                SendErrorFrame(peer, m_BusOff.load() ? CAN_ERR_BUSOFF : CAN_ERR_RESTARTED);
        }
        // Rebuilt every pass because m_Peers changes. Index 0 is the eventfd and index 1 the
        // listener.
        fds.clear();
        fds.push_back(pollfd{m_WakeFd, POLLIN, 0});
        fds.push_back(pollfd{m_ListenFd, POLLIN, 0});
        for (const PeerConnection& peer : m_Peers) fds.push_back(pollfd{peer.fd, POLLIN, 0});

        bool queued;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            queued = !m_Queue.empty();
        }
        // No wait while frames are queued. With devices, 1 ms keeps TickDevices near its 1 ms
        // period; otherwise 100 ms, which Wake cuts short.
        const int timeoutMs = queued ? 0 : (m_Devices.empty() ? 100 : 1);
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the eventfd counter so the next poll can block again.
            ssize_t got = read(m_WakeFd, &count, sizeof(count));
            (void)got;
        }
        if (fds[1].revents & POLLIN) AcceptPeers();
        // fds[2 + i] belongs to m_Peers[i]; peers accepted above come after them.
        for (size_t i = 2; i < fds.size(); ++i) {
            // Any revents, including POLLHUP or POLLERR, lets ReadPeer see the close. m_Peers[i -
            // 2] stays valid because peers are erased only at the end of the pass.
            if (fds[i].revents != 0) ReadPeer(m_Peers[i - 2]);
        }
        // Draining before and after the tick sends frames that devices emit from OnTick in the
        // same pass.
        DrainQueue();
        TickDevices();
        DrainQueue();

        // Closing peers are removed only here. Until then the closing flag keeps them out of
        // sends, and the fds indexes stay aligned with m_Peers.
        for (auto it = m_Peers.begin(); it != m_Peers.end();) {
            if (it->closing) {
                close(it->fd);
                it = m_Peers.erase(it);
                --m_PeerCount;
            } else {
                ++it;
            }
        }
    }
    // Descriptors stay open until Join calls CloseAll.
    m_Running = false;
}

void Hub::AcceptPeers() {
    for (;;) {
        const int fd = accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // EAGAIN: all taken; anything else: try again next pass
        // Ids start at 1 and are never reused, so a stale sender id cannot match a later peer.
        m_Peers.push_back(PeerConnection{fd, m_NextPeerId++, false});
        ++m_PeerCount;
        // A controller that opens the bus while bus-off learns it first.
        if (m_BusOff.load()) SendErrorFrame(m_Peers.back(), CAN_ERR_BUSOFF);
    }
}

// Reads every message waiting on the socket until it would block.
void Hub::ReadPeer(PeerConnection& peer) {
    // Larger than a frame so that an oversized message shows its real size.
    unsigned char buf[sizeof(can_frame) * 4];
    for (;;) {
        const ssize_t n = recv(peer.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any error other than would-block marks the peer closing; its fd is closed at the end
            // of the loop pass.
            if (errno != EAGAIN && errno != EWOULDBLOCK) peer.closing = true;
            return;
        }
        if (n == 0) {
            peer.closing = true;
            return;
        }
        // A message of the wrong size is counted and skipped, and the loop goes on reading.
        if (static_cast<size_t>(n) != sizeof(can_frame)) {
            ++m_FramesRefused;
            continue;
        }
        can_frame frame;
        std::memcpy(&frame, buf, sizeof(frame));
        Push(frame, Source::Peer, peer.id);
    }
}

// The lock is released before each Deliver, so device callbacks can Push without deadlock. Frames
// left past kMaxFramesPerPass wait for the next pass, which then polls with a zero timeout.
void Hub::DrainQueue() {
    for (size_t done = 0; done < kMaxFramesPerPass; ++done) {
        Pending pending;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Queue.empty()) return;
            pending = m_Queue.front();
            m_Queue.pop_front();
        }
        Deliver(pending);
    }
}

void Hub::Deliver(const Pending& pending) {
    // Counted even when bus-off stops every send below.
    ++m_FramesCarried;
    // The frame log shows what a peer wrote even while its controller is off the bus.
    if (m_Log != nullptr) {
        const std::string line = FormatLogLine(pending.time, pending.frame);
        std::fprintf(m_Log, "%s\n", line.c_str());
        std::fflush(m_Log);
    }
    const bool busOff = m_BusOff.load();
    // While bus-off, a peer's frame reaches nobody. Device and injected frames still reach the
    // devices, because only the peer loop below stops.
    if (pending.source == Source::Peer) {
        if (busOff) return;
        // Only the sender's own entry gets ACK bookkeeping; an acknowledged frame resets its run
        // of failures.
        for (PeerConnection& peer : m_Peers) {
            if (peer.id != pending.sender || peer.closing) continue;
            if (Acknowledged(pending)) {
                peer.unacknowledged = 0;
            } else {
                ReportUnacknowledged(peer);
            }
        }
    }
    for (PeerConnection& peer : m_Peers) {
        if (busOff) break;
        if (peer.closing || (pending.source == Source::Peer && pending.sender == peer.id)) continue;
        // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE; the send then fails and
        // the peer is marked closing.
        const ssize_t n = send(peer.fd, &pending.frame, sizeof(pending.frame), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                ++m_FramesDropped;  // a full receive queue drops frames, as on a real socket
            } else {
                peer.closing = true;
            }
        }
    }
    // Devices get every frame except their own, bus-off or not.
    for (auto& slot : m_Devices) {
        if (pending.source == Source::Device && pending.sender == slot->Index()) continue;
        slot->Get().OnFrame(pending.frame, pending.time, *slot);
    }
}

// Any other open peer, or any device whose Acknowledges is true, counts. A lone peer with no
// acknowledging device gets an ACK error for each frame.
bool Hub::Acknowledged(const Pending& pending) const {
    for (const PeerConnection& peer : m_Peers)
        if (!peer.closing && peer.id != pending.sender) return true;
    for (const auto& slot : m_Devices)
        if (slot->Get().Acknowledges()) return true;
    return false;
}

// The 16th failure in a row, at 16 × 8 = 128, sends the error-passive frame exactly once; later
// failures send only the ACK error.
void Hub::ReportUnacknowledged(PeerConnection& sender) {
    SendErrorFrame(sender, CAN_ERR_ACK);
    // Each ACK error adds 8 to the transmit error counter: error-passive at 128.
    if (++sender.unacknowledged == 16) SendErrorFrame(sender, CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE);
}

// data[1] carries the controller status byte, 0 unless given. A full receive queue just loses the
// frame; other send errors close the peer.
void Hub::SendErrorFrame(PeerConnection& peer, canid_t errorClass, uint8_t controller) {
    if (peer.closing) return;
    can_frame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.can_id = CAN_ERR_FLAG | errorClass;
    frame.can_dlc = CAN_ERR_DLC;
    frame.data[1] = controller;
    const ssize_t n = send(peer.fd, &frame, sizeof(frame), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) peer.closing = true;
}

// At most once per millisecond, with one shared time for all devices. The first call runs at once
// because m_LastTick starts at zero.
void Hub::TickDevices() {
    if (m_Devices.empty()) return;
    const timespec now = MonotonicNow();
    if (MicrosBetween(m_LastTick, now) < 1000) return;
    m_LastTick = now;
    for (auto& slot : m_Devices) slot->Get().OnTick(now, *slot);
}

// The swap empties m_NewDevices under the lock, and the slots are built outside it. Indexes come
// from the size before each push: 0, 1, 2 and so on.
void Hub::AdoptNewDevices() {
    std::vector<std::shared_ptr<Device>> added;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        added.swap(m_NewDevices);
    }
    for (auto& device : added) {
        m_Devices.push_back(std::make_unique<DeviceSlot>(*this, std::move(device), m_Devices.size()));
    }
}

// Adopted devices stay in m_Devices, and a later Start carries on with them.
void Hub::CloseAll() {
    for (const PeerConnection& peer : m_Peers) close(peer.fd);
    m_Peers.clear();
    m_PeerCount = 0;
    if (m_ListenFd >= 0) {
        close(m_ListenFd);
        m_ListenFd = -1;
        if (!m_SocketPath.empty()) unlink(m_SocketPath.c_str());
    }
    m_SocketPath.clear();
    // exchange makes every later Wake see -1 and return, instead of writing to a closed
    // descriptor.
    const int wakeFd = m_WakeFd.exchange(-1);
    if (wakeFd >= 0) close(wakeFd);
    if (m_Log != nullptr) {
        std::fclose(m_Log);
        m_Log = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Queue.clear();
    }
    m_Running = false;
}

}  // namespace CanSim
