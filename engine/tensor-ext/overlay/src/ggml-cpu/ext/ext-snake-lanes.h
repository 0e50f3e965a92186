#pragma once

// SnakeBeta, y = x + sin(x*a)^2 * b, on one vector of ggml_f32_lanes and on rows of them, rounded
// step by step as the library's node chain mul, sin, sqr, mul, add rounds.
//
// The sine is the costly part. The chain calls the C library's sinf per element; here four, eight
// or sixteen lanes at a time follow the steps of glibc 2.36's sinf for arguments below 120 in
// magnitude (a double-precision reduction by pi/2 and short double-precision polynomials, with the
// multiply-adds fused as its FMA build fuses them). Larger or non-finite arguments take the
// running library's sinf itself. So:
//   - on glibc 2.36 every lane gives sinf's own bits, and the node the chain's: checked against
//     sinf for every float (bench/tensor-ext/libm_lanes_exhaustive.cpp, "sinf");
//   - on any C library (the desktop's included, whose sinf is another) every lane below 120 is
//     within 0.561 units in the last place of the exact sine, always one of the two floats around
//     it: measured over every float by the same benchmark against sinl, and held by the tests
//     (tests/engine/tensor-ext/sine_reference.h). The node may then differ from the chain where
//     that library's sinf rounds the other way.
// The lanes stay in use on every library: SnakeBeta is a hot activation of the vocoders, and a
// sinf call per value would cost several times the lanes' time.

#include <cmath>
#include <cstdint>

#include "ext-f32-lanes.h"

namespace ggml_snake_lanes {

using lanes = ggml_f32_lanes;

// Lanes whose bit is set in `bad` replaced by sinf of their argument.
inline lanes::v with_sinf(lanes::v s, lanes::v arg, unsigned bad) {
    float sv[lanes::n];
    float av[lanes::n];
    lanes::store(sv, s);
    lanes::store(av, arg);
    for (int i = 0; i < lanes::n; ++i) {
        if ((bad >> i) & 1u) {
            sv[i] = sinf(av[i]);
        }
    }
    return lanes::load(sv);
}

#if (defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)) || \
    (!defined(__AVX512F__) && defined(__AVX2__) && defined(__FMA__)) ||                \
    (!defined(__AVX512F__) && !defined(__AVX2__) && defined(__ARM_NEON) && defined(__aarch64__))

// sinf's constants: 2/pi scaled by 2^24 (the quadrant lands in bits 24 and up of the truncated
// product), pi/2, and its polynomials' coefficients for cos (kC0..kC4) and sin (kS1..kS3).
constexpr double kHalfPiInv = 0x1.45F306DC9C883p+23;
constexpr double kHalfPi    = 0x1.921FB54442D18p0;
constexpr double kC0 = 0x1p0;
constexpr double kC1 = -0x1.ffffffd0c621cp-2;
constexpr double kC2 = 0x1.55553e1068f19p-5;
constexpr double kC3 = -0x1.6c087e89a359dp-10;
constexpr double kC4 = 0x1.99343027bf8c3p-16;
constexpr double kS1 = -0x1.555545995a603p-3;
constexpr double kS2 = 0x1.1107605230bc4p-7;
constexpr double kS3 = -0x1.994eb3774cf24p-13;
// below it sinf returns its argument; from it on it reduces arguments another way
constexpr float kTiny = 0x1p-12f;
constexpr float kLarge = 120.0f;

#endif

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)

// sinf of 8 lanes; bit i of *fallback set where the lane must call sinf itself.
inline __m256 sin8(__m256 y, unsigned * fallback) {
    const __m512d x = _mm512_cvtps_pd(y);
    const __m256i q = _mm256_srai_epi32(
        _mm256_add_epi32(_mm512_cvttpd_epi32(_mm512_mul_pd(x, _mm512_set1_pd(kHalfPiInv))),
                         _mm256_set1_epi32(0x800000)),
        24);
    const __m512d r = _mm512_fnmadd_pd(_mm512_cvtepi32_pd(q), _mm512_set1_pd(kHalfPi), x);
    const __m512d r2 = _mm512_mul_pd(r, r);
    // sin(r)
    const __m512d r3 = _mm512_mul_pd(r, r2);
    const __m512d s1 = _mm512_fmadd_pd(r2, _mm512_set1_pd(kS3), _mm512_set1_pd(kS2));
    const __m512d r7 = _mm512_mul_pd(r3, r2);
    const __m512d s = _mm512_fmadd_pd(r7, s1, _mm512_fmadd_pd(r3, _mm512_set1_pd(kS1), r));
    // cos(r)
    const __m512d r4 = _mm512_mul_pd(r2, r2);
    const __m512d c2 = _mm512_fmadd_pd(r2, _mm512_set1_pd(kC4), _mm512_set1_pd(kC3));
    const __m512d c1 = _mm512_fmadd_pd(r2, _mm512_set1_pd(kC1), _mm512_set1_pd(kC0));
    const __m512d r6 = _mm512_mul_pd(r4, r2);
    const __m512d c = _mm512_fmadd_pd(r6, c2, _mm512_fmadd_pd(r4, _mm512_set1_pd(kC2), c1));
    // quadrant q mod 4: sin, cos, -sin, -cos
    const __mmask8 odd = _mm256_test_epi32_mask(q, _mm256_set1_epi32(1));
    const __mmask8 neg = _mm256_test_epi32_mask(q, _mm256_set1_epi32(2));
    __m512d d = _mm512_mask_blend_pd(odd, s, c);
    d = _mm512_mask_xor_pd(d, neg, d, _mm512_set1_pd(-0.0));
    const __m256 ay = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), y);
    const __mmask8 tiny = _mm256_cmp_ps_mask(ay, _mm256_set1_ps(kTiny), _CMP_LT_OQ);
    *fallback = (unsigned) (__mmask8) ~_mm256_cmp_ps_mask(ay, _mm256_set1_ps(kLarge), _CMP_LT_OQ);
    return _mm256_mask_blend_ps(tiny, _mm512_cvtpd_ps(d), y);
}

