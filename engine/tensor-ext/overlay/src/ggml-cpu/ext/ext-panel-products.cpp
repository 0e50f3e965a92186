// The CPU matrix product of f32 and f16 weights by a frame sequence (ggml-cpu-ext-products.h).
//
// The tiles' lanes run along the columns (frames): a first pass copies src1 into the work buffer
// transposed, TW columns side by side per panel (for f16 weights each value rounded to f16, as
// the dot kernels' conversion of src1 rounds it); after a barrier, each work item (a group of
// weight rows by one panel of columns, claimed by whichever thread is free) runs its tiles over
// the panel, broadcasting the weights from their own rows, the sums waiting in the item's buffer
// between depth blocks, and writes the finished sums into dst's rows. Every result is one fused multiply-add chain over k in
// increasing order started at 0, whatever the threads or the blocking.

#include "ggml-cpu-ext-products.h"

#include "ext-ops.h"

#include "../ggml-cpu-impl.h"
#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "ext-panel-tile.h"

namespace {

using ggml_panel::MR;
using ggml_panel::TW;

std::atomic<uint64_t> panel_products_run{0};

// Weight rows per work item at most.
constexpr int64_t kRowGroup = 16 * MR;

struct product_shape {
    int64_t K;     // depth
    int64_t rows;  // weight rows: dst's row width
    int64_t cols;  // src1's rows, every batch entry's in turn: dst's rows
    int64_t panels;
};

product_shape shape_of(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int64_t cols = src1->ne[1] * src1->ne[2] * src1->ne[3];
    return { src0->ne[0], src0->ne[1], cols, (cols + TW - 1) / TW };
}

float rounded_as_f16(float x) { return GGML_FP16_TO_FP32(GGML_FP32_TO_FP16(x)); }

// Depth steps [p0, p1) of every panel of src1 into the work buffer: panel g holds columns
// [g TW, g TW + TW) of depth step p at panels[(g K + p) TW + lane], zero past the last column.
void fill_panels(const ggml_tensor * dst, const product_shape & s, int64_t p0, int64_t p1, float * panels) {
    const bool round = dst->src[0]->type == GGML_TYPE_F16;
    const float * x = (const float *) dst->src[1]->data;
    // one cache line of each column's row at a time: each line is read once, whole
    constexpr int64_t kBlock = 16;
    for (int64_t g = 0; g < s.panels; ++g) {
        float * panel = panels + g*s.K*TW;
        const int64_t c0 = g*TW;
        const int64_t count = std::min(TW, s.cols - c0);
        for (int64_t b0 = p0; b0 < p1; b0 += kBlock) {
            const int64_t b1 = std::min(b0 + kBlock, p1);
            for (int64_t j = 0; j < count; ++j) {
                const float * row = x + (c0 + j)*s.K;
                for (int64_t p = b0; p < b1; ++p) {
                    panel[p*TW + j] = round ? rounded_as_f16(row[p]) : row[p];
                }
            }
            for (int64_t p = b0; p < b1; ++p) {
                std::fill(panel + p*TW + count, panel + p*TW + TW, 0.0f);
            }
        }
    }
}

template <typename W>
void run_items(const ggml_compute_params * params, ggml_tensor * dst, const product_shape & s, const float * panels) {
    const ggml_tensor * src0 = dst->src[0];
    const W * weights = (const W *) src0->data;
    const int64_t w_stride = (int64_t) (src0->nb[1] / sizeof(W));
    const int64_t group = ggml_panel::rows_per_item(s.rows, s.panels, params->nth, kRowGroup);
    const int64_t groups = (s.rows + group - 1) / group;
    const int64_t y_stride = (int64_t) (dst->nb[1] / sizeof(float));
    float * y = (float *) dst->data;

    static thread_local std::vector<float> sums_buffer;
    sums_buffer.resize((size_t) (kRowGroup * TW));
    float * sums = sums_buffer.data();

    // items claimed one at a time by whichever share is free (every share starts at its own
    // index; ggml_cpu_panel_product set the counter to the next one)
    for (int64_t item = params->ith; item < groups * s.panels;
         item = ggml_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t g  = item % s.panels;
        const int64_t r0 = (item / s.panels) * group;
        const int64_t r1 = std::min(r0 + group, s.rows);
        const int64_t c0 = g*TW;
        const int64_t count = std::min(TW, s.cols - c0);
        const float * panel = panels + g*s.K*TW;
        for (int64_t p0 = 0; p0 < s.K; p0 += ggml_panel::kDepth) {
            const int64_t p1 = std::min(p0 + ggml_panel::kDepth, s.K);
            for (int64_t r = r0; r < r1; r += MR) {
                const int mr = (int) std::min<int64_t>(MR, r1 - r);
                const ggml_panel::operands<W> a = { weights + r*w_stride + p0, w_stride, 1, panel + p0*TW, TW };
                ggml_panel::tile_rows(mr, a, p1 - p0, sums + (r - r0)*TW, TW, p0 == 0, nullptr, count);
            }
        }
        // the item's sums [row][column] into dst's rows [column][row]
        for (int64_t j = 0; j < count; ++j) {
            float * out = y + (c0 + j)*y_stride;
            for (int64_t r = r0; r < r1; ++r) {
                out[r] = sums[(r - r0)*TW + j];
            }
        }
    }
}

} // namespace

bool ggml_cpu_panel_product_applies(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    return dst->op == GGML_OP_MUL_MAT && dst->type == GGML_TYPE_F32 &&
           (src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16) && src1->type == GGML_TYPE_F32 &&
           src0->ne[2] == 1 && src0->ne[3] == 1 && src0->nb[0] == ggml_type_size(src0->type) &&
           src0->nb[1] % ggml_type_size(src0->type) == 0 && ggml_is_contiguous(src1) && ggml_is_contiguous(dst);
}

size_t ggml_cpu_panel_product_work_size(const ggml_tensor * dst) {
    const product_shape s = shape_of(dst);
    return (size_t) (s.panels * s.K * TW) * sizeof(float) + 64;
}

void ggml_cpu_panel_product(const ggml_compute_params * params, ggml_tensor * dst) {
    const product_shape s = shape_of(dst);
    GGML_ASSERT(params->wsize >= ggml_cpu_panel_product_work_size(dst));
    float * panels = (float *) GGML_PAD((uintptr_t) params->wdata, 64);
    // each share fills its part of the depth of every panel
    const int64_t per_share = (s.K + params->nth - 1) / params->nth;
    const int64_t p0 = std::min(s.K, params->ith * per_share);
    fill_panels(dst, s, p0, std::min(s.K, p0 + per_share), panels);
    if (params->ith == 0) {
        ggml_threadpool_chunk_set(params->threadpool, params->nth);
    }
    ggml_barrier(params->threadpool);
    if (dst->src[0]->type == GGML_TYPE_F16) {
        run_items<ggml_fp16_t>(params, dst, s, panels);
    } else {
        run_items<float>(params, dst, s, panels);
    }
    // no share leaves while another may still claim from the counter
    ggml_barrier(params->threadpool);
    if (params->ith == 0) {
        panel_products_run.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t ggml_cpu_panel_products_run(void) {
    return panel_products_run.load(std::memory_order_relaxed);
}
