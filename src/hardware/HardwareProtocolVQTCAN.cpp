/*
 * Drives first-generation joint modules over CAN, using only robot joints. Init sets defaults and
 * reads BusConfiguration through ReadIniFile, where any missing or refused value goes to
 * ConfigError. Connect opens the bus, forgets which positions are known and sends disable frames
 * before cyclic sending starts. Each SetJoints call sends one set-point frame per joint, then
 * ReadBack decodes each joint's newest status frame into its jointData record, which the getters
 * then read. The command methods hold a PauseCyclic on pausedSequences and cyclicSending while
 * they send, and m_TextMutex guards the error texts that ReadBack writes and GetError reads.
 */
#include "hardware/HardwareProtocolVQTCAN.h"

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"
#include "hardware/PauseCyclic.h"

#include "hardware/RobotFileReading.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Hardware {

namespace {

using Codec = VQTCANCodec;

// Guards g_Exit between SetExitFunction and ConfigError; ConfigError only copies it under the lock
// and calls the copy after releasing it, so an exit function may itself call SetExitFunction
// without deadlock.
std::mutex g_ExitMutex;
HardwareProtocolVQTCAN::ExitFunction g_Exit;

// Threads of the controller are running: leave without static destructors.
void ExitProcess(int status) {
    // std::_Exit does not flush C streams or run atexit handlers, so the log is flushed first and
    // then every open stdio stream.
    LogSingleton::instance()->Flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

HardwareProtocolVQTCAN::HardwareProtocolVQTCAN(RobotKinematic* kinematic_)
    : HardwareProtocolVQTCAN(kinematic_, nullptr) {}

HardwareProtocolVQTCAN::HardwareProtocolVQTCAN(RobotKinematic* kinematic_, CANInterfaceSocketCAN::ClockFunction clock)
    : HardwareProtocol(kinematic_, clock) {
    // Placeholder count until ReadIniFile stores NrOfJoints; RobotJoints clamps it for every loop.
    robotJointCount = 3;
    mainIoState[1] = 0;
}

HardwareProtocolVQTCAN::~HardwareProtocolVQTCAN() = default;

void HardwareProtocolVQTCAN::SetExitFunction(ExitFunction exitFunction) {
    std::lock_guard<std::mutex> lock(g_ExitMutex);
    g_Exit = std::move(exitFunction);
}

// Every configuration failure ends here. If a replaced exit function returns instead of ending the
// process, control comes back, and each caller in ReadIniFile then returns false at once.
void HardwareProtocolVQTCAN::ConfigError(const std::string& line) {
    LogSingleton::instance()->addError(line);
    ExitFunction exitFunction;
    {
        std::lock_guard<std::mutex> lock(g_ExitMutex);
        exitFunction = g_Exit;
    }
    if (exitFunction) {
        exitFunction(ConfigErrorExitStatus);
    } else {
        ExitProcess(ConfigErrorExitStatus);
    }
}

// Clamps the count to 0..6 so no loop over jointData or the robot state's joint arrays runs past
// six entries: -1 gives 0, 8 gives 6.
int HardwareProtocolVQTCAN::RobotJoints() const {
    return robotJointCount < 0 ? 0 : (robotJointCount > 6 ? 6 : robotJointCount);
}

void HardwareProtocolVQTCAN::SendFrame(const VQTCANCodec::Frame& frame) {
    canInterface.WriteMessage(frame.id, frame.dlc, frame.data);
}

// ---------------------------------------------------------------- set-up

void HardwareProtocolVQTCAN::Init(const std::string& robotName_, const std::string& robotType_,
                                  const std::string& robotFilePath) {
    robotName = robotName_;
    robotType = robotType_;
    // No error is reported and nothing is sent cyclically until Connect and GetError have run.
    noError = false;
    cyclicSending = false;
    gapMs = 3.0f;
    // Only the first four records get default identifiers; ReadIniFile overwrites them for each
    // configured joint.
    static const uint8_t defaultIds[4] = {0x10, 0x20, 0x30, 0x08};
    for (int i = 0; i < 4; ++i) jointData[i].canId = defaultIds[i];
    for (int i = 0; i < 9; ++i) {
        jointData[i].gearScale = 190.0f;
        jointData[i].gearZero = 32000.0f;
        jointData[i].actualPosition = 0.0f;
        // Every record starts as a dead module, so a joint reads as failed until a fresh status
        // frame arrives in ReadBack.
        jointData[i].errorCode = Codec::kErrModuleDead;
        digitalOutputBytes[i] = 0;
    }
    // The result is not checked: on failure ConfigError has already ended the process or called
    // the test's exit function, leaving the defaults above.
    ReadIniFile(robotFilePath);
}

bool HardwareProtocolVQTCAN::ReadIniFile(const std::string& path) {
    LogSingleton* log = LogSingleton::instance();
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        ConfigError("ProtocolVQTCAN: could not read ini correctly: " + path + ", " + ConfigValue::XmlFault(doc));
        return false;
    }
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("Robot");
    if (robot == nullptr) {
        ConfigError("ProtocolVQTCAN: line Robot not found in project file!");
        return false;
    }
    const tinyxml2::XMLElement* bus = robot->FirstChildElement("BusConfiguration");
    if (bus == nullptr) {
        ConfigError("ProtocolVQTCAN: line BusConfiguration not found in project file!");
        return false;
    }
    RobotFileNumbers numbers{"ProtocolVQTCAN", path, {}};
    float gap = -1.0f;
    // GapMS must be present and within 0..1000 ms; any other result ends the read.
    if (numbers.Float(bus, "GapMS", 0.0f, 1000.0f, true, gap) != ConfigValue::Found::Taken) {
        ConfigError("ProtocolVQTCAN: attribute GapMS not found in line BusConfiguration of project file!");
        return false;
    }
    gapMs = gap;
    log->addFormat("ProtocolVQTCAN: GapMS: %.1f", gapMs);

    const tinyxml2::XMLElement* joints = bus->FirstChildElement("Joints");
    if (joints == nullptr) {
        ConfigError("ProtocolVQTCAN: line Joints not found in project file!");
        return false;
    }
    int count = -1;
    // More than six robot joints would run past the joint arrays of the robot state.
    if (ConfigValue::Int(joints, "NrOfJoints", 0, 6, count) != ConfigValue::Found::Taken) {
        ConfigError(ConfigValue::NotTaken("ProtocolVQTCAN", "NrOfJoints", "Joints", "robot ini file " + path,
                                        joints->Attribute("NrOfJoints"), "a joint count from 0 to 6"));
        return false;
    }
    robotJointCount = count;
    // This driver has no tool, external or DIO modules, so the module count equals the joint
    // count.
    moduleCount = count;
    log->addFormat("Protocol VQTCAN: %d joints:", robotJointCount);

    for (int i = 0; i < robotJointCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "Joint%d", i);
        // Joint elements are looked up as children of BusConfiguration, beside Joints, named
        // Joint0, Joint1 and so on up to NrOfJoints minus one.
        const tinyxml2::XMLElement* j = bus->FirstChildElement(name);
        if (j == nullptr) {
            ConfigError("ProtocolVQTCAN: joint definition not found!");
            return false;
        }
        Hardware::jointData& r = jointData[i];
        int id = -1;
        // One byte of identifier; the status frame follows it.
        if (numbers.Int(j, "ID", 0, 0xFF, true, id) != ConfigValue::Found::Taken) {
            ConfigError("ProtocolVQTCAN: joint ID not found!");
            return false;
        }
        // The range check above keeps this cast lossless.
        r.canId = static_cast<uint8_t>(id);
        float v = 0.0f;
        // A zero scale would divide every read-back position by zero.
        if (numbers.Float(j, "GearScale", -1e6f, 1e6f, true, v, true) != ConfigValue::Found::Taken) {
            ConfigError("ProtocolVQTCAN: joint GearScale not found!");
            return false;
        }
        r.gearScale = v;
        if (numbers.Float(j, "GearZero", -1e9f, 1e9f, true, v) != ConfigValue::Found::Taken) {
            ConfigError("ProtocolVQTCAN: joint GearZero not found!");
            return false;
        }
        r.gearZero = v;
        log->addFormat("   Joint %d: CAN ID %d - GearScale %.3lf - GearZero %.3lf", i, id, r.gearScale.load(),
                       r.gearZero.load());
        // Optional value: present and readable is used; present but refused ends the read; absent
        // falls back to 1.0 and only logs an error.
        ConfigValue::Found found = numbers.Float(j, "CurrentScale", -1e6f, 1e6f, false, v);
        if (found == ConfigValue::Found::Taken) {
            r.currentScale = v;
        } else if (found == ConfigValue::Found::Refused) {
            ConfigError("ProtocolVQTCANV: joint CurrentScale not readable!");
            return false;
        } else {
            r.currentScale = 1.0f;
            log->addError("ProtocolVQTCANV: joint CurrentScale not found!");
        }
        found = numbers.Float(j, "CurrentZero", -1e6f, 1e6f, false, v);
        if (found == ConfigValue::Found::Taken) {
            r.currentZero = v;
        } else if (found == ConfigValue::Found::Refused) {
            ConfigError("ProtocolVQTCANV: joint CurrentZero not readable!");
            return false;
        } else {
            // Absent CurrentZero defaults to 30, so with scale 1 a raw current of 5 reads back as
            // 35.
            r.currentZero = 30.0f;
            log->addError("ProtocolVQTCANV: joint CurrentZero not found!");
        }
    }
    return true;
}

