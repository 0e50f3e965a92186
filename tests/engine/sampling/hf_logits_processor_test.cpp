/*
 * Checks the logits processors one by one: argmax, repetition penalty, temperature, top-k, top-p,
 * min-p and the building of the candidate list. The filters edit the logits in place and mask a
 * dropped token with minus infinity. Several steps share an HfSamplerScratch, which holds the
 * penalty marks with their generation and a candidate list with weights. Top-p and
 * build_candidates fill that list, while a step that processes the logits after it must invalidate
 * it, or sampling would use stale candidates.
 */
#include "engine/sampling/hf_logits_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tests/engine/sampling/error_text.h"

namespace {

using engine::sampling::HfLogitsProcessor;
using engine::sampling::HfSamplerScratch;
using sampling_test::error_of;

constexpr float k_inf = std::numeric_limits<float>::infinity();
// NaN compares unequal even to itself, so expectations on it need std::isnan instead of EXPECT_EQ.
constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();

TEST(HfLogitsProcessorArgmax, FirstStrictMaximumIgnoringNan) {
    struct Case {
        std::vector<float> logits;
        std::size_t expected;
    };
    // Ties go to the first index. A NaN later in the list never wins a comparison, but a NaN at
    // index 0 is never beaten either, so {NaN, 1, 2} gives 0.
    const Case cases[] = {
        {{1, 3, 3}, 1}, {{5}, 0}, {{k_nan, 1, 2}, 0}, {{1, k_nan, 2}, 2}, {{-k_inf, -k_inf}, 0}, {{-k_inf, -5}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HfLogitsProcessor::argmax(c.logits.data(), c.logits.size(), ""), c.expected);
    }
    const float one = 1.0f;
    EXPECT_EQ(error_of<std::runtime_error>([] { HfLogitsProcessor::argmax(nullptr, 3, "Qwen3 TTS"); }),
              "Qwen3 TTS sampler cannot select from empty logits");
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::argmax(&one, 0, ""); }),
              "sampler cannot select from empty logits");
}

TEST(HfLogitsProcessorPenalty, EachDistinctIdOncePerPass) {
    HfSamplerScratch scratch;
    std::vector<float> logits = {0, 1, 2, 3, 4, 4, -1, 7, 8, 9};
    // Id 5 is listed twice but halved once, 4 to 2. Id 6 holds a negative logit, which is
    // multiplied instead, -1 to -2, so that a penalty above 1 always lowers it. Ids -1 and 99 are
    // outside the ten logits and are skipped.
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{5, 5, -1, 99, 6}, 2.0f, scratch);
    EXPECT_EQ(logits, (std::vector<float>{0, 1, 2, 3, 4, 2, -2, 7, 8, 9}));
    // The next pass penalises again.
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{5}, 2.0f, scratch);
    EXPECT_EQ(logits[5], 1.0f);
    // A fresh scratch starts at generation 1 and each of the two passes moves it on by one, which
    // makes old marks stale without clearing them.
    EXPECT_EQ(scratch.penalty_generation, 3u);
}

TEST(HfLogitsProcessorPenalty, MarksFollowTheVocabularyAndGenerationWrap) {
    HfSamplerScratch scratch;
    // The marks already match the four logits in size, so the pass keeps the preset generation
    // instead of starting afresh.
    scratch.penalty_marks.assign(4, 0);
    scratch.penalty_generation = 0xFFFFFFFFu;
    std::vector<float> logits = {2, 2, 2, 2};
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{1}, 2.0f, scratch);
    EXPECT_EQ(scratch.penalty_generation, 0u);  // wrapped: the next pass clears the marks first
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{1, 2}, 2.0f, scratch);
    // Id 1 is halved in both passes, 2 to 1 to 0.5, and id 2 in the second only. Without the
    // clearing, marks of 0 would match generation 0 and id 2 would look already penalised.
    EXPECT_EQ(logits, (std::vector<float>{2, 0.5f, 1, 2}));
    EXPECT_EQ(scratch.penalty_generation, 2u);

    // Another vocabulary size starts the marks afresh.
    std::vector<float> longer = {4, 4, 4, 4, 4, 4};
    HfLogitsProcessor::apply_repetition_penalty(longer, std::vector<int>{5}, 4.0f, scratch);
    EXPECT_EQ(scratch.penalty_marks.size(), 6u);
    EXPECT_EQ(longer[5], 1.0f);
    // Still 2 because the new size restarted the count at 1; carrying on from the earlier pass
    // would have given 3.
    EXPECT_EQ(scratch.penalty_generation, 2u);
}

