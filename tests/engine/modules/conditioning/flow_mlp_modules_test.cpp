/*
 * Builds the timestep embedding, the AdaLN blocks and the two conditioned flow MLPs into ggml
 * graphs, computes them and compares the results with reference arrays from conditioning.json.
 * Weights and inputs are looked up by case name and a dotted prefix, so the helpers that feed a
 * single block also feed the blocks nested in the full networks. The graph comes first, weights
 * and inputs are added to it, and the module is then built on the same graph's context. The
 * refusal tests pair a bad configuration, weight set or input with the message it must raise.
 */
#include "engine/modules/conditioning/flow_mlp_modules.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/modules/fixture_weights.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("conditioning.json"); }

// Gives "norm" for an empty prefix and "blocks.0.norm" for "blocks.0". Without the empty case the
// standalone blocks would look up ".norm".
std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

TimestepEmbeddingWeights timestep_weights(ModuleGraph& graph, const std::string& case_name,
                                          const std::string& prefix = "") {
    TimestepEmbeddingWeights weights;
    weights.freqs = fixture().input(graph, case_name, join(prefix, "freqs"));
    weights.linear_1 = fixture_linear(fixture(), graph, case_name, join(prefix, "linear_1"));
    weights.linear_2 = fixture_linear(fixture(), graph, case_name, join(prefix, "linear_2"));
    weights.rms_weight = fixture().input(graph, case_name, join(prefix, "rms_weight"));
    // The flag travels separately from the tensor: modes 0 and 1 refuse to build while it is
    // false, even if rms_weight is filled in.
    weights.has_rms_weight = true;
    return weights;
}

// The members are filled by position: norm, modulation, fc1, fc2. The last three have the same
// type, so a changed order would still compile and show up only as a shape error or wrong numbers.
AdaLNResidualMLPWeights block_weights(ModuleGraph& graph, const std::string& case_name, const std::string& prefix) {
    return {fixture_norm(fixture(), graph, case_name, join(prefix, "norm")),
            fixture_linear(fixture(), graph, case_name, join(prefix, "modulation")),
            fixture_linear(fixture(), graph, case_name, join(prefix, "fc1")),
            fixture_linear(fixture(), graph, case_name, join(prefix, "fc2"))};
}

// Filled by position too, modulation before linear, and both come from the same helper, so the
// compiler cannot catch a swap.
FinalAdaLNProjectionWeights final_weights(ModuleGraph& graph, const std::string& case_name, const std::string& prefix) {
    return {fixture_linear(fixture(), graph, case_name, join(prefix, "modulation")),
            fixture_linear(fixture(), graph, case_name, join(prefix, "linear"))};
}

// Read from the case so that the module runs with the epsilon stored beside its reference output.
float eps(const std::string& case_name) { return static_cast<float>(fixture().number(case_name, "eps")); }