// This driver has no DIO modules; these calls do nothing and the IDs read back as zero.
void HardwareProtocolVQTCAN::InitDIOModules(int) {}
void HardwareProtocolVQTCAN::SetDIOModuleIDs(unsigned char, unsigned char, unsigned char) {}

void HardwareProtocolVQTCAN::GetDIOModuleIDs(unsigned char& id1, unsigned char& id2, unsigned char& id3) {
    id1 = 0;
    id2 = 0;
    id3 = 0;
}

// ---------------------------------------------------------------- connection

bool HardwareProtocolVQTCAN::Connect() {
    LogSingleton::instance()->add("ProtocolVQTCAN: connecting");
    noError = false;
    // Cleared so JointPositionsKnown stays false until every joint has sent a fresh status after
    // this connect.
    for (auto& known : m_PositionKnown) known = false;
    // Tells the next SetJoints to reset the silent-device watch before stamping its first cycle.
    forgetCycles = true;
    if (!canInterface.IsConnected()) canInterface.Connect();
    const bool connected = canInterface.IsConnected();
    // Modules that kept power (a restart of the controller) may still be
    // enabled: they would follow the first set-points, which are no position
    // they reported. Motion starts with the operator's reset and enable.
    if (connected) EnableMotors(false);
    // Set only after the disable frames have gone out, and only when the bus is up, so SetJoints
    // sends nothing after a failed connect.
    cyclicSending = connected;
    return connected;
}

