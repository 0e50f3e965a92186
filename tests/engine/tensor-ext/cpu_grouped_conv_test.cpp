#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-conv.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

// The grouped direct convolution with its Mish, one node, against the graph it replaces: one
// direct convolution per group over a column slice of the input and of the weights, the groups'
// results joined, then ggml_mul(y, ggml_tanh(ggml_softplus(y))). Same bits, whatever the thread
// count, the causal padding, the frames short of a tile or the row groups within a group.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::fill_normal;
using tensor_ext_test::make_context;

struct Case {
    std::string name;
    int64_t frames, channels, groups, kernel, batch;
    bool bias;
    bool mish;
};

// The graph the one node stands for.
ggml_tensor* per_group(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, const Case& c) {
    const int64_t width = c.channels / c.groups;
    ggml_tensor* joined = nullptr;
    for (int64_t g = 0; g < c.groups; ++g) {
        ggml_tensor* xs = ggml_view_3d(ctx, x, x->ne[0], width, x->ne[2], x->nb[1], x->nb[2],
                                       static_cast<size_t>(g * width) * x->nb[1]);
        ggml_tensor* ws = ggml_view_3d(ctx, w, w->ne[0], w->ne[1], width, w->nb[1], w->nb[2],
                                       static_cast<size_t>(g * width) * w->nb[2]);
        ggml_tensor* bs = bias == nullptr ? nullptr
                                          : ggml_view_1d(ctx, bias, width, static_cast<size_t>(g * width) * sizeof(float));
        ggml_tensor* y = ggml_cpu_conv_1d_direct(ctx, ws, xs, bs, 1, static_cast<int>(c.kernel - 1));
        joined = joined == nullptr ? y : ggml_concat(ctx, joined, y, 1);
    }
    return c.mish ? ggml_mul(ctx, joined, ggml_tanh(ctx, ggml_softplus(ctx, joined))) : joined;
}

TEST(CpuGroupedConv, OneNodeGivesTheBitsOfItsGroupsJoined) {
    const std::vector<Case> cases = {
        {"one group is the plain convolution", 37, 12, 1, 5, 1, true, true},
        {"groups of one channel", 20, 6, 6, 3, 2, false, true},
        {"frames short of a tile, no Mish", 9, 32, 4, 7, 2, true, false},
        {"rows of a group off the register rows", 130, 39, 3, 9, 1, true, true},
        {"the DiT's position convolution", 300, 1024, 16, 31, 2, true, true},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{256} << 20);
        ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.frames, c.channels, c.batch);
        ggml_tensor* w = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.kernel, c.channels / c.groups, c.channels);
        ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.channels) : nullptr;
        fill_normal(x, rng);
        fill_normal(w, rng);
        if (bias != nullptr) fill_normal(bias, rng);
        // values reaching softplus's cut at 20 and the overflow of its exponential
        static_cast<float*>(x->data)[0] = 30.0f;
        static_cast<float*>(x->data)[1] = -40.0f;

        ggml_cpu_conv_1d_direct_extras extras{};
        extras.groups = static_cast<int>(c.groups);
        extras.mish = c.mish;
        ggml_tensor* fused = ggml_cpu_conv_1d_direct_ext(ctx.get(), w, x, bias, 1, static_cast<int>(c.kernel - 1), &extras);
        ggml_tensor* expected = per_group(ctx.get(), w, x, bias, c);
        ASSERT_TRUE(ggml_are_same_shape(fused, expected));
        compute(ctx.get(), expected, 4);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const uint64_t runs = ggml_cpu_conv_1d_grouped_run();
            compute(ctx.get(), fused, threads);
            EXPECT_EQ(ggml_cpu_conv_1d_grouped_run() - runs, c.groups > 1 ? 1u : 0u);
            const std::string mismatch = tensor_ext_test::first_mismatch(fused, [&](std::array<int64_t, 4> i) {
                return static_cast<const float*>(
                    expected->data)[(i[2] * expected->ne[1] + i[1]) * expected->ne[0] + i[0]];
            });
            EXPECT_EQ(mismatch, "");
        }
    }
}

}  // namespace
