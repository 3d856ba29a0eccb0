#pragma once
// Blended programs drawn at random from a fixed seed, for the tests and the benchmark of the manual
// mode: Joint, Linear, Circular and Relative moves on the six-axis sample's arm, each corner blended by
// a smooth of 20 to 100 and the last move stopping exactly. The same seed gives the same program on
// every machine (the draws use no library distribution).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ProgramLines.h"

namespace BlendedPrograms {

// What a program is made of.
enum Kind { Joints, Cartesian, Mixed };

struct Case {
    const char* name;
    Kind kind;
    uint32_t seed;
    int moves;
};

// The table: every kind, blends from 20 to 100 (a joint program of six moves blended by 80 and 20 is
// the one that hung).
inline const std::vector<Case>& Table() {
    static const std::vector<Case> table = {
        {"joints A", Joints, 11, 6},   {"joints B", Joints, 23, 6},   {"joints C", Joints, 37, 8},
        {"cartesian A", Cartesian, 5, 6}, {"cartesian B", Cartesian, 17, 7}, {"mixed A", Mixed, 3, 7},
        {"mixed B", Mixed, 29, 7},
    };
    return table;
}

// Draws from a linear congruential sequence.
class Draw {
public:
    explicit Draw(uint32_t seed) : state(seed * 2654435761u + 12345u) {}
    // Uniform in [from, to].
    float In(float from, float to) {
        state = state * 1664525u + 1013904223u;
        return from + (to - from) * static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    }
    int Pick(int n) { return static_cast<int>(In(0.0f, static_cast<float>(n) - 0.001f)); }

private:
    uint32_t state;
};

// The joints a program starts from (and its first Joint move goes to): the tool down over the table.
inline const float* Home() {
    static const float home[6] = {0, 17.827632f, 100.7325f, 0, 61.445f, 0};
    return home;
}

inline std::string Relative(const char* type, float x, float y, float z, float vel, float smooth) {
    char text[320];
    std::snprintf(text, sizeof(text),
                  "<Relative Nr=\"1\" MoType=\"%s\" x=\"%g\" y=\"%g\" z=\"%g\" vel=\"%g\" acc=\"100\" smooth=\"%g\" "
                  "AbortCondition=\"false\"/>\n",
                  type, x, y, z, vel, smooth);
    return text;
}

// The program body of a case (without the Program element).
inline std::string Body(const Case& c) {
    Draw draw(c.seed);
    std::string body;
    auto smooth = [&](int i) { return i + 1 < c.moves ? static_cast<float>(20 + 10 * draw.Pick(9)) : 0.0f; };
    // Where the tool is after the last Cartesian move (the tool down), for the next one.
    float x = 480.0f, y = 0.0f, z = 320.0f;
    bool down = false;
    for (int i = 0; i < c.moves; ++i) {
        const float s = smooth(i);
        const bool joint = c.kind == Joints || (c.kind == Mixed && draw.Pick(3) == 0) || (c.kind != Joints && i == 0);
        if (joint) {
            const float a[6] = {draw.In(-60, 60), draw.In(0, 40), draw.In(60, 110),
                                draw.In(-40, 40), draw.In(30, 90), draw.In(-60, 60)};
            // The first move of a Cartesian program brings the tool down over the table.
            body += ProgramLines::Joint(i == 0 && c.kind != Joints ? Home() : a, draw.In(60, 100), 100, s);
            down = i == 0 && c.kind != Joints;
            if (down) x = 480.0f, y = 0.0f, z = 320.0f;
            continue;
        }
        if (!down) {
            // A Cartesian move after a Joint move of the mixed kind starts from a line to the table.
            x = draw.In(420, 540), y = draw.In(-100, 100), z = draw.In(280, 380);
            body += ProgramLines::Down(x, y, z, draw.In(150, 250), 100, s);
            down = true;
            continue;
        }
        switch (draw.Pick(3)) {
            case 0: {
                x = draw.In(420, 540), y = draw.In(-100, 100), z = draw.In(280, 380);
                body += ProgramLines::Linear(x, y, z, 180 + draw.In(-10, 10), draw.In(-10, 10), 180, draw.In(150, 250),
                                             100, s);
                break;
            }
            case 1: {
                // Toward the middle of the box, so that the tool stays over the table.
                const float dx = (480.0f - x) * 0.5f + draw.In(-40, 40);
                const float dy = (0.0f - y) * 0.5f + draw.In(-40, 40);
                const float dz = (330.0f - z) * 0.5f + draw.In(-30, 30);
                body += Relative("CARTBASE", dx, dy, dz, draw.In(150, 250), s);
                x += dx, y += dy, z += dz;
                break;
            }
            default: {
                const float toX = draw.In(430, 530), toY = draw.In(-90, 90);
                const float viaX = (x + toX) * 0.5f + draw.In(-30, 30), viaY = (y + toY) * 0.5f + draw.In(-30, 30);
                body += ProgramLines::Arc(viaX, viaY, toX, toY, z, draw.In(150, 250), 100, s);
                x = toX, y = toY;
                break;
            }
        }
    }
    return body;
}

// A polyline drawn from a seed whose every third line is under 1 mm (0.2 to 1 mm, the others 5 to
// 20 mm), as a contour digitised unevenly: 120 lines within 80 mm of the table's middle, the
// direction turning by up to 50 degrees at each corner, each corner blended by 50.
inline std::string ShortLinePolyline(uint32_t seed) {
    Draw draw(seed);
    std::string body;
    double x = 480.0, y = 0.0, z = 320.0, heading = draw.In(-3.14159f, 3.14159f);
    const float vel = draw.In(150, 250);
    body += ProgramLines::Down(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), vel, 100, 0);
    constexpr int Lines = 120;
    for (int i = 0; i < Lines; ++i) {
        heading += draw.In(-0.87f, 0.87f);
        // Kept over the table: more than 60 mm out, it heads back toward the middle.
        if (std::hypot(x - 480.0, y) > 60.0) heading = std::atan2(-y, 480.0 - x) + draw.In(-0.5f, 0.5f);
        const double step = i % 3 == 0 ? draw.In(0.2f, 1.0f) : draw.In(5.0f, 20.0f);
        x += step * std::cos(heading);
        y += step * std::sin(heading);
        z += 0.2 * step * draw.In(-1.0f, 1.0f);
        body += ProgramLines::Down(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), vel, 100,
                                   i + 1 < Lines ? 50 : 0);
    }
    return body;
}

}  // namespace BlendedPrograms
