// Loading a model with an adapter merges every adapted weight as it is uploaded. One
// [4096, 4096] F32 weight (64 MiB, read from a safetensors file in the page cache) gets a
// rank-16 LoRA update in each merge mode, or a Kronecker update; measured are the merge
// alone (served as floats) and merge plus upload into a CPU tensor as f16 and q8_0, next to
// the plain read of the same weight without an adapter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/weight_adapter_source.h"
#include "engine/core/backend.h"
#include "engine/io/safetensors.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "bench/support/scratch_path.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::assets;

// Times three ways of getting one 4096 by 4096 float weight: a plain read, a read with an adapter
// update merged in, and a merged read stored in a backend tensor. The base file is written on
// first use and its open source is shared by the benchmarks. An adapted source wraps that shared
// one, so the float benchmarks make the same call with or without an adapter. Factors, sources and
// the target tensor are prepared before the timed loops.
constexpr std::int64_t k_rows = 4096;
constexpr std::int64_t k_cols = 4096;
constexpr std::int64_t k_rank = 16;

// Values follow from the index alone, so runs see identical data, between -1000 and 1000 times
// scale. With scale 1e-3, index 0 gives -1.0; index 1 gives 2654435761 % 2001 = 1207, less 1000 is
// 207, so 0.207.
std::vector<float> pattern(std::size_t count, float scale) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder becomes an int before 1000 is subtracted; in unsigned arithmetic a
        // remainder below 1000 would wrap to a huge value.
        values[i] = scale * static_cast<float>(static_cast<int>((i * 2654435761u) % 2001) - 1000);
    }
    return values;
}

// The base weight file, written once and removed at exit.
class BaseModel {
public:
    BaseModel() : path_(bench_support::scratch_path("adapter_merge_bench", ".safetensors")) {
        const std::vector<float> values = pattern(static_cast<std::size_t>(k_rows * k_cols), 1e-3f);
        std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        engine::io::write_safetensors_file(path_, {{"w", "F32", {k_rows, k_cols}, std::move(bytes)}});
        // Opening has to follow the write, because the source is opened on the file at this path.
        source_ = open_tensor_source(path_);
    }
    ~BaseModel() { fs::remove(path_); }

    const TensorSourcePtr& source() const { return source_; }

private:
    fs::path path_;
    TensorSourcePtr source_;
};

// The static is built by the first caller and lives until exit, so references to its source stay
// valid for a whole benchmark.
const BaseModel& base_model() {
    static const BaseModel model;
    return model;
}

// The factors are 16 x 4096 and 4096 x 16, 65,536 values each, and their product has the full 4096
// x 4096 shape of the weight.
WeightUpdate low_rank(WeightMergeMode mode) {
    return WeightUpdate{LowRankWeightUpdate{pattern(k_rank * k_cols, 1e-4f), pattern(k_rows * k_rank, 1e-4f), k_rank,
                                            k_cols, k_rows},
                        0.5f, mode};
}

// Two 64 x 64 factors suffice, as a Kronecker product multiplies the sizes: 64 * 64 = 4096 rows
// and as many columns.
WeightUpdate kronecker() {
    return WeightUpdate{KroneckerWeightUpdate{pattern(64 * 64, 1e-2f), pattern(64 * 64, 1e-2f), 64, 64, 64, 64}, 0.5f,
                        WeightMergeMode::delta_f32};
}

// The key must equal the tensor name in the base file, "w", for the update to belong to that
// weight.
TensorSourcePtr adapted(WeightUpdate update) {
    WeightAdapter adapter;
    adapter.updates.emplace("w", std::move(update));
    return make_weight_adapter_source(base_model().source(), std::move(adapter), "bench", false);
}

// Counts the F32 source size, 64 MiB per iteration, whatever type is stored, so the rates of all
// the benchmarks here compare directly.
void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * k_rows * k_cols * static_cast<std::int64_t>(sizeof(float)));
}

void BM_ReadWithoutAdapter(benchmark::State& state) {
    const TensorSourcePtr& source = base_model().source();
    for (auto _ : state) {
        benchmark::DoNotOptimize(source->require_f32("w", std::nullopt));
    }
    report(state);
}

void BM_MergeAsFloats(benchmark::State& state, WeightUpdate update) {
    const TensorSourcePtr source = adapted(std::move(update));
    for (auto _ : state) {
        benchmark::DoNotOptimize(source->require_f32("w", std::nullopt));
    }
    report(state);
}

void BM_MergeAndUpload(benchmark::State& state, TensorStorageType storage) {
    const TensorSourcePtr source = adapted(low_rank(WeightMergeMode::delta_f32));
    engine::core::BackendPtr backend = engine::core::init_backend({engine::core::BackendType::cpu, 0, 0, ""});
    // The context has room for the metadata of exactly one tensor; no_alloc is true, so the data
    // lives in the backend buffer instead.
    engine::core::GgmlContextPtr context(ggml_init({ggml_tensor_overhead(), nullptr, true}));
    // ggml takes the fastest-varying dimension first, hence columns before rows, the reverse of
    // the shape passed in the loop.
    ggml_tensor* tensor = ggml_new_tensor_2d(context.get(), ggml_type_for_tensor_storage(storage), k_cols, k_rows);
    // Allocates for the tensors already in the context, so it must come after the tensor is
    // created. The buffer has to outlive the loop, which overwrites the same tensor each time.
    engine::core::BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(context.get(), backend.get()));
    for (auto _ : state) {
        source->set_backend_tensor(tensor, "w", storage, {k_rows, k_cols});
    }
    report(state);
}

BENCHMARK(BM_ReadWithoutAdapter)->Unit(benchmark::kMillisecond)->UseRealTime();
// The captured arguments are evaluated whenever the benchmark function is entered, so the factors
// are rebuilt for each run, outside the timed loop.
BENCHMARK_CAPTURE(BM_MergeAsFloats, accumulate, low_rank(WeightMergeMode::accumulate))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MergeAsFloats, delta_f32, low_rank(WeightMergeMode::delta_f32))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MergeAsFloats, delta_bf16, low_rank(WeightMergeMode::delta_bf16))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MergeAsFloats, kronecker, kronecker())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MergeAndUpload, f16, TensorStorageType::f16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MergeAndUpload, q8_0, TensorStorageType::q8_0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
