/*
 * Checks the fast one-dimensional convolution against the ordinary Conv1dModule, which serves as
 * the reference in place of stored data. The same configuration and inputs go through both modules
 * in separate graphs, and the outputs must agree. Other tests look at the im2col node to see which
 * element type the path works in, and at how the bias and unsupported weights are treated. The
 * last test covers the messages for bad configurations and shapes, some raised on construction and
 * some only on build.
 */
#include "engine/modules/conv/fast_conv1d_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

TEST(FastConv1dModuleTest, EqualsConv1d) {
    struct Case {
        std::int64_t batch, in_channels, out_channels, frames, kernel;
        std::int32_t stride, padding, dilation;
    };
    // The rows vary stride, padding, dilation and batch, and include a kernel of 1. The first
    // gives (20 + 2 * 1 - 2 * (3 - 1) - 1) / 2 + 1 = 9 frames, the last (12 + 2 * 3 - 3 - 1) / 3 +
    // 1 = 5, both with a remainder dropped in the division.
    const Case cases[] = {
        {1, 4, 6, 20, 3, 2, 1, 2}, {3, 5, 2, 16, 5, 1, 2, 1}, {2, 8, 8, 9, 1, 1, 0, 1}, {1, 3, 4, 12, 4, 3, 3, 1}};
    for (const Case& c : cases) {
        // Kernel, stride and padding become the digits of one number, such as 321 for the first
        // row, so a failure names its case.
        SCOPED_TRACE(c.kernel * 100 + c.stride * 10 + c.padding);
        const Conv1dConfig config{.in_channels = c.in_channels,
                                  .out_channels = c.out_channels,
                                  .kernel_size = c.kernel,
                                  .stride = c.stride,
                                  .padding = c.padding,
                                  .dilation = c.dilation,
                                  .use_bias = true};
        std::vector<std::vector<float>> results;
        // The order matters below: results[0] is the fast path and results[1] the reference.
        for (const bool fast : {true, false}) {
            ModuleGraph graph;
            // Each tensor has its own last argument, the same in both passes. The comparison
            // depends on random_input giving equal values for equal arguments, since the two
            // graphs share no tensors.
            const TensorValue x = random_input(graph, {c.batch, c.in_channels, c.frames}, 1);
            const Conv1dWeights weights{random_input(graph, {c.out_channels, c.in_channels, c.kernel}, 2),
                                        random_input(graph, {c.out_channels}, 3)};
            const TensorValue out =
                fast ? FastConv1dModule(config, FastConv1dKind::Im2colFast).build(graph.context(), x, weights)
                     : Conv1dModule(config).build(graph.context(), x, weights);
            if (fast) {
                // Without this check the test would still pass if the fast module fell back to the
                // ordinary operation.
                EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL_FAST_1D).size(), 1u);
            }
            results.push_back(graph.compute(out));
        }
        expect_close(results[0], results[1]);
    }
}

// The bias in the weights decides, not use_bias.
TEST(FastConv1dModuleTest, BiasFollowsTheWeights) {
    const Conv1dConfig base{.in_channels = 2, .out_channels = 2, .kernel_size = 1};
    struct Case {
        bool use_bias;
        bool with_bias;
        std::vector<float> expected;
    };
    // The first row adds a bias although use_bias is false; the second omits it although use_bias
    // is true, and is not refused.
    const Case cases[] = {{false, true, {11, 11, 22, 22}}, {true, false, {1, 1, 2, 2}}, {true, true, {11, 11, 22, 22}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.use_bias * 10 + c.with_bias);
        ModuleGraph graph;
        Conv1dConfig config = base;
        config.use_bias = c.use_bias;
        // Output channel o is o + 1 times the sum of both input channels, whose two frames are 1 and
        // 0; the bias is 10 (o + 1).
        Conv1dWeights weights{graph.input(TensorShape::from_dims({2, 2, 1}), {1, 1, 2, 2}), std::nullopt};
        if (c.with_bias) {
            weights.bias = graph.input(TensorShape::from_dims({2}), {10, 20});
        }
        // Input channel 0 holds 1, 1 and channel 1 holds 0, 0, so the channel sum is 1 in both
        // frames. Output channel 0 gives 1, 1 and channel 1 gives 2, 2; with the bias they become
        // 11, 11 and 22, 22.
        const TensorValue x = graph.input(TensorShape::from_dims({1, 2, 2}), {1, 1, 0, 0});
        const TensorValue out = FastConv1dModule(config, FastConv1dKind::Im2colFast).build(graph.context(), x, weights);
        // Exact comparison works because small whole numbers have no rounding error in F32.
        EXPECT_EQ(graph.compute(out), c.expected);
    }
}

