#include <sys/resource.h>

#include <climits>
#include <cstdint>

#include "tts-server/src/os/descriptor_limit.h"

namespace qmtts {

namespace {

std::uint64_t in_force(const rlimit& limit) {
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::uint64_t current_descriptor_limit() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? in_force(limit) : 0;
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t target = limit.rlim_max;
#if defined(OPEN_MAX)
    // Some systems (macOS) report an unlimited hard limit yet refuse a soft one above their
    // per-process maximum: start from that maximum there.
    if (target == RLIM_INFINITY || target > static_cast<rlim_t>(OPEN_MAX)) target = OPEN_MAX;
#endif
    // Where even that is refused, halve until accepted, as far down as the limit in force.
    while (target > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit.rlim_cur = target;
            break;
        }
        target = limit.rlim_cur + (target - limit.rlim_cur) / 2;
        if (target == limit.rlim_cur) break;
    }
    return in_force(limit);
}

}  // namespace qmtts
