#include "engine/codecs/s3gen/s3_flow_decoder_network.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/codecs/s3gen/flow_graph_ops.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpu-ext-libm.h"
#include "ggml-cpu-ext-products.h"

namespace engine::codecs::s3gen {
namespace {

using W = S3FlowDecoderWeights;

// {T, C, B} <-> {C, T, B}.
ggml_tensor* swap_time_channels(ggml_context* ctx, ggml_tensor* x, bool cpu) {
    return cpu ? ggml_cpu_transpose_frames(ctx, x) : ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

ggml_tensor* time_mlp(ggml_context* ctx, ggml_tensor* t, const W& w) {
    return linear_lastdim(ctx, ggml_silu(ctx, linear_lastdim(ctx, t, w.time_mlp_linear_1)), w.time_mlp_linear_2);
}

// Whether the residual block before these transformer blocks hands them its frames as they take
// them, {D, T, B}: on the CPU, where its last node writes them so in place of a transposed copy.
bool frames_major_handover(const W::ResnetBlockWeights& resnet, const std::vector<W::TransformerBlockWeights>& blocks) {
    return !blocks.empty() && blocks.front().cpu_attention && resnet.block2.cpu_nodes;
}

// {D, T, B} through the transformer blocks, from {T, D, B} (or from {D, T, B} when `frames_major`)
// and back to {T, D, B}.
ggml_tensor* transformers_bct(ggml_context* ctx, ggml_tensor* h, ggml_tensor* mask,
                              const std::vector<W::TransformerBlockWeights>& blocks, bool frames_major) {
    if (blocks.empty()) return h;
    const bool cpu = blocks.front().cpu_attention;
    ggml_tensor* x = frames_major ? h : swap_time_channels(ctx, h, cpu);
    for (const auto& block : blocks) x = transformer_block_forward(ctx, x, mask, block);
    return swap_time_channels(ctx, x, cpu);
}

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t head_dim, std::int64_t heads) {
    ggml_tensor* y = ggml_reshape_4d(ctx, x, head_dim, heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // {Dh, T, H, B}
}

}  // namespace

std::vector<float> decoder_sinusoidal_pos_emb(const std::vector<float>& values, std::int64_t batch,
                                              std::int64_t dim) {
    if (dim % 2 != 0) throw std::runtime_error("decoder sinusoidal embedding requires even dim");
    std::vector<float> out(static_cast<std::size_t>(batch * dim), 0.0f);
    const std::int64_t half = dim / 2;
    const double a = 9.210340371976184 / static_cast<double>(half - 1);
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t j = 0; j < half; ++j) {
            const double s = static_cast<double>(values[static_cast<std::size_t>(b)]) * 1000.0 *
                             std::exp(-static_cast<double>(j) * a);
            out[static_cast<std::size_t>(b * dim + j)] = static_cast<float>(std::sin(s));
            out[static_cast<std::size_t>(b * dim + half + j)] = static_cast<float>(std::cos(s));
        }
    }
    return out;
}

ggml_tensor* mish_activation(ggml_context* ctx, ggml_tensor* x, core::DeferredTensorWriter& constants) {
    ggml_tensor* one = pinned_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), "s3_flow_decoder.mish_one");
    constants.queue_f32(core::wrap_tensor(one, core::TensorShape::from_dims({1}), GGML_TYPE_F32), {1.0f});
    ggml_tensor* softplus = ggml_log(ctx, ggml_add(ctx, ggml_exp(ctx, x), one));
    return ggml_mul(ctx, x, ggml_tanh(ctx, softplus));
}

namespace {

// The chain's single-precision library calls (expf, logf, tanhf, each with the library's bits,
// many lanes at a time), one share of the values per thread.
void mish_node(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const float* x = static_cast<const float*>(dst->src[0]->data);
    float* y = static_cast<float*>(dst->data);
    const std::int64_t n = ggml_nelements(dst);
    const std::int64_t share = (n + nth - 1) / nth;
    const std::int64_t begin = std::min(n, share * ith);
    const std::int64_t end = std::min(n, share * (ith + 1));
    ggml_cpu_vec_mish(end - begin, y + begin, x + begin);
}

}  // namespace

