#pragma once

#include "engine/core/backend_config.h"
#include "engine/runtime/audio_buffer.h"
#include "engine/options/option_map.h"
#include "engine/runtime/task_request.h"

#include <cstdint>
#include <optional>

namespace engine::runtime {

// How a session is created: where it runs and its session options by name.
struct SessionOptions {
    core::BackendConfig backend;
    OptionMap options;
};

// The shape of the work a session must get ready for; it carries no bulk audio. The three
// audio fields mean something only when has_audio is set.
struct SessionPreparationRequest {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    // Float values of the audio (frames times channels).
    std::int64_t audio_values = 0;
    bool has_audio = false;
    std::optional<Transcript> text;
    std::optional<VoiceCondition> voice;
    OptionMap options;
    OptionArrayMap option_arrays;
};

// The audio's format and value count, nothing else.
SessionPreparationRequest build_preparation_request(const AudioBuffer& audio);
// The request's options, text and voice (reference audio included), and the format and value
// count of its audio; the request's own samples are not copied.
SessionPreparationRequest build_preparation_request(const TaskRequest& request);

}  // namespace engine::runtime
