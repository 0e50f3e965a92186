/*
 * Draws one token from processed scores in one of three ways, chosen by the Torch state. Without a
 * state, candidates are rebuilt and drawn with the caller's generator. With a CUDA fast-path
 * policy, the candidates race on Philox values; with any other state, the full score row races on
 * a Torch CPU stream whose position is kept in the scratch. The Torch paths leave the caller's
 * generator unadvanced, and failures throw with the caller's context.
 */
#include "engine/sampling/hf_token_sampler.h"

#include <cmath>
#include <limits>

#include "engine/sampling/hf_logits_processor.h"
#include "engine/sampling/sampler_context.h"
#include "engine/sampling/torch_cuda_random.h"
#include "engine/sampling/torch_mt19937.h"

namespace engine::sampling {

namespace {

constexpr double k_no_score = -std::numeric_limits<double>::infinity();

// Inverse-CDF draw over the candidate weights with a 64-bit uniform from two outputs of the
// caller's generator, low half first.
std::int32_t draw_with_generator(const HfSamplerScratch& scratch, std::mt19937& rng) {
    const auto& weights = scratch.candidate_weights;
    double sum = 0.0;
    for (const double w : weights) {
        sum += w;
    }
    // Two separate statements fix which output is the low half; inside one expression the order of
    // the two calls would be unspecified.
    const double low = static_cast<double>(rng());
    const double high = static_cast<double>(rng());
    const double u = (low + high * 0x1p32) / 0x1p64;
    std::size_t drawn = 0;
    double cumulative = 0.0;
    // Counts the cumulative shares that are at or below u. Weights 1, 1, 2 give shares 0.25 and
    // 0.5, so u = 0.3 yields index 1 and u = 0.5 yields index 2. The last weight is left out, so
    // rounding in the sum cannot push the index past the end.
    for (std::size_t j = 0; j + 1 < weights.size(); ++j) {
        cumulative += weights[j] / sum;
        if (cumulative <= u) {
            ++drawn;
        }
    }
    return scratch.candidate_ids[drawn];
}

// Exponential race over the candidates with the Philox values Torch's CUDA tensor-iterator
// exponential kernel gives each element.
std::int32_t draw_like_torch_cuda(const std::vector<float>& scores, const HfSamplerScratch& scratch,
                                  const HfTorchSamplingState& torch_state, std::string_view context) {
    const TorchCudaSamplingPolicy& policy = *torch_state.policy;
    const auto n = static_cast<std::int64_t>(scores.size());
    const std::int64_t population = torch_state.population != 0 ? torch_state.population : n;
    // The vocabulary slice must fit in the tensor: 100 scores at base 50 need a population of at
    // least 150.
    if (population < n + torch_state.population_base) {
        throw_sampler_context_error(context, "CUDA sampler population range is invalid");
    }
    const auto numel = static_cast<std::uint64_t>(population);
    const auto& ids = scratch.candidate_ids;
    const auto& weights = scratch.candidate_weights;
    std::uint64_t block_offset = torch_state.philox_block_offset;
    if (!torch_state.use_block_offset && !ids.empty()) {
        // Draw k of a tensor starts k offset increments in.
        block_offset = torch_state.draw_index *
                       torch_cuda_tensor_iterator_offset_blocks(
                           numel, {policy.multiprocessor_count, policy.max_threads_per_multiprocessor});
    }
    std::int32_t best_id = -1;
    double best_score = k_no_score;
    for (std::size_t j = 0; j < ids.size(); ++j) {
        // The random value depends on the position in the whole tensor, not in the candidate list:
        // id 5 at base 1000 uses element 1005. Filtering or reordering candidates therefore leaves
        // each token's value unchanged.
        const auto element = static_cast<std::uint64_t>(torch_state.population_base + ids[j]);
        const float q = torch_cuda_tensor_iterator_exponential_element_at_offset(
            torch_state.seed, numel, element, block_offset, policy.multiprocessor_count,
            policy.max_threads_per_multiprocessor);
        // Unnormalised weights suffice, since a common factor does not change which score is
        // largest.
        const double score = weights[j] / static_cast<double>(q);
        if (score > best_score) {
            best_score = score;
            best_id = ids[j];
        }
    }
    // Still -1 when the list is empty or no score compared greater, as with NaN.
    if (best_id < 0) {
        throw_sampler_context_error(context, "CUDA sampler failed to select a token");
    }
    return best_id;
}

// Torch's CPU multinomial of one sample: argmax of p / q with q ~ Exp(1) drawn for every
// element in order, two generator outputs each, finite or not.
std::int32_t draw_like_torch_cpu(const std::vector<float>& scores, HfSamplerScratch& scratch,
                                 const HfTorchSamplingState& torch_state, std::string_view context) {
    const std::size_t n = scores.size();
    bool any_finite = false;
    float max_score = 0.0f;
    for (const float s : scores) {
        if (std::isfinite(s) && (!any_finite || s > max_score)) {
            max_score = s;
            any_finite = true;
        }
    }
    // Thrown before the generator is positioned, so the cached stream stays usable.
    if (!any_finite) {
        throw_sampler_context_error(context, "sampler has no finite logits");
    }
    TorchMt19937& generator =
        scratch.torch_cpu_generator.position(static_cast<std::uint32_t>(torch_state.seed), n, torch_state.draw_index);
    std::int64_t best_index = -1;
    double best_value = k_no_score;
    for (std::size_t j = 0; j < n; ++j) {
        // Both outputs are taken before the finite test: a removed token must still use up its
        // pair, or every later token would get the wrong values and the cache its wrong position.
        const std::uint32_t first = generator.random();
        const std::uint32_t second = generator.random();
        const float score = scores[j];
        if (!std::isfinite(score)) {
            continue;
        }
        const double u = uniform_double_from_words(first, second);
        // Inverse CDF of Exp(1), -ln(1 - u); log1p keeps precision for small u. For u = 0.5, q is
        // about 0.693.
        const float q = -static_cast<float>(std::log1p(-u));
        // Subtracting the maximum keeps the exponential at or below 1, so large scores cannot
        // overflow it.
        const double value = std::exp(static_cast<double>(score - max_score)) / static_cast<double>(q);
        if (value > best_value) {
            best_value = value;
            best_index = static_cast<std::int64_t>(j);
        }
    }
    // All 2 x n outputs are consumed by now, so the position is kept even if the check below
    // throws.
    scratch.torch_cpu_generator.finish_draw();
    if (best_index < 0) {
        throw_sampler_context_error(context, "CPU Torch sampler failed to select a token");
    }
    return static_cast<std::int32_t>(best_index);
}

}  // namespace

std::int32_t HfTokenSampler::sample_from_processed_scores(const std::vector<float>& scores, HfSamplerScratch& scratch,
                                                          std::mt19937& rng, const HfTorchSamplingState* torch_state,
                                                          std::string_view context, bool reuse_candidates) {
    if (torch_state == nullptr) {
        HfLogitsProcessor::build_candidates(scores, scratch, context);
        return draw_with_generator(scratch, rng);
    }
    if (torch_state->policy != nullptr && torch_state->policy->cuda_fast_path) {
        // A list left by the filters saves a rebuild, but only if it describes this very buffer.
        if (!reuse_candidates || !scratch.candidates_valid_for(scores)) {
            HfLogitsProcessor::build_candidates(scores, scratch, context);
        }
        return draw_like_torch_cuda(scores, scratch, *torch_state, context);
    }
    return draw_like_torch_cpu(scores, scratch, *torch_state, context);
}

}  // namespace engine::sampling
