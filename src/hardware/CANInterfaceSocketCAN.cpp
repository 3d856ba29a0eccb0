/*
 * Talks to CAN modules either through a Linux SocketCAN raw socket or, when an environment
 * variable names one, through a Unix seqpacket socket to a simulated bus. A single lifecycle mutex
 * serializes Connect, Disconnect and destruction, and each of them stops the read thread before
 * closing the socket. The read thread stores the latest frame of each low ID in sequence-counted
 * slots and follows ACK and bus-off error frames for GetBusFault. It also publishes when input was
 * last drained, appends to an optional ring dump, and passes each frame to the monitor callback in
 * CAN bridge mode and then to the receive callback. WriteMessage sends frames and throttles its
 * error logging.
 */
#include "hardware/CANInterfaceSocketCAN.h"

#include "common/LogSingleton.h"

#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace {

// The monotonic clock does not jump when the wall clock is set, so the ages and spans computed
// from it stay consistent.
timespec MonotonicClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

int64_t ToNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The GNU form of strerror_r returns a pointer, either into buf or to a static string; building
// the std::string copies the text before buf goes out of scope.
std::string ErrorText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof(buf));
}

// Waits up to 250 ms for the socket to become readable; 1 when it is.
int WaitReadable(int fd) {
    // FD_SET on a descriptor at or above FD_SETSIZE is undefined, so such descriptors go to poll.
    if (fd < FD_SETSIZE) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd, &readSet);
        timeval timeout{0, 250000};
        // Returns 1 when readable, 0 on timeout and -1 on error; the timeout lets the read loop
        // recheck its stop flag at least every 250 ms.
        return select(fd + 1, &readSet, nullptr, nullptr, &timeout);
    }
    // select cannot watch descriptors this high.
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 250);
}

}  // namespace

CANInterfaceSocketCAN::CANInterfaceSocketCAN() : CANInterfaceSocketCAN(MonotonicClock) {}

CANInterfaceSocketCAN::CANInterfaceSocketCAN(ClockFunction clock) : m_Clock(clock != nullptr ? clock : MonotonicClock) {
    // The environment is read once here, so later changes take effect only in a new object.
    const char* simulated = std::getenv(SimulatedBusVariable);
    if (simulated != nullptr) m_SimulatedBus = simulated;
    // A name longer than the kernel takes would open another interface than the one named.
    const char* interfaceName = std::getenv(InterfaceVariable);
    if (interfaceName != nullptr && *interfaceName != '\0') {
        // IFNAMSIZ counts the terminating zero, so the name must be shorter than it.
        if (std::strlen(interfaceName) < IFNAMSIZ) {
            m_InterfaceName = interfaceName;
        } else {
            LogSingleton::instance()->addErrorFormat("SocketCAN: ignoring %s '%s': longer than %d characters; using %s",
                                                     InterfaceVariable, interfaceName, IFNAMSIZ - 1, DefaultInterface);
        }
    }

    // Every record starts as "nothing received, 10 s ago", so a module that
    // never sent looks stale rather than fresh.
    timespec start = m_Clock();
    start.tv_sec -= 10;
    uint64_t filler;
    const unsigned char pattern[8] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    std::memcpy(&filler, pattern, sizeof(filler));
    for (int i = 0; i < LastFrameCount; ++i) {
        LastFrameSlot& slot = m_LastFrames[i];
        // Each slot is given its own index as ID, so a slot that was never written still reports
        // the ID it was asked for.
        slot.id.store(i, std::memory_order_relaxed);
        slot.dlc.store(0, std::memory_order_relaxed);
        slot.data.store(filler, std::memory_order_relaxed);
        // Relaxed stores are enough here because no read thread exists yet.
        slot.seconds.store(start.tv_sec, std::memory_order_relaxed);
        slot.nanoseconds.store(start.tv_nsec, std::memory_order_relaxed);
    }
}

CANInterfaceSocketCAN::~CANInterfaceSocketCAN() {
    // The thread is joined before its descriptor is closed, so the loop never reads from a closed
    // or reused descriptor.
    std::lock_guard<std::mutex> lock(m_LifecycleMutex);
    m_Connected = false;
    StopReadThread();
    CloseSocket();
}

