// The CPU frame-attention node on the shapes of the two flow decoders that use it, timed at each
// thread count of --threads, its throughput (a multiply-add counts two; the softmax is not
// counted) read against this processor's multiply-add peak at that thread count, measured in the
// same run. The library's three-node chain (scores, softmax, context) it stands for is timed
// beside it as the anchor, and the largest difference to the chain is printed (0: same bits).
//   dit:  the CosyVoice3 DiT, 16 heads of 64 channels, both guidance rows, no mask; the queries
//         dense rows of their own (rotated), the values column slices of one [q k v] product.
//   s3gen: the S3Gen estimator, 8 heads of 64, both guidance rows, a half-precision mask per head;
//         queries and values both column slices of one [q k v] product.
// The DiT is also timed from its [q k v] product with a bias: the attention of heads (which
// biases, rotates and transposes each head itself) against the frame-heads node and this node.
// Each is also timed with dense queries and values of their own ("dense"), and with dense queries
// and values split into heads, each head's rows side by side ("values by head": the DiT's
// frame-heads node gives them so).
//
// --node-only times the node alone (for a profiler's samples); the other figures print as 0.
//
//   bench_models_cosyvoice3_attention_bench [--threads 1,4,8] [--frames 200,600,1000] [--reps 5]
//                                           [--shapes dit,s3gen] [--node-only]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/models/fma_peak.h"
#include "ggml-cpp.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu-ext-frame-heads.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kRows = 2;

struct Shape {
    std::string name;
    std::int64_t heads;
    bool mask;      // an F16 mask per head, as the estimator's
    bool q_sliced;  // queries as a column slice of the [q k v] product
};

struct PoolFree {
    void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
};

