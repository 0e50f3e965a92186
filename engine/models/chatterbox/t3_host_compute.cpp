#include "engine/models/chatterbox/t3_host_compute.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "engine/core/cpu_features.h"
#include "engine/modules/linear/linear_module.h"
#include "ggml.h"

#if QUILLMARSH_ARM_NEON
#include <arm_neon.h>
#endif

namespace engine::models::chatterbox {

namespace {

constexpr std::int64_t kSerialMultiplyAdds = 262144;
constexpr std::int64_t kMinPooledOutputs = 33;

std::atomic<int> g_host_thread_count{1};
std::mutex g_pool_mutex;
std::shared_ptr<T3HostThreadPool> g_pool;

// The pool for the current host thread count, created or replaced under the process-wide mutex.
// A replaced pool is shut down when its last user lets go of it.
std::shared_ptr<T3HostThreadPool> acquire_pool() {
    const int threads = t3_host_thread_count();
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool || g_pool->thread_count() != threads) {
        auto created = std::make_shared<T3HostThreadPool>(threads);
        g_pool.swap(created);
    }
    return g_pool;
}

using Floats4 = float __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));

// The double lanes of the host products below: NEON's two on arm64, elsewhere four in the
// compilers' vector extensions (AVX2 registers in the AVX2 forms, SSE2 pairs in the portable
// ones). Each sum stays its own chain in its lane, and the product of two floats is exact in
// double, so every form gives the scalar bits. Vectors go by reference: a 32-byte vector passed
// by value changes the calling convention of the portable build.
#if QUILLMARSH_ARM_NEON
struct DoubleLanes {
    using V = float64x2_t;
    static constexpr std::int64_t lanes = 2;
    __attribute__((always_inline)) static void load(V& v, const double* p) { v = vld1q_f64(p); }
    __attribute__((always_inline)) static void store(double* p, const V& v) { vst1q_f64(p, v); }
    __attribute__((always_inline)) static void splat(V& v, double x) { v = vdupq_n_f64(x); }
    // The product is exact, so the fused step rounds as the separate product and sum do.
    __attribute__((always_inline)) static void multiply_add(V& sum, const V& a, const V& b) {
        sum = vfmaq_f64(sum, a, b);
    }
    // columns[c] = (rows[0][i + c], rows[1][i + c]), widened before the pairs are zipped.
    __attribute__((always_inline)) static void columns(V (&columns)[4], const float* const* rows, std::int64_t i) {
        const float32x4_t a = vld1q_f32(rows[0] + i);
        const float32x4_t b = vld1q_f32(rows[1] + i);
        const float64x2_t a_low = vcvt_f64_f32(vget_low_f32(a));
        const float64x2_t b_low = vcvt_f64_f32(vget_low_f32(b));
        const float64x2_t a_high = vcvt_high_f64_f32(a);
        const float64x2_t b_high = vcvt_high_f64_f32(b);
        columns[0] = vzip1q_f64(a_low, b_low);
        columns[1] = vzip2q_f64(a_low, b_low);
        columns[2] = vzip1q_f64(a_high, b_high);
        columns[3] = vzip2q_f64(a_high, b_high);
    }
};
#else
struct DoubleLanes {
    using V = Doubles4;
    static constexpr std::int64_t lanes = 4;
    __attribute__((always_inline)) static void load(V& v, const double* p) { std::memcpy(&v, p, sizeof(V)); }
    __attribute__((always_inline)) static void store(double* p, const V& v) { std::memcpy(p, &v, sizeof(V)); }
    __attribute__((always_inline)) static void splat(V& v, double x) { v = V{x, x, x, x}; }
    __attribute__((always_inline)) static void multiply_add(V& sum, const V& a, const V& b) { sum += a * b; }
    // columns[c] = (rows[0][i + c], ..., rows[3][i + c]): a 4 x 4 block transposed, then widened.
    __attribute__((always_inline)) static void columns(V (&columns)[4], const float* const* rows, std::int64_t i) {
        Floats4 r[4];
        for (std::int64_t k = 0; k < 4; ++k) std::memcpy(&r[k], rows[k] + i, sizeof(Floats4));
        const Floats4 low01 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const Floats4 high01 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const Floats4 low23 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const Floats4 high23 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        columns[0] = __builtin_convertvector(__builtin_shufflevector(low01, low23, 0, 1, 4, 5), Doubles4);
        columns[1] = __builtin_convertvector(__builtin_shufflevector(low01, low23, 2, 3, 6, 7), Doubles4);
        columns[2] = __builtin_convertvector(__builtin_shufflevector(high01, high23, 0, 1, 4, 5), Doubles4);
        columns[3] = __builtin_convertvector(__builtin_shufflevector(high01, high23, 2, 3, 6, 7), Doubles4);
    }
};
#endif

