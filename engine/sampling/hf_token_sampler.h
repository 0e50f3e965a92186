#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "engine/sampling/hf_sampler_scratch.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"

namespace engine::sampling {

// Seed and position of a Torch reproduction; its presence selects one.
struct HfTorchSamplingState {
    // Null, or a policy without the CUDA fast path, selects the CPU reproduction.
    const TorchCudaSamplingPolicy* policy = nullptr;
    // The CPU reproduction uses the low 32 bits.
    std::uint64_t seed = 0;
    // Number of earlier draws made with this seed.
    std::uint64_t draw_index = 0;
    // Explicit Philox block offset of this draw, used when use_block_offset is set.
    std::uint64_t philox_block_offset = 0;
    bool use_block_offset = false;
    // Elements of the Torch tensor being drawn from; 0 means the vocabulary size.
    std::int64_t population = 0;
    // Index of the vocabulary's first element within that tensor.
    std::int64_t population_base = 0;
};

class HfTokenSampler {
public:
    // One draw from processed scores: over `rng` without Torch state, else the token Torch's
    // CUDA or CPU generator would pick for that seed and position. The candidate list is
    // reused only when allowed and built from exactly this buffer.
    static std::int32_t sample_from_processed_scores(const std::vector<float>& scores, HfSamplerScratch& scratch,
                                                     std::mt19937& rng, const HfTorchSamplingState* torch_state,
                                                     std::string_view context, bool reuse_candidates);
};

}  // namespace engine::sampling
