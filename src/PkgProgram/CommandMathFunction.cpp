/*
 * Implements the math command, which applies add, subtract, set, multiply, divide or modulus to a
 * first operand and writes the result back into it. ReadXML lower-cases the function and both
 * operands, and it refuses a second operand that begins like a number but is not exactly one.
 * Interpolate sorts each operand into a scalar (a number variable or position element, or a
 * literal for the second operand) or a whole position. It then uses Operation for scalar pairs and
 * component-wise arithmetic through Components for positions. Results that are not finite are
 * rejected before anything is written for coordinates, system variables and positions.
 */
#include "PkgProgram/CommandMathFunction.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/LogSingleton.h"
#include "common/StringHelper.h"
#include "datatypes/RobotState.h"

namespace {

// One operand: a scalar (literal, number variable or position element) or a
// whole position variable.
struct Operand {
    // True once value holds the operand. False means the variable names a whole position, or no
    // defined number.
    bool scalar = false;
    float value = 0.0f;
    std::string variable;
    std::string element;  // set for a position element
};

// "p1.x" gives variable p1 and element x; false without a point.
bool SplitElement(const std::string& text, std::string& variable, std::string& element) {
    // Splits at the first point only, so "a.b.c" gives variable "a" and element "b.c".
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    variable = text.substr(0, dot);
    element = text.substr(dot + 1);
    return true;
}

// The translation, A, B, C and the nine joints: what position arithmetic works on.
std::array<float*, 15> Components(DataTypes::RobotState& s) {
    // Fixed order: indices 0 to 2 are the translation column of pose, 3 to 5 are A, B and C, and 6
    // to 14 are jointSetPoint[0] to [8]. The pointers stay valid only as long as `s` lives.
    return {&s.pose(0, 3),       &s.pose(1, 3),       &s.pose(2, 3),       &s.A,
            &s.B,                &s.C,                &s.jointSetPoint[0], &s.jointSetPoint[1],
            &s.jointSetPoint[2], &s.jointSetPoint[3], &s.jointSetPoint[4], &s.jointSetPoint[5],
            &s.jointSetPoint[6], &s.jointSetPoint[7], &s.jointSetPoint[8]};
}

Programs::MemoryPosition ReadPosition(Programs::ProgramMemory* memory, const std::string& name) {
    // Throws for an undefined name, so later arithmetic never runs on an empty position.
    Programs::MemoryPosition var = memory->GetVariable(name);
    if (var.type == Programs::MemoryPosition::TypeNone) throw std::invalid_argument("Variable not defined");
    return var;
}

std::runtime_error NotFinite(const std::string& target) {
    return std::runtime_error("MathOperator: result for " + target + " is not a finite number, variable unchanged");
}

}  // namespace

CommandMathFunction::CommandMathFunction() { className = "CommandMathFunction"; }

bool CommandMathFunction::IsNumberLiteral(const std::string& text, float* value) {
    std::vector<float> values;
    // "1 2" and text with no number both give false, and `value` is then left untouched.
    if (!CommandSupport::ParseNumbers(text, values) || values.size() != 1) return false;
    if (value != nullptr) *value = values.front();
    return true;
}

void CommandMathFunction::ReadXML(tinyxml2::XMLElement* element, bool quiet) {
    LogSingleton* log = LogSingleton::instance();
    try {
        const int nr = QueryInt(element, "Nr", 0);
        if (!CommandSupport::HasAttribute(element, "Function") ||
            !CommandSupport::HasAttribute(element, "FirstOperand") ||
            !CommandSupport::HasAttribute(element, "SecondOperand")) {
            Refuse(FirstMissing(element, {"Function", "FirstOperand", "SecondOperand"}));
            log->addError("Could not read CommandMathFunction, incomplete arguments");
            return;
        }
        function = StringHelper::ToLower(ReadString(element, "Function"));
        firstOperand = StringHelper::ToLower(ReadString(element, "FirstOperand"));
        secondOperand = StringHelper::ToLower(ReadString(element, "SecondOperand"));
        // Text that begins like a number is one number, never the number at its start ("5abc");
        // "info" or "nancy" are variable names.
        float start = 0.0f;
        // "5abc" scans as 5 but is no literal, so it is refused. "x" does not scan at all, and
        // "info" scans as an infinite value, so both are kept as variable names.
        if (!IsNumberLiteral(secondOperand) && std::sscanf(secondOperand.c_str(), "%f", &start) == 1 &&
            std::isfinite(start)) {
            Refuse(AttributeText(element, "SecondOperand") + " is not a number");
            log->addError("Error: could not read Math command...");
            return;
        }
        valid = true;
        if (!quiet) log->addFormat("   Nr. %d: Math %s FirstOp: %s SecondOp: %s", nr, function, firstOperand, secondOperand);
    } catch (const std::exception& e) {
        Refuse(e.what());
        log->addError("Error: could not read Math command...");
    }
}

void CommandMathFunction::WriteXML(std::ofstream* out, int index) {
    using CommandSupport::EscapeXml;
    CommandSupport::WriteLine(
        out, CommandSupport::Format(
                 "<MathOperator Nr=\"%d\" Function=\"%s\" FirstOperand=\"%s\" SecondOperand=\"%s\" Descr=\"\" />",
                 index, EscapeXml(function).c_str(), EscapeXml(firstOperand).c_str(), EscapeXml(secondOperand).c_str()));
}

float CommandMathFunction::Operation(const std::string& fn, float first, float second) {
    if (fn == "add") return first + second;
    if (fn == "subtract") return first - second;
    if (fn == "set") return second;
    if (fn == "multiply") return first * second;
    if (fn == "divide") return first / second;  // float division: 0 gives an infinite value
    // std::fmod with a second value of 0 gives NaN.
    if (fn == "modulus") return std::fmod(first, second);
    throw std::invalid_argument("Unknown operation in MathOperator!");
}

