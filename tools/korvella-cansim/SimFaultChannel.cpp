/*
 * Builds the simulated devices on a CAN hub from a robot config and then injects faults into them
 * from a line-based text command stream. Populate picks the device set by protocol and registers
 * each device in a mutex-guarded list and with the hub. For CANopen and the V2 protocol it also
 * makes a SimMotionJudge shared with the joint devices, and remembers each arm joint's judge index
 * so UpdateJudgeLimits can refresh the limits later. HandleLine parses one command, checks its
 * ranges, calls the matching setter and, for faults that cut power or silence a device, tells the
 * judge to stop. ServeAvailable and RunLines both feed lines to it, stop on a lone "quit" and
 * refuse lines over 256 characters.
 */
#include "korvella-cansim/SimFaultChannel.h"

#include "hardware/VQTCANV2Codec.h"
#include "korvella-cansim/SimFrames.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <poll.h>
#include <unistd.h>
#include <sstream>

namespace CanSim {

using Codec = Hardware::VQTCANV2Codec;

namespace {

// Whole token as a number in [lo, hi]; decimal or 0x hex.
bool ParseNumber(const std::string& token, long lo, long hi, long& value) {
    // The length cap refuses oversized tokens before conversion. Base 0 lets strtol take decimal
    // and 0x hex, and also reads a leading 0 as octal, so "010" gives 8.
    if (token.empty() || token.size() > 20) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(token.c_str(), &end, 0);
    // This fails on overflow (ERANGE), on a token with no digits, and on trailing characters. For
    // example, "12a" stops at 'a'. With hi 0x7FF, "0x7FF" is accepted as 2047 but "0x800" is
    // refused.
    if (errno != 0 || end == token.c_str() || *end != '\0' || v < lo || v > hi) return false;
    value = v;
    return true;
}

// Whole token as an unsigned 64-bit number; decimal or 0x hex.
bool ParseUnsigned64(const std::string& token, uint64_t& value) {
    // Signs are refused up front because strtoull would otherwise accept "-1" and negate it into a
    // huge unsigned value without an error.
    if (token.empty() || token.size() > 24 || token[0] == '-' || token[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(token.c_str(), &end, 0);
    if (errno != 0 || end == token.c_str() || *end != '\0') return false;
    value = static_cast<uint64_t>(v);
    return true;
}

// Only these four spellings are accepted; any other token returns false and leaves value
// unchanged.
bool ParseOnOff(const std::string& token, bool& value) {
    if (token == "on" || token == "1") {
        value = true;
        return true;
    }
    if (token == "off" || token == "0") {
        value = false;
        return true;
    }
    return false;
}

// This is returned, after "OK ", by the help command.
const char* kHelp =
    "commands: silence <id>|all [on|off], errorbits <id> <bits>, watchdog <id>|all <ms>|off, "
    "event <id> <code> [<w1> [<w2>]], "
    "alien <id>, inputs <id> <bits>, supply <raw> [<c1> <c2>], estop on|off, shutdown [<ms>], "
    "busoff on|off, shutdownstage <code>, restart <id>, heartbeat <id> on|off, emcy <id> <code> [<reg>], fault <id> [<code> [<reg>]], window <id> <counts>, "
    "homingfail <id> on|off, "
    "modes <id> <m>[,<m>...], sdosilence <id> on|off, powercycle <id>, reportdelay <id> <syncs>, sdodelay <id> <ms>, judge, cut <reason>, list, "
    "help, quit";

// What the judge holds a joint's set-points to.
SimMotionJudge::Limits JudgeLimits(const SimRobotConfig::Joint& j, const std::string& name) {
    // Copies the joint's motion limits and gear mapping into the judge's form. A gear scale of 0
    // becomes 1.
    SimMotionJudge::Limits l;
    l.name = name;
    l.gearScale = j.gearScale != 0.0f ? j.gearScale : 1.0f;
    l.gearZero = j.gearZero;
    l.velocity = j.velocity;
    l.acceleration = j.acceleration;
    l.jerk = j.jerk;
    l.range = j.range;
    l.min = j.min;
    l.max = j.max;
    return l;
}

}  // namespace

SimFaultChannel::SimFaultChannel(Hub& hub) : m_Hub(hub) {}

// Hands out a copy of the pointer taken under the lock, so the caller keeps the judge alive even
// if Populate replaces it. It is null until a CANopen or V2 Populate has run.
std::shared_ptr<SimMotionJudge> SimFaultChannel::Judge() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Judge;
}

// The judge and the index list are copied under the lock and used outside it. Entry i of
// m_JudgedJoints belongs to config.joints[i]; -1 means that joint has no judge slot. The loop
// stops at the shorter of the two lists, and the limits get an empty name.
void SimFaultChannel::UpdateJudgeLimits(const SimRobotConfig& config) {
    std::shared_ptr<SimMotionJudge> judge;
    std::vector<int> joints;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        judge = m_Judge;
        joints = m_JudgedJoints;
    }
    if (!judge) return;
    for (std::size_t i = 0; i < joints.size() && i < config.joints.size(); ++i)
        if (joints[i] >= 0) judge->SetLimits(joints[i], JudgeLimits(config.joints[i], ""));
}

bool SimFaultChannel::Populate(const SimRobotConfig& config, std::string& error) {
    // The controller reads DIO module k's input b as channel 20 + 10k + b.
    const int rail = config.estopChannel - 20;
    // For example, estopChannel 34 gives rail 14: module index 1, bit 4. A channel below 20, or a
    // module index past the list, leaves the e-stop mapping as it was.
    if (rail >= 0 && static_cast<std::size_t>(rail / 10) < config.dioModuleIds.size()) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_EStopModule = config.dioModuleIds[static_cast<std::size_t>(rail / 10)];
        m_EStopBit = rail % 10;
    }
    // The V1 protocol gets only joint modules, each starting at its gear zero. It has no judge and
    // no I/O modules.
    if (config.IsVQTCAN()) {
        for (const SimRobotConfig::Joint& j : config.joints) {
            SimJointModuleV1::Config c;
            c.canId = j.canId;
            c.initialPositionRaw = j.gearZero;
            AddJointModuleV1(c);
        }
        return true;
    }
    // Every node id (joints, DIO modules, then external axes) is range-checked before the first
    // AddNode, so a bad id returns false with nothing added to the hub.
    if (config.IsCANopen()) {
        for (const SimRobotConfig::Joint& j : config.joints) {
            if (j.canId < 1 || j.canId > 127) {
                error = "CANopen node id " + std::to_string(j.canId) + " out of range (1..127)";
                return false;
            }
        }
        for (int id : config.dioModuleIds) {
            if (id < 1 || id > 127) {
                error = "CANopen node id " + std::to_string(id) + " out of range (1..127)";
                return false;
            }
        }
        // Arm joints come first and external axes after them, so an index at or past
        // config.joints.size() marks an external axis.
        std::vector<SimRobotConfig::Joint> drives = config.joints;
        drives.insert(drives.end(), config.externalAxes.begin(), config.externalAxes.end());
        auto judge = std::make_shared<SimMotionJudge>(config.cycleTimeMs / 1000.0);
        std::vector<int> judgedJoints;
        for (const SimRobotConfig::Joint& j : config.externalAxes) {
            if (j.canId < 1 || j.canId > 127) {
                error = "CANopen node id " + std::to_string(j.canId) + " out of range (1..127)";
                return false;
            }
        }
        for (std::size_t i = 0; i < drives.size(); ++i) {
            const SimRobotConfig::Joint& j = drives[i];
            SimCANopenNode::Config c;
            c.nodeId = j.canId;
            c.kind = SimCANopenNode::Kind::Drive;
            auto drive = std::make_shared<SimCANopenDrive>(c);
            // A motor with twice the acceleration the robot file gives its joint, in counts.
            if (j.acceleration > 0.0f)
                drive->SetAcceleration(2.0 * j.acceleration * std::fabs(static_cast<double>(j.gearScale)));
            const bool external = i >= config.joints.size();
            const std::string name = external ? "E" + std::to_string(i - config.joints.size() + 1)
                                              : "A" + std::to_string(i + 1);
            // Only drives with a position or velocity mode get a judge slot; the others get -1 and
            // no judge.
            const int judged = j.positionMode || j.velocityMode ? judge->AddJoint(JudgeLimits(j, name)) : -1;
            if (judged >= 0) drive->SetJudge(judge, judged);
            // Only arm joints are recorded, which keeps the list index-aligned with config.joints
            // for UpdateJudgeLimits.
            if (!external) judgedJoints.push_back(judged);
            AddNode(drive);
        }
        {
            // The judge is published only after every drive has been added.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Judge = judge;
            m_JudgedJoints = judgedJoints;
        }
        for (int id : config.dioModuleIds) {
            SimCANopenNode::Config c;
            c.nodeId = id;
            c.kind = SimCANopenNode::Kind::IO;
            AddNode(std::make_shared<SimCANopenNode>(c));
        }
        return true;
    }
    // Any protocol that is not V1, CANopen or V2 is refused here with no device added.
    if (!config.IsVQTCANV2()) {
        error = "protocol '" + config.protocol + "' has no simulated modules";
        return false;
    }
    auto judge = std::make_shared<SimMotionJudge>(config.cycleTimeMs / 1000.0);
    std::vector<int> judgedJoints;
    for (std::size_t i = 0; i < config.joints.size(); ++i) {
        const SimRobotConfig::Joint& j = config.joints[i];
        SimJointModuleV2::Config c;
        c.canId = j.canId;
        c.gearScale = j.gearScale;
        // The driver reads joint = (raw - GearZero) / GearScale.
        const double home = i < config.home.size() ? config.home[i] : 0.0;
        // For example, gearZero 1000, home 0.5 and gearScale 2000 give 1000 + 0.5 * 2000 = 2000
        // raw. A missing home entry counts as 0.
        c.initialPositionRaw = static_cast<double>(j.gearZero) + home * static_cast<double>(j.gearScale);
        // In the V2 branch every arm joint is judged, whatever its mode flags.
        const int judged = judge->AddJoint(JudgeLimits(j, "A" + std::to_string(i + 1)));
        AddJointModule(c)->SetJudge(judge, judged);
        judgedJoints.push_back(judged);
    }
    // The driver's records after the arm: the tool, then the external axes.
    if (config.busTool) {
        // The tool module is not judged and starts at its gear zero. A zero gear scale becomes 1.
        SimJointModuleV2::Config c;
        c.canId = config.tool.canId;
        c.gearScale = config.tool.gearScale != 0.0f ? config.tool.gearScale : 1.0f;
        c.initialPositionRaw = config.tool.gearZero;
        AddJointModule(c);
    }
    for (std::size_t k = 0; k < config.externalAxes.size(); ++k) {
        const SimRobotConfig::Joint& j = config.externalAxes[k];
        SimJointModuleV2::Config c;
        c.canId = j.canId;
        c.gearScale = j.gearScale != 0.0f ? j.gearScale : 1.0f;
        // External axis k takes home entry 6 + k, since the first six entries belong to the arm.
        // For example, k = 0 reads home[6], or 0 if the list is shorter.
        const double home = 6 + k < config.home.size() ? config.home[6 + k] : 0.0;
        c.initialPositionRaw = static_cast<double>(j.gearZero) + home * static_cast<double>(j.gearScale);
        auto module = AddJointModule(c);
        if (j.positionMode || j.velocityMode)
            module->SetJudge(judge, judge->AddJoint(JudgeLimits(j, "E" + std::to_string(k + 1))));
    }
    // DIO modules go on the bus after all joint records, and the single main I/O module after
    // them.
    for (int id : config.dioModuleIds) AddIOModule(id);
    if (config.mainIOModule) AddMainIOModule();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Judge = judge;
        m_JudgedJoints = judgedJoints;
    }
    return true;
}

