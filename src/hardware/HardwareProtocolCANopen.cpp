// Set-up, configuration, parameter file, connection and receive dispatch of
// the CANopen driver. Drive control lives in HardwareProtocolCANopenControl.cpp.

#include "hardware/HardwareProtocolCANopen.h"

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "hardware/ExternalAxis.h"

#include "hardware/RobotFileReading.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <tinyxml2.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Hardware {

// Implements the CANopen bus side of the robot hardware: it reads the bus and joint settings from
// the robot XML file, registers drives and digital I/O modules into fixed jointData records, and
// writes the CANopen parameter file to the nodes over SDO. Connect resets the records, reads each
// device's name and firmware text, starts the nodes, then walks every drive to its profile and
// control state. Each cycle SendSync emits a SYNC, and between cycles HoldCycle can keep the bus
// alive during a reset or an enable. Incoming frames reach ReceiveCallback through a global
// pointer guarded by g_LiveMutex. ReceiveCallback maps the COB-ID to a node and record through
// nodeMap, then hands it to the heartbeat, emergency, SDO or PDO parser.
HardwareProtocolCANopen* ctxHWPCANopen = nullptr;

namespace {

// Guards ctxHWPCANopen: a frame never reaches a driver that is being destroyed.
std::mutex g_LiveMutex;

// Default time source when the constructor is given no clock; CLOCK_MONOTONIC does not jump when
// the wall clock is set.
timespec MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// A whole hexadecimal attribute, or -1 (absent or not a number).
long HexAttribute(const tinyxml2::XMLElement* e, const char* name) {
    const char* text = e->Attribute(name);
    if (text == nullptr || *text == '\0') return -1;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0') return -1;
    return v;
}

}  // namespace

// Plain-function trampoline installed as the CAN interface's receive callback. Holding g_LiveMutex
// for the whole dispatch means the destructor cannot clear ctxHWPCANopen, and so finish, while a
// frame is being handled.
void ReceiveCallbackCANopen(int id, int dlc, const unsigned char* data, long reserved, timespec time) {
    std::lock_guard<std::mutex> lock(g_LiveMutex);
    if (ctxHWPCANopen != nullptr) ctxHWPCANopen->ReceiveCallback(id, dlc, data, reserved, time);
}

// Inverse of ControlWordStringToStatus for the six known states; any other value prints as
// "unknown".
std::string ControlWordStatusToString(int status) {
    switch (status) {
        case ControlWordFault: return "fault";
        case ControlWordQuickStopActive: return "quick_stop_active";
        case ControlWordSwitchOnDisabled: return "switch_on_disabled";
        case ControlWordReadyToSwitchOn: return "ready_to_switch_on";
        case ControlWordSwitchedOn: return "switched_on";
        case ControlWordOperationEnabled: return "operation_enabled";
        default: return "unknown";
    }
}

// Any text not listed, including "fault" and "unknown", maps to ControlWordFault, so a state text
// that cannot be read is treated as a fault.
ControlWordStatus ControlWordStringToStatus(const std::string& text) {
    if (text == "quick_stop_active") return ControlWordQuickStopActive;
    if (text == "switch_on_disabled") return ControlWordSwitchOnDisabled;
    if (text == "ready_to_switch_on") return ControlWordReadyToSwitchOn;
    if (text == "switched_on") return ControlWordSwitchedOn;
    if (text == "operation_enabled") return ControlWordOperationEnabled;
    return ControlWordFault;
}

// Delegates with a null clock, which the full constructor replaces by MonotonicNow.
HardwareProtocolCANopen::HardwareProtocolCANopen(RobotKinematic* kinematic_, CANopenProfile profile_)
    : HardwareProtocolCANopen(kinematic_, profile_, nullptr) {}

// The SDO and PDO helpers both get a pointer to canInterface, and the PDO helper also gets the SDO
// helper. Construction therefore relies on these members being declared in this order.
HardwareProtocolCANopen::HardwareProtocolCANopen(RobotKinematic* kinematic_, CANopenProfile profile_,
                                                 CANInterfaceSocketCAN::ClockFunction clock)
    : HardwareProtocol(kinematic_, clock),
      profile(profile_),
      sdo(&canInterface, false),
      pdo(&canInterface, &sdo, false),
      m_Clock(clock != nullptr ? clock : &MonotonicNow) {
    // -1 marks a CAN node ID with no record, so ReceiveCallback drops frames from it.
    for (auto& n : nodeMap) n = -1;
    for (int i = 0; i < MaxModules; ++i) {
        Hardware::jointData& r = jointData[i];
        // Until the robot file sets them, slot i answers on node i + 1. Note that nodeMap stays
        // empty here, so these defaults do not route any frames.
        r.canId = static_cast<uint8_t>(i + 1);
        r.gearScale = 100.0f;
        r.gearZero = 0.0f;
        r.actualPosition = 0.0f;
        r.errorCode = 0x100;
        r.current = 0.0f;
        r.gearPlayOffset = 0.0f;
        r.gearPlayExtreme = 0.0f;
    }
    // Registration happens last and under the mutex, so frames are only dispatched to a fully
    // built object. A second driver replaces the first as the target.
    std::lock_guard<std::mutex> lock(g_LiveMutex);
    ctxHWPCANopen = this;
    canInterface.receiveCallback = ReceiveCallbackCANopen;
}

// The callback is detached first. The global is cleared only if it still points at this object, so
// destroying an older, replaced driver leaves the newer one registered.
HardwareProtocolCANopen::~HardwareProtocolCANopen() {
    canInterface.receiveCallback = nullptr;
    std::lock_guard<std::mutex> lock(g_LiveMutex);
    if (ctxHWPCANopen == this) ctxHWPCANopen = nullptr;
}

// RAII scope around a group of SDO exchanges. Every kind except Held first ends any bus hold, so
// the operation's frames are not mixed with a held cycle's frames.
HardwareProtocolCANopen::Operation::Operation(HardwareProtocolCANopen& driver, Kind kind)
    : m_Driver(driver), m_SetUp(kind == SetUp) {
    if (kind != Held) m_Driver.StopHold();
    m_Driver.sdo.BeginOperation();
}

// For each node that EndOperation reports, the nodeMap lookup may give -1 or an index beyond the
// current records; such nodes are skipped. I/O modules (kind 1) get the set-up mark but no drive
// error text.
HardwareProtocolCANopen::Operation::~Operation() {
    for (int node : m_Driver.sdo.EndOperation()) {
        const int index = m_Driver.nodeMap[node].load();
        if (index < 0 || index >= m_Driver.Records()) continue;
        // The rest of its set-up was skipped: the operator's reset does it again.
        if (m_SetUp) m_Driver.jointData[index].needsSetUp = 1;
        if (m_Driver.jointData[index].kind != 0) continue;
        m_Driver.sdo.SetDriveError(m_Driver.jointData[index], m_Driver.NotAnswering(index));
    }
}

// The PDO helper's sleep takes whole milliseconds; it is bridged to the float sleep by capturing a
// copy, so the lambda does not refer back to this object. A null function resets both sides to
// their default wait.
void HardwareProtocolCANopen::SetSleepFunction(SleepFunction sleep) {
    m_Sleep = std::move(sleep);
    if (m_Sleep) {
        SleepFunction copy = m_Sleep;
        pdo.SetSleepFunction([copy](int ms) { copy(static_cast<float>(ms)); });
    } else {
        pdo.SetSleepFunction(nullptr);
    }
}

