// The tiled q8_0 product's phases, thread by thread: what each of N threads spends packing its
// groups of columns, waiting for the others at the barrier after the packing, in its chunks of the
// product, and waiting for the last chunk at the end. The threads are the bench's own (a spinning
// pool, as the graph loop's threads spin between steps) and call the kernel's entry points
// directly, so the figures hold the kernel and its hand-out alone. Packing and chunks are each
// thread's CPU time (what a busy machine's time slicing takes from it does not count), the waits
// and the whole the wall clock's. Of --runs runs the fastest is
// shown (a shared machine's load shows less): each phase's mean and longest over the threads, in
// microseconds, and the product's rate as a share of the same run's 8-bit dot peak at that
// thread count (on an x86 machine without the 512-bit dot instructions, of its multiply-add peak, each
// byte product counted as a multiply-add's two operations, as the flow products bench reads it).
//
// --order compares ways of handing out the chunks (all over the same chunks, so the same sums):
//   claim    each thread its own index first, then the next free chunk (the graph loop's way)
//   rows     each thread a fixed range of row panels for all columns (its weights stay in its L2)
//   homes    as rows, then each thread helps the others from the fronts of their ranges
//
// After the phases, the DiT's feed-forward pair at 1200 columns (600 frames with guidance) as the
// graph loop runs it, one graph per run: ff_in 1024 -> 2048 with its bias and GELU as one step, then
// ff_out 2048 -> 1024 with its bias. "paired": ff_in's step packs ff_out's columns as it stores
// them, and ff_out has no prepare pass; "apart": the same nodes with a one-value step between the
// GELU and ff_out (the step before ff_in in "paired"), so ff_out packs its own columns. The two
// alternate run by run; each line gives the best and the median wall-clock time of the graph,
// and how many ff_out steps found their columns packed (the paired line's count is its runs; at
// one thread the graph loop packs them apart in both orders, so both counts are 0).
//
//   bench_tensor_ext_q8_0_tiled_phases [--threads 1,8] [--runs N] [--shape NAME] [--order claim,homes,rows]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/models/int8_dot_peak.h"
#include "ggml-cpu.h"
#include "ggml.h"

// The kernel's entry points exist when the CPU library was built for AVX-512 with VNNI or for AVX2
// with FMA and F16C: weak, so the bench links (and says so) without them.
extern "C" {
__attribute__((weak)) std::size_t llamafile_q8_0_packed_bytes(std::int64_t m, std::int64_t n, std::int64_t k);
__attribute__((weak)) std::int64_t llamafile_q8_0_groups(std::int64_t n);
__attribute__((weak)) void llamafile_q8_0_pack_f32(std::int64_t m, std::int64_t n, std::int64_t k, const float* B,
                                                   std::int64_t ldb, void* packed, std::int64_t group,
                                                   ggml_from_float_t from_float);
__attribute__((weak)) std::int64_t llamafile_q8_0_chunks(std::int64_t m, std::int64_t n, int nth);
struct llamafile_q8_0_epilogue;
__attribute__((weak)) void llamafile_q8_0_chunk(std::int64_t m, std::int64_t n, std::int64_t k, const void* A,
                                                std::int64_t lda, void* packed, float* C, std::int64_t ldc,
                                                int nth, std::int64_t chunk, const llamafile_q8_0_epilogue* epilogue);
}

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
    const char* name;
    std::int64_t columns;  // frames of a guided step
    std::int64_t rows;     // outputs
    std::int64_t depth;    // inputs
};

// The DiT's linears at 600 frames (1200 columns with guidance) and at 400.
const Shape kShapes[] = {
    {"dit600 qkv", 1200, 3072, 1024},    {"dit600 attn-out", 1200, 1024, 1024},
    {"dit600 ff-up", 1200, 2048, 1024},  {"dit600 ff-down", 1200, 1024, 2048},
    {"dit400 attn-out", 800, 1024, 1024}, {"dit400 ff-down", 800, 1024, 2048},
};

enum class Order { claim, rows, homes };

