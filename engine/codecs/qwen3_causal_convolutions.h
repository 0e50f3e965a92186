#pragma once

#include <vector>

#include "engine/codecs/qwen3_decoder_stream_state.h"
#include "engine/codecs/qwen3_decoder_weights.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

// Graph builders for the Qwen3 decoder's causal convolutions and SnakeBeta activation over
// [batch, channels, time]. Without a stream record a convolution pads with zeros and a
// transposed convolution drops its overlapping tail; with one, both carry that history over
// from the previous run, so a chain of runs produces the signal of one long run. Every failure
// is a std::runtime_error raised while the graph is built.

namespace engine::codecs::qwen3 {

// What follows a convolution in the decoder's residual units, applied to its result in this
// order when given: `residual` added (residual + result), then SnakeBeta with the per-channel
// parameters `snake_alpha` and `snake_beta` (as snake_beta below takes them). On the CPU the
// convolution does both itself; elsewhere they are nodes of their own. Same values either way.
struct ConvFollowers {
    const core::TensorValue* residual = nullptr;
    const std::vector<float>* snake_alpha = nullptr;
    const std::vector<float>* snake_beta = nullptr;
};

// Stride 1 keeps exactly T frames. Weights must be F32 or F16.
core::TensorValue causal_conv1d(core::ModuleBuildContext& context, const core::TensorValue& x,
                                const Conv1dWeights& weights, core::ConstantTensorCache& constants,
                                DecoderStreamGraphState* stream, const ConvFollowers& followers = {});

// T frames in, T * stride frames out in both modes.
core::TensorValue causal_conv_transpose1d(core::ModuleBuildContext& context, const core::TensorValue& x,
                                          const ConvTranspose1dWeights& weights, core::ConstantTensorCache& constants,
                                          DecoderStreamGraphState* stream);

// x + b sin(a x)^2 with a = exp(alpha), b = 1 / (exp(beta) + 1e-9) per channel.
core::TensorValue snake_beta(core::ModuleBuildContext& context, const core::TensorValue& x,
                             core::ConstantTensorCache& constants, const std::vector<float>& alpha,
                             const std::vector<float>& beta);

}  // namespace engine::codecs::qwen3
