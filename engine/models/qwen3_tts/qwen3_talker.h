#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/models/qwen3_tts/qwen3_talker_prefill.h"
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"
#include "engine/models/qwen3_tts/qwen3_tts_generation_options.h"
#include "engine/sampling/hf_sampler_scratch.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"

// Talker generation: a prompt becomes codec frames. The talker chooses each frame's first code,
// the code predictor the others; the frame's code embeddings plus one text row are the talker's
// next input. Graphs, caches and the last prompt stay in the runtime between calls.

namespace engine::models::qwen3_tts {

struct Qwen3TalkerCodes {
    codecs::Qwen3SpeechCodes codes;          // the generated frames
    codecs::Qwen3SpeechCodes decoder_codes;  // reference frames (if any), then the generated ones
};

using Qwen3TalkerFrameCallback = std::function<void(const std::vector<std::int32_t>&)>;

class Qwen3TalkerStepRuntime {
public:
    class Impl;

    // Throws "Qwen3 talker step runtime requires implementation" for a null implementation.
    explicit Qwen3TalkerStepRuntime(std::unique_ptr<Impl> impl);
    ~Qwen3TalkerStepRuntime();
    Qwen3TalkerStepRuntime(const Qwen3TalkerStepRuntime&) = delete;
    Qwen3TalkerStepRuntime& operator=(const Qwen3TalkerStepRuntime&) = delete;

    Qwen3TalkerCodes generate(const Qwen3TalkerPrefill& prefill, const Qwen3TTSGenerationOptions& options,
                              float repetition_penalty, const Qwen3TalkerFrameCallback& on_frame);

    // Drops the cached-step graph; its capacity in rows, 0 when there was none.
    std::int64_t release_cached_step_graph();

private:
    std::unique_ptr<Impl> impl_;
};

class Qwen3Talker {
public:
    explicit Qwen3Talker(Qwen3TTSTalkerConfig config) : config_(std::move(config)) {}

    const Qwen3TTSTalkerConfig& config() const { return config_; }

    std::shared_ptr<const Qwen3TalkerWeightsRuntime> create_weights_runtime(
        std::shared_ptr<const Qwen3TTSAssets> assets, const core::BackendConfig& config, std::size_t graph_arena_bytes,
        std::size_t talker_constant_bytes, std::size_t code_predictor_constant_bytes,
        assets::TensorStorageType weight_type, Qwen3TTSPerfMode perf_mode, std::int64_t kv_cache_alignment,
        bool packed_projections, ggml_type kv_cache_type, bool optimized_kv_writes, bool bf16_activations) const;

    // Throws "Qwen3 talker step runtime requires weights runtime" and "Qwen3 talker step runtime
    // requires positive capacities"; builds no graph.
    std::shared_ptr<Qwen3TalkerStepRuntime> create_step_runtime(
        std::shared_ptr<const Qwen3TalkerWeightsRuntime> weights, std::int64_t prompt_capacity,
        std::int64_t generation_capacity) const;

private:
    Qwen3TTSTalkerConfig config_;
};

// Index of the first maximum; throws "Qwen3 talker cannot select from empty logits".
std::int64_t argmax_index(const std::vector<float>& logits);

// One draw with the talker's sampling rule: top-p not above 0 means 1.
std::int64_t sample_index(const std::vector<float>& logits, std::int32_t top_k, float top_p, float temperature,
                          std::mt19937& rng, const sampling::TorchCudaSamplingPolicy& policy, std::uint64_t seed,
                          std::uint64_t draw_index, sampling::HfSamplerScratch& scratch);

// Minimum length (no EOS at steps 0 and 1), the suppressed top 1024 ids except EOS, and the
// repetition penalty over the first codes emitted so far; in place.
void apply_main_talker_processors(std::vector<float>& logits, const Qwen3TTSTalkerConfig& config,
                                  const std::vector<std::int32_t>& history, std::int64_t step, float penalty,
                                  sampling::HfSamplerScratch& scratch);

}  // namespace engine::models::qwen3_tts
