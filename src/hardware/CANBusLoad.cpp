#include "hardware/CANBusLoad.h"

double CANBusLoad::FrameBits(int dlc) {
    const int bytes = dlc < 0 ? 0 : (dlc > 8 ? 8 : dlc);
    // Start of frame to CRC: 34 bits plus the data, where stuffing may add one bit in four after the first.
    const int stuffable = 34 + 8 * bytes;
    const int stuffBits = (stuffable - 1) / 4;
    // CRC delimiter, acknowledge, end of frame and interframe space.
    return static_cast<double>(stuffable + stuffBits + 1 + 2 + 7 + 3);
}

double CANBusLoad::FramesPerCycle(const std::vector<Frames>& frames) {
    double n = 0.0;
    for (const Frames& f : frames) n += f.perCycle;
    return n;
}

double CANBusLoad::BitsPerCycle(const std::vector<Frames>& frames) {
    double bits = 0.0;
    for (const Frames& f : frames) bits += f.perCycle * FrameBits(f.dlc);
    return bits;
}

double CANBusLoad::Load(const std::vector<Frames>& frames, double cycleMs, double bitRate) {
    if (cycleMs <= 0.0 || bitRate <= 0.0) return 0.0;
    return BitsPerCycle(frames) / (bitRate * cycleMs / 1000.0);
}
