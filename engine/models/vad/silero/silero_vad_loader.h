#pragma once

// The Silero family's entry: the registry's loader (first in the default list), and the
// loaded model, which holds the shared weights and creates sessions. Loading opens the weights
// file only; each session uploads its own copy of the network.

#include <memory>

#include "engine/models/vad/silero/silero_vad_weights.h"
#include "engine/runtime/model_loader.h"

namespace engine::models::silero_vad {

class SileroVADLoadedModel : public runtime::SharedPayloadLoadedModel<SileroWeights> {
public:
    SileroVADLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                         std::shared_ptr<const SileroWeights> weights);
    // A new session holding its own reference to the weights, so it may outlive this model.
    std::unique_ptr<runtime::IVoiceTaskSession> create_task_session(
        const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const override;
};

std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader();

// Throws "Silero VAD does not expose selectable config assets", "unknown weights id: <name>",
// and the path and weights errors of resolve_silero_assets and load_silero_weights_cached.
std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const runtime::ModelLoadRequest& request);

}  // namespace engine::models::silero_vad
