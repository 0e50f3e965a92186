#include "ggml-cpu-ext-frame-heads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-frames.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

// The frame-heads node against the chain it replaces (the product's bias as ggml_add, the query
// and key heads' ggml_rope_ext, the keys' ggml_cpu_transpose_frames, the values a column slice of
// the sum): the same bits in each of its three parts, for both rotation modes, with and without
// a bias, frames short of a tile, positions in any order and any thread count. Then the attention
// of heads, which reads the product itself, against the attention node over those three parts.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::fill_normal;
using tensor_ext_test::make_context;

struct Case {
    std::string name;
    int64_t heads, head_dim, frames, sequences;
    int mode;
    bool bias;
    float freq_scale, attn_factor;
    bool shuffled;  // positions out of order
};

// The first element (in row order) whose bits differ between got and want, or -1.
int64_t first_difference(const ggml_tensor* got, const ggml_tensor* want) {
    std::vector<float> g(static_cast<size_t>(ggml_nelements(got)));
    std::vector<float> w(static_cast<size_t>(ggml_nelements(want)));
    // both may be views: read them element by element through their strides
    const auto read = [](const ggml_tensor* t, std::vector<float>& out) {
        size_t at = 0;
        for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0)
                        out[at++] = *reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i0 * t->nb[0] +
                                                                    i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    };
    read(got, g);
    read(want, w);
    for (size_t i = 0; i < g.size(); ++i) {
        if (std::memcmp(&g[i], &w[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
    }
    return -1;
}

TEST(CpuFrameHeads, GivesTheBitsOfTheBiasRotationsAndKeyTranspose) {
    const std::vector<Case> cases = {
        {"one head, one frame", 1, 2, 1, 1, GGML_ROPE_TYPE_NORMAL, true, 1.0f, 1.0f, false},
        {"pairs, frames short of a tile", 3, 8, 21, 2, GGML_ROPE_TYPE_NORMAL, true, 1.0f, 1.0f, true},
        {"halves, no bias, scaled", 4, 6, 40, 1, GGML_ROPE_TYPE_NEOX, false, 0.5f, 1.25f, false},
        {"width off the vector blocks", 5, 10, 35, 2, GGML_ROPE_TYPE_NEOX, true, 1.0f, 1.0f, true},
        {"the DiT's attention", 16, 64, 250, 2, GGML_ROPE_TYPE_NORMAL, true, 1.0f, 1.0f, false},
        // values with their bias in panels of eight lanes' column tiles, the last one part of a panel
        {"whole panels of values and a part one", 3, 40, 60, 2, GGML_ROPE_TYPE_NEOX, true, 1.0f, 1.0f, true},
        // spans of several query blocks per head, the last ones claimed in pieces
        {"two heads, long", 2, 16, 200, 1, GGML_ROPE_TYPE_NEOX, true, 1.0f, 1.0f, false},
    };
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{256} << 20);
        ggml_context* g = ctx.get();
        const int64_t width = c.heads * c.head_dim;
        ggml_tensor* p = ggml_new_tensor_3d(g, GGML_TYPE_F32, 3 * width, c.frames, c.sequences);
        ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(g, GGML_TYPE_F32, 3 * width) : nullptr;
        ggml_tensor* positions = ggml_new_tensor_1d(g, GGML_TYPE_I32, c.frames);
        fill_normal(p, rng);
        if (bias != nullptr) fill_normal(bias, rng);
        std::vector<int32_t> order(static_cast<size_t>(c.frames));
        for (int64_t t = 0; t < c.frames; ++t) order[static_cast<size_t>(t)] = static_cast<int32_t>(t * 3 + 1);
        if (c.shuffled) std::shuffle(order.begin(), order.end(), rng);
        std::copy(order.begin(), order.end(), static_cast<int32_t*>(positions->data));

        // the chain
        ggml_tensor* s = bias != nullptr ? ggml_add(g, p, bias) : p;
        const auto slice = [&](int i) {
            return ggml_view_4d(g, s, c.head_dim, c.heads, c.frames, c.sequences, c.head_dim * sizeof(float), s->nb[1],
                                s->nb[2], static_cast<size_t>(i * width) * sizeof(float));
        };
        const auto rotated = [&](int i) {
            return ggml_rope_ext(g, slice(i), positions, nullptr, static_cast<int>(c.head_dim), c.mode, 0, 10000.0f,
                                 c.freq_scale, 0.0f, c.attn_factor, 0.0f, 0.0f);
        };
        ggml_tensor* q = ggml_reshape_3d(g, rotated(0), width, c.frames, c.sequences);
        ggml_tensor* keys_t = ggml_reshape_4d(
            g, ggml_cpu_transpose_frames(g, ggml_reshape_3d(g, rotated(1), width, c.frames, c.sequences)), c.frames,
            c.head_dim, c.heads, c.sequences);
        ggml_tensor* v = ggml_permute(g, slice(2), 0, 2, 1, 3);  // [head_dim, frames, heads, sequences]
        ggml_cgraph* chain = ggml_new_graph(g);
        for (ggml_tensor* t : {q, keys_t, v}) ggml_build_forward_expand(chain, t);
        ggml_graph_compute_with_ctx(g, chain, 4);

        const ggml_cpu_frame_heads_rope rope{c.mode, 10000.0f, c.freq_scale, c.attn_factor};
        const ggml_cpu_frame_heads parts = ggml_cpu_frame_heads_rotated(g, p, bias, positions, static_cast<int>(c.heads), &rope);
        ASSERT_TRUE(ggml_are_same_shape(parts.q, q));
        ASSERT_TRUE(ggml_are_same_shape(parts.keys_t, keys_t));
        ASSERT_TRUE(ggml_are_same_shape(parts.v, v));
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const uint64_t runs = ggml_cpu_frame_heads_run();
            compute(g, parts.q->src[0], threads);
            EXPECT_EQ(ggml_cpu_frame_heads_run() - runs, 1u);
            EXPECT_EQ(first_difference(parts.q, q), -1) << "queries";
            EXPECT_EQ(first_difference(parts.keys_t, keys_t), -1) << "keys";
            EXPECT_EQ(first_difference(parts.v, v), -1) << "values";
        }

        const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
        ggml_tensor* angles = ggml_cpu_frame_angles(g, positions, static_cast<int>(c.head_dim), &rope);
        EXPECT_EQ(ggml_cpu_frame_angles(g, positions, static_cast<int>(c.head_dim), &rope), angles) << "one per graph";
        const ggml_cpu_frame_heads_rope other{c.mode, 500.0f, c.freq_scale, c.attn_factor};
        EXPECT_NE(ggml_cpu_frame_angles(g, positions, static_cast<int>(c.head_dim), &other), angles);
        ggml_tensor* fused = ggml_cpu_attention_of_heads(g, p, bias, angles, static_cast<int>(c.heads), &rope, scale);
        ggml_tensor* two_nodes = ggml_cpu_attention(g, parts.q, parts.keys_t, parts.v, nullptr, scale);
        ASSERT_TRUE(ggml_are_same_shape(fused, two_nodes));
        compute(g, two_nodes, 4);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const uint64_t runs = ggml_cpu_attention_of_heads_run();
            compute(g, fused, threads);
            EXPECT_EQ(ggml_cpu_attention_of_heads_run() - runs, 1u);
            EXPECT_EQ(first_difference(fused, two_nodes), -1) << "attention";
        }
    }
}

}  // namespace
