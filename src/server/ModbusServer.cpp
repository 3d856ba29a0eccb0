/*
 * Serves Modbus TCP clients from one listener thread, which owns a libmodbus context and a list of
 * non-blocking client sockets polled together with the listening socket. Start launches Listener,
 * which allocates the register image once and then runs Serve once per context until a stop, or
 * until a restart asks for a new context while the image is kept. Each readable client's bytes are
 * fed to its RequestReader, and every complete frame is answered by Reply against the shared
 * mapping. The image accessors for other threads lock m_ImageMutex and work on copies; a client
 * that wrote velocity registers clears them and the robot's velocities when it is closed.
 */
#include "server/ModbusServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus-tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "controller/ProjectManager.h"
#include "controller/RobotMaster.h"
#include "server/ModbusReply.h"
#include "server/ModbusRequestReader.h"

namespace Modbus {

namespace {

// How often the listener looks at its flags while nothing happens.
constexpr int PollMs = 100;
// A request must be complete this long after its first byte arrived.
constexpr auto RequestTimeLimit = std::chrono::seconds(1);
// The most clients served at once, whatever the configured limit.
constexpr std::size_t ClientCap = 1024;

}  // namespace

// Per-connection state kept between polls: the reader holds bytes of frames not yet complete, and
// the partial flag with its start time drives the one-second limit in Serve.
struct ModbusServer::Client {
    int fd = -1;
    RequestReader reader;
    // True while the reader holds bytes of an unfinished frame; ServeClient sets and clears it
    // after each read.
    bool partial = false;
    std::chrono::steady_clock::time_point partialSince{};
    // One line per connection, however many answers fail.
    bool replyErrorLogged = false;
    // It wrote the external axes' velocities: they end with it.
    bool setVelocities = false;
};


// A function-local static, built on the first call and destroyed at program exit, when the
// destructor stops and joins the listener.
ModbusServer* ModbusServer::Instance() {
    static ModbusServer instance;
    return &instance;
}

ModbusServer::ModbusServer() { m_Callbacks.SetupCallbacks(); }

// Joining here matters: destroying a std::thread that is still joinable terminates the program.
ModbusServer::~ModbusServer() { Stop(); }

// Neither pointer is owned, and either may be null; SaveProject and CloseClient check before using
// them.
void ModbusServer::Init(RobotMaster* robotMaster, ProjectManager* projectManager) {
    m_RobotMaster = robotMaster;
    m_ProjectManager = projectManager;
}

// Same mutex as RunOperatorCommand, which copies the post from the listener thread.
void ModbusServer::SetCommandPost(CommandPost post) {
    std::lock_guard<std::mutex> lock(m_CommandPostMutex);
    m_CommandPost = std::move(post);
}

// The post is copied under the lock and called outside it, so a post that blocks or calls
// SetCommandPost holds no lock; with none set, the command runs on the calling thread.
void ModbusServer::RunOperatorCommand(std::function<void()> command) {
    CommandPost post;
    {
        std::lock_guard<std::mutex> lock(m_CommandPostMutex);
        post = m_CommandPost;
    }
    if (post) {
        post(std::move(command));
    } else {
        command();
    }
}

void ModbusServer::SetSoftwareInfo(int major, int minor, int patch) {
    m_Major = major;
    m_Minor = minor;
    m_Patch = patch;
}

// Setting -1 drops any run port, so the next Serve falls back to this port; nothing restarts here.
void ModbusServer::SetPort(int port) {
    m_Port = port;
    m_RunPort = -1;
    LogSingleton::instance()->addFormat("Modbus: Port set to %d", port);
}

// Read only when Serve builds its context, so a running server needs a Restart to move.
void ModbusServer::SetRunPort(int port) {
    m_RunPort = port;
    LogSingleton::instance()->addFormat("Modbus: Port %d for this run", port);
}

// AcceptClient reads this on every accept; the listen backlog only changes at the next Serve.
void ModbusServer::SetMaxConnections(unsigned int count) {
    m_MaxConnections = count;
    LogSingleton::instance()->addFormat("Modbus: Max connections set to %d", count);
}

// The listener updates this counter after every change to m_Clients, so other threads never touch
// the list itself.
std::size_t ModbusServer::GetClientCount() const { return m_ClientCount.load(); }

// ---------------------------------------------------------------- lifecycle

void ModbusServer::Start() {
    // Serialises Start with Stop so two threads cannot both create or join the listener.
    std::lock_guard<std::mutex> lifecycle(m_LifecycleMutex);
    if (m_Running) return;
    // A listener that ended on its own (no context, no socket) is collected first.
    if (m_Listener.joinable()) m_Listener.join();
    LogSingleton::instance()->add("Modbus: Starting server");
    m_Restart = false;
    m_Running = true;
    // m_Running is set before the thread exists, so Listener's loop cannot see a stale false and
    // end at once.
    m_Listener = std::thread(&ModbusServer::Listener, this);
}

void ModbusServer::Stop() {
    // From a mapping callback the listener cannot wait for itself; it ends after this request.
    if (std::this_thread::get_id() == m_ListenerId.load()) {
        m_Running = false;
        return;
    }
    std::lock_guard<std::mutex> lifecycle(m_LifecycleMutex);
    // exchange logs only the first stop, but the join runs either way, collecting a listener that
    // has already ended on its own.
    if (m_Running.exchange(false)) LogSingleton::instance()->add("Modbus: Stopping server");
    if (m_Listener.joinable()) m_Listener.join();
}

// While bound, only the flag is set: Serve's loop ends, its context and clients go, and Listener
// starts a new Serve with the image kept. Running but not bound, Start returns at once because
// m_Running is already set.
void ModbusServer::Restart() {
    if (m_Running && IsListening()) {
        LogSingleton::instance()->add("Modbus: Restarting server");
        m_Restart = true;
        return;
    }
    Start();
}

// ---------------------------------------------------------------- listener

void ModbusServer::Listener() {
    LogSingleton* log = LogSingleton::instance();
    // Stored before anything else so that a Stop from a callback recognises this thread.
    m_ListenerId = std::this_thread::get_id();
    log->add("Modbus: Initializing");
    {
        std::lock_guard<std::mutex> lock(m_ImageMutex);
        // Allocated under the lock because other threads test m_Mapping through the accessors.
        m_Mapping = modbus_mapping_new(BitCount, BitCount, RegisterCount, RegisterCount);
        if (m_Mapping != nullptr) m_Mapping->tab_registers[180] = 500;
    }
    if (m_Mapping == nullptr) {
        log->addFormat("Modbus: Could not allocate memory for mapping: %s", modbus_strerror(errno));
        // Clearing the id and the flag makes IsRunning false, and a later Start joins this ended
        // thread.
        m_ListenerId = std::thread::id();
        m_Running = false;
        return;
    }
    // resize keeps the values left by an earlier run; only the first run starts with all entries
    // zero.
    m_PreviousCoils.resize(BitCount, 0);

    // Another Serve runs only if the previous one listened and ended because of a restart; a
    // failed listen ends the thread.
    while (m_Running) {
        m_Restart = false;
        if (!Serve()) break;
        if (!m_Restart) break;
    }
    // Freed after the last context only, which is why a restart keeps the image and a stop frees
    // it.
    FreeImage();
    m_ListenerId = std::thread::id();
    m_Running = false;
}

void ModbusServer::FreeImage() {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping != nullptr) modbus_mapping_free(m_Mapping);
    m_Mapping = nullptr;
}

