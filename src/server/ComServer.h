#pragma once
// One remote-control connection: a client of the text protocol on port 3920.
// Its thread reads the client's frames, hands each to the command
// interpreter (ParseMessage) and writes everything queued for the client,
// never waiting for one while the other could go on. It
// holds what the rest of the system takes from a client: its nine jog values
// with the alive watchdog, its pending commands for the main loop, and its
// active or passive role.
//
// Threads: the connection thread is the only one that touches the socket.
// Any thread may queue bodies (SendToClient). Jog values, watchdog and flags
// are atomics; the pending commands and the robot state copy are each guarded
// by a lock of their own. The thread holds a reference to its connection, so
// the object outlives the thread's last step.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PkgProgram/IPO.h"
#include "common/RepeatedEventLog.h"
#include "datatypes/RobotState.h"
#include "server/HXPFrameReader.h"
#include "server/HXPUploadFile.h"

class RobotMaster;
class ProjectManager;
class HXPScanner;
namespace Cloud {
class MqttClient;
}
namespace Programs {
class MemoryPosition;
}

class ComServer : public std::enable_shared_from_this<ComServer> {
public:
    static constexpr int WatchdogStart = 100;
    // A hold-to-run jog: the values of an ALIVEJOG count this long, then fall back to 0
    // unless another ALIVEJOG came (a hung client, a link lost without its end).
    static constexpr std::chrono::milliseconds JogValuesLifetime{300};
    static constexpr int MaxServerMessages = 10;
    // A client that does not read is dropped before its queue holds more than
    // this; room for a whole camera picture line (several hundred kB) and the
    // status lines beside it. A single body is always taken into an empty queue,
    // and a camera's newer picture replaces its older one still queued.
    static constexpr std::size_t MaxSendQueueBytes = 2 * 1024 * 1024;
    // Acting commands waiting for the main loop, which runs those due on each pass.
    // Frames past this are held unanswered until there is room: never acknowledged and dropped.
    static constexpr std::size_t MaxPendingCommands = 64;
    // "ReferenceAllJoints"
    static constexpr int32_t ReferenceAllCode = 16;
    // A command that acts at once waits at most this long for the commands the
    // connection queued before it; then it is refused.
    static constexpr std::chrono::seconds MaxWaitForEarlierCommands{10};
    // Frames a connection holds while its earlier commands wait (at most 1 MB; room for an
    // upload sent behind queued commands); one past this is refused.
    static constexpr std::size_t MaxHeldFrames = 1024;

    // An acting command waiting for the main loop.
    struct QueuedCommand {
        int32_t code = 0;
        int32_t parameter = 0;
        float value = 0.0f;
        int counter = -1;       // the client's counter, for a reply after the acknowledgement
        uint64_t sequence = 0;  // its place among all commands (RobotMaster::NextCommandSequence)
        // Kept while the command waits and runs: what its acknowledgement already tells.
        std::shared_ptr<void> announced;
    };

    ComServer(RobotMaster* robotMaster, ProjectManager* projectManager, Cloud::MqttClient* cloud, int socket);
    virtual ~ComServer();
    ComServer(const ComServer&) = delete;
    ComServer& operator=(const ComServer&) = delete;

    // Starts the connection thread; the connection must be held by a shared pointer.
    void StartServer();
    void StopServer();
    // Waits for the connection thread to end; does nothing on that thread itself.
    void Join();
    static void threadComLoop(void* connection);

    // ---- Sending ----
    void SendToClient(const std::string& body);
    // Frames the queued bodies and writes what the socket takes without waiting; connection thread only.
    void SendQueueToClient();
    void SendCmdAck(int counter);
    void SendCmdError(int counter, const std::string& text);
    // A number of the frame that is no number of its kind ("5abc", "0x10",
    // "nan"): logged and answered "CMDERROR <counter> invalid number "<token>"
    // in <keyword>", so nothing acts on a piece of it. True when refused.
    bool RefuseMalformed(const HXPScanner& scan, int counter, const std::string& keyword);
    // The same for the families that answer nothing (SYSTEM, CANBridge): the log line alone.
    static bool LogMalformed(const HXPScanner& scan, const std::string& keyword);
    // A setting whose value start-up would refuse: logged and answered
    // "CMDERROR <counter> <keyword> refused: <refusal>"; nothing changes or is stored.
    void RefuseSetting(int counter, const std::string& keyword, const std::string& refusal);

