/*
 * Checks the steps of T3 token sampling against logits worked out by hand and against plain
 * reference draws. A typical case gives the sampler flat logits, the row count, the vocabulary
 * size, the earlier tokens, settings and a seeded stream. It then looks at the returned id, at
 * processed_logits, which shows the logits as the last call left them, or at how far the stream
 * moved. The draw tests run a second stream with the same seed in step with the sampler's, so both
 * must use up the same number of words.
 */
#include "engine/models/chatterbox/t3_token_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/options/invalid_request_error.h"

namespace engine::models::chatterbox {
namespace {

using engine::sampling::TorchMt19937;

// Removed ids are marked with minus infinity, which compares equal to itself, so whole logit
// vectors can be checked with EXPECT_EQ.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sampling with only the named filters on.
T3SamplingSettings sampling(float temperature, float min_p, float top_p) {
    T3SamplingSettings settings;
    // Guidance 0 and penalty 1 are neutral, so neither changes the logits. do_sample keeps its
    // default, and the draw tests rely on that default being on.
    settings.guidance_scale = 0.0f;
    settings.repetition_penalty = 1.0f;
    settings.temperature = temperature;
    settings.min_p = min_p;
    settings.top_p = top_p;
    return settings;
}

// With the draw off, processed_logits shows the effect of guidance and penalty alone, without
// temperature scaling or filters.
T3SamplingSettings greedy(float penalty = 1.0f, float guidance = 0.0f) {
    T3SamplingSettings settings;
    settings.do_sample = false;
    settings.repetition_penalty = penalty;
    settings.guidance_scale = guidance;
    return settings;
}

TEST(T3TokenSampling, GuidanceMixesRowsAsFusedMultiplyAdd) {
    T3TokenSampler sampler;
    TorchMt19937 stream(1);
    const std::vector<float> logits{2.0f, 0.0f, 1.0f, 3.0f};  // rows of two tokens
    // Each result is row0 + g * (row0 - row1): 2 + 0.5 * (2 - 1) = 2.5 and 0 + 0.5 * (0 - 3) =
    // -1.5, so id 0 wins.
    EXPECT_EQ(sampler.sample(logits, 2, 2, {}, greedy(1.0f, 0.5f), stream), 0);
    EXPECT_EQ(sampler.processed_logits(), (std::vector<float>{2.5f, -1.5f}));
    // Guidance 0 reads row 0 only.
    sampler.sample(logits, 2, 2, {}, greedy(1.0f, 0.0f), stream);
    EXPECT_EQ(sampler.processed_logits(), (std::vector<float>{2.0f, 0.0f}));
}

TEST(T3TokenSampling, RepetitionPenaltyOncePerDistinctIdInsideTheVocabulary) {
    T3TokenSampler sampler;
    TorchMt19937 stream(1);
    const std::vector<float> logits{4.0f, -4.0f, 1.0f, 3.0f};
    // Ids 0 and 1 repeat, while 6561 and -3 lie outside the four-id vocabulary and must be
    // skipped, not used as an index.
    const std::vector<std::int32_t> tokens{0, 1, 1, 1, 0, 6561, -3};
    sampler.sample(logits, 1, 4, tokens, greedy(2.0f), stream);
    // A positive logit is divided by the penalty and a negative one multiplied, so both become
    // less likely: 4 / 2 = 2 and -4 * 2 = -8. Applied per occurrence, id 0 would fall to 1 and id
    // 1 to -32.
    EXPECT_EQ(sampler.processed_logits(), (std::vector<float>{2.0f, -8.0f, 1.0f, 3.0f}));
    // Id 0 led with 4 before the penalty; at 2 it falls behind id 3, which was never used and
    // keeps its 3.
    EXPECT_EQ(sampler.sample(logits, 1, 4, tokens, greedy(2.0f), stream), 3);
    sampler.sample(logits, 1, 4, tokens, greedy(1.0f), stream);
    EXPECT_EQ(sampler.processed_logits(), logits);
}

TEST(T3TokenSampling, GreedyTakesFirstMaximumAndDrawsNothing) {
    T3TokenSampler sampler;
    TorchMt19937 stream(7);
    // A copy taken before the call, so that any word drawn by the greedy path would show as a
    // difference in state or left.
    const TorchMt19937 untouched = stream;
    auto settings = greedy();
    settings.temperature = 0.0f;  // ignored without sampling
    settings.min_p = 1.0f;
    settings.top_p = 0.0f;
    EXPECT_EQ(sampler.sample(std::vector<float>{1.0f, 5.0f, 5.0f, 2.0f}, 1, 4, {}, settings, stream), 1);
    EXPECT_EQ(stream.state, untouched.state);
    EXPECT_EQ(stream.left, untouched.left);
}

TEST(T3TokenSampling, MinPOneKeepsOnlyTheTopAndItsTies) {
    T3TokenSampler sampler;
    TorchMt19937 stream(3);
    const T3SamplingSettings settings = sampling(1.0f, 1.0f, 1.0f);
    const auto token = sampler.sample(std::vector<float>{0.5f, 2.0f, 2.0f, 1.9f}, 1, 4, {}, settings, stream);
    EXPECT_TRUE(token == 1 || token == 2) << token;
    // Min-p is relative to the top probability. At 1.9 the ratio is exp(-0.1), about 0.90, which
    // is below 1, so that id goes; the two ids at 2.0 have ratio 1 and both stay, which is why
    // either token is accepted above.
    EXPECT_EQ(sampler.processed_logits(), (std::vector<float>{-kInf, 2.0f, 2.0f, -kInf}));
}

TEST(T3TokenSampling, TopPZeroKeepsOneTokenAndOneOrMoreDisablesIt) {
    // Working buffers passed in by the caller. The second call gets them as the first one left
    // them, so old contents must not affect the result.
    std::vector<float> probabilities;
    std::vector<std::uint64_t> indices;
    std::vector<std::uint8_t> removed;
    std::vector<float> logits{0.1f, 3.0f, 0.2f, 2.5f};
    apply_top_p_in_place(logits, 0.0f, probabilities, indices, removed);
    EXPECT_EQ(logits, (std::vector<float>{-kInf, 3.0f, -kInf, -kInf}));

    // 0.8 keeps the two most probable tokens: the tail 0.1 + 0.05 stays within 0.2.
    std::vector<float> mixed{std::log(0.05f), std::log(0.5f), std::log(0.35f), std::log(0.1f)};
    apply_top_p_in_place(mixed, 0.8f, probabilities, indices, removed);
    EXPECT_EQ(mixed[0], -kInf);
    EXPECT_EQ(mixed[3], -kInf);
    // Kept logits are compared exactly: the filter only overwrites the removed entries and does
    // not renormalise the rest.
    EXPECT_EQ(mixed[1], std::log(0.5f));
    EXPECT_EQ(mixed[2], std::log(0.35f));

    T3TokenSampler sampler;
    TorchMt19937 stream(3);
    T3SamplingSettings settings = sampling(1.0f, 0.0f, 1.0f);
    for (const float top_p : {1.0f, 1.5f}) {
        settings.top_p = top_p;
        const std::vector<float> input{0.1f, 3.0f, 0.2f, 2.5f};
        sampler.sample(input, 1, 4, {}, settings, stream);
        EXPECT_EQ(sampler.processed_logits(), input);
    }
}

TEST(T3TokenSampling, DrawTakesTwoWordsAndWalksTheRunningSum) {
    const T3SamplingSettings settings = sampling(0.7f, 0.0f, 1.0f);
    const std::vector<float> logits{0.3f, 1.0f, -0.5f, 0.9f, 0.0f};
    // Naive reference: softmax of logits / T, then the 53-bit uniform of the next two words.
    std::vector<double> p;
    double sum = 0.0;
    for (const float x : logits) sum += std::exp(double(x / 0.7f));
    // The sum has to be complete before the first division, hence two passes over the logits. The
    // division by the temperature is done in float and only its result is widened.
    for (const float x : logits) p.push_back(std::exp(double(x / 0.7f)) / sum);

    T3TokenSampler sampler;
    TorchMt19937 stream(1234);
    TorchMt19937 reference(1234);
    for (int step = 0; step < 50; ++step) {
        const std::uint32_t r1 = reference.random();
        const std::uint32_t r2 = reference.random();
        // The low 21 bits of the first word sit above the 32 bits of the second, giving a 53-bit
        // integer; dividing by 2^53 puts u in [0, 1). Swapping the two words would change the
        // draws.
        const double u = (double(r1 & 0x1FFFFFu) * 4294967296.0 + r2) / 9007199254740992.0;
        std::size_t expected = 0;
        // Picks the first id whose running sum exceeds u. The size check keeps the last id when
        // rounding leaves the total slightly below u.
        for (double running = p[0]; u >= running && expected + 1 < p.size();) running += p[++expected];
        EXPECT_EQ(sampler.sample(logits, 1, 5, {}, settings, stream), static_cast<std::int32_t>(expected)) << step;
    }
    // After 50 draws both streams must give the same next word, which shows that the sampler took
    // exactly 100 words.
    EXPECT_EQ(stream.random(), reference.random());
}

// Ids at -inf, given so or set by min-p, weigh nothing in the draw, wherever they lie (first,
// last, between the kept ones): the draws walk the running sum of the finite ids alone. The
// reference is the naive double softmax over the ids min-p keeps.
TEST(T3TokenSampling, DrawOverIdsAtMinusInfinityWalksTheKeptIdsAlone) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        float min_p;
    };
    const std::vector<Case> cases{
        {"given at both ends and between", {-kInf, 0.3f, -kInf, 1.0f, -0.5f, -kInf, 0.9f, -kInf}, 0.0f},
        {"one finite id among them", {-kInf, -kInf, 2.0f, -kInf}, 0.0f},
        {"set by min-p", {-3.0f, 0.3f, -6.0f, 1.0f, -0.5f, -9.0f, 0.9f, -4.0f}, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double top = *std::max_element(c.logits.begin(), c.logits.end());
        std::vector<double> p;
        double sum = 0.0;
        for (const float x : c.logits) {
            // Subtracting the top logit gives the probability ratio that min-p compares. In the
            // last case -0.5 stays, since exp(-1.5) is about 0.223 and the limit is 0.2, while -3
            // gives about 0.018 and goes.
            const bool kept = x != -kInf && std::exp(double(x) - top) >= double(c.min_p);
            // Dropped ids keep a zero entry, so that positions in p are still token ids.
            p.push_back(kept ? std::exp(double(x) - top) : 0.0);
            sum += p.back();
        }
        for (double& v : p) v /= sum;

        T3TokenSampler sampler;
        TorchMt19937 stream(99);
        TorchMt19937 reference(99);
        const auto n = static_cast<std::int64_t>(c.logits.size());
        for (int step = 0; step < 64; ++step) {
            const std::uint32_t r1 = reference.random();
            const std::uint32_t r2 = reference.random();
            const double u = (double(r1 & 0x1FFFFFu) * 4294967296.0 + r2) / 9007199254740992.0;
            // When id 0 is dropped p[0] is 0, and the >= below steps past it even for u = 0, so a
            // zero-weight id at the front is never chosen.
            std::size_t expected = 0;
            double running = p[0];
            while (u >= running && expected + 1 < p.size()) running += p[++expected];
            const std::int32_t token = sampler.sample(c.logits, 1, n, {}, sampling(1.0f, c.min_p, 1.0f), stream);
            EXPECT_EQ(token, static_cast<std::int32_t>(expected)) << step;
        }
    }
}

TEST(T3TokenSampling, RefusesUnusableTemperatureAndFilters) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool do_sample;
        // The rows below are filled by position with top_p before min_p, the reverse of the order
        // in the sampling() helper.
        float temperature, top_p, min_p;
        const char* message;
    };
    // Temperature is checked only when sampling, so 0 passes in the greedy row; top_p and min_p
    // must be finite in both modes. A null message marks settings that must be accepted.
    const Case cases[] = {
        {true, 0.0f, 0.95f, 0.05f, "T3 temperature must be a positive finite number when sampling"},
        {true, -1.0f, 0.95f, 0.05f, "T3 temperature must be a positive finite number when sampling"},
        {true, kInf, 0.95f, 0.05f, "T3 temperature must be a positive finite number when sampling"},
        {true, nan, 0.95f, 0.05f, "T3 temperature must be a positive finite number when sampling"},
        {false, 0.8f, nan, 0.05f, "T3 top_p must be finite"},
        {false, 0.8f, 0.95f, kInf, "T3 min_p must be finite"},
        {false, 0.0f, 0.95f, 0.05f, nullptr},
        {true, 0.8f, 0.95f, 0.05f, nullptr},
    };
    for (const auto& c : cases) {
        T3SamplingSettings settings;
        settings.do_sample = c.do_sample;
        settings.temperature = c.temperature;
        settings.top_p = c.top_p;
        settings.min_p = c.min_p;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(validate_t3_sampling_settings(settings));
            continue;
        }
        try {
            validate_t3_sampling_settings(settings);
            ADD_FAILURE() << c.message;
        } catch (const engine::runtime::InvalidRequestError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
