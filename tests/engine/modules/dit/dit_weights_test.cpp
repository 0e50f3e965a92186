/*
 * Writes small DiT checkpoints, loads them through load_dit_weights and checks the shape, type and
 * values each weight ends up with. A test picks a case from the model writer's table, changes its
 * names, its configuration or the tensors in its file, and builds a LoadedDit, whose constructor
 * writes the file, loads it and uploads the store. Refusals therefore surface as exceptions from
 * that constructor. The back-end type given to LoadedDit only steers the loader's and the store's
 * choices: the memory is on the CPU back end in each case, so the CUDA, Vulkan and Metal rows need
 * no such device.
 */
#include "engine/modules/dit/dit_weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tests/engine/modules/dit/dit_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::modules {
namespace {

using namespace dit_testing;
using assets::TensorStorageType;
using core::BackendType;
using model_writers::dit_test_case;

// Works on its own copy, so a caller's vector keeps its unrounded values. The result is still f32,
// holding only numbers that BF16 can represent.
std::vector<float> bf16_rounded(std::vector<float> values) {
    core::round_f32_to_bf16_in_place(values);
    return values;
}

// Joins the parts in the order given, which has to match the row order of the packed tensor it is
// compared with.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(DitWeightsTest, KernelOneConvolutionsLoadAsMatrices) {
    const DitTestCase& test_case = dit_test_case("adaln_fused");
    const LoadedDit dit(test_case);
    // The file really holds a rank-three tensor; without this check the test would also pass on a
    // checkpoint that stored plain matrices.
    EXPECT_EQ(dit.source().require_metadata("est.input.weight").shape, (std::vector<std::int64_t>{16, 11, 1}));
    EXPECT_EQ(dit.weights().input_projection.weight.shape, TensorShape::from_dims({16, 11}));
    EXPECT_EQ(dit.weights().layers[1].attention.output.weight.shape, TensorShape::from_dims({16, 16}));
    // Dropping a last dimension of 1 moves no element, so the 16 * 11 = 176 values compare one to
    // one in stored order.
    EXPECT_EQ(core::read_tensor_float(dit.weights().input_projection.weight.tensor),
              dit.source().require_f32("est.input.weight", {16, 11, 1}));
}

