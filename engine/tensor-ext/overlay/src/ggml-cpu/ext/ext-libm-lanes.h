#pragma once

// The C library's expf, logf, tanhf and erff on sixteen floats at once (AVX-512 F and DQ), eight
// (AVX2 with FMA) or four (NEON on arm64), each lane giving the very float the scalar call gives.
// They follow the steps of the library this system runs on (glibc 2.36; on x86-64 its dispatch
// picks the FMA builds of expf and logf on AVX2 machines; arm64's differs where noted below):
//   expf:  x*32/ln2 = k + r in double; 2^(k/32) from a 32-entry table; a cubic in r; all
//          multiply-adds fused as the FMA build fuses them.
//   logf:  x = 2^k z with z near one of 16 centres c; log1p(z/c - 1) by a cubic, plus log(c)
//          and k ln2 from the table, again fused as the FMA build fuses them.
//   tanhf: 1 - 2/(expm1(2|x|) + 2) or -t/(t + 2) with t = expm1(-2|x|), in float, with
//          expm1f's argument reduction and rational correction in float (no fused steps there).
//   erff:  four ranges of |x|, rational approximations in float, and above 1.25 two expf calls
//          (the FMA expf above: erff calls it through the same dispatch). A vector takes one
//          numerator and one denominator, each lane with its own range's coefficients.
//   arm64: the library's build fuses every multiply-add its compiler may fuse, in float too
//          (kFusedFloatSteps: expm1f's polynomial, its 3 - r1*hfx and 6 - x*t and the steps
//          after them, erff's polynomials and x + x*r/s), and its expf rounds x*32/ln2 to the
//          nearest integer, halves away from zero, by an instruction and takes r from that
//          rounded product: no fused step there. logf is the x86 FMA build's.
// Lanes the fast path does not cover (NaN, infinities, zero and negative logf arguments,
// subnormal logf arguments, expf beyond +-88) are reported in a mask: callers give those lanes
// to the scalar function itself. The row functions in ext-libm-rows.cpp do that.
//
// Those rare lanes call whichever library the program runs on, so a row mixes two
// implementations unless that library is glibc 2.36 itself. The lanes are therefore built only
// against glibc 2.36's headers (and with AVX-512 F and DQ, or AVX2 and FMA, AVX-512 where the
// build has both; or for arm64 with NEON); ext-libm-rows.cpp also checks the running library
// before it uses them. Other builds have no lanes here: their rows call the library per element.
//
// The functions are written once over the few vector operations of the build's form (below the
// constants); every operation is exact or one IEEE rounding, so both forms give the same floats.
// Equality with the library is checked for every one of the 2^32 inputs by
// bench/tensor-ext/libm_lanes_exhaustive.cpp; the constants below are the library's own.

#include <cstdint>
#if __has_include(<features.h>)
#include <features.h>  // __GLIBC__ and __GLIBC_MINOR__, where the C library is glibc
#endif

#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36 && \
    ((defined(__AVX512F__) && defined(__AVX512DQ__)) || (defined(__AVX2__) && defined(__FMA__)))
#define GGML_LIBM_LANES 1
#include <immintrin.h>
#elif defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36 && defined(__ARM_NEON) && defined(__aarch64__)
#define GGML_LIBM_LANES 1
#include <arm_neon.h>
#else
#define GGML_LIBM_LANES 0
#endif

#if GGML_LIBM_LANES

