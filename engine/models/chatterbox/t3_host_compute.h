#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::models::chatterbox {

// The process-wide workers that split large host products. thread_count - 1 workers; the
// dispatching thread computes alongside them, taking chunks of 32 work items (output elements,
// or tiles of them), so every element is computed exactly once and results do not depend on the
// thread count.
class T3HostThreadPool {
public:
    static constexpr std::int64_t chunk = 32;

    // Throws std::system_error when a worker cannot start; workers already started are joined.
    explicit T3HostThreadPool(int thread_count);
    ~T3HostThreadPool();
    T3HostThreadPool(const T3HostThreadPool&) = delete;
    T3HostThreadPool& operator=(const T3HostThreadPool&) = delete;

    int thread_count() const { return thread_count_; }
    std::size_t worker_count() const { return workers_.size(); }
    // Dispatches served so far; lets callers see whether a product went through the pool.
    std::uint64_t dispatch_count() const;

    // Runs task over [0, total) in chunks. Dispatches from several threads are serialised.
    void dispatch(std::int64_t total, const std::function<void(std::int64_t, std::int64_t)>& task);

private:
    void worker_loop();
    void work_chunks();
    void shutdown();

    int thread_count_ = 1;
    std::vector<std::thread> workers_;
    std::mutex dispatch_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable work_condition_;
    std::condition_variable done_condition_;
    const std::function<void(std::int64_t, std::int64_t)>* task_ = nullptr;
    std::int64_t total_ = 0;
    std::int64_t next_ = 0;
    std::size_t active_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t dispatches_ = 0;
    bool done_ = true;
    bool stop_ = false;
};

// The host thread count of the process, written by every generation (at least 1).
void set_t3_host_thread_count(int thread_count);
int t3_host_thread_count();
// The pool as it stands (empty before the first large product); shared so a caller keeps it alive.
std::shared_ptr<T3HostThreadPool> current_t3_host_thread_pool();

// One width-wide row per index, copied from row `index` of table (rows x width).
// Throws "embedding index out of range" unless 0 <= index < rows for every index.
std::vector<float> gather_rows(std::span<const float> table, std::int64_t rows, std::int64_t width,
                               std::span<const std::int32_t> indices);
std::vector<std::int32_t> repeat_tokens(std::span<const std::int32_t> ids, std::int64_t n);
std::vector<float> repeat_values(std::span<const float> values, std::int64_t n);

// rows x out: bias[o] + sum_i input[r][i] * weight[o][i], summed in double from the bias and
// rounded once. Serial up to 262144 multiply-adds or below 33 outputs, pooled above; both paths
// give identical bits.
std::vector<float> linear_rows(std::span<const float> input, std::int64_t rows, std::int64_t in,
                               std::span<const float> weight, std::int64_t out, std::span<const float> bias);

// Unmasked multi-head attention, every projection D -> D with bias; B x Tq x D result.
// With Tk = 0 the attention output is zero, so every query gives the output bias.
std::vector<float> attention_qkv_batched(std::span<const float> queries, std::int64_t batch, std::int64_t tq,
                                         std::span<const float> key_values, std::int64_t tk, std::int64_t dim,
                                         std::int64_t heads, std::span<const float> wq, std::span<const float> bq,
                                         std::span<const float> wk, std::span<const float> bk,
                                         std::span<const float> wv, std::span<const float> bv,
                                         std::span<const float> wo, std::span<const float> bo);

// The T3 feed-forward block: down(silu(gate(x)) * up(x)), no biases. gate_up, when it holds a
// tensor, is the gate rows then the up rows (one product), else gate and up are read apart.
engine::core::TensorValue swiglu_backend(engine::core::ModuleBuildContext& context, const engine::core::TensorValue& x,
                                         const engine::core::TensorValue& gate_up, const engine::core::TensorValue& gate,
                                         const engine::core::TensorValue& up, const engine::core::TensorValue& down);

}  // namespace engine::models::chatterbox
