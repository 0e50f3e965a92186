// x86 forms of the CPU kernels of the engine's added tensor types (AVX2, and AVX-512 VNNI on 256-bit
// vectors where it pays). Integer sums are exact in every form. The float steps follow the portable form one by
// one, so each form returns exactly what the portable form returns, except in the nvfp4 forms, which
// keep several float lanes where the portable form keeps one sum (see there).

#if defined(__x86_64__) || defined(_M_X64)

#include "ext-types-cpu.h"
#include "ext/ext-types.h"
#include "ggml-cpu-impl.h"
#include "quants.h"
#include "simd-mappings.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#if defined(__AVX512VNNI__) && defined(__AVX512VL__) && defined(__AVX512BW__)
#define EXT_VNNI 1
#endif

#define EXT_ALWAYS_INLINE inline __attribute__((always_inline))

// The float dot products compute one row per call, like ggml's: strides and row count are unused.
#define EXT_ONE_ROW_DOT() do { (void) bs; (void) bx; (void) by; (void) nrc; } while (0)

#if defined(__AVX2__)

static EXT_ALWAYS_INLINE int32_t ext_hsum_i32_8(__m256i a) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// The four int32 totals of a, b, c, d, in that order.
static EXT_ALWAYS_INLINE __m128i ext_hsum4_i32_8(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

static EXT_ALWAYS_INLINE float ext_lane(__m128 v, int i) {
    switch (i) {
        case 0:  return _mm_cvtss_f32(v);
        case 1:  return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
        case 2:  return _mm_cvtss_f32(_mm_movehl_ps(v, v));
        default: return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 3));
    }
}

#endif // __AVX2__

// ---------------------------------------------------------------------------------------------
// Integer building blocks. `vnni` is a constant in every caller, so each form compiles to its own
// instructions; the AVX2 forms never see the VNNI branch.

#if defined(__AVX2__)
// acc + the sums of u * s over the four (unsigned byte, signed byte) vector pairs, per group of four
// bytes. With AVX2 the pairs are summed in 16 bits first: callers keep u * s small enough for that.
static EXT_ALWAYS_INLINE __m256i ext_dot4_u8s8(__m256i acc, const __m256i u[4], const __m256i s[4], const bool vnni) {
#if defined(EXT_VNNI)
    if (vnni) {
        for (int p = 0; p < 4; ++p) {
            acc = _mm256_dpbusd_epi32(acc, u[p], s[p]);
        }
        return acc;
    }
#endif
    (void) vnni;
    const __m256i s16 = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(u[0], s[0]), _mm256_maddubs_epi16(u[1], s[1])),
                                         _mm256_add_epi16(_mm256_maddubs_epi16(u[2], s[2]), _mm256_maddubs_epi16(u[3], s[3])));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(s16, _mm256_set1_epi16(1)));
}

// The four 2-bit planes of 32 code bytes: bits 7-6, 5-4, 3-2 and 1-0.
static EXT_ALWAYS_INLINE void ext_planes_msb_first(const uint8_t * q, __m256i planes[4]) {
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i c  = _mm256_loadu_si256((const __m256i *) q);
    planes[0] = _mm256_and_si256(_mm256_srli_epi16(c, 6), m3);
    planes[1] = _mm256_and_si256(_mm256_srli_epi16(c, 4), m3);
    planes[2] = _mm256_and_si256(_mm256_srli_epi16(c, 2), m3);
    planes[3] = _mm256_and_si256(c, m3);
}

static EXT_ALWAYS_INLINE void ext_load4(const int8_t * y, __m256i v[4]) {
    for (int p = 0; p < 4; ++p) {
        v[p] = _mm256_loadu_si256((const __m256i *) (y + 32 * p));
    }
}

// Integer dot products of R rows (R a constant of at most 4) sharing the loads of y.
typedef void (*ext_int_rows_t)(int n, int32_t * s, size_t bs, const uint8_t * x, size_t bx, const int8_t * y,
                               const int R, const bool vnni);

// Runs `rows` over nrc rows, four at a time.
static EXT_ALWAYS_INLINE void ext_by_four_rows(ext_int_rows_t rows, int n, int32_t * s, size_t bs, const void * vx,
                                               size_t bx, const int8_t * y, int nrc, const bool vnni) {
    const uint8_t * x = (const uint8_t *) vx;
    int r = 0;
    for (; r + 4 <= nrc; r += 4) {
        rows(n, s + r * bs, bs, x + r * bx, bx, y, 4, vnni);
    }
    for (; r < nrc; ++r) {
        rows(n, s + r * bs, bs, x + r * bx, bx, y, 1, vnni);
    }
}

