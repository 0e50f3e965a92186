#pragma once

// The tiles of a frame linear over one lane group of its outputs (ext-panel-products.cpp's frame
// linears and ext-frame-feed-forward.cpp's feed-forward share them, so both give one set of bits):
// a run of frames by one panel of weights, depth block by depth block, the lane bias and the
// residual on the finished sums, then the error-function GELU on each tile's rows while they are
// in the core's first cache.

#include <algorithm>
#include <cstdint>

#include "ggml-cpu-ext-libm.h"

#include "ext-panel-tile.h"

namespace ggml_frame_linear {

struct lane_group {
    const float * rows;        // frame i's inputs at rows[i*depth]
    int64_t       depth;
    const float * panel;       // depth step p's lanes at panel[p*panel_step]
    int64_t       panel_step;
    float *       y;           // frame i's lanes at y[i*y_stride]
    int64_t       y_stride;
    int64_t       count;       // lanes, at most TW
    const float * lane_bias;   // the lanes' bias, or null
    const float * residual;    // frame i's lanes at residual[i*y_stride], or null
    bool          gelu;
    bool          prefetch_writes;  // ask for each tile's rows of y ahead of its first stores
};

// Frames [0, frames) of the lane group.
inline void lane_group_tiles(const lane_group & a, int64_t frames) {
    using ggml_panel::MR;
    for (int64_t p0 = 0; p0 < a.depth; p0 += ggml_panel::kDepth) {
        const int64_t p1 = std::min(p0 + ggml_panel::kDepth, a.depth);
        const bool first = p0 == 0;
        const bool last  = p1 == a.depth;
        if (first && a.prefetch_writes) {
            ggml_panel::prefetch_rows_for_writing(a.y, a.y_stride, (int) std::min<int64_t>(MR, frames), a.count);
        }
        for (int64_t f = 0; f < frames; f += MR) {
            const int mr = (int) std::min<int64_t>(MR, frames - f);
            // the next tile's rows, while this one runs
            if (first && a.prefetch_writes && f + MR < frames) {
                ggml_panel::prefetch_rows_for_writing(a.y + (f + MR)*a.y_stride, a.y_stride,
                                                      (int) std::min<int64_t>(MR, frames - f - MR), a.count);
            }
            const ggml_panel::epilogue epilogue = {
                a.residual != nullptr ? a.residual + f*a.y_stride : nullptr, a.y_stride, nullptr, nullptr, a.lane_bias,
            };
            const bool finish = last && (a.residual != nullptr || a.lane_bias != nullptr);
            const ggml_panel::operands<float> operands = {
                a.rows + f*a.depth + p0, a.depth, 1, a.panel + p0*a.panel_step, a.panel_step,
            };
            ggml_panel::tile_rows(mr, operands, p1 - p0, a.y + f*a.y_stride, a.y_stride, first, nullptr, a.count,
                                  finish ? &epilogue : nullptr);
            // each tile's rows while they are in the core's first cache: with 1024 outputs the rows
            // lie 4 KB apart, and a whole item's rows evict each other from it
            if (last && a.gelu) {
                for (int r = 0; r < mr; ++r) {
                    ggml_cpu_vec_gelu_erf(a.count, a.y + (f + r)*a.y_stride, a.y + (f + r)*a.y_stride);
                }
            }
        }
    }
}

} // namespace ggml_frame_linear
