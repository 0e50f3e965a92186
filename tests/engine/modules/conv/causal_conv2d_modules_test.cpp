/*
 * Checks 2D convolutions that pad explicitly and then convolve without padding of their own,
 * together with the same-width form, the pixel-norm residual block and the upsampling block built
 * around them. Most numeric checks build a module on a fresh graph and compare with conv2d.json;
 * the padding table and the crop test use values worked out by hand. The refusal tests separate
 * what a constructor can reject from its configuration alone and what appears only when build()
 * sees shapes and creates the inner modules.
 */
#include "engine/modules/conv/causal_conv2d_modules.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& causal2d_fixture() { return fixture_file("conv2d.json"); }

// The prefix has to bring its own dot: "conv1." gives "conv1.weight", and the empty default gives
// "weight". The bias is always filled in, so configs used with it should have a bias enabled.
Conv2dWeights causal2d_case_weights(ModuleGraph& graph, const std::string& name, const std::string& prefix = "") {
    return {causal2d_fixture().input(graph, name, prefix + "weight"),
            causal2d_fixture().input(graph, name, prefix + "bias")};
}

TEST(CausalConv2dModuleTest, PadsThenConvolvesUnpadded) {
    const char* name = "causal_conv2d";
    ModuleGraph graph;
    // The stored pad list is read as left, right, top, bottom and the stride list as height,
    // width. The convolution's own padding is not set, since CausalConv2dModule accepts nothing
    // but zero there. A 3 x 2 kernel makes an exchange of height and width visible.
    const CausalConv2dConfig config{.conv = {.in_channels = 2,
                                             .out_channels = 3,
                                             .kernel_h = 3,
                                             .kernel_w = 2,
                                             .stride_h = setting(causal2d_fixture(), name, "stride", 0),
                                             .stride_w = setting(causal2d_fixture(), name, "stride", 1),
                                             .use_bias = true},
                                    .pad = {.pad_left = setting(causal2d_fixture(), name, "pad", 0),
                                            .pad_right = setting(causal2d_fixture(), name, "pad", 1),
                                            .pad_top = setting(causal2d_fixture(), name, "pad", 2),
                                            .pad_bottom = setting(causal2d_fixture(), name, "pad", 3)}};
    const TensorValue out = CausalConv2dModule(config).build(
        graph.context(), causal2d_fixture().input(graph, name, "input"), causal2d_case_weights(graph, name));
    expect_consistent(out, causal2d_fixture().expected_shape(name), GGML_TYPE_F32);
    expect_close(graph.compute(out), causal2d_fixture().expected(name));
}

TEST(SameWidthCausalConv2dModuleTest, KeepsHeightAndWidth) {
    const char* name = "same_width_causal_conv2d";
    ModuleGraph graph;
    const TensorValue input = causal2d_fixture().input(graph, name, "input");
    const TensorValue out =
        SameWidthCausalConv2dModule({2, 3, 5, true}).build(graph.context(), input, causal2d_case_weights(graph, name));
    // The shape is spelled out to pin height 5 and width 6. Kernel 5 pads 4 rows and 2 + 2
    // columns: 5 + 4 - 5 + 1 = 5 rows and 6 + 4 - 5 + 1 = 6 columns.
    expect_consistent(out, TensorShape::from_dims({2, 3, 5, 6}), GGML_TYPE_F32);
    expect_close(graph.compute(out), causal2d_fixture().expected(name));
}

TEST(SameWidthCausalConv2dModuleTest, PaddingPerKernelSize) {
    struct Case {
        std::int64_t kernel;
        Pad2dConfig pad;
    };
    // Left and right get (k - 1) / 2 each, the top gets k - 1 and the bottom nothing, so kernel 7
    // gives 3, 3, 6, 0. With all row padding on top, an output row depends on its own input row
    // and the ones above it, never on later ones.
    for (const Case c : {Case{1, {0, 0, 0, 0}}, Case{3, {1, 1, 2, 0}}, Case{5, {2, 2, 4, 0}}, Case{7, {3, 3, 6, 0}}}) {
        SCOPED_TRACE(c.kernel);
        // The derived configuration can be read from the module without a graph or weights.
        const CausalConv2dConfig causal = SameWidthCausalConv2dModule({4, 6, c.kernel, false}).causal_config();
        EXPECT_EQ(causal.pad.pad_left, c.pad.pad_left);
        EXPECT_EQ(causal.pad.pad_right, c.pad.pad_right);
        EXPECT_EQ(causal.pad.pad_top, c.pad.pad_top);
        EXPECT_EQ(causal.pad.pad_bottom, c.pad.pad_bottom);
        EXPECT_EQ(causal.conv.kernel_h, c.kernel);
        EXPECT_EQ(causal.conv.kernel_w, c.kernel);
        // Padding belongs to the separate pad step. Any left in the convolution would enlarge the
        // output a second time, and CausalConv2dModule refuses it.
        EXPECT_EQ(causal.conv.padding_h + causal.conv.padding_w, 0);
    }
}

