/*
 * Builds small convolution graphs through Conv2dModule and checks two things: the values against
 * fixture results or a second lowering, and the ggml nodes that ended up in the graph. The node
 * checks matter because several lowerings give the same numbers, so only the op types, counts and
 * parameters show which path a backend, layout and set of flags selected. A case creates a
 * ModuleGraph for one backend, makes its inputs and weights in that same graph, builds, inspects
 * the nodes, and computes where values are compared. The refusal tests never compute; they match
 * the error messages of the constructor and of build.
 */
#include "engine/modules/conv/conv2d_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

// Hands out a reference rather than a copy, so what fixture_file returns has to outlive the tests
// that use it.
const Fixture& conv2d_fixture() { return fixture_file("conv2d.json"); }

// The torch case: 3 -> 4 channels, kernel 3 x 2, stride 2 x 1, padding 1 x 2, dilation 1 x 2.
Conv2dConfig conv2d_case_config() {
    const char* name = "conv2d";
    // Stride, padding and dilation come from the fixture, index 0 for height and 1 for width, so
    // they cannot drift from the expected values. Channels and kernel size are written out and
    // have to match the fixture's weight shape, [4, 3, 3, 2]. Fields not named here, such as the
    // lowering flags, keep their defaults, and tests change them on their own copy.
    return {.in_channels = 3,
            .out_channels = 4,
            .kernel_h = 3,
            .kernel_w = 2,
            .stride_h = setting(conv2d_fixture(), name, "stride", 0),
            .stride_w = setting(conv2d_fixture(), name, "stride", 1),
            .padding_h = setting(conv2d_fixture(), name, "padding", 0),
            .padding_w = setting(conv2d_fixture(), name, "padding", 1),
            .dilation_h = setting(conv2d_fixture(), name, "dilation", 0),
            .dilation_w = setting(conv2d_fixture(), name, "dilation", 1),
            .use_bias = true};
}

// Only the weight follows weight_type; the bias is loaded the same way in every case. The graph
// passed here must be the one whose context goes to build, since the tensors are created in it.
Conv2dWeights conv2d_case_weights(ModuleGraph& graph, ggml_type weight_type = GGML_TYPE_F32) {
    return {conv2d_fixture().input(graph, "conv2d", "weight", weight_type),
            conv2d_fixture().input(graph, "conv2d", "bias")};
}

TEST(Conv2dModuleTest, PlainConvolutionOnEveryBackEndWithFlagsClear) {
    for (const BackendType backend : {BackendType::cpu, BackendType::cuda, BackendType::vulkan, BackendType::metal}) {
        SCOPED_TRACE(static_cast<int>(backend));
        ModuleGraph graph(backend);
        const TensorValue out =
            Conv2dModule(conv2d_case_config())
                .build(graph.context(), conv2d_fixture().input(graph, "conv2d", "input"), conv2d_case_weights(graph));
        expect_consistent(out, conv2d_fixture().expected_shape("conv2d"), GGML_TYPE_F32);
        // One im2col node means the convolution was lowered once through columns, and that no
        // backend picks a special path while the flags are clear.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL).size(), 1u);
        expect_close(graph.compute(out), conv2d_fixture().expected("conv2d"));
    }
}

// Reduced-precision operands are convolved into an F32 result: F16 input, F16 weight, and a
// BF16 weight whose columns are built in F16.
TEST(Conv2dModuleTest, HalfPrecisionOperandsGiveF32) {
    struct Case {
        ggml_type input;
        ggml_type weight;
        // Type expected on the im2col node. It follows the weight, not the input: an F16 input
        // with an F32 weight still gives F32 columns.
        ggml_type columns;
    };
    for (const Case c :
         {Case{GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32}, Case{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F16},
          Case{GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16}}) {
        SCOPED_TRACE(ggml_type_name(c.weight));
        ModuleGraph graph;
        const TensorValue out = Conv2dModule(conv2d_case_config())
                                    .build(graph.context(), conv2d_fixture().input(graph, "conv2d", "input", c.input),
                                           conv2d_case_weights(graph, c.weight));
        expect_consistent(out, conv2d_fixture().expected_shape("conv2d"), GGML_TYPE_F32);
        // at(0) throws if no im2col node exists, so a changed lowering fails the test instead of
        // reading past an empty vector.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL).at(0)->type, c.columns);
        // Rounding the operands to half precision moves the result away from the F32 reference,
        // hence tolerances passed explicitly instead of the defaults.
        expect_close(graph.compute(out), conv2d_fixture().expected("conv2d"), 2e-2, 2e-2);
    }
}