    // ---- Jog values and alive watchdog ----
    // Main thread: counts the watchdog down (at 0 the client is dropped) and copies the nine
    // values, which are 0 once the last ALIVEJOG is older than JogValuesLifetime.
    void GetJogValues(float* out);
    void ResetJogValues();
    // The clock the jog values' lifetime is measured on; for tests.
    using JogClock = std::function<std::chrono::steady_clock::time_point()>;
    void SetJogClock(JogClock clock) {
        std::lock_guard<std::mutex> lock(m_JogMutex);
        m_JogClock = std::move(clock);
    }
    int GetWatchdog() const { return m_Watchdog.load(); }

    // ---- Pending commands: carried out in the order received ----
    // Takes the oldest pending command; false when none is pending.
    bool TakePendingCommand(int32_t& code, int32_t& parameter, float& value);
    // Takes the oldest pending command for running it; the caller calls CommandDone once it ran.
    // Commands of the connection that act at once wait until then.
    bool TakeCommand(QueuedCommand& command);
    void CommandDone();
    bool HasPendingCommands() const;
    // An operator stop: the start-like commands queued before it are dropped and
    // their client told.
    void CancelQueuedStarts(uint64_t stopSequence);
    // The client heard CMDACK for a command a later stop cancelled: it hears so.
    void ReportCancelledByStop(int counter);
    // Empty while the main loop takes queued commands; otherwise why it takes none.
    static std::string QueueNotServed();
    // Start-like commands: they must not run after a stop given after them.
    static bool IsStartLike(int32_t code) { return code == 2; }

    // ---- Command interpreter ----
    bool ParseMessage(char* message, int length);

    // How a frame read from the client is ordered among its commands. Queries, role
    // requests, jog values and stops never wait. Commands that change state keep the
    // order sent: a posted one waits only for frames held before it and room in the
    // queue; one that acts on the connection thread also waits until the commands
    // posted before it have run. Meanwhile the connection goes on reading.
    enum class FrameOrder { AtOnce, Posted, InOrder };
    struct FrameKind {
        FrameOrder order = FrameOrder::AtOnce;
        bool startLike = false;   // a start or a direct move: a later stop cancels it
        bool directMove = false;  // a direct move: a later "Move Stop" cancels it
        bool moveStop = false;
        bool enable = false;          // "Enable": a later "Disable" cancels it
        bool setsOverride = false;    // "Override": a later one that acts at once supersedes it
        bool lowersOverride = false;  // an "Override" below the current one: it slows motion, so it acts at once
    };
    // `frame` is a NUL-terminated frame as read.
    FrameKind ClassifyFrame(const char* frame) const;
    // The framing dropped a frame of this client (too long) at this place among its frames:
    // a running upload has lost a line and will not be put in place.
    void FrameDropped();
    // The value of an "Override" frame, held to 0..100; false when it is no whole finite
    // number. `word` is the text given.
    static bool ReadOverride(const char* frame, float& value, std::string& word);

    // ---- Status and event lines ----
    void SetCurrentPos(const DataTypes::RobotState& state);
    void PublishData();
    void PublishConfiguration();
    void PublishCloudInfo();
    void PublishLogMessage();
    void OnServerMessage(const std::string& text);
    void SendServerMessage();
    void ProcessIPOResults(HXPEventType type, int first, int second, const std::string& text);
    void SendVariable(std::shared_ptr<const Programs::MemoryPosition> variable);
    bool CANReceiveCallback(int id, int length, const unsigned char* data, long time, timespec stamp);

    // The "STATUS" line of a state; operationMode is -1 when operation modes are off.
    static std::string FormatStatusLine(const DataTypes::RobotState& state, int motionType, int operationMode);
    // The "GSIG" line of the 100 global signals.
    static std::string FormatGlobalSignals(const DataTypes::RobotState& state);

