#pragma once

#include <cstdint>

// The per-request generation settings of the talker and its code predictor.

namespace engine::models::qwen3_tts {

struct Qwen3TTSGenerationOptions {
    std::int64_t max_tokens = 2048;
    bool do_sample = true;
    bool subtalker_do_sample = true;
    float temperature = 0.9f;
    std::int32_t top_k = 50;
    float top_p = 1.0f;
    float repetition_penalty = 1.05f;
    float subtalker_temperature = 0.9f;
    std::int32_t subtalker_top_k = 50;
    float subtalker_top_p = 1.0f;
    std::uint32_t seed = 0;
};

}  // namespace engine::models::qwen3_tts
