#include "server/ComServerManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cloud/MqttClient.h"
#include "common/LogSingleton.h"
#include "controller/RobotMaster.h"
#include "hardware/HardwareProtocol.h"
#include "server/ComServer.h"

namespace {

// How often the listener looks at its stop flag while no client connects.
constexpr int ListenerPollMs = 100;

}  // namespace

ComServerManager* ComServerManager::Instance() {
    // Built on first use, thread-safely; stopped and joined at the latest when the process ends.
    static ComServerManager instance;
    return &instance;
}

ComServerManager::~ComServerManager() { Shutdown(); }

void ComServerManager::Init(RobotMaster* robotMaster, ProjectManager* projectManager, Cloud::MqttClient* cloud) {
    m_RobotMaster = robotMaster;
    m_ProjectManager = projectManager;
    m_Cloud = cloud;
    LogSingleton* log = LogSingleton::instance();
    if (robotMaster != nullptr) {
        robotMaster->programMemory.SetChangeCallback(&ComServerManager::VariableChangedCallback);
        robotMaster->ipoMain.hxpCallback = &ComServerManager::IpoResultsCallback;
        robotMaster->ipoLogic.hxpCallback = &ComServerManager::IpoResultsCallback;
        robotMaster->ipoDirect.hxpCallback = &ComServerManager::IpoResultsCallback;
        // In serious-fail mode the bus frames are never offered to the clients.
        Hardware::HardwareProtocol* hardware = robotMaster->GetHardware();
        if (log->get_opMode() != opModeSeriousFail && hardware != nullptr)
            hardware->canInterface.monitorCallback = &ComServerManager::CANReceiveCallback;
    }
    // An operator stop from any source clears the clients' jog values and their queued starts.
    if (robotMaster != nullptr) {
        robotMaster->AddOperatorStopListener([this](uint64_t sequence) {
            CallResetJogValues();
            CancelQueuedStarts(sequence);
        });
    }
    log->serverMessageCallback = [](const std::string& text) { ComServerManager::Instance()->OnServerMessage(text); };
    if (cloud != nullptr) cloud->cloudInfoCallback = []() { ComServerManager::Instance()->CallPublishCloudInfo(); };
}

void ComServerManager::Start() {
    LogSingleton* log = LogSingleton::instance();
    std::lock_guard<std::mutex> lifecycle(m_LifecycleMutex);
    if (m_Running) {
        log->add("ComServerManager: Can not start, already running");
        return;
    }
    // A listener that ended on its own (failed bind) is collected first.
    if (m_ListenerThread.joinable()) m_ListenerThread.join();
    log->add("ComServerManager: Starting");
    m_Running = true;
    m_ListenerThread = std::thread(&ComServerManager::Listener, this);
}

void ComServerManager::Stop() {
    LogSingleton* log = LogSingleton::instance();
    if (m_Running.exchange(false))
        log->add("ComServerManager: Stopping");
    else
        log->add("ComServerManager: Can not stop, not running");
}

void ComServerManager::Shutdown() {
    std::lock_guard<std::mutex> lifecycle(m_LifecycleMutex);
    if (m_Running) Stop();
    if (m_ListenerThread.joinable()) m_ListenerThread.join();

    std::vector<std::shared_ptr<ComServer>> connections;
    {
        std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
        connections.assign(m_Connections.begin(), m_Connections.end());
    }
    for (auto& connection : connections) connection->StopServer();
    for (auto& connection : connections) connection->Join();
    {
        std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
        m_Connections.clear();
        m_Draining.clear();
    }
    ReapClosed();
}

void ComServerManager::ReapClosed() {
    std::vector<std::shared_ptr<ComServer>> closed;
    {
        std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
        closed.swap(m_Closed);
    }
    for (auto& connection : closed) connection->Join();
}

// ---------------------------------------------------------------- listener

int ComServerManager::OpenListener(int port, std::string& reason) {
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (listening < 0 || setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listening, 5) != 0) {
        reason = std::strerror(errno);
        if (listening >= 0) close(listening);
        return -1;
    }
    return listening;
}

