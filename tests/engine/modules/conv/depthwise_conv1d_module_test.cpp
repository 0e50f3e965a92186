/*
 * Tests the depthwise 1-D convolution module in its two layouts, channels first through build and
 * time major through build_time_major. Configs, weights and expected outputs mostly come from one
 * JSON fixture, and two helpers turn a named case of it into a config and a set of weights. The
 * tests look at the graph before computing it, because the same numbers can come from different
 * ggml operations and the choice depends on the back end. The remaining tests feed invalid sizes,
 * types and settings and compare the exact error text.
 */
#include "engine/modules/conv/depthwise_conv1d_module.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/engine/modules/conv/conv_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

const Fixture& dw1d_fixture() { return fixture_file("conv1d_variants.json"); }

// Channels and kernel size are read off the weight's shape, [channels, 1, kernel], so they cannot
// disagree with the weight that dw1d_case_weights loads for the same name. The other settings come
// from the case's integers in the fixture.
DepthwiseConv1dConfig dw1d_case_config(const std::string& name, bool use_bias = true) {
    const TensorShape weight = Fixture::shape(dw1d_fixture().at(name).require("weight"));
    return {.channels = weight.dims[0],
            .kernel_size = weight.dims[2],
            .stride = static_cast<std::int32_t>(dw1d_fixture().integer(name, "stride")),
            .padding = static_cast<std::int32_t>(dw1d_fixture().integer(name, "padding")),
            .dilation = static_cast<std::int32_t>(dw1d_fixture().integer(name, "dilation")),
            .use_bias = use_bias};
}

// With with_bias false the bias stays unset while the config may still ask for one, which is the
// mismatch MissingBias needs.
DepthwiseConv1dWeights dw1d_case_weights(ModuleGraph& graph, const std::string& name, bool with_bias = true) {
    DepthwiseConv1dWeights weights;
    weights.weight = dw1d_fixture().input(graph, name, "weight");
    if (with_bias) {
        weights.bias = dw1d_fixture().input(graph, name, "bias");
    }
    return weights;
}

// The depthwise 2-D lowering everywhere but on SYCL with an unstrided, unpadded, undilated
// kernel, where the state-space convolution takes over.
TEST(DepthwiseConv1dModuleTest, MatchesTorchOnEitherLowering) {
    struct Case {
        const char* name;
        BackendType backend;
        bool state_space;
    };
    const Case cases[] = {{"depthwise_conv1d", BackendType::cpu, false},
                          {"depthwise_conv1d", BackendType::sycl, false},
                          {"depthwise_conv1d_valid", BackendType::cpu, false},
                          {"depthwise_conv1d_valid", BackendType::sycl, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(static_cast<int>(c.backend)));
        ModuleGraph graph(c.backend);
        const TensorValue out =
            DepthwiseConv1dModule(dw1d_case_config(c.name))
                .build(graph.context(), dw1d_fixture().input(graph, c.name, "input"), dw1d_case_weights(graph, c.name));
        expect_consistent(out, dw1d_fixture().expected_shape(c.name), GGML_TYPE_F32);
        // The two counts together show that exactly one lowering ran: one node of the expected
        // operation and none of the other. The values alone could not tell, as both must agree
        // with the fixture.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_SSM_CONV).size(), c.state_space ? 1u : 0u);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_CONV_2D_DW).size(), c.state_space ? 0u : 1u);
        expect_close(graph.compute(out), dw1d_fixture().expected(c.name));
    }
}

TEST(DepthwiseConv1dModuleTest, MissingBias) {
    const char* name = "depthwise_conv1d_valid";
    for (const BackendType backend : {BackendType::cpu, BackendType::sycl}) {
        ModuleGraph graph(backend);
        // This case takes a different lowering on each back end, and the message names the config
        // of the module that notices the gap. A change in the choice of lowering therefore changes
        // the text expected here.
        const std::string message = backend == BackendType::sycl
                                        ? "bias is required when DepthwiseConv1dConfig.use_bias is true"
                                        : "bias is required when DepthwiseConv2dConfig.use_bias is true";
        expect_error(
            [&] {
                DepthwiseConv1dModule(dw1d_case_config(name))
                    .build(graph.context(), dw1d_fixture().input(graph, name, "input"),
                           dw1d_case_weights(graph, name, false));
            },
            message);
    }
}

// [1, frames, channels] in and out: the state-space kernel on the CPU and Metal, a sum over the
// frames for a single output frame elsewhere, one multiply and add per tap otherwise.
TEST(DepthwiseConv1dModuleTest, TimeMajor) {
    struct Case {
        const char* name;
        BackendType backend;
        ggml_op marker;
        std::size_t multiplies;
    };
    // The last column counts the multiply nodes and so tells the three forms apart. Kernel 4 gives
    // four multiplies, one per tap, in the general form; a single output frame needs one multiply
    // over all taps and a sum; the state-space kernel needs none. The CPU keeps that kernel for a
    // single frame too.
    const Case cases[] = {{"depthwise_conv1d_time_major", BackendType::cpu, GGML_OP_SSM_CONV, 0},
                          {"depthwise_conv1d_time_major", BackendType::metal, GGML_OP_SSM_CONV, 0},
                          {"depthwise_conv1d_time_major", BackendType::cuda, GGML_OP_MUL, 4},
                          {"depthwise_conv1d_time_major_one_frame", BackendType::cuda, GGML_OP_SUM_ROWS, 1},
                          {"depthwise_conv1d_time_major_one_frame", BackendType::cpu, GGML_OP_SSM_CONV, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(static_cast<int>(c.backend)));
        ModuleGraph graph(c.backend);
        const DepthwiseConv1dModule module({.channels = 4, .kernel_size = 4});
        const TensorValue out = module.build_time_major(graph.context(), dw1d_fixture().input(graph, c.name, "input"),
                                                        dw1d_case_weights(graph, c.name, false));
        expect_consistent(out, dw1d_fixture().expected_shape(c.name), GGML_TYPE_F32);
        EXPECT_FALSE(nodes_with_op(out, c.marker).empty());
        EXPECT_EQ(nodes_with_op(out, GGML_OP_MUL).size(), c.multiplies);
        expect_close(graph.compute(out), dw1d_fixture().expected(c.name));
    }
}

