#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"
#include "engine/modules/normalization/layer_norm_modules.h"

namespace engine::modules {

struct GroupNormConfig {
    std::int64_t channels = 0;
    std::int64_t groups = 0;
    float eps = 1e-5f;
    bool use_weight = false;
    bool use_bias = false;
    bool fp16 = false;             // CUDA F16 group norm with the affine step inside the node
    bool metal_flat_norm = false;  // on Metal, one plain norm over rows of one group each
};

// Group normalisation of [batch, channels, frames] or [batch, channels, height, width], then a
// per-channel weight and bias.
class GroupNormModule {
public:
    explicit GroupNormModule(GroupNormConfig config);

    const GroupNormConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGroupNormSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const NormWeights& weights) const;

private:
    GroupNormConfig config_;
};

}  // namespace engine::modules