// Test code can inject m_Sleep to avoid real delays; otherwise the inherited wait is used.
void HardwareProtocolCANopen::Sleep(float ms) {
    if (m_Sleep) {
        m_Sleep(ms);
    } else {
        wait(ms);
    }
}

// Microseconds on the injected clock, used to stamp SYNCs.
int64_t HardwareProtocolCANopen::NowUs() const { return ToMicroSec(m_Clock()); }

// The firmware text comes from the SDO reads made at connect. Before those reads finish it is
// empty, and the drive is treated as not being this firmware.
bool HardwareProtocolCANopen::IsFirmware1650(const JointRecord& record) const {
    return sdo.FirmwareVersion(record).find("FIR-v1650") != std::string::npos;
}

// Clamps moduleCount into 0..MaxModules. For example, -1 gives 0 and any count above MaxModules
// gives MaxModules, so loops over Records() never index past jointData.
int HardwareProtocolCANopen::Records() const {
    return moduleCount < 0 ? 0 : (moduleCount > MaxModules ? MaxModules : moduleCount);
}

// Drives occupy the records before the DIO modules. For example, 9 records with 2 DIO modules give
// 7 drives. The result is never negative.
int HardwareProtocolCANopen::DriveCount() const {
    const int n = Records() - dioModuleCount;
    return n < 0 ? 0 : n;
}

// Each pair's first number is a payload length of at most 8, and the second is a count per cycle.
// With 6 drives the list starts {0,1}, {4,6}, {8,6.6}, since 6 × (1 + 2/20) = 6.6.
std::vector<CANBusLoad::Frames> HardwareProtocolCANopen::CycleFrames() const {
    // The SYNC; per drive its set-point and the status every SYNC, the supply and
    // current every 20th (as the PDOs are mapped); per I/O node its outputs and inputs.
    std::vector<CANBusLoad::Frames> frames = {{0, 1.0}};
    const int drives = DriveCount();
    frames.push_back({4, static_cast<double>(drives)});
    frames.push_back({8, drives * (1.0 + 2.0 / 20.0)});
    for (int k = DriveCount(); k < Records() && k < MaxModules; ++k) {
        // Group counts above 8 are capped at 8, so a module reporting 10 output groups is counted
        // as an 8-byte frame.
        frames.push_back({jointData[k].outputGroups.load() > 8 ? 8 : jointData[k].outputGroups.load(), 1.0});
        frames.push_back({jointData[k].inputGroups.load() > 8 ? 8 : jointData[k].inputGroups.load(), 1.0});
    }
    return frames;
}

// DIO records follow directly after the drives, so the first DIO index equals the drive count.
int HardwareProtocolCANopen::FirstDIORecord() const { return DriveCount(); }

// True for the robot joints followed by the external axes, which are stored at indices 0 ..
// robotJointCount + externalJointCount - 1.
bool HardwareProtocolCANopen::IsRobotOrExternalJoint(int record) const {
    return record >= 0 && record < robotJointCount + externalJointCount && record < MaxModules;
}

// Out-of-range indices give an empty text rather than touching jointData; the same guard is used
// by the two accessors below.
std::string HardwareProtocolCANopen::StateText(int record) const {
    if (record < 0 || record >= MaxModules) return std::string();
    return sdo.StateText(jointData[record]);
}

std::string HardwareProtocolCANopen::DeviceName(int record) const {
    if (record < 0 || record >= MaxModules) return std::string();
    return sdo.DeviceName(jointData[record]);
}

std::string HardwareProtocolCANopen::FirmwareVersion(int record) const {
    if (record < 0 || record >= MaxModules) return std::string();
    return sdo.FirmwareVersion(jointData[record]);
}

// ---------------------------------------------------------------- configuration

void HardwareProtocolCANopen::Init(const std::string& robotName_, const std::string& robotType_,
                                   const std::string& robotFilePath) {
    robotName = robotName_;
    robotType = robotType_;
    ReadConfigFile(robotFilePath);
    UpdateModuleCount();
}