void fill(ggml_tensor* t, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float* data = static_cast<float*>(t->data);
    for (std::int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = dist(rng);
}

// Best wall time in ms of `reps` computations of the graph ending in `out`, after one warm-up.
double best_ms(ggml_tensor* out, ggml_context* ctx, int threads, int reps) {
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    std::unique_ptr<ggml_threadpool, PoolFree> pool(ggml_threadpool_new(&params));
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool.get());
    std::vector<std::uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ggml_graph_compute(graph, &plan);
    double best = 1e30;
    for (int rep = 0; rep < reps; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        ggml_graph_compute(graph, &plan);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

struct Timing {
    double node_ms;
    double dense_ms;    // the node reading queries and values as dense tensors of their own
    double by_head_ms;  // the node reading dense queries and values split into heads (the DiT's)
    double chain_ms;
    float max_difference;
};

// A view of part `part` (0 q, 1 k, 2 v) of a [3 * width, frames, rows] product, holding `values`.
ggml_tensor* product_slice(ggml_context* ctx, ggml_tensor* joined, int part, const ggml_tensor* values) {
    const std::int64_t width = values->ne[0];
    for (std::int64_t row = 0; row < ggml_nrows(values); ++row) {
        std::copy_n(static_cast<const float*>(values->data) + row * width, width,
                    static_cast<float*>(joined->data) + row * 3 * width + part * width);
    }
    return ggml_view_3d(ctx, joined, width, values->ne[1], values->ne[2], joined->nb[1], joined->nb[2],
                        static_cast<std::size_t>(part * width) * sizeof(float));
}

Timing time_attention(const Shape& shape, std::int64_t frames, int threads, int reps, bool node_only) {
    const std::int64_t width = shape.heads * kHeadDim;
    const std::size_t bytes = static_cast<std::size_t>(14 * width * frames * kRows +
                                                       6 * shape.heads * kRows * frames * frames) *
                                  sizeof(float) + (std::size_t{16} << 20);
    ggml_context_ptr ctx(ggml_init({bytes, nullptr, false}));
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, frames, kRows);
    ggml_tensor* keys_t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, frames, kHeadDim, shape.heads, kRows);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, frames, kRows);
    fill(q, 1);
    fill(keys_t, 2);
    fill(v, 3);
    ggml_tensor* mask = nullptr;
    if (shape.mask) {
        // Every key visible but the last tenth of each row's, as a padded reference would hide them.
        mask = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, frames, frames, shape.heads, kRows);
        auto* m = static_cast<ggml_fp16_t*>(mask->data);
        for (std::int64_t i = 0; i < ggml_nelements(mask); ++i) {
            m[i] = ggml_fp32_to_fp16(i % frames >= frames - frames / 10 ? -INFINITY : 0.0f);
        }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    ggml_tensor* joined = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 3 * width, frames, kRows);
    ggml_tensor* node = ggml_cpu_attention(ctx.get(), shape.q_sliced ? product_slice(ctx.get(), joined, 0, q) : q,
                                           keys_t, product_slice(ctx.get(), joined, 2, v), mask, scale);
    ggml_tensor* dense = ggml_cpu_attention(ctx.get(), q, keys_t, v, mask, scale);
    ggml_tensor* v_heads = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, kHeadDim, frames, shape.heads, kRows);
    for (std::int64_t b = 0; b < kRows; ++b) {
        for (std::int64_t h = 0; h < shape.heads; ++h) {
            for (std::int64_t k = 0; k < frames; ++k) {
                std::copy_n(static_cast<const float*>(v->data) + (b * frames + k) * width + h * kHeadDim, kHeadDim,
                            static_cast<float*>(v_heads->data) + ((b * shape.heads + h) * frames + k) * kHeadDim);
            }
        }
    }
    ggml_tensor* by_head = ggml_cpu_attention(ctx.get(), q, keys_t, v_heads, mask, scale);
    ggml_tensor* chain = ggml_cpu_attention_values(
        ctx.get(), ggml_soft_max_ext(ctx.get(), ggml_cpu_attention_scores(ctx.get(), q, keys_t), mask, scale, 0.0f), v);
    Timing timing{best_ms(node, ctx.get(), threads, reps), 0.0, 0.0, 0.0, 0.0f};
    if (node_only) return timing;
    timing.dense_ms = best_ms(dense, ctx.get(), threads, reps);
    timing.by_head_ms = best_ms(by_head, ctx.get(), threads, reps);
    timing.chain_ms = best_ms(chain, ctx.get(), threads, reps);
    const float* b = static_cast<const float*>(chain->data);
    for (const ggml_tensor* out : {node, dense, by_head}) {
        const float* a = static_cast<const float*>(out->data);
        for (std::int64_t i = 0; i < ggml_nelements(out); ++i) {
            timing.max_difference = std::max(timing.max_difference, std::fabs(a[i] - b[i]));
        }
    }
    return timing;
}

// The DiT's attention from its [q k v] product with a bias: the attention of heads (with its
// angles node) against the frame-heads node and the attention node after it, as whole graphs.
struct HeadsTiming {
    double fused_ms;
    double two_nodes_ms;
    float max_difference;
};

HeadsTiming time_heads(const Shape& shape, std::int64_t frames, int threads, int reps, bool node_only) {
    const std::int64_t width = shape.heads * kHeadDim;
    const std::size_t bytes = static_cast<std::size_t>(12 * width * frames * kRows) * sizeof(float) +
                              (std::size_t{16} << 20);
    ggml_context_ptr ctx(ggml_init({bytes, nullptr, false}));
    ggml_tensor* p = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 3 * width, frames, kRows);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3 * width);
    ggml_tensor* positions = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, frames);
    fill(p, 4);
    fill(bias, 5);
    for (std::int64_t t = 0; t < frames; ++t) static_cast<std::int32_t*>(positions->data)[t] = static_cast<std::int32_t>(t);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    const ggml_cpu_frame_heads_rope rope{GGML_ROPE_TYPE_NORMAL, 10000.0f, 1.0f, 1.0f};
    const int heads = static_cast<int>(shape.heads);
    ggml_tensor* fused = ggml_cpu_attention_of_heads(
        ctx.get(), p, bias, ggml_cpu_frame_angles(ctx.get(), positions, static_cast<int>(kHeadDim), &rope), heads, &rope,
        scale);
    HeadsTiming timing{best_ms(fused, ctx.get(), threads, reps), 0.0, 0.0f};
    if (node_only) return timing;
    const ggml_cpu_frame_heads parts = ggml_cpu_frame_heads_rotated(ctx.get(), p, bias, positions, heads, &rope);
    ggml_tensor* two_nodes = ggml_cpu_attention(ctx.get(), parts.q, parts.keys_t, parts.v, nullptr, scale);
    timing.two_nodes_ms = best_ms(two_nodes, ctx.get(), threads, reps);
    const float* a = static_cast<const float*>(fused->data);
    const float* b = static_cast<const float*>(two_nodes->data);
    for (std::int64_t i = 0; i < ggml_nelements(fused); ++i) {
        timing.max_difference = std::max(timing.max_difference, std::fabs(a[i] - b[i]));
    }
    return timing;
}

