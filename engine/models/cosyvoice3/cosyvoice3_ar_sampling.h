#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/sampling/torch_cuda_sampling_policy.h"

// The host half of speech-token generation: the length bounds of a request, the nucleus sampler
// with its repetition-aware redraw, the end and silence rules. It reads logits one step at a time
// from a caller's function, so the loop runs the same over the decoder and over chosen scores.

namespace engine::models::cosyvoice3 {

inline constexpr std::int32_t k_cosyvoice3_speech_tokens = 6561;  // ids 0..6560
inline constexpr std::int32_t k_cosyvoice3_speech_rows = 6761;    // with the control ids
inline constexpr std::int32_t k_cosyvoice3_sos_id = 6561;         // also the end id masked below min
inline constexpr std::int32_t k_cosyvoice3_task_id = 6563;
inline constexpr float k_cosyvoice3_top_p = 0.8f;
inline constexpr std::int64_t k_cosyvoice3_ras_window = 10;
inline constexpr std::int64_t k_cosyvoice3_silence_kept = 5;  // of a run of silence tokens

bool is_cosyvoice3_silence_token(std::int32_t id);

struct CosyVoice3ARBounds {
    std::int64_t min_tokens = 0;
    std::int64_t max_tokens = 0;
};

// Negative values select 2 × and 20 × the target text tokens. Throws "CosyVoice3 AR token
// length bounds are invalid" for max below 1 or min above max.
CosyVoice3ARBounds resolve_cosyvoice3_ar_bounds(std::int64_t min_tokens, std::int64_t max_tokens,
                                                std::int64_t target_text_tokens);

// Log-softmax of one step's logits: logit − (m + log Σ exp(logit − m)) for finite logits, −inf
// for the rest. Throws "CosyVoice3 AR logits have no finite value".
void cosyvoice3_log_softmax(const std::vector<float>& logits, std::vector<float>& scores);

// Nucleus candidates: ids by score, highest first (a stable order, lower id first on a tie),
// taken while the running probability is below top-p and fewer than top_k are taken; the first
// finite id is always taken. Throws "CosyVoice3 AR nucleus sampler has no finite candidates".
void cosyvoice3_nucleus_candidates(const std::vector<float>& scores, std::int64_t top_k,
                                   std::vector<std::int32_t>& order, std::vector<std::int32_t>& ids,
                                   std::vector<float>& candidate_scores);

struct CosyVoice3ARSamplingRequest {
    CosyVoice3ARBounds bounds;
    std::uint32_t seed = 0;
    std::int64_t top_k = 1;
    sampling::TorchCudaSamplingPolicy policy;  // the Mersenne Twister draws unless its flag is on
};

// Feeds a drawn speech-table id and returns the next step's logits.
using CosyVoice3ARStepFunction = std::function<void(std::int32_t id, std::vector<float>& logits)>;

// The generation loop from the prompt's last logits: returns the output tokens (silence runs
// cut after five) in generation order. Each step's logits must hold one value per speech-table id.
std::vector<std::int32_t> sample_cosyvoice3_speech_tokens(const CosyVoice3ARSamplingRequest& request,
                                                          std::vector<float> first_logits,
                                                          const CosyVoice3ARStepFunction& step);

}  // namespace engine::models::cosyvoice3
