// Input registers: versions, statistics, module data, poses, program and
// browser state, the display message and the read variables.

#include <algorithm>
#include <cstdio>
#include <optional>

#include "hardware/HardwareProtocol.h"
#include "server/ModbusServer.h"
#include "server/ModbusWalk.h"

namespace Modbus {

namespace {

// Formats handed to MappingWalk: the watchdog one takes the register address, the exception one
// the address, the count and the exception's text.
const char* const Watchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while reading input register %d. Leaving loop.";
const char* const Exception = "Exception in Modbus::OnReadInputRegisters (address %d, num %d): %s";

// Index of the first module of each kind in the driver's list, and how many
// the map has places for: robot joints, tool modules, external axes, platform, DIO.
struct ModuleKinds {
    // first[k] is the driver-list index of the first module of kind k, the sum of the counts
    // before it in the order robot, tool, external, platform, DIO.
    int first[5] = {};
    // count[k] is clipped so that first[k] + count[k] never passes MaxModules, and is 0 for a
    // negative count or for a kind starting past that limit; a null driver leaves both arrays
    // zero.
    int count[5] = {};
    explicit ModuleKinds(const Hardware::HardwareProtocol* hw) {
        if (hw == nullptr) return;
        const int counts[5] = {hw->robotJointCount, hw->toolJointCount, hw->externalJointCount,
                               hw->platformJointCount, hw->dioModuleCount};
        int next = 0;
        for (int k = 0; k < 5; ++k) {
            first[k] = next;
            // Counts 6, 3, 2, 0, 1 give first 0, 6, 9, 11, 11. next adds the unclipped count, so
            // later kinds keep their driver-list positions.
            count[k] = std::max(0, std::min(counts[k], Hardware::HardwareProtocol::MaxModules - next));
            next += std::max(0, counts[k]);
        }
    }
};
// Indexes into ModuleKinds' arrays, in the same order as the counts it reads.
enum Kind { Robot = 0, Tool = 1, External = 2, Platform = 3, DIO = 4 };

// Register bases of the per-module groups, by kind, with the places each has.
struct Places {
    // First register of the kind's places.
    int base;
    // How many modules of that kind the map shows.
    int size;
};

// Fills one per-module group from a per-module value; places without a module of that kind read 0.
template <class Value>
void FillModules(std::vector<uint16_t>& regs, const ModuleKinds& kinds, int groupFirst, int groupLast,
                 std::initializer_list<std::pair<Kind, Places>> layout, Value value) {
    // The whole group is zeroed first. Then each kind fills min(its modules, its places) registers
    // with value(driver-list index), so two tool modules in three places leave the third place at
    // 0.
    for (int a = groupFirst; a <= groupLast; ++a) regs[static_cast<std::size_t>(a)] = 0;
    for (const auto& entry : layout) {
        const Kind kind = entry.first;
        const int n = std::min(kinds.count[kind], entry.second.size);
        for (int k = 0; k < n; ++k)
            regs[static_cast<std::size_t>(entry.second.base + k)] = value(kinds.first[kind] + k);
    }
}

}  // namespace

// Refreshes a copy of the input image from the robot, the logger and the hardware driver for each
// mapped address the request touches, then stores the whole copy back. The version registers and
// the operation mode are served even without a robot; everything else needs one, and
// hardware-backed registers read 0 without a driver.
void ModbusServer::OnReadInputRegisters(unsigned short start, int count) {
    std::vector<uint16_t> regs = CopyRegisters(false);
    if (regs.empty()) return;
    RobotMaster* rm = m_RobotMaster;
    LogSingleton* log = LogSingleton::instance();
    Hardware::HardwareProtocol* hw = rm == nullptr ? nullptr : rm->GetHardware();
    // Fetched on first use, so a request reads the robot state at most once and all groups share
    // one snapshot.
    std::optional<DataTypes::RobotState> published;
    auto state = [&]() -> const DataTypes::RobotState& {
        if (!published) published = rm->GetRobotState();
        return *published;
    };
    auto set = [&](int a, uint16_t v) { regs[static_cast<std::size_t>(a)] = v; };
    // Writes a saturated 32-bit value across a and a + 1, low word first.
    auto set32 = [&](int a, double v) {
        const int32_t i = SaturateToInt(v);
        set(a, Lower16(i));
        set(a + 1, Upper16(i));
    };
    auto text = [&](int a, const std::string& s) { StringToRegisters(s, &regs[static_cast<std::size_t>(a)], 32); };

    MappingWalk(start, count, RegisterCount, Watchdog, Exception, [&](int a) -> int {
        switch (a) {
            case 0: set(a, Lower16(m_Major)); return a;
            case 1: set(a, Lower16(m_Minor)); return a;
            case 2: set(a, Lower16(m_Patch)); return a;
            case 3: set(a, MODBUS_MAPPING_VERSION); return a;
            case 96: set(a, FromOperationMode(log->get_opMode())); return a;
            default: break;
        }
        // Without a robot, the remaining addresses keep their image values.
        if (rm == nullptr) return a;
        switch (a) {
            case 4: set(a, Lower16(log->GetSystemVar(sysVarUpTimeComplete))); return a;
            case 6: set(a, Lower16(log->GetSystemVar(sysVarUpTimeLast))); return a;
            case 8: set(a, Lower16(log->GetSystemVar(sysVarUpTimeEnabled))); return a;
            case 10: set(a, Lower16(log->GetSystemVar(sysVarUpTimeMotion))); return a;
            case 12: set(a, Lower16(log->GetSystemVar(sysVarProgramStarts))); return a;
            case 13: set(a, U16Scaled(rm->GetCycleTime(), 10.0)); return a;
            case 14: set(a, U16Scaled(rm->GetMaxCycleTime(), 0.01)); return a;
            case 15: set(a, U16Scaled(rm->GetFrequency(), 100.0)); return a;
            case 16: set(a, U16Scaled(rm->GetWorkload(), 100.0)); return a;
            case 20: set(a, Lower16(hw != nullptr ? hw->robotJointCount : 0)); return a;
            case 21: set(a, Lower16(hw != nullptr ? hw->externalJointCount : 0)); return a;
            case 22: set(a, Lower16(hw != nullptr ? hw->toolJointCount : 0)); return a;
            case 23: set(a, Lower16(hw != nullptr ? hw->platformJointCount : 0)); return a;
            case 24: set(a, Lower16(hw != nullptr ? hw->dioModuleCount : 0)); return a;
            case 92: set(a, U16Scaled(hw != nullptr ? hw->GetSupplyVoltage() : 0.0f, 0.1)); return a;
            case 93: set(a, Lower16(state().currentAll)); return a;
            case 95: set(a, FromKinematicState(state().kinematicState)); return a;
            case 262: set(a, Lower16(static_cast<int>(rm->ipoMain.Outline()->names.size()))); return a;
            case 263: set(a, Lower16(rm->ipoMain.activeProgram.load())); return a;
            case 264: {
                const auto outline = rm->ipoMain.Outline();
                const int active = rm->ipoMain.activeProgram.load();
                // An active index outside the outline's command counts, such as -1, reports 0
                // commands.
                const int programs = static_cast<int>(outline->commandCounts.size());
                const int commands =
                    active >= 0 && active < programs ? outline->commandCounts[static_cast<std::size_t>(active)] : 0;
                set(a, Lower16(commands));
                return a;
            }
            case 265: set(a, Lower16(rm->ipoMain.currentCommand.load())); return a;
            case 266: set(a, FromIPOStopReason(rm->ipoMain.lastStopReason.load())); return a;
            case 331:
                // The count is that of the listing as it is now.
                rm->ipoMain.GetCurrentProgShowName();
                set(a, Lower16(rm->ipoMain.GetBrowserEntryCount()));
                return a;
            case 332: set(a, Lower16(rm->ipoMain.GetBrowserCursor())); return a;
            default: break;
        }
        if (a >= 25 && a <= 43) {
            // Zeroed so that without a driver every place reads 0. The map orders the kinds robot
            // 25..30, external 31..33, tool 34..36, platform 37..40, DIO 41..43, unlike the driver
            // list, where tools come before external axes.
            int codes[Hardware::HardwareProtocol::MaxModules] = {};
            if (hw != nullptr) hw->GetErrorHexCode(codes);
            FillModules(regs, ModuleKinds(hw), 25, 43,
                        {{Robot, {25, 6}}, {External, {31, 3}}, {Tool, {34, 3}}, {Platform, {37, 4}}, {DIO, {41, 3}}},
                        [&](int m) { return Lower16(codes[m]); });
            return 43;
        }
        if (a >= 44 && a <= 91) {
            // Board temperatures at 44, motor temperatures at 60, currents at 76: 16 registers each.
            const int group = (a - 44) / 16;
            const int first = 44 + 16 * group;
            const DataTypes::RobotState& s = state();
            FillModules(regs, ModuleKinds(hw), first, first + 15,
                        {{Robot, {first, 6}}, {External, {first + 6, 3}}, {Tool, {first + 9, 3}},
                         {Platform, {first + 12, 4}}},
                        [&](int m) {
                            if (group == 0) return S16Scaled(s.jointTemperatures[m], 10.0);
                            if (group == 1) return S16Scaled(s.jointTemperatures2[m], 10.0);
                            return Lower16(s.jointCurrents[m]);
                        });
            return first + 15;
        }
        if (a >= 130 && a <= 141) {
            const DataTypes::RobotState& s = state();
            const DataTypes::Vector3 t = s.pose.GetTranslation();
            // The pose is six 32-bit hundredths, X first: X = 123.45 gives 12345 across 130 and
            // 131.
            const double values[6] = {t.x, t.y, t.z, s.A, s.B, s.C};
            for (int k = 0; k < 6; ++k) set32(130 + 2 * k, values[k] * 100.0);
            return 141;
        }
        if (a >= 142 && a <= 165) {
            const DataTypes::RobotState& s = state();
            // Nine joints at 142..159, then three platform values at 160..165, each as 32-bit
            // hundredths.
            for (int j = 0; j < 9; ++j) set32(142 + 2 * j, s.jointSetPoint[j] * 100.0);
            for (int p = 0; p < 3; ++p) set32(160 + 2 * p, s.platformSetPoint[p] * 100.0);
            return 165;
        }
        if (a >= 207 && a <= 210) {
            const DataTypes::RobotState& s = state();
            // 64 digital inputs, 16 per register from 207, with input 16 * w + b in bit b.
            for (int w = 0; w < 4; ++w) {
                uint16_t bits = 0;
                for (int b = 0; b < 16; ++b)
                    if (s.digitalInputs[16 * w + b]) bits = static_cast<uint16_t>(bits | (1u << b));
                set(207 + w, bits);
            }
            return 210;
        }
        if (a >= 333 && a <= 364) {
            std::string name = rm->ipoMain.GetCurrentProgShowName();
            // A sub-directory keeps its own trailing '/'.
            if (name.size() > 2) {
                // The search starts before the last character, so a trailing '/' is skipped:
                // "progs/sub/" shows "sub/" and "progs/a.prog" shows "a.prog". Names of two
                // characters or fewer are shown whole.
                const std::size_t slash = name.find_last_of('/', name.size() - 2);
                if (slash != std::string::npos) name = name.substr(slash + 1);
            }
            text(333, name);
            return 364;
        }
        if (a >= 365 && a <= 396) {
            text(365, rm->ipoMain.GetBrowserDirectory());
            return 396;
        }
        if (a >= 400 && a <= 431) {
            std::string message;
            // When no message is available, whatever the call left is dropped and an empty string
            // is written.
            if (!log->DisplayGetMessage(&message)) message.clear();
            text(400, message);
            return 431;
        }
        if (a >= 440 && a <= 455) {
            char name[16];
            // 440 reads mb_num_r1 and 455 reads mb_num_r16.
            std::snprintf(name, sizeof(name), "mb_num_r%d", a - 440 + 1);
            set(a, Rounded16(rm->programMemory.GetVariable(name).number));
            return a;
        }
        if (a >= 456 && a <= 711) {
            const int n = (a - 456) / 16 + 1;
            // Same 16-register blocks as the write side: mb_pos_r1 at 456..471 up to mb_pos_r16 at
            // 696..711.
            const int base = 456 + 16 * (n - 1);
            char name[16];
            std::snprintf(name, sizeof(name), "mb_pos_r%d", n);
            ReadPositionVariable(name, regs, base);
            return base + 15;
        }
        return a;
    });
    // The whole image goes back; registers the walk skipped carry the values they had in the copy.
    StoreRegisters(false, regs, 0, RegisterCount - 1);
}

// Writes a stored position into base..base+14 as signed tenths, the layout PositionFromRegisters
// reads: joint 12.3 gives about 123. base+15 is left as it is.
void ModbusServer::ReadPositionVariable(const std::string& name, std::vector<uint16_t>& regs, int base) {
    const Programs::MemoryPosition variable = m_RobotMaster->programMemory.GetVariable(name);
    const DataTypes::RobotState& s = variable.position;
    auto set = [&](int offset, double v) { regs[static_cast<std::size_t>(base + offset)] = S16Scaled(v, 10.0); };
    for (int j = 0; j < 9; ++j) set(j, s.jointSetPoint[j]);
    const DataTypes::Vector3 t = s.pose.GetTranslation();
    set(9, t.x);
    set(10, t.y);
    set(11, t.z);
    set(12, s.A);
    set(13, s.B);
    set(14, s.C);
}

}  // namespace Modbus
