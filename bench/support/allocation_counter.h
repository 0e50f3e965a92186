#pragma once

// Counts every heap allocation of the process, so a benchmark can show what one frame or chunk
// allocates. Replaces the global operator new: include it from exactly one source file of a
// benchmark program.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench_support {

inline std::atomic<std::size_t> heap_allocation_count{0};

inline std::size_t heap_allocations() {
    return heap_allocation_count.load(std::memory_order_relaxed);
}

}  // namespace bench_support

// The replacements pair malloc with free on purpose; GCC cannot see that they replace the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    bench_support::heap_allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