void HardwareProtocolVQTCAN::Disconnect() {
    // cyclicSending is left as it is; SetJoints also checks the bus, so no frame goes out after
    // this.
    noError = false;
    if (canInterface.IsConnected()) canInterface.Disconnect();
}

bool HardwareProtocolVQTCAN::GetConnectionStatus() { return canInterface.IsConnected(); }

// ---------------------------------------------------------------- cycle

void HardwareProtocolVQTCAN::SetJoints(const DataTypes::RobotState& state) {
    // With the bus closed or cyclic sending off, neither frames nor read-back happen, so the
    // records keep their last values.
    if (!canInterface.IsConnected() || !cyclicSending.load()) return;
    const int joints = RobotJoints();
    // The cycle counts from its first frame.
    if (forgetCycles.exchange(false)) silentWatch.Forget();
    // The cycle is stamped with the interface clock before its frames, so status times can be
    // compared against it in ReadBack.
    silentWatch.CycleSent(canInterface.ClockNs());
    for (int i = 0; i < joints; ++i) {
        Hardware::jointData& r = jointData[i];
        const float target = state.jointSetPoint[i];
        // A set-point that is not a number keeps the last one.
        if (std::isfinite(target)) r.setPosition = target;
        // The frame carries the joint's identifier, a velocity byte from the v2 codec, the
        // position converted to raw units with gear scale and zero, the frame counter and the
        // joint's digital output byte from SetIO.
        SendFrame(Codec::EncodePositionSetPoint(r.canId, VQTCANV2Codec::VelocityByte(r.setVelocity),
                                                Codec::PositionRaw(r.setPosition, r.gearScale, r.gearZero), counter,
                                                static_cast<uint8_t>(digitalOutputBytes[i].load())));
        // Advanced per frame rather than per cycle, so each joint's frame in a cycle carries a
        // different counter.
        counter = Codec::NextCounter(counter);
        // The gap follows every frame, the last one included: three joints at 3 ms take 9 ms
        // before the read-back.
        if (gapMs > 0.0f) wait(gapMs);
    }
    ReadBack();
}

