/*
 * Checks layer norm, RMS norm and its Gemma variant on two levels: the numbers they compute and
 * the graph nodes they build. Numeric tests compare with reference outputs, with a second
 * lowering, or with values worked out on the CPU. Structural tests count operations by walking
 * back from an output tensor, which matters where a kernel exists on one backend only or where two
 * lowerings should agree in value but differ in shape. Small helpers turn a fixture case into a
 * configuration and weights, and a test then changes the flags it is about. Refusals are matched
 * by message.
 */
#include "engine/modules/normalization/layer_norm_modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/tensor_transfer.h"
#include "ggml-ext-ops.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& layer_norm_fixture() { return fixture_file("normalization.json"); }

// The hidden size is fixed at 16, so a case named here needs inputs whose last dimension is 16.
// Rounding and FP16 stay at their defaults. The result is a plain value that a caller may go on to
// change, as the rounding test does.
NormConfig norm_config(const std::string& name, bool use_weight, bool use_bias) {
    return {.hidden_size = 16,
            .eps = static_cast<float>(layer_norm_fixture().number(name, "eps")),
            .use_weight = use_weight,
            .use_bias = use_bias};
}

// Each tensor is followed by a flag that says it is present. Both are marked present here,
// whatever the configuration asks for, so it is use_weight and use_bias that decide what gets
// applied.
NormWeights fixture_weights(ModuleGraph& graph, const std::string& name) {
    return {layer_norm_fixture().input(graph, name, "weight"), true, layer_norm_fixture().input(graph, name, "bias"),
            true};
}

TEST(LayerNormModuleTest, MatchesTorch) {
    ModuleGraph graph;
    const TensorValue out = LayerNormModule(norm_config("layer_norm", true, true))
                                .build(graph.context(), layer_norm_fixture().input(graph, "layer_norm", "input"),
                                       fixture_weights(graph, "layer_norm"));
    expect_consistent(out, layer_norm_fixture().expected_shape("layer_norm"), GGML_TYPE_F32);
    expect_close(graph.compute(out), layer_norm_fixture().expected("layer_norm"));
}

TEST(RMSNormModuleTest, BothLoweringsMatchTheReference) {
    for (const RMSNormLowering lowering : {RMSNormLowering::Standard, RMSNormLowering::Vectorized}) {
        SCOPED_TRACE(static_cast<int>(lowering));
        ModuleGraph graph;
        const TensorValue input = layer_norm_fixture().input(graph, "rms_norm", "input");
        // Weights that are present but not asked for are ignored.
        const NormWeights weights = fixture_weights(graph, "rms_norm");
        const TensorValue plain =
            RMSNormModule(norm_config("rms_norm", false, false), lowering).build(graph.context(), input, weights);
        const TensorValue affine =
            RMSNormModule(norm_config("rms_norm", true, true), lowering).build(graph.context(), input, weights);
        // The Gemma variant accepts a configuration with the weight on and the bias off, and
        // nothing else. It has its own expected output because its result is not that of the plain
        // or the affine form.
        const TensorValue gemma =
            GemmaRMSNormModule(norm_config("rms_norm", true, false), lowering).build(graph.context(), input, weights);
        for (const TensorValue& out : {plain, affine, gemma}) {
            expect_consistent(out, input.shape, GGML_TYPE_F32);
        }
        // Results come back in the order of the list, so indices 0, 1 and 2 below are plain,
        // affine and gemma.
        const auto values = graph.compute_all({plain, affine, gemma});
        expect_close(values[0], layer_norm_fixture().expected("rms_norm"));
        expect_close(values[1], layer_norm_fixture().expected("rms_norm", "output_affine"));
        expect_close(values[2], layer_norm_fixture().expected("rms_norm", "output_gemma"));
    }
}