// i8 x i8: AVX2 widens both to 16 bits, so -128 * -128 stays exact; VNNI multiplies x + 128
// (x xor 0x80, unsigned) by y and takes 128 times the sum of y off again. The int32 lanes wrap,
// so the result is exact whenever the true sum fits in int32.
static EXT_ALWAYS_INLINE void ext_i8_i8_rows(int n, int32_t * s, size_t bs, const uint8_t * vx, size_t bx,
                                             const int8_t * y, const int R, const bool vnni) {
    const int8_t * x = (const int8_t *) vx;
    __m256i acc[4];
    __m256i ysum = _mm256_setzero_si256();
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_si256();
    }
    int k = 0;
    for (; k + 32 <= n; k += 32) {
#if defined(EXT_VNNI)
        if (vnni) {
            const __m256i yv = _mm256_loadu_si256((const __m256i *) (y + k));
            ysum = _mm256_dpbusd_epi32(ysum, _mm256_set1_epi8(1), yv);
            for (int r = 0; r < R; ++r) {
                const __m256i xv = _mm256_loadu_si256((const __m256i *) (x + r * bx + k));
                acc[r] = _mm256_dpbusd_epi32(acc[r], _mm256_xor_si256(xv, _mm256_set1_epi8((char) 0x80)), yv);
            }
            continue;
        }
#endif
        const __m256i y0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y + k)));
        const __m256i y1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y + k + 16)));
        for (int r = 0; r < R; ++r) {
            const int8_t * xr = x + r * bx + k;
            const __m256i x0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) xr));
            const __m256i x1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (xr + 16)));
            acc[r] = _mm256_add_epi32(acc[r], _mm256_add_epi32(_mm256_madd_epi16(x0, y0), _mm256_madd_epi16(x1, y1)));
        }
    }
    const uint32_t bias = (uint32_t) ext_hsum_i32_8(ysum) << 7;  // 0 for AVX2
    for (int r = 0; r < R; ++r) {
        const int8_t * xr = x + r * bx;
        int32_t sum = (int32_t) ((uint32_t) ext_hsum_i32_8(acc[r]) - bias);
        for (int j = k; j < n; ++j) {
            sum += xr[j] * y[j];
        }
        s[r * bs] = sum;
    }
}

// i2_s x i8: raw codes (0..3) times y, four planes of 32 codes per 32-byte block.
static EXT_ALWAYS_INLINE void ext_i2_i8_rows(int n, int32_t * s, size_t bs, const uint8_t * x, size_t bx,
                                             const int8_t * y, const int R, const bool vnni) {
    __m256i acc[4];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_si256();
    }
    for (int b = 0; b < n / QK_I2_S; ++b) {
        __m256i yv[4];
        ext_load4(y + b * QK_I2_S, yv);
        for (int r = 0; r < R; ++r) {
            __m256i planes[4];
            ext_planes_msb_first(x + r * bx + b * (QK_I2_S / 4), planes);
            acc[r] = ext_dot4_u8s8(acc[r], planes, yv, vnni);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r * bs] = ext_hsum_i32_8(acc[r]);
    }
}
#endif // __AVX2__

// The forms of an integer dot product over `rows`: AVX2 and AVX-512 VNNI, each falling back to the
// next lower form when the build lacks its instructions, and the library's name, the best form.
#define EXT_INT_DOT_PARAMS int n, int32_t * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT x, size_t bx, \
                           const int8_t * GGML_RESTRICT y, int nrc

#if defined(__AVX2__)
#define EXT_INT_DOT_AVX2(name, rows) ext_by_four_rows(rows, n, s, bs, x, bx, y, nrc, false)
#else
#define EXT_INT_DOT_AVX2(name, rows) ggml_vec_dot_##name##_generic(n, s, bs, x, bx, y, nrc)
#endif

#if defined(EXT_VNNI)
#define EXT_INT_DOT_VNNI(name, rows) ext_by_four_rows(rows, n, s, bs, x, bx, y, nrc, true)
#else
#define EXT_INT_DOT_VNNI(name, rows) ggml_vec_dot_##name##_avx2(n, s, bs, x, bx, y, nrc)
#endif

#define EXT_INT_DOT_FORMS(name, rows)                                                              \
    void ggml_vec_dot_##name##_avx2(EXT_INT_DOT_PARAMS) { EXT_INT_DOT_AVX2(name, rows); }          \
    void ggml_vec_dot_##name##_avx512vnni(EXT_INT_DOT_PARAMS) { EXT_INT_DOT_VNNI(name, rows); }    \
    void ggml_vec_dot_##name(EXT_INT_DOT_PARAMS) { ggml_vec_dot_##name##_avx512vnni(n, s, bs, x, bx, y, nrc); }

EXT_INT_DOT_FORMS(i8_i8, ext_i8_i8_rows)
EXT_INT_DOT_FORMS(i2_i8, ext_i2_i8_rows)

// ---------------------------------------------------------------------------------------------
// tq2_1 x q8_K: per 128-element half, sum of (code - 1) * y = sum of code * y - sum of y; then the
// portable form's two fmas per block.

