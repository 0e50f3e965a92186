// The relative-position attention of the flow encoder's layers (8 heads of 64) at several lengths:
// the blockwise node (ggml_cpu_relative_attention) against the materialised graph it replaced in
// the same run (content and positional score matrices whole, the shift as a view, the library's
// softmax, the context product). Per length: the median of --runs timed runs of each (after one
// untimed), the ratio (graph time over node time, above 1: the node is faster), and the bytes of
// the graph's score tensors against the node's per-thread buffers. The graph is skipped above
// --graph-up-to frames (its scores alone grow with the square of the length). The load average is
// printed with every row.
//
//   bench_tensor_ext_relative_attention [--threads N] [--runs N] [--lengths 300,600,2000,8200]
//                                       [--graph-up-to 2000]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/graph_median.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-relative-attention.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kRowBlock = 24;  // the node's rows per item (its per-thread buffers' height)

struct Operands {
    ggml_tensor* q;
    ggml_tensor* v;
    ggml_tensor* u;
    ggml_tensor* bv;
    ggml_tensor* keys_t;
    ggml_tensor* positions_t;
    ggml_tensor* mask;  // one key row, the last tenth of the keys masked
};

Operands make_operands(ggml_context* ctx, std::int64_t length) {
    const std::int64_t width = kHeads * kHeadDim;
    Operands o{ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, length),
               ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, length),
               ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width),
               ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width),
               ggml_new_tensor_3d(ctx, GGML_TYPE_F32, length, kHeadDim, kHeads),
               ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2 * length - 1, kHeadDim, kHeads),
               ggml_new_tensor_2d(ctx, GGML_TYPE_F32, length, 1)};
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (ggml_tensor* t : {o.q, o.v, o.u, o.bv, o.keys_t, o.positions_t}) {
        float* data = static_cast<float*>(t->data);
        for (std::int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = normal(rng);
    }
    float* mask = static_cast<float*>(o.mask->data);
    for (std::int64_t k = 0; k < length; ++k) mask[k] = k < length - length / 10 ? 0.0f : -10000.0f;
    return o;
}

ggml_tensor* materialised(ggml_context* ctx, const Operands& o, float scale) {
    const std::int64_t length = o.q->ne[1];
    ggml_tensor* ac = ggml_cpu_attention_scores(ctx, ggml_add(ctx, o.q, o.u), o.keys_t);
    ggml_tensor* bd = ggml_cpu_attention_scores(ctx, ggml_add(ctx, o.q, o.bv), o.positions_t);
    bd = ggml_view_3d(ctx, bd, length, length, kHeads, static_cast<size_t>(2 * length - 2) * sizeof(float), bd->nb[2],
                      static_cast<size_t>(length - 1) * sizeof(float));
    ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), ggml_repeat_4d(ctx, o.mask, length, length, 1, 1),
                                       scale, 0.0f);
    return ggml_cpu_attention_values(ctx, p, o.v);
}


std::string load_average() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", load[0]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    int runs = 5;
    std::int64_t graph_up_to = 2000;
    std::vector<std::int64_t> lengths{300, 600, 2000, 8200};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--threads") {
            threads = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--runs") {
            runs = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--graph-up-to") {
            graph_up_to = std::atoll(value.c_str());
        } else if (flag == "--lengths") {
            lengths.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) lengths.push_back(std::atoll(item.c_str()));
        } else {
            std::fprintf(stderr, "usage: %s [--threads N] [--runs N] [--lengths 300,600] [--graph-up-to 2000]\n",
                         argv[0]);
            return 2;
        }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    std::printf("relative attention, %lld heads of %lld, %d threads, median of %d runs\n",
                static_cast<long long>(kHeads), static_cast<long long>(kHeadDim), threads, runs);
    for (const std::int64_t length : lengths) {
        const bool with_graph = length <= graph_up_to;
        const std::size_t scores = static_cast<std::size_t>(length * length * kHeads) * sizeof(float);
        // operands, then the graph's scores: two of L x L (the content, their sum), one of
        // L x (2L - 1), the probabilities, the repeated mask; plus the work buffers
        const std::size_t bytes = static_cast<std::size_t>(length) * kHeads * kHeadDim * 40 * sizeof(float) +
                                  (with_graph ? 6 * scores : 0) + (std::size_t{64} << 20);
        ggml_context* ctx = ggml_init({bytes, nullptr, false});
        if (ctx == nullptr) {
            std::printf("length %6lld: no memory for the operands\n", static_cast<long long>(length));
            continue;
        }
        const Operands o = make_operands(ctx, length);
        ggml_tensor* node = ggml_cpu_relative_attention(ctx, o.q, o.u, o.bv, o.keys_t, o.positions_t, o.v, o.mask, scale);
        const double node_ms = bench_support::median_graph_ms(ctx, node, threads, runs);
        const double buffer_mib = static_cast<double>(kRowBlock * (2 * length + kRowBlock + 2 * kHeadDim)) *
                                  sizeof(float) / 1048576.0;
        std::printf("length %6lld  node %9.2f ms (buffers %.1f MiB per thread)", static_cast<long long>(length),
                    node_ms, buffer_mib);
        if (with_graph) {
            const double graph_ms = bench_support::median_graph_ms(ctx, materialised(ctx, o, scale), threads, runs);
            std::printf("  graph %9.2f ms (scores %.0f MiB)  ratio %.2f", graph_ms,
                        static_cast<double>(5 * scores) / 1048576.0, graph_ms / node_ms);
        }
        std::printf("  load %s\n", load_average().c_str());
        ggml_free(ctx);
    }
    return 0;
}
