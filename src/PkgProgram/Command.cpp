/*
 * Implements the behaviour every robot-program command shares: default stepping that only logs,
 * XML attribute reading, bookkeeping for refused reads, and access to program memory. Readers come
 * in strict forms (Read*, which throw XMLAttribNotFoundException or XMLAttribParseException) and
 * lenient forms (Query*, which catch XMLException and return a default). The lenient ones call the
 * strict ones, so both agree on what text converts. Refuse, QueryTarget and OptionalNumber clear
 * `valid` and keep the first reason in invalidReason. Memory accessors need `memory` set first;
 * they copy a variable out, check its type and write it back through ProgramMemory::SetVariable.
 */
#include "PkgProgram/Command.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <iostream>
#include <stdexcept>
#include <tinyxml2.h>

#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramAttributes.h"
#include "PkgProgram/ProgramMemory.h"
#include "PkgProgram/XMLAttribNotFoundException.h"
#include "PkgProgram/CommandSupport.h"
#include "PkgProgram/XMLAttribParseException.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace {

// Returns a lower-cased copy byte by byte; the unsigned char cast keeps std::tolower defined for
// bytes above 127.
std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// A null element reads as an absent attribute, so every reader below can be handed a missing
// element and report "not found" instead of crashing.
const char* Attribute(const tinyxml2::XMLElement* element, const std::string& name) {
    return element != nullptr ? element->Attribute(name.c_str()) : nullptr;
}

}  // namespace

// motionKind 2 makes a bare command a non-motion, pre -42 marks no predecessor set, and -2 on all
// three successors means each branch ends the program by the Interpolate return codes.
Command::Command()
    : combinable(true),
      ipo(nullptr),
      memory(nullptr),
      motionKind(2),
      valid(true),
      pre(-42),
      succ{-2, -2, -2},
      firstVisit(true),
      nrRobotJoints(6),
      nrExternalJoints(3),
      jointMaxVelocity{45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f, 45.0f},
      velocity(30.0f),
      cartVelocity(10.0f),
      targetVelocity(90.0f),
      acceleration(30.0f),
      smoothing(30.0f) {}

Command::~Command() = default;

void Command::WriteXML(std::ofstream* /*out*/, int /*index*/) {}

// Rearms firstVisit; the constructor is the only other place here that sets it true.
void Command::Init() { firstVisit = true; }

// True only for non-motion commands (motionKind 2) whose flag is set; joint and Cartesian motions
// return false whatever `combinable` holds.
bool Command::IsCombinable() { return motionKind == 2 && combinable; }

// The base step logs and returns -1, so a subclass that does not override it holds the program on
// this command on every cycle.
int Command::Interpolate(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* /*state*/) {
    LogSingleton::instance()->ConsoleText("IpoMotionStd\n", true);
    return -1;
}

// Same as Interpolate: logs and returns -1, staying on this command.
int Command::InterpolateLogic(int /*cycleMs*/, float /*override*/, DataTypes::RobotState* /*state*/) {
    LogSingleton::instance()->ConsoleText("IpoLogicStd\n", true);
    return -1;
}

void Command::GetTargetPosition(DataTypes::RobotState* /*start*/, DataTypes::RobotState* /*target*/,
                                float& /*cartVel*/, float& /*jointVelPercent*/, float& /*acc*/,
                                float& /*smooth*/) {
    LogSingleton::instance()->addError("Command::GetTargetPosition called but not implemented!");
}

// Builds "VCmd <className>: s0 s1 s2", logs it and returns it; snprintf cuts anything past 511
// characters.
std::string Command::ToString() {
    char text[512];
    std::snprintf(text, sizeof(text), "VCmd %s: %d %d %d", className.c_str(), succ[0], succ[1], succ[2]);
    LogSingleton::instance()->add(text);
    return text;
}

