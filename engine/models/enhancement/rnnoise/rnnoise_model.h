#pragma once

// The RNNoise noise suppressor for mono 48 kHz audio: a cheap movable handle over one shared,
// immutable set of loaded weights. Whole waveforms run the network in chunks of up to 64
// frames on one cached sequence graph; the output is the denoised input delayed by 960
// samples, as long as the input. Calls on handles sharing one set of weights are serialised
// by the weights' mutex (the graph cache and the back end are shared).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/models/enhancement/rnnoise/rnnoise_config.h"
#include "engine/models/enhancement/rnnoise/rnnoise_streaming_session.h"
#include "engine/models/enhancement/rnnoise/rnnoise_weights.h"
#include "engine/core/backend_config.h"

namespace engine::audio {

inline constexpr std::int64_t kRnnoiseMaxChunkFrames = 64;

struct RnnoiseWaveformOutput {
    std::int32_t sample_rate = 48000;
    std::vector<float> samples;  // as long as the input
    std::vector<float> vad;      // one probability per 480-sample frame
};

struct RnnoiseSequenceOutput {
    std::vector<float> gains;  // frames x 32, frame-major
    std::vector<float> vad;    // frames
    std::int64_t frames = 0;
    std::int64_t gain_bands = 0;
};

class RnnoiseModel {
public:
    RnnoiseModel() = default;
    // Throws "RNNoise model requires weights" for a null pointer.
    explicit RnnoiseModel(std::shared_ptr<const RnnoiseWeights> weights);
    RnnoiseModel(RnnoiseModel&& other) noexcept;
    RnnoiseModel& operator=(RnnoiseModel&& other) noexcept;
    RnnoiseModel(const RnnoiseModel&) = delete;
    RnnoiseModel& operator=(const RnnoiseModel&) = delete;

    // Reads the 20 tensors of the checkpoint and uploads them in one buffer; the tensor
    // source's, back end's and weight store's errors propagate and no model results.
    static RnnoiseModel load_from_safetensors(const std::filesystem::path& path,
                                              const core::BackendConfig& backend_config);
    static RnnoiseModel load_from_safetensors(const std::filesystem::path& path);

    const RnnoiseConfig& config() const;
    const std::filesystem::path& source_path() const;
    // The weights, or null for an empty model.
    const std::shared_ptr<const RnnoiseWeights>& weights() const { return weights_; }

    // Throws "RNNoise waveform input is empty", "RNNoise model is not initialized".
    RnnoiseWaveformOutput process_mono_48k(const std::vector<float>& samples) const;
    // Throws "RNNoise feature sequence shape mismatch", "RNNoise model is not initialized".
    RnnoiseSequenceOutput infer_features(const std::vector<float>& features, std::int64_t frames,
                                         std::int64_t feature_length) const;
    // Throws "RNNoise model is not initialized".
    RnnoiseStreamingSession create_streaming_session() const;

private:
    std::shared_ptr<const RnnoiseWeights> weights_;
};

}  // namespace engine::audio
