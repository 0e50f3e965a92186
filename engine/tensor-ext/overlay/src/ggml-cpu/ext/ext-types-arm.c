// arm64 forms of the CPU kernels of the engine's added tensor types (NEON with the int8 dot-product
// instructions, which every arm64 target of the engine has). Integer sums are exact, as in the x86
// forms; the float steps follow the portable form one by one, so each form returns exactly what the
// portable form returns. nvfp4 keeps the library's own NEON kernel: it keeps four float lanes, one
// per sub-block position, as the AVX2 form does, and agrees with the portable form up to float
// rounding.

#if defined(__aarch64__) || defined(_M_ARM64)

#include "ext-types-cpu.h"
#include "ext/ext-types.h"
#include "ggml-cpu-impl.h"
#include "quants.h"
#include "simd-mappings.h"

#include <arm_neon.h>

#define EXT_ALWAYS_INLINE inline __attribute__((always_inline))

#if defined(__ARM_FEATURE_DOTPROD)

// Integer dot products of R rows (R a constant of at most 4) sharing the loads of y.
typedef void (*ext_int_rows_t)(int n, int32_t * s, size_t bs, const uint8_t * x, size_t bx, const int8_t * y,
                               const int R);

// Runs `rows` over nrc rows, four at a time.
static EXT_ALWAYS_INLINE void ext_by_four_rows(ext_int_rows_t rows, int n, int32_t * s, size_t bs, const void * vx,
                                               size_t bx, const int8_t * y, int nrc) {
    const uint8_t * x = (const uint8_t *) vx;
    int r = 0;
    for (; r + 4 <= nrc; r += 4) {
        rows(n, s + r * bs, bs, x + r * bx, bx, y, 4);
    }
    for (; r < nrc; ++r) {
        rows(n, s + r * bs, bs, x + r * bx, bx, y, 1);
    }
}

// i8 x i8: each 32-bit lane sums four products of at most 2^14, and the lanes wrap, so the result is
// exact whenever the true sum fits in int32.
static EXT_ALWAYS_INLINE void ext_i8_i8_rows(int n, int32_t * s, size_t bs, const uint8_t * vx, size_t bx,
                                             const int8_t * y, const int R) {
    const int8_t * x = (const int8_t *) vx;
    int32x4_t acc[4];
    for (int r = 0; r < R; ++r) {
        acc[r] = vdupq_n_s32(0);
    }
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const int8x16_t yv = vld1q_s8(y + k);
        for (int r = 0; r < R; ++r) {
            acc[r] = vdotq_s32(acc[r], vld1q_s8(x + r * bx + k), yv);
        }
    }
    for (int r = 0; r < R; ++r) {
        const int8_t * xr = x + r * bx;
        int32_t sum = vaddvq_s32(acc[r]);
        for (int j = k; j < n; ++j) {
            sum += xr[j] * y[j];
        }
        s[r * bs] = sum;
    }
}