// The module is listed under the lock, but handed to the hub after the lock is released.
std::shared_ptr<SimJointModuleV2> SimFaultChannel::AddJointModule(const SimJointModuleV2::Config& config) {
    auto m = std::make_shared<SimJointModuleV2>(config);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Joints.push_back(m);
    }
    m_Hub.AddDevice(m);
    return m;
}

std::shared_ptr<SimJointModuleV1> SimFaultChannel::AddJointModuleV1(const SimJointModuleV1::Config& config) {
    auto m = std::make_shared<SimJointModuleV1>(config);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_JointsV1.push_back(m);
    }
    m_Hub.AddDevice(m);
    return m;
}

std::shared_ptr<SimIOModule> SimFaultChannel::AddIOModule(int canId) {
    auto m = std::make_shared<SimIOModule>(canId);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_IOModules.push_back(m);
    }
    m_Hub.AddDevice(m);
    return m;
}

// There is at most one main I/O module. A second call returns the existing one, and the module
// just made never reaches the hub.
std::shared_ptr<SimMainIOModule> SimFaultChannel::AddMainIOModule() {
    auto m = std::make_shared<SimMainIOModule>();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_MainIO) return m_MainIO;
        m_MainIO = m;
    }
    m_Hub.AddDevice(m);
    return m;
}