TEST(DitWeightsTest, ProjectionsOfAnotherRankAreRefusedWithTheirName) {
    struct Case {
        const char* test_case;
        const char* tensor;
        std::vector<std::int64_t> dims;
    };
    // Each row breaks the rule in its own way: a kernel of 3 or 2, a single dimension, or a 1 in
    // front instead of at the end. {1, 16, 16} has as many elements as a 16 by 16 matrix, so an
    // element count alone would not catch it.
    const std::vector<Case> cases = {
        {"adaln_fused", "est.input.weight", {16, 11, 3}},
        {"adaln_fused", "est.output.weight", {64}},
        {"adaln_fused", "est.blocks.1.attn.to_out.weight", {16, 16, 2}},
        {"adaln_fused", "est.time.1.weight", {1, 16, 16}},
        // Packed rows are read as stored: a kernel-one source cannot join them.
        {"context_split", "est.blocks.0.attn.to_k.weight", {16, 16, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tensor);
        const DitTestCase& test_case = dit_test_case(c.test_case);
        const auto edit = [&](model_writers::TensorFileBuilder& builder) {
            // The case's own tensor has to go first, so that the file has a single entry of this
            // name, the one with the wrong shape.
            builder.remove(c.tensor);
            builder.add_random(c.tensor, c.dims, 0.1f);
        };
        test_support::expect_error([&] {
                LoadedDit(test_case, test_case.names, test_case.config, TensorStorageType::native, BackendType::cpu,
                          edit);
            }, std::string("DiT projection must be a matrix or a kernel-one convolution: ") + c.tensor);
    }
}

// A packed bias with rows for some sources only would not cover the packed output.
TEST(DitWeightsTest, PackedSourcesWithBiasesForSomeAreRefused) {
    const DitTestCase& test_case = dit_test_case("context_split");
    // A copy, because the names belong to the shared case. names.layer serves all blocks, so a
    // change here applies to each of them.
    DitWeightNames names = test_case.names;
    // An empty name means the source has no bias. The bias tensor itself stays in the file; only
    // the request for it is gone.
    names.layer.attention.packed_sources[1].bias.clear();
    test_support::expect_error([&] { LoadedDit(test_case, names, test_case.config, TensorStorageType::native, BackendType::cpu); }, "DiT packed projection sources must all have a bias or none: est.blocks.0.attn.to_q.weight");
    // With the bias names of all sources cleared the set is consistent again, and the pack loads
    // without a bias.
    for (DitLinearNames& source : names.layer.attention.packed_sources) source.bias.clear();
    const LoadedDit without_biases(test_case, names, test_case.config, TensorStorageType::native, BackendType::cpu);
    EXPECT_FALSE(without_biases.weights().layers[0].attention.packed_qkv.has_bias);
}

// Loading may come before the configuration check; the group width must not divide by zero.
TEST(DitWeightsTest, PositionConvolutionGroupsAreCheckedBeforeTheirWidth) {
    const DitTestCase& test_case = dit_test_case("adaln_fused");
    // The hidden size is 16. Zero groups would divide by zero, and 3 would leave 16 / 3 truncated
    // to 5 with a remainder of 1, a width that does not cover the channels.
    for (const std::int64_t groups : {0, 3}) {
        SCOPED_TRACE(groups);
        DitConfig config = test_case.config;
        config.position_conv_groups = groups;
        test_support::expect_throw<std::invalid_argument>([&] { LoadedDit(test_case, test_case.names, config, TensorStorageType::native, BackendType::cpu); }, "DiT positional convolution groups must divide hidden size");
    }
}

// Packages keep the position convolutions in a 16-bit type (they are "embed" tensors, never
// quantised). The CPU's grouped direct convolution reads f32 kernels, so the CPU loads them widened,
// value for value; elsewhere they stay as stored.
TEST(DitWeightsTest, PositionConvolutionsOfSixteenBitPackagesLoadAsF32OnTheCpu) {
    const DitTestCase& test_case = dit_test_case("adaln_fused");
    const std::int64_t hidden = test_case.config.hidden_size;
    const std::vector<std::int64_t> dims = {hidden, hidden / test_case.config.position_conv_groups,
                                            test_case.config.position_conv_kernel};
    std::vector<float> values(static_cast<std::size_t>(dims[0] * dims[1] * dims[2]));
    // Runs from -0.5 up to 0.46 in steps of 0.01 and starts over at index 97. Most steps, such as
    // -0.49, are not exact in BF16, which is why the loaded kernel is compared with the rounded
    // values.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.01f * static_cast<float>(i % 97) - 0.5f;
    const auto sixteen_bit = [&](model_writers::TensorFileBuilder& file) {
        // Replaces both position convolutions, keeping their names, so the loader finds the 16-bit
        // kernels where it expects the originals.
        for (const DitLinearNames& conv : test_case.names.position_convs) {
            file.remove(conv.weight);
            file.add_bf16(conv.weight, dims, values);
        }
    };
    struct Case {
        const char* what;
        BackendType backend;
        ggml_type type;
    };
    for (const Case& c : {Case{"CPU", BackendType::cpu, GGML_TYPE_F32}, Case{"CUDA", BackendType::cuda, GGML_TYPE_BF16}}) {
        SCOPED_TRACE(c.what);
        const LoadedDit dit(test_case, test_case.names, test_case.config, TensorStorageType::native, c.backend,
                            sixteen_bit);
        // Without this count an empty list would skip the loop below and the test would pass
        // unchecked.
        ASSERT_EQ(dit.weights().position_convs.size(), 2u);
        for (const Conv1dWeights& conv : dit.weights().position_convs) {
            ASSERT_EQ(conv.weight.tensor->type, c.type);
            // Values are compared only where the loader widened the kernel; for the CUDA row the
            // stored type is the whole expectation.
            if (c.type == GGML_TYPE_F32) {
                EXPECT_EQ(core::read_tensor_f32(conv.weight.tensor), bf16_rounded(values));
            }
        }
    }
}

TEST(DitWeightsTest, LoadingWithoutBlocksYieldsNoBlocks) {
    const DitTestCase& test_case = dit_test_case("adaln_fused");
    DitConfig config = test_case.config;
    // The file still contains the block tensors; only the configuration asks for none. Weights
    // outside the blocks must load all the same.
    config.num_layers = 0;
    const LoadedDit dit(test_case, test_case.names, config, TensorStorageType::native, BackendType::cpu);
    EXPECT_TRUE(dit.weights().layers.empty());
    EXPECT_TRUE(dit.weights().input_projection.weight.valid());
    EXPECT_EQ(dit.weights().final_modulation_order, (std::array<std::int32_t, 2>{1, 0}));
}

// Where each weight of a BF16 checkpoint ends up, per numerics mode, requested storage and back
// end. The store is told the same back end, so its own native rule (BF16 becomes F16 on Metal and
// Vulkan unless BF16 is asked for by name) shows in the result as well.
TEST(DitWeightsTest, StorageAndPackingFollowTheBackEndType) {
    // The first five fields are the input, the rest the expected result.
    struct Case {
        const char* what;
        std::int32_t precision_mode;
        bool packed_sources;
        TensorStorageType storage;
        BackendType backend;
        bool packed;
        ggml_type attention;  // packed Q/K/V, or the query
        ggml_type output;
        ggml_type feed_forward;
        // Also expected of the block modulation and the final modulation, which follow the time
        // projections.
        ggml_type time;
    };
    using enum BackendType;
    const TensorStorageType native = TensorStorageType::native;
    const ggml_type bf = GGML_TYPE_BF16;
    const ggml_type f16 = GGML_TYPE_F16;
    const ggml_type f32 = GGML_TYPE_F32;
    // In mode 1 Q, K and V are packed in each row and the conditioning stays F32 whatever storage
    // is asked for. In mode 0 they are packed only when the names list packed sources, and the
    // conditioning has the same type as the other weights.
    const std::vector<Case> cases = {
        {"bf16 mode, CPU", 1, false, native, cpu, true, bf, bf, bf, f32},
        {"bf16 mode, CUDA: F16 feed-forward", 1, false, native, cuda, true, bf, bf, f16, f32},
        {"bf16 mode, Vulkan keeps BF16", 1, false, native, vulkan, true, bf, bf, bf, f32},
        // The packed weight is read whole in its source type; only the single tensors meet the
        // store's native rule.
        {"bf16 mode, Metal", 1, false, native, metal, true, bf, f16, f16, f32},
        {"bf16 mode, F16 asked", 1, false, TensorStorageType::f16, cpu, true, f16, f16, f16, f32},
        {"bf16 mode, CUDA, F32 asked", 1, false, TensorStorageType::f32, cuda, true, f32, f32, f32, f32},
        {"plain, CPU", 0, false, native, cpu, false, bf, bf, bf, bf},
        {"plain, CUDA", 0, false, native, cuda, false, bf, bf, bf, bf},
        {"plain, Vulkan", 0, false, native, vulkan, false, f16, f16, f16, f16},
        {"plain with sources, CPU", 0, true, native, cpu, true, bf, bf, bf, bf},
        {"plain with sources, Vulkan: F16 pack", 0, true, native, vulkan, true, f16, f16, f16, f16},
        {"plain with sources, Metal: F16 pack", 0, true, native, metal, true, f16, f16, f16, f16},
        {"plain with sources, CUDA", 0, true, native, cuda, true, bf, bf, bf, bf},
    };
    const DitTestCase& test_case = dit_test_case("bf16_mode");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DitConfig config = test_case.config;
        config.precision_mode = c.precision_mode;
        DitWeightNames names = test_case.names;
        const DitAttentionNames& self = names.layer.attention;
        if (c.packed_sources) {
            // Q, K, V is the order of the rows in the pack. The separate names stay set as well,
            // so it is the source list that has to switch the loader to packing.
            names.layer.attention.packed_sources = {self.query, self.key, self.value};
        }
        const LoadedDit dit(test_case, names, config, c.storage, c.backend);
        const DitLayerWeights& block = dit.weights().layers[1];
        // A block holds either the pack or the separate query, not both; code that reads the
        // weights can tell from valid() which one it has.
        EXPECT_EQ(block.attention.packed_qkv.weight.valid(), c.packed);
        EXPECT_EQ(block.attention.query.weight.valid(), !c.packed);
        const LinearWeights& attention = c.packed ? block.attention.packed_qkv : block.attention.query;
        EXPECT_EQ(attention.weight.type, c.attention);
        if (c.packed) {
            // Three matrices of 16 rows stacked on top of each other: 3 * 16 = 48 rows of width
            // 16.
            EXPECT_EQ(attention.weight.shape, TensorShape::from_dims({48, 16}));
        }
        EXPECT_EQ(block.attention.output.weight.type, c.output);
        EXPECT_EQ(block.feed_forward.up.weight.type, c.feed_forward);
        EXPECT_EQ(block.feed_forward.down.weight.type, c.feed_forward);
        EXPECT_EQ(dit.weights().time_mlp[0].weight.type, c.time);
        EXPECT_EQ(block.modulation.weight.type, c.time);
        EXPECT_EQ(dit.weights().final_modulation.weight.type, c.time);
    }
}

