#pragma once
// The host clock: a monotonic count of nanoseconds shared by every time stamp.

#include <cstdint>

namespace qmaudio {

std::uint64_t host_time_ns();

}  // namespace qmaudio