void SimFaultChannel::AddNode(std::shared_ptr<SimCANopenNode> node) {
    // A null node is ignored rather than listed.
    if (!node) return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Nodes.push_back(node);
    }
    m_Hub.AddDevice(node);
}

// A linear scan that returns the first node with this id, or null.
std::shared_ptr<SimCANopenNode> SimFaultChannel::Node(int nodeId) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& n : m_Nodes)
        if (n->NodeId() == nodeId) return n;
    return nullptr;
}

std::vector<std::shared_ptr<SimCANopenNode>> SimFaultChannel::Nodes() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Nodes;
}

// Null if no node has this id or if the node is not a drive.
std::shared_ptr<SimCANopenDrive> SimFaultChannel::Drive(int nodeId) const {
    return std::dynamic_pointer_cast<SimCANopenDrive>(Node(nodeId));
}

// This and the next three forwarders return false when no matching node or drive exists; otherwise
// they pass the request on and return true.
bool SimFaultChannel::InjectDriveFault(int nodeId, uint16_t code, uint8_t errorRegister) {
    auto d = Drive(nodeId);
    if (!d) return false;
    d->InjectFault(code, errorRegister);
    return true;
}

bool SimFaultChannel::SetHomingFails(int nodeId, bool fails) {
    auto d = Drive(nodeId);
    if (!d) return false;
    d->SetHomingFails(fails);
    return true;
}