int CommandMathFunction::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* /*state*/) {
    if (memory == nullptr) {
        LogSingleton::instance()->addError("ERROR in CMD: memory not initialized!");
        throw std::runtime_error("Command: memory not initialized");
    }

    Operand first;
    // A first operand with a point is an element of a position. Without one, it is a scalar only
    // when it names a number variable; any other name goes to the whole-position path, where
    // ReadPosition rejects an undefined one.
    if (SplitElement(firstOperand, first.variable, first.element)) {
        first.scalar = true;
        first.value = GetVariablePositionElement(first.variable, first.element);
    } else {
        first.variable = firstOperand;
        if (memory->GetVariableType(first.variable) == Programs::MemoryPosition::TypeNumber) {
            first.scalar = true;
            first.value = GetVariableNumberValue(first.variable);
        }
    }

    Operand second;
    float literal = 0.0f;
    // "nan" and "inf" would also scan, and so would a variable named "info".
    if (IsNumberLiteral(secondOperand, &literal)) {
        second.scalar = true;
        second.value = literal;
    } else if (SplitElement(secondOperand, second.variable, second.element)) {
        second.scalar = true;
        second.value = GetVariablePositionElement(second.variable, second.element);
    } else {
        second.variable = secondOperand;
        if (memory->GetVariableType(second.variable) == Programs::MemoryPosition::TypeNumber) {
            second.scalar = true;
            second.value = GetVariableNumberValue(second.variable);
        }
    }

    if (first.scalar) {
        // A scalar first operand cannot take a whole position.
        if (!second.scalar) throw std::invalid_argument("Invalid second operand, must be scalar");
        const float result = Operation(function, first.value, second.value);
        // A non-empty element means the first operand was split from "variable.element".
        if (!first.element.empty()) {
            // A coordinate that is not finite would reach the motion planning.
            if (!std::isfinite(result)) throw NotFinite(firstOperand);
            SetVariablePositionElement(first.variable, first.element, result);
        } else {
            // System variables feed the persistent part counters and the run flags.
            if (!std::isfinite(result) && !first.variable.empty() && first.variable[0] == '#') {
                throw NotFinite(firstOperand);
            }
            SetVariableNumberValue(first.variable, result);
        }
        return succ[0];
    }

    // The first operand names a whole position. The arithmetic works on the copy `result`, so the
    // stored variable changes only at the end.
    Programs::MemoryPosition target = ReadPosition(memory, first.variable);
    DataTypes::RobotState result = target.position;
    const std::array<float*, 15> out = Components(result);
    // Read once: "set" takes its pose from the same value as its components.
    Programs::MemoryPosition other;
    // Two positions allow only add, subtract and set, and a position with a scalar allows only
    // multiply, divide and modulus. Any other pairing throws before anything is stored.
    if (!second.scalar) {
        other = ReadPosition(memory, second.variable);
        const std::array<float*, 15> in = Components(other.position);
        if (function == "add") {
            for (std::size_t i = 0; i < out.size(); ++i) *out[i] += *in[i];
        } else if (function == "subtract") {
            for (std::size_t i = 0; i < out.size(); ++i) *out[i] -= *in[i];
        } else if (function == "set") {
            for (std::size_t i = 0; i < out.size(); ++i) *out[i] = *in[i];
        } else if (function == "multiply" || function == "divide" || function == "modulus") {
            throw std::invalid_argument("Invalid operation in MathOperator");
        } else {
            throw std::invalid_argument("Unknown operation in MathOperator");
        }
    } else {
        const float s = second.value;
        if (function == "multiply") {
            for (float* v : out) *v *= s;
        } else if (function == "divide") {
            // Dividing by 0 gives infinite components, which the finiteness check below rejects.
            for (float* v : out) *v /= s;
        } else if (function == "modulus") {
            for (float* v : out) *v = std::fmod(*v, s);
        } else if (function == "add" || function == "subtract" || function == "set") {
            throw std::invalid_argument("Invalid operation in MathOperator");
        } else {
            throw std::invalid_argument("Unknown operation in MathOperator");
        }
    }
    // All 15 components are checked before SetVariable, so a failure leaves the variable as it
    // was.
    for (const float* v : out) {
        if (!std::isfinite(*v)) throw NotFinite(firstOperand);
    }
    // "set" takes the other position whole, one target already; other results
    // keep their pose, and the joints are solved for it.
    Programs::StoreContentType given = Programs::StoreCartesian;
    if (!second.scalar && function == "set") {
        result.pose = other.position.pose;
        given = Programs::StoreBoth;
    } else {
        // The angles were changed apart from pose, so the pose is brought into line with the new
        // A, B and C here.
        result.UpdateMatrixFromABC();
    }
    target.position = result;
    // A false result is reported with the computed Cartesian values, so it can be seen which point
    // was out of reach.
    if (!memory->SetVariable(target, given)) {
        throw std::invalid_argument(CommandSupport::Format(
            "MathOperator %s %s %s: the arm cannot reach X=%.1f Y=%.1f Z=%.1f A=%.1f B=%.1f C=%.1f", function.c_str(),
            firstOperand.c_str(), secondOperand.c_str(), result.pose(0, 3), result.pose(1, 3), result.pose(2, 3),
            result.A, result.B, result.C));
    }
    return succ[0];
}

std::string CommandMathFunction::ToString() {
    return "Command Math " + function + " FirstOp: " + firstOperand + " SecondOp: " + secondOperand +
           CommandSupport::LinkText(*this);
}
