#pragma once

// The C library's expf, logf, tanhf and erff on sixteen floats at once, each lane giving the
// very float the scalar call gives. They follow the steps of the library this system runs on
// (x86-64, glibc 2.36, whose dispatch picks the FMA builds of expf and logf on AVX2 machines):
//   expf:  x*32/ln2 = k + r in double; 2^(k/32) from a 32-entry table; a cubic in r; all
//          multiply-adds fused as the FMA build fuses them.
//   logf:  x = 2^k z with z near one of 16 centres c; log1p(z/c - 1) by a cubic, plus log(c)
//          and k ln2 from the table, again fused as the FMA build fuses them.
//   tanhf: 1 - 2/(expm1(2|x|) + 2) or -t/(t + 2) with t = expm1(-2|x|), in float, with
//          expm1f's argument reduction and rational correction in float (no fused steps there).
//   erff:  four ranges of |x|, rational approximations in float, and above 1.25 two expf calls
//          (the FMA expf above: erff calls it through the same dispatch).
// Lanes the fast path does not cover (NaN, infinities, zero and negative logf arguments,
// subnormal logf arguments, expf beyond +-88) are reported in a mask: callers give those lanes
// to the scalar function itself. The row functions in ext-libm-rows.cpp do that.
//
// Those rare lanes call whichever library the program runs on, so a row mixes two
// implementations unless that library is glibc 2.36 itself. The lanes are therefore built only
// against glibc 2.36's headers (and with AVX-512 F and DQ); ext-libm-rows.cpp also checks the
// running library before it uses them. Other builds have no lanes here: their rows call the
// library per element.
//
// Equality with the library is checked for every one of the 2^32 inputs by
// bench/tensor-ext/libm_lanes_exhaustive.cpp; the constants below are the library's own.

#include <cstdint>
#if __has_include(<features.h>)
#include <features.h>  // __GLIBC__ and __GLIBC_MINOR__, where the C library is glibc
#endif

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36
#define GGML_LIBM_LANES 1
#include <immintrin.h>
#else
#define GGML_LIBM_LANES 0
#endif

#if GGML_LIBM_LANES

namespace ggml_libm_lanes {

constexpr int n_lanes = 16;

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

inline __m512 f(float v) { return _mm512_set1_ps(v); }
inline __m512d d(double v) { return _mm512_set1_pd(v); }
inline __m512i i32(int32_t v) { return _mm512_set1_epi32(v); }
inline __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
inline __m512 sub(__m512 a, __m512 b) { return _mm512_sub_ps(a, b); }
inline __m512 mul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
inline __m512 div(__m512 a, __m512 b) { return _mm512_div_ps(a, b); }
inline __m512i bits(__m512 a) { return _mm512_castps_si512(a); }
inline __m512 from_bits(__m512i a) { return _mm512_castsi512_ps(a); }
inline __m512i abs_bits(__m512 a) { return _mm512_and_si512(bits(a), i32(0x7fffffff)); }
inline __m512 sign_of(__m512 a) { return from_bits(_mm512_and_si512(bits(a), i32(INT32_MIN))); }
inline __m512 with_sign(__m512 a, __m512 sign) { return from_bits(_mm512_xor_si512(bits(a), bits(sign))); }

// c + s*(p[0] + s*(p[1] + ... s*p[n-1])), unfused as the library's float code computes it.
template <int n>
inline __m512 horner(__m512 s, const float* p, __m512 c) {
    __m512 acc = f(p[n - 1]);
    for (int i = n - 2; i >= 0; --i) {
        acc = add(f(p[i]), mul(s, acc));
    }
    return add(c, mul(s, acc));
}

inline __m512 join(__m256 lo, __m256 hi) { return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1); }
inline __m256 low(__m512 a) { return _mm512_castps512_ps256(a); }
inline __m256 high(__m512 a) { return _mm512_extractf32x8_ps(a, 1); }

