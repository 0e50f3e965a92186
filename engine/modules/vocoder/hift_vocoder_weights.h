#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/tensor_value.h"

namespace engine::modules {

enum class HiftUpsampleMode : std::int32_t { transposed_conv = 0, nearest_causal_conv = 1 };
enum class HiftSourceKind : std::int32_t { sine_gen = 0, causal_sine_gen2 = 1, sine_gen2 = 2 };

struct HiftVocoderConfig {
    std::int64_t num_mels = 0;
    std::int64_t base_channels = 0;
    std::int64_t harmonic_count = 0;
    std::int64_t sample_rate = 0;
    float sine_amplitude = 0.1f;
    float noise_std = 0.003f;
    float voiced_threshold = 10.0f;
    std::vector<std::int64_t> upsample_rates;
    std::vector<std::int64_t> upsample_kernel_sizes;
    std::int64_t istft_n_fft = 0;
    std::int64_t istft_hop_length = 0;
    std::vector<std::int64_t> resblock_kernel_sizes;
    std::vector<std::vector<std::int64_t>> resblock_dilation_sizes;
    std::vector<std::int64_t> source_resblock_kernel_sizes;
    std::vector<std::vector<std::int64_t>> source_resblock_dilation_sizes;
    float lrelu_slope = 0.1f;
    float audio_limit = 0.99f;
    std::int64_t conv_pre_kernel_size = 7;
    bool causal = false;
    std::int64_t f0_num_classes = 0;
    std::int64_t f0_in_channels = 0;
    std::int64_t f0_cond_channels = 0;
    // Empty means five kernels of 3.
    std::vector<std::int64_t> f0_condnet_kernel_sizes;
    assets::TensorStorageType storage_type = assets::TensorStorageType::native;
    std::string prefix;
    // 1: weight normalisation stored as parametrisation pairs, folded at load.
    std::int32_t weight_format = 0;
    HiftUpsampleMode upsample_mode = HiftUpsampleMode::transposed_conv;
    HiftSourceKind source_kind = HiftSourceKind::sine_gen;
};

// The configuration the S3Gen codec starts from (transposed upsampling,
// symmetric padding).
HiftVocoderConfig hift_s3gen_default_config();
// The causal configuration of the CosyVoice3 family (nearest-repeat upsampling,
// folded weights).
HiftVocoderConfig hift_cosyvoice3_config();

// Channels and source convolution of upsampling stage i: C_i = base_channels /
// 2^i in, C_{i+1} out; the source is brought to the stage's rate by a stride of
// the product of the later rates, with a kernel of twice that (1 when it is 1).
struct HiftStageGeometry {
    std::int64_t channels_in = 0;
    std::int64_t channels_out = 0;
    std::int64_t source_stride = 1;
    std::int64_t source_kernel = 1;
};
HiftStageGeometry hift_stage_geometry(const HiftVocoderConfig& config, std::size_t stage);

// The inverse STFT's input channels (n_fft 16: 9 bins, real and imaginary) and the output
// convolution's kernel, the same for every configuration.
inline constexpr std::int64_t hift_spectral_channels = 18;
inline constexpr std::int64_t hift_conv_post_kernel = 7;

// Throws when the configuration's dimensions or per-stage arrays cannot describe a vocoder (the
// arrays must all have one entry per upsampling stage).
void check_hift_vocoder_config(const HiftVocoderConfig& config);

// Immutable after loading. Every record keeps the floats it was built from,
// after folding.
struct HiftVocoderWeights {
    struct Conv1dWeights {
        std::vector<float> weight_values;
        std::vector<float> bias_values;
        core::TensorValue weight;  // [out, in, kernel]
        core::TensorValue bias;    // [out]
        std::int64_t out_channels = 0;
        std::int64_t in_channels = 0;
        std::int64_t kernel_size = 0;
        std::int64_t stride = 1;
        std::int64_t padding = 0;
        std::int64_t pad_left = 0;
        std::int64_t pad_right = 0;
        std::int64_t dilation = 1;
        bool has_bias = false;
    };

