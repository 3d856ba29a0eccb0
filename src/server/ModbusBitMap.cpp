// Coils and discrete inputs: the robot's status bits on a read, the actions
// of the coils on a write.

#include <algorithm>
#include <optional>

#include "common/LogSingleton.h"
#include "controller/Shutdown.h"
#include "hardware/HardwareProtocol.h"
#include "server/ModbusServer.h"
#include "server/ModbusWalk.h"

namespace Modbus {

namespace {

// These are printf formats handed to MappingWalk: the watchdog texts take an address, the
// exception texts an address, a count and a message.
const char* const ReadWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while reading coil/discrete input %d. Leaving "
    "loop.";
const char* const ReadException = "Exception in Modbus::OnReadBits (address %d, num %d): %s";
const char* const WriteWatchdog =
    "ERROR: Modbus Watchdog overflow detected: possible infinite loop while writing coil %d. Leaving loop.";
const char* const WriteException = "Exception in Modbus::OnWriteCoils (address %d, num %d): %s";

// Module counts of the driver, each limited to the places the map has for its kind.
struct Modules {
    // Each count stays 0 when there is no driver, so loops bounded by them make no pass.
    int robot = 0, tool = 0, external = 0;
    explicit Modules(const Hardware::HardwareProtocol* hw) {
        if (hw == nullptr) return;
        // A driver reporting 8 robot joints yields 6, matching coils 61 to 66; a negative count
        // yields 0.
        robot = std::clamp(hw->robotJointCount, 0, 6);
        tool = std::clamp(hw->toolJointCount, 0, 3);
        external = std::clamp(hw->externalJointCount, 0, 3);
    }
};

}  // namespace

// Fills table with the status bit of each address the walk over start and count visits; addresses
// that neither the switch nor the groups below map keep what the table held.
void OnReadBits(RobotMaster* rm, unsigned char* table, int tableSize, unsigned short start, int count) {
    if (rm == nullptr || table == nullptr) return;
    Hardware::HardwareProtocol* hw = rm->GetHardware();
    // The published robot state is fetched at most once per call, on the first group that needs
    // it, so the joint errors, kinematics, signals and I/O of one read come from one snapshot.
    std::optional<DataTypes::RobotState> published;
    auto state = [&]() -> const DataTypes::RobotState& {
        if (!published) published = rm->GetRobotState();
        return *published;
    };
    // Writes outside 0 to tableSize-1 are dropped, so a group may set its whole range even when
    // the table is shorter.
    auto set = [&](int a, bool value) {
        if (a >= 0 && a < tableSize) table[a] = value ? 1 : 0;
    };

    // Each step returns the last address it has filled: a single bit returns its own address, a
    // group its upper end.
    MappingWalk(start, count, tableSize, ReadWatchdog, ReadException, [&](int a) -> int {
        switch (a) {
            case 10: set(a, hw != nullptr && hw->robotJointCount > 0); return a;
            case 11: set(a, hw != nullptr && hw->externalJointCount > 0); return a;
            case 12: set(a, hw != nullptr && hw->toolJointCount > 0); return a;
            case 13: set(a, hw != nullptr && hw->platformJointCount > 0); return a;
            case 14: set(a, hw != nullptr && hw->dioModuleCount > 0); return a;
            case 50: set(a, hw != nullptr && hw->GetConnectionStatus()); return a;
            case 53: set(a, hw != nullptr && hw->GetMotorEnabled()); return a;
            case 54: set(a, LogSingleton::instance()->get_opMode() == opModeNormal); return a;
            case 60: set(a, rm->IsReferenced()); return a;
            case 110: set(a, rm->IsZeroTorqueAllowed()); return a;
            case 111: set(a, rm->IsZeroTorqueEnabled()); return a;
            case 112: set(a, rm->IsMoving()); return a;
            case 120: set(a, rm->ipoMain.IsProgramLoaded()); return a;
            case 121: set(a, rm->ipoLogic.IsProgramLoaded()); return a;
            case 122: set(a, rm->ipoMain.GetRunState() == IPO::RunStateRunning); return a;
            case 123: set(a, rm->ipoMain.GetRunState() == IPO::RunStatePaused); return a;
            case 124: set(a, rm->ipoMain.GetRunState() == IPO::RunStateIdle); return a;
            case 132: set(a, rm->ipoMain.IsSelectedEntryAFile()); return a;
            default: break;
        }
        // Any address from 20 to 30 fills the whole group: 20 is on when no joint reports an
        // error, and 21 + b carries bit b of the OR of all joint error codes. Codes 0x1 and 0x4
        // give 5, so 20 is off and 21 and 23 are on.
        if (a >= 20 && a <= 30) {
            int errors = 0;
            for (int code : state().jointErrorCodes) errors |= code;
            set(20, errors == 0);
            for (int b = 0; b < 10; ++b) set(21 + b, ((errors >> b) & 1) != 0);
            return 30;
        }
        // Each coil from 37 to 44 stands for one kinematic state, while 43 covers the whole range
        // 30 to 35; a state of 31 sets only 43, and a value not listed leaves all eight off.
        if (a >= 37 && a <= 44) {
            const int k = state().kinematicState;
            set(37, k == 0);
            set(38, k == 13);
            set(39, k == 14);
            set(40, k == 21);
            set(41, k == 22);
            set(42, k == 23);
            set(43, k >= 30 && k <= 35);
            set(44, k == 99);
            return 44;
        }
        if (a >= 61 && a <= 72) {
            // All twelve referencing bits are cleared first, so a module the driver lacks reads as
            // not referenced. Robot modules map from 61, external ones from 67 and tool ones from
            // 70, while the driver's joint data runs robot, tool, then external.
            for (int b = 61; b <= 72; ++b) set(b, false);
            const Modules modules(hw);
            // A joint the referencing sequence has still to reference, or one told to reference whose
            // module has not reported since, reads as not referenced.
            for (int k = 0; k < modules.robot; ++k)
                set(61 + k, hw->CountsReferenced(k, hw->jointData[k].referenced.load() != 0));
            for (int k = 0; k < modules.tool; ++k)
                set(70 + k, hw->CountsReferenced(hw->robotJointCount + k,
                                                 hw->jointData[hw->robotJointCount + k].referenced.load() != 0));
            // External modules follow the robot and tool modules: 6 robot and 2 tool joints put
            // the first external one at index 8. hw is touched only when a module count is above
            // zero, which needs a driver.
            const int firstExternal = hw == nullptr ? 0 : hw->robotJointCount + hw->toolJointCount;
            for (int k = 0; k < modules.external && firstExternal + k < Hardware::HardwareProtocol::MaxModules; ++k)
                set(67 + k,
                    hw->CountsReferenced(firstExternal + k, hw->jointData[firstExternal + k].referenced.load() != 0));
            return 72;
        }
        if (a >= 200 && a <= 299) {
            // The signals, digital outputs and digital inputs each come as one block from the
            // snapshot, whichever address of their range the walk hit first.
            for (int s = 0; s < SIGNALS_CNT; ++s) set(200 + s, state().globalSignals[s]);
            return 299;
        }
        if (a >= 300 && a <= 363) {
            for (int o = 0; o < IOS_CNT; ++o) set(300 + o, state().digitalOutputs[o]);
            return 363;
        }
        if (a >= 364 && a <= 427) {
            for (int i = 0; i < IOS_CNT; ++i) set(364 + i, state().digitalInputs[i]);
            return 427;
        }
        return a;
    });
}

// The bits are read into a copy, filled and stored back; an empty copy ends the read with the map
// untouched.
void ModbusServer::OnReadCoils(unsigned short start, int count) {
    std::vector<uint8_t> bits = CopyBits(true);
    if (bits.empty()) return;
    OnReadBits(m_RobotMaster, bits.data(), BitCount, start, count);
    StoreBits(true, bits);
}

// Discrete inputs share OnReadBits with the coils, so both tables show the same status at the same
// address.
void ModbusServer::OnReadDiscreteInputs(unsigned short start, int count) {
    std::vector<uint8_t> bits = CopyBits(false);
    if (bits.empty()) return;
    OnReadBits(m_RobotMaster, bits.data(), BitCount, start, count);
    StoreBits(false, bits);
}

void ModbusServer::OnWriteCoils(unsigned short start, int count) {
    std::vector<uint8_t> coils = CopyBits(true);
    if (coils.empty()) return;
    RobotMaster* rm = m_RobotMaster;
    // Start 200 with count 10 gives 209; the signal and output groups below write only up to it.
    const int lastWritten = start + count - 1;
    std::vector<uint16_t> holding;

    const bool walked = MappingWalk(start, count, BitCount, WriteWatchdog, WriteException, [&](int a) -> int {
        if (rm == nullptr) return a;
        const bool rises = CoilRisingEdge(coils.data(), a);
        const bool on = coils[static_cast<std::size_t>(a)] != 0;
        // Coils 100 to 102 start the Cartesian moves and 103 and 104 the joint moves; the step
        // covers its group up to 102 or up to 104.
        if (a >= 100 && a <= 104) {
            const int groupEnd = a <= 102 ? 102 : 104;
            if (rises) {
                // The targets as written with the edge; a stop written after it drops the move.
                if (holding.empty()) holding = CopyRegisters(true);
                // The sequence is taken at the edge, so the queued command can tell from
                // StoppedSince whether a stop was written after this write; cycle is the published
                // cycle count at the edge, handed to DirectMoveHeld.
                const uint64_t sequence = rm->NextCommandSequence();
                const uint64_t cycle = rm->GetPublishedCycles();
                // The registers are captured by value, so register writes after this one do not
                // change the queued move.
                RunOperatorCommand([this, rm, a, registers = holding, sequence, cycle]() {
                    // Behind the PLC's and the clients' earlier commands, it may wait here for the
                    // devices to report since their set-up; a stop written meanwhile drops it.
                    std::string silent;
                    if (rm->DirectMoveHeld(cycle, &silent)) {
                        LogSingleton::instance()->add("Modbus: Move held until " + silent + " reports since its set-up");
                        const int cycles = rm->DevicesReportingCycles();
                        // The wait is bounded at twice the reporting cycles times the cycle time
                        // plus 1000: 10 cycles at 4 give 1080 ms. It is given two checks, a stop
                        // since the edge and the hold being lifted, and StartDirectMove checks for
                        // a stop once more.
                        const auto boundMs = static_cast<int64_t>(2.0f * cycles * rm->GetCycleTime()) + 1000;
                        rm->WaitPublishedCycles(
                            cycles, boundMs, [&]() { return !rm->StoppedSince(sequence); },
                            [&]() { return !rm->DirectMoveHeld(cycle); });
                    }
                    StartDirectMove(a, registers, sequence);
                });
            }
            return groupEnd;
        }
        if (a >= 200 && a <= 299) {
            // Every written coil in the range is applied on its level, not only on a rising edge,
            // and the step ends at the last written coil.
            const int last = std::min(lastWritten, 299);
            // Coil c sets global signal c - 200, so coil 205 sets signal 5; the outputs below map
            // the same way from 300.
            for (int c = a; c <= last; ++c) rm->SetGlobalSignal(c - 200, coils[static_cast<std::size_t>(c)] != 0);
            return last;
        }
        if (a >= 300 && a <= 363) {
            const int last = std::min(lastWritten, 363);
            for (int c = a; c <= last; ++c) rm->SetManualDOut(c - 300, coils[static_cast<std::size_t>(c)] != 0);
            return last;
        }
        // Zero-torque mode follows the coil's level on each write that covers 111, not only on its
        // rising edge.
        if (a == 111) {
            RunOperatorCommand([rm, on]() { rm->SetZeroTorqueMode(on); });
            return a;
        }
        // The coils below act only on a rising edge.
        if (!rises) return a;
        // These act at once, past the commands still waiting.
        switch (a) {
            case 51: Shutdown::ShutdownSystem(true); return a;
            case 123: rm->OperatorPause(IPO::USER); return a;
            case 124: rm->OperatorStop(IPO::USER); return a;
            default: break;
        }
        // Each queued command takes its own sequence; RunCoilCommand uses it to drop a program
        // start after a later stop.
        const uint64_t sequence = rm->NextCommandSequence();
        // A referencing request counts from the write's answer, as from a client's acknowledgement.
        std::shared_ptr<void> announced = AnnounceCoilReferencing(rm, a);
        // announced is captured so that the handle AnnounceCoilReferencing returned stays alive as
        // long as the queued function object holds it.
        RunOperatorCommand([this, rm, a, sequence, announced]() { RunCoilCommand(rm, a, sequence); });
        return a;
    });

    // A walk that did not finish leaves m_PreviousCoils as they were; otherwise the written coils,
    // capped at BitCount, are kept there.
    if (!walked) return;
    for (int a = start; a <= lastWritten && a < BitCount; ++a)
        m_PreviousCoils[static_cast<std::size_t>(a)] = coils[static_cast<std::size_t>(a)];
}

// Returns the handle for a referencing coil of a module the driver has: 60 for all joints, 61 to
// 66 robot, 67 to 69 external, 70 to 72 tool. Other coils, absent modules or no driver give
// nullptr. With 3 robot and 1 tool joints, coil 67 holds module 4.
std::shared_ptr<void> ModbusServer::AnnounceCoilReferencing(RobotMaster* rm, int a) {
    Hardware::HardwareProtocol* hw = rm->GetHardware();
    if (hw == nullptr) return nullptr;
    const Modules modules(hw);
    if (a == 60) return rm->AnnounceReferenceAll();
    if (a >= 61 && a <= 66 && a - 61 < modules.robot) return hw->HoldReferencing(a - 61);
    if (a >= 67 && a <= 69 && a - 67 < modules.external)
        return hw->HoldReferencing(hw->robotJointCount + hw->toolJointCount + a - 67);
    if (a >= 70 && a <= 72 && a - 70 < modules.tool) return hw->HoldReferencing(hw->robotJointCount + a - 70);
    return nullptr;
}

// Runs the action of a rising coil that OnWriteCoils queued; sequence lets a program start be
// dropped when a stop came after its write.
void ModbusServer::RunCoilCommand(RobotMaster* rm, int a, uint64_t sequence) {
    Hardware::HardwareProtocol* hw = rm->GetHardware();
    const Modules modules(hw);
    switch (a) {
        case 52: rm->Reset(); break;
        // Coil 53 toggles: it switches the motors off when they are on, and otherwise resets and
        // switches them on.
        case 53:
            if (hw != nullptr && hw->GetMotorEnabled()) {
                rm->EnableMotors(false);
            } else {
                rm->Reset();
                rm->EnableMotors(true);
            }
            break;
        case 60: rm->ReferenceAllJoints(); break;
        case 73: rm->ResetAllJointsToZero(); break;
        case 122:
            if (rm->StoppedSince(sequence)) {
                LogSingleton::instance()->add("Modbus: Program start dropped by a stop written after it");
            } else {
                rm->StartProgram();
            }
            break;
        case 130: rm->ipoMain.ProgShowCntIncrease(); break;
        case 131: rm->ipoMain.ProgShowCntDecrease(); break;
        case 133: rm->ipoMain.LoadCurrentDirectoryOrProgram(); break;
        case 134: rm->ipoMain.GotoBasedir(); break;
        case 135:
            // Both deletions, of a program here and of the logic programs below, save the project
            // right after.
            rm->DeleteProgram();
            SaveProject();
            break;
        case 136:
            rm->ipoLogic.DeleteAll();
            SaveProject();
            break;
        default:
            // Referencing acts only on modules the driver has of that kind.
            if (a >= 61 && a <= 66 && a - 61 < modules.robot) rm->ReferenceJointAlt(a - 61);
            if (a >= 67 && a <= 69 && a - 67 < modules.external) rm->ReferenceJointAlt(a - 61);
            // Tool coil 70 + k references module robotJointCount + k, so coil 71 with 6 robot
            // joints references module 7.
            if (a >= 70 && a <= 72 && a - 70 < modules.tool) rm->ReferenceJoint(hw->robotJointCount + a - 70);
            break;
    }
}

// Builds and starts a direct move from the holding registers captured at the coil's edge; each
// refusal is logged and returns before anything is set on ipoDirect.
void ModbusServer::StartDirectMove(int coil, const std::vector<uint16_t>& holding, uint64_t sequence) {
    if (m_RobotMaster->StoppedSince(sequence)) {
        LogSingleton::instance()->add("Modbus: Move dropped by a stop written after it");
        return;
    }
    // Targets are 32-bit values in hundredths, the velocity in tenths.
    auto value = [&](int address) {
        // ToFloat joins two consecutive registers into one value, which is then scaled: a stored
        // 12345 becomes 123.45, and 250 in register 180 gives a velocity of 25.0.
        return ToFloat(holding[static_cast<std::size_t>(address)], holding[static_cast<std::size_t>(address + 1)]) *
               0.01f;
    };
    const float velocity = holding[180] * 0.1f;
    IPO& ipo = m_RobotMaster->ipoDirect;
    const float external[3] = {value(154), value(156), value(158)};
    float targets[9];
    // Cartesian coils take the pose from registers 130 to 140 and the external axes from 154 to
    // 158; joint coils take the nine joints from 142 to 158, so joint 8 comes from 158.
    for (int j = 0; j < 9; ++j) targets[j] = coil <= 102 ? value(j < 6 ? 130 + 2 * j : 154 + 2 * (j - 6)) : value(142 + 2 * j);
    // The values are checked first, then absent external axes, where the relative coils 101, 102
    // and 104 pass true, and then the robot's own state.
    const std::string unusable = RobotMaster::DirectMoveValuesRefusal(targets, velocity);
    if (!unusable.empty()) {
        LogSingleton::instance()->addErrorFormat("Modbus: Move refused, %s", unusable);
        return;
    }
    const int absent = m_RobotMaster->AbsentExternalAxisMoved(external, coil == 101 || coil == 102 || coil == 104);
    if (absent >= 0) {
        LogSingleton::instance()->addErrorFormat("Modbus: Move refused, external axis %d is not defined", absent);
        return;
    }
    const std::string refusal = m_RobotMaster->DirectMoveRefusal(coil == 104);
    if (!refusal.empty()) {
        LogSingleton::instance()->addErrorFormat("Modbus: Move refused, %s", refusal);
        return;
    }
    if (coil <= 102) {
        const DataTypes::Vector3 position(value(130), value(132), value(134));
        const DataTypes::Vector3 orientation(value(136), value(138), value(140));
        const DataTypes::Vector3 external(value(154), value(156), value(158));
        if (coil == 100) ipo.MoveLinear(position, orientation, external, velocity);
        else if (coil == 101) ipo.MoveRelativeBase(position, orientation, external, velocity);
        else ipo.MoveRelativeTool(position, orientation, external, velocity);
    } else {
        float joints[9];
        for (int j = 0; j < 9; ++j) joints[j] = value(142 + 2 * j);
        if (coil == 103) ipo.MoveJoint(joints, velocity);
        else ipo.MoveRelativeJoint(joints, velocity);
    }
    // The move is set on ipoDirect first and started only if no stop came since the edge.
    if (!m_RobotMaster->StartDirectMoveUnlessStopped(sequence))
        LogSingleton::instance()->add("Modbus: Move dropped by a stop written after it");
}

}  // namespace Modbus
