#pragma once

// The median time of a graph's runs: the graph that computes `out`, run once untimed (buffers
// grown, caches warm), then `runs` times timed, in milliseconds.

#include <algorithm>
#include <chrono>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace bench_support {

inline double median_graph_ms(ggml_context* ctx, ggml_tensor* out, int threads, int runs) {
    using Clock = std::chrono::steady_clock;
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_graph_compute_with_ctx(ctx, graph, threads);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        ggml_graph_compute_with_ctx(ctx, graph, threads);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace bench_support
