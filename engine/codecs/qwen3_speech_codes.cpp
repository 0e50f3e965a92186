/*
 * Joins blocks of speech-code frames for callers that collect codes piece by piece.
 */
#include "engine/codecs/qwen3_speech_codes.h"

#include <stdexcept>

namespace engine::codecs {

void append_qwen3_speech_codes(Qwen3SpeechCodes& head, const Qwen3SpeechCodes& tail) {
    if (tail.frames == 0) {
        return;
    }
    // Comes before the codebook check, since a default-constructed head still has codebooks 0.
    if (head.frames == 0) {
        head = tail;
        return;
    }
    if (head.codebooks != tail.codebooks) {
        throw std::runtime_error("Qwen3 speech codes append requires matching codebooks");
    }
    head.values.insert(head.values.end(), tail.values.begin(), tail.values.end());
    head.frames += tail.frames;
}

}  // namespace engine::codecs