    // ---- Role ----
    bool IsActive() const { return !m_Passive.load(); }
    void SetActive(bool active);
    void SetPassive(bool passive);
    void RequestActivate(bool active);
    void PublishActiveState();
    bool IsRunning() const { return m_Running.load(); }
    // True once the connection thread has begun to close the connection.
    bool IsEnding() const { return m_Ending.load(); }
    int GetSocket() const { return m_Socket.load(); }
    // True when the client has closed its end, even if the thread has not read that yet.
    bool PeerHasClosed() const;
    // The active connection this one was made passive for when it was accepted; cleared by
    // any role request. Only compared, never followed.
    void SetPassiveFor(const ComServer* active) { m_PassiveFor = active; }
    const ComServer* PassiveFor() const { return m_PassiveFor.load(); }
    void SetLogMessages(bool enabled) { m_LogMessages = enabled; }

    // ---- Helpers ----
    static std::vector<std::string> SplitIgnoreEscaped(const std::string& text, char delimiter);
    static std::string Replace(const std::string& source, const std::string& from, const std::string& to);
    static void wait(int ms);

    // A copy of the bodies waiting to be sent.
    std::vector<std::string> QueuedBodies() const;
    // Bytes of the bodies waiting to be sent.
    std::size_t QueuedBytes() const;

    std::function<void(int)> connectionClosedCallback;
    std::function<void(int, bool)> changeActiveRequestCallback;

private:
    void ThreadComLoop();
    // Reads what the socket holds and interprets each frame completed; throws on a failed read.
    void ReadFrames();
    void EndConnection();
    void StopFromError();

    // ---- Ordering of a connection's frames (connection thread) ----
    struct HeldFrame {
        std::string bytes;
        uint64_t sequence = 0;  // its place among all commands, from when its bytes arrived
        std::chrono::steady_clock::time_point arrived;
        FrameKind kind;
        uint64_t roleChanges = 0;  // m_RoleChanges when it was held
        uint64_t cycle = 0;        // robot cycles published when its bytes arrived
        bool toldHeld = false;     // a move's wait for the devices is logged once
    };
    static bool ConfigChangesState(const char* keyword);
    struct ConfigEntry;
    static const std::vector<ConfigEntry>& ConfigEntries();
    // A complete frame read, numbered when its bytes arrived: interpreted or held.
    void TakeFrame(std::string& bytes, uint64_t sequence);
    // Interprets the held frames whose earlier commands have run.
    void RunHeldFrames();
    bool ReadyToRun(FrameOrder order) const;
    // A direct move waits among the held frames, not on this thread, while a device has not
    // reported since its set-up: the client's stop and queries are read meanwhile.
    bool MoveWaitsForDevices(HeldFrame& frame);
    void Interpret(std::string& bytes, uint64_t sequence);
    // Answers a frame that will not be carried out, in its family's reply form.
    void RefuseFrame(const std::string& bytes, const std::string& reason);
    // Commands posted but not taken while the main loop takes none: each is answered.
    void RefuseUnservedCommands(const std::string& reason);
    // A command that starts motion and arrived before the latest operator stop is
    // refused: true, with a CMDERROR, when this frame's command is cancelled so.
    bool RefuseStoppedStart(int counter);
    // Logs a line a client can make repeat every frame once, then as a count every few seconds.
    struct PacedLog;
    void LogPaced(PacedLog& paced, const std::string& line);
    void PollPacedLogs();
    static void WritePaced(const PacedLog& paced, const std::string& text);