// A barrier the threads spin at, as the graph loop's threads do.
class SpinBarrier {
public:
    explicit SpinBarrier(int n) : n_(n) {}
    void wait() {
        const int phase = phase_.load(std::memory_order_acquire);
        if (count_.fetch_add(1, std::memory_order_acq_rel) == n_ - 1) {
            count_.store(0, std::memory_order_relaxed);
            phase_.fetch_add(1, std::memory_order_release);
            return;
        }
        while (phase_.load(std::memory_order_acquire) == phase) {
        }
    }

private:
    const int n_;
    std::atomic<int> count_{0};
    std::atomic<int> phase_{0};
};

// The calling thread's CPU time: a phase's own work, without the time other processes took its core.
double thread_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1e6 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_nsec);
}

struct Phases {
    double pack = 0, pack_wait = 0, chunks = 0, tail_wait = 0;
    Clock::time_point start, end;
};

class Product {
public:
    Product(const Shape& s) : s_(s) {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> w(static_cast<std::size_t>(s.rows * s.depth));
        for (float& v : w) v = value(random);
        row_bytes_ = ggml_row_size(GGML_TYPE_Q8_0, s.depth);
        weights_.resize(row_bytes_ * s.rows);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), weights_.data(), 0, s.rows, s.depth, nullptr);
        x_.resize(static_cast<std::size_t>(s.columns * s.depth));
        for (float& v : x_) v = value(random);
        packed_.resize(llamafile_q8_0_packed_bytes(s.rows, s.columns, s.depth / 32) + 64);
        y_.resize(static_cast<std::size_t>(s.columns * s.rows));
    }

    // One run over nth threads; each thread's phase times into out[ith].
    void run(int nth, Order order, std::vector<Phases>& out) {
        SpinBarrier start(nth), packed(nth), done(nth);
        std::atomic<std::int64_t> next{nth};
        std::vector<std::atomic<std::int64_t>> taken(static_cast<std::size_t>(nth));
        for (auto& t : taken) t.store(0);
        const std::int64_t kb = s_.depth / 32;
        void* pk = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(packed_.data()) + 63) & ~std::uintptr_t{63});
        const ggml_from_float_t from_float = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
        const std::int64_t chunks = llamafile_q8_0_chunks(s_.rows, s_.columns, nth);
        const std::int64_t row_chunks = (s_.rows + 31) / 32;
        const std::int64_t col_chunks = chunks / row_chunks;
        auto body = [&](int ith) {
            start.wait();
            const Clock::time_point t0 = Clock::now();
            const double c0 = thread_cpu_us();
            for (std::int64_t g = ith; g < llamafile_q8_0_groups(s_.columns); g += nth) {
                llamafile_q8_0_pack_f32(s_.rows, s_.columns, kb, x_.data(), s_.depth, pk, g, from_float);
            }
            const Clock::time_point t1 = Clock::now();
            const double c1 = thread_cpu_us();
            packed.wait();
            const Clock::time_point t2 = Clock::now();
            const double c2 = thread_cpu_us();
            auto chunk = [&](std::int64_t c) {
                llamafile_q8_0_chunk(s_.rows, s_.columns, kb, weights_.data(), row_bytes_ / 34, pk, y_.data(),
                                     s_.rows, nth, c, nullptr);
            };
            if (order == Order::claim) {
                for (std::int64_t c = ith; c < chunks; c = next.fetch_add(1, std::memory_order_relaxed)) chunk(c);
            } else if (order == Order::homes) {
                for (int v = 0; v < nth; ++v) {
                    const int h = (ith + v) % nth;
                    const std::int64_t r0 = row_chunks * h / nth, r1 = row_chunks * (h + 1) / nth;
                    const std::int64_t count = (r1 - r0) * col_chunks;
                    for (std::int64_t q; (q = taken[h].fetch_add(1, std::memory_order_relaxed)) < count;) {
                        chunk(q / (r1 - r0) * row_chunks + r0 + q % (r1 - r0));
                    }
                }
            } else {
                const std::int64_t r0 = row_chunks * ith / nth, r1 = row_chunks * (ith + 1) / nth;
                for (std::int64_t j = 0; j < col_chunks; ++j)
                    for (std::int64_t r = r0; r < r1; ++r) chunk(j * row_chunks + r);
            }
            const Clock::time_point t3 = Clock::now();
            const double c3 = thread_cpu_us();
            done.wait();
            const Clock::time_point t4 = Clock::now();
            auto us = [](Clock::time_point a, Clock::time_point b) {
                return std::chrono::duration<double, std::micro>(b - a).count();
            };
            out[ith] = {c1 - c0, us(t1, t2), c3 - c2, us(t3, t4), t0, t4};
        };
        std::vector<std::thread> threads;
        for (int t = 1; t < nth; ++t) threads.emplace_back(body, t);
        body(0);
        for (std::thread& t : threads) t.join();
    }

    double ops() const { return 2.0 * static_cast<double>(s_.columns * s_.rows * s_.depth); }

