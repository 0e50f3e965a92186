#pragma once

#include <vector>

namespace engine::audio {

// Divides by the peak magnitude when it exceeds 1 (NaN values never count as the peak), then clamps
// every value to [-1, 1]; a NaN stays NaN and an empty vector is left alone.
void normalize_peak_to_unit_range_and_clamp_in_place(std::vector<float>& samples);

// sqrt(sum of x² / n), summed and rooted in double, rounded to float; empty input fails with
// "RMS input samples must not be empty".
float root_mean_square_or_throw(const std::vector<float>& samples);

}  // namespace engine::audio
