// Portable forms of the CPU kernels of the engine's added tensor types.

#include "ext-types-cpu.h"
#include "ext/ext-types.h"
#include "ggml-cpu-impl.h"
#include "simd-mappings.h"

#include <assert.h>
#include <math.h>

void quantize_row_tq2_1(const float * GGML_RESTRICT x, void * GGML_RESTRICT y, int64_t k) {
    quantize_row_tq2_1_ref(x, (block_tq2_1 *) y, k);
}

// Symmetric quantisation: the largest |x| maps to 127 and x is about q * scale. With a largest |x|
// of 2.54 the scale is 0.02, so 1.0 is stored as 50. The scale is both written and returned.
float ggml_i8_s_quantize_act(const float * GGML_RESTRICT x, int8_t * GGML_RESTRICT q, int64_t n,
                             float * GGML_RESTRICT scale, int32_t * GGML_RESTRICT sum) {
    float amax = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float a = fabsf(x[i]);
        // A NaN compares false here, so it never becomes the maximum.
        if (a > amax) {
            amax = a;
        }
    }
    const float d  = amax / 127.0f;
    // Testing d rather than amax also covers a maximum so small that the division underflows to 0.
    // An all-zero row gets scale 0, zero codes and sum 0.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    int32_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        float v = nearbyintf(x[i] * id);
        // NaN stores 0: its conversion to an integer is undefined
        v = v == v ? (v < -127.0f ? -127.0f : (v > 127.0f ? 127.0f : v)) : 0.0f;
        q[i] = (int8_t) v;
        // Adds the stored integers, not the floats, so that the i2_s product can subtract exactly
        // this sum from its raw dot product.
        total += q[i];
    }
    *scale = d;
    *sum   = total;
    return d;
}

// bx steps x in bytes while bs steps s in elements; every row meets the same y.
void ggml_vec_dot_i8_i8_generic(int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx,
                                const int8_t * GGML_RESTRICT y, int nrc) {
    for (int r = 0; r < nrc; ++r) {
        const int8_t * xr = (const int8_t *) x + r * bx;
        int32_t sum = 0;
        for (int k = 0; k < n; ++k) {
            sum += xr[k] * y[k];
        }
        s[r * bs] = sum;
    }
}

// Returns sums over the raw codes 0..3. The caller subtracts the sum of y to get (code - 1) * y.
// Elements beyond the last whole block are ignored.
void ggml_vec_dot_i2_i8_generic(int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx,
                                const int8_t * GGML_RESTRICT y, int nrc) {
    const int nb = n / QK_I2_S;
    for (int r = 0; r < nrc; ++r) {
        const uint8_t * xr = (const uint8_t *) x + r * bx;
        int32_t sum = 0;
        for (int b = 0; b < nb; ++b) {
            const uint8_t * q  = xr + b * (QK_I2_S / 4);
            const int8_t  * yb = y + b * QK_I2_S;
            for (int j = 0; j < 32; ++j) {
                // The top bits come first: byte 0xB4 holds codes 2, 3, 1, 0 for elements j, 32 +
                // j, 64 + j and 96 + j.
                sum += (q[j] >> 6)       * yb[j]
                    +  ((q[j] >> 4) & 3) * yb[32 + j]
                    +  ((q[j] >> 2) & 3) * yb[64 + j]
                    +  (q[j] & 3)        * yb[96 + j];
            }
        }
        s[r * bs] = sum;
    }
}

void ggml_vec_dot_tq2_1_q8_K_generic(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                                     const void * GGML_RESTRICT vy, size_t by, int nrc) {
    assert(nrc == 1);
    (void) bs; (void) bx; (void) by; (void) nrc;

    const block_tq2_1 * GGML_RESTRICT x = (const block_tq2_1 *) vx;
    const block_q8_K  * GGML_RESTRICT y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        int32_t isum[2];
        for (int h = 0; h < 2; ++h) {
            // sum of (code - 1) * y, taken as sum of code * y minus sum of y: GCC 12 vectorises the
            // direct form with an unsigned-by-signed dot product and reads code - 1 = -1 as 255
            int32_t cy = 0, sy = 0;
            for (int l = 0; l < 4; ++l) {
                for (int m = 0; m < 32; ++m) {
                    // Here the lowest bits come first, the reverse of i2_s: byte 0xB4 gives codes
                    // 0, 1, 3, 2, thus weights -1, 0, 2, 1.
                    const int code = (x[i].qs[32 * h + m] >> (2 * l)) & 3;
                    const int8_t q = y[i].qs[128 * h + 32 * l + m];
                    cy += code * q;
                    sy += q;
                }
            }
            isum[h] = cy - sy;
        }
        // The running sum is chained through the blocks in order; regrouping these steps could
        // change the rounding and break equality with the vector forms.
        sum = ggml_tq2_1_block_step(sum, isum[0], isum[1], y[i].d, GGML_CPU_FP16_TO_FP32(x[i].d[0]),
                                    GGML_CPU_FP16_TO_FP32(x[i].d[1]));
    }
    *s = sum;
}

#if !defined(__x86_64__) && !defined(_M_X64) && !defined(__aarch64__) && !defined(_M_ARM64)
// Only x86 and arm64 carry instruction-set forms; elsewhere the portable forms are the kernels.
void ggml_vec_dot_i8_i8(int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx,
                        const int8_t * GGML_RESTRICT y, int nrc) {
    ggml_vec_dot_i8_i8_generic(n, s, bs, x, bx, y, nrc);
}

// The i2_s matrix product calls this name with up to 64 weight rows against one activation row.
void ggml_vec_dot_i2_i8(int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx,
                        const int8_t * GGML_RESTRICT y, int nrc) {
    ggml_vec_dot_i2_i8_generic(n, s, bs, x, bx, y, nrc);
}

void ggml_vec_dot_tq2_1_q8_K(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                             const void * GGML_RESTRICT vy, size_t by, int nrc) {
    // The one-row precondition still holds, as the portable form asserts it.
    ggml_vec_dot_tq2_1_q8_K_generic(n, s, bs, vx, bx, vy, by, nrc);
}
#endif
