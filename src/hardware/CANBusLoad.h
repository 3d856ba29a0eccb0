#pragma once
// What a configuration puts on the CAN bus in one robot cycle, and the share
// of the bus that takes. Bits are counted for standard (11-bit) frames with the
// most stuff bits a frame can carry and the interframe space, so the estimate
// errs on the side of a full bus.

#include <vector>

class CANBusLoad {
public:
    // Frames of one data length, and how many of them a cycle sends on average.
    struct Frames {
        int dlc = 0;
        double perCycle = 0.0;
    };

    // The bit rate assumed where nothing configures one.
    static constexpr double DefaultBitRate = 1000000.0;

    static double FrameBits(int dlc);
    static double FramesPerCycle(const std::vector<Frames>& frames);
    static double BitsPerCycle(const std::vector<Frames>& frames);
    // Share of the bus (1.0: all of it) the frames take at one cycle each `cycleMs`.
    static double Load(const std::vector<Frames>& frames, double cycleMs, double bitRate = DefaultBitRate);
};
