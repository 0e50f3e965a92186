#include "capture-server/src/os/time_source.h"

#include "capture-server/src/os/host_clock.h"

namespace qmaudio {

namespace {

class HostTimer final : public ScheduledWork {
 public:
  explicit HostTimer(std::shared_ptr<DispatchTimer> timer) : timer_(std::move(timer)) {}
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<DispatchTimer> timer_;
};

class HostDelayedWork final : public ScheduledWork {
 public:
  explicit HostDelayedWork(std::shared_ptr<DispatchWorkItem> item) : item_(std::move(item)) {}
  void cancel() override { item_->cancel(); }

 private:
  std::shared_ptr<DispatchWorkItem> item_;
};

class HostTimeSource final : public TimeSource {
 public:
  std::uint64_t now_ns() const override { return host_time_ns(); }
  std::shared_ptr<ScheduledWork> every(DispatchQueue& queue, std::chrono::nanoseconds period,
                                       std::function<void()> handler) override {
    return std::make_shared<HostTimer>(DispatchTimer::start(queue, period, std::move(handler)));
  }
  std::shared_ptr<ScheduledWork> after(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                       std::function<void()> work) override {
    return std::make_shared<HostDelayedWork>(queue.async_after(delay, std::move(work)));
  }
};

}  // namespace

std::shared_ptr<TimeSource> TimeSource::host() {
  static const auto source = std::make_shared<HostTimeSource>();
  return source;
}

}  // namespace qmaudio
