/*
 * Prepares talker tests in three steps: describe a tiny model, write it to a directory and load it
 * back as assets, then build a weights runtime over them. The assets travel as a shared pointer to
 * const, so one load can serve several runtimes that differ only in their settings.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/models/qwen3_tts/qwen3_talker_weights.h"
#include "engine/models/qwen3_tts/qwen3_tts_assets.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/temp_directory.h"

namespace engine::models::qwen3_tts::testing {

using test_support::TempDirectory;

inline model_writers::Qwen3TTSTinyModel tiny_talker_model(std::int64_t code_groups = 3) {
    return model_writers::qwen3_talker_reference_model(code_groups);
}

inline std::shared_ptr<const Qwen3TTSAssets> write_and_load(const std::filesystem::path& directory,
                                                            const model_writers::Qwen3TTSTinyModel& model) {
    model_writers::write_qwen3_tts_model(directory, model);
    return load_qwen3_tts_assets(directory);
}

// By default weights and cache are F32 on one CPU thread with the three flags off, so a test sets
// just what it varies.
struct TalkerRuntimeSettings {
    assets::TensorStorageType weight_type = assets::TensorStorageType::f32;
    Qwen3TTSPerfMode perf_mode = Qwen3TTSPerfMode::mixed;
    std::int64_t kv_cache_alignment = 1;
    bool packed_projections = false;
    ggml_type kv_cache_type = GGML_TYPE_F32;
    bool optimized_kv_writes = false;
    bool bf16_activations = false;
    std::int32_t threads = 1;
    core::BackendType backend = core::BackendType::cpu;
};

inline std::shared_ptr<const Qwen3TalkerWeightsRuntime> make_talker_runtime(
    std::shared_ptr<const Qwen3TTSAssets> assets, const TalkerRuntimeSettings& s = {}) {
    core::BackendConfig config;
    config.type = s.backend;
    config.threads = s.threads;
    // Arguments are matched by position: swapping two of the bool settings would still compile.
    return std::make_shared<const Qwen3TalkerWeightsRuntime>(
        std::move(assets), config, std::size_t{32} << 20, std::size_t{8} << 20, std::size_t{8} << 20, s.weight_type,
        s.perf_mode, s.kv_cache_alignment, s.packed_projections, s.kv_cache_type, s.optimized_kv_writes,
        s.bf16_activations);
}

}  // namespace engine::models::qwen3_tts::testing