namespace ggml_libm_lanes {

// expf: tab[i] = bits(2^(i/32)) - (i << 47), so that adding k << 47 gives 2^(k/32) for any k.
alignas(64) inline constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double kExpInvLn2N = 0x1.71547652b82fep+0 * 32;
constexpr double kExpShift = 0x1.8p+52;
constexpr double kExpC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
constexpr double kExpC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
constexpr double kExpC2 = 0x1.62e42ff0c52d6p-1 / 32;
// |x| from here on (88 and up, infinities, NaN) goes to the scalar expf.
constexpr int32_t kExpLimitBits = 0x42b00000;

// logf: 1/c and log(c) of the 16 subintervals of [0x3f330000, 2 * 0x3f330000).
alignas(64) inline constexpr double kLogInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010bp+0,  0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8eap+0,  0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1p+0,               0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aap-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
alignas(64) inline constexpr double kLogC[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c81p-3,   -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0p+0,                0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d22477p-3,   0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
};
constexpr double kLogLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLogA0 = -0x1.00ea348b88334p-2;
constexpr double kLogA1 = 0x1.5575b0be00b6ap-2;
constexpr double kLogA2 = -0x1.ffffef20a4123p-2;
constexpr int32_t kLogOff = 0x3f330000;

// expm1f (for tanhf)
constexpr float kLn2Hi = 6.9313812256e-01f;
constexpr float kLn2Lo = 9.0580006145e-06f;
constexpr float kInvLn2 = 1.4426950216e+00f;
constexpr float kQ1 = -3.3333335072e-02f;
constexpr float kQ2 = 1.5873016091e-03f;
constexpr float kQ3 = -7.9365076090e-05f;
constexpr float kQ4 = 4.0082177293e-06f;
constexpr float kQ5 = -2.0109921195e-07f;

// erff
constexpr float kErx = 8.4506291151e-01f;
constexpr float kEfx = 1.2837916613e-01f;
constexpr float kPp[5] = {1.2837916613e-01f, -3.2504209876e-01f, -2.8481749818e-02f, -5.7702702470e-03f,
                          -2.3763017452e-05f};
constexpr float kQq[5] = {3.9791721106e-01f, 6.5022252500e-02f, 5.0813062117e-03f, 1.3249473704e-04f,
                          -3.9602282413e-06f};
constexpr float kPa[7] = {-2.3621185683e-03f, 4.1485610604e-01f, -3.7220788002e-01f, 3.1834661961e-01f,
                          -1.1089469492e-01f, 3.5478305072e-02f,  -2.1663755178e-03f};
constexpr float kQa[6] = {1.0642088205e-01f, 5.4039794207e-01f, 7.1828655899e-02f, 1.2617121637e-01f,
                          1.3637083583e-02f, 1.1984500103e-02f};
constexpr float kRa[8] = {-9.8649440333e-03f, -6.9385856390e-01f, -1.0558626175e+01f, -6.2375331879e+01f,
                          -1.6239666748e+02f, -1.8460508728e+02f, -8.1287437439e+01f, -9.8143291473e+00f};
constexpr float kSa[8] = {1.9651271820e+01f, 1.3765776062e+02f, 4.3456588745e+02f, 6.4538726807e+02f,
                          4.2900814819e+02f, 1.0863500214e+02f, 6.5702495575e+00f, -6.0424413532e-02f};
constexpr float kRb[7] = {-9.8649431020e-03f, -7.9928326607e-01f, -1.7757955551e+01f, -1.6063638306e+02f,
                          -6.3756646729e+02f, -1.0250950928e+03f, -4.8351919556e+02f};
constexpr float kSb[7] = {3.0338060379e+01f, 3.2579251099e+02f, 1.5367296143e+03f, 3.1998581543e+03f,
                          2.5530502930e+03f, 4.7452853394e+02f,  -2.2440952301e+01f};

// The build's vector form. Floats and Ints are one vector of lanes, HalfFloats and HalfInts its
// halves, Doubles a half widened to double; a Mask marks lanes (a bit per lane in AVX-512, a lane
// of all ones in AVX2); blend(m, a, b) is b where m is set and a elsewhere.
#if defined(__AVX512F__) && defined(__AVX512DQ__)

constexpr int n_lanes = 16;
using Floats = __m512;
using Ints = __m512i;
using Mask = __mmask16;
using HalfFloats = __m256;
using HalfInts = __m256i;
using Doubles = __m512d;

inline Floats f(float v) { return _mm512_set1_ps(v); }
inline Doubles d(double v) { return _mm512_set1_pd(v); }
inline Ints i32(int32_t v) { return _mm512_set1_epi32(v); }
inline Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
inline Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
inline Floats mul(Floats a, Floats b) { return _mm512_mul_ps(a, b); }
inline Floats div(Floats a, Floats b) { return _mm512_div_ps(a, b); }
inline Floats fma(Floats a, Floats b, Floats c) { return _mm512_fmadd_ps(a, b, c); }
inline Ints bits(Floats a) { return _mm512_castps_si512(a); }
inline Floats from_bits(Ints a) { return _mm512_castsi512_ps(a); }
inline Ints and_bits(Ints a, Ints b) { return _mm512_and_si512(a, b); }
inline Ints xor_bits(Ints a, Ints b) { return _mm512_xor_si512(a, b); }
inline Ints add_i32(Ints a, Ints b) { return _mm512_add_epi32(a, b); }
inline Ints sub_i32(Ints a, Ints b) { return _mm512_sub_epi32(a, b); }
inline Ints shift_left(Ints a, int n) { return _mm512_slli_epi32(a, n); }
inline Ints shift_right(Ints a, int n) { return _mm512_srli_epi32(a, n); }
inline Ints shift_right_signed(Ints a, int n) { return _mm512_srai_epi32(a, n); }
inline Ints shift_right_each(Ints a, Ints n) { return _mm512_srlv_epi32(a, n); }
inline Ints truncated(Floats a) { return _mm512_cvttps_epi32(a); }
inline Floats to_floats(Ints a) { return _mm512_cvtepi32_ps(a); }

inline Mask lt(Ints a, Ints b) { return _mm512_cmplt_epi32_mask(a, b); }
inline Mask gt(Ints a, Ints b) { return _mm512_cmpgt_epi32_mask(a, b); }
inline Mask eq(Ints a, Ints b) { return _mm512_cmpeq_epi32_mask(a, b); }
inline Mask ge_unsigned(Ints a, Ints b) { return _mm512_cmpge_epu32_mask(a, b); }
inline Mask lt(Floats a, Floats b) { return _mm512_cmplt_ps_mask(a, b); }
inline Mask gt(Floats a, Floats b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
inline Mask both(Mask a, Mask b) { return a & b; }
inline Mask either(Mask a, Mask b) { return a | b; }
inline Mask but_not(Mask a, Mask b) { return a & ~b; }
inline bool any(Mask m) { return m != 0; }
inline unsigned lane_bits(Mask m) { return m; }
inline Floats blend(Mask m, Floats a, Floats b) { return _mm512_mask_blend_ps(m, a, b); }
inline Ints blend(Mask m, Ints a, Ints b) { return _mm512_mask_blend_epi32(m, a, b); }
inline Ints keep(Mask m, Ints a) { return _mm512_maskz_mov_epi32(m, a); }
// table[i] per lane, i in [0, 4)
inline Floats pick(const float* table, Ints i) {
    return _mm512_permutevar_ps(_mm512_broadcast_f32x4(_mm_loadu_ps(table)), i);
}

inline Floats load(const float * p) { return _mm512_loadu_ps(p); }
inline void store(float * p, Floats a) { _mm512_storeu_ps(p, a); }
// the first m lanes, 0 <= m <= n_lanes; the others read as zero, or are left alone
inline Mask first_lanes(int m) { return static_cast<Mask>((1u << m) - 1u); }
inline Floats load(const float * p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
inline void store(float * p, Floats a, Mask m) { _mm512_mask_storeu_ps(p, m, a); }

inline HalfFloats low(Floats a) { return _mm512_castps512_ps256(a); }
inline HalfFloats high(Floats a) { return _mm512_extractf32x8_ps(a, 1); }
inline HalfInts low(Ints a) { return _mm512_castsi512_si256(a); }
inline HalfInts high(Ints a) { return _mm512_extracti64x4_epi64(a, 1); }
inline Floats join(HalfFloats lo, HalfFloats hi) { return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1); }
inline Doubles widen(HalfFloats a) { return _mm512_cvtps_pd(a); }
inline Doubles widen(HalfInts a) { return _mm512_cvtepi32_pd(a); }
inline HalfFloats narrow(Doubles a) { return _mm512_cvtpd_ps(a); }
inline Doubles fma(Doubles a, Doubles b, Doubles c) { return _mm512_fmadd_pd(a, b, c); }
inline Doubles fms(Doubles a, Doubles b, Doubles c) { return _mm512_fmsub_pd(a, b, c); }
inline Doubles sub(Doubles a, Doubles b) { return _mm512_sub_pd(a, b); }
inline Doubles mul(Doubles a, Doubles b) { return _mm512_mul_pd(a, b); }
inline Doubles add(Doubles a, Doubles b) { return _mm512_add_pd(a, b); }

// 2^(k/32) for the k whose low bits are those of shifted's bit pattern (kExp2Table)
inline Doubles exp2_fraction(Doubles shifted) {
    const __m512i ki = _mm512_castpd_si512(shifted);
    const __m512i* table = reinterpret_cast<const __m512i*>(kExp2Table);
    const __m512i t_low = _mm512_permutex2var_epi64(_mm512_load_si512(table), ki, _mm512_load_si512(table + 1));
    const __m512i t_high = _mm512_permutex2var_epi64(_mm512_load_si512(table + 2), ki, _mm512_load_si512(table + 3));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(upper, t_low, t_high), _mm512_slli_epi64(ki, 47));
    return _mm512_castsi512_pd(t);
}

// table[i] per lane, i in [0, 16)
inline Doubles lookup16(const double* table, HalfInts i) {
    const __m512i index = _mm512_cvtepi32_epi64(i);
    return _mm512_permutex2var_pd(_mm512_load_pd(table), index, _mm512_load_pd(table + 8));
}

#elif defined(__AVX2__) && defined(__FMA__)

constexpr int n_lanes = 8;
using Floats = __m256;
using Ints = __m256i;
using Mask = __m256i;
using HalfFloats = __m128;
using HalfInts = __m128i;
using Doubles = __m256d;

inline Floats f(float v) { return _mm256_set1_ps(v); }
inline Doubles d(double v) { return _mm256_set1_pd(v); }
inline Ints i32(int32_t v) { return _mm256_set1_epi32(v); }
inline Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
inline Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
inline Floats mul(Floats a, Floats b) { return _mm256_mul_ps(a, b); }
inline Floats div(Floats a, Floats b) { return _mm256_div_ps(a, b); }
inline Floats fma(Floats a, Floats b, Floats c) { return _mm256_fmadd_ps(a, b, c); }
inline Ints bits(Floats a) { return _mm256_castps_si256(a); }
inline Floats from_bits(Ints a) { return _mm256_castsi256_ps(a); }
inline Ints and_bits(Ints a, Ints b) { return _mm256_and_si256(a, b); }
inline Ints xor_bits(Ints a, Ints b) { return _mm256_xor_si256(a, b); }
inline Ints add_i32(Ints a, Ints b) { return _mm256_add_epi32(a, b); }
inline Ints sub_i32(Ints a, Ints b) { return _mm256_sub_epi32(a, b); }
inline Ints shift_left(Ints a, int n) { return _mm256_slli_epi32(a, n); }
inline Ints shift_right(Ints a, int n) { return _mm256_srli_epi32(a, n); }
inline Ints shift_right_signed(Ints a, int n) { return _mm256_srai_epi32(a, n); }
inline Ints shift_right_each(Ints a, Ints n) { return _mm256_srlv_epi32(a, n); }
inline Ints truncated(Floats a) { return _mm256_cvttps_epi32(a); }
inline Floats to_floats(Ints a) { return _mm256_cvtepi32_ps(a); }

inline Mask lt(Ints a, Ints b) { return _mm256_cmpgt_epi32(b, a); }
inline Mask gt(Ints a, Ints b) { return _mm256_cmpgt_epi32(a, b); }
inline Mask eq(Ints a, Ints b) { return _mm256_cmpeq_epi32(a, b); }
inline Mask ge_unsigned(Ints a, Ints b) { return _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a); }
inline Mask lt(Floats a, Floats b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_LT_OS)); }
inline Mask gt(Floats a, Floats b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
inline Mask both(Mask a, Mask b) { return _mm256_and_si256(a, b); }
inline Mask either(Mask a, Mask b) { return _mm256_or_si256(a, b); }
inline Mask but_not(Mask a, Mask b) { return _mm256_andnot_si256(b, a); }
inline bool any(Mask m) { return !_mm256_testz_si256(m, m); }
inline unsigned lane_bits(Mask m) { return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))); }
inline Floats blend(Mask m, Floats a, Floats b) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
inline Ints blend(Mask m, Ints a, Ints b) { return _mm256_blendv_epi8(a, b, m); }
inline Ints keep(Mask m, Ints a) { return _mm256_and_si256(m, a); }
// table[i] per lane, i in [0, 4)
inline Floats pick(const float* table, Ints i) {
    return _mm256_permutevar_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(table)), i);
}

