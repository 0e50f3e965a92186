/*
 * Reshapes logits for sampling and builds the weighted candidate list to draw from. The filters
 * work in place and set rejected tokens to minus infinity, so later steps see the cut without
 * extra bookkeeping. A shared scratch object holds candidate ids and weights; top-p leaves them
 * filled and marked valid when it filters, and build_candidates makes them afresh. Steps that
 * reuse or invalidate the list clear it first, because it must describe the current logits.
 */
#include "engine/sampling/hf_logits_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/sampling/sampler_context.h"

namespace engine::sampling {

namespace {

// Fails the isfinite test, so a filtered token drops out of every candidate list collected
// afterwards.
constexpr float k_filter_value = -std::numeric_limits<float>::infinity();

void require_min_tokens_to_keep(std::int64_t min_tokens_to_keep) {
    if (min_tokens_to_keep < 1) {
        throw std::runtime_error("HF sampler min_tokens_to_keep must be positive");
    }
}

bool finite_positive(float value) {
    return std::isfinite(value) && value > 0.0f;
}

// exp(logit - max) with the difference in float and the exponential in double.
inline double relative_weight(float logit, float max_logit) {
    return std::exp(static_cast<double>(logit - max_logit));
}

// Fills the candidate ids with the indices of the finite logits, in index order.
void collect_finite_ids(const std::vector<float>& logits, std::vector<std::int32_t>& ids) {
    ids.clear();
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (std::isfinite(logits[i])) {
            ids.push_back(static_cast<std::int32_t>(i));
        }
    }
}

}  // namespace

// The strict comparison gives ties to the lowest index: {1, 3, 3} yields 1.
std::size_t HfLogitsProcessor::argmax(const float* logits, std::size_t n, std::string_view context) {
    if (logits == nullptr || n == 0) {
        throw_sampler_context_error(context, "sampler cannot select from empty logits");
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) {
            best = i;
        }
    }
    return best;
}

// Penalises each distinct id once, however often it occurs. An id counts as seen when its mark
// equals this call's generation number, so the marks need no clearing between calls.
void HfLogitsProcessor::apply_repetition_penalty(std::vector<float>& logits, const int* ids, std::size_t count,
                                                 float penalty, HfSamplerScratch& scratch) {
    if (count == 0 || penalty == 1.0f) {
        return;
    }
    if (!finite_positive(penalty)) {
        throw std::runtime_error("HF sampler repetition_penalty must be finite and positive");
    }
    scratch.clear_candidates();
    const std::size_t n = logits.size();
    // Fresh marks are 0 and generations in use start at 1, so no id looks seen at the outset.
    if (scratch.penalty_marks.size() != n) {
        scratch.penalty_marks.assign(n, 0);
        scratch.penalty_generation = 1;
    } else if (scratch.penalty_generation == 0) {
        std::fill(scratch.penalty_marks.begin(), scratch.penalty_marks.end(), 0u);
        scratch.penalty_generation = 1;
    }
    // A wrap of the generation to 0 makes the next pass clear the marks.
    const std::uint32_t mark = scratch.penalty_generation++;
    for (std::size_t i = 0; i < count; ++i) {
        const int id = ids[i];
        // The range tests must come before the mark lookup, which would otherwise index outside
        // the array.
        if (id < 0 || static_cast<std::size_t>(id) >= n || scratch.penalty_marks[id] == mark) {
            continue;
        }
        scratch.penalty_marks[id] = mark;
        float& x = logits[id];
        // A penalty above 1 must lower the logit whatever its sign: with 2, a logit of 3 becomes
        // 1.5 and -1 becomes -2. Dividing -1 would raise it to -0.5.
        x = x < 0.0f ? x * penalty : x / penalty;
    }
}

void HfLogitsProcessor::apply_repetition_penalty(std::vector<float>& logits, const std::vector<int>& ids,
                                                 float penalty, HfSamplerScratch& scratch) {
    apply_repetition_penalty(logits, ids.data(), ids.size(), penalty, scratch);
}

