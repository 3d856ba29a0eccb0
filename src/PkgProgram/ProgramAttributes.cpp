/*
 * Checks the attributes of one program-file element against a fixed table of attribute names and
 * kinds kept per element name, and supplies the checked number readers those kinds use. Check
 * looks the element's name up in the table, then matches each attribute exactly or by letter case
 * only. An exact match whose value does not read as its kind sets the refusal. A case variant that
 * the element lacks also sets it, and any other name goes to the unknown list. Only the first
 * refusal is kept, while unknown names keep being gathered, and Shown builds the quoted attribute
 * text that refusals carry.
 */
#include "PkgProgram/ProgramAttributes.h"

#include <strings.h>
#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/ConfigValue.h"

namespace ProgramAttributes {

namespace {

// Which reader Check applies to an attribute value; Text accepts any value.
enum class Kind {
    Text,
    Int,
    Number,
    Bool,
    // A number, or "true"/"false" as earlier program writers put it for smoothing: read as 0.
    NumberOrWord,
};

// The name is compared exactly, and the kind selects the reader in Readable.
struct Attribute {
    const char* name;
    Kind kind;
};

using Table = std::map<std::string, std::vector<Attribute>>;

// Appends each given name as a Number after the element's own attributes; Joint, for example,
// gains a1 to a6 and e1 to e3 as numbers.
std::vector<Attribute> With(std::vector<Attribute> own, std::initializer_list<const char*> numbers) {
    for (const char* n : numbers) own.push_back({n, Kind::Number});
    return own;
}

const Table& Elements() {
    // A function-local static, so the table is built once, on the first call. Element names are
    // looked up with exact case, so an element "linear" is not found and Check returns an empty
    // result for it.
    static const Table table = [] {
        const Kind T = Kind::Text, I = Kind::Int, N = Kind::Number;
        Table t;
        // The header check reads its own number with its own refusal.
        t["Header"] = {{"Software", T}, {"RobotType", T}, {"RobotName", T}, {"GripperType", T}, {"VelocitySetting", T}};
        t["Joint"] = With({{"Source", T}, {"velPercent", N}, {"acc", N}, {"smooth", N}, {"AbortCondition", T},
                           {"VariableName", T}},
                          {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3"});
        // Only Linear's smooth accepts the words as well as numbers; smooth on the other motions
        // must be a number.
        t["Linear"] = With({{"Source", T}, {"vel", N}, {"acc", N}, {"smooth", Kind::NumberOrWord},
                            {"AbortCondition", T}, {"VariableName", T}},
                           {"x", "y", "z", "a", "b", "c", "e1", "e2", "e3"});
        t["Relative"] = With({{"acc", N}, {"smooth", N}, {"AbortCondition", T}, {"MoType", T}, {"velPercent", N},
                              {"vel", N}},
                             {"a1", "a2", "a3", "a4", "a5", "a6", "x", "y", "z", "e1", "e2", "e3"});
        t["Circular"] = With({{"AbortCondition", T}, {"vel", N}, {"acc", N}, {"smooth", N}, {"useAngle", Kind::Bool},
                              {"angle", N}, {"Source", T}, {"VariableHelperName", T}, {"VariableEndName", T}},
                             {"p1x", "p1y", "p1z", "p2x", "p2y", "p2z", "a", "b", "c", "e1", "e2", "e3"});
        t["Comment"] = {};
        t["Pause"] = {};
        t["Stop"] = {};
        t["System"] = {};
        t["Wait"] = {{"Type", T}, {"Seconds", N}, {"Condition", T}};
        // Value and ValueJoints hold one or several numbers by type; the command reads them whole.
        t["Store"] = {{"Type", T}, {"Name", T}, {"Value", T}, {"ValueJoints", T}};
        t["MathOperator"] = {{"Function", T}, {"FirstOperand", T}, {"SecondOperand", T}};
        t["Plugin"] = {{"PluginName", T}, {"VarTargetPos", T}, {"VarModelClass", T}};
        t["Camera"] = {{"CameraName", T}, {"CameraType", T}, {"VarTargetPos", T}, {"VarModelClass", T}};
        t["CameraTrigger"] = {{"CameraName", T}};
        t["Output"] = {{"Channel", T}, {"State", T}};
        t["Gripper"] = {{"Position", N}};
        t["SetVel"] = {{"Joint", I}, {"Vel", N}, {"Acc", N}};
        t["MatrixDefinition"] = {{"CntX", I}, {"CntY", I}, {"Name", T}, {"VarPointA", T}, {"VarPointB", T},
                                 {"VarPointC", T}};
        t["MatrixQuery"] = {{"Name", T},         {"VarIndex", T}, {"VarTargetPos", T},
                            {"VarCntX", T},      {"VarCntY", T}};
        t["Sub"] = {{"File", T}};
        t["Loop"] = {{"Mode", T}, {"Times", I}, {"Condition", T}};
        t["Matrix"] = {{"CntX", I},         {"CntY", I},         {"VarPointA", T}, {"VarPointB", T},
                       {"VarPointC", T},    {"VarTargetPos", T}, {"VarCntX", T},   {"VarCntY", T}};
        t["If"] = {{"Condition", T}};
        // Closing elements carry no attributes of their own, only the Nr and Descr added below.
        for (const char* closer : {"EndLoop", "MatrixEnd", "Else", "EndIf"}) t[closer] = {};
        // Every element is numbered and may carry a description.
        for (auto& entry : t) {
            // Header gets no Nr or Descr, so those two attributes on a Header land in the unknown
            // list.
            if (entry.first == "Header") continue;
            entry.second.push_back({"Nr", I});
            entry.second.push_back({"Descr", T});
        }
        return t;
    }();
    return table;
}

// These four are the blanks that OutOfIntRange and ParseBool skip; other whitespace counts as
// text.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The phrase after "is not" in a refusal. Text returns the empty string, but Readable never
// refuses Text, so that text is never shown.
const char* Expected(Kind kind) {
    switch (kind) {
        case Kind::Int: return "a whole number";
        case Kind::Number: return "a number";
        case Kind::Bool: return "true or false";
        case Kind::NumberOrWord: return "a number";
        case Kind::Text: break;
    }
    return "";
}

// Only whether the reading succeeds matters; the parsed values are thrown away. For NumberOrWord
// the words match in any case, so "TRUE" passes.
bool Readable(Kind kind, const char* text) {
    float number = 0.0f;
    int whole = 0;
    bool flag = false;
    switch (kind) {
        case Kind::Text: return true;
        case Kind::Int: return ParseInt(text, whole);
        case Kind::Number: return ParseNumber(text, number);
        case Kind::Bool: return ParseBool(text, flag);
        case Kind::NumberOrWord:
            return ParseNumber(text, number) || strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0;
    }
    return false;
}

// Digits only (a sign and blanks aside), but beyond the int range.
bool OutOfIntRange(const char* text) {
    const char* p = text;
    while (Blank(*p)) ++p;
    if (*p == '+' || *p == '-') ++p;
    // At least one digit must follow the optional sign, so "-" or "" gives false.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    while (Blank(*p)) ++p;
    // Anything after the digits and trailing blanks, such as "12a" or "1.5", gives false, so the
    // refusal reads "is not a whole number".
    return *p == '\0';
}

}  // namespace

// Reads through ConfigValue into a double, then narrows it to a float. "1e39" parses as a double
// but is refused here. On any refusal `value` is left untouched.
bool ParseNumber(const char* text, float& value) {
    double parsed = 0.0;
    if (!ConfigValue::ParseNumber(text, parsed)) return false;
    // Beyond the float range it would become infinite.
    if (std::fabs(parsed) > static_cast<double>(FLT_MAX)) return false;
    value = static_cast<float>(parsed);
    return true;
}

// Reads as long long and then refuses anything outside int, so "2147483648" fails while
// "2147483647" passes; `value` is untouched on failure.
bool ParseInt(const char* text, int& value) {
    long long parsed = 0;
    if (!ConfigValue::ParseInteger(text, parsed) || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Blanks are trimmed at both ends before matching. "1" and "0" must match exactly, so " 1 " passes
// but "01" does not. A null text returns false.
bool ParseBool(const char* text, bool& value) {
    if (text == nullptr) return false;
    std::string word(text);
    while (!word.empty() && Blank(word.back())) word.pop_back();
    std::size_t start = 0;
    while (start < word.size() && Blank(word[start])) ++start;
    word = word.substr(start);
    if (strcasecmp(word.c_str(), "true") == 0 || word == "1") {
        value = true;
        return true;
    }
    if (strcasecmp(word.c_str(), "false") == 0 || word == "0") {
        value = false;
        return true;
    }
    return false;
}

// Control characters become '?' so a value holding a newline stays on one line of a message. A
// missing attribute reads "name missing".
std::string Shown(const tinyxml2::XMLElement* element, const char* name) {
    const char* text = element != nullptr ? element->Attribute(name) : nullptr;
    if (text == nullptr) return std::string(name) + " missing";
    constexpr std::size_t Longest = 40;
    std::string shown;
    for (const char* c = text; *c != '\0' && shown.size() < Longest; ++c)
        shown += std::iscntrl(static_cast<unsigned char>(*c)) ? '?' : *c;
    // The length of the full value decides the cut: a 41-character value shows its first 40
    // characters followed by "...".
    if (std::char_traits<char>::length(text) > Longest) shown += "...";
    return std::string(name) + "=\"" + shown + "\"";
}

Result Check(const tinyxml2::XMLElement* element) {
    Result result;
    // A null element or an element name outside the table both give an empty refusal and no
    // unknown names.
    if (element == nullptr) return result;
    const auto found = Elements().find(element->Name());
    if (found == Elements().end()) return result;
    const std::vector<Attribute>& known = found->second;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
        const Attribute* exact = nullptr;
        const Attribute* otherCase = nullptr;
        // Every known name is compared; an exact match wins over a case variant.
        for (const Attribute& k : known) {
            if (std::string(k.name) == a->Name()) exact = &k;
            else if (strcasecmp(k.name, a->Name()) == 0) otherCase = &k;
        }
        if (exact != nullptr) {
            // The loop goes on after a refusal, so later unknown names are still gathered.
            if (!Readable(exact->kind, a->Value()) && result.refusal.empty())
                result.refusal = Shown(element, a->Name()) +
                                 (exact->kind == Kind::Int && OutOfIntRange(a->Value()) ? " is out of range"
                                                                                          : std::string(" is not ") +
                                                                                                Expected(exact->kind));
            continue;
        }
        // A case variant is refused only when the correct spelling is absent. On Linear, X="2"
        // alone gives: attribute X="2" is not known, the attribute is "x". With x="1" also
        // present, X goes to the unknown list instead.
        if (otherCase != nullptr && element->Attribute(otherCase->name) == nullptr) {
            if (result.refusal.empty())
                result.refusal = "attribute " + Shown(element, a->Name()) + " is not known, the attribute is \"" +
                                 otherCase->name + "\"";
            continue;
        }
        result.unknown.push_back(a->Name());
    }
    return result;
}

}  // namespace ProgramAttributes
