#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/families/default_loaders.h"
#include "engine/runtime/session_options.h"
#include "engine/runtime/voice_task_session.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace engine::models::qwen3_tts::testing {

// A tiny model of the type whose talker never ends early, so a greedy run makes exactly
// max_tokens frames. Base models carry the speaker encoder a session builds.
inline model_writers::Qwen3TTSTinyModel tiny_session_model(const std::string& type) {
    model_writers::Qwen3TTSTinyModel model;
    model.tts_model_type = type;
    model.talker.end_token = model_writers::Qwen3TalkerEndToken::never;
    model.speaker_encoder_weights = type == "base";
    return model;
}

// Frames of every greedy request of the session tests, each voiced as 1920 samples; a text that
// "text_chunk_size" 24 splits into several chunks.
inline constexpr std::int64_t kFrames = 3;
inline constexpr std::size_t kFrameSamples = 1920;
inline constexpr const char* kText = "Good morning to you. The weather is fine today.";

inline runtime::AudioBuffer run_offline(runtime::IVoiceTaskSession& session, const runtime::TaskRequest& request) {
    return *dynamic_cast<runtime::IOfflineVoiceTaskSession&>(session).run(request).audio;
}

inline std::unique_ptr<runtime::ILoadedVoiceModel> load_through_registry(const std::filesystem::path& path) {
    return runtime::make_default_registry(std::nullopt).load(path);
}

inline runtime::SessionOptions session_options(runtime::OptionMap options = {}) {
    runtime::SessionOptions session;
    session.backend.threads = 1;
    session.options = std::move(options);
    return session;
}

inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace engine::models::qwen3_tts::testing
