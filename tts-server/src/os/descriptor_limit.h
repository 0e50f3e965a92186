#pragma once

// The process's limit on open descriptors.

#include <cstdint>

namespace qmtts {

// Raises the soft limit as far toward the hard limit as the system accepts (some refuse
// values above their own per-process maximum: the highest accepted is kept), and returns the
// soft limit then in force (the old one when nothing could be raised; 0 when unreadable).
std::uint64_t raise_descriptor_limit();

// The soft limit in force (0 when unreadable).
std::uint64_t current_descriptor_limit();

}  // namespace qmtts
