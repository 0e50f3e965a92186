// The CPU frame-attention node on the CosyVoice3 DiT's shapes (16 heads of 64 channels, both
// guidance rows), timed at one thread and at --threads, its throughput (a multiply-add counts
// two; the softmax is not counted) read against this processor's multiply-add peak measured in
// the same run. The library's three-node chain (scores, softmax, context) it stands for is timed
// beside it as the anchor. The node reads queries and values in two layouts: dense rows of one
// projection each, and column slices of one [q k v] product's rows (as the DiT and the S3Gen
// estimator build it), whose rows lie three projections apart.
//
//   bench_models_cosyvoice3_attention_bench [--threads 8] [--frames 200,400,1000] [--reps 5]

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
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr std::int64_t kHeads = 16;
constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kRows = 2;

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
    double sliced_ms;  // the node reading q and v as column slices of one [q k v] product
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

Timing time_attention(std::int64_t frames, int threads, int reps) {
    const std::int64_t width = kHeads * kHeadDim;
    const std::size_t bytes = static_cast<std::size_t>(12 * width * frames * kRows + 4 * kHeads * kRows * frames * frames) *
                                  sizeof(float) + (std::size_t{16} << 20);
    ggml_context_ptr ctx(ggml_init({bytes, nullptr, false}));
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, frames, kRows);
    ggml_tensor* keys_t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, frames, kHeadDim, kHeads, kRows);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, frames, kRows);
    fill(q, 1);
    fill(keys_t, 2);
    fill(v, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    ggml_tensor* node = ggml_cpu_attention(ctx.get(), q, keys_t, v, nullptr, scale);
    ggml_tensor* chain = ggml_cpu_attention_values(
        ctx.get(), ggml_soft_max_ext(ctx.get(), ggml_cpu_attention_scores(ctx.get(), q, keys_t), nullptr, scale, 0.0f), v);
    ggml_tensor* joined = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 3 * width, frames, kRows);
    ggml_tensor* sliced = ggml_cpu_attention(ctx.get(), product_slice(ctx.get(), joined, 0, q), keys_t,
                                             product_slice(ctx.get(), joined, 2, v), nullptr, scale);
    Timing timing{best_ms(node, ctx.get(), threads, reps), best_ms(sliced, ctx.get(), threads, reps),
                  best_ms(chain, ctx.get(), threads, reps), 0.0f};
    const float* b = static_cast<const float*>(chain->data);
    for (const ggml_tensor* out : {node, sliced}) {
        const float* a = static_cast<const float*>(out->data);
        for (std::int64_t i = 0; i < ggml_nelements(out); ++i) {
            timing.max_difference = std::max(timing.max_difference, std::fabs(a[i] - b[i]));
        }
    }
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    int reps = 5;
    std::vector<std::int64_t> lengths = {200, 400, 1000};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--frames") {
            lengths.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) lengths.push_back(std::atoll(item.c_str()));
        }
    }
    const double peak_one = bench_support::measure_fma_peak(1);
    const double peak_all = bench_support::measure_fma_peak(threads);
    std::printf("multiply-add peak: %.0f GFLOP/s at 1 thread, %.0f at %d\n", peak_one, peak_all, threads);
    for (const std::int64_t frames : lengths) {
        const double flops = 4.0 * static_cast<double>(kRows * kHeads * kHeadDim) * static_cast<double>(frames * frames);
        for (const int n : {1, threads}) {
            const Timing t = time_attention(frames, n, reps);
            const double rate = flops / t.node_ms / 1e6;
            const double peak = n == 1 ? peak_one : peak_all;
            const double sliced_rate = flops / t.sliced_ms / 1e6;
            std::printf("frames %4lld threads %d: node %8.2f ms = %5.1f GFLOP/s (%4.1f %% of peak), from [q k v] slices "
                        "%8.2f ms = %5.1f GFLOP/s (%4.1f %%), three nodes %8.2f ms (node %.2fx faster), largest "
                        "difference %.3g\n",
                        static_cast<long long>(frames), n, t.node_ms, rate, 100.0 * rate / peak, t.sliced_ms,
                        sliced_rate, 100.0 * sliced_rate / peak, t.chain_ms, t.chain_ms / t.node_ms,
                        static_cast<double>(t.max_difference));
            if (threads == 1) break;
        }
    }
    return 0;
}
