/*
 * Builds layer and RMS normalisation over the last axis. LayerNorm and RMSNorm share build_norm,
 * which checks the input, appends the norm, optionally rounds it and finishes with apply_affine; a
 * function pointer selects the norm node. GemmaRMSNorm follows its own shorter route because its
 * weight is an offset from one. Both RMS modules can swap the single ggml node for
 * build_vectorized_rms_norm, which spells the reduction out in many small nodes. Configurations
 * are checked at construction, tensors at build.
 */
#include "engine/modules/normalization/layer_norm_modules.h"

#include <cmath>
#include <stdexcept>

#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/reduction_modules.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

static_assert(GGML_UNARY_OP_RSQRT == 23, "the vectorised RMS norm relies on unary operation 23");

namespace {

using NormOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*, float);

// The reshape to 32 by 4 and the loop over four columns below repeat these factors as literals, so
// a new width means changing them together.
constexpr std::int64_t kBlockWidth = 128;  // 32 rows of 4 columns

void validate_norm_config(const NormConfig& config) {
    if (config.hidden_size <= 0) {
        throw std::runtime_error("NormConfig.hidden_size must be positive");
    }
    // The negated form also refuses NaN. A positive epsilon keeps the divisor above zero for a
    // constant row or a row of zeros.
    if (!(config.eps > 0.0f)) {
        throw std::runtime_error("NormConfig.eps must be positive");
    }
}

void validate_norm_input(const NormConfig& config, const TensorValue& input) {
    core::validate_rank_between(input, 1, 4, "input");
    core::validate_last_dim(input, config.hidden_size, "input");
}

// A per-feature weight or bias in the type of the normalised values.
ggml_tensor* affine_operand(ggml_context* ctx, const NormConfig& config, const TensorValue& value, const char* name) {
    core::validate_shape(value, TensorShape::from_dims({config.hidden_size}), name);
    const ggml_type wanted = config.fp16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // A value already in the wanted type is used directly, which saves a cast node.
    return value.tensor->type == wanted ? value.tensor : ggml_cast(ctx, value.tensor, wanted);
}

// The configuration decides which steps run: a weight that is present but not enabled is ignored,
// and one that is enabled but absent throws. No reshape is needed, because a [hidden_size] vector
// lines up with ggml's innermost dimension and is broadcast over the rest.
TensorValue apply_affine(ModuleBuildContext& context, const TensorValue& value, const NormConfig& config,
                         const NormWeights& weights) {
    ggml_context* ctx = require_ggml(context);
    const ggml_type type = config.fp16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    TensorValue y = value;
    if (config.use_weight) {
        if (!weights.has_weight) {
            throw std::runtime_error("weight is required when NormConfig.use_weight is true");
        }
        ggml_tensor* weight = affine_operand(ctx, config, weights.weight, "weight");
        y = core::wrap_tensor(ggml_mul(ctx, y.tensor, weight), y.shape, type);
    }
    if (config.use_bias) {
        if (!weights.has_bias) {
            throw std::runtime_error("bias is required when NormConfig.use_bias is true");
        }
        ggml_tensor* bias = affine_operand(ctx, config, weights.bias, "bias");
        y = core::wrap_tensor(ggml_add(ctx, y.tensor, bias), y.shape, type);
    }
    return y;
}

