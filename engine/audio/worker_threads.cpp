/*
 * Spreads independent items over short-lived threads: one function limits the worker count to what
 * the work justifies, the other cuts the ranges, runs them and carries an exception back to the
 * caller.
 */
#include "engine/audio/worker_threads.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace engine::audio {

size_t resolve_worker_count(size_t requested, size_t items, size_t min_items_per_worker) {
  size_t workers = requested;
  if (workers == 0) workers = std::max<size_t>(1, std::thread::hardware_concurrency());
  // The division rounds down and the outer max lifts 0 to 1: 40000 items at 16384 each allow 2
  // workers, 10000 allow 1.
  const size_t by_work = items / std::max<size_t>(1, min_items_per_worker);
  return std::max<size_t>(1, std::min({workers, items, by_work}));
}

void run_worker_ranges(size_t items, size_t workers,
                       const std::function<void(size_t, size_t, size_t)>& body) {
  workers = std::max<size_t>(1, std::min(workers, items));
  if (workers == 1) {
    body(0, 0, items);
    return;
  }
  // The first items % workers ranges get one extra item: 10 items over 3 workers start at 0, 4 and
  // 7.
  auto range_begin = [&](size_t w) { return items / workers * w + std::min(w, items % workers); };

  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto guarded = [&](size_t w) {
    try {
      body(w, range_begin(w), range_begin(w + 1));
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  size_t started = 1;
  for (; started < workers; ++started) {
    try {
      threads.emplace_back(guarded, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  guarded(0);
  // Ranges whose thread could not be started run here, so none is skipped.
  for (size_t w = started; w < workers; ++w) guarded(w);
  for (auto& thread : threads) thread.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace engine::audio
