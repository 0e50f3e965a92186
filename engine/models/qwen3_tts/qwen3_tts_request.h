#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/models/qwen3_tts/qwen3_tts_generation_options.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/streaming_audio_controller.h"
#include "engine/runtime/task_request.h"

// A generic task request turned into what one Qwen3-TTS text chunk needs: the generation options
// read and checked, and the voice input of the model type. Failures are InvalidRequestError, as
// are the option readers' own.

namespace engine::models::qwen3_tts {

struct Qwen3VoiceCloneInput {
    runtime::AudioBuffer reference_audio;
    std::string reference_text;
    bool x_vector_only_mode = false;
};

struct Qwen3CustomVoiceInput {
    std::string speaker;
    std::string instruction;
};

struct Qwen3TTSRequest {
    std::string text;
    std::string language = "Auto";
    std::optional<Qwen3VoiceCloneInput> voice_clone;    // base models only
    std::optional<std::string> instruction;             // voice-design models only, engaged even when empty
    std::optional<Qwen3CustomVoiceInput> custom_voice;  // custom-voice models only, always engaged
    Qwen3TTSGenerationOptions options;
};

// The defaults with max_tokens from the configuration, overridden by the request's options and
// checked. Checks that speak of a value look only at values the request set, so a default never
// fails them; the seed is drawn afresh unless the request fixes it.
Qwen3TTSGenerationOptions qwen3_tts_generation_options_from_request(const runtime::TaskRequest& request,
                                                                    const Qwen3TTSConfig& config);

// The family request of one text chunk for a model of the configuration's type.
Qwen3TTSRequest make_request(const runtime::TaskRequest& request, const Qwen3TTSConfig& config);

// The streaming schedule of a request: stream_frames_per_event (12; at least 1 and at most the
// decoder's largest chunk) and stream_chunk_policy (grow or fixed).
struct Qwen3TTSStreamSettings {
    std::int64_t frames_per_event = 12;
    runtime::StreamingAudioChunkPolicy policy = runtime::StreamingAudioChunkPolicy::grow;
};
Qwen3TTSStreamSettings qwen3_tts_stream_settings(const runtime::OptionMap& options);

// Every request option of the family's list, read as the stages that take it read it, whatever
// the model type and run mode: the generation options, the streaming schedule, the text chunk
// size, x_vector_only_mode, then each declared type and bound (so a temperature below 0 is refused
// also when not sampling). A session calls it before any work, so an option the request's path
// never reads is refused as well. voice_id is the talker's to judge: it takes every speaker of the
// loaded checkpoint, listed or not.
void check_qwen3_tts_request_options(const runtime::TaskRequest& request, const Qwen3TTSConfig& config);

}  // namespace engine::models::qwen3_tts