bool ModbusServer::Serve() {
    LogSingleton* log = LogSingleton::instance();
    const int runPort = m_RunPort.load();
    // A run port of 0 or more wins, 0 included: run port 0 gives service "0" and a free port,
    // while run port -1 with m_Port 502 gives "502".
    const std::string service = std::to_string(runPort >= 0 ? runPort : m_Port.load());
    const unsigned maxConnections = m_MaxConnections.load();
    log->addFormat("Modbus: Starting server at interface %s and port %s, max %d clients, mapping version %d",
                   m_Interface.empty() ? "any" : m_Interface.c_str(), service.c_str(), maxConnections,
                   MODBUS_MAPPING_VERSION);

    // An empty interface passes null, so the server binds every local address, logged as "any".
    m_Context = modbus_new_tcp_pi(m_Interface.empty() ? nullptr : m_Interface.c_str(), service.c_str());
    if (m_Context == nullptr) {
        log->addFormat("Modbus: Could not create context: %s", modbus_strerror(errno));
        log->add("Modbus: Server stopped");
        return false;
    }
    // The library waits its response time-out before flushing after some exception answers.
    modbus_set_response_timeout(m_Context, 0, 1);

    const int listening = modbus_tcp_pi_listen(m_Context, static_cast<int>(maxConnections));
    bool listened = listening >= 0;
    if (!listened) {
        log->addFormat("Modbus: Could not create listener socket: %s", modbus_strerror(errno));
    } else {
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof(bound);
        // The bound port is read back for either address family; if getsockname fails, m_BoundPort
        // stays 0 and IsListening reports false.
        if (getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
            const int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            m_BoundPort = port;
        }
        log->add("Modbus Server started");
        // The port taken, which port 0 leaves to the system: how a PLC or test beside it finds it.
        log->addFormat("Modbus: Listening on port %d", m_BoundPort.load());
    }

    // A new run logs its first client past the limit again, however soon after the last run's.
    m_LimitLog = RepeatedEventLog();
    // The condition is checked after every poll, so a stop or restart is seen within about PollMs.
    while (listened && m_Running && !m_Restart) {
        // Emits a due summary of clients turned away; a None decision logs nothing.
        LogLimitReached(m_LimitLog.Poll());
        // Rebuilt on every pass: entry 0 is the listening socket and entry i + 1 is m_Clients[i].
        std::vector<pollfd> entries;
        entries.push_back(pollfd{listening, POLLIN, 0});
        auto now = std::chrono::steady_clock::now();
        int timeout = PollMs;
        for (const Client& client : m_Clients) {
            entries.push_back(pollfd{client.fd, POLLIN, 0});
            if (client.partial) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    client.partialSince + RequestTimeLimit - now);
                // The wait shrinks to the earliest partial deadline plus 1 ms, never below 0. A
                // frame started 950 ms ago leaves 50, so the timeout is 51; an overdue one gives
                // 0. The extra millisecond covers the truncating cast, so the check after poll
                // finds the deadline passed.
                timeout = std::max(0, std::min(timeout, static_cast<int>(left.count()) + 1));
            }
        }
        const int ready = poll(entries.data(), entries.size(), timeout);
        // On EINTR, or any failure, no client is served this pass, but the timeout check below
        // still runs.
        if (ready < 0 && errno != EINTR) log->addFormat("Modbus: Select() failed: %s", std::strerror(errno));

        std::vector<bool> drop(m_Clients.size(), false);
        // A pass with a pending accept serves no client; poll is level-triggered, so their data is
        // reported again on the next pass. drop grows by one for the new client.
        if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
            AcceptClient(listening);
            drop.resize(m_Clients.size(), false);
        } else if (ready > 0) {
            for (std::size_t i = 0; i < m_Clients.size(); ++i) {
                // Any event counts, POLLHUP and POLLERR included; recv then reports the loss.
                if (entries[i + 1].revents == 0) continue;
                drop[i] = !ServeClient(m_Clients[i]);
            }
        }
        now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < m_Clients.size(); ++i) {
            const Client& client = m_Clients[i];
            if (drop[i] || !client.partial || now - client.partialSince < RequestTimeLimit) continue;
            log->add("Modbus: Dropping client, its request was not complete within 1 s");
            drop[i] = true;
        }
        // Walking backwards keeps the lower indices of m_Clients and drop aligned while elements
        // are erased.
        for (std::size_t i = m_Clients.size(); i-- > 0;) {
            if (!drop[i]) continue;
            CloseClient(m_Clients[i]);
            m_Clients.erase(m_Clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        m_ClientCount = m_Clients.size();
    }

    if (listened) {
        log->add("Modbus: Stopping...");
        close(listening);
    }
    // A stop or a restart on another port drops every client, the one that set velocities too.
    for (Client& client : m_Clients) CloseClient(client);
    // m_ClientCount goes to 0 and m_BoundPort to 0 below, so IsListening is false between
    // contexts.
    m_Clients.clear();
    m_ClientCount = 0;
    m_BoundPort = 0;
    // The context's own socket is one of the clients, already closed.
    modbus_set_socket(m_Context, -1);
    modbus_free(m_Context);
    m_Context = nullptr;
    log->add("Modbus: Server stopped");
    // Listener loops to a new context only when this one listened.
    return listened;
}

