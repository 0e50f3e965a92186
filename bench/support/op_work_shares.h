#pragma once

// A flow step's node times (bench_support::time_graph_nodes) summed per operation class, each
// class with its work and its share of the multiply-add peak measured in the same run, at several
// thread counts side by side: which operations hold a step back from the peak, and which lose
// most when threads are added. Classes: every product shape on its own ("product <weights>
// MxNxK": M frames, N outputs, K depth), the transformer's feed-forward as one node ("feed-forward
// f32 FxWxH": F frames, W wide, H hidden), "attention", "convolutions" (more than one tap, and the
// transposed ones), "norms/elementwise" (everything else that computes). A multiply-add counts two.
//
// A class under half of its share of the peak gets the reason this program can see printed next
// to it (no multiply-adds at all, a matrix-vector form, short nodes, softmax rows, a loaded
// machine, ...).

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/graph_node_profile.h"
#include "ggml.h"

namespace bench_support {

struct OpShare {
    double ms = 0.0;
    double gflop = 0.0;
    double mbytes = 0.0;  // bytes the nodes read and write, once each
    int nodes = 0;
    std::int64_t columns = 0;  // a product's frames
    std::int64_t outputs = 0;  // a product's outputs per frame
    std::string kind;          // "product", "attention", "convolution", "other"
    bool int8 = false;         // q8_0 weights: 8-bit dot products, not float multiply-adds
};

// One thread count's profile of a step.
struct StepProfile {
    int threads = 1;
    double step_ms = 0.0;        // the whole step as one graph
    double node_sum_ms = 0.0;    // its nodes one at a time
    double peak_gflops = 0.0;    // multiply-add peak of `threads` threads, same run
    double int8_peak_gops = 0.0; // 8-bit dot-product peak (0: not measured)
    double load = 0.0;
    std::map<std::string, OpShare> ops;
};

namespace op_shares_detail {

inline bool named(const ggml_tensor* node, const char* name) { return std::string(ggml_get_name(node)) == name; }

inline std::string product_key(const char* type, std::int64_t m, std::int64_t n, std::int64_t k) {
    return std::string("product ") + type + " " + std::to_string(m) + "x" + std::to_string(n) + "x" +
           std::to_string(k);
}

}  // namespace op_shares_detail

// Adds one computing node to its class, or to the class `as` names instead (a benchmark's own
// grouping); false for a node that computes nothing (a view or a reshape).
inline bool add_node_share(std::map<std::string, OpShare>& ops, const ggml_tensor* node, double ms,
                           const std::string& as = {}) {
    using namespace op_shares_detail;
    const ggml_op o = node->op;
    if (o == GGML_OP_NONE || o == GGML_OP_RESHAPE || o == GGML_OP_VIEW || o == GGML_OP_PERMUTE ||
        o == GGML_OP_TRANSPOSE) {
        return false;
    }
    std::string key = "norms/elementwise";
    std::string kind = "other";
    double flop = 0.0;
    std::int64_t columns = 0;
    std::int64_t outputs = 0;
    bool int8 = false;
    const ggml_tensor* a = node->src[0];
    const ggml_tensor* b = node->src[1];
    if (o == GGML_OP_MUL_MAT) {
        columns = node->ne[1] * node->ne[2] * node->ne[3];
        flop = 2.0 * static_cast<double>(a->ne[0]) * static_cast<double>(ggml_nelements(node));
        outputs = node->ne[0];
        key = product_key(ggml_type_name(a->type), columns, outputs, a->ne[0]);
        kind = "product";
        int8 = a->type == GGML_TYPE_Q8_0;
    } else if (named(node, "conv_1d_direct")) {
        // kernel [taps, inputs, outputs]: taps x inputs multiply-adds per output (the linears over
        // frames are frame_linear nodes)
        flop = 2.0 * static_cast<double>(a->ne[0] * a->ne[1]) * static_cast<double>(ggml_nelements(node));
        key = "convolutions";
        kind = "convolution";
    } else if (named(node, "frame_linear") || named(node, "normed_frame_linear")) {
        // x [inputs, frames] by the transposed weight [outputs, inputs], or that weight laid out as
        // panels [width, inputs, outputs / width]; the normed form's layer norm is a pass
        const std::int64_t frames = ggml_nrows(a);
        outputs = b->ne[0] * b->ne[2];
        flop = 2.0 * static_cast<double>(a->ne[0]) * static_cast<double>(outputs) * static_cast<double>(frames);
        columns = frames;
        key = product_key("f32", columns, outputs, a->ne[0]);
        kind = "product";
    } else if (named(node, "frame_feed_forward")) {
        // x [width, frames] through the wide weight's panels [w, width, hidden / w] and back
        // through the narrow one's [w, hidden, width / w]: two products per frame, a class of
        // their own ("feed-forward f32 frames x width x hidden"); its norm and GELU are passes
        const ggml_tensor* up = node->src[3];
        const std::int64_t frames = ggml_nrows(a);
        const std::int64_t hidden = up->ne[0] * up->ne[2];
        flop = 4.0 * static_cast<double>(a->ne[0]) * static_cast<double>(hidden) * static_cast<double>(frames);
        columns = frames;
        outputs = a->ne[0];
        key = "feed-forward f32 " + std::to_string(frames) + "x" + std::to_string(a->ne[0]) + "x" + std::to_string(hidden);
        kind = "product";
    } else if (named(node, "conv_transpose_1d_direct")) {
        // kernel [taps, outputs, inputs] over the input's frames
        flop = 2.0 * static_cast<double>(a->ne[0] * a->ne[1] * a->ne[2]) * static_cast<double>(b->ne[0]);
        key = "convolutions";
        kind = "convolution";
    } else if (named(node, "frame_attention")) {
        // scores and context: two products of queries x keys x width per batch entry; the form
        // that reads a [q k v] product attends over its own frames
        const bool of_heads = node->src[0]->ne[0] == 3 * node->ne[0];
        const double keys = of_heads ? static_cast<double>(node->ne[1]) : static_cast<double>(node->src[1]->ne[0]);
        flop = 4.0 * static_cast<double>(node->ne[1]) * keys *
               static_cast<double>(node->ne[0]) * static_cast<double>(node->ne[2]);
        key = "attention";
        kind = "attention";
    }
    OpShare& share = ops[as.empty() ? key : as];
    share.ms += ms;
    share.gflop += flop / 1e9;
    // what the elements occupy: a strided view (a row of a bank) counts its rows, not its span
    const auto element_bytes = [](const ggml_tensor* t) {
        return static_cast<double>(ggml_row_size(t->type, ggml_nelements(t)));
    };
    double bytes = element_bytes(node);
    for (int s = 0; s < GGML_MAX_SRC && node->src[s] != nullptr; ++s) bytes += element_bytes(node->src[s]);
    share.mbytes += bytes / 1e6;
    share.nodes += 1;
    share.columns = columns;
    share.outputs = outputs;
    share.kind = kind;
    share.int8 = int8;
    return true;
}

inline std::map<std::string, OpShare> op_shares(ggml_cgraph* graph, const std::vector<double>& node_ms) {
    std::map<std::string, OpShare> ops;
    for (int i = 0; i < ggml_graph_n_nodes(graph) && i < static_cast<int>(node_ms.size()); ++i) {
        add_node_share(ops, ggml_graph_node(graph, i), node_ms[static_cast<std::size_t>(i)]);
    }
    return ops;
}

// The share of the peak its sums run on: the 8-bit dot peak for q8_0 products where it was
// measured, else the multiply-add peak.
inline double percent_of_peak(const OpShare& op, const StepProfile& p) {
    const double peak = op.int8 && p.int8_peak_gops > 0.0 ? p.int8_peak_gops : p.peak_gflops;
    return op.ms > 0.0 && peak > 0.0 ? 100.0 * op.gflop / (op.ms / 1000.0) / peak : 0.0;
}

// Why a class stands under half of its share of the peak, as far as the figures show it: what
// the class does besides multiply-adds, and whether other processes held the cores.
inline std::string below_peak_reason(const OpShare& op, const StepProfile& p, double cores) {
    char text[200];
    if (op.gflop == 0.0) {
        std::snprintf(text, sizeof text, "no multiply-adds: a pass over memory, %.0f MB at %.0f GB/s", op.mbytes,
                      op.ms > 0.0 ? op.mbytes / op.ms : 0.0);
    } else if (op.kind == "product" && op.columns < 32) {
        std::snprintf(text, sizeof text, "matrix-vector form (%lld columns): bound by the weights' reads, %.0f GB/s",
                      static_cast<long long>(op.columns), op.ms > 0.0 ? op.mbytes / op.ms : 0.0);
    } else if (op.ms / op.nodes < 0.03) {
        std::snprintf(text, sizeof text, "short nodes (%.0f us each): the hand-over between nodes weighs",
                      1000.0 * op.ms / op.nodes);
    } else if (op.kind == "attention") {
        std::snprintf(text, sizeof text, "softmax rows (exponentials, no multiply-adds) between its products");
    } else if (op.kind == "convolution") {
        std::snprintf(text, sizeof text, "each item copies its (channel, tap) frames first");
    } else if (op.kind == "product" && op.outputs < 128) {
        std::snprintf(text, sizeof text, "few outputs (%lld): few work items to share", static_cast<long long>(op.outputs));
    } else if (op.kind == "product") {
        std::snprintf(text, sizeof text, "its epilogue (bias, residual, GELU) or panel copies");
    } else {
        text[0] = '\0';
    }
    std::string why = text;
    if (p.threads > 1 && p.load + static_cast<double>(p.threads) > cores + 0.5) {
        std::snprintf(text, sizeof text, "%sloaded machine (load %.1f)", why.empty() ? "" : "; ", p.load);
        why += text;
    }
    return why.empty() ? "-" : why;
}

// One table: per class its time, its share of the step's node time and its share of the peak at
// each thread count, and its thread scaling (its 1-thread time over threads x its time, when 1 is
// among the counts); largest time at the last count first. q8_0 products' shares are of the
// 8-bit dot peak where the profile has it, marked "dot".
inline void print_op_scaling(const std::vector<StepProfile>& runs, double cores) {
    if (runs.empty()) return;
    const StepProfile* one = nullptr;
    for (const StepProfile& p : runs) {
        if (p.threads == 1) one = &p;
    }
    for (const StepProfile& p : runs) {
        std::printf("threads %d: step %.1f ms, nodes one at a time %.1f ms; multiply-add peak %.0f GFLOP/s", p.threads,
                    p.step_ms, p.node_sum_ms, p.peak_gflops);
        if (p.int8_peak_gops > 0.0) std::printf(", 8-bit dot peak %.0f GOP/s", p.int8_peak_gops);
        std::printf("; load %.2f\n", p.load);
    }
    const StepProfile& last = runs.back();
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [key, op] : last.ops) order.push_back({op.ms, key});
    std::sort(order.rbegin(), order.rend());
    std::printf("  %-34s %6s", "operation", "GFLOP");
    for (const StepProfile& p : runs) std::printf(" | %2dt: %8s %6s %6s %5s", p.threads, "ms", "time%", "peak%", "scale");
    std::printf(" | below half of the peak at %d threads: why\n", last.threads);
    for (const auto& [ms, key] : order) {
        const OpShare& base = last.ops.at(key);
        std::printf("  %-34s %6.2f", key.c_str(), base.gflop);
        for (const StepProfile& p : runs) {
            const auto it = p.ops.find(key);
            if (it == p.ops.end()) {
                std::printf(" | %34s", "");
                continue;
            }
            const OpShare& op = it->second;
            double scale = 0.0;
            if (one != nullptr && one->ops.count(key) != 0 && op.ms > 0.0) {
                scale = one->ops.at(key).ms / (op.ms * p.threads);
            }
            std::printf(" | %12.2f %6.1f %6.0f %5.2f", op.ms, 100.0 * op.ms / p.node_sum_ms, percent_of_peak(op, p),
                        scale);
        }
        const double share = percent_of_peak(base, last);
        const std::string why = share < 50.0 ? below_peak_reason(base, last, cores) : "";
        std::printf(" | %s%s\n", base.int8 && last.int8_peak_gops > 0.0 ? "dot " : "", why.c_str());
    }
}

}  // namespace bench_support
