/*
 * Runs DitModule on small fixture cases and compares its output with stored reference results. A
 * DitCaseRun supplies the module, the loaded weights, the inputs, a graph and the reference; build
 * only adds nodes to that graph, and compute then evaluates them. Several tests switch an input to
 * take another path through the network (a modulation bank, precomputed context keys, a value
 * mask, separate projections) and expect the same numbers. The remaining ones break one input or
 * setting and expect build, or build_modulations, to throw before anything is computed.
 */
#include "engine/modules/dit/dit_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/engine/modules/dit/dit_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::modules {
namespace {

using namespace dit_testing;
using model_writers::dit_test_cases;

// BF16 numerics round activations to 8 significant bits: where the engine's and the reference's
// sums differ in their last float bit, a rounding can land one BF16 step apart and move an output
// by some 1e-4. Unrounded BF16-mode biases already miss by more than 1e-3.
double tolerance(const DitTestCase& test_case) { return test_case.config.precision_mode == 1 ? 1e-3 : 1e-4; }

// Key and value cache tensors [1, slots, kv_heads, head_dim] for `blocks` blocks, every value `fill`.
std::vector<DitContextKV> cache_targets(DitGraph& graph, std::size_t blocks, std::int64_t slots,
                                        const DitAttentionConfig& a, float fill) {
    const TensorShape shape = TensorShape::from_dims({1, slots, a.kv_heads, a.head_dim});
    const std::vector<float> values(static_cast<std::size_t>(shape.num_elements()), fill);
    std::vector<DitContextKV> targets;
    for (std::size_t i = 0; i < blocks; ++i) {
        // Key and value get a tensor each, since they are written and read back separately; the
        // third member stays empty.
        targets.push_back({graph.input(shape, values), graph.input(shape, values), {}});
    }
    return targets;
}

// The self-attention cache of a run: the fixture's past keys and values, and targets for the
// first `tokens` positions of every batch row written from slot `first_slot` on.
DitSelfCacheInputs self_cache(DitCaseRun& run, std::int64_t tokens, std::int64_t first_slot, std::size_t targets,
                              std::size_t past) {
    DitSelfCacheInputs cache;
    const std::vector<DitContextKV> full = run.reference.past(run.graph);
    // The clamp lets a caller ask for more past blocks than the fixture holds and get them all,
    // while asking for fewer gives the short list that the out-of-range test needs.
    cache.past.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(std::min(past, full.size())));
    cache.tokens = tokens;
    const std::int64_t rows = run.inputs.latent.shape.dims[0] * tokens;
    // The cache is just long enough for the last row written. With 2 batch rows, 3 tokens and
    // first slot 2 there are 6 rows in 8 slots. The fill of -7 marks slots that nothing has
    // written.
    cache.targets = cache_targets(run.graph, targets, first_slot + rows, run.test_case.config.attention, -7.0f);
    std::vector<std::int32_t> slots;
    // Slots run on from one batch row to the next, so token t of batch row b belongs in slot
    // first_slot + b * tokens + t. In the example above, token 1 of row 1 goes to slot 2 + 3 + 1 =
    // 6.
    for (std::int64_t r = 0; r < rows; ++r) slots.push_back(static_cast<std::int32_t>(first_slot + r));
    cache.rows = run.graph.input_i32(TensorShape::from_dims({rows}), slots);
    return cache;
}

TEST(DitModuleTest, EveryCaseMatchesTheTorchReference) {
    for (const DitTestCase& test_case : dit_test_cases()) {
        SCOPED_TRACE(test_case.name);
        DitCaseRun run(test_case.name);
        // Cases recorded with past keys and values only match the reference when that past is fed
        // in. The append of one token comes along with it, as both travel in the same cache input.
        if (run.reference.has_input("past")) {
            run.inputs.self_cache = self_cache(run, 1, 0, 2, 2);
        }
        // The cgraph is passed for the cases with a cache: build refuses to append without one.
        const TensorValue out =
            run.module.build(run.graph.context(), run.inputs, run.dit.weights(), run.graph.cgraph());
        EXPECT_EQ(out.shape, run.reference.output_shape());
        expect_near_all(run.graph.compute({out}).front(), run.reference.output(), tolerance(test_case));
    }
}

