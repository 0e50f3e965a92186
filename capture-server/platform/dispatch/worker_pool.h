#pragma once
// The elastic pool of worker threads under every queue: a job finds an idle worker or
// gets a new thread, so jobs that block never starve the rest. Idle workers retire.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qmaudio::platform {

class WorkerPool {
 public:
  static WorkerPool& shared();

  void submit(std::function<void()> job);
  // Threads alive now (busy or idle); for tests of the pool's growth and retirement.
  std::size_t thread_count() const;

  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retirement);

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    std::size_t threads = 0;
    std::size_t max_threads;
    std::chrono::milliseconds idle_retirement;
  };
  static void run_worker(std::shared_ptr<State> state);
  // Workers hold the state too, so it outlives the pool object at process exit.
  std::shared_ptr<State> state_;
};

}  // namespace qmaudio::platform
