/*
 * Runs three float loops built on fused multiply-adds: a plain accumulate, a windowed overlap-add
 * and a complex modulus over lane groups. The public functions at the end test the CPU features on
 * x86 and pass their arguments unchanged to a copy built for the vector unit or to the portable
 * loop. All copies take the same rounding steps, so the choice affects speed and not values.
 * Nothing is allocated or stored between calls, and the caller must size every buffer.
 */
#include "engine/audio/vector_fma.h"

#include <cmath>

#include "engine/audio/lane_fft.h"
#include "engine/core/cpu_features.h"

#if QUILLMARSH_X86_DISPATCH
#include <immintrin.h>
#endif
#if QUILLMARSH_ARM_NEON
#include <arm_neon.h>
#endif

namespace engine::audio {
namespace {

// Each loop is compiled twice, once for the FMA unit; the choice is made once at run time (a
// plain check rather than an ifunc, which sanitizers cannot follow).
using core::cpu_has_avx2_fma;
using core::cpu_has_fma;

// Forced inlining lets the body be compiled again inside the FMA wrapper with that wrapper's
// instruction set; as an ordinary call it would keep the baseline code.
__attribute__((always_inline)) inline void fma_accumulate_loop(const float* a, const float* b, float* acc, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
}

QUILLMARSH_X86_TARGET("fma") void fma_accumulate_on_fma(const float* a, const float* b, float* acc, size_t n) {
  fma_accumulate_loop(a, b, acc, n);
}

// The output moves by hop while the input moves by frame_stride, so acc needs (count - 1) * hop +
// length floats. With count 3, hop 2 and length 4 that is 8, and acc[2] receives frame 0 first and
// then frame 1.
__attribute__((always_inline)) inline void overlap_add_loop(const float* frames, const float* window,
                                                            size_t frame_stride, size_t count, size_t length,
                                                            size_t hop, float* acc) {
  for (size_t f = 0; f < count; ++f) {
    const float* frame = frames + f * frame_stride;
    float* out = acc + f * hop;
    for (size_t k = 0; k < length; ++k) out[k] = std::fma(frame[k], window[k], out[k]);
  }
}

QUILLMARSH_X86_TARGET("fma") void overlap_add_on_fma(const float* frames, const float* window, size_t frame_stride,
                                                       size_t count, size_t length, size_t hop, float* acc) {
  overlap_add_loop(frames, window, frame_stride, count, length, hop, acc);
}

[[maybe_unused]] void lane_complex_modulus_loop(const float* values, size_t bins, float* out, size_t out_stride) {
  for (size_t k = 0; k < bins; ++k) {
    // With eight lanes, bin 1 has its real parts at 16 to 23 and its imaginary parts at 24 to 31.
    const float* re = values + 2 * k * kFFTLanes;
    const float* im = re + kFFTLanes;
    for (size_t lane = 0; lane < kFFTLanes; ++lane) {
      // The imaginary square is rounded before the fused step and the real square is not, so
      // swapping them could change the last bit and break agreement with the vector forms.
      out[k * out_stride + lane] = std::sqrt(std::fma(re[lane], re[lane], im[lane] * im[lane]));
    }
  }
}

#if QUILLMARSH_X86_DISPATCH
// The square root and the fused step are exactly rounded in both forms, so they agree bit for bit.
QUILLMARSH_X86_TARGET("avx2,fma") void lane_complex_modulus_on_avx2(const float* values, size_t bins, float* out,
                                                                     size_t out_stride) {
  static_assert(kFFTLanes == 8, "one AVX register per lane group");
  for (size_t k = 0; k < bins; ++k) {
    const __m256 re = _mm256_loadu_ps(values + 2 * k * kFFTLanes);
    const __m256 im = _mm256_loadu_ps(values + (2 * k + 1) * kFFTLanes);
    // Eight floats are stored per bin, so an out_stride below eight would overwrite part of the
    // previous bin.
    _mm256_storeu_ps(out + k * out_stride, _mm256_sqrt_ps(_mm256_fmadd_ps(re, re, _mm256_mul_ps(im, im))));
  }
}
#endif

#if QUILLMARSH_ARM_NEON
// The same steps, a lane group in two NEON registers (the library's square root keeps errno
// handling, which holds the loop above to one value at a time).
void lane_complex_modulus_on_neon(const float* values, size_t bins, float* out, size_t out_stride) {
  static_assert(kFFTLanes == 8, "two NEON registers per lane group");
  for (size_t k = 0; k < bins; ++k) {
    const float* re = values + 2 * k * kFFTLanes;
    const float* im = re + kFFTLanes;
    for (size_t half = 0; half < kFFTLanes; half += 4) {
      const float32x4_t r = vld1q_f32(re + half);
      const float32x4_t i = vld1q_f32(im + half);
      // vfmaq_f32 takes the addend first, which makes this i * i + r * r with only the first
      // product rounded separately.
      vst1q_f32(out + k * out_stride + half, vsqrtq_f32(vfmaq_f32(vmulq_f32(i, i), r, r)));
    }
  }
}
#endif

}  // namespace

void lane_complex_modulus(const float* values, size_t bins, float* out, size_t out_stride) {
#if QUILLMARSH_X86_DISPATCH
  // The callee is compiled for both AVX2 and FMA, so both must be present or it could hit an
  // illegal instruction.
  if (cpu_has_avx2_fma()) {
    lane_complex_modulus_on_avx2(values, bins, out, out_stride);
    return;
  }
#endif
#if QUILLMARSH_ARM_NEON
  lane_complex_modulus_on_neon(values, bins, out, out_stride);
#else
  lane_complex_modulus_loop(values, bins, out, out_stride);
#endif
}

void overlap_add(const float* frames, const float* window, size_t frame_stride, size_t count, size_t length,
                 size_t hop, float* acc) {
  if (cpu_has_fma()) {
    overlap_add_on_fma(frames, window, frame_stride, count, length, hop, acc);
  } else {
    overlap_add_loop(frames, window, frame_stride, count, length, hop, acc);
  }
}

void fma_accumulate(const float* a, const float* b, float* acc, size_t n) {
  if (cpu_has_fma()) {
    fma_accumulate_on_fma(a, b, acc, n);
  } else {
    fma_accumulate_loop(a, b, acc, n);
  }
}

}  // namespace engine::audio
