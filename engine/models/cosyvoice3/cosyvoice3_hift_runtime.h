#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/execution_context.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"
#include "engine/runtime/audio_buffer.h"

// The vocoder: mel frames of one chunk to mono audio at 24000 Hz through the causal HiFT variant (480 samples
// per frame). One call at a time; the component guards its own caches.

namespace engine::models::cosyvoice3 {

// The family's vocoder configuration with the given weight storage.
modules::HiftVocoderConfig cosyvoice3_hift_config(assets::TensorStorageType storage);

class CosyVoice3HiftRuntime {
public:
    // "CosyVoice3 HiFT runtime requires assets" for null assets; the loader's errors pass.
    CosyVoice3HiftRuntime(std::shared_ptr<const CosyVoice3Assets> assets, core::ExecutionContext& context,
                          assets::TensorStorageType storage);

    // mel is frame-major (frame f, channel c at f × 80 + c). "CosyVoice3 HiFT mel shape mismatch" unless
    // frames >= 1 and the mel holds 80 × frames values. The seed keys the source's noise.
    runtime::AudioBuffer synthesize(const std::vector<float>& mel, std::int64_t frames, std::uint64_t seed);
    // Drops the cached graphs; the weights stay.
    void release_graphs();

    const modules::HiftVocoderComponent& component() const { return vocoder_; }

private:
    std::shared_ptr<const CosyVoice3Assets> assets_;
    modules::HiftVocoderComponent vocoder_;
};

}  // namespace engine::models::cosyvoice3
