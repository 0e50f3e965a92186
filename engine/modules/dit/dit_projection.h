#pragma once

#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/dit/dit_config.h"
#include "engine/modules/linear/linear_module.h"

// The projection and MLP steps every part of the DiT graph shares.

namespace engine::modules::dit_graph {

// x [..., in] times the loaded weight [out, in] plus its bias. With bf16_handling in the BF16
// numerics mode the weight becomes BF16 (unless quantised) and x is rounded or cast to BF16 as the
// back end's kernels take it.
core::TensorValue project(core::ModuleBuildContext& context, const core::TensorValue& x, const LinearWeights& weights,
                          const DitConfig& config, bool bf16_handling);

// The entries in order with the activation between them; an empty list returns x.
core::TensorValue mlp(core::ModuleBuildContext& context, const core::TensorValue& x,
                      const std::vector<LinearWeights>& layers, const DitConfig& config, bool bf16_handling,
                      DitEmbeddingActivation activation);

}  // namespace engine::modules::dit_graph
