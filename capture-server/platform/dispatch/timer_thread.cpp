#include "capture-server/platform/dispatch/timer_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qmaudio::platform {

struct TimerThread::State {
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<DispatchWorkItem> item;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  std::mutex lock;
  std::condition_variable changed;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries;
  std::uint64_t next_order = 0;
  bool started = false;
  // Cancelled items stay in the heap until they fall due, up to minutes for a connection's
  // response limit: when the heap has doubled since it was last swept, they are swept out, so
  // its size follows the items still pending, not the connections that came and went.
  std::size_t sweep_at = kFirstSweep;
  static constexpr std::size_t kFirstSweep = 1024;

  void sweep() {
    std::vector<Entry> kept;
    while (!entries.empty()) {
      if (!entries.top().item->is_cancelled()) kept.push_back(entries.top());
      entries.pop();
    }
    kept.shrink_to_fit();
    entries = decltype(entries)(std::greater<>(), std::move(kept));
    sweep_at = std::max(kFirstSweep, entries.size() * 2);
  }
};

TimerThread& TimerThread::shared() {
  static TimerThread timers;
  return timers;
}

TimerThread::TimerThread() : state_(std::make_shared<State>()) {}

void TimerThread::schedule(std::chrono::steady_clock::time_point due, std::shared_ptr<DispatchQueue> queue,
                           std::shared_ptr<DispatchWorkItem> item) {
  std::lock_guard guard(state_->lock);
  // The thread starts with the first timer, so a program that blocks signals first
  // has them blocked here too.
  if (!state_->started) {
    state_->started = true;
    std::thread(run, state_).detach();
  }
  state_->entries.push({due, state_->next_order++, std::move(queue), std::move(item)});
  if (state_->entries.size() >= state_->sweep_at) state_->sweep();
  state_->changed.notify_one();
}

void TimerThread::run(std::shared_ptr<State> state) {
  std::unique_lock guard(state->lock);
  for (;;) {
    if (state->entries.empty()) {
      state->changed.wait(guard);
      continue;
    }
    auto due = state->entries.top().due;
    if (std::chrono::steady_clock::now() < due) {
      state->changed.wait_until(guard, due);
      continue;
    }
    State::Entry entry = state->entries.top();
    state->entries.pop();
    guard.unlock();
    if (!entry.item->is_cancelled()) entry.queue->async_item(entry.item);
    entry = {};
    guard.lock();
  }
}

}  // namespace qmaudio::platform
