/*
 * Builds one random frames-by-channels input per case, runs it through the single fused node and
 * through a graph of library nodes, and compares the two results bit for bit. The chain adds a
 * per-segment mean, spread back over the segment's frames, to the mean of the whole row. One of
 * two helpers builds the segment part, and they differ only in what a short last segment's sum is
 * divided by: its own frame count or the full segment length.
 */
#include "ggml-cpu-ext-segments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

// The segment-context node against the chain of library nodes it stands for, in both forms of
// a short last segment: every element must carry the chain's bits, whatever the share count.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_bit_difference;
using tensor_ext_test::make_context;

constexpr int kSegment = 100;

// The mean of every segment (average pool over the zero-padded row, scaled to the segment's own
// frame count), upsampled to the frames.
ggml_tensor* pooled_segments(ggml_context* ctx, ggml_tensor* x) {
    const int64_t frames = x->ne[0];
    const int64_t channels = x->ne[1];
    // Rounds up, so 201 frames give 3 segments and the row is padded to 300 below.
    const int64_t segments = (frames + kSegment - 1) / kSegment;
    ggml_tensor* y = ggml_reshape_4d(ctx, x, frames, 1, channels, 1);
    if (segments * kSegment != frames) y = ggml_pad(ctx, y, static_cast<int>(segments * kSegment - frames), 0, 0, 0);
    // Kernel and stride are equal, so segments don't overlap. The pool divides by 100 even where
    // padding zeros were summed, which the factors below undo.
    y = ggml_pool_2d(ctx, y, GGML_OP_POOL_AVG, kSegment, 1, kSegment, 1, 0.0f, 0.0f);
    ggml_tensor* factors = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, segments);
    for (int64_t k = 0; k < segments; ++k) {
        // For 201 frames the last segment has n = 1 and factor 100; full segments get 1.
        const int64_t n = std::min<int64_t>(kSegment, frames - k * kSegment);
        static_cast<float*>(factors->data)[k] = static_cast<float>(kSegment) / static_cast<float>(n);
    }
    y = ggml_mul(ctx, y, factors);
    y = ggml_interpolate(ctx, y, segments * kSegment, 1, channels, 1, GGML_SCALE_MODE_NEAREST);
    // Drops the frames that padding added. The strides stay those of the longer row, so the result
    // needs ggml_cont before it can be reshaped.
    y = ggml_view_4d(ctx, y, frames, 1, channels, 1, y->nb[1], y->nb[2], y->nb[3], 0);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, y), frames, channels);
}

// Each segment's mean, scaled by its share of a full segment when short, repeated over its frames.
ggml_tensor* zero_padded_segments(ggml_context* ctx, ggml_tensor* x) {
    const int64_t frames = x->ne[0];
    ggml_tensor* joined = nullptr;
    for (int64_t start = 0; start < frames; start += kSegment) {
        const int64_t n = std::min<int64_t>(kSegment, frames - start);
        ggml_tensor* slice =
            ggml_cont(ctx, ggml_view_2d(ctx, x, n, x->ne[1], x->nb[1], static_cast<size_t>(start) * sizeof(float)));
        ggml_tensor* mean = ggml_mean(ctx, slice);
        // The mean over n frames times n / 100 equals the sum over 100: one frame left of 201 is
        // scaled by 0.01.
        if (n < kSegment) mean = ggml_scale(ctx, mean, static_cast<float>(n) / static_cast<float>(kSegment));
        ggml_tensor* piece = ggml_repeat(ctx, mean, slice);
        joined = joined == nullptr ? piece : ggml_concat(ctx, joined, piece, 0);
    }
    return joined;
}

TEST(CpuSegmentContext, GivesTheBitsOfTheNodeChain) {
    struct Case {
        std::string name;
        // row_padding is the count of extra floats after each row's frames, making the node's
        // input non-contiguous when above zero.
        int64_t frames, channels, row_padding;
        int threads;
    };
    const std::vector<Case> cases = {
        {"one frame", 1, 3, 0, 1},
        {"one full segment", 100, 5, 0, 4},
        {"a last segment of one frame", 201, 7, 0, 3},
        {"several segments, short last one, rows of a wider tensor", 437, 9, 5, 8},
        {"fewer channels than shares", 150, 2, 0, 8},
    };
    for (const Case& c : cases) {
        for (const bool zero_padded : {false, true}) {
            SCOPED_TRACE(c.name + (zero_padded ? ", zero-padded" : ", own length"));
            auto ctx = make_context(size_t{64} << 20);
            std::mt19937 rng(11);
            ggml_tensor* whole = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.frames + c.row_padding, c.channels);
            tensor_ext_test::fill_normal(whole, rng);
            ggml_tensor* x = ggml_view_2d(ctx.get(), whole, c.frames, c.channels, whole->nb[1], 0);
            // The chain starts from a packed copy because its reshape needs contiguous data; the
            // node gets the strided view itself.
            ggml_tensor* dense = ggml_cont(ctx.get(), x);

            ggml_tensor* fused = ggml_cpu_segment_context(ctx.get(), x, kSegment, zero_padded);
            ggml_tensor* segments =
                zero_padded ? zero_padded_segments(ctx.get(), dense) : pooled_segments(ctx.get(), dense);
            // The whole-row mean has one value per channel and broadcasts over the frames; it
            // covers the real frames only, in both forms.
            ggml_tensor* chain = ggml_add(ctx.get(), segments, ggml_mean(ctx.get(), dense));
            compute(ctx.get(), fused, c.threads);
            compute(ctx.get(), chain, c.threads);
            ASSERT_EQ(first_bit_difference(fused, chain), "");
        }
    }
}

}  // namespace