#if defined(__AVX2__)
static EXT_ALWAYS_INLINE float ext_tq2_1_dot(int n, const block_tq2_1 * x, const block_q8_K * y, const bool vnni) {
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i ones[4] = { _mm256_set1_epi8(1), _mm256_set1_epi8(1), _mm256_set1_epi8(1), _mm256_set1_epi8(1) };
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int32_t isum[2];
        for (int h = 0; h < 2; ++h) {
            // planes lsb first: bits 1-0 hold the first 32 elements of the half
            const __m256i c = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * h));
            const __m256i planes[4] = { _mm256_and_si256(c, m3), _mm256_and_si256(_mm256_srli_epi16(c, 2), m3),
                                        _mm256_and_si256(_mm256_srli_epi16(c, 4), m3), _mm256_and_si256(_mm256_srli_epi16(c, 6), m3) };
            __m256i yv[4];
            ext_load4(y[i].qs + 128 * h, yv);
            const __m256i cy = ext_dot4_u8s8(_mm256_setzero_si256(), planes, yv, vnni);
            const __m256i sy = ext_dot4_u8s8(_mm256_setzero_si256(), ones, yv, vnni);
            isum[h] = ext_hsum_i32_8(_mm256_sub_epi32(cy, sy));
        }
        sum = ggml_tq2_1_block_step(sum, isum[0], isum[1], y[i].d, GGML_CPU_FP16_TO_FP32(x[i].d[0]),
                                    GGML_CPU_FP16_TO_FP32(x[i].d[1]));
    }
    return sum;
}
#endif

void ggml_vec_dot_tq2_1_q8_K_avx2(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                                  const void * GGML_RESTRICT vy, size_t by, int nrc) {
#if defined(__AVX2__)
    EXT_ONE_ROW_DOT();
    *s = ext_tq2_1_dot(n, (const block_tq2_1 *) vx, (const block_q8_K *) vy, false);
#else
    ggml_vec_dot_tq2_1_q8_K_generic(n, s, bs, vx, bx, vy, by, nrc);
#endif
}

void ggml_vec_dot_tq2_1_q8_K_avx512vnni(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                                        const void * GGML_RESTRICT vy, size_t by, int nrc) {
#if defined(EXT_VNNI)
    EXT_ONE_ROW_DOT();
    *s = ext_tq2_1_dot(n, (const block_tq2_1 *) vx, (const block_q8_K *) vy, true);
#else
    ggml_vec_dot_tq2_1_q8_K_avx2(n, s, bs, vx, bx, vy, by, nrc);
#endif
}

void ggml_vec_dot_tq2_1_q8_K(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                             const void * GGML_RESTRICT vy, size_t by, int nrc) {
    ggml_vec_dot_tq2_1_q8_K_avx512vnni(n, s, bs, vx, bx, vy, by, nrc);
}

// ---------------------------------------------------------------------------------------------
// q1_0 x q8_0: per 32-element quarter k, sum of (+y where the bit is set, -y where not);
// then the portable form's float steps.

#if defined(__AVX2__)
static EXT_ALWAYS_INLINE float ext_q1_0_tail(float sumf, __m128i isum, const block_q1_0 * x, const block_q8_0 * y) {
    const __m128 dy = _mm_setr_ps(GGML_CPU_FP16_TO_FP32(y[0].d), GGML_CPU_FP16_TO_FP32(y[1].d),
                                  GGML_CPU_FP16_TO_FP32(y[2].d), GGML_CPU_FP16_TO_FP32(y[3].d));
    float p[4];
    _mm_storeu_ps(p, _mm_mul_ps(dy, _mm_cvtepi32_ps(isum)));
    return ggml_q1_0_block_step(sumf, p, GGML_CPU_FP16_TO_FP32(x->d));
}

// 2 in the bytes whose bit of the 32-bit mask is set, else 0
static EXT_ALWAYS_INLINE __m256i ext_bits_to_twos(uint32_t bits) {
    const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i mask = _mm256_set1_epi64x(0x8040201008040201LL);
    const __m256i b = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32((int) bits), shuf), mask);
    return _mm256_and_si256(_mm256_cmpeq_epi8(b, mask), _mm256_set1_epi8(2));
}

static EXT_ALWAYS_INLINE __m256i ext_q1_0_quarter_avx2(uint32_t bits, const int8_t * yq) {
    const __m256i yv = _mm256_loadu_si256((const __m256i *) yq);
    // (2 bit - 1) * y, in 16-bit pairs of at most 2 * 2 * 128
    const __m256i d16 = _mm256_sub_epi16(_mm256_maddubs_epi16(ext_bits_to_twos(bits), yv),
                                         _mm256_maddubs_epi16(_mm256_set1_epi8(1), yv));
    return _mm256_madd_epi16(d16, _mm256_set1_epi16(1));
}