bool CANInterfaceSocketCAN::Connect() {
    std::lock_guard<std::mutex> lock(m_LifecycleMutex);
    LogSingleton* log = LogSingleton::instance();

    // A connection that was never disconnected is closed first, so that a
    // second Connect leaks neither a socket nor a read thread.
    m_Connected = false;
    StopReadThread();
    CloseSocket();

    log->add("....... SocketCAN connect ......");
    try {
        m_OnSimulatedBus = !m_SimulatedBus.empty();
        m_Socket = m_OnSimulatedBus ? OpenSimulatedBus() : OpenSocketCAN();

        // StopReadThread left the stop flag set; without this reset the new thread would exit at
        // once.
        m_Stop = false;
        // The receive and error history of the previous connection is cleared, so GetBusFault does
        // not report old faults.
        m_LastReceivedNs = 0;
        m_AckErrorsSinceNs = 0;
        m_LastAckErrorNs = 0;
        m_BusOff = false;
        // Connected before the read thread starts: a thread that found itself
        // unconnected would pause 100 ms and leave the first answers unread.
        m_Connected = true;
        m_ReadThread = std::thread(threadReadLoop, this);
        log->add("Connected to CAN module via SocketCAN...");

        const unsigned char test[8] = {0x42, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        // A failed write here is logged by WriteMessage, not thrown, so it does not make Connect
        // fail.
        WriteMessage(0x10, 8, test);
    } catch (const std::exception& e) {
        m_Connected = false;
        log->addFormat("Could not connect to CAN module via SocketCAN! (1): %s", e.what());
    } catch (...) {
        m_Connected = false;
        log->add("Could NOT connect to CAN module via SocketCAN!! (3)");
    }
    // The read thread may already be running when a later step fails, so it is stopped before the
    // socket is closed.
    if (!m_Connected) {
        StopReadThread();
        CloseSocket();
    }
    return m_Connected;
}

int CANInterfaceSocketCAN::OpenSocketCAN() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) throw std::runtime_error("Could not create socket: " + ErrorText(errno));

    ifreq ifr{};
    // ifr is zero-filled and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, m_InterfaceName.c_str(), IFNAMSIZ - 1);
    int err = 0;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        // errno is saved before close, which may overwrite it.
        err = errno;
    } else {
        sockaddr_can addr{};
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifr.ifr_ifindex;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) err = errno;
    }
    if (err != 0) {
        close(fd);
        throw std::runtime_error("Could not bind CAN socket: " + ErrorText(err) + " (interface " + m_InterfaceName + ")");
    }
    // Frames nobody acknowledges and a controller that leaves the bus are told by error frames:
    // a bus with every node gone then shows at once, not only as a silence.
    const can_err_mask_t errors = CAN_ERR_ACK | CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
    // A failure here is only logged: frames still flow, and a bus with no other nodes then shows
    // only as silence.
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof(errors)) != 0)
        LogSingleton::instance()->addErrorFormat("SocketCAN: error frames not enabled on %s: %s", m_InterfaceName,
                                                 ErrorText(errno));
    return fd;
}

int CANInterfaceSocketCAN::OpenSimulatedBus() {
    // SOCK_SEQPACKET keeps message boundaries, so each send and each read carries exactly one
    // can_frame.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("Could not create socket: " + ErrorText(errno));

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int err = 0;
    // sun_path needs room for the terminating zero, so a path as long as the field is refused.
    if (m_SimulatedBus.size() >= sizeof(addr.sun_path)) {
        err = ENAMETOOLONG;
    } else {
        std::memcpy(addr.sun_path, m_SimulatedBus.c_str(), m_SimulatedBus.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) err = errno;
    }
    if (err != 0) {
        close(fd);
        throw std::runtime_error("Could not bind CAN socket: " + ErrorText(err) + " (simulated bus socket " +
                                 m_SimulatedBus + ")");
    }
    return fd;
}

// The return value is always false, because m_Connected was cleared above under the lock. The join
// that follows the pause also waits for the loop to leave its current wait of up to 250 ms.
bool CANInterfaceSocketCAN::Disconnect() {
    std::lock_guard<std::mutex> lock(m_LifecycleMutex);
    m_Connected = false;
    m_Stop = true;
    if (m_Socket.load() >= 0) {
        wait2(500);
        StopReadThread();
        CloseSocket();
        LogSingleton::instance()->add("CAN interface SocketCAN disconnected.");
    } else {
        StopReadThread();
    }
    return m_Connected;
}

