/*
 * Supplies the CUDA device-sampling entry points for a build without that runtime. The
 * availability query answers false and the stream lookup returns null, while the sampling and
 * depth-frame functions throw std::runtime_error without reading their arguments.
 */
#include "engine/sampling/torch_cuda_device_sampling.h"

#include <stdexcept>

namespace engine::sampling {

namespace {

// Shared by the depth-frame functions, so they all fail with the same message.
[[noreturn]] void depth_frame_unavailable() {
    throw std::runtime_error("torch CUDA depth frame runtime is unavailable in this build");
}

}  // namespace

// Callers can test this first; a false here goes with the unconditional throw in the pair sampler
// below.
bool torch_cuda_sample_topk_exponential_pairs_available() {
    return false;
}

void torch_cuda_sample_topk_exponential_pairs(const void*, std::int64_t, std::int64_t, float, std::int64_t,
                                              const std::uint64_t*, const std::uint64_t*, std::uint64_t,
                                              const TorchCudaSamplingPolicy&, int*) {
    throw std::runtime_error("torch CUDA top-k exponential sampler is unavailable in this build");
}

// Returns null whatever backend is passed, rather than throwing, so a caller must be ready for a
// null stream.
void* torch_cuda_backend_stream(void*) {
    return nullptr;
}

void torch_cuda_depth_frame_ensure(std::int64_t, std::int64_t, std::int64_t, const TorchCudaSamplingPolicy&) {
    depth_frame_unavailable();
}

void torch_cuda_depth_frame_begin(const std::uint64_t*, const std::uint64_t*, std::int64_t, void*) {
    depth_frame_unavailable();
}

void torch_cuda_depth_frame_sample(const void*, std::int64_t, std::int64_t, std::int64_t, float, std::int64_t,
                                   const TorchCudaSamplingPolicy&, void*) {
    depth_frame_unavailable();
}

void torch_cuda_depth_frame_residual_fill(void*, std::int64_t, std::int64_t, std::int64_t, void*) {
    depth_frame_unavailable();
}

void torch_cuda_depth_frame_accumulate_hidden(const void*, std::int64_t, std::int64_t, std::int64_t, void*) {
    depth_frame_unavailable();
}

void torch_cuda_depth_frame_end(int*, float*, std::int64_t, std::int64_t, std::int64_t, void*) {
    depth_frame_unavailable();
}

}  // namespace engine::sampling
