/*
 * Assembles causal 2D convolutions from explicit padding followed by an unpadded convolution, and
 * builds larger blocks on top of them. The same-width module turns a kernel size into the padding
 * that keeps height and width, and both the residual block and the upsampling block delegate their
 * convolutions to it. Constructors reject bad configurations, while checks that depend on the
 * input's size happen during build.
 */
#include "engine/modules/conv/causal_conv2d_modules.h"

#include <stdexcept>

#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/resampling_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"
#include "engine/modules/normalization/instance_norm_modules.h"

namespace engine::modules {

using core::TensorValue;

CausalConv2dModule::CausalConv2dModule(CausalConv2dConfig config) : config_(config) {
    const Pad2dConfig& pad = config.pad;
    // Zero is accepted on each side. Whether the result is causal depends on the pad chosen;
    // causal_config supplies one that is.
    if (pad.pad_left < 0 || pad.pad_right < 0 || pad.pad_top < 0 || pad.pad_bottom < 0) {
        throw std::runtime_error("CausalConv2d padding must be non-negative");
    }
    // Padding inside the convolution would be added to the explicit one and enlarge the output
    // beyond what pad describes.
    if (config.conv.padding_h != 0 || config.conv.padding_w != 0) {
        throw std::runtime_error("CausalConv2d uses explicit Pad2d padding; Conv2dConfig padding must be zero");
    }
}

TensorValue CausalConv2dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                      const Conv2dWeights& weights) const {
    // Padding has to come first: it supplies the zeros that the first output rows read above the
    // input.
    const TensorValue padded = Pad2dModule(config_.pad).build(context, input);
    return Conv2dModule(config_.conv).build(context, padded, weights);
}

SameWidthCausalConv2dModule::SameWidthCausalConv2dModule(SameWidthCausalConv2dConfig config) : config_(config) {
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("SameWidthCausalConv2dConfig dimensions must be positive");
    }
    // An odd kernel makes k - 1 even, so the columns can be padded equally on both sides.
    if (config.kernel_size % 2 == 0) {
        throw std::runtime_error("SameWidthCausalConv2dConfig.kernel_size must be odd");
    }
}

// For k = 3 this pads 1 column left, 1 right and 2 rows on top. A height of H grows to H + 2 and
// the convolution takes 2 away again, while output row t sees input rows t - 2 to t.
CausalConv2dConfig SameWidthCausalConv2dModule::causal_config() const {
    const std::int64_t k = config_.kernel_size;
    CausalConv2dConfig causal;
    // The convolution's own padding is left at its default, which must be zero to pass the
    // CausalConv2dModule constructor.
    causal.conv = Conv2dConfig{.in_channels = config_.in_channels,
                               .out_channels = config_.out_channels,
                               .kernel_h = k,
                               .kernel_w = k,
                               .use_bias = config_.use_bias};
    // The right side takes what the left leaves over, so both always sum to k - 1.
    causal.pad =
        Pad2dConfig{.pad_left = (k - 1) / 2, .pad_right = (k - 1) - (k - 1) / 2, .pad_top = k - 1, .pad_bottom = 0};
    return causal;
}

TensorValue SameWidthCausalConv2dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                               const Conv2dWeights& weights) const {
    return CausalConv2dModule(causal_config()).build(context, input, weights);
}

PixelNormCausalConv2dResBlockModule::PixelNormCausalConv2dResBlockModule(PixelNormCausalConv2dResBlockConfig config)
    : config_(config) {
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig dimensions must be positive");
    }
    if (config.kernel_size % 2 == 0) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig.kernel_size must be odd");
    }
    // Written as a negated comparison so that NaN is refused too; a test for eps <= 0 would let it
    // through.
    if (!(config.pixel_norm_eps > 0.0f)) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive");
    }
}

TensorValue PixelNormCausalConv2dResBlockModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                                       const PixelNormCausalConv2dResBlockWeights& weights) const {
    const PixelNormCausalConv2dResBlockConfig& c = config_;
    const PixelNormModule norm({.axis = c.pixel_norm_axis, .eps = c.pixel_norm_eps});
    const SiluModule silu;
    // Norm and activation precede each convolution, so the sum at the end is neither normalized
    // nor activated.
    TensorValue h = silu.build(context, norm.build(context, input));
    // The channel count changes in this first convolution; the second one keeps out_channels.
    h = SameWidthCausalConv2dModule({c.in_channels, c.out_channels, c.kernel_size, true})
            .build(context, h, weights.conv1);
    h = silu.build(context, norm.build(context, h));
    h = SameWidthCausalConv2dModule({c.out_channels, c.out_channels, c.kernel_size, true})
            .build(context, h, weights.conv2);
    // The residual starts from the raw input, not from the normalized one.
    TensorValue residual = core::ensure_backend_addressable_layout(context, input);
    // The flag alone decides, without comparing channel counts. Kernel size 1 gives zero padding
    // on all sides, so the shortcut mixes channels without reaching other rows or columns.
    if (weights.has_shortcut) {
        residual = SameWidthCausalConv2dModule({c.in_channels, c.out_channels, 1, true})
                       .build(context, residual, weights.shortcut);
    }
    // The branch may broadcast to the residual's shape; a channel count that cannot is refused there.
    return AddModule{.broadcast_rhs = true}.build(context, residual, h);
}

CausalConv2dUpsampleModule::CausalConv2dUpsampleModule(CausalConv2dUpsampleConfig config) : config_(config) {
    if (config.channels < 1 || config.kernel_size < 1 || config.scale_h < 1 || config.scale_w < 1) {
        throw std::runtime_error("CausalConv2dUpsampleConfig dimensions must be positive");
    }
    if (config.kernel_size % 2 == 0) {
        throw std::runtime_error("CausalConv2dUpsampleConfig.kernel_size must be odd");
    }
    if (config.crop_top < 0 || config.crop_bottom < 0) {
        throw std::runtime_error("CausalConv2dUpsampleConfig crop must be non-negative");
    }
}

TensorValue CausalConv2dUpsampleModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                              const Conv2dWeights& weights) const {
    require_ggml(context);
    // Rank 4 is required before dims[2] and dims[3] are read as height and width.
    core::validate_rank_between(input, 4, 4, "input");
    const CausalConv2dUpsampleConfig& c = config_;
    // Upsampling comes before the convolution, so the kernel works on the enlarged rows and
    // smooths the repeated values.
    const TensorValue upsampled =
        NearestUpsample2dModule({input.shape.dims[2] * c.scale_h, input.shape.dims[3] * c.scale_w})
            .build(context, input);
    const TensorValue convolved =
        SameWidthCausalConv2dModule({c.channels, c.channels, c.kernel_size, true}).build(context, upsampled, weights);
    // The convolution keeps the height, so 10 input rows with scale_h 2, crop_top 1 and
    // crop_bottom 0 leave 19. This can only be checked here, because the constructor does not know
    // the input height.
    const std::int64_t rows = convolved.shape.dims[2] - c.crop_top - c.crop_bottom;
    if (rows < 1) {
        throw std::runtime_error("CausalConv2dUpsample crop removes all rows");
    }
    // Slicing axis 2 from crop_top drops the top rows, and the length of rows leaves out the
    // bottom ones.
    const TensorValue cropped = SliceModule({2, c.crop_top, rows}).build(context, convolved);
    return core::ensure_backend_addressable_layout(context, cropped);
}

}  // namespace engine::modules
