#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/tensor_value.h"

// The CAM++ speaker encoder's weights: 80-bin filterbank features in, an E-value speaker
// embedding out. Batch norms that follow a convolution are folded into it on the host, so the
// graph sees a plain convolution with bias; pointwise convolutions are stored as matrices.

namespace engine::modules {

enum class CampplusBatchNormLayout : std::int32_t {
    separate = 0,  // batch-norm tensors beside the convolutions, folded at load
    merged = 1,    // batch norms already merged into the convolutions' biases
};

struct CampplusEncoderConfig {
    std::int64_t feature_dim = 80;
    std::int64_t embedding_size = 192;
    assets::TensorStorageType storage_type = assets::TensorStorageType::f32;  // pointwise weights only
    // Set: a partial last context segment is summed and divided by the full segment length.
    // Clear: it is averaged over its own frames.
    bool zero_padded_segments = false;
    std::string prefix = "speaker_encoder";
    float stats_variance_floor = 0.0f;  // applied to the pooled variance when positive
    CampplusBatchNormLayout batch_norm_layout = CampplusBatchNormLayout::separate;
};

// Immutable after loading. Every record keeps the host floats it was uploaded from (after
// folding); its TensorValues refer into `store` and are valid while the store lives.
struct CampplusEncoderWeights {
    // Height runs over the frequency bins, width over time.
    struct Conv2dWeights {
        std::vector<float> weight_values;  // [out][in][kh][kw]
        std::vector<float> bias_values;    // empty without bias
        core::TensorValue weight;          // [out, in, kh, kw], f32; not stored on the CPU back end
        // CPU back end only, in place of `weight`: [out, kh·in, kw], f32, input channel kf·in + c
        // holding weight[o][c][kf][·], for the direct kernel that runs over time one output
        // frequency row at a time.
        core::TensorValue direct_weight;
        core::TensorValue bias;            // [out], f32
        bool has_bias = false;
        std::int64_t out_channels = 0;
        std::int64_t in_channels = 0;
        std::int64_t kernel_h = 0;
        std::int64_t kernel_w = 0;
        std::int64_t stride_h = 1;
        std::int64_t stride_w = 1;
        std::int64_t padding_h = 0;
        std::int64_t padding_w = 0;
    };

    struct Conv1dWeights {
        std::vector<float> weight_values;  // [out][in][k]
        std::vector<float> bias_values;
        core::TensorValue weight;  // [out, in] in the storage type when pointwise, else [out, in, k] f32
        core::TensorValue bias;    // [out], f32
        std::int64_t out_channels = 0;
        std::int64_t in_channels = 0;
        std::int64_t kernel_size = 0;
        std::int64_t stride = 1;
        std::int64_t padding = 0;
        std::int64_t dilation = 1;
        bool has_bias = false;

        bool pointwise() const { return kernel_size == 1 && stride == 1 && padding == 0 && dilation == 1; }
    };

    struct BatchNorm1dWeights {
        std::vector<float> weight_values;  // empty when not affine
        std::vector<float> bias_values;    // empty when not affine
        std::vector<float> running_mean;
        std::vector<float> running_var;
        core::TensorValue scale;  // [1, C, 1]
        core::TensorValue shift;  // [1, C, 1]
        bool affine = true;
    };

    struct BatchNorm2dWeights {
        std::vector<float> weight_values;
        std::vector<float> bias_values;
        std::vector<float> running_mean;
        std::vector<float> running_var;
    };

    struct BasicResBlockWeights {
        Conv2dWeights conv1;
        Conv2dWeights conv2;
        bool has_shortcut = false;
        Conv2dWeights shortcut;
    };

    struct CAMDenseTDNNLayerWeights {
        BatchNorm1dWeights nonlinear1;
        Conv1dWeights linear1;
        BatchNorm1dWeights nonlinear2;  // separate layout only
        Conv1dWeights cam_linear_local;
        Conv1dWeights cam_linear1;
        Conv1dWeights cam_linear2;
    };

