#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_schema.h"

// A bias-free linear projection lowered to the four-way packed GPU product, for CUDA and HIP
// graphs. Other back ends compute the node as a plain product.

namespace engine::modules {

struct FastPackedProjection4Config {
    std::int64_t in_features = 0;
    std::int64_t out_features = 0;  // a multiple of 4
    std::int32_t precision = 0;     // ggml product precision; 0 leaves the node as built
};

class FastPackedProjection4Module {
public:
    // Throws "FastPackedProjection4Module features must be positive",
    // "FastPackedProjection4Module out_features must be divisible by 4".
    explicit FastPackedProjection4Module(FastPackedProjection4Config config);

    const FastPackedProjection4Config& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kFastPackedProjection4Schema; }

    // Rank 1 to 4 input with last dimension in_features -> last dimension out_features, F32.
    // Weight [out_features, in_features]; a bias is refused.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const LinearWeights& weights) const;

private:
    FastPackedProjection4Config config_;
};

}  // namespace engine::modules
