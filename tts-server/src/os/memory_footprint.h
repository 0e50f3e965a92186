#pragma once

// How much physical memory the process holds.

#include <cstdint>

namespace qmtts {

// The process's current physical memory use in bytes; 0 when the system does not tell.
std::uint64_t physical_footprint_bytes();

// Hands memory the allocator keeps in its free lists back to the system, so the footprint
// falls once a large owner (a model) has been freed; what is still in use stays.
void release_freed_memory();

}  // namespace qmtts
