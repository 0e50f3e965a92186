/*
 * Compares HfTokenSampler::sample_from_processed_scores with independent answers for its three
 * sources of randomness: the Torch CPU reproduction, a caller's mt19937 and the Torch CUDA
 * reproduction. The CPU tests take tokens and exponential values from recorded Torch fixtures,
 * while the other two use slow reference draws written out here. The scratch matters throughout,
 * because it keeps a generator between CPU draws and a candidate list tied to one score buffer.
 * Tests therefore run with fresh, shared and deliberately planted scratches to show that kept
 * state does not change a token unless reuse is asked for.
 */
#include "engine/sampling/hf_token_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "engine/sampling/hf_logits_processor.h"
#include "engine/sampling/torch_cuda_random.h"
#include "tests/engine/sampling/error_text.h"
#include "tests/engine/sampling/torch_fixture.h"

namespace {

using namespace engine::sampling;
using sampling_test::error_of;
using sampling_test::fixture_logits;
using sampling_test::read_fixture_rows;

constexpr float k_inf = std::numeric_limits<float>::infinity();

// Draws with the CPU reproduction. Seed and draw index fix the result, the policy stays at its
// default, and the mt19937 merely fills a required parameter. What varies between callers is the
// scratch, which may hold a generator from an earlier draw.
std::int32_t draw_cpu(const std::vector<float>& scores, HfSamplerScratch& scratch, std::uint64_t seed,
                      std::uint64_t draw_index) {
    std::mt19937 unused;
    HfTorchSamplingState state;
    state.seed = seed;
    state.draw_index = draw_index;
    return HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", false);
}

struct MultinomialCase {
    std::uint64_t seed;
    std::uint64_t vocab;
    bool masked;
    // Orders the map keys by seed, then vocabulary, then mask. The same order decides how the
    // shared scratch moves from case to case below.
    bool operator<(const MultinomialCase& o) const {
        return std::tie(seed, vocab, masked) < std::tie(o.seed, o.vocab, o.masked);
    }
};

// Tokens of torch.multinomial(softmax(scores_k), 1) after k earlier draws, per case.
std::map<MultinomialCase, std::vector<std::int32_t>> torch_multinomial_draws() {
    std::map<MultinomialCase, std::vector<std::int32_t>> cases;
    for (const auto& row : read_fixture_rows("torch_cpu_multinomial.txt")) {
        auto& tokens = cases[{std::stoull(row[0]), std::stoull(row[1]), row[2] == "1"}];
        // The row's draw number has to equal the count of tokens stored so far, so a gap, a
        // duplicate or a swapped row in the fixture is reported. Later code relies on tokens[k]
        // being draw k.
        EXPECT_EQ(std::stoull(row[3]), tokens.size());
        tokens.push_back(static_cast<std::int32_t>(std::stol(row[4])));
    }
    return cases;
}

TEST(HfTokenSamplerTorchCpu, ConsecutiveDrawsMatchTorchMultinomial) {
    const auto cases = torch_multinomial_draws();
    ASSERT_EQ(cases.size(), 10u);
    HfSamplerScratch shared;  // also switches seed and vocabulary between cases
    for (const auto& [c, tokens] : cases) {
        HfSamplerScratch scratch;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            const auto scores = fixture_logits(c.seed, c.vocab, k, c.masked);
            ASSERT_EQ(draw_cpu(scores, scratch, c.seed, k), tokens[k])
                << "seed " << c.seed << " vocab " << c.vocab << " draw " << k;
        }
        // Jumps the shared scratch straight to the middle draw, for example draw 25 of 50. Its
        // kept generator comes from the previous case and another position, so the sampler has to
        // notice that it does not fit.
        const std::size_t k = tokens.size() / 2;
        EXPECT_EQ(draw_cpu(fixture_logits(c.seed, c.vocab, k, c.masked), shared, c.seed, k), tokens[k]);
    }
}

