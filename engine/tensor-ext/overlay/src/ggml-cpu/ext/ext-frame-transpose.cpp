// Frame layout changes on the CPU (ggml-cpu-ext-frames.h).
//
// The library's copy of a permuted view walks the source a whole row apart per value; here each
// work item copies one square tile, whose rows on both sides stay in the first-level cache, its
// whole 16 x 16 blocks through vector registers (sixteen rows in, sixteen out) where the
// processor has 16 lanes. Items are claimed, so a stopped thread holds up one tile only.

#include "ggml-cpu-ext-frames.h"

#include "ggml-impl.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "ext-item-claims.h"

namespace {

constexpr std::int64_t kTile = 32;
constexpr std::int64_t kBlock = 16;  // values of a block's side moved through vector registers

// dst row c's values [r0, r1) from rows [r0, r1) of the source, value c of each.
void copy_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0, std::int64_t r1,
                std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
        float* out = reinterpret_cast<float*>(to + c * to_row);
        for (std::int64_t r = r0; r < r1; ++r) out[r] = reinterpret_cast<const float*>(from + r * from_row)[c];
    }
}

#if defined(__AVX512F__)
// A whole 16 x 16 block: sixteen source rows in, sixteen result rows out.
void transpose_block(const char* from, std::size_t from_row, char* to, std::size_t to_row, std::int64_t r0,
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
#endif

void transpose_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    GGML_UNUSED(userdata);
    GGML_UNUSED(ith);
    const ggml_tensor* x = dst->src[0];
    const std::int64_t rows = x->ne[1];     // the result's row length
    const std::int64_t columns = x->ne[0];  // the result's row count
    const std::int64_t row_tiles = (rows + kTile - 1) / kTile;
    const std::int64_t column_tiles = (columns + kTile - 1) / kTile;
    const std::int64_t tiles = row_tiles * column_tiles;
    const std::int64_t planes = x->ne[2] * x->ne[3];
    ggml_claim_items(dst, planes * tiles, nth, [&](std::int64_t item) {
        const std::int64_t plane = item / tiles;
        const std::int64_t i2 = plane % x->ne[2];
        const std::int64_t i3 = plane / x->ne[2];
        const std::int64_t r0 = (item % tiles) / column_tiles * kTile;
        const std::int64_t c0 = (item % tiles) % column_tiles * kTile;
        const std::int64_t r1 = std::min(r0 + kTile, rows);
        const std::int64_t c1 = std::min(c0 + kTile, columns);
        const char* from = static_cast<const char*>(x->data) + i2 * x->nb[2] + i3 * x->nb[3];
        char* to = static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3];
        for (std::int64_t rb = r0; rb < r1; rb += kBlock) {
            for (std::int64_t cb = c0; cb < c1; cb += kBlock) {
#if defined(__AVX512F__)
                if (rb + kBlock <= r1 && cb + kBlock <= c1) {
                    transpose_block(from, x->nb[1], to, dst->nb[1], rb, cb);
                    continue;
                }
#endif
                copy_block(from, x->nb[1], to, dst->nb[1], rb, std::min(rb + kBlock, r1), cb, std::min(cb + kBlock, c1));
            }
        }
    });
}

}  // namespace

ggml_tensor* ggml_cpu_transpose_frames(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float));
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], args, 1, transpose_node,
                          GGML_N_TASKS_MAX, nullptr);
}
