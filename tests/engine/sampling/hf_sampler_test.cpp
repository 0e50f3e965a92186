/*
 * Runs HfSampler::sample through its greedy, unfiltered and filtered paths and compares tokens,
 * scratch contents, generator state and error texts with expected values. Where the same token can
 * be reached a second way, the tests call HfTokenSampler::sample_from_processed_scores directly on
 * the same scores. Generator and Torch state are alternatives: a null state draws from the
 * mt19937, a non-null one derives the draw from its seed and draw index. The two Torch tests push
 * the sampled token into the history, so their iterations depend on running in order.
 */
#include "engine/sampling/hf_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/sampling/hf_logits_processor.h"
#include "tests/engine/sampling/error_text.h"
#include "tests/engine/sampling/torch_fixture.h"

namespace {

using namespace engine::sampling;
using sampling_test::error_of;
using sampling_test::fixture_logits;
using sampling_test::read_fixture_rows;

constexpr float k_inf = std::numeric_limits<float>::infinity();

HfSamplingOptions sampling_options() {
    HfSamplingOptions options;
    options.do_sample = true;
    return options;
}

TEST(HfSampler, GreedyPicksTheFirstMaximumAfterThePenalty) {
    const HfSampler sampler;
    HfSamplerScratch scratch;
    std::mt19937 rng(3);
    const std::mt19937 untouched = rng;
    HfSamplingOptions options;
    options.temperature = std::numeric_limits<float>::quiet_NaN();  // not consulted when greedy
    EXPECT_EQ(sampler.sample({1, 3, 3}, {}, options, scratch, rng, nullptr, ""), 1);
    // Token 1 is in the history, so its score becomes 3 / 2 = 1.5 and the untouched 3 at index 2
    // is now the maximum. The penalised scores stay in scratch.logits, where the next check reads
    // them.
    options.repetition_penalty = 2.0f;
    EXPECT_EQ(sampler.sample({1, 3, 3}, {1}, options, scratch, rng, nullptr, ""), 2);
    EXPECT_EQ(scratch.logits, (std::vector<float>{1, 1.5f, 3}));
    EXPECT_EQ(rng, untouched);
    EXPECT_EQ(error_of<std::runtime_error>([&] { sampler.sample({}, {}, options, scratch, rng, nullptr, "Qwen3 TTS"); }),
              "Qwen3 TTS sampler cannot select from empty logits");
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { sampler.sample({}, {}, sampling_options(), scratch, rng, nullptr, ""); }),
              "sampler cannot select from empty logits");
}

TEST(HfSampler, UnfilteredDrawsFromTheCallersLogits) {
    const HfSampler sampler;
    HfSamplerScratch scratch;
    // A marker: this path draws straight from the caller's vector, so the 42 must still be in the
    // scratch after the loop.
    scratch.logits = {42.0f};
    HfSamplingOptions options = sampling_options();
    options.min_tokens_to_keep = 0;  // not validated on this path
    // NaN and negative zero must both count as "no filter". If either switched filtering on,
    // validation would reject the NaN and the zero min_tokens_to_keep.
    options.top_p = std::numeric_limits<float>::quiet_NaN();
    options.min_p = -0.0f;
    options.repetition_penalty = 3.0f;  // with no history, nothing is penalised
    std::mt19937 rng(99);
    // Both generators start equal and advance in step, so one surplus or missing output in a draw
    // would shift the later tokens.
    std::mt19937 reference(99);
    for (std::uint64_t k = 0; k < 50; ++k) {
        const auto logits = fixture_logits(2, 40, k, true);
        HfSamplerScratch plain;
        ASSERT_EQ(sampler.sample(logits, {}, options, scratch, rng, nullptr, ""),
                  HfTokenSampler::sample_from_processed_scores(logits, plain, reference, nullptr, "", false));
    }
    EXPECT_EQ(scratch.logits, std::vector<float>{42.0f});
    // A single finite candidate still consumes two outputs.
    const std::mt19937 before = rng;
    EXPECT_EQ(sampler.sample({-k_inf, 0.5f}, {}, options, scratch, rng, nullptr, ""), 1);
    std::mt19937 advanced = before;
    advanced.discard(2);
    EXPECT_EQ(rng, advanced);
}