bool SimFaultChannel::SetHeartbeat(int nodeId, bool on) {
    auto n = Node(nodeId);
    if (!n) return false;
    n->SetHeartbeatEnabled(on);
    return true;
}

bool SimFaultChannel::SendEmergency(int nodeId, uint16_t code, uint8_t errorRegister) {
    auto n = Node(nodeId);
    if (!n) return false;
    n->RaiseEmergency(code, errorRegister);
    return true;
}

std::shared_ptr<SimJointModuleV2> SimFaultChannel::Joint(int canId) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& j : m_Joints)
        if (j->CanId() == canId) return j;
    return nullptr;
}

std::shared_ptr<SimJointModuleV1> SimFaultChannel::JointV1(int canId) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& j : m_JointsV1)
        if (j->CanId() == canId) return j;
    return nullptr;
}

std::shared_ptr<SimIOModule> SimFaultChannel::IOModule(int canId) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& m : m_IOModules)
        if (m->CanId() == canId) return m;
    return nullptr;
}

std::shared_ptr<SimMainIOModule> SimFaultChannel::MainIO() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MainIO;
}

std::vector<std::shared_ptr<SimJointModuleV2>> SimFaultChannel::Joints() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Joints;
}

// Applies only to V2 joint modules, iterating a snapshot so the lock is not held during SetTiming.
void SimFaultChannel::SetJointTiming(const SimJointModuleV2::Timing& timing) {
    for (const auto& j : Joints()) j->SetTiming(timing);
}

// Lookup order is V2 joint, V1 joint, CANopen node, then I/O module, and the first match wins. The
// main I/O module cannot be chosen by id, only through SilenceAll.
bool SimFaultChannel::Silence(int canId, bool silent) {
    if (auto j = Joint(canId)) {
        j->SetSilent(silent);
        return true;
    }
    if (auto j = JointV1(canId)) {
        j->SetSilent(silent);
        return true;
    }
    if (auto n = Node(canId)) {
        n->SetSilent(silent);
        return true;
    }
    if (auto m = IOModule(canId)) {
        m->SetSilent(silent);
        return true;
    }
    return false;
}

void SimFaultChannel::SilenceAll(bool silent) {
    // Unlike Silence, this holds the mutex while calling each device's SetSilent.
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& j : m_Joints) j->SetSilent(silent);
    for (const auto& j : m_JointsV1) j->SetSilent(silent);
    for (const auto& n : m_Nodes) n->SetSilent(silent);
    for (const auto& m : m_IOModules) m->SetSilent(silent);
    if (m_MainIO) m_MainIO->SetSilent(silent);
}

bool SimFaultChannel::SetCommWatchdog(int canId, int ms) {
    // A negative id means every V2 joint. This returns true even when there are none. Only V2
    // joints have a comm watchdog here.
    if (canId < 0) {
        for (const auto& j : Joints()) j->SetCommWatchdog(ms);
        return true;
    }
    auto j = Joint(canId);
    if (!j) return false;
    j->SetCommWatchdog(ms);
    return true;
}

// Tries V2 joint, V1 joint, then I/O module. CANopen nodes are not reached by this call.
bool SimFaultChannel::SetErrorBits(int canId, uint8_t bits) {
    if (auto j = Joint(canId)) {
        j->SetErrorBits(bits);
        return true;
    }
    if (auto j = JointV1(canId)) {
        j->SetErrorBits(bits);
        return true;
    }
    if (auto m = IOModule(canId)) {
        m->SetErrorBits(bits);
        return true;
    }
    return false;
}

void SimFaultChannel::SendErrorEvent(int id, uint8_t code, uint16_t word1, uint16_t word2) {
    // The codec builds an error-event frame for module id, and the hub injects it as though that
    // module had sent it. No device lookup is made, so any id goes out.
    m_Hub.Inject(ToCanFrame(Codec::EncodeErrorEvent(id, code, word1, word2)));
}

void SimFaultChannel::SendAlienFrame(int canId) {
    // Injects a V2 position set-point frame addressed to canId with fixed arguments, whether or
    // not a module with that id exists.
    m_Hub.Inject(ToCanFrame(Codec::EncodePositionSetPoint(canId, 128, 0, 0, 0)));
}

