#pragma once
// Waiting in tests for what code under test does on its own queues.

#include <chrono>
#include <thread>

namespace qmaudio::testing {

// Polls until the condition holds; false when it never does. Bounded generously, since the
// machine may be busy: the answer, not the wait, is what a test checks.
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qmaudio::testing