// Sums x^2 in a fixed order (128-wide blocks in block order, then the four columns of a block,
// then its 32 rows), so the result does not depend on how a back end reduces rows.
TensorValue build_vectorized_rms_norm(ModuleBuildContext& context, const TensorValue& input, float eps) {
    ggml_context* ctx = require_ggml(context);
    // Both callers have already matched the last dimension to a positive hidden_size, so the
    // division below cannot be by zero. All leading axes are folded into n rows.
    const std::int64_t h = input.shape.last_dim();
    const std::int64_t n = input.shape.num_elements() / h;
    // Rounds up: a width of 300 gives (300 + 127) / 128 = 3 blocks.
    const std::int64_t blocks = (h + kBlockWidth - 1) / kBlockWidth;

    const TensorValue dense = core::ensure_backend_addressable_layout(context, cast_to_f32(context, input));
    const TensorValue x = core::reshape_tensor(context, dense, TensorShape::from_dims({n, h}));
    const TensorValue squares = MulModule().build(context, x, x);
    // Fills the last block with zeros, which add nothing to the sum. A width of 300 gets 384 - 300
    // = 84 of them; a multiple of 128 gets none.
    ggml_tensor* padded = ggml_pad(ctx, squares.tensor, static_cast<int>(blocks * kBlockWidth - h), 0, 0, 0);
    // Within a block, element e lands in row e / 4, column e % 4; element 6, for example, is row
    // 1, column 2.
    const TensorValue tiles = core::reshape_tensor(
        context, core::wrap_tensor(padded, TensorShape::from_dims({n, blocks * kBlockWidth}), GGML_TYPE_F32),
        TensorShape::from_dims({n, blocks, 32, 4}));

    // Adds block after block into one [n, 1, 32, 4] tile. Each further block appends its own slice
    // and add, so the graph grows with the width: 4096 features mean 32 blocks and 31 additions.
    // Reordering the loop can change the rounding of the result.
    TensorValue acc = SliceModule({.axis = 1, .start = 0, .length = 1}).build(context, tiles);
    for (std::int64_t i = 1; i < blocks; ++i) {
        acc = AddModule().build(context, acc, SliceModule({.axis = 1, .start = i, .length = 1}).build(context, tiles));
    }
    // Folds the four columns from left to right, leaving 32 partial sums per row.
    TensorValue sum = SliceModule({.axis = 3, .start = 0, .length = 1}).build(context, acc);
    for (std::int64_t k = 1; k < 4; ++k) {
        sum = AddModule().build(context, sum, SliceModule({.axis = 3, .start = k, .length = 1}).build(context, acc));
    }
    const TensorValue rows = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, sum),
                                                  TensorShape::from_dims({n, 32}));
    TensorValue mean = ReduceSumModule({.axis = -1}).build(context, rows);
    // Divides by the true width, not the padded one. For 300 ones the sum is 300 and the mean 1;
    // dividing by 384 would give about 0.78.
    mean = ScaleBiasModule({.scale = 1.0f / static_cast<float>(h), .bias = 0.0f}).build(context, mean);
    mean = ScaleBiasModule({.scale = 1.0f, .bias = eps}).build(context, mean);
    // Taking the inverse root once per row lets the last step be a multiplication: a mean square
    // of 4 gives a factor of 0.5.
    const TensorValue inverse =
        core::wrap_tensor(ggml_unary(ctx, mean.tensor, GGML_UNARY_OP_RSQRT), mean.shape, GGML_TYPE_F32);

    MulModule scale;
    // The factor has one value per row, [n, 1], and must be stretched over the h columns of x.
    scale.broadcast_rhs = true;
    return core::reshape_tensor(context, scale.build(context, x, inverse), input.shape);
}

