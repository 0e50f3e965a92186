#pragma once

#include <cstdint>
#include <vector>

namespace engine::codecs {

// A block of Qwen3 speech-code frames: the currency between the codec encoder, the talker and
// the codec decoder. Frame-major: the code of frame f in codebook q is values[f * codebooks + q].
struct Qwen3SpeechCodes {
    std::vector<std::int32_t> values;
    std::int64_t frames = 0;
    std::int64_t codebooks = 0;

    friend bool operator==(const Qwen3SpeechCodes&, const Qwen3SpeechCodes&) = default;
};

// Appends `tail` to `head`: an empty tail changes nothing, an empty head adopts the tail whole.
// Otherwise both must have the same codebook count; throws std::runtime_error
// "Qwen3 speech codes append requires matching codebooks" (head unchanged).
void append_qwen3_speech_codes(Qwen3SpeechCodes& head, const Qwen3SpeechCodes& tail);

}  // namespace engine::codecs
