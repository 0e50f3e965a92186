/*
 * Checks that a causal decoder gives the same numbers whether a sequence runs in one prefill, in
 * blocks, or one step at a time on top of a cache. The expected values come from a separate
 * runtime that prefills the whole sequence and keeps the logits and hidden state of every step;
 * the runtime under test must match them row by row within a tolerance. A decode step needs a
 * started decode graph, either from importing a host KV state or from a prefill that writes into
 * the decode cache, and much of the code pins down when that graph is built, kept, replaced or
 * refused. Error cases compare the message and often check that the decode position or capacity is
 * unchanged.
 */
#include "engine/modules/decoder/causal_decoder_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/modules/decoder/causal_decoder_runtime_test_support.h"

namespace engine::modules {
namespace {

// Copies one row out of a flat row-major array: index 2 with width 4 returns elements 8 to 11.
// There is no bounds check, so the caller must keep (index + 1) * width within the size of values.
std::vector<float> row(const std::vector<float>& values, std::int64_t index, std::int64_t width) {
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(index * width);
    return {begin, begin + width};
}

// Every step's logits and final hidden state of one prompt given as rows, from a full-sequence
// prefill that keeps all steps: what step-by-step decoding must reproduce.
struct Reference {
    // Holds kVocab values per step, rows back to back in step order.
    std::vector<float> logits;
    // Holds kHidden values per step, in the same step order as the logits.
    std::vector<float> hidden;

