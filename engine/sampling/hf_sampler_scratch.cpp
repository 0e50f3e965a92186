/*
 * Manages the reusable sampling buffers and the validity of the candidate list held in them.
 */
#include "engine/sampling/hf_sampler_scratch.h"

namespace engine::sampling {

void HfSamplerScratch::reserve_vocab(std::size_t n) {
    logits.reserve(n);
    candidate_ids.reserve(n);
    candidate_weights.reserve(n);
    penalty_marks.reserve(n);
}

void HfSamplerScratch::reset_vocab(std::size_t n) {
    clear_candidates();
    if (penalty_marks.size() == n && penalty_generation != 0) {
        return;
    }
    // Marks of 0 differ from generation 1, so no id looks already penalised in the first pass.
    penalty_marks.assign(n, 0);
    penalty_generation = 1;
}

void HfSamplerScratch::clear_candidates() {
    candidate_ids.clear();
    candidate_weights.clear();
    candidates_valid = false;
}

void HfSamplerScratch::mark_candidates_valid(const std::vector<float>& source) {
    candidates_valid = true;
    candidates_source = source.data();
    candidates_source_size = source.size();
}

// Compares address and size, not contents: code that rewrites the buffer in place must invalidate
// or rebuild the list itself.
bool HfSamplerScratch::candidates_valid_for(const std::vector<float>& source) const {
    return candidates_valid && candidates_source == source.data() && candidates_source_size == source.size();
}

}  // namespace engine::sampling