TEST(PixelNormCausalConv2dResBlockModuleTest, MatchesTorch) {
    for (const char* name : {"resblock_shortcut", "resblock_identity"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        // The case data decides which form is tested: a stored "shortcut.weight" means the input
        // goes through a projection before the addition, otherwise it is added as it is.
        const bool shortcut = causal2d_fixture().at(name).find("shortcut.weight") != nullptr;
        PixelNormCausalConv2dResBlockWeights weights;
        weights.conv1 = causal2d_case_weights(graph, name, "conv1.");
        weights.conv2 = causal2d_case_weights(graph, name, "conv2.");
        if (shortcut) {
            weights.shortcut = causal2d_case_weights(graph, name, "shortcut.");
            // The flag has to be set along with the weights. In the identity case it keeps its
            // default and the shortcut weights stay empty.
            weights.has_shortcut = true;
        }
        // Axis 1 is the channel axis of the [batch, channels, height, width] layout, so each pixel
        // is normalised over its channels.
        const PixelNormCausalConv2dResBlockModule module(
            {.in_channels = causal2d_fixture().integer(name, "in_channels"),
             .out_channels = causal2d_fixture().integer(name, "out_channels"),
             .kernel_size = 3,
             .pixel_norm_axis = 1,
             .pixel_norm_eps = static_cast<float>(causal2d_fixture().number(name, "eps"))});
        const TensorValue out = module.build(graph.context(), causal2d_fixture().input(graph, name, "input"), weights);
        expect_consistent(out, causal2d_fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), causal2d_fixture().expected(name), 1e-5, 2e-5);
    }
}

TEST(CausalConv2dUpsampleModuleTest, UpsamplesConvolvesAndCrops) {
    const char* name = "causal_conv2d_upsample";
    ModuleGraph graph;
    // The crop has a top and a bottom value only; the width after scaling is kept.
    const CausalConv2dUpsampleModule module({.channels = 2,
                                             .kernel_size = 3,
                                             .scale_h = setting(causal2d_fixture(), name, "scale", 0),
                                             .scale_w = setting(causal2d_fixture(), name, "scale", 1),
                                             .crop_top = setting(causal2d_fixture(), name, "crop", 0),
                                             .crop_bottom = setting(causal2d_fixture(), name, "crop", 1)});
    const TensorValue out = module.build(graph.context(), causal2d_fixture().input(graph, name, "input"),
                                         causal2d_case_weights(graph, name));
    expect_consistent(out, causal2d_fixture().expected_shape(name), GGML_TYPE_F32);
    expect_close(graph.compute(out), causal2d_fixture().expected(name));
}

// Height 4 upsampled twice is 8 rows; the crop keeps rows [top, 8 - bottom).
TEST(CausalConv2dUpsampleModuleTest, CropKeepsTheMiddleRows) {
    struct Case {
        std::int64_t top;
        std::int64_t bottom;
        std::int64_t rows;  // 0: refused
    };
    // Rows left are 8 - top - bottom: {4, 3} keeps one row, the smallest result allowed, while {3,
    // 5} and {8, 0} keep none and are refused.
    for (const Case c : {Case{1, 0, 7}, Case{0, 0, 8}, Case{4, 3, 1}, Case{3, 5, 0}, Case{8, 0, 0}}) {
        // Packs both values into one number, so 43 in a failure means top 4, bottom 3. Both stay
        // below 10, which keeps the numbers distinct.
        SCOPED_TRACE(c.top * 10 + c.bottom);
        ModuleGraph graph;
        // Constructed outside the error check, even for the refused cases: whether a crop is too
        // large depends on the input height, which is known only in build().
        const CausalConv2dUpsampleModule module(
            {.channels = 1, .kernel_size = 1, .scale_h = 2, .scale_w = 1, .crop_top = c.top, .crop_bottom = c.bottom});
        // Row r of the input holds r; a 1 x 1 convolution of weight 1 and bias 0 keeps the values.
        const TensorValue input = graph.input(TensorShape::from_dims({1, 1, 4, 1}), {0, 1, 2, 3});
        const Conv2dWeights identity{graph.input(TensorShape::from_dims({1, 1, 1, 1}), {1}),
                                     graph.input(TensorShape::from_dims({1}), {0})};
        if (c.rows == 0) {
            expect_error([&] { module.build(graph.context(), input, identity); },
                         "CausalConv2dUpsample crop removes all rows");
            continue;
        }
        const TensorValue out = module.build(graph.context(), input, identity);
        expect_consistent(out, TensorShape::from_dims({1, 1, c.rows, 1}), GGML_TYPE_F32);
        std::vector<float> expected;
        // Nearest-neighbour scaling by 2 makes output row r a copy of input row r / 2. With top 1
        // and 7 rows, rows 1 to 7 give 0, 1, 1, 2, 2, 3, 3.
        for (std::int64_t row = c.top; row < c.top + c.rows; ++row) {
            expected.push_back(static_cast<float>(row / 2));
        }
        // Small integers times 1 plus 0 are exact in float, so no tolerance is needed.
        EXPECT_EQ(graph.compute(out), expected);
    }
}