// In the BF16 mode every bias but the conditioning projections' holds BF16 values (still F32).
TEST(DitWeightsTest, Bf16ModeRoundsBiasesOutsideTheConditioning) {
    const DitTestCase& test_case = dit_test_case("bf16_mode");
    const LoadedDit dit(test_case);
    const auto& source = dit.source();
    const auto values = [](const LinearWeights& w) { return core::read_tensor_float(w.bias.tensor); };
    const DitLayerWeights& block = dit.weights().layers[0];
    EXPECT_EQ(block.attention.packed_qkv.bias.type, GGML_TYPE_F32);
    // The pack's 48 bias values are the three source biases of 16 end to end, rounded in the same
    // way as if each had been loaded alone.
    EXPECT_EQ(values(block.attention.packed_qkv),
              bf16_rounded(concat({source.require_f32("est.blocks.0.attn.to_q.bias", {16}),
                                   source.require_f32("est.blocks.0.attn.to_k.bias", {16}),
                                   source.require_f32("est.blocks.0.attn.to_v.bias", {16})})));
    EXPECT_EQ(values(block.attention.output), bf16_rounded(source.require_f32("est.blocks.0.attn.to_out.bias", {16})));
    EXPECT_EQ(values(block.feed_forward.up), bf16_rounded(source.require_f32("est.blocks.0.ff.up.bias", {32})));
    EXPECT_EQ(values(dit.weights().output_projection), bf16_rounded(source.require_f32("est.output.bias", {4})));
    // The conditioning biases must equal the file bit for bit, with no rounding.
    EXPECT_EQ(values(dit.weights().time_mlp[0]), source.require_f32("est.time.0.bias", {16}));
    EXPECT_EQ(values(block.modulation), source.require_f32("est.blocks.0.modulation.bias", {96}));
    // Guards the comparison above: if rounding left this bias unchanged, the test could not tell a
    // rounded load from an unrounded one.
    EXPECT_NE(bf16_rounded(source.require_f32("est.time.0.bias", {16})), source.require_f32("est.time.0.bias", {16}));
}

