#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/module_schema.h"

// A 1-D convolution that a caller selects explicitly to reach the span-copying im2col kernel.

namespace engine::modules {

enum class FastConv1dKind : std::int32_t {
    Im2colFast = 0,
};

// Uses the channels, kernel, stride, padding and dilation of Conv1dConfig; use_bias,
// bf16_round and per_tap_lowering are not read: a bias in the weights is always added.
class FastConv1dModule {
public:
    // Throws "FastConv1dModule dimensions must be positive", "FastConv1dModule stride and
    // dilation must be positive".
    FastConv1dModule(Conv1dConfig config, FastConv1dKind kind);

    const Conv1dConfig& config() const { return config_; }
    FastConv1dKind kind() const { return kind_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kFastConv1dSchema; }

    // [batch, in_channels, frames] -> [batch, out_channels, out_frames], F32. Weights of F32, F16
    // or BF16 only (quantised ones are refused, not dequantised).
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv1dWeights& weights) const;

private:
    Conv1dConfig config_;
    FastConv1dKind kind_;
};

}  // namespace engine::modules
