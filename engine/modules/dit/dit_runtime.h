#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/execution_context.h"
#include "engine/modules/dit/dit_config.h"
#include "engine/modules/dit/dit_weight_names.h"
#include "engine/modules/flow/device_denoiser_runtime.h"
#include "engine/sampling/torch_cuda_sampling_policy.h"

// Runs a DiT velocity network on one back end: owns its weights, the prepared conditioning and the
// graph sets reused across calls, and offers single velocity predictions and the whole sampling
// loop on the device. One thread at a time.

namespace engine::modules {

enum class DitTimeEmbedding : std::int32_t { sin_cos = 0, cos_sin = 1, log_spaced = 2 };
enum class DitGuidance : std::int32_t { cfg = 0, apg = 1 };
enum class DitSampler : std::int32_t { euler = 0, ping_pong = 1 };
enum class DitTimeSchedule : std::int32_t { linear = 0, cosine = 1, shifted = 2 };

struct DitRuntimeConfig {
    std::string label = "dit";  // prefix of graph, cache and weight names, timing keys and messages
    DitConfig dit;
    assets::TensorStorageType weight_type = assets::TensorStorageType::native;
    std::uint64_t weight_context_bytes = 4194304;
    std::uint64_t graph_context_bytes = 67108864;
    std::uint64_t graph_nodes = 65536;
    DitTimeEmbedding time_embedding = DitTimeEmbedding::cos_sin;
    double frequency_denominator = 0.0;  // 0 or less: half the frequency width
    double max_period = 10000.0;
    float min_frequency = 0.5f;      // log_spaced only
    float max_frequency = 10000.0f;  // log_spaced only
    float time_scale = 1.0f;
    std::int32_t modulation_type = 0;  // ggml type of the modulation bank: F32, F16 or BF16
    DitGuidance guidance = DitGuidance::cfg;
    std::int32_t context_mode = 1;  // 1: context keys and values cached per conditioning; 0: raw context inputs
    DeviceDenoiserOptimizations optimizations;
};

// Float data is row-major with the branch slowest: branch c of every array starts at row c * batch.
struct DitConditioning {
    std::int64_t batch = 1;           // B
    std::int64_t frames = 0;          // T
    std::int64_t branches = 1;        // C: 1, or 2 (conditional, unconditional)
    std::int64_t context_tokens = 0;  // L
    std::vector<float> context;       // [C][B][L][context_width]
    std::vector<float> global_condition;  // [C][B][global_condition_width]
    std::vector<std::int64_t> frame_condition_widths;
    std::vector<std::int64_t> vector_condition_widths;
    std::vector<std::vector<float>> frame_conditions;   // [C][B][T][w] each
    std::vector<std::vector<float>> vector_conditions;  // [C][B][w] each
    std::vector<float> value_mask;                      // optional [C][B][T + learned_tokens]
    std::vector<float> guidance_mask;                   // optional [B][T], APG only
    std::vector<float> layer_condition;                 // [C][B][T][layer_condition_width]

    DitConditioning() = default;
    DitConditioning(DitConditioning&&) = default;
    DitConditioning& operator=(DitConditioning&&) = default;
    DitConditioning(const DitConditioning&) = delete;
    DitConditioning& operator=(const DitConditioning&) = delete;
};

struct DitSamplingRequest {
    DitSampler sampler = DitSampler::euler;
    std::vector<float> latent;    // [B, out_channels, T]
    std::vector<float> schedule;  // B rows of steps + 1 times; empty: generated
    std::int64_t steps = 0;
    DitTimeSchedule schedule_kind = DitTimeSchedule::linear;
    float shift = 1.0f;
    float time_scale = 1.0f;
    float guidance_scale = 1.0f;  // exactly 1: one branch, no guidance
    float apg_orthogonal_mix = 0.0f;
    std::uint64_t seed = 0;
    std::uint64_t* rng_counter = nullptr;  // Philox offset, read and advanced by ping-pong
    sampling::TorchCudaSamplingPolicy sampling_policy;
};

// Accumulated durations in milliseconds; every operation adds its own and never resets them.
struct DitOperationStats {
    double prepare_ms = 0.0;  // graph building or checking
    double upload_ms = 0.0;
    double compute_ms = 0.0;
    double read_ms = 0.0;
};

// One forward pass over caller-assembled tokens. The vectors are referenced, not owned.
struct DitSequenceRequest {
    const std::vector<float>* tokens = nullptr;  // [rows, length, in_channels]
    std::int64_t rows = 0;                       // R
    std::int64_t length = 0;                     // T
    const std::vector<float>* times = nullptr;   // R times, used when bank_row is negative
    const std::vector<float>* auxiliary_times = nullptr;    // optional, R values
    const std::vector<float>* global_conditions = nullptr;  // R * global_condition_width values
    const std::vector<std::int32_t>* positions = nullptr;   // optional, T positions; default 0 .. T - 1
    const std::vector<std::uint8_t>* attention_mask = nullptr;  // optional R * T * T; non-zero: query sees key
    std::int64_t bank_row = -1;  // >= 0: first of R consecutive modulation-bank rows
    std::int64_t output_start = 0;
    std::int64_t output_count = 0;  // 0: every token
    float guidance_scale = 1.0f;
    bool cfg = false;  // R / 2 conditional rows, then R / 2 unconditional rows, combined by CFG
};

// Key/value caches for chunked decoding: one bank per sampling step, each with its own history.
struct DitPrefixCacheConfig {
    std::int64_t capacity = 0;      // key/value slots per cache row
    std::int64_t banks = 0;         // banks (sampling steps)
    std::int64_t rows = 0;          // rows per branch
    std::int64_t branches = 1;      // 1, or 2: each decode combines two halves by CFG
    std::int64_t chunk_tokens = 0;  // e, hidden tokens appended per decode, 0 < e <= capacity
    std::int64_t output_tokens = 0;  // f, tokens whose velocities a decode returns, 0 < f <= 2e
    std::int32_t cache_type = 0;    // ggml type of the caches
    friend bool operator==(const DitPrefixCacheConfig&, const DitPrefixCacheConfig&) = default;
};

class DitRuntime {
public:
    // Loads and uploads the weights. The execution context must outlive the runtime.
    // std::invalid_argument "DiT modulation storage must be F32, F16 or BF16"; configuration and
    // loading errors pass through.
    DitRuntime(core::ExecutionContext& context, const assets::TensorSource& source, DitRuntimeConfig config,
               const DitWeightNames& names);
    ~DitRuntime();
    DitRuntime(const DitRuntime&) = delete;
    DitRuntime& operator=(const DitRuntime&) = delete;