std::vector<std::int64_t> numbers(const char* text) {
    std::vector<std::int64_t> out;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) out.push_back(std::atoll(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> threads = {1, 4, 8};
    int reps = 5;
    std::vector<std::int64_t> lengths = {200, 600, 1000};
    const std::vector<Shape> all = {{"dit", 16, false, false}, {"s3gen", 8, true, true}};
    std::vector<Shape> shapes = all;
    bool node_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--node-only") {
            node_only = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (arg == "--threads") threads = numbers(argv[i + 1]);
        else if (arg == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--frames") lengths = numbers(argv[i + 1]);
        else if (arg == "--shapes") {
            shapes.clear();
            const std::string list = argv[i + 1];
            for (const Shape& shape : all) {
                if (list.find(shape.name) != std::string::npos) shapes.push_back(shape);
            }
        }
        ++i;
    }
    std::vector<double> peaks;
    std::printf("multiply-add peak:");
    for (const std::int64_t n : threads) {
        peaks.push_back(bench_support::measure_fma_peak(static_cast<int>(std::max<std::int64_t>(n, 1))));
        std::printf(" %.0f GFLOP/s at %lld thread(s)", peaks.back(), static_cast<long long>(n));
    }
    std::printf("\n");
    for (const Shape& shape : shapes) {
        for (const std::int64_t frames : lengths) {
            const double flops = 4.0 * static_cast<double>(kRows * shape.heads * kHeadDim) *
                                 static_cast<double>(frames * frames);
            for (std::size_t t = 0; t < threads.size(); ++t) {
                const int n = static_cast<int>(std::max<std::int64_t>(threads[t], 1));
                const Timing timing = time_attention(shape, frames, n, reps, node_only);
                const double rate = flops / timing.node_ms / 1e6;
                const double dense_rate = flops / timing.dense_ms / 1e6;
                const double by_head_rate = flops / timing.by_head_ms / 1e6;
                std::printf("%-5s frames %4lld threads %d: node %8.3f ms = %5.1f GFLOP/s (%4.1f %% of peak), dense "
                            "%8.3f ms (%4.1f %%), values by head %8.3f ms (%4.1f %%), three nodes %8.3f ms (node "
                            "%.2fx faster), largest difference %.3g\n",
                            shape.name.c_str(), static_cast<long long>(frames), n, timing.node_ms, rate,
                            100.0 * rate / peaks[t], timing.dense_ms, 100.0 * dense_rate / peaks[t], timing.by_head_ms,
                            100.0 * by_head_rate / peaks[t], timing.chain_ms, timing.chain_ms / timing.node_ms,
                            static_cast<double>(timing.max_difference));
                if (!shape.mask) {
                    const HeadsTiming heads = time_heads(shape, frames, n, reps, node_only);
                    std::printf("%-5s frames %4lld threads %d: from the [q k v] product, attention of heads %8.3f ms "
                                "(%4.1f %% of peak), frame heads + node %8.3f ms (%.2fx), largest difference %.3g\n",
                                shape.name.c_str(), static_cast<long long>(frames), n, heads.fused_ms,
                                100.0 * flops / heads.fused_ms / 1e6 / peaks[t], heads.two_nodes_ms,
                                heads.two_nodes_ms / heads.fused_ms, static_cast<double>(heads.max_difference));
                }
            }
        }
    }
    return 0;
}
