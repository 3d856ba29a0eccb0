/*
 * Gives the joint-bus driver base its default behaviour and the helpers every driver shares. Most
 * operations do nothing or return a fixed answer. The shared code works on the module records: it
 * counts and names modules, finds two on one bus id, picks out axis modules and runs the
 * referencing sequence. It also reckons time for sleeps and busy waits. ReferenceReset drives
 * ReferenceSingleJoint and ResetError, so a driver's overrides of those two decide what it
 * actually sends.
 */
#include "hardware/HardwareProtocol.h"

#include "common/LogSingleton.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace Hardware {

HardwareProtocol::HardwareProtocol(RobotKinematic* kinematic_) : kinematic(kinematic_) {}

HardwareProtocol::HardwareProtocol(RobotKinematic* kinematic_, CANInterfaceSocketCAN::ClockFunction clock)
    : canInterface(clock), kinematic(kinematic_) {}

HardwareProtocol::~HardwareProtocol() = default;

void HardwareProtocol::Init(const std::string&, const std::string&, const std::string&) {}
void HardwareProtocol::InitDIOModules(int) {}
void HardwareProtocol::InitTool(int, int, float, float) {}
void HardwareProtocol::InitExternalJoint(const ExternalAxis&) {}

// The base never connects, so GetConnectionStatus stays false as well.
bool HardwareProtocol::Connect() { return false; }
void HardwareProtocol::Disconnect() {}
bool HardwareProtocol::GetConnectionStatus() { return false; }

void HardwareProtocol::GetError(std::string&, std::string&) {}
void HardwareProtocol::GetError(std::string*) {}
void HardwareProtocol::GetErrorHexCode(int*) {}
void HardwareProtocol::GetCurrentValues(int*) {}
void HardwareProtocol::GetTempValues(float*) {}
void HardwareProtocol::GetReferenceStatus(bool*, int*) {}

void HardwareProtocol::ResetError() {}
void HardwareProtocol::AlignMotors() {}
void HardwareProtocol::ReferenceSingleJoint(int) {}

// Out-of-range records get a null hold that counts nothing. The returned pointer owns no object;
// its deleter drops the count once the last copy is destroyed, and until then CountsReferenced
// reports the record as not referenced.
std::shared_ptr<void> HardwareProtocol::HoldReferencing(int record) {
    if (record < 0 || record >= MaxModules) return nullptr;
    std::atomic<int32_t>* held = &referencingQueued[record];
    ++*held;
    return std::shared_ptr<void>(nullptr, [held](void*) { --*held; });
}

void HardwareProtocol::ReferenceReset() {
    LogSingleton* log = LogSingleton::instance();
    log->add("Resetting referencing state for all axes");
    const PLCInterfaceSettings& plc = log->get_plcInterfaceNr();
    for (int step = 0; step < PLCInterfaceSettings::RefSteps; ++step) {
        const int n = plc.JointToRef(step);
        // Entries 6 to 8 name the external axes, whose records follow the
        // robot joints and the tool modules. In 64 bits: the entry comes from
        // the project file and may be as large as an int goes.
        const int64_t index = n <= 5 ? n : static_cast<int64_t>(n) + robotJointCount + toolJointCount - 6;
        if (index >= 0 && index < MaxModules && IsAxisModule(static_cast<int>(index))) {
            log->addFormat("Resetting ref status of joint %d", n);
            ReferenceSingleJoint(static_cast<int>(index));
        }
    }
    wait(20);
    ResetError();
}

void HardwareProtocol::EnableMotors(bool) {}
bool HardwareProtocol::GetMotorEnabled() { return false; }
// True by default, so a driver that does not track reported positions never blocks taking over
// set-points.
bool HardwareProtocol::JointPositionsKnown() { return true; }
void HardwareProtocol::SetUpPendingDevices() {}
bool HardwareProtocol::HoldsJointsUntilReset() { return false; }

void HardwareProtocol::HoldCycle() {}
void HardwareProtocol::BeginReset() {}
void HardwareProtocol::BeginEnable() {}
void HardwareProtocol::BeginHeldOperation(bool) {}
bool HardwareProtocol::HomedDrivesWaiting() { return false; }
void HardwareProtocol::EndHoming() {}
std::string HardwareProtocol::DeviceNotReporting() { return std::string(); }

void HardwareProtocol::SendSync() {}
void HardwareProtocol::SetJoints(const DataTypes::RobotState&) {}
void HardwareProtocol::GetJoints(DataTypes::RobotState*) {}
void HardwareProtocol::SetJointMode(int, JointMode) {}
void HardwareProtocol::SetToZeroPos(int) {}
void HardwareProtocol::SetPlatformJointsToZeroPos() {}
void HardwareProtocol::RestartMotorController(int) {}
void HardwareProtocol::RestartModules() {}
void HardwareProtocol::SetCalibrationFlag(int) {}
void HardwareProtocol::GetVelocity(float*) {}
float HardwareProtocol::GetSupplyVoltage() { return static_cast<float>(mainIoState[1]); }
int HardwareProtocol::GetTotalCurrent() { return 0; }
int HardwareProtocol::GetEStop() { return 0; }
float HardwareProtocol::GetFrequency() { return 0.0f; }

