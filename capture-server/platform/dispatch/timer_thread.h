#pragma once
// One thread that hands delayed work items to their queues when they fall due.

#include <chrono>
#include <memory>

#include "capture-server/src/os/dispatch.h"

namespace qmaudio::platform {

class TimerThread {
 public:
  static TimerThread& shared();
  void schedule(std::chrono::steady_clock::time_point due, std::shared_ptr<DispatchQueue> queue,
                std::shared_ptr<DispatchWorkItem> item);

 private:
  TimerThread();
  struct State;
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qmaudio::platform
