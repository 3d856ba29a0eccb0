/*
 * Simulates a CiA 402 drive by keeping its state in members and mirroring it into dictionary
 * entries through Set: position into 0x6064 and 0x6063, the statusword into 0x6041, the mode into
 * 0x6061. OnObjectWritten reacts to downloads, above all the controlword 0x6040, which drives the
 * state machine. OnSync moves the motor for the cyclic modes, where Follow models a motor with
 * bounded acceleration and feeds the judge. OnProfileTick handles timed work: the end of the
 * quick-stop ramp, pending faults, velocity integration and homing completion. Public setters lock
 * m_Mutex. InjectFault and power loss only mark a fault pending, and the next tick raises it with
 * the emergency on its Bus.
 */
#include "korvella-cansim/SimCANopenDrive.h"

#include "korvella-cansim/SimMotionJudge.h"

#include <algorithm>
#include <cmath>

namespace CanSim {

namespace {

constexpr int8_t kModeProfilePosition = 1;
constexpr int8_t kModeProfileVelocity = 3;
constexpr int8_t kModeHoming = 6;
constexpr int8_t kModeInterpolated = 7;
constexpr int8_t kModeCSP = 8;
constexpr int8_t kModeCSV = 9;

}  // namespace

namespace {

constexpr uint32_t kAbortValueRange = 0x06090030;
constexpr uint32_t kAbortState = 0x08000022;
constexpr uint32_t kDefaultFollowingWindow = 2000;  // position units
// 50 ms from the quick stop command to switch on disabled.
constexpr int64_t kQuickStopRampUs = 50000;
// A motor well able to follow any joint the controller plans, when no robot file says more.
constexpr double kDefaultAcceleration = 1.0e6;  // counts/s^2

}  // namespace

// OnReset writes state and dictionary entries under the same mutex that the public calls take.
SimCANopenDrive::SimCANopenDrive(const Config& config)
    : SimCANopenNode(config), m_Acceleration(kDefaultAcceleration), m_StoredWindow(kDefaultFollowingWindow) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    OnReset();
}

// A non-zero return is the SDO abort code for the refused download.
uint32_t SimCANopenDrive::RefuseDownload(int index, int subindex, uint32_t value) const {
    (void)subindex;
    if (index == 0x6060) {
        // The low byte is read as signed: 0xFF gives -1, which is in no mode list and gets the
        // value range abort.
        const int mode = static_cast<int8_t>(value & 0xFF);
        for (int m : m_SupportedModes)
            if (m == mode) return 0;
        return kAbortValueRange;
    }
    // The mode cannot change under a running homing.
    if (index == 0x6098 && m_HomingDoneUs != 0) return kAbortState;
    return 0;
}

int8_t SimCANopenDrive::Mode() const { return static_cast<int8_t>(Get(0x6060, 0) & 0xFF); }

// Clamping to the int32 range first keeps the cast after llround in range. Example: 2.6 rounds to
// 3; 3e9 becomes 2147483647.
void SimCANopenDrive::SetPosition(double position) {
    if (position > 2147483647.0) position = 2147483647.0;
    if (position < -2147483648.0) position = -2147483648.0;
    m_Position = position;
    Set(0x6064, 0, static_cast<uint32_t>(static_cast<int32_t>(std::llround(position))));
    Set(0x6063, 0, Get(0x6064, 0));
}