// The vectorised form sums 128-wide blocks in block order, then four columns, then 32 rows.
TEST(RMSNormModuleTest, VectorizedEqualsStandardAcrossBlockCounts) {
    struct Case {
        std::int64_t hidden;
        std::int64_t blocks;
    };
    // The block count is the hidden size divided by 128, rounded up. 128 fills one block exactly,
    // 129 spills a single column into a second block, and 1000 needs 8 blocks, or 1024 columns, of
    // which 24 are padding.
    for (const Case& c : {Case{128, 1}, Case{129, 2}, Case{1000, 8}}) {
        SCOPED_TRACE(c.hidden);
        ModuleGraph graph;
        const TensorShape shape = TensorShape::from_dims({2, 3, c.hidden});
        const TensorValue input = graph.input(
            shape, normal_values(static_cast<std::size_t>(shape.num_elements()), static_cast<unsigned>(c.hidden)));
        // Weight and bias are left off, which is why both builds below can take empty weights.
        const NormConfig config{.hidden_size = c.hidden, .eps = 1e-6f};
        const TensorValue standard = RMSNormModule(config, RMSNormLowering::Standard).build(graph.context(), input, {});
        const TensorValue vectorized =
            RMSNormModule(config, RMSNormLowering::Vectorized).build(graph.context(), input, {});
        expect_consistent(vectorized, shape, GGML_TYPE_F32);

        // The standard form lives in the same graph and does use this operation. The list is empty
        // because the search starts from the vectorized output and not from the whole context.
        EXPECT_TRUE(nodes_with_op(vectorized, GGML_OP_RMS_NORM).empty());
        const auto pads = nodes_with_op(vectorized, GGML_OP_PAD);
        // The pad node is there even for 128 columns, where it adds nothing. The assertion stops
        // the test before pads[0] could read an empty list.
        ASSERT_EQ(pads.size(), 1u);
        // In ggml ne[0] is the innermost dimension, which is the last one in the shape given
        // above.
        EXPECT_EQ(pads[0]->ne[0], c.blocks * 128);
        // One addition per further block, three for the columns.
        EXPECT_EQ(nodes_with_op(vectorized, GGML_OP_ADD).size(), static_cast<std::size_t>(c.blocks - 1 + 3));
        EXPECT_EQ(nodes_with_unary(vectorized, GGML_UNARY_OP_RSQRT).size(), 1u);

        const auto values = graph.compute_all({standard, vectorized});
        // The two forms add the squares in different orders, and float addition depends on order,
        // so they are compared with a tolerance and not bit for bit.
        expect_close(values[1], values[0]);
    }
}

TEST(RMSNormModuleTest, AnyOtherLoweringValueIsStandard) {
    ModuleGraph graph;
    // The value 7 is neither of the two lowerings tested above. One RMS_NORM node in the result
    // shows that the build fell back to the standard form and did not fail.
    const TensorValue out = RMSNormModule(norm_config("rms_norm", false, false), static_cast<RMSNormLowering>(7))
                                .build(graph.context(), layer_norm_fixture().input(graph, "rms_norm", "input"), {});
    EXPECT_EQ(nodes_with_op(out, GGML_OP_RMS_NORM).size(), 1u);
    expect_close(graph.compute(out), layer_norm_fixture().expected("rms_norm"));
}

