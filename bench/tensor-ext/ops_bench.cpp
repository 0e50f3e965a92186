// CPU kernels of the added operations on shapes the speech models use, each next to the
// standard-operation graph it replaces, computed on a persistent thread pool. The thread
// count is the benchmark argument.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-ext-ops.h"
#include "ggml-ext-types.h"
#include "ggml.h"

namespace {

// Lets a unique_ptr own the context, so every tensor and the graph allocated inside it go in one
// ggml_free when run_graph returns. No tensor pointer from a builder may be used after that.
struct ContextFree {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct PoolFree {
    void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
};

// Draws uniformly from [lo, hi) with a fixed seed, so repeated runs see the same data. Every type
// other than F16 is written as float, so integer or quantized tensors must be filled another way,
// as i8s and the ids tensor do.
void fill(ggml_tensor* t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        if (t->type == GGML_TYPE_F16) {
            static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(dist(rng));
        } else {
            static_cast<float*>(t->data)[i] = dist(rng);
        }
    }
}

// The random values are drawn into a plain float buffer first and converted in one call, because
// the tensor's own storage does not hold floats. This happens while the graph is being built, so
// the conversion is not timed.
ggml_tensor* i8s(ggml_context* ctx, int64_t ne0, int64_t ne1, uint32_t seed) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_I8_S, ne0, ne1);
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(ggml_nelements(t));
    for (float& x : v) {
        x = dist(rng);
    }
    ggml_i8_s_from_float(v.data(), t->data, static_cast<int64_t>(v.size()));
    return t;
}

// Builds one graph (the builder returns its output) and computes it once per iteration.
void run_graph(benchmark::State& state, const std::function<ggml_tensor*(ggml_context*)>& build, double bytes_per_run) {
    ggml_init_params params{};
    // With no_alloc left false, tensor data lives in this arena too, beside the graph. It has to
    // hold inputs, intermediates and outputs together; the largest here is the im2col result, 3584
    // x 2000 F16 values or about 14 MB.
    params.mem_size = size_t{256} << 20;
    std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, build(ctx.get()));

    const int threads = static_cast<int>(state.range(0));
    ggml_threadpool_params tpp = ggml_threadpool_params_default(threads);
    // Created once, outside the timed loop, so thread start-up is not measured. The same count
    // goes to the pool and to the plan, which must not ask for more threads than the pool has.
    std::unique_ptr<ggml_threadpool, PoolFree> pool(ggml_threadpool_new(&tpp));
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool.get());
    std::vector<uint8_t> work(plan.work_size);
    // The plan only reports how much scratch it needs; the caller supplies it before computing,
    // and the vector must outlive the loop.
    plan.work_data = work.data();

    for (auto _ : state) {
        ggml_graph_compute(graph, &plan);
    }
    // bytes_per_run is the caller's own estimate for one computation; nothing checks it against
    // the graph.
    state.SetBytesProcessed(static_cast<int64_t>(bytes_per_run * static_cast<double>(state.iterations())));
}

// acc += a*b with a [K, M], b [K, N]: a 1-D convolution accumulated tap by tap
constexpr int64_t kK = 512, kM = 256, kN = 400;

struct AccOperands {
    ggml_tensor *a, *b, *acc;
};

AccOperands acc_operands(ggml_context* c) {
    // ggml_mul_mat contracts the shared first dimension: [512, 256] with [512, 400] gives [256,
    // 400], the shape acc must have.
    AccOperands o{ggml_new_tensor_2d(c, GGML_TYPE_F32, kK, kM), ggml_new_tensor_2d(c, GGML_TYPE_F32, kK, kN),
                  ggml_new_tensor_2d(c, GGML_TYPE_F32, kM, kN)};
    fill(o.a, 1);
    fill(o.b, 2);
    fill(o.acc, 3);
    return o;
}