private:
    const Shape s_;
    std::size_t row_bytes_ = 0;
    std::vector<std::uint8_t> weights_;
    std::vector<float> x_;
    std::vector<std::uint8_t> packed_;
    std::vector<float> y_;
};

// The feed-forward pair of a DiT block over `columns` columns, in two graph orders (see the top).
class FeedForwardPair {
public:
    explicit FeedForwardPair(std::int64_t columns) {
        ctx_ = ggml_init({std::size_t{96} << 20, nullptr, false});
        std::mt19937 random(5);
        ggml_tensor* x = filled(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1024, columns), random);
        ggml_tensor* w_in = weights(2048, 1024, random);
        ggml_tensor* w_out = weights(1024, 2048, random);
        ggml_tensor* b_in = filled(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 2048), random);
        ggml_tensor* b_out = filled(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1024), random);
        ggml_tensor* one = filled(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1), random);
        for (int paired = 0; paired < 2; ++paired) {
            ggml_tensor* h = ggml_gelu(ctx_, ggml_add(ctx_, ggml_mul_mat(ctx_, w_in, x), b_in));
            ggml_tensor* y = ggml_add(ctx_, ggml_mul_mat(ctx_, w_out, h), b_out);
            ggml_tensor* step = ggml_scale(ctx_, one, 1.0f);
            ggml_cgraph* graph = ggml_new_graph(ctx_);
            if (paired) ggml_build_forward_expand(graph, step);
            ggml_build_forward_expand(graph, h);
            if (!paired) ggml_build_forward_expand(graph, step);
            ggml_build_forward_expand(graph, y);
            graphs_[paired] = graph;
        }
    }
    ~FeedForwardPair() { ggml_free(ctx_); }
    FeedForwardPair(const FeedForwardPair&) = delete;
    FeedForwardPair& operator=(const FeedForwardPair&) = delete;

    // One compute of the paired or the apart graph on pool, in microseconds.
    double run(bool paired, ggml_threadpool* pool, int nth) {
        ggml_cplan plan = ggml_graph_plan(graphs_[paired], nth, pool);
        work_.resize(std::max(work_.size(), plan.work_size));
        plan.work_data = work_.data();
        const Clock::time_point t0 = Clock::now();
        ggml_graph_compute(graphs_[paired], &plan);
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    ggml_tensor* filled(ggml_tensor* t, std::mt19937& random) {
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        float* data = static_cast<float*>(t->data);
        for (std::int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = value(random);
        return t;
    }
    ggml_tensor* weights(std::int64_t rows, std::int64_t depth, std::mt19937& random) {
        std::vector<float> w(static_cast<std::size_t>(rows * depth));
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (float& v : w) v = value(random);
        ggml_tensor* t = ggml_new_tensor_2d(ctx_, GGML_TYPE_Q8_0, depth, rows);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), t->data, 0, rows, depth, nullptr);
        return t;
    }

    ggml_context* ctx_ = nullptr;
    ggml_cgraph* graphs_[2] = {};
    std::vector<std::uint8_t> work_;
};