// Parses into long long and range-checks afterwards. "3000000000" parses but exceeds INT_MAX and
// is refused as out of range; "abc" consumes nothing; "12a" leaves a tail. Each of these throws
// XMLAttribParseException.
int Command::ReadInt(const tinyxml2::XMLElement* element, const std::string& name) {
    if (Attribute(element, name) == nullptr) throw XMLAttribNotFoundException(name);
    // The whole text is the number: a scan would wrap values beyond the int range.
    const char* text = Attribute(element, name);
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // Cleared so an ERANGE left by an earlier call is not taken for an overflow of this one.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text) throw XMLAttribParseException(name);
    // ERANGE catches texts beyond long long, where strtoll clamps; the two comparisons catch
    // values that fit long long but not int. The quoted digits start after the skipped blanks and
    // are cut to 24 characters plus "...".
    if (errno == ERANGE || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        const std::string digits(text, static_cast<std::size_t>(end - text));
        throw XMLAttribParseException(name, (digits.size() > 24 ? digits.substr(0, 24) + "..." : digits) +
                                                " is out of range");
    }
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Only blanks may follow the number; any other trailing character makes the whole attribute
    // unreadable.
    if (*end != '\0') throw XMLAttribParseException(name);
    return static_cast<int>(value);
}

// Conversion and the finite check are ProgramAttributes::ParseNumber's; absent and unconvertible
// are told apart by the exception type.
float Command::ReadFloat(const tinyxml2::XMLElement* element, const std::string& name) {
    const char* text = Attribute(element, name);
    if (text == nullptr) throw XMLAttribNotFoundException(name);
    // The whole text: a scan would take "2O" as 2 and "abc" as nothing at all.
    float value = 0.0f;
    if (!ProgramAttributes::ParseNumber(text, value))
        throw XMLAttribParseException(name);
    return value;
}

// A one-number ReadNumbers, so "1 2" is refused as "is not one number" rather than read as 1;
// front() is safe because the count check guarantees one element.
float Command::ReadNumber(const tinyxml2::XMLElement* element, const std::string& name) {
    return ReadNumbers(element, name, 1).front();
}

// A parse failure or a wrong count gives one message. For example, "1 2" with count 3 yields
// name="1 2" is not 3 numbers.
std::vector<float> Command::ReadNumbers(const tinyxml2::XMLElement* element, const std::string& name, int count) {
    const char* text = Attribute(element, name);
    if (text == nullptr) throw XMLAttribNotFoundException(name);
    std::vector<float> values;
    if (!CommandSupport::ParseNumbers(text, values) || static_cast<int>(values.size()) != count) {
        const std::string wanted = count == 1 ? "one number" : std::to_string(count) + " numbers";
        throw XMLAttribParseException(name, AttributeText(element, name) + " is not " + wanted);
    }
    return values;
}

// The accepted spellings are ProgramAttributes::ParseBool's; anything else throws
// XMLAttribParseException.
bool Command::ReadBool(const tinyxml2::XMLElement* element, const std::string& name) {
    const char* text = Attribute(element, name);
    if (text == nullptr) throw XMLAttribNotFoundException(name);
    bool value = false;
    if (!ProgramAttributes::ParseBool(text, value))
        throw XMLAttribParseException(name);
    return value;
}

// Only absence fails; an empty attribute returns an empty string.
std::string Command::ReadString(const tinyxml2::XMLElement* element, const std::string& name) {
    const char* text = Attribute(element, name);
    if (text == nullptr) throw XMLAttribNotFoundException(name);
    return text;
}

// Any XMLException from the strict reader gives defaultValue, so "12a" yields the default, not 12.
int Command::QueryInt(const tinyxml2::XMLElement* element, const std::string& name, int defaultValue) {
    try {
        return ReadInt(element, name);
    } catch (const XMLException&) {
        return defaultValue;
    }
}

float Command::QueryFloat(const tinyxml2::XMLElement* element, const std::string& name, float defaultValue) {
    try {
        return ReadFloat(element, name);
    } catch (const XMLException&) {
        return defaultValue;
    }
}

bool Command::QueryBool(const tinyxml2::XMLElement* element, const std::string& name, bool defaultValue) {
    try {
        return ReadBool(element, name);
    } catch (const XMLException&) {
        return defaultValue;
    }
}

// No conversion takes place, so only an absent attribute yields the default.
std::string Command::QueryString(const tinyxml2::XMLElement* element, const std::string& name,
                                 const std::string& defaultValue) {
    const char* text = Attribute(element, name);
    return text != nullptr ? std::string(text) : defaultValue;
}

// While still valid, the reason is overwritten, replacing a reason left from an earlier read. Once
// invalid, only an empty reason is filled. With two bad attributes in one ReadXML, the first is
// reported.
void Command::Refuse(const std::string& reason) {
    if (valid || invalidReason.empty()) invalidReason = reason;
    valid = false;
}

