/*
 * Pads a chunk along its frame axis and runs an unpadded Conv1d over the result. padding() turns
 * the mode into left and right amounts, edge_frames() makes the frames to add, and build() joins
 * them to the input before the convolution. Nothing is carried from one call to the next: the
 * padding is made from the chunk at hand.
 */
#include "engine/modules/conv/streaming_conv1d_module.h"

#include <stdexcept>

#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// `frames` copies of one edge frame of x ([batch, channels, frames]), or zeros of that shape.
TensorValue edge_frames(core::ModuleBuildContext& context, const TensorValue& x, std::int64_t start,
                        std::int64_t frames, bool replicate) {
    // The slice keeps axis 2 with extent 1, which lets the repeat stretch it to the wanted count.
    // The zero variant starts from the same copies, so both have the shape the concat needs.
    const TensorValue edge = SliceModule({.axis = 2, .start = start, .length = 1}).build(context, x);
    const TensorValue copies = RepeatModule({with_dim(x.shape, 2, frames)}).build(context, edge);
    if (replicate) {
        return copies;
    }
    const TensorValue dense = core::ensure_backend_addressable_layout(context, copies);
    return core::wrap_tensor(ggml_scale(context.ggml, dense.tensor, 0.0f), dense.shape, GGML_TYPE_F32);
}

}  // namespace

// The explicit amounts are checked in every mode, though only mode 2 reads them; the mode itself
// is checked in padding().
StreamingConv1dModule::StreamingConv1dModule(StreamingConv1dConfig config) : config_(config) {
    if (config.in_channels < 1 || config.out_channels < 1 || config.kernel_size < 1) {
        throw std::runtime_error("StreamingConv1dConfig dimensions must be positive");
    }
    if (config.stride < 1 || config.dilation < 1) {
        throw std::runtime_error("StreamingConv1d stride and dilation must be positive");
    }
    if (config.padding_left < 0 || config.padding_right < 0) {
        throw std::runtime_error("StreamingConv1d explicit padding must be non-negative");
    }
}

std::pair<std::int64_t, std::int64_t> StreamingConv1dModule::padding() const {
    const StreamingConv1dConfig& c = config_;
    const std::int64_t reach = (c.kernel_size - 1) * c.dilation;
    std::pair<std::int64_t, std::int64_t> amounts;
    switch (c.padding_mode) {
        case 0:
            // With kernel 7, dilation 1 and stride 4 this is 6 - 4 + 1 = 3: a chunk of 8 frames
            // grows to 11 and gives 8 / 4 = 2 outputs.
            amounts = {reach - c.stride + 1, 0};
            break;
        case 1:
            amounts = {reach, 0};
            break;
        case 2:
            amounts = {c.padding_left, c.padding_right};
            break;
        default:
            throw std::runtime_error("StreamingConv1dModule unknown padding mode");
    }
    // Mode 0 gets here when the stride exceeds the reach by more than 1: kernel 3 with stride 4
    // gives 2 - 4 + 1 = -1.
    if (amounts.first < 0 || amounts.second < 0) {
        throw std::runtime_error("StreamingConv1dModule computed negative padding");
    }
    return amounts;
}

TensorValue StreamingConv1dModule::build(core::ModuleBuildContext& context, const TensorValue& input,
                                         const Conv1dWeights& weights) const {
    const StreamingConv1dConfig& c = config_;
    const auto [left, right] = padding();
    // Without a frame there is no edge to copy.
    if (!input.valid() || input.shape.last_dim() < 1) {
        throw std::runtime_error("StreamingConv1dModule input must have frames");
    }
    TensorValue padded = input;
    if (left > 0) {
        const TensorValue pad = edge_frames(context, input, 0, left, c.replicate_padding);
        padded = ConcatModule({.axis = 2}).build(context, pad, padded);
    }
    if (right > 0) {
        // The index is taken from the input, not from the already lengthened tensor: with 5 frames
        // it is 4, whatever was added on the left.
        const TensorValue pad = edge_frames(context, input, input.shape.last_dim() - 1, right, c.replicate_padding);
        padded = ConcatModule({.axis = 2}).build(context, padded, pad);
    }
    // The padding is already in the tensor, so the convolution must add none of its own.
    return Conv1dModule({.in_channels = c.in_channels,
                         .out_channels = c.out_channels,
                         .kernel_size = c.kernel_size,
                         .stride = c.stride,
                         .padding = 0,
                         .dilation = c.dilation,
                         .use_bias = c.use_bias})
        .build(context, padded, weights);
}

}  // namespace engine::modules
