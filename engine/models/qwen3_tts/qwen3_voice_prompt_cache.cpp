/*
 * Builds the key under which a voice-clone prompt is cached, reducing the reference audio to its
 * format, sample count and a hash.
 */
#include "engine/models/qwen3_tts/qwen3_voice_prompt_cache.h"

#include <bit>
#include <cstring>

namespace engine::models::qwen3_tts {

std::uint64_t hash_voice_prompt_samples(std::span<const float> samples) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (const float sample : samples) {
        // Hashing the bit pattern makes 0.0 and -0.0 differ. Taking bytes by shifts gives the same
        // hash on hosts of either byte order.
        const auto bits = std::bit_cast<std::uint32_t>(sample);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffU;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

VoicePromptCacheKey make_voice_prompt_cache_key(const Qwen3VoiceCloneInput& input) {
    const runtime::AudioBuffer& audio = input.reference_audio;
    return {input.reference_text,
            input.x_vector_only_mode ? 1 : 0,
            audio.sample_rate,
            audio.channels,
            static_cast<std::int64_t>(audio.samples.size()),
            hash_voice_prompt_samples(audio.samples)};
}

}  // namespace engine::models::qwen3_tts
