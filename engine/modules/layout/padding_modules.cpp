/*
 * Three padding builders that extend tensors at graph-build time: zeros after the last frame up to
 * a target length, mirrored samples at both ends of the last axis, and zeros around the last two
 * axes. Constructors refuse bad settings, while limits that depend on the input are checked in
 * build.
 */
#include "engine/modules/layout/padding_modules.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

PaddingModule::PaddingModule(PaddingConfig config) : config_(config) {
    if (config.target_frames <= 0) {
        throw std::runtime_error("PaddingConfig.target_frames must be positive");
    }
}

TensorValue PaddingModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    const std::int64_t frames = input.shape.dims[1];
    // Padding never shortens; an input already at the target length passes with a pad of 0.
    if (config_.target_frames < frames) {
        throw std::runtime_error("Padding target_frames must be >= input frames");
    }
    // Pad amounts follow ggml's order, innermost first, so the second one is the frame axis of
    // [batch, frames, channels]. A target of 10 with 7 frames appends 3 zero frames.
    ggml_tensor* node = ggml_pad(ctx, input.tensor, 0, static_cast<int>(config_.target_frames - frames), 0, 0);
    return core::wrap_tensor(node, with_dim(input.shape, 1, config_.target_frames), GGML_TYPE_F32);
}

ReflectPad1dModule::ReflectPad1dModule(ReflectPad1dConfig config) : config_(config) {
    if (config.pad_left < 0 || config.pad_right < 0) {
        throw std::runtime_error("ReflectPad1d padding must be non-negative");
    }
}

TensorValue ReflectPad1dModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const std::int64_t frames = input.shape.last_dim();
    // Reflection does not repeat the edge sample, so n frames offer n - 1 to mirror: [1, 2, 3]
    // with pad_left 2 becomes [3, 2, 1, 2, 3], and a pad of 3 has no source.
    if (config_.pad_left >= frames || config_.pad_right >= frames) {
        throw std::runtime_error("ReflectPad1d padding must be smaller than the input frame count");
    }
    // The reflecting kernel reads whole dense rows.
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    ggml_tensor* node = ggml_pad_reflect_1d(ctx, x.tensor, static_cast<int>(config_.pad_left),
                                            static_cast<int>(config_.pad_right));
    return core::wrap_tensor(node, input.shape.with_last_dim(frames + config_.pad_left + config_.pad_right),
                             GGML_TYPE_F32);
}

Pad2dModule::Pad2dModule(Pad2dConfig config) : config_(config) {
    if (config.pad_left < 0 || config.pad_right < 0 || config.pad_top < 0 || config.pad_bottom < 0) {
        throw std::runtime_error("Pad2d padding must be non-negative");
    }
}

TensorValue Pad2dModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 4, 4, "input");
    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    // The pairs go innermost first: left and right widen the last axis, top and bottom the one
    // before it. An input of [1, 3, 4, 5] with top 1, bottom 2, left 3 and right 0 becomes [1, 3,
    // 7, 8], which the output shape below has to match.
    ggml_tensor* node =
        ggml_pad_ext(ctx, x.tensor, static_cast<int>(config_.pad_left), static_cast<int>(config_.pad_right),
                     static_cast<int>(config_.pad_top), static_cast<int>(config_.pad_bottom), 0, 0, 0, 0);
    core::TensorShape output = with_dim(input.shape, 2, input.shape.dims[2] + config_.pad_top + config_.pad_bottom);
    output = with_dim(output, 3, input.shape.dims[3] + config_.pad_left + config_.pad_right);
    return core::wrap_tensor(node, output, input.type);
}

}  // namespace engine::modules