void CANInterfaceSocketCAN::StopReadThread() {
    m_Stop = true;
    if (!m_ReadThread.joinable()) return;
    // Joining the calling thread would throw std::system_error, so a stop made from the read
    // thread detaches it instead.
    if (m_ReadThread.get_id() == std::this_thread::get_id()) {
        // Called from a callback on the read thread: it sees the stop flag as
        // soon as the callback returns.
        m_ReadThread.detach();
    } else {
        m_ReadThread.join();
    }
}

void CANInterfaceSocketCAN::CloseSocket() {
    // The exchange hands the descriptor to a single caller, so it is closed once even if two
    // callers race.
    const int fd = m_Socket.exchange(-1);
    if (fd >= 0) close(fd);
}

void CANInterfaceSocketCAN::wait2(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Entry point with a pthread-style signature, handed the interface as an untyped pointer.
void* threadReadLoop(void* canInterface) {
    static_cast<CANInterfaceSocketCAN*>(canInterface)->ThreadReadLoop();
    return nullptr;
}

void CANInterfaceSocketCAN::ThreadReadLoop() {
    LogSingleton* log = LogSingleton::instance();
    log->add("Starting SocketCAN ReadLoop..");
    bool endOfStreamLogged = false;
    for (;;) {
        if (m_Stop.load()) {
            log->add("SocketCAN ReadLoop has stopped...");
            return;
        }
        if (!m_Connected.load()) {
            wait2(100);
            continue;
        }
        const int fd = m_Socket.load();
        // Taken before looking: a frame that came before this time is read now.
        const timespec looked = m_Clock();
        // This is published only when nothing is queued, so m_DrainedNs advances only while the
        // loop keeps up with the bus.
        if (!InputPending()) m_DrainedNs.store(ToNs(looked), std::memory_order_release);
        // A timeout or an error in the wait loops back, so the stop and connected flags are
        // checked again.
        if (fd < 0 || WaitReadable(fd) != 1) continue;

        can_frame frame;
        // Zeroed first, so a failed read puts an all-zero frame into the dump.
        std::memset(&frame, 0, sizeof(frame));
        const ssize_t n = read(fd, &frame, sizeof(frame));
        if (n < 0) {
            const int err = errno;
            log->addFormat("SocketCAN ReadLoop: failed to read: %s", ErrorText(err));
            AddCanDumpEntry(frame, true, err);
            continue;
        }
        if (n == 0) {
            // End of stream: only the simulated bus does this, when its hub
            // has gone. The socket then stays readable, so report it once and
            // pause instead of spinning.
            if (!endOfStreamLogged) {
                log->addFormat("SocketCAN ReadLoop: failed to read: %s", ErrorText(ECONNRESET));
                AddCanDumpEntry(frame, true, ECONNRESET);
                endOfStreamLogged = true;
            }
            wait2(100);
            continue;
        }
        const timespec now = m_Clock();
        // Error frames do not update m_LastReceivedNs, so a run of ACK errors stays
        // distinguishable from real traffic.
        if (frame.can_id & CAN_ERR_FLAG) {
            NoteErrorFrame(frame, now);
            AddCanDumpEntry(frame, true, 0);
            continue;
        }
        m_LastReceivedNs.store(ToNs(now), std::memory_order_release);
        // Frames with no data count as received, but they are not stored, dumped or passed on.
        if (frame.can_dlc == 0) continue;

        // Only IDs below LastFrameCount have a slot; higher IDs still reach the callbacks.
        if (frame.can_id < static_cast<canid_t>(LastFrameCount)) StoreLastFrame(frame, now);
        AddCanDumpEntry(frame, true, 0);

        const int id = static_cast<int>(frame.can_id);
        const int dlc = frame.can_dlc;
        bool consumed = false;
        // The callbacks are loaded afresh for each frame, so they can be replaced while the loop
        // runs.
        const CANMonitorCallback monitor = monitorCallback.load();
        if (monitor != nullptr && LogSingleton::instance()->get_opMode() == opModeCANBridge) {
            // A true return from the monitor callback keeps the frame from the receive callback.
            consumed = monitor(id, dlc, frame.data, 0, now);
        }
        const CANReceiveCallback receive = receiveCallback.load();
        if (receive != nullptr && !consumed) receive(id, dlc, frame.data, 0, now);
    }
}

void CANInterfaceSocketCAN::NoteErrorFrame(const can_frame& frame, const timespec& time) {
    LogSingleton* log = LogSingleton::instance();
    const int64_t t = ToNs(time);
    // The exchange logs bus-off once when it starts, not once per error frame.
    if ((frame.can_id & CAN_ERR_BUSOFF) && !m_BusOff.exchange(true))
        log->addError("SocketCAN: the CAN controller is bus-off");
    if ((frame.can_id & CAN_ERR_RESTARTED) && m_BusOff.exchange(false))
        log->add("SocketCAN: the CAN controller restarted after bus-off");
    // For controller errors the kernel puts the detail flags in data[1].
    const bool passive = (frame.can_id & CAN_ERR_CRTL) && (frame.data[1] & CAN_ERR_CRTL_TX_PASSIVE);
    if (passive) log->addError("SocketCAN: the CAN controller is error-passive (its frames fail)");
    if ((frame.can_id & CAN_ERR_ACK) || passive) {
        // A new streak starts only when the previous one began no later than the last real frame.
        // For example, with the last frame at 5 s and the streak start at 3 s, an error at 6 s
        // starts and logs a new streak; later errors only move the last-error time.
        if (m_AckErrorsSinceNs.load(std::memory_order_acquire) <= m_LastReceivedNs.load(std::memory_order_acquire)) {
            m_AckErrorsSinceNs.store(t, std::memory_order_release);
            log->addError("SocketCAN: a frame was not acknowledged by any node (ACK error)");
        }
        m_LastAckErrorNs.store(t, std::memory_order_release);
    }
}

CANInterfaceSocketCAN::BusFault CANInterfaceSocketCAN::GetBusFault(int64_t spanNs) const {
    if (m_BusOff.load()) return BusFault::BusOff;
    const int64_t since = m_AckErrorsSinceNs.load(std::memory_order_acquire);
    const int64_t last = m_LastAckErrorNs.load(std::memory_order_acquire);
    // A fault needs a streak that began after the last real frame and has lasted at least spanNs.
    // With spanNs of 200 ms, ACK errors from 1.00 s to 1.25 s with nothing received give
    // NoAcknowledge. One frame received at 1.10 s resets it until a new streak lasts long enough.
    if (since > m_LastReceivedNs.load(std::memory_order_acquire) && last - since >= spanNs) return BusFault::NoAcknowledge;
    return BusFault::None;
}

const char* CANInterfaceSocketCAN::BusFaultText(BusFault fault) {
    switch (fault) {
        case BusFault::NoAcknowledge: return "no node acknowledges (ACK errors)";
        case BusFault::BusOff: return "bus-off";
        default: return "";
    }
}

bool CANInterfaceSocketCAN::InputPending() const {
    const int fd = m_Socket.load();
    if (fd < 0 || !m_Connected.load()) return false;
    pollfd pfd{fd, POLLIN, 0};
    // A zero timeout makes this a check that never waits.
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

void CANInterfaceSocketCAN::StoreLastFrame(const can_frame& frame, const timespec& time) {
    LastFrameSlot& slot = m_LastFrames[frame.can_id];
    uint64_t data;
    // All 8 bytes are copied whatever the dlc; the read loop zeroed the frame, so bytes past the
    // dlc are 0.
    std::memcpy(&data, frame.data, sizeof(data));
    // Only the read thread writes; odd while the record is being rewritten.
    // The release stores keep the odd count ahead of the new contents.
    const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    slot.id.store(static_cast<int>(frame.can_id), std::memory_order_release);
    slot.dlc.store(frame.can_dlc, std::memory_order_release);
    slot.data.store(data, std::memory_order_release);
    slot.seconds.store(time.tv_sec, std::memory_order_release);
    slot.nanoseconds.store(time.tv_nsec, std::memory_order_release);
    slot.sequence.store(sequence + 2, std::memory_order_release);
}

// Retries until it reads the slot under an even count that has not changed by the end. The loop
// has no bound, and it yields to other threads after 64 attempts.
LastFrame CANInterfaceSocketCAN::LoadLastFrame(int id) const {
    const LastFrameSlot& slot = m_LastFrames[id];
    LastFrame result;
    for (unsigned attempt = 0;; ++attempt) {
        const uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            // Acquire loads: a value of a newer frame brings its odd count
            // with it, so the second look at the count tells.
            result.id = slot.id.load(std::memory_order_acquire);
            result.dlc = slot.dlc.load(std::memory_order_acquire);
            const uint64_t data = slot.data.load(std::memory_order_acquire);
            result.time.tv_sec = static_cast<time_t>(slot.seconds.load(std::memory_order_acquire));
            result.time.tv_nsec = slot.nanoseconds.load(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) == before) {
                std::memcpy(result.data, &data, sizeof(result.data));
                return result;
            }
        }
        if (attempt > 64) std::this_thread::yield();
    }
}

