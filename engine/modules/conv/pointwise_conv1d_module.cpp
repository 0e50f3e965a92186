/*
 * Maps the channels of each frame to new ones, either by handing the work to a kernel-1 Conv1d or
 * by moving channels last, projecting them with a Linear and moving them back. use_linear picks
 * the path; both take the same Conv1dWeights, which the Linear path first repacks as
 * LinearWeights.
 */
#include "engine/modules/conv/pointwise_conv1d_module.h"

#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

TensorValue PointwiseConv1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const Conv1dWeights& weights) const {
    const PointwiseConv1dConfig& c = config_;
    if (!c.use_linear) {
        return Conv1dModule({.in_channels = c.in_channels,
                             .out_channels = c.out_channels,
                             .kernel_size = 1,
                             .stride = 1,
                             .padding = 0,
                             .dilation = 1,
                             .use_bias = c.use_bias})
            .build(context, input, weights);
    }
    require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    core::validate_shape(input, TensorShape::from_dims({input.shape.dims[0], c.in_channels, input.shape.dims[2]}),
                         "input");
    LinearWeights linear{
        .weight = weights.weight, .bias = weights.bias.value_or(TensorValue{}), .has_bias = weights.bias.has_value()};
    if (weights.weight.valid() && weights.weight.shape.rank == 3) {
        core::validate_shape(weights.weight, TensorShape::from_dims({c.out_channels, c.in_channels, 1}), "weight");
        // A trailing extent of 1 changes neither the number nor the order of the values, so a
        // [512, 80, 1] weight becomes [512, 80] by a reshape.
        linear.weight =
            core::reshape_tensor(context, weights.weight, TensorShape::from_dims({c.out_channels, c.in_channels}));
    } else {
        core::validate_shape(weights.weight, TensorShape::from_dims({c.out_channels, c.in_channels}), "weight");
    }
    // Swapping axes 1 and 2 is its own inverse, so one module serves both ways: [2, 80, 100] turns
    // to [2, 100, 80], is projected to [2, 100, 512] and turns back to [2, 512, 100].
    const TransposeModule swap_last({.axes = {0, 2, 1}, .rank = 3});
    const TensorValue frames_major = swap_last.build(context, input);
    const TensorValue projected =
        LinearModule({.in_features = c.in_channels, .out_features = c.out_channels, .use_bias = c.use_bias})
            .build(context, frames_major, linear);
    return swap_last.build(context, projected);
}

}  // namespace engine::modules
