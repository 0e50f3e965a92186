#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/reference_audio_frontends.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/depthwise_conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "engine/runtime/audio_buffer.h"

// Chatterbox's S3 speech tokenizer (version 2, 25 tokens a second): 16 kHz speech to codes in
// 0..6560. Whisper-style log-mel on the host, a six-block encoder (FSMN memory, rotary attention)
// as one back-end graph kept per input length, and a finite scalar quantiser on the host.

namespace engine::models::chatterbox {

struct S3TokenizerV2Weights {
    static constexpr std::int64_t kWidth = 1280;
    static constexpr std::int64_t kHeads = 20;
    static constexpr std::int64_t kHeadDim = 64;
    static constexpr std::int64_t kFeedForward = 5120;
    static constexpr std::int64_t kMels = 128;
    static constexpr std::int64_t kQuantizerDim = 8;
    static constexpr std::int64_t kBlocks = 6;
    static constexpr std::int64_t kFsmnKernel = 31;

    using Conv1dWeights = modules::Conv1dWeights;
    using LayerNormWeights = modules::NormWeights;
    using LinearWeights = modules::LinearWeights;

    struct BlockWeights {
        LayerNormWeights attn_ln;
        LinearWeights qkv;  // [3840, 1280]; the key third of the bias is zero
        LinearWeights attn_out;
        modules::DepthwiseConv1dWeights fsmn;  // [1280, 1, 31], no bias
        LayerNormWeights mlp_ln;
        LinearWeights mlp_0;
        LinearWeights mlp_2;
    };

    Conv1dWeights conv1;
    Conv1dWeights conv2;
    std::vector<BlockWeights> blocks;
    LinearWeights project_down;
    std::shared_ptr<core::BackendWeightStore> store;
    const core::ExecutionContext* context = nullptr;  // not owned; outlives the weights
    // One encoder graph computes on the back end at a time: the CPU back end keeps one work
    // buffer, which runners of two lengths computing at once would share.
    mutable std::mutex compute_mutex;
};

using S3TokenizerComponentWeights = std::shared_ptr<const S3TokenizerV2Weights>;

struct S3TokenCodes {
    std::vector<std::int32_t> codes;
    std::int64_t count = 0;
};

// The S3Gen reference of one voice.
struct EmbedReferenceOutputs {
    std::vector<std::int32_t> prompt_tokens;
    std::int64_t prompt_token_count = 0;
    std::vector<float> prompt_features;  // frame-major, mel_count values per frame
    std::int64_t prompt_feature_frames = 0;
    std::int64_t prompt_feature_mels = 0;
    std::vector<float> speaker_embedding;
    std::int64_t speaker_embedding_size = 0;
    double prompt_mel_ms = 0.0;
    double speaker_ms = 0.0;
    double tokenizer_ms = 0.0;
};

struct S3TokenizerBackendRunner;

// At most one built encoder graph, keyed by weights, input frame count and back end. A run holds
// its own reference to the runner, so a rebuild by another thread leaves it valid.
class S3TokenizerInferenceSessionCache {
public:
    S3TokenizerInferenceSessionCache();
    ~S3TokenizerInferenceSessionCache();
    S3TokenizerInferenceSessionCache(S3TokenizerInferenceSessionCache&&) noexcept;
    S3TokenizerInferenceSessionCache& operator=(S3TokenizerInferenceSessionCache&&) noexcept;
    S3TokenizerInferenceSessionCache(const S3TokenizerInferenceSessionCache&) = delete;
    S3TokenizerInferenceSessionCache& operator=(const S3TokenizerInferenceSessionCache&) = delete;

    // mel: 128 rows of `frames` values.
    S3TokenCodes run_backend(const S3TokenizerV2Weights& weights, const std::vector<float>& mel, std::int64_t frames,
                             const core::BackendConfig& config);
    // The encoder output before quantisation: tokens rows of 8 values.
    std::vector<float> run_projection(const S3TokenizerV2Weights& weights, const std::vector<float>& mel,
                                      std::int64_t frames, const core::BackendConfig& config);
    // Runners built by this cache so far.
    std::int64_t graph_builds() const;

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

// Cheap to copy: copies share the weights and the session cache.
class S3TokenizerComponent {
public:
    struct State {
        std::shared_ptr<S3TokenizerInferenceSessionCache> cache;
    };

