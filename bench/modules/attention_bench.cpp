// Grouped-query attention at decoder shapes: 16 query heads over 8 key/value heads of width 128,
// F16 keys and values, an F16 mask that lets the queries see every earlier key and each other
// causally. Arguments: threads, lowering (0 Explicit, 1 Flash, 2 FlashViewPreserving), keys,
// queries. Reported per run in ms, with kv_GB/s = bytes of keys and values read once / time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/modules/module_bench_harness.h"
#include "engine/modules/attention/causal_masks.h"
#include "engine/modules/attention/grouped_query_attention_module.h"

namespace engine::modules {
namespace {

using core::TensorShape;
using core::TensorValue;

constexpr std::int64_t kQueryHeads = 16;
constexpr std::int64_t kKVHeads = 8;
constexpr std::int64_t kWidth = 128;

// No torch counterpart: torch's CPU attention of this release is the explicit form itself.
const std::map<std::string, double>& no_torch(int) {
    static const std::map<std::string, double> none;
    return none;
}

void BM_GroupedQueryAttention(benchmark::State& state) {
    const auto lowering = static_cast<AttentionLowering>(state.range(1));
    const std::int64_t keys = state.range(2);
    const std::int64_t queries = state.range(3);
    double kv_bytes = 0.0;
    bench::run(
        state, core::BackendType::cpu, no_torch, "", [&](core::ModuleBuildContext& context, bench::Uploads& uploads) {
            const auto input = [&](ggml_type type, const TensorShape& shape, unsigned seed) {
                const TensorValue value = core::make_tensor(context, type, shape);
                ggml_set_input(value.tensor);
                uploads.push_back([value, seed] {
                    core::write_tensor_float(value,
                                             bench::noise(static_cast<std::size_t>(value.shape.num_elements()), seed));
                });
                return value;
            };
            const TensorValue q = input(GGML_TYPE_F32, TensorShape::from_dims({1, kQueryHeads, queries, kWidth}), 1);
            const TensorShape kv_shape = TensorShape::from_dims({1, kKVHeads, keys, kWidth});
            const TensorValue k = input(GGML_TYPE_F16, kv_shape, 2);
            const TensorValue v = input(GGML_TYPE_F16, kv_shape, 3);
            kv_bytes = static_cast<double>(ggml_nbytes(k.tensor) + ggml_nbytes(v.tensor));
            const TensorValue mask = core::make_tensor(context, GGML_TYPE_F16, TensorShape::from_dims({queries, keys}));
            ggml_set_input(mask.tensor);
            uploads.push_back([mask, queries, keys] {
                const std::vector<std::uint16_t> bits = causal_suffix_mask_values(1, queries, keys - queries);
                ggml_backend_tensor_set(mask.tensor, bits.data(), 0, bits.size() * sizeof(std::uint16_t));
            });
            return GroupedQueryAttentionModule({kWidth, lowering, GGML_PREC_DEFAULT, AttentionCausality::Causal})
                .build(context, q, k, v, mask);
        });
    state.counters["kv_GB/s"] = benchmark::Counter(kv_bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    static const char* const names[] = {"Explicit", "Flash", "FlashViewPreserving"};
    state.SetLabel(names[state.range(1)]);
}

BENCHMARK(BM_GroupedQueryAttention)
    ->ArgNames({"threads", "lowering", "keys", "queries"})
    ->ArgsProduct({{1, 8}, {0, 1, 2}, {512, 2048, 4096}, {1, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace engine::modules

BENCHMARK_MAIN();