void SimCANopenDrive::UpdateStatusword() {
    // Base values come from the state. Bit 0x0400 reports target reached, 0x1000 the mode-specific
    // acknowledge, and 0x2000 the following error.
    uint16_t sw = 0;
    switch (m_State) {
        case State::SwitchOnDisabled: sw = 0x0250; break;
        case State::ReadyToSwitchOn: sw = 0x0231; break;
        case State::SwitchedOn: sw = 0x0233; break;
        case State::OperationEnabled: sw = 0x0237; break;
        case State::QuickStopActive: sw = 0x0217; break;
        case State::Fault: sw = 0x0218; break;
    }
    const bool enabled = m_State == State::OperationEnabled;
    switch (Mode()) {
        case kModeHoming: sw = static_cast<uint16_t>(sw | m_HomingBits); break;
        case kModeInterpolated:
            if (enabled && (m_LastControlword & 0x0010)) sw |= 0x1000;  // interpolation active
            sw |= 0x0400;
            break;
        case kModeProfilePosition:
            if (m_TargetReached) sw |= 0x0400;
            if (m_LastControlword & 0x0010) sw |= 0x1000;  // set-point acknowledge
            break;
        case kModeCSP:
        case kModeCSV:
            sw |= 0x0400;
            if (enabled) sw |= 0x1000;  // drive follows the target
            break;
        default: sw |= 0x0400; break;
    }
    if (m_FollowingError) sw |= 0x2000;
    // A missing power stage clears bit 4 in every state.
    if (m_PowerStageOff) sw = static_cast<uint16_t>(sw & ~0x0010);  // voltage enabled
    Set(0x6041, 0, sw);
    // Sub-indexes 1 to 4 of 0x2039 are non-zero only while switched on or enabled.
    const bool current = enabled || m_State == State::SwitchedOn;
    Set(0x2039, 1, current ? 300 : 0);
    Set(0x2039, 2, current ? 400 : 0);
    Set(0x2039, 3, current ? 300 : 0);
    Set(0x2039, 4, current ? 400 : 0);
}

// Only leaving operation enabled through the controlword stops the judge. Faults found in Follow
// or OnProfileTick call Cut themselves.
void SimCANopenDrive::HandleControlword(uint16_t cw, Bus& bus) {
    const bool wasEnabled = m_State == State::OperationEnabled;
    HandleControlwordStep(cw, bus);
    // Out of operation the drive follows nothing: its own stop, no fault.
    if (wasEnabled && m_State != State::OperationEnabled && m_Judge) m_Judge->Stop(m_JudgeJoint);
}

void SimCANopenDrive::HandleControlwordStep(uint16_t cw, Bus& bus) {
    const uint16_t previous = m_LastControlword;
    m_LastControlword = cw;
    // Computed from the previous controlword before it is overwritten, so bit 4 counts only on its
    // rising edge.
    const bool rising4 = (cw & 0x0010) && !(previous & 0x0010);
    if (m_State == State::Fault) {
        // Only a rising edge of bit 7 leaves Fault; holding bit 7 set does nothing more. The zero
        // emergency announces the reset.
        if ((cw & 0x0080) && !(previous & 0x0080)) {
            m_State = State::SwitchOnDisabled;
            m_FollowingError = false;
            SendEmergency(0, 0, bus);  // error reset
        }
        UpdateStatusword();
        return;
    }
    // Outside Fault, a set bit 7 ignores the command bits. Example: 0x000F from SwitchedOn gives
    // OperationEnabled; 0x0006 from it gives ReadyToSwitchOn.
    if ((cw & 0x0080) == 0) {
        const State s = m_State;
        if ((cw & 0x0002) == 0) {
            if (s != State::SwitchOnDisabled) m_State = State::SwitchOnDisabled;
        } else if ((cw & 0x0006) == 0x0002) {
            if (s == State::OperationEnabled) {
                m_State = State::QuickStopActive;
                // The ramp ends 50 ms after the last tick's time; OnProfileTick ends it.
                m_QuickStopEndUs = m_NowUs + kQuickStopRampUs;
            } else if (s == State::ReadyToSwitchOn || s == State::SwitchedOn) {
                m_State = State::SwitchOnDisabled;
            }
        } else if ((cw & 0x0007) == 0x0006) {
            if (s == State::SwitchOnDisabled || s == State::SwitchedOn || s == State::OperationEnabled)
                m_State = State::ReadyToSwitchOn;
        } else if ((cw & 0x000F) == 0x0007) {
            // Switching on needs the power stage.
            if ((s == State::ReadyToSwitchOn && !m_PowerStageOff) || s == State::OperationEnabled)
                m_State = State::SwitchedOn;
        } else if ((cw & 0x000F) == 0x000F) {
            if (!m_PowerStageOff &&
                (s == State::SwitchedOn || s == State::QuickStopActive || s == State::ReadyToSwitchOn))
                m_State = State::OperationEnabled;
        }
    }
    // Every state other than operation enabled stops the motor, so re-enabling restarts the
    // following from the current position.
    if (m_State != State::OperationEnabled) Stand();
    const int8_t mode = Mode();
    if (rising4) {
        // In profile position the drive jumps straight to 0x607A on bit 4 and reports the target
        // reached.
        if (mode == kModeHoming) {
            if (m_State == State::OperationEnabled) StartHoming();
        } else if (mode == kModeProfilePosition && m_State == State::OperationEnabled) {
            SetPosition(static_cast<int32_t>(Get(0x607A, 0)));
            m_TargetReached = true;
        }
    }
    UpdateStatusword();
}

