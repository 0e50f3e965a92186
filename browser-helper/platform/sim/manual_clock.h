#pragma once
// A clock that moves only when someone sleeps on it: tests and the simulated system run on it
// deterministically, with no real waiting.
#include "browser-helper/src/workflow/clock.h"

namespace platform::sim {

class ManualClock final : public workflow::Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_(start_ms) {}
  std::uint64_t now_ms() override { return now_; }
  void sleep_ms(std::uint64_t ms) override { now_ += ms; }
  void advance(std::uint64_t ms) { now_ += ms; }

 private:
  std::uint64_t now_;
};

}  // namespace platform::sim