// Divides all logits, so 0.5 doubles the gaps between them and 2 halves them. Minus infinity stays
// as it is, which keeps filtered tokens filtered.
void HfLogitsProcessor::apply_temperature(std::vector<float>& logits, float temperature) {
    if (!finite_positive(temperature)) {
        throw std::runtime_error("HF sampler temperature must be finite and positive");
    }
    if (temperature == 1.0f) {
        return;
    }
    for (float& x : logits) {
        x /= temperature;
    }
}

// Keeps the logits that are not below the k-th highest, so ties at the threshold can leave more
// than k: {5, 3, 3, 1} with top_k 2 has threshold 3 and keeps three tokens.
void HfLogitsProcessor::apply_top_k(std::vector<float>& logits, std::int64_t top_k, std::int64_t min_tokens_to_keep,
                                    HfSamplerScratch& scratch) {
    require_min_tokens_to_keep(min_tokens_to_keep);
    if (top_k <= 0 || logits.empty()) {
        return;
    }
    const std::int64_t k = std::max(top_k, min_tokens_to_keep);
    const std::size_t n = logits.size();
    // Nothing to cut; past this point k - 1 is also a valid index for the selection below.
    if (static_cast<std::uint64_t>(k) >= n) {
        return;
    }
    scratch.clear_candidates();
    auto& ids = scratch.candidate_ids;
    ids.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = static_cast<std::int32_t>(i);
    }
    // NaN ranks above every number, as in Torch's top-k, so the order stays strict and weak.
    const float* values = logits.data();
    const auto ranks_higher = [values](std::int32_t a, std::int32_t b) {
        const float x = values[a];
        const float y = values[b];
        if (std::isnan(x)) {
            return !std::isnan(y);
        }
        return !std::isnan(y) && x > y;
    };
    // Only position k - 1 has to be right, so a partial selection does instead of a full sort.
    std::nth_element(ids.begin(), ids.begin() + (k - 1), ids.end(), ranks_higher);
    const float threshold = logits[ids[k - 1]];
    // The ids served as a work area for ranking and are not a candidate list, so they are dropped.
    ids.clear();
    for (float& x : logits) {
        if (x < threshold) {
            x = k_filter_value;
        }
    }
}

// Removes the least likely tokens while their summed probability stays within 1 - top_p, then
// leaves the survivors as the candidate list.
void HfLogitsProcessor::apply_top_p(std::vector<float>& logits, float top_p, std::int64_t min_tokens_to_keep,
                                    HfSamplerScratch& scratch) {
    require_min_tokens_to_keep(min_tokens_to_keep);
    if (!(top_p < 1.0f)) {
        return;
    }
    if (top_p < 0.0f) {
        throw std::runtime_error("HF sampler top_p must be finite and in [0, 1]");
    }
    if (logits.empty()) {
        return;
    }
    scratch.clear_candidates();
    auto& ids = scratch.candidate_ids;
    collect_finite_ids(logits, ids);
    if (ids.empty()) {
        return;
    }
    const float* values = logits.data();
    // Ascending order lets the loop below cut from the unlikely end. Equal logits are ordered by
    // id, which makes the result repeatable and removes the lower id first.
    std::sort(ids.begin(), ids.end(), [values](std::int32_t a, std::int32_t b) {
        return values[a] < values[b] || (values[a] == values[b] && a < b);
    });
    // Measured against the maximum, weights lie between 0 and 1 and the top one is exactly 1, so
    // large logits cannot overflow the exponential.
    const float max_logit = logits[ids.back()];
    auto& weights = scratch.candidate_weights;
    weights.resize(ids.size());
    double sum = 0.0;
    for (std::size_t j = 0; j < ids.size(); ++j) {
        weights[j] = relative_weight(logits[ids[j]], max_logit);
        sum += weights[j];
    }
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        scratch.clear_candidates();
        throw std::runtime_error("HF sampler top-p probability mass is invalid");
    }
    const auto count = static_cast<std::int64_t>(ids.size());
    // Shields the highest-ranked tokens from removal: 5 candidates with 2 to keep leave 3
    // removable. With top_p 0 this bound alone stops the cut.
    const std::int64_t removable = std::max<std::int64_t>(count - min_tokens_to_keep, 0);
    const double removed_mass = 1.0 - static_cast<double>(top_p);
    double cumulative = 0.0;
    std::size_t kept = 0;
    // Probabilities 0.1, 0.2 and 0.7 with top_p 0.75 give a removable mass of 0.25: the running
    // sum 0.1 fits and that token goes, 0.3 does not and the other two stay.
    for (std::int64_t j = 0; j < count; ++j) {
        cumulative += weights[j] / sum;
        if (j < removable && cumulative <= removed_mass) {
            logits[ids[j]] = k_filter_value;
            continue;
        }
        // Compacts in place; kept never exceeds j, so no unread entry is overwritten. The weights
        // are not renormalised, and the survivors remain in ascending logit order, whereas
        // build_candidates lists them by index.
        ids[kept] = ids[j];
        weights[kept] = weights[j];
        ++kept;
    }
    ids.resize(kept);
    weights.resize(kept);
    scratch.mark_candidates_valid(logits);
}