// Shared by LayerNorm and RMSNorm; a null norm_op selects the vectorised RMS reduction.
TensorValue build_norm(ModuleBuildContext& context, const TensorValue& input, const NormConfig& config,
                       const NormWeights& weights, NormOp norm_op) {
    ggml_context* ctx = require_ggml(context);
    validate_norm_input(config, input);
    if (config.fp16 && (context.backend_type != core::BackendType::cuda || input.type != GGML_TYPE_F16)) {
        throw std::runtime_error("FP16 normalization requires CUDA and FP16 input");
    }
    // Only the layer norm node has an F16 kernel; refused before any node is appended.
    if (config.fp16 && norm_op != ggml_norm) {
        throw std::runtime_error("FP16 normalization is supported only for LayerNorm");
    }
    const TensorValue x = config.input_as_is ? input : core::ensure_backend_addressable_layout(context, input);

    ggml_tensor* y = nullptr;
    if (norm_op != nullptr) {
        y = norm_op(ctx, x.tensor, config.eps);
    } else {
        y = build_vectorized_rms_norm(context, core::wrap_tensor(x.tensor, input.shape, x.type), config.eps).tensor;
    }
    // Marks the norm node itself, so it has to happen while y still points to that node, before
    // rounding or the affine step wraps it in others.
    if (config.fp16) {
        ggml_norm_set_cuda_f16(y);
    }
    TensorValue normalized = core::wrap_tensor(y, input.shape, config.fp16 ? GGML_TYPE_F16 : GGML_TYPE_F32);

    // Rounding discards precision but hands F32 on. BF16 has a node of its own; other types are
    // reached by casting down and back up.
    if (config.round_output) {
        ggml_tensor* rounded = nullptr;
        if (config.round_type == GGML_TYPE_BF16) {
            rounded = ggml_round_bf16(ctx, normalized.tensor);
        } else {
            ggml_tensor* narrowed = ggml_cast(ctx, normalized.tensor, static_cast<ggml_type>(config.round_type));
            rounded = ggml_cast(ctx, narrowed, GGML_TYPE_F32);
        }
        normalized = core::wrap_tensor(rounded, input.shape, GGML_TYPE_F32);
    }
    return apply_affine(context, normalized, config, weights);
}

}  // namespace

LayerNormModule::LayerNormModule(NormConfig config) : config_(config) { validate_norm_config(config_); }

TensorValue LayerNormModule::build(ModuleBuildContext& context, const TensorValue& input,
                                   const NormWeights& weights) const {
    return build_norm(context, input, config_, weights, ggml_norm);
}

RMSNormModule::RMSNormModule(NormConfig config, RMSNormLowering lowering) : config_(config), lowering_(lowering) {
    validate_norm_config(config_);
}

TensorValue RMSNormModule::build(ModuleBuildContext& context, const TensorValue& input,
                                 const NormWeights& weights) const {
    // Null is the signal for the vectorised reduction in build_norm.
    return build_norm(context, input, config_, weights,
                      lowering_ == RMSNormLowering::Vectorized ? nullptr : ggml_rms_norm);
}

GemmaRMSNormModule::GemmaRMSNormModule(NormConfig config, RMSNormLowering lowering)
    : config_(config), lowering_(lowering) {
    validate_norm_config(config_);
    // The weight is part of the formula here, so a configuration without it is refused at once, as
    // is one asking for a bias.
    if (!config_.use_weight || config_.use_bias) {
        throw std::runtime_error("GemmaRMSNormConfig requires use_weight=true and use_bias=false");
    }
}

// Does not pass through build_norm: of the configuration only hidden_size and eps are read here,
// so the rounding, fp16 and input_as_is settings have no effect.
TensorValue GemmaRMSNormModule::build(ModuleBuildContext& context, const TensorValue& input,
                                      const NormWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    if (!weights.has_weight) {
        throw std::runtime_error("GemmaRMSNorm weight is required");
    }
    validate_norm_input(config_, input);
    core::validate_shape(weights.weight, TensorShape::from_dims({config_.hidden_size}), "weight");

    const TensorValue x = core::ensure_backend_addressable_layout(context, input);
    const TensorValue normalized =
        lowering_ == RMSNormLowering::Vectorized
            ? build_vectorized_rms_norm(context, x, config_.eps)
            : core::wrap_tensor(ggml_rms_norm(ctx, x.tensor, config_.eps), input.shape, GGML_TYPE_F32);
    // The stored weight is an offset from one: 0 leaves the normalised value unchanged and 0.25
    // multiplies it by 1.25. The cast to F32 comes first, so the addition is done in F32.
    ggml_tensor* one_plus_weight = ggml_scale_bias(ctx, cast_to_f32(context, weights.weight).tensor, 1.0f, 1.0f);
    return core::wrap_tensor(ggml_mul(ctx, normalized.tensor, one_plus_weight), input.shape, GGML_TYPE_F32);
}

}  // namespace engine::modules
