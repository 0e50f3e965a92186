/*
 * Turns a weights path into a validated, ready-to-upload model record. The sidecar is parsed
 * first, because its numbers decide which tensors are looked up and with what shapes; the blocks
 * are then walked in order, each one's filter count becoming the next one's input channels. The
 * cached entry point wraps this loading, so sessions on the same file can share one immutable
 * record.
 */
#include "engine/models/vad/marblenet/marblenet_vad_weights.h"

#include <cmath>
#include <stdexcept>

#include "engine/assets/checkpoint_layer_metadata.h"
#include "engine/assets/checkpoint_sidecar.h"
#include "engine/assets/resource_bundle.h"
#include "engine/io/json.h"
#include "engine/models/vad/common/vad_weights_cache.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;
using io::json::Value;

// A bare file name lives in the current directory; an empty root would refuse the labels file.
fs::path weights_directory(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Rounding instead of truncating absorbs the binary error of decimal seconds: 0.025 s at 16000 Hz
// gives 400 even if the product lands just below it.
std::int64_t seconds_to_samples(double seconds, std::int64_t sample_rate) {
    return std::llround(seconds * static_cast<double>(sample_rate));
}

// A key that is absent keeps the member's default. Filters, repeat and kernel default to 0, so
// read_config refuses a block that omits one of them, while a missing stride or dilation stays at
// 1 and passes.
JasperBlockConfig read_block(const Value& block) {
    JasperBlockConfig config;
    const auto read_int = [&](const char* key, std::int64_t& member) {
        if (const Value* value = block.find(key)) member = value->as_i64();
    };
    const auto read_bool = [&](const char* key, bool& member) {
        if (const Value* value = block.find(key)) member = value->as_bool();
    };
    read_int("filters", config.filters);
    read_int("repeat", config.repeat);
    read_int("kernel", config.kernel);
    read_int("stride", config.stride);
    read_int("dilation", config.dilation);
    read_bool("residual", config.residual);
    read_bool("separable", config.separable);
    return config;
}

MarbleNetConfig read_config(const Value& root) {
    MarbleNetConfig config;
    config.sample_rate = root.require("sample_rate").as_i64();
    config.n_mels = root.require("n_mels").as_i64();
    config.n_fft = root.require("n_fft").as_i64();
    // Both durations are converted with the rate read above, so sample_rate has to be filled in
    // before them.
    config.hop_length = seconds_to_samples(root.require("window_stride").as_number(), config.sample_rate);
    config.win_length = seconds_to_samples(root.require("window_size").as_number(), config.sample_rate);
    config.pad_to = root.require("pad_to").as_i64();
    config.num_classes = root.require("num_classes").as_i64();
    config.normalize = root.require("normalize").as_string();
    config.window = root.require("window").as_string();
    for (const Value& block : root.require("jasper").as_array()) config.blocks.push_back(read_block(block));

    if (config.normalize != "None" && config.normalize != "none" && config.normalize != "null") {
        throw std::runtime_error("unsupported MarbleNet normalize mode: " + config.normalize);
    }
    if (config.window != "hann") throw std::runtime_error("unsupported MarbleNet window: " + config.window);
    // A stride or window too short for one sample rounds to 0 and is refused here. The value of
    // pad_to is not checked, since 1 or less simply means no padding.
    if (config.n_mels < 1 || config.n_fft < 1 || config.hop_length < 1 || config.win_length < 1 ||
        config.num_classes < 1) {
        throw std::runtime_error("invalid MarbleNet metadata values");
    }
    if (config.blocks.empty()) throw std::runtime_error("empty MarbleNet jasper config");
    for (const JasperBlockConfig& block : config.blocks) {
        if (block.filters < 1 || block.repeat < 1 || block.kernel < 1 || block.stride < 1 || block.dilation < 1) {
            throw std::runtime_error("invalid MarbleNet jasper block metadata");
        }
        // Multiplied in only after the block has passed its check, so a zero stride never reaches
        // the product. Strides of 2, 1 and 1 give 2.
        config.total_stride *= block.stride;
    }
    return config;
}

// Finds a block's tensors by their position in its "mconv" list. A separable repeat spans five
// positions, of which the first three are read: depthwise, pointwise and normalisation. For j = 1
// these are mconv.5.conv, mconv.6.conv and mconv.7. The index must therefore equal the block's
// place in the configuration.
JasperBlockWeights read_block_layers(const assets::TensorSource& source, const JasperBlockConfig& config,
                                     std::size_t index, std::int64_t input_channels) {
    const std::string prefix = "encoder.encoder." + std::to_string(index);
    const auto mconv = [&](std::int64_t layer) { return prefix + ".mconv." + std::to_string(layer); };
    // For an odd kernel at stride 1 this keeps the frame count unchanged: kernel 13 with dilation
    // 1 pads 6 on each side, and kernel 29 with dilation 2 pads 28.
    const std::int64_t padding = config.dilation * (config.kernel - 1) / 2;
    JasperBlockWeights block;
    block.separable = config.separable;
    block.residual = config.residual;
    for (std::int64_t j = 0; j < config.repeat; ++j) {
        // Group count for the depthwise convolution, which filters each channel separately. The
        // first repeat still sees the previous block's channels; its pointwise layer maps them to
        // config.filters, which later repeats receive.
        const std::int64_t channels = j == 0 ? input_channels : config.filters;
        if (config.separable) {
            SeparableConvBn layer;
            layer.depthwise = assets::load_conv1d_metadata<Conv1dWeights>(
                source, mconv(5 * j) + ".conv", config.stride, config.dilation, padding, channels, false);
            // The pointwise layer only mixes channels, so it takes stride 1 and no padding; the
            // block's stride and dilation belong to the depthwise layer.
            layer.pointwise =
                assets::load_conv1d_metadata<Conv1dWeights>(source, mconv(5 * j + 1) + ".conv", 1, 1, 0, 1, false);
            layer.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(source, mconv(5 * j + 2));
            block.separable_layers.push_back(std::move(layer));
        } else {
            ConvBn layer;
            layer.conv = assets::load_conv1d_metadata<Conv1dWeights>(source, mconv(3 * j) + ".conv", config.stride,
                                                                     config.dilation, padding, 1, false);
            layer.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(source, mconv(3 * j + 1));
            block.layers.push_back(std::move(layer));
        }
    }
    // The residual branch has one convolution and one normalisation, however many repeats the
    // block has.
    if (config.residual) {
        block.residual_layer.conv =
            assets::load_conv1d_metadata<Conv1dWeights>(source, prefix + ".res.0.0.conv", 1, 1, 0, 1, false);
        block.residual_layer.bn = assets::load_batch_norm1d_metadata<BatchNorm1dWeights>(source, prefix + ".res.0.1");
    }
    return block;
}

MarbleNetWeights load_marblenet_weights(const fs::path& path) {
    const MarbleNetAssetPaths paths = resolve_marblenet_assets(path);
    assets::ResourceBundle bundle(paths.model_root);
    bundle.add_file("weights", paths.weights);
    MarbleNetWeights weights;
    // Thread-safe: every runtime uploads from it and releases its storage, possibly on its own thread.
    weights.source = bundle.open_tensor_source("weights", assets::TensorSourceOptions{.thread_safe = true});
    weights.config = read_config(io::json::parse_file(paths.config));

    const MarbleNetConfig& config = weights.config;
    const assets::TensorSource& source = *weights.source;
    // These shapes come from the configuration, so it must be read before any tensor. With n_fft =
    // 512, each filterbank row covers 512 / 2 + 1 = 257 bins.
    weights.window = source.require_f32("preprocessor.featurizer.window", {config.win_length});
    weights.filterbank = source.require_f32("preprocessor.featurizer.fb", {1, config.n_mels, config.n_fft / 2 + 1});
    // Tracks the channel count entering each block. With 80 mel bands and filters of 128 then 64,
    // block 0 receives 80 channels and block 1 receives 128.
    std::int64_t channels = config.n_mels;
    for (std::size_t i = 0; i < config.blocks.size(); ++i) {
        weights.blocks.push_back(read_block_layers(source, config.blocks[i], i, channels));
        channels = config.blocks[i].filters;
    }
    weights.decoder = assets::load_linear_as_conv1d_metadata<Conv1dWeights>(source, "decoder.layer0", true);
    return weights;
}

}  // namespace

