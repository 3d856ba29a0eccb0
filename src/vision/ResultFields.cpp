/*
 * Parses the '#'-separated numeric fields of a camera result with strict checks. ReadField accepts
 * one decimal integer or finite real and describes any rejection. ReadFields walks the text field
 * by field with it, naming the failing field counted from 1, and refuses extra fields unless told
 * otherwise.
 */
#include "vision/ResultFields.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace Camera {

namespace {

// Shown in a log line: short, and no control bytes from the wire.
std::string Shown(const std::string& text) {
    std::string shown;
    // Keeps the first 24 characters and turns any byte outside printable ASCII into '?', so 12
    // followed by a newline shows as '12?'.
    for (const char c : text.substr(0, 24)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > 24) shown += "...";
    return "'" + shown + "'";
}

}  // namespace

bool ReadField(const std::string& text, FieldKind kind, double& value, std::string& problem) {
    if (text.empty()) {
        problem = "is empty";
        return false;
    }
    // strtod and strtol skip leading blanks and strtod reads hexadecimal: a field is a decimal number alone.
    const char first = text[0];
    // Rejects a leading blank, a word such as inf or nan, and any x, so " 5" and "0x1A" fail
    // although strtod would accept them.
    if (!((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') ||
        text.find_first_of("xX") != std::string::npos) {
        problem = Shown(text) + " is not a number";
        return false;
    }
    const char* begin = text.c_str();
    char* stop = nullptr;
    errno = 0;
    if (kind == FieldKind::Integer) {
        const long parsed = std::strtol(begin, &stop, 10);
        // The whole text must be consumed: "12.5" stops at the dot and is not a whole number.
        if (stop != begin + text.size()) {
            problem = Shown(text) + " is not a whole number";
            return false;
        }
        // long may be wider than int: "3000000000" parses without ERANGE on a 64-bit long yet
        // exceeds INT_MAX.
        if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
            problem = Shown(text) + " is out of range";
            return false;
        }
        value = static_cast<double>(parsed);
        return true;
    }
    const double parsed = std::strtod(begin, &stop);
    if (stop != begin + text.size() || stop == begin) {
        problem = Shown(text) + " is not a number";
        return false;
    }
    // strtod overflow gives infinity, caught by isfinite; "1e39" is a finite double but above
    // FLT_MAX, so it could not become a float.
    if (!std::isfinite(parsed) || std::fabs(parsed) > FLT_MAX) {
        problem = Shown(text) + " is not a finite number";
        return false;
    }
    value = parsed;
    return true;
}

bool ReadFields(const std::string& text, std::size_t from, const std::vector<FieldKind>& kinds,
                std::vector<double>& values, std::string& problem, bool restAllowed) {
    // Zeroed first, so after a failure the bad field and those after it stay 0.
    values.assign(kinds.size(), 0.0);
    std::size_t at = from;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string field = "field " + std::to_string(i + 1) + " ";
        // Only true for field 1 when `from` lies beyond the text; later positions always follow a
        // '#' inside it.
        if (at > text.size()) {
            problem = field + "is missing";
            return false;
        }
        const bool last = i + 1 == kinds.size();
        // Example: "R#12#3.5" from 2 with kinds Integer, Real reads "12" up to the '#' at 4, moves
        // to 5, and takes "3.5" up to the end as the last field.
        std::size_t stop = text.find('#', at);
        if (stop == std::string::npos) stop = text.size();
        if (!last && stop == text.size()) {
            // This one may be readable, but the fields after it are not there.
            std::string unused;
            double ignored = 0.0;
            // With kinds Integer, Real, the text "12" gives "field 2 is missing" and "ab" gives
            // field 1's own problem instead.
            if (!ReadField(text.substr(at), kinds[i], ignored, unused)) {
                problem = field + unused;
            } else {
                problem = "field " + std::to_string(i + 2) + " is missing";
            }
            return false;
        }
        std::string why;
        if (!ReadField(text.substr(at, stop - at), kinds[i], values[i], why)) {
            problem = field + why;
            return false;
        }
        at = stop + 1;
        // A '#' after the last field, even with nothing behind it as in "3.5#", is refused unless
        // restAllowed.
        if (last && stop != text.size() && !restAllowed) {
            problem = "more than " + std::to_string(kinds.size()) + " fields";
            return false;
        }
    }
    return true;
}

}  // namespace Camera