// Native storage, BF16 mode, a BF16 context query and all four context query and norm names: the
// norm's weight and bias move into the query, which then reads the bare layer norm.
TEST(DitWeightsTest, ContextNormFoldingEqualsTheUnfoldedComputation) {
    // Folding rests on W (gamma * n + beta) + b = (W * gamma) n + (W beta + b). With w = 0.5,
    // gamma = 2, beta = 0.25, b = 0.1 and n = 3, the left side is 0.5 * 6.25 + 0.1 = 3.225. The
    // folded weight is 1 and the folded bias 0.225, which gives 3.225 again.
    const DitTestCase& test_case = dit_test_case("bf16_mode");
    const LoadedDit dit(test_case);
    const std::size_t h = 16;
    for (std::size_t layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        const std::string block = "est.blocks." + std::to_string(layer) + ".";
        const DitLayerWeights& weights = dit.weights().layers[layer];
        // Both flags must be off once the query has absorbed the norm; otherwise gamma and beta
        // would be applied twice.
        EXPECT_FALSE(weights.context_norm.has_weight);
        EXPECT_FALSE(weights.context_norm.has_bias);
        const LinearWeights& query = weights.context_attention.query;
        ASSERT_EQ(query.weight.type, GGML_TYPE_BF16);
        ASSERT_TRUE(query.has_bias);
        const std::vector<float> folded_w = core::read_tensor_float(query.weight.tensor);
        const std::vector<float> folded_b = core::read_tensor_float(query.bias.tensor);

        const auto& source = dit.source();
        const std::vector<float> w = source.require_f32(block + "cross.to_q.weight", {16, 16});
        // The bias is rounded to BF16 before W beta is added, so the expected sum has to start
        // from the rounded value.
        const std::vector<float> b = bf16_rounded(source.require_f32(block + "cross.to_q.bias", {16}));
        const std::vector<float> gamma = source.require_f32(block + "cross_norm.weight", {16});
        const std::vector<float> beta = source.require_f32(block + "cross_norm.bias", {16});
        // Stands in for the output of the bare layer norm. The seed depends on the layer, so the
        // two blocks are tried with different inputs.
        const std::vector<float> n = model_writers::SeededValues(5 + layer).uniform(16, 2.0f);
        for (std::size_t j = 0; j < h; ++j) {
            // Sums are kept in double so that accumulation error stays well below the 1e-5
            // tolerance.
            double bias = b[j];
            double folded = folded_b[j];
            double unfolded = b[j];
            for (std::size_t k = 0; k < h; ++k) {
                // The norm weights are powers of two, so W diag(gamma) is exact in BF16.
                EXPECT_EQ(folded_w[j * h + k], w[j * h + k] * gamma[k]);
                bias += static_cast<double>(w[j * h + k]) * beta[k];
                folded += static_cast<double>(folded_w[j * h + k]) * n[k];
                unfolded += static_cast<double>(w[j * h + k]) * (static_cast<double>(gamma[k]) * n[k] + beta[k]);
            }
            EXPECT_NEAR(folded_b[j], bias, 1e-5);
            EXPECT_NEAR(folded, unfolded, 1e-5);
        }
    }
}