TEST(DepthwiseConv1dModuleTest, TimeMajorRefusals) {
    ModuleGraph graph;
    const DepthwiseConv1dModule plain({.channels = 4, .kernel_size = 4});
    // A valid starting point: 9 frames and kernel 4 give 6 output frames, and 4 channels match the
    // weight. The calls below change one thing each, so the message can be put down to that
    // change.
    const TensorValue x = zeros(graph, {1, 9, 4});
    DepthwiseConv1dWeights weights;
    weights.weight = zeros(graph, {4, 1, 4});
    const std::string unsupported =
        "Time-major depthwise convolution requires unit stride/dilation, no padding and no bias";
    // Checks the exception type as well as the text, and is used for the layout, type and setting
    // refusals. The shape checks further down go through expect_error.
    const auto expect_invalid = [](auto&& build, const std::string& message) {
        test_support::expect_throw<std::invalid_argument>(build, message);
    };

    core::ModuleBuildContext null_context;
    expect_error([&] { plain.build_time_major(null_context, x, weights); }, "ModuleBuildContext.ggml is null");
    expect_invalid(
        [&] {
            DepthwiseConv1dModule({.channels = 4, .kernel_size = 4, .stride = 2})
                .build_time_major(graph.context(), x, weights);
        },
        unsupported);
    expect_invalid(
        [&] {
            DepthwiseConv1dModule({.channels = 4, .kernel_size = 4, .padding = 1})
                .build_time_major(graph.context(), x, weights);
        },
        unsupported);
    expect_invalid(
        [&] {
            DepthwiseConv1dModule({.channels = 4, .kernel_size = 4, .use_bias = true})
                .build_time_major(graph.context(), x, weights);
        },
        unsupported);
    // A bias in the weights is refused even though the config does not ask for one, so it cannot
    // be dropped silently.
    DepthwiseConv1dWeights biased = weights;
    biased.bias = zeros(graph, {4});
    expect_invalid([&] { plain.build_time_major(graph.context(), x, biased); }, unsupported);

    const std::string needs =
        "Time-major depthwise convolution requires contiguous F32 tensors and at least one output frame";
    // Three frames are one fewer than the kernel spans, so there would be 3 - 4 + 1 = 0 output
    // frames; four would be the least accepted.
    expect_invalid([&] { plain.build_time_major(graph.context(), zeros(graph, {1, 3, 4}), weights); }, needs);
    expect_invalid(
        [&] {
            plain.build_time_major(graph.context(), zeros(graph, {1, 9, 4}, GGML_TYPE_F16), weights);
        },
        needs);
    DepthwiseConv1dWeights half = weights;
    half.weight = zeros(graph, {4, 1, 4}, GGML_TYPE_F16);
    expect_invalid([&] { plain.build_time_major(graph.context(), x, half); }, needs);

    expect_error(
        [&] {
            plain.build_time_major(graph.context(), zeros(graph, {1, 9, 5}), weights);
        },
        "time-major input shape mismatch: expected [1, 9, 4], got [1, 9, 5]");
    expect_error(
        [&] {
            plain.build_time_major(graph.context(), zeros(graph, {9, 4}), weights);
        },
        "time-major input rank mismatch: expected between 3 and 3, got 2");
}

TEST(DepthwiseConv1dModuleTest, Refusals) {
    // The constructor itself throws, so a module with such a config never exists and no graph is
    // needed for these two checks.
    expect_error([] { DepthwiseConv1dModule({.channels = 0, .kernel_size = 3}); },
                 "DepthwiseConv1dConfig dimensions must be positive");
    expect_error([] { DepthwiseConv1dModule({.channels = 2, .kernel_size = 3, .dilation = 0}); },
                 "DepthwiseConv1d stride and dilation must be positive");
    ModuleGraph graph;
    const DepthwiseConv1dModule module({.channels = 4, .kernel_size = 3});
    DepthwiseConv1dWeights weights;
    weights.weight = zeros(graph, {4, 1, 3});
    // The batch of 2 and the 9 frames in the expected shape are taken from the input given; only
    // the channel count is fixed by the config.
    expect_error(
        [&] {
            module.build(graph.context(), zeros(graph, {2, 5, 9}), weights);
        },
        "input shape mismatch: expected [2, 4, 9], got [2, 5, 9]");
    // The middle dimension must be 1, since in a depthwise convolution each output channel reads a
    // single input channel.
    DepthwiseConv1dWeights wide = weights;
    wide.weight = zeros(graph, {4, 2, 3});
    expect_error(
        [&] {
            module.build(graph.context(), zeros(graph, {2, 4, 9}), wide);
        },
        "weight shape mismatch: expected [4, 1, 3], got [4, 2, 3]");
    DepthwiseConv1dWeights integers = weights;
    // The shape is the valid one, with 4 * 1 * 3 = 12 values, so the shape check passes and the
    // type is what gets refused.
    integers.weight = graph.input_i32(weights.weight.shape, std::vector<std::int32_t>(12));
    expect_error(
        [&] {
            module.build(graph.context(), zeros(graph, {2, 4, 9}), integers);
        },
        "DepthwiseConv1dModule does not support weight type with the current ggml conv path: i32");
}

}  // namespace
}  // namespace engine::modules
