#pragma once
// A value behind its own lock. Every read and every write is one locked section, so a
// read followed by a write is two.

#include <mutex>
#include <utility>

namespace qmaudio {

template <typename T>
class Locked {
 public:
  explicit Locked(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  T value_;
};

}  // namespace qmaudio