// Fails early, through SeriousFailure, on the first missing or invalid required item, and may
// leave the fields read so far already set. Optional items fall back to defaults: SyncGapMS to 0,
// UsePDOs to true, AllowAlienMessages to false, and Referencing Mandatory to true.
bool HardwareProtocolCANopen::ReadConfigFile(const std::string& path) {
    LogSingleton* log = LogSingleton::instance();
    // Opening the file once first lets a missing file be reported with its own failure code,
    // separate from a file that exists but does not parse.
    std::FILE* probe = std::fopen(path.c_str(), "r");
    if (probe == nullptr) {
        SeriousFailure("File " + path + " not available! Aborting read()", "61 Protocol Ini file not found");
        return false;
    }
    std::fclose(probe);
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        SeriousFailure("ProtocolCANopen: could not read ini correctly: " + path + ", " + ConfigValue::XmlFault(doc),
                       "62 Protocol Ini file not valid");
        return false;
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        SeriousFailure("ProtocolCANopen: line Robot not found in robot ini file!", "33 Robot Ini file not complete");
        return false;
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        SeriousFailure("ProtocolCANopen: line BusConfiguration not found in robot ini file!",
                    "34 Robot Ini file not complete");
        return false;
    }
    RobotFileNumbers numbers{"ProtocolCANopen", path, {}};
    int cycle = 0;
    if (ConfigValue::Int(bus, "CycleTimeMS", 1, 1000, cycle) != ConfigValue::Found::Taken) {
        SeriousFailure("ProtocolCANopen: attribute CycleTimeMS not found in line BusConfiguration of robot ini file!",
                    "36 Robot Ini file not complete");
        return false;
    }
    cycleTimeMs = cycle;
    log->addFormat("ProtocolCANopen: cycletime: %d ms", cycleTimeMs);
    float v = 0.0f;
    if (numbers.Float(bus, "GapMS", 0.0f, 1000.0f, true, v) != ConfigValue::Found::Taken) {
        SeriousFailure("ProtocolCANopen: attribute GapMS not found in line BusConfiguration of robot ini file!", "65 Protocol Ini file not complete");
        return false;
    }
    gapMs = v;
    // SyncGapMS is optional. Refused means it is present but unreadable or out of range, which is
    // fatal; Absent quietly takes 0.
    const ConfigValue::Found syncGap = numbers.Float(bus, "SyncGapMS", 0.0f, 1000.0f, false, v);
    if (syncGap == ConfigValue::Found::Refused) {
        SeriousFailure("ProtocolCANopen: attribute SyncGapMS not readable in line BusConfiguration of robot ini file!", "65 Protocol Ini file not complete");
        return false;
    }
    if (syncGap == ConfigValue::Found::Taken) {
        syncGapMs = v;
    } else {
        syncGapMs = 0.0f;
        log->addFormat("ProtocolCANopen: attribute SyncGapMS not found in line BusConfiguration of robot ini file! "
                       "Using default value %d ms.",
                       0);
    }
    bool flag = true;
    if (bus->QueryBoolAttribute("UsePDOs", &flag) == tinyxml2::XML_SUCCESS) {
        usePDOs = flag;
    } else {
        usePDOs = true;
        log->add("ProtocolCANopen: attribute UsePDOs not found in line BusConfiguration of robot ini file!");
    }
    flag = false;
    // Only an explicit, readable true turns the check off; a missing or malformed attribute keeps
    // alien frames fatal.
    allowAlienMessages = bus->QueryBoolAttribute("AllowAlienMessages", &flag) == tinyxml2::XML_SUCCESS && flag;
    if (allowAlienMessages) {
        log->add("ProtocolCANopen: WARNING: Alien CAN message check is disabled!");
        log->add("Use parameter 'AllowAlienMessages' in line 'BusConfiguration' only for debugging!");
    }

    const tinyxml2::XMLElement* joints = bus->FirstChildElement("Joints");
    if (joints == nullptr) {
        SeriousFailure("ProtocolCANopen: line Joints not found in robot ini file!", "66 Protocol Ini file not complete");
        return false;
    }
    int count = -1;
    // More than six robot joints would run into the external axes' slots.
    if (ConfigValue::Int(joints, "NrOfJoints", 0, 6, count) != ConfigValue::Found::Taken) {
        SeriousFailure(ConfigValue::NotTaken("ProtocolCANopen", "NrOfJoints", "Joints", "robot ini file " + path,
                                        joints->Attribute("NrOfJoints"), "a joint count from 0 to 6"),
                    "67 Protocol Ini file not complete");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "Joint%d", i);
        // The Joint0, Joint1, … elements are looked up under BusConfiguration, not under the
        // Joints element that holds NrOfJoints.
        const tinyxml2::XMLElement* j = bus->FirstChildElement(name);
        if (j == nullptr) {
            SeriousFailure("ProtocolCANopen: joint definition not found!", "68 Protocol Ini file not complete");
            return false;
        }
        int id = 0;
        // The ID is read over the whole int range so that a number outside 1..127 gets the
        // specific range message below instead of a generic not-found.
        if (numbers.Int(j, "ID", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), true, id) !=
            ConfigValue::Found::Taken) {
            SeriousFailure("ProtocolCANopen: joint ID not found!", "69 Protocol Ini file not complete");
            return false;
        }
        if (id < 1 || id > 127) {
            char line[96];
            std::snprintf(line, sizeof(line), "ProtocolCANopen: joint ID %d out of range (1..127)!", id);
            SeriousFailure(line, "69 Protocol Ini file invalid");
            return false;
        }
        Hardware::jointData& r = jointData[i];
        // A zero scale would divide every read-back position by zero.
        if (numbers.Float(j, "GearScale", -1e6f, 1e6f, true, v, true) != ConfigValue::Found::Taken) {
            SeriousFailure("ProtocolCANopen: joint GearScale not found!", "70 Protocol Ini file not complete");
            return false;
        }
        r.gearScale = v;
        if (numbers.Float(j, "GearZero", -1e9f, 1e9f, true, v) != ConfigValue::Found::Taken) {
            SeriousFailure("ProtocolCANopen: joint GearZero not found!", "71 Protocol Ini file not complete");
            return false;
        }
        r.gearZero = v;
        // GearPlay and GearPlayInc are optional. A missing one is only logged and leaves the
        // field's previous value; an unreadable one is fatal.
        const std::pair<const char*, RelaxedAtomic<float>*> play[] = {{"GearPlay", &r.gearPlay},
                                                                        {"GearPlayInc", &r.gearPlayInc}};
        for (const auto& [name, field] : play) {
            switch (numbers.Float(j, name, -1e6f, 1e6f, false, v)) {
                case ConfigValue::Found::Taken: *field = v; break;
                case ConfigValue::Found::Absent:
                    log->addError(std::string("ProtocolCANopen: joint ") + name + " not found!");
                    break;
                case ConfigValue::Found::Refused:
                    SeriousFailure(std::string("ProtocolCANopen: joint ") + name + " not readable!", "71 Protocol Ini file not complete");
                    return false;
            }
        }
        r.kind = 0;
        r.jointMode = JointModePosition;
        r.canId = static_cast<uint8_t>(id);
        r.errorCode = 0x100;
        sdo.SetStateText(r, "na");
        // A repeated ID overwrites the entry, so frames from that node reach the later joint only.
        nodeMap[id] = i;
    }
    robotJointCount = count;
    UpdateModuleCount();

    const tinyxml2::XMLElement* referencing = robot->FirstChildElement("Referencing");
    if (referencing == nullptr) {
        SeriousFailure("ProtocolCANopen: line Referencing not found in project file!",
                    "72 Protocol Ini file not complete");
        return false;
    }
    bool mandatory = true;
    // tinyxml2 leaves the bool unchanged when the attribute is missing or not a bool, so
    // referencing stays mandatory by default.
    referencing->QueryBoolAttribute("Mandatory", &mandatory);
    referencingMandatory = mandatory;
    log->add(mandatory ? "Protocol ProtocolCANopen: Referencing mandatory: true"
                       : "Protocol ProtocolCANopen: Referencing mandatory: false");
    return true;
}

// ---------------------------------------------------------------- devices

void HardwareProtocolCANopen::InitDIOModules(int canId) {
    // Appends one DIO record after all existing records, at most three in total. Rejected calls
    // only log and change nothing.
    LogSingleton* log = LogSingleton::instance();
    if (dioModuleCount >= 3) {
        log->add("CANopen: cannot add more than 3 DIO modules!");
        return;
    }
    if (canId < 1 || canId > 127) {
        log->addFormat("CANopen: CAN ID %d for DIO module is out of range (1..127)", canId);
        return;
    }
    // With all slots used, the module is silently not added, and the count is not raised.
    if (moduleCount >= MaxModules) return;
    ++dioModuleCount;
    UpdateModuleCount();
    // The counts are updated before the slot is chosen, so moduleCount - 1 names the newly added
    // record.
    Hardware::jointData& r = jointData[moduleCount - 1];
    r.kind = 1;
    r.canId = static_cast<uint8_t>(canId);
    r.errorCode = 0x100;
    nodeMap[canId] = moduleCount - 1;
    log->add("CANopen: added DIO module on ID " + std::to_string(canId));
    log->add("");
}

// Same append scheme as InitDIOModules, for up to three external axes, with gear scale and
// velocity taken from the axis description.
void HardwareProtocolCANopen::InitExternalJoint(const ExternalAxis& axis) {
    LogSingleton* log = LogSingleton::instance();
    if (externalJointCount >= 3) {
        log->add("Cannot add more then 3 External Joints!");
        return;
    }
    if (axis.canId < 1 || axis.canId > 127) {
        log->addFormat("CANopen: CAN ID %d for External Joint is out of range (1..127)", axis.canId);
        return;
    }
    if (moduleCount >= MaxModules) return;
    ++externalJointCount;
    UpdateModuleCount();
    Hardware::jointData& r = jointData[moduleCount - 1];
    r.kind = 0;
    r.canId = static_cast<uint8_t>(axis.canId);
    // Only velocity, position and torque modes are kept; any other motion mode falls back to
    // position.
    switch (axis.motionMode) {
        case JointModeVelocity:
        case JointModePosition:
        case JointModeTorque: r.jointMode = axis.motionMode; break;
        default: r.jointMode = JointModePosition; break;
    }
    r.errorCode = 0x100;
    r.gearZero = 0.0f;
    r.gearScale = static_cast<float>(axis.gearScale);
    r.actualPosition = 0.0f;
    r.tempScale = 0.3125f;
    r.tempZero = -25.6f;
    r.maxVelocity = static_cast<float>(axis.velMax);
    nodeMap[axis.canId] = moduleCount - 1;
    log->addFormat("   External Joint %d: CAN ID %d - GearScale %.3lf - TempScale %.3lf - TempZero %.3lf - Mode %d",
                   externalJointCount, axis.canId, r.gearScale.load(), 0.3125, -25.6,
                   static_cast<int>(r.jointMode.load()));
}

