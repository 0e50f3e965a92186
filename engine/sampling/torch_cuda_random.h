#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sampling/torch_cuda_sampling_policy.h"

namespace engine::sampling {

// Host computation of the values Torch's CUDA Philox generator gives for a seed and position.
// Every value is a pure function of seed, position and policy; callers keep their positions.

enum class TorchRandnPrecision : std::int32_t {
    f32 = 0,
    // Each normal value rounded to bfloat16 (nearest, ties to even), still held as float.
    bf16 = 1,
};

float round_to_bfloat16(float value);

// Normal values, one stream per value: value i is the first Box-Muller value of the block at
// block offset 0 of subsequence offset + i.
void fill_torch_cuda_randn(float* out, std::size_t count, std::uint64_t seed, TorchRandnPrecision precision,
                           std::uint64_t offset);
std::vector<float> generate_torch_cuda_randn(std::size_t count, std::uint64_t seed, TorchRandnPrecision precision,
                                             std::uint64_t offset);

// Uniform values in (0, 1], one stream per value: value i is uniform(w0) of subsequence offset + i.
void fill_torch_cuda_uniform(float* out, std::size_t count, std::uint64_t seed, std::uint64_t offset);
std::vector<float> generate_torch_cuda_uniform(std::size_t count, std::uint64_t seed, std::uint64_t offset);

// Normal values in the element order of Torch's CUDA tensor-iterator kernels (256 threads per
// block, 4 values per thread and pass); `offset` is a Philox block offset.
void fill_torch_cuda_tensor_iterator_randn(float* out, std::size_t count, std::uint64_t seed, std::uint64_t offset,
                                           const TorchCudaSamplingPolicy& policy, TorchRandnPrecision precision);
std::vector<float> generate_torch_cuda_tensor_iterator_randn(std::size_t count, std::uint64_t seed,
                                                             std::uint64_t offset,
                                                             const TorchCudaSamplingPolicy& policy,
                                                             TorchRandnPrecision precision);

// Philox blocks one tensor-iterator draw of `count` elements consumes per thread: the amount
// by which a caller advances its block offset.
std::uint64_t torch_cuda_tensor_iterator_offset_blocks(std::uint64_t count, const TorchCudaSamplingPolicy& policy);

// The rate-1 exponential value that a tensor-iterator draw of `numel` uniform values at
// `block_offset` gives element `index`.
float torch_cuda_tensor_iterator_exponential_element_at_offset(std::uint64_t seed, std::uint64_t numel,
                                                               std::uint64_t index, std::uint64_t block_offset,
                                                               std::int64_t multiprocessor_count,
                                                               std::int64_t max_threads_per_multiprocessor);

// The same for the draw_index-th draw of `numel` elements with this seed.
float torch_cuda_tensor_iterator_exponential_element(std::uint64_t seed, std::uint64_t numel, std::uint64_t index,
                                                     std::uint64_t draw_index, std::int64_t multiprocessor_count,
                                                     std::int64_t max_threads_per_multiprocessor);

}  // namespace engine::sampling