inline Floats load(const float * p) { return _mm256_loadu_ps(p); }
inline void store(float * p, Floats a) { _mm256_storeu_ps(p, a); }
// the first m lanes, 0 <= m <= n_lanes; the others read as zero, or are left alone
inline Mask first_lanes(int m) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline Floats load(const float * p, Mask m) { return _mm256_maskload_ps(p, m); }
inline void store(float * p, Floats a, Mask m) { _mm256_maskstore_ps(p, m, a); }

inline HalfFloats low(Floats a) { return _mm256_castps256_ps128(a); }
inline HalfFloats high(Floats a) { return _mm256_extractf128_ps(a, 1); }
inline HalfInts low(Ints a) { return _mm256_castsi256_si128(a); }
inline HalfInts high(Ints a) { return _mm256_extracti128_si256(a, 1); }
inline Floats join(HalfFloats lo, HalfFloats hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }
inline Doubles widen(HalfFloats a) { return _mm256_cvtps_pd(a); }
inline Doubles widen(HalfInts a) { return _mm256_cvtepi32_pd(a); }
inline HalfFloats narrow(Doubles a) { return _mm256_cvtpd_ps(a); }
inline Doubles fma(Doubles a, Doubles b, Doubles c) { return _mm256_fmadd_pd(a, b, c); }
inline Doubles fms(Doubles a, Doubles b, Doubles c) { return _mm256_fmsub_pd(a, b, c); }
inline Doubles sub(Doubles a, Doubles b) { return _mm256_sub_pd(a, b); }
inline Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
inline Doubles add(Doubles a, Doubles b) { return _mm256_add_pd(a, b); }