void HardwareProtocolVQTCAN::ReadBack() {
    const bool connected = canInterface.IsConnected();
    const int joints = RobotJoints();
    // Held across the whole loop because errorText is rewritten here and read by GetError under
    // the same mutex.
    std::lock_guard<std::mutex> lock(m_TextMutex);
    // Starts false when there are no joints, so an empty robot never counts as all referenced.
    bool all = joints > 0;
    // When each joint's last status came, and the newest two: a joint is judged against the others.
    int64_t reportNs[MaxModules] = {};
    NewestReports newestReports;
    for (int i = 0; i < joints && i < MaxModules; ++i) {
        // Each joint's status arrives on its identifier plus kStatusOffset.
        canInterface.LastFrameTimeNs(jointData[i].canId + Codec::kStatusOffset, reportNs[i]);
        newestReports.Add(reportNs[i]);
    }
    const int64_t drained = canInterface.DrainedAtNs();
    for (int i = 0; i < joints; ++i) {
        Hardware::jointData& r = jointData[i];
        unsigned char data[8] = {};
        int dlc = 0;
        const int age = canInterface.GetLastMessage(r.canId + Codec::kStatusOffset, &dlc, data, nullptr);
        std::string text;
        // A status counts only if it has data and is younger than StatusMaxAge, which is 2 s in
        // 100 us units.
        if (dlc > 0 && age < StatusMaxAge) {
            const Codec::Status s = Codec::DecodeStatus(data);
            r.errorCode = s.errorBits;
            // Ready only when the status reports no error bits; a silence verdict below can still
            // clear it.
            r.motorReady = s.errorBits == 0 ? 1 : 0;
            r.actualVelocity = static_cast<float>(s.velocity);
            r.actualPosition = Codec::PositionFromRaw(s.positionRaw, r.gearScale, r.gearZero);
            m_PositionKnown[i] = true;
            r.current = r.currentScale * static_cast<float>(s.current) + r.currentZero;
            r.digitalInputs = s.inputs;
            r.referencedV1 = s.referenced ? 1 : 0;
            // An enabled joint that left the last cycles unanswered is lost: at once, not after 2 s.
            const int64_t others = newestReports.OthersThan(reportNs[i]);
            // Only error-free joints within MaxModules are judged for silence; the others get a
            // default-constructed verdict.
            const SilentDeviceWatch::Verdict silence =
                s.errorBits == 0 && i < MaxModules ? silentWatch.Judge(reportNs[i], others, drained)
                                                   : SilentDeviceWatch::Verdict{};
            if (silence.silent) {
                r.errorCode = Codec::kErrModuleDead;
                r.motorReady = 0;
                // silentJoint holds the previous verdict, so the message is logged once when a
                // joint turns silent, not on every cycle.
                if (!silentJoint[i])
                    LogSingleton::instance()->addErrorFormat(
                        "ProtocolVQTCAN: joint %d (CAN ID %d) stopped answering: %d cycles without a status", i + 1,
                        r.canId, silence.missedCycles);
            }
            if (i < MaxModules) silentJoint[i] = silence.silent;
        } else {
            // Silent (or never heard): the last status would hide a dead joint.
            r.errorCode = connected ? Codec::kErrModuleDead : Codec::kErrBusDead;
            r.motorReady = 0;
            r.referencedV1 = 0;
        }
        // Each joint's flag passes through CountsReferenced; one joint that does not count makes
        // the whole robot unreferenced.
        all = all && CountsReferenced(i, r.referencedV1 != 0);
        Codec::DecodeErrorCode(r.errorCode, text, r.errorText);
    }
    // Even with every joint referenced, a command sequence that holds the flag keeps referencedAll
    // false.
    referencedAll = all && !SequenceHoldsReferenced();
}

// Applies the same rule as the end of ReadBack to the stored flags. A non-null referenced array
// must hold RobotJoints entries.
void HardwareProtocolVQTCAN::GetReferenceStatus(bool* referenced, int* allReferenced) {
    const int joints = RobotJoints();
    bool all = joints > 0;
    for (int i = 0; i < joints; ++i) {
        const bool r = CountsReferenced(i, jointData[i].referencedV1 != 0);
        if (referenced != nullptr) referenced[i] = r;
        all = all && r;
    }
    if (allReferenced != nullptr) *allReferenced = all && !SequenceHoldsReferenced() ? 1 : 0;
}

void HardwareProtocolVQTCAN::GetJoints(DataTypes::RobotState* state) {
    if (state == nullptr) return;
    const int joints = RobotJoints();
    // Copies the last decoded positions; a joint never heard from reads as the 0 set in Init.
    for (int i = 0; i < joints; ++i) state->jointActual[i] = jointData[i].actualPosition;
}

// ---------------------------------------------------------------- errors

