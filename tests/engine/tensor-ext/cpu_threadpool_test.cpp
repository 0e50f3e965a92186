// The CPU back end keeps one threadpool of its own; its threads claim each node's shares as they
// run and sleep once spinning stops paying off. Whatever the thread count, the path (graph compute
// or plan) and the load on the machine, a graph's results stay bit for bit those of one thread,
// the pool's threads are reused from compute to compute and go away with the back end, a thread
// late from one compute never touches the next one's graph, and an abort stops between nodes. Its
// threads ask for the engine's stack size, whatever the system's default.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext-threads.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/deterministic_values.h"
#include "tests/support/busy_processes.h"
#include "tests/support/thread_stacks.h"

namespace {

constexpr std::int64_t k_width = 512;
constexpr std::int64_t k_rows = 384;  // several matrix chunks per thread at every count tried
constexpr int k_layers = 24;          // many nodes, so many barriers per compute

struct ContextFree {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct BackendFree {
    void operator()(ggml_backend_t backend) const { ggml_backend_free(backend); }
};
struct BufferFree {
    void operator()(ggml_backend_buffer_t buffer) const { ggml_backend_buffer_free(buffer); }
};
using BackendHandle = std::unique_ptr<ggml_backend, BackendFree>;

int process_threads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A joined thread may stay listed for a moment while the kernel finishes its exit.
int settled_process_threads(int expected) {
    int count = process_threads();
    for (int attempt = 0; attempt < 100 && count != expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = process_threads();
    }
    return count;
}

using tensor_ext_test::deterministic_values;

// Fills each weight with its own deterministic values, converted to its type.
void fill_weights(const std::vector<ggml_tensor*>& weights) {
    std::uint32_t seed = 1;
    for (ggml_tensor* w : weights) {
        const std::vector<float> v = deterministic_values(static_cast<std::size_t>(ggml_nelements(w)), seed++);
        if (w->type == GGML_TYPE_F32) {
            std::memcpy(w->data, v.data(), ggml_nbytes(w));
        } else {
            ggml_quantize_chunk(w->type, v.data(), w->data, 0, ggml_nrows(w), w->ne[0], nullptr);
        }
    }
}

// Layers of a quantised and a float mat-vec, a norm, a gated product and a residual: kernels
// that split rows between threads, claim matrix chunks and meet at a barrier after each node.
class LayeredGraph {
public:
    LayeredGraph() {
        ggml_init_params params{.mem_size = 16 * k_layers * ggml_tensor_overhead() + ggml_graph_overhead(),
                                .mem_buffer = nullptr,
                                .no_alloc = true};
        ctx_.reset(ggml_init(params));
        graph_ = ggml_new_graph(ctx_.get());
        input_ = ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_F32, k_width);
        ggml_set_input(input_);
        ggml_tensor* x = input_;
        std::vector<ggml_tensor*> weights;
        for (int layer = 0; layer < k_layers; ++layer) {
            ggml_tensor* quantised = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_Q8_0, k_width, k_rows);
            ggml_tensor* plain = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, k_width, k_rows);
            ggml_tensor* back = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, k_rows, k_width);
            weights.insert(weights.end(), {quantised, plain, back});
            ggml_tensor* h = ggml_rms_norm(ctx_.get(), x, 1e-6f);
            ggml_tensor* gated = ggml_swiglu_split(ctx_.get(), ggml_mul_mat(ctx_.get(), quantised, h),
                                                   ggml_mul_mat(ctx_.get(), plain, h));
            x = ggml_add(ctx_.get(), x, ggml_mul_mat(ctx_.get(), back, gated));
        }
        output_ = x;
        ggml_set_output(output_);
        ggml_build_forward_expand(graph_, output_);

        weights_.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx_.get(), ggml_backend_cpu_buffer_type()));
        fill_weights(weights);
        allocator_.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator_.get(), graph_));
        const std::vector<float> in = deterministic_values(k_width, 99);
        ggml_backend_tensor_set(input_, in.data(), 0, ggml_nbytes(input_));
    }

    ggml_cgraph* graph() const { return graph_; }

    std::vector<float> output() const {
        std::vector<float> out(k_width);
        ggml_backend_tensor_get(output_, out.data(), 0, ggml_nbytes(output_));
        return out;
    }

    // Clears the output first, so a compute that does nothing cannot pass for a correct one.
    void clear_output() const {
        const std::vector<float> zeros(k_width, 0.0f);
        ggml_backend_tensor_set(output_, zeros.data(), 0, ggml_nbytes(output_));
    }

