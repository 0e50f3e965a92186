#pragma once

#include <cstdint>
#include <vector>

#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "engine/runtime/audio_buffer.h"

// Turns one reference recording into the conditionals of T3 (speaker embedding, speech prompt,
// exaggeration) and of S3Gen (reference tokens, reference mel, CAM++ embedding).

namespace engine::models::chatterbox {

struct ChatterboxPromptPrepConfig {
    std::int64_t encoder_condition_samples = 96000;   // ≤ 0: no limit
    std::int64_t decoder_condition_samples = 240000;  // ≤ 0: no limit
    std::int64_t t3_speech_cond_prompt_len = 150;     // ≤ 0: no T3 prompt
    std::int64_t encoder_sample_rate = 16000;
    std::int64_t decoder_sample_rate = 24000;
};

struct ChatterboxT3Conditionals {
    std::vector<float> speaker_embedding;
    std::int64_t speaker_embedding_size = 0;
    std::vector<std::int32_t> prompt_speech_tokens;
    std::int64_t prompt_speech_token_count = 0;
    std::vector<float> emotion_adv;
    std::int64_t emotion_adv_size = 0;
};

struct ChatterboxConditionalsOutputs {
    ChatterboxT3Conditionals t3;
    codecs::s3gen::S3GenConditioning s3gen;
    double prompt_mel_ms = 0.0;
    double speaker_ms = 0.0;
    double s3gen_tokenizer_ms = 0.0;
    double s3gen_total_ms = 0.0;
    double voice_encoder_ms = 0.0;
    double t3_tokenizer_ms = 0.0;
};

class ChatterboxConditionalsComponent {
public:
    ChatterboxConditionalsComponent(VoiceEncoderComponent voice_encoder, S3TokenizerComponent tokenizer,
                                    components::CAMPPlusEncoderComponent campplus, ChatterboxPromptPrepConfig config)
        : voice_encoder_(std::move(voice_encoder)),
          tokenizer_(std::move(tokenizer)),
          campplus_(std::move(campplus)),
          config_(config) {}

    const ChatterboxPromptPrepConfig& config() const { return config_; }

    ChatterboxConditionalsOutputs prepare(const runtime::AudioBuffer& reference, float exaggeration) const;

private:
    VoiceEncoderComponent voice_encoder_;
    S3TokenizerComponent tokenizer_;
    components::CAMPPlusEncoderComponent campplus_;
    ChatterboxPromptPrepConfig config_;
};

}  // namespace engine::models::chatterbox

namespace engine::models::chatterbox::components {

// A non-zero seed as it is; 0 draws two 32-bit words from /dev/urandom.
std::uint64_t choose_seed(std::uint64_t seed);

}  // namespace engine::models::chatterbox::components
