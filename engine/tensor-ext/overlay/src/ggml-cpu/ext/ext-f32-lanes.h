#pragma once

// The widest F32 vector of the build, as the engine's CPU kernels use it: every form (AVX-512,
// AVX2 with FMA, NEON, one float) computes lane by lane with the same fused multiply-adds, so a
// kernel written over ggml_f32_lanes gives the same bits whichever form the build has. `n` is the
// build's lane count, which benchmarks report to show the vector form in use.

#include <cmath>
#include <cstdint>

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__FMA__))
#include <immintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#if defined(__AVX512F__)
struct ggml_f32_lanes {
    using v = __m512;
    static constexpr int n = 16;
    static v    zero()                { return _mm512_setzero_ps(); }
    static v    load(const float * p) { return _mm512_loadu_ps(p); }
    static void store(float * p, v x) { _mm512_storeu_ps(p, x); }
    static v    bcast(float x)        { return _mm512_set1_ps(x); }
    static v    fma(v a, v b, v c)    { return _mm512_fmadd_ps(a, b, c); }
    static v    add(v a, v b)         { return _mm512_add_ps(a, b); }
    static v    mul(v a, v b)         { return _mm512_mul_ps(a, b); }
    // a > b ? a : b lane by lane (b where either is a NaN)
    static v    max(v a, v b)         { return _mm512_max_ps(a, b); }
    // the same in the first m lanes (0 <= m <= n), a in the others
    static v    max(v a, v b, int m)  { return _mm512_mask_max_ps(a, mask(m), a, b); }
    // the first m lanes (0 <= m <= n); the others read as zero, or are left alone
    static v    load(const float * p, int m)  { return _mm512_maskz_loadu_ps(mask(m), p); }
    static void store(float * p, v x, int m)  { _mm512_mask_storeu_ps(p, mask(m), x); }
    static __mmask16 mask(int m)              { return (__mmask16) ((1u << m) - 1u); }
    // p[0], p[stride], ..., p[15*stride]
    static v    gather_rows(const float * p, int32_t stride) {
        const __m512i idx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(stride));
        return _mm512_i32gather_ps(idx, p, sizeof(float));
    }
};
#elif defined(__AVX2__) && defined(__FMA__)
struct ggml_f32_lanes {
    using v = __m256;
    static constexpr int n = 8;
    static v    zero()                { return _mm256_setzero_ps(); }
    static v    load(const float * p) { return _mm256_loadu_ps(p); }
    static void store(float * p, v x) { _mm256_storeu_ps(p, x); }
    static v    bcast(float x)        { return _mm256_set1_ps(x); }
    static v    fma(v a, v b, v c)    { return _mm256_fmadd_ps(a, b, c); }
    static v    add(v a, v b)         { return _mm256_add_ps(a, b); }
    static v    mul(v a, v b)         { return _mm256_mul_ps(a, b); }
    // a > b ? a : b lane by lane (b where either is a NaN)
    static v    max(v a, v b)         { return _mm256_max_ps(a, b); }
    // the same in the first m lanes (0 <= m <= n), a in the others
    static v    max(v a, v b, int m)  { return _mm256_blendv_ps(a, _mm256_max_ps(a, b), _mm256_castsi256_ps(mask(m))); }
    // the first m lanes (0 <= m <= n); the others read as zero, or are left alone
    static v    load(const float * p, int m)  { return _mm256_maskload_ps(p, mask(m)); }
    static void store(float * p, v x, int m)  { _mm256_maskstore_ps(p, mask(m), x); }
    static __m256i mask(int m) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // p[0], p[stride], ..., p[7*stride]
    static v    gather_rows(const float * p, int32_t stride) {
        const __m256i idx = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
        return _mm256_i32gather_ps(p, idx, sizeof(float));
    }
};
#elif defined(__ARM_NEON) && defined(__aarch64__)
struct ggml_f32_lanes {
    using v = float32x4_t;
    static constexpr int n = 4;
    static v    zero()                { return vdupq_n_f32(0.0f); }
    static v    load(const float * p) { return vld1q_f32(p); }
    static void store(float * p, v x) { vst1q_f32(p, x); }
    static v    bcast(float x)        { return vdupq_n_f32(x); }
    static v    fma(v a, v b, v c)    { return vfmaq_f32(c, a, b); }
    static v    add(v a, v b)         { return vaddq_f32(a, b); }
    static v    mul(v a, v b)         { return vmulq_f32(a, b); }
    // a > b ? a : b lane by lane (b where either is a NaN, as the x86 forms give; NEON's own
    // maximum gives the NaN)
    static v    max(v a, v b)         { return vbslq_f32(vcgtq_f32(a, b), a, b); }
    // the same in the first m lanes (0 <= m <= n), a in the others
    static v    max(v a, v b, int m) {
        static constexpr uint32_t index[4] = {0, 1, 2, 3};
        const uint32x4_t first = vcltq_u32(vld1q_u32(index), vdupq_n_u32(static_cast<uint32_t>(m)));
        return vbslq_f32(vornq_u32(vcgtq_f32(a, b), first), a, b);
    }
    // the first m lanes (0 <= m <= n); the others read as zero, or are left alone. No lane past
    // the m-th is touched, so a row's last values may end a mapping.
    static v    load(const float * p, int m) {
        switch (m) {
            case 4:  return vld1q_f32(p);
            case 3:  return vld1q_lane_f32(p + 2, vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f)), 2);
            case 2:  return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f));
            case 1:  return vld1q_lane_f32(p, zero(), 0);
            default: return zero();
        }
    }
    static void store(float * p, v x, int m) {
        switch (m) {
            case 4: vst1q_f32(p, x); break;
            case 3: vst1_f32(p, vget_low_f32(x)); vst1q_lane_f32(p + 2, x, 2); break;
            case 2: vst1_f32(p, vget_low_f32(x)); break;
            case 1: vst1q_lane_f32(p, x, 0); break;
            default: break;
        }
    }
    // p[0], p[stride], p[2*stride], p[3*stride]
    static v    gather_rows(const float * p, int32_t stride) {
        v x = vld1q_lane_f32(p, zero(), 0);
        x = vld1q_lane_f32(p + stride, x, 1);
        x = vld1q_lane_f32(p + 2*(int64_t) stride, x, 2);
        return vld1q_lane_f32(p + 3*(int64_t) stride, x, 3);
    }
};
#else
struct ggml_f32_lanes {
    using v = float;
    static constexpr int n = 1;
    static v    zero()                { return 0.0f; }
    static v    load(const float * p) { return *p; }
    static void store(float * p, v x) { *p = x; }
    static v    bcast(float x)        { return x; }
    static v    fma(v a, v b, v c)    { return fmaf(a, b, c); }
    static v    add(v a, v b)         { return a + b; }
    static v    mul(v a, v b)         { return a * b; }
    static v    max(v a, v b)         { return a > b ? a : b; }
    static v    max(v a, v b, int m)  { return m > 0 ? max(a, b) : a; }
    static v    load(const float * p, int m)  { return m > 0 ? *p : 0.0f; }
    static void store(float * p, v x, int m)  { if (m > 0) { *p = x; } }
    static v    gather_rows(const float * p, int32_t stride) { (void) stride; return *p; }
};
#endif
