#pragma once
// What produces a track's audio: a microphone, the sound of chosen applications, or a
// test tone. Once started, a strategy delivers blocks to its sink and events to the log
// on its own queues until it is stopped.

#include <memory>
#include <optional>
#include <string>

#include "capture-server/src/capture/event_log.h"
#include "capture-server/src/capture/track_sink.h"

namespace qmaudio {

class CaptureStrategy {
 public:
  virtual ~CaptureStrategy() = default;
  // The failure's text when the strategy could not start.
  virtual std::optional<std::string> start(std::shared_ptr<TrackSink> sink, std::shared_ptr<EventLog> events) = 0;
  // Ends delivery; returns once the strategy has stopped.
  virtual void stop() = 0;
};

}  // namespace qmaudio
