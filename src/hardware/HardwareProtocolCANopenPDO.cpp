/*
 * Configures and uses the process data objects of CANopen drives and IO modules on a SocketCAN
 * interface. To configure a node, the code switches it to pre-operational, rewrites each PDO's
 * communication and mapping objects through confirmed downloads on the shared SDO object, and then
 * returns the node to operational. Once configured, the send methods put four-byte set-points or
 * output bytes on the first receive PDO. The parse methods decode transmit PDO frames into the
 * joint record and pass statuswords and error-history requests on to the SDO object. Waits go
 * through the injectable m_Sleep hook when it is set, and otherwise through the protocol's own
 * wait.
 */
#include "hardware/HardwareProtocolCANopenPDO.h"

#include "common/LogSingleton.h"
#include "hardware/CANopenNMT.h"
#include "hardware/CANopenProfile.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/VQTCANV2Codec.h"

namespace Hardware {

namespace {

// Function-code bases of the first three transmit PDOs and the first receive PDO; the node id is
// added to each, so node 5 sends transmit PDO 1 on 0x185 and takes its set-points on 0x205.
constexpr int kTransmit1 = 0x180;
constexpr int kTransmit2 = 0x280;
constexpr int kTransmit3 = 0x380;
constexpr int kReceive1 = 0x200;
// Bit 31 of a PDO COB-ID entry; while set, the PDO is invalid. Added to a COB-ID below 0x800, the
// sum equals an OR with the bit.
constexpr uint32_t kPdoDisabled = 0x80000000u;

// Little-endian 32-bit read; the caller must point at four readable bytes.
uint32_t U32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

HardwareProtocolCANopenPDO::HardwareProtocolCANopenPDO(CANInterfaceSocketCAN* can, HardwareProtocolCANopenSDO* sdo,
                                                       bool debug_)
    : debug(debug_), m_Can(can), m_Sdo(sdo) {}

// Packs one mapping entry as index in the top 16 bits, subindex in the next 8 and length in bits
// in the lowest 8: (0x6064, 0, 32) gives 0x60640020.
uint32_t HardwareProtocolCANopenPDO::MappingValue(int index, int subindex, int bits) {
    return (static_cast<uint32_t>(index & 0xFFFF) << 16) | (static_cast<uint32_t>(subindex & 0xFF) << 8) |
           static_cast<uint32_t>(bits & 0xFF);
}

void HardwareProtocolCANopenPDO::Sleep(int ms) {
    if (m_Sleep) {
        m_Sleep(ms);
    } else {
        HardwareProtocol::wait(ms);
    }
}

// With no interface the frame is skipped, but the 50 ms wait still runs so the node has time to
// change state before the next step.
void HardwareProtocolCANopenPDO::NMT(int node, int command) {
    if (m_Can != nullptr) SendNMTFrame(*m_Can, node, static_cast<NMTFunction>(command), debug);
    Sleep(50);
}

// False both when no SDO object is attached and when the confirmed download fails or is aborted.
bool HardwareProtocolCANopenPDO::Write(int node, int index, int subindex, unsigned int value) {
    return m_Sdo != nullptr && m_Sdo->SendSDOConfirmed(node, index, subindex, value);
}

// ---------------------------------------------------------------- sending

void HardwareProtocolCANopenPDO::SendPDO(int node, int base, const unsigned char* data, unsigned int length) {
    (void)length;  // every PDO sent here carries four bytes
    // Node ids outside 1..127 would land on COB-IDs of other functions, so they are dropped.
    if (m_Can == nullptr || data == nullptr || node < 1 || node > 127) return;
    m_Can->WriteMessage(base + node, 4, data);
}

namespace {

void LittleEndian(int32_t value, unsigned char* out) {
    const uint32_t u = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>((u >> (8 * k)) & 0xFF);
}

}  // namespace

// Only IPO and CSP take a position set-point; any other profile returns false without sending. The
// value is clamped to int32 range and goes out as four little-endian bytes on receive PDO 1, which
// ConfigureDrivePDOs mapped to that profile's set-point object.
bool HardwareProtocolCANopenPDO::SendPosPDO(jointData& record, double value) {
    if (record.profile != CANopenProfileIPO && record.profile != CANopenProfileCSP) return false;
    unsigned char data[4];
    LittleEndian(VQTCANV2Codec::SaturateToInt32(value), data);
    SendPDO(record.canId, kReceive1, data, 4);
    return true;
}

// Same frame as SendPosPDO, accepted only in the velocity profile, where receive PDO 1 carries the
// target velocity.
bool HardwareProtocolCANopenPDO::SendVelPDO(jointData& record, double value) {
    if (record.profile != CANopenProfileVelocity) return false;
    unsigned char data[4];
    LittleEndian(VQTCANV2Codec::SaturateToInt32(value), data);
    SendPDO(record.canId, kReceive1, data, 4);
    return true;
}

void HardwareProtocolCANopenPDO::SendDIOPDO(const jointData& record) {
    // At most eight bytes fit a CAN frame, and the frame length equals the group count: three
    // groups send three bytes taken from the low 24 bits of digitalOutputs.
    const int groups = record.outputGroups > 8 ? 8 : static_cast<int>(record.outputGroups);
    const int node = record.canId;
    if (m_Can == nullptr || groups < 1 || node < 1 || node > 127) return;
    unsigned char data[8] = {};
    const uint64_t bits = record.digitalOutputs;
    for (int k = 0; k < groups; ++k) data[k] = static_cast<unsigned char>((bits >> (8 * k)) & 0xFF);
    m_Can->WriteMessage(kReceive1 + node, groups, data);
}

// ---------------------------------------------------------------- receiving

void HardwareProtocolCANopenPDO::ParsePDO(jointData& record, int base, int dlc, const unsigned char* data, long) {
    // Every mapped field lies in the eight bytes: a shorter frame is not ours.
    if (data == nullptr || dlc < 8) return;
    switch (base) {
        case kTransmit1: {
            // Layout of transmit PDO 1 as ConfigureDrivePDOs maps it: bytes 0-1 statusword, 2-5
            // position, 6 error register, 7 mode display.
            const uint16_t statusword = static_cast<uint16_t>(data[0] | (data[1] << 8));
            const int32_t position = static_cast<int32_t>(U32(data + 2));
            // Raw counts converted to joint units: with gearZero 1000 and gearScale 2, a position
            // of 3000 gives 1000.
            record.actualPosition = (static_cast<float>(position) - record.gearZero) / record.gearScale;
            record.positionKnown = 1;
            // The newest error is read once per change of the register, not on every SYNC.
            const bool changed = record.errorRegister != data[6];
            record.errorRegister = data[6];
            // A report the drive sent before it took its homing mode, read late on a loaded
            // machine, would pass its cyclic mode's bit 12 (following) for "homing attained":
            // the joint taken as referenced, switched back before its homing ran.
            const bool homingMode = static_cast<int8_t>(data[7]) == 6;
            if (m_Sdo != nullptr) {
                m_Sdo->ParseStatusWord(&record, statusword, homingMode);
                // The error history is requested only when the register changed to a non-zero
                // value, so a lasting error triggers one read.
                if (changed && data[6] != 0) m_Sdo->RequestSDO(record.canId, 0x1003, 1);
            }
            record.actualProfile = CANopenProfileFromMode(static_cast<int8_t>(data[7]));
            break;
        }
        case kTransmit2:
            // Transmit PDO 2 carries supply in thousandths and temperature in tenths: 24000 gives
            // 24.0 and 315 gives 31.5.
            record.supply = static_cast<float>(U32(data)) * 0.001f;
            record.temperature = static_cast<float>(static_cast<int32_t>(U32(data + 4))) * 0.1f;
            break;
        case kTransmit3:
            // Signed like the SDO answer: a negative component is no 4 million amperes.
            record.currentA = static_cast<float>(static_cast<int32_t>(U32(data))) / 1000.0f;
            record.currentB = static_cast<float>(static_cast<int32_t>(U32(data + 4))) / 1000.0f;
            // Combined magnitude, scaled by the drive submode just as the SDO answers are.
            record.current = HardwareProtocolCANopenSDO::MotorCurrent(record.driveSubmode, record.currentA,
                                                                      record.currentB);
            break;
        default: break;
    }
}

void HardwareProtocolCANopenPDO::ParseDIOPDO(jointData& record, int base, int dlc, const unsigned char* data, long) {
    // For an IO module only transmit PDO 1 carries inputs. The byte count is the smaller of frame
    // length and inputGroups, capped at eight, and input bytes beyond that count read as zero
    // rather than keeping old values.
    if (base != kTransmit1 || data == nullptr) return;
    int n = record.inputGroups;
    if (dlc < n) n = dlc;
    if (n > 8) n = 8;
    uint64_t bits = 0;
    for (int k = 0; k < n; ++k) bits |= static_cast<uint64_t>(data[k]) << (8 * k);
    record.digitalInputs = bits;
    record.errorCode = 0;
}

// ---------------------------------------------------------------- mapping sequences

bool HardwareProtocolCANopenPDO::MapPDO(int node, int commIndex, int mappingIndex, uint32_t cobId,
                                        unsigned transmissionType, const std::vector<uint32_t>& entries, int waitMs) {
    // Disabled while its mapping changes, as CiA 301 asks.
    bool ok = Write(node, commIndex, 1, kPdoDisabled + cobId);
    // Every write is attempted even after a failure, and ok accumulates the results, so one
    // refused object does not stop the rest of the sequence.
    ok = Write(node, commIndex, 2, transmissionType) && ok;
    // The mapping count is zeroed before the entries change and set to their number afterwards, as
    // CiA 301 requires.
    ok = Write(node, mappingIndex, 0, 0) && ok;
    Sleep(waitMs);
    for (size_t k = 0; k < entries.size(); ++k)
        ok = Write(node, mappingIndex, static_cast<int>(k + 1), entries[k]) && ok;
    Sleep(waitMs);
    ok = Write(node, mappingIndex, 0, static_cast<unsigned>(entries.size())) && ok;
    if (!ok) {
        // Whatever part of the mapping took, the PDO stays off.
        LogSingleton::instance()->addErrorFormat("CANopen: PDO mapping 0x%04X of node %d refused, PDO left disabled",
                                                 mappingIndex, node);
        return false;
    }
    // Only on success is the PDO enabled again by writing the COB-ID without bit 31.
    return Write(node, commIndex, 1, cobId);
}

bool HardwareProtocolCANopenPDO::ConfigureDrivePDOs(jointData& record, uint32_t profile) {
    const int node = record.canId;
    const uint32_t n = static_cast<uint32_t>(node);
    LogSingleton::instance()->addFormat("CANopen: Initializing PDOs for joint %d", node);
    // Marked configured up front; any failed mapping clears the mark below.
    record.pdosConfigured = 1;
    NMT(node, ENTER_PREOPERATIONAL);
    Sleep(20);
    // Statusword, position, error register and mode on every SYNC.
    bool ok = MapPDO(node, 0x1800, 0x1A00, kTransmit1 + n, 1,
                     {MappingValue(0x6041, 0, 16), MappingValue(0x6064, 0, 32), MappingValue(0x1001, 0, 8),
                      MappingValue(0x6061, 0, 8)},
                     5);
    // Supply and temperature, then the current components of the loop mode, every 20th SYNC.
    ok = MapPDO(node, 0x1801, 0x1A01, kTransmit2 + n, 20, {MappingValue(0x4014, 1, 32), MappingValue(0x4014, 3, 32)},
                5) &&
         ok;
    // Bit 0 of the drive submode selects closed loop. Closed loop maps 0x2039 subindices 1 and 2
    // (I_d, I_q), and open loop maps 3 and 4 (I_a, I_b), matching the names in the SDO table.
    const bool closedLoop = (record.driveSubmode & 1) != 0;
    ok = MapPDO(node, 0x1802, 0x1A02, kTransmit3 + n, 20,
                {MappingValue(0x2039, closedLoop ? 1 : 3, 32), MappingValue(0x2039, closedLoop ? 2 : 4, 32)}, 5) &&
         ok;
    // The set-point of the profile.
    if (profile >= CANopenProfileIPO && profile <= CANopenProfileCSV) {
        uint32_t mapping = MappingValue(0x60FF, 0, 32);
        if (profile == CANopenProfileIPO) mapping = MappingValue(0x60C1, 1, 32);
        if (profile == CANopenProfileCSP) mapping = MappingValue(0x607A, 0, 32);
        // Transmission type 0 (acyclic synchronous) for CSP and 1 (every SYNC) for the others.
        ok = MapPDO(node, 0x1400, 0x1600, kReceive1 + n, profile == CANopenProfileCSP ? 0 : 1, {mapping}, 5) && ok;
        Sleep(profile == CANopenProfileIPO ? 100 : 10);
    }
    // A drive whose PDOs did not take is set up again next time.
    if (!ok) record.pdosConfigured = 0;
    // The node returns to operational even when a mapping failed.
    NMT(node, ENTER_OPERATIONAL);
    return ok;
}

bool HardwareProtocolCANopenPDO::ConfigureIOModulePDOs(jointData& record) {
    const int node = record.canId;
    const uint32_t n = static_cast<uint32_t>(node);
    LogSingleton::instance()->addFormat("CANopen: Initializing PDOs for IO module %d", node);
    record.pdosConfigured = 1;
    NMT(node, ENTER_PREOPERATIONAL);
    Sleep(100);
    std::vector<uint32_t> outputs;
    // One 8-bit entry per output group, from 0x6200:1 upward; with zero groups the mapping stays
    // empty.
    for (int k = 1; k <= record.outputGroups; ++k) outputs.push_back(MappingValue(0x6200, k, 8));
    bool ok = MapPDO(node, 0x1400, 0x1600, kReceive1 + n, 0, outputs, 2);
    std::vector<uint32_t> inputs;
    for (int k = 1; k <= record.inputGroups; ++k) inputs.push_back(MappingValue(0x6000, k, 8));
    ok = MapPDO(node, 0x1800, 0x1A00, kTransmit1 + n, 1, inputs, 2) && ok;
    if (!ok) record.pdosConfigured = 0;
    Sleep(100);
    NMT(node, ENTER_OPERATIONAL);
    Sleep(100);
    return ok;
}

}  // namespace Hardware