    // The output of the given mode at one step.
    std::vector<float> at(Mode mode, std::int64_t step) const {
        return mode == Mode::Logits ? row(logits, step, kVocab) : row(hidden, step, kHidden);
    }
};

// Runs in logits mode with the hidden state returned as well, so one prefill serves the
// comparisons of both modes. The window has to be the one used by the runtime under test, since it
// changes which earlier steps each step sees.
Reference reference(const std::vector<float>& rows, std::int64_t window) {
    CausalDecoderRuntimeConfig config = runtime_config(Mode::Logits, window);
    // Without this the prefill returns the last step only, and Reference::at could not index the
    // earlier ones.
    config.decoder.return_all_steps = 1;
    config.return_hidden = true;
    CausalDecoderRuntime runtime = make_runtime(config);
    // The step count is derived from the data, so rows must hold a whole number of kHidden-wide
    // rows; a remainder would be cut off by the division and then no longer match the size passed
    // along.
    const auto steps = static_cast<long long>(rows.size()) / kHidden;
    CausalDecoderPrefillResult result = runtime.prefill_embeddings(rows, steps);
    return {std::move(result.logits), std::move(result.hidden)};
}

// Returns a reference into result, so the result must be a named object that outlives the use.
const std::vector<float>& output_of(Mode mode, const CausalDecoderStepResult& result) {
    return mode == Mode::Logits ? result.logits : result.hidden;
}

// Expects exactly one row of the selected output and nothing of the other. This fits
// configurations that neither keep all steps nor ask for the hidden state beside the logits.
void expect_only_mode_output(Mode mode, const std::vector<float>& logits, const std::vector<float>& hidden) {
    EXPECT_EQ(logits.size(), mode == Mode::Logits ? static_cast<std::size_t>(kVocab) : 0u);
    EXPECT_EQ(hidden.size(), mode == Mode::Hidden ? static_cast<std::size_t>(kHidden) : 0u);
}

// A bf16 number is the upper half of a 32-bit float, so a float that went through bf16 has its low
// 16 bits clear. 1.0f is 0x3F800000 and passes; 0.1f is 0x3DCCCCCD and fails because of 0xCCCD.
bool is_bf16(float value) {
    std::uint32_t bits = 0;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules, which a pointer
    // cast would do.
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0xFFFFu) == 0;
}

// Each case spoils an otherwise accepted configuration in one respect, so the message shows which
// check fired. The constructor itself must throw; no graph is requested.
TEST(CausalDecoderRuntimeTest, RefusedConfigurations) {
    struct Case {
        const char* message;
        std::function<void(CausalDecoderRuntimeConfig&)> change;
    };
    // In the case with two compact ids the first one is valid and the second is kVocab, the
    // smallest id outside the range, so the check has to look beyond the first entry.
    const std::vector<Case> cases = {
        {"QwenCausalDecodeRuntime requires positive graph arena sizes",
         [](auto& c) { c.decode_graph_arena_bytes = 0; }},
        {"QwenCausalDecodeRuntime requires positive hidden size", [](auto& c) { c.decoder.hidden_size = 0; }},
        {"QwenCausalDecodeRuntime logits mode requires positive logits size",
         [](auto& c) { c.decoder.logits_size = 0; }},
        {"QwenCausalDecodeRuntime readback rounding currently supports only bf16",
         [](auto& c) {
             // Both fields are needed: the type is refused only in combination with the enabled
             // flag.
             c.readback_rounding = true;
             c.readback_rounding_type = GGML_TYPE_F16;
         }},
        {"QwenCausalDecodeRuntime compact logits readback requires logits mode",
         [](auto& c) {
             // Id 1 is a valid id, which leaves the output mode as the reason for the refusal.
             c.output_mode = Mode::Hidden;
             c.compact_logits_token_ids = {1};
         }},
        {"QwenCausalDecodeRuntime compact logits token id is outside logits size",
         [](auto& c) { c.compact_logits_token_ids = {3, static_cast<std::int32_t>(kVocab)}; }},
        {"QwenCausalDecodeRuntime sliding_window must be non-negative", [](auto& c) { c.sliding_window = -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new configuration for each case keeps one case's change from leaking into the next.
        CausalDecoderRuntimeConfig config = runtime_config();
        c.change(config);
        expect_error([&] { make_runtime(config); }, c.message);
    }
    // A default configuration is reported for its arena sizes.
    expect_error([] { CausalDecoderRuntime(execution(), {}, runtime_weights()); },
                 "QwenCausalDecodeRuntime requires positive graph arena sizes");
    // Hidden mode needs no logits size; rounding type bf16 without the flag is accepted.
    CausalDecoderRuntimeConfig hidden = runtime_config(Mode::Hidden);
    hidden.decoder.logits_size = 0;
    hidden.readback_rounding_type = GGML_TYPE_BF16;
    EXPECT_NO_THROW(make_runtime(hidden));
}

// The second argument of make_runtime leaves out the head weights. Construction still succeeds,
// and the error appears only when a graph that has to produce logits is built.
TEST(CausalDecoderRuntimeTest, MissingLmHeadFailsAtTheFirstLogitsGraph) {
    CausalDecoderRuntime runtime = make_runtime(runtime_config(), false);
    const std::string message = "QwenCausalDecodeRuntime logits mode requires lm_head weights";
    expect_error([&] { runtime.prefill_tokens(sequence(3)); }, message);
    // An empty KV state is enough here, because the call fails over the missing head and not over
    // the state.
    expect_error([&] { runtime.start_decode_tokens({}, 4); }, message);
    // The block graph builds its own head: it refuses before anything changes.
    expect_error([&] { runtime.prefill_embeddings_into_cache(token_table().rows(sequence(3)), 3, 4, 2, 0); },
                 message);
    // Zero cache steps means that there is no decode graph, so neither the failed start nor the
    // failed block prefill left one behind.
    EXPECT_EQ(runtime.decode_cache_steps(), 0);
    // Hidden mode never needs it.
    CausalDecoderRuntime hidden = make_runtime(runtime_config(Mode::Hidden), false);
    EXPECT_EQ(hidden.prefill_tokens(sequence(3)).hidden.size(), static_cast<std::size_t>(kHidden));
}

// Prefill of n steps, then k single steps, against the full-sequence prefill of all n + k steps:
// both input kinds and output modes, F32 and F16 caches, with and without a window, starting
// from an imported host state and from a prefill straight into the decode cache.
TEST(CausalDecoderRuntimeTest, DecodeStepsContinueAPrefillLikeTheFullSequence) {
    // With n = 5 and k = 4 the run ends at 9 steps, which fits the capacity of 16 used below. The
    // window of 3 is shorter than the prompt, so it already hides early steps during the prefill.
    constexpr std::int64_t n = 5;
    constexpr std::int64_t k = 4;
    const std::vector<int> tokens = sequence(n + k);
    const std::vector<float> token_rows = token_table().rows(tokens);
    // These rows are generated independently of the token table, so the embeddings path is also
    // tested with input that is not a token lookup.
    const std::vector<float> free_rows = seeded(5150, static_cast<std::size_t>((n + k) * kHidden), 1.0f);

    for (const std::int64_t window : {0, 3}) {
        // The references cover all 9 steps and are shared by every combination with this window.
        // Comparing them with a 5-step prompt works because the decoder is causal: later rows do
        // not affect the output of earlier ones.
        const Reference from_tokens = reference(token_rows, window);
        const Reference from_rows = reference(free_rows, window);
        for (const bool use_tokens : {true, false}) {
            const Reference& expected = use_tokens ? from_tokens : from_rows;
            const std::vector<float>& rows = use_tokens ? token_rows : free_rows;
            const std::vector<float> prompt_rows(rows.begin(), rows.begin() + n * kHidden);
            const std::vector<int> prompt_tokens(tokens.begin(), tokens.begin() + n);
            for (const Mode mode : {Mode::Logits, Mode::Hidden}) {
                // Storing keys and values as F16 loses precision, hence the wider tolerance for
                // that cache type. The first element names std::pair so that the second can be a
                // bare brace list.
                for (const auto& [cache_type, tolerance] : {std::pair{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-3}}) {
                    for (const bool import_state : {true, false}) {
                        SCOPED_TRACE(::testing::Message()
                                     << "window " << window << (use_tokens ? " tokens" : " embeddings")
                                     << (mode == Mode::Logits ? " logits" : " hidden") << " cache type "
                                     << cache_type << (import_state ? " imported" : " prefilled into cache"));
                        // A new runtime for each combination makes sure that no graph or cache
                        // content from the previous one can help or disturb.
                        CausalDecoderRuntime runtime = make_runtime(runtime_config(mode, window, cache_type));
                        std::vector<float> first_logits;
                        std::vector<float> first_hidden;
                        // The two branches differ in how the cache gets filled: the first reads
                        // the KV state back to the host and imports it, the second lets the
                        // prefill write into the decode cache directly. From there on both must
                        // behave alike.
                        if (import_state) {
                            CausalDecoderPrefillResult prefill = use_tokens
                                                                     ? runtime.prefill_tokens(prompt_tokens)
                                                                     : runtime.prefill_embeddings(prompt_rows, n);
                            // This is an ASSERT because layers[1] is indexed just below.
                            ASSERT_EQ(prefill.kv_state.layers.size(), static_cast<std::size_t>(kLayers));
                            EXPECT_EQ(prefill.kv_state.current_end, n);
                            // The exported keys cover the n prompt steps only, with no padding up
                            // to a cache capacity.
                            EXPECT_EQ(prefill.kv_state.layers[1].keys.size(),
                                      static_cast<std::size_t>(n * kKvHeads * kHeadDim));
                            // A decode graph takes one kind of input, so the start call must match
                            // the decode call used in the loop below.
                            if (use_tokens) {
                                runtime.start_decode_tokens(prefill.kv_state, 16);
                            } else {
                                runtime.start_decode_embeddings(prefill.kv_state, 16);
                            }
                            first_logits = prefill.logits;
                            first_hidden = prefill.hidden;
                        } else {
                            CausalDecoderCachePrefillResult prefill =
                                use_tokens ? runtime.prefill_tokens_into_decode_cache(prompt_tokens, 16)
                                           : runtime.prefill_embeddings_into_decode_cache(prompt_rows, n, 16);
                            EXPECT_EQ(prefill.valid_steps, n);
                            EXPECT_EQ(prefill.current_end, n);
                            first_logits = prefill.logits;
                            first_hidden = prefill.hidden;
                        }
                        expect_only_mode_output(mode, first_logits, first_hidden);
                        // The prefill returns its last step, which is index n - 1 = 4 of the
                        // reference.
                        expect_close(mode == Mode::Logits ? first_logits : first_hidden, expected.at(mode, n - 1),
                                     0.0, tolerance);
                        EXPECT_EQ(runtime.decode_valid_steps(), n);
                        // The inputs come from the fixed sequence and not from the decoder's own
                        // predictions, so an error in one step is not hidden by a changed input.
                        // For j = 0 the input at position 5 is fed and the output is compared with
                        // reference row 5.
                        for (std::int64_t j = 0; j < k; ++j) {
                            const CausalDecoderStepResult step =
                                use_tokens ? runtime.decode_token(tokens[static_cast<std::size_t>(n + j)])
                                           : runtime.decode_embedding(row(rows, n + j, kHidden));
                            expect_only_mode_output(mode, step.logits, step.hidden);
                            expect_close(output_of(mode, step), expected.at(mode, n + j), 0.0, tolerance);
                        }
                        // Each decoded step advances both counters by one: 5 + 4 = 9.
                        EXPECT_EQ(runtime.decode_valid_steps(), n + k);
                        EXPECT_EQ(runtime.decode_current_end(), n + k);
                    }
                }
            }
        }
    }
}

// An arena option may be far below what a 65536-node graph takes before any tensor; every
// graph kind still builds, and computes what a roomy arena computes.
TEST(CausalDecoderRuntimeTest, ArenasBelowTheGraphOverheadStillRunEveryGraph) {
    // Six prompt steps followed by three decoded ones; the reference covers all nine.
    constexpr std::int64_t n = 6;
    const std::vector<int> tokens = sequence(n + 3, 17);
    const std::vector<float> rows = token_table().rows(tokens);
    const std::vector<float> prompt(rows.begin(), rows.begin() + n * kHidden);
    const Reference expected = reference(rows, 0);
    // The sizes are 1 byte, 1 MiB and 2 MiB. All are positive, so the constructor accepts them.
    for (const std::uint64_t arena : {std::uint64_t{1}, std::uint64_t{1} << 20, std::uint64_t{2} << 20}) {
        SCOPED_TRACE(::testing::Message() << "arena " << arena << " bytes");
        CausalDecoderRuntimeConfig config = runtime_config(Mode::Logits, 0);
        config.prefill_graph_arena_bytes = arena;
        config.decode_graph_arena_bytes = arena;
        CausalDecoderRuntime runtime = make_runtime(config);
        expect_close(runtime.prefill_embeddings(prompt, n).logits, expected.at(Mode::Logits, n - 1), 0.0, 1e-4);
        // Blocks of 4 split the six rows into 0 to 3 and 4 to 5, the second one padded. This call
        // also leaves the token decode graph that the loop below steps on, so it has to come
        // first.
        expect_close(runtime.prefill_embeddings_into_cache(prompt, n, 16, 4, 0).logits,
                     expected.at(Mode::Logits, n - 1), 0.0, 1e-4);
        for (std::int64_t j = 0; j < 3; ++j) {
            expect_close(runtime.decode_token(tokens[static_cast<std::size_t>(n + j)]).logits,
                         expected.at(Mode::Logits, n + j), 0.0, 1e-4);
        }
    }
}

// Runs the same four steps twice from one state, first with decode_token and then with
// decode_token_into, which updates only its own slot in the mask already on the back end. The
// second form is therefore correct only if the import has left a proper mask.
TEST(CausalDecoderRuntimeTest, SlotOnlyStepsAfterAnImportMatchFullMaskSteps) {
    const std::vector<int> tokens = sequence(12);
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    // A longer sequence first leaves a mask on the back end that shows slots the import below
    // does not fill.
    runtime.prefill_tokens_into_decode_cache(sequence(8, 5), 16);
    const runtime::TransformerKVState state = runtime.prefill_tokens({tokens.begin(), tokens.begin() + 3}).kv_state;

    runtime.start_decode_tokens(state, 16);
    std::vector<std::vector<float>> full;
    for (std::size_t i = 3; i < 7; ++i) {
        full.push_back(runtime.decode_token(tokens[i]).logits);
    }
    // Importing the state again puts the position back to 3, so tokens 3 to 6 are replayed at the
    // same positions as in the first pass.
    runtime.start_decode_tokens(state, 16);
    // One result object serves all steps, so each call has to replace the logits of the previous
    // one.
    CausalDecoderStepResult step;
    for (std::size_t i = 3; i < 7; ++i) {
        runtime.decode_token_into(tokens[i], step);
        // The comparison is exact, since both passes run the same values through the same graph.
        EXPECT_EQ(step.logits, full[i - 3]) << "step " << i;
        EXPECT_TRUE(step.hidden.empty());
    }
    const Reference expected = reference(token_table().rows(tokens), 0);
    // Comparing the last full step with the reference rules out that both passes agree on a wrong
    // result. The last token decoded is at index 6.
    expect_close(full.back(), expected.at(Mode::Logits, 6), 0.0, 1e-4);
}

// The decode graph writes each step at its uploaded slot even when the decoder is configured to
// copy into the cache's last step, which would leave the step's masked slot empty.
TEST(CausalDecoderRuntimeTest, DecodeWritesEveryStepAtItsOwnSlot) {
    const std::vector<int> tokens = sequence(7);
    CausalDecoderRuntimeConfig config = runtime_config();
    config.decoder.static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::ViewCopy);
    CausalDecoderRuntime runtime = make_runtime(config);
    // Four prompt steps in a cache of 8 put the next tokens in slots 4, 5 and 6. A copy into the
    // last step would go to slot 7 instead.
    runtime.prefill_tokens_into_decode_cache({tokens.begin(), tokens.begin() + 4}, 8);
    const Reference expected = reference(token_table().rows(tokens), 0);
    for (std::size_t i = 4; i < tokens.size(); ++i) {
        expect_close(runtime.decode_token(tokens[i]).logits, expected.at(Mode::Logits, static_cast<std::int64_t>(i)),
                     0.0, 1e-4);
    }
}

// Follows one runtime through a full cache, a larger request, a smaller request and a release,
// with the same 3-step state imported each time.
TEST(CausalDecoderRuntimeTest, CacheCapacityAndDecodeGraphReuse) {
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    const runtime::TransformerKVState state = runtime.prefill_tokens(sequence(3)).kv_state;

    // Three imported steps in a cache of 4 leave room for exactly one more.
    runtime.start_decode_tokens(state, 4);
    EXPECT_EQ(runtime.decode_cache_steps(), 4);
    EXPECT_NO_THROW(runtime.decode_token(1));
    EXPECT_EQ(runtime.decode_valid_steps(), 4);
    expect_error([&] { runtime.decode_token(2); }, "QwenCausalDecodeRuntime decode cache exhausted");
    CausalDecoderStepResult into;
    expect_error([&] { runtime.decode_token_into(2, into); }, "QwenCausalDecodeRuntime decode cache exhausted");
    // The refused steps did not move the position.
    EXPECT_EQ(runtime.decode_valid_steps(), 4);

    // A larger request rebuilds; a smaller one keeps the larger graph.
    runtime.start_decode_tokens(state, 16);
    // The request for 8 fits in the existing 16 slots. The graph stays, but the position is taken
    // from the imported state again, hence 3 valid steps.
    runtime.start_decode_tokens(state, 8);
    EXPECT_EQ(runtime.decode_cache_steps(), 16);
    EXPECT_EQ(runtime.decode_valid_steps(), 3);
    // Releasing also discards the decode graph, so decoding needs another start call.
    runtime.release_runtime_graphs();
    EXPECT_EQ(runtime.decode_cache_steps(), 0);
    expect_error([&] { runtime.decode_token(1); }, "QwenCausalDecodeRuntime decode graph has not been started");

    CausalDecoderRuntime fresh = make_runtime(runtime_config());
    // Releasing before anything has been built is allowed and changes nothing.
    EXPECT_NO_THROW(fresh.release_runtime_graphs());
    EXPECT_EQ(fresh.decode_cache_steps(), 0);
}

// The table uses one shared runtime, and its last entries expect that no decode graph has been
// started. No case before them may therefore leave one, and a new case that builds a graph belongs
// after the loop.
TEST(CausalDecoderRuntimeTest, RefusedCalls) {
    // Exactly four rows, so a call that announces 3 steps has a size mismatch, and a capacity of 3
    // is one too small for the prompt.
    const std::vector<float> rows = token_table().rows(sequence(4));
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    struct Case {
        const char* message;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"QwenCausalDecodeRuntime prefill requires tokens", [&] { runtime.prefill_tokens({}); }},
        {"QwenCausalDecodeRuntime prefill requires tokens", [&] { runtime.prefill_tokens_into_decode_cache({}, 4); }},
        {"QwenCausalDecodeRuntime prefill requires positive embedding steps",
         [&] { runtime.prefill_embeddings(rows, 0); }},
        {"QwenCausalDecodeRuntime prefill embedding size mismatch", [&] { runtime.prefill_embeddings(rows, 3); }},
        {"CausalDecoderRuntime prefill embedding size mismatch",
         [&] { runtime.prefill_embeddings_into_decode_cache(rows, 3, 8); }},
        {"CausalDecoderRuntime decode cache is smaller than the prompt",
         [&] { runtime.prefill_embeddings_into_decode_cache(rows, 4, 3); }},
        {"QwenCausalDecodeRuntime decode requires positive cache capacity",
         [&] { runtime.prefill_tokens_into_decode_cache(sequence(2), 0); }},
        {"QwenCausalDecodeRuntime decode requires positive cache capacity",
         [&] { runtime.start_decode_embeddings({}, 0); }},
        {"QwenCausalDecodeRuntime decode graph has not been started", [&] { runtime.decode_token(1); }},
        {"QwenCausalDecodeRuntime decode graph has not been started",
         [&] { runtime.decode_embedding(row(rows, 0, kHidden)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error(c.call, c.message);
    }

    // A prompt longer than a new decode graph: the graph is built, then the prefill refuses.
    expect_error([&] { runtime.prefill_tokens_into_decode_cache(sequence(10), 5); },
                 "QwenCausalDecodeRuntime prefill-to-decode exceeds decode cache capacity");
    // The 5-slot token graph survives the failed prefill. That is why the next call is refused for
    // its input kind and not for a graph that was never started.
    EXPECT_EQ(runtime.decode_cache_steps(), 5);
    expect_error([&] { runtime.decode_embedding(row(rows, 0, kHidden)); },
                 "QwenCausalDecodeRuntime decode graph expects tokens");
    const runtime::TransformerKVState state = runtime.prefill_tokens(sequence(2)).kv_state;
    runtime.start_decode_tokens(state, 16);
    // The request names a capacity of 5 for 10 tokens and still succeeds: the 16-slot graph is
    // kept, and the prompt is measured against its real capacity. With a new graph the same
    // request failed above.
    EXPECT_EQ(runtime.prefill_tokens_into_decode_cache(sequence(10), 5).valid_steps, 10);

    // The larger token graph cannot serve this request, because the input kind differs.
    runtime.start_decode_embeddings(state, 4);
    expect_error([&] { runtime.decode_token(1); }, "QwenCausalDecodeRuntime decode graph expects embeddings");
    // One value short of a full row.
    expect_error([&] { runtime.decode_embedding(std::vector<float>(kHidden - 1, 0.0f)); },
                 "QwenCausalDecodeRuntime decode embedding size mismatch");
}

TEST(CausalDecoderRuntimeTest, OutOfRangeTokenIdsAreRefusedBeforeUpload) {
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    runtime.prefill_tokens_into_decode_cache(sequence(3), 8);
    // kVocab and -1 are the nearest values on either side of the valid range 0 to kVocab - 1.
    for (const int id : {static_cast<int>(kVocab), -1}) {
        const std::string message = "QwenCausalDecodeRuntime token id is out of range: " + std::to_string(id);
        SCOPED_TRACE(message);
        CausalDecoderStepResult into;
        // The bad id sits between two valid ones, so checking only the first or the last token
        // would miss it.
        expect_error([&] { runtime.prefill_tokens({1, id, 2}); }, message);
        expect_error([&] { runtime.prefill_tokens_into_decode_cache({id}, 8); }, message);
        expect_error([&] { runtime.decode_token(id); }, message);
        expect_error([&] { runtime.decode_token_into(id, into); }, message);
        // The position is still that of the 3-token prompt, even after the refused prefill into
        // the same decode cache, so ids are checked before the cache state is touched.
        EXPECT_EQ(runtime.decode_valid_steps(), 3);
    }
    // The highest id is still a row of the table.
    EXPECT_EQ(runtime.decode_token(static_cast<int>(kVocab - 1)).logits.size(), static_cast<std::size_t>(kVocab));
}

// Both runtimes share one configuration except for the compact ids, so the full logits supply the
// expected values and the comparisons can be exact.
TEST(CausalDecoderRuntimeTest, CompactLogitsHoldTheConfiguredIdsInOrder) {
    const std::vector<int> tokens = sequence(6);
    CausalDecoderRuntimeConfig full_config = runtime_config();
    full_config.decoder.return_all_steps = 1;
    CausalDecoderRuntimeConfig compact_config = full_config;
    // The ids are deliberately not in ascending order, which would expose an implementation that
    // sorts them.
    compact_config.compact_logits_token_ids = {7, 3};
    CausalDecoderRuntime full = make_runtime(full_config);
    CausalDecoderRuntime compact = make_runtime(compact_config);

    const std::vector<int> prompt(tokens.begin(), tokens.begin() + 5);
    const std::vector<float> all = full.prefill_tokens(prompt).logits;
    const CausalDecoderPrefillResult picked = compact.prefill_tokens(prompt);
    // Five steps with two ids each give 10 values. ASSERT stops the test before the loop indexes a
    // shorter vector.
    ASSERT_EQ(picked.logits.size(), 5u * 2u);
    for (std::int64_t s = 0; s < 5; ++s) {
        // Values are grouped by step and then follow the configured id order. For s = 1, picked[2]
        // is the logit of id 7 in step 1 and picked[3] that of id 3.
        EXPECT_EQ(picked.logits[static_cast<std::size_t>(2 * s)], all[static_cast<std::size_t>(s * kVocab + 7)]);
        EXPECT_EQ(picked.logits[static_cast<std::size_t>(2 * s + 1)], all[static_cast<std::size_t>(s * kVocab + 3)]);
    }
    // The prefill graph uploads its ids again before each run; the decode graph keeps them.
    EXPECT_EQ(compact.prefill_tokens(prompt).logits, picked.logits);
    full.start_decode_tokens(full.prefill_tokens(prompt).kv_state, 8);
    compact.start_decode_tokens(picked.kv_state, 8);
    // The second round runs without any new start call, so it passes only if the ids are still in
    // place after the first run of the decode graph.
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> step = full.decode_token(tokens[5]).logits;
        const std::vector<float> narrow = compact.decode_token(tokens[5]).logits;
        EXPECT_EQ(narrow, (std::vector<float>{step[7], step[3]}));
    }
}

// Rounding applies to the hidden states and to the keys and values, on the way to the host and on
// the way into the decode cache alike; logits keep their full precision.
TEST(CausalDecoderRuntimeTest, ReadbackRoundingRoundsHiddenStatesAndKeysButNotLogits) {
    CausalDecoderRuntimeConfig config = runtime_config();
    // Logits mode with the hidden state added makes both outputs available from one call.
    config.return_hidden = true;
    config.readback_rounding = true;
    config.readback_rounding_type = GGML_TYPE_BF16;
    CausalDecoderRuntime runtime = make_runtime(config);
    const CausalDecoderPrefillResult result = runtime.prefill_tokens(sequence(5));
    // An empty vector counts as rounded, so the EXPECT_FALSE checks on logits also prove that
    // logits were returned.
    const auto all_bf16 = [](const std::vector<float>& values) {
        return std::all_of(values.begin(), values.end(), is_bf16);
    };
    EXPECT_TRUE(all_bf16(result.hidden));
    EXPECT_TRUE(all_bf16(result.kv_state.layers[0].keys));
    EXPECT_TRUE(all_bf16(result.kv_state.layers[1].values));
    EXPECT_FALSE(all_bf16(result.logits));
    // The imported state is already rounded, and this step becomes the expected value for the
    // direct path below.
    runtime.start_decode_tokens(result.kv_state, 8);
    const CausalDecoderStepResult step = runtime.decode_token(3);
    EXPECT_TRUE(all_bf16(step.hidden));
    EXPECT_FALSE(all_bf16(step.logits));
    // A prefill into the decode cache rounds the keys and values it writes just as the readback does.
    runtime.prefill_tokens_into_decode_cache(sequence(5), 8);
    // Token 3 lands at position 5 in both runs. If the direct path kept unrounded keys or values,
    // the cache contents would differ and the exact comparisons below would be expected to fail.
    const CausalDecoderStepResult direct = runtime.decode_token(3);
    EXPECT_EQ(direct.logits, step.logits);
    EXPECT_EQ(direct.hidden, step.hidden);
}

TEST(CausalDecoderRuntimeTest, GraphsAreBuiltOncePerShape) {
    // count and last_value take the position in this list: 0 for prefill graph builds, 1 for
    // prefill steps, 2 for decode graph builds, 3 for decode cache steps. The counter is created
    // before the runtime so that the first build is counted.
    LogKeyCounter log({label_key(".prefill.graph.build_ms"), label_key(".prefill.steps"),
                       label_key(".decode.graph.build_ms"), label_key(".decode.cache_steps")});
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    runtime.prefill_tokens(sequence(4));
    // Other tokens of the same length reuse the graph: the build count stays at 1 while the step
    // count rises to 2.
    runtime.prefill_tokens(sequence(4, 3));
    EXPECT_EQ(log.count(0), 1);
    EXPECT_EQ(log.count(1), 2);
    EXPECT_EQ(log.last_value(1), "4");
    runtime.prefill_tokens(sequence(5));
    EXPECT_EQ(log.count(0), 2);
    // Writing into the decode cache is another graph even at the same length.
    runtime.prefill_tokens_into_decode_cache(sequence(5), 128);
    EXPECT_EQ(log.count(0), 3);
    EXPECT_EQ(log.count(2), 1);
    EXPECT_EQ(log.last_value(3), "128");
    // One step runs before the baselines are taken, so that anything set up by the first decode is
    // not charged to the loop.
    runtime.decode_token(1);

    const int builds = log.count(2);
    const int allocations = backend_buffer_allocations.load();
    // If the counter saw nothing, the equality after the loop would hold without proving anything.
    ASSERT_GT(allocations, 0) << "the allocation counter must see the graphs' buffers";
    CausalDecoderStepResult into;
    // Alternates between both decode forms, because neither may build a graph or allocate a buffer
    // per step. The modulo keeps each token id in range.
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            runtime.decode_token(i % static_cast<int>(kVocab));
        } else {
            runtime.decode_token_into(i % static_cast<int>(kVocab), into);
        }
    }
    EXPECT_EQ(log.count(2), builds);
    EXPECT_EQ(backend_buffer_allocations.load(), allocations);
    // 5 prompt steps, 1 warm-up step and 100 loop steps make 106, which fits in the 128 slots.
    EXPECT_EQ(runtime.decode_valid_steps(), 106);
}

// Chunked prefill of S = 10 prompt rows in blocks of 4, then three tokens decoded; a second call
// that may keep 6 steps recomputes only the block starting at 6.
TEST(CausalDecoderRuntimeTest, ChunkedPrefillMatchesThePlainPrefillAndKeepsAPrefix) {
    constexpr std::int64_t steps = 10;
    const std::vector<int> tokens = sequence(steps + 3, 29);
    const std::vector<float> all_rows = token_table().rows(tokens);
    const std::vector<float> prompt(all_rows.begin(), all_rows.begin() + steps * kHidden);
    for (const std::int64_t window : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << "window " << window);
        const Reference expected = reference(all_rows, window);
        // A new counter in each round restarts the counts, so the build count of 1 expected below
        // holds for each window separately.
        LogKeyCounter log({label_key(".block_prefill.kept_steps"), label_key(".block_prefill.graph.build_ms")});
        CausalDecoderRuntime runtime = make_runtime(runtime_config(Mode::Logits, window));

        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 16, 4, 6), 0) << "no decode graph yet";
        // The blocks start at rows 0, 4 and 8. The last one has two real rows and two of padding,
        // and the returned logits must be those of row 9, not of the padded end.
        const CausalDecoderStepResult first = runtime.prefill_embeddings_into_cache(prompt, steps, 16, 4, 0);
        EXPECT_EQ(log.last_value(0), "0");
        EXPECT_EQ(runtime.decode_valid_steps(), steps);
        EXPECT_EQ(runtime.decode_cache_steps(), 16);
        expect_close(first.logits, expected.at(Mode::Logits, steps - 1), 0.0, 1e-4);
        EXPECT_TRUE(first.hidden.empty());
        // These steps fill slots 10 to 12 and raise the valid steps to 13. The second prefill must
        // later treat those slots as unused.
        for (std::int64_t j = 0; j < 3; ++j) {
            expect_close(runtime.decode_token(tokens[static_cast<std::size_t>(steps + j)]).logits,
                         expected.at(Mode::Logits, steps + j), 0.0, 1e-4);
        }

        // The caller vouches for the first 6 rows: changing them shows they are not recomputed.
        std::vector<float> changed = prompt;
        // Only rows 0 to 5 change, while the reference still belongs to the original prompt.
        // Recomputing any of them would shift the results away from it.
        std::fill(changed.begin(), changed.begin() + 6 * kHidden, 0.5f);
        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 16, 4, 6), 6);
        // A request for 25 is cut to 9, because at least the last row has to run to produce an
        // output.
        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 16, 4, 25), steps - 1);
        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 17, 4, 6), 0) << "capacity too small";
        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 16, 0, 6), 0);
        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 16, -2, 6), 0);
        EXPECT_EQ(runtime.retainable_prefix_steps(steps, 16, 4, -1), 0);
        // With 6 steps kept, rows 6 to 9 form one full block of 4 without padding.
        const CausalDecoderStepResult second = runtime.prefill_embeddings_into_cache(changed, steps, 16, 4, 6);
        EXPECT_EQ(log.last_value(0), "6");
        EXPECT_EQ(log.count(1), 1) << "blocks of 4 reuse one graph";
        expect_close(second.logits, expected.at(Mode::Logits, steps - 1), 0.0, 1e-4);
        // Slot-only mask steps rely on the mask the prefill leaves for its own prompt.
        CausalDecoderStepResult step;
        // Slots 10 to 12 still belong to the earlier decode when this prefill starts. If its mask
        // left them visible, the first step here would attend to steps that come after it.
        for (std::int64_t j = 0; j < 3; ++j) {
            runtime.decode_token_into(tokens[static_cast<std::size_t>(steps + j)], step);
            expect_close(step.logits, expected.at(Mode::Logits, steps + j), 0.0, 1e-4);
        }

        // A single step keeps nothing and runs one block of one row.
        EXPECT_EQ(runtime.retainable_prefix_steps(1, 16, 4, 1), 0);
        // The caller asks to keep 1 step of a 1-step prompt. The limit of steps - 1 makes that 0,
        // so the row is computed and there is an output to return.
        expect_close(runtime.prefill_embeddings_into_cache(row(all_rows, 0, kHidden), 1, 16, 4, 1).logits,
                     expected.at(Mode::Logits, 0), 0.0, 1e-4);
        EXPECT_EQ(runtime.decode_valid_steps(), 1);
    }
}

