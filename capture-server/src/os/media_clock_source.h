#pragma once
// A capture session's clock, which stamps the media samples it delivers. The host-time
// clock needs no conversion; any other clock converts its times onto the host clock.

#include "capture-server/src/video/media_time.h"

namespace qmaudio {

class IMediaClockSource {
 public:
  virtual ~IMediaClockSource() = default;
  virtual bool isHostTimeClock() const = 0;
  // The host-clock time (in seconds, as a media time) of a time on this clock.
  virtual MediaTime convertToHostTime(const MediaTime& time) const = 0;
};

}  // namespace qmaudio
