#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/backend_config.h"
#include "engine/core/backend_graph.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "ggml-cpp.h"

namespace engine::models::chatterbox {

// One layer's cached keys or values on the host, step-major: element (s, b, j) at
// (s * batch + b) * W + j.
struct T3BackendLayerState {
    std::vector<float> keys;
    std::vector<float> values;
};

// Everything needed to resume a sequence on another runner.
struct T3BackendCacheState {
    std::uint64_t batch = 0;        // 0 in an imported state skips the batch check
    std::uint64_t hidden_size = 0;  // W; 0 in an imported state skips the width check
    std::uint64_t heads = 0;
    std::uint64_t head_dim = 0;
    std::int64_t steps = 0;
    std::vector<T3BackendLayerState> layers;
};

// The back end all runners of one component compute on.
struct T3DecodeBackendOwner {
    engine::core::BackendConfig config;
    const engine::core::ExecutionContext* execution_context = nullptr;
};

// Whether graphs built for one configuration serve another: same type, device and thread count.
bool same_t3_backend(const engine::core::BackendConfig& a, const engine::core::BackendConfig& b);

// Makes an owner on the weights' execution context; throws
// "T3 backend owner requires loaded backend weights" when the weights were not uploaded.
std::shared_ptr<T3DecodeBackendOwner> make_t3_decode_backend_owner(const engine::core::BackendConfig& config,
                                                                   const T3InferenceWeights& weights);

// The transformer for one new position per batch row (or a block of consecutive positions), over
// per-row key/value caches kept on the back end. One graph, built once and recomputed for every
// step. A block of n positions gives every value a step of one position gives, bit for bit, as
// long as its products stay on the dot kernels (fewer than kT3DotKernelColumns columns).
class T3DecodeBackendRunner {
public:
    // Throws "T3DecodeBackendRunner requires positive batch and cache_steps" and the allocation
    // failures of the graph.
    T3DecodeBackendRunner(std::shared_ptr<T3DecodeBackendOwner> owner, std::shared_ptr<const T3InferenceWeights> weights,
                          std::int64_t batch, std::int64_t capacity, std::int64_t positions_per_step = 1);
    ~T3DecodeBackendRunner();
    T3DecodeBackendRunner(const T3DecodeBackendRunner&) = delete;
    T3DecodeBackendRunner& operator=(const T3DecodeBackendRunner&) = delete;

    std::int64_t batch() const { return batch_; }
    std::int64_t capacity() const { return capacity_; }
    std::int64_t positions_per_step() const { return block_; }
    std::int64_t steps() const { return state_.steps; }
    const engine::core::BackendConfig& config() const { return config_; }

    void import_state(const T3BackendCacheState& state);
    // The cache state with keys and values read back for positions 0..steps-1.
    T3BackendCacheState export_state() const;
    // While on, every step appends its new keys and values to the runner's own cache state.
    void set_capture(bool capture) { capture_ = capture; }
    // The runner's own cache state (holds keys and values only for captured steps).
    const T3BackendCacheState& state() const { return state_; }

    // n consecutive positions from `position` for every row (1 <= n <= positions_per_step);
    // input is batch x n x W, the result batch x n x V logits. A short block is padded: the open
    // positions past it are written, and overwritten by whatever comes next, but never counted.
    // Throws "T3DecodeBackendRunner step exceeds cache capacity" when the block does not fit.
    std::vector<float> step(const std::vector<float>& input, std::int64_t position);

private:
    std::shared_ptr<T3DecodeBackendOwner> owner_;
    engine::core::BackendConfig config_;
    std::shared_ptr<const T3InferenceWeights> weights_;
    engine::core::GgmlContextPtr context_;
    engine::core::BackendBufferPtr buffer_;  // the inputs and the caches
    ggml_gallocr_ptr allocator_;             // the graph's intermediates and outputs
    ggml_cgraph* graph_ = nullptr;
    engine::core::HostGraphPlan plan_;
    std::int64_t batch_ = 0;
    std::int64_t capacity_ = 0;
    std::int64_t block_ = 1;
    std::int64_t width_ = 0;
    std::int64_t heads_ = 0;
    std::int64_t head_dim_ = 0;
    engine::core::TensorValue input_;
    engine::core::TensorValue position_;
    engine::core::TensorValue write_index_;
    engine::core::TensorValue mask_;
    engine::core::TensorValue norm_out_;
    engine::core::TensorValue logits_;
    std::vector<std::vector<engine::core::TensorValue>> key_caches_;    // layer, row
    std::vector<std::vector<engine::core::TensorValue>> value_caches_;  // layer, row
    T3BackendCacheState state_;
    bool capture_ = false;
    std::vector<float> host_mask_;
    std::vector<std::int32_t> host_positions_;
    std::vector<std::int32_t> host_write_index_;
    std::vector<float> host_input_;
};

// Matrix products with this many columns or more take the tiled kernels, which sum in another
// order than the dot kernels of a decode step.
inline constexpr std::int64_t kT3DotKernelColumns = 32;

}  // namespace engine::models::chatterbox
