#pragma once
// Reads the numbers of a camera's result: a value that moves the arm is taken
// only when every field is there and parses whole as a finite number (an
// integer field as a decimal that fits an int). Anything else is described,
// so the camera can log what was wrong and report "no part".

#include <cstddef>
#include <string>
#include <vector>

namespace Camera {

enum class FieldKind { Integer, Real };

// One field; false with `problem` set when it is not a number of that kind.
bool ReadField(const std::string& text, FieldKind kind, double& value, std::string& problem);

// `kinds.size()` fields separated by '#', from `from` on. With `restAllowed`
// more text may follow after a '#' (a picture, further fields); otherwise the
// text ends after the last field. False with `problem` set (it names the
// field, counted from 1) when a field is missing or unreadable.
bool ReadFields(const std::string& text, std::size_t from, const std::vector<FieldKind>& kinds,
                std::vector<double>& values, std::string& problem, bool restAllowed = false);

}  // namespace Camera
