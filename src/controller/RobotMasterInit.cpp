// Set-up of the robot master: the robot file, the kinematic model and the
// joint-bus driver (Init), and the second step that starts the robot thread
// (FinishInit).

#include "controller/RobotMaster.h"

#include <algorithm>
#include <cctype>

#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/HardwareProtocolFactory.h"
#include "hardware/HardwareProtocolVQTCANV2.h"
#include "kinematics/KinematicFactory.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/RobotKinematicDravo4.h"

void RobotMaster::Init(const std::string& name, const std::string& type, const std::string& robotFileName) {
    LogSingleton* log = LogSingleton::instance();
    robotName = name;
    robotType = type;
    const std::string path = log->get_rootPath() + "Data/Robots/" + robotFileName;

    const int result = ReadConfigFile(path);

    ipoMain.SetVelocitySetting(VelocitySetting);
    ipoLogic.SetVelocitySetting(VelocitySetting);
    for (IPO* ipo : {&ipoMain, &ipoLogic, &ipoDirect})
        ipo->InitPathGen(GeneratorType, SmoothDistCart, SmoothDistJoint, LookAhead);

    if (result != 0) {
        CreatePlaceholderObjects();
        return;
    }

    log->addFormat("RobotMaster: %d ms cycle time", CycleTimeMS);
    jogAccelJoint.Init(AccelerationJogActive, CycleTimeMS, AccelJogJoint, FastDecelJogJoint);
    jogAccelCart.Init(AccelerationJogActive, CycleTimeMS, AccelJogCartMMPerSec2, FastDecelJogCartMMPerSec2,
                      AccelJogCartDegPerSec2, FastDecelJogCartDegPerSec2);

    kinematic = KinematicFactory::Create(kinematicType);
    if (!kinematic) return;  // reason 10 is set; no model, no driver
    kinematic->Init(robotName, robotType, path, VelocitySetting);

    hardware = Hardware::HardwareProtocolFactory::Create(protocolType, kinematic.get());
    if (!hardware) return;  // reason 11 is set; a model but no driver
    hardware->Init(robotName, robotType, path);
    // A model joint without a module never moves while the pose reports it
    // did; a module without a model joint never gets a set-point.
    if (log->get_opMode() == opModeNormal && hardware->robotJointCount != kinematic->nrOfJoints) {
        // Reached only in normal mode on a mismatch: for example 5 modules against a 6-joint model
        // gives the reason "67 NrOfJoints 5 in <path> does not fit the 6 joints of <type>". Init
        // does not return here; the gripper and the set-points below are still prepared.
        const std::string count = std::to_string(hardware->robotJointCount);
        const std::string joints = std::to_string(kinematic->nrOfJoints);
        log->addError(ConfigValue::NotTaken("RobotMaster", "NrOfJoints", "Joints", "robot ini file " + path,
                                            count.c_str(),
                                            "the " + joints + " joints of kinematic type " + kinematicType));
        log->set_seriousFailReason("67 NrOfJoints " + count + " in " + path + " does not fit the " + joints +
                                   " joints of " + kinematicType);
        log->set_opMode(opModeSeriousFail);
    }

    log->add(" ");
    log->add(DebugMode ? "Korvella DebugMode: On" : "Korvella DebugMode: Off");
    log->add("Set to true to run without or with partial hardware. Tag \"DebugMode\" in line \"Korvella\", robot "
             "ini file.");
    log->add(" ");

    // The gripper name comes from the log singleton; an empty name leaves the tool untouched.
    InitGripper(log->get_robotGripper());
    wait(20);

    kinematic->cycleTimeMs = static_cast<double>(CycleTimeMS);
    // All nine slots start at zero: the six arm joints and the three external-axis slots 6 to 8.
    // The set-points mirror the model and the velocity limits are copied. Accelerations and jerk
    // limits are filled only later, by SyncJointVelData in FinishInit.
    for (int i = 0; i < 9; ++i) {
        kinematic->joints[i] = 0.0f;
        workingState.jointSetPoint[i] = kinematic->joints[i];
        jointMaxVelocity[i] = kinematic->maxJointVelocities[i];
    }
    wait(1);
}