// Shows at most 40 characters and turns control characters into '?', so a newline in the file
// cannot split a log line; "..." marks a longer text.
std::string Command::AttributeText(const tinyxml2::XMLElement* element, const std::string& name) {
    const char* text = Attribute(element, name);
    if (text == nullptr) return XMLAttribNotFoundException(name).what();
    constexpr std::size_t Longest = 40;
    std::string shown;
    for (const char* c = text; *c != '\0' && shown.size() < Longest; ++c)
        shown += std::iscntrl(static_cast<unsigned char>(*c)) ? '?' : *c;
    if (std::char_traits<char>::length(text) > Longest) shown += "...";
    return name + "=\"" + shown + "\"";
}

// Re-reads strictly to learn why the value was unusable. If that read succeeds, the int was fine
// and only broke `rule`: for example Nr="-3" with rule "must not be negative" yields Nr="-3" must
// not be negative.
std::string Command::IntAttributeProblem(const tinyxml2::XMLElement* element, const std::string& name,
                                         const std::string& rule) {
    try {
        ReadInt(element, name);
    } catch (const XMLException& e) {
        return e.what();
    }
    return AttributeText(element, name) + " " + rule;
}

std::string Command::VelocityProblem(const tinyxml2::XMLElement* element, const std::string& name) {
    return "invalid velocity " + AttributeText(element, name) + ", it must be above 0";
}

// `value` is zeroed first. An absent attribute therefore yields 0, and a failed ReadFloat throws
// before assigning, so it also leaves 0.
bool Command::QueryTarget(const tinyxml2::XMLElement* element, const char* name, float& value) {
    value = 0.0f;
    if (Attribute(element, name) == nullptr) return true;
    try {
        value = ReadFloat(element, name);
        return true;
    } catch (const XMLException&) {
        Refuse("invalid target " + AttributeText(element, name) + ", it must be a number");
        return false;
    }
}

// Unlike QueryTarget, an absent attribute leaves the caller's value untouched, so a preset default
// survives.
bool Command::OptionalNumber(const tinyxml2::XMLElement* element, const char* name, float& value) {
    const char* text = Attribute(element, name);
    if (text == nullptr) return true;
    if (ProgramAttributes::ParseNumber(text, value)) return true;
    Refuse(AttributeText(element, name) + " is not a number");
    return false;
}

// Checks in the order given, so the message names the earliest missing attribute.
std::string Command::FirstMissing(const tinyxml2::XMLElement* element, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (Attribute(element, name) == nullptr) return XMLAttribNotFoundException(name).what();
    return "";
}

// `v` must hold at least nine doubles; each is narrowed to float.
void Command::InitJointMaxVelocities(const double* v) {
    for (int i = 0; i < 9; ++i) jointMaxVelocity[i] = static_cast<float>(v[i]);
}

// Entries 0–5 are robot joints and 6–8 external axes. With nrRobotJoints 4 and nrExternalJoints 1,
// entries 4, 5, 7 and 8 are zeroed. Negative counts act as 0, and counts of 6 and 3 or more zero
// nothing.
void Command::EliminateNonexistentJoints(float* joints) const {
    for (int i = nrRobotJoints < 0 ? 0 : nrRobotJoints; i <= 5; ++i) joints[i] = 0.0f;
    for (int i = 6 + (nrExternalJoints < 0 ? 0 : nrExternalJoints); i <= 8; ++i) joints[i] = 0.0f;
}

// Never returns false: no memory throws std::runtime_error, and an unknown name throws
// std::invalid_argument, both after logging. A null `out` only checks that the variable exists.
bool Command::GetVariableFromProgramMemory(const std::string& name, Programs::MemoryPosition* out) {
    if (memory == nullptr) {
        LogSingleton::instance()->addError("ERROR in CMD: memory not initialized!");
        throw std::runtime_error("Command: memory not initialized");
    }
    const std::shared_ptr<const Programs::MemoryPosition> entry = memory->Get(name);
    if (!entry) {
        const std::string text = "Command: Could not find variable \"" + name + "\"!";
        LogSingleton::instance()->addError(text);
        throw std::invalid_argument(text);
    }
    if (out != nullptr) *out = *entry;
    return true;
}