TEST(HfLogitsProcessorPenalty, NoOpsAndValidation) {
    HfSamplerScratch scratch;
    // The list is set by hand so that the test can see whether a call keeps or drops it.
    scratch.candidate_ids = {0};
    scratch.candidates_valid = true;
    std::vector<float> logits = {1, -1};
    // Count 0 or penalty 1: untouched, not validated, candidate list kept.
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{}, -3.0f, scratch);
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{0}, 1.0f, scratch);
    EXPECT_EQ(logits, (std::vector<float>{1, -1}));
    EXPECT_TRUE(scratch.candidates_valid);

    for (const float bad : {0.0f, -2.0f, k_inf, k_nan}) {
        EXPECT_EQ(error_of<std::runtime_error>([&] {
                      HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{0}, bad, scratch);
                  }),
                  "HF sampler repetition_penalty must be finite and positive");
    }
    // The smallest positive float passes validation, and a pass that really runs drops both the
    // flag and the ids.
    HfLogitsProcessor::apply_repetition_penalty(logits, std::vector<int>{1}, std::numeric_limits<float>::denorm_min(),
                                                scratch);
    EXPECT_FALSE(scratch.candidates_valid);
    EXPECT_TRUE(scratch.candidate_ids.empty());
}

TEST(HfLogitsProcessorTemperature, DividesInFloat) {
    std::vector<float> logits = {1, -3, 0.7f};
    HfLogitsProcessor::apply_temperature(logits, 0.7f);
    // The comparison is exact, so dividing in double or multiplying by a reciprocal could fail it.
    EXPECT_EQ(logits, (std::vector<float>{1 / 0.7f, -3 / 0.7f, 0.7f / 0.7f}));
    std::vector<float> same = {0.1f};
    HfLogitsProcessor::apply_temperature(same, 1.0f);
    EXPECT_EQ(same[0], 0.1f);
    // 0.1 divided by the smallest positive float overflows to infinity, which is accepted and not
    // reported as an error.
    HfLogitsProcessor::apply_temperature(same, std::numeric_limits<float>::denorm_min());
    EXPECT_TRUE(std::isinf(same[0]));
    for (const float bad : {0.0f, -1.0f, k_inf, k_nan}) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_temperature(same, bad); }),
                  "HF sampler temperature must be finite and positive");
    }
}

TEST(HfLogitsProcessorTopK, KeepsTiesAtTheThreshold) {
    struct Case {
        std::int64_t top_k;
        std::int64_t min_keep;
        std::vector<float> expected;
    };
    // With top_k 2 the threshold is the second largest value, 2, and both tokens holding it stay,
    // so three survive. min_keep 3 raises a top_k of 1 to 3, a top_k of 5 is capped at the four
    // logits, and zero or less switches the filter off.
    const Case cases[] = {
        {2, 1, {-k_inf, 2, 2, 3}}, {5, 1, {1, 2, 2, 3}},  {1, 3, {-k_inf, 2, 2, 3}},
        {0, 1, {1, 2, 2, 3}},      {-4, 1, {1, 2, 2, 3}}, {1, 1, {-k_inf, -k_inf, -k_inf, 3}},
    };
    for (const Case& c : cases) {
        HfSamplerScratch scratch;
        std::vector<float> logits = {1, 2, 2, 3};
        HfLogitsProcessor::apply_top_k(logits, c.top_k, c.min_keep, scratch);
        EXPECT_EQ(logits, c.expected) << c.top_k << "/" << c.min_keep;
    }
    HfSamplerScratch scratch;
    std::vector<float> logits = {1, 2};
    // min_keep is validated even though a top_k of 0 would disable the filter.
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_top_k(logits, 0, 0, scratch); }),
              "HF sampler min_tokens_to_keep must be positive");
}

TEST(HfLogitsProcessorTopK, NanRanksHighestAsInTorch) {
    HfSamplerScratch scratch;
    std::vector<float> logits = {1, k_nan, 3, 2};
    // NaN takes the first of the two places and 3 the second, so 2 is masked; if NaN were ignored,
    // 2 would survive.
    HfLogitsProcessor::apply_top_k(logits, 2, 1, scratch);
    EXPECT_EQ(logits[0], -k_inf);
    EXPECT_TRUE(std::isnan(logits[1]));
    EXPECT_EQ(logits[2], 3.0f);
    EXPECT_EQ(logits[3], -k_inf);
}