    // ---- Interpreter ----
    using Handler = void (ComServer::*)(const char* message, int counter, char** save);
    struct Keyword {
        const char* name;
        bool activeOnly;
        Handler handler;      // runs first, when set
        int32_t postCode;     // posted for the main loop and acknowledged, when not 0
        const char* logLine;  // logged with the post, when set
        bool needsController;  // refused unless the controller runs normally (QueueNotServed)
    };
    static bool IsMoveStop(const Keyword* keyword, const char* rest);
    static const Keyword CmdKeywords[];
    static const Keyword VarKeywords[];
    void Dispatch(const Keyword* table, const char* family, const char* keyword, const char* message, char** save);
    void HandleAliveJog(const char* message);
    void NotHandledYet(const char* family, const char* keyword, const char* message);
    void PostAndAck(int32_t code, const char* message, const char* logLine);
    // Posts the command of frame `counter`; when the pending queue is full, answers
    // it with CMDERROR instead and returns false.
    bool PostOrRefuse(int counter, int32_t code, int32_t parameter, float value);
    enum class PostResult { Posted, Full, Stopped, NotServed };
    // sequence 0: numbered now.
    PostResult Post(int32_t code, int32_t parameter, float value, int counter, uint64_t sequence);
    void CmdStartProgram(const char* message, int counter, char** save);
    void CmdStopProgram(const char* message, int counter, char** save);
    void CmdPauseProgram(const char* message, int counter, char** save);
    void CmdDisable(const char* message, int counter, char** save);
    // Commands that stop or slow motion act when read, waiting for nothing queued before them.
    static bool ActsWhenRead(Handler handler);
    void CmdGetActive(const char* message, int counter, char** save);
    void CmdSetActive(const char* message, int counter, char** save);

    // Robot control (ComServerRobot.cpp).
    void CmdNotAvailable(const char* message, int counter, char** save);
    void CmdGetVersion(const char* message, int counter, char** save);
    void CmdDigitalOutput(const char* message, int counter, char** save);
    void CmdGlobalSignal(const char* message, int counter, char** save);
    void CmdProgramReplayMode(const char* message, int counter, char** save);
    void CmdReferenceSingleJoint(const char* message, int counter, char** save);
    void CmdGetReferencingInfo(const char* message, int counter, char** save);
    void CmdOverride(const char* message, int counter, char** save);
    void CmdZeroTorque(const char* message, int counter, char** save);
    void CmdGripper(const char* message, int counter, char** save);
    // Programs (ComServerProgram.cpp).
    void CmdStartProgramWithOffset(const char* message, int counter, char** save);
    // A start after this connection's LoadProgram acts on that load: false (answered
    // with CMDERROR naming the file) when it was refused; waits while it runs.
    bool StartFollowsLoad(int counter);
    void CmdDeleteProgram(const char* message, int counter, char** save);
    void CmdDeleteLogicProgram(const char* message, int counter, char** save);
    void CmdDeleteProgramFromFileSystem(const char* message, int counter, char** save);
    void CmdGetProgramInfo(const char* message, int counter, char** save);
    void CmdGetLogicProgramInfo(const char* message, int counter, char** save);
    void CmdGetProgramName(const char* message, int counter, char** save);
    void CmdLoadProgram(const char* message, int counter, char** save);
    void CmdLoadLogicProgram(const char* message, int counter, char** save);
    void CmdStartAt(const char* message, int counter, char** save);
    // False, with a log line and an error reply, for a name that would leave Data/.
    bool AcceptFileName(const std::string& name, int counter, const char* keyword);
    // File upload (ComServerUpload.cpp).
    void CmdUploadFileInit(const char* message, int counter, char** save);
    void CmdUploadFileLine(const char* message, int counter, char** save);
    void CmdUploadFileFinish(const char* message, int counter, char** save);
    // Why an uploaded robot or project file (its temporary copy) must not be put in place:
    // the serious-fail reason the start-up readers give it; empty when it may.
    std::string UploadedFileFault(const std::string& name, const std::string& temporary) const;
    // For a change stored later: the body reply(reason) goes to this client, from any thread,
    // if the write that carries it fails and the client is still connected.
    std::function<void(const std::string& reason)> TellNotStored(std::function<std::string(const std::string&)> reply);
    // The same for a change kept in the project file: a server message naming `what`.
    std::function<void(const std::string& reason)> TellProjectNotStored(const std::string& what);
    // Logs the refusal, tells every client, and answers the uploader.
    void RefuseUploadInit(int counter, const std::string& text);
    // Direct moves and the camera trigger (ComServerMove.cpp).
    void CmdMove(const char* message, int counter, char** save);
    void CmdTriggerCamera(const char* message, int counter, char** save);