// Channel-last input: through the transposes on the CPU by default, through the channel-last
// im2col product on Metal and on the CPU when allowed; the same values either way.
TEST(Conv2dModuleTest, ChannelLastLayout) {
    struct Case {
        BackendType backend;
        std::int32_t cpu_lowering;
        // Selects the expected permute count. False stands for three: the input to channel first,
        // the one inside ggml's convolution, and the result back to channel last. The CUDA row
        // sets cpu_lowering to 1 and still expects false, which shows that the setting acts on CPU
        // graphs only.
        bool channel_last_product;
    };
    for (const Case c : {Case{BackendType::cpu, 0, false}, Case{BackendType::cpu, 1, true},
                         Case{BackendType::metal, 0, true}, Case{BackendType::cuda, 1, false}}) {
        // The CPU appears twice, so the trace combines backend and cpu_lowering into one number to
        // tell the two rows apart.
        SCOPED_TRACE(static_cast<int>(c.backend) * 10 + c.cpu_lowering);
        ModuleGraph graph(c.backend);
        Conv2dConfig config = conv2d_case_config();
        config.cpu_lowering = c.cpu_lowering;
        const TensorValue out =
            Conv2dModule(config).build(graph.context(), conv2d_fixture().input(graph, "conv2d", "input_channel_last"),
                                       conv2d_case_weights(graph), Conv2dLayout::ChannelLast);
        expect_consistent(out, conv2d_fixture().expected_shape("conv2d", "output_channel_last"), GGML_TYPE_F32);
        // ggml's channel-first convolution permutes its own product back, the channel-last
        // product needs no permutation after the input's.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_PERMUTE).size(), c.channel_last_product ? 1u : 3u);
        expect_close(graph.compute(out), conv2d_fixture().expected("conv2d", "output_channel_last"));
    }
}

// Naming the layout explicitly must give the values that the call without a layout gives, so both
// are held to the same fixture entry.
TEST(Conv2dModuleTest, ChannelFirstLayoutIsThePlainBuild) {
    ModuleGraph graph;
    const TensorValue out = Conv2dModule(conv2d_case_config())
                                .build(graph.context(), conv2d_fixture().input(graph, "conv2d", "input"),
                                       conv2d_case_weights(graph), Conv2dLayout::ChannelFirst);
    expect_close(graph.compute(out), conv2d_fixture().expected("conv2d"));
}

// The Metal per-tap product accumulates in place. The CPU's in-place accumulation takes one
// matrix per product, so the values are compared for one item and one output row (the strided
// row views are the same for every row); the plain convolution is the reference.
TEST(Conv2dModuleTest, MetalPerTapProductEqualsPlainConvolution) {
    // With a 4 x 10 input the output height is (4 - 2 - 1) / 2 + 1 = 1 and the width is (10 + 2 -
    // 2 - 1) / 1 + 1 = 10. That keeps the single output row the comparison needs, while 64 input
    // channels and 10 columns are enough for the per-tap path.
    const Conv2dConfig config{.in_channels = 64,
                              .out_channels = 9,
                              .kernel_h = 3,
                              .kernel_w = 2,
                              .stride_h = 2,
                              .stride_w = 1,
                              .padding_h = 0,
                              .padding_w = 1,
                              .dilation_h = 1,
                              .dilation_w = 2,
                              .use_bias = true,
                              .metal_tap_gemm = true};
    std::vector<std::vector<float>> results;
    // The order fixes the meaning of the results: index 0 is the plain convolution, index 1 the
    // per-tap product. Both graphs ask random_input for the same shapes with the same last
    // arguments, and the comparison relies on getting equal data from that.
    for (const BackendType backend : {BackendType::cpu, BackendType::metal}) {
        ModuleGraph graph(backend);
        const Conv2dWeights weights{random_input(graph, {9, 64, 3, 2}, 2), random_input(graph, {9}, 3)};
        const TensorValue out =
            Conv2dModule(config).build(graph.context(), random_input(graph, {1, 64, 4, 10}, 1), weights);
        expect_consistent(out, TensorShape::from_dims({1, 9, 1, 10}), GGML_TYPE_F32);
        const bool per_tap = backend == BackendType::metal;
        EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL).size(), per_tap ? 0u : 1u);
        // A 3 x 2 kernel has six taps but only five accumulating nodes, as the first product has
        // nothing to add to.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_MUL_MAT_ACC).size(), per_tap ? 5u : 0u);
        results.push_back(graph.compute(out));
    }
    expect_close(results[1], results[0], 1e-5, 1e-4);
}

