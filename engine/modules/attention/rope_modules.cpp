/*
 * Adds ggml graph nodes that rotate pairs of feature channels by position-dependent angles;
 * building extends the graph and computes no values. A rotation comes either from ggml's own rope
 * op, fed with integer positions and optionally redone with explicit products at reduced
 * precision, or from plain products with cosine and sine tables that the caller supplies. The
 * batched entry point folds its batch into the steps axis and reuses the single-sequence one. The
 * attention variant splits rows into heads, then hands them to the table-driven rotation.
 */
#include "engine/modules/attention/rope_modules.h"

#include <stdexcept>
#include <string>

#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

void require_positive(std::int64_t value, const std::string& name) {
    if (value <= 0) {
        throw std::runtime_error(name + " must be positive");
    }
}

// The rank-4 form [batch, steps, heads, width] of an input; ranks 2 and 3 have no heads axis.
// ggml rotates along ggml axis 2, which is the steps axis only in this form.
TensorShape rank4_form(const TensorShape& shape) {
    // Dims run outermost first, the reverse of ggml's ne, so dims[1] of this form is ne[2]. A [7,
    // 64] input becomes [1, 7, 1, 64] and a [2, 7, 64] one [2, 7, 1, 64].
    const auto& d = shape.dims;
    switch (shape.rank) {
        case 2: return TensorShape::from_dims({1, d[0], 1, d[1]});
        case 3: return TensorShape::from_dims({d[0], d[1], 1, d[2]});
        default: return shape;
    }
}

// A value rounded to the precision of `type` and held as F32.
ggml_tensor* round_through(ggml_context* ctx, ggml_tensor* value, std::int32_t type) {
    if (type == GGML_TYPE_BF16) {
        return ggml_round_bf16(ctx, value);
    }
    return ggml_cast(ctx, ggml_cast(ctx, value, static_cast<ggml_type>(type)), GGML_TYPE_F32);
}

}  // namespace

RoPEModule::RoPEModule(RoPEConfig config) : config_(config) { require_positive(config.dimensions, "RoPEConfig.dimensions"); }

