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
    if (layer.qk_proj.valid()) {
        // One product for the query and the key rows; each half is rotated from its place in the
        // product (the rotation writes a new tensor), so neither needs a copy of its own.
        const TensorValue qk = project(context, h, layer.qk_proj, D, 2 * D);
        ggml_tensor* both = qk.tensor;
        const auto half = [&](std::int64_t index) {
            ggml_tensor* view = ggml_view_4d(context.ggml, both, weights.head_dim(), weights.num_heads, both->ne[1],
                                             both->ne[2], static_cast<std::size_t>(weights.head_dim()) * sizeof(float),
                                             both->nb[1], both->nb[2], static_cast<std::size_t>(index * D) * sizeof(float));
            return rope(context, engine::core::wrap_tensor(view, heads_shape, GGML_TYPE_F32), positions, weights);
        };
        qkv.q = half(0);
        qkv.k = half(1);
    } else {
        qkv.q = rope(context, split(layer.q_proj.value), positions, weights);
        qkv.k = rope(context, split(layer.k_proj.value), positions, weights);
    }
    qkv.v = split(layer.v_proj.value);
    return qkv;
}

TensorValue build_t3_layer_output(engine::core::ModuleBuildContext& context, const TensorValue& x,
                                  const TensorValue& attention, const T3InferenceWeights& weights,
                                  const T3InferenceWeights::TransformerLayer& layer) {
    const std::int64_t D = weights.hidden_size;
    const engine::modules::AddModule add;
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

TensorValue build_t3_speech_logits(engine::core::ModuleBuildContext& context, const TensorValue& normed,
                                   const T3InferenceWeights& weights) {
    return project(context, normed, weights.speech_head.value, weights.hidden_size, weights.speech_vocab_size);
}

ggml_gallocr_ptr allocate_t3_graph_intermediates(ggml_backend_t backend, ggml_cgraph* graph,
                                                 const std::vector<ggml_tensor*>& outputs, const char* failure) {
    // The allocator frees a viewed tensor by its own flag, not the view's.
    for (ggml_tensor* output : outputs)
        for (ggml_tensor* t = output; t != nullptr; t = t->view_src) ggml_set_output(t);
    ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    if (!allocator || !ggml_gallocr_alloc_graph(allocator.get(), graph)) throw std::runtime_error(failure);
    return allocator;
}

}  // namespace engine::models::chatterbox