// Which lowering a Metal graph gets, from the flags, channel counts and output width.
TEST(Conv2dModuleTest, MetalLoweringChoice) {
    struct Case {
        const char* name;
        std::int64_t in_channels;
        std::int64_t width;
        bool implicit_gemm;
        bool tap_gemm;
        BackendType backend;
        ggml_op expected;
    };
    // Rows come in pairs around each limit. The kernel is 3 wide, so the output has width - 2
    // columns: width 11 gives 9 and goes per tap, width 10 gives 8 and stays with im2col. Likewise
    // 64 input channels qualify and 63 do not. The CPU rows repeat a qualifying shape to show that
    // the Metal flags have no effect there.
    const Case cases[] = {
        {"implicit gemm, 64 channels", 64, 10, true, false, BackendType::metal, GGML_OP_CONV_2D},
        {"implicit gemm, 48 channels falls through", 48, 10, true, false, BackendType::metal, GGML_OP_IM2COL},
        {"implicit gemm on the CPU", 64, 10, true, false, BackendType::cpu, GGML_OP_IM2COL},
        {"per tap, 9 columns", 64, 11, false, true, BackendType::metal, GGML_OP_MUL_MAT_ACC},
        {"per tap, 8 columns", 64, 10, false, true, BackendType::metal, GGML_OP_IM2COL},
        {"per tap, 63 channels", 63, 11, false, true, BackendType::metal, GGML_OP_IM2COL},
        {"per tap on the CPU", 64, 11, false, true, BackendType::cpu, GGML_OP_IM2COL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(c.backend);
        // Stride, padding and dilation stay at their defaults, which leave a 4-row input with 4 -
        // 3 + 1 = 2 output rows, as the shape check below expects.
        const Conv2dConfig config{.in_channels = c.in_channels,
                                  .out_channels = 9,
                                  .kernel_h = 3,
                                  .kernel_w = 3,
                                  .use_bias = true,
                                  .metal_tap_gemm = c.tap_gemm,
                                  .metal_implicit_gemm = c.implicit_gemm};
        const Conv2dWeights weights{zeros(graph, {9, c.in_channels, 3, 3}), zeros(graph, {9})};
        const TensorValue out =
            Conv2dModule(config).build(graph.context(), zeros(graph, {1, c.in_channels, 4, c.width}), weights);
        expect_consistent(out, TensorShape::from_dims({1, 9, 2, c.width - 2}), GGML_TYPE_F32);
        const auto found = nodes_with_op(out, c.expected);
        // Must stop the test, not just record a failure, because found[0] is read next.
        ASSERT_FALSE(found.empty());
        if (c.expected == GGML_OP_CONV_2D) {
            EXPECT_EQ(op_param(found[0], 8), 1);  // the implicit-GEMM flag
            EXPECT_NE(found[0]->src[3], nullptr);
        }
    }
}

TEST(Conv2dModuleTest, CudnnLowering) {
    for (const bool fp16_output : {false, true}) {
        SCOPED_TRACE(fp16_output);
        ModuleGraph graph(BackendType::cuda);
        Conv2dConfig config = conv2d_case_config();
        const Conv2dModule module(config, true, fp16_output);
        const TensorValue out = module.build(graph.context(), conv2d_fixture().input(graph, "conv2d", "input"),
                                             conv2d_case_weights(graph, GGML_TYPE_BF16));
        expect_consistent(out, conv2d_fixture().expected_shape("conv2d"), fp16_output ? GGML_TYPE_F16 : GGML_TYPE_F32);
        const auto direct = nodes_with_op(out, GGML_OP_CONV_2D);
        // Asserted rather than expected, since the checks below index direct[0].
        ASSERT_EQ(direct.size(), 1u);
        EXPECT_EQ(op_param(direct[0], 7), 1);  // marked for cuDNN
        // The weight was loaded as BF16 but reaches the node as F16, so build converts it first.
        // An F32 weight is refused instead, see BuildRefusals.
        EXPECT_EQ(direct[0]->src[0]->type, GGML_TYPE_F16);
        EXPECT_EQ(direct[0]->src[1]->type, GGML_TYPE_F16);
        // With an F16 result the kernel adds the bias; otherwise it is added after the cast.
        EXPECT_EQ(direct[0]->src[2] != nullptr, fp16_output);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_ADD).size(), fp16_output ? 0u : 1u);
    }
}