    struct ConvTranspose1dWeights {
        std::vector<float> weight_values;
        std::vector<float> bias_values;
        core::TensorValue weight;  // [in, out, kernel]
        core::TensorValue bias;    // [out]
        std::int64_t in_channels = 0;
        std::int64_t out_channels = 0;
        std::int64_t kernel_size = 0;
        std::int64_t stride = 1;
        std::int64_t padding = 0;  // cropped from both ends of the output
        bool has_bias = false;
    };

    struct LinearWeights {
        std::vector<float> weight_values;
        std::vector<float> bias_values;
        core::TensorValue weight;  // [out, in]
        core::TensorValue bias;    // [out]
        std::int64_t out_features = 0;
        std::int64_t in_features = 0;
        bool has_bias = false;
    };

    struct SnakeWeights {
        std::vector<float> alpha_values;  // as stored, not exponentiated
        core::TensorValue alpha;          // [channels, 1]
        core::TensorValue inv_alpha;      // [channels, 1]: 1 / (alpha + 1e-9)
    };

    struct ResBlockWeights {
        std::vector<Conv1dWeights> convs1;
        std::vector<Conv1dWeights> convs2;
        std::vector<SnakeWeights> activations1;
        std::vector<SnakeWeights> activations2;
    };

    HiftVocoderConfig config;
    std::string source_path;
    std::shared_ptr<core::ExecutionContext> execution;
    std::shared_ptr<core::BackendWeightStore> store;
    std::vector<Conv1dWeights> f0_condnet;
    LinearWeights f0_classifier;
    Conv1dWeights conv_pre;
    std::vector<ConvTranspose1dWeights> ups;
    std::vector<Conv1dWeights> ups_convs;
    // On the CPU, with nearest upsampling: each stage's upsampling and causal convolution as one
    // causal convolution of the frames before upsampling (hift_nearest_phase_conv), the form the
    // CPU graph runs; empty otherwise. Derived records: only their tensors and the bias values.
    std::vector<Conv1dWeights> ups_phase_convs;
    std::vector<Conv1dWeights> source_downs;
    std::vector<ResBlockWeights> source_resblocks;
    // Stage-major: entry i·K + j is block j of stage i.
    std::vector<ResBlockWeights> resblocks;
    Conv1dWeights conv_post;
    LinearWeights source_linear;
    std::int64_t loaded_tensor_count = 0;
    std::int64_t parameter_count = 0;
};

// Weight normalisation of one parametrisation pair, slice by slice along the
// first dimension: squares summed in double, factor g / sqrt(float(sum) +
// 1e-12) in float, times v in float. `direction` holds slices of equal length,
// one per magnitude.
std::vector<float> fold_hift_weight_norm(const std::vector<float>& magnitude, const std::vector<float>& direction);

// Nearest upsampling by `rate` followed by the causal convolution `up` (left padding kernel - 1,
// stride 1, no dilation), as one causal convolution of the frames before upsampling: a copied
// frame meets the same input frame in up to `rate` taps, so output phase p of frame q sums the
// taps that read frame q + m into one weight per m (in double, rounded once). Output channel
// o·rate + p is frame q·rate + p of channel o; kernel ceil((kernel - 1) / rate) + 1 with that
// many minus one frames of left padding; the bias repeated per phase. Only the host values
// (weight_values, bias_values) and the geometry are filled.
HiftVocoderWeights::Conv1dWeights hift_nearest_phase_conv(const HiftVocoderWeights::Conv1dWeights& up,
                                                          std::int64_t rate);

// Reads, folds and uploads a whole checkpoint. Throws std::runtime_error with
// the fixed messages of the configuration checks; tensor source and store
// errors propagate.
std::shared_ptr<const HiftVocoderWeights> load_hift_vocoder_weights(const assets::TensorSourcePtr& source,
                                                                    const core::BackendConfig& backend,
                                                                    HiftVocoderConfig config);

}  // namespace engine::modules