void SimCANopenDrive::Stand() {
    m_Following = false;
    m_Velocity = 0.0;
}

void SimCANopenDrive::StartHoming() {
    Stand();
    // Method 35 sets the home offset at once, with no timed run.
    if ((Get(0x6098, 0) & 0xFF) == 35) {
        SetPosition(static_cast<int32_t>(Get(0x607C, 0)));
        m_HomingBits = 0x1400;
        m_HomingDoneUs = 0;
        return;
    }
    m_HomingBits = 0x0000;  // under way
    // With delay 0 before any tick, this time would be 0, which means no run, so 1 is used instead
    // and the next tick completes the run.
    m_HomingDoneUs = m_NowUs + static_cast<int64_t>(m_HomingDelayMs) * 1000;
    if (m_HomingDoneUs == 0) m_HomingDoneUs = 1;
}

void SimCANopenDrive::OnObjectWritten(int index, int subindex, Bus& bus) {
    (void)subindex;
    // A write of any target clears m_AnsweredLate; while it is set, Follow and OnSync feed the
    // judge nothing.
    if (index == 0x607A || index == 0x60C1 || index == 0x60FF) m_AnsweredLate = false;
    if (index == 0x6040) {
        HandleControlword(static_cast<uint16_t>(Get(0x6040, 0)), bus);
    } else if (index == 0x6060) {
        Stand();
        Set(0x6061, 0, Get(0x6060, 0));
        if (Mode() == kModeHoming) {
            m_HomingBits = 0x0400;
            m_HomingDoneUs = 0;
        }
        UpdateStatusword();
    } else if (index == 0x607A && Mode() == kModeProfilePosition) {
        m_TargetReached = false;
        UpdateStatusword();
    }
}

void SimCANopenDrive::OnSync(Bus& bus) {
    // The SYNC count is the time base the judge receives with each set-point.
    ++m_Syncs;
    const int8_t mode = Mode();
    if (m_State == State::OperationEnabled && mode == kModeCSP) {
        Follow(static_cast<int32_t>(Get(0x607A, 0)), bus);
    } else if (m_State == State::OperationEnabled && mode == kModeInterpolated && (m_LastControlword & 0x0010)) {
        Follow(static_cast<int32_t>(Get(0x60C1, 1)), bus);
    } else if (m_State == State::OperationEnabled && (mode == kModeProfileVelocity || mode == kModeCSV) &&
               !(m_LastControlword & 0x0100)) {
        // Driven by velocity: the judge takes the target velocity of each SYNC.
        if (m_Judge && !m_AnsweredLate) {
            if (!m_Following) m_Judge->Start(m_JudgeJoint, m_Position);
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            m_Judge->VelocitySetPoint(m_JudgeJoint, m_Syncs, static_cast<int32_t>(Get(0x60FF, 0)), now);
        }
        m_Following = true;
    } else {
        // Out of the cyclic modes the motor stands; it starts again from where it stands.
        Stand();
    }
}

double SimCANopenDrive::CycleSeconds() const {
    // 0x60C2: unit x 10^index seconds, as the controller sets it up; else the usual 10 ms.
    const int unit = static_cast<int>(Get(0x60C2, 1) & 0xFF);
    const int index = static_cast<int8_t>(Get(0x60C2, 2) & 0xFF);
    const double seconds = unit * std::pow(10.0, index);
    return seconds >= 1e-4 && seconds <= 1.0 ? seconds : 0.010;
}