// The AVX2 form of a host kernel where the CPU has it, else the portable one (NEON on arm64).
template <class... Arguments>
void run_on_this_cpu(void (*avx2)(Arguments...), void (*portable)(Arguments...),
                     std::type_identity_t<Arguments>... arguments) {
    if (core::cpu_has_avx2()) {
        avx2(arguments...);
    } else {
        portable(arguments...);
    }
}

// Products of fewer rows than a row tile wants (below) go by groups of outputs of one input row,
// side by side in lanes, the group's weights read as transposed blocks of four inputs: each sum
// is still its own chain from the bias in input order, and the input row is read once for the
// group.
constexpr std::int64_t kOutputGroup = 8;
constexpr std::int64_t kBlockInputs = 4;

// Element e of the result is row e / out, output e % out.
struct LinearProduct {
    const float* input = nullptr;  // rows x in
    std::int64_t in = 0;
    const float* weight = nullptr;  // out x in
    std::int64_t out = 0;
    const float* bias = nullptr;  // may be null
    float* result = nullptr;
};

// Outputs [o0, o0 + count) of input row r, count <= kOutputGroup, into result[0, count).
template <class L>
__attribute__((always_inline)) inline void output_group(const LinearProduct& p, std::int64_t r, std::int64_t o0,
                                                        std::int64_t count, float* result) {
    using V = typename L::V;
    constexpr std::int64_t vectors = kOutputGroup / L::lanes;
    const float* w[kOutputGroup];
    double start[kOutputGroup];
    for (std::int64_t k = 0; k < kOutputGroup; ++k) {
        // Outputs past the group repeat its last one; their sums are not stored.
        const std::int64_t o = o0 + std::min(k, count - 1);
        w[k] = p.weight + o * p.in;
        start[k] = p.bias == nullptr ? 0.0 : static_cast<double>(p.bias[o]);
    }
    V sums[vectors];
#pragma GCC unroll 4
    for (std::int64_t v = 0; v < vectors; ++v) L::load(sums[v], start + v * L::lanes);
    const float* x = p.input + r * p.in;
    std::int64_t i = 0;
    for (; i + kBlockInputs <= p.in; i += kBlockInputs) {
        V columns[vectors][kBlockInputs];
#pragma GCC unroll 4
        for (std::int64_t v = 0; v < vectors; ++v) L::columns(columns[v], w + v * L::lanes, i);
        for (std::int64_t c = 0; c < kBlockInputs; ++c) {
            V xc;
            L::splat(xc, static_cast<double>(x[i + c]));
#pragma GCC unroll 4
            for (std::int64_t v = 0; v < vectors; ++v) L::multiply_add(sums[v], columns[v][c], xc);
        }
    }
    for (; i < p.in; ++i) {
        V xi;
        L::splat(xi, static_cast<double>(x[i]));
        double column[kOutputGroup];
        for (std::int64_t k = 0; k < kOutputGroup; ++k) column[k] = static_cast<double>(w[k][i]);
#pragma GCC unroll 4
        for (std::int64_t v = 0; v < vectors; ++v) {
            V weights;
            L::load(weights, column + v * L::lanes);
            L::multiply_add(sums[v], weights, xi);
        }
    }
    double results[kOutputGroup];
#pragma GCC unroll 4
    for (std::int64_t v = 0; v < vectors; ++v) L::store(results + v * L::lanes, sums[v]);
    for (std::int64_t k = 0; k < count; ++k) result[k] = static_cast<float>(results[k]);
}