// i2_s x i8: raw codes (0..3) times y; code byte j of a 128-element block holds elements j, 32 + j,
// 64 + j and 96 + j in bits 7-6, 5-4, 3-2 and 1-0.
static EXT_ALWAYS_INLINE void ext_i2_i8_rows(int n, int32_t * s, size_t bs, const uint8_t * x, size_t bx,
                                             const int8_t * y, const int R) {
    const uint8x16_t m3 = vdupq_n_u8(3);
    int32x4_t acc[4];
    for (int r = 0; r < R; ++r) {
        acc[r] = vdupq_n_s32(0);
    }
    for (int b = 0; b < n / QK_I2_S; ++b) {
        int8x16_t yv[8];
        for (int p = 0; p < 8; ++p) {
            yv[p] = vld1q_s8(y + b * QK_I2_S + 16 * p);
        }
        for (int r = 0; r < R; ++r) {
            const uint8_t * q = x + r * bx + b * (QK_I2_S / 4);
            for (int h = 0; h < 2; ++h) {
                const uint8x16_t c = vld1q_u8(q + 16 * h);
                int32x4_t a = acc[r];
                a = vdotq_s32(a, vreinterpretq_s8_u8(vshrq_n_u8(c, 6)), yv[h]);
                a = vdotq_s32(a, vreinterpretq_s8_u8(vandq_u8(vshrq_n_u8(c, 4), m3)), yv[2 + h]);
                a = vdotq_s32(a, vreinterpretq_s8_u8(vandq_u8(vshrq_n_u8(c, 2), m3)), yv[4 + h]);
                acc[r] = vdotq_s32(a, vreinterpretq_s8_u8(vandq_u8(c, m3)), yv[6 + h]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r * bs] = vaddvq_s32(acc[r]);
    }
}

// tq2_1 x q8_K: per 128-element half, the sum of (code - 1) * y, with code - 1 in -1..2 as the
// signed bytes the dot product takes; then the portable form's two fmas per block.
static float ext_tq2_1_dot(int n, const block_tq2_1 * x, const block_q8_K * y) {
    const uint8x16_t m3 = vdupq_n_u8(3);
    const int8x16_t one = vdupq_n_s8(1);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int32_t isum[2];
        for (int h = 0; h < 2; ++h) {
            // plane l (bits 2l+1..2l of the half's 32 code bytes) meets y[128 h + 32 l + m]
            const int8_t * yh = y[i].qs + 128 * h;
            int32x4_t acc = vdupq_n_s32(0);
            for (int part = 0; part < 2; ++part) {
                const uint8x16_t c = vld1q_u8(x[i].qs + 32 * h + 16 * part);
                const int8x16_t planes[4] = {
                    vsubq_s8(vreinterpretq_s8_u8(vandq_u8(c, m3)), one),
                    vsubq_s8(vreinterpretq_s8_u8(vandq_u8(vshrq_n_u8(c, 2), m3)), one),
                    vsubq_s8(vreinterpretq_s8_u8(vandq_u8(vshrq_n_u8(c, 4), m3)), one),
                    vsubq_s8(vreinterpretq_s8_u8(vshrq_n_u8(c, 6)), one),
                };
                for (int l = 0; l < 4; ++l) {
                    acc = vdotq_s32(acc, planes[l], vld1q_s8(yh + 32 * l + 16 * part));
                }
            }
            isum[h] = vaddvq_s32(acc);
        }
        sum = ggml_tq2_1_block_step(sum, isum[0], isum[1], y[i].d, GGML_CPU_FP16_TO_FP32(x[i].d[0]),
                                    GGML_CPU_FP16_TO_FP32(x[i].d[1]));
    }
    return sum;
}

// q1_0 x q8_0: quarter k of a block (bit bytes 4k..4k+3) meets q8_0 block k; each element is +y where
// its bit is set and -y where not. The four quarter sums land in the four lanes of one vector; then
// the portable form's float steps.
static EXT_ALWAYS_INLINE int8x16_t ext_q1_0_signs(uint8x16_t bits, uint8x16_t index) {
    const uint8x16_t masks = { 1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128 };
    // every byte of bit byte index[j] at byte j, then +1 where byte j's bit is set, -1 where not
    const uint8x16_t set = vtstq_u8(vqtbl1q_u8(bits, index), masks);
    return vbslq_s8(set, vdupq_n_s8(1), vdupq_n_s8(-1));
}

static EXT_ALWAYS_INLINE int32x4_t ext_q1_0_quarter(uint8x16_t bits, int k, const int8_t * yq) {
    const uint8_t lo = (uint8_t) (4 * k), hi = (uint8_t) (4 * k + 2);
    const uint8x16_t first = { lo, lo, lo, lo, lo, lo, lo, lo, lo + 1, lo + 1, lo + 1, lo + 1, lo + 1, lo + 1, lo + 1, lo + 1 };
    const uint8x16_t second = { hi, hi, hi, hi, hi, hi, hi, hi, hi + 1, hi + 1, hi + 1, hi + 1, hi + 1, hi + 1, hi + 1, hi + 1 };
    const int32x4_t a = vdotq_s32(vdupq_n_s32(0), ext_q1_0_signs(bits, first), vld1q_s8(yq));
    return vdotq_s32(a, ext_q1_0_signs(bits, second), vld1q_s8(yq + 16));
}

static float ext_q1_0_dot(int n, const block_q1_0 * x, const block_q8_0 * y) {
    const int nb = n / QK1_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const block_q8_0 * yb = y + 4 * i;
        const uint8x16_t bits = vld1q_u8(x[i].qs);
        const int32x4_t isum = vpaddq_s32(vpaddq_s32(ext_q1_0_quarter(bits, 0, yb[0].qs), ext_q1_0_quarter(bits, 1, yb[1].qs)),
                                          vpaddq_s32(ext_q1_0_quarter(bits, 2, yb[2].qs), ext_q1_0_quarter(bits, 3, yb[3].qs)));
        const float32x4_t dy = { GGML_CPU_FP16_TO_FP32(yb[0].d), GGML_CPU_FP16_TO_FP32(yb[1].d),
                                 GGML_CPU_FP16_TO_FP32(yb[2].d), GGML_CPU_FP16_TO_FP32(yb[3].d) };
        float p[4];
        vst1q_f32(p, vmulq_f32(dy, vcvtq_f32_s32(isum)));
        sumf = ggml_q1_0_block_step(sumf, p, GGML_CPU_FP16_TO_FP32(x[i].d));
    }
    return sumf;
}

