#pragma once

// The family's entry: the registry's loader, and the loaded model that creates sessions. Both
// share one immutable assets record with every session they create.

#include <filesystem>
#include <memory>

#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/model_spec/model_cli_interface.h"
#include "engine/runtime/model_loader.h"

namespace engine::models::qwen3_tts {

class Qwen3TTSLoadedModel : public runtime::SharedPayloadLoadedModel<Qwen3TTSAssets> {
public:
    Qwen3TTSLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                        std::shared_ptr<const Qwen3TTSAssets> assets);

    // Refuses a task the model type does not offer before any session work.
    std::unique_ptr<runtime::IVoiceTaskSession> create_task_session(
        const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const override;
};

std::shared_ptr<runtime::IVoiceModelLoader> make_qwen3_tts_loader();

std::unique_ptr<runtime::ILoadedVoiceModel> load_qwen3_tts_model(const std::filesystem::path& model_path);

// "Qwen3 TTS loaded from local extracted assets." named "<size>-<type>".
runtime::ModelMetadata qwen3_tts_metadata(const Qwen3TTSAssets& assets);
// The tasks of the model type, each offline and streaming; languages "Auto" then the talker's
// language names in byte order.
runtime::CapabilitySet qwen3_tts_capabilities(const Qwen3TTSAssets& assets);

// The fixed option list front ends show: 19 request options and 24 session options, the same
// for every model type.
runtime::ModelCliInterface qwen3_tts_option_interface();

}  // namespace engine::models::qwen3_tts
