#pragma once

#include <cstddef>

namespace engine::audio {

// Element-wise loops built on fused multiply-adds, run on the CPU's FMA unit when it has one and
// through the C library otherwise: a fused step is exactly rounded either way, so the results are
// the same bit for bit on every machine.

// acc[i] = fma(a[i], b[i], acc[i])
void fma_accumulate(const float* a, const float* b, float* acc, size_t n);

// Windowed overlap-add of `count` frames of `length` samples, `hop` apart: for frame f (at
// frames + f·frame_stride) and k < length, acc[f·hop + k] = fma(frame[k], window[k], acc[f·hop + k]),
// frames in order. A frame stride of 0 adds the window itself each time (its squares).
void overlap_add(const float* frames, const float* window, size_t frame_stride, size_t count, size_t length,
                 size_t hop, float* acc);

// sqrt(fma(re, re, im·im)) of `bins` complex values per lane of a batch in the lane layout of
// LaneRealFFT (real parts of bin k at values[2k·kFFTLanes + lane], imaginary parts at
// values[(2k+1)·kFFTLanes + lane]): out[k·out_stride + lane] for every bin k and lane.
void lane_complex_modulus(const float* values, size_t bins, float* out, size_t out_stride);

}  // namespace engine::audio
