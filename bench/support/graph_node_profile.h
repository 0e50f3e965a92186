#pragma once

// A computed graph timed node by node on its back end (each node alone as a one-node slice, best of
// three), the times summed per operation and per operation and shape and printed largest first.
// Per-node times include one dispatch each, so their sum exceeds the whole graph's time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace bench_support {

inline std::string node_shape(const ggml_tensor* t) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) s += "x";
        s += std::to_string(t->ne[i]);
    }
    return s;
}

// Prints the sum, the operations and the `top` largest operation-and-shape groups.
inline void print_node_profile(ggml_backend_t backend, ggml_cgraph* graph, int top) {
    using Clock = std::chrono::steady_clock;
    std::map<std::string, double> by_op;
    std::map<std::string, std::pair<double, int>> by_shape;
    std::vector<char> slice_memory(ggml_graph_overhead() * 4 + 1024 * 1024);
    double total = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        ggml_context* slices = ggml_init({slice_memory.size(), slice_memory.data(), true});
        ggml_cgraph* one = ggml_graph_slice(slices, graph, i, i + 1);
        ggml_backend_graph_compute(backend, one);
        double best = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            const Clock::time_point start = Clock::now();
            ggml_backend_graph_compute(backend, one);
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        ggml_free(slices);
        std::string op = ggml_op_desc(node);
        if (node->op == GGML_OP_MUL_MAT) op += std::string("(") + ggml_type_name(node->src[0]->type) + ")";
        by_op[op] += best;
        std::string key = op + " " + node_shape(node);
        for (int s = 0; s < 2 && node->src[s] != nullptr; ++s) key += " <- " + node_shape(node->src[s]);
        by_shape[key].first += best;
        by_shape[key].second += 1;
        total += best;
    }
    std::printf("sum of node times %.1f ms\n", total);
    std::vector<std::pair<double, std::string>> ops;
    for (const auto& [k, v] : by_op) ops.push_back({v, k});
    std::sort(ops.rbegin(), ops.rend());
    for (const auto& [v, k] : ops) std::printf("  %8.2f ms  %5.1f%%  %s\n", v, 100.0 * v / total, k.c_str());
    std::vector<std::pair<double, std::string>> shapes;
    for (const auto& [k, v] : by_shape) shapes.push_back({v.first, k + "  x" + std::to_string(v.second)});
    std::sort(shapes.rbegin(), shapes.rend());
    for (int i = 0; i < top && i < static_cast<int>(shapes.size()); ++i) {
        std::printf("  %8.2f ms  %s\n", shapes[static_cast<std::size_t>(i)].first,
                    shapes[static_cast<std::size_t>(i)].second.c_str());
    }
}

}  // namespace bench_support
