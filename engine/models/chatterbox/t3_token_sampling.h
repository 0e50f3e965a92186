#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/sampling/torch_mt19937.h"

namespace engine::models::chatterbox {

// The per-request settings of the T3 sampling chain.
struct T3SamplingSettings {
    float repetition_penalty = 1.2f;
    bool do_sample = true;
    float temperature = 0.8f;
    float min_p = 0.05f;
    float top_p = 0.95f;
    float guidance_scale = 0.5f;
};

// Refuses, with engine::runtime::InvalidRequestError, a temperature that is not a positive
// finite number while sampling is on (it would divide by zero and end every draw on the last
// token) and a non-finite top_p or min_p.
void validate_t3_sampling_settings(const T3SamplingSettings& settings);

// Top-p filtering of the logits: the least probable tokens whose probabilities sum to at most
// 1 - top_p get negative infinity; the most probable token always stays.
void apply_top_p_in_place(std::vector<float>& logits, float top_p, std::vector<float>& probabilities,
                          std::vector<std::uint64_t>& indices, std::vector<std::uint8_t>& removed);

// Guidance, repetition penalty, then arg-max or temperature, min-p, top-p and one draw of two
// 32-bit words. The scratch is kept between steps of one generation.
class T3TokenSampler {
public:
    // logits: batch x vocab, row 0 conditioned, row 1 unconditioned when guidance is on.
    std::int32_t sample(std::span<const float> logits, std::int64_t batch, std::int64_t vocab,
                        std::span<const std::int32_t> tokens, const T3SamplingSettings& settings,
                        engine::sampling::TorchMt19937& stream);

    // The logits after the last step's filtering (the input of its arg-max or draw).
    const std::vector<float>& processed_logits() const { return guided_; }

private:
    std::vector<float> guided_;
    std::vector<std::uint8_t> mask_;
    std::vector<float> probabilities_;
    std::vector<std::uint64_t> indices_;
};

}  // namespace engine::models::chatterbox
