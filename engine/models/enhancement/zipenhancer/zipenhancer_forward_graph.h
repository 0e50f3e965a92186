#pragma once

// The ZipEnhancer network for one frame count T as an allocated ggml graph on the model's back
// end, with the relative-position constants of its Zipformer layers filled. The model state
// caches one and replaces it when T changes; it borrows the state's back end and weights.

#include <array>
#include <cstdint>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipformer_layer.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_shape.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace engine::audio {

inline constexpr std::int64_t kZipEnhancerBins = 201;
inline constexpr std::size_t kZipEnhancerGraphNodes = 65536;

// A host copy of one output: its four logical dims and values, last dim fastest.
struct ZipEnhancerHostArray {
    std::array<std::int64_t, 4> dims{};
    std::vector<float> values;
};

struct ZipEnhancerGraphOutput {
    ZipEnhancerHostArray magnitude;
    ZipEnhancerHostArray phase_real;
    ZipEnhancerHostArray phase_imag;
};

class ZipEnhancerForwardGraph {
public:
    // Throws "ZipEnhancer backend is not initialized", "ZipEnhancer forward graph frame count
    // must be positive", "failed to initialize ZipEnhancer forward graph context", "failed to
    // allocate ZipEnhancer forward graph" and the errors of the network's builders.
    ZipEnhancerForwardGraph(const ZipEnhancerModelState& state, std::int64_t frames);
    ~ZipEnhancerForwardGraph();
    ZipEnhancerForwardGraph(const ZipEnhancerForwardGraph&) = delete;
    ZipEnhancerForwardGraph& operator=(const ZipEnhancerForwardGraph&) = delete;

    std::int64_t frames() const { return frames_; }
    int node_count() const;
    const std::vector<zipenhancer::GraphConstant>& constants() const { return constants_; }

    // `input` is [1, 2, T, 201], bin fastest. Throws "ZipEnhancer forward graph input size
    // mismatch" and "ZipEnhancer forward graph compute failed".
    ZipEnhancerGraphOutput run(const std::vector<float>& input) const;

private:
    ggml_backend_t backend_ = nullptr;
    core::BackendType backend_type_ = core::BackendType::cpu;
    std::int64_t frames_ = 0;
    core::GgmlContextPtr context_;
    std::vector<zipenhancer::GraphConstant> constants_;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* magnitude_ = nullptr;
    ggml_tensor* phase_real_ = nullptr;
    ggml_tensor* phase_imag_ = nullptr;
    core::TensorShape magnitude_shape_;
    core::TensorShape phase_shape_;
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    ggml_backend_graph_plan_t plan_ = nullptr;
};

// The state's graph for T: the cached one when built for T, else (the old one released first)
// a new one. A failed build leaves the state without a graph.
const ZipEnhancerForwardGraph& zipenhancer_graph_for(const ZipEnhancerModelState& state, std::int64_t frames);

}  // namespace engine::audio
