/*
 * Runs one ggml graph repeatedly and reports the mean time. A run passes through three stages:
 * build the graph if the context or output changed, allocate its tensors if that is still to be
 * done, then compute. The cached pointers and the allocated flag carry the first two stages over
 * to later calls with the same pair.
 */
#include "engine/runtime/graph_executor.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/core/backend_graph.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace engine::runtime {

namespace {

constexpr std::size_t graph_node_capacity = 32768;

}  // namespace

GraphExecutor::GraphExecutor(core::ExecutionContext& context, std::string label)
    : context_(context), label_(std::move(label)) {
    // Without a back end the allocator stays null, and the first run reports this as a failed
    // allocation.
    if (context_.backend() != nullptr) {
        allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(context_.backend())));
    }
}

GraphRunTiming GraphExecutor::run(ggml_context* graph_context, ggml_tensor* output, int warmup_runs, int timed_runs) {
    if (graph_context == nullptr || output == nullptr) {
        throw std::runtime_error("GraphExecutor::run requires non-null graph context and output tensor");
    }
    if (graph_ == nullptr || graph_context != graph_context_ || output != output_) {
        graph_context_ = graph_context;
        output_ = output;
        graph_ = nullptr;
        // The earlier allocation belonged to the replaced graph, so the new one must go through
        // the allocator before any compute.
        allocated_ = false;
        if (!graph_metadata_) {
            // The context has room for the metadata of one graph of this node capacity and
            // allocates no tensor data. That is why it must be reset before another graph is built
            // in it.
            const ggml_init_params params{ggml_graph_overhead_custom(graph_node_capacity, false), nullptr, true};
            graph_metadata_.reset(ggml_init(params));
        } else {
            ggml_reset(graph_metadata_.get());
        }
        graph_ = ggml_new_graph_custom(graph_metadata_.get(), graph_node_capacity, false);
        ggml_build_forward_expand(graph_, output_);
    }
    if (!allocated_) {
        if (!allocator_ || !ggml_gallocr_alloc_graph(allocator_.get(), graph_)) {
            throw std::runtime_error(label_ + ": graph allocation failed");
        }
        // Set only after success, so a run after a failed allocation keeps the built graph and
        // tries to allocate again.
        allocated_ = true;
    }
    for (int run = 0; run < warmup_runs; ++run) {
        compute();
    }
    const int runs = std::max(timed_runs, 1);
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        compute();
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Three timed runs taking 30 ms together give a mean of 10 and a count of 3.
    return {elapsed_ms / runs, static_cast<double>(runs)};
}

void GraphExecutor::compute() const {
    // A failed compute leaves the output undefined, so it must never be timed as a run.
    const ggml_status status = core::compute_backend_graph(context_.backend(), graph_, nullptr);
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(label_ + ": graph compute failed with status " + std::to_string(status) + " (" +
                                 ggml_status_to_string(status) + ")");
    }
}

}  // namespace engine::runtime