// `out` must not be null, because it is dereferenced for the check.
void Command::GetMotionTarget(const std::string& name, Programs::MemoryPosition* out) {
    GetVariableFromProgramMemory(name, out);
    CheckMotionTarget(*out);
}

// An empty noTarget means the variable holds a usable target. Any text, such as a camera's "no
// part", stops the motion with that text.
void Command::CheckMotionTarget(const Programs::MemoryPosition& variable) {
    if (variable.noTarget.empty()) return;
    const std::string text = "Variable " + variable.name + " holds no target: " + variable.noTarget;
    LogSingleton::instance()->addError(text);
    throw std::invalid_argument(text);
}

// The stored number is narrowed to float; a variable of another type throws.
float Command::GetVariableNumberValue(const std::string& name) {
    Programs::MemoryPosition var;
    GetVariableFromProgramMemory(name, &var);
    if (var.type != Programs::MemoryPosition::TypeNumber) {
        LogSingleton::instance()->addError("Memory: Variable " + name + " is not a number variable!");
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    return static_cast<float>(var.number);
}

// Read-modify-write on a copy: the variable is fetched, its type checked, the number replaced and
// the copy stored back with StoreAsGiven.
void Command::SetVariableNumberValue(const std::string& name, float value) {
    Programs::MemoryPosition var;
    GetVariableFromProgramMemory(name, &var);
    if (var.type != Programs::MemoryPosition::TypeNumber) {
        LogSingleton::instance()->addError("Memory SetVarNumberValue: Variable " + name +
                                           " is not a number variable!");
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    var.number = value;
    memory->SetVariable(var, Programs::StoreAsGiven);
}

// The element name is matched in lower case, so "X" and "x" read the same field; which names exist
// is decided by MemoryPosition::GetElement.
float Command::GetVariablePositionElement(const std::string& name, const std::string& element) {
    Programs::MemoryPosition var;
    GetVariableFromProgramMemory(name, &var);
    if (var.type != Programs::MemoryPosition::TypePosition) {
        LogSingleton::instance()->addError("Memory: Variable " + name + " is not a position variable!");
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    float value = 0.0f;
    if (!var.GetElement(Lower(element), value)) {
        LogSingleton::instance()->addError("Memory: wrong element access: " + element);
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    return value;
}

void Command::SetVariablePositionElement(const std::string& name, const std::string& element, float value) {
    Programs::MemoryPosition var;
    GetVariableFromProgramMemory(name, &var);
    if (var.type != Programs::MemoryPosition::TypePosition) {
        LogSingleton::instance()->addError("Memory SetElement: Variable " + name + " is not a position variable!");
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    // Lowered once and used both for SetElement and for choosing between a Cartesian and a joint
    // store.
    const std::string lower = Lower(element);
    if (!var.SetElement(lower, value)) {
        LogSingleton::instance()->addError("Memory SetElement: wrong element access: " + element);
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    // The other side follows: a changed pose gives new joints, a changed joint a new pose.
    const bool cartesian = lower == "x" || lower == "y" || lower == "z" || lower == "a" || lower == "b" || lower == "c";
    // Rebuilds the pose matrix from the variable's fields before a Cartesian store, so the memory
    // solves joints from the changed value.
    if (cartesian) var.position.UpdateMatrixFromABC();
    // A false store means no joint solution for the pose, or no pose for the joints. The Cartesian
    // message lists the requested pose, as in "MathOperator p1.z = 2000: the arm cannot reach X=…
    // Z=…".
    if (!memory->SetVariable(var, cartesian ? Programs::StoreCartesian : Programs::StoreJoints)) {
        const DataTypes::RobotState& p = var.position;
        throw std::invalid_argument(
            cartesian ? CommandSupport::Format("MathOperator %s.%s = %g: the arm cannot reach X=%.1f Y=%.1f Z=%.1f A=%.1f B=%.1f "
                                               "C=%.1f",
                                               name.c_str(), lower.c_str(), static_cast<double>(value), p.pose(0, 3),
                                               p.pose(1, 3), p.pose(2, 3), p.A, p.B, p.C)
                      : CommandSupport::Format("MathOperator %s.%s = %g: no pose for these joints", name.c_str(), lower.c_str(),
                                               static_cast<double>(value)));
    }
}
