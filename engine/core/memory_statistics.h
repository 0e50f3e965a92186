#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The kernel's memory statistics of the host and of this process. The implementation for
// the platform lives in platform/.

namespace engine::core {

struct HostMemoryStatistics {
    // Memory the system could hand out now without swapping.
    std::uint64_t available_bytes = 0;
};

struct TaskMemoryStatistics {
    std::uint64_t resident_peak_bytes = 0;
    // The closest figure the platform has to a peak physical footprint.
    std::uint64_t footprint_peak_bytes = 0;
    // Names where the figures come from.
    std::string source;
};

std::optional<HostMemoryStatistics> query_host_memory_statistics();
std::optional<TaskMemoryStatistics> query_task_memory_statistics();

}  // namespace engine::core
