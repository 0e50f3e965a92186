#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/execution_context.h"
#include "engine/modules/speaker/campplus_encoder_component.h"
#include "engine/runtime/audio_buffer.h"

// The fixed audio front ends of the Chatterbox components: two resamplers, the S3Gen prompt mel
// (24 kHz, 80 bands) and the CAM++ filterbank (16 kHz, 80 bins), plus the family's CAM++ wrapper.

namespace engine::models::chatterbox::components {

// Mel-major: all frames of mel 0 first.
struct PromptMel {
    std::vector<float> values;
    std::int64_t mels = 0;
    std::int64_t frames = 0;
};

// Frame-major, `bins` values per frame; bins is 0 for the empty result.
struct SpeakerFbank {
    std::vector<float> values;
    std::int64_t frames = 0;
    std::int64_t bins = 0;
};

struct SpeakerEmbedding {
    std::vector<float> values;
    std::int64_t size = 0;
};

std::vector<float> resample_component_mono(const std::vector<float>& samples, int from_rate, int to_rate);
std::vector<float> resample_component_torchaudio_hann_mono(const std::vector<float>& samples, int from_rate,
                                                           int to_rate);

// Mono audio at any rate (others are brought to 24 kHz first); N ≥ 480 samples give ⌊N / 480⌋ frames.
PromptMel compute_s3_prompt_mel(const runtime::AudioBuffer& audio);

// Mono audio at any rate; fewer than 400 samples at 16 kHz give the empty result, not an error.
SpeakerFbank compute_campplus_fbank(const runtime::AudioBuffer& audio);

// The engine CAM++ encoder under the family's settings. Copies share one engine component.
class CAMPPlusEncoderComponent {
public:
    struct State {
        std::unique_ptr<modules::CampplusEncoderComponent> encoder;
    };

    static CAMPPlusEncoderComponent load_from_source(std::shared_ptr<const assets::TensorSource> source,
                                                     const core::ExecutionContext& context,
                                                     assets::TensorStorageType storage_type);

    const core::BackendConfig& backend() const { return context_->config(); }
    // The engine component every copy shares.
    const modules::CampplusEncoderComponent& encoder() const { return *state_->encoder; }

    SpeakerEmbedding embed_from_audio(const runtime::AudioBuffer& audio) const;
    SpeakerEmbedding embed_from_features(const std::vector<float>& features, std::int64_t frames,
                                         std::int64_t bins) const;

private:
    CAMPPlusEncoderComponent(const core::ExecutionContext& context, std::shared_ptr<State> state)
        : context_(&context), state_(std::move(state)) {}

    const core::ExecutionContext* context_;
    std::shared_ptr<State> state_;
};

}  // namespace engine::models::chatterbox::components