void run_pair(int nth, int runs) {
    FeedForwardPair pair(1200);
    ggml_threadpool_params params = ggml_threadpool_params_default(nth);
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    std::vector<double> times[2];
    std::uint64_t packed[2] = {0, 0};
    pair.run(false, pool, nth);  // untimed
    pair.run(true, pool, nth);
    for (int r = 0; r < runs; ++r) {
        for (int paired = 0; paired < 2; ++paired) {
            const std::uint64_t before = ggml_cpu_q8_0_next_columns_packed_run();
            times[paired].push_back(pair.run(paired != 0, pool, nth));
            packed[paired] += ggml_cpu_q8_0_next_columns_packed_run() - before;
        }
    }
    ggml_threadpool_free(pool);
    double load[1] = {0.0};
    getloadavg(load, 1);
    std::printf("  ff pair dit600, load %.2f, us over %d runs each (best / median):\n", load[0], runs);
    double median[2];
    for (int paired = 1; paired >= 0; --paired) {
        std::vector<double>& t = times[paired];
        std::sort(t.begin(), t.end());
        median[paired] = t[t.size() / 2];
        std::printf("    %-7s %9.0f / %9.0f   columns packed ahead %llu\n", paired ? "paired" : "apart", t.front(),
                    median[paired], static_cast<unsigned long long>(packed[paired]));
    }
    std::printf("    paired / apart: best %.3f, median %.3f\n", times[1].front() / times[0].front(),
                median[1] / median[0]);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) items.push_back(item);
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (llamafile_q8_0_chunk == nullptr) {
        std::printf("the CPU library has no tiled q8_0 product (it needs AVX-512 with VNNI)\n");
        return 0;
    }
    std::vector<int> thread_counts{1, 8};
    int runs = 21;
    std::string only;
    std::vector<std::string> orders{"claim", "homes"};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") {
            thread_counts.clear();
            for (const std::string& t : split(argv[i + 1])) thread_counts.push_back(std::max(1, std::atoi(t.c_str())));
        } else if (flag == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--shape") {
            only = argv[i + 1];
        } else if (flag == "--order") {
            orders = split(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: bench_tensor_ext_q8_0_tiled_phases [--threads 1,8] [--runs N] [--shape NAME] "
                         "[--order claim,homes,rows]\n");
            return 2;
        }
    }
    for (const int nth : thread_counts) {
        const double dot_peak = bench_support::measure_int8_dot_peak(nth);
        const bool by_fma = dot_peak <= 0.0;
        const double peak = by_fma ? bench_support::measure_fma_peak(nth) : dot_peak;
        double load[1] = {0.0};
        getloadavg(load, 1);
        std::printf("\n%d thread%s: %s peak %.0f %s, load %.2f; best of %d runs (by the whole), us "
                    "(mean / longest thread)\n",
                    nth, nth == 1 ? "" : "s", by_fma ? "multiply-add" : "8-bit dot", peak,
                    by_fma ? "GFLOP/s" : "GOP/s", load[0], runs);
        std::printf("  %-16s %-6s %15s %15s %15s %15s %9s %6s\n", "shape", "order", "pack", "pack wait", "chunks",
                    "tail wait", "total", "peak");
        for (const Shape& s : kShapes) {
            if (!only.empty() && std::string(s.name).rfind(only, 0) != 0) continue;
            Product product(s);
            for (const std::string& name : orders) {
                const Order order = name == "rows" ? Order::rows : name == "homes" ? Order::homes : Order::claim;
                std::vector<Phases> per_thread(static_cast<std::size_t>(nth));
                double best = 1e30, mean[4] = {}, longest[4] = {};
                product.run(nth, order, per_thread);  // untimed
                for (int r = 0; r < runs; ++r) {
                    product.run(nth, order, per_thread);
                    Clock::time_point start = per_thread[0].start, end = per_thread[0].end;
                    for (const Phases& p : per_thread) {
                        start = std::min(start, p.start);
                        end = std::max(end, p.end);
                    }
                    const double total = std::chrono::duration<double, std::micro>(end - start).count();
                    if (total >= best) continue;
                    best = total;
                    for (int i = 0; i < 4; ++i) mean[i] = longest[i] = 0.0;
                    for (const Phases& p : per_thread) {
                        const double v[4] = {p.pack, p.pack_wait, p.chunks, p.tail_wait};
                        for (int i = 0; i < 4; ++i) {
                            mean[i] += v[i] / nth;
                            longest[i] = std::max(longest[i], v[i]);
                        }
                    }
                }
                std::printf("  %-16s %-6s", s.name, name.c_str());
                for (int i = 0; i < 4; ++i) std::printf(" %7.0f / %5.0f", mean[i], longest[i]);
                std::printf(" %9.0f %5.0f%%\n", best, 100.0 * product.ops() / (best * 1e3) / peak);
            }
        }
        if (only.empty() || std::string("ff pair").rfind(only, 0) == 0) {
            run_pair(nth, runs);
        }
    }
    return 0;
}
