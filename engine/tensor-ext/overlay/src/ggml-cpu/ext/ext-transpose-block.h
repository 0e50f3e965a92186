#pragma once

// Square blocks of F32 values moved across the diagonal, for the CPU nodes that write frames
// transposed: a 16 x 16 block through vector registers (as one block of 16 lanes, as four of
// 8 lanes on AVX2, or as sixteen of 4 lanes on NEON), any other block value by value on x86 and
// in 4 x 4 blocks of masked lanes on NEON. All put every value where the others do.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#define GGML_SQUARE_BLOCKS_IN_REGISTERS 1
#else
#include "ext-neon-transpose.h"
#if defined(GGML_EXT_NEON_TRANSPOSE)
#include "ext-f32-lanes.h"
#define GGML_SQUARE_BLOCKS_IN_REGISTERS 1
#endif
#endif

namespace ggml_square_blocks {

constexpr std::int64_t kBlock = 16;  // values of a block's side moved through vector registers

#if defined(GGML_EXT_NEON_TRANSPOSE)
// dst row c's values [r0, r1) from rows [r0, r1) of the source, value c of each: 4 x 4 blocks in
// registers, those the edges cut reading and writing only their own values (masked lanes, the
// rows past the edge as zeros), so nothing outside either range is touched.
inline void copy_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
                       std::int64_t r1, std::int64_t c0, std::int64_t c1) {
    using lanes = ggml_f32_lanes;
    static_assert(lanes::n == 4, "4 x 4 blocks of NEON lanes");
    for (std::int64_t r = r0; r < r1; r += 4) {
        const int rows = static_cast<int>(std::min<std::int64_t>(4, r1 - r));
        for (std::int64_t c = c0; c < c1; c += 4) {
            const int cols = static_cast<int>(std::min<std::int64_t>(4, c1 - c));
            float32x4_t v[4];
            for (int k = 0; k < 4; ++k) {
                const float* in = reinterpret_cast<const float*>(from + (r + k) * from_row) + c;
                v[k] = k < rows ? lanes::load(in, cols) : lanes::zero();
            }
            ggml_ext_transpose_4x4(v);
            for (int k = 0; k < cols; ++k) {
                lanes::store(reinterpret_cast<float*>(to + (c + k) * to_row) + r, v[k], rows);
            }
        }
    }
}
#else
// dst row c's values [r0, r1) from rows [r0, r1) of the source, value c of each.
inline void copy_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
                       std::int64_t r1, std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
        float* out = reinterpret_cast<float*>(to + c * to_row);
        for (std::int64_t r = r0; r < r1; ++r) out[r] = reinterpret_cast<const float*>(from + r * from_row)[c];
    }
}
#endif

#if defined(__AVX512F__)
// A whole 16 x 16 block: sixteen source rows in, sixteen result rows out.
inline void transpose_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
                            std::int64_t c0) {
    __m512 r[16];
    __m512 t[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(reinterpret_cast<const float*>(from + (r0 + i) * from_row) + c0);
    // pairs of values, then pairs of pairs within each 128-bit lane: r[i + j] (i a multiple of 4)
    // holds in lane L value 4 L + j of rows i .. i + 3
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // then the 128-bit lanes of row groups 4 apart, then 8 apart: r[k] holds value k of every row
    for (int i = 0; i < 16; i += 8) {
        for (int j = 0; j < 4; ++j) {
            t[i + j] = _mm512_shuffle_f32x4(r[i + j], r[i + j + 4], 0x88);
            t[i + j + 4] = _mm512_shuffle_f32x4(r[i + j], r[i + j + 4], 0xdd);
        }
    }
    for (int j = 0; j < 8; ++j) {
        r[j] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
        r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xdd);
    }
    for (int k = 0; k < 16; ++k) _mm512_storeu_ps(reinterpret_cast<float*>(to + (c0 + k) * to_row) + r0, r[k]);
}
#elif defined(__AVX2__)
// An 8 x 8 quarter: eight source rows in, eight result rows out.
inline void transpose_quarter(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
                              std::int64_t c0) {
    __m256 r[8];
    __m256 t[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(from + (r0 + i) * from_row) + c0);
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    // r[i + j] (i 0 or 4) holds in each 128-bit half value j (low half) and j + 4 (high half) of rows i .. i + 3
    for (int i = 0; i < 8; i += 4) {
        r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int j = 0; j < 4; ++j) {
        t[j] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x20);
        t[j + 4] = _mm256_permute2f128_ps(r[j], r[j + 4], 0x31);
    }
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(reinterpret_cast<float*>(to + (c0 + k) * to_row) + r0, t[k]);
}

// A whole 16 x 16 block as four quarters.
inline void transpose_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
                            std::int64_t c0) {
    for (std::int64_t i = 0; i < kBlock; i += 8) {
        for (std::int64_t j = 0; j < kBlock; j += 8) transpose_quarter(from, from_row, to, to_row, r0 + i, c0 + j);
    }
}
#elif defined(GGML_EXT_NEON_TRANSPOSE)
// A whole 16 x 16 block as sixteen 4 x 4 ones, a band of four source rows at a time.
inline void transpose_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
                            std::int64_t c0) {
    for (std::int64_t i = 0; i < kBlock; i += 4) {
        const float* rows[4];
        for (int k = 0; k < 4; ++k) rows[k] = reinterpret_cast<const float*>(from + (r0 + i + k) * from_row) + c0;
        for (std::int64_t j = 0; j < kBlock; j += 4) {
            float32x4_t r[4];
            for (int k = 0; k < 4; ++k) r[k] = vld1q_f32(rows[k] + j);
            ggml_ext_transpose_4x4(r);
            for (int k = 0; k < 4; ++k) vst1q_f32(reinterpret_cast<float*>(to + (c0 + j + k) * to_row) + r0 + i, r[k]);
        }
    }
}
#endif

// to[k*to_stride + r] = from[r*from_stride + k] for r < rows, k < cols (strides in floats): the
// whole squares through transpose_block where there is one, the edges through copy_block.
inline void transpose(const float* from, std::int64_t from_stride, float* to, std::int64_t to_stride,
                      std::int64_t rows, std::int64_t cols) {
    const std::size_t from_row = static_cast<std::size_t>(from_stride) * sizeof(float);
    const std::size_t to_row = static_cast<std::size_t>(to_stride) * sizeof(float);
    const char* src = reinterpret_cast<const char*>(from);
    char* dst = reinterpret_cast<char*>(to);
    std::int64_t whole_rows = 0;
    std::int64_t whole_cols = 0;
#if defined(GGML_SQUARE_BLOCKS_IN_REGISTERS)
    whole_rows = rows / kBlock * kBlock;
    whole_cols = cols / kBlock * kBlock;
    for (std::int64_t r0 = 0; r0 < whole_rows; r0 += kBlock) {
        for (std::int64_t c0 = 0; c0 < whole_cols; c0 += kBlock) transpose_block(src, from_row, dst, to_row, r0, c0);
    }
#endif
    copy_block(src, from_row, dst, to_row, 0, rows, whole_cols, cols);
    copy_block(src, from_row, dst, to_row, whole_rows, rows, 0, whole_cols);
}

}  // namespace ggml_square_blocks
