/*
 * Checks a small two-layer decoder against stored reference values, first as a whole-sequence
 * graph and then as a single-token graph that runs repeatedly over a static key/value cache. The
 * cached runs go through a fixed cycle: build, finish the graph, clear the cache, then for each
 * token write the inputs and mask, compute, and advance the cache. Both routes are compared with
 * the same "stack" logits, so a cached decode has to agree with the full pass. Other tests pin the
 * error text for refused configurations, weights and inputs, the default configuration, and the
 * tree shape made by the range concatenation helper.
 */
#include "engine/modules/decoder/decoder_stack_modules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/modules/layout/concat_range.h"
#include "tests/engine/modules/decoder/tiny_decoder.h"

namespace engine::modules {
namespace {

using namespace testing;

// The configuration stores its choices as plain 32-bit integers, so the enumerator is cast once
// here.
constexpr auto kDirect = static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows);
// Larger than the five tokens decoded, so slots never wrap and a token's slot equals its position.
// It is also the stride between rows in the batched test, where row 1 starts at slot 8.
constexpr std::int64_t kCacheSteps = 8;

// The whole decoder over both sequences of five steps, as the fixture's "stack" case.
struct StackRun {
    // Must stay the first member: the initialisers of the two inputs below call into it, and
    // members are initialised in declaration order.
    ModuleGraph graph;
    TensorValue input = graph.input(TensorShape::from_dims({2, 5, kHidden}), tiny_input());
    TensorValue steps = graph.input_i32(TensorShape::from_dims({5}), decoder_position_ids(5, 0));

