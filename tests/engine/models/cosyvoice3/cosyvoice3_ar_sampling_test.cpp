#include "engine/models/cosyvoice3/cosyvoice3_ar_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"

namespace engine::models::cosyvoice3 {
namespace {

using testing::failure_of;

constexpr float kNone = -std::numeric_limits<float>::infinity();

// Logits where only the given ids are finite, with the given values.
std::vector<float> logits_of(const std::map<std::int32_t, float>& finite) {
    std::vector<float> logits(k_cosyvoice3_speech_rows, kNone);
    for (const auto& [id, value] : finite) logits[static_cast<std::size_t>(id)] = value;
    return logits;
}

// A logits source that plays back one score vector per step and records what was fed.
struct ScriptedSource {
    std::vector<std::vector<float>> steps;  // steps[0] is the prompt's
    std::vector<std::int32_t> fed;

    std::vector<std::int32_t> run(std::int64_t min, std::int64_t max, std::int64_t top_k = 25,
                                  std::uint32_t seed = 3) {
        CosyVoice3ARSamplingRequest request;
        request.bounds = {min, max};
        request.top_k = top_k;
        request.seed = seed;
        return sample_cosyvoice3_speech_tokens(request, steps.at(0), [this](std::int32_t id, std::vector<float>& out) {
            fed.push_back(id);
            out = steps.at(fed.size());
        });
    }
};

TEST(CosyVoice3ARBoundsTest, DefaultsAndRefusals) {
    const CosyVoice3ARBounds defaults = resolve_cosyvoice3_ar_bounds(-1, -1, 7);
    EXPECT_EQ(defaults.min_tokens, 14);
    EXPECT_EQ(defaults.max_tokens, 140);
    const CosyVoice3ARBounds explicit_bounds = resolve_cosyvoice3_ar_bounds(0, 3, 7);
    EXPECT_EQ(explicit_bounds.min_tokens, 0);
    EXPECT_EQ(explicit_bounds.max_tokens, 3);
    for (const auto& [min, max] : std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 5}, {0, 0}, {-1, 0}}) {
        EXPECT_EQ(failure_of([min = min, max = max] { resolve_cosyvoice3_ar_bounds(min, max, 7); }),
                  "CosyVoice3 AR token length bounds are invalid")
            << min << " " << max;
    }
}

TEST(CosyVoice3ARSamplingTest, LogSoftmaxNormalisesFiniteLogitsOnly) {
    std::vector<float> scores;
    cosyvoice3_log_softmax({1.0f, kNone, 3.0f, std::nanf("")}, scores);
    const double c0 = 3.0 + std::log(1.0 + std::exp(-2.0));
    EXPECT_NEAR(scores[0], 1.0 - c0, 1e-6);
    EXPECT_NEAR(scores[2], 3.0 - c0, 1e-6);
    EXPECT_EQ(scores[1], kNone);
    EXPECT_EQ(scores[3], kNone);
    for (const std::vector<float>& bad : {std::vector<float>{}, std::vector<float>{kNone, std::nanf("")}}) {
        EXPECT_EQ(failure_of([&] { cosyvoice3_log_softmax(bad, scores); }),
                  "CosyVoice3 AR logits have no finite value");
    }
}

TEST(CosyVoice3ARSamplingTest, NucleusCandidates) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;  // of ids 0, 1, 2, ...; 0 means −inf
        std::int64_t top_k;
        std::vector<std::int32_t> expected;
    };
    const std::vector<Case> cases{
        {"stops once 0.8 is reached", {0.25f, 0.6f, 0.15f}, 10, {1, 0}},
        {"keeps taking below 0.8", {0.29f, 0.5f, 0.21f}, 10, {1, 0, 2}},
        {"first id always taken", {0.05f, 0.95f}, 10, {1}},
        {"top-k cuts first", {0.3f, 0.3f, 0.4f}, 2, {2, 0}},
        {"equal scores: lower id first", {0.0f, 0.4f, 0.2f, 0.4f}, 1, {1}},
        {"skips non-finite", {0.0f, 0.0f, 1.0f}, 5, {2}},
    };
    for (const Case& c : cases) {
        std::vector<float> scores;
        for (const float p : c.probabilities) scores.push_back(p > 0.0f ? std::log(p) : kNone);
        std::vector<std::int32_t> order;
        std::vector<std::int32_t> ids;
        std::vector<float> candidate_scores;
        cosyvoice3_nucleus_candidates(scores, c.top_k, order, ids, candidate_scores);
        EXPECT_EQ(ids, c.expected) << c.name;
        ASSERT_EQ(candidate_scores.size(), ids.size()) << c.name;
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(candidate_scores[i], scores[ids[i]]) << c.name;
    }
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> ids;
    std::vector<float> candidate_scores;
    EXPECT_EQ(failure_of([&] { cosyvoice3_nucleus_candidates({kNone, kNone}, 3, order, ids, candidate_scores); }),
              "CosyVoice3 AR nucleus sampler has no finite candidates");
}

