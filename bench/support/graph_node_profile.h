#pragma once

// A computed graph timed node by node on its back end, the times summed per group (by default the
// operation, with the weight type of a product; custom nodes by their name) and per operation and
// shape, printed largest first. Per-node times include one dispatch each, so their sum exceeds the
// whole graph's time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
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

// A custom node by the name its builder gave it (the graph names the others "node_<index>").
inline std::string node_operation(const ggml_tensor* node) {
    const std::string name = ggml_get_name(node);
    if (node->op == GGML_OP_CUSTOM && !name.empty() && !name.starts_with("node_")) return name;
    std::string op = ggml_op_desc(node);
    if (node->op == GGML_OP_MUL_MAT) op += std::string("(") + ggml_type_name(node->src[0]->type) + ")";
    return op;
}

// A node that computes something (not a view, reshape or other change of the tensor's description).
inline bool computing_node(const ggml_tensor* node) {
    const ggml_op o = node->op;
    return o != GGML_OP_NONE && o != GGML_OP_RESHAPE && o != GGML_OP_VIEW && o != GGML_OP_PERMUTE &&
           o != GGML_OP_TRANSPOSE;
}

inline int count_computing_nodes(ggml_cgraph* graph) {
    int computing = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) computing += computing_node(ggml_graph_node(graph, i)) ? 1 : 0;
    return computing;
}

// The steps the CPU graph loop takes for `run` on `backend` (a CPU back end of one thread, where the
// abort callback is asked once after each step), `run` computing through the back end itself (a
// plan made beforehand keeps the callback it was made with): nodes the loop runs together count
// once. The back end has no abort callback afterwards.
inline int count_cpu_loop_steps(ggml_backend_t backend, const std::function<void()>& run) {
    int steps = 0;
    const auto count = [](void* data) {
        ++*static_cast<int*>(data);
        return false;
    };
    ggml_backend_cpu_set_abort_callback(backend, count, &steps);
    run();
    ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    return steps;
}

// Lists the first `listed` computing nodes of a graph in order (views and reshapes left out) with
// their operation and shape, then their count by operation.
inline void print_computing_nodes(ggml_cgraph* graph, int listed) {
    std::map<std::string, int> counts;
    int computing = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (!computing_node(node)) continue;
        const std::string op = node_operation(node);
        if (computing < listed) std::printf("  %3d %s %s\n", computing, op.c_str(), node_shape(node).c_str());
        ++counts[op];
        ++computing;
    }
    std::printf("%d computing nodes\n", computing);
    for (const auto& [op, count] : counts) std::printf("  %-24s %d\n", op.c_str(), count);
}

// `passes` passes over the nodes one at a time, in order, as a whole run takes them; a node's time
// is its fastest pass. A node never runs twice within a pass: the allocator places some results
// over their inputs and gives an input's memory to later nodes once its last reader ran, so
// `before_pass` writes the graph's inputs again before every pass (a node run twice in a row would
// read its own result, which changes both its values and, for some operations, its time).
inline std::vector<double> time_graph_nodes(ggml_backend_t backend, ggml_cgraph* graph, int passes,
                                            const std::function<void()>& before_pass) {
    using Clock = std::chrono::steady_clock;
    const int n = ggml_graph_n_nodes(graph);
    std::vector<double> node_ms(static_cast<std::size_t>(n), 1e30);
    std::vector<char> slice_memory(ggml_graph_overhead() * 4 + 1024 * 1024);
    for (int pass = 0; pass < std::max(passes, 1); ++pass) {
        before_pass();
        for (int i = 0; i < n; ++i) {
            ggml_context* slices = ggml_init({slice_memory.size(), slice_memory.data(), true});
            ggml_cgraph* one = ggml_graph_slice(slices, graph, i, i + 1);
            const Clock::time_point start = Clock::now();
            ggml_backend_graph_compute(backend, one);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            node_ms[static_cast<std::size_t>(i)] = std::min(node_ms[static_cast<std::size_t>(i)], ms);
            ggml_free(slices);
        }
    }
    return node_ms;
}

// Prints the sum, every group and the `top` largest operation-and-shape groups. `group_of` names a
// node's group from its index and the node (the operation when empty).
inline void print_node_profile(ggml_cgraph* graph, const std::vector<double>& node_ms, int top,
                               const std::function<std::string(int, const ggml_tensor*)>& group_of = {}) {
    std::map<std::string, double> by_group;
    std::map<std::string, std::pair<double, int>> by_shape;
    double total = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(graph) && i < static_cast<int>(node_ms.size()); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        const double ms = node_ms[static_cast<std::size_t>(i)];
        const std::string op = node_operation(node);
        by_group[group_of ? group_of(i, node) : op] += ms;
        std::string key = op + " " + node_shape(node);
        for (int s = 0; s < 2 && node->src[s] != nullptr; ++s) key += " <- " + node_shape(node->src[s]);
        by_shape[key].first += ms;
        by_shape[key].second += 1;
        total += ms;
    }
    std::printf("sum of node times %.1f ms\n", total);
    std::vector<std::pair<double, std::string>> groups;
    for (const auto& [k, v] : by_group) groups.push_back({v, k});
    std::sort(groups.rbegin(), groups.rend());
    for (const auto& [v, k] : groups) std::printf("  %8.2f ms  %5.1f%%  %s\n", v, 100.0 * v / total, k.c_str());
    std::vector<std::pair<double, std::string>> shapes;
    for (const auto& [k, v] : by_shape) shapes.push_back({v.first, k + "  x" + std::to_string(v.second)});
    std::sort(shapes.rbegin(), shapes.rend());
    for (int i = 0; i < top && i < static_cast<int>(shapes.size()); ++i) {
        std::printf("  %8.2f ms  %s\n", shapes[static_cast<std::size_t>(i)].first,
                    shapes[static_cast<std::size_t>(i)].second.c_str());
    }
}

}  // namespace bench_support
