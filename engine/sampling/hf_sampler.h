#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "engine/sampling/hf_sampler_scratch.h"
#include "engine/sampling/hf_token_sampler.h"

namespace engine::sampling {

struct HfSamplingOptions {
    // False: greedy (argmax) choice.
    bool do_sample = false;
    // Divisor of the logits; must be finite and positive when sampling.
    float temperature = 1.0f;
    // Keep the k largest logits; 0 or less disables.
    std::int64_t top_k = 0;
    // Nucleus mass; 1 or more (or NaN) disables.
    float top_p = 1.0f;
    // Minimum probability relative to the most probable token; 0 disables.
    float min_p = 0.0f;
    // Floor on the tokens that top-k, top-p and min-p keep; at least 1.
    std::int64_t min_tokens_to_keep = 1;
    // Penalty for tokens of the history; 1 disables.
    float repetition_penalty = 1.0f;
};

// The next-token pick of the Hugging Face generation pipeline: repetition penalty, then (when
// sampling) temperature, top-k, top-p and min-p, then one draw.
class HfSampler {
public:
    std::int32_t sample(const std::vector<float>& logits, const std::vector<int>& history,
                        const HfSamplingOptions& options, HfSamplerScratch& scratch, std::mt19937& rng,
                        const HfTorchSamplingState* torch_state, std::string_view context) const;
};

}  // namespace engine::sampling
