#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "engine/core/ggml_handles.h"
#include "ggml-alloc.h"
#include "tests/support/expected_error.h"

namespace engine::core::testing {

using test_support::expect_error;

// A context for tensor descriptors and one graph; data lives in back-end buffers.
inline GgmlContextPtr make_graph_context(std::size_t tensors = 32) {
    ggml_init_params params{
        .mem_size = tensors * ggml_tensor_overhead() + ggml_graph_overhead(), .mem_buffer = nullptr, .no_alloc = true};
    return GgmlContextPtr(ggml_init(params));
}

// The thread count a CPU back end hands a node, seen from inside a custom op.
inline int threads_seen_by(ggml_backend_t backend) {
    static std::atomic<int> seen{0};
    seen = 0;
    GgmlContextPtr ctx = make_graph_context(4);
    ggml_tensor* input = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
    ggml_tensor* out = ggml_map_custom1(
        ctx.get(), input, [](ggml_tensor*, const ggml_tensor*, int, int nth, void*) { seen = nth; }, GGML_N_TASKS_MAX,
        nullptr);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    return seen;
}

}  // namespace engine::core::testing