bool CANInterfaceSocketCAN::LastFrameTimeNs(int id, int64_t& timeNs) const {
    if (id < 0 || id >= LastFrameCount) return false;
    // A slot that never received a frame gives the construction time, 10 s before the interface
    // was created.
    timeNs = ToNs(LoadLastFrame(id).time);
    return true;
}

int64_t CANInterfaceSocketCAN::ClockNs() const { return ToNs(m_Clock()); }

// Returns the age of the last frame of this ID in 100 us units.
int CANInterfaceSocketCAN::GetLastMessage(int id, int* dlc, unsigned char* data, long* reserved) {
    (void)reserved;
    if (id < 0 || id >= LastFrameCount) throw std::invalid_argument("invalid message id!");
    // When not connected, 0 is returned and dlc and data are left untouched.
    if (!m_Connected.load()) return 0;

    const LastFrame frame = LoadLastFrame(id);
    if (dlc != nullptr) *dlc = frame.dlc;
    // Always 8 bytes: the caller's buffer must hold 8.
    if (data != nullptr) std::memcpy(data, frame.data, sizeof(frame.data));

    // In 64 bits: an int of 100 us units overflows after about 60 hours, and a
    // record that old must still read as old.
    const timespec now = m_Clock();
    int64_t seconds = static_cast<int64_t>(now.tv_sec) - frame.time.tv_sec;
    int64_t nanoseconds = static_cast<int64_t>(now.tv_nsec) - frame.time.tv_nsec;
    // Borrow a second: a frame at 4.9 s read at 5.1 s gives 1 s and -800000000 ns, then 0 s and
    // 200000000 ns, an age of 2000.
    if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += 1000000000;
    }
    const int64_t age = seconds * 10000 + nanoseconds / 100000;
    // A clock reading earlier than the frame counts as age 0.
    if (age < 0) return 0;
    if (age > INT_MAX) return INT_MAX;
    return static_cast<int>(age);
}

