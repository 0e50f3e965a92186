// The CPU back end's rows of expf, logf, tanhf, erff and the activations built on them
// (ggml-cpu-ext-libm.h), and the sine row of SnakeBeta's lanes (ggml-cpu-ext-snake.h, in use
// whenever the build has vector lanes), against the C library's scalar calls for every one of
// the 2^32 float bit patterns, or every S-th with --stride S. A value matches when its bits equal the library's, or
// when both are NaN (any payload or sign: NaN inputs are passed on as NaN, which is all the
// library promises). Prints each function's mismatch count with the first few mismatches, and
// the time per value of the row against the scalar loop measured in the same run.
//
// The sine row is also measured against the exact sine (sinl), which holds on any C library: its
// largest error in units in the last place below 120 in magnitude (the lanes' own steps) and from
// 120 on (the library's sinf), how many values are not the correctly rounded float, and whether
// the lanes keep their stated bound (sine_reference.h). Its bits must equal sinf's only where the
// running library is glibc 2.36, whose steps the lanes follow; elsewhere the count is shown alone.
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
#include "tests/engine/tensor-ext/sine_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
using RowFn = void (*)(int64_t, float *, const float *);
using ScalarFn = float (*)(float);


struct Function {
    const char * name;
    RowFn row;
    ScalarFn scalar;
    bool sine = false;  // also measured against the exact sine
};

const Function kFunctions[] = {
    {"expf", ggml_cpu_vec_expf, libm_scalar_formulas::exp},
    {"logf", ggml_cpu_vec_logf, libm_scalar_formulas::log},
    {"tanhf", ggml_cpu_vec_tanhf, libm_scalar_formulas::tanh},
    {"erff", ggml_cpu_vec_erff, libm_scalar_formulas::erf},
    {"gelu_erf", ggml_cpu_vec_gelu_erf, libm_scalar_formulas::gelu_erf},
    {"mish", ggml_cpu_vec_mish, libm_scalar_formulas::mish},
    {"softplus", ggml_cpu_vec_softplus, libm_scalar_formulas::softplus},
    {"sinf", ggml_cpu_vec_sinf, libm_scalar_formulas::sin, true},
};

uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// The row's largest error against the exact sine over some arguments, and where it was.
struct SineError {
    double max_ulps = 0.0;
    uint32_t at = 0;
    uint64_t not_nearest = 0;  // values other than the correctly rounded float

    void add(float x, float got) {
        const double ulps = sine_reference::ulps_from_exact(x, got);
        if (ulps > max_ulps) {
            max_ulps = ulps;
            at = std::bit_cast<uint32_t>(x);
        }
        if (got != static_cast<float>(sine_reference::exact(x))) ++not_nearest;
    }
    void merge(const SineError & o) {
        if (o.max_ulps > max_ulps) {
            max_ulps = o.max_ulps;
            at = o.at;
        }
        not_nearest += o.not_nearest;
    }
};

struct Outcome {
    uint64_t checked = 0;
    uint64_t mismatches = 0;
    double row_seconds = 0.0;
    double scalar_seconds = 0.0;
    std::vector<uint32_t> first;  // inputs of the first mismatches
    SineError lanes_range;         // finite arguments below the lanes' limit
    SineError beyond;              // finite arguments from it on: the library's sinf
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
            if (f.sine && std::isfinite(x[i])) {
                (std::fabs(x[i]) < sine_reference::kLanesLimit ? local.lanes_range : local.beyond).add(x[i], got[i]);
            }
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
    out.lanes_range.merge(local.lanes_range);
    out.beyond.merge(local.beyond);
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
        if (f.sine) {
            const bool follows = sine_reference::lanes_follow_the_running_library();
            std::printf("  bits of the running library's sinf required: %s\n",
                        follows ? "yes (glibc 2.36)" : "no (not glibc 2.36)");
            const struct {
                const char * what;
                const SineError & e;
            } ranges[] = {{"below 120 (lanes)", out.lanes_range}, {"from 120 (library)", out.beyond}};
            for (const auto & r : ranges) {
                std::printf("  against the exact sine, %-19s max %.4f ulp at %a, %llu not correctly rounded\n", r.what,
                            r.e.max_ulps, from_bits(r.e.at), static_cast<unsigned long long>(r.e.not_nearest));
            }
            if (out.lanes_range.max_ulps > sine_reference::kMaxUlps) {
                std::printf("  the lanes exceed their bound of %.3f ulp\n", sine_reference::kMaxUlps);
                ++failures;
            }
            if (follows) failures += out.mismatches;
        } else {
            failures += out.mismatches;
        }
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