template <class L>
__attribute__((always_inline)) inline void linear_range_body(const LinearProduct& p, std::int64_t begin,
                                                             std::int64_t end) {
    std::int64_t r = begin / p.out;
    std::int64_t o = begin % p.out;
    for (std::int64_t e = begin; e < end;) {
        // A group stays within one input row.
        const std::int64_t count = std::min({kOutputGroup, p.out - o, end - e});
        output_group<L>(p, r, o, count, p.result + e);
        e += count;
        o += count;
        if (o == p.out) {
            o = 0;
            ++r;
        }
    }
}

void linear_range_portable(const LinearProduct& p, std::int64_t begin, std::int64_t end) {
    linear_range_body<DoubleLanes>(p, begin, end);
}

QUILLMARSH_X86_TARGET("avx2") void linear_range_avx2(const LinearProduct& p, std::int64_t begin, std::int64_t end) {
    linear_range_body<DoubleLanes>(p, begin, end);
}

// Products of several rows go in tiles of kTileRows rows by kTileOutputs outputs, the input
// transposed so that one weight value meets eight rows side by side: each sum is still its own
// chain from the bias in input order (the product of two floats is exact in double, so the
// vector lanes give the scalar bits), but the lanes let the compiler keep many chains in flight.
constexpr std::int64_t kTileRows = 8;
constexpr std::int64_t kTileOutputs = 4;
constexpr std::int64_t kMinTiledRows = 4;

struct RowTiles {
    const float* input_t = nullptr;  // in x padded_rows, rows past `rows` zero
    std::int64_t rows = 0;
    std::int64_t padded_rows = 0;
    std::int64_t in = 0;
    const float* weight = nullptr;
    std::int64_t out = 0;
    const float* bias = nullptr;  // may be null
    float* result = nullptr;
    std::int64_t output_blocks = 0;
};

__attribute__((always_inline)) inline void row_tile_body(const RowTiles& t, std::int64_t tile) {
    static_assert(kTileRows == 8, "two lanes of four rows");
    const std::int64_t r0 = (tile / t.output_blocks) * kTileRows;
    const std::int64_t o0 = (tile % t.output_blocks) * kTileOutputs;
    const float* w[kTileOutputs];
    Doubles4 acc[kTileOutputs][2];
    for (std::int64_t k = 0; k < kTileOutputs; ++k) {
        // Outputs past the end repeat the last one; their sums are not stored.
        const std::int64_t o = std::min(o0 + k, t.out - 1);
        w[k] = t.weight + o * t.in;
        const double start = t.bias == nullptr ? 0.0 : static_cast<double>(t.bias[o]);
        acc[k][0] = Doubles4{start, start, start, start};
        acc[k][1] = acc[k][0];
    }
    for (std::int64_t i = 0; i < t.in; ++i) {
        const float* x = t.input_t + i * t.padded_rows + r0;
        Floats4 rows[2];
        std::memcpy(rows, x, sizeof(rows));
        const Doubles4 low = __builtin_convertvector(rows[0], Doubles4);
        const Doubles4 high = __builtin_convertvector(rows[1], Doubles4);
        for (std::int64_t k = 0; k < kTileOutputs; ++k) {
            const auto wk = static_cast<double>(w[k][i]);
            const Doubles4 weight = Doubles4{wk, wk, wk, wk};
            acc[k][0] += low * weight;
            acc[k][1] += high * weight;
        }
    }
    for (std::int64_t j = 0; j < kTileRows && r0 + j < t.rows; ++j)
        for (std::int64_t k = 0; k < kTileOutputs && o0 + k < t.out; ++k)
            t.result[(r0 + j) * t.out + o0 + k] = static_cast<float>(acc[k][j / 4][j % 4]);
}