// One block of the AVX2 form onto sumf.
static EXT_ALWAYS_INLINE float ext_q1_0_block_avx2(float sumf, const block_q1_0 * x, const block_q8_0 * y) {
    uint32_t bits[4];
    memcpy(bits, x->qs, sizeof(bits));
    const __m128i isum = ext_hsum4_i32_8(ext_q1_0_quarter_avx2(bits[0], y[0].qs), ext_q1_0_quarter_avx2(bits[1], y[1].qs),
                                         ext_q1_0_quarter_avx2(bits[2], y[2].qs), ext_q1_0_quarter_avx2(bits[3], y[3].qs));
    return ext_q1_0_tail(sumf, isum, x, y);
}
#endif

void ggml_vec_dot_q1_0_q8_0_avx2(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                                 const void * GGML_RESTRICT vy, size_t by, int nrc) {
#if defined(__AVX2__)
    EXT_ONE_ROW_DOT();
    const block_q1_0 * GGML_RESTRICT x = (const block_q1_0 *) vx;
    const block_q8_0 * GGML_RESTRICT y = (const block_q8_0 *) vy;
    const int nb = n / QK1_0;
    float sumf = 0.0f;
    for (int i = 0; i < nb; ++i) {
        sumf = ext_q1_0_block_avx2(sumf, x + i, y + 4 * i);
    }
    *s = sumf;
#else
    ggml_vec_dot_q1_0_q8_0_generic(n, s, bs, vx, bx, vy, by, nrc);
#endif
}

// ---------------------------------------------------------------------------------------------
// The AVX-512 forms take four weight blocks at a time. Each block's integer sums land in one
// 512-bit vector, 128-bit lane j holding partial sums of its j-th group (a q1_0 quarter, an nvfp4
// sub-block); a transposing sum turns four such vectors into one whose lane 4 j + b is group j of
// block b. The float steps then run as the portable form runs them, on four blocks at once where
// the portable form keeps blocks apart, and one by one where it chains them.

#if defined(EXT_VNNI)
// Lane 4 j + b of the result: the sum of 128-bit lane j of v[b].
static EXT_ALWAYS_INLINE __m512i ext_group_sums_4(const __m512i v[4]) {
    const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(v[0], v[1]), _mm512_unpackhi_epi32(v[0], v[1]));
    const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2], v[3]), _mm512_unpackhi_epi32(v[2], v[3]));
    return _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
}

// The 16-bit halves at base + offset[lane], widened to float.
static EXT_ALWAYS_INLINE __m512 ext_gather_halves(const void * base, __m512i offsets) {
    const __m512i words = _mm512_i32gather_epi32(offsets, base, 1);
    return _mm512_cvtph_ps(_mm512_cvtepi32_epi16(words));
}

// Two 32-byte runs as one vector, a in the lower half and b in the upper, by two loads: the upper
// half comes through a masked load whose masked-off lower half reads (and faults on) nothing.
static EXT_ALWAYS_INLINE __m512i ext_load_2x32_masked(const int8_t * a, const int8_t * b) {
    return _mm512_mask_loadu_epi64(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) a)), 0xF0, b - 32);
}

// Two 32-byte runs as one vector: a in the lower half, b in the upper.
static EXT_ALWAYS_INLINE __m512i ext_load_2x32(const int8_t * a, const int8_t * b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256((const __m256i *) a)),
                              _mm256_loadu_si256((const __m256i *) b), 1);
}

// The set bits of each int32 lane.
static EXT_ALWAYS_INLINE __m512i ext_popcount_32(__m512i v) {
#if defined(__AVX512VPOPCNTDQ__)
    return _mm512_popcnt_epi32(v);
#else
    const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    const __m512i bytes = _mm512_add_epi8(_mm512_shuffle_epi8(table, _mm512_and_si512(v, m4)),
                                          _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(v, 4), m4)));
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), bytes, _mm512_set1_epi8(1));
#endif
}

// sum over 4-byte groups of s (y + 128), s = +1 where the mask bit is set and -1 where not: the
// signed sums plus 128 times the sum of s, which the caller takes off again
static EXT_ALWAYS_INLINE __m512i ext_signed_sums_biased(__mmask64 bits, __m512i y) {
    const __m512i s = _mm512_mask_blend_epi8(bits, _mm512_set1_epi8(-1), _mm512_set1_epi8(1));
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_xor_si512(y, _mm512_set1_epi8((char) 0x80)), s);
}

