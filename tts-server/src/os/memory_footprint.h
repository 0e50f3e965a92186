#pragma once

// How much physical memory the process holds.

#include <cstdint>

namespace qmtts {

// The process's current physical memory use in bytes; 0 when the system does not tell.
std::uint64_t physical_footprint_bytes();

}  // namespace qmtts
