/*
 * Builds the alias-free activation in small graphs and compares the computed values with stored
 * reference values, then provokes its refusals one at a time. Some errors come from the
 * constructor, which sees just the configuration, and others from build, which also sees the
 * context, input and weights. The refusal cases start from one valid set of weights and change a
 * single thing, so each message can be traced to its cause.
 */
#include "engine/modules/activations/alias_free_activation_module.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& alias_free_fixture() { return fixture_file("alias_free.json"); }

// The braces fill the weights by position, so the order here must follow the struct: alpha,
// inv_beta, even and odd upsampling phases, then the downsampling filter.
AliasFreeActivationWeights fixture_weights(ModuleGraph& graph, const std::string& name) {
    return {alias_free_fixture().input(graph, name, "alpha"), alias_free_fixture().input(graph, name, "inv_beta"),
            alias_free_fixture().input(graph, name, "up_filter_even"),
            alias_free_fixture().input(graph, name, "up_filter_odd"),
            alias_free_fixture().input(graph, name, "down_filter")};
}

// C 4, K 12 (six-tap phases), T 50; and K 2, whose one-tap phases need a single replicated sample.
TEST(AliasFreeActivationModuleTest, MatchesTheNumpyReference) {
    for (const char* name : {"alias_free", "alias_free_two_taps"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const std::int64_t channels = alias_free_fixture().integer(name, "channels");
        // The last two numbers are the upsampling ratio and the activation kind; the tests below
        // show other values of these being refused.
        const AliasFreeActivationModule module({channels, alias_free_fixture().integer(name, "kernel_size"), 2, 0});
        const TensorValue input = alias_free_fixture().input(graph, name, "input");
        const TensorValue out = module.build(graph.context(), input, fixture_weights(graph, name));
        // The downsampling undoes the doubling of the time axis, so the output has the input's
        // shape.
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), alias_free_fixture().expected(name));
    }
}

TEST(AliasFreeActivationModuleTest, Refusals) {
    expect_error(
        [] {
            AliasFreeActivationModule({0, 12, 2, 0});
        },
        "AliasFreeActivationConfig.channels must be positive");
    expect_error(
        [] {
            AliasFreeActivationModule({4, 0, 2, 0});
        },
        "AliasFreeActivationConfig.kernel_size must be positive");
    // 12 leaves remainder 2 when divided by 5. Zero cannot be a divisor, and -2 divides 12 evenly,
    // so a remainder test alone would let it through; the sign must be checked as well.
    for (const std::int64_t ratio : {5, 0, -2}) {
        expect_error(
            [&] {
                AliasFreeActivationModule({4, 12, ratio, 0});
            },
            "AliasFreeActivationConfig.upsample_ratio must divide kernel_size");
    }

    const std::string name = "alias_free";
    ModuleGraph graph;
    const AliasFreeActivationWeights weights = fixture_weights(graph, name);
    const TensorValue input = alias_free_fixture().input(graph, name, "input");
    // The kind is checked once the upsampling nodes exist.
    const int before = graph.tensor_count();
    expect_error(
        [&] {
            AliasFreeActivationModule({4, 12, 2, 1}).build(graph.context(), input, weights);
        },
        "Unsupported alias-free activation kind");
    EXPECT_GT(graph.tensor_count(), before);

    // The weights are for four channels. With batch 1 and ratio 2 in order, the channel count is
    // the one thing wrong.
    const TensorValue three_channels = graph.input(TensorShape::from_dims({1, 3, 50}), normal_values(150, 1));
    expect_error(
        [&] {
            AliasFreeActivationModule({4, 12, 2, 0}).build(graph.context(), three_channels, weights);
        },
        "AliasFreeActivation input channel mismatch");
    // Here the four channels match and the ratio is 2, so the batch size alone triggers the
    // message.
    const TensorValue batch_two = graph.input(TensorShape::from_dims({2, 4, 50}), normal_values(400, 2));
    expect_error(
        [&] {
            AliasFreeActivationModule({4, 12, 2, 0}).build(graph.context(), batch_two, weights);
        },
        "AliasFreeActivation requires batch 1 and upsample_ratio 2");
    // Ratio 3 divides 12 but cannot form the two-phase graph; its phase filters have four taps.
    const TensorValue four_taps = graph.input(TensorShape::from_dims({4, 1, 1, 4}), normal_values(16, 3));
    expect_error(
        [&] {
            // The constructor accepts this ratio because 12 / 3 leaves no remainder; build is what
            // refuses it, with the same message as for the batch.
            AliasFreeActivationModule({4, 12, 3, 0})
                .build(graph.context(), input,
                       {weights.alpha, weights.inv_beta, four_taps, four_taps, weights.down_filter});
        },
        "AliasFreeActivation requires batch 1 and upsample_ratio 2");
    expect_error(
        [&] {
            // With kernel size 12 and ratio 2 each phase has 12 / 2 = 6 taps. The odd filter is
            // left correct, so the message must name the even one.
            AliasFreeActivationModule({4, 12, 2, 0})
                .build(graph.context(), input,
                       {weights.alpha, weights.inv_beta, four_taps, weights.up_filter_odd, weights.down_filter});
        },
        "up_filter_even shape mismatch: expected [4, 1, 1, 6], got [4, 1, 1, 4]");

    // A default context has no ggml context to create nodes in. The input and weights still come
    // from the valid graph, so nothing else can cause the error.
    core::ModuleBuildContext no_graph;
    expect_error(
        [&] {
            AliasFreeActivationModule({4, 12, 2, 0}).build(no_graph, input, weights);
        },
        "ModuleBuildContext.ggml is null");
}

}  // namespace
}  // namespace engine::modules
