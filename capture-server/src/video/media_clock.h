#pragma once
// Sample times of the capture sessions on the host clock, the time base of every
// statistic and event of the server.

#include <cstdint>
#include <optional>

#include "capture-server/src/os/media_clock_source.h"
#include "capture-server/src/video/media_time.h"

namespace qmaudio::MediaClock {

// Nothing for a time that is not a number, or one before the host clock's zero.
std::optional<std::uint64_t> hostNs(const MediaTime& time, const IMediaClockSource* clock);

}  // namespace qmaudio::MediaClock