    // ---- Variables, system and CAN bridge, program lines, configuration ----
    static std::string NextTokenLower(char** save);
    void VarGetNr(const char* message, int counter, char** save);
    void VarGetPos(const char* message, int counter, char** save);
    void VarGetSystem(const char* message, int counter, char** save);
    void VarGetPersistentNr(const char* message, int counter, char** save);
    void VarSetSingle(const char* message, int counter, char** save);
    void VarSetPosCart(const char* message, int counter, char** save);
    void VarSetPosJoint(const char* message, int counter, char** save);
    // kind 1 number, 2 Cartesian position, 3 joint position.
    void VarSet(const char* message, char** save, int kind);
    void HandleSystem(const char* message, char** save);
    void HandleCANBridge(const char* message, char** save);
    void SendBridgedFrame(const char* message);
    void HandleProg(const char* message, char** save);
    void HandleConfig(const char* message, char** save);
    // Where a CONFIG setting is kept.
    enum class SettingFile { Project, Robot };
    // Every CONFIG setter that changed a setting hands it to its file here: the rewrite is
    // queued, and this client hears "CONFIGERROR <setting> not_yet_stored" (the setting as
    // its Get reply names it) if the write that carries the change fails.
    void StoreSetting(const char* setting, SettingFile file);
    void ConfigGetDIOModules(const char* message, char** save);
    void ConfigSetDIOModules(const char* message, char** save);
    void ConfigGetDOutDefaults(const char* message, char** save);
    void ConfigSetDOutDefaults(const char* message, char** save);
    void ConfigGetKinematicLimits(const char* message, char** save);
    void ConfigSetKinematicLimits(const char* message, char** save);
    void ConfigGetPLCInterface(const char* message, char** save);
    void ConfigSetPLCInterface(const char* message, char** save);
    void ConfigGetPLCInterfaceEnabled(const char* message, char** save);
    void ConfigSetPLCInterfaceEnabled(const char* message, char** save);
    void ConfigGetPLCTriggers(const char* message, char** save);
    void ConfigClearPLCTriggers(const char* message, char** save);
    void ConfigAddPLCTrigger(const char* message, char** save);
    void ConfigGetBrake(const char* message, char** save);
    void ConfigSetBrake(const char* message, char** save);
    void ConfigGetProgramDefaultState(const char* message, char** save);
    void ConfigSetProgramDefaultState(const char* message, char** save);
    void ConfigGetTool(const char* message, char** save);
    void ConfigSetTool(const char* message, char** save);
    void ConfigGetVBox(const char* message, char** save);
    void ConfigSetVBox(const char* message, char** save);
    void ConfigSetCamera(const char* message, char** save);
    void ConfigGetCameras(const char* message, char** save);
    void ConfigClearCameras(const char* message, char** save);
    void ConfigSetExternalAxes(const char* message, char** save);
    void ConfigSetExternalAxis(const char* message, char** save);
    void ConfigGetExternalAxes(const char* message, char** save);
    void ConfigGetExternalAxes2(const char* message, char** save);
    void ConfigSetModbus(const char* message, char** save);
    void ConfigGetModbus(const char* message, char** save);
    void ConfigSetCloudConnection(const char* message, char** save);
    void ConfigSetCloudInfo(const char* message, char** save);
    void ConfigGetCloud(const char* message, char** save);

    // ---- Status lines ----
    std::string FormatRunState() const;
    std::string FormatOperatingInfo() const;
    int OperationModeField() const;

