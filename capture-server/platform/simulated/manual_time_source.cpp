/*
 * Keeps a list of scheduled work and a clock value that moves only when advance is called. advance
 * repeatedly settles the known queues, picks the earliest entry due by the target, sets the clock
 * to its due time and runs it on its queue before looking again. Entries are handed out as
 * ScheduledWork, so a caller can cancel one while advance still holds it.
 */
#include "capture-server/platform/simulated/manual_time_source.h"

#include <algorithm>

namespace qmaudio::platform {

struct ManualTimeSource::Entry final : ScheduledWork {
  std::uint64_t due = 0;
  // Breaks ties between equal due times: the lower number runs first.
  std::uint64_t order = 0;
  std::uint64_t period = 0;  // 0: runs once
  std::shared_ptr<DispatchQueue> queue;
  std::function<void()> work;
  // Guards work and cancelled only. advance takes it while holding lock_, so lock_ must not be
  // taken under it.
  std::mutex lock;
  bool cancelled = false;

  void cancel() override {
    // Declared before the guard, so the work and what it captured are destroyed after the lock is
    // released.
    std::function<void()> dropped;
    std::lock_guard guard(lock);
    cancelled = true;
    dropped = std::move(work);
    work = nullptr;
  }
  bool is_cancelled() {
    std::lock_guard guard(lock);
    return cancelled;
  }
};

ManualTimeSource::ManualTimeSource(std::uint64_t start_ns) : now_(start_ns) {}

std::uint64_t ManualTimeSource::now_ns() const {
  std::lock_guard guard(lock_);
  return now_;
}

std::shared_ptr<ScheduledWork> ManualTimeSource::every(DispatchQueue& queue, std::chrono::nanoseconds period,
                                                       std::function<void()> handler) {
  return add(queue, period, period, std::move(handler));
}

std::shared_ptr<ScheduledWork> ManualTimeSource::after(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                                       std::function<void()> work) {
  return add(queue, delay, std::chrono::nanoseconds(0), std::move(work));
}

std::shared_ptr<ScheduledWork> ManualTimeSource::add(DispatchQueue& queue, std::chrono::nanoseconds delay,
                                                     std::chrono::nanoseconds period, std::function<void()> work) {
  auto entry = std::make_shared<Entry>();
  entry->queue = queue.shared_from_this();
  entry->work = std::move(work);
  // A zero or negative period becomes 0, so such a repeating entry runs once and cannot hold
  // advance at one instant.
  entry->period = static_cast<std::uint64_t>(std::max<std::int64_t>(period.count(), 0));
  std::lock_guard guard(lock_);
  entry->due = now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  entry->order = order_++;
  entries_.push_back(entry);
  const bool known = std::any_of(queues_.begin(), queues_.end(),
                                 [&](const std::weak_ptr<DispatchQueue>& seen) { return seen.lock() == entry->queue; });
  if (!known) queues_.push_back(entry->queue);
  return entry;
}

void ManualTimeSource::settle() {
  // Work on one queue may hand more to another; two rounds catch the usual hand-over.
  for (int round = 0; round < 2; ++round) {
    // Queues are copied out first because the work being waited for may itself call now_ns or add,
    // which take lock_.
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    {
      std::lock_guard guard(lock_);
      std::erase_if(queues_, [](const std::weak_ptr<DispatchQueue>& seen) { return seen.expired(); });
      for (const auto& seen : queues_)
        if (auto queue = seen.lock()) queues.push_back(std::move(queue));
    }
    for (const auto& queue : queues) queue->sync([] {});
  }
}

void ManualTimeSource::advance(std::chrono::nanoseconds by) {
  std::uint64_t target;
  {
    std::lock_guard guard(lock_);
    target = now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(by.count(), 0));
  }
  for (;;) {
    settle();
    std::shared_ptr<Entry> next;
    {
      std::lock_guard guard(lock_);
      std::erase_if(entries_, [](const std::shared_ptr<Entry>& entry) { return entry->is_cancelled(); });
      for (const auto& entry : entries_)
        if (entry->due <= target && (!next || entry->due < next->due ||
                                     (entry->due == next->due && entry->order < next->order)))
          next = entry;
      if (!next) {
        now_ = target;
        break;
      }
      // With a 10 ms timer from 0, advancing by 25 ms stops at 10 and 20, then ends at 25.
      now_ = std::max(now_, next->due);
      if (next->period > 0) {
        next->due += next->period;
        // A fresh number puts the repeat behind work already waiting for the same instant.
        next->order = order_++;
      } else {
        std::erase(entries_, next);
      }
    }
    // The handler keeps its own state between runs, so it is moved out and back.
    std::function<void()> work;
    {
      std::lock_guard guard(next->lock);
      // Cancelled since it was picked.
      if (next->cancelled || !next->work) continue;
      work = std::move(next->work);
      next->work = nullptr;
    }
    next->queue->sync([&work] { work(); });
    if (next->period > 0) {
      std::lock_guard guard(next->lock);
      // The entry is not locked during the run, so a handler may cancel itself; its work is then
      // not put back.
      if (!next->cancelled) next->work = std::move(work);
    }
  }
  settle();
}

}  // namespace qmaudio::platform