void SimCANopenDrive::Follow(double setPoint, Bus& bus) {
    const double dt = CycleSeconds();
    // The first SYNC after Stand seeds m_SetPoint with the position, so the lag starts at zero.
    if (!m_Following) {
        m_Following = true;
        m_Velocity = 0.0;
        m_SetPoint = m_Position;
        // Enabled, or back in a cyclic mode: the motor starts from where it stands.
        if (m_Judge) m_Judge->Start(m_JudgeJoint, m_Position);
    }
    if (m_Judge && !m_AnsweredLate) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        m_Judge->SetPoint(m_JudgeJoint, m_Syncs, setPoint, now);
    }
    // The set-point's own speed, plus what closes the lag it had: at most the speed from which the
    // motor, braking by its acceleration from one cycle to the next, stops where the lag ends.
    const double lag = m_SetPoint - m_Position;
    const double step = m_Acceleration * dt;
    // Example: acceleration 1e6 and dt 0.01 give step 1e4 and step·dt 100. For lag 300, sqrt(0.25
    // + 6) - 0.5 = 2, so brake is 2e4: 200 counts this cycle, then 100 at 1e4, closing the 300
    // exactly.
    const double brake = step * (std::sqrt(0.25 + 2.0 * std::fabs(lag) / (step * dt)) - 0.5);
    const double catchUp = std::min(std::fabs(lag) / dt, brake);
    const double wanted = (setPoint - m_SetPoint) / dt + (lag < 0.0 ? -catchUp : catchUp);
    // The change in speed per cycle is clamped to ±step.
    m_Velocity += std::max(-step, std::min(step, wanted - m_Velocity));
    m_SetPoint = setPoint;
    // Lands on the set-point when the motor kept up; the rounding of a whole cycle's move must not
    // leave a count of lag behind.
    const double next = m_Position + m_Velocity * dt;
    SetPosition(std::fabs(next - setPoint) < 1e-6 * (1.0 + std::fabs(setPoint)) ? setPoint : next);
    const double now = std::fabs(setPoint - m_Position);
    m_PeakLag = std::max(m_PeakLag, now);
    // The window is compared against the lag left after the move. With 0x6065 = 2000, a lag of
    // 2000.5 faults and 2000 does not.
    if (now > static_cast<double>(Get(0x6065, 0))) {
        // The motor is too far behind its set-point: following error.
        m_State = State::Fault;
        m_FollowingError = true;
        Stand();
        if (m_Judge) m_Judge->Cut("following error of drive " + std::to_string(NodeId()));
        SendEmergency(0x8611, 0x21, bus);
        UpdateStatusword();
    }
}

void SimCANopenDrive::OnProfileTick(int64_t nowUs, Bus& bus) {
    // The first tick has dt 0, so a velocity mode does not jump by the time since zero.
    const double dt = m_LastTickUs == 0 ? 0.0 : static_cast<double>(nowUs - m_LastTickUs) / 1e6;
    m_LastTickUs = nowUs;
    m_NowUs = nowUs;
    // Only quick stop option code 2 ends in switch on disabled; other codes stay in
    // QuickStopActive.
    if (m_State == State::QuickStopActive && m_QuickStopEndUs != 0 && nowUs >= m_QuickStopEndUs &&
        (Get(0x605A, 0) & 0xFFFF) == 2) {
        m_QuickStopEndUs = 0;
        m_State = State::SwitchOnDisabled;
        UpdateStatusword();
    }
    if (m_FaultPending) {
        m_FaultPending = false;
        m_State = State::Fault;
        // An injected following error reads in the statusword as one the drive found itself.
        if (m_FaultCode == 0x8611) m_FollowingError = true;
        Stand();
        if (m_Judge) m_Judge->Cut("fault of drive " + std::to_string(NodeId()));
        // A fault also cancels any homing run under way.
        m_HomingDoneUs = 0;
        SendEmergency(m_FaultCode, m_FaultRegister, bus);
        UpdateStatusword();
    }
    const int8_t mode = Mode();
    if (m_State == State::OperationEnabled && (mode == kModeProfileVelocity || mode == kModeCSV) &&
        !(m_LastControlword & 0x0100) && dt > 0.0) {
        // Example: 0x60FF = 1000 counts/s over a 2 ms tick moves the position 2 counts.
        SetPosition(m_Position + static_cast<int32_t>(Get(0x60FF, 0)) * dt);
    }
    // A non-zero m_HomingDoneUs marks a timed run; it ends at the first tick at or past that time.
    if (m_HomingDoneUs != 0 && nowUs >= m_HomingDoneUs) {
        m_HomingDoneUs = 0;
        Stand();
        if (m_HomingFails) {
            m_HomingBits = 0x2400;  // homing error, motor stopped
        } else {
            SetPosition(static_cast<int32_t>(Get(0x607C, 0)));
            m_HomingBits = 0x1400;
        }
        UpdateStatusword();
    }
}

