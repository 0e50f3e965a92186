#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/conv/depthwise_conv1d_module.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/modules/normalization/layer_norm_modules.h"
#include "engine/runtime/audio_buffer.h"

// The S3 speech tokenizer: 16 kHz mono audio to one base-3 code per four 10 ms mel frames.
// Whisper-style log-mel on the host, an encoder graph on the back end (two strided
// convolutions, transformer blocks with rotary attention and an FSMN memory branch, a
// projection), and a finite scalar quantiser on the host.

namespace engine::modules {

struct S3TokenizerConfig {
    assets::TensorStorageType storage_type = assets::TensorStorageType::f32;
    std::string prefix = "tokenizer";
    std::int64_t n_mels = 128;
    std::int64_t hidden_size = 1280;
    std::int64_t num_heads = 20;
    std::int64_t head_dim = 64;
    std::int64_t conv_stride = 2;
    std::int64_t conv_padding = 1;
    std::int64_t conv_kernel_size = 3;
    std::int64_t fsmn_kernel_size = 31;
    std::int64_t fsmn_padding = 15;
    std::int64_t quantizer_dim = 8;
    std::int32_t quantizer_base = 3;
    std::int32_t quantizer_offset = 1;
    float quantizer_scale = 0.999f;
    std::uint64_t weight_context_bytes = 805306368;
};

struct S3TokenizerWeights {
    struct BlockWeights {
        NormWeights attn_ln;
        LinearWeights qkv;  // query, key and value rows; the key third of the bias is zero
        LinearWeights attn_out;
        DepthwiseConv1dWeights fsmn;
        NormWeights mlp_ln;
        LinearWeights mlp_up;
        LinearWeights mlp_down;
    };

    S3TokenizerConfig config;
    Conv1dWeights conv1;
    Conv1dWeights conv2;
    std::vector<BlockWeights> blocks;
    LinearWeights project_down;
    const core::ExecutionContext* context = nullptr;  // not owned
    std::shared_ptr<core::BackendWeightStore> store;
    // One graph computes on the back end at a time: the CPU back end keeps one work buffer,
    // which two runners of different lengths computing at once would share.
    mutable std::mutex compute_mutex;
};

struct S3TokenizerCodes {
    std::vector<std::uint32_t> codes;
    std::int64_t frames = 0;
};

// The host log-mel of the front end: n_mels rows of `frames` values, mel-major.
struct S3TokenizerLogMel {
    std::vector<float> values;
    std::int64_t frames = 0;
};

struct S3TokenizerBackendRunner;

// At most one prepared encoder graph, keyed by weights, input frame count and back end. A run
// takes its own reference to the runner, so a rebuild by another thread leaves it valid.
class S3TokenizerInferenceSessionCache {
public:
    S3TokenizerInferenceSessionCache();
    ~S3TokenizerInferenceSessionCache();
    S3TokenizerInferenceSessionCache(S3TokenizerInferenceSessionCache&&) noexcept;
    S3TokenizerInferenceSessionCache& operator=(S3TokenizerInferenceSessionCache&&) noexcept;
    S3TokenizerInferenceSessionCache(const S3TokenizerInferenceSessionCache&) = delete;
    S3TokenizerInferenceSessionCache& operator=(const S3TokenizerInferenceSessionCache&) = delete;

    // mel: [n_mels][frames].
    S3TokenizerCodes run_backend(const S3TokenizerWeights& weights, const std::vector<float>& mel,
                                 std::int64_t frames, const core::BackendConfig& config);
    // The encoder's projected output before quantisation, [output_frames][quantizer_dim].
    std::vector<float> run_projection(const S3TokenizerWeights& weights, const std::vector<float>& mel,
                                      std::int64_t frames, const core::BackendConfig& config);
    // Graphs built by this cache so far; 0 for a moved-from cache.
    std::int64_t graph_builds() const;

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

class S3TokenizerComponent {
public:
    struct State {
        // Guards `cache`: tokenize copies the pointer under it while release replaces it.
        mutable std::mutex mutex;
        std::shared_ptr<S3TokenizerInferenceSessionCache> cache;
    };

    // No state: tokenize then runs on a cache of its own for each call.
    S3TokenizerComponent(std::shared_ptr<const S3TokenizerWeights> weights, const core::ExecutionContext& context);
    S3TokenizerComponent(S3TokenizerComponent&&) noexcept = default;
    S3TokenizerComponent& operator=(S3TokenizerComponent&&) noexcept = default;

    static S3TokenizerComponent load_from_source(std::shared_ptr<const assets::TensorSource> source,
                                                 const core::ExecutionContext& context, S3TokenizerConfig config);

    const core::BackendConfig& backend() const { return context_->config(); }
    const std::shared_ptr<const S3TokenizerWeights>& weights() const { return weights_; }
    // The state's current cache; null without a state.
    std::shared_ptr<S3TokenizerInferenceSessionCache> cache() const;

    S3TokenizerCodes tokenize(const runtime::AudioBuffer& audio, std::optional<std::int64_t> max_tokens = {}) const;
    void release_runtime_cache() const;

private:
    std::shared_ptr<const S3TokenizerWeights> weights_;
    const core::ExecutionContext* context_;
    std::shared_ptr<State> state_;
};

// The front end: mono audio (resampled to 16 kHz when needed) to the normalised log-mel,
// cut to 4·max_tokens frames when that is shorter.
S3TokenizerLogMel compute_s3tokenizer_log_mel(const runtime::AudioBuffer& audio, std::int64_t n_mels,
                                              std::optional<std::int64_t> max_tokens);

// The quantiser: per frame Σ_k (round_half_even(tanh(y_k)·scale) + offset)·base^k in 32-bit
// wrapping arithmetic.
std::vector<std::uint32_t> quantize_s3tokenizer_projections(const std::vector<float>& projections,
                                                            std::int64_t frames, const S3TokenizerConfig& config);

S3TokenizerCodes compute_s3tokenizer_v2_codes(const S3TokenizerWeights& weights, const runtime::AudioBuffer& audio,
                                              std::optional<std::int64_t> max_tokens,
                                              S3TokenizerInferenceSessionCache* cache, core::BackendConfig config);

}  // namespace engine::modules