// Every position reached without a kept generator (fresh scratch: the full discard), and in
// reverse order on one scratch (each draw behind the kept generator), gives the same tokens.
TEST(HfTokenSamplerTorchCpu, UncachedAndOutOfOrderDrawsMatchTorchMultinomial) {
    for (const auto& [c, tokens] : torch_multinomial_draws()) {
        // A fresh scratch has to discard the outputs of the earlier draws, so long cases are
        // thinned out. With 100 tokens the positions tested are 99, 74, 37 and 0: the multiples of
        // 37 and the last one.
        const std::size_t stride = tokens.size() > 50 ? 37 : 1;
        HfSamplerScratch reversed;
        // Testing before decrementing lets the unsigned index run down to 0 without wrapping, and
        // skips the loop when there are no tokens.
        for (std::size_t i = tokens.size(); i-- > 0;) {
            if (i % stride != 0 && i + 1 != tokens.size()) {
                continue;
            }
            const auto scores = fixture_logits(c.seed, c.vocab, i, c.masked);
            HfSamplerScratch fresh;
            ASSERT_EQ(draw_cpu(scores, fresh, c.seed, i), tokens[i]) << c.seed << "/" << c.vocab << " draw " << i;
            ASSERT_EQ(draw_cpu(scores, reversed, c.seed, i), tokens[i]) << c.seed << "/" << c.vocab << " draw " << i;
        }
    }
}

// Torch's exponential_() values of a float tensor, by element index.
std::map<std::size_t, float> torch_exponential_values(std::uint64_t seed) {
    std::map<std::size_t, float> values;
    for (const auto& row : read_fixture_rows("torch_cpu_exponential.txt")) {
        if (std::stoull(row[0]) == seed) {
            // The fixture stores the float as hexadecimal bits. Copying them with memcpy restores
            // the exact value, with no decimal rounding and no aliasing through a pointer cast.
            const auto bits = static_cast<std::uint32_t>(std::stoul(row[2], nullptr, 16));
            float value;
            std::memcpy(&value, &bits, sizeof value);
            values[std::stoull(row[1])] = value;
        }
    }
    return values;
}

// Two finite scores set so that their race is decided by Torch's own exponential values of
// those two elements within a hair: each element's value must come from its own two outputs.
TEST(HfTokenSamplerTorchCpu, RacesAgainstTorchExponentialValues) {
    for (const std::uint64_t seed : {7u, 123456789u}) {
        const auto q = torch_exponential_values(seed);
        // Fixes the number of recorded elements, so a missing or shortened fixture cannot leave
        // the loop with nothing to race.
        ASSERT_EQ(q.size(), 38u);
        std::vector<std::size_t> indices;
        for (const auto& entry : q) {
            indices.push_back(entry.first);
        }
        // Pairs elements from the two ends of the sorted index list: a = 0 takes the first and
        // last entries, a = 3 takes entries 3 and 36 of the 38. Positions far apart in the tensor
        // thus meet in one race.
        for (std::size_t a = 0; a + 1 < indices.size(); a += 3) {
            const std::size_t i = indices[a];
            const std::size_t j = indices[indices.size() - 1 - a / 3];
            if (i == j) {
                continue;
            }
            for (const double margin : {1e-4, -1e-4}) {
                std::vector<float> scores(700, -k_inf);
                scores[i] = 0.0f;
                // The race is won by the larger exp(score) / q. Element i gets 1 / q(i), and
                // element j gets (q(j) / q(i)) * exp(margin) / q(j), which is exp(margin) / q(i).
                // With q(i) = 0.5 and q(j) = 2 the score is log 4 plus the margin, so both sides
                // stand near 2 and the sign of the margin alone decides. An exponential value that
                // is off by more than about one part in ten thousand can flip the winner.
                scores[j] = static_cast<float>(std::log(static_cast<double>(q.at(j)) / q.at(i)) + margin);
                HfSamplerScratch scratch;
                EXPECT_EQ(draw_cpu(scores, scratch, seed, 0), static_cast<std::int32_t>(margin > 0 ? j : i))
                    << "seed " << seed << " elements " << i << ", " << j;
            }
        }
    }
}