// Replaces the whole DIO list in place starting at FirstDIORecord. IDs above 127 become 0, and a 0
// ends the list. For example, (5, 0, 7) becomes (5, 0, 0) with one module, and (130, 9, 10)
// becomes (0, 0, 0) with none.
void HardwareProtocolCANopen::SetDIOModuleIDs(unsigned char id1, unsigned char id2, unsigned char id3) {
    LogSingleton* log = LogSingleton::instance();
    log->addFormat("Setting DIO module IDs: %d %d %d", id1, id2, id3);
    unsigned char ids[3] = {id1, id2, id3};
    for (unsigned char& id : ids) {
        if (id > 127) {
            log->addError("CANopen: CAN ID for DIO module is out of range (1..127)");
            id = 0;
        }
    }
    if (ids[0] == 0) {
        ids[1] = 0;
        ids[2] = 0;
    } else if (ids[1] == 0) {
        ids[2] = 0;
    }
    // Old routes are cleared before the new IDs are written. An entry is cleared only if it still
    // points at that slot, so a drive that shares the ID keeps its route.
    const int first = FirstDIORecord();
    for (int k = 0; k < dioModuleCount && first + k < MaxModules; ++k) {
        const int id = jointData[first + k].canId;
        if (id < 128 && nodeMap[id] == first + k) nodeMap[id] = -1;
    }
    int count = 0;
    // All three slots are rewritten, empty ones included, so they end up kind 1 with ID 0. Only
    // non-zero IDs are routed and counted.
    for (int k = 0; k < 3 && first + k < MaxModules; ++k) {
        Hardware::jointData& r = jointData[first + k];
        r.kind = 1;
        r.canId = ids[k];
        if (ids[k] != 0) {
            r.errorCode = 0x100;
            nodeMap[ids[k]] = first + k;
            ++count;
        }
    }
    dioModuleCount = count;
    UpdateModuleCount();
}

// Slots beyond dioModuleCount read as 0, matching the packed form that SetDIOModuleIDs stores.
void HardwareProtocolCANopen::GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3) {
    unsigned char ids[3] = {0, 0, 0};
    const int first = FirstDIORecord();
    for (int k = 0; k < dioModuleCount && k < 3 && first + k < MaxModules; ++k) ids[k] = jointData[first + k].canId;
    id1 = ids[0];
    id2 = ids[1];
    id3 = ids[2];
}

// ---------------------------------------------------------------- parameter file

void HardwareProtocolCANopen::InitCANopenParameterFile(const std::string& robotType_, int onlyNode) {
    // Writes every valid Parameter entry to its node by SDO and mirrors some values into the
    // record. It then asks the drives for the same objects, so values the file left out are read
    // back. A non-zero onlyNode limits both passes to that node.
    LogSingleton* log = LogSingleton::instance();
    if (robotType_.empty()) {
        log->add("CANopen ERROR: Trying to load parameter file but robot type is empty!");
        return;
    }
    const std::string path = log->get_rootPath() + "Data/Robots/" + robotType_ + "/CANopenParameter.xml";
    log->add("");
    log->add("CANopen parameter file: " + path);

    std::FILE* probe = std::fopen(path.c_str(), "r");
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* root = nullptr;
    // A missing file is only logged, and the read-back pass still runs. A file that exists but
    // does not parse is a serious failure and returns before any SDO is sent.
    if (probe == nullptr) {
        log->addError("File " + path + " not available! Aborting read()");
    } else {
        std::fclose(probe);
        if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
            log->addError("ProtocolCANopen: could not read parameter file correctly: " + path);
            log->set_seriousFailReason("80 Could not read CANopen parameters");
            log->set_opMode(opModeSeriousFail);
            return;
        }
        root = doc.FirstChildElement("CANopenParameter");
        if (root == nullptr) log->addError("ProtocolCANopen: line CANopenParameter not found in parameter file!");
    }

    for (const tinyxml2::XMLElement* p = root != nullptr ? root->FirstChildElement("Parameter") : nullptr;
         p != nullptr; p = p->NextSiblingElement("Parameter")) {
        int node = -1;
        int size = -1;
        int value = -1;
        // Each missing or unreadable attribute stays -1, which the validity test below rejects.
        // ValueDec has its own flag because -1 is a legal value.
        if (p->QueryIntAttribute("NodeID", &node) != tinyxml2::XML_SUCCESS) node = -1;
        if (p->QueryIntAttribute("SizeInByte", &size) != tinyxml2::XML_SUCCESS) size = -1;
        const bool hasValue = p->QueryIntAttribute("ValueDec", &value) == tinyxml2::XML_SUCCESS;
        const long index = HexAttribute(p, "AdressHex");
        const long subindex = HexAttribute(p, "SubAdressHex");
        const char* nameText = p->Attribute("Name");
        const std::string name = nameText != nullptr ? nameText : "n/a";
        // Sizes other than 1, 2 or 4 bytes, node IDs outside 1..127, and addresses outside 16/8
        // bits are logged as INVALID and never sent.
        const bool valid = node >= 1 && node <= 127 && index >= 1 && index <= 0xFFFF && subindex >= 0 &&
                           subindex <= 0xFF && (size == 1 || size == 2 || size == 4) && hasValue;
        // Limits the long to an int range only for printing; an out-of-range address shows as -1.
        const int shownIndex = index < -1 || index > 0x7FFFFFFF ? -1 : static_cast<int>(index);
        const int shownSub = subindex < -1 || subindex > 0x7FFFFFFF ? -1 : static_cast<int>(subindex);
        // The filter applies to valid and invalid entries alike, so a per-node reload logs only
        // that node's lines.
        if (onlyNode != 0 && node != onlyNode) continue;
        if (!valid) {
            log->addFormat("INVALID Parameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d", node,
                           shownIndex, shownSub, size, name, value);
            continue;
        }
        log->addFormat("Parameter - ID: %d Adr: 0x%04X:0x%02X Size: %d Name: %s Value: %d", node, shownIndex,
                       shownSub, size, name, value);
        // The value is cast to unsigned, so ValueDec -1 is sent as 0xFFFFFFFF.
        sdo.SendSDO(node, static_cast<int>(index), static_cast<int>(subindex), size, static_cast<unsigned>(value));
        // The local mirror lets later steps, such as BeginProfile's limit-switch and capture
        // writes, resend these values without another read.
        const int record = nodeMap[node];
        if (record >= 0 && record < MaxModules) {
            Hardware::jointData& r = jointData[record];
            if (index == 0x607C) r.homeOffset = value;
            if (index == 0x607D && subindex == 1) r.minPositionLimit = value;
            if (index == 0x607D && subindex == 2) r.maxPositionLimit = value;
            if (index == 0x3243 && subindex == 1) r.homingCaptureMode = static_cast<uint32_t>(value);
            if (index == 0x3701) r.limitSwitchOption = static_cast<int16_t>(value);
            if (index == 0x6098) r.homingMethod = static_cast<uint8_t>(value);
        }
        // A 3 ms gap between writes keeps the SDO requests spaced apart on the bus.
        Sleep(3);
    }

    // Values the file did not set come from the drives, whether or not it had any.
    const int drives = DriveCount();
    for (int i = 0; i < drives; ++i) {
        const int id = jointData[i].canId;
        if (onlyNode != 0 && id != onlyNode) continue;
        sdo.RequestSDO(id, 0x6098, 0);
        Sleep(5);
        sdo.RequestSDO(id, 0x607C, 0);
        Sleep(5);
        sdo.RequestSDO(id, 0x607D, 1);
        Sleep(5);
        sdo.RequestSDO(id, 0x607D, 2);
        Sleep(5);
        // This firmware is not asked for the two objects that BeginProfile also leaves unwritten
        // for it.
        if (!IsFirmware1650(jointData[i])) {
            sdo.RequestSDO(id, 0x3701, 0);
            Sleep(5);
            sdo.RequestSDO(id, 0x3243, 1);
            Sleep(5);
        }
    }
    log->add("");
}

