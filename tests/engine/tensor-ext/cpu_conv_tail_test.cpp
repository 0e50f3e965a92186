#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-conv.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

// The direct convolution that finishes a vocoder ResBlock in one node (centred padding read in
// place, its residual, then a prior sum, a scale and leaky ReLU) against the nodes it replaces: a
// copy of the input padded on the right, the convolution with its residual, then ggml_add(prior,
// y), ggml_scale and ggml_leaky_relu. Same bits, whatever the thread count, the frames short of a
// tile or the rows off the register rows, with a counter showing that the one node ran.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::fill_normal;
using tensor_ext_test::make_context;

struct Case {
    std::string name;
    int64_t frames, channels, kernel, dilation, batch;
    bool prior, scaled, leaky;
};

TEST(CpuConvTail, OneNodeGivesTheBitsOfTheSeparateSteps) {
    const std::vector<Case> cases = {
        {"a branch joining the sum", 150, 13, 3, 5, 1, true, false, false},
        {"the last branch: sum, mean and the next stage's activation", 70, 64, 11, 3, 2, true, true, true},
        {"one branch: mean and activation only", 9, 7, 7, 1, 1, false, true, true},
        {"a source branch joining the upsampled frames", 200, 20, 7, 5, 1, true, false, false},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{64} << 20);
        ggml_context* g = ctx.get();
        const int pad = static_cast<int>(c.dilation * (c.kernel - 1) / 2);
        ggml_tensor* x = ggml_new_tensor_3d(g, GGML_TYPE_F32, c.frames, c.channels, c.batch);
        ggml_tensor* w = ggml_new_tensor_3d(g, GGML_TYPE_F32, c.kernel, c.channels, c.channels);
        ggml_tensor* bias = ggml_new_tensor_1d(g, GGML_TYPE_F32, c.channels);
        ggml_tensor* residual = ggml_new_tensor_3d(g, GGML_TYPE_F32, c.frames, c.channels, c.batch);
        ggml_tensor* prior = ggml_new_tensor_3d(g, GGML_TYPE_F32, c.frames, c.channels, c.batch);
        for (ggml_tensor* t : {x, w, bias, residual, prior}) fill_normal(t, rng);
        const float scale = 1.0f / 3.0f;
        const float slope = 0.1f;

        ggml_cpu_conv_1d_direct_extras extras{};
        extras.residual = residual;
        extras.pad_right = pad;
        extras.prior = c.prior ? prior : nullptr;
        extras.scaled = c.scaled;
        extras.scale = scale;
        extras.leaky = c.leaky;
        extras.leaky_slope = slope;
        ggml_tensor* fused = ggml_cpu_conv_1d_direct_ext(g, w, x, bias, static_cast<int>(c.dilation), pad, &extras);

        ggml_cpu_conv_1d_direct_extras plain{};
        plain.residual = residual;
        ggml_tensor* padded = ggml_pad_ext(g, x, 0, pad, 0, 0, 0, 0, 0, 0);
        ggml_tensor* expected = ggml_cpu_conv_1d_direct_ext(g, w, padded, bias, static_cast<int>(c.dilation), pad, &plain);
        if (c.prior) expected = ggml_add(g, prior, expected);
        if (c.scaled) expected = ggml_scale(g, expected, scale);
        if (c.leaky) expected = ggml_leaky_relu(g, expected, slope, false);
        ASSERT_TRUE(ggml_are_same_shape(fused, expected));
        compute(g, expected, 4);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const uint64_t runs = ggml_cpu_conv_1d_tail_run();
            compute(g, fused, threads);
            EXPECT_EQ(ggml_cpu_conv_1d_tail_run() - runs, 1u);
            const std::string mismatch = tensor_ext_test::first_mismatch(fused, [&](std::array<int64_t, 4> i) {
                return static_cast<const float*>(
                    expected->data)[(i[2] * expected->ne[1] + i[1]) * expected->ne[0] + i[0]];
            });
            EXPECT_EQ(mismatch, "");
        }
    }
}

}  // namespace