TEST(HfTokenSamplerTorchCpu, OnlyTheLowSeedBitsSeed) {
    const auto scores = fixture_logits(1, 100, 0, false);
    HfSamplerScratch a;
    HfSamplerScratch b;
    for (std::uint64_t k = 0; k < 10; ++k) {
        // The second seed differs from 99 only above bit 31, so equal tokens show that the upper
        // half is ignored. Separate scratches keep one sequence from lending its generator to the
        // other.
        EXPECT_EQ(draw_cpu(scores, a, 99, k), draw_cpu(scores, b, (std::uint64_t{5} << 32) | 99, k));
    }
}

TEST(HfTokenSamplerTorchCpu, NoFiniteScore) {
    // Negative infinity and NaN both have to be left out of the candidates, so neither entry can
    // be drawn.
    const std::vector<float> scores = {-k_inf, std::numeric_limits<float>::quiet_NaN()};
    HfSamplerScratch scratch;
    std::mt19937 unused;
    HfTorchSamplingState state;
    const TorchCudaSamplingPolicy host_policy;  // no fast path: CPU reproduction
    state.policy = &host_policy;
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "Qwen3 TTS", false);
              }),
              "Qwen3 TTS sampler has no finite logits");
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  HfTokenSampler::sample_from_processed_scores({}, scratch, unused, &state, "", false);
              }),
              "sampler has no finite logits");
}

// Inverse CDF over exp(score - max) in index order, u from two outputs, low half first.
std::int32_t naive_generator_draw(const std::vector<float>& scores, std::mt19937& rng) {
    // Subtracting the largest finite score keeps the exponent at or below zero, so the weights lie
    // between 0 and 1 and cannot overflow. At least one finite score is required, since the
    // function ends with ids.back().
    float top = -k_inf;
    for (const float s : scores) {
        if (std::isfinite(s)) {
            top = std::max(top, s);
        }
    }
    std::vector<std::int32_t> ids;
    std::vector<double> weights;
    double sum = 0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (std::isfinite(scores[i])) {
            ids.push_back(static_cast<std::int32_t>(i));
            weights.push_back(std::exp(static_cast<double>(scores[i] - top)));
            sum += weights.back();
        }
    }
    // Two separate statements fix the order of the outputs; inside one expression the compiler
    // could call the generator in either order. The first output is the low half, so low = 0 and
    // high = 2147483648 give u = 0.5.
    const std::uint32_t low = rng();
    const std::uint32_t high = rng();
    const double u = (static_cast<double>(low) + static_cast<double>(high) * 4294967296.0) / 18446744073709551616.0;
    double cumulative = 0;
    // The last candidate is left out of the loop and takes whatever remains. This covers rounding
    // in the running sum, and also u itself, which rounds to exactly 1.0 when both outputs are at
    // their maximum. With weights 1 and 0.5 the first threshold is 0.667, so u = 0.5 picks the
    // first candidate and u = 0.8 falls through to the second.
    for (std::size_t j = 0; j + 1 < ids.size(); ++j) {
        cumulative += weights[j] / sum;
        if (u < cumulative) {
            return ids[j];
        }
    }
    return ids.back();
}

