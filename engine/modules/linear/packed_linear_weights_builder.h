#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/modules/linear/linear_module.h"

namespace engine::modules {

struct PackedLinearSource {
    std::string weight_name;
    std::optional<std::string> bias_name;
    std::int64_t out_features = 0;  // rows this layer contributes
};

struct PackedLinearWeightsConfig {
    std::int64_t in_features = 0;
    std::vector<PackedLinearSource> sources;  // in output-row order
    bool use_bias = false;
    // Leave every check to the store's packed load. Unset, the builder first checks the
    // sources itself (element types, block alignment, F32 biases) with its own messages.
    bool use_store_packing = false;
};

// Loads linear layers that read the same input as one weight whose rows are the layers' rows
// one after the other, so one product replaces several; the caller slices the result. The
// rows are packed by the store's packed load in either mode.
class PackedLinearWeightsBuilder {
public:
    // Throws on an empty source list, a non-positive width or row count, or a missing bias name.
    explicit PackedLinearWeightsBuilder(PackedLinearWeightsConfig config);

    const PackedLinearWeightsConfig& config() const { return config_; }

    // weight [sum of out_features, in_features] in the resolved storage type; bias F32. The
    // source must live until the store uploads.
    LinearWeights build(core::BackendWeightStore& store, const assets::TensorSource& source,
                        assets::TensorStorageType storage) const;

private:
    PackedLinearWeightsConfig config_;
};

}  // namespace engine::modules