TEST(Conv2dModuleTest, LongerConstructorsOverwriteFlagsWithoutRevalidating) {
    const Conv2dConfig clear = conv2d_case_config();
    // Fields are validated on the config as passed in, before the extra arguments replace its
    // flags. So FP16 output without cuDNN gets through here, although a config holding the same
    // pair is refused.
    EXPECT_TRUE(Conv2dModule(clear, false, true).config().cuda_fp16_output);
    const Conv2dModule tap(clear, true, false, true);
    EXPECT_TRUE(tap.config().cuda_cudnn);
    EXPECT_TRUE(tap.config().metal_tap_gemm);
    Conv2dConfig fp16 = clear;
    fp16.cuda_fp16_output = true;
    // The mirror case: the arguments would turn cuDNN on, but the config already asks for FP16
    // output without it and is rejected before they apply.
    expect_error([&] { Conv2dModule(fp16, true, true); }, "FP16 Conv2D output requires cuDNN lowering");
}

TEST(Conv2dModuleTest, ConstructorRefusals) {
    struct Case {
        Conv2dConfig config;
        const char* message;
    };
    const Conv2dConfig valid = conv2d_case_config();
    // Changes one field on a fresh copy of the valid config, so each case can only fail for the
    // reason it names.
    const auto with = [&](auto change) {
        Conv2dConfig c = valid;
        change(c);
        return c;
    };
    const Case cases[] = {
        {with([](Conv2dConfig& c) { c.in_channels = 0; }), "Conv2dConfig dimensions must be positive"},
        {with([](Conv2dConfig& c) { c.kernel_w = 0; }), "Conv2dConfig dimensions must be positive"},
        {with([](Conv2dConfig& c) { c.stride_h = 0; }), "Conv2d stride and dilation must be positive"},
        {with([](Conv2dConfig& c) { c.dilation_w = 0; }), "Conv2d stride and dilation must be positive"},
        {with([](Conv2dConfig& c) { c.cuda_fp16_output = true; }), "FP16 Conv2D output requires cuDNN lowering"},
    };
    for (const Case& c : cases) {
        expect_error([&] { Conv2dModule{c.config}; }, c.message);
    }
}

