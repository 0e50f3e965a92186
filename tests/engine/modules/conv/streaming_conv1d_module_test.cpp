/*
 * Tests a one-dimensional convolution that pads its own input, on the left for causal use or by
 * explicit amounts on both sides, with zeros or with repeated edge values. Fixture cases supply
 * the configuration, the tensors and the expected output together. Further tests work out the
 * padding by hand for several strides and dilations, and show how the two fill methods differ on a
 * tiny input. Bad settings surface at three points: the constructor, padding() and build.
 */
#include "engine/modules/conv/streaming_conv1d_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& streaming_fixture() { return fixture_file("conv1d_variants.json"); }

// Channel counts are fixed at 3 in and 2 out for every fixture case used here; everything else is
// read from the named entry, so a new case must keep those counts.
StreamingConv1dConfig streaming_case_config(const std::string& name) {
    return {.in_channels = 3,
            .out_channels = 2,
            .kernel_size = streaming_fixture().integer(name, "kernel_size"),
            .stride = static_cast<std::int32_t>(streaming_fixture().integer(name, "stride")),
            .dilation = static_cast<std::int32_t>(streaming_fixture().integer(name, "dilation")),
            .use_bias = true,
            .replicate_padding = streaming_fixture().flag(name, "replicate"),
            .padding_mode = static_cast<std::int32_t>(streaming_fixture().integer(name, "padding_mode")),
            .padding_left = streaming_fixture().integer(name, "padding_left"),
            .padding_right = streaming_fixture().integer(name, "padding_right")};
}

TEST(StreamingConv1dModuleTest, MatchesPaddedConvolution) {
    for (const char* name : {"streaming_causal_zero", "streaming_causal_replicate", "streaming_explicit_replicate",
                             "streaming_explicit_zero"}) {
        SCOPED_TRACE(name);
        const StreamingConv1dModule module(streaming_case_config(name));
        // padding() needs no graph or input: the amounts follow from the configuration alone. The
        // expected values are the fixture entries that also went into the configuration.
        const auto [left, right] = module.padding();
        EXPECT_EQ(left, streaming_fixture().integer(name, "padding_left"));
        EXPECT_EQ(right, streaming_fixture().integer(name, "padding_right"));
        ModuleGraph graph;
        Conv1dWeights weights{streaming_fixture().input(graph, name, "weight"),
                              streaming_fixture().input(graph, name, "bias")};
        const TensorValue out = module.build(graph.context(), streaming_fixture().input(graph, name, "input"), weights);
        expect_consistent(out, streaming_fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), streaming_fixture().expected(name));
    }
}

