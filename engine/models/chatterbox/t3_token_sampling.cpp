/*
 * Turns one step's logits into a token id. The sampler copies the conditioned row and edits that
 * copy stage by stage; a filtered token keeps its index but drops to negative infinity, which
 * softmax_into turns into probability 0. The order matters: min-p and top-p each take a fresh
 * softmax, so top-p sees the distribution min-p left. Settings are not checked while sampling, so
 * validate_t3_sampling_settings belongs before the first step.
 */
#include "engine/models/chatterbox/t3_token_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/options/invalid_request_error.h"
#include "ggml-cpu-ext-libm.h"

namespace engine::models::chatterbox {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Softmax in single precision over a double-precision sum, rounded to float. The exponentials
// come a row at a time from ggml_cpu_vec_expf, each the float expf gives (std::exp of a float is
// expf), summed in index order. Below a maximum above -inf an id at -inf (min-p and top-p leave
// most of them so) has exp(-inf) = 0: its lane takes 0 in and gives 0 back, where -inf would
// leave the lanes for a call to the library.
void softmax_into(const std::vector<float>& logits, std::vector<float>& probabilities) {
    probabilities.resize(logits.size());
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. Logits {2, 1,
    // -inf} give exponentials {1, 0.368, 0} and probabilities {0.731, 0.269, 0}.
    float m = kNegativeInfinity;
    for (const float x : logits) m = std::max(m, x);
    const bool skips = m != kNegativeInfinity;
    const auto zero = [&](std::size_t i) { return skips && logits[i] == kNegativeInfinity; };
    for (std::size_t i = 0; i < logits.size(); ++i) probabilities[i] = zero(i) ? 0.0f : logits[i] - m;
    ggml_cpu_vec_expf(static_cast<std::int64_t>(probabilities.size()), probabilities.data(), probabilities.data());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (zero(i)) probabilities[i] = 0.0f;
    }
    double sum = 0.0;
    for (const float p : probabilities) sum += p;
    for (auto& p : probabilities) p = static_cast<float>(p / sum);
}

// The comparison is strict, so a tie goes to the lowest index ({1, 3, 3} gives 1), and 0 comes
// back when nothing exceeds start.
std::size_t first_arg_max(std::span<const float> values, float start) {
    std::size_t best = 0;
    float best_value = start;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > best_value) {
            best_value = values[i];
            best = i;
        }
    }
    return best;
}

}  // namespace

// Temperature matters only when sampling, as arg-max never divides by it. The range of top_p and
// min_p is left open: top_p from 1 up and min_p from 0 down switch their filters off.
void validate_t3_sampling_settings(const T3SamplingSettings& settings) {
    if (settings.do_sample && !(std::isfinite(settings.temperature) && settings.temperature > 0.0f))
        throw engine::runtime::InvalidRequestError("T3 temperature must be a positive finite number when sampling");
    if (!std::isfinite(settings.top_p)) throw engine::runtime::InvalidRequestError("T3 top_p must be finite");
    if (!std::isfinite(settings.min_p)) throw engine::runtime::InvalidRequestError("T3 min_p must be finite");
}

// Adds probabilities from the least likely upwards. With top_p 0.75 and {0.5, 0.3, 0.15, 0.05} the
// limit is 0.25 and the tails are 0.05, 0.2 and 0.5, so the last two tokens go. The three scratch
// vectors are refilled, so their old content does not matter.
void apply_top_p_in_place(std::vector<float>& logits, float top_p, std::vector<float>& probabilities,
                          std::vector<std::uint64_t>& indices, std::vector<std::uint8_t>& removed) {
    if (logits.empty()) return;
    softmax_into(logits, probabilities);
    indices.resize(logits.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    std::sort(indices.begin(), indices.end(),
              [&](std::uint64_t a, std::uint64_t b) { return probabilities[a] > probabilities[b]; });
    removed.assign(logits.size(), 0);
    const float limit = 1.0f - top_p;
    float tail = 0.0f;
    for (std::size_t k = indices.size(); k-- > 0;) {
        tail += probabilities[indices[k]];
        if (tail <= limit) removed[indices[k]] = 1;
    }
    // A top_p of 0 makes the limit 1, which could remove every token.
    removed[indices[0]] = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (removed[i]) logits[i] = kNegativeInfinity;
    }
}

std::int32_t T3TokenSampler::sample(std::span<const float> logits, std::int64_t batch, std::int64_t vocab,
                                    std::span<const std::int32_t> tokens, const T3SamplingSettings& settings,
                                    engine::sampling::TorchMt19937& stream) {
    const auto width = static_cast<std::size_t>(vocab);
    guided_.assign(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(width));
    if (settings.guidance_scale > 0.0f && batch > 1) {
        const float* unconditioned = logits.data() + width;
        for (std::size_t i = 0; i < width; ++i) {
            const float c = guided_[i];
            // With scale 0.5, c = 2 and an unconditioned 1, the result is 2 + 0.5 x 1 = 2.5.
            guided_[i] = std::fma(settings.guidance_scale, c - unconditioned[i], c);
        }
    }

    if (settings.repetition_penalty != 1.0f) {
        mask_.assign(width, 0);
        for (const std::int32_t id : tokens) {
            // The mask penalises a repeated id once, and ids outside the vocabulary are skipped
            // rather than used as an index.
            if (id < 0 || id >= vocab || mask_[static_cast<std::size_t>(id)]) continue;
            mask_[static_cast<std::size_t>(id)] = 1;
            float& x = guided_[static_cast<std::size_t>(id)];
            // Both branches lower the logit for a penalty above 1: at 1.2, 2.4 becomes 2 and -1
            // becomes -1.2.
            x = x < 0.0f ? x * settings.repetition_penalty : x / settings.repetition_penalty;
        }
    }

    // Returns before the stream is touched, so arg-max steps use up no random numbers.
    if (!settings.do_sample) {
        return static_cast<std::int32_t>(first_arg_max(guided_, kNegativeInfinity));
    }

    if (settings.temperature != 1.0f) {
        for (auto& x : guided_) x /= settings.temperature;
    }

    if (settings.min_p > 0.0f) {
        softmax_into(guided_, probabilities_);
        const std::size_t top = first_arg_max(probabilities_, 0.0f);
        // The threshold is relative to the best token: 0.05 x 0.6 = 0.03. The best token is
        // exempt, so one survives even a min_p above 1.
        const float threshold = settings.min_p * probabilities_[top];
        for (std::size_t i = 0; i < width; ++i) {
            if (i != top && probabilities_[i] < threshold) guided_[i] = kNegativeInfinity;
        }
    }

    // mask_ is free for reuse here, as the repetition penalty is done with it.
    if (settings.top_p < 1.0f) apply_top_p_in_place(guided_, settings.top_p, probabilities_, indices_, mask_);

    // A fresh softmax shares the removed tokens' probability among the survivors before the draw.
    std::vector<float> draw_probabilities;
    softmax_into(guided_, draw_probabilities);
    const double u = engine::sampling::torch_uniform_double(stream);
    return static_cast<std::int32_t>(engine::sampling::select_by_running_sum(draw_probabilities, u));
}

}  // namespace engine::models::chatterbox
