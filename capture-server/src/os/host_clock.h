#pragma once
// The host clock: a monotonic count shared by every time stamp. Hardware time stamps
// come in host-clock ticks; HostClock turns them into nanoseconds on the same line.

#include <cstdint>

namespace qmaudio {

std::uint64_t host_time_ns();

namespace HostClock {

struct Timebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};

// The platform's tick timebase, read once.
Timebase timebase();

// ticks × numer ÷ denom in unsigned 64-bit arithmetic.
std::uint64_t nanoseconds(std::uint64_t ticks);

}  // namespace HostClock

}  // namespace qmaudio
