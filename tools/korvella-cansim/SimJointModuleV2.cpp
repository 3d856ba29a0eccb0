/*
 * Simulates a protocol v2/v3 joint module. OnFrame decodes frames on the module's identifier.
 * Position and velocity set-points set what the joint follows and go on to an optional motion
 * judge, and every set-point or keep-alive restarts the communication watchdog and is answered
 * through SendStatus. Commands go to HandleCommand. OnTick runs the timed parts: a pending
 * restart, the end of referencing and alignment, the watchdog check, motion and the periodic
 * temperature frame. All state is shared with the any-thread setters under one mutex, and the
 * private helpers expect it to be held already.
 */
#include "korvella-cansim/SimJointModuleV2.h"

#include "hardware/VQTCANV2Codec.h"
#include "korvella-cansim/SimFrames.h"
#include "korvella-cansim/SimMotionJudge.h"

#include <cmath>
#include <cstring>

namespace CanSim {

using Codec = Hardware::VQTCANV2Codec;

namespace {

// Rounds a position to a 32-bit raw value and saturates at the int32 limits, so a runaway double
// does not overflow the cast.
int32_t ClampRaw(double v) {
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(std::lround(v));
}

}  // namespace

SimJointModuleV2::SimJointModuleV2(const Config& config) : m_Config(config) {
    m_State.positionRaw = config.initialPositionRaw;
    m_State.targetRaw = ClampRaw(config.initialPositionRaw);
}

int64_t SimJointModuleV2::Micros(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void SimJointModuleV2::OnFrame(const can_frame& frame, const timespec& time, Bus& bus) {
    if (frame.can_dlc == 0 || (frame.can_id & ~CAN_SFF_MASK) != 0) return;
    if (static_cast<int>(frame.can_id) != m_Config.canId) return;

    std::lock_guard<std::mutex> lock(m_Mutex);
    // A restarting module drops frames just as a silent one does: it sends no status, and
    // set-points that arrive during the restart are not counted.
    if (m_State.silent || m_State.restarting) return;
    const auto c = Codec::DecodeControllerFrame(static_cast<int>(frame.can_id), frame.can_dlc, frame.data);
    const int64_t nowUs = Micros(time);
    // After its watchdog fired the module answers but follows nothing until a reset.
    const bool following = (m_State.errorBits & Codec::kErrComWatchdog) == 0;
    switch (c.kind) {
    case Codec::ControllerFrame::PositionSetPoint:
        ++m_State.setPoints;
        m_State.lastCounter = c.counter;
        m_State.lastOutputByte = c.outputByte;
        // When the module is not following, the set-point is still counted and answered, but the
        // target stays where the watchdog left it.
        if (following) {
            m_State.targetRaw = c.positionRaw;
            m_VelocityMode = false;
            if (m_Judge && m_State.enabled) {
                // One counter value per cycle, 0 to 254: the set-point's own time.
                if (m_JudgeCounter >= 0) m_JudgeCycle += (c.counter - m_JudgeCounter + 255) % 255;
                m_JudgeCounter = c.counter;
                m_Judge->SetPoint(m_JudgeJoint, m_JudgeCycle, c.positionRaw, time);
            }
        }
        // The set-point is answered even when the module is not following, so the controller sees
        // the latched watchdog bit in the status.
        Heard(nowUs);
        SendStatus(bus);
        break;
    case Codec::ControllerFrame::KeepAlive:
        ++m_State.keepAlives;
        m_State.lastCounter = c.counter;
        Heard(nowUs);
        SendStatus(bus);
        break;
    case Codec::ControllerFrame::VelocitySetPoint:
        ++m_State.velocitySetPoints;
        m_State.lastCounter = c.counter;
        if (following) {
            m_State.velocityRaw = c.velocityRaw;
            // Velocity mode lasts until the next position set-point or a watchdog trip. Until then
            // OnTick adds velocityRaw times dt to the position instead of stepping toward the
            // target.
            m_VelocityMode = true;
            if (m_Judge && m_State.enabled) {
                if (m_JudgeCounter >= 0) m_JudgeCycle += (c.counter - m_JudgeCounter + 255) % 255;
                m_JudgeCounter = c.counter;
                m_Judge->VelocitySetPoint(m_JudgeJoint, m_JudgeCycle, c.velocityRaw, time);
            }
        }
        Heard(nowUs);
        SendStatus(bus);
        break;
    case Codec::ControllerFrame::Command:
        // Commands get no status answer. Only reset and enable restart the watchdog.
        ++m_State.commands[c.command];
        HandleCommand(c.command, Micros(time));
        break;
    default:
        break;
    }
}

void SimJointModuleV2::HandleCommand(uint8_t command, int64_t nowUs) {
    switch (command) {
    case Codec::kCmdResetError:
        m_State.errorBits = 0;
        // A reset clears every latched bit, the watchdog bit included, so the module follows again
        // from the next set-point.
        Heard(nowUs);
        break;
    case Codec::kCmdEnable:
        m_State.enabled = true;
        // Enabling restarts the watchdog time. Without this, an old last-heard time from the
        // disabled period would make the watchdog fire on the first tick.
        Heard(nowUs);
        // Hold the joint where it is until the next set-point.
        m_State.targetRaw = ClampRaw(m_State.positionRaw);
        m_State.velocityRaw = 0;
        // Each enable gives the judge the current position of this joint as its starting point.
        if (m_Judge) m_Judge->Start(m_JudgeJoint, m_State.positionRaw);
        break;
    case Codec::kCmdDisable:
        m_State.enabled = false;
        if (m_Judge) m_Judge->Stop(m_JudgeJoint);
        break;
    case Codec::kCmdStartReferencing:
        m_State.referenced = false;
        // Referencing clears the flag at once, and OnTick sets it again once the deadline passes,
        // 1500 ms after the command with the default timing.
        m_ReferencingDoneUs = nowUs + static_cast<int64_t>(m_Timing.referencingMs) * 1000;
        break;
    case Codec::kCmdAlign:
        // Alignment leaves the aligned flag as it is and only sets it once the deadline passes.
        m_AlignDoneUs = nowUs + static_cast<int64_t>(m_Timing.alignMs) * 1000;
        break;
    case Codec::kCmdSetZero:
        m_State.positionRaw = 0.0;
        m_State.targetRaw = 0;
        // A new zero is no motion: the judge starts again from it.
        if (m_Judge && m_State.enabled) m_Judge->Start(m_JudgeJoint, 0.0);
        break;
    case Codec::kCmdRestart:
        BeginRestart(nowUs);
        break;
    default:
        break;
    }
}

void SimJointModuleV2::Heard(int64_t nowUs) {
    // The time only moves forward, so a frame with an older timestamp cannot shorten the time the
    // watchdog has left.
    if (nowUs > m_LastHeardUs) m_LastHeardUs = nowUs;
}

void SimJointModuleV2::CheckWatchdog(int64_t nowUs, Bus& bus) {
    // The watchdog fires only once per latch, and only for an enabled module with a positive
    // time-out whose bit is not already set.
    if (!m_State.enabled || m_Timing.commWatchdogMs <= 0 || (m_State.errorBits & Codec::kErrComWatchdog)) return;
    // With the default 1000 ms and the last frame heard at 5.0 s, a tick at 5.9 s returns here and
    // a tick at 6.0 s fires.
    if (nowUs - m_LastHeardUs < static_cast<int64_t>(m_Timing.commWatchdogMs) * 1000) return;
    // The controller is gone: stand where the joint is, whatever was asked last.
    m_State.errorBits |= Codec::kErrComWatchdog;
    m_State.targetRaw = ClampRaw(m_State.positionRaw);
    m_State.velocityRaw = 0;
    m_VelocityMode = false;
    if (m_Judge) m_Judge->Cut("communication watchdog of module " + std::to_string(m_Config.canId));
    // The error event 0x76 goes out on canId + 2, and only when the module is not silent; the bit
    // is latched either way.
    if (!m_State.silent) SendFrame(bus, Codec::EncodeErrorEvent(m_Config.canId + 2, 0x76, 0, 0));
}

// Clears the flags, error bits, velocity and pending deadlines as a power cycle would, and sets
// the time at which the restart ends. Position and target are kept. OnFrame drops frames and
// OnTick returns early until that time.
void SimJointModuleV2::BeginRestart(int64_t nowUs) {
    if (m_Judge) m_Judge->Cut("restart of module " + std::to_string(m_Config.canId));
    m_State.restarting = true;
    m_RestartDoneUs = nowUs + static_cast<int64_t>(m_Timing.restartMs) * 1000;
    m_State.enabled = false;
    m_State.referenced = false;
    m_State.aligned = false;
    m_State.errorBits = 0;
    m_State.velocityRaw = 0;
    m_ReferencingDoneUs = 0;
    m_AlignDoneUs = 0;
}

void SimJointModuleV2::OnTick(const timespec& now, Bus& bus) {
    const int64_t nowUs = Micros(now);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The first tick only records its time; after that, dt is the gap to the previous tick in
    // seconds.
    const double dt = m_LastTickUs == 0 ? 0.0 : static_cast<double>(nowUs - m_LastTickUs) / 1e6;
    m_LastTickUs = nowUs;

    // Restart() only sets a flag, and the restart begins here, so its deadline is taken from the
    // tick's time.
    if (m_RestartRequested) {
        m_RestartRequested = false;
        BeginRestart(nowUs);
    }
    if (m_State.restarting) {
        // Nothing else runs while the module is restarting: no motion, no watchdog and no
        // temperature frames.
        if (nowUs < m_RestartDoneUs) return;
        m_State.restarting = false;
        if (!m_State.silent) {
            // Sent on an identifier of its own so that it never stands in the
            // controller's table as a status frame.
            SendFrame(bus, Codec::EncodeStartupMessage(m_Config.canId + 2, m_Config.hardwareId,
                                                      m_Config.firmwareVersion));
        }
    }
    // A deadline of 0 means nothing is pending. Once the deadline passes, the flag is set and the
    // deadline cleared.
    if (m_ReferencingDoneUs != 0 && nowUs >= m_ReferencingDoneUs) {
        m_ReferencingDoneUs = 0;
        m_State.referenced = true;
    }
    if (m_AlignDoneUs != 0 && nowUs >= m_AlignDoneUs) {
        m_AlignDoneUs = 0;
        m_State.aligned = true;
    }

    // The watchdog is checked before the move, so on the tick it fires the joint already holds its
    // current position.
    CheckWatchdog(nowUs, bus);
    if (m_State.enabled && dt > 0.0) {
        if (m_VelocityMode) {
            m_State.positionRaw += static_cast<double>(m_State.velocityRaw) * dt;
        } else {
            // Without a configured speed the limit is |gearScale| * 360 raw units per second,
            // which is 190 * 360 = 68400 with the default gear scale.
            const double speed = m_Timing.maxSpeedRaw > 0.0 ? m_Timing.maxSpeedRaw
                                                           : std::fabs(m_Config.gearScale) * 360.0;
            const double maxStep = speed * dt;
            const double diff = static_cast<double>(m_State.targetRaw) - m_State.positionRaw;
            // Within one step of the target the joint lands on it exactly; otherwise it moves by
            // maxStep toward it.
            if (std::fabs(diff) <= maxStep) {
                m_State.positionRaw = m_State.targetRaw;
            } else {
                m_State.positionRaw += diff > 0 ? maxStep : -maxStep;
            }
        }
    }

    // The next send time starts at 0, so the first tick sends temperatures at once and later ticks
    // send one frame per temperaturePeriodMs.
    if (!m_State.silent && nowUs >= m_NextTemperatureUs) {
        m_NextTemperatureUs = nowUs + static_cast<int64_t>(m_Timing.temperaturePeriodMs) * 1000;
        SendFrame(bus, Codec::EncodeTemperature(m_Config.canId, m_TempRaw1, m_TempRaw2));
    }
}

void SimJointModuleV2::SendStatus(Bus& bus) {
    // The disabled bit is added only to the copy that is sent, and the latched bits stay
    // unchanged.
    uint8_t bits = m_State.errorBits;
    if (!m_State.enabled) bits |= Codec::kErrMotorNotEnabled;
    // Inputs keep bits 0 to 5, bit 7 reports referenced and bit 6 reports aligned.
    uint8_t inputs = static_cast<uint8_t>(m_Inputs & 0x3F);
    if (m_State.referenced) inputs |= 0x80;
    if (m_State.aligned) inputs |= 0x40;
    uint16_t current = m_State.enabled ? m_CurrentRaw : 0;
    // Short current keeps the low byte and sets 0x8000, so 120 goes out as 0x8078 and a disabled
    // module sends 0x8000.
    if (m_ShortCurrent) current = static_cast<uint16_t>(0x8000 | (current & 0xFF));
    SendFrame(bus, Codec::EncodeStatus(m_Config.canId, bits, ClampRaw(m_State.positionRaw), current, inputs));
    ++m_State.statusSent;
}

void SimJointModuleV2::SetTiming(const Timing& timing) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Timing = timing;
}

void SimJointModuleV2::SetCommWatchdog(int ms) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Timing.commWatchdogMs = ms;
}

