#pragma once
// Program lines as the program files write them, for tests and benchmarks that
// build programs in code: a Joint, a Linear and a Circular move.

#include <cstdio>
#include <string>

namespace ProgramLines {

inline std::string Joint(const float a[6], float velPercent, float acc, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Joint Nr=\"1\" a1=\"%g\" a2=\"%g\" a3=\"%g\" a4=\"%g\" a5=\"%g\" a6=\"%g\" velPercent=\"%g\" "
                  "acc=\"%g\" smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  a[0], a[1], a[2], a[3], a[4], a[5], velPercent, acc, smooth);
    return text;
}

inline std::string Linear(float x, float y, float z, float a, float b, float c, float vel, float acc, float smooth) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "<Linear Nr=\"1\" x=\"%g\" y=\"%g\" z=\"%g\" a=\"%g\" b=\"%g\" c=\"%g\" vel=\"%g\" acc=\"%g\" "
                  "smooth=\"%g\" AbortCondition=\"false\"/>\n",
                  x, y, z, a, b, c, vel, acc, smooth);
    return text;
}

// A Linear move with the tool pointing down.
inline std::string Down(float x, float y, float z, float vel, float acc, float smooth) {
    return Linear(x, y, z, 180, 0, 180, vel, acc, smooth);
}

// An arc in the plane z through a point to a point, the tool pointing down.
inline std::string Arc(float viaX, float viaY, float toX, float toY, float z, float vel, float acc, float smooth) {
    char text[640];
    std::snprintf(text, sizeof(text),
                  "<Circular Nr=\"1\" AbortCondition=\"false\" vel=\"%g\" acc=\"%g\" smooth=\"%g\" useAngle=\"false\" "
                  "angle=\"0\" Source=\"numbers\" p1x=\"%g\" p1y=\"%g\" p1z=\"%g\" p2x=\"%g\" p2y=\"%g\" p2z=\"%g\" "
                  "a=\"180\" b=\"0\" c=\"180\" e1=\"0\" e2=\"0\" e3=\"0\" VariableHelperName=\"\" "
                  "VariableEndName=\"\"/>\n",
                  vel, acc, smooth, viaX, viaY, z, toX, toY, z);
    return text;
}

}  // namespace ProgramLines
