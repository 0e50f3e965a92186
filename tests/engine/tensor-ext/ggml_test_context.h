#pragma once

// An owning ggml context for the tensor-type tests, and CPU computation of one node in it.

#include <cstddef>
#include <memory>

#include "ggml-cpu.h"
#include "ggml.h"

namespace tensor_ext_test {

struct GgmlContextFree {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgmlContext = std::unique_ptr<ggml_context, GgmlContextFree>;

inline GgmlContext make_context(size_t mem_size = size_t{32} << 20, bool no_alloc = false) {
    ggml_init_params params{};
    params.mem_size = mem_size;
    params.mem_buffer = nullptr;
    params.no_alloc = no_alloc;
    return GgmlContext(ggml_init(params));
}

// Computes `out` on the CPU with `threads` threads; the work buffer comes from the context.
inline void compute(ggml_context* ctx, ggml_tensor* out, int threads) {
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_graph_compute_with_ctx(ctx, graph, threads);
}

}  // namespace tensor_ext_test
