#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

namespace engine::modules {

struct LinearConfig {
    std::int64_t in_features = 0;
    std::int64_t out_features = 0;
    bool use_bias = false;
    std::int32_t precision = 0;    // ggml precision of the product; 0 leaves the node as built
    bool lowering_hint_2 = false;  // kernel hints for the back ends that read them
    bool lowering_hint_4 = false;
    bool fp16_output = false;  // F16 product and result; CUDA with F16 operands only
};

// weight [out_features, in_features] of any type ggml's product takes; bias [out_features].
struct LinearWeights {
    core::TensorValue weight;
    core::TensorValue bias;
    bool has_bias = false;
};

// x W^T + b over the last logical axis of a rank 1 to 4 input, as one 2-D product over all
// leading rows. F32 result, or F16 with fp16_output.
class LinearModule {
public:
    // Throws "LinearConfig features must be positive".
    explicit LinearModule(LinearConfig config);

    const LinearConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kLinearSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const LinearWeights& weights) const;

private:
    LinearConfig config_;
};

}  // namespace engine::modules