// 2^(k/32) for the k whose low bits are those of shifted's bit pattern (kExp2Table)
inline Doubles exp2_fraction(Doubles shifted) {
    const __m256i ki = _mm256_castpd_si256(shifted);
    const __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExp2Table),
                                             _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
    return _mm256_castsi256_pd(_mm256_add_epi64(t, _mm256_slli_epi64(ki, 47)));
}

// table[i] per lane, i in [0, 16)
inline Doubles lookup16(const double* table, HalfInts i) { return _mm256_i32gather_pd(table, i, 8); }

#else  // NEON

constexpr int n_lanes = 4;
using Floats = float32x4_t;
using Ints = int32x4_t;
using Mask = uint32x4_t;
using HalfFloats = float32x2_t;
using HalfInts = int32x2_t;
using Doubles = float64x2_t;

inline Floats f(float v) { return vdupq_n_f32(v); }
inline Doubles d(double v) { return vdupq_n_f64(v); }
inline Ints i32(int32_t v) { return vdupq_n_s32(v); }
inline Floats add(Floats a, Floats b) { return vaddq_f32(a, b); }
inline Floats sub(Floats a, Floats b) { return vsubq_f32(a, b); }
inline Floats mul(Floats a, Floats b) { return vmulq_f32(a, b); }
inline Floats div(Floats a, Floats b) { return vdivq_f32(a, b); }
inline Floats fma(Floats a, Floats b, Floats c) { return vfmaq_f32(c, a, b); }
inline Ints bits(Floats a) { return vreinterpretq_s32_f32(a); }
inline Floats from_bits(Ints a) { return vreinterpretq_f32_s32(a); }
inline Ints and_bits(Ints a, Ints b) { return vandq_s32(a, b); }
inline Ints xor_bits(Ints a, Ints b) { return veorq_s32(a, b); }
inline Ints add_i32(Ints a, Ints b) { return vaddq_s32(a, b); }
inline Ints sub_i32(Ints a, Ints b) { return vsubq_s32(a, b); }
inline Ints shift_left(Ints a, int n) { return vshlq_s32(a, vdupq_n_s32(n)); }
inline Ints shift_right(Ints a, int n) {
    return vreinterpretq_s32_u32(vshlq_u32(vreinterpretq_u32_s32(a), vdupq_n_s32(-n)));
}
inline Ints shift_right_signed(Ints a, int n) { return vshlq_s32(a, vdupq_n_s32(-n)); }
// lanes whose count is negative or 32 and up hold no meaningful result (the callers discard them)
inline Ints shift_right_each(Ints a, Ints n) {
    return vreinterpretq_s32_u32(vshlq_u32(vreinterpretq_u32_s32(a), vnegq_s32(n)));
}
inline Ints truncated(Floats a) { return vcvtq_s32_f32(a); }
inline Floats to_floats(Ints a) { return vcvtq_f32_s32(a); }

