/*
 * Builds small depthwise convolution graphs, computes them and compares the results with reference
 * values from conv2d.json. Stride, padding and dilation come from the same fixture entry as the
 * weights, inputs and expected outputs, so the configuration follows the data. The tests also
 * search the built graph for its convolution node, which shows the route the module chose as well
 * as the numbers it gave. Refusals are matched by message, first those of the constructor and then
 * those of build.
 */
#include "engine/modules/conv/depthwise_conv2d_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

const Fixture& dw2d_fixture() { return fixture_file("conv2d.json"); }

// The torch case: 3 channels, kernel 3 x 2, stride 1 x 2, padding 1 x 1, dilation 2 x 1.
DepthwiseConv2dConfig dw2d_case_config(std::int32_t cpu_lowering = 0) {
    // Channels and kernel size are written out below, so they must agree with the weight shape [3,
    // 1, 3, 2] of this entry. In the per-axis settings index 0 is the height value and index 1 the
    // width value.
    const char* name = "depthwise_conv2d";
    return {.channels = 3,
            .kernel_h = 3,
            .kernel_w = 2,
            .stride_h = setting(dw2d_fixture(), name, "stride", 0),
            .stride_w = setting(dw2d_fixture(), name, "stride", 1),
            .padding_h = setting(dw2d_fixture(), name, "padding", 0),
            .padding_w = setting(dw2d_fixture(), name, "padding", 1),
            .dilation_h = setting(dw2d_fixture(), name, "dilation", 0),
            .dilation_w = setting(dw2d_fixture(), name, "dilation", 1),
            .use_bias = true,
            .cpu_lowering = cpu_lowering};
}

// The type applies to the weight only; the bias is requested without one. Both tensors are made in
// the given graph, so each new ModuleGraph needs its own call.
Conv2dWeights dw2d_case_weights(ModuleGraph& graph, ggml_type weight_type = GGML_TYPE_F32) {
    return {dw2d_fixture().input(graph, "depthwise_conv2d", "weight", weight_type),
            dw2d_fixture().input(graph, "depthwise_conv2d", "bias")};
}

TEST(DepthwiseConv2dModuleTest, ChannelFirstMatchesTorch) {
    // Every weight type the depthwise kernel cannot read is converted to F32 first.
    for (const ggml_type weight_type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        SCOPED_TRACE(ggml_type_name(weight_type));
        ModuleGraph graph;
        const Conv2dWeights weights = dw2d_case_weights(graph, weight_type);
        const TensorValue out =
            DepthwiseConv2dModule(dw2d_case_config())
                .build(graph.context(), dw2d_fixture().input(graph, "depthwise_conv2d", "input"), weights);
        expect_consistent(out, dw2d_fixture().expected_shape("depthwise_conv2d"), GGML_TYPE_F32);
        const auto direct = nodes_with_op(out, GGML_OP_CONV_2D_DW);
        ASSERT_EQ(direct.size(), 1u);
        // In a CONV_2D_DW node src[0] is the kernel, so this checks the type after conversion, not
        // the type that was passed in.
        EXPECT_EQ(direct[0]->src[0]->type, GGML_TYPE_F32);
        // Rounding to F16 or BF16 loses digits that widening back to F32 cannot restore, hence the
        // looser bound for those two.
        const double tolerance = weight_type == GGML_TYPE_F32 ? 1e-5 : 2e-2;
        expect_close(graph.compute(out), dw2d_fixture().expected("depthwise_conv2d"), tolerance, tolerance);
    }
}

// Channel-last input: the direct channel-contiguous kernel on Metal and on the CPU when
// allowed, the transposed channel-first build otherwise; the same values and shape either way.
TEST(DepthwiseConv2dModuleTest, ChannelLastLayouts) {
    struct Case {
        BackendType backend;
        std::int32_t cpu_lowering;
        bool direct;
    };
    // Setting cpu_lowering to 1 turns the direct kernel on for the CPU alone: the Vulkan row sets
    // it too and still expects the transposed build, while the Metal row goes direct with 0.
    for (const Case c : {Case{BackendType::cpu, 0, false}, Case{BackendType::cpu, 1, true},
                         Case{BackendType::metal, 0, true}, Case{BackendType::vulkan, 1, false}}) {
        SCOPED_TRACE(static_cast<int>(c.backend) * 10 + c.cpu_lowering);
        ModuleGraph graph(c.backend);
        const TensorValue out =
            DepthwiseConv2dModule(dw2d_case_config(c.cpu_lowering))
                .build(graph.context(), dw2d_fixture().input(graph, "depthwise_conv2d", "input_channel_last"),
                       dw2d_case_weights(graph), Conv2dLayout::ChannelLast);
        expect_consistent(out, dw2d_fixture().expected_shape("depthwise_conv2d", "output_channel_last"), GGML_TYPE_F32);
        const auto direct = nodes_with_op(out, GGML_OP_CONV_2D_DW);
        ASSERT_EQ(direct.size(), 1u);
        // Both routes end in one CONV_2D_DW node, so its presence does not tell them apart. The
        // memory order of src[1], the data operand, does: contiguous channels mean that the input
        // was not transposed.
        EXPECT_EQ(ggml_is_contiguous_channels(direct[0]->src[1]), c.direct);
        expect_close(graph.compute(out), dw2d_fixture().expected("depthwise_conv2d", "output_channel_last"));
    }
}

