/*
 * Builds graph nodes that reduce one logical axis to size 1, as a mean, a sum, or a weighted mean
 * with its standard deviation. All of them go through one helper that takes the ggml row reduction
 * as a function pointer, so axis handling lives in a single place. The weighted form composes two
 * such sums with element-wise products and derives the deviation from them.
 */
#include "engine/modules/elementwise/reduction_modules.h"

#include <cmath>
#include <stdexcept>

#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

namespace {

using RowReduction = ggml_tensor* (*)(ggml_context*, ggml_tensor*);

// Reduces the logical axis with a reduction of ggml's innermost axis: a non-last axis is swapped
// to the end, reduced there and swapped back, so the result of such an axis is a permuted view.
TensorValue reduce_axis(core::ModuleBuildContext& context, const TensorValue& input, std::int32_t axis,
                        RowReduction row_reduction) {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 1, 4, "input");
    const auto rank = static_cast<std::int32_t>(input.shape.rank);
    // Negative axes count from the end: for rank 3, -1 becomes 2, while -4 becomes -1 and is
    // rejected.
    const std::int32_t normalized = axis < 0 ? axis + rank : axis;
    if (normalized < 0 || normalized >= rank) {
        throw std::runtime_error("Reduce axis out of range");
    }
    const std::int32_t last = rank - 1;
    if (normalized == last) {
        const TensorValue x = core::ensure_backend_addressable_layout(context, input);
        return core::wrap_tensor(row_reduction(ctx, x.tensor), input.shape.with_last_dim(1), GGML_TYPE_F32);
    }

    // Swapping two axes is its own inverse, so one transpose serves both directions. For input [2,
    // 3, 4] and axis 0, the data moves to [4, 3, 2], reduces to [4, 3, 1] and returns as [1, 3,
    // 4].
    TransposeConfig swap{.axes = {0, 1, 2, 3}, .rank = input.shape.rank};
    swap.axes[normalized] = last;
    swap.axes[last] = normalized;
    const TransposeModule transpose(swap);
    const TensorValue moved = core::ensure_backend_addressable_layout(context, transpose.build(context, input));
    const TensorValue reduced =
        core::wrap_tensor(row_reduction(ctx, moved.tensor), moved.shape.with_last_dim(1), GGML_TYPE_F32);
    return transpose.build(context, reduced);
}

}  // namespace

TensorValue ReduceMeanModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    return reduce_axis(context, input, config_.axis, ggml_mean);
}

TensorValue ReduceSumModule::build(core::ModuleBuildContext& context, const TensorValue& input) const {
    return reduce_axis(context, input, config_.axis, ggml_sum_rows);
}

WeightedStatisticsModule::WeightedStatisticsModule(WeightedStatisticsConfig config) : config_(config) {
    // min_variance must be finite, but max_variance may be infinity, which leaves the variance
    // without an upper limit.
    const bool min_ok = std::isfinite(config.min_variance) && config.min_variance >= 0.0f;
    const bool max_ok = !std::isnan(config.max_variance) && config.max_variance >= config.min_variance;
    if (!min_ok || !max_ok) {
        throw std::runtime_error("WeightedStatistics variance bounds must be nonnegative and ordered");
    }
}

WeightedStatisticsResult WeightedStatisticsModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                                         const TensorValue& normalized_weights) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_shape(normalized_weights, input.shape, "normalized_weights");
    const MulModule mul;
    // Nothing divides by the weight total, so the weights must already sum to one along the axis.
    // Values 1 and 3 with weights 0.25 and 0.75 give mean 2.5, second moment 7 and variance 7 -
    // 6.25 = 0.75.
    const TensorValue mean =
        reduce_axis(context, mul.build(context, normalized_weights, input), config_.axis, ggml_sum_rows);
    const TensorValue ex2 = reduce_axis(context, mul.build(context, normalized_weights, mul.build(context, input, input)),
                                        config_.axis, ggml_sum_rows);
    // The reductions of a non-last axis are permuted views; the element-wise kernels below want
    // dense rows.
    const TensorValue mean_dense = make_dense(context, mean);
    const TensorValue ex2_dense = make_dense(context, ex2);
    // Rounding can push the difference slightly below zero, so it is clamped before the square
    // root. The bounds therefore apply to the variance: a minimum of 0.01 gives a deviation of at
    // least about 0.1.
    ggml_tensor* variance = ggml_clamp(ctx, ggml_sub(ctx, ex2_dense.tensor, ggml_sqr(ctx, mean_dense.tensor)),
                                       config_.min_variance, config_.max_variance);
    return {mean, core::wrap_tensor(ggml_sqrt(ctx, variance), mean.shape, GGML_TYPE_F32)};
}

}  // namespace engine::modules
