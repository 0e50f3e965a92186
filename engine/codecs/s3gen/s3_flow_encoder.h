#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/codecs/s3gen/flow_graph_ops.h"
#include "engine/codecs/s3gen/s3_flow_session_cache.h"
#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"

// The S3Gen flow encoder: token embeddings of a padded sequence to frame-rate hidden states, as a
// chain of separately built graphs (embedding and look-ahead, one attention and one feed-forward
// graph per conformer layer, upsampling, final norm). The graphs run one after another, so they
// share one working buffer; stage outputs pass between graphs as back-end tensor copies into
// hand-over tensors of a small buffer of their own. It also holds the flow's token table and the two projections that the
// token-level graphs use. Failures are std::runtime_error.

namespace engine::codecs::s3gen {

struct EncoderLayerWeights {
    FlowLayerNormWeights norm_mha;
    FlowLinearWeights linear_q;
    FlowLinearWeights linear_k;
    FlowLinearWeights linear_v;
    FlowLinearWeights linear_out;
    FlowLinearWeights linear_pos;
    core::TensorValue pos_bias_u;  // [H, D]
    core::TensorValue pos_bias_v;  // [H, D]
    FlowLayerNormWeights norm_ff;
    FlowLinearWeights w_1;
    FlowLinearWeights w_2;
    // On the CPU the attention products read the projections in place.
    bool cpu_attention = false;
};

struct S3FlowEncoderWeights {
    std::int64_t vocab_size = 0;
    std::int64_t encoder_dim = 0;
    std::int64_t encoder_heads = 0;
    std::int64_t encoder_linear_units = 0;
    std::int64_t encoder_blocks = 0;
    std::int64_t encoder_up_blocks = 0;
    std::int32_t token_mel_ratio = 0;
    std::int64_t prelook_conv1_kernel = 0;
    std::int64_t prelook_conv2_kernel = 0;
    std::int64_t up_conv_kernel = 0;
    std::int64_t speaker_embedding_dim = 0;
    std::int64_t mel_channels = 0;

    core::TensorValue input_embedding;  // [vocab_size, d], f16
    FlowLinearWeights spk_embed_affine_layer;
    FlowLinearWeights encoder_proj;
    FlowLinearWeights embed_linear;
    FlowLayerNormWeights embed_norm;
    FlowConv1dWeights prelook_conv1;
    FlowConv1dWeights prelook_conv2;
    std::vector<EncoderLayerWeights> encoders;
    FlowConv1dWeights up_conv;
    FlowLinearWeights up_embed_linear;
    FlowLayerNormWeights up_embed_norm;
    std::vector<EncoderLayerWeights> up_encoders;
    FlowLayerNormWeights after_norm;

    std::shared_ptr<core::BackendWeightStore> store;
    const core::ExecutionContext* execution = nullptr;
};

// Reads every encoder-side tensor under `prefix` and uploads them once.
std::shared_ptr<const S3FlowEncoderWeights> load_s3_flow_encoder_weights(const assets::TensorSource& source,
                                                                        const core::ExecutionContext& execution,
                                                                        const S3GenConfig& config,
                                                                        const std::string& prefix,
                                                                        assets::TensorStorageType storage);

struct S3FlowEncoderOutput {
    std::vector<float> values;  // frames x width, row-major
    std::int64_t valid_frames = 0;
    std::int64_t frames = 0;
    std::int64_t width = 0;
};

// One stage graph with its input and output.
struct FlowEncoderStage {
    StageGraph stage;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
};

struct FlowEncoderEmbedPrelookBackendRunner : FlowEncoderStage {};
struct FlowEncoderUpsampleBackendRunner : FlowEncoderStage {};
struct FlowEncoderAfterNormBackendRunner : FlowEncoderStage {};

struct FlowEncoderAttentionBackendRunner : FlowEncoderStage {
    ggml_tensor* mask = nullptr;  // [1, 1, 1, L] additive, the same key row for every query
};

// What the stages of one length read besides their weights: the hand-over x [1, L, d] (each
// stage's input; its output is copied back into it), the positional table [1, 2L - 1, d] and the
// key mask, shared by that length's layers (table and mask null without layers).
struct FlowEncoderLengthInputs {
    ggml_tensor* x = nullptr;
    ggml_tensor* table = nullptr;
    ggml_tensor* mask = nullptr;
};

struct FlowEncoderLayerBackendRunner {
    std::int64_t length = 0;
    FlowEncoderAttentionBackendRunner attention;
    FlowEncoderStage feed_forward;

    // Attention graph, its output copied into the feed-forward input on the back end, feed-forward graph.
    void compute() const;
    ggml_tensor* output() const { return feed_forward.output; }
};

struct FlowEncoderBackendRunner {
    std::int64_t capacity = 0;
    std::int64_t width = 0;
    std::int64_t frames = 0;
    const core::ExecutionContext* execution = nullptr;
    // Declared before the stages, so freed after them.
    core::GgmlContextPtr shared_context;
    core::BackendBufferPtr shared_buffer;
    FlowEncoderLengthInputs token_inputs;
    FlowEncoderLengthInputs frame_inputs;
    ggml_gallocr_ptr allocator;  // every stage's working memory, in one buffer
    FlowEncoderEmbedPrelookBackendRunner embed;
    std::vector<std::unique_ptr<FlowEncoderLayerBackendRunner>> layers;
    FlowEncoderUpsampleBackendRunner upsample;
    std::vector<std::unique_ptr<FlowEncoderLayerBackendRunner>> up_layers;
    FlowEncoderAfterNormBackendRunner after_norm;

    FlowEncoderBackendRunner() = default;
    FlowEncoderBackendRunner(const FlowEncoderBackendRunner&) = delete;
    FlowEncoderBackendRunner& operator=(const FlowEncoderBackendRunner&) = delete;
    // After-norm, up layers (last first), upsample, first layers (last first), embed.
    ~FlowEncoderBackendRunner();
};

// Runs the encoder for `valid_tokens` of `capacity` embedded tokens (embeddings: capacity x width),
// building or reusing the runner cached in `cache`.
S3FlowEncoderOutput compute_s3_flow_encoder_forward(S3FlowSessionCache& cache, const S3FlowEncoderWeights& weights,
                                                    const std::vector<float>& embeddings, std::int64_t valid_tokens,
                                                    std::int64_t capacity, std::int64_t width,
                                                    core::BackendConfig backend);

// The relative positional table of a layer over `length` positions: [2 * length - 1, width],
// positive offsets from length - 1 down to 0, then negative ones.
std::vector<float> relative_position_table(std::int64_t length, std::int64_t width);

// Capacity and width of a cached encoder runner (0 when there is none); for callers that watch the cache.
std::int64_t flow_encoder_runner_capacity(const S3FlowSessionCache& cache);
// The back-end bytes the cached encoder runner holds for its stages (0 when there is none).
std::size_t flow_encoder_runner_bytes(const S3FlowSessionCache& cache);

}  // namespace engine::codecs::s3gen
