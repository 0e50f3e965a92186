#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/modules/binding/feed_forward_binder.h"

// The tensor names of a DiT checkpoint, as patterns a model family supplies. Block names carry the
// marker "{layer}", whose first occurrence becomes the block index; an empty name means the
// tensor is absent.

namespace engine::modules {

struct DitLinearNames {
    std::string weight;
    std::string bias;
};

struct DitNormNames {
    std::string weight;
    std::string bias;
};

struct DitAttentionNames {
    DitLinearNames query;
    DitLinearNames key;
    DitLinearNames value;
    DitLinearNames output;
    DitLinearNames packed_qkv;
    DitLinearNames packed_kv;
    DitNormNames query_norm;
    DitNormNames key_norm;
    // Packed into one Q/K/V weight in this order when set (else query, key and value are).
    std::vector<DitLinearNames> packed_sources;
};

struct DitLayerNames {
    DitNormNames attention_norm;
    DitNormNames context_norm;
    DitNormNames feed_forward_norm;
    DitAttentionNames attention;
    DitAttentionNames context_attention;
    FeedForwardWeightNames feed_forward;
    DitLinearNames modulation;
    std::vector<DitLinearNames> condition_mlp;
    std::string modulation_table;
};

struct DitWeightNames {
    DitLinearNames input_projection;
    DitLinearNames output_projection;
    DitLinearNames input_residual;
    DitLinearNames output_residual;
    // MLPs, applied entry by entry.
    std::vector<DitLinearNames> time_mlp;
    std::vector<DitLinearNames> context_mlp;
    std::vector<DitLinearNames> global_mlp;
    std::vector<DitLinearNames> auxiliary_mlp;
    DitLinearNames shared_modulation;
    DitLinearNames final_modulation;
    std::string final_modulation_table;
    std::string learned_token_table;
    std::vector<DitLinearNames> modulation_mlp;
    std::vector<DitLinearNames> position_convs;
    DitLayerNames layer;  // the pattern of every block
    // Entry r: the row of a block's six-row modulation serving role r (attention shift, scale,
    // gate, feed-forward shift, scale, gate).
    std::array<std::int32_t, 6> modulation_order{0, 1, 2, 3, 4, 5};
    // The rows of the final shift and scale.
    std::array<std::int32_t, 2> final_modulation_order{0, 1};
};

// The pattern with its first "{layer}" (exact case) replaced by the decimal index; later markers
// stay; a pattern without one is returned unchanged.
std::string expand_layer(const std::string& pattern, std::int64_t layer);

}  // namespace engine::modules