TensorValue RoPEModule::build(ModuleBuildContext& context, const TensorValue& input, const TensorValue& positions,
                              const TensorValue* freq_factors) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 2, 4, "input");
    const TensorShape shape = rank4_form(input.shape);
    core::validate_shape(positions, TensorShape::from_dims({shape.dims[1]}), "positions");
    if (positions.tensor->type != GGML_TYPE_I32) {
        throw std::runtime_error("RoPE positions must be GGML_TYPE_I32");
    }
    const std::int64_t width = input.shape.last_dim();
    const std::int64_t dimensions = config_.dimensions;
    if (dimensions > width) {
        throw std::runtime_error("RoPE dimensions exceed input last dimension");
    }
    if (freq_factors != nullptr) {
        core::validate_shape(*freq_factors, TensorShape::from_dims({dimensions / 2}), "RoPE frequency factors");
    }
    // The rounded path cuts the entire last axis into two halves and pairs channel i with i +
    // half. A narrower rotation would leave channels that must pass through, and the adjacent
    // pairing of mode 0 would not put cosines and sines in separate halves of the table.
    if (config_.rounded && (config_.mode != GGML_ROPE_TYPE_NEOX || dimensions != width)) {
        throw std::runtime_error("Rounded RoPE requires full-dimension NEOX rotation");
    }

    // Rank 4 input keeps its strides, while lower ranks are made dense first because ggml reshapes
    // only contiguous tensors.
    const TensorValue x = input.shape.rank == 4
                              ? input
                              : core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, input), shape);
    ggml_tensor* factors = freq_factors != nullptr ? freq_factors->tensor : nullptr;
    // Shared by both paths, so the plain rotation and the rounded path's table use identical
    // frequencies and scaling.
    const auto rotate = [&](ggml_tensor* value) {
        return ggml_rope_ext(ctx, value, positions.tensor, factors, static_cast<int>(dimensions), config_.mode, 0,
                             config_.freq_base, config_.freq_scale, config_.ext_factor, config_.attn_factor,
                             config_.beta_fast, config_.beta_slow);
    };

    TensorValue result;
    if (!config_.rounded) {
        result = core::wrap_tensor(rotate(x.tensor), shape, input.type);
    } else {
        // Rotating (1, ..., 1, 0, ..., 0) by NEOX gives cos in the first half and sin in the
        // second for every position and frequency, computed exactly as the plain path would.
        const std::int64_t half = dimensions / 2;
        // One head and one batch entry are enough, as an angle depends only on step and channel.
        // With dimensions 4 the row is (1, 1, 0, 0), and each pair (1, 0) turns into (cos, sin),
        // giving (cos a0, cos a1, sin a0, sin a1).
        const std::int64_t steps = x.tensor->ne[2];
        ggml_tensor* ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, half, 1, steps, 1), 1.0f);
        ggml_tensor* zeros = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, half, 1, steps, 1), 0.0f);
        ggml_tensor* angles = round_through(ctx, rotate(ggml_concat(ctx, ones, zeros, 0)), config_.round_type);
        const auto table = [&](std::size_t offset) {
            return ggml_view_4d(ctx, angles, half, 1, steps, 1, angles->nb[1], angles->nb[2], angles->nb[3], offset);
        };
        ggml_tensor* cos = table(0);
        ggml_tensor* sin = table(static_cast<std::size_t>(half) * sizeof(float));

        // The offset of the second half is counted in packed elements of the input's own type, for
        // instance 32 * 2 = 64 bytes for F16, so x must be dense before it is cut into views.
        const TensorValue dense = core::ensure_backend_addressable_layout(context, x);
        ggml_tensor* t = dense.tensor;
        const auto channels = [&](std::size_t offset) {
            return ggml_view_4d(ctx, t, half, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], offset);
        };
        ggml_tensor* x1 = channels(0);
        ggml_tensor* x2 = channels(static_cast<std::size_t>(half) * ggml_element_size(t));
        // ggml_mul repeats its second operand to the shape of the first, so the channels go first
        // and the one-head table second; swapped, the table could not stretch over heads and
        // batch.
        const auto product = [&](ggml_tensor* a, ggml_tensor* b) {
            return round_through(ctx, ggml_mul(ctx, a, b), config_.round_type);
        };
        // Only the four products are rounded; the difference and the sum are taken on those values
        // and stay unrounded.
        ggml_tensor* first = ggml_sub(ctx, product(x1, cos), product(x2, sin));
        ggml_tensor* second = ggml_add(ctx, product(x2, cos), product(x1, sin));
        result = core::wrap_tensor(ggml_concat(ctx, first, second, 0), shape, GGML_TYPE_F32);
    }
    return input.shape.rank == 4 ? result : core::reshape_tensor(context, result, input.shape);
}

TensorValue RoPEModule::build_batched(ModuleBuildContext& context, const TensorValue& input,
                                      const TensorValue& positions, const TensorValue* freq_factors) const {
    require_ggml(context);
    core::validate_rank_between(input, 4, 4, "batched RoPE input");
    const auto& d = input.shape.dims;
    core::validate_shape(positions, TensorShape::from_dims({d[0], d[1]}), "batched RoPE positions");
    // Steps rotate independently, so batch and steps can merge as long as input and positions are
    // flattened in the same order. With [2, 10, 8, 64] the rows become [1, 20, 8, 64] and the
    // positions [20]; step 3 of batch entry 1 lands at index 13 in both.
    const TensorValue rows = core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, input),
                                                  TensorShape::from_dims({1, d[0] * d[1], d[2], d[3]}));
    const TensorValue flat_positions = core::reshape_tensor(
        context, core::ensure_backend_addressable_layout(context, positions), TensorShape::from_dims({d[0] * d[1]}));
    return core::reshape_tensor(context, build(context, rows, flat_positions, freq_factors), input.shape);
}

