#pragma once

// A session's adapter for the speech-token language model. The loaded model is never
// touched: an adapted session gets a copy of the assets whose language-model source merges
// the adapter on every read; the other five sources are shared.

#include <memory>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/runtime/session_options.h"

namespace engine::models::cosyvoice3 {

// "CosyVoice3 session requires assets" for null assets. Without "cosyvoice3.lora" (or with it
// empty) the assets themselves. Otherwise the adapter the path names (a directory or a
// checkpoint file) at strength "cosyvoice3.lora_scale":
//   - PEFT: "adapter_config.json" with an "adapter_model" checkpoint, scaled by its metadata;
//   - native: "config.json" ({"config": {"lora_r", "lora_alpha"}}) beside a "lora_weights"
//     checkpoint of A/B factors of rank lora_r, scaled by lora_alpha / lora_r, and the full
//     replacements "speech_embedding" and "llm_decoder" (their tensor T replaces
//     "<sidecar>.<T>").
// Targets name language-model tensors in full or without their "llm.model." prefix.
std::shared_ptr<const CosyVoice3Assets> require_assets(std::shared_ptr<const CosyVoice3Assets> assets,
                                                       const runtime::SessionOptions& options);

}  // namespace engine::models::cosyvoice3
