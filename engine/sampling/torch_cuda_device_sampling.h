#pragma once

#include <cstdint>

#include "engine/sampling/torch_cuda_sampling_policy.h"

namespace engine::sampling {

// Device-side Torch CUDA samplers. This build has no CUDA runtime: the availability check
// says no, the stream lookup gives null, and every other entry point throws
// std::runtime_error. No engine code calls them on this platform.

bool torch_cuda_sample_topk_exponential_pairs_available();

// Top-k sampling by exponential race over device logits.
void torch_cuda_sample_topk_exponential_pairs(const void* device_logits, std::int64_t rows, std::int64_t vocab,
                                              float temperature, std::int64_t top_k, const std::uint64_t* seeds,
                                              const std::uint64_t* offsets, std::uint64_t draw_index,
                                              const TorchCudaSamplingPolicy& policy, int* out_tokens);

// The CUDA stream of a back end.
void* torch_cuda_backend_stream(void* backend);

// The device "depth frame" runtime of multi-codebook decoding.
void torch_cuda_depth_frame_ensure(std::int64_t codebooks, std::int64_t vocab, std::int64_t hidden,
                                   const TorchCudaSamplingPolicy& policy);
void torch_cuda_depth_frame_begin(const std::uint64_t* seeds, const std::uint64_t* offsets, std::int64_t rows,
                                  void* stream);
void torch_cuda_depth_frame_sample(const void* device_logits, std::int64_t row, std::int64_t codebook,
                                   std::int64_t vocab, float temperature, std::int64_t top_k,
                                   const TorchCudaSamplingPolicy& policy, void* stream);
void torch_cuda_depth_frame_residual_fill(void* device_residual, std::int64_t row, std::int64_t codebook,
                                          std::int64_t hidden, void* stream);
void torch_cuda_depth_frame_accumulate_hidden(const void* device_hidden, std::int64_t row, std::int64_t codebook,
                                              std::int64_t hidden, void* stream);
void torch_cuda_depth_frame_end(int* out_tokens, float* out_hidden, std::int64_t rows, std::int64_t codebooks,
                                std::int64_t hidden, void* stream);

}  // namespace engine::sampling