// Naive Hugging Face top-p: ascending sort, cumulative softmax, keep the tail.
std::vector<float> naive_top_p(std::vector<float> logits, float top_p, std::size_t min_keep) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Masked and NaN entries take no part in the softmax and reach the result unchanged.
        if (std::isfinite(logits[i])) {
            order.push_back(i);
        }
    }
    // The stable sort leaves equal logits in index order, so of two tied tokens the lower index is
    // dropped first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] < logits[b]; });
    // Needs at least one finite logit, since back() on an empty order is undefined. Subtracting
    // the maximum keeps each exponential at 1 or below.
    const float top = logits[order.back()];
    double total = 0;
    for (const std::size_t i : order) {
        total += std::exp(static_cast<double>(logits[i] - top));
    }
    double cumulative = 0;
    std::vector<float> out = logits;
    for (std::size_t j = 0; j < order.size(); ++j) {
        cumulative += std::exp(static_cast<double>(logits[order[j]] - top)) / total;
        // The first condition shields the last min_keep tokens of the order; with six finite
        // logits and min_keep 9 it is never true and nothing is dropped. The sum already includes
        // the current token.
        if (j + min_keep < order.size() && cumulative <= 1.0 - static_cast<double>(top_p)) {
            out[order[j]] = -k_inf;
        }
    }
    return out;
}

TEST(HfLogitsProcessorTopP, NucleusAndCandidateList) {
    // In ascending order the cumulative probabilities are about 0.018, 0.067, 0.147, 0.280, 0.640
    // and 1. With top_p 0.8 and min_keep 1 the limit is 0.2, so ids 2, 6 and 0 go while 5, 1 and 3
    // stay.
    const std::vector<float> base = {0.5f, 2.0f, -1.0f, 2.0f, -k_inf, 1.0f, 0.0f};
    for (const float top_p : {0.0f, 0.3f, 0.6f, 0.8f, 0.95f, 0.999f}) {
        for (const std::int64_t min_keep : {1, 2, 4, 9}) {
            HfSamplerScratch scratch;
            std::vector<float> logits = base;
            HfLogitsProcessor::apply_top_p(logits, top_p, min_keep, scratch);
            ASSERT_EQ(logits, naive_top_p(base, top_p, static_cast<std::size_t>(min_keep))) << top_p << "/" << min_keep;
            // The survivors in ascending-logit order (ties by index), with exp(logit - max).
            ASSERT_TRUE(scratch.candidates_valid_for(logits));
            std::vector<std::int32_t> survivors;
            // The sorted order of base written out by hand; index 4 is missing because it is minus
            // infinity.
            for (const std::int32_t id : {2, 6, 0, 5, 1, 3}) {
                if (std::isfinite(logits[id])) {
                    survivors.push_back(id);
                }
            }
            EXPECT_EQ(scratch.candidate_ids, survivors);
            for (std::size_t j = 0; j < survivors.size(); ++j) {
                // 2.0 is the largest logit of base. The weights are relative to it and not
                // normalised, so they need not sum to 1.
                EXPECT_EQ(scratch.candidate_weights[j], std::exp(static_cast<double>(base[survivors[j]] - 2.0f)));
            }
        }
    }
    // top-p 0 keeps exactly the min_tokens_to_keep most probable tokens.
    HfSamplerScratch scratch;
    std::vector<float> logits = base;
    HfLogitsProcessor::apply_top_p(logits, 0.0f, 1, scratch);
    // Ids 1 and 3 tie at 2.0 and the later one survives because it sorts last, whereas argmax
    // would pick the first.
    EXPECT_EQ(scratch.candidate_ids, (std::vector<std::int32_t>{3}));
}

TEST(HfLogitsProcessorTopP, DisabledAndInvalidValues) {
    HfSamplerScratch scratch;
    const std::vector<float> base = {1, 2, 3};
    // Values of 1 or more and NaN switch the filter off; the errors below come from negative
    // values.
    for (const float off : {1.0f, 1.5f, k_nan, k_inf}) {
        std::vector<float> logits = base;
        HfLogitsProcessor::apply_top_p(logits, off, 1, scratch);
        EXPECT_EQ(logits, base);
    }
    std::vector<float> logits = base;
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_top_p(logits, -0.5f, 1, scratch); }),
              "HF sampler top_p must be finite and in [0, 1]");
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_top_p(logits, -k_inf, 1, scratch); }),
              "HF sampler top_p must be finite and in [0, 1]");
    // 1.5 alone would disable the filter, so this shows that min_keep is checked before that early
    // return.
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_top_p(logits, 1.5f, 0, scratch); }),
              "HF sampler min_tokens_to_keep must be positive");
    // Negative zero counts as zero; no finite logit leaves everything as it is.
    HfLogitsProcessor::apply_top_p(logits, -0.0f, 1, scratch);
    EXPECT_EQ(logits, (std::vector<float>{-k_inf, -k_inf, 3}));
    std::vector<float> none = {-k_inf, k_nan};
    HfLogitsProcessor::apply_top_p(none, 0.5f, 1, scratch);
    EXPECT_EQ(none[0], -k_inf);
    EXPECT_TRUE(std::isnan(none[1]));
}

