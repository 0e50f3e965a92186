/*
 * Draws a sequence of speech token ids from the logits of one step at a time. Each round turns the
 * logits into log-probabilities, masks the end id while the minimum length is not reached, narrows
 * the scores to a nucleus and draws from it, with a second draw over the full scores when the id
 * was seen recently. The chosen id goes to the caller's step function, which fills in the logits
 * for the next round. The generator, the draw counter and the block offset live inside one call,
 * so no random state passes to the next.
 */
#include "engine/models/cosyvoice3/cosyvoice3_ar_sampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "engine/core/cancellation.h"
#include "engine/options/invalid_request_error.h"
#include "engine/sampling/hf_sampler_scratch.h"
#include "engine/sampling/hf_token_sampler.h"
#include "engine/sampling/torch_cuda_random.h"

namespace engine::models::cosyvoice3 {

namespace {

// These ids lie below k_cosyvoice3_speech_tokens, so the end test in the loop does not catch them.
constexpr std::array<std::int32_t, 11> k_silence_tokens{1, 2, 28, 29, 55, 248, 494, 2241, 2242, 2322, 2323};
constexpr float k_minus_infinity = -std::numeric_limits<float>::infinity();

}  // namespace

bool is_cosyvoice3_silence_token(std::int32_t id) {
    return std::find(k_silence_tokens.begin(), k_silence_tokens.end(), id) != k_silence_tokens.end();
}

CosyVoice3ARBounds resolve_cosyvoice3_ar_bounds(std::int64_t min_tokens, std::int64_t max_tokens,
                                                std::int64_t target_text_tokens) {
    CosyVoice3ARBounds bounds;
    // Only a negative value counts as unset; zero is kept and lets the very first draw end the
    // sequence. With both unset, 30 text tokens give 60 and 600.
    bounds.min_tokens = min_tokens < 0 ? 2 * target_text_tokens : min_tokens;
    bounds.max_tokens = max_tokens < 0 ? 20 * target_text_tokens : max_tokens;
    // The loop compares its count with the maximum after adding a token, so a maximum of 0 would
    // never match. An unset minimum can also clash with a given maximum: 30 text tokens and a
    // maximum of 50 give 60 > 50 and throw.
    if (bounds.max_tokens < 1 || bounds.min_tokens > bounds.max_tokens) {
        throw runtime::InvalidRequestError("CosyVoice3 AR token length bounds are invalid");
    }
    return bounds;
}

void cosyvoice3_log_softmax(const std::vector<float>& logits, std::vector<float>& scores) {
    float m = k_minus_infinity;
    bool any = false;
    for (const float v : logits) {
        if (std::isfinite(v)) {
            m = any ? std::max(m, v) : v;
            any = true;
        }
    }
    if (!any) throw std::runtime_error("CosyVoice3 AR logits have no finite value");
    double sum = 0.0;
    for (const float v : logits) {
        // Taking the maximum out first keeps each exponent at or below zero, so exp cannot
        // overflow. Logits {2, 1} give a sum of 1.3679 and c0 of 2.3133, hence scores of -0.3133
        // and -1.3133.
        if (std::isfinite(v)) sum += std::exp(static_cast<double>(v) - static_cast<double>(m));
    }
    const auto c0 = static_cast<float>(static_cast<double>(m) + std::log(sum));
    scores.resize(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        scores[i] = std::isfinite(logits[i]) ? logits[i] - c0 : k_minus_infinity;
    }
}

void cosyvoice3_nucleus_candidates(const std::vector<float>& scores, std::int64_t top_k,
                                   std::vector<std::int32_t>& order, std::vector<std::int32_t>& ids,
                                   std::vector<float>& candidate_scores) {
    order.resize(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // At most top_k ids are taken, so only that many need ordering: with the lower id first on a
    // tie the order is total, and the prefix is the one a stable sort of every id would give.
    // Scores are finite or −inf here, so the comparison is a strict order; a prefix holding a −inf
    // means every finite score is inside it.
    const auto ordered = static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(
        top_k, 0, static_cast<std::int64_t>(order.size())));
    std::partial_sort(order.begin(), order.begin() + ordered, order.end(), [&](std::int32_t a, std::int32_t b) {
        return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
    });
    ids.clear();
    candidate_scores.clear();
    const auto top_p = static_cast<double>(k_cosyvoice3_top_p);
    double cumulative = 0.0;
    for (const std::int32_t id : order) {
        const float score = scores[id];
        if (!std::isfinite(score)) continue;
        // The total is tested before an id is taken, so the id that crosses top-p is still
        // included: with probabilities 0.5, 0.25, 0.15 and 0.1 the first three are taken and the
        // fourth is not. A top_k of zero or less takes none and ends in the throw below.
        if (cumulative >= top_p || static_cast<std::int64_t>(ids.size()) >= top_k) break;
        ids.push_back(id);
        candidate_scores.push_back(score);
        cumulative += std::exp(static_cast<double>(score));
    }
    if (ids.empty()) throw std::runtime_error("CosyVoice3 AR nucleus sampler has no finite candidates");
}

std::vector<std::int32_t> sample_cosyvoice3_speech_tokens(const CosyVoice3ARSamplingRequest& request,
                                                          std::vector<float> first_logits,
                                                          const CosyVoice3ARStepFunction& step) {
    sampling::HfSamplerScratch scratch;
    scratch.reserve_vocab(k_cosyvoice3_speech_rows);
    std::mt19937 rng(request.seed);
    const bool torch_stream = request.policy.cuda_fast_path;
    const sampling::TorchCudaSamplingPolicy& policy = request.policy;
    // The two positions in the torch stream: the number of the draw, and the blocks used up by
    // earlier draws. The Mersenne Twister path ignores both.
    std::uint64_t draw_counter = 0;
    std::uint64_t offset = 0;

    // One draw over the scores: the GPU-compatible stream when the policy asks for it.
    auto draw = [&](const std::vector<float>& scores, std::uint64_t counter, const char* label) {
        if (!torch_stream) {
            return sampling::HfTokenSampler::sample_from_processed_scores(scores, scratch, rng, nullptr, label, false);
        }
        sampling::HfTorchSamplingState state;
        state.policy = &policy;
        state.seed = request.seed;
        state.draw_index = counter;
        state.philox_block_offset = offset;
        state.use_block_offset = true;
        const std::int32_t index =
            sampling::HfTokenSampler::sample_from_processed_scores(scores, scratch, rng, &state, label, false);
        // The advance depends on how many scores were drawn from, so it must follow each draw, in
        // draw order.
        offset += sampling::torch_cuda_tensor_iterator_offset_blocks(
static_cast<std::uint64_t>(scores.size()), policy);
        return index;
    };

    std::vector<float> logits = std::move(first_logits);
    std::vector<float> scores;
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> candidate_ids;
    std::vector<float> candidate_scores;
    std::vector<std::int32_t> decoded;
    std::vector<std::int32_t> output;
    // Counts the decoded tokens, including silence left out of the output, so the output can be
    // shorter than the minimum.
    std::int64_t u = 0;
    std::int64_t silence_run = 0;
    while (true) {
        core::throw_if_cancelled();
        cosyvoice3_log_softmax(logits, scores);
        if (u < request.bounds.min_tokens && scores.size() > static_cast<std::size_t>(k_cosyvoice3_sos_id)) {
            scores[k_cosyvoice3_sos_id] = k_minus_infinity;
        }
        cosyvoice3_nucleus_candidates(scores, request.top_k, order, candidate_ids, candidate_scores);
        // The draw returns a position among the candidates, which candidate_ids turns back into a
        // token id.
        std::int32_t id =
            candidate_ids[static_cast<std::size_t>(draw(candidate_scores, draw_counter, "CosyVoice3 AR nucleus sampler"))];

        const std::size_t window = std::min<std::size_t>(decoded.size(), k_cosyvoice3_ras_window);
        // The window looks at decoded, not output, so dropped silence tokens count as repeats too.
        if (std::find(decoded.end() - static_cast<std::ptrdiff_t>(window), decoded.end(), id) != decoded.end()) {
            // Only the repeated id is masked, and the redraw covers the whole table, so its result
            // is already an id. An end id masked above stays masked.
            scores[static_cast<std::size_t>(id)] = k_minus_infinity;
            id = draw(scores, draw_counter + 1, "CosyVoice3 AR RAS fallback sampler");
            draw_counter += 2;
        } else {
            draw_counter += 1;
        }

        if (id >= k_cosyvoice3_speech_tokens) break;
        decoded.push_back(id);
        if (is_cosyvoice3_silence_token(id)) {
            // The run is counted past the limit, so seven silence tokens in a row yield five. The
            // dropped ones still reach decoded and the step function.
            if (silence_run < k_cosyvoice3_silence_kept) output.push_back(id);
            ++silence_run;
        } else {
            silence_run = 0;
            output.push_back(id);
        }
        ++u;
        // The last token's logits would go unread: no step for it.
        if (u == request.bounds.max_tokens) break;
        step(id, logits);
    }
    return output;
}

}  // namespace engine::models::cosyvoice3
