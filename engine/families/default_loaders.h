#pragma once

// The model families built into this program, and the entry points that use exactly them.
// This is its own target above the model families: the families build on the runtime, so the
// runtime itself cannot name their factories.

#include <filesystem>
#include <memory>
#include <optional>

#include "engine/runtime/model_registry.h"
#include "engine/runtime/vad_model_loading.h"

namespace engine::runtime {

// A fresh loader of every family built in, in the order they are tried: silero_vad,
// marblenet_vad, qwen3_tts, cosyvoice3, chatterbox. A family not built in is simply absent.
LoaderList default_loaders();

// make_default_registry and load_vad_model over default_loaders().
ModelRegistry make_default_registry(const std::optional<std::filesystem::path>& config_path);
std::unique_ptr<ILoadedVoiceModel> load_vad_model(const ModelLoadRequest& request);

}  // namespace engine::runtime