private:
    std::unique_ptr<ggml_context, ContextFree> ctx_;
    std::unique_ptr<ggml_backend_buffer, BufferFree> weights_;
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> allocator_{nullptr, ggml_gallocr_free};
    ggml_cgraph* graph_ = nullptr;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* output_ = nullptr;
};

BackendHandle cpu_backend(int threads) {
    BackendHandle backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    return backend;
}

// Bitwise, so that -0.0 against 0.0 or a changed NaN payload would show.
void expect_bitwise_equal(const std::vector<float>& expected, const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    EXPECT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float)));
}

// One compute through the plan when one is given, else the back end's graph compute.
void expect_compute_gives(const std::vector<float>& expected, ggml_backend_t backend, const LayeredGraph& graph,
                          ggml_backend_graph_plan_t plan = nullptr) {
    graph.clear_output();
    ASSERT_EQ(GGML_STATUS_SUCCESS, plan != nullptr ? ggml_backend_graph_plan_compute(backend, plan)
                                                   : ggml_backend_graph_compute(backend, graph.graph()));
    expect_bitwise_equal(expected, graph.output());
}

std::vector<float> single_thread_result(const LayeredGraph& graph) {
    BackendHandle backend = cpu_backend(1);
    graph.clear_output();
    EXPECT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend.get(), graph.graph()));
    return graph.output();
}

TEST(CpuThreadpool, EveryThreadCountAndPathGivesTheSingleThreadResult) {
    const LayeredGraph graph;
    const std::vector<float> expected = single_thread_result(graph);
    for (float v : expected) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // More threads than this machine has cores makes waiting threads sleep in the barrier.
    const int oversubscribed = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 1;
    BackendHandle backend = cpu_backend(1);
    for (const int threads : {2, 3, 8, 5, oversubscribed, 2}) {
        SCOPED_TRACE(threads);
        ggml_backend_cpu_set_n_threads(backend.get(), threads);
        ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(backend.get(), graph.graph());
        for (int repeat = 0; repeat < 4; ++repeat) {
            expect_compute_gives(expected, backend.get(), graph);
            expect_compute_gives(expected, backend.get(), graph, plan);
        }
        ggml_backend_graph_plan_free(backend.get(), plan);
    }
}

// A plan keeps the thread count it was made with even after the back end's count changed and
// its pool was remade for another count in between.
TEST(CpuThreadpool, PlanOutlivesAThreadCountChange) {
    const LayeredGraph graph;
    const std::vector<float> expected = single_thread_result(graph);
    BackendHandle backend = cpu_backend(6);
    ggml_backend_graph_plan_t six = ggml_backend_graph_plan_create(backend.get(), graph.graph());
    ggml_backend_cpu_set_n_threads(backend.get(), 3);
    for (int repeat = 0; repeat < 5; ++repeat) {
        expect_compute_gives(expected, backend.get(), graph);
        expect_compute_gives(expected, backend.get(), graph, six);
    }
    ggml_backend_graph_plan_free(backend.get(), six);
}

TEST(CpuThreadpool, ThreadsAreReusedAndEndWithTheBackend) {
    const LayeredGraph graph;
    const int before = process_threads();
    {
        BackendHandle backend = cpu_backend(4);
        EXPECT_EQ(before, process_threads()) << "no thread before the first compute";
        ASSERT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend.get(), graph.graph()));
        EXPECT_EQ(before + 3, process_threads()) << "the calling thread is the fourth";
        for (int repeat = 0; repeat < 50; ++repeat) {
            ASSERT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend.get(), graph.graph()));
        }
        EXPECT_EQ(before + 3, process_threads());

        ggml_backend_cpu_set_n_threads(backend.get(), 6);
        for (int repeat = 0; repeat < 20; ++repeat) {
            ASSERT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend.get(), graph.graph()));
        }
        EXPECT_EQ(before + 5, settled_process_threads(before + 5)) << "the pool for four threads is gone";

        // Fewer threads use the larger pool and leave the rest asleep: no pool is remade.
        for (const int threads : {1, 4, 2}) {
            ggml_backend_cpu_set_n_threads(backend.get(), threads);
            ASSERT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend.get(), graph.graph()));
            EXPECT_EQ(before + 5, process_threads()) << threads;
        }
    }
    EXPECT_EQ(before, settled_process_threads(before));
}