#if QUILLMARSH_ARM_NEON
// The same chains in NEON registers, two rows to a register (GCC 12 for arm64 keeps the wider
// vectors above on the stack and widens them one value at a time). The product is exact in
// double, so the fused step rounds as the separate product and sum do.
void row_tile_neon(const RowTiles& t, std::int64_t tile) {
    const std::int64_t r0 = (tile / t.output_blocks) * kTileRows;
    const std::int64_t o0 = (tile % t.output_blocks) * kTileOutputs;
    const float* w[kTileOutputs];
    // The loops over the sums unrolled early, so that all sixteen stay in registers.
    float64x2_t acc[kTileOutputs][kTileRows / 2];
#pragma GCC unroll 4
    for (std::int64_t k = 0; k < kTileOutputs; ++k) {
        const std::int64_t o = std::min(o0 + k, t.out - 1);
        w[k] = t.weight + o * t.in;
        const double start = t.bias == nullptr ? 0.0 : static_cast<double>(t.bias[o]);
        for (std::int64_t v = 0; v < kTileRows / 2; ++v) acc[k][v] = vdupq_n_f64(start);
    }
    for (std::int64_t i = 0; i < t.in; ++i) {
        const float* x = t.input_t + i * t.padded_rows + r0;
        const float32x4_t low = vld1q_f32(x);
        const float32x4_t high = vld1q_f32(x + 4);
        const float64x2_t rows[kTileRows / 2] = {vcvt_f64_f32(vget_low_f32(low)), vcvt_high_f64_f32(low),
                                                 vcvt_f64_f32(vget_low_f32(high)), vcvt_high_f64_f32(high)};
#pragma GCC unroll 4
        for (std::int64_t k = 0; k < kTileOutputs; ++k) {
            const float64x2_t weight = vdupq_n_f64(static_cast<double>(w[k][i]));
            for (std::int64_t v = 0; v < kTileRows / 2; ++v) acc[k][v] = vfmaq_f64(acc[k][v], rows[v], weight);
        }
    }
    double sums[kTileOutputs][kTileRows];
#pragma GCC unroll 4
    for (std::int64_t k = 0; k < kTileOutputs; ++k) {
        for (std::int64_t v = 0; v < kTileRows / 2; ++v) vst1q_f64(sums[k] + 2 * v, acc[k][v]);
    }
    for (std::int64_t j = 0; j < kTileRows && r0 + j < t.rows; ++j)
        for (std::int64_t k = 0; k < kTileOutputs && o0 + k < t.out; ++k)
            t.result[(r0 + j) * t.out + o0 + k] = static_cast<float>(sums[k][j]);
}
#endif

void row_tiles_portable(const RowTiles& t, std::int64_t begin, std::int64_t end) {
#if QUILLMARSH_ARM_NEON
    for (std::int64_t tile = begin; tile < end; ++tile) row_tile_neon(t, tile);
#else
    for (std::int64_t tile = begin; tile < end; ++tile) row_tile_body(t, tile);
#endif
}

QUILLMARSH_X86_TARGET("avx2") void row_tiles_avx2(const RowTiles& t, std::int64_t begin, std::int64_t end) {
    for (std::int64_t tile = begin; tile < end; ++tile) row_tile_body(t, tile);
}

// Attention of one batch row and head, with the head's keys and values widened to double once
// and laid out for the lanes: a query's scores take kLaneBlock keys side by side (each dot still
// one chain over the head's channels in order), its output kLaneBlock channels side by side
// (each still one chain over the keys in order).
constexpr std::int64_t kLaneBlock = 16;

struct HeadAttention {
    const float* queries = nullptr;  // the row's first query at the head's first channel; rows dim apart
    float* attended = nullptr;       // likewise
    std::int64_t query_count = 0;
    std::int64_t dim = 0;
    std::int64_t head = 0;  // channels of the head
    std::int64_t keys = 0;
    const double* keys_t = nullptr;  // head x key_stride: channel c of key j at c * key_stride + j
    std::int64_t key_stride = 0;     // keys rounded up to kLaneBlock, the rest zero
    const double* values = nullptr;  // keys x value_stride
    std::int64_t value_stride = 0;   // head rounded up to kLaneBlock, the rest zero
    float scale = 1.0f;
    float* scores = nullptr;  // keys
};

// Probabilities in place: expf of each score less the largest, over their sum in double.
void softmax_in_place(float* scores, std::int64_t count) {
    const float m = *std::max_element(scores, scores + count);
    double sum = 0.0;
    for (std::int64_t j = 0; j < count; ++j) {
        scores[j] = std::exp(scores[j] - m);
        sum += scores[j];
    }
    for (std::int64_t j = 0; j < count; ++j) scores[j] = static_cast<float>(scores[j] / sum);
}