void ComServerManager::Listener() {
    LogSingleton* log = LogSingleton::instance();
    const int port = m_Port.load();
    std::string reason;
    const int listening = OpenListener(port, reason);
    if (listening < 0) {
        log->addFormat("ComServerManager: port %d, max %d clients", port, m_MaxClients);
        log->addError("ComServerManager: error on binding socket");
        // Another program (often a second controller) holds the port: no client can reach this one.
        log->addErrorFormat("ComServerManager: remote-control port %d not available: %s", port, reason);
        // Not listening, so not running: a later Start may try again.
        m_Running = false;
        return;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof(bound);
    if (getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
        m_BoundPort = ntohs(bound.sin_port);
    // The port taken, which port 0 (any free port) leaves to the system: how a client
    // started beside this controller finds it.
    log->addFormat("ComServerManager: port %d, max %d clients", m_BoundPort.load(), m_MaxClients);

    bool waitingLogged = false;
    while (m_Running) {
        LogLimitReached(m_LimitLog.Poll());
        ReapClosed();
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
            count = m_Connections.size();
        }
        if (!waitingLogged && count < static_cast<std::size_t>(m_MaxClients)) {
            log->add("ComServerManager: Waiting for client");
            waitingLogged = true;
        }
        pollfd entry{listening, POLLIN, 0};
        if (poll(&entry, 1, ListenerPollMs) <= 0) continue;
        const int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            log->addError("ComServerManager: Error on accept");
            continue;
        }
        if (!HasRoomForClient()) {
            // A client past the limit hears at once that it is not served, rather than
            // waiting in the backlog for nothing. A flood of them is logged once, then counted.
            LogLimitReached(m_LimitLog.Note());
            close(client);
            continue;
        }
        waitingLogged = false;
        timeval timeout{1, 0};
        if (setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
            log->addError("ComServerManager: setsockopt failed (1)");
        if (setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0)
            log->addError("ComServerManager: setsockopt failed (2)");
        // Replies and events are small frames written one by one: with Nagle's algorithm a
        // reply would wait for the client's delayed acknowledgement of the frame before it.
        const int noDelay = 1;
        if (setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0)
            log->addError("ComServerManager: setsockopt failed (3)");
        // The connection writes only what the socket takes without waiting. Little
        // unsent data in the kernel keeps a slow client's replies close behind the
        // frames before them, and leaves its pictures in the queue where a newer one
        // can replace them.
        const int unsentLimit = 32 * 1024;
        if (setsockopt(client, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof(unsentLimit)) != 0)
            log->addError("ComServerManager: setsockopt failed (4)");
        log->add("ComServerManager: Client accepted");
        StartComServer(client);
    }
    close(listening);
    m_BoundPort = 0;
    log->add("ComServerManager: Stopped");
}

bool ComServerManager::HasRoomForClient() {
    std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
    // Connections whose client has gone do not count, though their threads may not have
    // ended yet; the list itself stays bounded against a flood of connect and close.
    if (m_Connections.size() >= 2 * static_cast<std::size_t>(m_MaxClients)) return false;
    std::size_t connected = 0;
    for (const auto& connection : m_Connections)
        if (!connection->IsEnding() && !connection->PeerHasClosed()) ++connected;
    return connected < static_cast<std::size_t>(m_MaxClients);
}

void ComServerManager::LogLimitReached(const RepeatedEventLog::Decision& decision) {
    if (decision.action == RepeatedEventLog::Action::None) return;
    char line[128];
    std::snprintf(line, sizeof(line),
                  "ComServerManager: Cannot accept new client (limit %d reached), closing connection", m_MaxClients);
    if (decision.action == RepeatedEventLog::Action::LogEvent)
        LogSingleton::instance()->add(line);
    else
        LogSingleton::instance()->addFormat("%s (%d times more)", line, static_cast<int>(decision.count));
}

void ComServerManager::StartComServer(int socket) {
    auto connection = std::make_shared<ComServer>(m_RobotMaster, m_ProjectManager, m_Cloud, socket);
    const ComServer* identity = connection.get();
    std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
    // An active client that has closed its end counts as gone already, though its thread
    // may not have read the end yet: a client that reconnects at once takes the role.
    // Decided under the lock that the removal of a connection takes too, so a client made
    // passive for a connection that is removed is seen there.
    const ComServer* activeOne = nullptr;
    for (const auto& other : m_Connections)
        if (other->IsActive() && !other->IsEnding() && !other->PeerHasClosed()) activeOne = other.get();
    connection->SetActive(activeOne == nullptr);
    connection->SetPassiveFor(activeOne);
    const bool active = activeOne == nullptr;
    m_Connections.push_back(connection);
    // The connection is named by identity: every closed connection's socket reads -1.
    connection->connectionClosedCallback = [this, identity](int) { OnConnectionClosed(identity); };
    connection->changeActiveRequestCallback = [this, identity](int, bool wanted) {
        OnChangeActiveRequest(identity, wanted);
    };
    connection->StartServer();
    LogSingleton::instance()->addFormat("ComServerManager: Client connected as %s", active ? "active" : "passive");
}

void ComServerManager::OnConnectionClosed(const ComServer* connection) {
    LogSingleton::instance()->add("ComServerManager: Removing closed ComServer");
    std::shared_ptr<ComServer> found;
    {
        std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
        for (auto it = m_Connections.begin(); it != m_Connections.end(); ++it) {
            if (it->get() != connection) continue;
            found = *it;
            m_Connections.erase(it);
            // Kept until its thread is joined, so it is never destroyed on that thread.
            m_Closed.push_back(found);
            // What it acknowledged while active still runs, to its end.
            if (found->IsActive() && found->HasPendingCommands()) m_Draining.push_back(found);
            break;
        }
        if (found && found->IsActive()) PassRoleOn(found.get());
    }
    if (found) found->StopServer();
}

void ComServerManager::PassRoleOn(const ComServer* gone) {
    for (const auto& c : m_Connections)
        if (c->IsActive() && !c->IsEnding()) return;  // another client holds the role
    // A client that reconnected before its old connection's end arrived was made passive
    // only because of that connection: once it is gone and nobody took the role, the
    // newest such client takes it and is told so.
    for (auto it = m_Connections.rbegin(); it != m_Connections.rend(); ++it) {
        if ((*it)->PassiveFor() != gone || (*it)->IsEnding()) continue;
        (*it)->SetPassiveFor(nullptr);
        (*it)->SetActive(true);
        LogSingleton::instance()->add("ComServerManager: Active client gone, the client passive for it is active");
        return;
    }
}

void ComServerManager::OnChangeActiveRequest(const ComServer* connection, bool active) {
    LogSingleton* log = LogSingleton::instance();
    std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
    // Roles set by request are no longer those set at accept.
    for (auto& c : m_Connections)
        if (active || c.get() == connection) c->SetPassiveFor(nullptr);
    if (!active) {
        log->add("ComServerManager: Instance requested passive mode");
        for (auto& c : m_Connections)
            if (c.get() == connection) {
                c->SetActive(false);
                break;
            }
        return;
    }
    log->add("ComServerManager: Instance requested active mode");
    // Only the others turn passive (and lose their pending commands); a requester
    // that is active already keeps its role and what it posted.
    std::shared_ptr<ComServer> requester;
    for (auto& c : m_Connections) {
        if (c.get() == connection)
            requester = c;
        else
            c->SetActive(false);
    }
    if (requester) requester->SetActive(true);
}

// ---------------------------------------------------------------- fan-out

std::shared_ptr<ComServer> ComServerManager::GetActiveServer() {
    std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
    for (auto& connection : m_Connections)
        if (connection->IsActive() && !connection->IsEnding()) return connection;
    return nullptr;
}

std::vector<std::shared_ptr<ComServer>> ComServerManager::GetInstances() {
    std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
    return std::vector<std::shared_ptr<ComServer>>(m_Connections.begin(), m_Connections.end());
}

std::vector<std::shared_ptr<ComServer>> ComServerManager::CommandSources() {
    std::vector<std::shared_ptr<ComServer>> sources;
    std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
    for (auto it = m_Draining.begin(); it != m_Draining.end();) {
        if ((*it)->HasPendingCommands()) {
            sources.push_back(*it);
            ++it;
        } else {
            it = m_Draining.erase(it);
        }
    }
    for (auto& connection : m_Connections)
        if (connection->IsEnding() && connection->IsActive()) sources.push_back(connection);
    for (auto& connection : m_Connections)
        if (connection->IsActive() && !connection->IsEnding()) {
            sources.push_back(connection);
            break;
        }
    return sources;
}

bool ComServerManager::TakePendingCommand(int32_t& code, int32_t& parameter, float& value) {
    TakenCommand taken;
    if (!TakeCommand(taken)) return false;
    code = taken.command.code;
    parameter = taken.command.parameter;
    value = taken.command.value;
    taken.from->CommandDone();
    return true;
}

bool ComServerManager::TakeCommand(TakenCommand& taken) {
    for (auto& connection : CommandSources())
        if (connection->TakeCommand(taken.command)) {
            taken.from = connection;
            return true;
        }
    return false;
}

int ComServerManager::RunDueCommands(const std::function<bool(const ComServer::QueuedCommand&)>& run,
                                     std::size_t most) {
    return HandOverDueCommands(
        [&run](const ComServer::QueuedCommand& command, Finished finished) { finished(run(command)); }, most);
}

int ComServerManager::HandOverDueCommands(const std::function<void(const ComServer::QueuedCommand&, Finished)>& run,
                                          std::size_t most) {
    int ran = 0;
    TakenCommand taken;
    while (static_cast<std::size_t>(ran) < most && TakeCommand(taken)) {
        // The client heard CMDACK: a command refused when it runs (now, later or behind a reset) tells it why.
        const std::shared_ptr<ComServer> from = taken.from;
        const int counter = taken.command.counter;
        auto told = std::make_shared<std::atomic<bool>>(false);
        RobotMaster::RefusalScope refusals([from, counter, told](const std::string& reason) {
            if (counter < 0 || told->exchange(true)) return;
            LogSingleton::instance()->addFormat("HXP-Server: command %d not carried out, %s", counter, reason);
            from->SendCmdError(counter, reason);
        });
        run(taken.command, [from, counter](bool done) {
            from->CommandDone();
            // The client heard CMDACK: it hears that a later stop cancelled the command.
            if (!done) from->ReportCancelledByStop(counter);
        });
        taken.from.reset();
        ++ran;
    }
    return ran;
}

void ComServerManager::CancelQueuedStarts(uint64_t stopSequence) {
    std::vector<std::shared_ptr<ComServer>> connections;
    {
        std::lock_guard<std::mutex> lock(m_ConnectionsMutex);
        connections.assign(m_Draining.begin(), m_Draining.end());
        connections.insert(connections.end(), m_Connections.begin(), m_Connections.end());
    }
    for (auto& connection : connections) connection->CancelQueuedStarts(stopSequence);
}

void ComServerManager::CallResetJogValues() {
    for (auto& connection : GetInstances()) connection->ResetJogValues();
}

void ComServerManager::CallSetCurrentPos(const DataTypes::RobotState& state) {
    for (auto& connection : GetInstances()) connection->SetCurrentPos(state);
}

void ComServerManager::CallPublishData() {
    for (auto& connection : GetInstances()) connection->PublishData();
}

void ComServerManager::CallPublishLogMessage() {
    for (auto& connection : GetInstances()) connection->PublishLogMessage();
}

void ComServerManager::CallPublishCloudInfo() {
    for (auto& connection : GetInstances()) connection->PublishCloudInfo();
}

void ComServerManager::OnServerMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_ServerMessagesMutex);
    m_ServerMessages.push(text);
    m_HasServerMessages = true;
}

