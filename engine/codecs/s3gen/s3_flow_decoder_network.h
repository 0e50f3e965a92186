#pragma once

#include <cstdint>
#include <vector>

#include "engine/codecs/s3gen/s3_flow_decoder_weights.h"
#include "engine/core/deferred_tensor_writer.h"
#include "ggml.h"

// The S3Gen flow-matching estimator as one ggml graph: time embedding, the four inputs stacked
// along channels, one down block, the middle blocks and one up block (each a residual block and
// transformer blocks), a final causal block and a 1x1 projection. Every convolution is causal.
// Tensors are in ggml order: a logical [B, C, T] tensor has ne = {T, C, B}.

namespace engine::codecs::s3gen {

// Sines then cosines of values[b] * 1000 * exp(-j * ln(10000) / (dim / 2 - 1)), in double
// precision; batch x dim values. Throws "decoder sinusoidal embedding requires even dim".
std::vector<float> decoder_sinusoidal_pos_emb(const std::vector<float>& values, std::int64_t batch,
                                              std::int64_t dim);

// x * tanh(ln(exp(x) + 1)); the one is a one-element constant written through `constants`.
ggml_tensor* mish_activation(ggml_context* ctx, ggml_tensor* x, core::DeferredTensorWriter& constants);
// The same as one CPU node over a dense F32 tensor: each value rounded as the node chain rounds it.
ggml_tensor* cpu_mish_activation(ggml_context* ctx, ggml_tensor* x);

// Convolution, channel norm and Mish of x {T, Cin, B}, then plus shift {Cout, B} broadcast over the
// frames where given, then plus residual {T, Cout, B} where given; {T, Cout, B}, or with
// frames_major the same values as {Cout, T, B}.
ggml_tensor* causal_block_forward(ggml_context* ctx, ggml_tensor* x, const S3FlowDecoderWeights::CausalBlockWeights& w,
                                  core::DeferredTensorWriter& constants, ggml_tensor* shift = nullptr,
                                  ggml_tensor* residual = nullptr, bool frames_major = false);

// h {T, Cin, B} and temb_mish, the Mish of the time embedding {E, B} (one for every residual
// block), to {T, Cout, B}, or with frames_major to {Cout, T, B}.
ggml_tensor* resnet_block_forward(ggml_context* ctx, ggml_tensor* h, ggml_tensor* temb_mish,
                                  const S3FlowDecoderWeights::ResnetBlockWeights& w,
                                  core::DeferredTensorWriter& constants, bool frames_major = false);

// x {D, T, B}, mask {T, T, H, B} f16 (additive, per key column).
ggml_tensor* transformer_block_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask,
                                       const S3FlowDecoderWeights::TransformerBlockWeights& w);

struct S3FlowDecoderGraphInputs {
    ggml_tensor* x = nullptr;     // {T, C, B}
    ggml_tensor* mu = nullptr;    // {T, C, B}
    ggml_tensor* t = nullptr;     // {Din, B}
    ggml_tensor* r = nullptr;     // {Din, B}, mean-flow weights only
    ggml_tensor* spks = nullptr;  // {C, B}
    ggml_tensor* cond = nullptr;  // {T, C, B}
    ggml_tensor* mask = nullptr;  // {T, T, H, B} f16
};

struct S3FlowDecoderGraphOutputs {
    ggml_tensor* output = nullptr;  // {T, C, B}
    ggml_tensor* skip = nullptr;    // {T, D, B}
};

S3FlowDecoderGraphOutputs build_s3_flow_decoder_estimator(ggml_context* ctx, const S3FlowDecoderWeights& w,
                                                          const S3FlowDecoderGraphInputs& inputs,
                                                          core::DeferredTensorWriter& constants);

}  // namespace engine::codecs::s3gen