TEST(CausalDecoderRuntimeTest, ChunkedPrefillOutputsAndKeptSteps) {
    const std::vector<float> prompt = token_table().rows(sequence(10));
    // Hidden mode returns the last step's final hidden state.
    CausalDecoderRuntime hidden = make_runtime(runtime_config(Mode::Hidden));
    // The requested capacity equals the prompt length, but three blocks of 4 cover 12 slots, so
    // the cache has to be larger than requested.
    const CausalDecoderStepResult out = hidden.prefill_embeddings_into_cache(prompt, 10, 10, 4, 0);
    EXPECT_TRUE(out.logits.empty());
    expect_close(out.hidden, reference(prompt, 0).at(Mode::Hidden, 9), 0.0, 1e-4);
    EXPECT_GE(hidden.decode_cache_steps(), 12) << "the padded last block needs slots 10 and 11";

    // An embeddings decode graph never keeps a prefix.
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    // Ten valid steps and 16 slots would be enough to keep 6, which leaves the input kind of the
    // graph as the reason for the 0 below.
    runtime.prefill_embeddings_into_decode_cache(prompt, 10, 16);
    EXPECT_EQ(runtime.retainable_prefix_steps(10, 16, 4, 6), 0);
    // Puts a token decode graph in place, so the input kind no longer explains the next 0.
    runtime.prefill_embeddings_into_cache(prompt, 10, 16, 4, 0);
    // Fewer valid steps than the prefix keep nothing either.
    runtime.start_decode_tokens(runtime.prefill_tokens(sequence(4)).kv_state, 16);
    // Only 4 steps are valid where 6 are asked for. The answer is 0 and not 4: the prefix is kept
    // as requested or not at all.
    EXPECT_EQ(runtime.retainable_prefix_steps(10, 16, 4, 6), 0);
}