void RobotMaster::CreatePlaceholderObjects() {
    // The robot file could not be read: the controller is in serious-fail
    // mode already. A model and a driver, neither initialised, keep the rest
    // of the start-up from meeting a missing object.
    kinematic = std::make_unique<RobotKinematicDravo4>();
    hardware = std::make_unique<Hardware::HardwareProtocolVQTCANV2>(kinematic.get());
}

// Covers the three external slots; each defined axis is handed to the driver and the model,
// skipping whichever object is absent.
void RobotMaster::InitExternalJoints() {
    for (int slot = 0; slot < 3; ++slot) {
        if (!HasExternalAxis(slot)) continue;
        const ExternalAxis axis = GetExternalAxis(slot);
        if (hardware) hardware->InitExternalJoint(axis);
        if (kinematic) kinematic->AddExternalAxis(axis);
    }
}

void RobotMaster::InitDIOModule(int32_t id) {
    if (hardware) hardware->InitDIOModules(id);
}

// id is written only when a duplicate is found; on false it keeps its old value. With no driver
// the answer is always false.
bool RobotMaster::FindDuplicateModuleId(std::string& first, std::string& second, int32_t& id) const {
    int found = 0;
    if (!hardware || !hardware->FindDuplicateModuleId(first, second, found)) return false;
    id = found;
    return true;
}

// Without a model only the log lines appear. The tool's protocol is compared in lower case, so
// "BUS" or "Bus" also set up the tool on the driver with tool index 1.
void RobotMaster::InitGripper(const std::string& name) {
    LogSingleton* log = LogSingleton::instance();
    log->add("Gripper initialization:");
    if (name.empty()) {
        log->add("No gripper attached to the robot (to change set type in project file).");
        return;
    }
    if (kinematic) {
        Tool& tool = kinematic->tool;
        tool.Init(name);
        std::string protocol = tool.protocol;
        std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (protocol == "bus" && hardware) hardware->InitTool(1, tool.busId, tool.gearScale, tool.gearZero);
    }
    log->add("");
}

// The model's limits are copied into the controller's arrays first. Slots 6 to 8 are then
// overwritten with the values of each defined external axis. Undefined slots keep the model's
// values.
void RobotMaster::SyncJointVelData() {
    if (!kinematic) return;
    RobotKinematic& model = *kinematic;
    for (int i = 0; i < 9; ++i) {
        jointMaxVelocity[i] = model.maxJointVelocities[i];
        jointMaxAcceleration[i] = model.maxJointAccelerations[i];
        jointMaxAccelerationInc[i] = model.maxJointAccelerationIncs[i];
    }
    cartTransVelocity = model.velTrans;
    cartLinearAcceleration = model.accLin;
    cartLinearAccelerationInc = model.accLinInc;
    cartOriVelocity = model.velOri;
    cartOriAcceleration = model.accOri;
    cartOriAccelerationInc = model.accOriInc;
    {
        // The same mutex guards the axis table where IsExternalVelocityAxis reads it.
        std::lock_guard<std::mutex> lock(axesMutex);
        for (int e = 0; e < 3; ++e) {
            if (!externalAxisDefined[e]) continue;
            jointMaxVelocity[6 + e] = externalAxes[e].velMax;
            jointMaxAcceleration[6 + e] = externalAxes[e].acc;
            jointMaxAccelerationInc[6 + e] = externalAxes[e].accInc;
        }
    }
    for (IPO* ipo : {&ipoMain, &ipoLogic, &ipoDirect}) {
        ipo->InitJointMaxValues(model.maxJointVelocities, model.maxJointAccelerations, model.maxJointAccelerationIncs,
                                static_cast<float>(model.velTrans), static_cast<float>(model.accLin),
                                static_cast<float>(model.accLinInc), model.velOri, model.accOri, model.accOriInc);
    }
}