// Rounding happens on the normalised values, before the weight.
TEST(RMSNormModuleTest, RoundOutputThroughBf16OrF16) {
    for (const std::int32_t round_type : {std::int32_t{GGML_TYPE_BF16}, std::int32_t{GGML_TYPE_F16}}) {
        SCOPED_TRACE(round_type);
        ModuleGraph graph;
        const TensorValue input = layer_norm_fixture().input(graph, "rms_norm", "input");
        const NormWeights weights = fixture_weights(graph, "rms_norm");
        NormConfig config = norm_config("rms_norm", false, false);
        // The reference must be built before the configuration is changed below. It has no weight
        // and no rounding, so it holds the bare normalised values.
        const TensorValue unrounded = RMSNormModule(config).build(graph.context(), input, {});
        config.use_weight = true;
        config.round_output = true;
        config.round_type = round_type;
        const TensorValue rounded = RMSNormModule(config).build(graph.context(), input, weights);
        expect_consistent(rounded, input.shape, GGML_TYPE_F32);
        // BF16 is rounded by one dedicated unary node. F16 goes through two copy nodes, one to the
        // narrow type and one back, since the output has to be F32 again.
        const std::size_t rounding_nodes = nodes_with_unary(rounded, GGML_UNARY_OP_ROUND_BF16).size();
        const std::size_t casts = nodes_with_op(rounded, GGML_OP_CPY).size();
        EXPECT_EQ(rounding_nodes, round_type == GGML_TYPE_BF16 ? 1u : 0u);
        EXPECT_EQ(casts, round_type == GGML_TYPE_BF16 ? 0u : 2u);

        const auto values = graph.compute_all({unrounded, rounded});
        std::vector<float> expected = values[0];
        if (round_type == GGML_TYPE_BF16) {
            core::round_f32_to_bf16_in_place(expected);
        } else {
            for (float& v : expected) {
                // Going to half precision and back keeps the nearest value it can hold: 0.1
                // becomes 0.0999755859375.
                v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
        }
        const std::vector<float> weight = Fixture::floats(layer_norm_fixture().at("rms_norm").require("weight"));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Rows of 16 lie one after another, so the index wraps at the weight's length and
            // element 17 uses weight 1. Order matters: 1.0004 rounds to 1.0 in F16 and times 1.5
            // gives 1.5, whereas weighting first gives 1.5006, which rounds to about 1.50098.
            expected[i] *= weight[i % weight.size()];
        }
        // The comparison is exact because rounding at the wrong point shifts values by so little
        // that a tolerance could hide it.
        EXPECT_EQ(values[1], expected);
    }
}

// The F16 layer norm has a CUDA kernel only, so on CUDA it is built, not computed.
TEST(LayerNormModuleTest, Fp16OnlyOnCudaWithF16Input) {
    struct Case {
        const char* name;
        core::BackendType backend;
        ggml_type input_type;
        bool rms;
        const char* message;
    };
    const Case cases[] = {
        {"metal", core::BackendType::metal, GGML_TYPE_F16, false, "FP16 normalization requires CUDA and FP16 input"},
        {"cpu", core::BackendType::cpu, GGML_TYPE_F16, false, "FP16 normalization requires CUDA and FP16 input"},
        {"f32 input", core::BackendType::cuda, GGML_TYPE_F32, false, "FP16 normalization requires CUDA and FP16 input"},
        {"rms norm", core::BackendType::cuda, GGML_TYPE_F16, true,
         "FP16 normalization is supported only for LayerNorm"},
    };
    // All the cases share this configuration. They differ in backend, input type and module, so
    // those alone decide which message appears.
    NormConfig config{.hidden_size = 8, .eps = 1e-5f, .use_weight = true, .use_bias = true, .fp16 = true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(c.backend);
        // The tensor gets a type and a shape but no data, which is enough because these graphs are
        // never computed.
        const TensorValue input = core::make_tensor(graph.context(), c.input_type, TensorShape::from_dims({2, 8}));
        // Counted after the input is made, so any node that a refused build leaves behind would
        // show as a difference.
        const int before = graph.tensor_count();
        expect_error(
            [&] {
                // The empty weights would be refused too, as the configuration asks for both.
                // Getting the FP16 message shows that this check runs before the weights are
                // looked at.
                if (c.rms) {
                    RMSNormModule(config).build(graph.context(), input, {});
                } else {
                    LayerNormModule(config).build(graph.context(), input, {});
                }
            },
            c.message);
        EXPECT_EQ(graph.tensor_count(), before);
    }

    ModuleGraph graph(core::BackendType::cuda);
    const TensorValue input = core::make_tensor(graph.context(), GGML_TYPE_F16, TensorShape::from_dims({2, 8}));
    // The weights are F32 on purpose. The checks on MUL and ADD below find F16 operands, so the
    // build has to convert them.
    const NormWeights weights{core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({8})), true,
                              core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({8})), true};
    const TensorValue out = LayerNormModule(config).build(graph.context(), input, weights);
    expect_consistent(out, input.shape, GGML_TYPE_F16);
    const auto norms = nodes_with_op(out, GGML_OP_NORM);
    ASSERT_EQ(norms.size(), 1u);
    EXPECT_EQ(norms[0]->type, GGML_TYPE_F16);
    EXPECT_EQ(op_param(norms[0], 1), 1);
    for (const ggml_op op : {GGML_OP_MUL, GGML_OP_ADD}) {
        const auto affine = nodes_with_op(out, op);
        ASSERT_EQ(affine.size(), 1u);
        EXPECT_EQ(affine[0]->src[1]->type, GGML_TYPE_F16);
    }
}