TEST(CausalConv2dModulesTest, ConstructorRefusals) {
    const Conv2dConfig conv{.in_channels = 2, .out_channels = 2, .kernel_h = 3, .kernel_w = 3};
    Conv2dConfig padded = conv;
    padded.padding_w = 1;
    // The second pad value is the right side; one negative side is enough for a refusal.
    expect_error([&] { CausalConv2dModule({conv, {0, -1, 0, 0}}); }, "CausalConv2d padding must be non-negative");
    expect_error(
        [&] {
            CausalConv2dModule({padded, {0, 0, 0, 0}});
        },
        "CausalConv2d uses explicit Pad2d padding; Conv2dConfig padding must be zero");
    expect_error(
        [] {
            SameWidthCausalConv2dModule({0, 2, 3, true});
        },
        "SameWidthCausalConv2dConfig dimensions must be positive");
    // An even kernel cannot keep the width with equal sides: kernel 4 needs 3 extra columns, which
    // do not halve.
    expect_error(
        [] {
            SameWidthCausalConv2dModule({2, 2, 4, true});
        },
        "SameWidthCausalConv2dConfig.kernel_size must be odd");
    expect_error(
        [] {
            PixelNormCausalConv2dResBlockModule({2, 0, 3, 1, 1e-6f});
        },
        "PixelNormCausalConv2dResBlockConfig dimensions must be positive");
    expect_error(
        [] {
            PixelNormCausalConv2dResBlockModule({2, 2, 2, 1, 1e-6f});
        },
        "PixelNormCausalConv2dResBlockConfig.kernel_size must be odd");
    // Epsilon must be above zero, as it keeps the norm's divisor from being zero on a pixel whose
    // channels are all zero.
    expect_error(
        [] {
            PixelNormCausalConv2dResBlockModule({2, 2, 3, 1, 0.0f});
        },
        "PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive");
    // The zero is the height scale, checked under the same message as the other sizes.
    expect_error(
        [] {
            CausalConv2dUpsampleModule({2, 3, 0, 1, 0, 0});
        },
        "CausalConv2dUpsampleConfig dimensions must be positive");
    expect_error(
        [] {
            CausalConv2dUpsampleModule({2, 2, 1, 1, 0, 0});
        },
        "CausalConv2dUpsampleConfig.kernel_size must be odd");
    expect_error(
        [] {
            CausalConv2dUpsampleModule({2, 3, 1, 1, 0, -1});
        },
        "CausalConv2dUpsampleConfig crop must be non-negative");
}

// The composite builds pass on the messages of the modules they make.
TEST(CausalConv2dModulesTest, InnerModulesReportAtBuild) {
    ModuleGraph graph;
    // The convolution's own configuration is checked when the build constructs it.
    Conv2dConfig no_stride{.in_channels = 2, .out_channels = 2, .kernel_h = 3, .kernel_w = 3};
    no_stride.stride_h = 0;
    // The zero stride passes this constructor, which looks at the padding values, so the object
    // has to be made outside the error check.
    const CausalConv2dModule causal({no_stride, {1, 1, 2, 0}});
    expect_error(
        [&] {
            causal.build(graph.context(), zeros(graph, {1, 2, 4, 4}), {zeros(graph, {2, 2, 3, 3}), std::nullopt});
        },
        "Conv2d stride and dilation must be positive");

    // The last config value asks for a bias while the weights hold nullopt. The module does not
    // check this itself; the message comes from the convolution inside.
    expect_error(
        [&] {
            SameWidthCausalConv2dModule({2, 2, 3, true})
                .build(graph.context(), zeros(graph, {1, 2, 4, 4}), {zeros(graph, {2, 2, 3, 3}), std::nullopt});
        },
        "bias is required when Conv2dConfig.use_bias is true");

    // Without a shortcut 8 convolved channels cannot be added to 4 input channels.
    const auto conv = [&](std::int64_t out, std::int64_t in) {
        return Conv2dWeights{zeros(graph, {out, in, 3, 3}), zeros(graph, {out})};
    };
    // Different input and output widths are legal to configure, since a shortcut could bridge
    // them. The build uses has_shortcut = false, so the sum meets 8 channels against 4, and
    // neither is 1 to broadcast.
    const PixelNormCausalConv2dResBlockModule widening({4, 8, 3, 1, 1e-6f});
    expect_error(
        [&] {
            widening.build(graph.context(), zeros(graph, {1, 4, 4, 4}), {conv(8, 4), conv(8, 8), {}, false});
        },
        "Add rhs shape cannot broadcast to lhs");
}

}  // namespace
}  // namespace engine::modules
