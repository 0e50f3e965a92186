/*
 * Resizes trailing axes to sizes fixed at construction. Both builds take the same path: check the
 * rank, bring the input into a layout the backend can address, add one ggml_interpolate node, then
 * wrap it with the input's logical shape in which just the resized axes differ. The constructors
 * check the sizes, so build does not test them again.
 */
#include "engine/modules/layout/resampling_modules.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

Interpolate1dModule::Interpolate1dModule(Interpolate1dConfig config) : config_(config) {
    if (config.output_frames <= 0) {
        throw std::runtime_error("Interpolate1dConfig.output_frames must be positive");
    }
}

TensorValue Interpolate1dModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 2, 3, "input");
    // The mode is a plain integer that the constructor does not look at, so an unsupported value
    // first shows up here.
    if (config_.mode != GGML_SCALE_MODE_NEAREST && config_.mode != GGML_SCALE_MODE_BILINEAR) {
        throw std::runtime_error("Unsupported Interpolate1d mode");
    }
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    // Bilinear over an unchanged second axis is linear along the frames.
    const std::uint32_t mode = static_cast<std::uint32_t>(config_.mode) |
                               (config_.align_corners ? static_cast<std::uint32_t>(GGML_SCALE_FLAG_ALIGN_CORNERS) : 0u);
    const ggml_tensor* t = x.tensor;
    // Frames are the last logical axis and therefore ne[0]; the other extents pass through
    // unchanged. Input [2, 80, 100] with output_frames 200 goes from ne {100, 80, 2, 1} to {200,
    // 80, 2, 1}.
    ggml_tensor* node = ggml_interpolate(ctx, x.tensor, config_.output_frames, t->ne[1], t->ne[2], t->ne[3], mode);
    return core::wrap_tensor(node, input.shape.with_last_dim(config_.output_frames), GGML_TYPE_F32);
}

NearestUpsample2dModule::NearestUpsample2dModule(NearestUpsample2dConfig config) : config_(config) {
    if (config.output_height <= 0 || config.output_width <= 0) {
        throw std::runtime_error("NearestUpsample2dConfig output dimensions must be positive");
    }
}

TensorValue NearestUpsample2dModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 4, 4, "input");
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    const ggml_tensor* t = x.tensor;
    // ggml counts axes from the innermost, so width comes before height here, while the logical
    // shape below has height at axis 2 and width at axis 3.
    ggml_tensor* node = ggml_interpolate(ctx, x.tensor, config_.output_width, config_.output_height, t->ne[2],
                                         t->ne[3], GGML_SCALE_MODE_NEAREST);
    core::TensorShape output = with_dim(input.shape, 2, config_.output_height);
    output = with_dim(output, 3, config_.output_width);
    return core::wrap_tensor(node, output, GGML_TYPE_F32);
}

}  // namespace engine::modules