inline Mask lt(Ints a, Ints b) { return vcltq_s32(a, b); }
inline Mask gt(Ints a, Ints b) { return vcgtq_s32(a, b); }
inline Mask eq(Ints a, Ints b) { return vceqq_s32(a, b); }
inline Mask ge_unsigned(Ints a, Ints b) { return vcgeq_u32(vreinterpretq_u32_s32(a), vreinterpretq_u32_s32(b)); }
inline Mask lt(Floats a, Floats b) { return vcltq_f32(a, b); }
inline Mask gt(Floats a, Floats b) { return vcgtq_f32(a, b); }
inline Mask both(Mask a, Mask b) { return vandq_u32(a, b); }
inline Mask either(Mask a, Mask b) { return vorrq_u32(a, b); }
inline Mask but_not(Mask a, Mask b) { return vbicq_u32(a, b); }
inline bool any(Mask m) { return vmaxvq_u32(m) != 0; }
inline unsigned lane_bits(Mask m) {
    const uint32_t weights[4] = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(m, vld1q_u32(weights)));
}
inline Floats blend(Mask m, Floats a, Floats b) { return vbslq_f32(m, b, a); }
inline Ints blend(Mask m, Ints a, Ints b) { return vbslq_s32(m, b, a); }
inline Ints keep(Mask m, Ints a) { return vandq_s32(vreinterpretq_s32_u32(m), a); }
// table[i] per lane, i in [0, 4): the bytes of entry i picked by 4i .. 4i + 3
inline Floats pick(const float* table, Ints i) {
    const uint32x4_t bytes = vmlaq_n_u32(vdupq_n_u32(0x03020100u), vreinterpretq_u32_s32(i), 0x04040404u);
    return vreinterpretq_f32_u8(vqtbl1q_u8(vreinterpretq_u8_f32(vld1q_f32(table)), vreinterpretq_u8_u32(bytes)));
}

inline Floats load(const float * p) { return vld1q_f32(p); }
inline void store(float * p, Floats a) { vst1q_f32(p, a); }
// the first m lanes, 0 <= m <= n_lanes; the others read as zero, or are left alone. NEON has no
// masked load or store: the lanes go one by one, so nothing past the row is touched.
inline Mask first_lanes(int m) {
    const int32_t index[4] = {0, 1, 2, 3};
    return vcltq_s32(vld1q_s32(index), vdupq_n_s32(m));
}
inline Floats load(const float * p, Mask m) {
    const unsigned set = lane_bits(m);
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        if ((set >> i) & 1u) v[i] = p[i];
    }
    return vld1q_f32(v);
}
inline void store(float * p, Floats a, Mask m) {
    const unsigned set = lane_bits(m);
    float v[4];
    vst1q_f32(v, a);
    for (int i = 0; i < 4; ++i) {
        if ((set >> i) & 1u) p[i] = v[i];
    }
}

inline HalfFloats low(Floats a) { return vget_low_f32(a); }
inline HalfFloats high(Floats a) { return vget_high_f32(a); }
inline HalfInts low(Ints a) { return vget_low_s32(a); }
inline HalfInts high(Ints a) { return vget_high_s32(a); }
inline Floats join(HalfFloats lo, HalfFloats hi) { return vcombine_f32(lo, hi); }
inline Doubles widen(HalfFloats a) { return vcvt_f64_f32(a); }
inline Doubles widen(HalfInts a) { return vcvtq_f64_s64(vmovl_s32(a)); }
inline HalfFloats narrow(Doubles a) { return vcvt_f32_f64(a); }
inline Doubles fma(Doubles a, Doubles b, Doubles c) { return vfmaq_f64(c, a, b); }
inline Doubles fms(Doubles a, Doubles b, Doubles c) { return vfmaq_f64(vnegq_f64(c), a, b); }
inline Doubles sub(Doubles a, Doubles b) { return vsubq_f64(a, b); }
inline Doubles mul(Doubles a, Doubles b) { return vmulq_f64(a, b); }
inline Doubles add(Doubles a, Doubles b) { return vaddq_f64(a, b); }

// 2^(k/32) for the integers k (kExp2Table)
inline Doubles exp2_fraction(int64x2_t k) {
    const uint64x2_t t = {kExp2Table[vgetq_lane_s64(k, 0) & 31], kExp2Table[vgetq_lane_s64(k, 1) & 31]};
    return vreinterpretq_f64_u64(vaddq_u64(t, vreinterpretq_u64_s64(vshlq_n_s64(k, 47))));
}

// table[i] per lane, i in [0, 16)
inline Doubles lookup16(const double* table, HalfInts i) {
    return vld1q_lane_f64(table + vget_lane_s32(i, 1), vld1q_dup_f64(table + vget_lane_s32(i, 0)), 1);
}