TEST(LayerNormModuleTest, Refusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expect_error([] { LayerNormModule({.hidden_size = 0}); }, "NormConfig.hidden_size must be positive");
    expect_error([] { RMSNormModule({.hidden_size = 4, .eps = 0.0f}); }, "NormConfig.eps must be positive");
    // Any ordered comparison with NaN is false, so a test written as eps <= 0 would let it
    // through. The check has to be one that fails unless eps is greater than zero.
    expect_error([&] { LayerNormModule({.hidden_size = 4, .eps = nan}); }, "NormConfig.eps must be positive");
    expect_error([] { GemmaRMSNormModule({.hidden_size = 4, .eps = 1e-6f}); },
                 "GemmaRMSNormConfig requires use_weight=true and use_bias=false");
    expect_error([] { GemmaRMSNormModule({.hidden_size = 4, .eps = 1e-6f, .use_weight = true, .use_bias = true}); },
                 "GemmaRMSNormConfig requires use_weight=true and use_bias=false");

    ModuleGraph graph;
    const TensorValue input = graph.input(TensorShape::from_dims({2, 4}), normal_values(8, 1));
    const TensorValue vector = graph.input(TensorShape::from_dims({4}), normal_values(4, 2));
    const TensorValue wrong = graph.input(TensorShape::from_dims({5}), normal_values(5, 3));
    const NormConfig weighted{.hidden_size = 4, .eps = 1e-6f, .use_weight = true};
    const NormConfig biased{.hidden_size = 4, .eps = 1e-6f, .use_bias = true};
    expect_error([&] { LayerNormModule(weighted).build(graph.context(), input, {}); },
                 "weight is required when NormConfig.use_weight is true");
    expect_error(
        [&] {
            // The weight is present but not asked for, so the missing bias is the one thing to
            // complain about.
            RMSNormModule(biased).build(graph.context(), input, {vector, true, {}, false});
        },
        "bias is required when NormConfig.use_bias is true");
    expect_error(
        [&] {
            // The presence flag is set, so this gets past the check for a missing weight and
            // reaches the shape check.
            LayerNormModule(weighted).build(graph.context(), input, {wrong, true, {}, false});
        },
        "weight shape mismatch: expected [4], got [5]");
    // The configuration is valid for Gemma, so construction succeeds and the build fails, with
    // wording of its own and not that of the shared weight check.
    expect_error([&] { GemmaRMSNormModule(weighted).build(graph.context(), input, {}); },
                 "GemmaRMSNorm weight is required");
    expect_error([&] { RMSNormModule({.hidden_size = 8}).build(graph.context(), input, {}); },
                 "input last dimension mismatch: expected 8, got 4");
    // A default context has no ggml context. The weight and the input are valid, which leaves the
    // null pointer as the only reason to refuse.
    core::ModuleBuildContext no_ggml;
    expect_error(
        [&] {
            LayerNormModule(weighted).build(no_ggml, input, {vector, true, {}, false});
        },
        "ModuleBuildContext.ggml is null");
}

}  // namespace
}  // namespace engine::modules
