#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"

// bitsandbytes NF4 weights as checkpoints store them: a U8 tensor W of packed 4-bit codes
// (shape [ceil(n / 2), 1]) beside W.absmax, W.nested_absmax, W.nested_quant_map,
// W.quant_map and a JSON quant state W.quant_state.bitsandbytes__nf4 (as U8 bytes).

namespace engine::assets {

inline constexpr std::string_view k_bnb_nf4_quant_state_suffix = ".quant_state.bitsandbytes__nf4";

struct BnbNf4QuantState {
    std::vector<std::int64_t> shape;  // the weight's logical shape
    std::int64_t blocksize = 0;
    std::int64_t nested_blocksize = 0;
    float nested_offset = 0.0f;
};

// True when the source holds W's quant-state tensor.
bool has_bnb_nf4_quant_state(const TensorSource& source, std::string_view weight_name);
// True for W's auxiliary tensors (and its quant state) when the source holds W and W's
// quant state: they are part of W, not tensors of their own.
bool is_bnb_nf4_auxiliary_tensor(const TensorSource& source, std::string_view name);

// W's quant state; it must say NF4, positive block sizes and a bfloat16, float16 or
// float32 dequantisation type.
BnbNf4QuantState read_bnb_nf4_quant_state(const TensorSource& source, std::string_view weight_name);
// W's n values, each code's entry of the quant map times its block's scale, where the
// scales are themselves 8-bit codes of the nested quant map (double quantisation).
std::vector<float> decode_bnb_nf4_weight(const TensorSource& source, std::string_view weight_name);

}  // namespace engine::assets
