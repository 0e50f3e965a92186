#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/dit/dit_config.h"
#include "engine/modules/dit/dit_weight_names.h"
#include "engine/modules/feedforward/feed_forward_modules.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"

// The loaded tensors of a DiT, as handles into the weight store that holds them. An absent
// projection has no valid weight; an absent table is an empty value.

namespace engine::modules {

struct DitAttentionWeights {
    LinearWeights query;
    LinearWeights key;
    LinearWeights value;
    LinearWeights output;
    LinearWeights packed_qkv;
    LinearWeights packed_kv;
    NormWeights query_norm;
    NormWeights key_norm;
};

struct DitLayerWeights {
    NormWeights attention_norm;
    NormWeights context_norm;
    NormWeights feed_forward_norm;
    DitAttentionWeights attention;
    DitAttentionWeights context_attention;
    FeedForwardWeights feed_forward;
    LinearWeights modulation;
    std::vector<LinearWeights> condition_mlp;
    core::TensorValue modulation_table;  // [1, 6, hidden]
};

struct DitWeights {
    LinearWeights input_projection;
    LinearWeights output_projection;
    LinearWeights input_residual;
    LinearWeights output_residual;
    std::vector<LinearWeights> time_mlp;
    std::vector<LinearWeights> context_mlp;
    std::vector<LinearWeights> global_mlp;
    std::vector<LinearWeights> auxiliary_mlp;
    LinearWeights shared_modulation;
    LinearWeights final_modulation;
    core::TensorValue final_modulation_table;  // [1, 2, hidden]
    core::TensorValue learned_token_table;     // [learned_tokens, hidden]
    std::vector<LinearWeights> modulation_mlp;
    std::vector<Conv1dWeights> position_convs;
    std::vector<DitLayerWeights> layers;
    std::array<std::int32_t, 6> modulation_order{0, 1, 2, 3, 4, 5};
    std::array<std::int32_t, 2> final_modulation_order{0, 1};
};

// Declares every tensor the names give in the store (the caller uploads it). Weights go in the
// requested storage except where the BF16 numerics mode (precision_mode 1) and the back-end type
// decide otherwise: conditioning projections in F32, biases rounded to BF16 values, Q/K/V packed
// into one weight, a context norm folded into its context query. Throws std::runtime_error
// "DiT projection must be a matrix or a kernel-one convolution: <name>" for a projection of
// another rank, and "DiT packed projection sources must all have a bias or none: <name>" (the
// first source's weight); the source's and the store's errors pass through. Tensors declared
// before a failure stay in the store.
DitWeights load_dit_weights(core::BackendWeightStore& store, const assets::TensorSource& source,
                            const DitConfig& config, const DitWeightNames& names, assets::TensorStorageType storage,
                            core::BackendType backend);

}  // namespace engine::modules