TEST(FastConv1dModuleTest, WeightTypes) {
    const Conv1dConfig config{.in_channels = 2, .out_channels = 3, .kernel_size = 3};
    struct Case {
        ggml_type weight;
        ggml_type columns;
    };
    // The im2col columns take the weight's type, except that a BF16 weight works with F16 columns.
    for (const Case c : {Case{GGML_TYPE_F32, GGML_TYPE_F32}, Case{GGML_TYPE_F16, GGML_TYPE_F16},
                         Case{GGML_TYPE_BF16, GGML_TYPE_F16}}) {
        SCOPED_TRACE(ggml_type_name(c.weight));
        ModuleGraph graph;
        const TensorValue out =
            FastConv1dModule(config, FastConv1dKind::Im2colFast)
                .build(graph.context(), zeros(graph, {1, 2, 8}), {zeros(graph, {3, 2, 3}, c.weight), std::nullopt});
        EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL_FAST_1D).at(0)->type, c.columns);
    }
    // Conv1d dequantises a Q8_0 weight; the fast path refuses it.
    ModuleGraph graph;
    // Q8_0 stores values in blocks of 32, so the innermost dimension, the kernel, must be a
    // multiple of 32. That is why this part needs its own configuration with a kernel of 32 and an
    // input of 40 frames.
    const TensorValue quantised =
        core::make_tensor(graph.context(), GGML_TYPE_Q8_0, TensorShape::from_dims({3, 2, 32}));
    const Conv1dConfig wide{.in_channels = 2, .out_channels = 3, .kernel_size = 32};
    expect_error(
        [&] {
            FastConv1dModule(wide, FastConv1dKind::Im2colFast)
                .build(graph.context(), zeros(graph, {1, 2, 40}), {quantised, std::nullopt});
        },
        "FastConv1dModule does not support weight type with the current ggml conv path: q8_0");
    // Only the build is checked here: the quantised tensor was never given values, so the graph
    // must not be computed.
    EXPECT_NO_THROW(Conv1dModule(wide).build(graph.context(), zeros(graph, {1, 2, 40}), {quantised, std::nullopt}));
}

TEST(FastConv1dModuleTest, Refusals) {
    expect_error(
        [] { FastConv1dModule({.in_channels = 0, .out_channels = 1, .kernel_size = 1}, FastConv1dKind::Im2colFast); },
        "FastConv1dModule dimensions must be positive");
    expect_error(
        [] {
            FastConv1dModule({.in_channels = 1, .out_channels = 1, .kernel_size = 1, .stride = 0},
                             FastConv1dKind::Im2colFast);
        },
        "FastConv1dModule stride and dilation must be positive");
    ModuleGraph graph;
    const Conv1dConfig config{.in_channels = 2, .out_channels = 3, .kernel_size = 3};
    // The constructor accepts a kind it does not know and kind() reports it unchanged; the refusal
    // comes when build has to choose an implementation.
    const FastConv1dModule unknown(config, static_cast<FastConv1dKind>(1));
    EXPECT_EQ(unknown.kind(), static_cast<FastConv1dKind>(1));
    expect_error(
        [&] {
            unknown.build(graph.context(), zeros(graph, {1, 2, 8}), {zeros(graph, {3, 2, 3}), std::nullopt});
        },
        "FastConv1dModule failed to select an implementation");
    const FastConv1dModule module(config, FastConv1dKind::Im2colFast);
    core::ModuleBuildContext null_context;
    expect_error(
        [&] {
            module.build(null_context, zeros(graph, {1, 2, 8}), {zeros(graph, {3, 2, 3}), std::nullopt});
        },
        "ModuleBuildContext.ggml is null");
    expect_error(
        [&] {
            module.build(graph.context(), zeros(graph, {1, 3, 8}), {zeros(graph, {3, 2, 3}), std::nullopt});
        },
        "input shape mismatch: expected [1, 2, 8], got [1, 3, 8]");
    expect_error(
        [&] {
            module.build(graph.context(), zeros(graph, {1, 2, 8}), {zeros(graph, {3, 2, 3}), zeros(graph, {2})});
        },
        "bias shape mismatch: expected [3], got [2]");
    expect_error(
        [&] {
            // Two frames are shorter than the kernel of 3: the output length is 2 - 3 + 1 = 0, and
            // the message comes from the check on tensor dimensions, not from one on the input.
            module.build(graph.context(), zeros(graph, {1, 2, 2}), {zeros(graph, {3, 2, 3}), std::nullopt});
        },
        "Tensor dimensions must be positive");
}

}  // namespace
}  // namespace engine::modules