// ---------------------------------------------------------------- connection

void HardwareProtocolCANopen::ResetRecords() {
    // Clears every slot up to MaxModules, not only configured ones, so stale state from a previous
    // connection cannot survive.
    for (int i = 0; i < MaxModules; ++i) {
        Hardware::jointData& r = jointData[i];
        r.referenced = 0;
        r.motorReady = 0;
        r.profile = 0;
        r.referencingState = 0;
        r.homingStatus = 0;
        r.positionKnown = 0;
        r.needsSetUp = 0;
        sdo.SetStateText(r, "na");
        sdo.SetDriveError(r, "");
        sdo.ClearDeviceTexts(r);
    }
}

// The order matters. The cycle is stopped and any hold ended; the records are reset; then the
// device texts are read, parameters written, nodes started, and drive states read before the
// profiles are walked. The Operation is destroyed on return, and at that point nodes that never
// answered get their error and set-up mark.
bool HardwareProtocolCANopen::Connect() {
    LogSingleton* log = LogSingleton::instance();
    log->add("CANopen: connecting");
    communicationEnabled = false;
    sdo.ClearTransfers();
    Operation operation(*this, Operation::SetUp);
    lastFrameTimeUs = 0;
    watchdogCounter = 0;
    // The next SYNC restarts the silence watch, so the time spent connecting is not counted as
    // missing reports.
    forgetSyncs = true;
    ResetRecords();
    if (!canInterface.IsConnected()) canInterface.Connect();
    if (!canInterface.IsConnected()) {
        log->add("CANopen: No connection!");
        return false;
    }
    log->add("CANopen: Connection succeeded");
    Sleep(100);

    const int records = Records();
    const int drives = DriveCount();
    // Writes object 0x1017 with 1000 on every drive; DIO modules are not written here.
    for (int i = 0; i < drives; ++i) sdo.SendSDO(jointData[i].canId, 0x1017, 0, 1000);
    Sleep(5);

    // A text is read while its characters come: each round waits for the
    // answers of the last, as a late answer would end the text early.
    std::vector<int> nodes;
    for (int i = 0; i < records; ++i) nodes.push_back(jointData[i].canId);
    // Round k asks for character k + 1 of each text that already has at least k characters. For
    // example, a name "AB" asks for a 3rd character at k = 2; if nothing arrives, the size stays 2
    // and it is not asked again at k = 3. Texts are capped at 32 characters.
    for (int k = 0; k < 32; ++k) {
        if (k > 0) sdo.WaitAnswered(nodes);
        for (int i = 0; i < records; ++i) {
            Hardware::jointData& r = jointData[i];
            if (k == 0 || static_cast<int>(sdo.DeviceName(r).size()) >= k) {
                sdo.RequestSDO(r.canId, 0x1008, k + 1);
                Sleep(3);
            }
            if (k == 0 || static_cast<int>(sdo.FirmwareVersion(r).size()) >= k) {
                sdo.RequestSDO(r.canId, 0x100A, k + 1);
                Sleep(3);
            }
        }
    }
    // Object 0x3202 is read only for robot joints, not for external axes or I/O modules.
    for (int i = 0; i < robotJointCount && i < MaxModules; ++i) {
        sdo.RequestSDO(jointData[i].canId, 0x3202, 0);
        Sleep(3);
    }
    for (int i = 0; i < records; ++i) {
        log->addFormat("CANopen: Device ID: %d Name: '%s' Firmware '%s'", static_cast<int>(jointData[i].canId),
                       sdo.DeviceName(jointData[i]), sdo.FirmwareVersion(jointData[i]));
    }
    InitCANopenParameterFile(robotType);
    Sleep(100);
    // Node 0 addresses every node at once. The 2 s pause gives the nodes time to switch state
    // before their words are read.
    SendNMT(0, ENTER_OPERATIONAL);
    Sleep(2000);
    RequestControlWord();
    Sleep(10);
    RequestStatusWord();
    Sleep(10);
    InitProfileMotors(false);
    InitProfileIO();
    return GetConnectionStatus();
}

void HardwareProtocolCANopen::Disconnect() {
    if (canInterface.IsConnected()) canInterface.Disconnect();
}

// A watchdog above its limit drops the connection, so the result becomes false. ReceiveCallback
// sets the counter back to 0 on every frame it accepts.
bool HardwareProtocolCANopen::GetConnectionStatus() {
    if (watchdogCounter > WatchdogLimit) {
        watchdogCounter = 0;
        LogSingleton::instance()->add("CANopen: Connection timed out, disconnecting");
        Disconnect();
    }
    return canInterface.IsConnected();
}

// Every NMT command is followed by a 50 ms pause before the next frame is sent.
void HardwareProtocolCANopen::SendNMT(int node, NMTFunction command) {
    SendNMTFrame(canInterface, node, command, debug);
    Sleep(50);
}

void HardwareProtocolCANopen::SendSync() {
    // The cycle runs again: a hold whose operation is done ends here. One that
    // began meanwhile (Held) goes on.
    int ending = HoldEnding;
    // The hold moves Held → Ending (EndHeldOperation) → Off (here). The compare-exchange only
    // performs the last step, so a hold that began after EndHeldOperation stays Held.
    m_Hold.compare_exchange_strong(ending, HoldOff);
    // SDO timeouts are checked every cycle, even while the cycle itself is disabled.
    sdo.CheckTimeouts();
    if (!communicationEnabled) return;
    WriteSync();
}

void HardwareProtocolCANopen::BeginReset() {
    // With every flag false, HoldCycle sends no set-point until this reset has read each drive's
    // position again.
    for (auto& read : heldPositionRead) read = false;
    // The reset reads positions and statuswords by SDO, as without SYNC: a
    // transmit PDO that a drive sends late would report where it stood before.
    drivePDOsIgnored = true;
    resetUnderWay = true;
    m_Hold = HoldHeld;
}

void HardwareProtocolCANopen::BeginEnable() { m_Hold = HoldHeld; }

void HardwareProtocolCANopen::EndHeldOperation() {
    // Until the cycle runs again: what follows at once (the reset's enable, the
    // rest of the reset's suspension) keeps the bus going too.
    int held = HoldHeld;
    m_Hold.compare_exchange_strong(held, HoldEnding);
}

// Taking and releasing m_HoldSendMutex blocks until a HoldCycle already sending has finished.
void HardwareProtocolCANopen::StopHold() {
    m_Hold = HoldOff;
    // A held cycle under way sends its frames before this operation's first.
    std::lock_guard<std::mutex> wait(m_HoldSendMutex);
}

