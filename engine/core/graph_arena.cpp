/*
 * Sizes and creates ggml metadata contexts over a pool that the engine allocates. The needs of a
 * build become a byte count through saturating arithmetic, the configured size is raised to that
 * count, and with_bytes allocates the pool and then puts the context in it. Teardown runs the
 * other way round, context before pool.
 */
#include "engine/core/graph_arena.h"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/core/out_of_memory_error.h"
#include "ggml.h"

namespace engine::core {

namespace {

// At least ggml's own alignment for a context pool, and a whole cache line.
constexpr std::size_t k_pool_alignment = 64;
// Leaves one alignment unit of headroom, so that rounding a saturated size up to a multiple of 64
// cannot wrap.
constexpr std::size_t k_max_bytes = std::numeric_limits<std::size_t>::max() - k_pool_alignment;

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > k_max_bytes - std::min(b, k_max_bytes) ? k_max_bytes : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    return b != 0 && a > k_max_bytes / b ? k_max_bytes : a * b;
}

}  // namespace

// Two graphs of 100 nodes with 5 extra tensors take 2 graph overheads plus 2 * 100 + 5 = 205
// tensor overheads.
std::size_t graph_arena_needed_bytes(const GraphArenaNeeds& needs) {
    const std::size_t per_graph = saturating_add(ggml_graph_overhead_custom(needs.node_capacity, false),
                                                 saturating_mul(needs.node_capacity, ggml_tensor_overhead()));
    return saturating_add(saturating_mul(needs.graphs, per_graph),
                          saturating_mul(needs.extra_tensors, ggml_tensor_overhead()));
}

void GraphArena::PoolDeleter::operator()(void* pool) const noexcept {
    ::operator delete(pool, std::align_val_t{k_pool_alignment});
}

GraphArena& GraphArena::operator=(GraphArena&& other) noexcept {
    if (this != &other) {
        // Frees the old context before its pool; moving pool_ in first would free memory the old
        // context still points into.
        reset();
        pool_ = std::move(other.pool_);
        context_ = std::move(other.context_);
    }
    return *this;
}

void GraphArena::reset() noexcept {
    context_.reset();
    pool_.reset();
}

GraphArena GraphArena::with_bytes(std::size_t bytes, const std::string& what) {
    const std::size_t whole = std::min(k_max_bytes, std::max<std::size_t>(bytes, 1));
    // Rounds up to whole units: 100 bytes become 128, while 0 is first raised to 1 and then
    // becomes 64.
    const std::size_t size = (whole + k_pool_alignment - 1) / k_pool_alignment * k_pool_alignment;
    GraphArena arena;
    arena.pool_.reset(::operator new(size, std::align_val_t{k_pool_alignment}, std::nothrow));
    if (!arena.pool_) {
        throw OutOfMemoryError(what);
    }
    arena.context_.reset(ggml_init({.mem_size = size, .mem_buffer = arena.pool_.get(), .no_alloc = true}));
    return arena;
}

std::size_t raised_graph_arena_bytes(std::uint64_t configured_bytes, const GraphArenaNeeds& needs) {
    const std::size_t configured =
        configured_bytes > k_max_bytes ? k_max_bytes : static_cast<std::size_t>(configured_bytes);
    return std::max(configured, graph_arena_needed_bytes(needs));
}

GraphArena make_graph_arena(std::uint64_t configured_bytes, const GraphArenaNeeds& needs, const std::string& what) {
    return GraphArena::with_bytes(raised_graph_arena_bytes(configured_bytes, needs), what);
}

}  // namespace engine::core
