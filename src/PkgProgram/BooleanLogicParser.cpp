/*
 * Parses and evaluates boolean conditions built from true/false, numbers, comparisons, digital
 * inputs, global signals and program-memory variables. SetExpression lowercases and tokenizes the
 * text, then checks token order and parenthesis balance, clearing the tokens when it refuses.
 * Evaluate, or CheckStructure without a robot state or memory, replaces each variable token by a
 * TRUE/FALSE or NUMBER token, folds every NUMBER-comparator-NUMBER triple into TRUE/FALSE, insists
 * nothing unfolded remains, and then parses recursively over a shared position index. Operators
 * apply strictly left to right with no precedence, so "true or false and false" gives false. The
 * token vectors and position are members reused by every call.
 */
#include "PkgProgram/BooleanLogicParser.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "PkgProgram/MemoryPosition.h"
#include "PkgProgram/ProgramMemory.h"
#include "common/ConfigValue.h"
#include "common/LogSingleton.h"
#include "datatypes/RobotState.h"

namespace BooleanLogicParser {

namespace {

// Shared message for the structural errors that name no particular token.
const char* const kSyntaxError = "BooleanParser: Syntax Error!";

bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A dot may continue a word but never start one, which keeps "p1.x" element access and "1.5" in
// one word.
bool StartsWord(char c) { return IsLetter(c) || IsDigit(c) || c == '-' || c == '_' || c == '#'; }
bool ContinuesWord(char c) { return StartsWord(c) || c == '.'; }

// The channel number of "din<digits>" / "gsig<digits>", or -1 when the name
// has another form. Numbers beyond the int range saturate.
int ChannelNumber(const std::string& name, const std::string& prefix) {
    // The prefix must be followed by at least one character: "din12" gives 12, while "din" and
    // "din1a" give -1, and "din0" gives 0, which later range checks refuse.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    long long n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (!IsDigit(name[i])) return -1;
        // Accumulation stops once INT_MAX is reached; the largest step, 2147483646 * 10 + 9, still
        // fits a long long, and the return clamps the result.
        if (n < INT_MAX) n = n * 10 + (name[i] - '0');
    }
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

Parser::Parser() : memory(nullptr), position(0) {}

// A name qualifies only if every character can start a word, at least one is a letter, it is no
// keyword and it does not have the din/gsig channel form.
bool Parser::IsVariableName(const std::string& name) {
    if (name.empty()) return false;
    bool hasLetter = false;
    for (const char c : name) {
        if (!StartsWord(c)) return false;
        hasLetter = hasLetter || IsLetter(c);
    }
    if (!hasLetter || name == "true" || name == "false" || name == "and" || name == "or") return false;
    return ChannelNumber(name, "din") < 0 && ChannelNumber(name, "gsig") < 0;
}

void Parser::SetExpression(const std::string& expr) {
    expression = expr;
    Tokenize();
    try {
        CheckSyntax();
    } catch (...) {
        // A refused expression leaves nothing behind to evaluate.
        tokens.clear();
        throw;
    }
}

void Parser::Tokenize() {
    tokens.clear();
    resolvedVariables.clear();
    resolvedComparisons.clear();
    // Lowercasing makes keywords and names case-insensitive, so "DIN3 AND True" reads as "din3 and
    // true".
    for (char& c : expression) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const std::size_t n = expression.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = expression[i];
        // "!=" is no operator of its own: it becomes NEGATION followed by Equal.
        if (c == '!') {
            tokens.emplace_back(NEGATION);
        } else if (c == '(') {
            tokens.emplace_back(OpenParenthesis);
        } else if (c == ')') {
            tokens.emplace_back(ClosedParenthesis);
        } else if (c == '=') {
            tokens.emplace_back(Equal);
        } else if (c == '>' || c == '<') {
            // ">=" and "<=" form one token; the extra increment here plus the one at the end of
            // the loop step past both characters.
            const bool orEqual = i + 1 < n && expression[i + 1] == '=';
            if (c == '>') tokens.emplace_back(orEqual ? BiggerEqual : Bigger);
            else tokens.emplace_back(orEqual ? SmallerEqual : Smaller);
            if (orEqual) ++i;
        } else if (StartsWord(c)) {
            std::size_t end = i;
            bool hasLetter = false;
            // Whether the word holds any letter decides between number and variable, so "-5" is
            // read as a number and "x-5" as a variable name.
            while (end < n && ContinuesWord(expression[end])) {
                hasLetter = hasLetter || IsLetter(expression[end]);
                ++end;
            }
            const std::string word = expression.substr(i, end - i);
            if (word == "true") tokens.emplace_back(TRUE);
            else if (word == "false") tokens.emplace_back(FALSE);
            else if (word == "and") tokens.emplace_back(AND);
            else if (word == "or") tokens.emplace_back(OR);
            else if (!hasLetter) {
                // A number through the one strict reader: "1.2.3" or "5-3" is no 1.2 or 5.
                double number = 0.0;
                // Numbers are stored as float, so magnitudes beyond FLT_MAX are refused rather
                // than turned into infinity.
                if (!ConfigValue::ParseNumber(word.c_str(), number) ||
                    std::fabs(number) > static_cast<double>(FLT_MAX)) {
                    tokens.clear();
                    throw std::invalid_argument("BooleanParser: \"" + word + "\" is no number!");
                }
                tokens.emplace_back(NUMBER, word, static_cast<float>(number));
            }
            else tokens.emplace_back(VARIABLE, word, 0.0f);
            i = end;
            continue;
        }
        // Blanks and any other character are skipped.
        ++i;
    }
}

// Tracks what the previous token allows: after an operator, negation or '(' neither an operator
// nor a comparator may follow; after a comparator not even '('; after ')' no comparator. For
// example, "(a) > b" and "a > (b)" are both refused.
void Parser::CheckSyntax() const {
    bool noComparator = false;
    bool noOperator = false;
    bool noOpenParenthesis = false;
    int depth = 0;
    for (const Token& t : tokens) {
        if ((t.IsOperator() && noOperator) || (t.IsComparator() && noComparator) ||
            (t.type == OpenParenthesis && noOpenParenthesis)) {
            throw std::invalid_argument(kSyntaxError);
        }
        if (t.IsOperator() || t.type == NEGATION || t.type == OpenParenthesis) {
            noComparator = true;
            noOperator = true;
            noOpenParenthesis = false;
        } else if (t.IsComparator()) {
            noComparator = true;
            noOperator = true;
            noOpenParenthesis = true;
        } else {
            noOperator = false;
            noOpenParenthesis = true;
            noComparator = t.type == ClosedParenthesis;
        }
        if (t.type == OpenParenthesis) ++depth;
        // A closing parenthesis that takes the depth below zero has no opening partner, for
        // example in ")a(".
        if (t.type == ClosedParenthesis && --depth < 0) throw std::invalid_argument("BooleanParser: Missing (!");
    }
    if (depth > 0) throw std::invalid_argument("BooleanParser: Missing )!");
}

// The memory pointer is kept for ResolveVariable; every exception from resolution, folding or
// parsing passes to the caller.
bool Parser::Evaluate(Programs::ProgramMemory* mem, DataTypes::RobotState* state) {
    memory = mem;
    resolvedVariables.clear();
    resolvedVariables.reserve(tokens.size());
    for (const Token& t : tokens) {
        resolvedVariables.push_back(t.type == VARIABLE ? ResolveVariable(t, state) : t);
    }

    ResolveComparisons();
    RequireSolvedComparisons();

    // Parse reads the member position, so it must restart at the first folded token.
    position = 0;
    // Tokens after the top-level expression are ignored.
    return Parse(0);
}

// Validates without a state or memory: channels become TRUE and other variables NUMBER 0, so
// comparisons fold as they would at run time. The parse result is discarded; only the exceptions
// count.
void Parser::CheckStructure() {
    resolvedVariables.clear();
    resolvedVariables.reserve(tokens.size());
    for (const Token& t : tokens) {
        if (t.type != VARIABLE) {
            resolvedVariables.push_back(t);
            continue;
        }
        const int din = ChannelNumber(t.name, "din");
        const int gsig = ChannelNumber(t.name, "gsig");
        if ((din >= 0 && (din < 1 || din > static_cast<int>(DataTypes::RobotState::maxIOs))) ||
            (gsig >= 0 && (gsig < 1 || gsig > static_cast<int>(DataTypes::RobotState::maxSignals))))
            throw std::invalid_argument("BooleanParser: no such input or signal \"" + t.name + "\"!");
        resolvedVariables.push_back(din >= 0 || gsig >= 0 ? Token(TRUE) : Token(NUMBER, t.name, 0.0f));
    }
    ResolveComparisons();
    RequireSolvedComparisons();
    position = 0;
    Parse(0);
}

// A NUMBER, VARIABLE or comparator left after folding means a comparison lacked a number on one
// side; "din1 > 3", for example, resolves to TRUE > NUMBER and is refused.
void Parser::RequireSolvedComparisons() const {
    for (const Token& t : resolvedComparisons) {
        switch (t.type) {
            case TRUE: case FALSE: case NEGATION: case AND: case OR:
            case OpenParenthesis: case ClosedParenthesis:
                break;
            default:
                LogSingleton::instance()->addError("ERROR: BooleanParser - Invalid Condition, Comparison not solved!");
                throw std::invalid_argument("BooleanParser: Invalid Condition, Comparison not solved!");
        }
    }
}

Token Parser::ResolveVariable(const Token& token, DataTypes::RobotState* state) const {
    LogSingleton* log = LogSingleton::instance();
    const std::string& name = token.name;

    const int din = ChannelNumber(name, "din");
    if (din >= 0) {
        const int maxIn = static_cast<int>(DataTypes::RobotState::maxIOs);
        if (din < 1 || din > maxIn) {
            char text[96];
            std::snprintf(text, sizeof(text), "invalid DIn number in condition (%d > %d)", din, maxIn);
            log->addError(std::string("BooleanParser: ") + text);
            throw std::runtime_error(text);
        }
        if (state == nullptr) throw std::runtime_error("BooleanParser: Robot state not initialized");
        // Channels are numbered from 1, so din1 reads element 0.
        return Token(state->digitalInputs[din - 1] ? TRUE : FALSE);
    }
    const int gsig = ChannelNumber(name, "gsig");
    if (gsig >= 0) {
        const int maxSig = static_cast<int>(DataTypes::RobotState::maxSignals);
        if (gsig < 1 || gsig > maxSig) {
            char text[96];
            std::snprintf(text, sizeof(text), "invalid GSig number in condition (%d > %d)", gsig, maxSig);
            log->addError(std::string("BooleanParser: ") + text);
            throw std::runtime_error(text);
        }
        if (state == nullptr) throw std::runtime_error("BooleanParser: Robot state not initialized");
        return Token(state->globalSignals[gsig - 1] ? TRUE : FALSE);
    }

    if (memory == nullptr) {
        log->addError("BooleanParser: Memory not initialized!");
        throw std::runtime_error("BooleanParser: Memory not initialized");
    }
    // "p1.x" splits into variable p1 and element x; a name with no dot must be a number variable.
    const std::size_t dot = name.find('.');
    const std::string varName = dot == std::string::npos ? name : name.substr(0, dot);
    const std::shared_ptr<const Programs::MemoryPosition> var = memory->Get(varName);
    if (!var) {
        const std::string text = "BooleanParser: Could not find variable \"" + varName + "\"!";
        log->addError(text);
        throw std::invalid_argument(text);
    }
    if (dot == std::string::npos) {
        if (var->type != Programs::MemoryPosition::TypeNumber) {
            log->addError("Memory: Variable " + varName + " is not a number variable!");
            throw std::invalid_argument("GetFromMemory: wrong var type");
        }
        // The memory value is narrowed to float to match the token.
        return Token(NUMBER, token.name, static_cast<float>(var->number));
    }
    const std::string element = name.substr(dot + 1);
    if (var->type != Programs::MemoryPosition::TypePosition) {
        log->addError("Memory: Variable " + varName + " is not a position variable!");
        throw std::invalid_argument("GetFromMemory: wrong var type");
    }
    float value = 0.0f;
    if (!var->GetElement(element, value)) {
        log->addError("Memory: wrong element access: " + element);
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    return Token(NUMBER, token.name, value);
}

void Parser::ResolveComparisons() {
    resolvedComparisons.clear();
    resolvedComparisons.reserve(resolvedVariables.size());
    const std::size_t n = resolvedVariables.size();
    std::size_t i = 0;
    while (i < n) {
        // Folding needs exactly NUMBER, comparator, NUMBER: "3 > 2 > 1" folds to TRUE > 1, which
        // RequireSolvedComparisons then refuses.
        if (i + 2 < n && resolvedVariables[i].type == NUMBER && resolvedVariables[i + 1].IsComparator() &&
            resolvedVariables[i + 2].type == NUMBER) {
            const float a = resolvedVariables[i].value;
            const float b = resolvedVariables[i + 2].value;
            bool result = false;
            switch (resolvedVariables[i + 1].type) {
                // Float equality is exact, so values that differ only by rounding compare unequal.
                case Equal: result = a == b; break;
                case Bigger: result = a > b; break;
                case Smaller: result = a < b; break;
                case BiggerEqual: result = a >= b; break;
                case SmallerEqual: result = a <= b; break;
                default: break;
            }
            resolvedComparisons.emplace_back(result ? TRUE : FALSE);
            i += 3;
        } else {
            resolvedComparisons.push_back(resolvedVariables[i]);
            ++i;
        }
    }
}

// Reads any leading negations, one operand, then a chain of operator-operand pairs combined left
// to right.
bool Parser::Parse(int depth) {
    // The nesting limit bounds recursion for deep parentheses or negation chains.
    if (depth > MaxNesting) throw std::invalid_argument(kSyntaxError);
    const std::size_t n = resolvedComparisons.size();
    if (position >= n) throw std::invalid_argument("BooleanLogicParser: empty expression!");

    bool negate = false;
    // Negations toggle, so "!!true" leaves negate false and yields true.
    while (position < n && resolvedComparisons[position].type == NEGATION) {
        negate = !negate;
        ++position;
    }
    // Comparing with != is an exclusive or: the operand flips only when negate is set.
    bool value = ParseBoolean(depth) != negate;

    while (position < n && resolvedComparisons[position].IsOperator()) {
        const TokenTypes op = resolvedComparisons[position].type;
        ++position;
        if (position >= n) throw std::invalid_argument("BooleanParser: Missing expression after operand!");
        // The right operand is always parsed, which also advances position past it before the next
        // operator is read.
        const bool rhs = ParseBoolean(depth);  // no short-circuit
        value = op == AND ? (value && rhs) : (value || rhs);
    }
    return value;
}

bool Parser::ParseBoolean(int depth) {
    // A negation or operator with nothing after it, or an operator where an
    // operand belongs, would otherwise read past the end or recurse forever.
    if (position >= resolvedComparisons.size()) throw std::invalid_argument(kSyntaxError);
    const TokenTypes type = resolvedComparisons[position].type;
    switch (type) {
        case TRUE:
        case FALSE:
            ++position;
            return type == TRUE;
        case OpenParenthesis: {
            ++position;
            // The inner expression is parsed one level deeper and must be followed directly by
            // ')'.
            const bool value = Parse(depth + 1);
            if (position >= resolvedComparisons.size() ||
                resolvedComparisons[position].type != ClosedParenthesis) {
                throw std::invalid_argument("BooleanParser: Expecting closing parenthesis!");
            }
            ++position;
            return value;
        }
        case ClosedParenthesis:
            throw std::invalid_argument("BooleanParser: Unexpected closing parenthesis!");
        // The nested Parse applies the negation only to the next operand but then takes the
        // operators after it, so "true and !false or false" is read as true and (!false or false).
        case NEGATION:
            return Parse(depth + 1);
        default:
            throw std::invalid_argument(kSyntaxError);
    }
}

}  // namespace BooleanLogicParser