TEST(CpuThreadpool, ThreadsAskForTheEngineStackWhateverTheDefault) {
    if (!test_support::can_lower_default_stacks) GTEST_SKIP() << "the process default cannot be lowered here";
    const test_support::SmallDefaultStacks small(test_support::k_small_default_stack);
    // Any thread may take any share, the caller's too; each share waits a moment so that the
    // pool's threads take some of them.
    struct Seen {
        pthread_t caller = pthread_self();
        std::mutex mutex;
        std::vector<std::size_t> worker_bytes;
    } seen;
    ggml_init_params params{.mem_size = 4 * ggml_tensor_overhead() + ggml_graph_overhead() + 4096,
                            .mem_buffer = nullptr,
                            .no_alloc = false};
    const std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
    ggml_tensor* input = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
    ggml_tensor* recorded = ggml_map_custom1(
        ctx.get(), input,
        [](ggml_tensor*, const ggml_tensor*, int, int, void* userdata) {
            auto* out = static_cast<Seen*>(userdata);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (pthread_equal(out->caller, pthread_self())) return;
            const std::size_t bytes = test_support::current_thread_stack_bytes();
            const std::lock_guard<std::mutex> lock(out->mutex);
            out->worker_bytes.push_back(bytes);
        },
        GGML_N_TASKS_MAX, &seen);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, recorded);
    BackendHandle backend = cpu_backend(4);
    ASSERT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend.get(), graph));
    ASSERT_FALSE(seen.worker_bytes.empty()) << "no share ran on the pool's threads";
    for (const std::size_t bytes : seen.worker_bytes) EXPECT_GE(bytes, GGML_EXT_THREAD_STACK_BYTES);
}

// Two sessions on two back ends compute at once; each pool and barrier is the back end's own.
TEST(CpuThreadpool, BackendsComputeConcurrently) {
    const LayeredGraph first;
    const LayeredGraph second;
    const std::vector<float> expected = single_thread_result(first);
    auto run = [&expected](const LayeredGraph& graph, int threads, bool& all_equal) {
        BackendHandle backend = cpu_backend(threads);
        all_equal = true;
        for (int repeat = 0; repeat < 30; ++repeat) {
            all_equal = ggml_backend_graph_compute(backend.get(), graph.graph()) == GGML_STATUS_SUCCESS &&
                        graph.output() == expected && all_equal;
        }
    };
    bool first_equal = false;
    bool second_equal = false;
    std::thread other(run, std::cref(second), 5, std::ref(second_equal));
    run(first, 3, first_equal);
    other.join();
    EXPECT_TRUE(first_equal);
    EXPECT_TRUE(second_equal);
}

// A competitor never outlives this, even if the test is killed before it can clean up.
constexpr unsigned k_competitor_lifetime_seconds = 120;

constexpr std::int64_t k_mixed_width = 256;
constexpr std::int64_t k_mixed_rows = 128;  // two heads of attention queries
constexpr std::int64_t k_mixed_columns = 8;
constexpr std::int64_t k_head_size = 64;
constexpr std::int64_t k_cache_length = 512;  // long enough for one query's attention to split the cache

