#pragma once

// The DeepFilterNet2 network for a fixed frame count T as one ggml graph on the model's back
// end: encoder, ERB decoder and deep-filter decoder over the features [1, 1, T, 32] (ERB) and
// [1, 2, T, 96] (spectrum). The state caches one graph and replaces it when T changes. The
// weights stay in the state's store; the graph must not outlive the state.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_state.h"
#include "engine/core/backend_graph.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_shape.h"
#include "ggml-alloc.h"

namespace engine::audio {

inline constexpr std::size_t kDeepFilterNet2GraphNodes = 65536;

struct Tensor4 {
    std::int64_t batch = 1;
    std::int64_t channels = 0;
    std::int64_t frames = 0;
    std::int64_t bins = 0;
    std::vector<float> data;  // row-major [1, channels, frames, bins]
};

// Throws "DeepFilterNet2 <name> shape must be [1,C,T,F]" and "DeepFilterNet2 <name> value count mismatch".
Tensor4 tensor4_from_values(const std::vector<float>& values, const std::vector<std::int64_t>& shape, const std::string& name);

using DeepFilterNet2GraphOutput = DeepFilterNet2Outputs;

class DeepFilterNet2ForwardGraph {
public:
    // Throws "failed to initialize DeepFilterNet2 forward graph context", "failed to allocate
    // DeepFilterNet2 forward graph" and the layer errors (a missing or misshapen weight).
    DeepFilterNet2ForwardGraph(const DeepFilterNet2WeightMap& weights, ggml_backend_t backend,
                               core::BackendType backend_type, std::int64_t frames);
    ~DeepFilterNet2ForwardGraph();
    DeepFilterNet2ForwardGraph(const DeepFilterNet2ForwardGraph&) = delete;
    DeepFilterNet2ForwardGraph& operator=(const DeepFilterNet2ForwardGraph&) = delete;

    std::int64_t frames() const { return frames_; }
    int node_count() const;

    // Throws "DeepFilterNet2 feature input shape mismatch" unless the features are [1, 1, T, 32]
    // and [1, 2, T, 96] for this graph's T, and "DeepFilterNet2 forward graph compute failed".
    DeepFilterNet2GraphOutput run(const Tensor4& feat_erb, const Tensor4& feat_spec) const;

private:
    DeepFilterNet2Tensor read_tensor(const ggml_tensor* tensor, const core::TensorShape& shape) const;

    ggml_backend_t backend_ = nullptr;
    std::int64_t frames_ = 0;
    core::GgmlContextPtr context_;
    ggml_tensor* feat_erb_input_ = nullptr;
    ggml_tensor* feat_spec_input_ = nullptr;
    std::array<ggml_tensor*, 4> outputs_{};
    std::array<core::TensorShape, 4> output_shapes_{};
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    ggml_backend_graph_plan_t host_plan_ = nullptr;
};

// The state's graph for T, built (after the old one is destroyed) when absent or built for
// another T. The caller holds the state's mutex.
const DeepFilterNet2ForwardGraph& deepfilternet2_graph_for(const DeepFilterNet2ModelState& state, std::int64_t frames);

}  // namespace engine::audio