TEST(DitWeightsTest, TheContextNormStaysUnfoldedOtherwise) {
    const DitTestCase& test_case = dit_test_case("bf16_mode");
    struct Case {
        const char* what;
        std::int32_t precision_mode;
        TensorStorageType storage;
        bool drop_norm_bias;
    };
    // Each row takes away one condition for folding and leaves the others in place, so a fold that
    // ignored that condition would show up in its row.
    for (const Case& c : std::vector<Case>{{"plain numerics", 0, TensorStorageType::native, false},
                                           {"F32 requested", 1, TensorStorageType::f32, false},
                                           {"no norm bias", 1, TensorStorageType::native, true}}) {
        SCOPED_TRACE(c.what);
        DitConfig config = test_case.config;
        config.precision_mode = c.precision_mode;
        DitWeightNames names = test_case.names;
        if (c.drop_norm_bias) names.layer.context_norm.bias.clear();
        const LoadedDit dit(test_case, names, config, c.storage, BackendType::cpu);
        const DitLayerWeights& block = dit.weights().layers[0];
        EXPECT_TRUE(block.context_norm.has_weight);
        // The norm keeps just what its names provide: dropping the bias name leaves a norm with a
        // weight alone.
        EXPECT_EQ(block.context_norm.has_bias, !c.drop_norm_bias);
        // Equal to the file's values, so gamma has not been multiplied into the query while the
        // norm still applies it.
        EXPECT_EQ(core::read_tensor_float(block.context_attention.query.weight.tensor),
                  dit.source().require_f32("est.blocks.0.cross.to_q.weight", {16, 16}));
    }
}

}  // namespace
}  // namespace engine::modules