ggml_tensor* cpu_mish_activation(ggml_context* ctx, ggml_tensor* x) {
    x = contiguous(ctx, x);
    if (x->type != GGML_TYPE_F32) throw std::runtime_error("cpu_mish_activation requires an F32 tensor");
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, mish_node,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* causal_block_forward(ggml_context* ctx, ggml_tensor* x, const W::CausalBlockWeights& w,
                                  core::DeferredTensorWriter& constants, ggml_tensor* shift, ggml_tensor* residual,
                                  bool frames_major) {
    ggml_tensor* a = causal_conv1d_bct(ctx, x, w.conv);
    const bool shift_fits = shift == nullptr || ggml_nelements(shift) == a->ne[1] * a->ne[2] * a->ne[3];
    if (w.cpu_nodes && w.fused_tail && shift_fits) {
        // The channels normalised where they lie, the activation and the sums after it in the
        // same pass: one node for the block's tail.
        return ggml_cpu_layer_norm_channels_mish(ctx, a, w.norm.weight.tensor, w.norm.bias.tensor, 1e-5f,
                                                 shift == nullptr ? nullptr : contiguous(ctx, shift), residual,
                                                 frames_major);
    }
    if (w.cpu_nodes) {
        a = ggml_cpu_layer_norm_channels(ctx, a, w.norm.weight.tensor, w.norm.bias.tensor, 1e-5f);
    } else {
        a = swap_time_channels(ctx, layer_norm_lastdim(ctx, swap_time_channels(ctx, a, false), w.norm, 1e-5f), false);
    }
    a = w.cpu_nodes ? cpu_mish_activation(ctx, a) : mish_activation(ctx, a, constants);
    if (shift != nullptr) a = ggml_add(ctx, a, ggml_reshape_3d(ctx, shift, 1, shift->ne[0], shift->ne[1]));
    if (residual != nullptr) a = ggml_add(ctx, a, residual);
    return frames_major ? swap_time_channels(ctx, a, w.cpu_nodes) : a;
}

ggml_tensor* resnet_block_forward(ggml_context* ctx, ggml_tensor* h, ggml_tensor* temb_mish,
                                  const W::ResnetBlockWeights& w, core::DeferredTensorWriter& constants,
                                  bool frames_major) {
    ggml_tensor* s = linear_lastdim(ctx, temb_mish, w.mlp);  // {Cout, B}
    ggml_tensor* a = causal_block_forward(ctx, h, w.block1, constants, s, nullptr);
    return causal_block_forward(ctx, a, w.block2, constants, nullptr, causal_conv1d_bct(ctx, h, w.res_conv),
                                frames_major);
}

ggml_tensor* transformer_block_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask,
                                       const W::TransformerBlockWeights& w) {
    // On the CPU each layer norm goes into the product after it, unless kept apart for comparing.
    const auto normed_linear = [&](ggml_tensor* in, const W::LayerNormWeights& norm, const W::LinearWeights& linear,
                                   bool gelu) -> ggml_tensor* {
        if (w.fused_norms) {
            if (ggml_tensor* y = cpu_normed_frame_linear_node(ctx, in, norm, 1e-5f, linear, gelu)) return y;
        }
        ggml_tensor* h = layer_norm_lastdim(ctx, in, norm, 1e-5f, true);
        return gelu ? cpu_linear_bias_gelu(ctx, h, linear) : linear_lastdim(ctx, h, linear);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(w.head_dim));
    ggml_tensor* o = nullptr;
    if (w.cpu_attention) {
        // One product for the three projections, {3*H*Dh, T, B}; each is a column slice of it.
        // Fused, the product also writes the keys transposed as the attention takes them.
        const std::int64_t inner = w.heads * w.head_dim;
        ggml_tensor* qkv = w.fused_norms ? cpu_normed_frame_linear_node(ctx, x, w.norm1, 1e-5f, w.to_qkv, false,
                                                                        inner, inner)
                                         : nullptr;
        ggml_tensor* keys = qkv != nullptr ? ggml_cpu_frame_linear_keys(ctx, qkv) : nullptr;
        if (qkv == nullptr) qkv = linear_lastdim(ctx, layer_norm_lastdim(ctx, x, w.norm1, 1e-5f, true), w.to_qkv);
        const auto part = [&](std::int64_t i) {
            return ggml_view_3d(ctx, qkv, inner, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2],
                                static_cast<std::size_t>(i * inner) * sizeof(float));
        };
        if (keys == nullptr) keys = ggml_cpu_transpose_frames(ctx, part(1));
        ggml_tensor* keys_t = ggml_reshape_4d(ctx, keys, x->ne[1], w.head_dim, w.heads, x->ne[2]);  // {T, Dh, H, B}
        o = ggml_cpu_attention(ctx, part(0), keys_t, part(2), mask, scale);  // {H*Dh, T, B}
    } else {
        ggml_tensor* h = layer_norm_lastdim(ctx, x, w.norm1, 1e-5f);
        ggml_tensor* q = split_heads(ctx, linear_lastdim(ctx, h, w.to_q), w.head_dim, w.heads);
        ggml_tensor* k = split_heads(ctx, linear_lastdim(ctx, h, w.to_k), w.head_dim, w.heads);
        ggml_tensor* v = split_heads(ctx, linear_lastdim(ctx, h, w.to_v), w.head_dim, w.heads);
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        o = ggml_reshape_3d(ctx, o, w.heads * w.head_dim, x->ne[1], x->ne[2]);  // {H*Dh, T, B}
    }
    if (w.cpu_attention) {
        // Each bias joins its product with the step after it: the residual sum, the GELU.
        x = cpu_linear_bias_residual(ctx, o, w.to_out, x);
        if (w.fused_norms) {
            if (ggml_tensor* y = cpu_frame_feed_forward_node(ctx, x, w.norm3, 1e-5f, w.ff_in, w.ff_out)) return y;
        }
        return cpu_linear_bias_residual(ctx, normed_linear(x, w.norm3, w.ff_in, true), w.ff_out, x);
    }
    x = ggml_add(ctx, x, linear_lastdim(ctx, o, w.to_out));
    ggml_tensor* h = layer_norm_lastdim(ctx, x, w.norm3, 1e-5f);
    return ggml_add(ctx, x, linear_lastdim(ctx, ggml_gelu_erf(ctx, linear_lastdim(ctx, h, w.ff_in)), w.ff_out));
}

