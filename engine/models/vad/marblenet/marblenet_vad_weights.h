#pragma once

// The MarbleNet detector's model: a weights file (normally "marblenet_vad.safetensors"), its
// "<stem>_config.json" sidecar and the labels file that configuration names (required to
// exist, never read). Loading validates the configuration, reads the featurizer window and
// mel filterbank and the parameters of every batch normalisation, and records the name and
// shape of every convolution; the convolution data stays in the tensor source until a
// runtime uploads it. One loaded record is shared per file while any holder keeps it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::models::marblenet_vad {

inline constexpr const char* kMarbleNetWeightsFileName = "marblenet_vad.safetensors";

struct MarbleNetAssetPaths {
    std::string model_root;  // the weights path's parent as passed ("." for a bare file name)
    std::string weights;     // weakly canonical
    std::string config;      // weakly canonical
    std::string labels;      // weakly canonical
};

struct JasperBlockConfig {
    std::int64_t filters = 0;
    std::int64_t repeat = 0;
    std::int64_t kernel = 0;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    bool residual = false;
    bool separable = false;
};

struct MarbleNetConfig {
    std::int64_t sample_rate = 0;
    std::int64_t n_mels = 0;
    std::int64_t n_fft = 0;
    std::int64_t hop_length = 0;  // round(window_stride x sample_rate), halves away from zero
    std::int64_t win_length = 0;  // round(window_size x sample_rate), halves away from zero
    std::int64_t pad_to = 0;      // frame-count multiple; 1 or less pads nothing
    std::int64_t num_classes = 0;
    std::int64_t total_stride = 1;  // product of the blocks' strides
    std::string normalize;
    std::string window;
    std::vector<JasperBlockConfig> blocks;
};

// A convolution's layout; its data stays in the tensor source.
struct Conv1dWeights {
    std::string weight_name;
    std::vector<std::int64_t> weight_shape;  // as stored, outermost first
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    std::int64_t padding = 0;
    std::int64_t groups = 1;
    bool has_bias = false;
    std::optional<std::string> bias_name;
};

// Evaluation-mode parameters; the epsilon is the runtime's.
struct BatchNorm1dWeights {
    std::int64_t channels = 0;
    std::vector<float> weight;
    std::vector<float> bias;
    std::vector<float> running_mean;
    std::vector<float> running_var;
};

struct SeparableConvBn {
    Conv1dWeights depthwise;
    Conv1dWeights pointwise;
    BatchNorm1dWeights bn;
};

struct ConvBn {
    Conv1dWeights conv;
    BatchNorm1dWeights bn;
};

struct JasperBlockWeights {
    bool separable = false;
    std::vector<SeparableConvBn> separable_layers;  // one per repeat, when separable
    std::vector<ConvBn> layers;                     // one per repeat, when not separable
    bool residual = false;
    ConvBn residual_layer;  // when residual
};

// Immutable once loaded; keeps its tensor source open for the runtimes' uploads.
struct MarbleNetWeights {
    MarbleNetConfig config;
    std::shared_ptr<const assets::TensorSource> source;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // n_mels rows of n_fft/2 + 1 values
    std::vector<JasperBlockWeights> blocks;
    Conv1dWeights decoder;  // the classifier as a kernel-1 convolution
};

// The weights file as given, its sidecar configuration and the labels file the configuration
// names (relative to the weights' directory unless absolute). Throws the resource bundle's
// "asset resource file does not exist: <path>" for any missing file and "MarbleNet config is
// missing labels_file" when the configuration has no string "labels_file".
MarbleNetAssetPaths resolve_marblenet_assets(const std::filesystem::path& path);

// The live record of the file when some holder keeps it, else the file loaded anew (its entry
// in the process-wide cache of weak references replaced). Loads without holding the cache
// lock; nothing is cached when a load fails. Throws the asset, configuration and layer errors.
std::shared_ptr<const MarbleNetWeights> load_marblenet_weights_cached(const std::filesystem::path& path);

}  // namespace engine::models::marblenet_vad