void HardwareProtocolVQTCAN::GetError(std::string& status, std::string& shortCode) {
    // Reset first, so noError is true only after a call that decoded "no error" on an open bus.
    noError = false;
    std::string text;
    if (canInterface.IsConnected()) {
        unsigned combined = 0;
        const int joints = RobotJoints();
        // ORs every joint's error bits into one code, so an error from any joint shows: codes 0x1
        // and 0x4 give 0x5.
        for (int i = 0; i < joints; ++i) combined |= jointData[i].errorCode;
        Codec::DecodeErrorCode(combined, text, shortCode);
        if (text == "no error") noError = true;
    } else {
        text = "not connected";
        shortCode = "NotConnected";
    }
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        // The status is logged only when its text changes; the text is compared under the mutex
        // that ReadBack also holds.
        if (text != m_LastStatusText) {
            LogSingleton::instance()->addFormat("CAN status changed: %s", text);
            m_LastStatusText = text;
        }
    }
    status = "Status: " + text;
}

void HardwareProtocolVQTCAN::GetError(std::string* moduleErrors) {
    if (moduleErrors == nullptr) return;
    std::lock_guard<std::mutex> lock(m_TextMutex);
    const int joints = RobotJoints();
    // Copied under the lock because ReadBack rewrites these texts; the array must hold RobotJoints
    // entries.
    for (int i = 0; i < joints; ++i) moduleErrors[i] = jointData[i].errorText;
}

void HardwareProtocolVQTCAN::GetErrorHexCode(int* codes) {
    if (codes == nullptr) return;
    const int joints = RobotJoints();
    for (int i = 0; i < joints; ++i) codes[i] = static_cast<int>(jointData[i].errorCode);
}

// True only when every joint reports ready; with zero joints the loop is empty and the result is
// true.
bool HardwareProtocolVQTCAN::GetMotorEnabled() {
    const int joints = RobotJoints();
    for (int i = 0; i < joints; ++i) {
        if (jointData[i].motorReady != 1) return false;
    }
    return true;
}

bool HardwareProtocolVQTCAN::JointPositionsKnown() {
    // Without a bus no set-point reaches a module: nothing to guard.
    if (!canInterface.IsConnected()) return true;
    const int joints = RobotJoints();
    for (int i = 0; i < joints; ++i)
        if (!m_PositionKnown[i]) return false;
    return true;
}

// ---------------------------------------------------------------- commands

void HardwareProtocolVQTCAN::ResetError() {
    // The PauseCyclic lives until the method returns, covering every reset frame; frames are 0.5
    // ms apart.
    PauseCyclic pause(pausedSequences, cyclicSending);
    const int joints = RobotJoints();
    for (int i = 0; i < joints; ++i) {
        SendFrame(Codec::EncodeResetError(jointData[i].canId));
        wait(0.5f);
    }
}

void HardwareProtocolVQTCAN::EnableMotors(bool enable) {
    LogSingleton::instance()->add(enable ? "Enabling motors" : "Disabling motors");
    PauseCyclic pause(pausedSequences, cyclicSending);
    const int joints = RobotJoints();
    for (int i = 0; i < joints; ++i) {
        const int id = jointData[i].canId;
        SendFrame(enable ? Codec::EncodeEnableMotor(id) : Codec::EncodeDisableMotor(id));
        // 2 ms between frames: six joints take 12 ms before the PauseCyclic ends.
        wait(2);
    }
}

void HardwareProtocolVQTCAN::SetToZeroPos(int joint) {
    LogSingleton* log = LogSingleton::instance();
    if (!canInterface.IsConnected()) {
        log->add("ProtocolVQTCAN: Can not set to zero pos before connecting");
        return;
    }
    // An index outside the configured joints is ignored without a log line.
    if (joint < 0 || joint >= RobotJoints()) return;
    PauseCyclic pause(pausedSequences, cyclicSending);
    // The same zero command is sent twice, 1 ms apart, both under one PauseCyclic.
    SendFrame(Codec::EncodeSetToZero(jointData[joint].canId));
    wait(1);
    SendFrame(Codec::EncodeSetToZero(jointData[joint].canId));
    log->addFormat("Setting joint %d to zero pos", joint);
}

void HardwareProtocolVQTCAN::SetIO(int module, int bit, bool value) {
    // Only bits 0..3 of a configured joint are accepted; anything else, or a closed bus, is
    // ignored.
    if (!canInterface.IsConnected() || bit < 0 || bit > 3 || module < 0 || module >= RobotJoints()) return;
    if (value) {
        // The bit reaches the module in that joint's next set-point frame: bit 2 sets value 4 in
        // the byte.
        digitalOutputBytes[module] |= (1 << bit);
    } else {
        digitalOutputBytes[module] &= ~(1 << bit);
    }
}

}  // namespace Hardware
