#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

// Host-side inputs of decoder graphs: RoPE position ids and additive attention masks. Mask
// values are F16 bit patterns, 0x0000 where a key may be attended and 0xFC00 (-inf) where not,
// row-major [batch, queries, keys]. Every failure is a std::runtime_error raised before any
// upload; the writers check that the tensor is F16 and holds the whole mask.

namespace engine::modules {

inline constexpr std::uint16_t kMaskVisible = 0x0000;
inline constexpr std::uint16_t kMaskHidden = 0xFC00;

// start, start + 1, ..., start + steps - 1.
std::vector<std::int32_t> decoder_position_ids(std::int64_t steps, std::int64_t start);

// batch copies of the steps x steps lower-triangular mask: row i sees keys 0..i.
std::vector<std::uint16_t> causal_prefill_mask_values(std::int64_t batch, std::int64_t steps);

// batch copies of a steps x (prefix + steps) mask: row i sees keys 0..prefix + i, so new steps
// see a whole visible prefix and each other causally.
std::vector<std::uint16_t> causal_suffix_mask_values(std::int64_t batch, std::int64_t steps, std::int64_t prefix);

// Uploads causal_prefill_mask_values(batch, steps) at the start of the tensor.
void write_causal_prefill_mask(ggml_tensor* tensor, std::int64_t batch, std::int64_t steps);

// One decode step over a static cache of cache_steps slots written at `slot` after `visible`
// valid steps: slots [0, visible) and `slot` are visible. scratch is the caller's, reused
// between steps so that a step does not allocate once it has its size.
void write_decoder_cached_step_mask(ggml_tensor* tensor, std::vector<std::uint16_t>& scratch,
                                    std::int64_t cache_steps, std::int64_t visible, std::int64_t slot);

// The same row for each of `batch` sequences.
void write_decoder_batched_cached_step_mask(ggml_tensor* tensor, std::vector<std::uint16_t>& scratch,
                                            std::int64_t batch, std::int64_t cache_steps, std::int64_t visible,
                                            std::int64_t slot);

}  // namespace engine::modules
