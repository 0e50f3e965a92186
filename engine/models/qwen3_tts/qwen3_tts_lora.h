#pragma once

// A session's PEFT adapter, and the trained voice an adapter directory may carry. The loaded
// model is never touched: the session gets its own assets whose model weights apply the
// adapter on every read.

#include <memory>
#include <string>
#include <unordered_map>

#include "engine/models/qwen3_tts/qwen3_tts_assets.h"

namespace engine::models::qwen3_tts {

// The assets themselves without "qwen3_tts.lora" (or with it empty); otherwise a copy whose
// model weights go through the adapter scaled by "qwen3_tts.lora_scale". Adapter targets may
// name talker tensors with or without their "talker." prefix. A "speaker_embedding" tensor
// file with a custom-voice "tts_config.json" beside the adapter replaces that speaker's
// codec-embedding row and makes the copy a custom-voice model with only that speaker.
std::shared_ptr<const Qwen3TTSAssets> apply_qwen3_tts_lora(
    std::shared_ptr<const Qwen3TTSAssets> assets, const std::unordered_map<std::string, std::string>& session_options);

}  // namespace engine::models::qwen3_tts
