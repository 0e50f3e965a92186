#pragma once

// The family's entry into the model runtime: the registry's loader of "chatterbox", the loaded
// model that creates sessions, and what both report about a model.

#include <filesystem>
#include <memory>

#include "engine/models/chatterbox/chatterbox_assets.h"
#include "engine/runtime/loaded_voice_model.h"
#include "engine/model_spec/model_cli_interface.h"
#include "engine/runtime/model_loader.h"

namespace engine::models::chatterbox {

// A new loader on every call; it answers to "chatterbox" only and keeps no state.
std::shared_ptr<runtime::IVoiceModelLoader> make_chatterbox_loader();

class ChatterboxLoadedModel final : public runtime::SharedPayloadLoadedModel<ChatterboxAssets> {
public:
    // Throws "Chatterbox loaded model requires assets" for null assets.
    ChatterboxLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                          std::shared_ptr<const ChatterboxAssets> assets);

    // tts, clon or vc ("Chatterbox supports TTS, voice cloning, and voice conversion"), offline
    // only ("Chatterbox only supports offline mode"). Sessions share the assets, so they may
    // outlive the model.
    std::unique_ptr<runtime::IVoiceTaskSession> create_task_session(
        const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const override;
};

// What the lazily built components will read, checked from metadata and the small side files
// only: the voice encoder's tensors at their shapes, each T3 checkpoint the package holds
// (holds_t3_checkpoint) consistent with its own width (check_t3_checkpoint), every S3Gen-source
// tensor of chatterbox_s3gen_tensor_shapes that the source holds at its shape ("tensor shape
// mismatch for <name>"). The tokenizer files were parsed with the assets. A T3 source that holds
// no T3 at all is no fault here: the sessions refuse the languages that need it.
void check_chatterbox_assets(const ChatterboxAssets& assets);

// load_chatterbox_assets, then check_chatterbox_assets.
std::unique_ptr<ChatterboxLoadedModel> load_chatterbox_model(const std::filesystem::path& model_path);

// Family "chatterbox", the model root's last path component as the display name (variant).
runtime::ModelMetadata chatterbox_metadata(const ChatterboxAssets& assets);
// tts, clon and vc offline; the 19 supported languages; speaker reference and style condition.
runtime::CapabilitySet chatterbox_capabilities();
// The same for one package, whose languages are those it holds a T3 checkpoint for: "en" with the
// English T3, the other 18 with either multilingual one.
runtime::CapabilitySet chatterbox_capabilities(const ChatterboxAssets& assets);
// 15 request options, 9 session options, no load option.
runtime::ModelCliInterface chatterbox_option_interface();

}  // namespace engine::models::chatterbox