std::vector<CANBusLoad::Frames> HardwareProtocol::CycleFrames() const {
    // The 2.0 counts a set-point frame and a status frame per module; 7 modules give 14.
    return {{8, 2.0 * moduleCount}};
}

void HardwareProtocol::SetIO(int, int, bool) {}
void HardwareProtocol::SetRailIO(int, int, bool) {}
bool HardwareProtocol::ReachesIO(int, int) const { return true; }
bool HardwareProtocol::ReachesRailIO(int, int) const { return true; }
void HardwareProtocol::GetDigitalIO(int, int*) {}
void HardwareProtocol::GetDigitalIORail(bool*) {}
void HardwareProtocol::GetDIOModuleIDs(unsigned char&, unsigned char&, unsigned char&) {}
void HardwareProtocol::SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) {}

bool HardwareProtocol::GetZeroContact(int) { return false; }
bool HardwareProtocol::GetCalibFlag(int) { return false; }

// A record with CAN id 0 counts as no module, and only kind 0 is a drive.
bool HardwareProtocol::IsAxisModule(int index) {
    return index >= 0 && index < moduleCount && index < MaxModules && jointData[index].canId != 0 &&
           jointData[index].kind == 0;
}

bool HardwareProtocol::IsReferencing() {
    // DIO modules are left out of the count, and the bound is capped at the record array. With 9
    // modules and 1 DIO module, records 0 to 7 are checked.
    const int joints = std::min(moduleCount - dioModuleCount, MaxModules);
    for (int i = 0; i < joints; ++i) {
        if (jointData[i].referencing != 0) return true;
    }
    return false;
}

std::string HardwareProtocol::GetErrorShort() {
    std::string status;
    std::string shortCode;
    GetError(status, shortCode);
    return shortCode;
}

void HardwareProtocol::UpdateModuleCount() {
    moduleCount = robotJointCount + toolJointCount + dioModuleCount + externalJointCount + platformJointCount;
}

std::string HardwareProtocol::ModuleName(int index) const {
    if (index < robotJointCount) return "Joint" + std::to_string(index);
    index -= robotJointCount;
    if (index < toolJointCount) return "Gripper";
    index -= toolJointCount;
    if (index < externalJointCount) return "ExternalAxis " + std::to_string(index + 1);
    // Adding the robot and tool counts back restores the absolute record index. The loop then
    // tallies the DIO and platform records that precede it. With 6 joints, 1 tool, DIO at record 7
    // and platform at record 8: record 7 gives "DIOModule 1" and record 8 gives "Platform joint
    // 0". DIO numbering starts at 1, platform numbering at 0.
    index += robotJointCount + toolJointCount;
    // Platform joints and I/O modules follow in the order they were added.
    int dio = 0;
    int platform = 0;
    for (int k = robotJointCount + toolJointCount + externalJointCount; k < index; ++k) {
        if (jointData[k].kind.load() == 1) {
            ++dio;
        } else {
            ++platform;
        }
    }
    return jointData[index].kind.load() == 1 ? "DIOModule " + std::to_string(dio + 1)
                                      : "Platform joint " + std::to_string(platform);
}

bool HardwareProtocol::FindDuplicateModuleId(std::string& first, std::string& second, int& id) const {
    const int count = moduleCount < MaxModules ? moduleCount : MaxModules;
    // Pairs are scanned by the later record first, so the reported pair has the smallest b and
    // then the smallest a. Only the first match is returned.
    for (int b = 1; b < count; ++b) {
        for (int a = 0; a < b; ++a) {
            if (jointData[a].canId.load() != jointData[b].canId.load()) continue;
            first = ModuleName(a);
            second = ModuleName(b);
            id = jointData[b].canId.load();
            return true;
        }
    }
    return false;
}

void HardwareProtocol::wait(int ms) {
    // Zero or negative waits return at once.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// Whole microseconds of ms; 0 for a negative or non-finite value.
int64_t Microseconds(float ms) {
    // 1.5 ms gives 1500. Values at or above 9e15 µs are clamped so the cast to int64 cannot
    // overflow; NaN, infinity and non-positive values give 0.
    const double us = static_cast<double>(ms) * 1000.0;
    if (!std::isfinite(us) || us <= 0.0) return 0;
    return us >= 9.0e15 ? static_cast<int64_t>(9.0e15) : static_cast<int64_t>(us);
}

}  // namespace

void HardwareProtocol::wait(float ms) {
    const int64_t us = Microseconds(ms);
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Spins on the monotonic clock and never sleeps. For 0 ms or less, the deadline equals the start
// time and the loop does not run.
void HardwareProtocol::waitActive(float ms) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t until = ToMicroSec(start) + Microseconds(ms);
    timespec now = start;
    while (ToMicroSec(now) < until) clock_gettime(CLOCK_MONOTONIC, &now);
}

// Nanoseconds are truncated: 2 s and 1999 ns give 2000001.
int64_t HardwareProtocol::ToMicroSec(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

}  // namespace Hardware