// Nodes of every kind the graph loop runs differently: a fused norm, a quantised product whose
// input is converted first, a float product that only claims chunks, row-wise element ops, a
// masked copy, a transposed convolution and an outer product that one share prepares for all,
// a direct convolution whose shares meet at barriers inside it, attention over query chunks, and
// one query's attention over cache ranges combined afterwards.
// All outputs but the last keep one thread's result at any thread count; the last groups the
// cache by the thread count.
class MixedGraph {
public:
    MixedGraph() {
        ggml_init_params params{
            .mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead(), .mem_buffer = nullptr, .no_alloc = true};
        ctx_.reset(ggml_init(params));
        ggml_context* ctx = ctx_.get();
        graph_ = ggml_new_graph(ctx);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k_mixed_width, k_mixed_columns);
        ggml_tensor* gain = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k_mixed_width);
        ggml_tensor* quantised = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k_mixed_width, k_mixed_rows);
        ggml_tensor* plain = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k_mixed_width, k_mixed_rows);
        ggml_tensor* keys = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k_head_size, k_cache_length, 2);
        ggml_tensor* cache_values = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k_head_size, k_cache_length, 2);
        ggml_tensor* kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 16, k_mixed_columns);
        ggml_tensor* kernel_2d = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, k_mixed_columns, 4);
        const std::vector<ggml_tensor*> weights = {x, gain, quantised, plain, keys, cache_values, kernel, kernel_2d};

        ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), gain);
        ggml_tensor* masked = ggml_diag_mask_inf(ctx, ggml_mul_mat(ctx, quantised, h), 100);
        ggml_tensor* e = ggml_gelu(
            ctx, ggml_add(ctx, ggml_soft_max(ctx, masked), ggml_norm(ctx, ggml_mul_mat(ctx, plain, h), 1e-5f)));
        ggml_tensor* queries = ggml_permute(ctx, ggml_reshape_3d(ctx, e, k_head_size, 2, k_mixed_columns), 0, 2, 1, 3);
        ggml_tensor* query = ggml_reshape_3d(ctx, ggml_view_1d(ctx, e, k_mixed_rows, 0), k_head_size, 1, 2);
        outputs_ = {
            ggml_conv_transpose_1d(ctx, kernel, e, 1, 0, 1), ggml_out_prod(ctx, e, h),
            ggml_conv_2d_direct(ctx, kernel_2d, ggml_reshape_4d(ctx, e, 16, 8, k_mixed_columns, 1), 1, 1, 0, 0, 1, 1),
            ggml_flash_attn_ext(ctx, queries, keys, cache_values, nullptr, 0.125f, 0.0f, 0.0f),
            ggml_flash_attn_ext(ctx, query, keys, cache_values, nullptr, 0.125f, 0.0f, 0.0f)};
        for (ggml_tensor* out : outputs_) {
            ggml_set_output(out);
            ggml_build_forward_expand(graph_, out);
        }

        weights_.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()));
        fill_weights(weights);
        allocator_.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator_.get(), graph_));
    }

    ggml_cgraph* graph() const { return graph_; }

    std::vector<std::vector<float>> outputs() const {
        std::vector<std::vector<float>> out;
        for (ggml_tensor* t : outputs_) {
            out.emplace_back(static_cast<std::size_t>(ggml_nelements(t)));
            ggml_backend_tensor_get(t, out.back().data(), 0, ggml_nbytes(t));
        }
        return out;
    }

    void clear_outputs() const {
        for (ggml_tensor* t : outputs_) {
            const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(t)), 0.0f);
            ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
        }
    }

private:
    std::unique_ptr<ggml_context, ContextFree> ctx_;
    std::unique_ptr<ggml_backend_buffer, BufferFree> weights_;
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> allocator_{nullptr, ggml_gallocr_free};
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> outputs_;
};

std::vector<std::vector<float>> mixed_result(ggml_backend_t backend, const MixedGraph& graph) {
    graph.clear_outputs();
    EXPECT_EQ(GGML_STATUS_SUCCESS, ggml_backend_graph_compute(backend, graph.graph()));
    return graph.outputs();
}

// The outputs that keep one thread's result bit for bit; the last one (single-query attention
// over cache ranges) within rounding, against the single-thread result.
void expect_mixed_result(const std::vector<std::vector<float>>& single_thread,
                         const std::vector<std::vector<float>>& actual) {
    ASSERT_EQ(single_thread.size(), actual.size());
    for (std::size_t i = 0; i + 1 < actual.size(); ++i) {
        SCOPED_TRACE(i);
        expect_bitwise_equal(single_thread[i], actual[i]);
    }
    ASSERT_EQ(single_thread.back().size(), actual.back().size());
    for (std::size_t j = 0; j < actual.back().size(); ++j) {
        ASSERT_NEAR(single_thread.back()[j], actual.back()[j], 1e-5f) << j;
    }
}

std::vector<std::vector<float>> single_thread_mixed_result(const MixedGraph& graph) {
    BackendHandle backend = cpu_backend(1);
    return mixed_result(backend.get(), graph);
}

int machine_cores() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

