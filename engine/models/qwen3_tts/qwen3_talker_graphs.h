#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/constant_tensor_cache.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/graph_workspace.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"
#include "engine/modules/decoder/decoder_stack_modules.h"
#include "engine/runtime/transformer_kv_cache.h"

// The talker as a causal decoder over embedding rows, on the weights runtime's back end: one
// graph for the whole prompt and one single-row graph over a fixed-capacity cache that lives in
// the graph. Failures are std::runtime_error.

namespace engine::models::qwen3_tts {

// A causal decoder's sizes: the code predictor's configuration holds exactly these, and the
// talker's are copied into the same record.
using Qwen3DecoderSizes = Qwen3TTSCodePredictorConfig;

Qwen3DecoderSizes talker_decoder_sizes(const Qwen3TTSTalkerConfig& talker);

// Throws "Qwen3 talker attention configuration is invalid" for a head count, key/value head count
// or head width below 1.
void require_qwen3_attention_sizes(const Qwen3DecoderSizes& sizes);

// The decoder configuration both talker graphs and the code predictor share: the runtime's packed
// projections, BF16 rounding, attention mode and KV type passed on.
modules::CausalDecoderConfig qwen3_decoder_config(const Qwen3DecoderSizes& sizes,
                                                  const Qwen3TalkerWeightsRuntime& runtime);

modules::DecoderLayerWeights make_qwen3_decoder_layer_weights(const TalkerLayerWeights& layer,
                                                              core::ConstantTensorCache& constants);
modules::CausalDecoderWeights make_qwen3_decoder_weights(const std::vector<TalkerLayerWeights>& layers,
                                                         const assets::TensorDataF32& norm,
                                                         const core::TensorValue& head,
                                                         core::ConstantTensorCache& constants);

class TalkerPrefillGraph {
public:
    struct OutputWithCache {
        std::vector<float> logits;
        std::int64_t vocab_size = 0;
        std::vector<float> hidden;
        std::int64_t hidden_size = 0;
        std::int64_t tokens = 0;
        // The graph's own output tensors: valid while the graph lives and is not run again.
        std::vector<core::TensorValue> keys;
        std::vector<core::TensorValue> values;
    };

    TalkerPrefillGraph(std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime, std::int64_t capacity);
    ~TalkerPrefillGraph();
    TalkerPrefillGraph(const TalkerPrefillGraph&) = delete;
    TalkerPrefillGraph& operator=(const TalkerPrefillGraph&) = delete;

    OutputWithCache run_with_state(const std::vector<float>& rows);

    std::int64_t capacity() const { return capacity_; }
    const Qwen3TalkerWeightsRuntime* runtime() const { return runtime_.get(); }
    bool has_mask() const { return mask_ != nullptr; }
    // The back-end bytes the allocator planned for the graph's inputs and nodes (weights apart).
    std::size_t planned_bytes() const;

private:
    std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime_;
    std::int64_t capacity_ = 0;
    core::GraphArena context_;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* positions_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    ggml_tensor* hidden_ = nullptr;
    ggml_tensor* logits_ = nullptr;
    std::vector<ggml_tensor*> keys_;
    std::vector<ggml_tensor*> values_;
    ggml_cgraph* graph_ = nullptr;
    core::GallocrPtr allocator_;
};

class TalkerCachedStepGraph {
public:
    struct Durations {
        double input_upload_ms = 0.0;
        double mask_upload_ms = 0.0;
        double compute_ms = 0.0;
        double output_read_ms = 0.0;
        double kv_copy_ms = 0.0;
    };

    // The capacity is `requested` rounded up to the runtime's KV alignment.
    TalkerCachedStepGraph(std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime, std::int64_t requested);
    ~TalkerCachedStepGraph();
    TalkerCachedStepGraph(const TalkerCachedStepGraph&) = delete;
    TalkerCachedStepGraph& operator=(const TalkerCachedStepGraph&) = delete;

    // Fills the cache with the prompt's keys and values, or with every valid row of an older graph.
    void import_prefill_state(const TalkerPrefillGraph::OutputWithCache& prefill, const TalkerCachedStepGraph* older);

    // Runs one row at the cache's end, writing its keys and values in place; logits and hidden
    // state are written into the given vectors (resized once).
    void step(std::span<const float> row, std::vector<float>& logits, std::vector<float>& hidden);

    std::int64_t capacity() const { return capacity_; }
    const Qwen3TalkerWeightsRuntime* runtime() const { return runtime_.get(); }
    const runtime::TransformerKVCache& cache() const { return *cache_; }
    Durations& durations() { return durations_; }
    // The step graph as built, for profiles.
    ggml_cgraph* graph() const { return graph_; }

private:
    void open_mask_through(std::int64_t last);

    std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime_;
    std::int64_t capacity_ = 0;
    core::GraphArena context_;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* position_ = nullptr;
    ggml_tensor* write_index_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    ggml_tensor* hidden_ = nullptr;
    ggml_tensor* logits_ = nullptr;
    std::vector<std::uint16_t> host_mask_;
    std::int64_t mask_open_ = 0;  // leading mask entries set to 0 on the back end
    std::optional<runtime::TransformerKVCache> cache_;
    ggml_cgraph* graph_ = nullptr;
    core::GallocrPtr allocator_;
    Durations durations_;
};

// A BF16 round trip of the value when `round` is set, else the value itself.
core::TensorValue round_bf16_if(core::ModuleBuildContext& context, const core::TensorValue& value, bool round);

// Milliseconds since `start` on the steady clock.
double qwen3_elapsed_ms(std::chrono::steady_clock::time_point start);

// `requested` rounded up to a multiple of `alignment`; throws "Qwen3 talker KV cache alignment
// exceeds supported capacity" when that passes the int64 range.
std::int64_t aligned_talker_capacity(std::int64_t requested, std::int64_t alignment);

// Largest memory one talker request may hold (qwen3_talker_request_bytes): it grows with the
// prompt's rows and the frames asked for, so a long enough text would exhaust any machine.
inline constexpr std::uint64_t k_qwen3_talker_max_request_bytes = std::uint64_t{4} << 30;

// What a request of `prompt_rows` rows and up to `steps` generated frames holds on the runtime's
// sizes and settings: the prompt graph, the step cache and, in flash mode, the prompt's mask.
std::uint64_t qwen3_talker_request_bytes(const Qwen3TalkerWeightsRuntime& runtime, std::int64_t prompt_rows,
                                         std::int64_t steps);
// Most prompt rows a request of `steps` frames may have within k_qwen3_talker_max_request_bytes;
// 0 when even one row passes it.
std::int64_t qwen3_talker_max_prompt_rows(const Qwen3TalkerWeightsRuntime& runtime, std::int64_t steps);
// "the 4096 MiB limit", as the refusals name it.
std::string qwen3_talker_memory_limit_text();

}  // namespace engine::models::qwen3_tts
