#pragma once

#include <cstddef>
#include <functional>

namespace engine::assets {

// Runs work(chunk) for every chunk in [0, chunks): on the calling thread alone for one
// chunk, otherwise on up to `max_workers` threads (0: one per hardware thread), the calling
// thread among them. Workers claim chunks one at a time, so uneven chunks still balance.
// After a failure no new chunk starts; the first exception is rethrown once all workers
// have stopped. When the system refuses a thread, the others take its share.
void run_parallel_chunks(std::size_t chunks, const std::function<void(std::size_t chunk)>& work,
                         std::size_t max_workers = 0);

}  // namespace engine::assets
