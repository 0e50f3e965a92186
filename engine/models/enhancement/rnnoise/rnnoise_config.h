#pragma once

#include <cstdint>

namespace engine::audio {

// The network's sizes. Every loaded model has exactly these values; they are not read from the
// checkpoint.
struct RnnoiseConfig {
    std::int64_t input_features = 65;
    std::int64_t conv1_channels = 128;
    std::int64_t conv2_channels = 384;
    std::int64_t gru_size = 384;
    std::int64_t gain_bands = 32;
};

// The process-wide default instance, reported by an empty model.
const RnnoiseConfig& default_rnnoise_config();

}  // namespace engine::audio
