/*
 * Adds ggml graph nodes for a T3 transformer layer and for the steps after the last layer; nothing
 * is computed until the graph runs. A layer's input goes through build_t3_layer_qkv, the caller
 * turns the result into an attention output, and build_t3_layer_output folds that back into the
 * same input. build_t3_final_norm and then build_t3_speech_logits finish the graph, after which
 * allocate_t3_graph_intermediates gives it memory.
 */
#include "engine/models/chatterbox/t3_transformer_graph.h"

#include <stdexcept>

#include "engine/models/chatterbox/t3_host_compute.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"

namespace engine::models::chatterbox {

namespace {

using engine::core::TensorShape;
using engine::core::TensorValue;

constexpr float kNormEpsilon = 1e-5f;
constexpr float kRopeBase = 500000.0f;

TensorValue rms_norm(engine::core::ModuleBuildContext& context, const TensorValue& x, const TensorValue& scale,
                     std::int64_t width) {
    engine::modules::NormConfig config;
    config.hidden_size = width;
    config.eps = kNormEpsilon;
    config.use_weight = true;
    return engine::modules::RMSNormModule(config).build(context, x, engine::modules::NormWeights{scale, true, {}, false});
}

TensorValue project(engine::core::ModuleBuildContext& context, const TensorValue& x, const TensorValue& weight,
                    std::int64_t in, std::int64_t out) {
    return engine::modules::LinearModule(engine::modules::LinearConfig{in, out})
        .build(context, x, engine::modules::LinearWeights{weight, {}, false});
}

// ggml matches the positions against its third axis, so x has to be {batch, seq, heads, head_dim},
// which ggml sees as [head_dim, heads, seq, batch]. The result keeps the shape of x.
TensorValue rope(engine::core::ModuleBuildContext& context, const TensorValue& x, const TensorValue& positions,
                 const T3InferenceWeights& weights) {
    ggml_tensor* roped = ggml_rope_ext(context.ggml, x.tensor, positions.tensor, weights.rope_freq_factors.tensor,
                                       static_cast<int>(weights.head_dim()), GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f,
                                       0.0f, 1.0f, 0.0f, 0.0f);
    return engine::core::wrap_tensor(roped, x.shape, GGML_TYPE_F32);
}

}  // namespace

T3LayerQkv build_t3_layer_qkv(engine::core::ModuleBuildContext& context, const TensorValue& x,
                              const T3InferenceWeights& weights, const T3InferenceWeights::TransformerLayer& layer,
                              const TensorValue& positions) {
    const std::int64_t D = weights.hidden_size;
    const TensorShape heads_shape =
        TensorShape::from_dims({x.shape.dims[0], x.shape.dims[1], weights.num_heads, weights.head_dim()});
    const TensorValue h = rms_norm(context, x, layer.input_layernorm.value, D);
    auto split = [&](const TensorValue& weight) {
        return engine::core::reshape_tensor(context, project(context, h, weight, D, D), heads_shape);
    };
    T3LayerQkv qkv;
    // Each row of the stacked product holds D query, D key and D value floats in that order. With
    // D = 8 a row is 24 floats: queries 0 to 7, keys 8 to 15, values 16 to 23, so the values start
    // 64 bytes in.
    if (layer.qkv_proj.valid()) {
        // One product for the query, key and value rows, and one rotation over the query and key
        // heads together (every head is rotated by itself, so the values are those of one rotation
        // each); the three are views, so none needs a copy of its own.
        ggml_tensor* all = project(context, h, layer.qkv_proj, D, 3 * D).tensor;
        const std::int64_t head_dim = weights.head_dim();
        const std::size_t head_bytes = static_cast<std::size_t>(head_dim) * sizeof(float);
        // Shows `count` heads of each row of t without copying. The row stride is passed
        // separately because a row may hold more than the view shows: the rotation takes 2 x
        // num_heads heads and steps over the value floats.
        const auto heads = [&](ggml_tensor* t, std::int64_t count, std::size_t row_bytes, std::size_t offset) {
            return ggml_view_4d(context.ggml, t, head_dim, count, t->ne[1], t->ne[2], head_bytes, row_bytes,
                                row_bytes * static_cast<std::size_t>(t->ne[1]), offset);
        };
        const TensorValue roped = rope(
            context,
            engine::core::wrap_tensor(heads(all, 2 * weights.num_heads, all->nb[1], 0),
                                      TensorShape::from_dims({x.shape.dims[0], x.shape.dims[1], 2 * weights.num_heads, head_dim}),
                                      GGML_TYPE_F32),
            positions, weights);
        // roped is [head_dim, 2 heads, seq, batch], dense
        ggml_tensor* both = ggml_reshape_3d(context.ggml, roped.tensor, 2 * D, all->ne[1], all->ne[2]);
        // The rotation wrote a new tensor with queries and keys only, so its rows are 2 x D
        // floats, not 3 x D. Views of q and k need the stride of `both`, v that of `all`.
        const auto view = [&](ggml_tensor* t, std::size_t offset) {
            return engine::core::wrap_tensor(heads(t, weights.num_heads, t->nb[1], offset), heads_shape, GGML_TYPE_F32);
        };
        qkv.q = view(both, 0);
        qkv.k = view(both, static_cast<std::size_t>(D) * sizeof(float));
        qkv.v = view(all, static_cast<std::size_t>(2 * D) * sizeof(float));
        return qkv;
    }
    // Without a stacked weight each projection is its own product. The values stay unrotated in
    // both branches, since position only enters through the match of query and key.
    qkv.q = rope(context, split(layer.q_proj.value), positions, weights);
    qkv.k = rope(context, split(layer.k_proj.value), positions, weights);
    qkv.v = split(layer.v_proj.value);
    return qkv;
}

TensorValue build_t3_layer_output(engine::core::ModuleBuildContext& context, const TensorValue& x,
                                  const TensorValue& attention, const T3InferenceWeights& weights,
                                  const T3InferenceWeights::TransformerLayer& layer) {
    const std::int64_t D = weights.hidden_size;
    const engine::modules::AddModule add;
    // Both additions take the value from before the norm: attention is added to the raw x, and the
    // SwiGLU output to x1, not to `normed`. The caller therefore passes x unnormalised.
    const TensorValue x1 = add.build(context, x, project(context, attention, layer.o_proj.value, D, D));
    const TensorValue normed = rms_norm(context, x1, layer.post_attention_layernorm.value, D);
    return add.build(context, x1,
                     swiglu_backend(context, normed, layer.gate_up_proj, layer.gate_proj.value, layer.up_proj.value,
                                    layer.down_proj.value));
}

TensorValue permute_t3_axes(engine::core::ModuleBuildContext& context, const TensorValue& x,
                            std::array<std::int32_t, 4> axes) {
    return engine::modules::TransposeModule(engine::modules::TransposeConfig{axes, 4}).build(context, x);
}

TensorValue build_t3_final_norm(engine::core::ModuleBuildContext& context, const TensorValue& x,
                                const T3InferenceWeights& weights) {
    return rms_norm(context, x, weights.norm, weights.hidden_size);
}

// Applies no norm itself, so the input has to come from build_t3_final_norm.
TensorValue build_t3_speech_logits(engine::core::ModuleBuildContext& context, const TensorValue& normed,
                                   const T3InferenceWeights& weights) {
    return project(context, normed, weights.speech_head.value, weights.hidden_size, weights.speech_vocab_size);
}

ggml_gallocr_ptr allocate_t3_graph_intermediates(ggml_backend_t backend, ggml_cgraph* graph,
                                                 const std::vector<ggml_tensor*>& outputs, const char* failure) {
    // The allocator frees a viewed tensor by its own flag, not the view's.
    for (ggml_tensor* output : outputs)
        for (ggml_tensor* t = output; t != nullptr; t = t->view_src) ggml_set_output(t);
    // The output flags have to be set before the allocation below, because the allocator reads
    // them while planning which memory to reuse; an output flagged later could already share its
    // memory with another node.
    ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    // The allocator owns the buffer behind the intermediates, so the caller has to keep the
    // returned pointer for as long as it computes the graph or reads its outputs.
    if (!allocator || !ggml_gallocr_alloc_graph(allocator.get(), graph)) throw std::runtime_error(failure);
    return allocator;
}

}  // namespace engine::models::chatterbox
