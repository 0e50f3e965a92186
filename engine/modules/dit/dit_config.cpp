/*
 * Rejects a DiT configuration whose numbers cannot fit together, with a std::invalid_argument from
 * the first of three checks that fails: sizes, then attention shapes, then convolution groups.
 */
#include "engine/modules/dit/dit_config.h"

#include <stdexcept>

namespace engine::modules {

namespace {

// The positivity tests stand first, so neither modulo divides by zero. Width 1024 with 16 heads
// needs head_dim 64; 4 kv_heads pass, 5 fail.
bool attention_consistent(const DitAttentionConfig& attention, std::int64_t hidden_size) {
    // heads * head_dim == hidden_size, written so that no product can overflow.
    return attention.heads >= 1 && attention.kv_heads >= 1 && attention.head_dim >= 1 &&
           attention.heads % attention.kv_heads == 0 && hidden_size % attention.heads == 0 &&
           hidden_size / attention.heads == attention.head_dim;
}

}  // namespace

void validate_dit_config(const DitConfig& config) {
    // The negated comparison also turns away a NaN epsilon, which a test for norm_eps <= 0 would
    // let through.
    if (config.hidden_size < 1 || config.in_channels < 1 || config.out_channels < 1 || config.num_layers < 1 ||
        config.ffn_hidden_size < 1 || !(config.norm_eps > 0.0f)) {
        throw std::invalid_argument("DiT dimensions and normalization epsilon must be positive");
    }
    if (!attention_consistent(config.attention, config.hidden_size) ||
        (config.context_width != 0 && !attention_consistent(config.context_attention, config.hidden_size))) {
        throw std::invalid_argument("DiT attention dimensions are inconsistent");
    }
    if (config.position_conv_kernel != 0 &&
        (config.position_conv_groups < 1 || config.hidden_size % config.position_conv_groups != 0)) {
        throw std::invalid_argument("DiT positional convolution groups must divide hidden size");
    }
}

}  // namespace engine::modules