#endif // __ARM_FEATURE_DOTPROD

// The NEON form of each dot product (the portable form where the build lacks the dot-product
// instructions), and the library's name, the best form.
#define EXT_INT_DOT_PARAMS int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx, \
                           const int8_t * GGML_RESTRICT y, int nrc
#define EXT_FLOAT_DOT_PARAMS int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx, \
                             const void * GGML_RESTRICT vy, size_t by, int nrc

#if defined(__ARM_FEATURE_DOTPROD)
#define EXT_INT_DOT_NEON(name, rows) ext_by_four_rows(rows, n, s, bs, x, bx, y, nrc)
// The float dot products compute one row per call, like ggml's: strides and row count are unused.
#define EXT_FLOAT_DOT_NEON(name, dot, xtype, ytype)                  \
    (void) bs; (void) bx; (void) by; (void) nrc;                     \
    *s = dot(n, (const xtype *) vx, (const ytype *) vy)
#else
#define EXT_INT_DOT_NEON(name, rows) ggml_vec_dot_##name##_generic(n, s, bs, x, bx, y, nrc)
#define EXT_FLOAT_DOT_NEON(name, dot, xtype, ytype) ggml_vec_dot_##name##_generic(n, s, bs, vx, bx, vy, by, nrc)
#endif

#define EXT_INT_DOT_FORMS(name, rows)                                                   \
    void ggml_vec_dot_##name##_neon(EXT_INT_DOT_PARAMS) { EXT_INT_DOT_NEON(name, rows); } \
    void ggml_vec_dot_##name(EXT_INT_DOT_PARAMS) { ggml_vec_dot_##name##_neon(n, s, bs, x, bx, y, nrc); }

#define EXT_FLOAT_DOT_FORMS(name, dot, xtype, ytype)                                                    \
    void ggml_vec_dot_##name##_neon(EXT_FLOAT_DOT_PARAMS) { EXT_FLOAT_DOT_NEON(name, dot, xtype, ytype); } \
    void ggml_vec_dot_##name(EXT_FLOAT_DOT_PARAMS) { ggml_vec_dot_##name##_neon(n, s, bs, vx, bx, vy, by, nrc); }

EXT_INT_DOT_FORMS(i8_i8, ext_i8_i8_rows)
EXT_INT_DOT_FORMS(i2_i8, ext_i2_i8_rows)
EXT_FLOAT_DOT_FORMS(tq2_1_q8_K, ext_tq2_1_dot, block_tq2_1, block_q8_K)
EXT_FLOAT_DOT_FORMS(q1_0_q8_0, ext_q1_0_dot, block_q1_0, block_q8_0)

#else
// Other architectures build nothing here; the unit stays non-empty for ISO C.
typedef int ext_types_arm_unused;
#endif // arm64
