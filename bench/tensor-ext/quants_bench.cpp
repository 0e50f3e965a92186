// Dot products of the added tensor types, each form, next to ggml's q8_0 x q8_0 on the same shape:
// 64 weight rows of 4096 weights against one activation row, reported as ns per 256 weights.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ggml-cpu-ext-types.h"
#include "ggml-cpu.h"
#include "ggml-ext-types.h"
#include "ggml.h"

namespace {

constexpr int kRowLength = 4096;
constexpr int kRows = 64;

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Weight rows quantised to `type`, and one activation row in the type's dot-product operand type.
struct Operands {
    std::vector<uint8_t> weights;
    std::vector<uint8_t> activations;
    size_t row_bytes = 0;

    explicit Operands(ggml_type type) {
        ggml_cpu_init();
        const std::vector<float> w = random_values(static_cast<size_t>(kRows) * kRowLength, 1);
        const std::vector<float> a = random_values(kRowLength, 2);
        row_bytes = ggml_row_size(type, kRowLength);
        weights.resize(row_bytes * kRows);
        ggml_quantize_chunk(type, w.data(), weights.data(), 0, kRows, kRowLength, nullptr);
        const ggml_type act = ggml_get_type_traits_cpu(type)->vec_dot_type;
        activations.resize(ggml_row_size(act, kRowLength));
        ggml_get_type_traits_cpu(act)->from_float(a.data(), activations.data(), kRowLength);
    }
};

// Time per 256 weights (the inverted rate of 256-weight groups, printed with its unit).
void report(benchmark::State& state) {
    state.counters["per_256_weights"] = benchmark::Counter(
        static_cast<double>(kRows) * kRowLength / 256.0,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

using FloatDot = void (*)(int, float*, size_t, const void*, size_t, const void*, size_t, int);

void float_dot(benchmark::State& state, ggml_type type, FloatDot dot) {
    const Operands op(type);
    float out[kRows];
    for (auto _ : state) {
        for (int r = 0; r < kRows; ++r) {
            dot(kRowLength, &out[r], 0, op.weights.data() + r * op.row_bytes, 0, op.activations.data(), 0, 1);
        }
        benchmark::DoNotOptimize(out);
    }
    report(state);
}

using IntDot = void (*)(int, int32_t*, size_t, const void*, size_t, const int8_t*, int);

// i2_s and i8_s weights meet int8 activations, 64 rows per call as the matrix products use them.
void int_dot(benchmark::State& state, ggml_type type, IntDot dot) {
    const std::vector<float> w = random_values(static_cast<size_t>(kRows) * kRowLength, 1);
    const std::vector<float> a = random_values(kRowLength, 2);
    std::vector<uint8_t> weights(static_cast<size_t>(kRows) * kRowLength + 32);
    if (type == GGML_TYPE_I2_S) {
        ggml_i2_s_from_float(w.data(), weights.data(), static_cast<int64_t>(w.size()));
    } else {
        ggml_i8_s_from_float(w.data(), weights.data(), static_cast<int64_t>(w.size()));
    }
    std::vector<int8_t> q(kRowLength);
    float scale = 0.0f;
    int32_t sum = 0;
    ggml_i8_s_quantize_act(a.data(), q.data(), kRowLength, &scale, &sum);
    const size_t row_bytes = ggml_row_size(type, kRowLength);
    int32_t out[kRows];
    for (auto _ : state) {
        dot(kRowLength, out, 1, weights.data(), row_bytes, q.data(), kRows);
        benchmark::DoNotOptimize(out);
    }
    report(state);
}

// The portable nvfp4 form chains one fused multiply-add per 16 weights, each on the result of the
// one before: that chain alone, on the same shape, is the floor of any form keeping its order (the
// vector forms keep independent lanes instead).
#if defined(__x86_64__) || defined(_M_X64)
#define QUANTS_BENCH_FMA __attribute__((target("fma")))
#else
#define QUANTS_BENCH_FMA
#endif
QUANTS_BENCH_FMA void nvfp4_serial_fma_floor(benchmark::State& state) {
    const std::vector<float> operands = random_values(kRowLength / 16 * 2, 3);
    float out[kRows];
    for (auto _ : state) {
        for (int r = 0; r < kRows; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < kRowLength / 16; ++k) {
                sum = __builtin_fmaf(operands[2 * k], operands[2 * k + 1], sum);
            }
            out[r] = sum;
        }
        benchmark::DoNotOptimize(out);
    }
    report(state);
}

void q8_0_reference(benchmark::State& state) {
    float_dot(state, GGML_TYPE_Q8_0, ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->vec_dot);
}

}  // namespace

BENCHMARK(q8_0_reference)->Name("q8_0_q8_0/library");

BENCHMARK_CAPTURE(int_dot, i2_i8_generic, GGML_TYPE_I2_S, ggml_vec_dot_i2_i8_generic)->Name("i2_i8/generic");
BENCHMARK_CAPTURE(int_dot, i8_i8_generic, GGML_TYPE_I8_S, ggml_vec_dot_i8_i8_generic)->Name("i8_i8/generic");
BENCHMARK_CAPTURE(float_dot, tq2_1_generic, GGML_TYPE_TQ2_1, ggml_vec_dot_tq2_1_q8_K_generic)->Name("tq2_1_q8_K/generic");
BENCHMARK_CAPTURE(float_dot, q1_0_generic, GGML_TYPE_Q1_0, ggml_vec_dot_q1_0_q8_0_generic)->Name("q1_0_q8_0/generic");
BENCHMARK_CAPTURE(float_dot, nvfp4_generic, GGML_TYPE_NVFP4, ggml_vec_dot_nvfp4_q8_0_generic)->Name("nvfp4_q8_0/generic");

// The instruction-set forms this architecture carries.
#define QUANTS_BENCH_FORM(kind, name, type, form) \
    BENCHMARK_CAPTURE(kind, name##_##form, type, ggml_vec_dot_##name##_##form)->Name(#name "/" #form)
#if defined(__x86_64__) || defined(_M_X64)
QUANTS_BENCH_FORM(int_dot, i2_i8, GGML_TYPE_I2_S, avx2);
QUANTS_BENCH_FORM(int_dot, i2_i8, GGML_TYPE_I2_S, avx512vnni);
QUANTS_BENCH_FORM(int_dot, i8_i8, GGML_TYPE_I8_S, avx2);
QUANTS_BENCH_FORM(int_dot, i8_i8, GGML_TYPE_I8_S, avx512vnni);
QUANTS_BENCH_FORM(float_dot, tq2_1_q8_K, GGML_TYPE_TQ2_1, avx2);
QUANTS_BENCH_FORM(float_dot, tq2_1_q8_K, GGML_TYPE_TQ2_1, avx512vnni);
QUANTS_BENCH_FORM(float_dot, q1_0_q8_0, GGML_TYPE_Q1_0, avx2);
QUANTS_BENCH_FORM(float_dot, q1_0_q8_0, GGML_TYPE_Q1_0, avx512vnni);
QUANTS_BENCH_FORM(float_dot, nvfp4_q8_0, GGML_TYPE_NVFP4, avx2);
QUANTS_BENCH_FORM(float_dot, nvfp4_q8_0, GGML_TYPE_NVFP4, avx512vnni);
#elif defined(__aarch64__) || defined(_M_ARM64)
QUANTS_BENCH_FORM(int_dot, i2_i8, GGML_TYPE_I2_S, neon);
QUANTS_BENCH_FORM(int_dot, i8_i8, GGML_TYPE_I8_S, neon);
QUANTS_BENCH_FORM(float_dot, tq2_1_q8_K, GGML_TYPE_TQ2_1, neon);
QUANTS_BENCH_FORM(float_dot, q1_0_q8_0, GGML_TYPE_Q1_0, neon);
#endif
BENCHMARK(nvfp4_serial_fma_floor)->Name("nvfp4_q8_0/serial_fma_floor");

BENCHMARK_MAIN();
