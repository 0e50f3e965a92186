#pragma once

#include <cstddef>

namespace engine::audio {

// Complex values from natural-log magnitudes and phases, kFFTLanes at a time (the lane layout of
// lane_fft.h): for each of `groups` lane groups g, the magnitude m = min(e^log_magnitude, cap)
// (a NaN stays NaN) and the value (m·cos(phase), m·sin(phase)), its real parts written to
// out[2g·kFFTLanes + lane] and its imaginary parts to out[(2g+1)·kFFTLanes + lane].
//
// The exponential, sine and cosine are single-precision polynomials on the SIMD lanes, within
// a few units in the last place of the library's functions; phases beyond a few thousand radians
// take the library's functions. A value depends only on its own inputs, bit for bit on every
// machine.
void capped_polar_lanes(const float* log_magnitude, const float* phase, std::size_t groups, float cap, float* out);

}  // namespace engine::audio
