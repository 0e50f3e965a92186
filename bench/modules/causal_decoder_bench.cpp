// Decode of the causal decoder runtime at a talker-sized model on the CPU, against the machine's
// memory bandwidth measured in the same run. A decode step reads every weight once and the keys and
// values the step attends to, so bytes per step / step time, as a share of the streaming-read
// bandwidth at the same thread count, says how close a step is to the memory limit (goal: 80 % for
// single-sequence decode with q8_0 and f16 weights at capacity 512).
//
// The model: hidden 2048, 16 query heads of 128, 8 key/value heads, 28 layers, intermediate 6144,
// codec vocabulary 3072, F16 key/value cache, embedding rows as input; --small runs the same report
// on a ~28M-parameter model (hidden 512, 8 layers, 8/2 heads of 64, intermediate 1536, vocabulary
// 4096). Weights are random, made in the run. Run by hand:   bench_modules_causal_decoder_bench
// [--small] [--steps N] [--types q8_0,f16]
//
// Host time outside compute: the program links with a wrap of ggml_backend_graph_compute, so each
// step's compute time is known and the rest of the step (uploads, masks, readback) is host time.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/debug/logging.h"
#include "engine/modules/decoder/causal_decoder_runtime.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Added to by the wrapped compute call and set to zero by time_steps before each measured step,
// which makes it the compute time of that step alone.
std::atomic<long long> compute_nanoseconds{0};
// Holds the node count of whichever graph was computed last, so a reader has to take it before
// anything else computes.
std::atomic<int> last_graph_nodes{0};

}  // namespace

// With the linker's wrap option, calls to ggml_backend_graph_compute land in the __wrap_ function,
// and the __real_ name resolves to the library's own. Both signatures must match the ggml
// declaration.
extern "C" enum ggml_status __real_ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* graph);
extern "C" enum ggml_status __wrap_ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* graph) {
    last_graph_nodes.store(ggml_graph_n_nodes(graph));
    const auto start = Clock::now();
    const ggml_status status = __real_ggml_backend_graph_compute(backend, graph);
    // Adds instead of storing, so a step that computes several graphs is charged for all of them.
    compute_nanoseconds.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return status;
}

namespace engine::modules {
namespace {

using assets::TensorStorageType;
using core::TensorShape;
using core::TensorValue;

// Dimensions of one benchmark model. The constants below fill it by position, so reordering fields
// silently changes the models.
struct ModelShape {
    const char* name;
    std::int64_t hidden;
    std::int64_t heads;
    std::int64_t kv_heads;
    std::int64_t head_dim;
    std::int64_t layers;
    std::int64_t intermediate;
    std::int64_t vocab;
};

constexpr ModelShape kTalker{"talker", 2048, 16, 8, 128, 28, 6144, 3072};
constexpr ModelShape kSmall{"small", 512, 8, 2, 64, 8, 1536, 4096};
constexpr std::int64_t kPrompt = 16;
constexpr int kThreads = 8;
// 2 GiB, or 268,435,456 words of 64 bits: far more than processor caches hold, so the passes
// measure memory and not cache.
constexpr std::size_t kBandwidthBytes = std::size_t{2} << 30;

// Defaults for a run without arguments. The shape pointer refers to one of the constants above and
// owns nothing.
struct Options {
    const ModelShape* shape = &kTalker;
    int steps = 50;
    int warmup = 5;
    bool decode_only = false;
    std::vector<TensorStorageType> types{TensorStorageType::q8_0, TensorStorageType::f16};
};

// The first field of /proc/loadavg is the one-minute average. If the file can't be read, the
// result stays 0.
double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// Streaming read and copy over buffers the threads first touched themselves, best of a few passes.
class Bandwidth {
public:
    Bandwidth() : words_(kBandwidthBytes / sizeof(std::uint64_t)) {
        parallel(kThreads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                words_[i] = i * 0x9E3779B97F4A7C15ull;
            }
        });
    }

    // GB/s of summing every 64-bit word, one slice per thread.
    double read(int threads) {
        // Each thread writes its own slot, and only once at the end of its slice, so the threads
        // don't contend for a cache line while reading.
        std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
        double best = 0;
        for (int pass = 0; pass < 3; ++pass) {
            const auto start = Clock::now();
            parallel(threads, [&](std::size_t begin, std::size_t end, int t) {
                // Four separate sums let the processor overlap the additions; a single sum would
                // make each one wait for the one before and could hide the memory's speed.
                std::uint64_t a = 0, b = 0, c = 0, d = 0;
                std::size_t i = begin;
                for (; i + 4 <= end; i += 4) {
                    a += words_[i];
                    b += words_[i + 1];
                    c += words_[i + 2];
                    d += words_[i + 3];
                }
                // Takes the up to three words left when the slice length isn't a multiple of four.
                for (; i < end; ++i) {
                    a += words_[i];
                }
                sums[static_cast<std::size_t>(t)] = a + b + c + d;
            });
            // Decimal gigabytes: 2,147,483,648 bytes in 0.1 s give 21.5 GB/s. The time includes
            // starting and joining the threads, which the large buffer makes negligible. The best
            // pass is kept because other load can only slow a pass down.
            best = std::max(best, kBandwidthBytes / seconds_since(start) / 1e9);
        }
        // Carries the sums out of the function, so the reads have a visible result and can't be
        // optimised away.
        sink_ += std::accumulate(sums.begin(), sums.end(), std::uint64_t{0});
        return best;
    }