    struct CAMDenseTDNNBlockWeights {
        std::vector<CAMDenseTDNNLayerWeights> layers;
    };

    struct TransitLayerWeights {
        BatchNorm1dWeights nonlinear;
        Conv1dWeights linear;
    };

    CampplusEncoderConfig config;
    std::string source_path;
    std::shared_ptr<core::ExecutionContext> context;
    std::shared_ptr<core::BackendWeightStore> store;
    Conv2dWeights head_conv1;
    std::vector<BasicResBlockWeights> head_layer1;
    std::vector<BasicResBlockWeights> head_layer2;
    Conv2dWeights head_conv2;
    Conv1dWeights tdnn;
    // CPU back end only, in place of tdnn.weight: the stride-2 TDNN convolution as a stride-1
    // one over the head's output split into even and odd frames, [out, 2·in, 3] f32. Input
    // channel 2·(f·32 + c) + phase is head channel c at frequency row f (the head's own row
    // order) of the frames of that phase; tap j holds the original tap 2j + phase (zero past the
    // last one).
    core::TensorValue tdnn_phase_weight;
    std::vector<CAMDenseTDNNBlockWeights> blocks;
    std::vector<TransitLayerWeights> transits;
    BatchNorm1dWeights out_batch_norm;  // separate layout only
    Conv1dWeights dense;
    std::int64_t loaded_tensor_count = 0;
    std::int64_t skipped_buffer_count = 0;
    std::int64_t parameter_count = 0;
    // One back end computes one graph at a time: the CPU back end keeps one work buffer, so
    // two graphs of different frame counts computed at once would garble each other.
    mutable std::mutex compute_mutex;
};

// Architecture constants of the encoder; only the feature size and E are configured.
struct CampplusArchitecture {
    static constexpr std::int64_t head_channels = 32;
    static constexpr std::int64_t growth = 32;
    static constexpr std::int64_t bottleneck = 128;
    static constexpr std::int64_t context_channels = 64;
    static constexpr std::int64_t tdnn_channels = 128;
    static constexpr std::int64_t stats_channels = 1024;
    static constexpr std::int64_t block_layers[3] = {12, 24, 16};
    static constexpr std::int64_t block_channels[3] = {128, 256, 512};
    static constexpr std::int64_t block_dilation[3] = {1, 2, 2};
};

// A copy of the convolution with the batch norm folded in: weights of output channel o times
// s = γ·inv, bias β − μ·s for 2-D (which never carries its own bias) and β + (b − μ)·s for 1-D,
// with inv = 1 / sqrt(σ² + 1e-5). The folded tensors are added to `store`: 2-D weights in f32,
// 1-D weights in `storage_type` when pointwise, every bias in f32.
CampplusEncoderWeights::Conv2dWeights fold_bn_after_conv2d(core::BackendWeightStore& store,
                                                           const CampplusEncoderWeights::Conv2dWeights& conv,
                                                           const CampplusEncoderWeights::BatchNorm2dWeights& bn,
                                                           assets::TensorStorageType storage_type);
CampplusEncoderWeights::Conv1dWeights fold_bn_after_conv1d(core::BackendWeightStore& store,
                                                           const CampplusEncoderWeights::Conv1dWeights& conv,
                                                           const CampplusEncoderWeights::BatchNorm1dWeights& bn,
                                                           assets::TensorStorageType storage_type);

// Validates the configuration, counts every tensor of the source, reads and folds the encoder's
// tensors and uploads them into one store "framework.campplus.weights". Failures are
// std::runtime_error with fixed messages, or the source's and the store's errors.
std::shared_ptr<const CampplusEncoderWeights> load_campplus_encoder_weights(
    const std::shared_ptr<const assets::TensorSource>& source, const core::BackendConfig& backend,
    const CampplusEncoderConfig& config);

}  // namespace engine::modules
