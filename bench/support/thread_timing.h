#pragma once

// Wall time of work run on several threads at once, for the machine probes a benchmark takes in
// its own run (read bandwidth, multiply-add peak).

#include <chrono>
#include <thread>
#include <vector>

namespace bench_support {

// Seconds from starting `threads` threads, each running work(w) for its index w, to the last
// one's end.
template <class Work>
double time_threads(int threads, const Work& work) {
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < threads; ++w) workers.emplace_back([&work, w] { work(w); });
    for (std::thread& worker : workers) worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_support