void HardwareProtocolCANopen::HoldCycle() {
    // Only through a reset or an enable: other operations (a set-to-zero
    // re-homes a drive) have the bus to themselves, as before. The robot thread
    // never waits here: an operation ending the hold just now wins.
    std::unique_lock<std::mutex> sending(m_HoldSendMutex, std::try_to_lock);
    // try_to_lock means the caller is never blocked. A busy mutex, no hold, or a closed bus each
    // skip the cycle.
    if (!sending.owns_lock() || m_Hold.load() == HoldOff || !canInterface.IsConnected()) return;
    WriteSync();
    if (!usePDOs) return;  // without PDOs the reset's SDO exchanges have the SDO channel
    // A drive is sent a set-point only once this reset read where it stands.
    const int drives = std::min(DriveCount(), 16);
    for (int i = 0; i < drives; ++i) {
        Hardware::jointData& r = jointData[i];
        if (!heldPositionRead[i].load() || r.canId == 0 || r.pdosConfigured == 0 ||
            (r.profile != CANopenProfileIPO && r.profile != CANopenProfileCSP))
            continue;
        // The set-point is converted with the joint's gear scale and zero, and is only sent in the
        // IPO or CSP profiles, where the drive follows cyclic positions.
        pdo.SendPosPDO(r, MotorValue(r.setPosition, r.gearScale, r.gearZero));
    }
}

// Shared by SendSync and HoldCycle. It timestamps the SYNC and records gaps of at least
// SyncPauseUs as (from, to) pairs, dropping the oldest pair once MaxSyncPauses are kept. For
// example, SYNCs at 1.0 s and 1.3 s store (1000000, 1300000) when the limit is 300 ms or less.
void HardwareProtocolCANopen::WriteSync() {
    const int64_t now = NowUs();
    // The first SYNC after start only marks where the counted run of SYNCs begins.
    if (lastSyncUs == 0) {
        syncsSinceUs = now;
    } else if (now - lastSyncUs >= SyncPauseUs) {
        if (syncPauses.size() >= MaxSyncPauses) syncPauses.erase(syncPauses.begin());
        syncPauses.emplace_back(lastSyncUs, now);
    }
    lastSyncUs = now;
    if (!usePDOs) sdo.DropUnsentSetPoints();
    // exchange makes the reset of the silence watch happen once per request, even if SYNCs come
    // from two threads.
    if (forgetSyncs.exchange(false)) {
        silentWatch.Forget();
        for (auto& from : watchFromNs) from = canInterface.ClockNs();
    }
    silentWatch.CycleSent(canInterface.ClockNs());
    // SYNC is the zero-length frame on COB-ID 0x80.
    canInterface.WriteMessage(0x80, 0, nullptr);
}

int64_t HardwareProtocolCANopen::NowSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HardwareProtocolCANopen::EnableCommunication() { communicationEnabled = true; }

// Waits one cycle time, and only when communication goes from enabled to disabled, so repeated
// calls do not sleep again.
void HardwareProtocolCANopen::DisableCommunication() {
    if (communicationEnabled.exchange(false)) Sleep(static_cast<float>(cycleTimeMs));
}

void HardwareProtocolCANopen::RequestControlWord() {
    const int drives = DriveCount();
    for (int i = 0; i < drives; ++i) {
        sdo.RequestSDO(jointData[i].canId, 0x6040, 0);
        Sleep(3);
    }
}

void HardwareProtocolCANopen::RequestStatusWord() {
    const int drives = DriveCount();
    for (int i = 0; i < drives; ++i) {
        RequestStatusWord(jointData[i]);
        Sleep(3);
    }
}

// Only queues the read; the answer arrives later through ParseSDOAnswer.
void HardwareProtocolCANopen::RequestStatusWord(const JointRecord& record) {
    sdo.RequestSDO(record.canId, 0x6041, 0);
}

// All requests go out back to back, followed by a single 5 ms pause.
void HardwareProtocolCANopen::RequestActualProfiles() {
    const int drives = DriveCount();
    for (int i = 0; i < drives; ++i) sdo.RequestSDO(jointData[i].canId, 0x6061, 0);
    Sleep(5);
}

// Formats a frame for the log. Eight bytes are always shown; a null data pointer shows as zeros.
std::string HardwareProtocolCANopen::MsgToString(int id, int dlc, const unsigned char* data, long time) {
    unsigned char d[8] = {};
    if (data != nullptr) {
        for (int k = 0; k < 8; ++k) d[k] = data[k];
    }
    char text[160];
    std::snprintf(text, sizeof(text),
                  "CANmsg - ID: %d Length: %d Data: 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X   Time: %ld",
                  id, dlc, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], time);
    return text;
}

// ---------------------------------------------------------------- profile set-ups

void HardwareProtocolCANopen::InitProfileMotors(bool switchOn) {
    // The cycle is paused while drives are walked through their states, so SYNC-driven PDOs do not
    // interfere. Current positions are held as set-points before the cycle starts again.
    DisableCommunication();
    const int records = Records();
    for (int i = 0; i < records; ++i) {
        if (jointData[i].kind == 0) InitProfile(jointData[i], switchOn);
    }
    RequestActualProfiles();
    HoldPositionsBeforeSync();
    EnableCommunication();
}

// Picks records marked for set-up or reporting pre-operational (NMT state 127). It rewrites their
// heartbeat, parameters and, for I/O modules, the profile, and returns the indices it handled.
// Drive profiles are left to the caller. The cycle is disabled once, on the first match, and
// enabled again only if some device was handled.
std::vector<int> HardwareProtocolCANopen::SetUpRebootedDevices() {
    LogSingleton* log = LogSingleton::instance();
    const int records = Records();
    std::vector<int> setUp;
    for (int i = 0; i < records; ++i) {
        Hardware::jointData& r = jointData[i];
        // Records with ID 0 are empty DIO slots and are never touched.
        if (r.canId == 0 || (r.needsSetUp == 0 && r.nmtState != 127)) continue;
        if (setUp.empty()) DisableCommunication();
        setUp.push_back(i);
        log->addFormat("CANopen: Device %d is set up again (parameters, PDOs, NMT start)", static_cast<int>(r.canId));
        r.needsSetUp = 0;
        r.pdosConfigured = 0;
        // A confirmed write, so a node that stays silent is marked skipped and the rest of its
        // set-up is left out.
        if (r.kind == 0) sdo.SendSDOConfirmed(r.canId, 0x1017, 0, 1000);
        if (sdo.Skipped(r.canId)) continue;
        // Skipped at the connect before its texts were read.
        if (sdo.DeviceName(r).empty()) ReadDeviceTexts(r);
        InitCANopenParameterFile(robotType, r.canId);
        if (r.kind == 1) InitProfile(r, true);
        // The drives' PDOs come with their profile set-up; without PDOs the start is ours.
        if (!usePDOs) SendNMT(r.canId, ENTER_OPERATIONAL);
    }
    if (!setUp.empty()) EnableCommunication();
    return setUp;
}

