#pragma once

// A minimal runner for one ggml graph: warm-up runs, then timed runs, on a session's back end.
// It caches the graph of the last (graph context, output) pair and rebuilds for another pair.

#include <string>

#include "engine/core/execution_context.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace engine::runtime {

struct GraphRunTiming {
    double mean_ms = 0.0;  // per timed run
    double runs = 0.0;     // timed runs made
};

class GraphExecutor {
public:
    // The context must outlive the executor; its back end runs the graphs and its default
    // buffer type holds their intermediate tensors. The label starts failure messages.
    explicit GraphExecutor(core::ExecutionContext& context, std::string label = "GraphExecutor");

    GraphExecutor(const GraphExecutor&) = delete;
    GraphExecutor& operator=(const GraphExecutor&) = delete;

    // Builds the graph that computes output (its inputs must already hold data in a back-end
    // buffer), allocates what it needs, computes it warmup_runs times untimed and then
    // max(timed_runs, 1) times timed. Throws std::runtime_error "GraphExecutor::run requires
    // non-null graph context and output tensor", "<label>: graph allocation failed", and
    // "<label>: graph compute failed with status <code> (<text>)" for any compute, warm-up or
    // timed, that does not succeed; a failed run reports no time.
    GraphRunTiming run(ggml_context* graph_context, ggml_tensor* output, int warmup_runs, int timed_runs);

    const std::string& label() const { return label_; }

private:
    void compute() const;

    core::ExecutionContext& context_;
    std::string label_;
    ggml_gallocr_ptr allocator_;
    // Not owned: the caller's graph and its output.
    ggml_context* graph_context_ = nullptr;
    ggml_tensor* output_ = nullptr;
    // Holds the cached graph object, so the caller's context needs no room for it.
    ggml_context_ptr graph_metadata_;
    ggml_cgraph* graph_ = nullptr;
    bool allocated_ = false;
};

}  // namespace engine::runtime
