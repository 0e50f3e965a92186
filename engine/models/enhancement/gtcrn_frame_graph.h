#pragma once

// The whole GTCRN network as one ggml graph for exactly one STFT frame. All memory of the past
// enters as cache tensors and leaves as new ones, so the graph is built and allocated once and
// each frame costs uploads, one compute and downloads.

#include <array>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "ggml-backend.h"

struct ggml_cgraph;

namespace engine::audio {

struct GTCRNModelState;

class GTCRNFrameGraph {
public:
    // Builds the graph and allocates every tensor of it in one buffer of the state's back end.
    explicit GTCRNFrameGraph(const GTCRNModelState& model);
    ~GTCRNFrameGraph();
    GTCRNFrameGraph(const GTCRNFrameGraph&) = delete;
    GTCRNFrameGraph& operator=(const GTCRNFrameGraph&) = delete;

    // One frame: 514 floats in, 514 out; every cache vector is replaced by the new cache. A cache
    // of the wrong length fails before anything is computed; after a failed compute the output
    // and the caches are left as they were.
    void run(const float* input, std::array<std::vector<float>, 6>& conv_caches,
             std::array<std::vector<float>, 6>& tra_caches, std::array<std::vector<float>, 2>& inter_caches,
             float* output);

    const GTCRNModelState* model = nullptr;
    core::GgmlContextPtr context;
    core::TensorValue input;
    core::TensorValue intra_h0;
    core::TensorValue intra_ones;
    core::TensorValue inter_ones;
    core::TensorValue tra_ones;
    std::array<core::TensorValue, 6> conv_cache_in;
    std::array<core::TensorValue, 6> tra_cache_in;
    std::array<core::TensorValue, 2> inter_cache_in;
    std::array<core::TensorValue, 6> conv_cache_out;
    std::array<core::TensorValue, 6> tra_cache_out;
    std::array<core::TensorValue, 2> inter_cache_out;
    core::TensorValue output;
    std::vector<float> output_host;
    ggml_cgraph* graph = nullptr;
    core::BackendBufferPtr buffer;
    ggml_backend_graph_plan_t plan = nullptr;
};

}  // namespace engine::audio
