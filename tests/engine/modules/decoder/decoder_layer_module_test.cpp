/*
 * Checks the decoder layer module by building small ggml graphs from fixed inputs and comparing
 * their results with stored reference values or with an equivalent build. The first tests build
 * whole sequences, with and without a mask or a prefix. The later ones build over a static cache:
 * they build a step graph, finish it, write the inputs, compute and read the output, step after
 * step, because each step attends to keys and values left by the earlier ones. As different
 * lowerings give nearly equal numbers, many tests also count ggml ops to see which one was built.
 */
#include "engine/modules/decoder/decoder_layer_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ggml-ext-ops.h"
#include "tests/engine/modules/decoder/tiny_decoder.h"

namespace engine::modules {
namespace {

using namespace testing;

// The layer config holds these choices as plain 32-bit integers, so the enum values are cast once
// here and can be assigned or put in case tables directly.
constexpr auto kEager = static_cast<std::int32_t>(DecoderAttentionImpl::Eager);
constexpr auto kGroupedFlash = static_cast<std::int32_t>(DecoderAttentionImpl::GroupedFlash);
constexpr auto kFlash = static_cast<std::int32_t>(DecoderAttentionImpl::Flash);
constexpr auto kGroupedQuery = static_cast<std::int32_t>(DecoderAttentionImpl::GroupedQuery);
constexpr auto kDirect = static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows);

// Adds an i32 input holding consecutive position ids: positions(graph, 4, 3) gives 3, 4, 5, 6.
// After a prefix, start has to be the prefix length, or the new steps would be rotated as if they
// came first.
TensorValue positions(ModuleGraph& graph, std::int64_t steps, std::int64_t start) {
    return graph.input_i32(TensorShape::from_dims({steps}), decoder_position_ids(steps, start));
}

// The fixture's "layer" case: both sequences, five steps from position 0.
struct LayerRun {
    // Must stay the first member: members are initialised in the order they are declared, and each
    // one below adds its tensor to this graph.
    ModuleGraph graph;
    TensorValue input = graph.input(TensorShape::from_dims({2, 5, kHidden}), tiny_input());
    TensorValue steps = positions(graph, 5, 0);
    // One mask plane per sequence, 5 query steps by 5 key steps; the second dimension of 1 stands
    // for the heads, which share the plane. The tensor is created for unmasked runs too, but
    // build() then doesn't pass it on.
    TensorValue mask =
        graph.input(TensorShape::from_dims({2, 1, 5, 5}), mask_floats(causal_prefill_mask_values(2, 5)), GGML_TYPE_F16);

