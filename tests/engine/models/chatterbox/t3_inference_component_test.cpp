/*
 * Drives the T3 generation component on a small random model on the CPU and reads both the tokens
 * it returns and the state it keeps. A component holds its runners and the voice prefix between
 * calls, so the order of calls within a test matters: each expectation depends on what the
 * previous request left behind. A prefix_cache_build_ms of exactly 0.0 is the sign that the prefix
 * was reused, and a value above zero that it was built again. The last test works on the State
 * object alone, without a component, to check when runners are shared, replaced or dropped.
 */
#include "engine/models/chatterbox/t3_inference_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/tensor_transfer.h"
#include "engine/options/invalid_request_error.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"
#include "tests/support/log_key_counter.h"
#include "tests/support/nan_filled_backend_buffers.h"

namespace engine::models::chatterbox {
namespace {

using chatterbox_test::small_weights;
using chatterbox_test::T3SmallModel;

const engine::core::ExecutionContext& cpu_context() { return chatterbox_test::small_cpu_context(); }

// The sizes fit the small model: 8 speaker values for its speaker width of 8, speech tokens below
// its 6564 speech rows and text ids below its 20 text rows. The embedding comes from a fixed seed,
// so two calls describe the same voice and can hit the same prefix cache.
T3GenerateRequest request(std::vector<std::int32_t> text = {1, 5, 7, 2}) {
    T3GenerateRequest r;
    r.speaker_embedding = T3SmallModel::random_values(8, 77, 0.5f);
    r.prompt_speech_tokens = {10, 11, 4000, 12};
    r.emotion_adv = {0.5f};
    r.text_tokens = std::move(text);
    r.max_new_tokens = 12;
    r.seed = 42;
    return r;
}

// Takes the request by value, so the caller's own copy keeps its sampling setting.
T3GenerateRequest greedy(T3GenerateRequest r) {
    r.do_sample = false;
    return r;
}

TEST(T3InferenceComponent, GuidanceSetsBatchAndPrefixCacheIsReusedForTheSameVoice) {
    const T3InferenceComponent component(small_weights(), cpu_context());
    auto r = greedy(request());
    // Without guidance a single row is enough, hence a batch of 1.
    r.guidance_scale = 0.0f;
    const auto first = component.generate_speech_tokens(r);
    EXPECT_EQ(component.state()->prefix_cache.batch, 1);
    EXPECT_GT(first.prefix_cache_build_ms, 0.0);
    EXPECT_EQ(first.token_count, static_cast<std::int64_t>(first.speech_tokens.size()));
    // The full budget of 12 is used, so this model must not pick the stop token before the twelfth
    // step.
    EXPECT_EQ(first.token_count, 12);

    // The text comes after the conditioning, so a new text leaves the cached prefix usable.
    r.text_tokens = {1, 9, 2};
    EXPECT_EQ(component.generate_speech_tokens(r).prefix_cache_build_ms, 0.0);
    // Emotion and prompt tokens both feed the conditioning. They are changed one after the other,
    // so each rebuild has a single cause.
    r.emotion_adv = {0.7f};
    EXPECT_GT(component.generate_speech_tokens(r).prefix_cache_build_ms, 0.0);
    r.prompt_speech_tokens.back() = 13;
    EXPECT_GT(component.generate_speech_tokens(r).prefix_cache_build_ms, 0.0);

    // The voice is the same as in the call before; only the batch goes from 1 to 2, and that alone
    // must force a rebuild.
    r.guidance_scale = 0.5f;
    EXPECT_GT(component.generate_speech_tokens(r).prefix_cache_build_ms, 0.0);
    EXPECT_EQ(component.state()->prefix_cache.batch, 2);
    EXPECT_EQ(component.state()->prefix_cache.conditioning_length, small_weights()->perceiver_queries + 2);

    // Graphs released: the prefix stays; cache released: rebuilt.
    const auto prefill = component.state()->prefill_runner;
    component.release_runtime_graphs();
    EXPECT_EQ(component.state()->decode_runner, nullptr);
    EXPECT_EQ(component.generate_speech_tokens(r).prefix_cache_build_ms, 0.0);
    // Releasing the cache goes further than releasing the graphs: the back end owner is dropped
    // too, so the next call starts from nothing.
    component.release_runtime_cache();
    EXPECT_FALSE(component.state()->prefix_valid);
    EXPECT_EQ(component.state()->owner, nullptr);
    EXPECT_GT(component.generate_speech_tokens(r).prefix_cache_build_ms, 0.0);
}

TEST(T3InferenceComponent, PrefixCacheHoldsWhatSingleStepsOfEveryRowGive) {
    // The prefix is made for one row and repeated, in blocks of positions: the cache must hold
    // the bits the conditioning of every row, stepped one position at a time, gives.
    const T3InferenceComponent component(small_weights(), cpu_context());
    for (const float guidance : {0.0f, 0.5f}) {
        SCOPED_TRACE(guidance);
        auto r = request();
        r.guidance_scale = guidance;
        // The component is shared by both passes, so the cache is dropped to make each pass build
        // its prefix afresh.
        component.release_runtime_cache();
        // The tokens are not needed. The call is made to fill prefix_cache, which the comparison
        // below reads.
        component.generate_speech_tokens(r);
        chatterbox_test::expect_stepped_prefix(component, r, guidance > 0.0f ? 2 : 1);
    }
}

TEST(T3InferenceComponent, StartTokensAndReproducibleSeeds) {
    const T3InferenceComponent component(small_weights(), cpu_context());
    auto r = greedy(request());
    const auto implicit = component.generate_speech_tokens(r);
    // Naming the default start token must change nothing against leaving the list empty.
    r.start_speech_tokens = {kT3StartSpeechToken};
    EXPECT_EQ(component.generate_speech_tokens(r).speech_tokens, implicit.speech_tokens);
    r.seed = 7;  // greedy ignores the seed
    EXPECT_EQ(component.generate_speech_tokens(r).speech_tokens, implicit.speech_tokens);
    r.start_speech_tokens = {100, 200};
    const auto two = component.generate_speech_tokens(r);
    EXPECT_EQ(two.token_count, 12);  // the start tokens are cut from the output

    // A high temperature with min_p at 0 and top_p at 1 keeps the draw wide. With a narrow one,
    // seeds 42 and 43 could easily give the same 12 tokens and the last check would fail.
    auto sampled = request();
    sampled.temperature = 1.5f;
    sampled.min_p = 0.0f;
    sampled.top_p = 1.0f;
    const auto a = component.generate_speech_tokens(sampled);
    const auto b = component.generate_speech_tokens(sampled);
    EXPECT_EQ(a.speech_tokens, b.speech_tokens);
    sampled.seed = 43;
    EXPECT_NE(component.generate_speech_tokens(sampled).speech_tokens, a.speech_tokens);
}

TEST(T3InferenceComponent, BudgetZeroGrowthAndRefusedRequests) {
    const T3InferenceComponent component(small_weights(), cpu_context());
    auto r = greedy(request());
    // A budget of zero is a valid request with an empty result. It does not count as stopped,
    // because no stop token was drawn.
    r.max_new_tokens = 0;
    const auto none = component.generate_speech_tokens(r);
    EXPECT_TRUE(none.speech_tokens.empty());
    EXPECT_FALSE(none.stopped);

    // With 4 perceiver queries and the 4 text tokens of the default request this is 4 + 2 + 4 + 1
    // + 1 = 12 positions.
    const std::int64_t prefill_length = small_weights()->perceiver_queries + 2 + 4 + 1 + 1;
    r.max_new_tokens = 300;
    // With stopping switched off the run must reach its budget, so the count of 300 is exact. The
    // decode cache then holds 12 + 300 = 312 steps and is filled to its last row.
    r.stop_on_eos = false;
    const auto grown = component.generate_speech_tokens(r);
    EXPECT_EQ(grown.token_count, 300);
    EXPECT_EQ(component.state()->decode_runner->capacity(), prefill_length + 300);
    EXPECT_EQ(component.state()->decode_runner->steps(), prefill_length + 300);

    struct Case {
        std::int64_t max_new_tokens;
        float temperature;
        const char* message;
    };
    // Each case breaks one rule only. 320 equals the rows of the speech position table and is
    // already refused, while 300 passed above; the second case has a small budget and a
    // temperature of zero.
    for (const Case c : {Case{320, 0.8f, "T3 max_new_tokens exceeds the speech position table"},
                         Case{10, 0.0f, "T3 temperature must be a positive finite number when sampling"}}) {
        // The request is left sampling on purpose, since the temperature rule applies only then.
        auto bad = request();
        bad.max_new_tokens = c.max_new_tokens;
        bad.temperature = c.temperature;
        // A plain EXPECT_THROW would not look at the text. An exception of another type leaves
        // this block uncaught and fails the test.
        try {
            component.generate_speech_tokens(bad);
            ADD_FAILURE() << c.message;
        } catch (const engine::runtime::InvalidRequestError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // The text table has 20 rows, so 19 is the last valid id and 20 is one past it.
    auto bad_text = request({1, 20});
    EXPECT_THROW(component.generate_speech_tokens(bad_text), std::runtime_error);
    // A text with more tokens than the text position table has rows is refused as too long, up
    // front, rather than as an embedding lookup out of range; a text that fills the table is fine.
    const auto rows = static_cast<std::size_t>(small_weights()->max_text_positions);
    try {
        component.generate_speech_tokens(greedy(request(std::vector<std::int32_t>(rows + 1, 1))));
        ADD_FAILURE() << "a text one token longer than the table was accepted";
    } catch (const engine::runtime::InvalidRequestError& error) {
        // The table has 40 rows, so the message must name 41 tokens and a limit of 40.
        EXPECT_EQ(std::string(error.what()), "Chatterbox text is too long: " + std::to_string(rows + 1) +
                                                 " text tokens, the model reads at most " + std::to_string(rows));
    }
    EXPECT_NO_THROW(component.generate_speech_tokens(greedy(request(std::vector<std::int32_t>(rows, 1)))));
    EXPECT_THROW(T3InferenceComponent(nullptr, cpu_context()), std::runtime_error);
}

// Makes its own weights instead of using small_weights(), because it overwrites a head row and the
// shared model serves the other tests in the process.
TEST(T3InferenceComponent, StopTokenEndsTheLoop) {
    // A model whose stop-token head row is twice the row of the first greedy token makes the
    // stop token the first pick.
    auto weights = T3SmallModel::make(cpu_context());
    const T3InferenceComponent probe(weights, cpu_context());
    auto r = greedy(request());
    // A penalty of 1 leaves the logits as they are, so the first pick is simply the largest one.
    r.repetition_penalty = 1.0f;
    const std::int32_t first = probe.generate_speech_tokens(r).speech_tokens.at(0);
    // If the first pick were the stop token already, the edit below would prove nothing.
    ASSERT_NE(first, kT3StopSpeechToken);
    auto head = weights->speech_head.host_values;
    const std::size_t D = static_cast<std::size_t>(weights->hidden_size);
    // Twice the row gives twice the logit. That beats the first token as long as its logit is
    // above zero.
    for (std::size_t j = 0; j < D; ++j) head[kT3StopSpeechToken * D + j] = 2.0f * head[first * D + j];
    // Only the backend tensor changes; host_values keeps the old row, as head is a copy.
    engine::core::write_tensor_f32(weights->speech_head.value, head);

    const T3InferenceComponent component(weights, cpu_context());
    const auto stopped = component.generate_speech_tokens(r);
    EXPECT_TRUE(stopped.stopped);
    // The stop token that ends the loop is part of the output.
    EXPECT_EQ(stopped.speech_tokens, std::vector<std::int32_t>{kT3StopSpeechToken});
    // With stopping off the same stop token is an ordinary token, and the loop runs on to its
    // budget.
    r.stop_on_eos = false;
    r.max_new_tokens = 3;
    const auto continued = component.generate_speech_tokens(r);
    EXPECT_FALSE(continued.stopped);
    EXPECT_EQ(continued.token_count, 3);
    EXPECT_EQ(continued.speech_tokens[0], kT3StopSpeechToken);
}

}  // namespace
}  // namespace engine::models::chatterbox

namespace engine::models::chatterbox {
namespace {

TEST(T3InferenceComponentState, RunnersAreReusedPerShapeAndBackEnd) {
    const auto weights = small_weights();
    T3InferenceComponent::State state;
    const auto config = cpu_context().config();
    const auto decode = state.get_runner(2, 40, config, weights);
    EXPECT_EQ(state.get_runner(2, 40, config, weights), decode);
    // One more cache step is another shape, so the runner for 40 steps cannot serve it.
    EXPECT_NE(state.get_runner(2, 41, config, weights), decode);
    {
        // A reused runner logs a rebuild of 0 ms; a new shape logs the time its build took.
        test_support::LogKeyCounter log({"chatterbox.t3.prefill.graph.rebuild_ms"});
        const auto prefill = state.get_prefill_runner(1, 34, 20, config, weights);
        EXPECT_EQ(state.get_prefill_runner(1, 34, 20, config, weights), prefill);
        // Both calls log, the one that builds and the one that reuses, so the count alone does not
        // tell them apart; the value does.
        EXPECT_EQ(log.count(0), 2);
        EXPECT_EQ(std::stod(log.last_value(0)), 0.0);
        EXPECT_NE(state.get_prefill_runner(1, 34, 21, config, weights), prefill);
        EXPECT_EQ(log.count(0), 3);
        EXPECT_GT(std::stod(log.last_value(0)), 0.0);
    }
    chatterbox_test::expect_runtime_error([&] { state.get_runner(1, 0, config, weights); },
                                          "T3DecodeBackendRunner requires positive batch and cache_steps");
    EXPECT_EQ(state.decode_runner, nullptr);  // a failed build leaves no runner

    // Another thread count is another back end: a new owner, the runners and prefix dropped.
    state.get_runner(1, 8, config, weights);
    // Set by hand, since no generation has run here that would have made a prefix.
    state.prefix_valid = true;
    const auto first_owner = state.owner;
    auto other = config;
    other.threads = config.threads + 1;
    EXPECT_NE(state.get_owner(other, weights), first_owner);
    EXPECT_FALSE(state.prefix_valid);
    EXPECT_EQ(state.decode_runner, nullptr);
    EXPECT_EQ(state.prefill_runner, nullptr);
}

}  // namespace
}  // namespace engine::models::chatterbox