// One q1_0 block: 128-bit lane k holds partial sums of quarter k, biased as above.
static EXT_ALWAYS_INLINE __m512i ext_q1_0_block_sums(const block_q1_0 * x, const block_q8_0 * y) {
    uint64_t bits[2];
    memcpy(bits, x->qs, sizeof(bits));
    const __m512i q01 = ext_signed_sums_biased(_cvtu64_mask64(bits[0]), ext_load_2x32(y[0].qs, y[1].qs));
    const __m512i q23 = ext_signed_sums_biased(_cvtu64_mask64(bits[1]), ext_load_2x32(y[2].qs, y[3].qs));
    return _mm512_add_epi32(_mm512_shuffle_i64x2(q01, q23, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i64x2(q01, q23, _MM_SHUFFLE(3, 1, 3, 1)));
}

static float ext_q1_0_dot_vnni(int n, const block_q1_0 * x, const block_q8_0 * y) {
    const int nb = n / QK1_0;
    // lane 4 j + b: the scale of q8_0 block 4 b + j, and the sign bits of quarter j of block b
    const __m512i bit_offsets = _mm512_setr_epi32(2, 20, 38, 56, 6, 24, 42, 60, 10, 28, 46, 64, 14, 32, 50, 68);
    const __m512i dy_offsets = _mm512_setr_epi32(0, 4 * 34, 8 * 34, 12 * 34, 34, 5 * 34, 9 * 34, 13 * 34,
                                                 2 * 34, 6 * 34, 10 * 34, 14 * 34, 3 * 34, 7 * 34, 11 * 34, 15 * 34);
    float sumf = 0.0f;
    int i = 0;
    for (; i + 4 <= nb; i += 4) {
        const __m512i v[4] = { ext_q1_0_block_sums(x + i, y + 4 * i), ext_q1_0_block_sums(x + i + 1, y + 4 * i + 4),
                               ext_q1_0_block_sums(x + i + 2, y + 4 * i + 8), ext_q1_0_block_sums(x + i + 3, y + 4 * i + 12) };
        // the bias: 128 times (set bits - cleared bits) = 256 popcount - 4096 per quarter
        const __m512i ones = ext_popcount_32(_mm512_i32gather_epi32(bit_offsets, x + i, 1));
        const __m512i isum = _mm512_sub_epi32(ext_group_sums_4(v), _mm512_sub_epi32(_mm512_slli_epi32(ones, 8), _mm512_set1_epi32(4096)));
        const __m512 p = _mm512_mul_ps(ext_gather_halves(y + 4 * i, dy_offsets), _mm512_cvtepi32_ps(isum));
        // ((0 + p0) + p1) + p2) + p3 for four blocks side by side
        __m128 inner = _mm_add_ps(_mm_setzero_ps(), _mm512_castps512_ps128(p));
        inner = _mm_add_ps(inner, _mm512_extractf32x4_ps(p, 1));
        inner = _mm_add_ps(inner, _mm512_extractf32x4_ps(p, 2));
        inner = _mm_add_ps(inner, _mm512_extractf32x4_ps(p, 3));
        sumf = fmaf(GGML_CPU_FP16_TO_FP32(x[i].d), ext_lane(inner, 0), sumf);
        sumf = fmaf(GGML_CPU_FP16_TO_FP32(x[i + 1].d), ext_lane(inner, 1), sumf);
        sumf = fmaf(GGML_CPU_FP16_TO_FP32(x[i + 2].d), ext_lane(inner, 2), sumf);
        sumf = fmaf(GGML_CPU_FP16_TO_FP32(x[i + 3].d), ext_lane(inner, 3), sumf);
    }
    for (; i < nb; ++i) {
        sumf = ext_q1_0_block_avx2(sumf, x + i, y + 4 * i);
    }
    return sumf;
}
#endif

// The AVX-512 form of a dot product with q8_0 activations over `dot` (the AVX2 form where the build
// lacks the instructions), and the library's name, the best form.
#define EXT_FLOAT_DOT_PARAMS int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx, \
                             const void * GGML_RESTRICT vy, size_t by, int nrc

#if defined(EXT_VNNI)
#define EXT_Q8_0_DOT_VNNI(name, dot, xtype) \
    EXT_ONE_ROW_DOT();                       \
    *s = dot(n, (const xtype *) vx, (const block_q8_0 *) vy)
#else
#define EXT_Q8_0_DOT_VNNI(name, dot, xtype) ggml_vec_dot_##name##_avx2(n, s, bs, vx, bx, vy, by, nrc)
#endif

#define EXT_Q8_0_DOT_FORMS(name, dot, xtype)                                                       \
    void ggml_vec_dot_##name##_avx512vnni(EXT_FLOAT_DOT_PARAMS) { EXT_Q8_0_DOT_VNNI(name, dot, xtype); } \
    void ggml_vec_dot_##name(EXT_FLOAT_DOT_PARAMS) { ggml_vec_dot_##name##_avx512vnni(n, s, bs, vx, bx, vy, by, nrc); }

EXT_Q8_0_DOT_FORMS(q1_0_q8_0, ext_q1_0_dot_vnni, block_q1_0)
// ---------------------------------------------------------------------------------------------
// nvfp4 x q8_0: sub-block j (16 values) meets half j % 2 of q8_0 block j / 2; the E2M1 codes map to
// kvalues_mxfp4 + 12 (unsigned, for the 8-bit dot products), and 12 times the sum of y is taken off
// again, so each sub-block sum is exact. Unlike the portable form, which chains one fused
// multiply-add per sub-block onto a single sum, the vector forms keep independent float lanes
// (four in the AVX2 form, one per sub-block position; sixteen in the AVX-512 form) and add them at
// the end: the results agree with the portable form up to float rounding.

#if defined(__AVX2__)
// Half the UE4M3 value of eight scale bytes (0 for 0x00 and 0x7F; the unused top bit is ignored).
static EXT_ALWAYS_INLINE __m256 ext_ue4m3_half_8(__m256i v) {
    const __m256i e = _mm256_and_si256(_mm256_srli_epi32(v, 3), _mm256_set1_epi32(15));
    const __m256i m = _mm256_and_si256(v, _mm256_set1_epi32(7));
    // (1 + m / 8) * 2^(e - 8): exponent field e + 119, mantissa m in the top three bits
    const __m256 normal = _mm256_castsi256_ps(_mm256_or_si256(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(119)), 23),
                                                              _mm256_slli_epi32(m, 20)));
    // m * 2^-10
    const __m256 sub = _mm256_mul_ps(_mm256_cvtepi32_ps(m), _mm256_set1_ps(0x1p-10f));
    const __m256 val = _mm256_blendv_ps(normal, sub, _mm256_castsi256_ps(_mm256_cmpeq_epi32(e, _mm256_setzero_si256())));
    const __m256i zero = _mm256_or_si256(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()), _mm256_cmpeq_epi32(v, _mm256_set1_epi32(0x7F)));
    return _mm256_andnot_ps(_mm256_castsi256_ps(zero), val);
}

