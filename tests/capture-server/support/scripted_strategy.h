#pragma once
// A capture strategy for tests: hands its sink a tenth of a second of audio when it
// starts (or fails to start with a given text) and counts its starts and stops.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture-server/src/capture/capture_strategy.h"
#include "capture-server/src/os/host_clock.h"

namespace qmaudio::testing {

class ScriptedStrategy final : public CaptureStrategy {
 public:
  explicit ScriptedStrategy(std::optional<std::string> failure = std::nullopt,
                            std::chrono::milliseconds stop_time = std::chrono::milliseconds(0))
      : failure_(std::move(failure)), stop_time_(stop_time) {}

  std::optional<std::string> start(std::shared_ptr<TrackSink> sink, std::shared_ptr<EventLog> events) override {
    ++starts;
    if (failure_) return failure_;
    sink->write(std::vector<float>(1600, 0.1f), 16000, host_time_ns());
    events->append("track_started", JsonObject{{"track", sink->name()}});
    return std::nullopt;
  }
  void stop() override {
    std::this_thread::sleep_for(stop_time_);
    ++stops;
  }

  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;

 private:
  std::optional<std::string> failure_;
  std::chrono::milliseconds stop_time_;
};

}  // namespace qmaudio::testing
