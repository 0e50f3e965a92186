#pragma once

// Time of work run on several threads at once, for the machine probes a benchmark takes in its
// own run (read bandwidth, multiply-add and 8-bit dot peaks).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace bench_support {

// Seconds from the moment `threads` threads, each running work(w) for its index w, start
// together to the last one's end: one interval for them all. The threads are made first and
// wait at a barrier, so that none has begun or ended before the last one was even created (the
// interval would then count each thread's creation, and hold less than `threads` at work).
template <class Work>
double time_threads(int threads, const Work& work) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point start;
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            // the last one in takes the start time and lets them all go
            if (ready.fetch_add(1) + 1 == threads) {
                start = Clock::now();
                go.store(true, std::memory_order_release);
            } else {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            }
            work(w);
            ends[static_cast<std::size_t>(w)] = Clock::now();
        });
    }
    for (std::thread& worker : workers) worker.join();
    return std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - start).count();
}

// Seconds the calling thread has run on a processor.
inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// `threads` threads started together, each running work(w) for its index w, which does `amount`
// of work (operations): the sum of their rates, each over the time that thread held a processor.
// On a machine shared with other processes the wall time of threads that all compute also counts
// the time other jobs held the cores: 8 threads read 800 GFLOP/s of multiply-adds on 8 cores that
// give twice that. Threads side by side on one core's logical processors still share its units,
// and that shows in each one's own rate. Meant for no more threads than logical processors (with
// more, threads that take turns on one would each count it).
template <class Work>
double summed_thread_rate(int threads, double amount, const Work& work) {
    std::vector<double> rates(static_cast<std::size_t>(threads));
    time_threads(threads, [&](int w) {
        const double begin = thread_cpu_seconds();
        work(w);
        rates[static_cast<std::size_t>(w)] = amount / std::max(thread_cpu_seconds() - begin, 1e-9);
    });
    double sum = 0.0;
    for (const double rate : rates) sum += rate;
    return sum;
}

}  // namespace bench_support