static EXT_ALWAYS_INLINE uint32_t ext_nvfp4_scale_bytes(const block_nvfp4 * x) {
    uint32_t d;
    memcpy(&d, x->d, sizeof(d));
    return d;
}

// y bytes reordered to meet the low nibbles (lo) and high nibbles (hi) of the block's 32 code bytes
static EXT_ALWAYS_INLINE void ext_nvfp4_y(const block_q8_0 * y, __m256i * lo, __m256i * hi) {
    const __m256i y0 = _mm256_permute4x64_epi64(_mm256_loadu_si256((const __m256i *) y[0].qs), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i y1 = _mm256_permute4x64_epi64(_mm256_loadu_si256((const __m256i *) y[1].qs), _MM_SHUFFLE(3, 1, 2, 0));
    *lo = _mm256_permute2x128_si256(y0, y1, 0x20);
    *hi = _mm256_permute2x128_si256(y0, y1, 0x31);
}

static EXT_ALWAYS_INLINE void ext_nvfp4_codes(const uint8_t * qs, __m256i * lo, __m256i * hi) {
    const __m256i table = _mm256_broadcastsi128_si256(_mm_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i q  = _mm256_loadu_si256((const __m256i *) qs);
    *lo = _mm256_shuffle_epi8(table, _mm256_and_si256(q, m4));
    *hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(q, 4), m4));
}

// One block's sub-block sums: int32 lanes 2 j and 2 j + 1 belong to sub-block j.
static EXT_ALWAYS_INLINE __m256i ext_nvfp4_block_sums_avx2(const block_nvfp4 * x, const block_q8_0 * y) {
    __m256i tlo, thi, ylo, yhi;
    ext_nvfp4_codes(x->qs, &tlo, &thi);
    ext_nvfp4_y(y, &ylo, &yhi);
    // 16-bit pairs: at most 2 * 2 * 24 * 128 for the products, 2 * 2 * 128 for the sums of y
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(tlo, ylo), _mm256_maddubs_epi16(thi, yhi));
    const __m256i a = _mm256_add_epi16(_mm256_maddubs_epi16(ones8, ylo), _mm256_maddubs_epi16(ones8, yhi));
    return _mm256_sub_epi32(_mm256_madd_epi16(p, _mm256_set1_epi16(1)), _mm256_madd_epi16(a, _mm256_set1_epi16(12)));
}

// Two blocks onto the four lanes of acc (lane j: sub-block j), block x[0] first.
static EXT_ALWAYS_INLINE __m128 ext_nvfp4_pair_avx2(__m128 acc, const block_nvfp4 * x, const block_q8_0 * y) {
    // lanes 0-3: the sub-block sums of x[0], lanes 4-7: those of x[1]
    const __m256i h = _mm256_hadd_epi32(ext_nvfp4_block_sums_avx2(x, y), ext_nvfp4_block_sums_avx2(x + 1, y + 2));
    const __m256 f = _mm256_cvtepi32_ps(_mm256_permute4x64_epi64(h, _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256i w = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long) (ext_nvfp4_scale_bytes(x) |
                                                                          (uint64_t) ext_nvfp4_scale_bytes(x + 1) << 32)));
    const float dy0 = GGML_CPU_FP16_TO_FP32(y[0].d), dy1 = GGML_CPU_FP16_TO_FP32(y[1].d);
    const float dy2 = GGML_CPU_FP16_TO_FP32(y[2].d), dy3 = GGML_CPU_FP16_TO_FP32(y[3].d);
    const __m256 p = _mm256_mul_ps(ext_ue4m3_half_8(w), _mm256_setr_ps(dy0, dy0, dy1, dy1, dy2, dy2, dy3, dy3));
    acc = _mm_fmadd_ps(_mm256_castps256_ps128(p), _mm256_castps256_ps128(f), acc);
    return _mm_fmadd_ps(_mm256_extractf128_ps(p, 1), _mm256_extractf128_ps(f, 1), acc);
}