TEST(HfLogitsProcessorMinP, RelativeThresholdWithFloor) {
    const float ln04 = std::log(0.4f);
    struct Case {
        std::vector<float> logits;
        float min_p;
        std::int64_t min_keep;
        std::vector<float> expected;
    };
    // The threshold is min_p times the top probability. A logit of ln 0.4 beside 0 has ratio 0.4,
    // so it falls at 0.5 and stays at 0.3. In {-3, -1, -2, -4} only -1 passes at 0.5, but min_keep
    // 3 brings back -2 and -3; a min_keep of 30 keeps all four.
    const Case cases[] = {
        {{0, ln04}, 0.5f, 1, {0, -k_inf}},
        {{0, ln04}, 0.5f, 2, {0, ln04}},
        {{0, ln04}, 0.3f, 1, {0, ln04}},
        {{ln04, 0, -5, k_nan}, 1.0f, 1, {-k_inf, 0, -k_inf, k_nan}},
        {{-3, -1, -2, -4}, 0.5f, 3, {-3, -1, -2, -k_inf}},
        {{-3, -1, -2, -4}, 0.5f, 30, {-3, -1, -2, -4}},
        {{1, 2}, 0.0f, 1, {1, 2}},
    };
    for (const Case& c : cases) {
        HfSamplerScratch scratch;
        std::vector<float> logits = c.logits;
        HfLogitsProcessor::apply_min_p(logits, c.min_p, c.min_keep, scratch);
        ASSERT_EQ(logits.size(), c.expected.size());
        for (std::size_t i = 0; i < logits.size(); ++i) {
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(logits[i]));
            } else {
                EXPECT_EQ(logits[i], c.expected[i]) << c.min_p << "/" << c.min_keep << " at " << i;
            }
        }
    }
}

TEST(HfLogitsProcessorMinP, EarlyReturnsKeepTheCandidateListAndBadValuesFail) {
    HfSamplerScratch scratch;
    std::vector<float> logits = {1, 2, 3};
    // Leaves only the 3 finite and fills the candidate list that the following calls either keep
    // or invalidate.
    HfLogitsProcessor::apply_top_p(logits, 0.5f, 1, scratch);
    ASSERT_TRUE(scratch.candidates_valid_for(logits));
    HfLogitsProcessor::apply_min_p(logits, 0.0f, 1, scratch);
    std::vector<float> none = {-k_inf, -k_inf};
    HfLogitsProcessor::apply_min_p(none, 0.5f, 1, scratch);
    EXPECT_TRUE(scratch.candidates_valid_for(logits));
    // The one finite logit stays as it was, yet the list is invalidated: running the filter is
    // enough, whether or not a value changes.
    HfLogitsProcessor::apply_min_p(logits, 0.5f, 1, scratch);
    EXPECT_FALSE(scratch.candidates_valid);

    // Unlike top-p, a value above 1, infinity or NaN is an error here and does not switch the
    // filter off.
    for (const float bad : {-0.1f, 1.5f, k_inf, k_nan}) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_min_p(logits, bad, 1, scratch); }),
                  "HF sampler min_p must be finite and in [0, 1]");
    }
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::apply_min_p(logits, 0.0f, 0, scratch); }),
              "HF sampler min_tokens_to_keep must be positive");
}

TEST(HfLogitsProcessorCandidates, FiniteLogitsInIndexOrder) {
    HfSamplerScratch scratch;
    const std::vector<float> logits = {-k_inf, 1.5f, k_nan, -0.5f, k_inf, 0.25f};
    HfLogitsProcessor::build_candidates(logits, scratch, "");
    // Ids come in index order here, not in the ascending-logit order that top-p leaves. Positive
    // infinity is left out as well, so the maximum behind the weights is 1.5 and -0.5 gets
    // exp(-2).
    EXPECT_EQ(scratch.candidate_ids, (std::vector<std::int32_t>{1, 3, 5}));
    EXPECT_EQ(scratch.candidate_weights, (std::vector<double>{1.0, std::exp(-2.0), std::exp(-1.25)}));
    EXPECT_TRUE(scratch.candidates_valid_for(logits));
    // An equal copy is not accepted: the list belongs to the vector it was built from, not to its
    // values.
    const std::vector<float> copy = logits;
    EXPECT_FALSE(scratch.candidates_valid_for(copy));

    const std::vector<float> none = {-k_inf, -k_inf};
    EXPECT_EQ(error_of<std::runtime_error>([&] { HfLogitsProcessor::build_candidates(none, scratch, "Qwen3 TTS"); }),
              "Qwen3 TTS sampler has no finite logits");
    // A failed build leaves no valid list behind, so the candidates of the earlier call cannot be
    // used by mistake.
    EXPECT_FALSE(scratch.candidates_valid);
}

}  // namespace
