#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/feedforward/feed_forward_modules.h"

// The two projections of a plain feed-forward block read by name into a weight store, with the
// storage rules of the BF16 numerics mode (FeedForwardConfig::low_precision_compute == 1). The
// store type is BackendWeightStore; any type with its load_tensor, load_f32_tensor and make_f32
// works. Errors are the source's and the store's.

namespace engine::modules {

struct FeedForwardWeightNames {
    std::string up_weight;
    std::string up_bias;
    std::string down_weight;
    std::string down_bias;
};

namespace binding {

// up [intermediate, hidden], down [hidden, intermediate]; biases F32 [out] when use_bias.
template <typename Store>
FeedForwardWeights feed_forward_from_source(Store& store, const assets::TensorSource& source,
                                            const FeedForwardWeightNames& names, const FeedForwardConfig& config,
                                            assets::TensorStorageType storage, core::BackendType backend) {
    using assets::TensorStorageType;
    const bool bf16 = config.low_precision_compute == 1;
    const bool native = storage == TensorStorageType::native;
    TensorStorageType shared = storage;
    // A BF16 checkpoint runs its products in F16 on CUDA at default precision.
    if (bf16 && native && backend == core::BackendType::cuda && config.projection_precision == 0 &&
        assets::resolve_tensor_storage_type(source, names.up_weight, storage) == TensorStorageType::bf16) {
        shared = TensorStorageType::f16;
    }
    const auto projection = [&](const std::string& weight, const std::string& bias, std::int64_t out, std::int64_t in) {
        LinearWeights w;
        const TensorStorageType own = bf16 && native && backend == core::BackendType::vulkan
                                          ? assets::resolve_tensor_storage_type(source, weight, storage)
                                          : shared;
        w.weight = store.load_tensor(source, weight, own, {out, in});
        if (config.use_bias) {
            if (bf16) {
                std::vector<float> values = source.require_f32(bias, {out});
                core::round_f32_to_bf16_in_place(values);
                w.bias = store.make_f32(core::TensorShape::from_dims({out}), std::move(values));
            } else {
                w.bias = store.load_f32_tensor(source, bias, {out});
            }
            w.has_bias = true;
        }
        return w;
    };
    FeedForwardWeights weights;
    weights.up = projection(names.up_weight, names.up_bias, config.intermediate_size, config.hidden_size);
    weights.down = projection(names.down_weight, names.down_bias, config.hidden_size, config.intermediate_size);
    return weights;
}

}  // namespace binding

}  // namespace engine::modules