// A last odd block onto the four lanes.
static EXT_ALWAYS_INLINE __m128 ext_nvfp4_single_avx2(__m128 acc, const block_nvfp4 * x, const block_q8_0 * y) {
    const __m256i h = _mm256_hadd_epi32(ext_nvfp4_block_sums_avx2(x, y), _mm256_setzero_si256());
    const __m128 f = _mm_cvtepi32_ps(_mm_unpacklo_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1)));
    const __m256i w = _mm256_cvtepu8_epi32(_mm_cvtsi32_si128((int) ext_nvfp4_scale_bytes(x)));
    const float dy0 = GGML_CPU_FP16_TO_FP32(y[0].d), dy1 = GGML_CPU_FP16_TO_FP32(y[1].d);
    const __m128 p = _mm_mul_ps(_mm256_castps256_ps128(ext_ue4m3_half_8(w)), _mm_setr_ps(dy0, dy0, dy1, dy1));
    return _mm_fmadd_ps(p, f, acc);
}

// (lane 0 + lane 1) + (lane 2 + lane 3)
static EXT_ALWAYS_INLINE float ext_hsum_ps_4(__m128 v) {
    const __m128 pairs = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
}
#endif

void ggml_vec_dot_nvfp4_q8_0_avx2(int n, float * GGML_RESTRICT s, size_t bs, const void * GGML_RESTRICT vx, size_t bx,
                                  const void * GGML_RESTRICT vy, size_t by, int nrc) {
#if defined(__AVX2__)
    EXT_ONE_ROW_DOT();
    const block_nvfp4 * GGML_RESTRICT x = (const block_nvfp4 *) vx;
    const block_q8_0  * GGML_RESTRICT y = (const block_q8_0 *) vy;
    const int nb = n / QK_NVFP4;
    __m128 acc = _mm_setzero_ps();
    int ib = 0;
    for (; ib + 2 <= nb; ib += 2) {
        acc = ext_nvfp4_pair_avx2(acc, x + ib, y + 2 * ib);
    }
    if (ib < nb) {
        acc = ext_nvfp4_single_avx2(acc, x + ib, y + 2 * ib);
    }
    *s = ext_hsum_ps_4(acc);
#else
    ggml_vec_dot_nvfp4_q8_0_generic(n, s, bs, vx, bx, vy, by, nrc);
#endif
}

#if defined(EXT_VNNI)
// ggml_ue4m3_to_fp32 of code k | 0x80 at k: the portable form's scale of every code, read without
// its unused top bit, except 0x7F (entry 127 holds 0xFF's), which the lookup zeroes itself. Four
// 32-entry permutes read it.
static float ext_ue4m3_half_table[128] __attribute__((aligned(64)));
__attribute__((constructor)) static void ext_ue4m3_half_table_init(void) {
    for (int k = 0; k < 128; ++k) {
        ext_ue4m3_half_table[k] = ggml_ue4m3_to_fp32((uint8_t) (k | 0x80));
    }
}

// The scales of sixteen codes (one per int32 lane) from the table held in t.
static EXT_ALWAYS_INLINE __m512 ext_ue4m3_half_16(const __m512 t[8], __m512i codes) {
    const __mmask16 upper = _mm512_test_epi32_mask(codes, _mm512_set1_epi32(32));
    const __m512 low = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(t[0], codes, t[1]),
                                            _mm512_permutex2var_ps(t[2], codes, t[3]));
    const __m512 high = _mm512_mask_blend_ps(upper, _mm512_permutex2var_ps(t[4], codes, t[5]),
                                             _mm512_permutex2var_ps(t[6], codes, t[7]));
    const __m512 w = _mm512_mask_blend_ps(_mm512_test_epi32_mask(codes, _mm512_set1_epi32(64)), low, high);
    return _mm512_maskz_mov_ps(_mm512_cmpneq_epi32_mask(codes, _mm512_set1_epi32(0x7F)), w);
}