#endif

// Whether the library's build fuses its float multiply-adds (arm64's does, x86-64's does not).
#if defined(__aarch64__)
constexpr bool kFusedFloatSteps = true;
#else
constexpr bool kFusedFloatSteps = false;
#endif

// a*b + c, c - a*b and a*b - c as the library's float code computes them: fused or not.
inline Floats mul_add(Floats a, Floats b, Floats c) { return kFusedFloatSteps ? fma(a, b, c) : add(mul(a, b), c); }
inline Floats neg(Floats a) { return from_bits(xor_bits(bits(a), i32(INT32_MIN))); }
inline Floats mul_sub_from(Floats c, Floats a, Floats b) {
    return kFusedFloatSteps ? fma(neg(a), b, c) : sub(c, mul(a, b));
}
inline Floats mul_sub(Floats a, Floats b, Floats c) { return kFusedFloatSteps ? fma(a, b, neg(c)) : sub(mul(a, b), c); }

// c + s*(p[0] + s*(p[1] + ... s*p[n-1])), each step fused or not as the library's float code.
template <int n>
inline Floats horner(Floats s, const float* p, Floats c) {
    Floats acc = f(p[n - 1]);
    for (int i = n - 2; i >= 0; --i) {
        acc = mul_add(s, acc, f(p[i]));
    }
    return mul_add(s, acc, c);
}

// a >= b for a constant bound b above INT32_MIN: one greater-than, where AVX2 has no greater-or-equal
inline Mask ge(Ints a, int32_t b) { return gt(a, i32(b - 1)); }

inline Ints abs_bits(Floats a) { return and_bits(bits(a), i32(0x7fffffff)); }
inline Floats sign_of(Floats a) { return from_bits(and_bits(bits(a), i32(INT32_MIN))); }
inline Floats with_sign(Floats a, Floats sign) { return from_bits(xor_bits(bits(a), bits(sign))); }

// expf of half the lanes carried in double, before the final rounding to float; any input, but
// only |x| < 88 gives the library's result.
#if defined(__aarch64__)
inline Doubles exp_core(Doubles xd) {
    const Doubles z = mul(d(kExpInvLn2N), xd);
    const Doubles kd = vrndaq_f64(z);
    const Doubles r = sub(z, kd);
    const Doubles t = exp2_fraction(vcvtaq_s64_f64(z));
    const Doubles zc = fma(d(kExpC0), r, d(kExpC1));
    const Doubles r2 = mul(r, r);
    Doubles y = fma(d(kExpC2), r, d(1.0));
    y = fma(zc, r2, y);
    return mul(y, t);
}
#else
inline Doubles exp_core(Doubles xd) {
    const Doubles shifted = fma(d(kExpInvLn2N), xd, d(kExpShift));
    const Doubles kd = sub(shifted, d(kExpShift));
    const Doubles r = fms(d(kExpInvLn2N), xd, kd);
    const Doubles t = exp2_fraction(shifted);
    const Doubles z = fma(d(kExpC0), r, d(kExpC1));
    const Doubles r2 = mul(r, r);
    Doubles y = fma(d(kExpC2), r, d(1.0));
    y = fma(z, r2, y);
    return mul(y, t);
}
#endif

inline Floats exp_in_range(Floats x) {
    return join(narrow(exp_core(widen(low(x)))), narrow(exp_core(widen(high(x)))));
}

// expf; lanes set in *scalar need the library call.
inline Floats exp(Floats x, Mask* scalar) {
    *scalar = ge(abs_bits(x), kExpLimitBits);
    return exp_in_range(x);
}

inline Doubles log_half(HalfFloats z, HalfInts k, HalfInts i) {
    const Doubles invc = lookup16(kLogInvC, i);
    const Doubles logc = lookup16(kLogC, i);
    const Doubles y0 = fma(widen(k), d(kLogLn2), logc);
    const Doubles r = fma(widen(z), invc, d(-1.0));
    Doubles y = fma(r, d(kLogA1), d(kLogA2));
    const Doubles r2 = mul(r, r);
    const Doubles t = add(r, y0);
    y = fma(r2, d(kLogA0), y);
    return fma(r2, y, t);
}

// logf; lanes set in *scalar (below the smallest normal float, negative, infinite, NaN) need the
// library call.
inline Floats log(Floats x, Mask* scalar) {
    const Ints ix = bits(x);
    *scalar = ge_unsigned(sub_i32(ix, i32(0x00800000)), i32(0x7f800000 - 0x00800000));
    const Ints tmp = sub_i32(ix, i32(kLogOff));
    const Ints i = and_bits(shift_right(tmp, 19), i32(15));
    const Ints k = shift_right_signed(tmp, 23);
    const Floats z = from_bits(sub_i32(ix, and_bits(tmp, i32(static_cast<int32_t>(0xff800000u)))));
    const HalfFloats lo = narrow(log_half(low(z), low(k), low(i)));
    const HalfFloats hi = narrow(log_half(high(z), high(k), high(i)));
    return join(lo, hi);
}

