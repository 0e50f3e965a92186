#pragma once

// The descriptor limit of the test process itself: a test that holds thousands of sockets
// raises its soft limit first (within the hard limit), and says so when it cannot.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace test_support {

// The soft limit on open descriptors in force now (0 when it cannot be read).
inline std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Raises the soft limit to at least `wanted` where the hard limit allows (never lowers it);
// whether the limit in force is now at least `wanted`.
inline bool raise_descriptor_limit(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        const rlim_t raised = limit.rlim_max == RLIM_INFINITY
                                  ? static_cast<rlim_t>(wanted)
                                  : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
        limit.rlim_cur = raised;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return descriptor_limit() >= wanted;
}

}  // namespace test_support