// The current keys and values of every block land in the cache tensors at the given rows: the
// first `tokens` positions of each batch row, rotated and masked as the attention used them.
TEST(DitModuleTest, CacheAppendWritesTheCurrentKeysAndValuesAtTheRows) {
    DitCaseRun run("self_cache");
    const std::int64_t batch = run.inputs.latent.shape.dims[0];
    const std::int64_t frames = run.inputs.latent.shape.dims[1];
    const std::int64_t kv = run.test_case.config.attention.kv_heads;
    const std::int64_t hd = run.test_case.config.attention.head_dim;
    // One frame fewer than the latent has, so the token count and the frame count differ and a
    // mix-up of the two strides below would show.
    const std::int64_t tokens = frames - 1;
    run.inputs.self_cache = self_cache(run, tokens, 2, 2, 2);
    run.inputs.self_cache->cache_type = GGML_TYPE_F32;

    const TensorValue out = run.module.build(run.graph.context(), run.inputs, run.dit.weights(), run.graph.cgraph());
    // Only the output is asked for here, so the cache writes run because build has already put
    // them in the cgraph it was given. The targets can be read back only after this call.
    expect_near_all(run.graph.compute({out}).front(), run.reference.output(), 1e-4);
    const auto& captured = run.reference.captured().as_array();
    for (std::size_t block = 0; block < 2; ++block) {
        for (const std::string part : {"key", "value"}) {
            SCOPED_TRACE(part + " of block " + std::to_string(block));
            const std::vector<float> expected = DitReference::floats(captured[block].require(part));  // [B, kv, T, hd]
            const DitContextKV& target = run.inputs.self_cache->targets[block];
            // These slots must still hold the fill value exactly, which shows that the write
            // starts at slot 2 and not at the front of the cache.
            const std::vector<float> written = run.graph.read(part == "key" ? target.key : target.value);
            // The first two slots are not written.
            for (std::int64_t e = 0; e < 2 * kv * hd; ++e) EXPECT_EQ(written[e], -7.0f);
            // The cache stores the heads of one position side by side, while the reference stores
            // all frames of one head together, so each element is looked up through two different
            // indices. With 2 heads of width 4, 3 tokens and 4 frames, element e = 5 of token 2 in
            // batch row 1 is head 1, entry 1: it is at (2 + 3 + 2) * 8 + 5 = 61 in the cache and
            // at ((2 + 1) * 4 + 2) * 4 + 1 = 57 in the reference.
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t t = 0; t < tokens; ++t) {
                    for (std::int64_t e = 0; e < kv * hd; ++e) {
                        const std::int64_t h = e / hd;
                        const std::int64_t d = e % hd;
                        EXPECT_NEAR(written[(2 + b * tokens + t) * kv * hd + e],
                                    expected[((b * kv + h) * frames + t) * hd + d], 1e-4);
                    }
                }
            }
        }
    }
}

// The bank computed once per conditioning serves the blocks and the final norm exactly as the
// condition path does; its final two rows start at column 6 * num_layers * H.
TEST(DitModuleTest, ModulationBankPathEqualsTheConditionPath) {
    for (const char* name : {"adaln_fused", "adaln_general", "bf16_mode"}) {
        SCOPED_TRACE(name);
        DitCaseRun run(name);
        const TensorValue bank = run.module.build_modulations(run.graph.context(), run.inputs, run.dit.weights());
        // Six rows for each of the 2 layers and 2 for the final norm make 14 rows of width 16, or
        // 224 columns; the final two start at column 192.
        EXPECT_EQ(bank.shape, TensorShape::from_dims({run.inputs.latent.shape.dims[0], (6 * 2 + 2) * 16}));
        // The bank is a node of the same graph and has no values yet; the single compute below
        // evaluates it together with the blocks that use it.
        run.inputs.modulations = bank;
        // With a bank the time, global and auxiliary inputs are not read at all.
        run.inputs.time_features = {};
        run.inputs.global_condition = {};
        run.inputs.auxiliary_condition = {};
        // No cache is appended here, so build can do without a cgraph.
        const TensorValue out = run.module.build(run.graph.context(), run.inputs, run.dit.weights(), nullptr);
        expect_near_all(run.graph.compute({out}).front(), run.reference.output(), tolerance(run.test_case));
    }
}

// Context keys and values computed once per conditioning give the same network output.
TEST(DitModuleTest, PrecomputedContextKeysEqualTheContextPath) {
    for (const char* name : {"differential_context", "context_split", "bf16_mode"}) {
        SCOPED_TRACE(name);
        DitCaseRun run(name);
        DitForwardInputs& in = run.inputs;
        // This has to come before the context is cleared below, since the keys and values are
        // computed from it.
        in.context_kv = run.module.build_context(run.graph.context(), in.context, run.dit.weights());
        ASSERT_EQ(in.context_kv.size(), 2u);
        const auto& a = run.test_case.config.context_attention;
        // Context keys put the heads before the positions, unlike the self-attention cache
        // targets, which are laid out as slots, then heads.
        EXPECT_EQ(in.context_kv[0].key.shape,
                  TensorShape::from_dims({in.latent.shape.dims[0], a.kv_heads, in.context.shape.dims[1], a.head_dim}));
        // Differential attention needs a second set of keys; for the other cases that tensor must
        // stay unset.
        EXPECT_EQ(in.context_kv[0].second_key.valid(), a.differential);
        // With the context gone, a matching output can only come from the precomputed keys and
        // values.
        in.context = {};
        const TensorValue out = run.module.build(run.graph.context(), in, run.dit.weights(), nullptr);
        expect_near_all(run.graph.compute({out}).front(), run.reference.output(), tolerance(run.test_case));
    }
}