    // Builds the layer with no prefix key or value. With masked false the layer gets no mask and
    // has to keep later steps hidden by itself, which the comparison with the same reference then
    // proves.
    DecoderLayerOutputs build(const DecoderLayerConfig& config, const DecoderLayerWeights& weights, bool masked) {
        return DecoderLayerModule(config).build(graph.context(), input, steps, weights, std::nullopt, std::nullopt,
                                                masked ? std::optional(mask) : std::nullopt);
    }
};

// Checks shapes first, then evaluates the output, key and value in a single call so that all three
// come from the same run. The one tolerance serves for both limits expect_close takes; callers
// widen it when weights are stored in a coarser type.
void expect_layer_reference(ModuleGraph& graph, const DecoderLayerOutputs& out, double tolerance = 1e-5) {
    expect_consistent(out.output, TensorShape::from_dims({2, 5, kHidden}), GGML_TYPE_F32);
    // Keys come back as [batch, steps, kv heads, head dim], the same layout the prefix and static
    // cache tensors use.
    EXPECT_EQ(out.key.shape, TensorShape::from_dims({2, 5, kKvHeads, kHeadDim}));
    const auto values = graph.compute_all({out.output, out.key, out.value});
    expect_close(values[0], decoder_fixture().expected("layer", "output"), tolerance, tolerance);
    expect_close(values[1], decoder_fixture().expected("layer", "key"), tolerance, tolerance);
    expect_close(values[2], decoder_fixture().expected("layer", "value"), tolerance, tolerance);
}

// Each case breaks a valid config and names the exact message expected, so the test fixes which
// check fires as well as the fact that one does.
TEST(DecoderLayerModuleTest, ConfigurationChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(DecoderLayerConfig&)> change;
        const char* message;
    };
    const std::vector<Case> cases{
        {"no kv heads before any other check",
         [](auto& c) {
             // Both values are bad, and the attention message has to win. A zero kv head count
             // must be caught before the divisibility check, since a remainder by zero is
             // undefined behaviour.
             c.num_key_value_heads = 0;
             c.hidden_size = 0;
         },
         "QwenDecoderLayerConfig attention dimensions must be positive"},
        {"head width", [](auto& c) { c.head_dim = -1; },
         "QwenDecoderLayerConfig attention dimensions must be positive"},
        {"intermediate", [](auto& c) { c.intermediate_size = 0; },
         "QwenDecoderLayerConfig hidden sizes must be positive"},
        {"16 over 6",
         [](auto& c) {
             // Both counts are positive, so the earlier check passes; 16 divided by 6 leaves 4, so
             // the query heads can't be shared out evenly over the kv heads.
             c.num_attention_heads = 16;
             c.num_key_value_heads = 6;
         },
         "QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads"},
        {"cast to q8",
         [](auto& c) {
             // A block-quantised type is a valid ggml type but not one of the three float types a
             // cast may target.
             c.activation_cast.enabled = true;
             c.activation_cast.type = GGML_TYPE_Q8_0;
         },
         "QwenDecoderLayerConfig activation cast supports only f32, f16, and bf16"},
        {"fused rounding to f16 while disabled",
         [](auto& c) {
             // Unlike the case above, this one doesn't turn casting on. The rule that fused
             // rounding goes with bf16 is checked all the same, so a bad pair can't lie dormant in
             // a config.
             c.activation_cast.type = GGML_TYPE_F16;
             c.activation_cast.fused_bf16_rounding = true;
         },
         "QwenDecoderLayerConfig fused activation rounding requires bf16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new config for each case keeps one case's damage out of the next.
        DecoderLayerConfig config = tiny_layer_config();
        c.change(config);
        // The error has to come from the constructor: no graph or weights exist here that a later
        // build could complain about.
        expect_error([&] { DecoderLayerModule{config}; }, c.message);
    }
    // The accepted counterpart of 16 over 6: 16 over 8 gives two query heads per kv head, and
    // construction succeeds.
    DecoderLayerConfig config = tiny_layer_config();
    config.num_attention_heads = 16;
    config.num_key_value_heads = 8;
    EXPECT_STREQ(DecoderLayerModule(config).schema()->name, "QwenDecoderLayer");
}

// Runs the same input through each attention lowering and weight layout. All must match one
// reference, so the values alone can't show which path ran; the number of flash attention nodes
// does.
TEST(DecoderLayerModuleTest, EveryLoweringAndLayoutMatchesTheReference) {
    struct Case {
        const char* name;
        std::int32_t impl;
        bool fast;
        bool masked;
        DecoderQKVLayout qkv;
        DecoderMLPLayout mlp;
        // Flash attention nodes expected in the graph. The table shows that flash needs three
        // things together: a flash implementation, fast_attention on and a mask. Without any one
        // of them the layer falls back to eager attention and the count is 0.
        std::size_t flash_nodes;
    };
    const std::vector<Case> cases{
        {"eager, built-in causal mask", kEager, true, false, DecoderQKVLayout::Separate, DecoderMLPLayout::Separate, 0},
        {"flash asked, no mask: eager", kFlash, true, false, DecoderQKVLayout::Separate, DecoderMLPLayout::Separate, 0},
        {"eager with mask", kEager, true, true, DecoderQKVLayout::Separate, DecoderMLPLayout::Separate, 0},
        {"flash", kFlash, true, true, DecoderQKVLayout::Separate, DecoderMLPLayout::Separate, 1},
        {"grouped flash", kGroupedFlash, true, true, DecoderQKVLayout::Separate, DecoderMLPLayout::Separate, 1},
        {"grouped query is eager here", kGroupedQuery, true, true, DecoderQKVLayout::Separate,
         DecoderMLPLayout::Separate, 0},
        {"flash switched off", kFlash, false, true, DecoderQKVLayout::Separate, DecoderMLPLayout::Separate, 0},
        {"packed qkv", kEager, true, true, DecoderQKVLayout::Packed, DecoderMLPLayout::Separate, 0},
        {"fused mlp", kEager, true, true, DecoderQKVLayout::Separate, DecoderMLPLayout::SeparateFused, 0},
        {"packed gate/up", kFlash, true, true, DecoderQKVLayout::Packed, DecoderMLPLayout::PackedGateUp, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderLayerConfig config = tiny_layer_config();
        config.attention_impl = c.impl;
        config.fast_attention = c.fast;
        config.qkv_layout = static_cast<std::int32_t>(c.qkv);
        config.mlp_layout = static_cast<std::int32_t>(c.mlp);
        // A new graph for each case; out refers to tensors inside it, so run has to live until the
        // values have been compared.
        LayerRun run;
        const DecoderLayerOutputs out = run.build(config, tiny_f32_weights().layer(0), c.masked);
        // This looks only at the structure of the graph reachable from the output, so it can come
        // before anything is computed.
        EXPECT_EQ(nodes_with_op(out.output, GGML_OP_FLASH_ATTN_EXT).size(), c.flash_nodes);
        expect_layer_reference(run.graph, out);
    }
}

TEST(DecoderLayerModuleTest, QuantisedAndHalfPrecisionWeightsStayNearTheReference) {
    // The products round their activations to the weights' precision too.
    struct Case {
        assets::TensorStorageType storage;
        double tolerance;
    };
    // The 8-bit blocks lose more than half precision does, so their limit is six times as wide:
    // 3e-2 against 5e-3.
    for (const Case& c : {Case{assets::TensorStorageType::f16, 5e-3}, Case{assets::TensorStorageType::q8_0, 3e-2}}) {
        SCOPED_TRACE(static_cast<int>(c.storage));
        // Declared before run, so it is destroyed after the graph that reads its tensors.
        const TinyDecoderWeights weights(c.storage);
        LayerRun run;
        expect_layer_reference(run.graph, run.build(tiny_layer_config(), weights.layer(0), true), c.tolerance);
    }
}

// Three earlier steps before four new ones at positions 3..6.
struct PrefixRun {
    ModuleGraph graph;
    // The stored layer_prefix output belongs to exactly these inputs. Changing a seed, a size or a
    // scale here makes the comparison with it fail.
    TensorValue input = graph.input(TensorShape::from_dims({1, 4, kHidden}), seeded(7002, 4 * kHidden, 1.0f));
    TensorValue steps = positions(graph, 4, 3);
    // The prefix has 3 steps in the layout in which the layer returns its own keys and values, so
    // a former result could be passed in the same way.
    TensorValue key =
        graph.input(TensorShape::from_dims({1, 3, kKvHeads, kHeadDim}), seeded(7003, 3 * kKvHeads * kHeadDim, 1.0f));
    TensorValue value =
        graph.input(TensorShape::from_dims({1, 3, kKvHeads, kHeadDim}), seeded(7004, 3 * kKvHeads * kHeadDim, 1.0f));
    // Four query rows against 3 prefix steps plus 4 new ones, hence 7 key columns. Each row sees
    // the whole prefix and the new steps up to itself: the first row sees 4 columns, the last all
    // 7.
    TensorValue mask = graph.input(TensorShape::from_dims({1, 1, 4, 7}),
                                   mask_floats(causal_suffix_mask_values(1, 4, 3)), GGML_TYPE_F16);
};

// With or without the mask, and with flash or eager attention, the result must be the one stored
// output, so the layer's own causal rule has to count the prefix as visible.
TEST(DecoderLayerModuleTest, NewStepsSeeTheWholePrefixWithOrWithoutAMask) {
    struct Case {
        const char* name;
        bool masked;
        std::int32_t impl;
        // Flash attention over a prefix has to be allowed separately. The last two cases both ask
        // for flash with a mask and differ only in this value.
        std::int32_t prefix_flash;
        // Whether the returned key and value include the prefix or hold just the new steps.
        bool full_kv;
    };
    for (const Case& c : {Case{"no mask", false, kEager, 0, false}, Case{"suffix mask", true, kEager, 0, true},
                          Case{"flash over the prefix", true, kFlash, 1, false},
                          Case{"flash not allowed with a prefix", true, kFlash, 0, false}}) {
        SCOPED_TRACE(c.name);
        DecoderLayerConfig config = tiny_layer_config();
        config.attention_impl = c.impl;
        config.prefix_flash_attention = c.prefix_flash;
        config.return_full_kv = c.full_kv;
        PrefixRun run;
        const DecoderLayerOutputs out =
            DecoderLayerModule(config).build(run.graph.context(), run.input, run.steps, tiny_f32_weights().layer(0),
                                             run.key, run.value, c.masked ? std::optional(run.mask) : std::nullopt);
        EXPECT_EQ(nodes_with_op(out.output, GGML_OP_FLASH_ATTN_EXT).size(), c.prefix_flash == 1 ? 1u : 0u);
        // With the full key and value there are 3 + 4 = 7 steps, otherwise the 4 new ones. A
        // caller that appends to its own cache must not get the prefix back a second time.
        EXPECT_EQ(out.key.shape.dims[1], c.full_kv ? 7 : 4);
        expect_close(run.graph.compute(out.output), decoder_fixture().expected("layer_prefix", "output"));
    }

    // A key without its value is refused. The prefix is an argument of build(), not part of the
    // config, so the error can come only from there and not from the constructor.
    PrefixRun run;
    expect_error(
        [&] {
            DecoderLayerModule(tiny_layer_config())
                .build(run.graph.context(), run.input, run.steps, tiny_f32_weights().layer(0), run.key, std::nullopt,
                       std::nullopt);
        },
        "Qwen decoder layer requires both prefix_key and prefix_value or neither");
}

// A long mask-free prompt scores blocks of 64 query rows against the keys up to each block's
// edge. Past a block's edge the probabilities are zeros, so with every span a whole number of
// vector widths the sums are the same bits; a row count off those widths takes another product
// kernel for the whole rows than for the blocks, which differs by float rounding only.
TEST(DecoderLayerModuleTest, EagerScoresInBlocksMatchOneBlock) {
    struct Case {
        const char* name;
        std::int64_t batch;
        std::int64_t rows;
        std::int64_t prefix;
        // The row count divided by 64 and rounded up: 200 rows make blocks of 64, 64, 64 and 8, so
        // 4; 130 rows make 64, 64 and 2, so 3. The prefix adds keys to each block but no query
        // rows, so it doesn't change the count.
        std::size_t blocks;
        // Largest absolute difference allowed for any output value. Zero demands equal results,
        // which holds for the cases whose rows and prefix are multiples of 64.
        float bound;
    };
    for (const Case& c : {Case{"four blocks, short last", 1, 200, 0, 4, 1e-6f},
                          Case{"two sequences", 2, 130, 0, 3, 1e-6f}, Case{"after a prefix", 1, 150, 37, 3, 1e-6f},
                          Case{"whole blocks", 1, 192, 0, 3, 0.0f},
                          Case{"whole blocks after a prefix", 2, 128, 64, 2, 0.0f}}) {
        SCOPED_TRACE(c.name);
        // Builds and computes the same layer under a given score limit. Inputs come from fixed
        // seeds, so two calls differ in nothing but eager_score_bytes: 0 leaves the scores in one
        // piece and 1 splits them.
        const auto run = [&](std::int64_t score_bytes) {
            DecoderLayerConfig config = tiny_layer_config();
            config.eager_score_bytes = score_bytes;
            ModuleGraph graph;
            const TensorValue input = graph.input(TensorShape::from_dims({c.batch, c.rows, kHidden}),
                                                  seeded(7101, c.batch * c.rows * kHidden, 1.0f));
            // Both stay empty without a prefix. They are always set together, because the layer
            // refuses one without the other.
            std::optional<TensorValue> key;
            std::optional<TensorValue> value;
            if (c.prefix > 0) {
                const TensorShape shape = TensorShape::from_dims({c.batch, c.prefix, kKvHeads, kHeadDim});
                key = graph.input(shape, seeded(7102, c.batch * c.prefix * kKvHeads * kHeadDim, 1.0f));
                value = graph.input(shape, seeded(7103, c.batch * c.prefix * kKvHeads * kHeadDim, 1.0f));
            }
            // New rows are numbered on from the prefix: 150 rows after 37 steps take positions 37
            // to 186. No mask is given, since the blocks belong to the mask-free eager path.
            const DecoderLayerOutputs out =
                DecoderLayerModule(config).build(graph.context(), input, positions(graph, c.rows, c.prefix),
                                                 tiny_f32_weights().layer(0), key, value, std::nullopt);
            // Each block is placed into the full result by one SET node, so counting them proves
            // that the split took place and the comparison below isn't between two equal graphs.
            EXPECT_EQ(nodes_with_op(out.output, GGML_OP_SET).size(), score_bytes == 0 ? 0u : c.blocks);
            return graph.compute(out.output);
        };
        const std::vector<float> whole = run(0);
        const std::vector<float> blocked = run(1);
        // Stops the test on a size mismatch, because the loop below indexes both vectors by the
        // length of whole.
        ASSERT_EQ(blocked.size(), whole.size());
        float worst = 0.0f;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            worst = std::max(worst, std::fabs(blocked[i] - whole[i]));
        }
        EXPECT_LE(worst, c.bound);
    }
}

// Gate and up projections can be joined in one GLU node, but that node hides the activation inside
// it. When the activation has to be cast on its own, the layer must go back to separate steps, and
// the result must stay the same either way.
TEST(DecoderLayerModuleTest, FusedGatedUnitOnlyWhenNoMlpPointIsCast) {
    struct Case {
        const char* name;
        DecoderMLPLayout layout;
        bool cast_activation;
        std::size_t glu_nodes;
    };
    for (const Case& c : {Case{"separate", DecoderMLPLayout::Separate, false, 0},
                          Case{"separate fused", DecoderMLPLayout::SeparateFused, false, 1},
                          Case{"packed", DecoderMLPLayout::PackedGateUp, false, 1},
                          Case{"packed with a cast activation", DecoderMLPLayout::PackedGateUp, true, 0},
                          Case{"separate fused with a cast activation", DecoderMLPLayout::SeparateFused, true, 0}}) {
        SCOPED_TRACE(c.name);
        DecoderLayerConfig config = tiny_layer_config();
        config.mlp_layout = static_cast<std::int32_t>(c.layout);
        config.activation_cast.enabled = c.cast_activation;
        // Casting f32 to f32 changes no value, so the cast cases can still be compared with the
        // uncast layout. The flag for the activation is set in every case; whether it takes effect
        // depends on enabled.
        config.activation_cast.type = GGML_TYPE_F32;
        config.activation_cast.cast_mlp_activation = true;
        ModuleGraph graph;
        const std::vector<float> x = seeded(7005, 3 * kHidden, 1.0f);
        const TensorValue out = build_mlp(graph.context(), graph.input(TensorShape::from_dims({1, 3, kHidden}), x),
                                          config, tiny_f32_weights().layer(0).mlp);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_GLU).size(), c.glu_nodes);
        // The separate layout is itself the yardstick, so it is only checked for having no GLU
        // node.
        if (c.layout != DecoderMLPLayout::Separate) {
            config.mlp_layout = static_cast<std::int32_t>(DecoderMLPLayout::Separate);
            // A second graph over the same x, so that the two layouts share no nodes.
            ModuleGraph plain;
            const TensorValue expected =
                build_mlp(plain.context(), plain.input(TensorShape::from_dims({1, 3, kHidden}), x), config,
                          tiny_f32_weights().layer(0).mlp);
            expect_close(graph.compute(out), plain.compute(expected));
        }
    }

    DecoderLayerConfig config = tiny_layer_config();
    config.mlp_layout = static_cast<std::int32_t>(DecoderMLPLayout::PackedGateUp);
    // A copy, because the shared weights are used by the other tests and must keep their packed
    // projection.
    DecoderMLPWeights weights = tiny_f32_weights().layer(0).mlp;
    weights.gate_up_proj.reset();
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({1, 3, kHidden}), seeded(7005, 3 * kHidden, 1.0f));
    // Taken after the input has been added, so any difference later comes from build_mlp alone.
    const int before = graph.tensor_count();
    expect_error([&] { build_mlp(graph.context(), x, config, weights); },
                 "QwenMLPWeights.gate_up_proj is required for packed gate/up mode");
    // The missing weight must be noticed before the first tensor is made; a refused build leaves
    // nothing half built in the caller's graph.
    EXPECT_EQ(graph.tensor_count(), before);
}