// sums[l] = the sum over s < count of factors[s] * rows[s * stride + l], each one chain from 0.0
// in the order of s: a block of dots (rows of transposed keys) or of value sums (rows of values).
template <class L>
__attribute__((always_inline)) inline void weighted_rows(const float* factors, std::int64_t count, const double* rows,
                                                         std::int64_t stride, double (&sums)[kLaneBlock]) {
    using V = typename L::V;
    constexpr std::int64_t vectors = kLaneBlock / L::lanes;
    V chains[vectors]{};
    for (std::int64_t s = 0; s < count; ++s) {
        V factor;
        L::splat(factor, static_cast<double>(factors[s]));
        const double* row = rows + s * stride;
#pragma GCC unroll 8
        for (std::int64_t v = 0; v < vectors; ++v) {
            V terms;
            L::load(terms, row + v * L::lanes);
            L::multiply_add(chains[v], terms, factor);
        }
    }
#pragma GCC unroll 8
    for (std::int64_t v = 0; v < vectors; ++v) L::store(sums + v * L::lanes, chains[v]);
}

template <class L>
__attribute__((always_inline)) inline void attend_head_body(const HeadAttention& h) {
    double block[kLaneBlock];
    for (std::int64_t t = 0; t < h.query_count; ++t) {
        for (std::int64_t j0 = 0; j0 < h.keys; j0 += kLaneBlock) {
            weighted_rows<L>(h.queries + t * h.dim, h.head, h.keys_t + j0, h.key_stride, block);
            for (std::int64_t j = 0; j < kLaneBlock && j0 + j < h.keys; ++j)
                h.scores[j0 + j] = static_cast<float>(block[j] * h.scale);
        }
        softmax_in_place(h.scores, h.keys);
        float* out = h.attended + t * h.dim;
        for (std::int64_t c0 = 0; c0 < h.head; c0 += kLaneBlock) {
            weighted_rows<L>(h.scores, h.keys, h.values + c0, h.value_stride, block);
            for (std::int64_t c = 0; c < kLaneBlock && c0 + c < h.head; ++c) out[c0 + c] = static_cast<float>(block[c]);
        }
    }
}

void attend_head_portable(const HeadAttention& h) { attend_head_body<DoubleLanes>(h); }

QUILLMARSH_X86_TARGET("avx2") void attend_head_avx2(const HeadAttention& h) { attend_head_body<DoubleLanes>(h); }

}  // namespace

T3HostThreadPool::T3HostThreadPool(int thread_count) : thread_count_(std::max(thread_count, 1)) {
    workers_.reserve(static_cast<std::size_t>(thread_count_ - 1));
    try {
        for (int i = 1; i < thread_count_; ++i) workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error& error) {
        shutdown();
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

T3HostThreadPool::~T3HostThreadPool() { shutdown(); }

void T3HostThreadPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        ++generation_;
    }
    work_condition_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

std::uint64_t T3HostThreadPool::dispatch_count() const {
    std::lock_guard lock(mutex_);
    return dispatches_;
}

void T3HostThreadPool::work_chunks() {
    for (;;) {
        std::int64_t begin = 0;
        std::int64_t end = 0;
        const std::function<void(std::int64_t, std::int64_t)>* task = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= total_) return;
            begin = next_;
            end = std::min(next_ + chunk, total_);
            next_ = end;
            task = task_;
        }
        (*task)(begin, end);
    }
}

void T3HostThreadPool::worker_loop() {
    // Workers start before any dispatch, so generation 0 is the one already served.
    std::uint64_t served = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            work_condition_.wait(lock, [&] { return generation_ != served || stop_; });
            if (stop_) return;
            served = generation_;
        }
        work_chunks();
        std::lock_guard lock(mutex_);
        if (--active_ == 0) {
            done_ = true;
            done_condition_.notify_all();
        }
    }
}

void T3HostThreadPool::dispatch(std::int64_t total, const std::function<void(std::int64_t, std::int64_t)>& task) {
    // One dispatch at a time: task, total and counters are single fields.
    std::lock_guard dispatch_lock(dispatch_mutex_);
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        total_ = total;
        next_ = 0;
        active_ = workers_.size();
        done_ = workers_.empty();
        ++generation_;
        ++dispatches_;
    }
    work_condition_.notify_all();
    work_chunks();
    std::unique_lock lock(mutex_);
    done_condition_.wait(lock, [&] { return done_; });
    task_ = nullptr;
}