void mul_mat_acc_bench(benchmark::State& state, const std::function<ggml_tensor*(ggml_context*, const AccOperands&)>& op) {
    run_graph(state, [&op](ggml_context* c) { return op(c, acc_operands(c)); }, 4.0 * (kK * kM + kK * kN + 2 * kM * kN));
    // Each of the M x N outputs takes K multiplications and K additions, the one into acc
    // included: 2 x 512 x 256 x 400 = 104,857,600 per iteration. The flag multiplies by the
    // iterations and divides by the time.
    state.counters["flops"] = benchmark::Counter(2.0 * kK * kM * kN, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MulMatAcc(benchmark::State& state) {
    mul_mat_acc_bench(state, [](ggml_context* c, const AccOperands& o) { return ggml_mul_mat_acc(c, o.a, o.b, o.acc); });
}

void BM_MulMatThenAdd(benchmark::State& state) {
    mul_mat_acc_bench(state, [](ggml_context* c, const AccOperands& o) { return ggml_add(c, ggml_mul_mat(c, o.a, o.b), o.acc); });
}

// im2col of a 1-D convolution: 512 channels, kernel 7, 2000 samples
ggml_tensor* im2col_1d(ggml_context* c, bool fast) {
    // Left unfilled because im2col takes only the shape and type from its kernel, never the
    // weights.
    ggml_tensor* kernel = ggml_new_tensor_3d(c, GGML_TYPE_F16, 7, 512, 1);
    ggml_tensor* input = ggml_new_tensor_3d(c, GGML_TYPE_F32, 2000, 512, 1);
    fill(input, 4);
    // Stride 1, padding 3 and dilation 1 keep the length: 2000 + 2 x 3 - 6 = 2000 positions, each
    // a column of 7 x 512 F16 values.
    ggml_tensor* col = ggml_im2col(c, kernel, input, 1, 0, 3, 0, 1, 0, false, GGML_TYPE_F16);
    if (fast) {
        // Relabelling the finished node keeps its shape, parameters and sources identical to the
        // standard one, so the two benchmarks differ only in the kernel run. It must happen before
        // the graph is planned, since planning and dispatch go by op.
        col->op = GGML_OP_IM2COL_FAST_1D;
    }
    return col;
}

void BM_Im2colFast1d(benchmark::State& state) {
    // Per input sample, 4 bytes are read as F32 and 7 F16 copies are written: 18 bytes, or
    // 18,432,000 per run.
    run_graph(state, [](ggml_context* c) { return im2col_1d(c, true); }, 2000.0 * 512 * (4 + 7 * 2));
}

void BM_Im2col(benchmark::State& state) {
    run_graph(state, [](ggml_context* c) { return im2col_1d(c, false); }, 2000.0 * 512 * (4 + 7 * 2));
}

// selective scan: 16 states, 1536 channels, 64 tokens, rank 48
constexpr int64_t kN16 = 16, kC = 1536, kT = 64, kR = 48;

void BM_SsmScanMamba1(benchmark::State& state) {
    run_graph(state, [](ggml_context* c) {
        ggml_tensor* s = ggml_new_tensor_4d(c, GGML_TYPE_F32, kN16, 1, kC, 1);
        ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1, kC, kT, 1);
        // One row per token, 48 + 2 x 16 = 80 values wide.
        ggml_tensor* p = ggml_new_tensor_3d(c, GGML_TYPE_F32, kR + 2 * kN16, kT, 1);
        ggml_tensor* A = ggml_new_tensor_2d(c, GGML_TYPE_F32, kN16, kC);
        ggml_tensor* ids = ggml_new_tensor_1d(c, GGML_TYPE_I32, 1);
        ggml_tensor* dt_w = ggml_new_tensor_2d(c, GGML_TYPE_F32, kR, kC);
        ggml_tensor* dt_b = ggml_new_tensor_1d(c, GGML_TYPE_F32, kC);
        ggml_tensor* D = ggml_new_tensor_1d(c, GGML_TYPE_F32, kC);
        ggml_tensor* g = ggml_new_tensor_3d(c, GGML_TYPE_F32, kC, kT, 1);
        // A and ids are left out on purpose: A needs a negative range, and ids is I32, which fill
        // would overwrite with float bits.
        for (ggml_tensor* t : {s, x, p, dt_w, dt_b, D, g}) {
            fill(t, 5);
        }
        // Strictly negative, so the state decays from token to token instead of growing through
        // the exponential of a selective scan.
        fill(A, 6, -1.0f, -0.1f);
        // Selects sequence 0, the only one s has room for.
        static_cast<int32_t*>(ids->data)[0] = 0;
        return ggml_ssm_scan_mamba1(c, s, x, p, A, ids, dt_w, dt_b, D, g);
    }, 4.0 * kT * (kR + 2 * kN16 + 2 * kC));
    // 1536 x 64 = 98,304 steps per iteration, each covering all 16 states of a channel.
    state.counters["channel_steps"] = benchmark::Counter(static_cast<double>(kC * kT), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SsmConvCausalSilu(benchmark::State& state) {
    run_graph(state, [](ggml_context* c) {
        ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 256, 1536, 1);
        ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 1536);
        ggml_tensor* b = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1536);
        fill(x, 7);
        fill(w, 8);
        fill(b, 9);
        // The byte count below is 8 per element of x, an F32 read and an F32 written; the small w
        // and b are not counted.
        return ggml_ssm_conv_causal_silu(c, x, w, b);
    }, 8.0 * 256 * 1536);
}