// Must follow Init. It copies the operation-mode settings from the log and syncs the limits. Each
// interpolator gets its own clone of the model, and programMemory a further one. The robot thread
// starts last, and cycleSuspended is cleared only after the thread exists.
void RobotMaster::FinishInit() {
    LogSingleton* log = LogSingleton::instance();
    wait(1);

    operationModesEnabled = log->Active.load();
    ManualMaxVelMMPerSec = log->ManualMaxVelMMPerSec.load();
    DInOpModeAuto = log->DInOpModeAuto.load();
    DInEnableMotionInManualMode = log->DInEnableMotionInManualMode.load();
    if (operationModesEnabled)
        log->addFormat(
            "RobotMaster: OperationModes: Active=%d ManualModeMaxVel=%.2f [mm/s]   DInCh-Auto: %d  "
            "DInCh-EnableManualMotion: %d",
            operationModesEnabled.load(), ManualMaxVelMMPerSec, DInOpModeAuto, DInEnableMotionInManualMode);

    // The limits must be in place before the interpolators receive their model clones and the
    // thread starts stepping them.
    SyncJointVelData();
    WarnIfTheBusCannotCarryTheCycle();

    if (kinematic) {
        // Each interpolator works on its own copy, so path planning never moves the model that
        // holds the robot's set-points.
        for (IPO* ipo : {&ipoMain, &ipoLogic, &ipoDirect}) ipo->SetKinematic(kinematic->clone());
        // kinematicCopy owns this clone; programMemory only gets its raw pointer.
        kinematicCopy.reset(kinematic->clone());
        programMemory.SetKinematic(kinematicCopy.get());
    }
    programMemory.SetRobotState(&workingState);

    // The part counters continue from the values held by the log singleton.
    programMemory.SetVariableSingle("#parts-good", log->PartsGood.load(), false);
    programMemory.SetVariableSingle("#parts-bad", log->PartsBad.load(), false);

    StartMainLoop();
    cycleSuspended = false;
}

void RobotMaster::WarnIfTheBusCannotCarryTheCycle() {
    if (!hardware) return;
    // A load above 1.0 means the frames of one cycle need more than the cycle time at the default
    // bit rate. For example, a load of 1.25 is logged as 125 %.
    const std::vector<CANBusLoad::Frames> frames = hardware->CycleFrames();
    const double load = CANBusLoad::Load(frames, CycleTimeMS);
    if (load <= 1.0) return;
    LogSingleton::instance()->addFormat(
        "RobotMaster: Warning, the bus cannot carry a %d ms cycle: %.1f frames per cycle take about %.0f %% of "
        "%.0f kbit/s",
        CycleTimeMS, CANBusLoad::FramesPerCycle(frames), load * 100.0, CANBusLoad::DefaultBitRate / 1000.0);
}

void RobotMaster::StartMainLoop() {
    // A running or unjoined thread is left alone, so a second call starts nothing.
    if (robotThread.joinable()) return;
    // The stop flags are cleared before the thread exists, so the new loop does not see an earlier
    // stop request.
    stopLoop = false;
    resetThreadStop = false;
    robotThreadActive = true;
    robotThread = std::thread([this]() {
        // The thread records its own id, and the interpolators learn which thread may step them.
        robotThreadId = std::this_thread::get_id();
        for (IPO* ipo : {&ipoMain, &ipoLogic, &ipoDirect}) ipo->SetStepThread(std::this_thread::get_id());
        ThreadRobotLoop();
    });
}

void RobotMaster::StopMainLoop() {
    // A reset still waiting for the arm is not carried out any more.
    StopResetThread();
    stopLoop = true;
    // Called from the robot thread itself, only stopLoop is set, because joining itself is
    // impossible. The loop must then end on its own, and the id and active flag stay set.
    if (!robotThread.joinable() || std::this_thread::get_id() == robotThread.get_id()) return;
    robotThread.join();
    // These are cleared only after the join, once the loop has really ended.
    robotThreadId = std::thread::id();
    robotThreadActive = false;
}