    // Each call builds into the same graph from the same two inputs. A test can therefore count
    // the graph's tensors around several calls.
    CausalDecoderOutputs build(const CausalDecoderConfig& config, const CausalDecoderWeights& weights,
                               const std::optional<DecoderStackState>& state = std::nullopt) {
        return CausalDecoderModule(config).build(graph.context(), input, steps, weights, state, std::nullopt);
    }
};

TEST(CausalDecoderModuleTest, MatchesTheReferenceStack) {
    CausalDecoderConfig config = tiny_causal_config();
    // Without this only the last step is projected, and the logits would be [2, 1, kVocab] instead
    // of covering all five steps.
    config.return_all_steps = 1;
    StackRun run;
    const CausalDecoderOutputs out = run.build(config, tiny_f32_weights().causal());
    expect_consistent(out.logits, TensorShape::from_dims({2, 5, kVocab}), GGML_TYPE_F32);
    // An assertion that stops the test, because the next check indexes layer 1.
    ASSERT_EQ(out.state.layers.size(), 2u);
    EXPECT_EQ(out.state.layers[1].key->shape, TensorShape::from_dims({2, 5, kKvHeads, kHeadDim}));
    // All three outputs come from one evaluation, and the results are in the order of the request:
    // hidden, normed, logits.
    const auto values = run.graph.compute_all({out.hidden, out.normed, out.logits});
    expect_close(values[0], decoder_fixture().expected("stack", "hidden"));
    expect_close(values[1], decoder_fixture().expected("stack", "normed"));
    expect_close(values[2], decoder_fixture().expected("stack", "logits"));
}

TEST(CausalDecoderModuleTest, OnlyTheLastStepIsNormedAndProjectedByDefault) {
    StackRun run;
    const CausalDecoderOutputs out = run.build(tiny_causal_config(), tiny_f32_weights().causal());
    // The hidden output keeps all five steps even in this mode; the cut to one step comes before
    // the norm.
    EXPECT_EQ(out.hidden.shape, TensorShape::from_dims({2, 5, kHidden}));
    EXPECT_EQ(out.normed.shape, TensorShape::from_dims({2, 1, kHidden}));
    expect_consistent(out.logits, TensorShape::from_dims({2, 1, kVocab}), GGML_TYPE_F32);
    // The reference is trimmed to match: from two sequences of five steps, take one step starting
    // at index 4, which leaves 2 * kVocab values.
    expect_close(run.graph.compute(out.logits),
                 steps_of(decoder_fixture().expected("stack", "logits"), 2, 5, kVocab, 4, 1));
}

TEST(CausalDecoderModuleTest, QuantisedAndHalfPrecisionWeightsStayNearTheReference) {
    // The tolerance belongs to the storage type, and it is passed for both tolerance arguments of
    // the comparison. The 8-bit weights get 5e-2, five times the allowance for half precision.
    struct Case {
        assets::TensorStorageType storage;
        double tolerance;
    };
    for (const Case& c : {Case{assets::TensorStorageType::f16, 1e-2}, Case{assets::TensorStorageType::q8_0, 5e-2}}) {
        SCOPED_TRACE(static_cast<int>(c.storage));
        // Weights are made afresh in this storage type, while the input and the expected logits
        // stay those of the f32 reference.
        const TinyDecoderWeights weights(c.storage);
        CausalDecoderConfig config = tiny_causal_config();
        config.return_all_steps = 1;
        StackRun run;
        expect_close(run.graph.compute(run.build(config, weights.causal()).logits),
                     decoder_fixture().expected("stack", "logits"), c.tolerance, c.tolerance);
    }
}

TEST(CausalDecoderModuleTest, LogitsInputCastOnlyWhenTheTypeDiffers) {
    for (const std::int32_t type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(type);
        CausalDecoderConfig config = tiny_causal_config();
        config.logits_input_cast = true;
        config.logits_input_cast_type = type;
        StackRun run;
        const CausalDecoderOutputs out = run.build(config, tiny_f32_weights().causal());
        // One cast between the normed output and the product, or none.
        const ggml_tensor* product = nodes_with_op(out.logits, GGML_OP_MUL_MAT).back();
        // The copies found behind the logits include those behind the normed output, so the
        // difference counts just the ones added after the norm. A cast is a CPY node in ggml,
        // which gives 1 for f16 and 0 for f32.
        EXPECT_EQ(nodes_with_op(out.logits, GGML_OP_CPY).size() - nodes_with_op(out.normed, GGML_OP_CPY).size(),
                  type == GGML_TYPE_F32 ? 0u : 1u);
        // In a ggml matrix product src[0] is the weight and src[1] the data, so this is the
        // operand the cast applies to.
        EXPECT_EQ(product->src[1]->type, static_cast<ggml_type>(type));
        // The cast feeds the product alone; the normed output handed to the caller remains f32.
        EXPECT_EQ(out.normed.type, GGML_TYPE_F32);
    }
}

TEST(CausalDecoderModuleTest, RefusedConfigurationsAndStates) {
    // The build is held as a callable so that the exception is thrown inside expect_error and not
    // while the table is being filled.
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* message;
    };
    // Starts from a valid configuration and applies one change, so the error can come from that
    // change only. The change is captured by value because the parameter is gone by the time the
    // returned callable runs.
    const auto causal = [](std::function<void(CausalDecoderConfig&)> change) {
        return [change] {
            CausalDecoderConfig config = tiny_causal_config();
            change(config);
            // Constructing the module is enough to trigger the check; no graph or weights are
            // needed. The braces matter: with parentheses the statement would declare a variable
            // called config.
            CausalDecoderModule{config};
        };
    };
    const auto hidden = [](std::function<void(DecoderHiddenConfig&)> change) {
        return [change] {
            DecoderHiddenConfig config;
            // Assigns just the shared stack part of the configuration; whatever the hidden
            // configuration adds keeps its default.
            static_cast<DecoderStackConfig&>(config) = tiny_causal_config();
            change(config);
            DecoderHiddenModule{config};
        };
    };
    // A zero layer count appears three times with three different messages, because each module
    // type reports the failure under its own configuration's name.
    const std::vector<Case> cases{
        {"no logits", causal([](auto& c) { c.logits_size = 0; }),
         "QwenCausalDecoderConfig requires positive hidden and logits sizes"},
        {"no layers", causal([](auto& c) { c.layers = 0; }), "QwenCausalDecoderConfig requires a positive layer count"},
        {"q8 cache", causal([](auto& c) { c.static_cache_type = GGML_TYPE_Q8_0; }),
         "QwenCausalDecoderConfig static cache type must be f32, f16, or bf16"},
        {"hidden width", hidden([](auto& c) { c.hidden_size = -1; }),
         "QwenDecoderHiddenConfig requires positive hidden size"},
        {"hidden layers", hidden([](auto& c) { c.layers = 0; }),
         "QwenDecoderHiddenConfig requires a positive layer count"},
        {"hidden cache type", hidden([](auto& c) { c.static_cache_type = 2; }),
         "QwenDecoderHiddenConfig static cache type must be f32, f16, or bf16"},
        {"stack layers", [] { DecoderStackModule{DecoderStackConfig{}}; },
         "QwenDecoderStackConfig.layers must be positive"},
        {"stack's layer configuration",
         [] {
             // The stack settings are valid here apart from the key/value head count, so this
             // shows that constructing a stack also applies the layer's own checks.
             DecoderStackConfig config = tiny_causal_config();
             config.num_key_value_heads = 3;
             DecoderStackModule{config};
         },
         "QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.build, c.message);
    }

    StackRun run;
    // Taken after the run has created its two inputs, so any later increase would come from the
    // refused builds.
    const int before = run.graph.tensor_count();
    DecoderStackState short_state;
    // One layer of state against a configuration of two.
    short_state.layers.resize(1);
    expect_error([&] { run.build(tiny_causal_config(), tiny_f32_weights().causal(), short_state); },
                 "QwenDecoderStackState layer count does not match config.layers");
    // A copy, so dropping a layer leaves the shared weights whole for the other tests.
    CausalDecoderWeights one_layer = tiny_f32_weights().causal();
    one_layer.layers.pop_back();
    expect_error([&] { run.build(tiny_causal_config(), one_layer); },
                 "QwenDecoderStackWeights layer count does not match config.layers");
    // Both mismatches have to be found before any node is created, so that a refused build leaves
    // the caller's graph as it was.
    EXPECT_EQ(run.graph.tensor_count(), before);
    // Holds as many values as the valid input, 10 = 2 * 5 rows, but has rank 2. It is created
    // after the count check because it adds a tensor itself.
    const TensorValue flat = run.graph.input(TensorShape::from_dims({10, kHidden}), std::vector<float>(10 * kHidden));
    expect_error(
        [&] {
            CausalDecoderModule(tiny_causal_config())
                .build(run.graph.context(), flat, run.steps, tiny_f32_weights().causal(), std::nullopt, std::nullopt);
        },
        "QwenCausalDecoderModule input shape must be [batch, steps, hidden]");
}

// A prompt's keys and values carried as a stack state let later steps continue it.
TEST(CausalDecoderModuleTest, StackStateContinuesASequence) {
    CausalDecoderConfig config = tiny_causal_config();
    config.return_all_steps = 1;
    ModuleGraph graph;
    const std::vector<float> x = tiny_input();
    // Cuts the same span of steps out of both sequences: part(0, 3) gives steps 0 to 2 and part(3,
    // 2) gives steps 3 and 4.
    const auto part = [&](std::int64_t first, std::int64_t count) {
        return graph.input(TensorShape::from_dims({2, count, kHidden}), steps_of(x, 2, 5, kHidden, first, count));
    };
    const CausalDecoderModule decoder(config);
    const CausalDecoderOutputs prompt = decoder.build(
        graph.context(), part(0, 3), graph.input_i32(TensorShape::from_dims({3}), decoder_position_ids(3, 0)),
        tiny_f32_weights().causal(), std::nullopt, std::nullopt);
    // Positions go on from the prompt as 3 and 4. Restarting at 0 would give the new tokens the
    // wrong rotary positions even with the right state.
    const CausalDecoderOutputs rest = decoder.build(
        graph.context(), part(3, 2), graph.input_i32(TensorShape::from_dims({2}), decoder_position_ids(2, 3)),
        tiny_f32_weights().causal(), prompt.state, std::nullopt);
    // The prompt's state consists of tensors in this same graph, so the second build depends on
    // the first and both can be evaluated together.
    const auto values = graph.compute_all({prompt.logits, rest.logits});
    const std::vector<float> expected = decoder_fixture().expected("stack", "logits");
    expect_close(values[0], steps_of(expected, 2, 5, kVocab, 0, 3));
    expect_close(values[1], steps_of(expected, 2, 5, kVocab, 3, 2));
}

// The decoder's single-token graph, run for five tokens of the first sequence.
void expect_static_tail_matches_reference(CausalDecoderConfig config, double tolerance) {
    // The graph is built once for a single token and computed five times; between runs only the
    // contents of the inputs and the cache change.
    StepGraph step;
    const TensorValue input = step.input(TensorShape::from_dims({1, 1, kHidden}));
    const TensorValue position = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
    const TensorValue slot = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
    const TensorValue mask = step.input(TensorShape::from_dims({1, 1, 1, kCacheSteps}), GGML_TYPE_F16);
    CausalDecoderStaticCacheOutputs out = CausalDecoderModule(config).build_static_cache_tail(
        step.context(), step.graph(), input, position, tiny_f32_weights().causal(), kCacheSteps, mask, slot);
    // Checked on the last layer, so the configured cache type must reach beyond the first one.
    EXPECT_EQ(out.cache.key_tensor(1).type, static_cast<ggml_type>(config.static_cache_type));
    // Tensor contents are touched only after the graph is finished: clearing the cache and writing
    // the inputs both come later. Keep this order.
    step.finish({out.logits});
    out.cache.clear_on_backend();

    const std::vector<float> x = tiny_input();
    const std::vector<float> expected = decoder_fixture().expected("stack", "logits");
    std::vector<std::uint16_t> scratch;
    for (std::int32_t t = 0; t < 5; ++t) {
        SCOPED_TRACE("step " + std::to_string(t));
        // Reading the two-sequence buffer as a batch of one selects the first sequence, since its
        // values come first.
        core::write_tensor_f32(input, steps_of(x, 1, 5, kHidden, t, 1));
        core::write_tensor_i32(position, {t});
        core::write_tensor_i32(slot, {static_cast<std::int32_t>(out.cache.slot_for_position(t))});
        // Written before the cache advances, so the valid count covers the earlier tokens only: at
        // t = 2 two steps have been appended.
        write_decoder_cached_step_mask(mask.tensor, scratch, kCacheSteps, out.cache.valid_steps(), t);
        step.compute();
        // The graph stores the new key and value rows itself while computing, and this call then
        // updates the cache's bookkeeping. Skipping it would leave the next step's mask and slot
        // out of date.
        out.cache.advance_after_direct_append(1);
        expect_close(core::read_tensor_f32(out.logits.tensor), steps_of(expected, 1, 5, kVocab, t, 1), tolerance,
                     tolerance);
    }
    // The cache holds what a full build would have returned as the last layer's keys.
    EXPECT_EQ(out.cache.export_state().layers[1].keys.size(), static_cast<std::size_t>(5 * kKvHeads * kHeadDim));
}

TEST(CausalDecoderStaticCacheTest, SingleTokenGraphDecodesLikeTheFullSequence) {
    struct Case {
        const char* name;
        DecoderAttentionImpl impl;
        ggml_type cache_type;
        double tolerance;
    };
    // The attention paths with an f32 cache must agree to 1e-5. The f16 cache rounds stored keys
    // and values, hence the looser 2e-3.
    for (const Case& c : {Case{"eager", DecoderAttentionImpl::Eager, GGML_TYPE_F32, 1e-5},
                          Case{"grouped flash", DecoderAttentionImpl::GroupedFlash, GGML_TYPE_F32, 1e-5},
                          Case{"flash", DecoderAttentionImpl::Flash, GGML_TYPE_F32, 1e-5},
                          Case{"grouped query", DecoderAttentionImpl::GroupedQuery, GGML_TYPE_F32, 1e-5},
                          Case{"f16 cache", DecoderAttentionImpl::GroupedFlash, GGML_TYPE_F16, 2e-3}}) {
        SCOPED_TRACE(c.name);
        CausalDecoderConfig config = tiny_causal_config();
        // Replaces the default ViewCopy update and matches the helper, which advances the cache as
        // for a direct append.
        config.static_cache_update = kDirect;
        config.static_cache_attention_impl = static_cast<std::int32_t>(c.impl);
        config.grouped_query_min_cache_steps = 1;
        config.static_cache_type = c.cache_type;
        expect_static_tail_matches_reference(config, c.tolerance);
    }
}

TEST(CausalDecoderStaticCacheTest, BatchedGraphDecodesEveryRowAndRebuildsOverTheSameCache) {
    CausalDecoderConfig config = tiny_causal_config();
    config.static_cache_update = kDirect;
    const CausalDecoderModule decoder(config);
    const std::vector<float> x = tiny_input();
    const std::vector<float> expected = decoder_fixture().expected("stack", "logits");
    runtime::TransformerKVCacheOptions ring;
    ring.ring_mode = true;

    StepGraph first;
    // Every graph needs its own inputs. The order is token, position, slot, mask, whereas the
    // builder takes the mask before the slots, which is why the calls pass element 3 ahead of
    // element 2.
    const auto inputs = [](StepGraph& graph) {
        return std::vector<TensorValue>{graph.input(TensorShape::from_dims({2, 1, kHidden})),
                                        graph.input(TensorShape::from_dims({2}), GGML_TYPE_I32),
                                        graph.input(TensorShape::from_dims({2}), GGML_TYPE_I32),
                                        graph.input(TensorShape::from_dims({2, 1, 1, kCacheSteps}), GGML_TYPE_F16)};
    };
    const std::vector<TensorValue> in = inputs(first);
    // The null cache pointer means there is none to take over, so this build supplies the cache
    // that the second graph later receives.
    CausalDecoderBatchedStaticCacheOutputs out =
        decoder.build_static_cache_tail_batched(first.context(), first.graph(), in[0], in[1],
                                                tiny_f32_weights().causal(), kCacheSteps, in[3], in[2], nullptr, ring);
    first.finish({out.logits});
    out.cache.clear_on_backend();
    std::vector<std::uint16_t> scratch;
    // The graph, inputs and logits vary by call, but the cache advanced is the first build's for
    // both graphs, which keeps one running count of steps.
    const auto run_step = [&](StepGraph& graph, const std::vector<TensorValue>& inputs_of, const TensorValue& logits,
                              std::int32_t t) {
        SCOPED_TRACE("step " + std::to_string(t));
        core::write_tensor_f32(inputs_of[0], steps_of(x, 2, 5, kHidden, t, 1));
        core::write_tensor_i32(inputs_of[1], {t, t});
        // Slots index the rows laid end to end, so row r at step t uses r * 8 + t. At t = 3 the
        // two rows write to slots 3 and 11.
        core::write_tensor_i32(inputs_of[2], {t, static_cast<std::int32_t>(kCacheSteps) + t});
        // Both trailing arguments are t: one step per row has been added for each earlier token,
        // and nothing has wrapped.
        write_decoder_batched_cached_step_mask(inputs_of[3].tensor, scratch, 2, kCacheSteps, t, t);
        graph.compute();
        out.cache.advance_after_direct_append(1);
        expect_close(core::read_tensor_f32(logits.tensor), steps_of(expected, 2, 5, kVocab, t, 1));
    };
    for (std::int32_t t = 0; t < 3; ++t) {
        run_step(first, in, out.logits, t);
    }

    // A rebuilt graph given the cache writes into the same tensors and continues the rows.
    StepGraph second;
    const std::vector<TensorValue> again = inputs(second);
    // The second graph refers to tensors that came from the first build, so the first graph and
    // its outputs must stay in scope until the last step has run.
    CausalDecoderBatchedStaticCacheOutputs rebuilt = decoder.build_static_cache_tail_batched(
        second.context(), second.graph(), again[0], again[1], tiny_f32_weights().causal(), kCacheSteps, again[3],
        again[2], &out.cache, {});
    // Compares tensor pointers, which proves sharing; a copy with equal contents would fail.
    EXPECT_EQ(rebuilt.cache.key_tensor(0).tensor, out.cache.key_tensor(0).tensor);
    // No clearing here, unlike after the first graph: it would wipe the three steps that tokens 3
    // and 4 attend to.
    second.finish({rebuilt.logits});
    for (std::int32_t t = 3; t < 5; ++t) {
        run_step(second, again, rebuilt.logits, t);
    }
}

TEST(CausalDecoderStaticCacheTest, RefusedStaticCacheBuilds) {
    CausalDecoderConfig config = tiny_causal_config();
    config.static_cache_update = kDirect;
    StepGraph step;
    const TensorValue one = step.input(TensorShape::from_dims({1, 1, kHidden}));
    const TensorValue two = step.input(TensorShape::from_dims({1, 2, kHidden}));
    const TensorValue narrow = step.input(TensorShape::from_dims({1, 1, 32}));
    // Serves as both position and slot in these cases, since each build is expected to be refused.
    const TensorValue index = step.input(TensorShape::from_dims({1}), GGML_TYPE_I32);
    const TensorValue mask = step.input(TensorShape::from_dims({1, 1, 1, kCacheSteps}), GGML_TYPE_F16);
    const CausalDecoderModule decoder(config);
    const auto& weights = tiny_f32_weights().causal();
    auto& context = step.context();
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* message;
    };
    // The graph, input and step count are parameters, so they are captured by value to outlive
    // this call. The rest are locals of the test and can be held by reference.
    const auto tail = [&](ggml_cgraph* graph, const TensorValue& input, std::int64_t steps) {
        return [&, graph, input, steps] {
            decoder.build_static_cache_tail(context, graph, input, index, weights, steps, mask, index);
        };
    };
    const auto batched = [&](ggml_cgraph* graph, const TensorValue& input, std::int64_t steps) {
        return [&, graph, input, steps] {
            decoder.build_static_cache_tail_batched(context, graph, input, index, weights, steps, mask, index, nullptr,
                                                    {});
        };
    };
    DecoderHiddenConfig hidden_config;
    static_cast<DecoderStackConfig&>(hidden_config) = config;
    const DecoderHiddenModule hidden(hidden_config);
    // Built from copies of the layers and norm, so removing a layer does not alter the shared
    // weights.
    DecoderHiddenWeights one_layer{weights.layers, weights.norm};
    one_layer.layers.pop_back();
    // The single-sequence build reports width and token count separately, while the batched build
    // covers two tokens with its shape message. Zero and negative step counts are each tried once.
    const std::vector<Case> cases{
        {"no graph", tail(nullptr, one, kCacheSteps), "QwenCausalDecoderModule static-cache build requires a graph"},
        {"no steps", tail(step.graph(), one, 0),
         "QwenCausalDecoderModule static-cache build requires positive step count"},
        {"width", tail(step.graph(), narrow, kCacheSteps),
         "QwenCausalDecoderModule static-cache input shape must be [batch, steps, hidden]"},
        {"two tokens", tail(step.graph(), two, kCacheSteps),
         "QwenCausalDecoderModule static-cache build currently supports single-token decode"},
        {"batched no graph", batched(nullptr, one, kCacheSteps),
         "QwenCausalDecoderModule batched static-cache build requires a graph"},
        {"batched no steps", batched(step.graph(), one, -1),
         "QwenCausalDecoderModule batched static-cache build requires positive step count"},
        {"batched two tokens", batched(step.graph(), two, kCacheSteps),
         "QwenCausalDecoderModule batched static-cache input shape must be [batch, 1, hidden]"},
        {"hidden weights",
         [&] {
             // The hidden module was constructed from a valid configuration; weights arrive only
             // with the build call, so a missing layer can be noticed no earlier than here.
             hidden.build_static_cache_tail(context, step.graph(), one, index, one_layer, kCacheSteps, mask, index);
         },
         "QwenDecoderHiddenWeights layer count does not match config"},
        {"hidden batched weights",
         [&] {
             hidden.build_static_cache_tail_batched(context, step.graph(), one, index, one_layer, kCacheSteps, mask,
                                                    index, nullptr, {});
         },
         "QwenDecoderHiddenWeights layer count does not match config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.build, c.message);
    }
}

TEST(CausalDecoderConfigTest, DefaultsOfADecoderConfiguration) {
    const CausalDecoderConfig config;
    // Zero sizes make a default configuration unusable until it is filled in, because the
    // constructor insists on positive ones.
    EXPECT_EQ(config.hidden_size, 0);
    EXPECT_EQ(config.logits_size, 0);
    EXPECT_EQ(config.rms_norm_eps, 1e-5f);
    EXPECT_EQ(config.rope_theta, 10000.0f);
    EXPECT_EQ(config.rope_mode, 2);
    EXPECT_EQ(config.flash_attention_precision, GGML_PREC_F32);
    EXPECT_TRUE(config.qk_norm);
    EXPECT_TRUE(config.fast_attention);
    EXPECT_FALSE(config.activation_cast.enabled);
    // The type is set although the cast is disabled, so turning on the flag alone selects bf16.
    EXPECT_EQ(config.activation_cast.type, GGML_TYPE_BF16);
    EXPECT_EQ(config.attention_impl, static_cast<std::int32_t>(DecoderAttentionImpl::Eager));
    // Differs from the default for whole-sequence builds just above, so the two routes use
    // different attention code unless configured otherwise.
    EXPECT_EQ(config.static_cache_attention_impl, static_cast<std::int32_t>(DecoderAttentionImpl::GroupedFlash));
    EXPECT_EQ(config.static_cache_update, static_cast<std::int32_t>(DecoderStaticCacheUpdate::ViewCopy));
    EXPECT_EQ(config.static_cache_type, GGML_TYPE_F32);
    EXPECT_EQ(config.return_all_steps, 0);
}

TEST(ConcatRangeTest, JoinsAsABalancedTree) {
    ModuleGraph graph;
    std::vector<TensorValue> values;
    std::vector<float> expected;
    for (int i = 0; i < 5; ++i) {
        // Row i holds {i, 10 + i}, which makes both the order of the rows and the values inside
        // them visible in the joined result.
        values.push_back(graph.input(TensorShape::from_dims({1, 2}), {static_cast<float>(i), 10.0f + i}));
    }
    // Joins the half-open range [0, 5) along axis 0. Five values split into 2 and 3, and the three
    // into 1 and 2, so the tree is three joins deep where a plain chain would need four.
    const TensorValue joined = internal::concat_range(graph.context(), values, 0, 5, 0);
    // ((0, 1), (2, (3, 4)))
    const ggml_tensor* top = joined.tensor;
    // Stops the test if the top node is not a join, since the checks below follow its sources.
    ASSERT_EQ(top->op, GGML_OP_CONCAT);
    EXPECT_EQ(top->src[0]->src[0], values[0].tensor);
    EXPECT_EQ(top->src[0]->src[1], values[1].tensor);
    EXPECT_EQ(top->src[1]->src[0], values[2].tensor);
    EXPECT_EQ(top->src[1]->src[1]->src[0], values[3].tensor);
    EXPECT_EQ(top->src[1]->src[1]->src[1], values[4].tensor);
    EXPECT_EQ(graph.compute(joined), (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13, 4, 14}));
    // A range of one value, [3, 4), returns that very tensor and adds no node.
    EXPECT_EQ(internal::concat_range(graph.context(), values, 3, 4, 0).tensor, values[3].tensor);
}

}  // namespace
}  // namespace engine::modules