    static S3TokenizerComponent load_from_source(const assets::TensorSource& source,
                                                 const core::ExecutionContext& context,
                                                 assets::TensorStorageType storage_type);

    const core::BackendConfig& backend() const { return context_->config(); }
    const S3TokenizerComponentWeights& weights() const { return weights_; }
    S3TokenizerInferenceSessionCache& session_cache() const { return *state_->cache; }

    S3TokenCodes tokenize(const runtime::AudioBuffer& audio, std::optional<std::int64_t> max_tokens = {}) const;
    EmbedReferenceOutputs embed_reference(const components::CAMPPlusEncoderComponent& campplus,
                                          const runtime::AudioBuffer& audio) const;
    EmbedReferenceOutputs embed_reference_from_wavs(const components::CAMPPlusEncoderComponent& campplus,
                                                    const runtime::AudioBuffer& audio_24k,
                                                    const runtime::AudioBuffer& audio_16k) const;

private:
    S3TokenizerComponent(S3TokenizerComponentWeights weights, const core::ExecutionContext& context)
        : weights_(std::move(weights)), context_(&context), state_(std::make_shared<State>()) {
        state_->cache = std::make_shared<S3TokenizerInferenceSessionCache>();
    }

    S3TokenizerComponentWeights weights_;
    const core::ExecutionContext* context_;
    std::shared_ptr<State> state_;
};

}  // namespace engine::models::chatterbox

namespace engine::models::chatterbox::components {

struct S3TokenizerLogMel {
    std::vector<float> values;  // mel-major: 128 rows of `frames` values
    std::int64_t mels = 128;
    std::int64_t frames = 0;
};

// N samples at 16 kHz give N / 160 frames; mono only (other rates are resampled first).
S3TokenizerLogMel compute_s3tokenizer_log_mel(const runtime::AudioBuffer& audio);

// Codes of tokens rows of 8 encoder outputs: Σ (round_half_even(tanh(h_i)·0.999) + 1)·3^i.
std::vector<std::int32_t> quantize_s3tokenizer_v2(const std::vector<float>& projections, std::int64_t tokens);

// With a limit L > 0 only the first 4·L mel frames are encoded. Without a cache a temporary one
// serves this call.
S3TokenCodes compute_s3tokenizer_v2_codes(const S3TokenizerV2Weights& weights, const runtime::AudioBuffer& audio,
                                          std::optional<std::int64_t> max_tokens,
                                          S3TokenizerInferenceSessionCache* cache, const core::BackendConfig& config);

EmbedReferenceOutputs compute_s3_embed_ref(const S3TokenizerV2Weights& weights,
                                           const CAMPPlusEncoderComponent& campplus,
                                           const runtime::AudioBuffer& audio,
                                           S3TokenizerInferenceSessionCache* cache,
                                           const core::BackendConfig& config);
EmbedReferenceOutputs compute_s3_embed_ref_from_wavs(const S3TokenizerV2Weights& weights,
                                                     const CAMPPlusEncoderComponent& campplus,
                                                     const runtime::AudioBuffer& audio_24k,
                                                     const runtime::AudioBuffer& audio_16k,
                                                     S3TokenizerInferenceSessionCache* cache,
                                                     const core::BackendConfig& config);

// The source's F32 values with that exact shape.
std::vector<float> read_f32_tensor(const assets::TensorSource& source, std::string_view name,
                                   const std::vector<std::int64_t>& shape);

// Keeps the first min(frames / 2, count) tokens when the count differs from frames / 2.
void align_prompt_tokens(S3TokenCodes& tokens, std::int64_t mel_frames);

// Mel-major [mels][frames] to frame-major [frames][mels].
std::vector<float> transpose_to_frame_major(const std::vector<float>& mel, std::int64_t mels, std::int64_t frames);

}  // namespace engine::models::chatterbox::components