// Per-device variant of the text loop in Connect. Each request waits for its answer, and the loop
// stops when neither text grew in the last round, after 32 characters, or when the node is
// skipped.
void HardwareProtocolCANopen::ReadDeviceTexts(JointRecord& r) {
    for (int k = 0; k < 32 && !sdo.Skipped(r.canId); ++k) {
        const bool name = k == 0 || static_cast<int>(sdo.DeviceName(r).size()) >= k;
        const bool firmware = k == 0 || static_cast<int>(sdo.FirmwareVersion(r).size()) >= k;
        if (!name && !firmware) break;
        if (name) sdo.RequestSDOAndWait(r.canId, 0x1008, k + 1);
        if (firmware) sdo.RequestSDOAndWait(r.canId, 0x100A, k + 1);
    }
    // Object 0x3202 only for robot joints, matching the read in Connect.
    if (r.kind == 0 && nodeMap[r.canId] < robotJointCount) sdo.RequestSDOAndWait(r.canId, 0x3202, 0);
    LogSingleton::instance()->addFormat("CANopen: Device ID: %d Name: '%s' Firmware '%s'", static_cast<int>(r.canId),
                                        sdo.DeviceName(r), sdo.FirmwareVersion(r));
}

void HardwareProtocolCANopen::InitProfileIO() {
    DisableCommunication();
    const int records = Records();
    for (int i = 0; i < records; ++i) {
        if (jointData[i].kind == 1) InitProfile(jointData[i], true);
    }
    EnableCommunication();
}

// Walks one record to its target state, then into the profile chosen by its joint mode and the
// driver's profile. I/O modules only get their I/O set-up.
void HardwareProtocolCANopen::InitProfile(JointRecord& record, bool switchOn) {
    if (record.canId == 0) return;
    if (record.kind == 1) {
        InitDigitalIO(record);
        return;
    }
    // The rest of the walk of a node that does not answer is skipped.
    if (record.kind != 0 || sdo.Skipped(record.canId)) return;
    // The low three controlword bits set, for example 0x000F & 0x7 = 7, means the drive was found
    // switched on.
    const bool switchedOn = (record.controlword & 0x0007) == 0x0007;
    const bool fir1650 = IsFirmware1650(record);
    sdo.SetDriveError(record, "");
    ControlWordStatus target = ControlWordReadyToSwitchOn;
    if (switchOn) {
        target = fir1650 ? ControlWordSwitchedOn : ControlWordOperationEnabled;
    } else if (switchedOn && !fir1650) {
        // Found switched on (a restart of the controller while the drives kept
        // power): without torque, so nothing moves before the operator's reset
        // has taken the set-points from the drive's position.
        target = ControlWordSwitchedOn;
    }
    // Leaving a homing profile first clears controlword bit 3, then asks for a fresh statusword.
    if (!fir1650 && (record.actualProfile == CANopenProfileHoming ||
                     record.actualProfile == CANopenProfileHomingSetToZero)) {
        SendControlWord(record, record.controlword & ~0x0008u);
        // Operation is disabled now: a walk from the last statusword's
        // operation_enabled would take the drive for enabled and leave it so.
        if (ControlWordStringToStatus(sdo.StateText(record)) == ControlWordOperationEnabled)
            sdo.SetStateText(record, "switched_on");
        RequestStatusWord(record);
        Sleep(10);
    }
    SetControlWord(record, target);
    if (sdo.Skipped(record.canId)) return;
    Sleep(10);
    // A velocity joint always gets the velocity profile, whatever profile the driver was built
    // with.
    const uint32_t p = record.jointMode == JointModeVelocity ? CANopenProfileVelocity : profile;
    record.referencingState = 0;
    switch (p) {
        case CANopenProfilePosition: InitJointForProfilePositionMode(record); break;
        case CANopenProfileIPO: InitJointForInterpolatedPositionMode(record); break;
        case CANopenProfileCSP: InitJointForCyclicSynchronousPosition(record); break;
        case CANopenProfileVelocity: InitJointForProfileVelocityMode(record); break;
        case CANopenProfileCSV: InitJointForCyclicSynchronousVelocity(record); break;
        case CANopenProfileHoming: InitJointForHoming(record); break;
        case CANopenProfileHomingSetToZero: InitJointForHomingSetToZero(record); break;
        default: break;
    }
}

namespace {

// The log line of a profile set-up, the PDO mapping when due, and the common
// writes of profiles 1 to 5.
void BeginProfile(HardwareProtocolCANopen& d, jointData& record, uint32_t profile, const char* line,
                  bool fir1650, const std::function<void(float)>& sleep) {
    LogSingleton::instance()->addFormat(line, static_cast<int>(record.canId), d.cycleTimeMs);
    if (d.usePDOs && record.pdosConfigured == 0) {
        if (!d.pdo.ConfigureDrivePDOs(record, profile)) d.sdo.SetDriveError(record, "PDO mapping refused");
        // Back from pre-operational: watched from its first report after this.
        const int index = d.nodeMap[record.canId].load();
        // Only the first 16 records have a watch start time.
        if (index >= 0 && index < 16) d.watchFromNs[index] = d.canInterface.ClockNs();
    }
    if (!fir1650) {
        // Resends the limit-switch option and capture mode mirrored from the parameter file, both
        // skipped for firmware 1650.
        d.sdo.SendSDO(record.canId, 0x3701, 0, static_cast<unsigned>(static_cast<uint16_t>(record.limitSwitchOption)));
        sleep(5);
        d.sdo.SendSDO(record.canId, 0x3243, 1, record.homingCaptureMode);
        sleep(5);
    }
}

}  // namespace

// Writes the mode number with a confirmed SDO. The record's profile is set to the wanted value
// only if the drive accepts it, so record.profile never claims a mode the drive refused.
bool HardwareProtocolCANopen::SetMode(JointRecord& record, uint32_t wanted, int mode) {
    uint32_t abortCode = 0;
    if (sdo.SendSDOConfirmed(record.canId, 0x6060, 0, static_cast<unsigned>(mode), &abortCode)) {
        record.profile = wanted;
        return true;
    }
    // Refused (or unanswered): the drive runs in no profile of ours.
    record.profile = CANopenProfileNone;
    // A failure without an abort code is reported as a timeout.
    const std::string text = HardwareProtocolCANopenSDO::AbortCodeText(
        abortCode != 0 ? abortCode : HardwareProtocolCANopenSDO::AbortTimeout);
    sdo.SetDriveError(record, "mode of operation refused: " + text);
    LogSingleton::instance()->addErrorFormat("CANopen: Joint %d: mode of operation %d refused: %s",
                                             static_cast<int>(record.canId), mode, text);
    return false;
}

namespace {

}  // namespace

// Mode number 1 is paired with profile position.
void HardwareProtocolCANopen::InitJointForProfilePositionMode(JointRecord& r) {
    BeginProfile(*this, r, CANopenProfilePosition,
                 "CANopen: initializing Profile Position mode for CANid %d, protocol cycle time %d ms",
                 IsFirmware1650(r), [this](float ms) { Sleep(ms); });
    SetMode(r, CANopenProfilePosition, 1);
    sdo.SendSDO(r.canId, 0x6082, 0, 4, 0);
}

