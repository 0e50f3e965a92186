#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/codecs/qwen3_decoder_config.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/linear/linear_module.h"

// Every weight of the Qwen3 speech decoder, loaded once and shared read-only by all its graphs.
// Matrices live in a device weight store; small per-channel vectors stay on the host and become
// graph constants.

namespace engine::codecs {

namespace qwen3 {

// codebook_size rows of codebook_dim / 2 values, row-major, already divided by cluster usage.
struct CodebookWeights {
    std::vector<float> values;
};

struct LinearWeights {
    core::TensorValue weight;
    core::TensorValue bias;
    bool has_bias = false;
    modules::LinearConfig config;
};

struct Conv1dWeights {
    core::TensorValue weight{};  // [out, in / groups, kernel]
    core::TensorValue bias{};    // [out], F32
    bool has_bias = false;
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel = 0;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    std::int64_t groups = 1;
    bool use_bias = true;
};

struct ConvTranspose1dWeights {
    core::TensorValue weight{};  // [in, out, kernel]
    core::TensorValue bias{};    // [out], F32
    bool has_bias = false;
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel = 0;
    std::int64_t stride = 1;
    bool use_bias = true;
};

struct RMSNormWeights {
    std::vector<float> weight;
    float eps = 0.0f;
};

struct TransformerLayerWeights {
    LinearWeights q_proj, k_proj, v_proj, o_proj;
    LinearWeights gate_proj, up_proj, down_proj;
    RMSNormWeights input_norm;
    RMSNormWeights post_attention_norm;
    std::vector<float> attention_scale;
    std::vector<float> mlp_scale;
};

struct UpsampleStageWeights {
    ConvTranspose1dWeights upsample;
    Conv1dWeights depthwise;
    std::vector<float> norm_weight;
    std::vector<float> norm_bias;
    float norm_eps = 0.000001f;
    LinearWeights pointwise1;
    LinearWeights pointwise2;
    std::vector<float> gamma;
};

struct ResidualUnitWeights {
    std::vector<float> alpha1, beta1;
    Conv1dWeights conv1;
    std::vector<float> alpha2, beta2;
    Conv1dWeights conv2;
};

struct DecoderBlockWeights {
    std::vector<float> alpha, beta;
    ConvTranspose1dWeights upsample;
    std::vector<ResidualUnitWeights> units;  // three, dilations 1, 3, 9
};

}  // namespace qwen3

struct Qwen3SpeechTokenizerDecoderWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    Qwen3AudioTokenizerDecoderConfig config;
    std::vector<qwen3::CodebookWeights> first_codebooks;
    std::vector<qwen3::CodebookWeights> rest_codebooks;
    qwen3::LinearWeights first_output_proj;
    qwen3::LinearWeights rest_output_proj;
    qwen3::Conv1dWeights pre_conv;
    qwen3::LinearWeights input_proj;
    std::vector<qwen3::TransformerLayerWeights> layers;
    qwen3::RMSNormWeights final_norm;
    qwen3::LinearWeights output_proj;
    std::vector<qwen3::UpsampleStageWeights> upsample_stages;
    qwen3::Conv1dWeights decoder_input_conv;
    std::vector<qwen3::DecoderBlockWeights> blocks;
    std::vector<float> final_alpha, final_beta;
    qwen3::Conv1dWeights output_conv;
};

namespace qwen3 {

inline constexpr const char* kDecoderWeightsLabel = "qwen3_tts.speech_tokenizer_decoder.weights";

// Reads every tensor under its name with its expected shape and uploads the store once. The
// first failing read (missing tensor, other shape, unsupported storage) aborts and keeps nothing.
std::shared_ptr<const Qwen3SpeechTokenizerDecoderWeights> load_weights(const assets::TensorSource& source,
                                                                       const Qwen3AudioTokenizerDecoderConfig& config,
                                                                       ggml_backend_t backend,
                                                                       core::BackendType backend_type,
                                                                       assets::TensorStorageType projection_storage,
                                                                       assets::TensorStorageType conv_storage);

// Row i of embedding_sum divided by max(cluster_usage_i, 1e-5), so unused rows stay finite.
std::vector<float> normalized_codebook(const assets::TensorSource& source, const std::string& prefix, std::int64_t rows,
                                       std::int64_t width);

}  // namespace qwen3

}  // namespace engine::codecs