// A whole vocabulary with many equal scores and masked ids, against a naive selection: each pick
// is the highest score left, the lowest id among equals, under the same top-p and top-k rule.
TEST(CosyVoice3ARSamplingTest, NucleusCandidatesOverAWholeVocabularyWithTies) {
    struct Case {
        const char* name;
        float spread;         // logits are whole numbers in [0, spread): many ties
        std::int32_t finite;  // every id at or above it is −inf
        std::int64_t top_k;
    };
    const std::vector<Case> cases{
        {"flat: top-k ends it", 3.0f, k_cosyvoice3_speech_rows, 25},
        {"peaked: top-p ends it", 4000.0f, k_cosyvoice3_speech_rows, 25},
        {"one candidate", 3.0f, k_cosyvoice3_speech_rows, 1},
        {"fewer finite ids than top-k", 1.0f, 7, 25},
        {"top-k above the vocabulary", 2.0f, 300, 10000},
    };
    for (const Case& c : cases) {
        std::vector<float> logits(k_cosyvoice3_speech_rows, kNone);
        std::uint32_t state = 12345;
        for (std::int32_t id = 0; id < c.finite; ++id) {
            state = state * 1664525u + 1013904223u;
            logits[static_cast<std::size_t>(id)] = std::floor(static_cast<float>(state >> 8) / 16777216.0f * c.spread);
        }
        std::vector<float> scores;
        cosyvoice3_log_softmax(logits, scores);

        std::vector<std::int32_t> expected;
        std::vector<bool> taken(scores.size(), false);
        double cumulative = 0.0;
        while (cumulative < static_cast<double>(k_cosyvoice3_top_p) &&
               static_cast<std::int64_t>(expected.size()) < c.top_k) {
            std::int32_t best = -1;
            for (std::size_t id = 0; id < scores.size(); ++id) {
                if (taken[id] || !std::isfinite(scores[id])) continue;
                if (best < 0 || scores[id] > scores[static_cast<std::size_t>(best)]) best = static_cast<std::int32_t>(id);
            }
            if (best < 0) break;
            taken[static_cast<std::size_t>(best)] = true;
            expected.push_back(best);
            cumulative += std::exp(static_cast<double>(scores[static_cast<std::size_t>(best)]));
        }

        std::vector<std::int32_t> order;
        std::vector<std::int32_t> ids;
        std::vector<float> candidate_scores;
        cosyvoice3_nucleus_candidates(scores, c.top_k, order, ids, candidate_scores);
        EXPECT_EQ(ids, expected) << c.name;
        ASSERT_EQ(candidate_scores.size(), ids.size()) << c.name;
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(candidate_scores[i], scores[ids[i]]) << c.name;
    }
}

TEST(CosyVoice3ARSamplingTest, EndTokenMaskedBelowMinimumOnly) {
    // 6561 dominates every step; below the minimum the only other finite id is drawn instead.
    ScriptedSource source;
    for (std::int32_t k = 0; k < 6; ++k) source.steps.push_back(logits_of({{6561, 10.0f}, {100 + k, 0.0f}}));
    EXPECT_EQ(source.run(3, 10), (std::vector<std::int32_t>{100, 101, 102}));

    // Other control ids still end the generation below the minimum, and end it at once.
    for (const std::int32_t control : {6562, 6563, 6760}) {
        ScriptedSource ended;
        ended.steps.push_back(logits_of({{6561, 10.0f}, {control, 0.0f}}));
        EXPECT_TRUE(ended.run(10, 20).empty()) << control;
        EXPECT_TRUE(ended.fed.empty());
    }
    // With a minimum of 0, 6561 itself may end the very first step.
    ScriptedSource first;
    first.steps.push_back(logits_of({{6561, 0.0f}}));
    EXPECT_TRUE(first.run(0, 20).empty());
    // Below the minimum with nothing but 6561 finite.
    ScriptedSource only_end;
    only_end.steps.push_back(logits_of({{6561, 0.0f}}));
    EXPECT_EQ(failure_of([&] { only_end.run(1, 20); }), "CosyVoice3 AR nucleus sampler has no finite candidates");
}