// expm1f for tanhf's arguments: x in (-2, 0] (-2|x| below one) or [2, 44) (2|x| from one).
// There x = k ln2 + r with k from -3 to 0, or from 3 to 63: never 1, so the library's steps for
// k = 1 are left out (other arguments may give other floats).
inline Floats expm1_core(Floats x) {
    const Ints hx = abs_bits(x);
    const Mask negative = lt(bits(x), i32(0));
    // |x| > ln2/2: x = k ln2 + hi - lo, k = -1 above -1.5 ln2, else rounded from x/ln2
    const Mask reduced = gt(hx, i32(0x3eb17218));
    const Mask near = lt(hx, i32(0x3F851592));
    const Floats half = blend(negative, f(0.5f), f(-0.5f));
    const Ints k_far = truncated(add(mul(f(kInvLn2), x), half));
    const Floats t_far = to_floats(k_far);
    const Floats hi = blend(near, sub(x, mul(t_far, f(kLn2Hi))), add(x, f(kLn2Hi)));
    const Floats lo = blend(near, mul(t_far, f(kLn2Lo)), f(-kLn2Lo));
    const Ints k = keep(reduced, blend(near, k_far, i32(-1)));
    const Floats xr = blend(reduced, x, sub(hi, lo));
    const Floats c = sub(sub(hi, xr), lo);

    const Floats hfx = mul(f(0.5f), xr);
    const Floats hxs = mul(xr, hfx);
    const float q[5] = {kQ1, kQ2, kQ3, kQ4, kQ5};
    const Floats r1 = horner<5>(hxs, q, f(1.0f));
    const Floats t = mul_sub_from(f(3.0f), r1, hfx);
    Floats e = mul(hxs, div(sub(r1, t), mul_sub_from(f(6.0f), xr, t)));
    const Floats result_k0 = sub(xr, mul_sub(xr, e, hxs));

    e = sub(mul_sub(xr, sub(e, c), c), hxs);
    const Floats result_m1 = mul_sub(sub(xr, e), f(0.5f), f(0.5f));
    const Ints k_exponent = shift_left(k, 23);
    // k <= -2 or k > 56
    const Floats y_far = sub(f(1.0f), sub(e, xr));
    const Floats result_far = sub(from_bits(add_i32(bits(y_far), k_exponent)), f(1.0f));
    // 2 <= k < 23: t = 1 - 2^-k
    const Floats t_mid = from_bits(sub_i32(i32(0x3f800000), shift_right_each(i32(0x1000000), k)));
    const Floats result_mid = from_bits(add_i32(bits(sub(t_mid, sub(e, xr))), k_exponent));
    // 23 <= k <= 56: t = 2^-k
    const Floats t_top = from_bits(shift_left(sub_i32(i32(0x7f), k), 23));
    const Floats y_top = add(sub(xr, add(e, t_top)), f(1.0f));
    const Floats result_top = from_bits(add_i32(bits(y_top), k_exponent));

    Floats result = blend(gt(k, i32(22)), result_mid, result_top);
    result = blend(either(lt(k, i32(-1)), gt(k, i32(56))), result, result_far);
    result = blend(eq(k, i32(-1)), result, result_m1);
    result = blend(eq(k, i32(0)), result, result_k0);
    // |x| < 2^-25 gives x itself
    return blend(lt(hx, i32(0x33000000)), result, x);
}

// tanhf; lanes set in *scalar (infinities, NaN) need the library call.
inline Floats tanh(Floats x, Mask* scalar) {
    const Ints ix = abs_bits(x);
    *scalar = ge(ix, 0x7f800000);
    const Floats ax = from_bits(ix);
    const Mask from_one = ge(ix, 0x3f800000);
    const Floats twice = mul(f(2.0f), ax);
    const Floats t = expm1_core(blend(from_one, mul(f(-2.0f), ax), twice));
    // below one -t/(t + 2), from one 1 - 2/(t + 2): one division for both
    const Floats quotient = div(blend(from_one, with_sign(t, f(-0.0f)), f(2.0f)), add(t, f(2.0f)));
    Floats z = blend(from_one, quotient, sub(f(1.0f), quotient));
    // from 22 on the library returns 1 - 1e-30, which is 1
    z = blend(ge(ix, 0x41b00000), z, f(1.0f));
    z = with_sign(z, sign_of(x));
    // below 2^-55 the library returns x (1 + x), which is x
    return blend(lt(ix, i32(0x24000000)), z, x);
}

// erff's four ranges of |x| (below 0.84375, 1.25, 1/0.35, 6) each divide one polynomial by
// another, in its own variable. The lanes evaluate one numerator and one denominator for the whole
// vector with each lane's coefficients (kErfRanges, picked by the lane's range), both padded to the
// highest degree in the vector (6 and 6, or 7 and 8 with a lane from 1.25 to 6) with leading zero
// coefficients: for finite v the padded steps give
// +0 + v*(+0) = +0 (a negative v gives -0 for the product, and +0 + -0 is +0), and the first real
// coefficient c + v*(+0) is c itself, so from there each lane takes the very steps of its range.
struct ErfRanges {
    float p[7][4];  // numerator, v^1 .. v^7 (the v^0 terms in p0)
    float p0[4];
    float q[8][4];  // denominator 1 + q[0] v + ... + q[7] v^8
};

