// Reference conversions of the engine's added tensor types (i8_s, i2_s, tq2_1).

#include "ext-types.h"
#include "ggml-impl.h"

#include <assert.h>
#include <math.h>
#include <string.h>

// Packs float rows into three low-bit formats and unpacks them again, each as small signed codes
// times a scale. An encoder first finds the largest magnitude, multiplies every value by an
// inverse scale taken from it, rounds, and stores the codes with the scale. i8_s and i2_s keep one
// float scale for the whole call directly behind the codes, so decoding needs the same element
// count as encoding to find it. tq2_1 instead keeps two half-precision scales inside each block,
// one per 128 elements.
enum { GGML_IN_BAND_SCALE_BYTES = 32 };

// tq2_1 gets 0 here because its scales lie inside its blocks and are already part of the row size.
size_t ggml_type_extra_bytes(enum ggml_type type) {
    return type == GGML_TYPE_I8_S || type == GGML_TYPE_I2_S ? GGML_IN_BAND_SCALE_BYTES : 0;
}

// Largest |x|; a NaN never raises it.
static float ext_abs_max(const float * x, int64_t n) {
    // Starting at zero makes an empty or all-NaN input return 0, which the encoders test before
    // they divide.
    float amax = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float a = fabsf(x[i]);
        if (a > amax) {
            amax = a;
        }
    }
    return amax;
}

// Round half to even, clamped to [lo, hi]; NaN becomes 0 (its conversion to int is undefined).
static inline int ext_round_clamp(float v, float lo, float hi) {
    v = nearbyintf(v);
    if (!(v == v)) {
        return 0;
    }
    return (int) (v < lo ? lo : (v > hi ? hi : v));
}

size_t ggml_i8_s_from_float(const float * GGML_RESTRICT x, void * GGML_RESTRICT dst, int64_t n) {
    int8_t * q = (int8_t *) dst;
    // With a largest magnitude of 2.54, d is 0.02 and an input of -1.0 is stored as -50. Codes
    // stay within -127..127, so -128 is not produced.
    const float d  = ext_abs_max(x, n) / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        q[i] = (int8_t) ext_round_clamp(x[i] * id, -127.0f, 127.0f);
    }
    // The byte offset n need not be aligned for a float, hence memcpy. Only the first four bytes
    // of the 32-byte tail are written.
    memcpy(q + n, &d, sizeof(d));
    return (size_t) n + GGML_IN_BAND_SCALE_BYTES;
}

void ggml_i8_s_to_float(const void * GGML_RESTRICT src, float * GGML_RESTRICT y, int64_t n) {
    if (n < 1) {
        return;
    }
    const int8_t * q = (const int8_t *) src;
    float d;
    memcpy(&d, q + n, sizeof(d));
    for (int64_t i = 0; i < n; ++i) {
        y[i] = d * q[i];
    }
}

// i2_s block: byte j holds element j in bits 7-6, 32 + j in bits 5-4, 64 + j in bits 3-2, 96 + j in bits 1-0.
size_t ggml_i2_s_from_float(const float * GGML_RESTRICT x, void * GGML_RESTRICT dst, int64_t n) {
    assert(n % QK_I2_S == 0);
    uint8_t * q = (uint8_t *) dst;
    const int64_t nbytes = n / QK_I2_S * (QK_I2_S / 4);
    const float amax = ext_abs_max(x, n);
    const float id = amax != 0.0f ? 1.0f / amax : 0.0f;
    // The loop below ORs codes into shared bytes, so they must start at zero.
    memset(q, 0, nbytes);
    for (int64_t i = 0; i < n; ++i) {
        // Ties go to even, so exactly half the maximum becomes 0: with amax 2.0, 1.0 gives 0 and
        // 1.2 gives 1. The tq2_1 encoder rounds that tie the other way.
        const int t = ext_round_clamp(x[i] * id, -1.0f, 1.0f);
        const int64_t j = i % QK_I2_S;
        // Element 70 of the first block goes to byte 6 (70 % 32) with shift 2 (6 - 2 * 2); a value
        // of +1 is code 2 and adds 8 to that byte.
        q[i / QK_I2_S * (QK_I2_S / 4) + j % 32] |= (uint8_t) ((t + 1) << (6 - 2 * (j / 32)));
    }
    memcpy(q + nbytes, &amax, sizeof(amax));
    return (size_t) nbytes + GGML_IN_BAND_SCALE_BYTES;
}

