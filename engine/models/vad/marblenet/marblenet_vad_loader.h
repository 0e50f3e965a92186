#pragma once

// The MarbleNet family's entry: the registry's loader (second in the default list, after
// Silero), and the loaded model, which holds the shared host weights and creates sessions.
// Loading reads the configuration and layer layout only; each session uploads its own copy
// of the network.

#include <memory>

#include "engine/models/vad/marblenet/marblenet_vad_weights.h"
#include "engine/runtime/model_loader.h"

namespace engine::models::marblenet_vad {

class MarbleNetVADLoadedModel : public runtime::SharedPayloadLoadedModel<MarbleNetWeights> {
public:
    MarbleNetVADLoadedModel(runtime::ModelMetadata metadata, runtime::CapabilitySet capabilities,
                            std::shared_ptr<const MarbleNetWeights> weights);
    // A new session holding its own reference to the weights, so it may outlive this model.
    std::unique_ptr<runtime::IVoiceTaskSession> create_task_session(
        const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const override;
};

std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader();

// Throws "MarbleNet VAD does not expose selectable config assets", "unknown weights id: <name>",
// "MarbleNet VAD model path does not exist: <path>", "MarbleNet VAD weights not found: <file>",
// and the asset and weights errors of resolve_marblenet_assets and load_marblenet_weights_cached.
std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest& request);

}  // namespace engine::models::marblenet_vad