S3FlowDecoderGraphOutputs build_s3_flow_decoder_estimator(ggml_context* ctx, const W& w,
                                                          const S3FlowDecoderGraphInputs& in,
                                                          core::DeferredTensorWriter& constants) {
    ggml_tensor* temb = time_mlp(ctx, in.t, w);
    if (w.meanflow) {
        ggml_tensor* remb = time_mlp(ctx, in.r, w);
        temb = linear_lastdim(ctx, ggml_concat(ctx, temb, remb, 0), w.time_embed_mixer);
    }
    // Every residual block takes the same Mish of it: one node (one chain on other back ends).
    const bool cpu = w.down_blocks.front().resnet.block1.cpu_nodes;
    ggml_tensor* temb_mish = cpu ? cpu_mish_activation(ctx, temb) : mish_activation(ctx, temb, constants);
    ggml_tensor* spks = ggml_repeat(ctx, ggml_reshape_3d(ctx, in.spks, 1, in.spks->ne[0], in.spks->ne[1]), in.x);
    ggml_tensor* h = ggml_concat(ctx, ggml_concat(ctx, ggml_concat(ctx, in.x, in.mu, 1), spks, 1), in.cond, 1);

    // Each residual block and the transformer blocks after it.
    const auto stage = [&](ggml_tensor* x, const W::ResnetBlockWeights& resnet,
                           const std::vector<W::TransformerBlockWeights>& transformers) {
        const bool frames_major = frames_major_handover(resnet, transformers);
        x = resnet_block_forward(ctx, x, temb_mish, resnet, constants, frames_major);
        return transformers_bct(ctx, x, in.mask, transformers, frames_major);
    };
    const W::StageBlockWeights& down = w.down_blocks.front();
    ggml_tensor* skip = stage(h, down.resnet, down.transformers);
    h = causal_conv1d_bct(ctx, skip, down.conv);

    for (const W::MidBlockWeights& mid : w.mid_blocks_weights) h = stage(h, mid.resnet, mid.transformers);

    const W::StageBlockWeights& up = w.up_blocks.front();
    h = stage(ggml_concat(ctx, h, skip, 1), up.resnet, up.transformers);
    h = causal_conv1d_bct(ctx, h, up.conv);

    h = causal_block_forward(ctx, h, w.final_block, constants);
    return {causal_conv1d_bct(ctx, h, w.final_proj), skip};
}

}  // namespace engine::codecs::s3gen
