/*
 * Stacks the weights, and optionally the biases, of several layers with equal in_features into one
 * LinearWeights. The constructor validates the configuration, and build turns it into part lists
 * that the store loads. Source order fixes the row order callers slice by: sources of 3 and 5 rows
 * give weight [8, in_features], with the first layer at outputs 0 to 2 and the second at 3 to 7.
 */
#include "engine/modules/linear/packed_linear_weights_builder.h"

#include <stdexcept>
#include <utility>

#include "engine/assets/tensor_conversion.h"

namespace engine::modules {

using assets::TensorStorageType;
using core::BackendWeightStore;

PackedLinearWeightsBuilder::PackedLinearWeightsBuilder(PackedLinearWeightsConfig config) : config_(std::move(config)) {
    // These checks read config_ because the parameter has already been moved from.
    if (config_.sources.empty()) {
        throw std::runtime_error("PackedLinearWeightsBuilder requires at least one source");
    }
    if (config_.in_features <= 0) {
        throw std::runtime_error("PackedLinearWeightsConfig.in_features must be positive");
    }
    for (const PackedLinearSource& source : config_.sources) {
        if (source.out_features <= 0) {
            throw std::runtime_error("PackedLinearSource.out_features must be positive");
        }
        // This guarantee lets check_sources and build dereference bias_name without testing it
        // whenever use_bias is set.
        if (config_.use_bias && !source.bias_name) {
            throw std::runtime_error("Packed linear source is missing bias");
        }
    }
}

namespace {

// The builder's own checks, run before the store declares anything so that a refused source
// leaves nothing in the store.
void check_sources(const PackedLinearWeightsConfig& config, const assets::TensorSource& source,
                   TensorStorageType storage) {
    // GGML_TYPE_COUNT is no real tensor type and stands for "no source seen yet". The first source
    // sets the type and later ones must match it, since the storage type is resolved separately
    // for each tensor and one packed tensor has one type.
    ggml_type packed_type = GGML_TYPE_COUNT;
    for (const PackedLinearSource& part : config.sources) {
        assets::validate_expected_shape(part.weight_name, source.require_metadata(part.weight_name).shape,
                                        {part.out_features, config.in_features});
        const ggml_type type = assets::ggml_type_for_tensor_storage(
            assets::resolve_tensor_storage_type(source, part.weight_name, storage));
        if (packed_type == GGML_TYPE_COUNT) {
            packed_type = type;
        } else if (type != packed_type) {
            throw std::runtime_error("Packed linear sources resolved to different tensor types");
        }
        const std::int64_t block = ggml_blck_size(type);
        // Block-quantized types store a row as whole blocks. With blocks of 32, in_features 96
        // fits in three, while 100 leaves 4 over and is refused; types with block size 1 pass at
        // any width.
        if (block < 1 || config.in_features % block != 0) {
            throw std::runtime_error("Packed linear tensor is not block-aligned: " + part.weight_name);
        }
        if (config.use_bias) {
            // Biases are packed as their stored F32 values; another stored type is refused
            // rather than converted.
            const assets::TensorMetadata bias = source.require_metadata(*part.bias_name);
            assets::validate_expected_shape(*part.bias_name, bias.shape, {part.out_features});
            if (assets::lower_ascii(bias.dtype) != "f32") {
                throw std::runtime_error("Packed linear bias must be F32: " + *part.bias_name);
            }
        }
    }
}

}  // namespace

LinearWeights PackedLinearWeightsBuilder::build(BackendWeightStore& store, const assets::TensorSource& source,
                                                TensorStorageType storage) const {
    if (!config_.use_store_packing) {
        check_sources(config_, source, storage);
    }
    std::vector<BackendWeightStore::TensorPart> weight_parts;
    std::vector<BackendWeightStore::TensorPart> bias_parts;
    // Both lists are filled in the same pass, which keeps each bias entry aligned with its weight
    // row.
    for (const PackedLinearSource& part : config_.sources) {
        weight_parts.push_back({part.weight_name, {part.out_features, config_.in_features}});
        if (config_.use_bias) {
            bias_parts.push_back({*part.bias_name, {part.out_features}});
        }
    }
    LinearWeights weights;
    weights.weight = store.load_tensor(source, weight_parts, storage);
    if (config_.use_bias) {
        // Biases are requested as F32 whatever storage was chosen for the weights. Without
        // use_bias, has_bias stays false, and that flag is what LinearModule tests before reading
        // the bias.
        weights.bias = store.load_tensor(source, bias_parts, TensorStorageType::f32);
        weights.has_bias = true;
    }
    return weights;
}

}  // namespace engine::modules