TEST(HfTokenSamplerGenerator, InverseCdfWithTwoOutputsPerDraw) {
    std::mt19937 rng(1234);
    std::mt19937 reference(1234);
    HfSamplerScratch scratch;
    std::map<std::int32_t, int> seen;
    for (std::uint64_t k = 0; k < 300; ++k) {
        const auto scores = fixture_logits(5, 12, k % 3, true);
        // Reuse is allowed on a scratch that lives through the whole loop while the scores change,
        // so a list left over from the previous draw would show up as a mismatch with the
        // reference.
        const std::int32_t token = HfTokenSampler::sample_from_processed_scores(scores, scratch, rng, nullptr, "", true);
        ASSERT_EQ(token, naive_generator_draw(scores, reference)) << k;
        ++seen[token];
    }
    EXPECT_GT(seen.size(), 3u);
    // Equal states after 300 draws mean that the sampler took exactly the 600 outputs the
    // reference took.
    EXPECT_EQ(rng, reference);

    // One finite candidate still takes two outputs.
    const std::vector<float> single = {-k_inf, 3.0f, -k_inf};
    std::mt19937 before = rng;
    EXPECT_EQ(HfTokenSampler::sample_from_processed_scores(single, scratch, rng, nullptr, "", false), 1);
    before.discard(2);
    EXPECT_EQ(rng, before);

    const std::vector<float> none = {-k_inf};
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  HfTokenSampler::sample_from_processed_scores(none, scratch, rng, nullptr, "CosyVoice3 AR", false);
              }),
              "CosyVoice3 AR sampler has no finite logits");
}

// Exponential race with each candidate's tensor-iterator exponential value at its position
// within the drawn tensor.
std::int32_t naive_cuda_draw(const std::vector<float>& scores, const HfTorchSamplingState& state) {
    float top = -k_inf;
    for (const float s : scores) {
        if (std::isfinite(s)) {
            top = std::max(top, s);
        }
    }
    // A nonzero population means that the scores are a slice of a larger tensor, starting at
    // population_base. The full size has to be used, because it determines the thread layout and
    // with it the random value at each position.
    const std::uint64_t numel = state.population != 0 ? state.population : scores.size();
    const TorchCudaSamplingPolicy& p = *state.policy;
    // Without an explicit offset, a draw starts after the blocks of the draws before it. With 256
    // threads, 2100 elements need 3 blocks per draw, so draw 4 starts at block 12.
    const std::uint64_t block_offset =
        state.use_block_offset ? state.philox_block_offset
                               : state.draw_index * torch_cuda_tensor_iterator_offset_blocks(numel, p);
    std::int32_t best = -1;
    double best_score = -1;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (!std::isfinite(scores[i])) {
            continue;
        }
        // The random value belongs to the tensor position, not to the rank among finite
        // candidates, so masked scores are skipped without shifting the positions after them.
        const float q = torch_cuda_tensor_iterator_exponential_element_at_offset(
            state.seed, numel, state.population_base + i, block_offset, p.multiprocessor_count,
            p.max_threads_per_multiprocessor);
        const double score = std::exp(static_cast<double>(scores[i] - top)) / q;
        // The strict comparison keeps the lower index on a tie. If no score is finite, best stays
        // at -1.
        if (score > best_score) {
            best_score = score;
            best = static_cast<std::int32_t>(i);
        }
    }
    return best;
}

TEST(HfTokenSamplerTorchCuda, ExponentialRaceAtTheTensorPosition) {
    // The two policies spread the same tensor differently. For 1200 elements the first runs 256
    // threads in two passes, while the second runs 1280 threads in one.
    const TorchCudaSamplingPolicy policies[] = {{1, 256, true, 0}, {80, 2048, true, 0}};
    for (const auto& policy : policies) {
        for (const bool use_offset : {false, true}) {
            // The pair 0, 0 makes the scores the whole tensor. With 2100 and 900 the 1200 scores
            // fill the tensor exactly up to its last element.
            for (const auto& [population, base] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {2100, 900}}) {
                std::map<std::int32_t, int> seen;
                for (std::uint64_t k = 0; k < 24; ++k) {
                    HfTorchSamplingState state;
                    state.policy = &policy;
                    state.seed = 0x5eed0000u + k % 5;
                    state.draw_index = k;
                    // Draw index and block offset are both filled in, so use_block_offset alone
                    // decides which counts. For 1200 elements under the first policy, draw 4
                    // starts at block 8 by index and at block 12 by offset.
                    state.philox_block_offset = 3 * k;
                    state.use_block_offset = use_offset;
                    state.population = population;
                    state.population_base = base;
                    const auto scores = fixture_logits(k, 1200, k, k % 2 == 1);
                    HfSamplerScratch scratch;
                    std::mt19937 unused;
                    const std::int32_t token =
                        HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", false);
                    ASSERT_EQ(token, naive_cuda_draw(scores, state)) << k;
                    ++seen[token];
                }
                EXPECT_GT(seen.size(), 10u);
            }
        }
    }
}

