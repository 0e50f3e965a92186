#include <ctime>

#include "capture-server/src/os/host_clock.h"

namespace qmaudio {

std::uint64_t host_time_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

namespace HostClock {

// The monotonic clock counts nanoseconds, so a tick is one nanosecond.
Timebase timebase() {
  static const Timebase base{1, 1};
  return base;
}

std::uint64_t nanoseconds(std::uint64_t ticks) {
  const Timebase base = timebase();
  return ticks * base.numer / base.denom;
}

}  // namespace HostClock

}  // namespace qmaudio
