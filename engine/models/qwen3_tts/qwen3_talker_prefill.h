#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"

// What one talker request carries: the prompt token ids, the voice-clone inputs, the preset
// speaker, the language and the voice-clone mode.

namespace engine::models::qwen3_tts {

// A speaker vector of reference audio; `values` holds `dim` floats.
struct Qwen3SpeakerEmbedding {
    std::vector<float> values;
    std::int64_t dim = 0;

    // Element-wise float comparison, so an embedding holding NaN equals nothing.
    friend bool operator==(const Qwen3SpeakerEmbedding& a, const Qwen3SpeakerEmbedding& b) {
        if (a.dim != b.dim || a.values.size() != b.values.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.values.size(); ++i) {
            if (!(a.values[i] == b.values[i])) {
                return false;
            }
        }
        return true;
    }
};

struct Qwen3TalkerPrefill {
    Qwen3TTSModelType model_type = Qwen3TTSModelType::base;
    // 3 leading role ids, the text ids, 5 closing ids.
    std::vector<std::int32_t> input_ids;
    std::vector<std::int32_t> instruct_ids;
    // Voice clone: 3 leading ids, the reference transcript, 2 closing ids.
    std::vector<std::int32_t> ref_ids;
    std::optional<codecs::Qwen3SpeechCodes> ref_codes;
    std::optional<Qwen3SpeakerEmbedding> speaker_embedding;
    std::string speaker;
    std::string language = "Auto";
    bool icl_mode = false;
    bool x_vector_only_mode = false;

    friend bool operator==(const Qwen3TalkerPrefill&, const Qwen3TalkerPrefill&) = default;
};

// The voice-clone inputs a prompt needs: a speaker embedding of the talker's width, exactly one
// of the two modes, and in ICL mode reference ids and codes.
void validate_qwen3_talker_voice_clone_prefill(const Qwen3TalkerPrefill& prefill, std::int64_t hidden_size);

}  // namespace engine::models::qwen3_tts