TEST(DepthwiseConv2dModuleTest, Refusals) {
    expect_error([] { DepthwiseConv2dModule({.channels = 0, .kernel_h = 1, .kernel_w = 1}); },
                 "DepthwiseConv2dConfig dimensions must be positive");
    expect_error([] { DepthwiseConv2dModule({.channels = 2, .kernel_h = 1, .kernel_w = 1, .stride_w = 0}); },
                 "DepthwiseConv2d stride and dilation must be positive");
    expect_error([] { DepthwiseConv2dModule({.channels = 2, .kernel_h = 1, .kernel_w = 1, .dilation_h = 0}); },
                 "DepthwiseConv2d stride and dilation must be positive");

    ModuleGraph graph;
    core::ModuleBuildContext& cpu = graph.context();
    // A copy of the CPU context with only the backend type changed. It is enough to steer build
    // into the Metal branch, because these cases stop at build and compute nothing.
    core::ModuleBuildContext metal = cpu;
    metal.backend_type = BackendType::metal;
    core::ModuleBuildContext null_context;
    const DepthwiseConv2dModule module(dw2d_case_config());
    const TensorValue x = zeros(graph, {2, 3, 6, 7});
    const TensorValue x_last = zeros(graph, {2, 6, 7, 3});
    const TensorValue w = zeros(graph, {3, 1, 3, 2});
    const std::string no_bias = "bias is required when DepthwiseConv2dConfig.use_bias is true";

    // The module requires a bias, yet most calls here leave it out. Where another message is
    // expected, the test therefore also fixes that this other check runs before the bias check.
    expect_error([&] { module.build(null_context, x, {w, std::nullopt}); }, "ModuleBuildContext.ggml is null");
    expect_error(
        [&] {
            module.build(cpu, zeros(graph, {2, 4, 6, 7}), {w, std::nullopt});
        },
        "input shape mismatch: expected [2, 3, 6, 7], got [2, 4, 6, 7]");
    expect_error(
        [&] {
            module.build(cpu, x, {zeros(graph, {3, 2, 3, 2}), std::nullopt});
        },
        "weight shape mismatch: expected [3, 1, 3, 2], got [3, 2, 3, 2]");
    expect_error([&] { module.build(cpu, x, {w, std::nullopt}); }, no_bias);
    expect_error([&] { module.build(metal, x_last, {w, std::nullopt}, Conv2dLayout::ChannelLast); }, no_bias);
    expect_error(
        [&] {
            // A bias holds one value per channel, so two values for three channels are refused on
            // the direct Metal route as well.
            module.build(metal, x_last, {w, zeros(graph, {2})}, Conv2dLayout::ChannelLast);
        },
        "bias shape mismatch: expected [3], got [2]");
    expect_error(
        [&] {
            module.build(cpu, zeros(graph, {2, 6, 7, 4}), {w, std::nullopt}, Conv2dLayout::ChannelLast);
        },
        "input last dimension mismatch: expected 3, got 4");
    expect_error(
        [&] {
            module.build(cpu, x_last, {w, std::nullopt}, static_cast<Conv2dLayout>(5));
        },
        "Invalid DepthwiseConv2d layout");
    expect_error(
        [&] {
            // Eighteen values fill 3 x 1 x 3 x 2, so the shape passes and the element type is what
            // gets refused.
            module.build(cpu, x, {graph.input_i32(w.shape, std::vector<std::int32_t>(18)), std::nullopt});
        },
        "DepthwiseConv2dModule does not support weight type with the current ggml depthwise conv path: i32");
}

}  // namespace
}  // namespace engine::modules
