/*
 * Spreads host-side loops over threads that live for a single call. run_workers is the base: it
 * starts the threads, takes a share itself, joins them and reports the first error.
 * run_worker_ranges gives it fixed ranges, while run_parallel_chunks gives it a loop that claims
 * work from a shared counter. The join before run_workers returns is what lets the lambdas capture
 * locals by reference.
 */
#include "engine/core/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

#include "engine/core/sized_thread.h"

namespace engine::core {

namespace {

// The processors the calling thread may run on: a process confined with taskset or to a
// container's CPU set gains nothing from more threads than that.
std::size_t hardware_workers() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    }
    // hardware_concurrency returns 0 when the count is unknown, hence the floor of one.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t resolve_worker_count(std::size_t requested, std::size_t items, std::size_t min_items_per_worker) {
    const std::size_t workers = requested != 0 ? requested : hardware_workers();
    // Rounding down protects the minimum share: 10 items at 4 per worker give 2 workers. 3 items
    // give 0, which the floor below raises to one.
    const std::size_t by_work = items / std::max<std::size_t>(1, min_items_per_worker);
    return std::max<std::size_t>(1, std::min({workers, items, by_work}));
}

void run_workers(std::size_t workers, const std::function<void(std::size_t worker)>& task) {
    if (workers == 0) {
        return;
    }
    std::exception_ptr first_error;
    std::mutex error_mutex;
    // An exception that left a thread's function would end the process, so each worker stores it
    // here instead.
    auto guarded = [&](std::size_t worker) {
        try {
            task(worker);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    };

    std::vector<SizedThread> threads;
    threads.reserve(workers - 1);
    std::size_t started = 1;
    for (; started < workers; ++started) {
        try {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs.
            threads.emplace_back([&guarded, started] { guarded(started); });
        } catch (const std::system_error&) {
            break;  // the calling thread runs the rest
        }
    }
    guarded(0);
    for (std::size_t worker = started; worker < workers; ++worker) {
        guarded(worker);
    }
    for (SizedThread& thread : threads) {
        thread.join();
    }
    // No lock is needed here, since the joins above order every worker's write before this read.
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

void run_worker_ranges(std::size_t items, std::size_t workers,
                       const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body) {
    workers = std::max<std::size_t>(1, std::min(workers, items));
    if (workers == 1) {
        body(0, 0, items);
        return;
    }
    const std::size_t base = items / workers;
    const std::size_t remainder = items % workers;
    // 10 items on 3 workers begin at 0, 4 and 7; a worker's end is the next one's begin, and the
    // last is 10.
    auto range_begin = [&](std::size_t worker) { return base * worker + std::min(worker, remainder); };
    run_workers(workers, [&](std::size_t worker) { body(worker, range_begin(worker), range_begin(worker + 1)); });
}

void run_parallel_chunks(std::size_t chunks, const std::function<void(std::size_t chunk)>& work,
                         std::size_t max_workers) {
    if (chunks == 0) {
        return;
    }
    const std::size_t workers = resolve_worker_count(max_workers, chunks);
    if (workers == 1) {
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            work(chunk);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    run_workers(workers, [&](std::size_t) {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) {
                return;
            }
            try {
                work(chunk);
            } catch (...) {
                // Set before rethrowing, so the other workers stop at their next test while
                // run_workers keeps the exception.
                failed.store(true, std::memory_order_relaxed);
                throw;
            }
        }
    });
}

}  // namespace engine::core