bool SimFaultChannel::SetDigitalInputs(int canId, uint64_t bits) {
    // A CANopen node takes all 64 bits; the other device kinds are reached only when the value
    // fits in a byte.
    if (auto n = Node(canId)) {
        n->SetInputs(bits);
        return true;
    }
    // The joint-module protocols carry one input byte.
    if (bits > 0xFF) return false;
    const uint8_t byte = static_cast<uint8_t>(bits);
    if (auto j = Joint(canId)) {
        j->SetInputs(byte);
        return true;
    }
    if (auto j = JointV1(canId)) {
        j->SetInputs(byte);
        return true;
    }
    if (auto m = IOModule(canId)) {
        m->SetInputs(byte);
        return true;
    }
    return false;
}

bool SimFaultChannel::SetSupply(uint16_t raw, bool firstCircuitOn, bool secondCircuitOn) {
    auto m = MainIO();
    if (!m) return false;
    m->SetSupply(raw, firstCircuitOn, secondCircuitOn);
    return true;
}

bool SimFaultChannel::SetEmergencyStop(bool active) {
    bool reached = false;
    if (auto m = MainIO()) {
        // E-stop keeps the present raw supply value and turns both circuits off while active, back
        // on when released. The result is true if the main I/O module or at least one drive was
        // reached.
        const auto s = m->GetSnapshot();
        m->SetSupply(s.supplyRaw, !active, !active);
        reached = true;
    }
    // The safety chain cuts the CiA 402 drives' power stages as well.
    for (const auto& n : Nodes()) {
        if (auto d = std::dynamic_pointer_cast<SimCANopenDrive>(n)) {
            d->SetPowerStage(!active);
            reached = true;
        }
    }
    return reached;
}

bool SimFaultChannel::RequestShutdown(int secondStageDelayMs) {
    auto m = MainIO();
    if (!m) return false;
    m->RequestShutdown(secondStageDelayMs);
    return true;
}

bool SimFaultChannel::SendShutdownStage(uint8_t stage) {
    auto m = MainIO();
    if (!m) return false;
    m->SendShutdownStage(stage);
    return true;
}

// Only V2 joint modules can be restarted.
bool SimFaultChannel::RestartModule(int canId) {
    auto j = Joint(canId);
    if (!j) return false;
    j->Restart();
    return true;
}

