#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/ggml_handles.h"

struct ggml_context;

// Metadata contexts whose pool the engine allocates itself. ggml ends the process when it
// cannot allocate a context's pool, and again when a graph or tensor does not fit in one; an
// arena made here reports the first as an OutOfMemoryError and is never smaller than the graphs
// it is made for.

namespace engine::core {

// What one build puts into its context: `graphs` graphs of `node_capacity` nodes, at most one
// tensor per node (a graph cannot hold more), plus `extra_tensors` that are not nodes of any
// graph (inputs, caches kept beside the graphs).
struct GraphArenaNeeds {
    std::size_t graphs = 1;
    std::size_t node_capacity = 0;
    std::size_t extra_tensors = 0;
};

// Pool bytes the needs take; saturates instead of wrapping.
std::size_t graph_arena_needed_bytes(const GraphArenaNeeds& needs);

// The configured size, raised to what the needs take when it is smaller. For callers that hand
// the size on (a prepared graph's metadata capacity) rather than make the context themselves.
std::size_t raised_graph_arena_bytes(std::uint64_t configured_bytes, const GraphArenaNeeds& needs);

// Owns a no-allocation ggml context and the pool it lives in.
class GraphArena {
public:
    GraphArena() = default;
    GraphArena(GraphArena&& other) noexcept = default;
    GraphArena& operator=(GraphArena&& other) noexcept;
    GraphArena(const GraphArena&) = delete;
    GraphArena& operator=(const GraphArena&) = delete;
    ~GraphArena() = default;

    ggml_context* get() const noexcept { return context_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(context_); }
    void reset() noexcept;

    // A context of exactly `bytes` (at least one alignment unit). A pool that cannot be
    // allocated throws OutOfMemoryError naming `what`.
    static GraphArena with_bytes(std::size_t bytes, const std::string& what);

private:
    struct PoolDeleter {
        void operator()(void* pool) const noexcept;
    };
    // Declared before the context so that the context is freed first.
    std::unique_ptr<void, PoolDeleter> pool_;
    GgmlContextPtr context_;
};

// The arena for a graph build whose size comes from an option or a configuration. A configured
// size below what the graphs need is raised to that need, so an in-range option never leaves a
// graph or tensor without room.
GraphArena make_graph_arena(std::uint64_t configured_bytes, const GraphArenaNeeds& needs, const std::string& what);

}  // namespace engine::core
