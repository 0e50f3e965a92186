#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/backend_config.h"

namespace engine::sampling {

// The two device numbers that shape Torch's CUDA tensor-iterator launches, and so the
// element order of its random draws.
struct TorchCudaSamplingPolicy {
    std::int64_t multiprocessor_count = 1;
    std::int64_t max_threads_per_multiprocessor = 256;
    // Set only when the numbers were read from a CUDA device; asks for device-side generators.
    bool cuda_fast_path = false;
    // CUDA device ordinal that was probed (0 otherwise).
    std::int32_t device = 0;
};

enum class TorchCudaSamplingPolicyFailureMode : std::int32_t {
    // A failed driver probe is an error.
    error = 0,
    // A failed driver probe falls back to the default policy with a warning.
    fallback = 1,
};

inline constexpr const char* k_torch_sampling_policy_env = "ENGINE_TORCH_SAMPLING_POLICY";

// The policy for a model component: pinned by ENGINE_TORCH_SAMPLING_POLICY on any back end,
// else probed from the CUDA driver on a CUDA back end, else the default {1, 256}. Warnings go
// to the engine log under `tag`; probe failures in error mode begin with `context`.
TorchCudaSamplingPolicy resolve_torch_cuda_sampling_policy(engine::core::BackendType backend, int device,
                                                           std::string_view tag, std::string_view context,
                                                           TorchCudaSamplingPolicyFailureMode failure_mode);

}  // namespace engine::sampling
