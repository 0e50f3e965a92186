#pragma once

#include <cstdint>

#include "engine/modules/attention/rope_modules.h"

// The shape of a DiT velocity network: widths, block count, numerics and the settings of its two
// attention kinds. A model family fills it from its own assets; DitModule checks it.

namespace engine::modules {

struct DitAttentionConfig {
    std::int64_t heads = 0;
    std::int64_t kv_heads = 0;  // heads is a multiple of it
    std::int64_t head_dim = 0;
    // 0 none; 1 RMS norm of every query and key head (weight [head_dim]); any other value RMS
    // norm over the whole projected width (weight [heads * head_dim]).
    std::int32_t qk_norm = 0;
    float qk_norm_eps = 1e-6f;
    RoPEConfig rope;  // dimensions 0: no rotation
    // Handed to the scaled dot-product attention; 2 also splits heads with views.
    std::int32_t lowering = 1;
    // A second query/key pair whose attention map is subtracted.
    bool differential = false;
    std::int32_t precision = 10;  // ggml precision of the attention (10: F32)
};

// The activation between the projections of a conditioning MLP.
enum class DitEmbeddingActivation : std::int32_t {
    silu = 0,
    gelu = 1,  // any non-zero value: GELU in the configured approximation
};

struct DitConfig {
    std::int64_t in_channels = 0;   // latent channels plus every frame and vector condition width
    std::int64_t out_channels = 0;  // latent channels
    std::int64_t hidden_size = 0;
    std::int64_t ffn_hidden_size = 0;
    std::int64_t num_layers = 0;
    float norm_eps = 1e-6f;  // block norms and the final adaptive norm
    // 0 none; 1 per-block projection of the condition; 2 per-block table plus a shared modulation.
    std::int32_t modulation = 1;
    std::int32_t precision_mode = 0;      // 1: BF16 numerics
    std::int32_t matmul_precision = 0;    // ggml precision of every projection (0: default)
    std::int32_t gate_mode = 0;           // 1: a gate g acts as sigmoid(1 - g)
    std::int32_t norm_type = 0;           // 1: RMS block norms, else layer norms
    std::int32_t feed_forward_type = 0;   // 1: gated feed-forward
    std::int32_t gelu_approximation = 1;  // GeluConfig mode
    DitAttentionConfig attention;
    DitAttentionConfig context_attention;
    std::int64_t context_width = 0;  // 0: no context attention
    std::int64_t global_condition_width = 0;
    std::int64_t learned_tokens = 0;
    std::int64_t layer_condition_width = 0;
    std::int64_t time_frequency_width = 256;
    DitEmbeddingActivation context_activation = DitEmbeddingActivation::silu;
    std::int64_t position_conv_kernel = 31;  // 0: no convolutional position embedding
    std::int64_t position_conv_groups = 16;
};

// The constructor checks of DitModule, std::invalid_argument:
// "DiT dimensions and normalization epsilon must be positive",
// "DiT attention dimensions are inconsistent" (context attention only when context_width != 0),
// "DiT positional convolution groups must divide hidden size".
void validate_dit_config(const DitConfig& config);

}  // namespace engine::modules