TEST(Conv2dModuleTest, BuildRefusals) {
    const Conv2dConfig config = conv2d_case_config();
    Conv2dConfig implicit = config;
    implicit.in_channels = 32;
    implicit.metal_implicit_gemm = true;
    Conv2dConfig tap = config;
    tap.in_channels = 64;
    tap.out_channels = 9;
    tap.metal_tap_gemm = true;
    ModuleGraph graph;
    // A reference to the graph's own context, while metal and cuda are copies that differ only in
    // backend type. Tensors made in this one graph can therefore be used with all three.
    core::ModuleBuildContext& cpu = graph.context();
    core::ModuleBuildContext metal = cpu;
    metal.backend_type = BackendType::metal;
    core::ModuleBuildContext cuda = cpu;
    cuda.backend_type = BackendType::cuda;
    core::ModuleBuildContext null_context;
    const TensorValue x = zeros(graph, {2, 3, 7, 9});
    const TensorValue w = zeros(graph, {4, 3, 3, 2});
    // use_bias stays true in these configs, so this set of weights is itself invalid. Cases that
    // use it and expect another message also pin the order of checks: context, shapes, weight type
    // and layout are examined before the missing bias.
    const Conv2dWeights unbiased{w, std::nullopt};
    const std::string no_bias = "bias is required when Conv2dConfig.use_bias is true";

    expect_error([&] { Conv2dModule(config).build(null_context, x, unbiased); }, "ModuleBuildContext.ggml is null");
    expect_error(
        [&] {
            Conv2dModule(config).build(cpu, zeros(graph, {3, 7, 9}), unbiased);
        },
        "input rank mismatch: expected between 4 and 4, got 3");
    expect_error(
        [&] {
            Conv2dModule(config).build(cpu, zeros(graph, {2, 2, 7, 9}), unbiased);
        },
        "input shape mismatch: expected [2, 3, 7, 9], got [2, 2, 7, 9]");
    expect_error(
        [&] {
            Conv2dModule(config).build(cpu, x, {zeros(graph, {4, 3, 2, 2}), std::nullopt});
        },
        "weight shape mismatch: expected [4, 3, 3, 2], got [4, 3, 2, 2]");
    expect_error(
        [&] {
            Conv2dModule(config).build(cpu, x, {w, zeros(graph, {3})});
        },
        "bias shape mismatch: expected [4], got [3]");
    // Without padding, a height of 1 under a kernel of 3 gives (1 - 2 - 1) / 2 + 1 = 0 output
    // rows. The fixture's padding of 1 would make it 1 and the build would get past this check.
    Conv2dConfig unpadded = config;
    unpadded.padding_h = 0;
    expect_error(
        [&] {
            Conv2dModule(unpadded).build(cpu, zeros(graph, {2, 3, 1, 9}), unbiased);
        },
        "Tensor dimensions must be positive");
    expect_error(
        [&] {
            // The 72 values fill the valid shape, 4 * 3 * 3 * 2, so only the element type is left
            // to refuse.
            Conv2dModule(config).build(cpu, x, {graph.input_i32(w.shape, std::vector<std::int32_t>(72)), std::nullopt});
        },
        "Conv2dModule does not support weight type with the current ggml conv path: i32");

    // A missing bias is refused by every lowering.
    expect_error([&] { Conv2dModule(config).build(cpu, x, unbiased); }, no_bias);
    expect_error(
        [&] {
            Conv2dModule(config).build(cpu, zeros(graph, {2, 7, 9, 3}), unbiased, Conv2dLayout::ChannelLast);
        },
        no_bias);
    Conv2dConfig channel_last_cpu = config;
    channel_last_cpu.cpu_lowering = 1;
    expect_error(
        [&] {
            Conv2dModule(channel_last_cpu).build(cpu, zeros(graph, {2, 7, 9, 3}), unbiased, Conv2dLayout::ChannelLast);
        },
        no_bias);
    expect_error(
        [&] {
            Conv2dModule(implicit).build(metal, zeros(graph, {1, 32, 5, 5}),
                                         {zeros(graph, {4, 32, 3, 2}), std::nullopt});
        },
        no_bias);
    expect_error(
        [&] {
            // Sized to qualify for the per-tap path: 64 input channels and (12 + 4 - 2 - 1) / 1 +
            // 1 = 14 output columns, above the 9 that MetalLoweringChoice needs.
            Conv2dModule(tap).build(metal, zeros(graph, {1, 64, 5, 12}), {zeros(graph, {9, 64, 3, 2}), std::nullopt});
        },
        no_bias);
    expect_error(
        [&] {
            // The weight is F16 and the context CUDA so that the cuDNN requirements are met and
            // the bias is what gets refused.
            Conv2dModule(config, true, false).build(cuda, x, {zeros(graph, {4, 3, 3, 2}, GGML_TYPE_F16), std::nullopt});
        },
        no_bias);

    // cuDNN needs CUDA and an F16 weight.
    expect_error(
        [&] {
            Conv2dModule(config, true, false)
                .build(metal, x, {zeros(graph, {4, 3, 3, 2}, GGML_TYPE_F16), std::nullopt});
        },
        "cuDNN Conv2D requires CUDA and F16 weights");
    // Right backend, wrong weight type: w is not F16. The case above has the type right and the
    // backend wrong, so each half of the condition is tested alone.
    expect_error([&] { Conv2dModule(config, true, false).build(cuda, x, unbiased); },
                 "cuDNN Conv2D requires CUDA and F16 weights");

    expect_error(
        [&] {
            // In channel-last order the channels are the last dimension, so the message names that
            // dimension instead of printing a whole shape.
            Conv2dModule(config).build(cpu, zeros(graph, {2, 7, 9, 4}), unbiased, Conv2dLayout::ChannelLast);
        },
        "input last dimension mismatch: expected 3, got 4");
    expect_error(
        [&] {
            Conv2dModule(config).build(cpu, zeros(graph, {2, 7, 9, 3}), unbiased, static_cast<Conv2dLayout>(2));
        },
        "Invalid Conv2d layout");
}

}  // namespace
}  // namespace engine::modules
