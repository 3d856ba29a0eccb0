/*
 * Each item method skips blanks, reads one item, and then either stores it and raises m_Count or
 * sets m_Failed, after which every later item returns at once; a chain such as
 * Literal().Int().Literal() therefore stops at the first mismatch. Numbers are cut as a whole
 * blank-delimited token by NumberToken and parsed by ConfigValue. A refused number leaves the
 * position at its token and keeps its text for MalformedToken. Counter and Command build a scanner
 * for the fixed frame prefix.
 */
#include "server/HXPScanner.h"

#include <cctype>
#include <cfloat>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/ConfigValue.h"

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A number counts only when it fills its whole token: "1.5" is no "%d", "7x" no number.
bool EndsToken(const char* end) { return *end == '\0' || IsBlank(*end); }

constexpr std::size_t MalformedShown = 40;

}  // namespace

// A null text starts failed, so every item is a no-op and Count stays 0.
HXPScanner::HXPScanner(const char* text) : m_Pos(text), m_Failed(text == nullptr) {}

void HXPScanner::SkipBlanks() {
    // The first item of a format follows no blank, so nothing is skipped before it.
    if (m_First) {
        m_First = false;
        return;
    }
    while (*m_Pos != '\0' && IsBlank(*m_Pos)) ++m_Pos;
}

HXPScanner& HXPScanner::Literal(const char* word) {
    if (m_Failed) return *this;
    SkipBlanks();
    const std::size_t n = std::strlen(word);
    if (std::strncmp(m_Pos, word, n) != 0) {
        m_Failed = true;
        return *this;
    }
    m_Pos += n;
    return *this;
}

bool HXPScanner::NumberToken(std::string& token) {
    SkipBlanks();
    while (*m_Pos != '\0' && IsBlank(*m_Pos)) ++m_Pos;
    const char* end = m_Pos;
    while (*end != '\0' && !IsBlank(*end)) ++end;
    token.assign(m_Pos, static_cast<std::size_t>(end - m_Pos));
    // An empty token (the frame's end) or the end word fails without a malformed token, so
    // Malformed stays false and a missing argument is only counted short.
    if (token.empty() || token == "HXPEND") {
        m_Failed = true;
        return false;
    }
    m_Pos = end;
    return true;
}

void HXPScanner::Refuse(const std::string& token) {
    m_Failed = true;
    // The kept text is cut to MalformedShown characters.
    m_Malformed = token.substr(0, MalformedShown);
}

HXPScanner& HXPScanner::Int(int32_t& out) {
    if (m_Failed) return *this;
    const char* before = m_Pos;
    std::string token;
    if (!NumberToken(token)) return *this;
    long long value = 0;
    // A parsed value outside 32 bits is refused too: "3000000000" parses but exceeds INT32_MAX.
    if (!ConfigValue::ParseInteger(token.c_str(), value) || value < INT32_MIN || value > INT32_MAX) {
        m_Pos = before;
        Refuse(token);
        return *this;
    }
    out = static_cast<int32_t>(value);
    ++m_Count;
    return *this;
}

template <typename T>
HXPScanner& HXPScanner::Real(T& out, double limit) {
    if (m_Failed) return *this;
    const char* before = m_Pos;
    std::string token;
    if (!NumberToken(token)) return *this;
    double value = 0.0;
    // The negated comparison also refuses a NaN, since every comparison with it is false.
    if (!ConfigValue::ParseNumber(token.c_str(), value) || !(std::fabs(value) <= limit)) {
        m_Pos = before;
        Refuse(token);
        return *this;
    }
    out = static_cast<T>(value);
    ++m_Count;
    return *this;
}

// A float holds no more: 1e300 would be stored as inf.
HXPScanner& HXPScanner::Float(float& out) { return Real(out, static_cast<double>(FLT_MAX)); }

HXPScanner& HXPScanner::Double(double& out) { return Real(out, DBL_MAX); }

bool HXPScanner::NextIs(const char* word) const {
    if (m_Pos == nullptr) return false;
    const char* p = m_Pos;
    while (*p != '\0' && IsBlank(*p)) ++p;
    const std::size_t n = std::strlen(word);
    // NextIs does not move the scan position, and EndsToken keeps "HXPENDX" from counting as
    // "HXPEND".
    return std::strncmp(p, word, n) == 0 && EndsToken(p + n);
}

HXPScanner& HXPScanner::Word(std::string& out, std::size_t maxLength) {
    if (m_Failed) return *this;
    SkipBlanks();
    while (*m_Pos != '\0' && IsBlank(*m_Pos)) ++m_Pos;
    const char* start = m_Pos;
    while (*m_Pos != '\0' && !IsBlank(*m_Pos) && static_cast<std::size_t>(m_Pos - start) < maxLength) ++m_Pos;
    if (m_Pos == start) {
        m_Failed = true;
        return *this;
    }
    out.assign(start, static_cast<std::size_t>(m_Pos - start));
    ++m_Count;
    return *this;
}

int32_t HXPScanner::Counter(const char* frame) {
    int32_t counter = 0;
    // When the frame does not match, counter keeps 0.
    HXPScanner(frame).Literal("HXPSTART").Int(counter);
    return counter;
}

// The counter is stored once it has parsed, even if "CMD" or the keyword then fails to match.
HXPScanner HXPScanner::Command(const char* frame, const char* keyword, int32_t& counter) {
    HXPScanner scan(frame);
    scan.Literal("HXPSTART").Int(counter).Literal("CMD").Literal(keyword);
    return scan;
}
