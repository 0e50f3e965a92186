#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/models/chatterbox/t3_decode_runner.h"
#include "ggml-cpp.h"

namespace engine::models::chatterbox {

struct T3PrefillBackendOutput {
    std::vector<float> logits;  // batch x V, the last position of each row
    T3BackendCacheState cache;  // prefix + sequence steps
};

// Uploads one layer's prefix keys or values: host is step-major P x B x W and goes to the
// tensor batch-major through the scratch. Throws "T3 prefill runner prefix state size mismatch".
void write_prefix_tensor(const engine::core::TensorValue& tensor, const std::vector<float>& host, std::int64_t batch,
                         std::int64_t prefix, std::int64_t width, std::vector<float>& scratch);

// out = (P + L) x B x W, step-major: the prefix block unchanged, then the batch-major new block
// (B x L x W) at steps P.. . Throws "T3 prefill runner prefix merge size mismatch" /
// "T3 prefill runner dynamic merge size mismatch".
void merge_layer_state(const std::vector<float>& prefix, const std::vector<float>& fresh, std::int64_t batch,
                       std::int64_t prefix_steps, std::int64_t steps, std::int64_t width, std::vector<float>& out);

// The transformer over a whole input after a cached prefix, in one graph fixed to (B, P, L).
class T3PrefillBackendRunner {
public:
    // Throws "T3 prefill runner requires positive batch/seq_len and non-negative prefix" and the
    // allocation failures of the graph.
    T3PrefillBackendRunner(std::shared_ptr<T3DecodeBackendOwner> owner, std::shared_ptr<const T3InferenceWeights> weights,
                           std::int64_t batch, std::int64_t prefix, std::int64_t sequence);
    ~T3PrefillBackendRunner();
    T3PrefillBackendRunner(const T3PrefillBackendRunner&) = delete;
    T3PrefillBackendRunner& operator=(const T3PrefillBackendRunner&) = delete;

    std::int64_t batch() const { return batch_; }
    std::int64_t prefix() const { return prefix_; }
    std::int64_t sequence() const { return sequence_; }
    const engine::core::BackendConfig& config() const { return config_; }

    // input: batch x sequence x D embeddings; prefix: a state of `prefix` steps.
    T3PrefillBackendOutput run(const std::vector<float>& input, const T3BackendCacheState& prefix);

private:
    std::shared_ptr<T3DecodeBackendOwner> owner_;
    engine::core::BackendConfig config_;
    std::shared_ptr<const T3InferenceWeights> weights_;
    std::int64_t batch_ = 0;
    std::int64_t prefix_ = 0;
    std::int64_t sequence_ = 0;
    std::int64_t width_ = 0;
    std::int64_t vocab_ = 0;
    std::int64_t heads_ = 0;
    std::int64_t head_dim_ = 0;
    engine::core::GgmlContextPtr context_;
    engine::core::BackendBufferPtr buffer_;  // the inputs
    ggml_gallocr_ptr allocator_;             // the graph's intermediates and outputs
    ggml_cgraph* graph_ = nullptr;
    engine::core::HostGraphPlan plan_;
    engine::core::TensorValue input_;
    engine::core::TensorValue positions_;
    engine::core::TensorValue norm_out_;
    engine::core::TensorValue logits_;
    std::vector<engine::core::TensorValue> prefix_keys_;
    std::vector<engine::core::TensorValue> prefix_values_;
    std::vector<engine::core::TensorValue> new_keys_;
    std::vector<engine::core::TensorValue> new_values_;
    std::vector<float> scratch_;
};

}  // namespace engine::models::chatterbox
