#pragma once

// The vector type under the lane-batched transforms (see lane_fft.h): one float of each of
// kFFTLanes lanes. GCC's vector extension compiles to whatever the target offers, two SSE
// registers by default and one AVX register inside functions built for AVX2. The lane code uses
// no fused steps, so both builds give the same results bit for bit.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/audio/lane_fft.h"
#include "engine/core/cpu_features.h"

namespace engine::audio::lanes {

typedef float Lanes __attribute__((vector_size(kFFTLanes * sizeof(float))));
typedef std::int32_t LaneInts __attribute__((vector_size(kFFTLanes * sizeof(std::int32_t))));

// Helpers are always inlined into the target-specific functions that use them.
#define QM_LANE_INLINE __attribute__((always_inline)) inline

QM_LANE_INLINE Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

QM_LANE_INLINE void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

QM_LANE_INLINE Lanes broadcast(float value) { return Lanes{} + value; }

// Whether the AVX2 builds may run here; checked once. A plain check rather than an ifunc, which
// sanitizers cannot follow.
using core::cpu_has_avx2;

}  // namespace engine::audio::lanes