// expf of eight lanes carried in double, before the final rounding to float; any input, but only
// |x| < 88 gives the library's result.
inline __m512d exp_core(__m512d xd) {
    const __m512d shifted = _mm512_fmadd_pd(d(kExpInvLn2N), xd, d(kExpShift));
    const __m512i ki = _mm512_castpd_si512(shifted);
    const __m512d kd = _mm512_sub_pd(shifted, d(kExpShift));
    const __m512d r = _mm512_fmsub_pd(d(kExpInvLn2N), xd, kd);
    const __m512i* table = reinterpret_cast<const __m512i*>(kExp2Table);
    const __m512i t_low = _mm512_permutex2var_epi64(_mm512_load_si512(table), ki, _mm512_load_si512(table + 1));
    const __m512i t_high = _mm512_permutex2var_epi64(_mm512_load_si512(table + 2), ki, _mm512_load_si512(table + 3));
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(upper, t_low, t_high), _mm512_slli_epi64(ki, 47));
    const __m512d z = _mm512_fmadd_pd(d(kExpC0), r, d(kExpC1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(d(kExpC2), r, d(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    return _mm512_mul_pd(y, _mm512_castsi512_pd(t));
}

inline __m512 exp_in_range(__m512 x) {
    return join(_mm512_cvtpd_ps(exp_core(_mm512_cvtps_pd(low(x)))),
                _mm512_cvtpd_ps(exp_core(_mm512_cvtps_pd(high(x)))));
}

// expf; lanes set in *scalar need the library call.
inline __m512 exp(__m512 x, __mmask16* scalar) {
    *scalar = _mm512_cmpge_epi32_mask(abs_bits(x), i32(kExpLimitBits));
    return exp_in_range(x);
}

inline __m512d log_half(__m256 z, __m256i k, __m256i i) {
    const __m512i index = _mm512_cvtepi32_epi64(i);
    const __m512d invc = _mm512_permutex2var_pd(_mm512_load_pd(kLogInvC), index, _mm512_load_pd(kLogInvC + 8));
    const __m512d logc = _mm512_permutex2var_pd(_mm512_load_pd(kLogC), index, _mm512_load_pd(kLogC + 8));
    const __m512d y0 = _mm512_fmadd_pd(_mm512_cvtepi32_pd(k), d(kLogLn2), logc);
    const __m512d r = _mm512_fmadd_pd(_mm512_cvtps_pd(z), invc, d(-1.0));
    __m512d y = _mm512_fmadd_pd(r, d(kLogA1), d(kLogA2));
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d t = _mm512_add_pd(r, y0);
    y = _mm512_fmadd_pd(r2, d(kLogA0), y);
    return _mm512_fmadd_pd(r2, y, t);
}

// logf; lanes set in *scalar (below the smallest normal float, negative, infinite, NaN) need the
// library call.
inline __m512 log(__m512 x, __mmask16* scalar) {
    const __m512i ix = bits(x);
    *scalar = _mm512_cmpge_epu32_mask(_mm512_sub_epi32(ix, i32(0x00800000)), i32(0x7f800000 - 0x00800000));
    const __m512i tmp = _mm512_sub_epi32(ix, i32(kLogOff));
    const __m512i i = _mm512_and_si512(_mm512_srli_epi32(tmp, 19), i32(15));
    const __m512i k = _mm512_srai_epi32(tmp, 23);
    const __m512 z = from_bits(_mm512_sub_epi32(ix, _mm512_and_si512(tmp, i32(static_cast<int32_t>(0xff800000u)))));
    const __m256 lo = _mm512_cvtpd_ps(log_half(low(z), _mm512_castsi512_si256(k), _mm512_castsi512_si256(i)));
    const __m256 hi =
        _mm512_cvtpd_ps(log_half(high(z), _mm512_extracti64x4_epi64(k, 1), _mm512_extracti64x4_epi64(i, 1)));
    return join(lo, hi);
}

// expm1f for finite x below 88.72 that is not below -27 ln2 (tanhf's arguments lie in (-2, 44)).
inline __m512 expm1_core(__m512 x) {
    const __m512i hx = abs_bits(x);
    const __mmask16 negative = _mm512_cmplt_epi32_mask(bits(x), i32(0));
    // |x| > ln2/2: x = k ln2 + hi - lo, k = +-1 below 1.5 ln2, else rounded from x/ln2
    const __mmask16 reduced = _mm512_cmpgt_epi32_mask(hx, i32(0x3eb17218));
    const __mmask16 near = _mm512_cmplt_epi32_mask(hx, i32(0x3F851592));
    const __m512 half = _mm512_mask_blend_ps(negative, f(0.5f), f(-0.5f));
    const __m512i k_far = _mm512_cvttps_epi32(add(mul(f(kInvLn2), x), half));
    const __m512 t_far = _mm512_cvtepi32_ps(k_far);
    const __m512 hi_far = sub(x, mul(t_far, f(kLn2Hi)));
    const __m512 lo_far = mul(t_far, f(kLn2Lo));
    const __m512 hi_near = _mm512_mask_blend_ps(negative, sub(x, f(kLn2Hi)), add(x, f(kLn2Hi)));
    const __m512 lo_near = _mm512_mask_blend_ps(negative, f(kLn2Lo), f(-kLn2Lo));
    const __m512i k_near = _mm512_mask_blend_epi32(negative, i32(1), i32(-1));
    const __m512 hi = _mm512_mask_blend_ps(near, hi_far, hi_near);
    const __m512 lo = _mm512_mask_blend_ps(near, lo_far, lo_near);
    const __m512i k = _mm512_maskz_mov_epi32(reduced, _mm512_mask_blend_epi32(near, k_far, k_near));
    const __m512 xr = _mm512_mask_blend_ps(reduced, x, sub(hi, lo));
    const __m512 c = sub(sub(hi, xr), lo);

    const __m512 hfx = mul(f(0.5f), xr);
    const __m512 hxs = mul(xr, hfx);
    const float q[5] = {kQ1, kQ2, kQ3, kQ4, kQ5};
    const __m512 r1 = horner<5>(hxs, q, f(1.0f));
    const __m512 t = sub(f(3.0f), mul(r1, hfx));
    __m512 e = mul(hxs, div(sub(r1, t), sub(f(6.0f), mul(xr, t))));
    const __m512 result_k0 = sub(xr, sub(mul(xr, e), hxs));

    e = sub(sub(mul(xr, sub(e, c)), c), hxs);
    const __m512 result_m1 = sub(mul(f(0.5f), sub(xr, e)), f(0.5f));
    const __mmask16 below_quarter = _mm512_cmplt_ps_mask(xr, f(-0.25f));
    const __m512 result_p1 = _mm512_mask_blend_ps(below_quarter, add(f(1.0f), mul(f(2.0f), sub(xr, e))),
                                                  mul(f(-2.0f), sub(e, add(xr, f(0.5f)))));
    const __m512i k_exponent = _mm512_slli_epi32(k, 23);
    // k <= -2 or k > 56
    const __m512 y_far = sub(f(1.0f), sub(e, xr));
    const __m512 result_far = sub(from_bits(_mm512_add_epi32(bits(y_far), k_exponent)), f(1.0f));
    // 2 <= k < 23: t = 1 - 2^-k
    const __m512 t_mid = from_bits(_mm512_sub_epi32(i32(0x3f800000), _mm512_srlv_epi32(i32(0x1000000), k)));
    const __m512 result_mid = from_bits(_mm512_add_epi32(bits(sub(t_mid, sub(e, xr))), k_exponent));
    // 23 <= k <= 56: t = 2^-k
    const __m512 t_top = from_bits(_mm512_slli_epi32(_mm512_sub_epi32(i32(0x7f), k), 23));
    const __m512 y_top = add(sub(xr, add(e, t_top)), f(1.0f));
    const __m512 result_top = from_bits(_mm512_add_epi32(bits(y_top), k_exponent));

    __m512 result = result_far;
    result = _mm512_mask_blend_ps(_mm512_cmpge_epi32_mask(k, i32(2)) & _mm512_cmplt_epi32_mask(k, i32(23)), result,
                                  result_mid);
    result = _mm512_mask_blend_ps(_mm512_cmpge_epi32_mask(k, i32(23)) & _mm512_cmple_epi32_mask(k, i32(56)), result,
                                  result_top);
    result = _mm512_mask_blend_ps(_mm512_cmpeq_epi32_mask(k, i32(1)), result, result_p1);
    result = _mm512_mask_blend_ps(_mm512_cmpeq_epi32_mask(k, i32(-1)), result, result_m1);
    result = _mm512_mask_blend_ps(_mm512_cmpeq_epi32_mask(k, i32(0)), result, result_k0);
    // |x| < 2^-25 gives x itself
    return _mm512_mask_blend_ps(_mm512_cmplt_epi32_mask(hx, i32(0x33000000)), result, x);
}

// tanhf; lanes set in *scalar (infinities, NaN) need the library call.
inline __m512 tanh(__m512 x, __mmask16* scalar) {
    const __m512i ix = abs_bits(x);
    *scalar = _mm512_cmpge_epi32_mask(ix, i32(0x7f800000));
    const __m512 ax = from_bits(ix);
    const __mmask16 from_one = _mm512_cmpge_epi32_mask(ix, i32(0x3f800000));
    const __m512 twice = mul(f(2.0f), ax);
    const __m512 t = expm1_core(_mm512_mask_blend_ps(from_one, mul(f(-2.0f), ax), twice));
    const __m512 below = div(with_sign(t, f(-0.0f)), add(t, f(2.0f)));
    const __m512 above = sub(f(1.0f), div(f(2.0f), add(t, f(2.0f))));
    __m512 z = _mm512_mask_blend_ps(from_one, below, above);
    // from 22 on the library returns 1 - 1e-30, which is 1
    z = _mm512_mask_blend_ps(_mm512_cmpge_epi32_mask(ix, i32(0x41b00000)), z, f(1.0f));
    z = with_sign(z, sign_of(x));
    // below 2^-55: x (1 + x), which is x
    return _mm512_mask_blend_ps(_mm512_cmplt_epi32_mask(ix, i32(0x24000000)), z, mul(x, add(f(1.0f), x)));
}

// erff; lanes set in *scalar (infinities, NaN) need the library call. Each range is computed
// only when a lane falls in it.
inline __m512 erf(__m512 x, __mmask16* scalar) {
    const __m512i ix = abs_bits(x);
    *scalar = _mm512_cmpge_epi32_mask(ix, i32(0x7f800000));
    const __m512 sign = sign_of(x);
    // from 6 on: +-(1 - 1e-30), which is +-1
    __m512 result = with_sign(f(1.0f), sign);

    const __mmask16 small = _mm512_cmplt_epi32_mask(ix, i32(0x3f580000));  // |x| < 0.84375
    if (small) {
        const __m512 z = mul(x, x);
        const __m512 r = horner<4>(z, kPp + 1, f(kPp[0]));
        const __m512 s = horner<5>(z, kQq, f(1.0f));
        __m512 y = add(x, mul(x, div(r, s)));
        // below 2^-28: x + efx x; below 2^-119 scaled by 16 to keep the product normal
        y = _mm512_mask_blend_ps(_mm512_cmplt_epi32_mask(ix, i32(0x31800000)), y, add(x, mul(f(kEfx), x)));
        y = _mm512_mask_blend_ps(_mm512_cmplt_epi32_mask(ix, i32(0x04000000)), y,
                                 mul(f(0.0625f), add(mul(f(16.0f), x), mul(f(16.0f * kEfx), x))));
        result = _mm512_mask_blend_ps(small, result, y);
    }
    const __mmask16 middle = _mm512_cmplt_epi32_mask(ix, i32(0x3fa00000)) & ~small;  // below 1.25
    if (middle) {
        const __m512 s = sub(from_bits(ix), f(1.0f));
        const __m512 p = horner<6>(s, kPa + 1, f(kPa[0]));
        const __m512 q = horner<6>(s, kQa, f(1.0f));
        result = _mm512_mask_blend_ps(middle, result, with_sign(add(f(kErx), div(p, q)), sign));
    }
    const __mmask16 tail = _mm512_cmplt_epi32_mask(ix, i32(0x40c00000)) & ~(small | middle);  // below 6
    if (tail) {
        const __m512 a = from_bits(ix);
        const __m512 s = div(f(1.0f), mul(a, a));
        const __mmask16 first = _mm512_cmplt_epi32_mask(ix, i32(0x4036DB6E));  // below 1/0.35
        __m512 r = f(0.0f);
        __m512 q = f(1.0f);
        if (tail & first) {
            r = horner<7>(s, kRa + 1, f(kRa[0]));
            q = horner<8>(s, kSa, f(1.0f));
        }
        if (tail & ~first) {
            r = _mm512_mask_blend_ps(first, horner<6>(s, kRb + 1, f(kRb[0])), r);
            q = _mm512_mask_blend_ps(first, horner<7>(s, kSb, f(1.0f)), q);
        }
        const __m512 z = from_bits(_mm512_and_si512(ix, i32(static_cast<int32_t>(0xfffff000u))));
        const __m512 e1 = exp_in_range(sub(mul(with_sign(z, f(-0.0f)), z), f(0.5625f)));
        const __m512 e2 = exp_in_range(add(mul(sub(z, a), add(z, a)), div(r, q)));
        const __m512 rr = mul(e1, e2);
        const __m512 positive = sub(f(1.0f), div(rr, a));
        const __m512 negative = sub(div(rr, a), f(1.0f));
        result = _mm512_mask_blend_ps(tail, result, _mm512_mask_blend_ps(_mm512_cmplt_epi32_mask(bits(x), i32(0)),
                                                                         positive, negative));
    }
    return result;
}

}  // namespace ggml_libm_lanes

#endif
