/*
 * Builds a graph that applies a periodic activation at twice the input rate and returns to the
 * input rate. Two filter phases each give T samples per channel, interleaving them gives 2T, the
 * activation runs on those, and a strided depthwise convolution brings them back to T. ggml sizes
 * run in reverse of the logical shapes, so [1, C, T] is held as (T, C), with unit axes added for
 * the convolutions. Both filters look backwards in time, so output frame t depends on no later
 * input frame.
 */
#include "engine/modules/activations/alias_free_activation_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// A raw node made contiguous when it is not.
ggml_tensor* dense(ggml_context* ctx, ggml_tensor* tensor) {
    return core::has_backend_addressable_layout(tensor) ? tensor : ggml_cont(ctx, tensor);
}

// One phase of the polyphase upsampler over x (T, 1, C, 1): the filter run with c - 1 zeros
// on both sides, of which the first T outputs are kept; (T, C).
ggml_tensor* upsample_phase(ggml_context* ctx, ggml_tensor* filter, ggml_tensor* x, std::int64_t frames,
                            std::int64_t channels, std::int64_t taps) {
    // Padding c - 1 on both sides gives T + c - 1 outputs, and output t covers inputs t - c + 1 to
    // t. With T = 100 and c = 6 there are 105 outputs; keeping the first 100 drops the tail that
    // runs past the end of the signal.
    ggml_tensor* full = ggml_conv_2d_dw_direct(ctx, filter, x, 1, 1, static_cast<int>(taps - 1), 0, 1, 1);
    ggml_tensor* rows = ggml_reshape_2d(ctx, dense(ctx, full), frames + taps - 1, channels);
    // The view keeps the longer row stride, so its rows have gaps when c > 1. The caller has to
    // make it dense before reshaping it.
    return ggml_view_2d(ctx, rows, frames, channels, rows->nb[1], 0);
}

}  // namespace

AliasFreeActivationModule::AliasFreeActivationModule(AliasFreeActivationConfig config) : config_(config) {
    if (config_.channels <= 0) {
        throw std::runtime_error("AliasFreeActivationConfig.channels must be positive");
    }
    if (config_.kernel_size <= 0) {
        throw std::runtime_error("AliasFreeActivationConfig.kernel_size must be positive");
    }
    // The order matters: the test for a ratio of 0 or less short-circuits, so the remainder is
    // never taken with a zero divisor.
    if (config_.upsample_ratio <= 0 || config_.kernel_size % config_.upsample_ratio != 0) {
        throw std::runtime_error("AliasFreeActivationConfig.upsample_ratio must divide kernel_size");
    }
}

TensorValue AliasFreeActivationModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                             const AliasFreeActivationWeights& weights) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(input, 3, 3, "input");
    const std::int64_t channels = config_.channels;
    const std::int64_t ratio = config_.upsample_ratio;
    const std::int64_t kernel = config_.kernel_size;
    const std::int64_t taps = kernel / ratio;
    if (input.shape.dims[1] != channels) {
        throw std::runtime_error("AliasFreeActivation input channel mismatch");
    }
    core::validate_shape(weights.alpha, TensorShape::from_dims({channels}), "alpha");
    core::validate_shape(weights.inv_beta, TensorShape::from_dims({channels}), "inv_beta");
    core::validate_shape(weights.up_filter_even, TensorShape::from_dims({channels, 1, 1, taps}), "up_filter_even");
    core::validate_shape(weights.up_filter_odd, TensorShape::from_dims({channels, 1, 1, taps}), "up_filter_odd");
    core::validate_shape(weights.down_filter, TensorShape::from_dims({channels, 1, 1, kernel}), "down_filter");
    if (input.shape.dims[0] != 1 || ratio != 2) {
        throw std::runtime_error("AliasFreeActivation requires batch 1 and upsample_ratio 2");
    }
    const std::int64_t frames = input.shape.dims[2];

    ggml_tensor* x = core::ensure_backend_addressable_layout(context, input).tensor;
    // Width T, height 1, C channels, one batch: the layout in which the depthwise convolution
    // filters each channel along time on its own.
    x = ggml_reshape_4d(ctx, dense(ctx, ggml_reshape_2d(ctx, x, frames, channels)), frames, 1, channels, 1);

    // Even samples first: sample 2t is the even phase at t, 2t + 1 the odd one.
    ggml_tensor* even = upsample_phase(ctx, weights.up_filter_even.tensor, x, frames, channels, taps);
    ggml_tensor* odd = upsample_phase(ctx, weights.up_filter_odd.tensor, x, frames, channels, taps);
    ggml_tensor* even_column = ggml_reshape_3d(ctx, dense(ctx, even), 1, frames, channels);
    ggml_tensor* odd_column = ggml_reshape_3d(ctx, dense(ctx, odd), 1, frames, channels);
    // Joining along the innermost axis gives (2, T, C), so memory runs even 0, odd 0, even 1, odd
    // 1, and the reshape to (2T, C) needs no reordering.
    ggml_tensor* interleaved = ggml_concat(ctx, even_column, odd_column, 0);
    ggml_tensor* up =
        ggml_scale(ctx, ggml_reshape_2d(ctx, interleaved, ratio * frames, channels), static_cast<float>(ratio));

    // One value per row of (2T, C): the unit first axis lets ggml broadcast it over time.
    ggml_tensor* alpha = ggml_reshape_2d(ctx, weights.alpha.tensor, 1, channels);
    ggml_tensor* inv_beta = ggml_reshape_2d(ctx, weights.inv_beta.tensor, 1, channels);
    if (config_.kind != 0) {
        throw std::runtime_error("Unsupported alias-free activation kind");
    }
    ggml_tensor* periodic = ggml_mul(ctx, ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, up, alpha))), inv_beta);
    ggml_tensor* act = ggml_add(ctx, up, periodic);

    // The down filter sees the first sample repeated before the signal instead of zeros.
    if (kernel > 1) {
        ggml_tensor* first = ggml_view_2d(ctx, act, 1, channels, act->nb[1], 0);
        // Serves only to give ggml_repeat its target size; its contents are never read.
        ggml_tensor* shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kernel - 1, channels);
        act = ggml_concat(ctx, ggml_repeat(ctx, first, shape), act, 0);
    }
    const std::int64_t padded = kernel - 1 + ratio * frames;
    act = ggml_reshape_4d(ctx, dense(ctx, act), padded, 1, channels, 1);

    // No padding here, since the K - 1 repeated samples in front already supply the history.
    // Output t covers upsampled samples 2t - K + 1 to 2t.
    ggml_tensor* down =
        ggml_conv_2d_dw_direct(ctx, weights.down_filter.tensor, act, static_cast<int>(ratio), 1, 0, 0, 1, 1);
    // Comes back to T exactly. With K = 12 and T = 100, padded is 211, (211 - 12) / 2 is 99 in
    // integer division, and adding 1 gives 100.
    const std::int64_t out_frames = (padded - kernel) / ratio + 1;
    ggml_tensor* rows = dense(ctx, ggml_reshape_2d(ctx, down, out_frames, channels));
    return core::wrap_tensor(ggml_reshape_3d(ctx, rows, out_frames, channels, 1),
                             TensorShape::from_dims({1, channels, out_frames}), GGML_TYPE_F32);
}

}  // namespace engine::modules