// Makes a policy with casting on at all 13 listed points. The type and the choice between cast
// pairs and single rounding nodes are left to the caller, who must pair fused with bf16 to get
// past the config check.
DecoderActivationCastPolicy every_cast_point(std::int32_t type, bool fused) {
    DecoderActivationCastPolicy policy;
    policy.enabled = true;
    policy.type = type;
    policy.fused_bf16_rounding = fused;
    // The loop writes through pointers into the local policy. A cast point that isn't in this list
    // keeps its default value, so a new one has to be added here to be covered.
    for (bool* flag :
         {&policy.cast_input_norm, &policy.cast_qkv, &policy.cast_qk_norm, &policy.cast_rope, &policy.cast_cache_write,
          &policy.cast_attention, &policy.cast_output_proj, &policy.cast_attention_residual, &policy.cast_post_norm,
          &policy.cast_mlp_proj, &policy.cast_mlp_activation, &policy.cast_mlp_product, &policy.cast_mlp_residual}) {
        *flag = true;
    }
    return policy;
}

TEST(DecoderLayerModuleTest, ActivationCastsRoundAtEveryPoint) {
    // Kept in case order for the checks after the loop: 0 is f32, 1 the bf16 cast pairs, 2 the
    // bf16 rounding nodes and 3 f16.
    std::vector<std::vector<float>> outputs;
    struct Case {
        const char* name;
        std::int32_t type;
        bool fused;
        double tolerance;  // against the full-precision reference
    };
    // The limits follow the precision of the types: bf16 stores 7 fraction bits and f16 stores 10,
    // so bf16 is allowed 0.1 and f16 2e-2, while f32 must stay as close as a run without casts.
    for (const Case& c :
         {Case{"f32 casts change nothing", GGML_TYPE_F32, false, 1e-5},
          Case{"bf16 cast pairs", GGML_TYPE_BF16, false, 0.1}, Case{"bf16 rounding nodes", GGML_TYPE_BF16, true, 0.1},
          Case{"f16 cast pairs", GGML_TYPE_F16, false, 2e-2}}) {
        SCOPED_TRACE(c.name);
        DecoderLayerConfig config = tiny_layer_config();
        config.activation_cast = every_cast_point(c.type, c.fused);
        LayerRun run;
        const DecoderLayerOutputs out = run.build(config, tiny_f32_weights().layer(0), true);
        const std::size_t rounding = nodes_with_unary(out.output, GGML_UNARY_OP_ROUND_BF16).size();
        if (c.fused) {
            // Every cast point but the strided q/k/v slices of a packed projection has dense rows.
            EXPECT_GE(rounding, 10u);
        } else {
            // Cast pairs go to the narrow type and back with ordinary casts, so no rounding node
            // may show up, for bf16 either.
            EXPECT_EQ(rounding, 0u);
        }
        outputs.push_back(run.graph.compute(out.output));
        expect_close(outputs.back(), decoder_fixture().expected("layer", "output"), c.tolerance, c.tolerance);
    }
    // One rounding node rounds exactly as the cast pair does.
    EXPECT_EQ(outputs[1], outputs[2]);
    // Shows that bf16 rounding really changed the numbers. If the casts were dropped, both bf16
    // runs would equal the f32 run and the equality above would prove nothing.
    EXPECT_NE(outputs[0], outputs[1]);
}

