// The transformer's feed-forward over frames in one node (ggml-cpu-ext-products.h): the layer
// norm, the wide product with its bias and GELU, and the narrow product with its bias and the
// residual sum, frame group by frame group.
//
// As two frame-linear nodes, the wide product's results (four times the frames' width) went to
// memory from every core and came back into every other: the narrow product's tiles read each
// frame's hidden values from the cores that wrote them, and at 8 threads the two nodes ran a
// quarter slower per thread than on one. Here a work item is a group of frames: it normalises
// them, runs the wide product's tiles over every lane group of the laid-out weight into its own
// buffer (the GELU on each tile's rows while they are in the first cache), then the narrow
// product's tiles over that buffer. The hidden values never leave the core; the weights, read
// only, come from the shared cache, each lane group's panel serving the group's tiles in turn.
// The tiles, chains and steps after them are those of the two frame-linear nodes, so every
// result has their bits.

#include "ggml-cpu-ext-products.h"

#include "ggml-impl.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ext-dense-f32.h"
#include "ext-frame-linear-tiles.h"
#include "ext-item-claims.h"
#include "ext-layer-norm-row.h"
#include "ext-panel-tile.h"

namespace {

using ggml_panel::MR;
using ggml_panel::TW;

std::atomic<uint64_t> frame_feed_forwards_run{0};

enum feed_forward_source { kX, kScale, kShift, kUp, kUpBias, kDown, kDownBias, kSources };

// the norm's epsilon, after the custom-node record in op_params
constexpr int kEpsilonParam = 6;
static_assert(sizeof(ggml_custom_op_params) <= kEpsilonParam * sizeof(int32_t), "settings overlap the record");
static_assert(kEpsilonParam < kItemClaimParam, "settings overlap the item claims");

// Frames per item at most: on one thread deep enough that the weights come from the shared cache
// seldom (the hidden buffer, 192 KB at 1024 hidden values, stays in the core's L2); on several,
// short, so that the threads' last items end close together.
constexpr int64_t kOneThreadGroup = 8 * MR;
constexpr int64_t kSharedGroup    = 4 * MR;

// Outputs of a weight laid out as panels ([TW, in, out / TW]).
int64_t panel_outputs(const ggml_tensor * w) { return w->ne[0] * w->ne[2]; }

// The tiles of frames [0, frames) of `rows` (a frame's `depth` values a row) by each lane group of
// the laid-out `panels` into y (a frame's `out` values a row); the lane bias and the residual (a
// frame's `out` values a row) on the finished sums, then the GELU.
void panel_tiles(const float * rows, int64_t frames, int64_t depth, const float * panels, int64_t out,
                 const float * lane_bias, const float * residual, bool gelu, float * y) {
    for (int64_t t = 0; t < out; t += TW) {
        ggml_frame_linear::lane_group_tiles({rows, depth, panels + (t / TW)*depth*TW, TW, y + t, out, TW,
                                             lane_bias != nullptr ? lane_bias + t : nullptr,
                                             residual != nullptr ? residual + t : nullptr, gelu, false},
                                            frames);
    }
}

void frame_feed_forward(ggml_tensor * dst, int ith, int nth, void * userdata) {
    GGML_UNUSED(userdata);
    const ggml_tensor * x_t  = dst->src[kX];
    const ggml_tensor * up   = dst->src[kUp];
    const ggml_tensor * down = dst->src[kDown];
    const float * x = (const float *) x_t->data;
    const float * scale = (const float *) dst->src[kScale]->data;
    const float * shift = (const float *) dst->src[kShift]->data;
    const float * up_bias = (const float *) dst->src[kUpBias]->data;
    const float * down_bias = (const float *) dst->src[kDownBias]->data;
    const float eps = ggml_get_op_params_f32(dst, kEpsilonParam);
    const int64_t width  = x_t->ne[0];
    const int64_t hidden = panel_outputs(up);
    const int64_t frames = ggml_nrows(x_t);
    float * y = (float *) dst->data;

    const int64_t group  = ggml_panel::rows_per_item(frames, 1, nth, nth > 1 ? kSharedGroup : kOneThreadGroup);
    const int64_t groups = (frames + group - 1) / group;

    static thread_local std::vector<float> normed_buffer;
    static thread_local std::vector<float> hidden_buffer;
    normed_buffer.resize((size_t) (group*width));
    hidden_buffer.resize((size_t) (group*hidden));
    float * normed = normed_buffer.data();
    float * h = hidden_buffer.data();

    ggml_claim_items(dst, groups, nth, [&](int64_t g) {
        const int64_t f0 = g*group;
        const int64_t count = std::min(group, frames - f0);
        ggml_ext_layer_norm_row_run(x + f0*width, normed, count, width, scale, shift, eps);
        panel_tiles(normed, count, width, (const float *) up->data, hidden, up_bias, nullptr, true, h);
        panel_tiles(h, count, hidden, (const float *) down->data, width, down_bias, x + f0*width, false,
                    y + f0*width);
    });
    if (ith == 0) {
        frame_feed_forwards_run.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

ggml_tensor * ggml_cpu_frame_feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_weight,
                                          ggml_tensor * norm_bias, float eps, ggml_tensor * up, ggml_tensor * up_bias,
                                          ggml_tensor * down, ggml_tensor * down_bias) {
    GGML_ASSERT(ggml_ext_dense_f32(x) && x->ne[3] == 1 && eps >= 0.0f);
    const int64_t width = x->ne[0];
    for (const ggml_tensor * v : { norm_weight, norm_bias }) {
        GGML_ASSERT(v != nullptr && ggml_ext_dense_f32(v) && ggml_nelements(v) == width);
    }
    // both weights laid out as panels of whole lane groups (ggml_cpu_frame_linear_pack)
    for (const ggml_tensor * w : { up, down }) {
        GGML_ASSERT(ggml_ext_dense_f32(w) && w->ne[0] == TW && w->ne[2] > 1 && w->ne[3] == 1);
    }
    const int64_t hidden = panel_outputs(up);
    GGML_ASSERT(up->ne[1] == width && down->ne[1] == hidden && panel_outputs(down) == width);
    GGML_ASSERT(up_bias != nullptr && ggml_ext_dense_f32(up_bias) && ggml_nelements(up_bias) == hidden);
    GGML_ASSERT(down_bias != nullptr && ggml_ext_dense_f32(down_bias) && ggml_nelements(down_bias) == width);
    ggml_tensor * args[kSources] = { x, norm_weight, norm_bias, up, up_bias, down, down_bias };
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, kSources,
                                        frame_feed_forward, GGML_N_TASKS_MAX, nullptr);
    ggml_set_op_params_f32(node, kEpsilonParam, eps);
    ggml_set_name(node, "frame_feed_forward");
    return node;
}

uint64_t ggml_cpu_frame_feed_forwards_run(void) {
    return frame_feed_forwards_run.load(std::memory_order_relaxed);
}
