#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"

namespace engine::models::chatterbox {

// Query, key and value of one T3 layer, {batch, seq, heads, head_dim}, q and k roped. With a
// stacked projection they are views of the product and the rotation, every head dense but not
// the heads of one position after those of the last.
struct T3LayerQkv {
    engine::core::TensorValue q;
    engine::core::TensorValue k;
    engine::core::TensorValue v;
};

// RMS norm, the three projections and the rotary embedding (neox pairing, base 500000, the
// weights' frequency factors) of x {batch, seq, D} at the positions tensor (I32, seq entries).
T3LayerQkv build_t3_layer_qkv(engine::core::ModuleBuildContext& context, const engine::core::TensorValue& x,
                              const T3InferenceWeights& weights, const T3InferenceWeights::TransformerLayer& layer,
                              const engine::core::TensorValue& positions);

// x + o(attention), then the residual SwiGLU block; attention is {batch, seq, D}.
engine::core::TensorValue build_t3_layer_output(engine::core::ModuleBuildContext& context,
                                                const engine::core::TensorValue& x,
                                                const engine::core::TensorValue& attention,
                                                const T3InferenceWeights& weights,
                                                const T3InferenceWeights::TransformerLayer& layer);

// A rank-4 axis permutation (a view).
engine::core::TensorValue permute_t3_axes(engine::core::ModuleBuildContext& context, const engine::core::TensorValue& x,
                                          std::array<std::int32_t, 4> axes);

// The final RMS norm of x.
engine::core::TensorValue build_t3_final_norm(engine::core::ModuleBuildContext& context,
                                              const engine::core::TensorValue& x, const T3InferenceWeights& weights);
// The speech head over the normed x.
engine::core::TensorValue build_t3_speech_logits(engine::core::ModuleBuildContext& context,
                                                 const engine::core::TensorValue& normed,
                                                 const T3InferenceWeights& weights);

// Gives the graph's tensors that have no memory yet (its intermediates) memory that they share once
// their readers are done, so a runner holds the few live tensors of one layer at a time instead of
// every layer's; a new runner for every chunk would otherwise fault in hundreds of megabytes of
// fresh pages on its first computation. The outputs, and the tensors they view, keep their memory.
// Tensors allocated before (the runner's inputs and caches) are left where they are. Throws
// `failure` when the memory cannot be had.
ggml_gallocr_ptr allocate_t3_graph_intermediates(ggml_backend_t backend, ggml_cgraph* graph,
                                                 const std::vector<ggml_tensor*>& outputs, const char* failure);

}  // namespace engine::models::chatterbox