TEST(DecoderLayerModuleTest, WithoutPositionEncodingNothingRotates) {
    DecoderLayerConfig config = tiny_layer_config();
    // The value 1 turns rotation off for this layer, as the missing ROPE nodes below confirm.
    config.position_encoding = 1;
    ModuleGraph graph;
    const TensorValue input = graph.input(TensorShape::from_dims({2, 5, kHidden}), tiny_input());
    // Positions are not read at all, whatever their type.
    const TensorValue unused = graph.input(TensorShape::from_dims({3}), {0, 0, 0});
    // The unused tensor has 3 entries for 5 steps, so a build that did read it would have the
    // wrong length.
    const DecoderLayerOutputs out = DecoderLayerModule(config).build(
        graph.context(), input, unused, tiny_f32_weights().layer(0), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(nodes_with_op(out.output, GGML_OP_ROPE).empty());
    // There is no reference for an unrotated layer, so this shows just that the graph runs and
    // yields 2 sequences of 5 steps.
    EXPECT_EQ(graph.compute(out.output).size(), static_cast<std::size_t>(2 * 5 * kHidden));
}

// ---- Builds over a static cache -------------------------------------------------------------

constexpr std::int64_t kCacheSteps = 8;

// One sequence (the fixture's first) decoded step by step through one graph over persistent
// caches written at graph-supplied slots; the step outputs must equal the full build's.
void expect_direct_steps_match_reference(DecoderLayerConfig config, ggml_type cache_type, double tolerance) {
    // The config was passed by value, so the caller's copy keeps its own update mode.
    config.static_cache_update = kDirect;
    StepGraph step;
    const TensorShape cache_shape = TensorShape::from_dims({1, kCacheSteps, kKvHeads, kHeadDim});
    // The caches are inputs of the step graph, so what one compute writes into them is still there
    // for the next. Their type can differ from the f32 weights; values are then rounded as they
    // are stored.
    const TensorValue key_cache = step.input(cache_shape, cache_type);
    const TensorValue value_cache = step.input(cache_shape, cache_type);
    const TensorValue input = step.input(TensorShape::from_dims({1, 1, kHidden}));
    const TensorValue position = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
    // The cache row to write is data and not part of the graph, which is why a single graph serves
    // for all steps.
    const TensorValue slot = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
    // One query step against all 8 cache slots. The width stays fixed while the number of filled
    // slots grows, so the mask has to hide the rest.
    const TensorValue mask = step.input(TensorShape::from_dims({1, 1, 1, kCacheSteps}), GGML_TYPE_F16);
    const DecoderLayerOutputs out = DecoderLayerModule(config).build_with_static_cache_tail(
        step.context(), step.graph(), input, position, tiny_f32_weights().layer(0), key_cache, value_cache, slot, mask);
    step.finish({out.output});
    // All 8 slots take part in the graph though only the first few have been written. Clearing
    // them keeps leftover memory out of the products, where a NaN could outlast the mask.
    ggml_backend_tensor_memset(key_cache.tensor, 0, 0, ggml_nbytes(key_cache.tensor));
    ggml_backend_tensor_memset(value_cache.tensor, 0, 0, ggml_nbytes(value_cache.tensor));

    const std::vector<float> x = tiny_input();
    const std::vector<float> expected = decoder_fixture().expected("layer", "output");
    std::vector<std::uint16_t> scratch;
    // Steps must run in order from 0, as step t reads the keys and values that steps 0 to t - 1
    // left in the caches.
    for (std::int32_t t = 0; t < 5; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        // The data holds two sequences one after the other. Treating it as a batch of 1 picks from
        // the first: for t = 2 that is the floats from 2 * kHidden up to 3 * kHidden.
        core::write_tensor_f32(input, steps_of(x, 1, 5, kHidden, t, 1));
        core::write_tensor_i32(position, {t});
        core::write_tensor_i32(slot, {t});
        // Rewritten for each step because one more slot becomes visible: at t = 2 the query may
        // see slots 0 to 2, its own included, and 3 to 7 stay hidden.
        write_decoder_cached_step_mask(mask.tensor, scratch, kCacheSteps, t, t);
        step.compute();
        expect_close(core::read_tensor_f32(out.output.tensor), steps_of(expected, 1, 5, kHidden, t, 1), tolerance,
                     tolerance);
    }
}

TEST(DecoderLayerStaticCacheTest, EveryCacheLoweringDecodesLikeTheFullSequence) {
    struct Case {
        const char* name;
        std::int32_t impl;
        // The cache has 8 steps, so a minimum of 8 lies right on the threshold and 9 just above
        // it. Both must decode alike; the next test checks by node count which form was built.
        std::int64_t grouped_query_min;
        std::int32_t optimized_write;
    };
    for (const Case& c :
         {Case{"eager", kEager, 0, 0}, Case{"flash", kFlash, 0, 0}, Case{"grouped flash", kGroupedFlash, 0, 1},
          Case{"grouped query", kGroupedQuery, 8, 0}, Case{"grouped query below its threshold", kGroupedQuery, 9, 0}}) {
        SCOPED_TRACE(c.name);
        DecoderLayerConfig config = tiny_layer_config();
        config.static_cache_attention_impl = c.impl;
        config.grouped_query_min_cache_steps = c.grouped_query_min;
        config.optimized_cache_write = c.optimized_write;
        expect_direct_steps_match_reference(config, GGML_TYPE_F32, 1e-5);
    }
    // Half-precision caches round each stored key and value, and later steps read the rounded
    // ones, hence the wider limit.
    expect_direct_steps_match_reference(tiny_layer_config(), GGML_TYPE_F16, 2e-3);
}

// Tells the split and the joint form of grouped query attention apart by their softmax nodes,
// since their results agree.
TEST(DecoderLayerStaticCacheTest, GroupedQueryRunsOneAttentionPerQueryHeadOnlyPastItsThreshold) {
    struct Case {
        const char* name;
        std::int64_t threshold;
        std::int64_t query_heads;
        std::size_t softmaxes;
    };
    // The split form needs a threshold above zero, a cache of at least that length and more query
    // heads than kv heads. The first case has all three (8 steps against 4) and each other case
    // lacks one: 8 is below 9, 0 means no threshold, or the head counts are equal.
    for (const Case& c : {Case{"long cache", 4, kHeads, 4}, Case{"short cache", 9, kHeads, 1},
                          Case{"no threshold", 0, kHeads, 1}, Case{"one query head per kv head", 4, kKvHeads, 1}}) {
        SCOPED_TRACE(c.name);
        DecoderLayerConfig config = tiny_layer_config();
        config.static_cache_attention_impl = kGroupedQuery;
        config.grouped_query_min_cache_steps = c.threshold;
        config.num_attention_heads = c.query_heads;
        config.static_cache_update = kDirect;
        // A copy, so the projections replaced below leave the shared weights alone.
        DecoderLayerWeights weights = tiny_f32_weights().layer(0);
        StepGraph step;
        const TensorShape cache_shape = TensorShape::from_dims({1, kCacheSteps, kKvHeads, kHeadDim});
        if (c.query_heads != kHeads) {
            // Fewer query heads read only the leading rows of the projection weights.
            weights.self_attention.q_proj.weight =
                step.input(TensorShape::from_dims({c.query_heads * kHeadDim, kHidden}));
            // The output projection maps back to the hidden size, so its dimensions are those of
            // the query projection the other way round.
            weights.self_attention.o_proj.weight =
                step.input(TensorShape::from_dims({kHidden, c.query_heads * kHeadDim}));
        }
        // The graph is neither finished nor computed. Its inputs carry no data, and only the kinds
        // of nodes built are counted.
        const DecoderLayerOutputs out = DecoderLayerModule(config).build_with_static_cache_tail(
            step.context(), step.graph(), step.input(TensorShape::from_dims({1, 1, kHidden})),
            step.input(TensorShape::from_dims({1}), GGML_TYPE_I32), weights, step.input(cache_shape),
            step.input(cache_shape), step.input(TensorShape::from_dims({1}), GGML_TYPE_I32),
            step.input(TensorShape::from_dims({1, 1, 1, kCacheSteps}), GGML_TYPE_F16));
        EXPECT_EQ(nodes_with_op(out.output, GGML_OP_SOFT_MAX).size(), c.softmaxes);
        EXPECT_TRUE(nodes_with_op(out.output, GGML_OP_FLASH_ATTN_EXT).empty());
    }
}

TEST(DecoderLayerStaticCacheTest, ViewCopyWritesTheLastStepOfTheTensorsItIsGiven) {
    // The caches live in one graph; each step is a graph over views of their first t + 1 steps.
    StepGraph holder;
    const TensorShape cache_shape = TensorShape::from_dims({1, kCacheSteps, kKvHeads, kHeadDim});
    const TensorValue key_cache = holder.input(cache_shape);
    const TensorValue value_cache = holder.input(cache_shape);
    // Finished with no outputs, just so that the caches have memory before the step graphs make
    // views of it. The holder is declared outside the loop and so outlives every one of those
    // graphs.
    holder.finish({});
    const std::vector<float> x = tiny_input();
    const std::vector<float> expected = decoder_fixture().expected("layer", "output");
    const std::vector<float> expected_keys = decoder_fixture().expected("layer", "key");
    for (std::int64_t t = 0; t < 5; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        // The view length is part of the tensor shapes, so unlike the slot-driven update each step
        // needs a new graph.
        StepGraph step;
        // A view of cache steps 0 to t. At t = 2 it covers 3 steps, and the new key and value go
        // into the last of them, slot 2 of the underlying cache.
        const auto view = [&](const TensorValue& cache) {
            return runtime::view_transformer_kv_cache_steps(step.context(), cache, 0, t + 1, kKvHeads, kHeadDim, "test",
                                                            GGML_TYPE_F32, 0);
        };
        const TensorValue input = step.input(TensorShape::from_dims({1, 1, kHidden}));
        const TensorValue position = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
        const TensorValue mask = step.input(TensorShape::from_dims({1, 1, 1, t + 1}), GGML_TYPE_F16);
        // No slot is passed: the length of the views already says where to write. The config keeps
        // the update mode of tiny_layer_config() instead of switching to direct rows.
        const DecoderLayerOutputs out = DecoderLayerModule(tiny_layer_config())
                                            .build_with_static_cache_tail(step.context(), step.graph(), input, position,
                                                                          tiny_f32_weights().layer(0), view(key_cache),
                                                                          view(value_cache), std::nullopt, mask);
        // Only the new step is returned, not the whole view.
        EXPECT_EQ(out.key.shape, TensorShape::from_dims({1, 1, kKvHeads, kHeadDim}));
        step.finish({out.output});
        core::write_tensor_f32(input, steps_of(x, 1, 5, kHidden, t, 1));
        core::write_tensor_i32(position, {static_cast<std::int32_t>(t)});
        // An all-zero mask hides nothing. That is right here, because the view holds past steps
        // and the current one but no unwritten slots.
        core::write_tensor_float(mask, std::vector<float>(static_cast<std::size_t>(t + 1), 0.0f));
        step.compute();
        expect_close(core::read_tensor_f32(out.output.tensor), steps_of(expected, 1, 5, kHidden, t, 1));
    }
    // Reads the shared cache itself to show that the writes through the views landed there. The
    // resize drops the 3 slots that were never written, leaving 5 steps to compare with the
    // reference keys.
    std::vector<float> keys = core::read_tensor_f32(key_cache.tensor);
    keys.resize(5 * kKvHeads * kHeadDim);
    expect_close(keys, steps_of(expected_keys, 1, 5, kKvHeads * kHeadDim, 0, 5));
}

TEST(DecoderLayerStaticCacheTest, BlocksWriteChunksOfOneSequence) {
    DecoderLayerConfig config = tiny_layer_config();
    config.static_cache_update = kDirect;
    StepGraph holder;
    const TensorShape cache_shape = TensorShape::from_dims({1, kCacheSteps, kKvHeads, kHeadDim});
    const TensorValue key_cache = holder.input(cache_shape);
    const TensorValue value_cache = holder.input(cache_shape);
    holder.finish({});
    const std::vector<float> x = tiny_input();
    const std::vector<float> expected = decoder_fixture().expected("layer", "output");
    // A prefill in chunks of three and two steps.
    using Chunk = std::pair<std::int64_t, std::int64_t>;
    // The order matters: the second chunk attends to the three steps the first has written. Each
    // chunk has its own step count, so each gets its own graph over the same caches.
    for (const auto& [first, count] : {Chunk{0, 3}, Chunk{3, 2}}) {
        SCOPED_TRACE("chunk from " + std::to_string(first));
        StepGraph step;
        const TensorValue input = step.input(TensorShape::from_dims({1, count, kHidden}));
        const TensorValue position = step.input(TensorShape::from_dims({count}), GGML_TYPE_I32);
        const TensorValue slots = step.input(TensorShape::from_dims({count}), GGML_TYPE_I32);
        // One row per new step against all 8 slots, as rows within a chunk see different numbers
        // of steps.
        const TensorValue mask = step.input(TensorShape::from_dims({1, 1, count, kCacheSteps}), GGML_TYPE_F16);
        const DecoderLayerOutputs out = DecoderLayerModule(config).build_with_static_cache_block(
            step.context(), step.graph(), input, position, tiny_f32_weights().layer(0), key_cache, value_cache, slots,
            mask);
        step.finish({out.output});
        core::write_tensor_f32(input, steps_of(x, 1, 5, kHidden, first, count));
        core::write_tensor_i32(position, decoder_position_ids(count, first));
        // Slots equal positions while the cache fills from the start: the second chunk uses 3 and
        // 4 for both.
        core::write_tensor_i32(slots, decoder_position_ids(count, first));
        // Row i of a chunk sees the slots up to first + i. In the second chunk the first row sees
        // slots 0 to 3 and the second row 0 to 4, so a step can't look at a later one in its own
        // chunk.
        core::write_tensor_float(mask, cache_mask(count, kCacheSteps, first));
        step.compute();
        expect_close(core::read_tensor_f32(out.output.tensor), steps_of(expected, 1, 5, kHidden, first, count));
    }
}

TEST(DecoderLayerStaticCacheTest, BatchedTailDecodesEveryRowWithItsOwnPosition) {
    DecoderLayerConfig config = tiny_layer_config();
    config.static_cache_update = kDirect;
    const std::vector<float> x = tiny_input();
    const std::vector<float> expected = decoder_fixture().expected("layer", "output");
    struct Case {
        const char* name;
        // Either one position for each of the two rows or a single one that both share.
        std::int64_t position_count;
        std::int64_t attended;  // mask width
        core::BackendType backend_type;
    };
    // An attended width of 5 is enough for the third case because only five steps are decoded; the
    // cache itself still has 8 slots per row.
    for (const Case& c : {Case{"per-row positions", 2, kCacheSteps, core::BackendType::cpu},
                          Case{"shared position", 1, kCacheSteps, core::BackendType::cpu},
                          Case{"attention over the first slots", 2, 5, core::BackendType::cpu},
                          Case{"dense position slices for Vulkan", 2, kCacheSteps, core::BackendType::vulkan}}) {
        SCOPED_TRACE(c.name);
        StepGraph step(c.backend_type);
        const TensorShape cache_shape = TensorShape::from_dims({2, kCacheSteps, kKvHeads, kHeadDim});
        const TensorValue key_cache = step.input(cache_shape);
        const TensorValue value_cache = step.input(cache_shape);
        const TensorValue input = step.input(TensorShape::from_dims({2, 1, kHidden}));
        const TensorValue position = step.input(TensorShape::from_dims({c.position_count}), GGML_TYPE_I32);
        // One flat index per row, counted over the slots of both rows together.
        const TensorValue slots = step.input(TensorShape::from_dims({2}), GGML_TYPE_I32);
        const TensorValue mask = step.input(TensorShape::from_dims({2, 1, 1, c.attended}), GGML_TYPE_F16);
        const DecoderLayerOutputs out = DecoderLayerModule(config).build_with_static_cache_tail_batched(
            step.context(), step.graph(), input, position, tiny_f32_weights().layer(0), key_cache, value_cache, slots,
            mask);
        // Query and key are rotated separately. With a position per row each of the two rows also
        // needs its own rotation, so 2 * 2 = 4 nodes; with a shared position one pair does for
        // both.
        EXPECT_EQ(nodes_with_op(out.output, GGML_OP_ROPE).size(), c.position_count == 2 ? 4u : 2u);
        // Vulkan reads every row's position from a dense tensor, not from an offset view.
        std::size_t offset_positions = 0;
        // The second source of a ggml rope node is its position tensor.
        for (const ggml_tensor* rope : nodes_with_op(out.output, GGML_OP_ROPE)) {
            offset_positions += core::has_backend_addressable_layout(rope->src[1]) ? 0 : 1;
        }
        // On the CPU the positions are views into one tensor. Row 0 starts at offset zero and
        // isn't counted, so the 2 come from the query and key rotations of row 1.
        EXPECT_EQ(offset_positions, c.position_count == 2 && c.backend_type == core::BackendType::cpu ? 2u : 0u);
        step.finish({out.output});
        ggml_backend_tensor_memset(key_cache.tensor, 0, 0, ggml_nbytes(key_cache.tensor));
        ggml_backend_tensor_memset(value_cache.tensor, 0, 0, ggml_nbytes(value_cache.tensor));
        std::vector<std::uint16_t> scratch;
        for (std::int32_t t = 0; t < 5; ++t) {
            SCOPED_TRACE("step " + std::to_string(t));
            core::write_tensor_f32(input, steps_of(x, 2, 5, kHidden, t, 1));
            core::write_tensor_i32(position, std::vector<std::int32_t>(static_cast<std::size_t>(c.position_count), t));
            // The caches are addressed as one run of 2 * 8 slots, so row b at step t writes slot b
            // * 8 + t: at t = 2 these are 2 and 10. Without the added 8 both rows would write into
            // the first sequence.
            core::write_tensor_i32(slots, {t, static_cast<std::int32_t>(kCacheSteps) + t});
            write_decoder_batched_cached_step_mask(mask.tensor, scratch, 2, c.attended, t, t);
            step.compute();
            // With a batch of 2, steps_of takes step t from each sequence, so a mix-up between the
            // rows would show.
            expect_close(core::read_tensor_f32(out.output.tensor), steps_of(expected, 2, 5, kHidden, t, 1));
        }
    }
}

// Each build is expected to throw, so the step graph is never finished or computed and its inputs
// need no data.
TEST(DecoderLayerStaticCacheTest, RefusedStaticCacheBuilds) {
    DecoderLayerConfig view_copy = tiny_layer_config();
    DecoderLayerConfig direct = tiny_layer_config();
    direct.static_cache_update = kDirect;
    StepGraph step;
    const TensorValue cache = step.input(TensorShape::from_dims({2, kCacheSteps, kKvHeads, kHeadDim}));
    const TensorValue single_cache = step.input(TensorShape::from_dims({1, kCacheSteps, kKvHeads, kHeadDim}));
    const TensorValue two_steps = step.input(TensorShape::from_dims({2, 2, kHidden}));
    const TensorValue one_step = step.input(TensorShape::from_dims({2, 1, kHidden}));
    const TensorValue single = step.input(TensorShape::from_dims({1, 1, kHidden}));
    const TensorValue index = step.input(TensorShape::from_dims({2}), GGML_TYPE_I32);
    const TensorValue three = step.input(TensorShape::from_dims({3}), GGML_TYPE_I32);
    const TensorValue one = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
    const TensorValue mask = step.input(TensorShape::from_dims({2, 1, 1, kCacheSteps}), GGML_TYPE_F16);
    const DecoderLayerWeights& weights = tiny_f32_weights().layer(0);
    auto& context = step.context();
    ggml_cgraph* graph = step.graph();
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* message;
    };
    // Returns a closure that runs later, inside expect_error. Input and positions are copied into
    // it, but the config is held by reference, so it has to outlive the cases, as direct and
    // view_copy do.
    const auto batched = [&](const DecoderLayerConfig& config, const TensorValue& input, const TensorValue& positions) {
        return [&, input, positions] {
            DecoderLayerModule(config).build_with_static_cache_tail_batched(context, graph, input, positions, weights,
                                                                            cache, cache, index, mask);
        };
    };
    const std::vector<Case> cases{
        {"block of two sequences",
         [&] {
             // The input has a batch of 2 while the update mode is the right one, so the batch
             // alone causes the refusal.
             DecoderLayerModule(direct).build_with_static_cache_block(context, graph, two_steps, index, weights, cache,
                                                                      cache, index, mask);
         },
         "Qwen static-cache blocks require a single sequence and DirectSetRows"},
        {"batched steps", batched(direct, two_steps, index),
         "Qwen decoder batched static-cache update requires [batch, 1, hidden] input"},
        {"batched view copy", batched(view_copy, one_step, index),
         "Qwen decoder batched static-cache update supports only DirectSetRows"},
        {"batched positions", batched(direct, one_step, three),
         "Qwen decoder batched static-cache RoPE positions must be [1] or [batch]"},
        {"no slot",
         [&] {
             // Leaving out the slot is fine when views mark the place to write, but direct rows
             // have nothing else to tell them where the step goes.
             DecoderLayerModule(direct).build_with_static_cache_tail(context, graph, single, one, weights, single_cache,
                                                                     single_cache, std::nullopt, mask);
         },
         "Qwen decoder direct static-cache update requires cache_slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole build runs inside the check, so an error from either the constructor or the
        // build call would be compared with the message.
        expect_error(c.build, c.message);
    }
}

}  // namespace
}  // namespace engine::modules
