#pragma once

#include <cstddef>
#include <functional>

// Short-lived worker threads for host-side loops over an index range: either split into one
// contiguous range per worker (even work, per-worker scratch) or claimed a chunk at a time
// (uneven work). The calling thread is always one of the workers, and a thread the system
// refuses costs parallelism, never work.

namespace engine::core {

// How many workers to use for `items` independent pieces of work when the caller asked for
// `requested` threads (0: one per processor the calling thread may run on). Never more than
// there are items, nor more than the work can keep busy: each worker gets at least
// `min_items_per_worker` items, so a huge request never starts threads that would only wait.
// At least 1.
std::size_t resolve_worker_count(std::size_t requested, std::size_t items, std::size_t min_items_per_worker = 1);

// Runs task(worker) for every worker in [0, workers): worker 0 on the calling thread, the
// others on threads joined before the call returns. A worker whose thread the system refuses
// runs on the calling thread after worker 0. The first exception of any worker is rethrown
// once all have finished.
void run_workers(std::size_t workers, const std::function<void(std::size_t worker)>& task);

// Splits [0, items) into min(workers, items) contiguous ranges whose sizes differ by at most
// one (the first ranges take the remainder) and runs body(worker, begin, end) for each, as
// run_workers does. One worker (or none asked for) runs body(0, 0, items) on the calling
// thread.
void run_worker_ranges(std::size_t items, std::size_t workers,
                       const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body);

// Runs work(chunk) for every chunk in [0, chunks): on the calling thread alone for one chunk,
// otherwise on up to `max_workers` workers (0: as resolve_worker_count). Workers claim chunks
// one at a time, so uneven chunks still balance. After a failure no new chunk starts; the
// first exception is rethrown once all workers have stopped.
void run_parallel_chunks(std::size_t chunks, const std::function<void(std::size_t chunk)>& work,
                         std::size_t max_workers = 0);

}  // namespace engine::core