ssize_t CANInterfaceSocketCAN::WriteFrame(int fd, const can_frame& frame) {
    // The kernel refuses a classic frame longer than 8 bytes in the write
    // itself; the simulated bus cannot fail a write from the far end, so the
    // check is made here.
    if (m_OnSimulatedBus.load() && frame.can_dlc > CAN_MAX_DLEN) {
        errno = EINVAL;
        return -1;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    return send(fd, &frame, sizeof(frame), MSG_NOSIGNAL);
}

void CANInterfaceSocketCAN::WriteMessage(int id, int dlc, const unsigned char* data) {
    const int fd = m_Socket.load();
    // Writes while disconnected are dropped without logging.
    if (!m_Connected.load() || fd < 0) return;

    can_frame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.can_id = static_cast<canid_t>(id);
    frame.can_dlc = static_cast<__u8>(dlc);
    // can_dlc keeps the requested length and only the copy is clamped to 0 to 8 bytes, so a longer
    // dlc reaches the write and fails there.
    const int copy = std::max(0, std::min(dlc, 8));
    if (data != nullptr && copy > 0) std::memcpy(frame.data, data, static_cast<size_t>(copy));

    // A write counts as sent only if the whole frame went out.
    if (WriteFrame(fd, frame) == static_cast<ssize_t>(sizeof(frame))) {
        m_LastWriteError = 0;
        AddCanDumpEntry(frame, false, 0);
        return;
    }

    const int err = errno;
    // The counter restarts whenever the errno value changes, so each new kind of failure is logged
    // at once.
    if (err != m_LastWriteError.load()) {
        m_WriteErrorCount = 0;
        m_LastWriteError = err;
    }
    const int count = m_WriteErrorCount.load();
    LogSingleton* log = LogSingleton::instance();
    if (count == 0) {
        log->addFormat("CAN write failed on ID %d (first byte %d): %s", id, static_cast<int>(frame.data[0]),
                       ErrorText(err));
    } else if (count == 10 || count == 25 || count % 50 == 0) {
        log->addFormat("CAN write failed on ID %d (first byte %d): %s (%d)", id, static_cast<int>(frame.data[0]),
                       ErrorText(err), count);
    }
    // Capped so that the counter cannot overflow.
    if (count < INT_MAX) m_WriteErrorCount = count + 1;
    AddCanDumpEntry(frame, false, err);
}

void CANInterfaceSocketCAN::SetCanDumpSize(unsigned int n) {
    // Setting the current size again keeps the entries; any other size discards them all, and 0
    // turns the dump off.
    if (m_DumpSize.load() == n) return;
    LogSingleton::instance()->addFormat("Setting CAN Dump size to %d messages", static_cast<int>(n));
    std::lock_guard<std::mutex> lock(m_DumpMutex);
    m_Dump.assign(n, CanDumpEntry());
    m_DumpSize = n;
    m_DumpIndex = 0;
    m_DumpCount = 0;
}

void CANInterfaceSocketCAN::AddCanDumpEntry(const CanDumpEntry& entry) {
    // This check without the lock skips the mutex when the dump is off.
    if (m_DumpSize.load() == 0) return;
    std::lock_guard<std::mutex> lock(m_DumpMutex);
    const size_t size = m_Dump.size();
    // Checked again under the lock, because the size may have changed in between.
    if (size == 0) return;
    const unsigned int slot = m_DumpIndex;
    // The index wraps at the end, and the count stops growing at the size once the ring is full.
    m_DumpIndex = (m_DumpIndex + 1 >= size) ? 0 : m_DumpIndex + 1;
    if (m_DumpCount != size) ++m_DumpCount;
    m_Dump[slot] = entry;
}

void CANInterfaceSocketCAN::AddCanDumpEntry(const can_frame& frame, bool incoming, int error) {
    if (m_DumpSize.load() == 0) return;
    CanDumpEntry entry;
    entry.frame = frame;
    entry.time = m_Clock();
    entry.incoming = incoming;
    entry.error = error;
    AddCanDumpEntry(entry);
}

void CANInterfaceSocketCAN::WriteCanDump() {
    if (m_DumpSize.load() == 0) return;
    std::vector<CanDumpEntry> ring;
    unsigned int index;
    unsigned int count;
    {
        std::lock_guard<std::mutex> lock(m_DumpMutex);
        if (m_Dump.empty() || m_DumpCount == 0) return;
        ring = m_Dump;
        index = m_DumpIndex;
        count = m_DumpCount;
        // Clearing the count means the next dump shows only entries added after this one;
        // formatting runs outside the lock.
        m_DumpCount = 0;
    }
    const size_t size = ring.size();
    LogSingleton* log = LogSingleton::instance();
    int line = 0;
    // Oldest first: with size 4, index 3 and count 2, k runs from 2 to 3 and reads slots 1 and 2,
    // the last two written.
    for (size_t k = size - count; k < size; ++k, ++line) {
        const CanDumpEntry& entry = ring[(index + k) % size];
        std::ostringstream os;
        os << (entry.incoming ? "I --> " : "O <-- ");
        os << std::setfill(' ') << std::setw(3) << line << " ";
        // Seconds, then microseconds zero-padded to six digits.
        os << std::setw(2) << entry.time.tv_sec << "." << std::setfill('0') << std::setw(6)
           << entry.time.tv_nsec / 1000;
        os << " ID: 0x" << std::hex << std::setw(2) << entry.frame.can_id;
        // std::hex persists in the stream, so it is switched back to decimal for the DLC.
        os << " DLC: " << std::dec << std::setw(1) << static_cast<int>(entry.frame.can_dlc);
        os << " MSG:";
        // At most 8 data bytes are printed, whatever the dlc.
        const int len = std::min<int>(8, entry.frame.can_dlc);
        for (int i = 0; i < len; ++i) {
            os << " " << std::hex << std::setw(2) << static_cast<int>(entry.frame.data[i]);
        }
        if (entry.error != 0) os << " ERROR: " << ErrorText(entry.error);
        log->add(os.str());
    }
}
