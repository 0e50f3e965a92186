// The CPU back end's rows of expf, logf, tanhf, erff and the activations built on them
// (ggml-cpu-ext-libm.h), and the sine row of SnakeBeta's lanes (ggml-cpu-ext-snake.h, in use
// whenever the build has vector lanes), against the C library's scalar calls for every one of
// the 2^32 float bit patterns, or every S-th with --stride S. A value matches when its bits equal the library's, or
// when both are NaN (any payload or sign: NaN inputs are passed on as NaN, which is all the
// library promises). Prints each function's mismatch count with the first few mismatches, and
// the time per value of the row against the scalar loop measured in the same run.
//
//   bench_tensor_ext_libm_lanes_exhaustive [--threads N] [--stride S] [--function NAME]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ggml-cpu-ext-libm.h"
#include "ggml-cpu-ext-snake.h"
#include "tests/engine/tensor-ext/libm_scalar_formulas.h"

namespace {

using Clock = std::chrono::steady_clock;
using RowFn = void (*)(int64_t, float *, const float *);
using ScalarFn = float (*)(float);


struct Function {
    const char * name;
    RowFn row;
    ScalarFn scalar;
};

const Function kFunctions[] = {
    {"expf", ggml_cpu_vec_expf, libm_scalar_formulas::exp},
    {"logf", ggml_cpu_vec_logf, libm_scalar_formulas::log},
    {"tanhf", ggml_cpu_vec_tanhf, libm_scalar_formulas::tanh},
    {"erff", ggml_cpu_vec_erff, libm_scalar_formulas::erf},
    {"gelu_erf", ggml_cpu_vec_gelu_erf, libm_scalar_formulas::gelu_erf},
    {"mish", ggml_cpu_vec_mish, libm_scalar_formulas::mish},
    {"softplus", ggml_cpu_vec_softplus, libm_scalar_formulas::softplus},
    {"sinf", ggml_cpu_vec_sinf, libm_scalar_formulas::sin},
};

uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

struct Outcome {
    uint64_t checked = 0;
    uint64_t mismatches = 0;
    double row_seconds = 0.0;
    double scalar_seconds = 0.0;
    std::vector<uint32_t> first;  // inputs of the first mismatches
};

// Checks inputs i*stride for i in [begin, end) (the chunk's indices into the sampled sequence).
void check_range(const Function & f, uint64_t begin, uint64_t end, uint64_t stride, Outcome & out, std::mutex & lock) {
    constexpr uint64_t kChunk = 1 << 14;
    std::vector<float> x(kChunk), got(kChunk), want(kChunk);
    Outcome local;
    for (uint64_t c = begin; c < end; c += kChunk) {
        const uint64_t n = std::min(kChunk, end - c);
        for (uint64_t i = 0; i < n; ++i) {
            x[i] = from_bits(static_cast<uint32_t>((c + i) * stride));
        }
        const auto t0 = Clock::now();
        f.row(static_cast<int64_t>(n), got.data(), x.data());
        const auto t1 = Clock::now();
        for (uint64_t i = 0; i < n; ++i) {
            want[i] = f.scalar(x[i]);
        }
        const auto t2 = Clock::now();
        local.row_seconds += std::chrono::duration<double>(t1 - t0).count();
        local.scalar_seconds += std::chrono::duration<double>(t2 - t1).count();
        for (uint64_t i = 0; i < n; ++i) {
            const bool same = bits_of(got[i]) == bits_of(want[i]) || (std::isnan(got[i]) && std::isnan(want[i]));
            if (!same) {
                ++local.mismatches;
                if (local.first.size() < 8) {
                    local.first.push_back(bits_of(x[i]));
                }
            }
        }
        local.checked += n;
    }
    std::lock_guard<std::mutex> guard(lock);
    out.checked += local.checked;
    out.mismatches += local.mismatches;
    out.row_seconds += local.row_seconds;
    out.scalar_seconds += local.scalar_seconds;
    for (uint32_t b : local.first) {
        if (out.first.size() < 8) out.first.push_back(b);
    }
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = 3;
    uint64_t stride = 1;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--stride") stride = std::max<uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (flag == "--function") only = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // where the build or the running C library is not the one the lanes reproduce, the rows are
    // the library's own calls and the comparison below shows nothing about the lanes (sinf's
    // row excepted)
    // the lanes' form is the build's widest: sixteen floats (AVX-512), eight (AVX2 with FMA) or
    // four (NEON on arm64)
    const ggml_cpu_libm_rows & rows = *ggml_cpu_libm_rows_in_use();
    if (rows.lanes) {
        std::printf("rows: lanes of %d floats\n\n", rows.width);
    } else {
        std::printf("rows: library calls (lanes not in use)\n\n");
    }
    const uint64_t total = ((uint64_t{1} << 32) + stride - 1) / stride;
    uint64_t failures = 0;
    std::printf("%-9s %12s %10s %10s %10s %8s\n", "function", "checked", "mismatch", "row ns", "libm ns", "speedup");
    for (const Function & f : kFunctions) {
        if (!only.empty() && only != f.name) continue;
        Outcome out;
        std::mutex lock;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            const uint64_t b = total * t / threads;
            const uint64_t e = total * (t + 1) / threads;
            pool.emplace_back([&, b, e] { check_range(f, b, e, stride, out, lock); });
        }
        for (std::thread & t : pool) t.join();
        const double row_ns = out.row_seconds * 1e9 / static_cast<double>(out.checked);
        const double scalar_ns = out.scalar_seconds * 1e9 / static_cast<double>(out.checked);
        std::printf("%-9s %12llu %10llu %10.3f %10.3f %7.2fx\n", f.name, static_cast<unsigned long long>(out.checked),
                    static_cast<unsigned long long>(out.mismatches), row_ns, scalar_ns, scalar_ns / row_ns);
        for (uint32_t b : out.first) {
            float got = 0.0f;
            const float x = from_bits(b);
            f.row(1, &got, &x);
            std::printf("  x=%a (0x%08x): row %a (0x%08x), library %a (0x%08x)\n", x, b, got, bits_of(got),
                        f.scalar(x), bits_of(f.scalar(x)));
        }
        failures += out.mismatches;
        std::fflush(stdout);
    }
    // The time per value over the activations' working range, where no lane leaves the fast
    // path (the sweep above is dominated by NaNs and infinities), and over a normal distribution
    // of standard deviation 0.58: that of the S3Gen estimator's GELU inputs (96 % of them in
    // erff's first range, 0.2 % past 1.25 after the GELU's scaling by 1/sqrt(2)). One thread,
    // best of five.
    std::vector<float> uniform(1 << 16);
    for (std::size_t i = 0; i < uniform.size(); ++i) {
        uniform[i] = -8.0f + 16.0f * static_cast<float>((i * 40503u) % uniform.size()) / static_cast<float>(uniform.size());
    }
    std::vector<float> normal(uniform.size());
    std::mt19937 random(7);
    std::normal_distribution<float> activations(0.0f, 0.58f);
    for (float & v : normal) v = activations(random);
    for (const bool is_normal : {false, true}) {
        std::printf(is_normal ? "\nover normal(0, 0.58) (logf of |x|):\n" : "\nover [-8, 8) (logf over (0, 16)):\n");
        std::printf("%-9s %10s %10s %8s\n", "function", "row ns", "libm ns", "speedup");
        std::vector<float> y(uniform.size());
        for (const Function & f : kFunctions) {
            if (!only.empty() && only != f.name) continue;
            std::vector<float> in = is_normal ? normal : uniform;
            if (f.row == ggml_cpu_vec_logf) {
                for (float & v : in) v = is_normal ? std::fabs(v) + 0x1p-20f : v + 8.0f + 0x1p-20f;
            }
            double row_best = 1e30;
            double scalar_best = 1e30;
            for (int rep = 0; rep < 5; ++rep) {
                const auto t0 = Clock::now();
                f.row(static_cast<int64_t>(in.size()), y.data(), in.data());
                const auto t1 = Clock::now();
                for (std::size_t i = 0; i < in.size(); ++i) y[i] = f.scalar(in[i]);
                const auto t2 = Clock::now();
                row_best = std::min(row_best, std::chrono::duration<double>(t1 - t0).count());
                scalar_best = std::min(scalar_best, std::chrono::duration<double>(t2 - t1).count());
            }
            const double n = static_cast<double>(in.size());
            std::printf("%-9s %10.3f %10.3f %7.2fx\n", f.name, row_best * 1e9 / n, scalar_best * 1e9 / n,
                        scalar_best / row_best);
        }
    }
    return failures == 0 ? 0 : 1;
}
