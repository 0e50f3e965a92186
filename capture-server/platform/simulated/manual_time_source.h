#pragma once
// A clock that only a test moves. Timers and delayed work fall due as the test advances
// the clock: each runs on its queue with the clock standing at its due time, and the
// clock waits for it (and for every queue it has seen) before it moves on, so a minute of
// strategy time passes in milliseconds and in a fixed order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture-server/src/os/time_source.h"

namespace qmaudio::platform {

class ManualTimeSource final : public TimeSource, public std::enable_shared_from_this<ManualTimeSource> {
 public:
  explicit ManualTimeSource(std::uint64_t start_ns);

  std::uint64_t now_ns() const override;
  std::shared_ptr<ScheduledWork> every(DispatchQueue& queue, std::chrono::nanoseconds period,
                                       std::function<void()> handler) override;
  std::shared_ptr<ScheduledWork> after(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                       std::function<void()> work) override;

  // Moves the clock forward, running everything that falls due on the way in due order.
  // Call it from a test thread, never from a queue.
  void advance(std::chrono::nanoseconds by);
  // Waits until every queue the clock has seen has run what it was given so far.
  void settle();

 private:
  struct Entry;
  std::shared_ptr<ScheduledWork> add(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                     std::chrono::nanoseconds period, std::function<void()> work);

  mutable std::mutex lock_;
  std::uint64_t now_;
  std::uint64_t order_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::weak_ptr<DispatchQueue>> queues_;
};

}  // namespace qmaudio::platform