// Keeps tokens whose probability is at least min_p times the highest one. This is tested on logits
// as x >= max + log(min_p), which needs no softmax: with max 5 and min_p 0.1 the threshold is
// about 2.7.
void HfLogitsProcessor::apply_min_p(std::vector<float>& logits, float min_p, std::int64_t min_tokens_to_keep,
                                    HfSamplerScratch& scratch) {
    require_min_tokens_to_keep(min_tokens_to_keep);
    if (!std::isfinite(min_p) || min_p < 0.0f || min_p > 1.0f) {
        throw std::runtime_error("HF sampler min_p must be finite and in [0, 1]");
    }
    if (min_p == 0.0f || logits.empty()) {
        return;
    }
    // Guarantees at least one finite id below, so kth is at least 1 and kth - 1 cannot wrap.
    if (std::none_of(logits.begin(), logits.end(), [](float x) { return std::isfinite(x); })) {
        return;
    }
    scratch.clear_candidates();
    auto& ids = scratch.candidate_ids;
    collect_finite_ids(logits, ids);
    const float* values = logits.data();
    const auto ranks_higher = [values](std::int32_t a, std::int32_t b) {
        return values[a] > values[b] || (values[a] == values[b] && a < b);
    };
    const std::size_t kth = std::min<std::uint64_t>(static_cast<std::uint64_t>(min_tokens_to_keep), ids.size());
    std::nth_element(ids.begin(), ids.begin() + (kth - 1), ids.end(), ranks_higher);
    const float kth_largest = logits[ids[kth - 1]];
    // The selection puts the larger logits ahead of position kth - 1 in no particular order, so
    // the maximum is either among them or the kth itself.
    float max_logit = kth_largest;
    for (std::size_t i = 0; i < kth - 1; ++i) {
        max_logit = std::max(max_logit, logits[ids[i]]);
    }
    ids.clear();
    const float threshold = max_logit + std::log(min_p);
    for (float& x : logits) {
        // The second test protects the min_tokens_to_keep highest logits and any ties with the
        // last of them, even when they fall below the threshold.
        if (x < threshold && x < kth_largest) {
            x = k_filter_value;
        }
    }
}

// Lists every finite logit in index order with a weight relative to the maximum. The weights are
// not normalised, so their sum is generally not 1. Unlike the filters, it treats having no finite
// logit as an error.
void HfLogitsProcessor::build_candidates(const std::vector<float>& logits, HfSamplerScratch& scratch,
                                         std::string_view context) {
    scratch.clear_candidates();
    auto& ids = scratch.candidate_ids;
    collect_finite_ids(logits, ids);
    if (ids.empty()) {
        throw_sampler_context_error(context, "sampler has no finite logits");
    }
    float max_logit = logits[ids[0]];
    for (const std::int32_t id : ids) {
        max_logit = std::max(max_logit, logits[id]);
    }
    auto& weights = scratch.candidate_weights;
    weights.resize(ids.size());
    for (std::size_t j = 0; j < ids.size(); ++j) {
        weights[j] = relative_weight(logits[ids[j]], max_logit);
    }
    scratch.mark_candidates_valid(logits);
}

}  // namespace engine::sampling
