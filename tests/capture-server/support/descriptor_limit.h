#pragma once
// The test process's own limit on open descriptors, raised for tests that hold thousands of
// sockets at once.

#include <sys/resource.h>

#include <cstdint>

namespace qmaudio::testing {

// Raises the soft limit to at least `wanted` when the hard limit allows; whether it now does.
inline bool raise_own_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted;
}

}  // namespace qmaudio::testing
