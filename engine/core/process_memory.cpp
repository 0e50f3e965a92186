/*
 * Reduces the process and host memory queries to plain values, turning a failed query into zeros
 * so that callers handle neither an optional nor an error.
 */
#include "engine/core/process_memory.h"

#include "engine/core/memory_statistics.h"

namespace engine::core {

ProcessMemoryPeak process_memory_peak() {
    const auto stats = query_task_memory_statistics();
    if (!stats) {
        return {};
    }
    return ProcessMemoryPeak{stats->resident_peak_bytes, stats->footprint_peak_bytes, stats->source};
}

std::uint64_t available_host_memory_bytes() {
    const auto stats = query_host_memory_statistics();
    return stats ? stats->available_bytes : 0;
}

}  // namespace engine::core