    // Pending commands, oldest first, and how many taken ones are still running
    // (guarded by m_PendingMutex).
    mutable std::mutex m_PendingMutex;
    std::deque<QueuedCommand> m_Pending;
    int m_CommandsRunning = 0;
    // Connection thread: the place among all commands of the frame about to be interpreted
    // (0: not read by the connection thread), and of the frame being interpreted.
    uint64_t m_NextFrameSequence = 0;
    uint64_t m_FrameSequence = 0;
    // Connection thread: frames read while the commands before them wait, oldest first.
    std::deque<HeldFrame> m_Held;
    // Counts the turns to passive: a frame held before one is not carried out.
    std::atomic<uint64_t> m_RoleChanges{0};
    std::atomic<const ComServer*> m_PassiveFor{nullptr};
    // Connection thread: the number of its last program load (0: none), or the
    // file of a load the interpreter would not begin.
    uint64_t m_LoadNumber = 0;
    std::string m_LoadNotBegun;
    // Connection thread: lines a client can repeat with every frame.
    struct PacedLog {
        RepeatedEventLog pacer;
        std::string line;
        bool toStdout = false;
        bool isError = false;
    };
    PacedLog m_OverflowLog;
    PacedLog m_HeldFullLog;
    PacedLog m_MoveHeldLog;
    PacedLog m_UnknownTypeLog{RepeatedEventLog(), std::string(), true};
    // ALIVEJOG comes many times a second: a client that keeps a malformed value in it.
    PacedLog m_MalformedJogLog;
    // Routine queries and frames that are not understood: one client asking in a loop must
    // not push the start-up and fault lines out of the log's history.
    PacedLog m_VersionLog;
    PacedLog m_VariableQueryLog;
    PacedLog m_VariableUnknownLog;
    PacedLog m_DroppedFrameLog;
    PacedLog m_UnparsedCmdLog{RepeatedEventLog(), std::string(), false, true};
    PacedLog m_UnparsedVarLog{RepeatedEventLog(), std::string(), false, true};

    std::atomic<float> m_JogValues[9];
    std::atomic<int32_t> m_Watchdog{0};
    // Guards the jog values together with the time of the ALIVEJOG that carried them.
    std::mutex m_JogMutex;
    std::chrono::steady_clock::time_point m_JogValuesAt{};
    JogClock m_JogClock = std::chrono::steady_clock::now;

    // Robot state of the last main-loop pass (guarded by m_StateMutex).
    mutable std::mutex m_StateMutex;
    DataTypes::RobotState m_CurrentState;

    // Main thread only.
    int32_t m_StatusPhase = 0;
    int32_t m_StatusCalls = 0;
    bool m_ConfigurationSent = false;

    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_Ending{false};
    std::atomic<bool> m_LogMessages{false};
    std::atomic<bool> m_Passive{false};
    // Connection thread only: the send counter, the framed bytes being written, the frame being read.
    int32_t m_SendCounter = 0;
    std::string m_Outgoing;
    std::size_t m_OutgoingSent = 0;
    HXPFrameReader m_Reader;
    bool m_FrameBegun = false;  // bytes arrived since the last frame ended
    std::chrono::steady_clock::time_point m_LastByte;
    std::atomic<int> m_Socket;

    mutable std::mutex m_SendMutex;  // guards the send queue and the server messages
    std::deque<std::string> m_SendQueue;
    std::size_t m_SendQueueBytes = 0;
    bool m_SendQueueOverflow = false;  // the client stopped reading; nothing more is queued
    std::deque<std::string> m_ServerMessages;

    RobotMaster* m_RobotMaster;
    IPO* m_ProgramIPO;
    // For the program and configuration messages.
    [[maybe_unused]] IPO* m_LogicIPO;
    [[maybe_unused]] ProjectManager* m_ProjectManager;
    Cloud::MqttClient* m_Cloud;

    // Connection thread only: a refused output or signal channel makes ParseMessage return false.
    bool m_FrameRefused = false;
    // The frame being handled held a NUL byte; handlers see it only up to there.
    bool m_FrameHoldsNul = false;
    // File upload, connection thread only.
    std::string m_UploadName;
    int32_t m_UploadLineCount = 0;
    int32_t m_UploadLinesWritten = 0;
    bool m_UploadActive = false;      // from an init that opened a file to its finish
    int32_t m_UploadFramesLost = 0;   // frames the framing dropped while it was active
    std::string m_UploadRefusal;      // why it will not be put in place (size), first reason only
    HXPUploadFile m_Upload;

    std::thread m_Thread;

    // The connection that switched the CAN bridge on; only its end switches it off.
    static std::atomic<const ComServer*> s_BridgeOwner;
};

// Sends a changed variable to the connection unless it is "#position".
void variableChangedCallback(std::shared_ptr<ComServer> connection,
                             std::shared_ptr<const Programs::MemoryPosition> variable);
