// Holding registers: the live values a PLC reads back and the actions of
// its writes (velocities, override, signals, outputs, program control and
// files, browser cursor, write variables).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/Filesystem.h"
#include "server/ModbusServer.h"
#include "server/ModbusWalk.h"

namespace Modbus {

namespace {

// Formats handed to MappingWalk for reads: the watchdog one takes the register address, the
// exception one the address, the count and the exception's text.
const char* const ReadWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while reading holding register %d. Leaving "
    "loop.";
const char* const ReadException = "Exception in Modbus::OnReadHoldingRegisters (address %d, num %d): %s";
// The same pair of formats, used by the write walk.
const char* const WriteWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while writing holding register %d. Leaving "
    "loop.";
const char* const WriteException = "Exception in Modbus::OnWriteHoldingRegisters (address %d, num %d): %s";

// Formats one number into a 16-byte buffer, so a result longer than 15 characters is cut short;
// "mb_pos_w%d" with 16 gives "mb_pos_w16".
std::string VariableName(const char* format, int n) {
    char name[16];
    std::snprintf(name, sizeof(name), format, n);
    return name;
}

}  // namespace

// Refreshes a local copy of the holding image with live robot values for each mapped group the
// request touches, widening [first, last] over every register it fills, then stores only that span
// back. Each callback branch returns the last address of the group it handled.
void ModbusServer::OnReadHoldingRegisters(unsigned short start, int count) {
    std::vector<uint16_t> regs = CopyRegisters(true);
    RobotMaster* rm = m_RobotMaster;
    if (regs.empty() || rm == nullptr) return;
    // Filled on the first call of state(), so one request reads the robot state at most once and
    // every group shows the same snapshot; a request that touches no state-backed group never
    // fetches it.
    std::optional<DataTypes::RobotState> published;
    auto state = [&]() -> const DataTypes::RobotState& {
        if (!published) published = rm->GetRobotState();
        return *published;
    };
    auto set = [&](int a, uint16_t v) { regs[static_cast<std::size_t>(a)] = v; };
    // Packs values[from..to) into bits 0 upward: from 16 to 32 puts signal 16 in bit 0 and signal
    // 31 in bit 15, and bits past to - from stay 0.
    auto bitsOf = [](const bool* values, int from, int to) {
        uint16_t bits = 0;
        for (int i = from; i < to; ++i)
            if (values[i]) bits = static_cast<uint16_t>(bits | (1u << (i - from)));
        return bits;
    };
    // Only what the walk filled goes back: the robot thread clears 181..186 meanwhile.
    int first = RegisterCount;
    // Starts inverted so that when no branch fills anything, last stays below first and the image
    // is left alone at the end.
    int last = -1;

    MappingWalk(start, count, RegisterCount, ReadWatchdog, ReadException, [&](int a) -> int {
        int end = a;
        // The three velocities are scaled by 10 to 32-bit integers, low word first: 1.5 becomes 15
        // in 181 with 0 in 182. The whole group is refreshed even if only one of its registers was
        // asked for.
        if (a >= 181 && a <= 186) {
            float v[3] = {};
            rm->GetVelocities(v[0], v[1], v[2]);
            for (int k = 0; k < 3; ++k) {
                const int32_t i = SaturateToInt(v[k] * 10.0);
                set(181 + 2 * k, Lower16(i));
                set(182 + 2 * k, Upper16(i));
            }
            a = 181;
            end = 186;
        } else if (a == 187) {
            set(a, U16Scaled(rm->override.load(), 100.0));
        } else if (a == 188) {
            set(a, FromMotionType(rm->GetMotionType()));
        } else if (a >= 200 && a <= 206) {
            const DataTypes::RobotState& s = state();
            // Seven words of 16 signals; the last word stops at SIGNALS_CNT, so its bits beyond
            // that read 0.
            for (int w = 0; w < 7; ++w) set(200 + w, bitsOf(s.globalSignals, 16 * w, std::min(16 * w + 16, SIGNALS_CNT)));
            a = 200;
            end = 206;
        } else if (a >= 207 && a <= 210) {
            const DataTypes::RobotState& s = state();
            // 64 digital outputs, 16 per register from 207.
            for (int w = 0; w < 4; ++w) set(207 + w, bitsOf(s.digitalOutputs, 16 * w, 16 * w + 16));
            a = 207;
            end = 210;
        } else if (a == 260) {
            set(a, FromRunState(static_cast<IPO::RunState>(rm->ipoMain.GetRunState())));
        } else if (a == 261) {
            set(a, FromReplayMode(rm->ipoMain.replayMode.load()));
        } else if (a >= 267 && a <= 298) {
            // The main program's file name fills all 32 registers 267..298; the logic program's
            // name follows at 299..330.
            StringToRegisters(rm->ipoMain.GetProgramFile(), &regs[267], 32);
            a = 267;
            end = 298;
        } else if (a >= 299 && a <= 330) {
            StringToRegisters(rm->ipoLogic.GetProgramFile(), &regs[299], 32);
            a = 299;
            end = 330;
        } else if (a == 332) {
            set(a, Lower16(rm->ipoMain.GetBrowserCursor()));
        } else if (a >= 440 && a <= 455) {
            set(a, Rounded16(rm->programMemory.GetVariable(VariableName("mb_num_w%d", a - 439)).number));
        } else if (a >= 456 && a <= 711) {
            // Each position variable has 16 registers: 456..471 is mb_pos_w1 and 696..711 is
            // mb_pos_w16. Only base..base+14 are filled and stored, so base+15, the content type a
            // PLC writes, keeps its image value. The span is widened here because this branch
            // returns before the shared update below.
            const int n = (a - 456) / 16 + 1;
            const int base = 456 + 16 * (n - 1);
            ReadPositionVariable(VariableName("mb_pos_w%d", n), regs, base);
            a = base;
            end = base + 14;
            first = std::min(first, a);
            last = std::max(last, end);
            return base + 15;
        } else {
            // Unmapped registers keep their image value and don't widen the stored span.
            return a;
        }
        first = std::min(first, a);
        last = std::max(last, end);
        return end;
    });
    if (last >= first) StoreRegisters(true, regs, first, last);
}

// Applies to the robot the holding registers a write covered, reading each one from a copy of the
// image taken after the library stored the write. Groups are applied whole from that copy, and
// each branch returns the group's last address.
void ModbusServer::OnWriteHoldingRegisters(unsigned short start, int count) {
    std::vector<uint16_t> regs = CopyRegisters(true);
    RobotMaster* rm = m_RobotMaster;
    if (regs.empty() || rm == nullptr) return;
    auto reg = [&](int a) { return regs[static_cast<std::size_t>(a)]; };

    MappingWalk(start, count, RegisterCount, WriteWatchdog, WriteException, [&](int a) -> int {
        if (a >= 181 && a <= 186) {
            // Each pair of registers becomes one float scaled by 0.1, the inverse of the read's
            // factor 10; any write inside 181..186 sets all three velocities from the current
            // image.
            rm->SetVelocities(ToFloat(reg(181), reg(182)) * 0.1f, ToFloat(reg(183), reg(184)) * 0.1f,
                              ToFloat(reg(185), reg(186)) * 0.1f);
            return 186;
        }
        if (a == 187) {
            float v = 0.0f;
            // The register is taken as hundredths, so 5000 passes 50.0 to OverrideValue, which
            // decides whether it is usable. Only a change above 0.1 is applied and saved, so
            // writing the same value again does not save the project.
            if (RobotMaster::OverrideValue(reg(a) * 0.01f, v) && std::fabs(v - rm->override.load()) > 0.1f) {
                rm->SetOverride(v);
                SaveProject();
            }
            return a;
        }
        if (a == 188) {
            rm->motionType = ToMotionType(reg(a));
            return a;
        }
        if (a >= 200 && a <= 206) {
            // Register 206 carries only signals 96..99 in its low four bits; its other bits are
            // ignored.
            const int bits = a == 206 ? 4 : 16;
            for (int b = 0; b < bits; ++b) rm->SetGlobalSignal(16 * (a - 200) + b, ((reg(a) >> b) & 1) != 0);
            return a;
        }
        if (a >= 207 && a <= 210) {
            // Each bit sets one manual output: bit 0 of 207 is output 0 and bit 15 of 210 is
            // output 63.
            for (int b = 0; b < 16; ++b) rm->SetManualDOut(16 * (a - 207) + b, ((reg(a) >> b) & 1) != 0);
            return a;
        }
        if (a == 260) {
            // Any decoded run state other than running or paused stops the program.
            switch (ToRunState(reg(a))) {
                case IPO::RunStateRunning: rm->StartProgram(); break;
                case IPO::RunStatePaused: rm->OperatorPause(IPO::USER); break;
                default: rm->OperatorStop(IPO::USER); break;
            }
            return a;
        }
        if (a == 261) {
            const IPO::ReplayMode mode = ToReplayMode(reg(a));
            // The project is saved only when the mode really changes.
            if (mode != rm->ipoMain.replayMode.load()) {
                rm->ipoMain.replayMode = mode;
                SaveProject();
            }
            return a;
        }
        if (a >= 267 && a <= 298) {
            // A write to any register of the name reloads from all 32, so each request that
            // touches the name triggers a load.
            LoadProgramFromRegisters(rm->ipoMain, regs, 267, false);
            return 298;
        }
        if (a >= 299 && a <= 330) {
            LoadProgramFromRegisters(rm->ipoLogic, regs, 299, true);
            return 330;
        }
        if (a == 332) {
            SetBrowserCursor(rm->ipoMain, reg(a));
            return a;
        }
        if (a >= 440 && a <= 455) {
            // The register is read as signed, so 65535 stores -1; 440 maps to mb_num_w1 and 455 to
            // mb_num_w16.
            rm->programMemory.SetVariableSingle(VariableName("mb_num_w%d", a - 439), static_cast<int16_t>(reg(a)),
                                                true);
            return a;
        }
        if (a >= 456 && a <= 711) {
            // Same block arithmetic as the read; the whole 16-register block, content type
            // included, is written even when only one register of it changed.
            const int n = (a - 456) / 16 + 1;
            const int base = 456 + 16 * (n - 1);
            WritePositionVariable(VariableName("mb_pos_w%d", n), regs, base);
            return base + 15;
        }
        return a;
    });
}

// Loads the program named by the 32 registers at base into ipo. An empty name loads nothing, a
// name absent from the programs directory clears ipo, and logic only picks the log text. The
// project is saved in all these cases, but not when the name is refused.
void ModbusServer::LoadProgramFromRegisters(IPO& ipo, const std::vector<uint16_t>& holding, int base, bool logic) {
    LogSingleton* log = LogSingleton::instance();
    const std::string name = StringFromRegisters(&holding[static_cast<std::size_t>(base)], 32);
    if (!name.empty()) {
        // A name from outside stays inside the programs directory.
        if (name[0] == '/' || name.find("..") != std::string::npos) {
            // A leading '/' or any ".." anywhere, such as "../x" or "a..b", refuses the name.
            log->addFormat("Modbus: Program file name '%s' refused, it must name a file inside the programs directory",
                           name);
            return;
        }
        // Existence is checked at the absolute path, while LoadProgram gets the name relative to
        // the programs directory.
        if (Filesystem::Exists(ipo.GetProgramsDirectoryAbsolute() + name)) {
            ipo.LoadProgram(name, false);
        } else {
            log->addFormat(logic ? "Modbus: Logic program file '%s' requested but does not exist, clearing loaded program"
                                 : "Modbus: Robot program file '%s' requested but does not exist, clearing loaded program",
                           name);
            ipo.DeleteAll();
        }
    }
    SaveProject();
}

void ModbusServer::SetBrowserCursor(IPO& ipo, int cursor) {
    // The browser moves one entry at a time and stops at either end of its listing.
    ipo.GetCurrentProgShowName();
    // The name call before the loop is made for its effect before the cursor is read, as for input
    // register 331. The loop ends on reaching cursor, on a step that leaves the cursor unchanged,
    // or after 65536 steps; for example, cursor 5 with entries 0..2 steps up to 2 and then stops.
    for (int steps = 0; steps < 65536; ++steps) {
        const int current = ipo.GetBrowserCursor();
        if (current == cursor) return;
        if (current < cursor) ipo.ProgShowCntIncrease();
        else ipo.ProgShowCntDecrease();
        if (ipo.GetBrowserCursor() == current) return;
    }
}

bool ModbusServer::PositionFromRegisters(const std::string& name, const std::vector<uint16_t>& regs, int base,
                                         Programs::MemoryPosition& variable, Programs::StoreContentType& given) {
    // Decodes a position block: base+15 selects the content given, 0 both, 1 joints, 2 Cartesian.
    // Any other value returns false with variable left untouched.
    switch (regs[static_cast<std::size_t>(base + 15)]) {
        case 0: given = Programs::StoreBoth; break;
        case 1: given = Programs::StoreJoints; break;
        case 2: given = Programs::StoreCartesian; break;
        default: return false;
    }
    // Registers are signed tenths: 0xFFF6 reads as -1.0 and 123 as 12.3.
    auto value = [&](int offset) { return static_cast<int16_t>(regs[static_cast<std::size_t>(base + offset)]) * 0.1f; };
    // Starts from the stored variable, so its fields not set below keep their values. Joints come
    // from 0..8, X, Y, Z from 9..11 and A, B, C from 12..14, and the rotation is rebuilt from A,
    // B, C.
    variable = m_RobotMaster->programMemory.GetVariable(name);
    DataTypes::RobotState& s = variable.position;
    for (int j = 0; j < 9; ++j) s.jointSetPoint[j] = value(j);
    s.pose.SetTranslation(value(9), value(10), value(11));
    s.A = value(12);
    s.B = value(13);
    s.C = value(14);
    s.pose.SetRotationABCDeg2(s.A, s.B, s.C);
    return true;
}

namespace {

// Joint data that has no pose gets a short message; otherwise the message gives the pose's
// translation column and A, B, C.
std::string CannotStore(const std::string& name, const DataTypes::RobotState& s, Programs::StoreContentType given) {
    if (given == Programs::StoreJoints) return "Modbus: " + name + ": no pose for these joints";
    return CommandSupport::Format("Modbus: %s: the arm cannot reach X=%.1f Y=%.1f Z=%.1f A=%.1f B=%.1f C=%.1f",
                                  name.c_str(), s.pose(0, 3), s.pose(1, 3), s.pose(2, 3), s.A, s.B, s.C);
}

}  // namespace

// An unknown content type is ignored silently; a value SetVariable cannot store throws, carrying
// CannotStore's text.
void ModbusServer::WritePositionVariable(const std::string& name, const std::vector<uint16_t>& regs, int base) {
    Programs::MemoryPosition variable;
    Programs::StoreContentType given = Programs::StoreAsGiven;
    if (!PositionFromRegisters(name, regs, base, variable, given)) return;
    bool stored = false;
    // Completing a position reads the robot's working state, which the robot thread writes.
    m_RobotMaster->ChangeSettings([&]() { stored = m_RobotMaster->programMemory.SetVariable(variable, given); });
    if (!stored) throw std::runtime_error(CannotStore(name, variable.position, given));
}

// Decides, before the library writes, whether a holding write leaves every position block it
// touches storable. It rebuilds the image as the write would leave it, reading the frame at the
// offsets Reply uses (function code at byte 7, address at 8). It returns true whenever it cannot
// judge: no robot, an empty image, a function that is not a register write, or counts out of
// range.
bool ModbusServer::AcceptsHoldingWrite(const uint8_t* frame) {
    RobotMaster* rm = m_RobotMaster;
    if (rm == nullptr) return true;
    auto word = [&](int offset) { return static_cast<uint16_t>((frame[offset] << 8) | frame[offset + 1]); };
    std::vector<uint16_t> regs = CopyRegisters(true);
    if (regs.empty()) return true;
    // The registers as the write leaves them.
    int address = word(8);
    int count = 1;
    switch (frame[7]) {
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            if (address < RegisterCount) regs[static_cast<std::size_t>(address)] = word(10);
            break;
        case MODBUS_FC_MASK_WRITE_REGISTER:
            if (address < RegisterCount) {
                uint16_t& r = regs[static_cast<std::size_t>(address)];
                // Mask write as Modbus defines it: (current AND and-mask) OR (or-mask AND NOT
                // and-mask); current 0x0012 with and-mask 0x00F2 and or-mask 0x0025 gives 0x0017.
                r = static_cast<uint16_t>((r & word(10)) | (word(12) & ~word(10)));
            }
            break;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
            const bool readToo = frame[7] == MODBUS_FC_WRITE_AND_READ_REGISTERS;
            // Write-and-read carries the write address and count at 12 and 14 and its data from
            // 17; a plain multiple write has them at 8 and 10 with data from 13.
            address = word(readToo ? 12 : 8);
            count = word(readToo ? 14 : 10);
            const int data = readToo ? 17 : 13;
            if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || address + count > RegisterCount) return true;
            for (int k = 0; k < count; ++k) regs[static_cast<std::size_t>(address + k)] = word(data + 2 * k);
            break;
        }
        default:
            return true;
    }
    // Clips the written range to the position blocks 456..711 and visits each block it overlaps:
    // address 470 with count 4 gives blocks 1 and 2. A write ending below 456 leaves first above
    // last, so no block is checked.
    const int first = std::max(address, 456);
    const int last = std::min(address + count - 1, 711);
    for (int n = (first - 456) / 16 + 1; first <= last && n <= (last - 456) / 16 + 1; ++n) {
        const std::string name = VariableName("mb_pos_w%d", n);
        Programs::MemoryPosition variable;
        Programs::StoreContentType given = Programs::StoreAsGiven;
        try {
            // A block whose content type is not 0, 1 or 2 is not checked, just as the write walk
            // skips it.
            if (!PositionFromRegisters(name, regs, 456 + 16 * (n - 1), variable, given)) continue;
        } catch (const std::exception&) {
            continue;  // a missing variable ends the walk after the write, as it always has
        }
        bool possible = true;
        // CanComplete runs under ChangeSettings like SetVariable does; a refusal logs the reason
        // and makes Reply answer with an exception instead of writing.
        rm->ChangeSettings([&]() { possible = rm->programMemory.CanComplete(variable, given); });
        if (!possible) {
            LogSingleton::instance()->addError(CannotStore(name, variable.position, given) + ", the write is refused");
            return false;
        }
    }
    return true;
}

}  // namespace Modbus