void SimCANopenDrive::OnReset() {
    // The window comes back from the stored value, not from what was last downloaded.
    Set(0x6065, 0, m_StoredWindow);
    Set(0x605A, 0, 2);
    m_QuickStopEndUs = 0;
    m_FollowingError = false;
    m_State = State::SwitchOnDisabled;
    m_LastControlword = 0;
    m_HomingBits = 0x0400;
    m_HomingDoneUs = 0;
    m_TargetReached = true;
    Stand();
    // The position survives a reset; this writes it back into 0x6064 and 0x6063.
    SetPosition(m_Position);
    UpdateStatusword();
}

// Raised at the next OnProfileTick, which has the Bus the emergency needs.
void SimCANopenDrive::InjectFault(uint16_t code, uint8_t errorRegister) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FaultPending = true;
    m_FaultCode = code;
    m_FaultRegister = errorRegister;
}

void SimCANopenDrive::SetPowerStage(bool on) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PowerStageOff = !on;
    // Only a drive that is switched on, enabled or in quick stop faults. Ready to switch on just
    // cannot switch on until power returns.
    if (!on && (m_State == State::SwitchedOn || m_State == State::OperationEnabled ||
                m_State == State::QuickStopActive)) {
        // The motor loses its torque under way: the drive faults and says why.
        m_FaultPending = true;
        m_FaultCode = 0x3100;
        m_FaultRegister = 0x05;  // generic, voltage
    }
    UpdateStatusword();
}

void SimCANopenDrive::SetHomingFails(bool fails) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HomingFails = fails;
}

void SimCANopenDrive::SetHomingDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_HomingDelayMs = ms;
}

void SimCANopenDrive::SetSupportedModes(const std::vector<int>& modes) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SupportedModes = modes;
}

void SimCANopenDrive::SetAcceleration(double countsPerSecond2) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A non-positive or non-finite value is ignored. Zero would make step zero and the brake
    // formula in Follow divide by zero.
    if (countsPerSecond2 > 0.0 && std::isfinite(countsPerSecond2)) m_Acceleration = countsPerSecond2;
}

void SimCANopenDrive::SetFollowingWindow(uint32_t counts) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StoredWindow = counts;
    // Also written into 0x6065 now, not only at the next reset.
    Set(0x6065, 0, counts);
}

double SimCANopenDrive::TakePeakLag() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Reading also resets the peak, so each call covers the time since the last one.
    const double peak = m_PeakLag;
    m_PeakLag = 0.0;
    return peak;
}

void SimCANopenDrive::SetJudge(std::shared_ptr<SimMotionJudge> judge, int joint) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Judge = std::move(judge);
    m_JudgeJoint = joint;
}

SimCANopenDrive::State SimCANopenDrive::GetState() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_State;
}

int32_t SimCANopenDrive::Position() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The rounded dictionary value, not the fractional m_Position.
    return static_cast<int32_t>(Get(0x6064, 0));
}

}  // namespace CanSim