TEST(HfTokenSamplerTorchCuda, ReusesOnlyAListBuiltFromThisBuffer) {
    const TorchCudaSamplingPolicy policy{1, 256, true, 0};
    HfTorchSamplingState state;
    state.policy = &policy;
    state.seed = 11;
    const std::vector<float> scores = fixture_logits(3, 64, 0, false);
    const std::int32_t expected = naive_cuda_draw(scores, state);
    // Differs from the expected token by construction, and the modulo keeps it inside the 64
    // entries.
    const std::int32_t planted = (expected + 1) % 64;
    std::mt19937 unused;
    // A one-entry list marked valid for this buffer: picked only when reuse is allowed.
    const auto plant = [&](HfSamplerScratch& scratch, const std::vector<float>& source) {
        scratch.candidate_ids = {planted};
        scratch.candidate_weights = {1.0};
        scratch.mark_candidates_valid(source);
    };
    HfSamplerScratch scratch;
    plant(scratch, scores);
    EXPECT_EQ(HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", true), planted);
    // Planted again before the next call, so that no check depends on what the previous one left
    // in the scratch.
    plant(scratch, scores);
    EXPECT_EQ(HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", false), expected);
    // Same contents in another buffer. The list was marked for the first vector, so it has to be
    // rebuilt even though reuse is allowed; the validity mark follows the buffer and not its
    // values.
    const std::vector<float> copy = scores;
    plant(scratch, scores);
    EXPECT_EQ(HfTokenSampler::sample_from_processed_scores(copy, scratch, unused, &state, "", true), expected);
}

TEST(HfTokenSamplerTorchCuda, Failures) {
    const TorchCudaSamplingPolicy policy{1, 256, true, 0};
    HfTorchSamplingState state;
    state.policy = &policy;
    std::mt19937 unused;
    HfSamplerScratch scratch;
    const std::vector<float> scores(100, 0.0f);
    const std::string range = "CosyVoice3 AR nucleus sampler CUDA sampler population range is invalid";
    // Both ranges fail to hold the 100 scores: a population of 50 is too small, and with 150 a
    // base of 51 would end at 151.
    for (const auto& [population, base] : {std::pair<std::int64_t, std::int64_t>{50, 0}, {150, 51}}) {
        state.population = population;
        state.population_base = base;
        EXPECT_EQ(error_of<std::runtime_error>([&] {
                      HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state,
                                                                   "CosyVoice3 AR nucleus sampler", false);
                  }),
                  range);
    }
    // The boundary case: 50 + 100 = 150 ends exactly at the population and has to be accepted.
    state.population = 150;
    state.population_base = 50;
    EXPECT_NO_THROW(HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", false));

    state.population = 0;
    state.population_base = 0;
    // Marks an empty list as valid for finite scores. With reuse allowed the race then has no
    // entrants, which gives an error of its own, distinct from the one for scores without a finite
    // value.
    scratch.clear_candidates();
    scratch.mark_candidates_valid(scores);
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", true);
              }),
              "CUDA sampler failed to select a token");
    // The list was marked for another buffer, so it is not reused here, and the error is about the
    // scores themselves.
    const std::vector<float> none(4, -k_inf);
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  HfTokenSampler::sample_from_processed_scores(none, scratch, unused, &state, "x", true);
              }),
              "x sampler has no finite logits");
    // With zero multiprocessors the block count per draw cannot be worked out. That error reaches
    // the caller with its own type and text, without the sampler's label.
    const TorchCudaSamplingPolicy broken{0, 256, true, 0};
    state.policy = &broken;
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  HfTokenSampler::sample_from_processed_scores(scores, scratch, unused, &state, "", false);
              }),
              "torch CUDA TensorIterator offset requires CUDA device properties");
}

}  // namespace
