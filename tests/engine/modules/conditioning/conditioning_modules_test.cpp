/*
 * Checks modules that scale or shift a sequence by a learned factor or an outside vector, such as
 * a speaker embedding. Formulas are held against expected arrays read from a fixture file, and the
 * remaining tests use seeded random inputs to check properties: which axis a factor follows, that
 * frames share one vector, that gates stay between 0 and 1. A test builds its nodes in a
 * ModuleGraph, computes them and compares flat arrays, so the index arithmetic follows the shape
 * with the last dimension fastest. The refusal tests expect errors during construction or
 * building, before anything is computed.
 */
#include "engine/modules/conditioning/conditioning_modules.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/modules/fixture_weights.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

// One file serves the whole suite; a case is looked up in it by name, then by tensor.
const Fixture& fixture() { return fixture_file("conditioning.json"); }

// The seed is fixed by the caller, so a failure can be reproduced. A call adds an input tensor to
// the graph, which matters where tensors are counted.
TensorValue values_input(ModuleGraph& graph, std::initializer_list<std::int64_t> dims, unsigned seed,
                         float stddev = 1.0f) {
    const TensorShape shape = TensorShape::from_dims(dims);
    return graph.input(shape, normal_values(static_cast<std::size_t>(shape.num_elements()), seed, 0.0f, stddev));
}

TEST(ConditioningModulesTest, LayerScaleTilesTheScale) {
    ModuleGraph graph;
    const std::vector<float> x = normal_values(24, 3);
    const std::vector<float> scale = {0.5f, -2.0f, 3.0f};
    const TensorValue input = graph.input(TensorShape::from_dims({2, 3, 4}), x);
    // One value per channel of [B, C, T].
    const TensorValue out =
        LayerScaleModule{}.build(graph.context(), input, {graph.input(TensorShape::from_dims({3, 1}), scale)});
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    const std::vector<float> values = graph.compute(out);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Dividing by 4 removes the frame and the remainder by 3 removes the batch. Element 17
        // gives 17 / 4 = 4 and 4 % 3 = 1, so it is scaled by -2.
        EXPECT_FLOAT_EQ(values[i], x[i] * scale[(i / 4) % 3]) << i;
    }
}

// A scale that cannot tile the input used to reach ggml's assertion and end the process.
TEST(ConditioningModulesTest, LayerScaleRefusesAScaleThatDoesNotBroadcast) {
    ModuleGraph graph;
    const TensorValue input = values_input(graph, {2, 3, 4}, 4);
    // Counted after the input exists, so later growth comes from the scale tensors and from nodes
    // a build might add.
    const int before = graph.tensor_count();
    // A lone 3 lines up with the 4 frames, not with the 3 channels, which is why the channel scale
    // needs its trailing 1.
    expect_error([&] { LayerScaleModule{}.build(graph.context(), input, {values_input(graph, {3}, 5)}); },
                 "LayerScale scale [3] does not broadcast to input [2, 3, 4]");
    // This scale matches in its leading sizes but has a higher rank than the input, and tiling
    // cannot remove a dimension.
    expect_error(
        [&] {
            LayerScaleModule{}.build(graph.context(), input, {values_input(graph, {2, 3, 4, 1}, 6)});
        },
        "LayerScale scale [2, 3, 4, 1] does not broadcast to input [2, 3, 4]");
    // A refused build must leave the graph untouched; nodes added before the check would show up
    // in this count.
    EXPECT_EQ(graph.tensor_count(), before + 2);  // only the two scale inputs
    core::ModuleBuildContext no_graph;
    // The input serves as its own scale and would broadcast, so the missing context is the one
    // thing left to refuse.
    expect_error([&] { LayerScaleModule{}.build(no_graph, input, {input}); }, "ModuleBuildContext.ggml is null");
}

