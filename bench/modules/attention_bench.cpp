// Grouped-query attention at decoder shapes: 16 query heads over 8 key/value heads of width 128,
// F16 keys and values, an F16 mask that lets the queries see every earlier key and each other
// causally. Arguments: lowering (0 Explicit, 1 Flash, 2 FlashViewPreserving), keys, queries,
// threads. Reported per run in ms, with kv_GB/s = bytes of keys and values read once / time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/attention/grouped_query_attention_module.h"

namespace engine::modules {
namespace {

using core::TensorShape;
using core::TensorValue;

// Grouping needs a whole number of query heads per key/value head: 16 over 8 lets two query heads
// share each set of keys and values.
constexpr std::int64_t kQueryHeads = 16;
constexpr std::int64_t kKVHeads = 8;
constexpr std::int64_t kWidth = 128;

// A fixed seed gives the same values in every run, so timing differences come from the arguments
// and not from the data.
std::vector<float> noise(std::int64_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(n));
    for (float& v : values) {
        v = normal(generator);
    }
    return values;
}

void BM_GroupedQueryAttention(benchmark::State& state) {
    const auto lowering = static_cast<AttentionLowering>(state.range(0));
    const std::int64_t keys = state.range(1);
    const std::int64_t queries = state.range(2);
    const int threads = static_cast<int>(state.range(3));

    core::BackendPtr backend = core::init_backend({core::BackendType::cpu, 0, threads, ""});
    core::set_backend_threads(backend.get(), threads);
    // One count sizes both the tensor headers and the graph, so a lowering that creates more
    // tensors needs it raised. With no_alloc the context holds headers only, and tensor data gets
    // its memory from the backend buffer below.
    const std::size_t nodes = 64;
    ggml_init_params params{.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    core::GgmlContextPtr ctx(ggml_init(params));
    core::ModuleBuildContext context;
    context.ggml = ctx.get();

    const TensorValue q = core::make_tensor(context, GGML_TYPE_F32, TensorShape::from_dims({1, kQueryHeads, queries, kWidth}));
    const TensorShape kv_shape = TensorShape::from_dims({1, kKVHeads, keys, kWidth});
    const TensorValue k = core::make_tensor(context, GGML_TYPE_F16, kv_shape);
    const TensorValue v = core::make_tensor(context, GGML_TYPE_F16, kv_shape);
    const TensorValue mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({queries, keys}));
    const GroupedQueryAttentionModule attention(
        {kWidth, lowering, GGML_PREC_DEFAULT, AttentionCausality::Causal});
    const TensorValue out = attention.build(context, q, k, v, mask);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), nodes, false);
    ggml_build_forward_expand(graph, out.tensor);
    // Allocation follows graph construction so that the intermediate tensors of the lowering get
    // memory along with the inputs. The writes below need it done first.
    core::BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    core::write_tensor_float(q, noise(q.shape.num_elements(), 1));
    core::write_tensor_float(k, noise(kv_shape.num_elements(), 2));
    core::write_tensor_float(v, noise(kv_shape.num_elements(), 3));
    // The last argument is the count of earlier keys that every query may see: 512 keys and 128
    // queries leave 384. Keys must not be fewer than queries, which holds for all registered
    // cases. The values are raw 16-bit halves, hence the plain byte copy.
    const std::vector<std::uint16_t> bits = causal_suffix_mask_values(1, queries, keys - queries);
    ggml_backend_tensor_set(mask.tensor, bits.data(), 0, bits.size() * sizeof(std::uint16_t));

    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_backend_graph_compute(backend.get(), graph));
    }
    // Keys and values have the same shape, so twice the key bytes covers both. For 512 keys that
    // is 8 * 512 * 128 * 2 = 1,048,576 bytes, doubled to about 2.1 MB.
    const double kv_bytes = 2.0 * static_cast<double>(ggml_nbytes(k.tensor));
    // The value is for one iteration; this flag multiplies it by the iteration count and divides
    // by the elapsed time.
    state.counters["kv_GB/s"] =
        benchmark::Counter(kv_bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    // Indexed by the same argument that is cast to AttentionLowering above, so the order here has
    // to follow the enum's values.
    static const char* const names[] = {"Explicit", "Flash", "FlashViewPreserving"};
    state.SetLabel(names[state.range(0)]);
}

// The product gives 3 * 3 * 2 * 2 = 36 cases. Real time is used because the work is spread over
// backend threads, which the main thread's processor time would miss.
BENCHMARK(BM_GroupedQueryAttention)
    ->ArgNames({"lowering", "keys", "queries", "threads"})
    ->ArgsProduct({{0, 1, 2}, {512, 2048, 4096}, {1, 128}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace engine::modules

BENCHMARK_MAIN();
