#pragma once

// The vector type under the lane-batched transforms (see lane_fft.h): one float of each of
// kFFTLanes lanes. GCC's vector extension compiles to whatever the target offers, two SSE
// registers by default, one AVX register inside functions built for AVX2 and two NEON registers
// on arm64. The lane code uses no fused steps, so every build gives the same results bit for bit.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/audio/lane_fft.h"
#include "engine/core/cpu_features.h"

#if QUILLMARSH_ARM_NEON
#include <arm_neon.h>
#endif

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

// Comparisons (all bits set where true), selection, conversions and the transpose. GCC 12 for
// arm64 runs a lane group's arithmetic as two NEON registers but these one float at a time, so
// there they are written for NEON; every form moves or compares values exactly as the
// operators do, so the results keep their bits.
#if QUILLMARSH_ARM_NEON
// A lane group as two NEON registers and back.
using Halves = float32x4x2_t;
using IntHalves = uint32x4x2_t;

// A value's bits as another type of its size. Through memcpy GCC keeps both in registers, where a
// bit cast of the wide vector types goes through the stack.
template <typename To, typename From>
QM_LANE_INLINE To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &v, sizeof to);
  return to;
}
#endif

QM_LANE_INLINE LaneInts less(Lanes a, Lanes b) {
#if QUILLMARSH_ARM_NEON
  const auto x = bits_as<Halves>(a), y = bits_as<Halves>(b);
  return bits_as<LaneInts>(IntHalves{{vcltq_f32(x.val[0], y.val[0]), vcltq_f32(x.val[1], y.val[1])}});
#else
  return a < b;
#endif
}

QM_LANE_INLINE LaneInts is_nan(Lanes a) {
#if QUILLMARSH_ARM_NEON
  const auto x = bits_as<Halves>(a);
  return bits_as<LaneInts>(
      IntHalves{{vmvnq_u32(vceqq_f32(x.val[0], x.val[0])), vmvnq_u32(vceqq_f32(x.val[1], x.val[1]))}});
#else
  return a != a;
#endif
}

QM_LANE_INLINE LaneInts nonzero(LaneInts a) {
#if QUILLMARSH_ARM_NEON
  const auto x = bits_as<IntHalves>(a);
  return bits_as<LaneInts>(IntHalves{{vtstq_u32(x.val[0], x.val[0]), vtstq_u32(x.val[1], x.val[1])}});
#else
  return a != 0;
#endif
}

// mask ? if_true : if_false, lane by lane, for a mask made by the comparisons above.
QM_LANE_INLINE Lanes select(LaneInts mask, Lanes if_true, Lanes if_false) {
#if QUILLMARSH_ARM_NEON
  const auto m = bits_as<IntHalves>(mask);
  const auto t = bits_as<Halves>(if_true), f = bits_as<Halves>(if_false);
  return bits_as<Lanes>(Halves{{vbslq_f32(m.val[0], t.val[0], f.val[0]), vbslq_f32(m.val[1], t.val[1], f.val[1])}});
#else
  return mask ? if_true : if_false;
#endif
}

QM_LANE_INLINE bool any(LaneInts mask) {
#if QUILLMARSH_ARM_NEON
  const auto m = bits_as<IntHalves>(mask);
  return vmaxvq_u32(vorrq_u32(m.val[0], m.val[1])) != 0;
#else
  for (std::size_t lane = 0; lane < kFFTLanes; ++lane) {
    if (mask[lane] != 0) return true;
  }
  return false;
#endif
}

// Toward zero, for values inside the integer range.
QM_LANE_INLINE LaneInts truncate_to_ints(Lanes a) {
#if QUILLMARSH_ARM_NEON
  const auto x = bits_as<Halves>(a);
  return bits_as<LaneInts>(int32x4x2_t{{vcvtq_s32_f32(x.val[0]), vcvtq_s32_f32(x.val[1])}});
#else
  return __builtin_convertvector(a, LaneInts);
#endif
}

QM_LANE_INLINE Lanes to_floats(LaneInts a) {
#if QUILLMARSH_ARM_NEON
  const auto x = bits_as<int32x4x2_t>(a);
  return bits_as<Lanes>(Halves{{vcvtq_f32_s32(x.val[0]), vcvtq_f32_s32(x.val[1])}});
#else
  return __builtin_convertvector(a, Lanes);
#endif
}

#if QUILLMARSH_ARM_NEON
// Rows a0..a3 of a 4 × 4 block become its columns.
QM_LANE_INLINE void transpose4(float32x4_t& a0, float32x4_t& a1, float32x4_t& a2, float32x4_t& a3) {
  const float64x2_t t0 = vreinterpretq_f64_f32(vtrn1q_f32(a0, a1));
  const float64x2_t t1 = vreinterpretq_f64_f32(vtrn2q_f32(a0, a1));
  const float64x2_t t2 = vreinterpretq_f64_f32(vtrn1q_f32(a2, a3));
  const float64x2_t t3 = vreinterpretq_f64_f32(vtrn2q_f32(a2, a3));
  a0 = vreinterpretq_f32_f64(vtrn1q_f64(t0, t2));
  a1 = vreinterpretq_f32_f64(vtrn1q_f64(t1, t3));
  a2 = vreinterpretq_f32_f64(vtrn2q_f64(t0, t2));
  a3 = vreinterpretq_f32_f64(vtrn2q_f64(t1, t3));
}
#endif

// Rows of kFFTLanes values become columns.
QM_LANE_INLINE void transpose(Lanes* r) {
  static_assert(kFFTLanes == 8, "an 8 × 8 transpose");
#if QUILLMARSH_ARM_NEON
  // Four 4 × 4 blocks, each transposed in place, the two off the diagonal swapped.
  Halves h[8];
  for (int i = 0; i < 8; ++i) h[i] = bits_as<Halves>(r[i]);
  transpose4(h[0].val[0], h[1].val[0], h[2].val[0], h[3].val[0]);
  transpose4(h[0].val[1], h[1].val[1], h[2].val[1], h[3].val[1]);
  transpose4(h[4].val[0], h[5].val[0], h[6].val[0], h[7].val[0]);
  transpose4(h[4].val[1], h[5].val[1], h[6].val[1], h[7].val[1]);
  for (int i = 0; i < 4; ++i) {
    r[i] = bits_as<Lanes>(Halves{{h[i].val[0], h[i + 4].val[0]}});
    r[i + 4] = bits_as<Lanes>(Halves{{h[i].val[1], h[i + 4].val[1]}});
  }
#else
  // Three rounds of pairwise interleaving.
  Lanes t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  Lanes u[8];
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
#endif
}

// Whether the AVX2 builds may run here; checked once. A plain check rather than an ifunc, which
// sanitizers cannot follow.
using core::cpu_has_avx2;

}  // namespace engine::audio::lanes
