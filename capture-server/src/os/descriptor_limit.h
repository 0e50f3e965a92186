#pragma once
// How many descriptors (files, sockets, pipes) this process may hold open at once.

#include <cstdint>

namespace qmaudio {

struct DescriptorLimit {
  std::uint64_t soft = 0;  // the limit in force
  std::uint64_t hard = 0;  // the most the soft limit may be raised to
};

DescriptorLimit descriptor_limit();

// Raises the soft limit as far toward the hard one as the system accepts, as long-running
// servers do (some systems refuse more than a per-process maximum below the hard limit);
// the limit in force afterwards.
DescriptorLimit raise_descriptor_limit();

}  // namespace qmaudio