void ModbusServer::AcceptClient(int listening) {
    LogSingleton* log = LogSingleton::instance();
    // With a configured limit of 0, every new client is closed.
    const std::size_t limit = std::min<std::size_t>(m_MaxConnections.load(), ClientCap);
    // The library takes the listening socket through a pointer, so a copy is passed.
    int socket = listening;
    const int fd = modbus_tcp_pi_accept(m_Context, &socket);
    if (fd < 0) {
        log->addFormat("Modbus: Could not accept new client: %s", modbus_strerror(errno));
        return;
    }
    // The connection is accepted and closed at once, so the client sees a close instead of waiting
    // in the backlog.
    if (m_Clients.size() >= limit) {
        // A flood of clients past the limit is logged once, then counted.
        LogLimitReached(m_LimitLog.Note());
        close(fd);
        return;
    }
    // Answers never block the listener, which holds the image lock while the library sends.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Client client;
    client.fd = fd;
    m_Clients.push_back(std::move(client));
    m_ClientCount = m_Clients.size();
    log->add("Modbus: Accepted new client");
}

// LogEvent prints the line alone; any other action appends the decision's count, for example "(40
// times more)".
void ModbusServer::LogLimitReached(const RepeatedEventLog::Decision& decision) {
    if (decision.action == RepeatedEventLog::Action::None) return;
    // Computed the same way as in AcceptClient, so the logged limit matches the one enforced.
    const int limit = static_cast<int>(std::min<std::size_t>(m_MaxConnections.load(), ClientCap));
    char line[128];
    std::snprintf(line, sizeof(line), "Modbus: Cannot accept new client (limit %d reached), closing connection", limit);
    if (decision.action == RepeatedEventLog::Action::LogEvent)
        LogSingleton::instance()->add(line);
    else
        LogSingleton::instance()->addFormat("%s (%d times more)", line, static_cast<int>(decision.count));
}

