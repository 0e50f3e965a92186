/*
 * Builds small graphs for the pixel, bias and adaptive instance norm modules and compares the
 * computed numbers with stored reference cases. A test takes its tensors and settings from the
 * fixture or from short literals, passes them to a module's build call, checks the shape and type
 * of the returned tensor, and then has the graph compute it. Building comes before computing, so a
 * bad shape is reported without any number being calculated. The last test covers errors raised
 * while constructing or building, told apart by their message text.
 */
#include "engine/modules/normalization/instance_norm_modules.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& instance_norm_fixture() { return fixture_file("normalization.json"); }

TEST(PixelNormModuleTest, DividesByTheRootMeanSquareAlongTheAxis) {
    ModuleGraph graph;
    const TensorValue input = instance_norm_fixture().input(graph, "pixel_norm", "input");
    // Axis and epsilon come from the same fixture case as the expected output, so regenerating the
    // reference with other settings needs no edit here.
    const PixelNormConfig config{
        .axis = static_cast<std::int32_t>(instance_norm_fixture().integer("pixel_norm", "axis")),
        .eps = static_cast<float>(instance_norm_fixture().number("pixel_norm", "eps"))};
    const TensorValue out = PixelNormModule(config).build(graph.context(), input);
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    expect_close(graph.compute(out), instance_norm_fixture().expected("pixel_norm"));
}

TEST(BiasNormModuleTest, MatchesTheReference) {
    ModuleGraph graph;
    const TensorValue input = instance_norm_fixture().input(graph, "bias_norm", "input");
    // The log scale is passed as a plain number beside the bias tensor, so it is not a graph
    // input.
    const BiasNormWeights weights{instance_norm_fixture().input(graph, "bias_norm", "bias"),
                                  static_cast<float>(instance_norm_fixture().number("bias_norm", "log_scale"))};
    const TensorValue out = BiasNormModule({.hidden_size = 8}).build(graph.context(), input, weights);
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    expect_close(graph.compute(out), instance_norm_fixture().expected("bias_norm"));
}

// No epsilon guards the deviation: an input equal to its bias divides by zero.
TEST(BiasNormModuleTest, InputEqualToItsBiasIsNotFinite) {
    ModuleGraph graph;
    const std::vector<float> bias{0.5f, -1.0f, 2.0f, 0.25f};
    // Both rows repeat the bias, so every element minus its bias is exactly zero.
    const TensorValue input =
        graph.input(TensorShape::from_dims({2, 4}), {0.5f, -1.0f, 2.0f, 0.25f, 0.5f, -1.0f, 2.0f, 0.25f});
    const TensorValue out = BiasNormModule({.hidden_size = 4})
                                .build(graph.context(), input, {graph.input(TensorShape::from_dims({4}), bias), 0.0f});
    // isfinite is false for infinity and for NaN, so the test accepts either one.
    for (const float v : graph.compute(out)) {
        EXPECT_FALSE(std::isfinite(v)) << v;
    }
}

TEST(AdaptiveInstanceNorm1dModuleTest, PerChannelAndPerElementModulation) {
    for (const char* name : {"adain_channel", "adain_element"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue input = instance_norm_fixture().input(graph, name, "input");
        const AdaptiveInstanceNorm1dConfig config{
            .hidden_size = 4, .eps = static_cast<float>(instance_norm_fixture().number(name, "eps"))};
        // Gamma and beta have the same type. Swapping them would still compile and show up as
        // wrong numbers.
        const AdaptiveInstanceNorm1dWeights weights{instance_norm_fixture().input(graph, name, "gamma"),
                                                    instance_norm_fixture().input(graph, name, "beta")};
        const TensorValue out = AdaptiveInstanceNorm1dModule(config).build(graph.context(), input, weights);
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), instance_norm_fixture().expected(name));
    }
}

TEST(InstanceNormModulesTest, Refusals) {
    // These four fail on the configuration alone, before there is any graph or input. Each spoils
    // one field, so the message can only come from that field.
    expect_error([] { PixelNormModule({.axis = 1, .eps = 0.0f}); }, "PixelNormConfig.eps must be positive");
    expect_error([] { BiasNormModule({.hidden_size = 0}); }, "BiasNormConfig.hidden_size must be positive");
    expect_error([] { AdaptiveInstanceNorm1dModule({.hidden_size = 0, .eps = 1e-5f}); },
                 "AdaptiveInstanceNorm1dConfig.hidden_size must be positive");
    expect_error([] { AdaptiveInstanceNorm1dModule({.hidden_size = 4, .eps = -1.0f}); },
                 "AdaptiveInstanceNorm1dConfig.eps must be positive");

    ModuleGraph graph;
    const TensorValue input = graph.input(TensorShape::from_dims({2, 16, 10, 10}), std::vector<float>(3200, 1.0f));
    // A rank 4 input has axes 0 to 3, so 4 is the first value out of range.
    expect_error([&] { PixelNormModule({.axis = 4, .eps = 1e-8f}).build(graph.context(), input); },
                 "Reduce axis out of range");

    const TensorValue frames = graph.input(TensorShape::from_dims({2, 4, 10}), std::vector<float>(80, 1.0f));
    const TensorValue channel = graph.input(TensorShape::from_dims({4}), std::vector<float>(4, 1.0f));
    // A per-channel gamma sends both to the per-channel branch, where a full beta fails.
    expect_error(
        [&] {
            // The frames tensor doubles as a beta of the full input shape, so beta alone would fit
            // per-element modulation.
            AdaptiveInstanceNorm1dModule({.hidden_size = 4}).build(graph.context(), frames, {channel, frames});
        },
        "beta rank mismatch: expected [4], got [2, 4, 10]");
    expect_error(
        [&] {
            // Gamma and beta have 4 values and miss the 5 as well, so the message shows that the
            // input is checked first.
            AdaptiveInstanceNorm1dModule({.hidden_size = 5}).build(graph.context(), frames, {channel, channel});
        },
        "AdaptiveInstanceNorm1d input hidden dimension mismatch");
    expect_error(
        [&] {
            // The hidden size matches the last dimension of frames, 10, which leaves the bias of 4
            // values as the mismatch.
            BiasNormModule({.hidden_size = 10}).build(graph.context(), frames, {channel, 0.0f});
        },
        "bias shape mismatch: expected [10], got [4]");
}

}  // namespace
}  // namespace engine::modules
