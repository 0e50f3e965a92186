/*
 * Compares a 3D convolution module with a stored torch result, then checks how it lowers to cuDNN
 * and what it refuses. One helper turns the stored case into a configuration, and a test graph
 * supplies the operands and holds the nodes that the module builds. Batch and channels are folded
 * into the first tensor dimension. Just the torch comparison computes a graph; the other tests
 * stop at the built node or at the error.
 */
#include "engine/modules/conv/conv3d_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

const Fixture& conv3d_fixture() { return fixture_file("conv2d.json"); }

// The torch case: batch 2, 2 -> 3 channels, kernel 2 x 3 x 2, strides 1, 2, 1, paddings 1, 0, 1,
// dilations 1, 1, 2 (depth, height, width).
Conv3dConfig conv3d_case_config() {
    const char* name = "conv3d";
    // Channels and kernel sizes are literals that have to fit the stored weight, while stride,
    // padding and dilation are read from the case. Designated initialisers must keep the order in
    // which the struct declares its fields.
    return {.in_channels = 2,
            .out_channels = 3,
            .kernel_d = 2,
            .kernel_h = 3,
            .kernel_w = 2,
            .stride_d = setting(conv3d_fixture(), name, "stride", 0),
            .stride_h = setting(conv3d_fixture(), name, "stride", 1),
            .stride_w = setting(conv3d_fixture(), name, "stride", 2),
            .padding_d = setting(conv3d_fixture(), name, "padding", 0),
            .padding_h = setting(conv3d_fixture(), name, "padding", 1),
            .padding_w = setting(conv3d_fixture(), name, "padding", 2),
            .dilation_d = setting(conv3d_fixture(), name, "dilation", 0),
            .dilation_h = setting(conv3d_fixture(), name, "dilation", 1),
            .dilation_w = setting(conv3d_fixture(), name, "dilation", 2),
            .use_bias = true};
}

TEST(Conv3dModuleTest, MatchesTorchOverFlattenedBatch) {
    for (const ggml_type weight_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(weight_type));
        ModuleGraph graph;
        const Conv3dWeights weights{conv3d_fixture().input(graph, "conv3d", "weight", weight_type),
                                    conv3d_fixture().input(graph, "conv3d", "bias")};
        const TensorValue out = Conv3dModule(conv3d_case_config())
                                    .build(graph.context(), conv3d_fixture().input(graph, "conv3d", "input"), weights);
        expect_consistent(out, conv3d_fixture().expected_shape("conv3d"), GGML_TYPE_F32);
        // F16 keeps 11 significant bits, so rounding the weights alone shifts the sums; the limit
        // is a thousand times wider than for F32.
        const double tolerance = weight_type == GGML_TYPE_F32 ? 1e-5 : 1e-2;
        expect_close(graph.compute(out), conv3d_fixture().expected("conv3d"), tolerance, tolerance);
    }
}

TEST(Conv3dModuleTest, CudnnLoweringMarksTheDirectNode) {
    struct Case {
        bool fp16_output;
        bool bf16_round;
        bool prepacked;
        std::int32_t replicate;
        ggml_type result;
    };
    // The cases give opposite values to each flag, so a parameter stuck at a constant fails one of
    // them. The two flags fp16_output and bf16_round are never both true, since the constructor
    // refuses that pair.
    for (const Case c : {Case{false, true, true, 2, GGML_TYPE_F32}, Case{true, false, false, -1, GGML_TYPE_F16}}) {
        SCOPED_TRACE(c.fp16_output);
        ModuleGraph graph(BackendType::cuda);
        Conv3dConfig config = conv3d_case_config();
        config.cuda_cudnn = true;
        config.cuda_fp16_output = c.fp16_output;
        config.cuda_bf16_round = c.bf16_round;
        config.cuda_prepacked_weights = c.prepacked;
        config.cuda_replicate_depth_padding = c.replicate;
        const Conv3dWeights weights{conv3d_fixture().input(graph, "conv3d", "weight", GGML_TYPE_F16),
                                    conv3d_fixture().input(graph, "conv3d", "bias")};
        const TensorValue out =
            Conv3dModule(config).build(graph.context(), conv3d_fixture().input(graph, "conv3d", "input"), weights);
        expect_consistent(out, conv3d_fixture().expected_shape("conv3d"), c.result);
        // The returned tensor has to be the convolution itself, with no cast or bias addition
        // after it. The parameters read below would mean something else on another operator, so a
        // mismatch ends the test here.
        ASSERT_EQ(out.tensor->op, GGML_OP_CONV_3D);
        EXPECT_EQ(out.tensor->type, c.result);
        EXPECT_EQ(out.tensor->src[2], weights.bias->tensor);
        EXPECT_EQ(op_param(out.tensor, 12), 1);
        EXPECT_EQ(op_param(out.tensor, 13), c.bf16_round ? 1 : 0);
        EXPECT_EQ(op_param(out.tensor, 14), c.prepacked ? 1 : 0);
        // The amount is stored shifted by one: -1, no replication, becomes 0 and 2 becomes 3.
        EXPECT_EQ(op_param(out.tensor, 15), c.replicate + 1);
    }
}

