#pragma once

#include <cstddef>
#include <functional>

namespace engine::audio {

// How many workers to use for `items` independent pieces of work when the caller asked for
// `requested` threads (0: one per hardware thread). Never more than there are items, nor more
// than the work can keep busy: each worker gets at least `min_items_per_worker` items, so a
// huge request never starts threads that would only wait.
size_t resolve_worker_count(size_t requested, size_t items, size_t min_items_per_worker = 1);

// Splits [0, items) into `workers` contiguous, nearly equal ranges and runs
// body(worker, begin, end) for each: worker 0 on the calling thread, the others on short-lived
// threads joined before the call returns. The first exception of any worker is rethrown after
// all have finished; when the system refuses a thread, its range runs on the calling thread.
void run_worker_ranges(size_t items, size_t workers,
                       const std::function<void(size_t worker, size_t begin, size_t end)>& body);

}  // namespace engine::audio
