#pragma once
// The controller's statistics as the soak reads them from Modbus input
// registers 13 to 16, each in the unit the controller writes it in.

#include <cstdint>

namespace SoakRegisters {

// Register 13: the period in 0.1 ms.
inline double CycleTimeMs(uint16_t reg) { return reg / 10.0; }
// Register 14: the longest cycle in 0.1 ms (microseconds / 100).
inline double MaxCycleMs(uint16_t reg) { return reg / 10.0; }
// Register 15: the cycle rate in 0.01 Hz.
inline double FrequencyHz(uint16_t reg) { return reg / 100.0; }

}  // namespace SoakRegisters