// sinf of 16 lanes
inline __m512 sine(__m512 y) {
    unsigned lo_bad = 0;
    unsigned hi_bad = 0;
    const __m256 lo = sin8(_mm512_castps512_ps256(y), &lo_bad);
    const __m256 hi = sin8(_mm512_extractf32x8_ps(y, 1), &hi_bad);
    const __m512 s = _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
    const unsigned bad = lo_bad | (hi_bad << 8);
    return bad != 0 ? with_sinf(s, y, bad) : s;
}

#elif defined(__AVX512F__)

// without the AVX-512 parts the lanes above need, sinf itself in each lane
inline __m512 sine(__m512 y) { return with_sinf(y, y, 0xffffu); }

#elif defined(__AVX2__) && defined(__FMA__)

// sinf of 4 lanes; bit i of *fallback set where the lane must call sinf itself.
inline __m128 sin4(__m128 y, unsigned * fallback) {
    const __m256d x = _mm256_cvtps_pd(y);
    const __m128i q = _mm_srai_epi32(
        _mm_add_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(x, _mm256_set1_pd(kHalfPiInv))), _mm_set1_epi32(0x800000)),
        24);
    const __m256d r = _mm256_fnmadd_pd(_mm256_cvtepi32_pd(q), _mm256_set1_pd(kHalfPi), x);
    const __m256d r2 = _mm256_mul_pd(r, r);
    // sin(r)
    const __m256d r3 = _mm256_mul_pd(r, r2);
    const __m256d s1 = _mm256_fmadd_pd(r2, _mm256_set1_pd(kS3), _mm256_set1_pd(kS2));
    const __m256d r7 = _mm256_mul_pd(r3, r2);
    const __m256d s = _mm256_fmadd_pd(r7, s1, _mm256_fmadd_pd(r3, _mm256_set1_pd(kS1), r));
    // cos(r)
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d c2 = _mm256_fmadd_pd(r2, _mm256_set1_pd(kC4), _mm256_set1_pd(kC3));
    const __m256d c1 = _mm256_fmadd_pd(r2, _mm256_set1_pd(kC1), _mm256_set1_pd(kC0));
    const __m256d r6 = _mm256_mul_pd(r4, r2);
    const __m256d c = _mm256_fmadd_pd(r6, c2, _mm256_fmadd_pd(r4, _mm256_set1_pd(kC2), c1));
    // quadrant q mod 4: sin, cos, -sin, -cos; lane masks widened to 64 bits
    const __m256i q64 = _mm256_cvtepi32_epi64(q);
    const __m256d odd = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_and_si256(q64, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1)));
    const __m256i neg = _mm256_slli_epi64(_mm256_and_si256(q64, _mm256_set1_epi64x(2)), 62);
    __m256d d = _mm256_blendv_pd(s, c, odd);
    d = _mm256_xor_pd(d, _mm256_castsi256_pd(neg));
    const __m128 ay = _mm_andnot_ps(_mm_set1_ps(-0.0f), y);
    const __m128 tiny = _mm_cmp_ps(ay, _mm_set1_ps(kTiny), _CMP_LT_OQ);
    *fallback = (unsigned) _mm_movemask_ps(_mm_cmp_ps(ay, _mm_set1_ps(kLarge), _CMP_NLT_UQ));
    return _mm_blendv_ps(_mm256_cvtpd_ps(d), y, tiny);
}

// sinf of 8 lanes
inline __m256 sine(__m256 y) {
    unsigned lo_bad = 0;
    unsigned hi_bad = 0;
    const __m128 lo = sin4(_mm256_castps256_ps128(y), &lo_bad);
    const __m128 hi = sin4(_mm256_extractf128_ps(y, 1), &hi_bad);
    const __m256 s = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    const unsigned bad = lo_bad | (hi_bad << 4);
    return bad != 0 ? with_sinf(s, y, bad) : s;
}