TEST(Conv3dModuleTest, ConstructorRefusals) {
    struct Case {
        const char* message;
        void (*change)(Conv3dConfig&);
    };
    const Case cases[] = {
        {"Invalid cuDNN Conv3D replicated depth padding", [](Conv3dConfig& c) { c.cuda_replicate_depth_padding = -2; }},
        {"Invalid cuDNN Conv3D replicated depth padding", [](Conv3dConfig& c) { c.cuda_replicate_depth_padding = 0; }},
        {"Invalid cuDNN Conv3D replicated depth padding",
         [](Conv3dConfig& c) {
             // With the lowering turned on, the amount itself is at fault: 3 is not twice the
             // depth padding of 1.
             c.cuda_cudnn = true;
             c.cuda_replicate_depth_padding = 3;
         }},
        {"Prepacked Conv3D weights require cuDNN lowering", [](Conv3dConfig& c) { c.cuda_prepacked_weights = true; }},
        {"FP16 Conv3D output requires cuDNN lowering", [](Conv3dConfig& c) { c.cuda_fp16_output = true; }},
        {"FP16 Conv3D output cannot be combined with BF16 rounding",
         [](Conv3dConfig& c) {
             // Without cuda_cudnn each flag would be refused for needing it, so it is set to reach
             // the rule about the pair.
             c.cuda_cudnn = true;
             c.cuda_fp16_output = true;
             c.cuda_bf16_round = true;
         }},
        {"Conv3dConfig.cuda_bf16_round requires cuda_cudnn", [](Conv3dConfig& c) { c.cuda_bf16_round = true; }},
        {"Conv3dConfig dimensions must be positive", [](Conv3dConfig& c) { c.kernel_d = 0; }},
        {"Conv3d stride and dilation must be positive", [](Conv3dConfig& c) { c.dilation_h = 0; }},
    };
    for (const Case& c : cases) {
        Conv3dConfig config = conv3d_case_config();
        // Fixed before the change is applied, so that the one replicated amount that fits is 2 * 1
        // = 2.
        config.padding_d = 1;
        c.change(config);
        expect_error([&] { Conv3dModule{config}; }, c.message);
    }
    Conv3dConfig twice_the_padding = conv3d_case_config();
    twice_the_padding.padding_d = 1;
    twice_the_padding.cuda_cudnn = true;
    twice_the_padding.cuda_replicate_depth_padding = 2;
    EXPECT_NO_THROW(Conv3dModule{twice_the_padding});
}

TEST(Conv3dModuleTest, BuildRefusals) {
    const Conv3dConfig plain{.in_channels = 4, .out_channels = 2, .kernel_d = 1, .kernel_h = 3, .kernel_w = 3};
    ModuleGraph graph;
    core::ModuleBuildContext& cpu = graph.context();
    // The copy shares the ggml context of the graph and differs in the backend type alone, which
    // is enough to steer the checks in build.
    core::ModuleBuildContext cuda = cpu;
    cuda.backend_type = BackendType::cuda;
    const Conv3dWeights weights{zeros(graph, {8, 1, 3, 3}), std::nullopt};

    expect_error(
        [&] {
            Conv3dModule(plain).build(cpu, zeros(graph, {6, 4, 8, 8}), weights);
        },
        "Conv3dModule input first dimension must be batch * in_channels");
    const TensorValue batch2 = Conv3dModule(plain).build(cpu, zeros(graph, {8, 4, 8, 8}), weights);
    // 8 / 4 input channels gives batch 2, and 2 * 2 output channels give the leading 4. Depth
    // stays 4 under a kernel of 1, while height and width shrink to 8 - 3 + 1 = 6.
    expect_consistent(batch2, TensorShape::from_dims({4, 4, 6, 6}), GGML_TYPE_F32);
    expect_error(
        [&] {
            Conv3dModule(plain).build(cpu, zeros(graph, {8, 4, 8}), weights);
        },
        "input rank mismatch: expected between 4 and 4, got 3");
    expect_error(
        [&] {
            Conv3dModule(plain).build(cpu, zeros(graph, {8, 4, 8, 8}), {zeros(graph, {4, 1, 3, 3}), std::nullopt});
        },
        "weight shape mismatch: expected [8, 1, 3, 3], got [4, 1, 3, 3]");

    Conv3dConfig biased = plain;
    biased.use_bias = true;
    expect_error(
        [&] {
            Conv3dModule(biased).build(cpu, zeros(graph, {8, 4, 8, 8}), weights);
        },
        "bias is required when Conv3dConfig.use_bias is true");

    Conv3dConfig cudnn = biased;
    cudnn.cuda_cudnn = true;
    const Conv3dWeights half{zeros(graph, {8, 1, 3, 3}, GGML_TYPE_F16), zeros(graph, {2}, GGML_TYPE_F16)};
    const std::string requirements = "cuDNN Conv3D requires CUDA, F16 weights, and F16 or F32 input";
    expect_error([&] { Conv3dModule(cudnn).build(cpu, zeros(graph, {8, 4, 8, 8}), half); }, requirements);
    // These weights are F32 and also lack the bias that the configuration asks for, so the element
    // type rule has to be tested before the missing bias.
    expect_error([&] { Conv3dModule(cudnn).build(cuda, zeros(graph, {8, 4, 8, 8}), weights); }, requirements);
    expect_error(
        [&] {
            Conv3dModule(cudnn).build(cuda, zeros(graph, {8, 4, 8, 8}, GGML_TYPE_BF16), half);
        },
        requirements);
    expect_error(
        [&] {
            Conv3dModule(cudnn).build(cuda, zeros(graph, {8, 4, 8, 8}), half);
        },
        "cuDNN Conv3D requires F32 bias");
    Conv3dConfig negative = cudnn;
    // The weights passed below still carry an F16 bias, so the padding has to be checked before
    // the bias type for this message to appear.
    negative.padding_h = -1;
    expect_error(
        [&] {
            Conv3dModule(negative).build(cuda, zeros(graph, {8, 4, 8, 8}), half);
        },
        "cuDNN Conv3D requires non-negative padding and int-sized channel/batch dimensions");
}

}  // namespace
}  // namespace engine::modules