SplitRoPEModule::SplitRoPEModule(SplitRoPEConfig config) : config_(config) {
    require_positive(config.dimensions, "SplitRoPEConfig.dimensions");
    if (config.dimensions % 2 != 0) {
        throw std::runtime_error("SplitRoPEConfig.dimensions must be even");
    }
}

TensorValue SplitRoPEModule::build(ModuleBuildContext& context, const TensorValue& input, const TensorValue& cos,
                                   const TensorValue& sin) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 4, 4, "input");
    core::validate_last_dim(input, config_.dimensions, "input");
    const std::int64_t half = config_.dimensions / 2;
    const auto& d = input.shape.dims;
    const auto check_table = [&](const TensorValue& table, const char* name) {
        core::validate_rank_between(table, 4, 4, name);
        const auto& t = table.shape.dims;
        // Only the batch axis may be broadcast. For input [2, 8, 10, 64] a table may be [1, 8, 10,
        // 32] or [2, 8, 10, 32], but not [1, 1, 10, 32].
        if ((t[0] != 1 && t[0] != d[0]) || t[1] != d[1] || t[2] != d[2] || t[3] != half) {
            throw std::runtime_error(std::string("SplitRoPE ") + name + " shape mismatch");
        }
    };
    check_table(cos, "cos");
    check_table(sin, "sin");

    const TensorValue x1 = SliceModule({3, 0, half}).build(context, input);
    const TensorValue x2 = SliceModule({3, half, half}).build(context, input);
    const auto broadcast = [&](const TensorValue& table) {
        // check_table leaves batch as the sole axis that can differ, so the repeat node is added
        // just for a one-entry table shared by several batch entries.
        return table.shape == x1.shape ? table.tensor : ggml_repeat(ctx, table.tensor, x1.tensor);
    };
    ggml_tensor* c = broadcast(cos);
    ggml_tensor* s = broadcast(sin);
    // Channel i pairs with i + half. For x1 = 3, x2 = 4, cos = 0 and sin = 1, a quarter turn, the
    // pair becomes (-4, 3).
    ggml_tensor* first = ggml_sub(ctx, ggml_mul(ctx, x1.tensor, c), ggml_mul(ctx, x2.tensor, s));
    ggml_tensor* second = ggml_add(ctx, ggml_mul(ctx, x2.tensor, c), ggml_mul(ctx, x1.tensor, s));
    return ConcatModule({3, false})
        .build(context, core::wrap_tensor(first, x1.shape, GGML_TYPE_F32),
               core::wrap_tensor(second, x1.shape, GGML_TYPE_F32));
}

SplitRoPEAttentionModule::SplitRoPEAttentionModule(SplitRoPEAttentionConfig config) : config_(config) {
    require_positive(config.heads, "SplitRoPEAttentionConfig.heads");
    require_positive(config.head_dim, "SplitRoPEAttentionConfig.head_dim");
    // Checked at construction because SplitRoPEModule, which has the same rule, is not created
    // until build.
    if (config.head_dim % 2 != 0) {
        throw std::runtime_error("SplitRoPEAttentionConfig.head_dim must be even");
    }
}

TensorValue SplitRoPEAttentionModule::build(ModuleBuildContext& context, const TensorValue& input,
                                            const TensorValue& cos, const TensorValue& sin) const {
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_last_dim(input, config_.heads * config_.head_dim, "input");
    const auto& d = input.shape.dims;
    // The heads of a row lie one after another, so the row is split before axes are swapped: with
    // 8 heads of 64, [2, 10, 512] becomes [2, 10, 8, 64] and then [2, 8, 10, 64]. Reshaping
    // straight to the last form would mix channels of different steps and heads.
    const TensorValue heads =
        core::reshape_tensor(context, core::ensure_backend_addressable_layout(context, input),
                             TensorShape::from_dims({d[0], d[1], config_.heads, config_.head_dim}));
    const TensorValue by_head = TransposeModule({{0, 2, 1, 3}, 4}).build(context, heads);
    return SplitRoPEModule({config_.head_dim}).build(context, by_head, cos, sin);
}

}  // namespace engine::modules
