/*
 * Builds the ggml nodes of a 1-D convolution whose implementation is picked by kind_. The
 * constructor refuses bad extents; build() then checks input and weight against the config, brings
 * both to a type and layout the kernel takes, adds the convolution node and, for more than one
 * item, puts its values back in item order. The bias comes last, on the finished [batch,
 * out_channels, frames] result.
 */
#include "engine/modules/conv/fast_conv1d_module.h"

#include <stdexcept>
#include <string>

#include "engine/modules/conv/conv_parameters.h"
#include "engine/modules/module_build.h"
#include "ggml-ext-ops.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

// The kind is not checked here: one without a branch in build() leaves the node null and throws
// there.
FastConv1dModule::FastConv1dModule(Conv1dConfig config, FastConv1dKind kind) : config_(config), kind_(kind) {
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("FastConv1dModule dimensions must be positive");
    }
    if (config.stride < 1 || config.dilation < 1) {
        throw std::runtime_error("FastConv1dModule stride and dilation must be positive");
    }
}

TensorValue FastConv1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                    const Conv1dWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    const Conv1dConfig& c = config_;
    core::validate_rank_between(input, 3, 3, "input");
    const std::int64_t batch = input.shape.dims[0];
    // Batch and frames are taken from the input itself, so it is the channel count that this
    // compares.
    core::validate_shape(input, TensorShape::from_dims({batch, c.in_channels, input.shape.dims[2]}), "input");
    core::validate_shape(weights.weight, TensorShape::from_dims({c.out_channels, c.in_channels, c.kernel_size}),
                         "weight");
    const TensorShape output =
        TensorShape::from_dims({batch, c.out_channels, conv1d_output_frames(input.shape.dims[2], c)});

    const TensorValue x = cast_to_f32(context, core::ensure_backend_addressable_layout(context, input));
    TensorValue weight = core::ensure_backend_addressable_layout(context, weights.weight);
    const ggml_type type = weight.tensor->type;
    // The cast is a node of this graph; the stored weight keeps its type.
    if (type == GGML_TYPE_BF16) {
        weight = core::wrap_tensor(ggml_cast(ctx, weight.tensor, GGML_TYPE_F16), weight.shape, GGML_TYPE_F16);
    } else if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        throw std::runtime_error(
            std::string("FastConv1dModule does not support weight type with the current ggml conv path: ") +
            ggml_type_name(type));
    }

    ggml_tensor* node = nullptr;
    if (kind_ == FastConv1dKind::Im2colFast) {
        node = ggml_conv_1d_fast_1d_im2col(ctx, weight.tensor, x.tensor, c.stride, c.padding, c.dilation);
    }
    if (node == nullptr) {
        throw std::runtime_error("FastConv1dModule failed to select an implementation");
    }
    if (batch > 1) {
        // The product's rows run over frames within items, so its values lie as (frames, batch,
        // out_channels) whatever extents the node states; read as stated they mix the items.
        ggml_tensor* items = ggml_reshape_3d(ctx, node, output.dims[2], batch, c.out_channels);
        // With batch 2, 4 output channels and 50 frames, ggml (50, 2, 4) becomes (50, 4, 2), which
        // is the logical [2, 4, 50]. The permute only swaps strides; ggml_cont is what moves the
        // values.
        node = ggml_cont(ctx, ggml_permute(ctx, items, 0, 2, 1, 3));
    }
    const TensorValue result = core::wrap_tensor(node, output, GGML_TYPE_F32);
    return add_bias_if_needed(context, result, weights.bias, c.out_channels);
}

}  // namespace engine::modules
