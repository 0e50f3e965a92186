// The frame attention node (ggml_cpu_attention) at the flow estimator's shape: 8 heads of 64, the
// queries and values column slices of a [q k v] product 1536 floats wide, an F16 mask over the
// keys, two sequences. Prints the median of --runs timed runs (after one untimed) per length, its
// multiply-adds (the scores and the weighted values, 4 T^2 x 64 per head and sequence; the
// softmax is not counted) as a share of the same run's multiply-add peak at the same threads,
// and the load average. For comparing builds: run the old and the new one alternately.
//
//   bench_tensor_ext_frame_attention [--threads N] [--runs N] [--lengths 400,800] [--no-mask]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/support/graph_median.h"
#include "ggml-cpu-ext-attention.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr std::int64_t kHeads = 8;
constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kBatch = 2;


}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    int runs = 21;
    bool masked = true;
    std::vector<std::int64_t> lengths{400};
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--no-mask") {
            masked = false;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (flag == "--threads") {
            threads = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--runs") {
            runs = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--lengths") {
            lengths.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) lengths.push_back(std::atoll(item.c_str()));
        }
    }
    const double peak = bench_support::measure_fma_peak(threads);
    for (const std::int64_t length : lengths) {
        const std::int64_t inner = kHeads * kHeadDim;
        ggml_init_params params{static_cast<size_t>(64 + 8 * length * (4 * inner + length)) * sizeof(float) * kBatch,
                                nullptr, false};
        ggml_context* ctx = ggml_init(params);
        ggml_tensor* qkv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3 * inner, length, kBatch);
        ggml_tensor* keys_t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, length, kHeadDim, kHeads, kBatch);
        ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, length, length, 1, kBatch);
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (ggml_tensor* t : {qkv, keys_t}) {
            float* data = static_cast<float*>(t->data);
            for (std::int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = normal(rng);
        }
        // The second sequence shorter: its last keys masked off.
        ggml_fp16_t* m = static_cast<ggml_fp16_t*>(mask->data);
        for (std::int64_t b = 0; b < kBatch; ++b) {
            for (std::int64_t q = 0; q < length; ++q) {
                for (std::int64_t k = 0; k < length; ++k) {
                    m[(b * length + q) * length + k] = ggml_fp32_to_fp16(b == 1 && k >= length - length / 8 ? -INFINITY : 0.0f);
                }
            }
        }
        const auto part = [&](std::int64_t i) {
            return ggml_view_3d(ctx, qkv, inner, length, kBatch, qkv->nb[1], qkv->nb[2],
                                static_cast<size_t>(i * inner) * sizeof(float));
        };
        ggml_tensor* out = ggml_cpu_attention(ctx, part(0), keys_t, part(2), masked ? mask : nullptr, 0.125f);
        const double ms = bench_support::median_graph_ms(ctx, out, threads, runs);
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        const double gflop = 4.0 * static_cast<double>(length) * static_cast<double>(length) * kHeadDim * kHeads *
                             kBatch * 1e-9;
        const double rate = gflop / (ms * 1e-3);
        std::printf("frame attention %lld frames x %lld, threads %d%s: %.3f ms (median of %d) = %.0f GFLOP/s, "
                    "%.0f %% of the multiply-add peak (%.0f GFLOP/s); load %.1f\n",
                    static_cast<long long>(length), static_cast<long long>(kBatch), threads, masked ? ", f16 mask" : "",
                    ms, runs, rate, 100.0 * rate / peak, peak, load[0]);
        ggml_free(ctx);
    }
    return 0;
}
