#pragma once

#include <cstdint>
#include <string>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/depthwise_conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"

// Weights of one layer read by name from a tensor source into a weight store: prefix + ".weight"
// and, where wanted, prefix + ".bias". The tensors belong to the store and are read at its
// upload; errors are the source's and the store's (missing tensor, wrong shape, storage type).
// The store type is BackendWeightStore; any type with its load_tensor and load_f32_tensor works.

namespace engine::modules::binding {

// weight [out_features, in_features] in storage_type; bias [out_features] in F32 when use_bias.
template <typename Store>
LinearWeights linear_from_source(Store& store, const assets::TensorSource& source, const std::string& prefix,
                                 assets::TensorStorageType storage_type, std::int64_t out_features,
                                 std::int64_t in_features, bool use_bias) {
    LinearWeights weights;
    weights.weight = store.load_tensor(source, prefix + ".weight", storage_type, {out_features, in_features});
    if (use_bias) {
        weights.bias = store.load_f32_tensor(source, prefix + ".bias", {out_features});
        weights.has_bias = true;
    }
    return weights;
}

// weight [out_channels, in_channels, kernel_size]; bias [out_channels] in F32 when use_bias.
template <typename Store>
Conv1dWeights conv1d_from_source(Store& store, const assets::TensorSource& source, const std::string& prefix,
                                 assets::TensorStorageType storage_type, std::int64_t out_channels,
                                 std::int64_t in_channels, std::int64_t kernel_size, bool use_bias) {
    Conv1dWeights weights;
    weights.weight =
        store.load_tensor(source, prefix + ".weight", storage_type, {out_channels, in_channels, kernel_size});
    if (use_bias) {
        weights.bias = store.load_f32_tensor(source, prefix + ".bias", {out_channels});
    }
    return weights;
}

// weight [channels, 1, kernel_size]; bias [channels] in F32 when use_bias.
template <typename Store>
DepthwiseConv1dWeights depthwise_conv1d_from_source(Store& store, const assets::TensorSource& source,
                                                    const std::string& prefix, assets::TensorStorageType storage_type,
                                                    std::int64_t channels, std::int64_t kernel_size, bool use_bias) {
    DepthwiseConv1dWeights weights;
    weights.weight = store.load_tensor(source, prefix + ".weight", storage_type, {channels, 1, kernel_size});
    if (use_bias) {
        weights.bias = store.load_f32_tensor(source, prefix + ".bias", {channels});
    }
    return weights;
}

// weight and bias [hidden_size], both always read, in F32.
template <typename Store>
NormWeights norm_from_source(Store& store, const assets::TensorSource& source, const std::string& prefix,
                             std::int64_t hidden_size) {
    NormWeights weights;
    weights.weight = store.load_f32_tensor(source, prefix + ".weight", {hidden_size});
    weights.has_weight = true;
    weights.bias = store.load_f32_tensor(source, prefix + ".bias", {hidden_size});
    weights.has_bias = true;
    return weights;
}

// weight [hidden_size] in F32; no bias (RMS norms).
template <typename Store>
NormWeights norm_weight_from_source(Store& store, const assets::TensorSource& source, const std::string& prefix,
                                    std::int64_t hidden_size) {
    NormWeights weights;
    weights.weight = store.load_f32_tensor(source, prefix + ".weight", {hidden_size});
    weights.has_weight = true;
    return weights;
}

}  // namespace engine::modules::binding