void ModbusServer::CloseClient(const Client& client) {
    // The registers are cleared first, so GetExternalJointVelocity returns false instead of the
    // client's last values before the robot is told to stop.
    if (client.setVelocities) {
        LogSingleton::instance()->add("Modbus: Client that set the external axes' velocities is gone, zeroing them");
        ResetExternalJointVelocities();
        if (m_RobotMaster != nullptr) m_RobotMaster->SetVelocities(0.0f, 0.0f, 0.0f);
    }
    close(client.fd);
}

bool ModbusServer::ServeClient(Client& client) {
    LogSingleton* log = LogSingleton::instance();
    uint8_t buffer[1024];
    // Everything that has arrived, so the library's flush after an exception finds nothing of the next request.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            client.reader.Append(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof(buffer)) break;
            continue;
        }
        // A read of 0 bytes is the peer's orderly close, logged with the text for ECONNRESET.
        if (n == 0) {
            log->addFormat("Modbus: Lost client during read (%s)", modbus_strerror(ECONNRESET));
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        log->addFormat("Modbus: Lost client during read (%s)", modbus_strerror(errno));
        return false;
    }

    // Set when at least one frame was answered on this pass; it restarts the partial timer below.
    bool answered = false;
    std::vector<uint8_t> request;
    while (true) {
        // One complete frame per call, so several requests that arrive in one read are answered in
        // order.
        const RequestReader::Status status = client.reader.Next(request);
        if (status == RequestReader::Status::Incomplete) break;
        if (status == RequestReader::Status::Invalid) {
            log->add("Modbus: Dropping client, invalid frame header");
            return false;
        }
        answered = true;
        // One context serves every client, so its socket is pointed at this client before each
        // answer.
        modbus_set_socket(m_Context, client.fd);
        RegisterWrite written;
        const int result = Reply(m_Context, request.data(), static_cast<int>(request.size()), m_Mapping, &written);
        // The external axes' velocity registers are 181 to 186.
        if (written.count > 0 && written.address <= 186 && written.address + written.count > 181)
            client.setVelocities = true;
        if (result != -1) continue;
        const int error = errno;
        // These errors mean the socket itself is unusable.
        if (error == EBADF || error == ECONNREFUSED || error == EINVAL || error == ENOTCONN || error == ENOTSOCK) {
            log->addFormat("Modbus: Lost client while replying (%s)", modbus_strerror(error));
            return false;
        }
        if (!client.replyErrorLogged) log->addFormat("Modbus: Error while replying (%s)", modbus_strerror(error));
        client.replyErrorLogged = true;
        // A callback's exception sent nothing on purpose; any other failure left the answer unsent or
        // cut, so the client reads no more answers (a full send buffer) or would read garbage.
        if (error != ECANCELED) {
            log->add("Modbus: Dropping client, its answers cannot be sent");
            return false;
        }
    }
    // A partial frame keeps its first start time while nothing is answered, so a client trickling
    // bytes is dropped one second after its frame began. After an answer, the leftover gets a
    // fresh second.
    if (!client.reader.HasPending()) {
        client.partial = false;
    } else if (!client.partial || answered) {
        client.partial = true;
        client.partialSince = std::chrono::steady_clock::now();
    }
    return true;
}

