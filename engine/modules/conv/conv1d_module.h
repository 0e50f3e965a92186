#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"
#include "ggml.h"

namespace engine::modules {

// Callers set every field.
struct Conv1dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int32_t stride = 1;
    std::int32_t padding = 0;  // zero frames on each side
    std::int32_t dilation = 1;
    bool use_bias = false;
    bool bf16_round = false;        // im2col lowering rounding input, weight, products and bias to BF16
    bool per_tap_lowering = false;  // one product per tap instead of an im2col matrix
};

// weight [out_channels, in_channels, kernel_size]; bias [out_channels] when present.
struct Conv1dWeights {
    core::TensorValue weight;
    std::optional<core::TensorValue> bias;
};

// 1-D convolution of channel-first input [batch, in_channels, frames] into
// [batch, out_channels, out_frames], F32.
class Conv1dModule {
public:
    // Throws for per-tap lowering with stride, padding or BF16 rounding, non-positive sizes,
    // stride or dilation.
    explicit Conv1dModule(Conv1dConfig config);

    const Conv1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kConv1dSchema; }

    // An absent bias with use_bias set is skipped, except on the BF16-rounded lowering.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv1dWeights& weights) const;

private:
    Conv1dConfig config_;
};

// (frames + 2 padding - dilation (kernel_size - 1) - 1) / stride + 1, truncating; may be
// non-positive, which the output shape then refuses.
std::int64_t conv1d_output_frames(std::int64_t frames, const Conv1dConfig& config);

// The per-tap convolution of a raw contiguous F32 input in channel-fast layout, ggml extents
// (in_channels, frames); the result has extents (out_channels, out_frames). Stride 1 and no
// padding only; inputs shorter than the kernel's reach are refused.
ggml_tensor* conv1d_pertap_channel_fast(core::ModuleBuildContext& context, const Conv1dWeights& weights,
                                        ggml_tensor* input, const Conv1dConfig& config);

}  // namespace engine::modules