TEST(CosyVoice3ARSamplingTest, SilenceRunsAreCutAfterFive) {
    const std::vector<std::int32_t> silence{1, 2, 28, 29, 55, 248, 494};
    ScriptedSource source;
    for (const std::int32_t id : silence) source.steps.push_back(logits_of({{id, 0.0f}}));
    source.steps.push_back(logits_of({{7, 0.0f}}));
    source.steps.push_back(logits_of({{2241, 0.0f}}));
    source.steps.push_back(logits_of({{6562, 0.0f}}));
    // Dropped tokens are still fed; a non-silence token starts a new run.
    EXPECT_EQ(source.run(0, 100), (std::vector<std::int32_t>{1, 2, 28, 29, 55, 7, 2241}));
    EXPECT_EQ(source.fed, (std::vector<std::int32_t>{1, 2, 28, 29, 55, 248, 494, 7, 2241}));

    // Dropped tokens count towards max: seven sampled, five returned.
    ScriptedSource capped;
    capped.steps = std::vector<std::vector<float>>(source.steps.begin(), source.steps.begin() + 7);
    EXPECT_EQ(capped.run(0, 7), (std::vector<std::int32_t>{1, 2, 28, 29, 55}));
    EXPECT_EQ(capped.fed.size(), 6u);
}

TEST(CosyVoice3ARSamplingTest, RepeatsAreRedrawnWithoutTheRepeatedId) {
    // top-k 1 picks 5 twice; the second is redrawn from everything but 5.
    ScriptedSource source;
    source.steps = {logits_of({{5, 0.0f}, {9, -1.0f}}), logits_of({{5, 0.0f}, {9, -1.0f}}), logits_of({{6562, 0.0f}})};
    EXPECT_EQ(source.run(0, 10, 1), (std::vector<std::int32_t>{5, 9}));

    // The redraw may end the generation.
    ScriptedSource ending;
    ending.steps = {logits_of({{5, 0.0f}}), logits_of({{5, 0.0f}, {6600, -1.0f}})};
    EXPECT_EQ(ending.run(0, 10, 1), (std::vector<std::int32_t>{5}));

    // The window is the last 10 decoded ids: a repeat 11 tokens back is kept.
    ScriptedSource window;
    for (std::int32_t k = 0; k < 11; ++k) window.steps.push_back(logits_of({{200 + k, 0.0f}}));
    window.steps.push_back(logits_of({{200, 0.0f}, {300, -5.0f}}));
    window.steps.push_back(logits_of({{6562, 0.0f}}));
    const std::vector<std::int32_t> tokens = window.run(0, 20, 1);
    ASSERT_EQ(tokens.size(), 12u);
    EXPECT_EQ(tokens.back(), 200);

    // A redraw with nothing left reports the fallback sampler.
    ScriptedSource empty;
    empty.steps = {logits_of({{5, 0.0f}}), logits_of({{5, 0.0f}})};
    EXPECT_EQ(failure_of([&] { empty.run(0, 10, 1); }), "CosyVoice3 AR RAS fallback sampler sampler has no finite logits");
}

TEST(CosyVoice3ARSamplingTest, TopOneAndMaximumLength) {
    // Spread scores with a distinct best id per step and no control id finite.
    ScriptedSource source;
    for (std::int32_t step = 0; step < 4; ++step) {
        std::vector<float> logits(k_cosyvoice3_speech_rows, kNone);
        for (std::int32_t id = 0; id < 1000; ++id) logits[static_cast<std::size_t>(id)] = 0.001f * static_cast<float>((id * 7 + step) % 1000);
        logits[static_cast<std::size_t>(3000 + step)] = 2.0f;
        source.steps.push_back(logits);
    }
    EXPECT_EQ(source.run(0, 3, 1), (std::vector<std::int32_t>{3000, 3001, 3002}));
    EXPECT_EQ(source.fed.size(), 2u);

    // Exactly max tokens with an unrestricted top-k, drawn from the spread as well.
    ScriptedSource wide;
    wide.steps = source.steps;
    EXPECT_EQ(wide.run(0, 3, 1000).size(), 3u);
}

TEST(CosyVoice3ARSamplingTest, EqualSeedsGiveEqualDraws) {
    std::vector<float> logits(k_cosyvoice3_speech_rows, kNone);
    for (std::int32_t id = 0; id < 50; ++id) logits[static_cast<std::size_t>(id)] = 0.01f * static_cast<float>(id % 7);
    ScriptedSource a;
    ScriptedSource b;
    a.steps = std::vector<std::vector<float>>(8, logits);
    b.steps = a.steps;
    EXPECT_EQ(a.run(0, 8, 50, 77), b.run(0, 8, 50, 77));
}

TEST(CosyVoice3ARSamplingTest, SilenceTable) {
    for (const std::int32_t id : {1, 2, 28, 29, 55, 248, 494, 2241, 2242, 2322, 2323}) {
        EXPECT_TRUE(is_cosyvoice3_silence_token(id)) << id;
    }
    for (const std::int32_t id : {0, 3, 27, 2324, 6561}) EXPECT_FALSE(is_cosyvoice3_silence_token(id)) << id;
}

}  // namespace
}  // namespace engine::models::cosyvoice3