void HardwareProtocolCANopen::InitJointForInterpolatedPositionMode(JointRecord& r) {
    BeginProfile(*this, r, CANopenProfileIPO, "CANopen: initializing IPO mode for CANid %d, protocol cycle time %d ms",
                 IsFirmware1650(r), [this](float ms) { Sleep(ms); });
    // The interpolation period written is the bus cycle time.
    sdo.SendSDO(r.canId, 0x60C2, 1, static_cast<unsigned>(cycleTimeMs));
    sdo.SendSDO(r.canId, 0x60C2, 2, static_cast<unsigned>(-3));
    Sleep(5);
    sdo.SendSDO(r.canId, 0x60C4, 6, 1);
    Sleep(5);
    SetMode(r, CANopenProfileIPO, 7);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousPosition(JointRecord& r) {
    BeginProfile(*this, r, CANopenProfileCSP, "CANopen: initializing CSP mode for CANid %d, protocol cycle time %d ms",
                 IsFirmware1650(r), [this](float ms) { Sleep(ms); });
    // Here the mode is set before the cycle period is written, unlike IPO, where it is set last.
    SetMode(r, CANopenProfileCSP, 8);
    Sleep(5);
    sdo.SendSDO(r.canId, 0x60C2, 1, static_cast<unsigned>(cycleTimeMs));
    Sleep(5);
    sdo.SendSDO(r.canId, 0x60C2, 2, static_cast<unsigned>(-3));
    Sleep(5);
}

void HardwareProtocolCANopen::InitJointForProfileVelocityMode(JointRecord& r) {
    BeginProfile(*this, r, CANopenProfileVelocity,
                 "CANopen: initializing Profile Velocity mode for CANid %d, protocol cycle time %d ms",
                 IsFirmware1650(r), [this](float ms) { Sleep(ms); });
    sdo.SendSDO(r.canId, 0x60A9, 0, 0x00410300);
    sdo.SendSDO(r.canId, 0x60FF, 0, 0);
    SetMode(r, CANopenProfileVelocity, 3);
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousVelocity(JointRecord& r) {
    BeginProfile(*this, r, CANopenProfileCSV, "CANopen: initializing CSV mode for CANid %d, protocol cycle time %d ms",
                 IsFirmware1650(r), [this](float ms) { Sleep(ms); });
    sdo.SendSDO(r.canId, 0x60A9, 0, 0x00410300);
    sdo.SendSDO(r.canId, 0x60FF, 0, 0);
    SetMode(r, CANopenProfileCSV, 9);
    sdo.SendSDO(r.canId, 0x60C2, 1, static_cast<unsigned>(cycleTimeMs));
    sdo.SendSDO(r.canId, 0x60C2, 2, static_cast<unsigned>(-3));
}

// Queues reads of objects 0x6000 and 0x6200, then maps the module's PDOs once if PDOs are in use.
void HardwareProtocolCANopen::InitDigitalIO(JointRecord& record) {
    sdo.RequestSDO(record.canId, 0x6000, 0);
    Sleep(5);
    sdo.RequestSDO(record.canId, 0x6200, 0);
    Sleep(5);
    if (usePDOs && record.pdosConfigured == 0 && !pdo.ConfigureIOModulePDOs(record))
        sdo.SetDriveError(record, "PDO mapping refused");
}

// ---------------------------------------------------------------- receive dispatch

int HardwareProtocolCANopen::ReceiveCallback(int id, int dlc, const unsigned char* data, long reserved,
                                             timespec time) {
    // Returns 1 for a frame routed to a record and 0 otherwise. Nothing is handled outside normal
    // operating mode.
    LogSingleton* log = LogSingleton::instance();
    if (log->get_opMode() != opModeNormal || data == nullptr) return 0;

    // These COB-IDs are ones a node should not send toward this master. Any of them forces a
    // serious failure, but the frame still goes on to the dispatch below.
    if (!allowAlienMessages) {
        const char* alien = nullptr;
        if (id == 0) {
            alien = "CANopen: Received alien NMT message (ID %d) - ABORT!";
        } else if (id == 0x80) {
            alien = "CANopen: Received alien Sync message (ID %d) - ABORT!";
        } else if (id == 0x100) {
            alien = "CANopen: Received alien TimeStamp message (ID %d) - ABORT!";
        } else if ((id >= 0x200 && id <= 0x280) || (id >= 0x300 && id <= 0x380) || (id >= 0x400 && id <= 0x480) ||
                   (id >= 0x500 && id <= 0x580) || (id >= 0x600 && id <= 0x700)) {
            alien = "CANopen: Received alien PDO or SDO (ID %d) - ABORT!";
        }
        if (alien != nullptr) {
            log->addErrorFormat(alien, id);
            log->set_seriousFailReason("79 alien CAN msg");
            log->set_opMode(opModeSeriousFail);
        }
    }

    int node = 0;
    int base = 0;
    // Derives the node from the COB-ID. For example, 0x185 gives base 0x180 and node 5, and 0x705
    // gives heartbeat node 5. Base 0 addresses and node 0 are excluded by the ranges.
    if (id >= 0x701 && id <= 0x77F) {
        base = 0x700;
    } else if (id >= 0x81 && id <= 0xFF) {
        base = 0x80;
    } else if ((id >= 0x181 && id <= 0x1FF) || (id >= 0x281 && id <= 0x2FF) || (id >= 0x381 && id <= 0x3FF) ||
               (id >= 0x481 && id <= 0x4FF)) {
        base = id & 0x780;
    } else if (id >= 0x581 && id <= 0x5FF) {
        base = 0x580;
    } else {
        return 0;
    }
    node = id - base;
    const int index = node >= 0 && node < 128 ? nodeMap[node].load() : -1;
    // Frames from unmapped nodes are dropped here and do not reset the watchdog.
    if (index < 0 || index >= Records()) return 0;
    Hardware::jointData& r = jointData[index];

    switch (base) {
        case 0x700: {
            const int state = dlc > 0 ? (data[0] & 0x7F) : 0;
            // NMT state 0 is the boot-up message. A node with nmtState 255 is not marked for
            // set-up by it.
            if (dlc > 0 && state == 0) {
                log->addFormat("CANopen: Device %d sent its boot-up message (restarted)", node);
                // Booted (a power cycle): its dictionary is back at its defaults.
                if (r.nmtState != 255) {
                    r.needsSetUp = 1;
                    r.pdosConfigured = 0;
                    if (r.kind == 0) {
                        // Switch on disabled in no mode of ours from now on: the joint's error
                        // at once, not once its transmit PDOs have been missed for long.
                        r.motorReady = 0;
                        r.actualProfile = CANopenProfileNone;
                        r.statusword = 0x0040;
                        sdo.SetStateText(r, "switch_on_disabled");
                        sdo.SetDriveError(r, "drive restarted");
                    }
                }
                r.nmtState = 0;
            } else if (state != r.nmtState) {
                r.nmtState = static_cast<uint8_t>(state);
                const char* name = state == 5 ? "OPERATIONAL"
                                              : (state == 127 ? "PRE-OPERATIONAL" : (state == 4 ? "STOPPED" : "UNKNOWN"));
                log->addFormat("CANopen: Device %d changed state to %s", node, name);
            }
            break;
        }
        case 0x80:
            // After an emergency, object 0x1001 is requested so the SDO answer brings the node's
            // current value.
            sdo.ParseEmergency(&r, node, data);
            sdo.RequestSDO(node, 0x1001, 0);
            break;
        case 0x580: sdo.ParseSDOAnswer(&r, dlc, data, reserved); break;
        default:
            if (usePDOs) {
                if (r.kind == 1) {
                    pdo.ParseDIOPDO(r, base, dlc, data, reserved);
                } else if (!drivePDOsIgnored.load()) {
                    pdo.ParsePDO(r, base, dlc, data, reserved);
                }
            }
            break;
    }
    // Only frames routed to a record reach here, refreshing the last-frame time and clearing the
    // watchdog that GetConnectionStatus checks.
    lastFrameTimeUs = ToMicroSec(time);
    watchdogCounter = 0;
    return 1;
}

}  // namespace Hardware