// Standard-deviation scaling (unbiased, and biased for a single feature), RMS normalisation and none.
TEST(FlowMLPModulesTest, TimestepEmbeddingMatchesNumpyInEveryNormMode) {
    struct Case {
        const char* name;
        std::int64_t frequencies;
        std::int64_t hidden;
        std::int32_t mode;
    };
    // The single-feature row is there for the divisor: an unbiased deviation over 1 feature would
    // divide by 1 - 1 = 0, so mode 0 has to take its biased form. The rows with 6 features divide
    // by 5.
    const Case cases[] = {
        {"timestep_mode0", 8, 6, 0},
        {"timestep_mode1", 8, 6, 1},
        {"timestep_mode2", 8, 6, 2},
        {"timestep_single_hidden", 4, 1, 0},
    };
    for (const auto& [name, frequencies, hidden, mode] : cases) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        TimestepEmbeddingWeights weights = timestep_weights(graph, name);
        // No normalisation needs no weight.
        weights.has_rms_weight = mode != 2;
        // Epsilon is a literal here and not taken from eps(), so new reference values for these
        // cases have to be made with 1e-5 as well.
        const TensorValue out = TimestepEmbeddingModule({frequencies, hidden, 1e-5f, mode})
                                    .build(graph.context(), fixture().input(graph, name, "timestep"), weights);
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

// Size errors come from the constructor and need no graph; weight and input errors come from
// build().
TEST(FlowMLPModulesTest, TimestepEmbeddingRefusals) {
    expect_error(
        [] {
            TimestepEmbeddingModule({0, 4, 1e-5f, 0});
        },
        "TimestepEmbeddingConfig.frequency_embedding_size must be positive");
    expect_error(
        [] {
            TimestepEmbeddingModule({8, 0, 1e-5f, 0});
        },
        "TimestepEmbeddingConfig.hidden_size must be positive");
    // 7 passes the positive check and fails the separate one for evenness.
    expect_error(
        [] {
            TimestepEmbeddingModule({7, 4, 1e-5f, 0});
        },
        "TimestepEmbeddingConfig.frequency_embedding_size must be even");
    for (const std::int32_t mode : {0, 1}) {
        ModuleGraph graph;
        TimestepEmbeddingWeights weights = timestep_weights(graph, "timestep_mode0");
        // The tensor itself stays set, which shows that the flag decides and not the presence of
        // the weight.
        weights.has_rms_weight = false;
        const TensorValue t = fixture().input(graph, "timestep_mode0", "timestep");
        expect_error(
            [&] {
                TimestepEmbeddingModule({8, 6, 1e-5f, mode}).build(graph.context(), t, weights);
            },
            "TimestepEmbeddingWeights.rms_weight is required");
    }
    ModuleGraph graph;
    const TimestepEmbeddingWeights weights = timestep_weights(graph, "timestep_mode0");
    // One timestep per row is expected, so a last dimension of 2 is refused. Mode 2 is used
    // because it needs no RMS weight, which leaves the input as the one thing at fault.
    const TensorValue wide = graph.input(TensorShape::from_dims({2, 2}), {0.0f, 0.0f, 0.0f, 0.0f});
    expect_error(
        [&] {
            TimestepEmbeddingModule({8, 6, 1e-5f, 2}).build(graph.context(), wide, weights);
        },
        "timestep last dimension mismatch: expected 1, got 2");
}

TEST(FlowMLPModulesTest, AdaptiveBlocksMatchNumpy) {
    {
        // Widths 6, 10 and 5 all differ, so a layer wired to the wrong one fails on its shape
        // instead of passing unnoticed.
        const std::string name = "adaln_residual_mlp";
        ModuleGraph graph;
        // The [B, C] conditioning is repeated over the input's frames.
        const TensorValue out =
            AdaLNResidualMLPModule({6, 10, 5, eps(name), true})
                .build(graph.context(), fixture().input(graph, name, "input"),
                       fixture().input(graph, name, "conditioning"), block_weights(graph, name, ""));
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
    {
        // Here 6 is the hidden width, 4 the output width and 5 the conditioning width, again all
        // different.
        const std::string name = "final_adaln_projection";
        ModuleGraph graph;
        const TensorValue out =
            FinalAdaLNProjectionModule({6, 4, 5, eps(name), true})
                .build(graph.context(), fixture().input(graph, name, "input"),
                       fixture().input(graph, name, "conditioning"), final_weights(graph, name, ""));
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

// The four widths differ from one another for the same reason as above. Two layers match the two
// blocks, "blocks.0" and "blocks.1", that the tests supply; changing one without the other makes
// build() refuse. Time mode 0 needs the RMS weight that timestep_weights() flags as present.
ConditionedFlowMLPConfig flow_config(float eps_value, std::int32_t time_norm_mode = 0) {
    return {.input_size = 3,
            .hidden_size = 6,
            .condition_size = 5,
            .output_size = 4,
            .layers = 2,
            .eps = eps_value,
            .use_bias = true,
            .time_norm_mode = time_norm_mode};
}

TEST(FlowMLPModulesTest, ConditionedFlowMLPsMatchNumpy) {
    {
        const std::string name = "conditioned_flow_mlp";
        ModuleGraph graph;
        ConditionedFlowMLPWeights weights{
            fixture_linear(fixture(), graph, name, "input_proj"),
            fixture_linear(fixture(), graph, name, "cond_proj"),
            {block_weights(graph, name, "blocks.0"), block_weights(graph, name, "blocks.1")},
            final_weights(graph, name, "final")};
        // The condition goes before the input. Both are TensorValue, so exchanging them compiles,
        // but their widths of 5 and 3 no longer fit the projections.
        const TensorValue out = ConditionedFlowMLPModule(flow_config(eps(name)))
                                    .build(graph.context(), fixture().input(graph, name, "condition"),
                                           fixture().input(graph, name, "input"), weights);
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
    {
        const std::string name = "timed_conditioned_flow_mlp";
        ModuleGraph graph;
        // The two time embeddings have the same type and are told apart by position alone,
        // first_time before second_time; the timesteps passed to build() below follow the same
        // order.
        TimedConditionedFlowMLPWeights weights{
            timestep_weights(graph, name, "first_time"),
            timestep_weights(graph, name, "second_time"),
            fixture_linear(fixture(), graph, name, "input_proj"),
            fixture_linear(fixture(), graph, name, "cond_proj"),
            {block_weights(graph, name, "blocks.0"), block_weights(graph, name, "blocks.1")},
            final_weights(graph, name, "final")};
        // Each timestep input is stored under the prefix of the embedding that consumes it, as in
        // "first_time.timestep".
        const TensorValue out = TimedConditionedFlowMLPModule(flow_config(eps(name)))
                                    .build(graph.context(), fixture().input(graph, name, "condition"),
                                           fixture().input(graph, name, "first_time.timestep"),
                                           fixture().input(graph, name, "second_time.timestep"),
                                           fixture().input(graph, name, "input"), weights);
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

TEST(FlowMLPModulesTest, Refusals) {
    expect_error(
        [] {
            AdaLNResidualMLPModule({6, 0, 5, 1e-6f, true});
        },
        "AdaLNResidualMLPConfig.intermediate_size must be positive");
    expect_error(
        [] {
            AdaLNResidualMLPModule({6, 6, 0, 1e-6f, true});
        },
        "AdaLNResidualMLPConfig.conditioning_size must be positive");
    // The text starts with the module's name, whereas the two AdaLNResidualMLP messages above name
    // the config type.
    expect_error(
        [] {
            FinalAdaLNProjectionModule({0, 4, 5, 1e-6f, true});
        },
        "FinalAdaLNProjectionModule.hidden_size must be positive");
    // The output width is not checked.
    EXPECT_NO_THROW(FinalAdaLNProjectionModule({6, 0, 5, 1e-6f, true}));
    ConditionedFlowMLPConfig bad = flow_config(1e-6f);
    bad.layers = 0;
    // The braces matter: written as ConditionedFlowMLPModule(bad); the statement would declare a
    // new variable called bad instead of constructing a module from the config.
    expect_error([&] { ConditionedFlowMLPModule{bad}; }, "ConditionedFlowMLPConfig.layers must be positive");
    // Starts again from a valid config, so that the zero layer count left from the previous check
    // cannot be what is reported.
    bad = flow_config(1e-6f);
    bad.condition_size = -1;
    // Both networks take the same config type, but this one puts its own name,
    // TimedConditionedFlowMLPConfig, in the message.
    expect_error([&] { TimedConditionedFlowMLPModule{bad}; },
                 "TimedConditionedFlowMLPConfig.condition_size must be positive");

    ModuleGraph graph;
    const TensorValue input = graph.input(TensorShape::from_dims({2, 3, 6}), normal_values(36, 1));
    // The 6 values match the last dimension of the [2, 3, 6] input, so the refusal is about rank 1
    // against rank 3 and not about width.
    const TensorValue flat = graph.input(TensorShape::from_dims({6}), normal_values(6, 2));
    expect_error([&] { expand_conditioning_like(graph.context(), flat, input); },
                 "Conditioning tensor rank is not broadcast-compatible with target");

    // Three layers configured, two given: refused before any node is built.
    const std::string name = "conditioned_flow_mlp";
    ConditionedFlowMLPWeights weights{fixture_linear(fixture(), graph, name, "input_proj"),
                                      fixture_linear(fixture(), graph, name, "cond_proj"),
                                      {block_weights(graph, name, "blocks.0"), block_weights(graph, name, "blocks.1")},
                                      final_weights(graph, name, "final")};
    const TensorValue condition = fixture().input(graph, name, "condition");
    const TensorValue x = fixture().input(graph, name, "input");
    ConditionedFlowMLPConfig three = flow_config(1e-6f);
    three.layers = 3;
    // Counted after the weights and inputs are in the graph, because those add tensors too. The
    // two failing builds that follow must leave the number unchanged.
    const int before = graph.tensor_count();
    expect_error([&] { ConditionedFlowMLPModule(three).build(graph.context(), condition, x, weights); },
                 "ConditionedFlowMLPWeights layer count does not match ConditionedFlowMLPConfig.layers");
    // Left default-constructed with no blocks, so 0 layers meet 3. The input x can stand for both
    // timesteps because the layer count is compared before they are used.
    TimedConditionedFlowMLPWeights timed;
    expect_error([&] { TimedConditionedFlowMLPModule(three).build(graph.context(), condition, x, x, x, timed); },
                 "TimedConditionedFlowMLPWeights layer count does not match config.layers");
    EXPECT_EQ(graph.tensor_count(), before);

    // A default context carries no ggml context. Config and weights agree on two layers here, so
    // the null pointer is what gets reported.
    core::ModuleBuildContext no_graph;
    expect_error([&] { ConditionedFlowMLPModule(flow_config(1e-6f)).build(no_graph, condition, x, weights); },
                 "ModuleBuildContext.ggml is null");
}

}  // namespace
}  // namespace engine::modules
