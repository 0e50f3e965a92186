#pragma once

#include <cstdint>
#include <string>

namespace engine::core {

struct ProcessMemoryPeak {
    std::uint64_t resident_peak_bytes = 0;
    std::uint64_t physical_footprint_peak_bytes = 0;
    // Where the figures come from; empty when the system could not be asked.
    std::string source;
};

// Zeros and an empty source when the system query fails.
ProcessMemoryPeak process_memory_peak();
// The host memory the system could hand out now, in bytes; 0 when the query fails.
std::uint64_t available_host_memory_bytes();

}  // namespace engine::core