constexpr ErfRanges erf_ranges() {
    ErfRanges t{};
    const float* const numerators[4] = {kPp, kPa, kRa, kRb};
    const int numerator_terms[4] = {5, 7, 8, 7};
    const float* const denominators[4] = {kQq, kQa, kSa, kSb};
    const int denominator_terms[4] = {5, 6, 8, 7};
    for (int r = 0; r < 4; ++r) {
        t.p0[r] = numerators[r][0];
        for (int k = 1; k < numerator_terms[r]; ++k) t.p[k - 1][r] = numerators[r][k];
        for (int k = 0; k < denominator_terms[r]; ++k) t.q[k][r] = denominators[r][k];
    }
    return t;
}

alignas(16) inline constexpr ErfRanges kErfRanges = erf_ranges();

// c + v*(t[0] + v*(t[1] + ... v*t[n-1])) with each lane's coefficients t[k][range], fused or
// not like horner above (fused, the padding's steps give +0 and c as unfused).
template <int n>
inline Floats horner(Floats v, const float (*t)[4], Ints range, Floats c) {
    Floats acc = pick(t[n - 1], range);
    for (int i = n - 2; i >= 0; --i) {
        acc = mul_add(v, acc, pick(t[i], range));
    }
    return mul_add(v, acc, c);
}

// erff below 0.84375 from the ratio r/s of that range: x + x r/s, or near zero x + efx x.
inline Floats erf_small(Floats x, Ints ix, Floats ratio) {
    Floats y = mul_add(x, ratio, x);
    const Mask tiny = lt(ix, i32(0x31800000));  // below 2^-28
    if (any(tiny)) {
        y = blend(tiny, y, mul_add(f(kEfx), x, x));
        // below 2^-119 scaled by 16 to keep the product normal (16x is exact: fused or not alike)
        y = blend(lt(ix, i32(0x04000000)), y, mul(f(0.0625f), add(mul(f(16.0f), x), mul(f(16.0f * kEfx), x))));
    }
    return y;
}

// erff of a vector with a lane from 0.84375 on (past_small), any range in any lane. Out of line:
// erf below stays small enough to be inlined for the common vector wholly below 0.84375.
__attribute__((noinline)) inline Floats erf_all_ranges(Floats x, Ints ix, Mask past_small) {
    const Mask past_middle = gt(ix, i32(0x3f9fffff));  // from 1.25
    const Mask past_tail = gt(ix, i32(0x40bfffff));    // from 6
    const Floats sign = sign_of(x);
    // from 6 on: +-(1 - 1e-30), which is +-1
    const Floats saturated = with_sign(f(1.0f), sign);
    if (!any(lt(ix, i32(0x40c00000)))) {
        return saturated;
    }
    const Mask middle = but_not(past_small, past_middle);
    const Mask tail = but_not(past_middle, past_tail);
    // 0 below 0.84375, 1 below 1.25, 2 below 1/0.35, 3 from there
    const Ints range = add_i32(add_i32(keep(past_small, i32(1)), keep(past_middle, i32(1))),
                               keep(gt(ix, i32(0x4036DB6D)), i32(1)));
    const Floats a = from_bits(ix);
    // the variable: x^2, |x| - 1, or 1/x^2 (one division, only where a lane needs it)
    Floats v = blend(middle, mul(x, x), sub(a, f(1.0f)));
    Floats ratio;
    const bool any_tail = any(tail);
    if (any_tail) {
        v = blend(tail, v, div(f(1.0f), mul(a, a)));
        ratio = div(horner<7>(v, kErfRanges.p, range, pick(kErfRanges.p0, range)),
                    horner<8>(v, kErfRanges.q, range, f(1.0f)));
    } else {
        ratio = div(horner<6>(v, kErfRanges.p, range, pick(kErfRanges.p0, range)),
                    horner<6>(v, kErfRanges.q, range, f(1.0f)));
    }
    Floats result = erf_small(x, ix, ratio);
    result = blend(middle, result, with_sign(add(f(kErx), ratio), sign));
    if (any_tail) {
        const Floats z = from_bits(and_bits(ix, i32(static_cast<int32_t>(0xfffff000u))));
        const Floats e1 = exp_in_range(mul_sub(neg(z), z, f(0.5625f)));
        const Floats e2 = exp_in_range(mul_add(sub(z, a), add(z, a), ratio));
        const Floats r = div(mul(e1, e2), a);
        result = blend(tail, result, blend(lt(bits(x), i32(0)), sub(f(1.0f), r), sub(r, f(1.0f))));
    }
    return blend(past_tail, result, saturated);
}

// erff; lanes set in *scalar (infinities, NaN) need the library call.
inline Floats erf(Floats x, Mask* scalar) {
    const Ints ix = abs_bits(x);
    *scalar = ge(ix, 0x7f800000);
    const Mask past_small = gt(ix, i32(0x3f57ffff));  // |x| from 0.84375
    if (any(past_small)) {
        return erf_all_ranges(x, ix, past_small);
    }
    // most vectors of activations
    const Floats z = mul(x, x);
    return erf_small(x, ix, div(horner<4>(z, kPp + 1, f(kPp[0])), horner<5>(z, kQq, f(1.0f))));
}

}  // namespace ggml_libm_lanes

#endif
