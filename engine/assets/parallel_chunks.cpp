/*
 * Spreads numbered chunks over threads that draw from one atomic counter, with the caller working
 * as one of them, and carries the first exception back to the caller after joining.
 */
#include "engine/assets/parallel_chunks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace engine::assets {

void run_parallel_chunks(std::size_t chunks, const std::function<void(std::size_t chunk)>& work,
                         std::size_t max_workers) {
    if (chunks == 0) {
        return;
    }
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
    std::size_t workers = max_workers != 0 ? max_workers : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min(workers, chunks);
    if (workers <= 1) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            work(chunk);
        }
        return;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto drain = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) {
                return;
            }
            // Relaxed order is enough, as only the uniqueness of the index matters. With 5 chunks
            // and 3 workers, 0 to 4 are run and the claims 5, 6 and 7 end the workers.
            const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) {
                return;
            }
            try {
                work(chunk);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(error_mutex);
                if (!first_error) {
                    first_error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };

    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // the threads already started and the calling thread share the rest
        }
    }
    drain();
    // Joining first makes it sound to read first_error without the mutex.
    threads.clear();  // joins
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

}  // namespace engine::assets
