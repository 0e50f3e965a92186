#pragma once
// Rates in the video answers are shown to two decimals, halves rounded away from zero.

#include <cmath>

namespace qmaudio {

inline double round_to_hundredths(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace qmaudio
