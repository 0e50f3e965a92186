#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/backend_config.h"
#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/t3_conditioning.h"
#include "engine/models/chatterbox/t3_decode_runner.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "engine/models/chatterbox/t3_prefill_runner.h"

namespace engine::models::chatterbox {

inline constexpr std::int32_t kT3StartSpeechToken = 6561;
inline constexpr std::int32_t kT3StopSpeechToken = 6562;

struct T3GenerateRequest {
    std::vector<float> speaker_embedding;
    std::vector<std::int32_t> prompt_speech_tokens;
    std::vector<float> emotion_adv;
    std::vector<std::int32_t> text_tokens;  // start and stop text tokens included
    std::vector<std::int32_t> start_speech_tokens;  // empty means [6561]
    std::int64_t max_new_tokens = 256;
    bool stop_on_eos = true;
    bool do_sample = true;
    float temperature = 0.8f;
    float top_p = 0.95f;
    float min_p = 0.05f;
    float repetition_penalty = 1.2f;
    float guidance_scale = 0.5f;  // above 0 turns classifier-free guidance on
    std::uint32_t seed = 0;       // 0 asks for a random seed
};

struct T3GenerateResult {
    std::vector<std::int32_t> speech_tokens;  // without the start tokens; ends with 6562 when it stopped
    std::int64_t token_count = 0;
    bool stopped = false;
    double prefix_cache_build_ms = 0.0;  // 0 when the prefix cache was reused
    double decoder_cache_clone_ms = 0.0;
    double prefill_runner_ms = 0.0;
    double decode_runner_ms = 0.0;
    double logits_ms = 0.0;  // carried for the caller's report; never measured here
    double sampling_ms = 0.0;
    double next_embed_ms = 0.0;
};

// Text tokens (start and stop ids included) take one row each of the text position table; a
// longer text is refused with engine::runtime::InvalidRequestError "Chatterbox text is too long:
// <n> text tokens, the model reads at most <rows>".
void require_t3_text_fits(const T3InferenceWeights& weights, std::size_t text_tokens);

// T3 speech-token generation on one set of weights: a cache of the last conditioning prefix
// (already run through the transformer), and reusable prefill and decode graphs. Copies share
// everything; one generation at a time per component.
class T3InferenceComponent {
public:
    using ConditioningInput = chatterbox::ConditioningInput;

    struct State {
        struct PrefixCache {
            std::int64_t batch = 0;
            std::vector<float> speaker_embedding;
            std::vector<std::int32_t> prompt_speech_tokens;
            std::vector<float> emotion_adv;
            std::vector<float> conditioning;
            std::int64_t conditioning_length = 0;
            T3BackendCacheState cache;

            PrefixCache() = default;
            PrefixCache(PrefixCache&&) noexcept = default;
            PrefixCache(const PrefixCache&) = default;
            PrefixCache& operator=(PrefixCache&&) noexcept = default;
            PrefixCache& operator=(const PrefixCache&) = default;
        };

        std::mutex mutex;
        std::shared_ptr<T3DecodeBackendOwner> owner;
        PrefixCache prefix_cache;
        bool prefix_valid = false;
        std::shared_ptr<T3PrefillBackendRunner> prefill_runner;
        std::shared_ptr<T3DecodeBackendRunner> decode_runner;

        // All three are called with the mutex held. A new owner drops both runners and the
        // prefix cache; a reused runner logs 0 as its rebuild time.
        std::shared_ptr<T3DecodeBackendOwner> get_owner(const engine::core::BackendConfig& config,
                                                        const std::shared_ptr<const T3InferenceWeights>& weights);
        std::shared_ptr<T3DecodeBackendRunner> get_runner(std::int64_t batch, std::int64_t cache_steps,
                                                          const engine::core::BackendConfig& config,
                                                          const std::shared_ptr<const T3InferenceWeights>& weights);
        std::shared_ptr<T3PrefillBackendRunner> get_prefill_runner(std::int64_t batch, std::int64_t prefix,
                                                                   std::int64_t sequence,
                                                                   const engine::core::BackendConfig& config,
                                                                   const std::shared_ptr<const T3InferenceWeights>& weights);
    };

    // Throws "T3InferenceComponent requires weights" for null weights.
    T3InferenceComponent(std::shared_ptr<const T3InferenceWeights> weights, const engine::core::ExecutionContext& context);

    // Refuses, before anything is reserved, unusable sampling settings, a max_new_tokens that
    // would reach past the speech position table and a text longer than the text position table
    // (engine::runtime::InvalidRequestError).
    T3GenerateResult generate_speech_tokens(const T3GenerateRequest& request) const;
    T3ConditioningEmbeddings prepare_conditioning_inputs(const ConditioningInput& input) const;

    // Drops both runners; the owner and the prefix cache stay.
    void release_runtime_graphs() const;
    // Back to the freshly constructed state.
    void release_runtime_cache() const;

    const std::shared_ptr<const T3InferenceWeights>& weights() const { return weights_; }
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<const T3InferenceWeights> weights_;
    const engine::core::ExecutionContext* execution_context_;
    std::shared_ptr<State> state_;
};

}  // namespace engine::models::chatterbox