std::string SimFaultChannel::HandleLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> t;
    std::string word;
    while (in >> word && t.size() < 8) t.push_back(word);
    if (t.empty()) return "ERROR empty command";
    const std::string& cmd = t[0];
    // These start at 0 and are shared by the branches, so an omitted optional word, such as
    // event's word1 and word2, is sent as 0.
    long id = 0, a = 0, b = 0, c = 0;
    // Only called after a branch has checked that t[1] exists.
    const auto noModule = [&]() { return "ERROR no module with id " + t[1]; };
    // A fault that cuts the power or silences a node: the judge stops judging until the next enable.
    const auto cut = [&](const std::string& reply) {
        if (reply == "OK") {
            // The judge gets the first 64 characters of the raw line as its reason, and only when
            // the reply is "OK".
            if (auto judge = Judge()) judge->Cut(line.substr(0, 64));
        }
        return reply;
    };
    const auto usage = [&](const char* form) { return std::string("ERROR usage: ") + form; };

    if (cmd == "help") return std::string("OK ") + kHelp;
    if (cmd == "judge") {
        auto judge = Judge();
        return judge ? "OK judge " + judge->Report() : std::string("ERROR no judge on this bus");
    }
    // A cut the test makes itself, e.g. killing the controller mid-motion: the set-points stop dead.
    if (cmd == "cut") {
        // The reason word must be present, but the whole line is what reaches the judge.
        if (t.size() < 2) return usage("cut <reason>");
        return cut("OK");
    }
    if (cmd == "list") {
        std::ostringstream out;
        out << "OK joints:";
        // Joints() takes the lock itself, so it runs before the locked blocks. std::hex stays set
        // on the stream, so std::dec is needed to print node ids in decimal.
        for (const auto& j : Joints()) out << " 0x" << std::hex << j->CanId();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (const auto& j : m_JointsV1) out << " 0x" << std::hex << j->CanId();
        }
        out << " io:";
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (const auto& m : m_IOModules) out << " 0x" << std::hex << m->CanId();
            out << " main-io: " << (m_MainIO ? "yes" : "no");
            if (!m_Nodes.empty()) {
                out << " nodes:";
                for (const auto& n : m_Nodes) out << " " << std::dec << n->NodeId();
            }
        }
        return out.str();
    }
    if (cmd == "silence") {
        // With no third word, silence means on. Silencing cuts the judge; un-silencing does not.
        bool on = true;
        if (t.size() < 2 || t.size() > 3 || (t.size() == 3 && !ParseOnOff(t[2], on)))
            return usage("silence <id>|all [on|off]");
        if (t[1] == "all") {
            SilenceAll(on);
            return on ? cut("OK") : "OK";
        }
        // Ids are limited to 0..0x7FF, the 11-bit CAN identifier range.
        if (!ParseNumber(t[1], 0, 0x7FF, id)) return usage("silence <id>|all [on|off]");
        if (!Silence(static_cast<int>(id), on)) return noModule();
        return on ? cut("OK") : "OK";
    }
    if (cmd == "errorbits") {
        if (t.size() != 3 || !ParseNumber(t[1], 0, 0x7FF, id) || !ParseNumber(t[2], 0, 0xFF, a))
            return usage("errorbits <id> <bits 0..255>");
        if (!SetErrorBits(static_cast<int>(id), static_cast<uint8_t>(a))) return noModule();
        // Nonzero error bits count as a cut; clearing them to 0 does not.
        return a != 0 ? cut("OK") : "OK";
    }
    if (cmd == "watchdog") {
        const char* form = "watchdog <id>|all <ms 0..60000>|off";
        if (t.size() != 3) return usage(form);
        // The word "off" is passed on as 0 ms.
        if (t[2] == "off") {
            a = 0;
        } else if (!ParseNumber(t[2], 0, 60000, a)) {
            return usage(form);
        }
        // "all" always answers OK, because SetCommWatchdog(-1, ...) never fails.
        if (t[1] == "all") return SetCommWatchdog(-1, static_cast<int>(a)) ? "OK" : noModule();
        if (!ParseNumber(t[1], 0, 0x7FF, id)) return usage(form);
        return SetCommWatchdog(static_cast<int>(id), static_cast<int>(a)) ? "OK" : noModule();
    }
    if (cmd == "event") {
        if (t.size() < 3 || t.size() > 5 || !ParseNumber(t[1], 0, 0x7FF, id) || !ParseNumber(t[2], 0, 0xFF, a) ||
            (t.size() > 3 && !ParseNumber(t[3], 0, 0xFFFF, b)) || (t.size() > 4 && !ParseNumber(t[4], 0, 0xFFFF, c)))
            return usage("event <id> <code> [<word1> [<word2>]]");
        SendErrorEvent(static_cast<int>(id), static_cast<uint8_t>(a), static_cast<uint16_t>(b),
                       static_cast<uint16_t>(c));
        // The event always cuts, since it is injected without any device lookup.
        return cut("OK");
    }
    if (cmd == "alien") {
        if (t.size() != 2 || !ParseNumber(t[1], 0, 0x7FF, id)) return usage("alien <id>");
        SendAlienFrame(static_cast<int>(id));
        return cut("OK");
    }
    if (cmd == "inputs") {
        uint64_t bits = 0;
        if (t.size() != 3 || !ParseNumber(t[1], 0, 0x7FF, id) || !ParseUnsigned64(t[2], bits))
            return usage("inputs <id> <bits>");
        // Checked before SetDigitalInputs so that a wide value for a non-CANopen id gets a usage
        // error rather than "no module". For example, "inputs 5 0x100" on a V2 joint is refused
        // here.
        if (!Node(static_cast<int>(id)) && bits > 0xFF) return usage("inputs <id> <bits 0..255>");
        if (!SetDigitalInputs(static_cast<int>(id), bits)) return noModule();
        bool estop;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // A cleared e-stop bit on the mapped module counts as the e-stop being pressed. For
            // example, with bit 4 mapped, bits 0xEF have bit 4 clear and cut the judge, while 0xFF
            // does not.
            estop = id == m_EStopModule && m_EStopBit >= 0 && ((bits >> m_EStopBit) & 1u) == 0;
        }
        return estop ? cut("OK") : "OK";
    }
    if (cmd == "heartbeat") {
        bool on = true;
        if (t.size() != 3 || !ParseNumber(t[1], 1, 127, id) || !ParseOnOff(t[2], on))
            return usage("heartbeat <node id> on|off");
        if (!SetHeartbeat(static_cast<int>(id), on)) return noModule();
        // Turning the heartbeat off cuts the judge; turning it back on does not.
        return on ? "OK" : cut("OK");
    }
    if (cmd == "fault") {
        // When the optional words are omitted, the code defaults to 0x1000 and the register to
        // 0x01.
        a = 0x1000;
        b = 0x01;
        if (t.size() < 2 || t.size() > 4 || !ParseNumber(t[1], 1, 127, id) ||
            (t.size() > 2 && !ParseNumber(t[2], 0, 0xFFFF, a)) || (t.size() > 3 && !ParseNumber(t[3], 0, 0xFF, b)))
            return usage("fault <node id> [<code> [<register>]]");
        return InjectDriveFault(static_cast<int>(id), static_cast<uint16_t>(a), static_cast<uint8_t>(b))
                   ? cut("OK")
                   : "ERROR no drive with id " + t[1];
    }
    if (cmd == "modes") {
        // modes <id> <m>[,<m>...]: what the drive accepts in 0x6060.
        if (t.size() != 3 || !ParseNumber(t[1], 1, 127, id)) return usage("modes <node id> <mode>[,<mode>...]");
        std::vector<int> modes;
        std::istringstream list(t[2]);
        std::string item;
        // Each comma-separated item must be a signed byte, so "1,3,-1" gives {1, 3, -1}. An empty
        // item, as in "1,,3", fails parsing and gives the usage error.
        while (std::getline(list, item, ',')) {
            if (!ParseNumber(item, -128, 127, a)) return usage("modes <node id> <mode>[,<mode>...]");
            modes.push_back(static_cast<int>(a));
        }
        auto d = Drive(static_cast<int>(id));
        if (!d) return "ERROR no drive with id " + t[1];
        d->SetSupportedModes(modes);
        return "OK";
    }
    if (cmd == "sdosilence") {
        bool on = true;
        if (t.size() != 3 || !ParseNumber(t[1], 1, 127, id) || !ParseOnOff(t[2], on))
            return usage("sdosilence <node id> on|off");
        auto n = Node(static_cast<int>(id));
        if (!n) return noModule();
        n->SetSdoSilent(on);
        return "OK";
    }
    if (cmd == "powercycle") {
        if (t.size() != 2 || !ParseNumber(t[1], 1, 127, id)) return usage("powercycle <node id>");
        auto n = Node(static_cast<int>(id));
        if (!n) return noModule();
        n->PowerCycle();
        return cut("OK");
    }
    // <cmd> <node id> <n>: a delay set on one CANopen node.
    const auto nodeDelay = [&](long most, const char* form, void (SimCANopenNode::*set)(int)) {
        long amount = 0;
        if (t.size() != 3 || !ParseNumber(t[1], 1, 127, id) || !ParseNumber(t[2], 0, most, amount)) return usage(form);
        auto n = Node(static_cast<int>(id));
        if (!n) return noModule();
        ((*n).*set)(static_cast<int>(amount));
        return std::string("OK");
    };
    // reportdelay <id> <syncs>: the node's transmit PDOs come that many SYNCs late.
    if (cmd == "reportdelay")
        return nodeDelay(1000, "reportdelay <node id> <syncs 0..1000>", &SimCANopenNode::SetReportDelay);
    // sdodelay <id> <ms>: the node answers each SDO request that many milliseconds late.
    if (cmd == "sdodelay") return nodeDelay(900, "sdodelay <node id> <ms 0..900>", &SimCANopenNode::SetSdoDelay);
    if (cmd == "window") {
        // window <id> <counts>: the drive's following error window (0x6065), kept over its resets.
        uint64_t counts = 0;
        // Counts are parsed as 64-bit and then capped to what fits in 32 bits.
        if (t.size() != 3 || !ParseNumber(t[1], 1, 127, id) || !ParseUnsigned64(t[2], counts) || counts > 0xFFFFFFFFu)
            return usage("window <node id> <counts>");
        auto d = Drive(static_cast<int>(id));
        if (!d) return "ERROR no drive with id " + t[1];
        d->SetFollowingWindow(static_cast<uint32_t>(counts));
        return "OK";
    }
    if (cmd == "homingfail") {
        bool on = true;
        if (t.size() != 3 || !ParseNumber(t[1], 1, 127, id) || !ParseOnOff(t[2], on))
            return usage("homingfail <node id> on|off");
        return SetHomingFails(static_cast<int>(id), on) ? "OK" : "ERROR no drive with id " + t[1];
    }
    if (cmd == "emcy") {
        if (t.size() < 3 || t.size() > 4 || !ParseNumber(t[1], 1, 127, id) || !ParseNumber(t[2], 0, 0xFFFF, a) ||
            (t.size() == 4 && !ParseNumber(t[3], 0, 0xFF, b)))
            return usage("emcy <node id> <code> [<register>]");
        if (t.size() == 3) b = 0x01;  // generic error
        return SendEmergency(static_cast<int>(id), static_cast<uint16_t>(a), static_cast<uint8_t>(b)) ? cut("OK")
                                                                                                      : noModule();
    }
    if (cmd == "supply") {
        // Both circuits default to on; turning either off counts as a cut.
        bool c1 = true, c2 = true;
        if ((t.size() != 2 && t.size() != 4) || !ParseNumber(t[1], 0, 0xFFFF, a) ||
            (t.size() == 4 && (!ParseOnOff(t[2], c1) || !ParseOnOff(t[3], c2))))
            return usage("supply <raw 0..65535> [<c1> <c2>]");
        if (!SetSupply(static_cast<uint16_t>(a), c1, c2)) return "ERROR no main I/O module";
        return c1 && c2 ? "OK" : cut("OK");
    }
    if (cmd == "busoff") {
        bool on = true;
        if (t.size() != 2 || !ParseOnOff(t[1], on)) return usage("busoff on|off");
        // Bus-off acts on the hub itself, so it needs no device and always answers OK.
        m_Hub.SetBusOff(on);
        return on ? cut("OK") : "OK";
    }
    if (cmd == "estop") {
        bool on = true;
        if (t.size() != 2 || !ParseOnOff(t[1], on)) return usage("estop on|off");
        if (!SetEmergencyStop(on)) return "ERROR no main I/O module or drive";
        return on ? cut("OK") : "OK";
    }
    if (cmd == "shutdown") {
        // Without a word, the second-stage delay defaults to 100 ms.
        a = 100;
        if (t.size() > 2 || (t.size() == 2 && !ParseNumber(t[1], 0, 60000, a))) return usage("shutdown [<ms>]");
        return RequestShutdown(static_cast<int>(a)) ? "OK" : "ERROR no main I/O module";
    }
    if (cmd == "shutdownstage") {
        if (t.size() != 2 || !ParseNumber(t[1], 0, 0xFF, a)) return usage("shutdownstage <code>");
        return SendShutdownStage(static_cast<uint8_t>(a)) ? "OK" : "ERROR no main I/O module";
    }
    if (cmd == "restart") {
        if (t.size() != 2 || !ParseNumber(t[1], 0, 0x7FF, id)) return usage("restart <id>");
        return RestartModule(static_cast<int>(id)) ? "OK" : noModule();
    }
    // The echoed command is cut to 32 characters.
    return "ERROR unknown command '" + cmd.substr(0, 32) + "' (try help)";
}

