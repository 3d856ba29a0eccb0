/*
 * Sets the velocity set-point of one external axis (joint 0 to 2, kept at state index 6 + joint)
 * and finishes at once. ReadXML reads Nr, Joint, Vel and Acc; Interpolate clamps the velocity to
 * that axis's maximum and writes it, with the acceleration, into the robot state. InterpolateLogic
 * passes straight on to succ[0], so a logic program takes the command without effect.
 */
#include "PkgProgram/CommandSetVelocity.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/XMLException.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

CommandSetVelocity::CommandSetVelocity() : joint(0) { className = "CommandSetVelocity"; }

void CommandSetVelocity::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    valid = true;
    int nr = 0;
    // If the Joint read fails, the current joint number goes into the range check.
    int axis = joint;
    // Each missing or unconvertible attribute makes the command invalid; the others are still read.
    auto read = [&](auto reader) {
        try {
            reader();
        } catch (const XMLException& e) {
            Refuse(e.what());
            log->addErrorFormat("Error: Could not read SetVelocity command: %s", e.what());
        }
    };
    // Each attribute gets its own try, so one unreadable value still lets the rest be read.
    read([&] { nr = ReadInt(element, "Nr"); });
    read([&] { axis = ReadInt(element, "Joint"); });
    read([&] { targetVelocity = ReadFloat(element, "Vel"); });
    read([&] { acceleration = ReadFloat(element, "Acc"); });
    try {
        if (axis < 0 || axis > 2) {
            Refuse(AttributeText(element, "Joint") + " is no external axis (0 to 2)");
            // Thrown only to skip the log line below; joint keeps its previous value.
            throw std::runtime_error("invalid joint number");
        }
        joint = axis;
        if (!quiet) {
            log->addFormat("   Nr. %d: SetVelocity joint %d vel %0.1f acc %0.1f", nr, joint, targetVelocity,
                           acceleration);
        }
    } catch (const std::exception& e) {
        log->addErrorFormat("Error: Could not read SetVelocity command: %s", e.what());
    }
}

void CommandSetVelocity::WriteXML(std::ofstream* out, int index) {
    LogSingleton::instance()->ConsoleText("****************** Writing Set Velocity*********************\n");
    CommandSupport::WriteLine(out, CommandSupport::Format(
                                       "<SetVel Nr=\"%d\" Joint=\"%d\" Vel=\"%0.1f\" Acc=\"%0.1f\" Descr=\"\" />", index,
                                       joint, static_cast<double>(targetVelocity), static_cast<double>(acceleration)));
}

int CommandSetVelocity::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* state) {
    // Guards the index 6 + joint into the per-axis arrays.
    if (joint < 0 || joint > 2) throw std::out_of_range("invalid joint number");
    const float limit = jointMaxVelocity[6 + joint];
    // Clamps to ±limit. For example, with a limit of 100, a target of 150 gives 100 and −150 gives
    // −100.
    float v = std::max(std::min(targetVelocity, limit), -limit);
    // NaN passes both bounds; the axis stops instead.
    if (std::isnan(v)) v = 0.0f;
    // With no state the command still finishes and changes nothing.
    if (state != nullptr) {
        state->jointVelocitySetPoint[6 + joint] = v;
        // Reached with the command's acceleration; without a usable one, with the axis's.
        state->jointVelocityAcceleration[6 + joint] =
            std::isfinite(acceleration) && acceleration > 0.0f ? acceleration : 0.0f;
    }
    return succ[0];
}

int CommandSetVelocity::InterpolateLogic(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* /*state*/) {
    return succ[0];
}
