#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/core/backend_config.h"
#include "engine/runtime/audio_buffer.h"

namespace engine::models::chatterbox {

struct VoiceEncoderConfig {
    std::int64_t sample_rate = 16000;
    std::int64_t n_fft = 512;
    std::int64_t win_length = 400;
    std::int64_t hop_length = 160;
    std::int64_t n_mels = 40;
    std::int64_t partial_frames = 160;
    std::int64_t rate = 1;
    float min_coverage = 0.75f;
    std::int64_t hidden_size = 256;
    std::int64_t embedding_size = 256;
    bool final_relu = true;
};

// One LSTM layer; gate rows are ordered input, forget, cell, output.
struct VoiceEncoderLayerWeights {
    std::vector<float> weight_ih;  // 4·hidden x input
    std::vector<float> weight_hh;  // 4·hidden x hidden
    std::vector<float> bias_ih;
    std::vector<float> bias_hh;
};

struct VoiceEncoderWeights {
    VoiceEncoderConfig config;
    std::vector<VoiceEncoderLayerWeights> layers;
    std::vector<float> proj_weight;  // embedding x hidden
    std::vector<float> proj_bias;
    // Kept with the checkpoint but not part of the embedding.
    std::vector<float> similarity_weight;
    std::vector<float> similarity_bias;
};

// How mel frames are cut into overlapping windows: `windows` windows of partial_frames frames,
// `step` frames apart, over the frames cut or zero-padded to `target_frames`.
struct VoiceEncoderWindowPlan {
    std::int64_t step = 0;
    std::int64_t windows = 0;
    std::int64_t target_frames = 0;
};

VoiceEncoderWindowPlan plan_voice_encoder_windows(std::int64_t frames, const VoiceEncoderConfig& config);

// Every tensor the voice encoder reads, with its shape, in the order it reads them.
struct VoiceEncoderTensorShape {
    std::string name;
    std::vector<std::int64_t> shape;
};
std::vector<VoiceEncoderTensorShape> voice_encoder_tensor_shapes();
// Metadata only: each of those tensors exists with its shape ("tensor shape mismatch for <name>").
void check_voice_encoder_weights(const engine::assets::TensorSource& source);

std::shared_ptr<VoiceEncoderWeights> load_voice_encoder_weights(const engine::assets::TensorSource& source);

// Linear power mel (no logarithm) of mono 16 kHz samples, frame-major (frames x n_mels), on
// `threads` workers (0: one per hardware thread); the values do not depend on the count.
std::vector<float> compute_voice_encoder_mel(const std::vector<float>& samples, const VoiceEncoderConfig& config,
                                             std::size_t threads = 0);

// The LSTM weights as the recurrence walks them, made once per component: both products
// transposed in contiguous blocks of 32 rows, each block depth-major, and the two biases summed.
struct VoiceEncoderLstmPlan {
    struct Layer {
        std::vector<float> w_ih;
        std::vector<float> w_hh;
        std::vector<double> bias;
    };
    std::vector<Layer> layers;
};

// Speaker embedding of a reference recording: three host LSTM layers over overlapping mel
// windows of the silence-trimmed audio, averaged and brought to unit length.
class VoiceEncoderComponent {
public:
    VoiceEncoderComponent(std::shared_ptr<const VoiceEncoderWeights> weights, engine::core::BackendConfig backend);

    static VoiceEncoderComponent load_from_source(const engine::assets::TensorSource& source,
                                                  engine::core::BackendConfig backend);

    const engine::core::BackendConfig& backend() const { return backend_; }
    const std::shared_ptr<const VoiceEncoderWeights>& weights() const { return weights_; }
    const VoiceEncoderConfig& config() const { return weights_->config; }

    // A silent recording, or one that trims to less than one mel hop, gives embedding_size zeros.
    std::vector<float> embed_utterance_from_audio(const engine::runtime::AudioBuffer& audio) const;
    // The windowing, LSTM and averaging on given mel frames (frame-major, n_mels per frame).
    std::vector<float> embed_mel_frames(const std::vector<float>& mel) const;

private:
    std::shared_ptr<const VoiceEncoderWeights> weights_;
    engine::core::BackendConfig backend_;
    std::shared_ptr<const VoiceEncoderLstmPlan> lstm_plan_;
};

}  // namespace engine::models::chatterbox
