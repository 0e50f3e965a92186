#pragma once

// A block of float rows copied transposed, whole 16 x 16 squares through vector registers
// (sixteen rows in, sixteen out) where the processor has 16 lanes, the edges value by value. A
// copy: the values keep their bits.

#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

// to[k*to_stride + r] = from[r*from_stride + k] for r < rows, k < cols.
inline void ggml_ext_transpose_block(const float * from, int64_t from_stride, float * to, int64_t to_stride,
                                     int64_t rows, int64_t cols) {
    int64_t whole_rows = 0;
    int64_t whole_cols = 0;
#if defined(__AVX512F__)
    whole_rows = rows / 16 * 16;
    whole_cols = cols / 16 * 16;
    for (int64_t r0 = 0; r0 < whole_rows; r0 += 16) {
        for (int64_t c0 = 0; c0 < whole_cols; c0 += 16) {
            __m512 r[16];
            __m512 t[16];
            for (int i = 0; i < 16; ++i) {
                r[i] = _mm512_loadu_ps(from + (r0 + i)*from_stride + c0);
            }
            // pairs, then pairs of pairs within each 128-bit lane, then the lanes 4 and 8 rows
            // apart: r[k] ends holding value k of every row
            for (int i = 0; i < 16; i += 2) {
                t[i]     = _mm512_unpacklo_ps(r[i], r[i + 1]);
                t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
            }
            for (int i = 0; i < 16; i += 4) {
                r[i]     = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
                r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
                r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
                r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
            }
            for (int i = 0; i < 16; i += 8) {
                for (int j = 0; j < 4; ++j) {
                    t[i + j]     = _mm512_shuffle_f32x4(r[i + j], r[i + j + 4], 0x88);
                    t[i + j + 4] = _mm512_shuffle_f32x4(r[i + j], r[i + j + 4], 0xdd);
                }
            }
            for (int j = 0; j < 8; ++j) {
                r[j]     = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
                r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xdd);
            }
            for (int k = 0; k < 16; ++k) {
                _mm512_storeu_ps(to + (c0 + k)*to_stride + r0, r[k]);
            }
        }
    }
#endif
    // the columns past the whole squares for every row, then the rows past them
    for (int64_t k = 0; k < cols; ++k) {
        const int64_t r_from = k < whole_cols ? whole_rows : 0;
        for (int64_t r = r_from; r < rows; ++r) {
            to[k*to_stride + r] = from[r*from_stride + k];
        }
    }
}
