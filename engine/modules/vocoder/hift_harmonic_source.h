#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/modules/vocoder/hift_vocoder_weights.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"

namespace engine::modules {

// The excitation signal of the vocoder: harmonics of F0 gated by voicing, plus
// noise, merged by the source's linear layer and a tanh. `f0` holds one value
// per mel frame (`frames` of them); the result holds frames × samples-per-frame
// values. `noise`, when given, supplies the H start values followed by the H·L
// noise values in the variant's layout; otherwise they are drawn from the
// Torch-compatible streams at `seed` and `offset`. `policy` only matters to
// sine_gen2. The draws and the per-sample sums run on up to `threads` threads
// (0: one per processor); every value is the same whatever the count.
std::vector<float> hift_harmonic_source(const HiftVocoderWeights& weights, const std::vector<float>& f0,
                                        std::int64_t frames, std::uint64_t seed, std::uint64_t offset,
                                        const std::vector<float>* noise,
                                        const std::optional<sampling::TorchCudaSamplingPolicy>& policy,
                                        std::size_t threads = 1);

// Samples per mel frame: the hop times every upsampling rate.
std::int64_t hift_samples_per_frame(const HiftVocoderConfig& config);

}  // namespace engine::modules
