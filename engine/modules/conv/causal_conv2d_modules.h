#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv2d_module.h"
#include "engine/modules/layout/padding_modules.h"
#include "engine/modules/module_schema.h"

// Convolution blocks over time-frequency maps [batch, channels, height, width] whose height axis
// is time: only earlier rows reach an output row.

namespace engine::modules {

struct CausalConv2dConfig {
    Conv2dConfig conv;  // padding_h and padding_w must be 0; validated when build makes the Conv2d
    Pad2dConfig pad;    // explicit zero padding applied first
};

// Pad2d with `pad`, then an unpadded Conv2d.
class CausalConv2dModule {
public:
    // Throws "CausalConv2d padding must be non-negative", "CausalConv2d uses explicit Pad2d
    // padding; Conv2dConfig padding must be zero".
    explicit CausalConv2dModule(CausalConv2dConfig config);

    const CausalConv2dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kCausalConv2dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights) const;

private:
    CausalConv2dConfig config_;
};

struct SameWidthCausalConv2dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 1;  // odd
    bool use_bias = false;
};

// A k x k stride-1 convolution padded k - 1 rows on top and (k - 1) / 2 columns on the left,
// the rest on the right: height and width are kept.
class SameWidthCausalConv2dModule {
public:
    // Throws "SameWidthCausalConv2dConfig dimensions must be positive",
    // "SameWidthCausalConv2dConfig.kernel_size must be odd".
    explicit SameWidthCausalConv2dModule(SameWidthCausalConv2dConfig config);

    const SameWidthCausalConv2dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kSameWidthCausalConv2dSchema; }

    // The causal configuration this module builds with.
    CausalConv2dConfig causal_config() const;

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights) const;

private:
    SameWidthCausalConv2dConfig config_;
};

struct PixelNormCausalConv2dResBlockConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 1;  // odd
    std::int32_t pixel_norm_axis = 1;
    float pixel_norm_eps = 1e-8f;
};

struct PixelNormCausalConv2dResBlockWeights {
    Conv2dWeights conv1;     // [out, in, k, k] and bias
    Conv2dWeights conv2;     // [out, out, k, k] and bias
    Conv2dWeights shortcut;  // [out, in, 1, 1] and bias, read when has_shortcut is set
    bool has_shortcut = false;
};

// PixelNorm, SiLU, same-width causal convolution, twice, added to the input (or to its 1 x 1
// projection through the shortcut). Without a shortcut the convolved branch must broadcast to
// the input's shape.
class PixelNormCausalConv2dResBlockModule {
public:
    // Throws, in this order: "PixelNormCausalConv2dResBlockConfig dimensions must be positive",
    // "PixelNormCausalConv2dResBlockConfig.kernel_size must be odd",
    // "PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive".
    explicit PixelNormCausalConv2dResBlockModule(PixelNormCausalConv2dResBlockConfig config);

    const PixelNormCausalConv2dResBlockConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kPixelNormCausalConv2dResBlockSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const PixelNormCausalConv2dResBlockWeights& weights) const;

private:
    PixelNormCausalConv2dResBlockConfig config_;
};

struct CausalConv2dUpsampleConfig {
    std::int64_t channels = 0;
    std::int64_t kernel_size = 1;  // odd
    std::int64_t scale_h = 1;
    std::int64_t scale_w = 1;
    std::int64_t crop_top = 0;  // rows removed after the convolution
    std::int64_t crop_bottom = 0;
};

// Nearest upsampling by the scales, a same-width causal convolution (channels -> channels, with
// bias) and a crop of time rows.
class CausalConv2dUpsampleModule {
public:
    // Throws "CausalConv2dUpsampleConfig dimensions must be positive",
    // "CausalConv2dUpsampleConfig.kernel_size must be odd", "CausalConv2dUpsampleConfig crop must
    // be non-negative".
    explicit CausalConv2dUpsampleModule(CausalConv2dUpsampleConfig config);

    const CausalConv2dUpsampleConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kCausalConv2dUpsampleSchema; }

    // Throws "CausalConv2dUpsample crop removes all rows".
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv2dWeights& weights) const;

private:
    CausalConv2dUpsampleConfig config_;
};

}  // namespace engine::modules
