#include "capture-server/platform/dispatch/worker_pool.h"

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>

namespace qmaudio::platform {

namespace {
// Enough for every connection the server admits to block at once, plus the program's
// own serial queues; beyond it jobs wait for a worker.
constexpr std::size_t kMaxThreads = 512;
constexpr std::chrono::milliseconds kIdleRetirement{5000};

void report_escaped_exception(const char* what) {
  std::string line = std::string("[audio] work item failed: ") + what + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}
}  // namespace

WorkerPool& WorkerPool::shared() {
  // Never destroyed: timer threads and detached workers may still submit while the process
  // exits, after the destructors of statics have run.
  static WorkerPool* const pool = new WorkerPool(kMaxThreads, kIdleRetirement);
  return *pool;
}

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retirement)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->idle_retirement = idle_retirement;
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock guard(state_->lock);
  state_->jobs.push_back(std::move(job));
  // Every queued job needs a worker of its own: idle workers claim jobs one each.
  if (state_->jobs.size() <= state_->idle) {
    state_->wake.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;
  ++state_->threads;
  guard.unlock();
  std::thread(run_worker, state_).detach();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

void WorkerPool::run_worker(std::shared_ptr<State> state) {
  std::unique_lock guard(state->lock);
  for (;;) {
    if (state->jobs.empty()) {
      ++state->idle;
      bool woken = state->wake.wait_for(guard, state->idle_retirement, [&] { return !state->jobs.empty(); });
      --state->idle;
      if (!woken) {
        --state->threads;
        return;
      }
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    guard.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      report_escaped_exception(error.what());
    } catch (...) {
      report_escaped_exception("unknown exception");
    }
    job = nullptr;
    guard.lock();
  }
}

}  // namespace qmaudio::platform