void ggml_i2_s_to_float(const void * GGML_RESTRICT src, float * GGML_RESTRICT y, int64_t n) {
    assert(n % QK_I2_S == 0);
    // Indexed by the stored code t + 1. The encoder writes only 0 to 2; the fourth entry lets a
    // code of 3 decode as zero.
    static const float decode[4] = { -1.0f, 0.0f, 1.0f, 0.0f };
    const uint8_t * q = (const uint8_t *) src;
    const int64_t nbytes = n / QK_I2_S * (QK_I2_S / 4);
    float d;
    memcpy(&d, q + nbytes, sizeof(d));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t j = i % QK_I2_S;
        const int code = (q[i / QK_I2_S * (QK_I2_S / 4) + j % 32] >> (6 - 2 * (j / 32))) & 3;
        y[i] = d * decode[code];
    }
}

// tq2_1: per 128-element half h, byte 32 h + m holds element 128 h + 32 s + m in bits 2s+1..2s.
void quantize_row_tq2_1_ref(const float * GGML_RESTRICT x, block_tq2_1 * GGML_RESTRICT y, int64_t k) {
    assert(k % QK_K == 0);
    const int64_t nb = k / QK_K;

    for (int64_t i = 0; i < nb; ++i) {
        // Each half is scaled by its own maximum, so a large value in one half does not flatten
        // the other.
        for (int h = 0; h < 2; ++h) {
            const float * xh = x + i * QK_K + h * (QK_K / 2);
            const float amax = ext_abs_max(xh, QK_K / 2);
            const float id = amax != 0.0f ? 1.0f / amax : 0.0f;
            y[i].d[h] = GGML_FP32_TO_FP16(amax);
            for (int m = 0; m < 32; ++m) {
                uint8_t q = 0;
                for (int s = 0; s < 4; ++s) {
                    // ties away from zero: |x| = amax / 2 becomes +-1; a NaN value stores 0
                    const float v = xh[32 * s + m] * id;
                    const long t = v == v ? lroundf(v) : 0;
                    // Codes are offset by one, as in i2_s, but the lowest bits come first: t = 1
                    // at s = 2 adds 2 << 4 = 32.
                    q |= (uint8_t) (((t + 1) & 3) << (2 * s));
                }
                y[i].qs[32 * h + m] = q;
            }
        }
    }
}

void dequantize_row_tq2_1(const block_tq2_1 * GGML_RESTRICT x, float * GGML_RESTRICT y, int64_t k) {
    assert(k % QK_K == 0);
    const int64_t nb = k / QK_K;

    for (int64_t i = 0; i < nb; ++i) {
        for (int h = 0; h < 2; ++h) {
            const float d = GGML_FP16_TO_FP32(x[i].d[h]);
            // s is the outer loop here, unlike in the encoder, so that y is filled in plain
            // element order while each byte is visited four times.
            for (int s = 0; s < 4; ++s) {
                for (int m = 0; m < 32; ++m) {
                    const int code = (x[i].qs[32 * h + m] >> (2 * s)) & 3;
                    *y++ = d * (float) (code - 1);
                }
            }
        }
    }
}

size_t quantize_tq2_1(const float * GGML_RESTRICT src, void * GGML_RESTRICT dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    (void) imatrix;
    // All rows are encoded as one run, which matches separate rows as long as n_per_row is a
    // multiple of QK_K.
    quantize_row_tq2_1_ref(src, (block_tq2_1 *) dst, nrows * n_per_row);
    return nrows * ggml_row_size(GGML_TYPE_TQ2_1, n_per_row);
}
