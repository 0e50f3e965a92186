/*
 * Refuses voice-clone inputs the prompt builder could not use, throwing std::runtime_error at the
 * first rule broken.
 */
#include "engine/models/qwen3_tts/qwen3_talker_prefill.h"

#include <stdexcept>

namespace engine::models::qwen3_tts {

void validate_qwen3_talker_voice_clone_prefill(const Qwen3TalkerPrefill& prefill, std::int64_t hidden_size) {
    // `dim` and the float count are separate fields, so both must equal the talker's width.
    if (!prefill.speaker_embedding || prefill.speaker_embedding->dim != hidden_size ||
        static_cast<std::int64_t>(prefill.speaker_embedding->values.size()) != hidden_size) {
        throw std::runtime_error("Qwen3 talker voice clone prefill requires speaker embedding");
    }
    // Equality catches both flags set as well as neither set.
    if (prefill.icl_mode == prefill.x_vector_only_mode) {
        throw std::runtime_error("Qwen3 talker voice clone prefill requires exactly one prompt mode");
    }
    if (prefill.icl_mode && (!prefill.ref_codes || prefill.ref_ids.empty())) {
        throw std::runtime_error("Qwen3 talker ICL prefill requires reference ids and codes");
    }
}

}  // namespace engine::models::qwen3_tts
