// Host <-> back-end transfers run every decoding step (inputs, caches, logits): they should
// run at memory bandwidth. Each case is set against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"

namespace {

using namespace engine::core;

// One [rows, cols] tensor of the given type on the CPU back end, plus its transposed view.
struct Fixture {
    // Declared first so that it is destroyed last: members go in reverse order, so the buffer and
    // the context are released while the back end they were made with is still alive.
    BackendPtr backend = init_backend({BackendType::cpu, 0, 0, ""});
    GgmlContextPtr ctx;
    BackendBufferPtr buffer;
    TensorValue value;
    ggml_tensor* transposed = nullptr;

    Fixture(ggml_type type, std::int64_t rows, std::int64_t cols) {
        // With no_alloc the context holds tensor headers only, here room for four of them; the
        // element data gets its memory from the back-end buffer at the end of the constructor.
        ggml_init_params params{.mem_size = 4 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true};
        ctx.reset(ggml_init(params));
        ModuleBuildContext build{ctx.get(), "bench", BackendType::cpu, false, nullptr};
        value = make_tensor(build, type, TensorShape::from_dims({rows, cols}));
        // The view has to exist before the allocation below, which walks the tensors of the
        // context and ties this one to the storage of value. It copies nothing: only the two
        // extents and their strides are swapped.
        transposed = ggml_transpose(ctx.get(), value.tensor);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    }
};

constexpr std::int64_t k_cols = 1024;

// Call it after the timing loop, when iterations() is the full count. With 16 rows of float a pass
// is 16 * 1024 * 4 = 65536 bytes, with 1024 rows 4 MiB.
void set_bytes(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes_per_iteration));
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0) * k_cols);
    std::vector<float> src(n, 1.0f);
    std::vector<float> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        // Lets the pointer escape to the optimiser barrier, so the copy into a vector nobody reads
        // cannot be dropped as dead.
        benchmark::DoNotOptimize(dst.data());
    }
    set_bytes(state, n * sizeof(float));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(16)->Arg(1024);

void BM_WriteF32(benchmark::State& state) {
    Fixture f(GGML_TYPE_F32, state.range(0), k_cols);
    const std::vector<float> values(static_cast<std::size_t>(state.range(0) * k_cols), 0.5f);
    for (auto _ : state) {
        write_tensor_f32(f.value, values);
    }
    set_bytes(state, values.size() * sizeof(float));
}
BENCHMARK(BM_WriteF32)->Arg(16)->Arg(1024);

void BM_ReadF32Into(benchmark::State& state) {
    Fixture f(GGML_TYPE_F32, state.range(0), k_cols);
    // Kept outside the loop so that storage gained in one pass can serve the next. It starts
    // empty, and the byte count below is taken from its size, which is why that is read only after
    // the loop.
    std::vector<float> out;
    for (auto _ : state) {
        read_tensor_f32_into(f.value.tensor, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, out.size() * sizeof(float));
}
BENCHMARK(BM_ReadF32Into)->Arg(16)->Arg(1024);

void BM_ReadF32TransposedInto(benchmark::State& state) {
    Fixture f(GGML_TYPE_F32, state.range(0), k_cols);
    std::vector<float> out;
    for (auto _ : state) {
        // Neighbours along the view's first dimension lie a whole stored row apart, so unlike the
        // read above this one cannot be a single block copy.
        read_tensor_f32_into(f.transposed, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, out.size() * sizeof(float));
}
BENCHMARK(BM_ReadF32TransposedInto)->Arg(16)->Arg(1024);

void BM_WriteF16(benchmark::State& state) {
    Fixture f(GGML_TYPE_F16, state.range(0), k_cols);
    const std::vector<float> values(static_cast<std::size_t>(state.range(0) * k_cols), 0.5f);
    for (auto _ : state) {
        write_tensor_f16(f.value, values);
    }
    // Counts the float side, four bytes a value, although the tensor stores two: 16 rows report 64
    // KiB a pass while the tensor takes 32 KiB. That keeps the figure comparable with the float
    // memcpy.
    set_bytes(state, values.size() * sizeof(float));
}
BENCHMARK(BM_WriteF16)->Arg(16)->Arg(1024);

void BM_WriteBf16(benchmark::State& state) {
    Fixture f(GGML_TYPE_BF16, state.range(0), k_cols);
    const std::vector<float> values(static_cast<std::size_t>(state.range(0) * k_cols), 0.5f);
    for (auto _ : state) {
        write_tensor_bf16(f.value, values);
    }
    set_bytes(state, values.size() * sizeof(float));
}
BENCHMARK(BM_WriteBf16)->Arg(16)->Arg(1024);

void BM_ReadF16Into(benchmark::State& state) {
    Fixture f(GGML_TYPE_F16, state.range(0), k_cols);
    std::vector<float> out;
    for (auto _ : state) {
        read_tensor_f16_into(f.value.tensor, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, out.size() * sizeof(float));
}
BENCHMARK(BM_ReadF16Into)->Arg(16)->Arg(1024);

void BM_RoundBf16InPlace(benchmark::State& state) {
    // The buffer is not refilled between passes, so from the second one on the function works on
    // its own output. Unlike the 0.5 of the write cases, 0.3 has no exact bf16 value.
    std::vector<float> values(static_cast<std::size_t>(state.range(0) * k_cols), 0.3f);
    for (auto _ : state) {
        round_f32_to_bf16_in_place(values);
        benchmark::DoNotOptimize(values.data());
    }
    set_bytes(state, values.size() * sizeof(float));
}
BENCHMARK(BM_RoundBf16InPlace)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