// Two nvfp4 blocks against their four q8_0 blocks. 128-bit lane L covers q8_0 block L (sub-blocks
// 2 (L % 2) and 2 (L % 2) + 1 of block L / 2): its int32 lanes 0 and 1 hold partial sums of the
// first of them, lanes 2 and 3 of the second. Code byte k of a sub-block carries elements k (low
// nibble) and k + 8 (high nibble), so the low nibbles meet q8_0 qwords 0 and 2, the high ones 1 and 3.
static EXT_ALWAYS_INLINE __m512i ext_nvfp4_pair_sums(const block_nvfp4 * x, const block_q8_0 * y) {
    const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0));
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    const __m512i q = ext_load_2x32_masked((const int8_t *) x[0].qs, (const int8_t *) x[1].qs);
    const __m512i lo = _mm512_shuffle_epi8(table, _mm512_and_si512(q, m4));
    const __m512i hi = _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(q, 4), m4));
    const __m512i y01 = ext_load_2x32_masked(y[0].qs, y[1].qs);
    const __m512i y23 = ext_load_2x32_masked(y[2].qs, y[3].qs);
    const __m512i ylo = _mm512_permutex2var_epi64(y01, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), y23);
    const __m512i yhi = _mm512_permutex2var_epi64(y01, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), y23);
    const __m512i twelve = _mm512_set1_epi8(12);
    const __m512i p = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, ylo), hi, yhi);
    const __m512i c = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), twelve, ylo), twelve, yhi);
    return _mm512_sub_epi32(p, c);
}

// Four blocks at a time into sixteen lanes. With E and F the pair sums of blocks 0-1 and 2-3 folded
// to one sum per sub-block, lane 4 L + k holds: k = 0 sub-block 2 (L % 2) of block L / 2 (from E),
// k = 1 the same sub-block of block 2 + L / 2 (from F), k = 2 and 3 the next sub-blocks. Its q8_0
// block is L + 4 (k % 2) of the eight.
static float ext_nvfp4_dot_vnni(int n, const block_nvfp4 * x, const block_q8_0 * y) {
    const int nb = n / QK_NVFP4;
    // the scale byte of lane 4 L + k within the sixteen of four blocks, block by block
    const __m128i w_order = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m512i dy_order = _mm512_setr_epi32(0, 4, 0, 4, 1, 5, 1, 5, 2, 6, 2, 6, 3, 7, 3, 7);
    __m512 t[8];
    for (int k = 0; k < 8; ++k) {
        t[k] = _mm512_load_ps(ext_ue4m3_half_table + 16 * k);
    }
    __m512 acc = _mm512_setzero_ps();
    int ib = 0;
    for (; ib + 4 <= nb; ib += 4) {
        const __m512i d01 = ext_nvfp4_pair_sums(x + ib, y + 2 * ib);
        const __m512i d23 = ext_nvfp4_pair_sums(x + ib + 2, y + 2 * ib + 4);
        const __m512i e = _mm512_add_epi32(d01, _mm512_shuffle_epi32(d01, _MM_PERM_CDAB));
        const __m512i f = _mm512_add_epi32(d23, _mm512_shuffle_epi32(d23, _MM_PERM_CDAB));
        const __m512 isum = _mm512_cvtepi32_ps(_mm512_mask_blend_epi32(0xAAAA, e, f));
        const __m128i w_bytes = _mm_set_epi64x(
            (long long) (ext_nvfp4_scale_bytes(x + ib + 2) | (uint64_t) ext_nvfp4_scale_bytes(x + ib + 3) << 32),
            (long long) (ext_nvfp4_scale_bytes(x + ib) | (uint64_t) ext_nvfp4_scale_bytes(x + ib + 1) << 32));
        const __m512 w = ext_ue4m3_half_16(t, _mm512_cvtepu8_epi32(_mm_shuffle_epi8(w_bytes, w_order)));
        const block_q8_0 * yq = y + 2 * ib;
        const uint64_t h0 = yq[0].d | (uint64_t) yq[1].d << 16 | (uint64_t) yq[2].d << 32 | (uint64_t) yq[3].d << 48;
        const uint64_t h1 = yq[4].d | (uint64_t) yq[5].d << 16 | (uint64_t) yq[6].d << 32 | (uint64_t) yq[7].d << 48;
        const __m512 dy = _mm512_permutexvar_ps(dy_order, _mm512_castps256_ps512(_mm256_cvtph_ps(_mm_set_epi64x((long long) h1, (long long) h0))));
        acc = _mm512_fmadd_ps(_mm512_mul_ps(w, dy), isum, acc);
    }
    // the last one to three blocks in the four-lane form, added after the sixteen lanes
    __m128 tail = _mm_setzero_ps();
    for (; ib + 2 <= nb; ib += 2) {
        tail = ext_nvfp4_pair_avx2(tail, x + ib, y + 2 * ib);
    }
    if (ib < nb) {
        tail = ext_nvfp4_single_avx2(tail, x + ib, y + 2 * ib);
    }
    return _mm512_reduce_add_ps(acc) + ext_hsum_ps_4(tail);
}
#endif

EXT_Q8_0_DOT_FORMS(nvfp4_q8_0, ext_nvfp4_dot_vnni, block_nvfp4)

#else
// Other architectures build nothing here; the unit stays non-empty for ISO C.
typedef int ext_types_x86_unused;
#endif // x86
