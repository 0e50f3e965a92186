#pragma once

// The private state of DitRuntime, shared by its conditioning and its sampling sources.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/backend_weight_store.h"
#include "engine/core/constant_tensor_cache.h"
#include "engine/core/prepared_graph.h"
#include "engine/modules/dit/dit_module.h"
#include "engine/modules/dit/dit_runtime.h"
#include "engine/modules/flow/device_denoiser_runtime.h"

namespace engine::modules {

// Adds one operation's durations to the caller's statistics, when there are any.
inline void add_dit_stats(DitOperationStats* stats, double prepare, double upload, double compute, double read) {
    if (stats == nullptr) return;
    stats->prepare_ms += prepare;
    stats->upload_ms += upload;
    stats->compute_ms += compute;
    stats->read_ms += read;
}

// Milliseconds since a point of the steady clock, for the operation statistics.
inline double dit_elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct DitRuntime::Impl {
    // One graph set for a (branches, with_step, sampler) key and the conditioning's shape.
    struct State {
        std::int64_t branches = 1;
        std::int64_t uploaded_offset = 0;
        std::unique_ptr<core::ConstantTensorCache> inputs;
        std::unique_ptr<DeviceDenoiserRuntime> denoiser;
        bool with_step = false;
        DitSampler sampler = DitSampler::euler;
        core::TensorValue latent;
        core::TensorValue time;
        core::TensorValue guidance_scale;
        core::TensorValue apg_time;
        core::TensorValue apg_parameter;
        core::TensorValue step;
        core::TensorValue noise;
        core::TensorValue next_time;
        core::TensorValue row_index;
        // Sampling graphs whose modulation rows come from the sampling bank (otherwise from the time
        // input), and the per-step index of those rows.
        bool banked = false;
        core::TensorValue bank_row;
        DitForwardInputs forward;
        std::vector<core::TensorValue> frame_inputs;
        std::vector<core::TensorValue> vector_inputs;
        core::TensorValue raw_context;
        core::TensorValue global_input;
        core::TensorValue layer_input;
        core::TensorValue value_mask;
        core::TensorValue positions;
        core::TensorValue apg_mask;
        core::TensorValue prediction;
    };

    struct ModulationState {
        std::unique_ptr<core::PreparedGraph> graphs;
        core::TensorValue time;
        core::TensorValue auxiliary_time;
        core::TensorValue global;
        core::TensorValue bank;
        std::int64_t rows = 0;
        std::int64_t global_rows = 0;
        bool auxiliary = false;
        std::vector<float> last_times, last_auxiliary, last_global;
    };

    // The modulation rows of every step of one sampling call, computed before its loop: they depend
    // on the step times alone (no global condition), which the schedule fixes in advance.
    // The storage outlives a change of step count (sampling graphs read it, so they are rebuilt only
    // when it grows); the graph that fills it is rebuilt for each row count.
    struct SamplingBank {
        std::unique_ptr<core::ConstantTensorCache> storage;
        core::TensorValue bank;  // [capacity, (6 num_layers + 2) H] F32
        std::int64_t capacity = 0;
        std::unique_ptr<core::PreparedGraph> graphs;
        core::TensorValue features;  // [rows, time_frequency_width] host time features
        std::int64_t rows = 0;       // rows the graph fills; 0: no graph
    };

    struct SequenceKey {
        std::int64_t rows = 0, length = 0;
        bool bank = false, auxiliary = false, mask = false;
        std::int64_t output_start = 0, output_count = 0;
        bool cfg = false;
        friend bool operator==(const SequenceKey&, const SequenceKey&) = default;
    };

    struct SequenceState {
        SequenceKey key;
        std::unique_ptr<core::PreparedGraph> graphs;
        core::TensorValue tokens, positions, time, auxiliary_time, global, row_index, mask, row_visible, scale;
        core::TensorValue output;
    };

    struct PrefixInputs {
        core::TensorValue tokens, positions, mask, slots, rows, scale;
    };

    struct PrefixState {
        DitPrefixCacheConfig config;
        std::vector<std::int64_t> histories;
        std::unique_ptr<core::PreparedGraph> graphs;
        std::int64_t prefill_length = -1;  // the length the graphs were built for; -1: none
        bool allocated = false;
        std::vector<DitContextKV> caches;
        PrefixInputs prefill, decode;
        std::vector<std::size_t> decode_graph;
        std::vector<core::TensorValue> decode_output;
        std::int64_t mask_history = -1;
        float last_scale = std::numeric_limits<float>::quiet_NaN();

        // Every history empty and nothing remembered of the last decode's uploads.
        void forget_histories() {
            std::fill(histories.begin(), histories.end(), 0);
            mask_history = -1;
            last_scale = std::numeric_limits<float>::quiet_NaN();
        }
    };

    Impl(core::ExecutionContext& context, const assets::TensorSource& source, DitRuntimeConfig config,
         const DitWeightNames& names);

    void prepare(DitConditioning conditioning);
    void prepare_context();
    void upload_conditions(std::int64_t offset);
    State& ensure(std::int64_t branches, bool with_step, DitSampler sampler, bool banked = false);
    std::int64_t sampling_bank_rows(std::int64_t steps) const;
    // Values of one row of modulations: six per layer and two for the final norm, each of the
    // hidden width.
    std::int64_t modulation_width() const;
    void ensure_sampling_bank(std::int64_t rows);
    std::vector<float> time_features(const std::vector<float>& times, std::int64_t rows) const;
    std::vector<float> predict(const std::vector<float>& latent, const std::vector<float>& times,
                               std::int64_t branches, std::int64_t offset);
    std::vector<float> sample(const DitSamplingRequest& request);
    void release_graphs();

    DeviceDenoiserGraph build_phase(core::ModuleBuildContext& context, State& state);
    core::TensorValue build_guidance(core::ModuleBuildContext& context, State& state, const core::TensorValue& velocity);
    core::TensorValue build_sampling_step(core::ModuleBuildContext& context, State& state);
    std::string message(const char* text) const { return label + text; }

    void ensure_graph_frequencies();
    core::TensorValue embed_time(core::ModuleBuildContext& context, const core::TensorValue& times,
                                 const std::vector<LinearWeights>& projections) const;
    std::pair<std::int64_t, std::int64_t> prepare_modulations(const std::vector<float>& times,
                                                              const std::vector<float>& auxiliary_times,
                                                              const std::vector<float>& global_conditions,
                                                              DitOperationStats* stats);
    std::vector<float> predict_sequence(const DitSequenceRequest& request, DitOperationStats* stats);
    void build_sequence(const DitSequenceRequest& request, const SequenceKey& key);
    void reserve_prefix_cache(const DitPrefixCacheConfig& config);
    void ensure_prefix_graphs(std::int64_t length);
    void build_prefix_graph(std::size_t graph, const PrefixInputs& inputs, std::int64_t bank, bool decode);
    void reset_prefix_host_state();
    void prefill_prefix(const std::vector<float>& tokens, std::int64_t length, std::int64_t bank,
                        DitOperationStats* stats);
    std::vector<float> predict_prefix(const std::vector<float>& tokens, std::int64_t history, std::int64_t bank,
                                      float guidance_scale, DitOperationStats* stats);

    core::ExecutionContext& context;
    std::string label;
    DitRuntimeConfig config;
    core::BackendWeightStore store;
    DitModule module;
    DitWeights weights;
    DitConditioning conditioning;
    bool prepared = false;
    std::vector<float> frequencies;
    std::unique_ptr<core::ConstantTensorCache> context_cache;
    std::unique_ptr<core::PreparedGraph> context_graph;
    core::TensorValue context_input;
    std::vector<DitContextKV> context_kv;
    std::unique_ptr<SamplingBank> sampling_bank;
    std::unique_ptr<State> state;
    std::unique_ptr<core::ConstantTensorCache> frequency_cache;
    core::TensorValue frequency_tensor;
    std::unique_ptr<ModulationState> modulation;
    std::unique_ptr<SequenceState> sequence;
    std::unique_ptr<PrefixState> prefix;
    std::uint64_t graph_builds = 0;
};

}  // namespace engine::modules