void SimJointModuleV2::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_State.silent = silent;
}

bool SimJointModuleV2::Acknowledges() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_State.silent;
}

void SimJointModuleV2::SetErrorBits(uint8_t bits) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_State.errorBits = bits;
}

void SimJointModuleV2::SetInputs(uint8_t bits) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Stored as given; SendStatus masks it to six bits.
    m_Inputs = bits;
}

void SimJointModuleV2::SetCurrentRaw(uint16_t raw) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_CurrentRaw = raw;
}

void SimJointModuleV2::SetShortCurrent(bool shortCurrent) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ShortCurrent = shortCurrent;
}

void SimJointModuleV2::SetTemperatureRaw(uint16_t first, uint16_t second) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TempRaw1 = first;
    m_TempRaw2 = second;
}

void SimJointModuleV2::Restart() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_RestartRequested = true;
}

// Set-points go on to the judge, as joint `joint`, only while a judge is set and the module is
// enabled.
void SimJointModuleV2::SetJudge(std::shared_ptr<SimMotionJudge> judge, int joint) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Judge = std::move(judge);
    m_JudgeJoint = joint;
}

SimJointModuleV2::Snapshot SimJointModuleV2::GetSnapshot() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Snapshot s = m_State;
    // Reports the disabled bit as SendStatus does, without storing it.
    if (!s.enabled) s.errorBits |= Codec::kErrMotorNotEnabled;
    return s;
}

}  // namespace CanSim
