#pragma once

// The "qwen3_tts." session options, read and checked in the order the session is built, so a
// bad option fails before any weight is loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/attention_preference.h"
#include "engine/core/backend_config.h"
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "engine/model_spec/task_kind.h"
#include "engine/options/option_map.h"
#include "ggml.h"

namespace engine::models::qwen3_tts {

struct Qwen3TTSPerfSettings {
    core::AttentionPreference attention = core::AttentionPreference::automatic;
    bool attention_set = false;
    bool packed_projections = false;
    bool optimized_kv_writes = false;
    ggml_type kv_cache_type = GGML_TYPE_F32;
    std::int64_t talker_kv_cache_alignment = 1;
    bool stateful_stream_decoder = false;
    assets::TensorStorageType conv_weight_type = assets::TensorStorageType::f32;
};

// The preset of "qwen3_tts.perf_mode" with the explicit overrides applied; traced. On the CPU
// back end projections are packed unless the options say otherwise.
Qwen3TTSPerfSettings perf_settings_from_options(const runtime::OptionMap& options, core::BackendType backend_type);

// The NPU speech decoder's engine files, resolved against the model directory.
struct Qwen3TTSRknnArtifacts {
    std::string main;
    std::string first;
    std::string window;
};

struct Qwen3TTSSessionSettings {
    std::uint64_t talker_graph_arena_bytes = 33554432;
    std::uint64_t speech_encoder_graph_arena_bytes = 33554432;
    std::uint64_t speech_decoder_graph_arena_bytes = 33554432;
    std::uint64_t speaker_encoder_graph_arena_bytes = 33554432;
    std::uint64_t talker_constant_context_bytes = 4194304;
    std::uint64_t code_predictor_constant_context_bytes = 4194304;
    std::uint64_t speech_decoder_constant_context_bytes = 4194304;
    assets::TensorStorageType talker_weight_type = assets::TensorStorageType::native;
    assets::TensorStorageType speech_encoder_weight_type = assets::TensorStorageType::native;
    assets::TensorStorageType speech_decoder_weight_type = assets::TensorStorageType::native;
    assets::TensorStorageType conv_weight_type = assets::TensorStorageType::f32;
    bool mem_saver = false;
    bool stitch_decode = false;
    std::int64_t voice_prompt_cache_slots = 1;
    Qwen3TTSPerfSettings perf;
    bool bf16_activations = false;
    Qwen3TTSPerfMode talker_attention = Qwen3TTSPerfMode::mixed;
    // Set only when the execution plan puts the speech decoder on the NPU.
    std::optional<Qwen3TTSRknnArtifacts> rknn_speech_decoder;
};

// Every session option in the session's construction order: the flags, the cache size, the
// performance settings, the activation type, the talker attention mode (resolved on the
// session's back end for a talker of head_dim), the sizes, the storage types, the execution
// plan (NPU engine files resolved against model_directory), and finally the refusal of any
// "qwen3_tts." key the session does not know. Keys of other families pass.
Qwen3TTSSessionSettings read_qwen3_tts_session_settings(const runtime::OptionMap& options, ggml_backend_t backend,
                                                        core::BackendType backend_type, std::int64_t head_dim,
                                                        const std::filesystem::path& model_directory);

// Throws the model type's message when it does not offer the task.
void check_qwen3_tts_task(Qwen3TTSModelType type, runtime::VoiceTaskKind task);

// "<key> currently supports only native, f32, f16, bf16, and q8_0" unless one of those.
void validate_matmul_weight_storage(assets::TensorStorageType type, const std::string& key);
// "qwen3_tts.conv_weight_type currently supports only native, f32, and f16" unless one of those.
void validate_conv_weight_storage(assets::TensorStorageType type);

}  // namespace engine::models::qwen3_tts