// A half-precision chunk is padded and convolved in F32.
TEST(StreamingConv1dModuleTest, HalfPrecisionInput) {
    for (const char* name : {"streaming_causal_zero", "streaming_explicit_replicate"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        Conv1dWeights weights{streaming_fixture().input(graph, name, "weight"),
                              streaming_fixture().input(graph, name, "bias")};
        const TensorValue out =
            StreamingConv1dModule(streaming_case_config(name))
                .build(graph.context(), streaming_fixture().input(graph, name, "input", GGML_TYPE_F16), weights);
        expect_consistent(out, streaming_fixture().expected_shape(name), GGML_TYPE_F32);
        // The input values are rounded when stored as F16, and the padding and convolution carry
        // that error along, hence a wider bound than in the F32 test.
        expect_close(graph.compute(out), streaming_fixture().expected(name), 5e-3, 5e-3);
    }
}

TEST(StreamingConv1dModuleTest, PaddingModes) {
    struct Case {
        std::int32_t stride;
        std::int32_t dilation;
        std::int32_t mode;
        std::int64_t left;  // -1: refused
    };
    // With a kernel of 4 the expected left padding is (4 - 1) * dilation + 1 - stride in mode 0
    // and (4 - 1) * dilation in mode 1. Stride 2 gives 2 and 3; dilation 2 with stride 1 gives 6
    // in mode 0. Stride 5 gives -1 in mode 0, which is refused, but 3 in mode 1, where the stride
    // plays no part.
    const Case cases[] = {{2, 1, 0, 2}, {2, 1, 1, 3}, {1, 2, 0, 6}, {4, 1, 0, 0}, {5, 1, 0, -1}, {5, 1, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stride * 100 + c.dilation * 10 + c.mode);
        const StreamingConv1dModule module({.in_channels = 1,
                                            .out_channels = 1,
                                            .kernel_size = 4,
                                            .stride = c.stride,
                                            .dilation = c.dilation,
                                            .padding_mode = c.mode});
        if (c.left < 0) {
            // The module was constructed without complaint above; a stride larger than the
            // kernel's reach is only noticed when the padding is computed.
            expect_error([&] { module.padding(); }, "StreamingConv1dModule computed negative padding");
            continue;
        }
        // In both modes the whole padding goes to the left, so no output depends on later frames.
        EXPECT_EQ(module.padding(), std::make_pair(c.left, std::int64_t{0}));
    }
    expect_error(
        [] {
            StreamingConv1dModule({.in_channels = 1, .out_channels = 1, .kernel_size = 4, .padding_mode = 3}).padding();
        },
        "StreamingConv1dModule unknown padding mode");
}

// Replicated edges: a constant input stays constant under a kernel of ones; zeros change the
// first outputs. The shapes agree.
TEST(StreamingConv1dModuleTest, ReplicateAndZeroPaddingShareTheShape) {
    std::vector<std::vector<float>> results;
    for (const bool replicate : {true, false}) {
        ModuleGraph graph;
        // Mode 1 with a kernel of 3 pads two frames on the left, which keeps the length: 4 + 2 - 3
        // + 1 = 4.
        const StreamingConv1dModule module(
            {.in_channels = 1, .out_channels = 1, .kernel_size = 3, .replicate_padding = replicate, .padding_mode = 1});
        const TensorValue out =
            module.build(graph.context(), graph.input(TensorShape::from_dims({1, 1, 4}), {2, 2, 2, 2}),
                         {graph.input(TensorShape::from_dims({1, 1, 3}), {1, 1, 1}), std::nullopt});
        EXPECT_EQ(out.shape, TensorShape::from_dims({1, 1, 4}));
        results.push_back(graph.compute(out));
    }
    // Repeating the first value gives 2, 2, 2, 2, 2, 2, and every window of three sums to 6.
    EXPECT_EQ(results[0], (std::vector<float>{6, 6, 6, 6}));
    // Zero padding gives 0, 0, 2, 2, 2, 2, so the windows sum to 2, 4, 6 and 6; only the first two
    // reach into the padding.
    EXPECT_EQ(results[1], (std::vector<float>{2, 4, 6, 6}));
}

TEST(StreamingConv1dModuleTest, Refusals) {
    expect_error([] { StreamingConv1dModule({.in_channels = 1, .out_channels = 0, .kernel_size = 3}); },
                 "StreamingConv1dConfig dimensions must be positive");
    expect_error([] { StreamingConv1dModule({.in_channels = 1, .out_channels = 1, .kernel_size = 3, .stride = 0}); },
                 "StreamingConv1d stride and dilation must be positive");
    expect_error(
        [] { StreamingConv1dModule({.in_channels = 1, .out_channels = 1, .kernel_size = 3, .padding_right = -1}); },
        "StreamingConv1d explicit padding must be non-negative");
    ModuleGraph graph;
    const StreamingConv1dModule module({.in_channels = 1, .out_channels = 1, .kernel_size = 3});
    expect_error(
        [&] {
            // A default TensorValue has no frame dimension to read, so build has to refuse it
            // before it works on the length.
            module.build(graph.context(), TensorValue{}, {zeros(graph, {1, 1, 3}), std::nullopt});
        },
        "StreamingConv1dModule input must have frames");
}

}  // namespace
}  // namespace engine::modules