namespace {

// "quit" (and nothing else) on the line.
bool IsQuit(const std::string& line) {
    // Surrounding whitespace is allowed, but "quit now" is not a quit and reaches HandleLine as an
    // unknown command.
    std::istringstream in(line);
    std::string cmd, rest;
    in >> cmd;
    return cmd == "quit" && !(in >> rest);
}

// An empty line, or one with only spaces, tabs and carriage returns, is blank. The carriage-return
// case lets CRLF input skip empty lines.
bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

SimFaultChannel::Input SimFaultChannel::ServeAvailable(int fd, int timeoutMs, std::ostream& out) {
    // One poll per call. A timeout or EINTR keeps the input open, and any other poll error ends
    // it.
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    if (ready <= 0) return ready == 0 || errno == EINTR ? Input::Open : Input::Ended;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf));
    // EINTR and EAGAIN keep the input open; any other read error ends it, and a zero-byte read is
    // end of file.
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Input::Open : Input::Ended;
    if (n == 0) return Input::Ended;
    // m_Pending carries a partial line across calls until its newline arrives.
    m_Pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = m_Pending.find('\n')) != std::string::npos) {
        const std::string line = m_Pending.substr(0, end);
        m_Pending.erase(0, end + 1);
        if (IsBlank(line)) continue;
        // Quit returns at once, and any later lines still in m_Pending are left unhandled.
        if (IsQuit(line)) return Input::Quit;
        // Each complete line gets exactly one reply line; one over 256 characters is refused
        // without parsing.
        out << (line.size() > 256 ? std::string("ERROR line too long") : HandleLine(line)) << std::endl;
    }
    // A partial line that already exceeds 256 characters is dropped, which bounds m_Pending to one
    // read past the limit.
    if (m_Pending.size() > 256) {
        m_Pending.clear();
        out << "ERROR line too long" << std::endl;
    }
    return Input::Open;
}

void SimFaultChannel::RunLines(std::istream& in, std::ostream& out) {
    std::string line;
    // Blocks on the stream until end of file or a quit line. The length check comes before the
    // blank check, so a long blank line still gets an error.
    while (std::getline(in, line)) {
        if (line.size() > 256) {
            out << "ERROR line too long" << std::endl;
            continue;
        }
        if (IsBlank(line)) continue;
        if (IsQuit(line)) break;
        out << HandleLine(line) << std::endl;
    }
}

}  // namespace CanSim