// ---------------------------------------------------------------- image

bool ModbusServer::HasImage() const {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    return m_Mapping != nullptr;
}

uint16_t ModbusServer::GetHoldingRegister(int address) const {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    // A missing image and an out-of-range address both read as 0, the same as a stored 0.
    if (m_Mapping == nullptr || address < 0 || address >= RegisterCount) return 0;
    return m_Mapping->tab_registers[address];
}

uint16_t ModbusServer::GetInputRegister(int address) const {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping == nullptr || address < 0 || address >= RegisterCount) return 0;
    return m_Mapping->tab_input_registers[address];
}

uint8_t ModbusServer::GetCoil(int address) const {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping == nullptr || address < 0 || address >= BitCount) return 0;
    return m_Mapping->tab_bits[address];
}

std::vector<uint8_t> ModbusServer::CopyBits(bool coils) const {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    // Without an image the copy is empty; StoreBits accepts only a full-size vector, so an empty
    // copy is never written back.
    if (m_Mapping == nullptr) return {};
    const uint8_t* table = coils ? m_Mapping->tab_bits : m_Mapping->tab_input_bits;
    return std::vector<uint8_t>(table, table + BitCount);
}

void ModbusServer::StoreBits(bool coils, const std::vector<uint8_t>& bits) {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping == nullptr || bits.size() != static_cast<std::size_t>(BitCount)) return;
    std::memcpy(coils ? m_Mapping->tab_bits : m_Mapping->tab_input_bits, bits.data(), bits.size());
}

std::vector<uint16_t> ModbusServer::CopyRegisters(bool holding) const {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping == nullptr) return {};
    const uint16_t* table = holding ? m_Mapping->tab_registers : m_Mapping->tab_input_registers;
    return std::vector<uint16_t>(table, table + RegisterCount);
}

void ModbusServer::StoreRegisters(bool holding, const std::vector<uint16_t>& regs, int first, int last) {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping == nullptr || regs.size() != static_cast<std::size_t>(RegisterCount)) return;
    first = std::max(first, 0);
    // Bounds are clamped to the table; if first ends up above last, nothing is stored.
    last = std::min(last, RegisterCount - 1);
    uint16_t* table = holding ? m_Mapping->tab_registers : m_Mapping->tab_input_registers;
    for (int a = first; a <= last; ++a) table[a] = regs[static_cast<std::size_t>(a)];
}

bool ModbusServer::GetExternalJointVelocity(int axis, float& velocity) {
    velocity = 0.0f;
    if (axis < 0 || axis > 2) return false;
    uint16_t low = 0;
    uint16_t high = 0;
    {
        std::lock_guard<std::mutex> lock(m_ImageMutex);
        if (m_Mapping == nullptr) return false;
        // Axis 0 uses registers 181 and 182 and axis 2 uses 185 and 186. If ToFloat yields 1234,
        // the velocity is 123.4.
        low = m_Mapping->tab_registers[181 + 2 * axis];
        high = m_Mapping->tab_registers[182 + 2 * axis];
    }
    // Both registers 0 mean no value, so an exact 0 velocity also returns false.
    if (low == 0 && high == 0) return false;
    velocity = ToFloat(low, high) * 0.1f;
    return true;
}

void ModbusServer::ResetExternalJointVelocities() {
    std::lock_guard<std::mutex> lock(m_ImageMutex);
    if (m_Mapping == nullptr) return;
    for (int a = 181; a <= 186; ++a) m_Mapping->tab_registers[a] = 0;
}

void ModbusServer::SaveProject() {
    // With no project manager set, nothing is queued.
    if (m_ProjectManager != nullptr) m_ProjectManager->QueueUpdateProjectFile();
}

}  // namespace Modbus
