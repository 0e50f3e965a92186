#pragma once
// The host clock and the dispatch timers a capture strategy runs on, behind one
// interface, so the strategies' seconds-long back-offs and polls can run on a clock that
// a test moves by hand. The server uses the host clock and the dispatch library's timers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture-server/src/os/dispatch.h"

namespace qmaudio {

// A timer or delayed piece of work; cancelling stops every later run.
class ScheduledWork {
 public:
  virtual ~ScheduledWork() = default;
  virtual void cancel() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Host uptime in nanoseconds.
  virtual std::uint64_t now_ns() const = 0;
  // Runs the handler on the queue every period, the first time one period from now.
  virtual std::shared_ptr<ScheduledWork> every(DispatchQueue& queue, std::chrono::nanoseconds period,
                                               std::function<void()> handler) = 0;
  // Runs the work once on the queue after the delay.
  virtual std::shared_ptr<ScheduledWork> after(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                               std::function<void()> work) = 0;

  // The host clock with the dispatch library's timers; one per process.
  static std::shared_ptr<TimeSource> host();
};

}  // namespace qmaudio
