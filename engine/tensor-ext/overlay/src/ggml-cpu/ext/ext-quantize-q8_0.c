// q8_0 quantisation with exactly the bytes of the library's reference quantiser, which model files
// and converted weights are made with, on vector instructions where the build has them: the
// reference rounds half away from zero one value at a time and is the slowest step of loading
// weights as q8_0. (The CPU back end's own q8_0 quantiser computes the inverse scale and rounds
// differently, so its bytes differ and it cannot stand in.)

#include "ggml-cpu-ext-types.h"
#include "ggml-impl.h"
#include "ggml-quants.h"

#include <math.h>

#if defined(__AVX2__)
#include <immintrin.h>

// The block's 32 codes, or false when the block needs the reference itself: a value that is not
// finite, or a scale so small that its inverse overflows.
static bool ext_q8_0_block_avx2(const float * GGML_RESTRICT x, block_q8_0 * GGML_RESTRICT y) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    __m256 not_finite = _mm256_setzero_ps();
    for (int p = 0; p < 4; ++p) {
        v[p] = _mm256_loadu_ps(x + 8 * p);
        const __m256 a = _mm256_andnot_ps(sign, v[p]);
        not_finite = _mm256_or_ps(not_finite, _mm256_cmp_ps(a, _mm256_set1_ps(INFINITY), _CMP_NLT_UQ));
        amax = _mm256_max_ps(amax, a);  // exact in any order once every value is finite
    }
    if (_mm256_movemask_ps(not_finite) != 0) {
        return false;
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float d = _mm_cvtss_f32(m) / ((1 << 7) - 1);
    const float id = d ? 1.0f / d : 0.0f;
    if (!isfinite(id)) {
        return false;
    }
    y->d = GGML_FP32_TO_FP16(d);

    // roundf: truncate, then step away from zero when the dropped fraction is at least one half
    const __m256 idv = _mm256_set1_ps(id);
    __m256i q[4];
    for (int p = 0; p < 4; ++p) {
        const __m256 s = _mm256_mul_ps(v[p], idv);
        const __m256 t = _mm256_round_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 away = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(s, t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
        const __m256 step = _mm256_and_ps(away, _mm256_or_ps(_mm256_and_ps(s, sign), _mm256_set1_ps(1.0f)));
        q[p] = _mm256_cvttps_epi32(_mm256_add_ps(t, step));
    }
    // codes lie within [-127, 127], so the saturating packs only narrow; the permute undoes their
    // lane interleaving
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256((__m256i *) y->qs,
                        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    return true;
}
#endif

#if defined(__ARM_NEON) && defined(__aarch64__) && !defined(__AVX2__)
#include <arm_neon.h>

// The block's 32 codes as ext_q8_0_block_avx2 gives them, or false when the block needs the
// reference itself. vrndaq rounds half away from zero, as roundf does.
static bool ext_q8_0_block_neon(const float * GGML_RESTRICT x, block_q8_0 * GGML_RESTRICT y) {
    float32x4_t v[8];
    float32x4_t amax = vdupq_n_f32(0.0f);
    uint32x4_t finite = vdupq_n_u32(~0u);
    for (int p = 0; p < 8; ++p) {
        v[p] = vld1q_f32(x + 4 * p);
        const float32x4_t a = vabsq_f32(v[p]);
        finite = vandq_u32(finite, vcltq_f32(a, vdupq_n_f32(INFINITY)));  // false for NaN too
        amax = vmaxq_f32(amax, a);
    }
    if (vminvq_u32(finite) == 0) {
        return false;
    }
    const float d = vmaxvq_f32(amax) / ((1 << 7) - 1);
    const float id = d ? 1.0f / d : 0.0f;
    if (!isfinite(id)) {
        return false;
    }
    y->d = GGML_FP32_TO_FP16(d);

    const float32x4_t idv = vdupq_n_f32(id);
    int16x8_t halves[4];
    for (int p = 0; p < 4; ++p) {
        const int32x4_t lo = vcvtq_s32_f32(vrndaq_f32(vmulq_f32(v[2 * p], idv)));
        const int32x4_t hi = vcvtq_s32_f32(vrndaq_f32(vmulq_f32(v[2 * p + 1], idv)));
        halves[p] = vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi));
    }
    // codes lie within [-127, 127]: the saturating narrows only narrow
    vst1q_s8(y->qs, vcombine_s8(vqmovn_s16(halves[0]), vqmovn_s16(halves[1])));
    vst1q_s8(y->qs + 16, vcombine_s8(vqmovn_s16(halves[2]), vqmovn_s16(halves[3])));
    return true;
}
#endif

void ggml_quantize_row_q8_0_ref_fast(const float * GGML_RESTRICT x, void * GGML_RESTRICT vy, int64_t k) {
    block_q8_0 * GGML_RESTRICT y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
#if defined(__AVX2__)
    for (int64_t i = 0; i < nb; ++i) {
        if (!ext_q8_0_block_avx2(x + i * QK8_0, y + i)) {
            quantize_row_q8_0_ref(x + i * QK8_0, y + i, QK8_0);
        }
    }
#elif defined(__ARM_NEON) && defined(__aarch64__)
    for (int64_t i = 0; i < nb; ++i) {
        if (!ext_q8_0_block_neon(x + i * QK8_0, y + i)) {
            quantize_row_q8_0_ref(x + i * QK8_0, y + i, QK8_0);
        }
    }
#else
    quantize_row_q8_0_ref(x, y, nb * QK8_0);
#endif
}
