/*
 * Implements one named program variable that holds either a number or a robot state. Both value
 * constructors fold the name to lower case. Equality compares the value with tolerances. Position
 * elements are read and written by name: "x", "y" and "z" map to column 3 of the pose matrix, "a",
 * "b" and "c" to the A, B and C fields, and joints to slots 0 to 8 of jointSetPoint through
 * JointIndex.
 */
#include "PkgProgram/MemoryPosition.h"

#include <cctype>
#include <cmath>

namespace Programs {

namespace {

// Each char is cast to unsigned char before std::tolower, since a negative char value is undefined
// behaviour for that call.
std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Joint index of "a1".."a6" / "e1".."e3", or -1.
int JointIndex(const std::string& element) {
    if (element.size() != 2) return -1;
    const char kind = element[0];
    const char digit = element[1];
    if (kind == 'a' && digit >= '1' && digit <= '6') return digit - '1';
    // External axes follow the six arm joints, so "a6" gives 5 and "e2" gives 6 + 1 = 7.
    if (kind == 'e' && digit >= '1' && digit <= '3') return 6 + (digit - '1');
    return -1;
}

}  // namespace

// A default value has TypeNone, an empty name and an empty noTarget.
MemoryPosition::MemoryPosition() : type(TypeNone), number(0.0), isStatic(false) {}

MemoryPosition::MemoryPosition(const std::string& n, const DataTypes::RobotState& state, bool s)
    : name(Lower(n)), type(TypePosition), position(state), number(0.0), isStatic(s) {}

// The position is left default-constructed, so element reads on a number return that default
// state.
MemoryPosition::MemoryPosition(const std::string& n, double value, bool s)
    : name(Lower(n)), type(TypeNumber), number(value), isStatic(s) {}

bool MemoryPosition::operator==(const MemoryPosition& other) const {
    // Name, type and noTarget must match exactly before any value is compared, so differing
    // noTarget texts make otherwise equal positions unequal.
    if (name != other.name || type != other.type || noTarget != other.noTarget) return false;
    // For example, 1.004 and 1.012 differ by 0.008 and count as equal.
    if (type == TypeNumber) return std::fabs(number - other.number) <= 0.01;
    // Every type other than TypeNumber, TypeNone included, is compared through its position
    // fields.
    return std::fabs(position.A - other.position.A) <= 0.01f && std::fabs(position.B - other.position.B) <= 0.01f &&
           std::fabs(position.C - other.position.C) <= 0.01f && position.pose.Equals(other.position.pose, 0.0001f);
}

bool MemoryPosition::operator!=(const MemoryPosition& other) const { return !(*this == other); }

// The comparisons are case sensitive, so "X" or "A1" is rejected.
bool MemoryPosition::IsElementName(const std::string& element) {
    return element == "x" || element == "y" || element == "z" || element == "a" || element == "b" ||
           element == "c" || JointIndex(element) >= 0;
}

// Reads from position whatever the type is. On an unknown name it returns false and leaves value
// untouched.
bool MemoryPosition::GetElement(const std::string& element, float& value) const {
    if (element == "x") value = position.pose(0, 3);
    else if (element == "y") value = position.pose(1, 3);
    else if (element == "z") value = position.pose(2, 3);
    else if (element == "a") value = position.A;
    else if (element == "b") value = position.B;
    else if (element == "c") value = position.C;
    else {
        const int j = JointIndex(element);
        if (j < 0) return false;
        value = position.jointSetPoint[j];
    }
    return true;
}

// On an unknown name it returns false and changes nothing.
bool MemoryPosition::SetElement(const std::string& element, float value) {
    if (element == "x") position.pose(0, 3) = value;
    else if (element == "y") position.pose(1, 3) = value;
    else if (element == "z") position.pose(2, 3) = value;
    else if (element == "a") position.A = value;
    else if (element == "b") position.B = value;
    else if (element == "c") position.C = value;
    else {
        const int j = JointIndex(element);
        if (j < 0) return false;
        position.jointSetPoint[j] = value;
    }
    return true;
}

}  // namespace Programs