void ComServerManager::SendServerMessages() {
    if (!m_HasServerMessages) return;
    const auto connections = GetInstances();
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::unique_lock<std::mutex> lock(m_ServerMessagesMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            ComServer::wait(1);
            continue;
        }
        std::queue<std::string> texts;
        texts.swap(m_ServerMessages);
        m_HasServerMessages = false;
        lock.unlock();
        const auto fresh = GetInstances();
        for (; !texts.empty(); texts.pop())
            for (auto& connection : fresh) connection->OnServerMessage(texts.front());
        break;
    }
    for (auto& connection : connections) connection->SendServerMessage();
}

void ComServerManager::VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable) {
    Instance()->OnVariableChanged(std::move(variable));
}

void ComServerManager::OnVariableChanged(std::shared_ptr<const Programs::MemoryPosition> variable) {
    for (auto& connection : GetInstances()) variableChangedCallback(connection, variable);
}

void ComServerManager::IpoResultsCallback(HXPEventType event, int command, int program, const std::string& text) {
    Instance()->OnIpoResultsReceived(event, command, program, text);
}

void ComServerManager::OnIpoResultsReceived(HXPEventType event, int command, int program, const std::string& text) {
    for (auto& connection : GetInstances()) connection->ProcessIPOResults(event, command, program, text);
}

bool ComServerManager::CANReceiveCallback(int id, int length, const unsigned char* data, long time, timespec stamp) {
    return Instance()->OnCANMessageReceived(id, length, data, time, stamp);
}

bool ComServerManager::OnCANMessageReceived(int id, int length, const unsigned char* data, long time,
                                            timespec stamp) {
    for (auto& connection : GetInstances())
        if (connection->CANReceiveCallback(id, length, data, time, stamp)) return true;
    return false;
}
