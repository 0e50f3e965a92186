#include "engine/modules/dit/dit_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/engine/modules/dit/dit_test_support.h"

namespace engine::modules {
namespace {

using namespace dit_testing;
using model_writers::dit_test_case;
using model_writers::dit_test_cases;

// BF16 numerics round activations to 8 significant bits: where the engine's and the reference's
// sums differ in their last float bit, a rounding can land one BF16 step apart and move an output
// by some 1e-4. Unrounded BF16-mode biases already miss by more than 1e-3.
double tolerance(const DitTestCase& test_case) { return test_case.config.precision_mode == 1 ? 1e-3 : 1e-4; }

TEST(DitModuleTest, EveryCaseMatchesTheTorchReference) {
    for (const DitTestCase& test_case : dit_test_cases()) {
        SCOPED_TRACE(test_case.name);
        const LoadedDit dit(test_case);
        const DitReference reference(test_case.name);
        DitGraph graph;
        DitForwardInputs in = reference.forward_inputs(graph);
        const std::vector<DitContextKV> past = reference.past(graph);
        if (!past.empty()) {
            in.self_cache = DitSelfCacheInputs{};
            in.self_cache->past = past;
        }
        // The cache case writes its current keys somewhere; what it writes is checked below.
        if (in.self_cache) {
            const std::int64_t batch = in.latent.shape.dims[0];
            const std::int64_t kv = test_case.config.attention.kv_heads;
            const std::int64_t hd = test_case.config.attention.head_dim;
            in.self_cache->tokens = 1;
            for (std::size_t i = 0; i < past.size(); ++i) {
                in.self_cache->targets.push_back(
                    {graph.input(TensorShape::from_dims({1, batch, kv, hd}), std::vector<float>(batch * kv * hd)),
                     graph.input(TensorShape::from_dims({1, batch, kv, hd}), std::vector<float>(batch * kv * hd)),
                     {}});
            }
            in.self_cache->rows = graph.input_i32(TensorShape::from_dims({batch}), {0, 1});
        }
        const TensorValue out = DitModule(test_case.config).build(graph.context(), in, dit.weights(), graph.cgraph());
        EXPECT_EQ(out.shape, reference.output_shape());
        expect_near_all(graph.compute({out}).front(), reference.output(), tolerance(test_case));
    }
}

// The current keys and values of every block land in the cache tensors at the given rows: the
// first `tokens` positions of each batch row, rotated and masked as the attention used them.
TEST(DitModuleTest, CacheAppendWritesTheCurrentKeysAndValuesAtTheRows) {
    const DitTestCase& test_case = dit_test_case("self_cache");
    const LoadedDit dit(test_case);
    const DitReference reference(test_case.name);
    DitGraph graph;
    DitForwardInputs in = reference.forward_inputs(graph);
    const std::int64_t batch = in.latent.shape.dims[0];
    const std::int64_t frames = in.latent.shape.dims[1];
    const std::int64_t kv = test_case.config.attention.kv_heads;
    const std::int64_t hd = test_case.config.attention.head_dim;
    const std::int64_t tokens = frames - 1;
    const std::int64_t slots = batch * tokens + 2;
    DitSelfCacheInputs cache;
    cache.past = reference.past(graph);
    cache.tokens = tokens;
    cache.cache_type = GGML_TYPE_F32;
    for (int i = 0; i < 2; ++i) {
        const TensorShape shape = TensorShape::from_dims({1, slots, kv, hd});
        cache.targets.push_back({graph.input(shape, std::vector<float>(shape.num_elements(), -7.0f)),
                                 graph.input(shape, std::vector<float>(shape.num_elements(), -7.0f)),
                                 {}});
    }
    // Row r of the written block goes to slot r + 2; the first two slots stay untouched.
    std::vector<std::int32_t> rows;
    for (std::int64_t r = 0; r < batch * tokens; ++r) rows.push_back(static_cast<std::int32_t>(r + 2));
    cache.rows = graph.input_i32(TensorShape::from_dims({batch * tokens}), rows);
    in.self_cache = cache;

    const TensorValue out = DitModule(test_case.config).build(graph.context(), in, dit.weights(), graph.cgraph());
    expect_near_all(graph.compute({out}).front(), reference.output(), 1e-4);
    const auto& captured = reference.captured().as_array();
    for (std::size_t block = 0; block < 2; ++block) {
        for (const char* part : {"key", "value"}) {
            SCOPED_TRACE(std::string(part) + " of block " + std::to_string(block));
            const std::vector<float> expected = DitReference::floats(captured[block].require(part));  // [B, kv, T, hd]
            const DitContextKV& target = in.self_cache->targets[block];
            const std::vector<float> written = graph.read(std::string(part) == "key" ? target.key : target.value);
            for (std::int64_t slot = 0; slot < 2; ++slot) {
                for (std::int64_t e = 0; e < kv * hd; ++e) EXPECT_EQ(written[slot * kv * hd + e], -7.0f);
            }
            for (std::int64_t b = 0; b < batch; ++b) {
                for (std::int64_t t = 0; t < tokens; ++t) {
                    for (std::int64_t h = 0; h < kv; ++h) {
                        for (std::int64_t d = 0; d < hd; ++d) {
                            const float got = written[((2 + b * tokens + t) * kv + h) * hd + d];
                            EXPECT_NEAR(got, expected[((b * kv + h) * frames + t) * hd + d], 1e-4);
                        }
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
        const DitTestCase& test_case = dit_test_case(name);
        const LoadedDit dit(test_case);
        const DitReference reference(name);
        DitGraph graph;
        const DitModule module(test_case.config);
        DitForwardInputs conditions = reference.forward_inputs(graph);
        const TensorValue bank = module.build_modulations(graph.context(), conditions, dit.weights());
        const std::int64_t hidden = test_case.config.hidden_size;
        EXPECT_EQ(bank.shape, TensorShape::from_dims({conditions.latent.shape.dims[0], (6 * 2 + 2) * hidden}));
        DitForwardInputs in = conditions;
        in.modulations = bank;
        // With a bank the time, global and auxiliary inputs are not read at all.
        in.time_features = {};
        in.global_condition = {};
        in.auxiliary_condition = {};
        const TensorValue out = module.build(graph.context(), in, dit.weights(), nullptr);
        expect_near_all(graph.compute({out}).front(), reference.output(), tolerance(test_case));
    }
}

// Context keys and values computed once per conditioning give the same network output.
TEST(DitModuleTest, PrecomputedContextKeysEqualTheContextPath) {
    for (const char* name : {"differential_context", "context_split", "bf16_mode"}) {
        SCOPED_TRACE(name);
        const DitTestCase& test_case = dit_test_case(name);
        const LoadedDit dit(test_case);
        const DitReference reference(name);
        DitGraph graph;
        const DitModule module(test_case.config);
        DitForwardInputs in = reference.forward_inputs(graph);
        in.context_kv = module.build_context(graph.context(), in.context, dit.weights());
        ASSERT_EQ(in.context_kv.size(), 2u);
        const auto& a = test_case.config.context_attention;
        const std::int64_t length = in.context.shape.dims[1];
        EXPECT_EQ(in.context_kv[0].key.shape,
                  TensorShape::from_dims({in.latent.shape.dims[0], a.kv_heads, length, a.head_dim}));
        EXPECT_EQ(in.context_kv[0].second_key.valid(), a.differential);
        in.context = {};
        const TensorValue out = module.build(graph.context(), in, dit.weights(), nullptr);
        expect_near_all(graph.compute({out}).front(), reference.output(), tolerance(test_case));
    }
}

// The fused attention and the general path (forced here by an all-ones value mask) agree.
TEST(DitModuleTest, FusedAttentionEqualsTheGeneralPath) {
    const DitTestCase& test_case = dit_test_case("adaln_fused");
    const LoadedDit dit(test_case);
    const DitReference reference(test_case.name);
    DitGraph graph;
    DitForwardInputs in = reference.forward_inputs(graph);
    const std::int64_t batch = in.latent.shape.dims[0];
    const std::int64_t frames = in.latent.shape.dims[1];
    in.value_mask = graph.input(TensorShape::from_dims({batch, 1, frames, 1}), std::vector<float>(batch * frames, 1.0f));
    const TensorValue out = DitModule(test_case.config).build(graph.context(), in, dit.weights(), nullptr);
    expect_near_all(graph.compute({out}).front(), reference.output(), 1e-4);
}

// Q/K/V packed from listed sources project exactly like the three separate projections.
TEST(DitModuleTest, PackedQkvEqualsSeparateProjections) {
    const DitTestCase& test_case = dit_test_case("context_split");
    DitWeightNames separate = test_case.names;
    separate.layer.attention.packed_sources.clear();
    const LoadedDit packed(test_case);
    const LoadedDit split(test_case, separate, test_case.config, assets::TensorStorageType::native,
                          core::BackendType::cpu);
    ASSERT_TRUE(packed.weights().layers[0].attention.packed_qkv.weight.valid());
    ASSERT_FALSE(packed.weights().layers[0].attention.query.weight.valid());
    ASSERT_TRUE(split.weights().layers[0].attention.query.weight.valid());
    EXPECT_EQ(packed.weights().layers[0].attention.packed_qkv.weight.shape, TensorShape::from_dims({48, 16}));
    const DitReference reference(test_case.name);
    DitGraph graph;
    const DitModule module(test_case.config);
    const DitForwardInputs in = reference.forward_inputs(graph);
    const auto outputs = graph.compute({module.build(graph.context(), in, packed.weights(), nullptr),
                                        module.build(graph.context(), in, split.weights(), nullptr)});
    expect_near_all(outputs[0], outputs[1], 1e-6);
}

TEST(DitModuleTest, RefusesBrokenContractsWithTheirMessages) {
    const DitTestCase& test_case = dit_test_case("self_cache");
    const LoadedDit dit(test_case);
    const DitReference reference(test_case.name);
    const DitModule module(test_case.config);
    struct Case {
        const char* what;
        std::int64_t tokens;  // with a cache; 0 or more
        bool graph;
        std::size_t blocks;
        const char* message;
    };
    const std::string cache_message = "DiT cache append requires an allocation graph and positive token count";
    const std::vector<Case> cases = {
        {"one block missing", -1, true, 1, "DiT layer count mismatch"},
        {"cache without a graph", 1, false, 2, cache_message.c_str()},
        {"cache of no tokens", 0, true, 2, cache_message.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DitGraph graph;
        DitForwardInputs in = reference.forward_inputs(graph);
        if (c.tokens >= 0) {
            in.self_cache = DitSelfCacheInputs{};
            in.self_cache->tokens = c.tokens;
            in.self_cache->targets.resize(2);
        }
        DitWeights weights = dit.weights();
        weights.layers.resize(c.blocks);
        EXPECT_THAT([&] { module.build(graph.context(), in, weights, c.graph ? graph.cgraph() : nullptr); },
                    ::testing::ThrowsMessage<std::invalid_argument>(::testing::StrEq(c.message)));
    }
}

// Per-block lists shorter than the blocks fail at the first block they do not cover.
TEST(DitModuleTest, ShortPerBlockListsAreOutOfRange) {
    const DitTestCase& test_case = dit_test_case("self_cache");
    const LoadedDit dit(test_case);
    const DitReference reference(test_case.name);
    const DitModule module(test_case.config);
    struct Case {
        const char* what;
        std::size_t targets;
        std::size_t past;
    };
    for (const Case& c : std::vector<Case>{{"targets", 1, 0}, {"past", 2, 1}}) {
        SCOPED_TRACE(c.what);
        DitGraph graph;
        DitForwardInputs in = reference.forward_inputs(graph);
        DitSelfCacheInputs cache;
        cache.tokens = 1;
        const std::vector<DitContextKV> full = reference.past(graph);
        cache.past.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.past));
        const std::int64_t batch = in.latent.shape.dims[0];
        for (std::size_t i = 0; i < c.targets; ++i) {
            const TensorShape shape = TensorShape::from_dims({1, batch, 2, 4});
            cache.targets.push_back({graph.input(shape, std::vector<float>(shape.num_elements())),
                                     graph.input(shape, std::vector<float>(shape.num_elements())),
                                     {}});
        }
        cache.rows = graph.input_i32(TensorShape::from_dims({batch}), {0, 1});
        in.self_cache = cache;
        EXPECT_THROW(module.build(graph.context(), in, dit.weights(), graph.cgraph()), std::out_of_range);
    }
    const DitTestCase& context_case = dit_test_case("differential_context");
    const LoadedDit context_dit(context_case);
    DitGraph graph;
    DitForwardInputs in = DitReference(context_case.name).forward_inputs(graph);
    const DitModule context_module(context_case.config);
    in.context_kv = context_module.build_context(graph.context(), in.context, context_dit.weights());
    in.context_kv.pop_back();
    EXPECT_THROW(context_module.build(graph.context(), in, context_dit.weights(), nullptr), std::out_of_range);
}

// Inputs of the wrong shape are refused by a layer module's check before any node reaches ggml.
TEST(DitModuleTest, MisshapenInputsAreRefusedBeforeGraphNodes) {
    struct Case {
        const char* test_case;
        const char* what;
        std::function<void(DitGraph&, DitForwardInputs&)> edit;
    };
    const auto zeros = [](DitGraph& graph, std::initializer_list<std::int64_t> dims) {
        const TensorShape shape = TensorShape::from_dims(dims);
        return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements())));
    };
    const std::vector<Case> cases = {
        {"adaln_fused", "latent of rank 2",
         [&](DitGraph& g, DitForwardInputs& in) { in.latent = zeros(g, {2, 4}); }},
        {"adaln_fused", "frame condition of other frames",
         [&](DitGraph& g, DitForwardInputs& in) { in.frame_conditions[0] = zeros(g, {2, 5, 4}); }},
        {"adaln_fused", "vector condition of another batch",
         [&](DitGraph& g, DitForwardInputs& in) { in.vector_conditions[0] = zeros(g, {1, 3}); }},
        {"adaln_fused", "input width off in_channels",
         [&](DitGraph& g, DitForwardInputs& in) { in.vector_conditions[0] = zeros(g, {2, 4}); }},
        {"adaln_fused", "positions of other frames",
         [&](DitGraph& g, DitForwardInputs& in) { in.positions = g.input_i32(TensorShape::from_dims({5}), {0, 1, 2, 3, 4}); }},
        {"adaln_general", "value mask of other frames",
         [&](DitGraph& g, DitForwardInputs& in) { in.value_mask = zeros(g, {2, 1, 5, 1}); }},
        {"adaln_general", "time features of another width",
         [&](DitGraph& g, DitForwardInputs& in) { in.time_features = zeros(g, {2, 7}); }},
        {"adaln_general", "no time input at all", [&](DitGraph&, DitForwardInputs& in) { in.time_features = {}; }},
        {"adaln_fused", "bank of another width",
         [&](DitGraph& g, DitForwardInputs& in) { in.modulations = zeros(g, {2, 100}); }},
        {"context_split", "context of another width",
         [&](DitGraph& g, DitForwardInputs& in) { in.context = zeros(g, {2, 4, 6}); }},
        {"table_modulation", "layer condition of other frames",
         [&](DitGraph& g, DitForwardInputs& in) { in.layer_condition = zeros(g, {2, 5, 3}); }},
        {"self_cache", "output window past the frames",
         [&](DitGraph&, DitForwardInputs& in) {
             in.output_start = 4;
             in.output_frames = 3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DitTestCase& test_case = dit_test_case(c.test_case);
        const LoadedDit dit(test_case);
        DitGraph graph;
        DitForwardInputs in = DitReference(c.test_case).forward_inputs(graph);
        c.edit(graph, in);
        EXPECT_THROW(DitModule(test_case.config).build(graph.context(), in, dit.weights(), nullptr), std::runtime_error);
    }
}

TEST(DitModuleTest, ModulationBanksNeedPerLayerConditioning) {
    for (const char* name : {"plain_rms_gated", "table_modulation"}) {
        SCOPED_TRACE(name);
        const DitTestCase& test_case = dit_test_case(name);
        const LoadedDit dit(test_case);
        const DitReference reference(name);
        DitGraph graph;
        const DitForwardInputs in = reference.forward_inputs(graph);
        EXPECT_THAT([&] { DitModule(test_case.config).build_modulations(graph.context(), in, dit.weights()); },
                    ::testing::ThrowsMessage<std::invalid_argument>(
                        ::testing::StrEq("DiT modulation banks require per-layer conditioning")));
    }
}

}  // namespace
}  // namespace engine::modules
