#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace engine::core {

// A run of consecutive graph nodes that code of the caller's own computes in place of the
// back end. The nodes stay in the graph, so shapes, allocation and the surrounding
// computation remain ordinary ggml.
struct GraphRegion {
    // The region's nodes in graph order; must not be empty.
    std::vector<ggml_tensor*> nodes;
    // The nodes whose values are used outside the region or are graph outputs; must not be
    // empty, each one of the nodes.
    std::vector<ggml_tensor*> outputs;
    // Tensors a scheduler's evaluation callback must not be asked about.
    std::vector<ggml_tensor*> eval_skipped;
};

// Computes one region of one graph (an interface).
class GraphRegionExecutor {
public:
    virtual ~GraphRegionExecutor() = default;
    // Once per allocation: the back end the region's nodes are assigned to, and the segment
    // graph holding exactly the region's nodes.
    virtual void prepare(ggml_backend_t backend, ggml_cgraph* graph) = 0;
    // Success means the region's outputs now hold their values.
    virtual ggml_status compute() = 0;
    // Before the memory the region was prepared for goes away.
    virtual void release() = 0;
};

}  // namespace engine::core
