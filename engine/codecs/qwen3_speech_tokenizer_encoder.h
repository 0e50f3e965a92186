#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/execution_context.h"
#include "engine/core/tensor_value.h"
#include "engine/runtime/audio_buffer.h"

// The encoder half of the Qwen3 speech tokenizer: reference audio to speech codes, 12.5 frames per
// second of 24 kHz audio with one semantic and fifteen acoustic residual codes per frame. A causal
// convolutional encoder, an 8-layer causal transformer, a stride-2 downsampling and two 256-wide
// projections run as one ggml graph per exact sample count; the nearest-codeword search runs on the
// host over codebooks normalised once at load. Failures are std::runtime_error.

namespace engine::codecs {

namespace qwen3_encoder {

struct ConvWeights {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int32_t stride = 1;
    std::int32_t dilation = 1;
    bool has_bias = false;
    bool repeat_edge = false;  // pad by repeating the edge frame instead of zeros
    core::TensorValue weight;  // [out, in, kernel]
    core::TensorValue bias;    // [out], F32, when has_bias
};

struct ResBlockWeights {
    ConvWeights conv1;  // kernel 3, C to C/2
    ConvWeights conv2;  // kernel 1, C/2 to C
};

struct TransformerLayerWeights {
    core::TensorValue q_proj, k_proj, v_proj, o_proj, fc1, fc2;  // [out, in]
    std::vector<float> input_norm_weight, input_norm_bias;
    std::vector<float> post_attention_norm_weight, post_attention_norm_bias;
    std::vector<float> attention_scale, mlp_scale;
};

}  // namespace qwen3_encoder

// Codewords embed_sum[i] / max(cluster_usage[i], 1e-5) (a usage below the floor divides by the
// floor), stored dimension-major so one pass over the dimensions scores every codeword at once.
struct Qwen3EncoderCodebook {
    std::int64_t size = 0;
    std::int64_t dim = 0;
    std::vector<float> dimension_major;  // value d of codeword i at d * size + i

    // Throws "Qwen3 speech tokenizer codebook has invalid shape" unless usage holds size values and
    // the sums size x dim.
    static Qwen3EncoderCodebook from_sums(std::span<const float> cluster_usage, std::span<const float> embed_sum,
                                          std::int64_t size, std::int64_t dim);

    // The codeword nearest to x (dim values) by squared distance summed in float in dimension
    // order; the lower index wins ties. distances is scratch of size values.
    std::int32_t nearest(const float* x, std::vector<float>& distances) const;
    // x -= codeword i.
    void subtract(float* x, std::int32_t i) const;
};

struct Qwen3SpeechTokenizerEncoderWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    std::vector<qwen3_encoder::ConvWeights> convs;                           // the six plain convolutions, in order
    std::vector<qwen3_encoder::ResBlockWeights> res_blocks;                  // four
    std::vector<qwen3_encoder::TransformerLayerWeights> transformer_layers;  // eight
    qwen3_encoder::ConvWeights downsample;
    qwen3_encoder::ConvWeights semantic_input_projection;
    qwen3_encoder::ConvWeights acoustic_input_projection;
    std::vector<Qwen3EncoderCodebook> semantic_codebooks;  // one
    std::vector<Qwen3EncoderCodebook> acoustic_codebooks;  // thirty-one, fifteen used
};

// One graph for exactly `sample_capacity` mono 24 kHz samples.
class Qwen3SpeechTokenizerEncoderGraph {
public:
    Qwen3SpeechTokenizerEncoderGraph(std::shared_ptr<const Qwen3SpeechTokenizerEncoderWeights> weights,
                                     std::int64_t sample_capacity, core::ExecutionContext& context,
                                     core::ConstantTensorCache& constants, std::uint64_t graph_arena_bytes,
                                     bool use_flash_attention);
    ~Qwen3SpeechTokenizerEncoderGraph();
    Qwen3SpeechTokenizerEncoderGraph(const Qwen3SpeechTokenizerEncoderGraph&) = delete;
    Qwen3SpeechTokenizerEncoderGraph& operator=(const Qwen3SpeechTokenizerEncoderGraph&) = delete;

    // (semantic, acoustic) projections, each channel-major 256 x frames.
    std::pair<std::vector<float>, std::vector<float>> run(const std::vector<float>& mono_24k);

    std::int64_t frames() const;
    bool serves(const Qwen3SpeechTokenizerEncoderWeights* weights, std::int64_t samples, ggml_backend_t backend,
                std::int32_t threads) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The codes every encoder of this codec gives: per frame one semantic and fifteen acoustic
// codebooks, each of 2048 entries.
inline constexpr std::int64_t qwen3_speech_encoder_codebooks = 16;
inline constexpr std::int64_t qwen3_speech_encoder_codebook_size = 2048;

// Whether a speech-tokenizer source carries the encoder's weights (its first codebook), which
// decoder-only files leave out.
bool has_qwen3_speech_encoder(const assets::TensorSource& source);

// Every tensor the speech encoder reads, with the shape it reads it at.
assets::ExpectedTensorShapes qwen3_speech_encoder_tensor_shapes();

class Qwen3SpeechTokenizerEncoderRuntime {
public:
    // Loads every encoder weight of the source. The context must outlive the runtime.
    Qwen3SpeechTokenizerEncoderRuntime(std::shared_ptr<const assets::TensorSource> source,
                                       core::ExecutionContext& context, std::uint64_t graph_arena_bytes,
                                       assets::TensorStorageType projection_storage,
                                       assets::TensorStorageType conv_storage, bool use_flash_attention);
    ~Qwen3SpeechTokenizerEncoderRuntime();

    // ceil(n / 1920) frames (at least 1) of 16 codes for n mono 24 kHz samples; other rates and
    // channel counts are mixed and resampled first.
    Qwen3SpeechCodes encode(const runtime::AudioBuffer& audio) const;

    const Qwen3SpeechTokenizerEncoderWeights& weights() const { return *weights_; }

private:
    std::shared_ptr<const Qwen3SpeechTokenizerEncoderWeights> weights_;
    core::ExecutionContext* context_;
    std::uint64_t graph_arena_bytes_;
    bool use_flash_attention_;
    std::unique_ptr<core::ConstantTensorCache> constants_;
    mutable std::unique_ptr<Qwen3SpeechTokenizerEncoderGraph> graph_;
};

}  // namespace engine::codecs