    // GB/s copied (bytes of the source) by memcpy of half the buffer into the other half.
    double copy(int threads) {
        // The slices passed to the body span the whole buffer, so halving their bounds maps them
        // onto the first half. With two threads, the second one's slice starting at word
        // 134,217,728 copies from word 67,108,864. Neighbouring slices share a bound, so halving
        // leaves neither gap nor overlap, and source and destination never overlap, as memcpy
        // requires.
        const std::size_t half = words_.size() / 2;
        double best = 0;
        for (int pass = 0; pass < 3; ++pass) {
            const auto start = Clock::now();
            parallel(threads, [&](std::size_t begin, std::size_t end) {
                const std::size_t from = begin / 2;
                const std::size_t to = end / 2;
                std::memcpy(&words_[half + from], &words_[from], (to - from) * sizeof(std::uint64_t));
            });
            // Only the 1 GiB of source bytes is counted, so the figure is not directly comparable
            // with read(): each counted byte is also written.
            best = std::max(best, kBandwidthBytes / 2 / seconds_since(start) / 1e9);
        }
        return best;
    }

    std::uint64_t sink() const { return sink_; }

private:
    // Adapts bodies that don't need the thread index. A std::function accepts only callables that
    // fit its signature, so the number of lambda parameters selects the overload.
    void parallel(int threads, const std::function<void(std::size_t, std::size_t)>& body) {
        parallel(threads, [&](std::size_t begin, std::size_t end, int) { body(begin, end); });
    }
    // Splits the buffer into contiguous slices and blocks until every worker has finished. Because
    // of that join, bodies may capture the caller's locals by reference. The thread count must be
    // at least 1, as it divides the size.
    void parallel(int threads, const std::function<void(std::size_t, std::size_t, int)>& body) {
        std::vector<std::thread> workers;
        const std::size_t slice = words_.size() / static_cast<std::size_t>(threads);
        for (int t = 0; t < threads; ++t) {
            const std::size_t begin = slice * static_cast<std::size_t>(t);
            // The last thread also takes the remainder of the division: with 3 threads the slices
            // are 89,478,485, 89,478,485 and 89,478,486 words.
            const std::size_t end = t + 1 == threads ? words_.size() : begin + slice;
            workers.emplace_back(body, begin, end, t);
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }

    std::vector<std::uint64_t> words_;
    std::uint64_t sink_ = 0;
};

// Milliseconds (median of 9) of a chain of `nodes` tiny nodes at a thread count: what a graph of
// that many nodes pays for handing each node between the threads, with next to no data to move.
double node_chain_ms(int nodes, int threads) {
    core::ExecutionContext execution{core::BackendConfig{core::BackendType::cpu, 0, threads, ""}};
    // The chain needs one tensor for the input and one per node; the extra 8 leave some headroom.
    const std::size_t slots = static_cast<std::size_t>(nodes) + 8;
    const ggml_init_params params{.mem_size = slots * ggml_tensor_overhead() + ggml_graph_overhead_custom(slots, false),
                                  .mem_buffer = nullptr,
                                  .no_alloc = true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1024);
    ggml_tensor* y = x;
    for (int i = 0; i < nodes; ++i) {
        // Every node reads the previous one's output, so they can only run in sequence and each
        // needs its own synchronisation. 1024 floats are 4 KB, small enough for the work itself to
        // matter little.
        y = ggml_scale(ctx, y, 1.0f);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, slots, false);
    ggml_build_forward_expand(graph, y);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, execution.backend());
    // Gives the input defined values; the buffer's contents are otherwise unspecified after
    // allocation.
    ggml_backend_buffer_clear(buffer, 0);
    core::set_backend_threads(execution.backend(), threads);
    std::vector<double> times;
    for (int i = 0; i < 12; ++i) {
        const auto start = Clock::now();
        ggml_backend_graph_compute(execution.backend(), graph);
        // The first three runs are warm-up and are dropped. Nine of the twelve remain, and index 9
        // / 2 = 4 of the sorted times is their median.
        if (i >= 3) {
            times.push_back(seconds_since(start) * 1e3);
        }
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Uniform noise from a counter hash: fast enough for a billion weights.
std::vector<float> noise(std::int64_t n, std::uint64_t seed, float scale) {
    std::vector<float> values(static_cast<std::size_t>(n));
    // The xorshift steps below can't leave a state of zero; adding 1 makes seed 0 start from 1
    // instead of producing a constant.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (float& v : values) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 24 bits convert to float exactly, and the result lies in [-scale, scale). For
        // example, 12,582,912 / 2^24 = 0.75, which becomes 0.5 * scale.
        v = scale * (static_cast<float>(state >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f);
    }
    return values;
}

// Two names are enough because main accepts no storage types besides these two; a third type would
// be printed as f16.
const char* type_name(TensorStorageType type) { return type == TensorStorageType::q8_0 ? "q8_0" : "f16"; }

// The model's weights in one storage type (norms F32) on a CPU back end, and the bytes a decode
// step reads from them: every layer weight, the final norm and the output head (the token table is
// not read by an embedding-row step, and by a token step only one row of it).
struct BenchWeights {
    // Must be declared before the store, which takes its backend during member initialisation. One
    // thread is enough here, since the timed steps run on the backend of each BenchRuntime.
    core::ExecutionContext execution{core::BackendConfig{core::BackendType::cpu, 0, 1, ""}};
    core::BackendWeightStore store{execution.backend(), core::BackendType::cpu, "bench decoder", 4 * 1024 * 1024};
    CausalDecoderRuntimeWeights weights;
    std::vector<TensorValue> step_tensors;
    // Advanced by each projection, so every weight matrix gets different noise while a rerun
    // builds the same model.
    std::uint64_t seed = 1;

    BenchWeights(const ModelShape& shape, TensorStorageType type) {
        // Records a tensor as read by each decode step and passes it through unchanged. Tensors
        // created without it stay out of step_weight_bytes.
        const auto kept = [&](TensorValue value) {
            step_tensors.push_back(value);
            return value;
        };
        // Dimensions are given as output width, then input width. The talker's gate projection is
        // 6144 by 2048, or 12,582,912 weights.
        const auto projection = [&](std::int64_t out, std::int64_t in) {
            return LinearWeights{
                kept(store.make_from_f32(TensorShape::from_dims({out, in}), type, noise(out * in, seed++, 0.03f))),
                {},
                false};
        };
        const auto norm = [&](std::int64_t width) {
            return NormWeights{kept(store.make_f32(TensorShape::from_dims({width}), std::vector<float>(width, 1.0f))),
                               true,
                               {},
                               false};
        };
        // Created without kept, so the table doesn't inflate the bytes per step. Its fixed seed 99
        // leaves the projections' seed sequence untouched.
        weights.token_embedding = store.make_from_f32(TensorShape::from_dims({shape.vocab, shape.hidden}), type,
                                                      noise(shape.vocab * shape.hidden, 99, 1.0f));
        for (std::int64_t i = 0; i < shape.layers; ++i) {
            DecoderLayerWeights layer;
            layer.input_layernorm = norm(shape.hidden);
            layer.self_attention.q_proj = projection(shape.heads * shape.head_dim, shape.hidden);
            layer.self_attention.k_proj = projection(shape.kv_heads * shape.head_dim, shape.hidden);
            layer.self_attention.v_proj = projection(shape.kv_heads * shape.head_dim, shape.hidden);
            layer.self_attention.o_proj = projection(shape.hidden, shape.heads * shape.head_dim);
            // Query and key norms work on single heads, so their width is head_dim and not hidden.
            layer.self_attention.q_norm = norm(shape.head_dim);
            layer.self_attention.k_norm = norm(shape.head_dim);
            layer.post_attention_layernorm = norm(shape.hidden);
            layer.mlp.gate_proj = projection(shape.intermediate, shape.hidden);
            layer.mlp.up_proj = projection(shape.intermediate, shape.hidden);
            layer.mlp.down_proj = projection(shape.hidden, shape.intermediate);
            weights.layers.push_back(layer);
        }
        weights.final_norm = norm(shape.hidden);
        weights.lm_head = projection(shape.vocab, shape.hidden);
        // Runs after the last tensor has been added to the store, and before any runtime uses the
        // weights.
        store.upload();
    }

    // Sizes come from ggml, so the block overhead of quantised types is included. q8_0 stores 32
    // weights in 34 bytes: the 12,582,912 weights of a talker gate projection take 13,369,344
    // bytes, against 25,165,824 in f16.
    std::uint64_t step_weight_bytes() const {
        std::uint64_t bytes = 0;
        for (const TensorValue& value : step_tensors) {
            bytes += ggml_nbytes(value.tensor);
        }
        return bytes;
    }
};

CausalDecoderRuntimeConfig runtime_config(const ModelShape& shape, DecoderAttentionImpl impl) {
    CausalDecoderRuntimeConfig config;
    // The log keys that BuildTimes looks for begin with this label; change them together.
    config.label = "bench";
    config.decoder.hidden_size = shape.hidden;
    config.decoder.num_attention_heads = shape.heads;
    config.decoder.num_key_value_heads = shape.kv_heads;
    config.decoder.head_dim = shape.head_dim;
    config.decoder.intermediate_size = shape.intermediate;
    config.decoder.layers = shape.layers;
    config.decoder.logits_size = shape.vocab;
    config.decoder.static_cache_update = static_cast<std::int32_t>(DecoderStaticCacheUpdate::DirectSetRows);
    // Report::kv_bytes counts two bytes per cached value to match this type, so another cache type
    // needs that factor changed as well.
    config.decoder.static_cache_type = GGML_TYPE_F16;
    config.decoder.static_cache_attention_impl = static_cast<std::int32_t>(impl);
    config.prefill_graph_arena_bytes = 64 * 1024 * 1024;
    config.decode_graph_arena_bytes = 64 * 1024 * 1024;
    return config;
}

// A runtime on its own CPU back end with the case's thread count, over shared weights.
struct BenchRuntime {
    // Declared before the runtime because the runtime is constructed from it, and so destroyed
    // after it.
    core::ExecutionContext execution;
    CausalDecoderRuntime runtime;

    // The tensors belong to the store inside the BenchWeights, so that object has to outlive this
    // one. Sharing it lets many cases run without generating the weights again.
    BenchRuntime(const BenchWeights& weights, CausalDecoderRuntimeConfig config, int threads)
        : execution(core::BackendConfig{core::BackendType::cpu, 0, threads, ""}),
          runtime(execution, std::move(config), weights.weights) {}
};

// Mean and 95th percentile of step times, the mean host time outside compute (ms), and what the
// process got from the scheduler meanwhile: processor time over wall time (cores) and involuntary
// context switches (preemptions) per step.
struct StepTimes {
    double mean_ms = 0;
    double p95_ms = 0;
    double host_ms = 0;
    double cores = 0;
    double preemptions = 0;
};

struct ProcessTimes {
    double cpu_s = 0;
    long preemptions = 0;

    static ProcessTimes now() {
        // RUSAGE_SELF adds up all threads of the process, so the backend's workers are included.
        // User and system time are summed below to give the processor time.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nivcsw};
    }
};

// Runs the warm-up steps untimed, then times each step on its own. At least one measured step is
// needed, since the count is a divisor and the percentile indexes the list; main enforces a
// minimum of 2 and batched_report one of 10.
StepTimes time_steps(int warmup, int steps, const std::function<void()>& step) {
    for (int i = 0; i < warmup; ++i) {
        step();
    }
    std::vector<double> walls;
    double host = 0;
    const ProcessTimes before = ProcessTimes::now();
    for (int i = 0; i < steps; ++i) {
        // Cleared before the clock starts, so warm-up and earlier steps don't count towards this
        // one's compute time.
        compute_nanoseconds.store(0);
        const auto start = Clock::now();
        step();
        const double wall = seconds_since(start) * 1e3;
        walls.push_back(wall);
        // What the wrapper didn't see as compute is host time: a step of 20 ms with 19,400,000 ns
        // of compute adds 0.6 ms.
        host += wall - static_cast<double>(compute_nanoseconds.load()) / 1e6;
    }
    const ProcessTimes after = ProcessTimes::now();
    StepTimes times;
    const double total_ms = std::accumulate(walls.begin(), walls.end(), 0.0);
    times.mean_ms = total_ms / static_cast<double>(steps);
    // Processor seconds become milliseconds before the division: 2 s of processor time over 400 ms
    // of wall time means 5 cores were busy on average.
    times.cores = (after.cpu_s - before.cpu_s) * 1e3 / total_ms;
    times.preemptions = static_cast<double>(after.preemptions - before.preemptions) / static_cast<double>(steps);
    std::sort(walls.begin(), walls.end());
    // Rounds to the nearest rank. For 50 steps, 0.95 * 49 + 0.5 = 47.05 selects index 47, the 48th
    // fastest; for 2 steps it selects the slower one.
    times.p95_ms = walls[static_cast<std::size_t>(0.95 * static_cast<double>(steps - 1) + 0.5)];
    times.host_ms = host / static_cast<double>(steps);
    return times;
}

// How a decode step gets its input and returns its output: an embedding row, a token id, or a
// token id with the result written into an object the caller reuses.
enum class StepKind { Embedding, Token, TokenInto };

const char* step_name(StepKind kind) {
    switch (kind) {
        case StepKind::Embedding:
            return "decode_embedding";
        case StepKind::Token:
            return "decode_token";
        case StepKind::TokenInto:
            return "decode_token_into";
    }
    return "";
}

const char* impl_name(DecoderAttentionImpl impl) {
    switch (impl) {
        case DecoderAttentionImpl::Eager:
            return "Eager";
        case DecoderAttentionImpl::Flash:
            return "Flash";
        case DecoderAttentionImpl::GroupedFlash:
            return "GroupedFlash";
        case DecoderAttentionImpl::GroupedQuery:
            return "GroupedQuery";
    }
    return "";
}

// Runs and prints decode cases. It owns the single bandwidth buffer, so all cases are compared
// against the same memory, and it refers to the options, which must outlive it.
struct Report {
    const Options& options;
    Bandwidth bandwidth;

    // Layers * 2 (keys and values) * capacity * key/value heads * head width * 2 bytes. The talker
    // at capacity 512 gives 28 * 2 * 512 * 8 * 128 * 2 = 58,720,256 bytes. The full capacity is
    // counted, however many positions are filled.
    std::uint64_t kv_bytes(long long capacity) const {
        const ModelShape& s = *options.shape;
        return static_cast<std::uint64_t>(s.layers * 2 * capacity * s.kv_heads * s.head_dim * 2);
    }

    // One decode case: bandwidth at its thread count measured right before it, then its steps.
    struct DecodeFigures {
        // The share is a fraction of the read bandwidth, so 0.8 stands for the 80 % goal.
        StepTimes times;
        double share = 0;
    };

    DecodeFigures decode(const BenchWeights& weights, TensorStorageType type, DecoderAttentionImpl impl,
                         long long capacity, int threads, StepKind kind) {
        const ModelShape& shape = *options.shape;
        BenchRuntime bench(weights, runtime_config(shape, impl), threads);
        CausalDecoderRuntime& runtime = bench.runtime;
        const std::vector<float> prompt = noise(kPrompt * shape.hidden, 5, 1.0f);
        const std::vector<float> row = noise(shape.hidden, 6, 1.0f);
        std::vector<int> prompt_ids;
        for (std::int64_t i = 0; i < kPrompt; ++i) {
            // Spreads the ids over the vocabulary, starting 7, 138, 269; the modulo keeps them
            // valid for a smaller one.
            prompt_ids.push_back(static_cast<int>((7 + 131 * i) % shape.vocab));
        }
        // Fills the decode cache with the prompt again, through the same kind of input as the
        // steps use. It serves both for the initial fill and for starting over when the cache is
        // full.
        const auto restart = [&] {
            if (kind == StepKind::Embedding) {
                runtime.prefill_embeddings_into_decode_cache(prompt, kPrompt, capacity);
            } else {
                runtime.prefill_tokens_into_decode_cache(prompt_ids, capacity);
            }
        };
        restart();
        CausalDecoderStepResult result;
        int token = 1;
        const auto step = [&] {
            // A full cache has no row left for another step. With 16 prompt rows and capacity 512
            // there is room for 496 steps, so the default 5 + 50 never get here, but a large
            // --steps does.
            if (runtime.decode_valid_steps() == capacity) {
                restart();
            }
            switch (kind) {
                case StepKind::Embedding:
                    result = runtime.decode_embedding(row);
                    break;
                case StepKind::Token:
                    result = runtime.decode_token(token);
                    break;
                case StepKind::TokenInto:
                    // Passes the previous result back in, in contrast to decode_token above, whose
                    // returned value replaces it.
                    runtime.decode_token_into(token, result);
                    break;
            }
            // Changes the token on each step and wraps at the vocabulary size, so the id stays
            // valid: 1, 18, 35 and so on.
            token = (token + 17) % static_cast<int>(shape.vocab);
        };
        // The machine's load drifts: the bandwidth is the mean of a measurement just before and one
        // just after the steps.
        const double read_before = bandwidth.read(threads);
        DecodeFigures figures;
        figures.times = time_steps(options.warmup, options.steps, step);
        const double read_gbs = (read_before + bandwidth.read(threads)) / 2;
        const double bytes = static_cast<double>(weights.step_weight_bytes() + kv_bytes(capacity));
        // Bytes per step over the mean step time. For example, 3 GB in 50 ms is 60 GB/s, and
        // against a measured 80 GB/s the share is 0.75.
        const double effective_gbs = bytes / (figures.times.mean_ms / 1e3) / 1e9;
        figures.share = effective_gbs / read_gbs;
        std::printf(
            "%-5s %-13s %-17s cap %5lld thr %d | mean %8.2f ms p95 %8.2f ms | %7.2f tok/s | %7.1f MB/step | "
            "%6.1f GB/s = %5.1f %% of %5.1f GB/s | host %.3f ms | %.1f cores, %.0f preemptions\n",
            type_name(type), impl_name(impl), step_name(kind), capacity, threads, figures.times.mean_ms,
            figures.times.p95_ms, 1e3 / figures.times.mean_ms, bytes / 1e6, effective_gbs, 100.0 * figures.share,
            read_gbs, figures.times.host_ms, figures.times.cores, figures.times.preemptions);
        // Shows each row as soon as it is measured, even when the output goes to a file or a pipe.
        std::fflush(stdout);
        return figures;
    }
};

// Build times logged by the runtime, caught through the log callback.
struct BuildTimes {
    std::string prefill_key = "bench.prefill.graph.build_ms";
    std::string block_key = "bench.block_prefill.graph.build_ms";
    double prefill_ms = 0;
    double block_ms = 0;

    // The callback receives this object's address, so the object must stay in place while
    // registered. The destructor unregisters it, which keeps later log lines from reaching a dead
    // object. Only one instance can listen at a time.
    BuildTimes() { debug::set_log_callback(&BuildTimes::on_line, this); }
    ~BuildTimes() { debug::set_log_callback(nullptr, nullptr); }

    static void on_line(debug::LogLevel, const char* text, void* user) {
        auto* self = static_cast<BuildTimes*>(user);
        const std::string line(text);
        for (auto [key, value] :
             {std::pair{&self->prefill_key, &self->prefill_ms}, std::pair{&self->block_key, &self->block_ms}}) {
            // The bracket and the spaces make sure a whole key matches. The number starts 3
            // characters past the key's length: two for the leading bracket and space, one for the
            // space after the key. A line ending in "] bench.prefill.graph.build_ms 12.5" stores
            // 12.5, replacing any earlier value.
            const std::size_t at = line.find("] " + *key + " ");
            if (at != std::string::npos) {
                *value = std::stod(line.substr(at + key->size() + 3));
            }
        }
    }
};

void prefill_report(const Options& options, const BenchWeights& weights, TensorStorageType type) {
    const ModelShape& shape = *options.shape;
    BenchRuntime bench(weights, runtime_config(shape, DecoderAttentionImpl::GroupedFlash), kThreads);
    CausalDecoderRuntime& runtime = bench.runtime;
    // Has to exist before the first prefill, or the build time logged by that call would be
    // missed.
    BuildTimes builds;
    for (const long long steps : {16LL, 128LL, 512LL}) {
        const std::vector<float> rows = noise(steps * shape.hidden, 11, 1.0f);
        // The longest prompt takes the most time per call, so it is averaged over fewer calls.
        const int runs = steps >= 512 ? 2 : 4;
        for (const bool into : {false, true}) {
            const auto run = [&] {
                if (into) {
                    runtime.prefill_embeddings_into_decode_cache(rows, steps, 512);
                } else {
                    runtime.prefill_embeddings(rows, steps);
                }
            };
            // The first call is timed apart because it can include building the graph; the calls
            // after it give the throughput.
            auto start = Clock::now();
            run();
            const double first_ms = seconds_since(start) * 1e3;
            start = Clock::now();
            for (int i = 0; i < runs; ++i) {
                run();
            }
            const double ms = seconds_since(start) * 1e3 / runs;
            // The build time printed is the last one logged. It describes this row's first call
            // only if that call built a graph.
            std::printf(
                "%-5s prefill %-17s %4lld steps | %9.1f tok/s (%8.1f ms) | first call %8.1f ms, graph build + "
                "allocation %6.1f ms\n",
                type_name(type), into ? "into decode cache" : "plain", steps, 1e3 * steps / ms, ms, first_ms,
                builds.prefill_ms);
            std::fflush(stdout);
        }
    }
    constexpr long long steps = 512;
    const std::vector<float> rows = noise(steps * shape.hidden, 12, 1.0f);
    for (const long long block : {32LL, 64LL, 128LL}) {
        // An untimed call with the same arguments comes first, so the timed one below doesn't pay
        // for first-use work. The step count equals the capacity, and each block size tried
        // divides 512 evenly: 16, 8 or 4 blocks.
        runtime.prefill_embeddings_into_cache(rows, steps, steps, block, 0);
        const auto start = Clock::now();
        runtime.prefill_embeddings_into_cache(rows, steps, steps, block, 0);
        const double ms = seconds_since(start) * 1e3;
        std::printf(
            "%-5s chunked prefill %4lld steps in blocks of %3lld | %9.1f tok/s (%8.1f ms) | block graph build "
            "%6.1f ms\n",
            type_name(type), steps, block, 1e3 * steps / ms, ms, builds.block_ms);
        std::fflush(stdout);
    }
}

// Lanes decoded in one batched graph against the same number of single-sequence steps.
void batched_report(const Options& options, const BenchWeights& weights, TensorStorageType type) {
    const ModelShape& shape = *options.shape;
    constexpr long long capacity = 512;
    // The steps here never refill the cache, so the 16 prompt rows, 2 warm-up steps and this count
    // must fit into the capacity of 512. The default of 50 gives 25 steps and ends at position 43.
    const int steps = std::max(10, options.steps / 2);
    BenchRuntime single(weights, runtime_config(shape, DecoderAttentionImpl::GroupedFlash), kThreads);
    const std::vector<float> prompt = noise(kPrompt * shape.hidden, 5, 1.0f);
    const std::vector<float> row = noise(shape.hidden, 6, 1.0f);
    single.runtime.prefill_embeddings_into_decode_cache(prompt, kPrompt, capacity);
    // Measured once and scaled by the lane count below, so every batched row is compared with the
    // same baseline.
    const StepTimes one = time_steps(2, steps, [&] { single.runtime.decode_embedding(row); });
    for (const long long lanes : {4LL, 8LL}) {
        // Compares two settings: attention block 0 without scratch, and block 64 with it. The two
        // options change together, so the rows don't show their separate effects.
        for (const auto& [block, scratch] : {std::pair{0LL, false}, std::pair{64LL, true}}) {
            CausalDecoderRuntimeConfig config = runtime_config(shape, DecoderAttentionImpl::GroupedFlash);
            config.batched_attention_block = block;
            config.batched_decode_scratch = scratch;
            BenchRuntime bench(weights, config, kThreads);
            const std::vector<std::vector<float>> prefixes(static_cast<std::size_t>(lanes), prompt);
            bench.runtime.prefill_embeddings_into_batched_decode_cache(prefixes, capacity);
            std::vector<float> rows;
            for (long long lane = 0; lane < lanes; ++lane) {
                // Lanes are laid end to end in one flat vector, each hidden values long: 4 lanes
                // of the talker make 8192 floats.
                rows.insert(rows.end(), row.begin(), row.end());
            }
            const StepTimes batched =
                time_steps(2, steps, [&] { bench.runtime.decode_embeddings_batched(rows, lanes); });
            // The speedup is lanes * single step time / batched step time. With 4 lanes, 40 ms
            // single and 80 ms batched, it is 160 / 80 = 2.00x, and the throughput is 4 / 0.08 s =
            // 50 lane tokens per second.
            std::printf(
                "%-5s batched decode %lld lanes, attention block %3lld, scratch %-3s | step %8.2f ms (p95 "
                "%8.2f) vs %lld single steps %8.2f ms | %.2fx | %7.2f lane tok/s\n",
                type_name(type), lanes, block, scratch ? "on" : "off", batched.mean_ms, batched.p95_ms, lanes,
                one.mean_ms * static_cast<double>(lanes), one.mean_ms * static_cast<double>(lanes) / batched.mean_ms,
                1e3 * static_cast<double>(lanes) / batched.mean_ms);
            std::fflush(stdout);
        }
    }
}

int run(const Options& options) {
    const ModelShape& shape = *options.shape;
    std::printf(
        "causal decoder decode benchmark: %s model (hidden %lld, %lld layers, %lld/%lld heads of %lld, "
        "intermediate %lld, vocabulary %lld), %d steps after %d warm-up, load average %.1f\n",
        shape.name, static_cast<long long>(shape.hidden), static_cast<long long>(shape.layers),
        static_cast<long long>(shape.heads), static_cast<long long>(shape.kv_heads),
        static_cast<long long>(shape.head_dim), static_cast<long long>(shape.intermediate),
        static_cast<long long>(shape.vocab), options.steps, options.warmup, load_average());
    // Allocates and fills the 2 GiB buffer, which then stays in memory until the end of the run.
    Report report{options, {}};
    std::printf("\nmemory bandwidth (%zu MiB buffer)\n", kBandwidthBytes >> 20);
    for (const int threads : {1, 2, 4, kThreads}) {
        std::printf("  %d threads: read %6.1f GB/s, memcpy %6.1f GB/s\n", threads, report.bandwidth.read(threads),
                    report.bandwidth.copy(threads));
    }

    // The winning attention implementation for one storage type, kept for the summary at the end.
    struct Goal {
        TensorStorageType type;
        DecoderAttentionImpl impl;
        double share;
        StepTimes times;
        double thread1_share;
        double read_gbs;
        double bytes;
    };
    std::vector<Goal> goals;
    const DecoderAttentionImpl impls[] = {DecoderAttentionImpl::Eager, DecoderAttentionImpl::Flash,
                                          DecoderAttentionImpl::GroupedFlash, DecoderAttentionImpl::GroupedQuery};
    for (const TensorStorageType type : options.types) {
        const auto start = Clock::now();
        // Lives for one pass of the loop, so the weights of only one storage type are in memory at
        // a time.
        const BenchWeights weights(shape, type);
        std::printf("\n%s weights: %.1f MB read per step (+ K/V), made in %.1f s, load average %.1f\n", type_name(type),
                    static_cast<double>(weights.step_weight_bytes()) / 1e6, seconds_since(start), load_average());
        std::printf("decode, %d threads, capacity 512, each attention implementation (embedding rows)\n", kThreads);
        // A share of -1 lies below any measured one, so the first implementation always replaces
        // this placeholder.
        Goal best{type, DecoderAttentionImpl::GroupedFlash, -1, {}, 0, 0, 0};
        for (const DecoderAttentionImpl impl : impls) {
            const Report::DecodeFigures f = report.decode(weights, type, impl, 512, kThreads, StepKind::Embedding);
            if (f.share > best.share) {
                const double bytes = static_cast<double>(weights.step_weight_bytes() + report.kv_bytes(512));
                // The bandwidth isn't returned by decode, so it is recovered from the share: an
                // effective 60 GB/s at a share of 0.75 means 80 GB/s was measured. The 0 for
                // thread1_share is filled in further down.
                best = {type, impl, f.share, f.times, 0, bytes / (f.times.mean_ms / 1e3) / f.share / 1e9, bytes};
            }
        }
        std::printf("decode with %s: capacity 2048, thread counts, token input\n", impl_name(best.impl));
        report.decode(weights, type, best.impl, 2048, kThreads, StepKind::Embedding);
        // Read right after a decode case and kept in a local, because node_chain_ms computes
        // graphs of its own and overwrites the shared count.
        const int nodes = last_graph_nodes.load();
        for (const int threads : {1, 2, 4}) {
            // 8 threads are left out because the comparison of implementations above has already
            // measured them at this capacity.
            const Report::DecodeFigures f = report.decode(weights, type, best.impl, 512, threads, StepKind::Embedding);
            if (threads == 1) {
                best.thread1_share = f.share;
            }
        }
        report.decode(weights, type, best.impl, 512, kThreads, StepKind::Token);
        report.decode(weights, type, best.impl, 512, kThreads, StepKind::TokenInto);
        // The vector stores a copy, so this has to come after thread1_share is set.
        goals.push_back(best);
        std::printf("node hand-off: a chain of %d tiny nodes (the decode graph's node count) takes", nodes);
        for (const int threads : {1, 2, 4, kThreads}) {
            std::printf(" %.2f ms at %d thread%s%s", node_chain_ms(nodes, threads), threads, threads > 1 ? "s" : "",
                        threads == kThreads ? "\n" : ",");
        }
        if (!options.decode_only) {
            std::printf("prefill, %d threads\n", kThreads);
            prefill_report(options, weights, type);
            std::printf("batched decode, %d threads, capacity 512\n", kThreads);
            batched_report(options, weights, type);
        }
    }

    std::printf(
        "\ngoal: single-sequence decode at capacity 512, %d threads, best attention implementation, >= 80 %% of "
        "the measured read bandwidth (load average now %.1f)\n",
        kThreads, load_average());
    for (const Goal& goal : goals) {
        // The time the bandwidth allows is bytes / bandwidth: 3 GB at 80 GB/s would take 37.5 ms.
        std::printf(
            "  %-5s %-13s %5.1f %% (%.2f ms/step where the bandwidth allows %.2f ms, host %.3f ms): %s\n"
            "        the step's threads ran on %.1f cores on average and were preempted %.0f times per step; one "
            "thread alone reaches %.1f %% of one thread's bandwidth\n",
            type_name(goal.type), impl_name(goal.impl), 100.0 * goal.share, goal.times.mean_ms,
            goal.bytes / (goal.read_gbs * 1e9) * 1e3, goal.times.host_ms, goal.share >= 0.8 ? "met" : "missed",
            goal.times.cores, goal.times.preemptions, 100.0 * goal.thread1_share);
    }
    // Makes the exit code depend on the sums from Bandwidth::read, which forces the compiler to
    // keep those loops. The result is 0 unless the sum happens to be exactly 42.
    return report.bandwidth.sink() == 42 ? 1 : 0;
}

}  // namespace
}  // namespace engine::modules

