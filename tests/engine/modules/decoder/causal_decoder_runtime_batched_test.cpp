/*
 * Checks that several sequences, called lanes, decoded together give what each gives in a runtime
 * of its own. A batch can start in two ways: a uniform prefill whose exported state is imported by
 * a start call, or a prefill that writes lanes of different lengths straight into the decode
 * cache. Decode steps then take one token or embedding row per lane and advance every lane by one.
 * Later tests count graph builds and buffer allocations to see what is reused, and confirm that
 * refused calls leave the cache lengths unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/modules/decoder/causal_decoder_runtime.h"
#include "tests/engine/modules/decoder/causal_decoder_runtime_test_support.h"

namespace engine::modules {
namespace {

// Number of key (or value) floats that one lane stores per step in one layer; all offsets into
// exported states below are multiples of it.
constexpr std::int64_t kLaneElems = kKvHeads * kHeadDim;

// A block of 0 means one attention graph over the full cache width, and a window of 0 means no
// window. Hidden states are switched on because the tests compare them along with the logits.
CausalDecoderRuntimeConfig batched_config(std::int64_t block = 0, bool scratch = false, std::int64_t window = 0) {
    CausalDecoderRuntimeConfig config = runtime_config(Mode::Logits, window);
    config.return_hidden = true;
    config.batched_attention_block = block;
    config.batched_decode_scratch = scratch;
    return config;
}

// Copies the run of width values that starts at index * width. Nothing checks the range, so (index
// + 1) * width must not exceed the size of values. With width kVocab, index 1 picks the logits of
// the second lane.
std::vector<float> slice(const std::vector<float>& values, std::int64_t index, std::int64_t width) {
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(index * width);
    return {begin, begin + width};
}

// An ASSERT in a helper leaves only the helper, so the first differing element is reported and the
// calling test carries on with its other comparisons.
void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                     const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
    }
}

// Produces the order that the batched prefill expects: all steps of lane 0, then all of lane 1,
// and so on. The lanes must have equal length there, since the call is given only the totals for
// batch and steps.
std::vector<int> concat(const std::vector<std::vector<int>>& lanes) {
    std::vector<int> all;
    for (const std::vector<int>& lane : lanes) {
        all.insert(all.end(), lane.begin(), lane.end());
    }
    return all;
}

// Lanes of equal length through one graph give what each lane gives alone: outputs, and keys and
// values lane by lane in the uniform layout.
TEST(CausalDecoderRuntimeBatchedTest, BatchedPrefillEqualsPerLanePrefill) {
    constexpr long long batch = 3;
    constexpr long long steps = 4;
    const std::vector<std::vector<int>> lanes{sequence(steps, 2), sequence(steps, 40), sequence(steps, 71)};
    // The reference lanes run through a separate runtime, so they cannot disturb the batched one.
    CausalDecoderRuntime single = make_runtime(batched_config());
    CausalDecoderRuntime batched = make_runtime(batched_config());
    const CausalDecoderBatchedPrefillResult by_tokens = batched.prefill_tokens_batched(concat(lanes), batch, steps);
    const CausalDecoderBatchedPrefillResult by_rows =
        batched.prefill_embeddings_batched(token_table().rows(concat(lanes)), batch, steps);
    for (const CausalDecoderBatchedPrefillResult* result : {&by_tokens, &by_rows}) {
        const runtime::TransformerBatchedKVState& state = result->kv_state;
        EXPECT_EQ(state.batch_size, batch);
        EXPECT_EQ(state.current_end, steps);
        // The per-lane lists stay empty when all lanes have the same length; current_end and
        // valid_steps then speak for every lane.
        EXPECT_TRUE(state.current_end_by_batch.empty());
        EXPECT_TRUE(state.valid_steps_by_batch.empty());
        ASSERT_EQ(state.layers.size(), static_cast<std::size_t>(kLayers));
        for (std::int64_t lane = 0; lane < batch; ++lane) {
            // The single runtime is used again for each lane. Every prefill starts afresh, so what
            // an earlier lane left behind must not show in the result.
            const CausalDecoderPrefillResult alone = single.prefill_tokens(lanes[static_cast<std::size_t>(lane)]);
            const std::string what = "lane " + std::to_string(lane);
            expect_near_all(slice(result->logits, lane, kVocab), alone.logits, 1e-5f, what + " logits");
            expect_near_all(slice(result->hidden, lane, kHidden), alone.hidden, 1e-5f, what + " hidden");
            for (std::size_t layer = 0; layer < state.layers.size(); ++layer) {
                EXPECT_EQ(state.layers[layer].valid_steps, steps);
                // Keys are laid out lane by lane with exactly steps entries each, without gaps.
                // With 4 steps, lane 2 starts at 2 * 4 * kLaneElems, which is the offset that
                // slice computes.
                expect_near_all(slice(state.layers[layer].keys, lane, steps * kLaneElems),
                                alone.kv_state.layers[layer].keys, 1e-5f, what + " keys");
                expect_near_all(slice(state.layers[layer].values, lane, steps * kLaneElems),
                                alone.kv_state.layers[layer].values, 1e-5f, what + " values");
            }
        }
    }
}

// Lanes of lengths 3 and 5 written into a cache of 8, then decoded together: each lane follows its
// own single-sequence decode, whatever the attention graphs and allocation.
TEST(CausalDecoderRuntimeBatchedTest, LanePrefillThenBatchedDecodeFollowsEachLaneAlone) {
    struct Case {
        const char* name;
        std::int64_t block;
        bool scratch;
        bool embeddings;
        std::int64_t window = 0;
    };
    // Each row changes how the attention is built or limited, never the tokens, so all of them are
    // held to the same kind of reference. Rows that leave out the last value run without a window.
    const Case cases[] = {{"one graph", 0, false, false},
                          {"scratch", 0, true, false},
                          {"blocks of 3", 3, false, false},
                          {"blocks of 3 with scratch", 3, true, false},
                          {"embedding rows, blocks of 2", 2, true, true},
                          {"window of 2", 0, false, false, 2},
                          {"window of 4, blocks of 3", 3, false, false, 4}};
    // The longer prefix has 5 steps and three more are decoded, so the second lane fills the cache
    // exactly.
    constexpr long long capacity = 8;
    const std::vector<std::vector<int>> prefixes{sequence(3, 5), sequence(5, 29)};
    // Each inner list is one decode step with one token per lane: first 4 for lane 0 and 60 for
    // lane 1.
    const std::vector<std::vector<int>> steps{{4, 60}, {8, 13}, {90, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CausalDecoderRuntime batched = make_runtime(batched_config(c.block, c.scratch, c.window));
        std::vector<CausalDecoderStepResult> lanes;
        if (c.embeddings) {
            lanes = batched.prefill_embeddings_into_batched_decode_cache(
                {token_table().rows(prefixes[0]), token_table().rows(prefixes[1])}, capacity);
        } else {
            lanes = batched.prefill_tokens_into_batched_decode_cache(prefixes, capacity);
        }
        ASSERT_EQ(lanes.size(), 2u);
        // The lanes differ in length here, so the export fills the per-lane list instead of
        // leaving it empty.
        EXPECT_EQ(batched.export_batched_decode_state().valid_steps_by_batch, (std::vector<std::int64_t>{3, 5}));

        // One runtime per lane is needed, because each single-sequence cache holds one sequence
        // and has to persist across all steps.
        std::vector<CausalDecoderRuntime> alone;
        for (std::size_t lane = 0; lane < prefixes.size(); ++lane) {
            // The reference uses neither blocks nor scratch, but it must have the same window,
            // since a window changes the results and not just the way they are computed.
            alone.push_back(make_runtime(batched_config(0, false, c.window)));
            const CausalDecoderCachePrefillResult prefill =
                alone.back().prefill_tokens_into_decode_cache(prefixes[lane], capacity);
            expect_near_all(lanes[lane].logits, prefill.logits, 1e-5f, "prefill logits");
            expect_near_all(lanes[lane].hidden, prefill.hidden, 1e-5f, "prefill hidden");
        }
        for (const std::vector<int>& tokens : steps) {
            const CausalDecoderStepResult step = c.embeddings
                                                     ? batched.decode_embeddings_batched(token_table().rows(tokens), 2)
                                                     : batched.decode_tokens_batched(tokens);
            for (std::size_t lane = 0; lane < tokens.size(); ++lane) {
                // decode_token advances the reference cache, so it has to run once per lane and
                // step. An extra call would put that lane ahead of the batched one.
                const CausalDecoderStepResult expected = alone[lane].decode_token(tokens[lane]);
                const auto index = static_cast<std::int64_t>(lane);
                // The bound is ten times wider than for the prefill, as decoded steps attend over
                // the cache in differently shaped graphs and small rounding differences build up.
                expect_near_all(slice(step.logits, index, kVocab), expected.logits, 1e-4f, "step logits");
                expect_near_all(slice(step.hidden, index, kHidden), expected.hidden, 1e-4f, "step hidden");
            }
        }
        const runtime::TransformerBatchedKVState state = batched.export_batched_decode_state();
        // Three steps were added to each lane: 3 + 3 = 6 and 5 + 3 = 8.
        EXPECT_EQ(state.valid_steps_by_batch, (std::vector<std::int64_t>{6, 8}));
        EXPECT_EQ(state.current_end_by_batch, (std::vector<std::int64_t>{6, 8}));
    }
}

// A uniform start followed by steps: the export is the imported state with two more steps, and
// those equal what a prefill of the longer lanes writes.
TEST(CausalDecoderRuntimeBatchedTest, ExportAfterTwoStepsIsTheImportAdvancedByTwo) {
    const std::vector<std::vector<int>> lanes{sequence(5, 3), sequence(5, 50)};
    // The prompts are the first 3 of the 5 tokens in each lane. The remaining two are fed in as
    // decode steps, so both ways process the same 5 tokens.
    const std::vector<std::vector<int>> prompts{{lanes[0].begin(), lanes[0].begin() + 3},
                                                {lanes[1].begin(), lanes[1].begin() + 3}};
    for (const std::int64_t block : {0, 2}) {
        SCOPED_TRACE(block);
        CausalDecoderRuntime runtime = make_runtime(batched_config(block));
        const runtime::TransformerBatchedKVState imported =
            runtime.prefill_tokens_batched(concat(prompts), 2, 3).kv_state;
        // This prefill is the reference for the finished state. Like the imported state, it is
        // copied out before decoding starts on the same runtime.
        const runtime::TransformerBatchedKVState longer = runtime.prefill_tokens_batched(concat(lanes), 2, 5).kv_state;
        // The capacity of 6 leaves one slot unused after 3 + 2 steps, so the export must pack each
        // lane to its 5 valid steps. If it kept the stride of the cache, lane 1 would be read from
        // the wrong place below.
        runtime.start_decode_tokens_batched(imported, 6);
        runtime.decode_tokens_batched({lanes[0][3], lanes[1][3]});
        runtime.decode_tokens_batched({lanes[0][4], lanes[1][4]});
        const runtime::TransformerBatchedKVState exported = runtime.export_batched_decode_state();
        EXPECT_EQ(exported.batch_size, 2);
        EXPECT_EQ(exported.current_end, 5);
        // Both lanes advanced together, so the exported state is still in the uniform form.
        EXPECT_TRUE(exported.valid_steps_by_batch.empty());
        ASSERT_EQ(exported.layers.size(), longer.layers.size());
        for (std::size_t layer = 0; layer < exported.layers.size(); ++layer) {
            EXPECT_EQ(exported.layers[layer].valid_steps, 5);
            for (std::int64_t lane = 0; lane < 2; ++lane) {
                // The imported steps come back as they went in; the new ones as a prefill makes
                // them.
                expect_near_all(slice(slice(exported.layers[layer].keys, lane, 5 * kLaneElems), 0, 3 * kLaneElems),
                                slice(imported.layers[layer].keys, lane, 3 * kLaneElems), 0.0f, "imported keys");
                expect_near_all(slice(exported.layers[layer].keys, lane, 5 * kLaneElems),
                                slice(longer.layers[layer].keys, lane, 5 * kLaneElems), 1e-4f, "keys");
                expect_near_all(slice(exported.layers[layer].values, lane, 5 * kLaneElems),
                                slice(longer.layers[layer].values, lane, 5 * kLaneElems), 1e-4f, "values");
            }
        }
    }
}

// Lanes in lock step under a window follow their single-sequence decodes too.
TEST(CausalDecoderRuntimeBatchedTest, UniformLanesUnderAWindowFollowEachLaneAlone) {
    constexpr std::int64_t window = 2;
    const std::vector<std::vector<int>> prompts{sequence(3, 8), sequence(3, 61)};
    CausalDecoderRuntime batched = make_runtime(batched_config(0, false, window));
    // This start goes through the exported state, while the references below write their prefill
    // directly into the cache. The test therefore also compares the two ways to begin under a
    // window. The capacity of 8 leaves room for the 3 prompt steps and 3 decoded ones.
    batched.start_decode_tokens_batched(batched.prefill_tokens_batched(concat(prompts), 2, 3).kv_state, 8);
    std::vector<CausalDecoderRuntime> alone;
    for (const std::vector<int>& prompt : prompts) {
        alone.push_back(make_runtime(batched_config(0, false, window)));
        // The returned outputs are not needed; the call is made to fill the cache that
        // decode_token continues from.
        alone.back().prefill_tokens_into_decode_cache(prompt, 8);
    }
    for (const std::vector<int>& tokens : {std::vector<int>{3, 4}, std::vector<int>{50, 9}, std::vector<int>{7, 7}}) {
        const CausalDecoderStepResult step = batched.decode_tokens_batched(tokens);
        for (std::size_t lane = 0; lane < tokens.size(); ++lane) {
            expect_near_all(slice(step.logits, static_cast<std::int64_t>(lane), kVocab),
                            alone[lane].decode_token(tokens[lane]).logits, 1e-4f, "lane " + std::to_string(lane));
        }
    }
}

// Capacity 10 in blocks of 4: the steps at valid 0-3, 4-7 and 8-9 attend through three graphs
// (widths 4, 8 and 10), each built when first needed, and agree with the one full-width graph.
TEST(CausalDecoderRuntimeBatchedTest, AttentionGraphsAreBuiltPerPrefixBucket) {
    // count(i) follows the order of the keys: 0 counts attention graph builds and 1 counts decode
    // graph builds. Events from both runtimes below reach the same counter.
    LogKeyCounter log({label_key(".batched_attention.graph.build_ms"), label_key(".batched_decode.graph.build_ms")});
    CausalDecoderRuntime bucketed = make_runtime(batched_config(4));
    CausalDecoderRuntime full = make_runtime(batched_config());
    // A start from nothing: the batch size and number of layers are set, but the layers hold no
    // steps, so the first decode lands at position 0.
    runtime::TransformerBatchedKVState empty;
    empty.batch_size = 2;
    empty.layers.resize(static_cast<std::size_t>(kLayers));
    bucketed.start_decode_tokens_batched(empty, 10);
    full.start_decode_tokens_batched(empty, 10);
    // Running totals after each step. A step at valid position v uses the width min((v / 4 + 1) *
    // 4, 10): position 3 still fits width 4, position 4 needs width 8, and position 8 would need
    // 12 but is cut to the capacity of 10. The full-width runtime must add nothing to this count.
    const std::vector<int> builds_after_step{1, 1, 1, 1, 2, 2, 2, 2, 3, 3};
    for (int step = 0; step < 10; ++step) {
        // The remainder keeps the ids inside the vocabulary, and the different factors give the
        // two lanes different tokens.
        const std::vector<int> tokens{(3 * step + 1) % static_cast<int>(kVocab),
                                      (7 * step + 2) % static_cast<int>(kVocab)};
        const CausalDecoderStepResult a = bucketed.decode_tokens_batched(tokens);
        const CausalDecoderStepResult b = full.decode_tokens_batched(tokens);
        EXPECT_EQ(log.count(0), builds_after_step[static_cast<std::size_t>(step)]) << "step " << step;
        expect_near_all(a.logits, b.logits, 1e-4f, "logits at step " + std::to_string(step));
    }
    // One decode graph for each of the two runtimes: new attention widths do not cause the decode
    // graph to be built again.
    EXPECT_EQ(log.count(1), 2);
    expect_error(
        [&] {
            // Ten steps have filled all ten slots, so the eleventh is refused rather than
            // overwriting an old one.
            bucketed.decode_tokens_batched({1, 2});
        },
        "QwenCausalDecodeRuntime batched decode cache exhausted");
}

// Lane graphs stay while their lane keeps its length; a start by import never keeps the graph a
// lane prefill built (its staging is deferred), nor the other way round.
TEST(CausalDecoderRuntimeBatchedTest, LaneGraphsAndTheBatchedGraphAreReusedOnlyWhenTheyFit) {
    // Index 0 counts builds of the shared decode graph and index 1 counts batched prefill
    // computations.
    LogKeyCounter log({label_key(".batched_decode.graph.build_ms"), label_key(".batched_prefill.compute_ms")});
    CausalDecoderRuntime runtime = make_runtime(batched_config());
    runtime.prefill_tokens_into_batched_decode_cache({sequence(3), sequence(5)}, 8);
    // The baseline is taken after the first prefill, so the allocations for the decode graph and
    // for both lane graphs are already included.
    const int allocations = backend_buffer_allocations.load();
    // Same lengths, 3 and 5, but other tokens: a lane graph depends on the length and not on the
    // contents.
    runtime.prefill_tokens_into_batched_decode_cache({sequence(3, 9), sequence(5, 9)}, 8);
    EXPECT_EQ(backend_buffer_allocations.load(), allocations) << "both lane graphs are kept";
    runtime.prefill_tokens_into_batched_decode_cache({sequence(4), sequence(5)}, 8);
    EXPECT_EQ(backend_buffer_allocations.load(), allocations + 1) << "only lane 0's graph is rebuilt";
    // The three prefills shared one decode graph, since the batch size and capacity stayed the
    // same.
    EXPECT_EQ(log.count(0), 1);
    // One computation is logged per call and not per lane: three calls with two lanes each give 3.
    EXPECT_EQ(log.count(1), 3);
    EXPECT_EQ(runtime.export_batched_decode_state().valid_steps_by_batch, (std::vector<std::int64_t>{4, 5}));

    // Six tokens serve as two lanes of three steps, which gives a uniform state for the import.
    const runtime::TransformerBatchedKVState uniform = runtime.prefill_tokens_batched(sequence(6), 2, 3).kv_state;
    // Batch size 2 and capacity 8 match the graph that exists, yet it is rebuilt because that one
    // came from a lane prefill.
    runtime.start_decode_tokens_batched(uniform, 8);
    EXPECT_EQ(log.count(0), 2);
    // A second import of the same size finds a graph made by an import and keeps it.
    runtime.start_decode_tokens_batched(uniform, 8);
    EXPECT_EQ(log.count(0), 2);
    runtime.prefill_tokens_into_batched_decode_cache({sequence(4), sequence(5)}, 8);
    EXPECT_EQ(log.count(0), 3);
}

// A bad id in any lane is refused before anything is uploaded or advanced.
TEST(CausalDecoderRuntimeBatchedTest, OutOfRangeLaneTokenIdsAreRefused) {
    CausalDecoderRuntime runtime = make_runtime(batched_config());
    runtime.prefill_tokens_into_batched_decode_cache({sequence(3), sequence(5)}, 8);
    // kVocab is the first id past the end and -1 the last one below the range. The bad id sits in
    // lane 1 the first time and in lane 0 the second, so checking only the first lane would not be
    // enough.
    for (const std::vector<int>& tokens : {std::vector<int>{1, static_cast<int>(kVocab)}, std::vector<int>{-1, 1}}) {
        EXPECT_THROW(runtime.decode_tokens_batched(tokens), std::runtime_error);
    }
    EXPECT_THROW(runtime.prefill_tokens_into_batched_decode_cache({sequence(3), {1, 2, 97}}, 8), std::runtime_error);
    // Six ids match 2 lanes of 3 steps, so the size check passes and the id 1000 is what causes
    // the refusal.
    EXPECT_THROW(runtime.prefill_tokens_batched({0, 1, 2, 3, 4, 1000}, 2, 3), std::runtime_error);
    // The lengths are still those of the first prefill. The refused prefill had a valid first lane
    // of 3 tokens, and the cache must not have been touched for that either.
    EXPECT_EQ(runtime.export_batched_decode_state().valid_steps_by_batch, (std::vector<std::int64_t>{3, 5}));
    // A valid step still works after the refusals and moves each lane by exactly one.
    runtime.decode_tokens_batched({1, 2});
    EXPECT_EQ(runtime.export_batched_decode_state().valid_steps_by_batch, (std::vector<std::int64_t>{4, 6}));
}

TEST(CausalDecoderRuntimeBatchedTest, RefusedCalls) {
    struct Case {
        const char* message;
        std::function<void(CausalDecoderRuntime&)> call;
        // Cases that name no configuration get the default one; only the cache update case
        // supplies its own.
        CausalDecoderRuntimeConfig config = batched_config();
    };
    CausalDecoderRuntimeConfig view_copy = batched_config();
    view_copy.decoder.static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::ViewCopy);
    // A state with two lanes and no stored steps, which is enough for a start. Keys and values are
    // not needed because the current end is still 0.
    runtime::TransformerBatchedKVState two_lanes;
    two_lanes.batch_size = 2;
    two_lanes.layers.resize(static_cast<std::size_t>(kLayers));
    runtime::TransformerBatchedKVState no_lanes = two_lanes;
    no_lanes.batch_size = 0;
    // Starts an empty batch of two lanes with capacity 4; rows selects whether the graph takes
    // embeddings or tokens. The state is captured by copy, so every case begins from the same one.
    const auto started = [two_lanes](CausalDecoderRuntime& r, bool rows) {
        rows ? r.start_decode_embeddings_batched(two_lanes, 4) : r.start_decode_tokens_batched(two_lanes, 4);
    };
    // One embedding row, that is kHidden floats. It is the right amount for one lane and too
    // little for two, and the size cases rely on that.
    const std::vector<float> row = token_table().rows({1});
    const Case cases[] = {
        {"QwenCausalDecodeRuntime batched prefill requires positive batch and steps",
         [](CausalDecoderRuntime& r) { r.prefill_tokens_batched({}, 0, 3); }},
        {"QwenCausalDecodeRuntime batched prefill requires positive batch and steps",
         [row](CausalDecoderRuntime& r) { r.prefill_embeddings_batched(row, 1, 0); }},
        {"QwenCausalDecodeRuntime batched prefill token size mismatch",
         [](CausalDecoderRuntime& r) {
             // Two lanes of 3 steps need 6 tokens, and 5 are given.
             r.prefill_tokens_batched({1, 2, 3, 4, 5}, 2, 3);
         }},
        {"QwenCausalDecodeRuntime batched prefill embedding size mismatch",
         [row](CausalDecoderRuntime& r) { r.prefill_embeddings_batched(row, 2, 1); }},
        {"batched cache prefill requires prefixes and positive capacity",
         [](CausalDecoderRuntime& r) { r.prefill_tokens_into_batched_decode_cache({}, 8); }},
        {"batched cache prefill requires prefixes and positive capacity",
         [](CausalDecoderRuntime& r) { r.prefill_tokens_into_batched_decode_cache({{1}}, 0); }},
        {"batched cache prefill prefix exceeds cache capacity or is empty",
         [](CausalDecoderRuntime& r) {
             // The first lane is valid and the second is empty, so the check has to look at every
             // prefix.
             r.prefill_tokens_into_batched_decode_cache({{1}, {}}, 8);
         }},
        {"batched cache prefill prefix exceeds cache capacity or is empty",
         [](CausalDecoderRuntime& r) { r.prefill_tokens_into_batched_decode_cache({sequence(9)}, 8); }},
        {"batched cache prefill prefix exceeds cache capacity or is empty",
         [](CausalDecoderRuntime& r) {
             // This is two and a half rows of floats, which does not divide into whole steps.
             r.prefill_embeddings_into_batched_decode_cache({std::vector<float>(5 * kHidden / 2, 0.5f)}, 8);
         }},
        {"QwenCausalDecodeRuntime batched decode requires positive cache capacity",
         [two_lanes](CausalDecoderRuntime& r) { r.start_decode_tokens_batched(two_lanes, 0); }},
        {"QwenCausalDecodeRuntime batched decode requires positive batch size",
         [no_lanes](CausalDecoderRuntime& r) { r.start_decode_tokens_batched(no_lanes, 4); }},
        {"QwenCausalDecodeRuntime batched decode supports only DirectSetRows cache update",
         [two_lanes](CausalDecoderRuntime& r) { r.start_decode_tokens_batched(two_lanes, 4); }, view_copy},
        {"QwenCausalDecodeRuntime batched decode graph has not been started",
         [](CausalDecoderRuntime& r) {
             // No start or lane prefill has run on this runtime, so there is no decode graph to
             // feed.
             r.decode_tokens_batched({1, 2});
         }},
        {"QwenCausalDecodeRuntime batched decode graph has not been started",
         [row](CausalDecoderRuntime& r) { r.decode_embeddings_batched(row, 1); }},
        {"QwenCausalDecodeRuntime batched decode graph expects tokens",
         [&](CausalDecoderRuntime& r) {
             // The kind of input is fixed when the graph is started; token ids cannot be fed to a
             // graph that was built for embedding rows.
             started(r, true);
             r.decode_tokens_batched({1, 2});
         }},
        {"QwenCausalDecodeRuntime batched decode graph expects embeddings",
         [&](CausalDecoderRuntime& r) {
             started(r, false);
             // The batch of 1 does not match the two started lanes either, but the message about
             // the kind of input is expected, so that check comes first.
             r.decode_embeddings_batched(row, 1);
         }},
        {"QwenCausalDecodeRuntime batched decode token size mismatch",
         [&](CausalDecoderRuntime& r) {
             started(r, false);
             r.decode_tokens_batched({1});
         }},
        {"QwenCausalDecodeRuntime batched decode embedding batch mismatch",
         [&](CausalDecoderRuntime& r) {
             started(r, true);
             // Three rows agree with the stated batch of 3, so the refusal rests on the graph
             // having been started with two lanes.
             r.decode_embeddings_batched(token_table().rows({1, 2, 3}), 3);
         }},
        {"QwenCausalDecodeRuntime batched decode embedding size mismatch",
         [&](CausalDecoderRuntime& r) {
             started(r, true);
             // The batch of 2 is right this time, but a single row holds only half the floats
             // needed.
             r.decode_embeddings_batched(row, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case gets a new runtime, since some calls start a graph and would otherwise change
        // what the next case sees.
        CausalDecoderRuntime runtime = make_runtime(c.config);
        expect_error([&] { c.call(runtime); }, c.message);
    }
}

}  // namespace
}  // namespace engine::modules
