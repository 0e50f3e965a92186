#pragma once

// The FlashSR network as one ggml graph for a fixed input length on the model's back end.

#include <cstdint>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_cgraph;
struct ggml_tensor;

namespace engine::audio {

struct FlashSrWeights;

class FlashSrGraph {
public:
    // Builds, allocates and plans the graph for n samples; the weights must outlive the graph.
    // Throws "FlashSR graph input length must be positive" for n < 1.
    FlashSrGraph(const FlashSrWeights& weights, std::int64_t input_length);
    ~FlashSrGraph();
    FlashSrGraph(const FlashSrGraph&) = delete;
    FlashSrGraph& operator=(const FlashSrGraph&) = delete;

    std::int64_t input_length() const { return input_length_; }
    // 3 n output samples; another sample count throws "FlashSR input size changed without
    // rebuilding graph" and leaves the graph usable.
    std::vector<float> run(const std::vector<float>& samples);

private:
    const FlashSrWeights& weights_;
    std::int64_t input_length_ = 0;
    core::GgmlContextPtr context_;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* output_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_ptr allocator_;
    ggml_backend_graph_plan_t plan_ = nullptr;
};

}  // namespace engine::audio