#elif defined(__ARM_NEON) && defined(__aarch64__)

// sinf of 2 lanes widened to double, in quadrant q (one per lane, widened to 64 bits).
inline float64x2_t sin2(float64x2_t x, int64x2_t q) {
    const float64x2_t r = vfmsq_f64(x, vcvtq_f64_s64(q), vdupq_n_f64(kHalfPi));
    const float64x2_t r2 = vmulq_f64(r, r);
    // sin(r)
    const float64x2_t r3 = vmulq_f64(r, r2);
    const float64x2_t s1 = vfmaq_f64(vdupq_n_f64(kS2), r2, vdupq_n_f64(kS3));
    const float64x2_t r7 = vmulq_f64(r3, r2);
    const float64x2_t s = vfmaq_f64(vfmaq_f64(r, r3, vdupq_n_f64(kS1)), r7, s1);
    // cos(r)
    const float64x2_t r4 = vmulq_f64(r2, r2);
    const float64x2_t c2 = vfmaq_f64(vdupq_n_f64(kC3), r2, vdupq_n_f64(kC4));
    const float64x2_t c1 = vfmaq_f64(vdupq_n_f64(kC0), r2, vdupq_n_f64(kC1));
    const float64x2_t r6 = vmulq_f64(r4, r2);
    const float64x2_t c = vfmaq_f64(vfmaq_f64(c1, r4, vdupq_n_f64(kC2)), r6, c2);
    // quadrant q mod 4: sin, cos, -sin, -cos
    const float64x2_t d = vbslq_f64(vtstq_s64(q, vdupq_n_s64(1)), c, s);
    const uint64x2_t neg = vandq_u64(vtstq_s64(q, vdupq_n_s64(2)), vdupq_n_u64(0x8000000000000000ull));
    return vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(d), neg));
}

// sinf of 4 lanes; bit i of *fallback set where the lane must call sinf itself.
inline float32x4_t sin4(float32x4_t y, unsigned * fallback) {
    const float64x2_t lo = vcvt_f64_f32(vget_low_f32(y));
    const float64x2_t hi = vcvt_high_f64_f32(y);
    // the truncated products fit 32 bits wherever a lane is kept (below kLarge)
    const float64x2_t scale = vdupq_n_f64(kHalfPiInv);
    const int32x4_t t = vcombine_s32(vmovn_s64(vcvtq_s64_f64(vmulq_f64(lo, scale))),
                                     vmovn_s64(vcvtq_s64_f64(vmulq_f64(hi, scale))));
    const int32x4_t q = vshrq_n_s32(vaddq_s32(t, vdupq_n_s32(0x800000)), 24);
    const float32x4_t d = vcvt_high_f32_f64(vcvt_f32_f64(sin2(lo, vmovl_s32(vget_low_s32(q)))),
                                            sin2(hi, vmovl_high_s32(q)));
    const float32x4_t ay = vabsq_f32(y);
    // not below kLarge, NaN included
    const uint32x4_t large = vmvnq_u32(vcltq_f32(ay, vdupq_n_f32(kLarge)));
    const uint32x4_t bits = {1u, 2u, 4u, 8u};
    *fallback = vaddvq_u32(vandq_u32(large, bits));
    return vbslq_f32(vcltq_f32(ay, vdupq_n_f32(kTiny)), y, d);
}

// sinf of 4 lanes
inline float32x4_t sine(float32x4_t y) {
    unsigned bad = 0;
    const float32x4_t s = sin4(y, &bad);
    return bad != 0 ? with_sinf(s, y, bad) : s;
}

#else

inline float sine(float y) { return sinf(y); }

#endif

// SnakeBeta of one vector, rounded step by step as the node chain rounds
inline lanes::v snake(lanes::v x, lanes::v a, lanes::v b) {
    const lanes::v s = sine(lanes::mul(x, a));
    return lanes::add(x, lanes::mul(lanes::mul(s, s), b));
}

// y[t] = f(x[t]) for t < n: whole vectors, then the last n % lanes::n values as one vector of
// masked lanes (the others read zero and are not stored). y may be x.
template <typename F>
inline void map_row(const float * x, float * y, int64_t n, F f) {
    int64_t t = 0;
    for (; t + lanes::n <= n; t += lanes::n) {
        lanes::store(y + t, f(lanes::load(x + t)));
    }
    if (t < n) {
        const int m = (int) (n - t);
        lanes::store(y + t, f(lanes::load(x + t, m)), m);
    }
}

inline void snake_row(const float * x, float * y, int64_t n, float a, float b) {
    const lanes::v av = lanes::bcast(a);
    const lanes::v bv = lanes::bcast(b);
    map_row(x, y, n, [&](lanes::v v) { return snake(v, av, bv); });
}

inline void sine_row(const float * x, float * y, int64_t n) {
    map_row(x, y, n, [](lanes::v v) { return sine(v); });
}

} // namespace ggml_snake_lanes