TEST(HfSampler, FilteredPathValidatesItsParameters) {
    const HfSampler sampler;
    HfSamplerScratch scratch;
    std::mt19937 rng;
    const std::vector<float> logits = {1, 2, 3};
    struct Case {
        HfSamplingOptions options;
        std::string message;
    };
    std::vector<Case> cases;
    // Starts from valid options and spoils one field per case, so the message shows which check
    // fired.
    auto add = [&](auto change, std::string message) {
        HfSamplingOptions o = sampling_options();
        // An active top-k forces the filtered path; without it the bad values could pass unread,
        // as in the unfiltered test.
        o.top_k = 2;
        change(o);
        cases.push_back({o, std::move(message)});
    };
    add([](HfSamplingOptions& o) { o.temperature = 0.0f; }, "HF sampler temperature must be finite and positive");
    add([](HfSamplingOptions& o) { o.min_tokens_to_keep = 0; }, "HF sampler min_tokens_to_keep must be positive");
    add([](HfSamplingOptions& o) { o.top_p = -0.5f; }, "HF sampler top_p must be finite and in [0, 1]");
    add([](HfSamplingOptions& o) { o.min_p = 2.0f; }, "HF sampler min_p must be finite and in [0, 1]");
    add([](HfSamplingOptions& o) { o.repetition_penalty = -1.0f; },
        "HF sampler repetition_penalty must be finite and positive");
    for (const Case& c : cases) {
        // The history must not be empty here, because the penalty is not looked at without one.
        EXPECT_EQ(error_of<std::runtime_error>([&] { sampler.sample(logits, {0}, c.options, scratch, rng, nullptr, ""); }),
                  c.message);
    }
    HfSamplingOptions all_removed = sampling_options();
    // Dividing by 0.5 leaves negative infinity as it is, so no candidate remains after processing.
    all_removed.temperature = 0.5f;
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  sampler.sample({-k_inf, -k_inf}, {}, all_removed, scratch, rng, nullptr, "Qwen3 TTS");
              }),
              "Qwen3 TTS sampler has no finite logits");
}

// The whole Hugging Face step (penalty over the history, temperature, top-k, top-p, min-p,
// multinomial) against torch, drawing with the CPU reproduction at each draw index.
TEST(HfSampler, MatchesTheTorchPipeline) {
    const HfSampler sampler;
    const std::vector<int> start_ids = {7, 7, 3};
    // Start value meant to differ from the seed in the first row, so that the first row sets up
    // the history and the scratch.
    std::uint64_t current_seed = ~std::uint64_t{0};
    std::vector<int> history;
    HfSamplerScratch scratch;
    std::mt19937 unused;
    std::size_t checked = 0;
    for (const auto& row : read_fixture_rows("torch_hf_pipeline.txt")) {
        const std::uint64_t seed = std::stoull(row[0]);
        const std::uint64_t vocab = std::stoull(row[1]);
        HfSamplingOptions options = sampling_options();
        options.temperature = std::stof(row[3]);
        options.top_k = std::stoll(row[4]);
        options.top_p = std::stof(row[5]);
        options.min_p = std::stof(row[6]);
        options.min_tokens_to_keep = std::stoll(row[7]);
        options.repetition_penalty = std::stof(row[8]);
        const std::uint64_t draw = std::stoull(row[9]);
        // A new seed starts a new sequence. Rows therefore have to be grouped by seed and sorted
        // by draw, since the penalty works on the tokens sampled so far.
        if (seed != current_seed) {
            current_seed = seed;
            history = start_ids;
            scratch.reserve_vocab(vocab);
            scratch.reset_vocab(vocab);
        }
        HfTorchSamplingState state;
        state.seed = seed;
        state.draw_index = draw;
        const auto logits = fixture_logits(seed, vocab, draw, row[2] == "1");
        const std::int32_t token = sampler.sample(logits, history, options, scratch, unused, &state, "");
        // Stops at the first mismatch: a wrong token would enter the history and spoil the penalty
        // for the rows after it.
        ASSERT_EQ(token, std::stoi(row[10])) << "seed " << seed << " draw " << draw;
        history.push_back(token);
        ++checked;
    }
    // Guards against a fixture that is empty or cut short, which would otherwise let the loop pass
    // without comparing enough.
    EXPECT_EQ(checked, 140u);
}

// With the CUDA reproduction the list that top-p leaves is reused; it must pick what a
// rebuilt list over the same filtered scores picks.
TEST(HfSampler, CudaDrawReusingTheTopPListEqualsARebuild) {
    const HfSampler sampler;
    const TorchCudaSamplingPolicy policy{80, 2048, true, 0};
    HfSamplingOptions options = sampling_options();
    options.temperature = 0.75f;
    options.top_p = 0.875f;
    options.repetition_penalty = 1.25f;
    HfSamplerScratch scratch;
    std::mt19937 unused;
    std::vector<int> history = {1, 2};
    for (std::uint64_t k = 0; k < 40; ++k) {
        HfTorchSamplingState state;
        state.policy = &policy;
        state.seed = 77;
        state.draw_index = k;
        const auto logits = fixture_logits(77, 900, k, k % 3 == 0);
        const std::int32_t token = sampler.sample(logits, history, options, scratch, unused, &state, "");
        // Shows that the candidate list still belongs to the filtered scores, which is the
        // condition for reusing it.
        ASSERT_TRUE(scratch.candidates_valid_for(scratch.logits));
        // The copy lives in another buffer and goes with a fresh scratch and reuse switched off,
        // so the second draw has to build its own list.
        const std::vector<float> filtered = scratch.logits;
        HfSamplerScratch fresh;
        ASSERT_EQ(token, HfTokenSampler::sample_from_processed_scores(filtered, fresh, unused, &state, "", false)) << k;
        history.push_back(token);
    }
}

}  // namespace
