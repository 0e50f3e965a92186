#include "capture-server/src/video/media_clock.h"

#include "capture-server/src/os/host_clock.h"

namespace qmaudio::MediaClock {

std::optional<std::uint64_t> hostNs(const MediaTime& time, const IMediaClockSource* clock) {
  if (!time.isNumeric()) return std::nullopt;
  const MediaTime host = clock != nullptr && !clock->isHostTimeClock() ? clock->convertToHostTime(time) : time;
  if (!host.isNumeric() || host.value < 0) return std::nullopt;
  // Seconds to host ticks (ticks × numer ÷ denom are nanoseconds), rounded half away from
  // zero, then back through the clock's own conversion so both paths agree.
  const HostClock::Timebase base = HostClock::timebase();
  const unsigned __int128 scale = static_cast<unsigned __int128>(host.timescale) * base.numer;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(host.value) * 1'000'000'000u * base.denom;
  const unsigned __int128 ticks = (2 * scaled + scale) / (2 * scale);
  return HostClock::nanoseconds(static_cast<std::uint64_t>(ticks));
}

}  // namespace qmaudio::MediaClock
