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

#include "ext-item-claims.h"
#include "ext-transpose-block.h"

namespace {

using ggml_square_blocks::copy_block;
using ggml_square_blocks::kBlock;
#if defined(GGML_SQUARE_BLOCKS_IN_REGISTERS)
using ggml_square_blocks::transpose_block;
#endif

constexpr std::int64_t kTile = 32;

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
#if defined(GGML_SQUARE_BLOCKS_IN_REGISTERS)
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
