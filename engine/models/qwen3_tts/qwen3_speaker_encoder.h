#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/audio/audio_tensor.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/models/qwen3_tts/qwen3_talker_prefill.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/runtime/audio_buffer.h"

// The speaker encoder of voice cloning: a fixed 128-bin log-mel front end and an ECAPA-TDNN network
// (reflect-padded convolutions, Res2Net blocks with squeeze-excite, multi-layer aggregation,
// attentive statistics pooling) run as one ggml graph. Failures are std::runtime_error; the weight
// store's and front end's errors pass through.

namespace engine::models::qwen3_tts {

// Mel-major: all frames of mel 0, then mel 1, ...
struct Qwen3SpeakerFeatures {
    std::vector<float> values;
    std::int64_t mels = 128;
    std::int64_t frames = 0;
};

// The fewest mel frames the network accepts: its widest reflect padding (4 frames, the last block's
// dilated Res2Net convolutions) must stay inside the clip.
inline constexpr std::int64_t kQwen3SpeakerMinFrames = 5;

// 24 kHz log-mel features (1024-point periodic Hann, hop 256, 384 reflected samples at each end,
// magnitude, Slaney 128 bins up to 12 kHz, ln(max(x, 1e-5))); input of any rate and channel count
// is mixed to mono and resampled linearly first.
Qwen3SpeakerFeatures compute_qwen3_speaker_mel(const runtime::AudioBuffer& audio, int threads);

// Every tensor the speaker encoder reads for an embedding of `enc_dim`, with the shape it reads it at.
assets::ExpectedTensorShapes qwen3_speaker_encoder_tensor_shapes(std::int64_t enc_dim);

struct Qwen3SpeakerConvWeights {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int64_t dilation = 1;
    modules::Conv1dWeights weights;  // weight [out, in, kernel], bias [out] F32
};

struct Qwen3SpeakerResBlockWeights {
    Qwen3SpeakerConvWeights tdnn1;
    std::vector<Qwen3SpeakerConvWeights> res2net;  // 7
    Qwen3SpeakerConvWeights tdnn2;
    Qwen3SpeakerConvWeights se_conv1;
    Qwen3SpeakerConvWeights se_conv2;
};

struct Qwen3TTSEcapaTdnnEncoderWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    Qwen3SpeakerConvWeights block0;
    std::vector<Qwen3SpeakerResBlockWeights> blocks;  // 3
    Qwen3SpeakerConvWeights mfa;
    Qwen3SpeakerConvWeights asp_tdnn;
    Qwen3SpeakerConvWeights asp_conv;
    Qwen3SpeakerConvWeights fc;
    std::int64_t enc_dim = 0;
};

// One graph for exactly `frames` mel frames.
class Qwen3TTSEcapaTdnnEncoderGraph {
public:
    Qwen3TTSEcapaTdnnEncoderGraph(std::shared_ptr<const Qwen3TTSEcapaTdnnEncoderWeights> weights, std::int64_t frames,
                                  core::ExecutionContext& context, std::uint64_t graph_arena_bytes);
    ~Qwen3TTSEcapaTdnnEncoderGraph();
    Qwen3TTSEcapaTdnnEncoderGraph(const Qwen3TTSEcapaTdnnEncoderGraph&) = delete;
    Qwen3TTSEcapaTdnnEncoderGraph& operator=(const Qwen3TTSEcapaTdnnEncoderGraph&) = delete;

    // Features shaped [1, 128, frames]; enc_dim values.
    std::vector<float> run(const audio::AudioTensor& features);

    std::int64_t frames() const;
    bool serves(const Qwen3TTSEcapaTdnnEncoderWeights* weights, ggml_backend_t backend, std::int32_t threads,
                std::int64_t frames) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Qwen3TTSEcapaTdnnEncoderRuntime {
public:
    // Loads every "speaker_encoder." weight of the model's weights into one store on the context's
    // back end. The context must outlive the runtime.
    Qwen3TTSEcapaTdnnEncoderRuntime(std::shared_ptr<const Qwen3TTSAssets> assets, core::ExecutionContext& context,
                                    std::uint64_t graph_arena_bytes, assets::TensorStorageType conv_storage);
    ~Qwen3TTSEcapaTdnnEncoderRuntime();

    // Refuses clips too short for the network's reflect padding before any graph is built.
    Qwen3SpeakerFeatures extract_features(const runtime::AudioBuffer& audio) const;
    Qwen3SpeakerEmbedding encode_features(const Qwen3SpeakerFeatures& features) const;
    Qwen3SpeakerEmbedding encode(const runtime::AudioBuffer& audio) const;

private:
    std::shared_ptr<const Qwen3TTSAssets> assets_;
    std::shared_ptr<const Qwen3TTSEcapaTdnnEncoderWeights> weights_;
    core::ExecutionContext* context_;
    std::uint64_t graph_arena_bytes_;
    mutable std::unique_ptr<Qwen3TTSEcapaTdnnEncoderGraph> graph_;
};

}  // namespace engine::models::qwen3_tts
