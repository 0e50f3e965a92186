/*
 * Adds linear projections and small MLPs to a DiT graph. The MLP sends each layer through the
 * projection, which picks the number formats of weight and input from the precision mode, the
 * weight's type and the back end.
 */
#include "engine/modules/dit/dit_projection.h"

#include "engine/modules/activations/unary_activation_modules.h"

namespace engine::modules::dit_graph {

using core::BackendType;
using core::TensorValue;

namespace {

TensorValue cast_to(core::ModuleBuildContext& context, const TensorValue& value, ggml_type type) {
    return core::wrap_tensor(ggml_cast(context.ggml, value.tensor, type), value.shape, type);
}

}  // namespace

TensorValue project(core::ModuleBuildContext& context, const TensorValue& x, const LinearWeights& weights,
                    const DitConfig& config, bool bf16_handling) {
    // The sizes come from the loaded weight, stored [out, in], and not from the configuration.
    LinearConfig linear{weights.weight.shape.dims[1], weights.weight.shape.dims[0], weights.has_bias,
                        config.matmul_precision};
    TensorValue input = x;
    LinearWeights w = weights;
    if (bf16_handling && config.precision_mode == 1 && weights.weight.valid()) {
        const bool quantised = ggml_is_quantized(w.weight.type);
        // Quantised weights keep their type, and a weight already in BF16 needs no cast.
        if (!quantised && w.weight.type != GGML_TYPE_BF16) {
            w.weight = cast_to(context, w.weight, GGML_TYPE_BF16);
        }
        if (quantised) {
            // Quantised kernels take F32 activations: round them to BF16 values instead.
            input = Bf16RoundModule{}.build(context, input);
            linear.lowering_hint_4 = context.backend_type == BackendType::vulkan;
        } else if (context.backend_type == BackendType::metal) {
            // On Metal the input is rounded rather than cast, although the weight is BF16.
            input = Bf16RoundModule{}.build(context, input);
        } else if (context.backend_type != BackendType::cuda && input.type != GGML_TYPE_BF16) {
            // On CUDA the input passes unchanged beside the BF16 weight; elsewhere it is cast
            // unless it is BF16 already.
            input = cast_to(context, input, GGML_TYPE_BF16);
        }
    }
    return LinearModule(linear).build(context, input, w);
}

TensorValue mlp(core::ModuleBuildContext& context, const TensorValue& x, const std::vector<LinearWeights>& layers,
                const DitConfig& config, bool bf16_handling, DitEmbeddingActivation activation) {
    if (layers.empty()) {
        return x;
    }
    TensorValue y = project(context, x, layers.front(), config, bf16_handling);
    // The activation comes before each later layer, so three layers get two activations and the
    // last output stays linear.
    for (std::size_t i = 1; i < layers.size(); ++i) {
        y = activation == DitEmbeddingActivation::silu ? SiluModule{}.build(context, y)
                                                       : GeluModule({config.gelu_approximation}).build(context, y);
        y = project(context, y, layers[i], config, bf16_handling);
    }
    return y;
}

}  // namespace engine::modules::dit_graph
