/*
 * Backs the time interface with the host clock and the dispatch library. Each scheduling call
 * starts a timer or delayed work item on the caller's queue and wraps it in one handle type, whose
 * cancel passes straight through to the wrapped object.
 */
#include "capture-server/src/os/time_source.h"

#include "capture-server/src/os/host_clock.h"

namespace qmaudio {

namespace {

// A dispatch timer or work item behind the common handle.
template <typename Work>
class HostScheduled final : public ScheduledWork {
 public:
  explicit HostScheduled(std::shared_ptr<Work> work) : work_(std::move(work)) {}
  void cancel() override { work_->cancel(); }

 private:
  // Shared ownership keeps the timer or work item alive for as long as the handle exists.
  std::shared_ptr<Work> work_;
};

class HostTimeSource final : public TimeSource {
 public:
  std::uint64_t now_ns() const override { return host_time_ns(); }
  std::shared_ptr<ScheduledWork> every(DispatchQueue& queue, std::chrono::nanoseconds period,
                                       std::function<void()> handler) override {
    return std::make_shared<HostScheduled<DispatchTimer>>(DispatchTimer::start(queue, period, std::move(handler)));
  }
  std::shared_ptr<ScheduledWork> after(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                       std::function<void()> work) override {
    return std::make_shared<HostScheduled<DispatchWorkItem>>(queue.async_after(delay, std::move(work)));
  }
};

}  // namespace

std::shared_ptr<TimeSource> TimeSource::host() {
  // Built on first use; the language makes this initialisation thread-safe, and later calls share
  // the object.
  static const auto source = std::make_shared<HostTimeSource>();
  return source;
}

}  // namespace qmaudio