TEST(CausalDecoderRuntimeTest, RefusedChunkedPrefills) {
    const std::vector<float> prompt = token_table().rows(sequence(10));
    const std::string dimensions = "Qwen chunked prefill has invalid dimensions";
    const std::string readback = "Qwen chunked prefill requires DirectSetRows and full last-token readback";
    CausalDecoderRuntime runtime = make_runtime(runtime_config());
    // The five calls break one dimension each: capacity below the prompt, block size zero,
    // negative prefix, row count not matching the data, and an empty prompt.
    expect_error([&] { runtime.prefill_embeddings_into_cache(prompt, 10, 9, 4, 0); }, dimensions);
    expect_error([&] { runtime.prefill_embeddings_into_cache(prompt, 10, 16, 0, 0); }, dimensions);
    expect_error([&] { runtime.prefill_embeddings_into_cache(prompt, 10, 16, 4, -1); }, dimensions);
    expect_error([&] { runtime.prefill_embeddings_into_cache(prompt, 9, 16, 4, 0); }, dimensions);
    expect_error([&] { runtime.prefill_embeddings_into_cache({}, 0, 16, 4, 0); }, dimensions);
    // Dimensions are checked before a decode graph is built, so none exists after five refusals.
    EXPECT_EQ(runtime.decode_cache_steps(), 0);

    // Each of these settings is enough for a refusal on its own. The constructor accepts them all,
    // so the restriction belongs to the chunked prefill and not to the runtime as a whole.
    const std::vector<std::function<void(CausalDecoderRuntimeConfig&)>> changes = {
        [](auto& c) { c.compact_logits_token_ids = {7, 3}; },
        [](auto& c) { c.decoder.static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::ViewCopy); },
        [](auto& c) { c.decoder.return_all_steps = 1; },
    };
    for (const auto& change : changes) {
        CausalDecoderRuntimeConfig config = runtime_config();
        change(config);
        CausalDecoderRuntime refused = make_runtime(config);
        expect_error([&] { refused.prefill_embeddings_into_cache(prompt, 10, 16, 4, 0); }, readback);
        // This refusal also comes before any decode graph is built.
        EXPECT_EQ(refused.decode_cache_steps(), 0);
    }
}

}  // namespace
}  // namespace engine::modules