// The fused attention and the general path (forced here by an all-ones value mask) agree.
TEST(DitModuleTest, FusedAttentionEqualsTheGeneralPath) {
    DitCaseRun run("adaln_fused");
    const std::int64_t batch = run.inputs.latent.shape.dims[0];
    const std::int64_t frames = run.inputs.latent.shape.dims[1];
    // A mask of ones leaves the values as they are, so it changes the path taken but not the
    // expected result. The reference is the one the fused path is held to in the test of every
    // case.
    run.inputs.value_mask =
        run.graph.input(TensorShape::from_dims({batch, 1, frames, 1}), std::vector<float>(batch * frames, 1.0f));
    const TensorValue out = run.module.build(run.graph.context(), run.inputs, run.dit.weights(), nullptr);
    expect_near_all(run.graph.compute({out}).front(), run.reference.output(), 1e-4);
}

// Q/K/V packed from listed sources project exactly like the three separate projections.
TEST(DitModuleTest, PackedQkvEqualsSeparateProjections) {
    DitCaseRun run("context_split");
    DitWeightNames separate = run.test_case.names;
    // Without listed sources the loader keeps query, key and value as three weights. Only this
    // copy of the names is changed, so the run's own weights stay packed.
    separate.layer.attention.packed_sources.clear();
    const LoadedDit split(run.test_case, separate, run.test_case.config, assets::TensorStorageType::native,
                          core::BackendType::cpu);
    const DitAttentionWeights& packed = run.dit.weights().layers[0].attention;
    // These checks make sure the two loads really differ; if both were packed or both separate,
    // the comparison at the end would prove nothing.
    ASSERT_TRUE(packed.packed_qkv.weight.valid());
    ASSERT_FALSE(packed.query.weight.valid());
    ASSERT_TRUE(split.weights().layers[0].attention.query.weight.valid());
    // Query, key and value take 16 rows each, stacked to 48, over 16 input columns.
    EXPECT_EQ(packed.packed_qkv.weight.shape, TensorShape::from_dims({48, 16}));
    // Both networks are built into one graph over the same input tensors, so the weights are the
    // only difference between them. That allows a much tighter bound than the comparisons with the
    // reference.
    const auto outputs =
        run.graph.compute({run.module.build(run.graph.context(), run.inputs, run.dit.weights(), nullptr),
                           run.module.build(run.graph.context(), run.inputs, split.weights(), nullptr)});
    expect_near_all(outputs[0], outputs[1], 1e-6);
}