int main(int argc, char** argv) {
    engine::modules::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--small") {
            options.shape = &engine::modules::kSmall;
        } else if (arg == "--decode-only") {
            options.decode_only = true;
        } else if (arg == "--steps" && i + 1 < argc) {
            // The increment consumes the value, so the loop doesn't parse it as an option. atoi
            // returns 0 for text that isn't a number, which the minimum raises to 2. Given as the
            // last argument without a value, --steps falls through to the usage message.
            options.steps = std::max(2, std::atoi(argv[++i]));
        } else if (arg == "--types" && i + 1 < argc) {
            // Looks for the names anywhere in the text, so their order doesn't matter and q8_0
            // always runs first. If neither name is found the list stays empty, and run measures
            // the memory bandwidth but no decode case.
            const std::string types = argv[++i];
            options.types.clear();
            if (types.find("q8_0") != std::string::npos) {
                options.types.push_back(engine::assets::TensorStorageType::q8_0);
            }
            if (types.find("f16") != std::string::npos) {
                options.types.push_back(engine::assets::TensorStorageType::f16);
            }
        } else {
            std::fprintf(stderr, "usage: %s [--small] [--decode-only] [--steps N] [--types q8_0,f16]\n", argv[0]);
            return 2;
        }
    }
    return engine::modules::run(options);
}
