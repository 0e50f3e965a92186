#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/tensor_value.h"
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"
#include "engine/sampling/hf_sampler_scratch.h"

// The code predictor fills codes 1 .. G-1 of a frame, one position each, after the talker's
// hidden state and code 0. Every position of every frame is known in advance, so a two-position
// prefill graph and one single-position graph per later code are built, allocated and fed their
// static inputs once, over one cache of G positions they share; per frame only rows change.
// On the CPU the same graphs also run as one chain: each code is chosen inside the computation
// and its embedding becomes the next graph's input, so a frame is one computation instead of one
// per code (one thread wake-up, no upload or read-back in between).

namespace engine::models::qwen3_tts {

class CodePredictorGraph {
public:
    struct StepGraph {
        ggml_tensor* input = nullptr;
        ggml_tensor* position = nullptr;
        ggml_tensor* write_index = nullptr;
        ggml_tensor* mask = nullptr;
        ggml_tensor* logits = nullptr;
        ggml_cgraph* graph = nullptr;
    };

    // Chooses a code from its logits; may throw (the chain rethrows after its computation). In a
    // chain it is called one code at a time, possibly on one of the back end's worker threads.
    using CodeChooser = std::function<std::int64_t(const std::vector<float>& logits)>;

    struct Durations {
        double input_upload_ms = 0.0;
        double compute_ms = 0.0;
        double output_read_ms = 0.0;
    };

    explicit CodePredictorGraph(std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime);
    ~CodePredictorGraph();
    CodePredictorGraph(const CodePredictorGraph&) = delete;
    CodePredictorGraph& operator=(const CodePredictorGraph&) = delete;

    std::int64_t groups() const { return groups_; }
    std::size_t step_graph_count() const { return steps_.size(); }
    std::int64_t cache_position() const { return cache_position_; }
    Durations& durations() { return durations_; }
    sampling::HfSamplerScratch& sampler_scratch() { return sampler_scratch_; }

    // Two talker-width rows (hidden state, embedding of code 0); logits of code 1.
    void run_prefill(std::span<const float> rows, std::vector<float>& logits);
    // Step graph j (from 1) over the embedding of code j; logits of code j + 1.
    void run_step(std::int64_t j, std::span<const float> row, std::vector<float>& logits);
    // Whether run_chain is available (a CPU back end and more than two code groups).
    bool has_chain() const { return chain_graph_ != nullptr; }
    // Step graph j (from 1) as built, for profiles.
    ggml_cgraph* step_graph(std::int64_t j) const { return steps_.at(static_cast<std::size_t>(j - 1)).graph; }
    // The prefill and every step in one computation; codes 1 .. G-1 of the frame into `codes`,
    // each chosen by `choose` in order, exactly as run_prefill and run_step would give them.
    void run_chain(std::span<const float> rows, const CodeChooser& choose, std::vector<std::int32_t>& codes);

private:
    struct ChainLink {
        CodePredictorGraph* owner = nullptr;
        std::int64_t j = 0;
    };

    static void choose_in_chain(ggml_tensor* dst, const ggml_tensor* input, const ggml_tensor* logits, int ith,
                                int nth, void* userdata);
    void build_chain_graph(core::ModuleBuildContext& context);
    core::TensorValue project_input(core::ModuleBuildContext& context, const core::TensorValue& rows) const;
    void build_prefill_graph(core::ModuleBuildContext& context, core::ConstantTensorCache& constants);
    void build_step_graph(core::ModuleBuildContext& context, core::ConstantTensorCache& constants, std::int64_t j);
    void upload_static_inputs();
    void compute(ggml_cgraph* graph, const char* failure);
    void read_logits(const ggml_tensor* tensor, std::vector<float>& logits);

    std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime_;
    std::int64_t groups_ = 0;
    core::GraphArena context_;
    std::vector<core::TensorValue> key_caches_;
    std::vector<core::TensorValue> value_caches_;
    ggml_tensor* prefill_input_ = nullptr;
    ggml_tensor* prefill_positions_ = nullptr;
    ggml_tensor* prefill_mask_ = nullptr;
    ggml_tensor* prefill_logits_ = nullptr;
    ggml_cgraph* prefill_graph_ = nullptr;
    std::vector<StepGraph> steps_;
    ggml_cgraph* chain_graph_ = nullptr;
    std::vector<ChainLink> chain_links_;
    // What one chain computation shares with its choosing nodes.
    const CodeChooser* chain_choose_ = nullptr;
    std::vector<std::int32_t>* chain_codes_ = nullptr;
    std::vector<float> chain_logits_;
    std::exception_ptr chain_error_;
    std::int64_t cache_position_ = 0;
    core::BackendBufferPtr buffer_;
    Durations durations_;
    sampling::HfSamplerScratch sampler_scratch_;
};

}  // namespace engine::models::qwen3_tts
