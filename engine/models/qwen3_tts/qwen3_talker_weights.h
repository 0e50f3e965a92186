#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"
#include "ggml-backend.h"
#include "ggml.h"

// Everything the talker and its code predictor read that never changes between requests: the
// matrix weights in one back-end store, embedding tables, norms and the text projection on the
// host, two constant caches and the session's performance settings. Failures are
// std::runtime_error.

namespace engine::models::qwen3_tts {

// Attention lowering of the talker's graphs; mixed uses manual attention in the prefill and
// flash attention over contiguous keys and values in cached steps.
enum class Qwen3TTSPerfMode : std::int32_t {
    eager = 0,
    flash = 1,
    mixed = 2,
};

// A linear layer kept on the host; its bias is always present once loaded.
struct HostLinearWeights {
    assets::TensorData weight;
    std::optional<assets::TensorData> bias;
};

// One decoder layer of the talker or of the code predictor. With packed projections the
// separate Q/K/V and gate/up values stay empty and the packed ones are set; otherwise the reverse.
struct TalkerLayerWeights {
    assets::TensorDataF32 input_layernorm;
    core::TensorValue q_proj;
    core::TensorValue k_proj;
    core::TensorValue v_proj;
    std::optional<modules::LinearWeights> qkv_proj;
    core::TensorValue o_proj;
    assets::TensorDataF32 q_norm;
    assets::TensorDataF32 k_norm;
    assets::TensorDataF32 post_attention_layernorm;
    core::TensorValue gate_proj;
    core::TensorValue up_proj;
    std::optional<modules::LinearWeights> gate_up_proj;
    core::TensorValue down_proj;
};

struct Qwen3TalkerWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    assets::TensorData codec_embedding;
    std::vector<assets::TensorData> code_predictor_codec_embeddings;  // num_code_groups - 1
    std::vector<TalkerLayerWeights> code_predictor_layers;
    assets::TensorDataF32 code_predictor_norm;
    std::vector<core::TensorValue> code_predictor_lm_heads;  // num_code_groups - 1
    // Only when the code predictor is narrower or wider than the talker.
    std::optional<modules::LinearWeights> small_to_mtp_projection;
    assets::TensorData text_embedding;
    HostLinearWeights text_projection_fc1;
    HostLinearWeights text_projection_fc2;
    std::vector<TalkerLayerWeights> layers;
    assets::TensorDataF32 norm;
    core::TensorValue codec_head;
};

// Reads every talker and code-predictor weight from the assets' model weights and uploads the
// store once.
Qwen3TalkerWeights load_talker_weights(const Qwen3TTSAssets& assets, ggml_backend* backend,
                                       core::BackendType backend_type, assets::TensorStorageType weight_type,
                                       bool packed_projections);

class Qwen3TalkerWeightsRuntime {
public:
    Qwen3TalkerWeightsRuntime(std::shared_ptr<const Qwen3TTSAssets> assets, const core::BackendConfig& config,
                              std::size_t graph_arena_bytes, std::size_t talker_constant_bytes,
                              std::size_t code_predictor_constant_bytes, assets::TensorStorageType weight_type,
                              Qwen3TTSPerfMode perf_mode, std::int64_t kv_cache_alignment, bool packed_projections,
                              ggml_type kv_cache_type, bool optimized_kv_writes, bool bf16_activations);
    ~Qwen3TalkerWeightsRuntime();
    Qwen3TalkerWeightsRuntime(const Qwen3TalkerWeightsRuntime&) = delete;
    Qwen3TalkerWeightsRuntime& operator=(const Qwen3TalkerWeightsRuntime&) = delete;

    const std::shared_ptr<const Qwen3TTSAssets>& assets() const { return assets_; }
    const Qwen3TTSConfig& config() const { return assets_->config; }
    const Qwen3TalkerWeights& weights() const { return *weights_; }
    std::int32_t threads() const { return threads_; }
    std::uint64_t graph_arena_bytes() const { return graph_arena_bytes_; }
    Qwen3TTSPerfMode perf_mode() const { return perf_mode_; }
    bool packed_projections() const { return packed_projections_; }
    std::int64_t kv_cache_alignment() const { return kv_cache_alignment_; }
    ggml_type kv_cache_type() const { return kv_cache_type_; }
    bool optimized_kv_writes() const { return optimized_kv_writes_; }
    bool bf16_activations() const { return bf16_activations_; }
    ggml_backend_t backend() const { return backend_.get(); }
    core::BackendType backend_type() const { return backend_type_; }
    const sampling::TorchCudaSamplingPolicy& sampling_policy() const { return sampling_policy_; }
    // The graphs record their constants here while they build; the runtime itself is shared const.
    core::ConstantTensorCache& talker_constants() const { return *talker_constants_; }
    core::ConstantTensorCache& code_predictor_constants() const { return *code_predictor_constants_; }

private:
    void release();

    std::shared_ptr<const Qwen3TTSAssets> assets_;
    std::shared_ptr<const Qwen3TalkerWeights> weights_;
    std::int32_t threads_ = 0;
    std::uint64_t graph_arena_bytes_ = 0;
    Qwen3TTSPerfMode perf_mode_ = Qwen3TTSPerfMode::mixed;
    bool packed_projections_ = false;
    std::int64_t kv_cache_alignment_ = 1;
    ggml_type kv_cache_type_ = GGML_TYPE_F32;
    bool optimized_kv_writes_ = false;
    bool bf16_activations_ = false;
    core::BackendPtr backend_;
    core::BackendType backend_type_ = core::BackendType::cpu;
    sampling::TorchCudaSamplingPolicy sampling_policy_;
    std::unique_ptr<core::ConstantTensorCache> talker_constants_;
    std::unique_ptr<core::ConstantTensorCache> code_predictor_constants_;
};

}  // namespace engine::models::qwen3_tts