// The labels name is known only once the sidecar has been parsed, so the bundle is filled in two
// steps. Its root is the weights' directory, which is what a relative labels name is resolved
// against.
MarbleNetAssetPaths resolve_marblenet_assets(const fs::path& path) {
    assets::ResourceBundle bundle(weights_directory(path));
    bundle.add_file("weights", path);
    bundle.add_file("config", assets::checkpoint_sidecar_config_path(path));
    const Value config = bundle.parse_json("config");
    const Value* labels = config.find("labels_file");
    if (labels == nullptr || !labels->is_string()) throw std::runtime_error("MarbleNet config is missing labels_file");
    bundle.add_model_file("labels", labels->as_string());
    return {bundle.model_root().string(), bundle.require_file("weights").string(),
            bundle.require_file("config").string(), bundle.require_file("labels").string()};
}

std::shared_ptr<const MarbleNetWeights> load_marblenet_weights_cached(const fs::path& path) {
    // A function-local static is initialised once, even when several threads make the first call
    // together, so they all use the same cache.
    static vad::WeakWeightsCache<MarbleNetWeights> cache;
    return cache.get_or_load(path,
                             [&] { return std::make_shared<const MarbleNetWeights>(load_marblenet_weights(path)); });
}

}  // namespace engine::models::marblenet_vad