TEST(ConditioningModulesTest, SpeakerConditioningAndFiLMMatchNumpy) {
    {
        const std::string name = "speaker_conditioning";
        ModuleGraph graph;
        const TensorValue out =
            SpeakerConditioningModule({6, 5, true})
                .build(graph.context(), fixture().input(graph, name, "input"), fixture().input(graph, name, "speaker"),
                       {fixture_linear(fixture(), graph, name, "projection")});
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
    {
        const std::string name = "film";
        ModuleGraph graph;
        // The two projections are positional, gamma first and beta second. Swapping them would
        // still build, as their shapes agree, and would show only in the values.
        const TensorValue out = FiLMModule({6, 5, true})
                                    .build(graph.context(), fixture().input(graph, name, "input"),
                                           fixture().input(graph, name, "conditioning"),
                                           {fixture_linear(fixture(), graph, name, "gamma"),
                                            fixture_linear(fixture(), graph, name, "beta")});
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

TEST(ConditioningModulesTest, SpeakerConditioningAddsOneVectorToEveryFrame) {
    ModuleGraph graph;
    // With a zero input the output is the added vector itself, so frames can be compared for exact
    // equality without rounding from the sum.
    const TensorValue input = graph.input(TensorShape::from_dims({2, 50, 256}), std::vector<float>(2 * 50 * 256, 0.0f));
    const TensorValue speaker = values_input(graph, {2, 192}, 7);
    // The weight is ordered output by input, and the empty tensor with a false flag stands for no
    // bias.
    const LinearWeights projection{values_input(graph, {256, 192}, 8), {}, false};
    const TensorValue out =
        SpeakerConditioningModule({256, 192, false}).build(graph.context(), input, speaker, {projection});
    const std::vector<float> values = graph.compute(out);
    for (std::size_t b = 0; b < 2; ++b) {
        // Frame 0 is the reference, so the loop starts at 1.
        for (std::size_t frame = 1; frame < 50; ++frame) {
            // A step of 51 visits 0, 51, 102, 153, 204 and 255, which includes both ends of the
            // 256 channels.
            for (std::size_t h = 0; h < 256; h += 51) {
                EXPECT_EQ(values[(b * 50 + frame) * 256 + h], values[b * 50 * 256 + h]);
            }
        }
    }
    // The width 192 is right and the batch is not: one speaker is refused for two inputs instead
    // of being spread over them.
    const TensorValue one_speaker = values_input(graph, {1, 192}, 9);
    expect_error(
        [&] {
            SpeakerConditioningModule({256, 192, false}).build(graph.context(), input, one_speaker, {projection});
        },
        "speaker shape mismatch: expected [2, 192], got [1, 192]");
    expect_error(
        [&] {
            // The same projection can stand in for gamma and beta because the shape check fails
            // before either result matters.
            FiLMModule({256, 192, false}).build(graph.context(), input, one_speaker, {projection, projection});
        },
        "conditioning shape mismatch: expected [2, 192], got [1, 192]");
}

TEST(ConditioningModulesTest, AdaptiveLayerNormMatchesNumpyInEveryMode) {
    const std::string name = "adaptive_layer_norm";
    // Read from the fixture so that the module normalises with the same constant as the expected
    // arrays.
    const float eps = static_cast<float>(fixture().number(name, "eps"));
    for (const std::int32_t mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        ModuleGraph graph;
        const TensorValue input = fixture().input(graph, name, "input");
        // Shift from block 0 and scale from block 2 of the modulation and the table.
        const AdaptiveLayerNormModule module({6, eps, mode, 0, 2});
        // The first route hands over a finished shift and scale. The second derives them from a
        // modulation tensor and a table, and must match its own set of expected arrays in the same
        // mode.
        const TensorValue explicit_out = module.build(
            graph.context(), input,
            AdaptiveLayerNormParameters{fixture().input(graph, name, "shift"), fixture().input(graph, name, "scale")});
        const TensorValue table_out = module.build(graph.context(), input, fixture().input(graph, name, "modulation"),
                                                   AdaptiveLayerNormWeights{fixture().input(graph, name, "table")});
        expect_consistent(table_out, input.shape, GGML_TYPE_F32);
        const auto values = graph.compute_all({explicit_out, table_out});
        // The fixture keys follow the mode: mode 2 reads output_mode2 for the explicit route and
        // table_output_mode2 for the other.
        const std::string suffix = "output_mode" + std::to_string(mode);
        expect_close(values[0], fixture().expected(name, suffix));
        expect_close(values[1], fixture().expected(name, "table_" + suffix));
    }
}

TEST(ConditioningModulesTest, AdaptiveLayerNormIndexChecks) {
    ModuleGraph graph;
    const TensorValue input = values_input(graph, {2, 3, 4}, 10);
    // The last dimension 12 is three blocks of the hidden size 4, matching the three rows of the
    // table, so the valid indices are 0 to 2.
    const TensorValue modulation = values_input(graph, {2, 1, 12}, 11);
    const AdaptiveLayerNormWeights table{values_input(graph, {3, 4}, 12)};
    // The input is the same in all calls; configuration, modulation and table are what a case may
    // change.
    auto build = [&](AdaptiveLayerNormConfig config, const TensorValue& mod, const AdaptiveLayerNormWeights& weights) {
        return AdaptiveLayerNormModule(config).build(graph.context(), input, mod, weights);
    };
    // The configuration takes the mode as an integer, hence the casts from the enum.
    const auto scale = static_cast<std::int32_t>(AdaptiveLayerNormMode::Scale);
    const auto affine = static_cast<std::int32_t>(AdaptiveLayerNormMode::Affine);

    // Scale mode needs no shift: one product.
    const TensorValue scaled = build({4, 1e-6f, scale, -1, 1}, modulation, table);
    EXPECT_EQ(nodes_with_op(scaled, GGML_OP_MUL).size(), 1u);
    // Index 2 is the last valid block, so this call and the refused index 3 below mark the upper
    // bound from both sides.
    EXPECT_NO_THROW(build({4, 1e-6f, affine, 0, 2}, modulation, table));

    struct Case {
        AdaptiveLayerNormConfig config;
        TensorValue modulation;
        AdaptiveLayerNormWeights weights;
        const char* message;
    };
    // Index 3 would need 16 modulation values where 12 exist. With 11 values even block 2 is cut
    // short, since it covers positions 8 to 11. Later rows break the rank, then the middle
    // dimension, where 2 is neither 1 nor the input's 3, and last the table width, 5 instead of 4.
    const Case cases[] = {
        {{4, 1e-6f, affine, -1, 1},
         modulation,
         table,
         "AdaptiveLayerNormConfig.shift_index must be non-negative unless mode is Scale"},
        {{4, 1e-6f, scale, 0, -1}, modulation, table, "AdaptiveLayerNormConfig.scale_index must be non-negative"},
        {{4, 1e-6f, affine, 0, 3}, modulation, table, "AdaptiveLayerNorm modulation/table index out of range"},
        {{4, 1e-6f, affine, 0, 2},
         values_input(graph, {2, 1, 11}, 13),
         table,
         "AdaptiveLayerNorm modulation/table index out of range"},
        {{4, 1e-6f, affine, 0, 1},
         values_input(graph, {2, 12}, 14),
         table,
         "AdaptiveLayerNorm modulation rank must match input rank"},
        {{4, 1e-6f, affine, 0, 1},
         values_input(graph, {2, 2, 12}, 15),
         table,
         "AdaptiveLayerNorm modulation shape must match or broadcast to input except the last dimension"},
        {{4, 1e-6f, affine, 0, 1},
         modulation,
         {values_input(graph, {3, 5}, 16)},
         "AdaptiveLayerNorm table shape mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error([&] { build(c.config, c.modulation, c.weights); }, c.message);
    }
    // A zero hidden size is refused by the constructor, so no graph is involved.
    expect_error(
        [] {
            AdaptiveLayerNormModule({0, 1e-6f, 0, 0, 1});
        },
        "AdaptiveLayerNormConfig.hidden_size must be positive");
}

TEST(ConditioningModulesTest, PriorEncoderAndSqueezeExciteMatchNumpy) {
    {
        const std::string name = "prior_encoder_block";
        ModuleGraph graph;
        // Hidden size 6 and latent size 4 in the configuration below have to agree with the shapes
        // these fixture weights bring along.
        const PriorEncoderBlockWeights weights{fixture_linear(fixture(), graph, name, "linear"),
                                               fixture_norm(fixture(), graph, name, "norm")};
        const TensorValue out = PriorEncoderBlockModule({6, 4, 1e-5f, true})
                                    .build(graph.context(), fixture().input(graph, name, "input"), weights);
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
    // use_bias set on both: absent biases are skipped, as the convolution does.
    for (const char* name : {"squeeze_excite", "squeeze_excite_no_bias"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        // The order is fixed: fc1 reduces the 8 channels to 3 and fc2 brings them back to 8, one
        // gate per channel.
        const SqueezeExcite1dWeights weights{fixture_conv1d(fixture(), graph, name, "fc1"),
                                             fixture_conv1d(fixture(), graph, name, "fc2")};
        const TensorValue out =
            SqueezeExcite1dModule({8, 3, true}).build(graph.context(), fixture().input(graph, name, "input"), weights);
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

TEST(ConditioningModulesTest, SqueezeExciteScalesEachChannelIntoTheUnitInterval) {
    ModuleGraph graph;
    const std::vector<float> x = normal_values(64 * 100, 17, 1.0f);
    const TensorValue input = graph.input(TensorShape::from_dims({1, 64, 100}), x);
    // Small weights keep the gates away from saturation, where float rounds them to 1.
    const SqueezeExcite1dWeights weights{
        {values_input(graph, {16, 64, 1}, 18, 0.1f), values_input(graph, {16}, 19, 0.1f)},
        {values_input(graph, {64, 16, 1}, 20, 0.1f), values_input(graph, {64}, 21, 0.1f)}};
    const TensorValue out = SqueezeExcite1dModule({64, 16, true}).build(graph.context(), input, weights);
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    const std::vector<float> values = graph.compute(out);
    for (std::size_t c = 0; c < 64; ++c) {
        // The gate is not returned by the module, so it is recovered as output over input at frame
        // 0 of channel c, which starts at c * 100.
        const float ratio = values[c * 100] / x[c * 100];
        EXPECT_GT(ratio, 0.0f);
        EXPECT_LT(ratio, 1.0f);
        // Frames 1, 34 and 67 must show the same gate as frame 0. The comparison allows a small
        // error because the recovered ratio is itself rounded.
        for (std::size_t f = 1; f < 100; f += 33) {
            EXPECT_NEAR(values[c * 100 + f], x[c * 100 + f] * ratio, 1e-5) << c;
        }
    }
    // The expected shape in the message takes batch and frames from the input, so the channel
    // count is the sole difference: 32 configured, 64 given.
    expect_error(
        [&] {
            SqueezeExcite1dModule({32, 16, true}).build(graph.context(), input, weights);
        },
        "input shape mismatch: expected [1, 32, 100], got [1, 64, 100]");
}

TEST(ConditioningModulesTest, ConstructorsRefuseNonPositiveSizes) {
    // A row makes one size zero or negative and keeps the other valid. Where the second size is at
    // fault, the first is 4, so the earlier check passes and the later one is reached.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] {
             SpeakerConditioningModule({0, 4, false});
         },
         "SpeakerConditioningConfig.hidden_size must be positive"},
        {[] {
             SpeakerConditioningModule({4, 0, false});
         },
         "SpeakerConditioningConfig.speaker_dim must be positive"},
        {[] {
             FiLMModule({0, 4, false});
         },
         "FiLMConfig.hidden_size must be positive"},
        {[] {
             // A negative size stands here beside the zeros of the other rows, so the check has to
             // be for a positive value and not merely a nonzero one.
             FiLMModule({4, -2, false});
         },
         "FiLMConfig.conditioning_dim must be positive"},
        {[] {
             PriorEncoderBlockModule({0, 4, 1e-5f, true});
         },
         "PriorEncoderBlockConfig.hidden_size must be positive"},
        {[] {
             PriorEncoderBlockModule({4, 0, 1e-5f, true});
         },
         "PriorEncoderBlockConfig.latent_size must be positive"},
        {[] {
             SqueezeExcite1dModule({0, 4, true});
         },
         "SqueezeExcite1dConfig.channels must be positive"},
        {[] {
             SqueezeExcite1dModule({4, 0, true});
         },
         "SqueezeExcite1dConfig.hidden_channels must be positive"},
    };
    // The lambdas take no graph, which shows that bad sizes are refused on construction and not at
    // the first build.
    for (const auto& [construct, message] : cases) {
        expect_error(construct, message);
    }
}

}  // namespace
}  // namespace engine::modules