// Covers the two contracts that build reports as std::invalid_argument: one weight entry per
// block, and a cache append with both a cgraph and at least one token.
TEST(DitModuleTest, RefusesBrokenContractsWithTheirMessages) {
    struct Case {
        const char* what;
        std::int64_t tokens;  // -1: no cache
        bool graph;
        std::size_t blocks;
        const char* message;
    };
    const char* cache_message = "DiT cache append requires an allocation graph and positive token count";
    const std::vector<Case> cases = {
        {"one block missing", -1, true, 1, "DiT layer count mismatch"},
        {"cache without a graph", 1, false, 2, cache_message},
        {"cache of no tokens", 0, true, 2, cache_message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DitCaseRun run("self_cache");
        if (c.tokens >= 0) {
            // The cache is first made for one valid token and the count is overwritten afterwards;
            // asking the helper for 0 tokens would create a row index tensor with no elements.
            run.inputs.self_cache = self_cache(run, 1, 0, 2, 2);
            run.inputs.self_cache->tokens = c.tokens;
        }
        DitWeights weights = run.dit.weights();
        // Resizing the local copy to 1 drops the second block, and 2 leaves it complete. The run's
        // own weights are not touched.
        weights.layers.resize(c.blocks);
        test_support::expect_throw<std::invalid_argument>([&] { run.module.build(run.graph.context(), run.inputs, weights, c.graph ? run.graph.cgraph() : nullptr); }, c.message);
    }
}

// Per-block lists shorter than the blocks fail at the first block they do not cover.
TEST(DitModuleTest, ShortPerBlockListsAreOutOfRange) {
    struct Case {
        const char* what;
        std::size_t targets;
        std::size_t past;
    };
    // Each row shortens one list to 1 entry and keeps the other at the full 2, so the exception
    // can be traced to the short one.
    for (const Case& c : std::vector<Case>{{"targets", 1, 2}, {"past", 2, 1}}) {
        SCOPED_TRACE(c.what);
        DitCaseRun run("self_cache");
        run.inputs.self_cache = self_cache(run, 1, 0, c.targets, c.past);
        EXPECT_THROW(run.module.build(run.graph.context(), run.inputs, run.dit.weights(), run.graph.cgraph()),
                     std::out_of_range);
    }
    DitCaseRun run("differential_context");
    run.inputs.context_kv = run.module.build_context(run.graph.context(), run.inputs.context, run.dit.weights());
    // One entry is left for two blocks, so the first block is served and the second finds nothing.
    run.inputs.context_kv.pop_back();
    EXPECT_THROW(run.module.build(run.graph.context(), run.inputs, run.dit.weights(), nullptr), std::out_of_range);
}

// Inputs of the wrong shape are refused by a layer module's check before any node reaches ggml.
TEST(DitModuleTest, MisshapenInputsAreRefusedBeforeGraphNodes) {
    struct Case {
        const char* test_case;
        const char* what;
        // The edit receives the graph as well, because a replacement tensor has to be created in
        // the graph of the run that uses it.
        std::function<void(DitGraph&, DitForwardInputs&)> edit;
    };
    // The vector's elements start at zero; the values don't matter, as only the shape is being
    // tested.
    const auto zeros = [](DitGraph& graph, std::initializer_list<std::int64_t> dims) {
        const TensorShape shape = TensorShape::from_dims(dims);
        return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements())));
    };
    const std::vector<Case> cases = {
        {"adaln_fused", "latent of rank 2",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.latent = zeros(g, {2, 4});
         }},
        {"adaln_fused", "frame condition of other frames",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.frame_conditions[0] = zeros(g, {2, 5, 4});
         }},
        {"adaln_fused", "vector condition of another batch",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.vector_conditions[0] = zeros(g, {1, 3});
         }},
        {"adaln_fused", "input width off in_channels",
         [&](DitGraph& g, DitForwardInputs& in) {
             // The batch of 2 is right this time and the width is 4 instead of 3, so the joined
             // input is one channel wider than the projection expects.
             in.vector_conditions[0] = zeros(g, {2, 4});
         }},
        {"adaln_fused", "positions of other frames",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.positions = g.input_i32(TensorShape::from_dims({5}), {0, 1, 2, 3, 4});
         }},
        {"adaln_general", "value mask of other frames",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.value_mask = zeros(g, {2, 1, 5, 1});
         }},
        {"adaln_general", "time features of another width",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.time_features = zeros(g, {2, 7});
         }},
        {"adaln_general", "no time input at all", [&](DitGraph&, DitForwardInputs& in) { in.time_features = {}; }},
        {"adaln_fused", "bank of another width",
         [&](DitGraph& g, DitForwardInputs& in) {
             // The right width for this case is (6 * 2 + 2) * 16 = 224.
             in.modulations = zeros(g, {2, 100});
         }},
        {"context_split", "context of another width",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.context = zeros(g, {2, 4, 6});
         }},
        {"table_modulation", "layer condition of other frames",
         [&](DitGraph& g, DitForwardInputs& in) {
             in.layer_condition = zeros(g, {2, 5, 3});
         }},
        {"adaln_fused", "output window past the frames",
         [&](DitGraph&, DitForwardInputs& in) {
             // The window would end at frame 4 + 3 = 7, more than the latent has.
             in.output_start = 4;
             in.output_frames = 3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DitCaseRun run(c.test_case);
        c.edit(run.graph, run.inputs);
        // The expected type is std::runtime_error, which is unrelated to the std::invalid_argument
        // of the contract checks, so a case refused by one of those would fail here.
        EXPECT_THROW(run.module.build(run.graph.context(), run.inputs, run.dit.weights(), nullptr), std::runtime_error);
    }
}

// A bank holds modulation rows for each layer, computed from the conditioning. These two cases
// have no such per-layer conditioning, so build_modulations must refuse instead of returning a
// bank.
TEST(DitModuleTest, ModulationBanksNeedPerLayerConditioning) {
    for (const char* name : {"plain_rms_gated", "table_modulation"}) {
        SCOPED_TRACE(name);
        DitCaseRun run(name);
        test_support::expect_throw<std::invalid_argument>([&] { run.module.build_modulations(run.graph.context(), run.inputs, run.dit.weights()); }, "DiT modulation banks require per-layer conditioning");
    }
}

}  // namespace
}  // namespace engine::modules