    // Validates (a refused conditioning changes nothing), stores, and refreshes the cached context
    // and the inputs of the current graph set. Messages: label + " invalid conditioning
    // dimensions", " frame conditioning shape mismatch", " vector conditioning shape mismatch",
    // " local conditioning shape mismatch", " conditioning feature shape mismatch", " conditioning
    // mask shape mismatch" (std::invalid_argument).
    void prepare_conditioning(DitConditioning conditioning);

    // The velocity [B, out_channels, T] of one conditioning branch.
    std::vector<float> predict(const std::vector<float>& latent, float t, std::int64_t branch);
    // Both branches in one graph: [2B, out_channels, T], branch 0 first.
    std::vector<float> predict_cfg(const std::vector<float>& latent, float t);
    // The whole sampling loop on the device; the request's latent is not modified.
    std::vector<float> sample(const DitSamplingRequest& request);

    // The adaptive-normalisation rows of n (time, condition) pairs computed once into a device bank;
    // identical inputs do no device work. Returns the bank's row count and row width.
    // std::invalid_argument label + " modulation conditioning shape mismatch".
    std::pair<std::int64_t, std::int64_t> prepare_modulations(const std::vector<float>& times,
                                                              const std::vector<float>& auxiliary_times,
                                                              const std::vector<float>& global_conditions,
                                                              DitOperationStats* stats = nullptr);
    // Velocities [R or R / 2, T', out_channels] of the request's output range. A mask row that sees
    // no key gives that row a zero attention output instead of NaN.
    std::vector<float> predict_sequence(const DitSequenceRequest& request, DitOperationStats* stats = nullptr);

    // Records the cache configuration (an identical one keeps the caches); graphs are built on the
    // first prefill or decode. std::invalid_argument label + " invalid prefix-cache dimensions or
    // int32 row range" and "Hidden-token prefix decoding does not define latent-space projected
    // guidance" (two branches with APG).
    void reserve_prefix_cache(DitPrefixCacheConfig config);
    // Writes `length` hidden tokens [rows * branches, length, in_channels] into a bank; length 0
    // only resets that bank's history.
    void prefill_prefix(const std::vector<float>& tokens, std::int64_t length, std::int64_t bank,
                        DitOperationStats* stats = nullptr);
    // Decodes one chunk of 2e tokens after `history` cached ones (which must be the bank's history):
    // the first e are appended to the cache, the velocities of the last f are returned.
    std::vector<float> predict_prefix(const std::vector<float>& tokens, std::int64_t history, std::int64_t bank,
                                      float guidance_scale, DitOperationStats* stats = nullptr);
    void reset_prefix_cache();
    // As reset, also giving back the caches' memory until the next prefill or decode.
    void release_prefix_buffers();
    // std::logic_error "DiT prefix cache has not been reserved"; std::out_of_range past the banks.
    std::int64_t prefix_tokens(std::int64_t bank) const;

    // Frees every graph, cache and state that can be rebuilt; weights and conditioning values stay.
    void release_graphs();

    // Graph sets built so far (for checking reuse).
    std::uint64_t graph_builds() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::modules
