/*
 * Shared, stateless helpers for the commands. They cover printf-style formatting, the link text of
 * a command, XML escaping, shortest round-trip float text and line output. They also evaluate and
 * check conditions, test for an XML attribute, parse strict decimal number lists and add 32-bit
 * integers with saturation.
 */
#include "PkgProgram/CommandSupport.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <tinyxml2.h>
#include <vector>

#include "PkgProgram/BooleanLogicParser.h"
#include "PkgProgram/BooleanLogicParserFrontend.h"
#include "PkgProgram/Command.h"

namespace CommandSupport {

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf consumes its va_list, so the length is measured on a copy and args stays usable
    // for the real write.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // A zero or negative length, from an empty result or an encoding error, gives an empty string.
    if (length > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(args);
    return text;
}

std::string LinkText(const Command& command) {
    return Format(" - Pre: %d - Succ: %d %d %d", command.pre, command.succ[0], command.succ[1], command.succ[2]);
}

// Output is meant for double-quoted attributes, so the apostrophe is left alone. Control
// characters become numeric references; for example, a tab becomes "&#x9;" and a newline "&#xA;".
std::string EscapeXml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += Format("&#x%X;", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string FloatText(float value) {
    // Tries 1 to 8 significant digits and returns the first that strtof reads back exactly; for
    // example, 0.5f gives "0.5". NaN never compares equal, so it falls through to %.9g.
    for (int precision = 1; precision < 9; ++precision) {
        const std::string text = Format("%.*g", precision, static_cast<double>(value));
        if (std::strtof(text.c_str(), nullptr) == value) return text;
    }
    return Format("%.9g", static_cast<double>(value));
}

void WriteLine(std::ofstream* out, const std::string& line) {
    // A null stream is skipped; every line is flushed at once.
    if (out == nullptr) return;
    *out << line << "\n";
    out->flush();
}

bool EvaluateCondition(const std::string& condition, Programs::ProgramMemory* memory,
                       DataTypes::RobotState* state) {
    // The condition is parsed anew on each call.
    BooleanLogicParserFrontend parser;
    parser.SetExpression(condition);
    return parser.GetCurrentResult(memory, state);
}

std::string ConditionFault(const std::string& condition) {
    try {
        BooleanLogicParser::Parser parser;
        parser.SetExpression(condition);
        parser.CheckStructure();
    } catch (const std::exception& e) {
        return "Condition \"" + condition + "\": " + e.what();
    }
    // An empty string means the condition's structure passed the check.
    return std::string();
}

bool HasAttribute(const tinyxml2::XMLElement* element, const char* name) {
    return element != nullptr && element->Attribute(name) != nullptr;
}

// Splits on blanks and fails on the first bad word; empty or all-blank text succeeds with no
// values.
bool ParseNumbers(const std::string& text, std::vector<float>& values) {
    values.clear();
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        while (i < n && blank(text[i])) ++i;
        if (i == n) break;
        std::size_t end = i;
        while (end < n && !blank(text[end])) ++end;
        const std::string word = text.substr(i, end - i);
        // Decimal only: strtod would also take hexadecimal words, "inf" and "nan".
        for (char c : word) {
            const bool decimal = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
            if (!decimal) return false;
        }
        char* stop = nullptr;
        const double value = std::strtod(word.c_str(), &stop);
        if (stop == word.c_str() || *stop != '\0') return false;
        const float single = static_cast<float>(value);
        // Also catches values that fit in a double but not a float; for example, "1e39" returns
        // false.
        if (!std::isfinite(value) || !std::isfinite(single)) return false;
        values.push_back(single);
        i = end;
    }
    return true;
}

int32_t SaturatingAdd(int32_t a, int32_t b) {
    // The sum is taken in 64 bits, which cannot overflow. For example, INT32_MAX + 1 returns
    // INT32_MAX.
    const int64_t sum = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(sum);
}

}  // namespace CommandSupport
