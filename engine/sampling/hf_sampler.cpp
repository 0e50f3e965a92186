/*
 * Turns one row of logits into a token id, either by argmax or by filtering and drawing. The
 * caller's logits stay untouched: edits happen in a copy held in the scratch, which each filter
 * modifies in turn before the token sampler draws from it. When no filter or penalty applies, the
 * copy is skipped. The scratch also carries the candidate list from the filters to the draw, so it
 * must not be used by two calls at once.
 */
#include "engine/sampling/hf_sampler.h"

#include "engine/sampling/hf_logits_processor.h"
#include "engine/sampling/sampler_context.h"

namespace engine::sampling {

std::int32_t HfSampler::sample(const std::vector<float>& logits, const std::vector<int>& history,
                               const HfSamplingOptions& options, HfSamplerScratch& scratch, std::mt19937& rng,
                               const HfTorchSamplingState* torch_state, std::string_view context) const {
    if (logits.empty()) {
        throw_sampler_context_error(context, "sampler cannot select from empty logits");
    }
    // An empty history counts as no penalty, which lets both branches below avoid the copy.
    const bool penalised = options.repetition_penalty != 1.0f && !history.empty();
    if (!options.do_sample) {
        if (!penalised) {
            return static_cast<std::int32_t>(HfLogitsProcessor::argmax(logits.data(), logits.size(), context));
        }
        scratch.logits.assign(logits.begin(), logits.end());
        HfLogitsProcessor::apply_repetition_penalty(scratch.logits, history, options.repetition_penalty, scratch);
        return static_cast<std::int32_t>(
            HfLogitsProcessor::argmax(scratch.logits.data(), scratch.logits.size(), context));
    }
    // Nothing to filter: draw straight from the caller's logits without copying them.
    const bool unfiltered = options.temperature == 1.0f && options.top_k <= 0 && !(options.top_p < 1.0f) &&
                            !(options.min_p > 0.0f) && !penalised;
    // The negated comparisons above make a NaN top_p or min_p count as disabled.
    if (unfiltered) {
        scratch.invalidate_candidates();
        return HfTokenSampler::sample_from_processed_scores(logits, scratch, rng, torch_state, context, false);
    }
    scratch.logits.assign(logits.begin(), logits.end());
    // The copy usually lands at the same address with the same size as last time, so an old
    // candidate list would still appear to match it.
    scratch.invalidate_candidates();
    HfLogitsProcessor::apply_repetition_penalty(scratch.logits, history, options.repetition_penalty, scratch);
    HfLogitsProcessor::apply_temperature(scratch.logits, options.temperature);
    HfLogitsProcessor::apply_top_k(scratch.logits, options.top_k, options.min_tokens_to_keep, scratch);
    HfLogitsProcessor::apply_top_p(scratch.logits, options.top_p, options.min_tokens_to_keep, scratch);
    HfLogitsProcessor::apply_min_p(scratch.logits, options.min_p, options.min_tokens_to_keep, scratch);
    return HfTokenSampler::sample_from_processed_scores(scratch.logits, scratch, rng, torch_state, context, true);
}

}  // namespace engine::sampling
