#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/sampling/torch_cpu_generator_cache.h"

namespace engine::sampling {

// Working buffers of one generation loop, owned by the caller and reused across calls so the
// loop allocates nothing per token. Never shared between concurrent loops.
struct HfSamplerScratch {
    // Working copy of the logits that the filters modify.
    std::vector<float> logits;
    // Token ids of the current candidate list.
    std::vector<std::int32_t> candidate_ids;
    // Per candidate, exp(logit - max logit), not normalised.
    std::vector<double> candidate_weights;
    // Per vocabulary id, the generation in which it was last penalised.
    std::vector<std::uint32_t> penalty_marks;
    // Mark of the next penalty pass; 0 means the marks must be cleared first.
    std::uint32_t penalty_generation = 0;
    // The candidate list belongs to the buffer below.
    bool candidates_valid = false;
    const float* candidates_source = nullptr;
    std::size_t candidates_source_size = 0;
    // The Torch CPU generator between consecutive CPU-reproduction draws.
    TorchCpuGeneratorCache torch_cpu_generator;

    void reserve_vocab(std::size_t n);
    void reset_vocab(std::size_t n);

    void invalidate_candidates() { candidates_valid = false; }
    // Empties the candidate list and invalidates it.
    void clear_candidates();
    void mark_candidates_valid(const std::vector<float>& source);
    bool candidates_valid_for(const std::vector<float>& source) const;
};

}  // namespace engine::sampling
