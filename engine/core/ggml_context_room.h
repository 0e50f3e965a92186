#pragma once

#include <cstddef>

#include "ggml.h"

// ggml stops the process when an object does not fit in a context's pool, so owners of
// fixed-size metadata contexts check the room first and report a full pool as an error.

namespace engine::core {

// Bytes left in the context's pool.
inline std::size_t ggml_context_room(const ggml_context* ctx) {
    const std::size_t size = ggml_get_mem_size(ctx);
    const std::size_t used = ggml_used_mem(ctx);
    return used < size ? size - used : 0;
}

// Whether one more tensor descriptor (or a graph view, which is smaller) fits.
inline bool ggml_context_fits_tensor(const ggml_context* ctx) {
    return ggml_context_room(ctx) >= ggml_tensor_overhead();
}

// Whether a graph of this node capacity fits.
inline bool ggml_context_fits_graph(const ggml_context* ctx, std::size_t node_capacity) {
    return ggml_context_room(ctx) >= ggml_graph_overhead_custom(node_capacity, false);
}

}  // namespace engine::core