void set_t3_host_thread_count(int thread_count) { g_host_thread_count.store(std::max(thread_count, 1)); }

int t3_host_thread_count() { return g_host_thread_count.load(); }

std::shared_ptr<T3HostThreadPool> current_t3_host_thread_pool() {
    std::lock_guard lock(g_pool_mutex);
    return g_pool;
}

std::vector<float> gather_rows(std::span<const float> table, std::int64_t rows, std::int64_t width,
                               std::span<const std::int32_t> indices) {
    for (const std::int32_t index : indices) {
        if (index < 0 || index >= rows) throw std::runtime_error("embedding index out of range");
    }
    std::vector<float> result(indices.size() * static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const auto source = table.begin() + static_cast<std::ptrdiff_t>(indices[i] * width);
        std::copy(source, source + width, result.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
    return result;
}

namespace {
template <typename T>
std::vector<T> repeat_span(std::span<const T> values, std::int64_t n) {
    std::vector<T> result;
    result.reserve(values.size() * static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    for (std::int64_t i = 0; i < n; ++i) result.insert(result.end(), values.begin(), values.end());
    return result;
}
}  // namespace

std::vector<std::int32_t> repeat_tokens(std::span<const std::int32_t> ids, std::int64_t n) { return repeat_span(ids, n); }

std::vector<float> repeat_values(std::span<const float> values, std::int64_t n) { return repeat_span(values, n); }

std::vector<float> linear_rows(std::span<const float> input, std::int64_t rows, std::int64_t in,
                               std::span<const float> weight, std::int64_t out, std::span<const float> bias) {
    const std::int64_t outputs = rows * out;
    std::vector<float> result(static_cast<std::size_t>(std::max<std::int64_t>(outputs, 0)));
    if (outputs <= 0) return result;
    const std::int64_t width = std::max<std::int64_t>(in, 0);
    std::vector<float> transposed;
    RowTiles tiles;
    std::int64_t work = outputs;
    const LinearProduct product{input.data(), width, weight.data(), out, bias.empty() ? nullptr : bias.data(),
                                result.data()};
    std::function<void(std::int64_t, std::int64_t)> task = [&](std::int64_t begin, std::int64_t end) {
        run_on_this_cpu(linear_range_avx2, linear_range_portable, product, begin, end);
    };
    if (rows >= kMinTiledRows && width > 0) {
        tiles.rows = rows;
        tiles.padded_rows = (rows + kTileRows - 1) / kTileRows * kTileRows;
        transposed.assign(static_cast<std::size_t>(width * tiles.padded_rows), 0.0f);
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t i = 0; i < width; ++i) transposed[i * tiles.padded_rows + r] = input[r * width + i];
        tiles.input_t = transposed.data();
        tiles.in = width;
        tiles.weight = weight.data();
        tiles.out = out;
        tiles.bias = bias.empty() ? nullptr : bias.data();
        tiles.result = result.data();
        tiles.output_blocks = (out + kTileOutputs - 1) / kTileOutputs;
        work = tiles.padded_rows / kTileRows * tiles.output_blocks;
        task = [&](std::int64_t begin, std::int64_t end) {
            run_on_this_cpu(row_tiles_avx2, row_tiles_portable, tiles, begin, end);
        };
    }
    if (outputs * width <= kSerialMultiplyAdds) {
        task(0, work);
        return result;
    }
    const auto pool = acquire_pool();
    if (outputs < kMinPooledOutputs || pool->worker_count() == 0) {
        task(0, work);
        return result;
    }
    pool->dispatch(work, task);
    return result;
}

std::vector<float> attention_qkv_batched(std::span<const float> queries, std::int64_t batch, std::int64_t tq,
                                         std::span<const float> key_values, std::int64_t tk, std::int64_t dim,
                                         std::int64_t heads, std::span<const float> wq, std::span<const float> bq,
                                         std::span<const float> wk, std::span<const float> bk,
                                         std::span<const float> wv, std::span<const float> bv,
                                         std::span<const float> wo, std::span<const float> bo) {
    const auto q = linear_rows(queries, batch * tq, dim, wq, dim, bq);
    const auto k = linear_rows(key_values, batch * tk, dim, wk, dim, bk);
    const auto v = linear_rows(key_values, batch * tk, dim, wv, dim, bv);
    std::vector<float> attended(static_cast<std::size_t>(std::max<std::int64_t>(batch * tq * dim, 0)), 0.0f);
    const std::int64_t head = heads > 0 ? dim / heads : 0;
    // Heads without channels attend to nothing: their output stays zero, as without keys.
    if (batch > 0 && tq > 0 && head > 0 && tk > 0) {
        HeadAttention h;
        h.query_count = tq;
        h.dim = dim;
        h.head = head;
        h.keys = tk;
        h.key_stride = (tk + kLaneBlock - 1) / kLaneBlock * kLaneBlock;
        h.value_stride = (head + kLaneBlock - 1) / kLaneBlock * kLaneBlock;
        h.scale = 1.0f / std::sqrt(static_cast<float>(head));
        // Reused by every head; only the places of real keys and channels are written, so the
        // padding stays zero.
        std::vector<double> keys_t(static_cast<std::size_t>(head * h.key_stride), 0.0);
        std::vector<double> values(static_cast<std::size_t>(tk * h.value_stride), 0.0);
        std::vector<float> scores(static_cast<std::size_t>(tk));
        h.keys_t = keys_t.data();
        h.values = values.data();
        h.scores = scores.data();
        for (std::int64_t b = 0; b < batch; ++b) {
            for (std::int64_t n = 0; n < heads; ++n) {
                for (std::int64_t j = 0; j < tk; ++j) {
                    const std::int64_t row = (b * tk + j) * dim + n * head;
                    for (std::int64_t c = 0; c < head; ++c) {
                        keys_t[static_cast<std::size_t>(c * h.key_stride + j)] = k[static_cast<std::size_t>(row + c)];
                        values[static_cast<std::size_t>(j * h.value_stride + c)] = v[static_cast<std::size_t>(row + c)];
                    }
                }
                h.queries = q.data() + b * tq * dim + n * head;
                h.attended = attended.data() + b * tq * dim + n * head;
                run_on_this_cpu(attend_head_avx2, attend_head_portable, h);
            }
        }
    }
    return linear_rows(attended, batch * tq, dim, wo, dim, bo);
}

engine::core::TensorValue swiglu_backend(engine::core::ModuleBuildContext& context, const engine::core::TensorValue& x,
                                         const engine::core::TensorValue& gate_up, const engine::core::TensorValue& gate,
                                         const engine::core::TensorValue& up, const engine::core::TensorValue& down) {
    using engine::modules::LinearConfig;
    using engine::modules::LinearModule;
    using engine::modules::LinearWeights;
    const std::int64_t dim = x.shape.last_dim();
    // One node for silu and the product: the same silu values, each multiplied once, as the
    // two nodes would give.
    engine::core::TensorValue gated;
    if (gate_up.valid()) {
        const std::int64_t intermediate = gate_up.shape.dims[0] / 2;
        const auto both =
            LinearModule(LinearConfig{dim, 2 * intermediate}).build(context, x, LinearWeights{gate_up, {}, false});
        gated = engine::core::wrap_tensor(ggml_swiglu(context.ggml, both.tensor), both.shape.with_last_dim(intermediate),
                                          both.type);
    } else {
        const std::int64_t intermediate = gate.shape.dims[0];
        const auto g = LinearModule(LinearConfig{dim, intermediate}).build(context, x, LinearWeights{gate, {}, false});
        const auto u = LinearModule(LinearConfig{dim, intermediate}).build(context, x, LinearWeights{up, {}, false});
        gated = engine::core::wrap_tensor(ggml_swiglu_split(context.ggml, g.tensor, u.tensor), g.shape, g.type);
    }
    const std::int64_t intermediate = gated.shape.last_dim();
    return LinearModule(LinearConfig{intermediate, dim}).build(context, gated, LinearWeights{down, {}, false});
}

}  // namespace engine::models::chatterbox