void BM_Snake1d(benchmark::State& state) {
    run_graph(state, [](ggml_context* c) {
        ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, 512, 4000);
        ggml_tensor* alpha = ggml_new_tensor_1d(c, GGML_TYPE_F32, 512);
        fill(x, 10);
        // Kept at 0.5 or above because the snake function divides by alpha; the default range
        // would include values near zero.
        fill(alpha, 11, 0.5f, 2.0f);
        return ggml_snake_1d(c, x, alpha);
    }, 8.0 * 512 * 4000);
}

// 8-bit linear layer with bias: 1024 -> 1024 over 128 tokens
void BM_MulMatAddI8s(benchmark::State& state) {
    run_graph(state, [](ggml_context* c) {
        ggml_tensor* w = i8s(c, 1024, 1024, 12);
        // Both operands are already 8-bit when the timing starts, so the rate covers the product
        // and the bias, not quantizing the tokens.
        ggml_tensor* tokens = i8s(c, 1024, 128, 13);
        ggml_tensor* bias = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1024);
        fill(bias, 14);
        return ggml_mul_mat_add(c, w, tokens, bias);
    }, 1024.0 * 1024 + 1024.0 * 128 * 2);
    // One multiply-accumulate per weight and token: 1024 x 1024 x 128 = 134,217,728 per iteration.
    state.counters["int8_macs"] = benchmark::Counter(1024.0 * 1024 * 128, benchmark::Counter::kIsIterationInvariantRate);
}

void thread_counts(benchmark::internal::Benchmark* b) {
    // Each Arg becomes the state.range(0) that run_graph reads as its thread count. Wall-clock
    // time is needed because the work is spread over pool threads, and the main thread's CPU time
    // alone would misstate the rates.
    b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_MulMatAcc)->Apply(thread_counts);
BENCHMARK(BM_MulMatThenAdd)->Apply(thread_counts);
BENCHMARK(BM_Im2colFast1d)->Apply(thread_counts);
BENCHMARK(BM_Im2col)->Apply(thread_counts);
BENCHMARK(BM_SsmScanMamba1)->Apply(thread_counts);
BENCHMARK(BM_SsmConvCausalSilu)->Apply(thread_counts);
BENCHMARK(BM_Snake1d)->Apply(thread_counts);
BENCHMARK(BM_MulMatAddI8s)->Apply(thread_counts);

BENCHMARK_MAIN();