// Busy processes take every core, so the scheduler keeps taking compute threads away mid-graph;
// the thread count changes between computes and two graphs alternate on one back end, so a
// thread late from one compute would meet the next one's graph.
TEST(CpuThreadpool, ResultsHoldWhileOtherProcessesTakeTheCores) {
    const MixedGraph mixed;
    const LayeredGraph layered;
    const std::vector<std::vector<float>> single_thread = single_thread_mixed_result(mixed);
    const std::vector<float> layered_expected = single_thread_result(layered);

    const int oversubscribed = machine_cores() * 2 + 1;
    const std::vector<int> thread_counts = {8, 3, 2, 5, oversubscribed, 4, 8};
    // Where the result depends on the thread count, it is the one of a quiet machine.
    std::vector<std::vector<std::vector<float>>> quiet;
    BackendHandle backend = cpu_backend(1);
    for (const int threads : thread_counts) {
        ggml_backend_cpu_set_n_threads(backend.get(), threads);
        quiet.push_back(mixed_result(backend.get(), mixed));
    }

    const test_support::BusyProcesses competitors(machine_cores(), k_competitor_lifetime_seconds);
    for (std::size_t t = 0; t < thread_counts.size(); ++t) {
        SCOPED_TRACE(thread_counts[t]);
        ggml_backend_cpu_set_n_threads(backend.get(), thread_counts[t]);
        for (int repeat = 0; repeat < 12; ++repeat) {
            const std::vector<std::vector<float>> result = mixed_result(backend.get(), mixed);
            expect_mixed_result(single_thread, result);
            expect_bitwise_equal(quiet[t].back(), result.back());
            expect_compute_gives(layered_expected, backend.get(), layered);
            if (HasFailure()) {
                return;
            }
        }
    }
}

// The main thread returns once the last node is done, while other threads may still be on their
// way out of the compute: the caller frees the graph at once and the next one takes its memory.
TEST(CpuThreadpool, AGraphFreedRightAfterItsComputeIsNeverTouchedAgain) {
    const std::vector<std::vector<float>> single_thread = single_thread_mixed_result(MixedGraph());
    BackendHandle backend = cpu_backend(machine_cores());
    const test_support::BusyProcesses competitors(machine_cores() / 2, k_competitor_lifetime_seconds);
    for (int repeat = 0; repeat < 40; ++repeat) {
        const MixedGraph graph;
        expect_mixed_result(single_thread, mixed_result(backend.get(), graph));
        if (HasFailure()) {
            return;
        }
    }
}

struct AbortAfter {
    int calls_before_abort = 0;
    int calls = 0;
    bool other_thread = false;
    std::thread::id caller = std::this_thread::get_id();
};

bool abort_after(void* data) {
    auto* state = static_cast<AbortAfter*>(data);
    state->other_thread = state->other_thread || std::this_thread::get_id() != state->caller;
    return ++state->calls > state->calls_before_abort;
}

// The callback runs on the calling thread only and is not asked again once it asked to abort.
// An abort at the first question runs no node past the first; a later one stops the compute
// between nodes, unless the other threads finished the graph while the calling thread was away
// (then the compute succeeds). Either way the next compute runs the whole graph.
TEST(CpuThreadpool, AbortStopsBetweenNodesAndTheNextComputeRunsWhole) {
    const LayeredGraph graph;
    const std::vector<float> expected = single_thread_result(graph);
    const std::vector<float> zeros(k_width, 0.0f);
    BackendHandle backend = cpu_backend(1);
    for (const int threads : {1, 2, 8, 3}) {
        SCOPED_TRACE(threads);
        ggml_backend_cpu_set_n_threads(backend.get(), threads);
        for (const int calls_before_abort : {0, 2, 7}) {
            SCOPED_TRACE(calls_before_abort);
            AbortAfter state{.calls_before_abort = calls_before_abort};
            ggml_backend_cpu_set_abort_callback(backend.get(), abort_after, &state);
            graph.clear_output();
            const ggml_status status = ggml_backend_graph_compute(backend.get(), graph.graph());
            const std::vector<float> output = graph.output();
            if (calls_before_abort == 0 || status == GGML_STATUS_ABORTED) {
                EXPECT_EQ(GGML_STATUS_ABORTED, status);
                EXPECT_EQ(calls_before_abort + 1, state.calls);
                // the output node is the graph's last: it ran only if the abort came after it started
                EXPECT_TRUE(output == zeros || (calls_before_abort > 0 && output == expected));
            } else {
                EXPECT_EQ(GGML_STATUS_SUCCESS, status);
                EXPECT_LE(state.calls, calls_before_abort);
                expect_bitwise_equal(expected, output);
            }
            EXPECT_FALSE(state.other_thread);

            AbortAfter never{.calls_before_abort = 1 << 30};
            ggml_backend_cpu_set_abort_callback(backend.get(), abort_after, &never);
            expect_compute_gives(expected, backend.get(), graph);
            EXPECT_FALSE(never.other_thread);
            EXPECT_GT(never.calls, 0);
        }
    }
    ggml_backend_cpu_set_abort_callback(backend.get(), nullptr, nullptr);
}

}  // namespace
