// The descriptor limit through getrlimit and setrlimit.

#include <sys/resource.h>

#include <climits>
#include <vector>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include "capture-server/src/os/descriptor_limit.h"

namespace qmaudio {

namespace {

DescriptorLimit as_limit(const rlimit& limit) {
  const auto figure = [](rlim_t value) {
    return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
  };
  return {figure(limit.rlim_cur), figure(limit.rlim_max)};
}

// Soft limits to try, highest first: the hard limit itself, then the per-process caps some
// systems hold setrlimit to whatever the hard limit says.
std::vector<rlim_t> soft_limits_to_try(rlim_t hard) {
  std::vector<rlim_t> tries{hard};
#ifdef __APPLE__
  int most = 0;
  std::size_t size = sizeof most;
  if (::sysctlbyname("kern.maxfilesperproc", &most, &size, nullptr, 0) == 0 && most > 0 &&
      static_cast<rlim_t>(most) < hard)
    tries.push_back(static_cast<rlim_t>(most));
  if (static_cast<rlim_t>(OPEN_MAX) < tries.back()) tries.push_back(OPEN_MAX);
#endif
  return tries;
}

}  // namespace

DescriptorLimit descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  return as_limit(limit);
}

DescriptorLimit raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  for (rlim_t target : soft_limits_to_try(limit.rlim_max)) {
    if (target <= limit.rlim_cur) break;
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) break;
  }
  return descriptor_limit();
}

}  // namespace qmaudio
