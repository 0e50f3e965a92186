#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/sampling/hf_sampler_scratch.h"

namespace engine::sampling {

// The logits processors of the Hugging Face generation pipeline, in its semantics. Filters
// write negative infinity into the logits they remove. Failures are std::runtime_error.
class HfLogitsProcessor {
public:
    // Index of the first largest value; a NaN never becomes the best.
    static std::size_t argmax(const float* logits, std::size_t n, std::string_view context);

    // Each distinct in-vocabulary history id once per pass: x * penalty when x < 0, else
    // x / penalty. Ids outside the vocabulary are ignored.
    static void apply_repetition_penalty(std::vector<float>& logits, const int* ids, std::size_t count, float penalty,
                                         HfSamplerScratch& scratch);
    static void apply_repetition_penalty(std::vector<float>& logits, const std::vector<int>& ids, float penalty,
                                         HfSamplerScratch& scratch);

    static void apply_temperature(std::vector<float>& logits, float temperature);

    // Keeps the logits not below the k-th largest (ties at the threshold stay).
    static void apply_top_k(std::vector<float>& logits, std::int64_t top_k, std::int64_t min_tokens_to_keep,
                            HfSamplerScratch& scratch);

    // Nucleus filter; leaves the surviving candidates, in ascending-logit order, as a valid
    // candidate list for this buffer.
    static void apply_top_p(std::vector<float>& logits, float top_p, std::int64_t min_tokens_to_keep,
                            HfSamplerScratch& scratch);

    // Removes the tokens less probable than min_p times the top probability.
    static void apply_min_p(std::vector<float>& logits, float min_p, std::int64_t min_tokens_to_keep,
                            HfSamplerScratch& scratch);

    // Rebuilds the candidate list from the finite logits in index order.
    static void build_candidates(const std::vector<float>& logits, HfSamplerScratch& scratch,
                                 std::string_view context);
};

}  // namespace engine::sampling
