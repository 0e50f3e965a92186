// The CPU back end's rows of expf, logf, tanhf, erff and of the activations built on them give
// the C library's own floats: the inputs at every range boundary those functions branch on (one
// unit in the last place either side, both signs), zeros, subnormals, the overflow and underflow
// edges, infinities and NaNs, then a strided sample of all bit patterns. The same inputs through
// the library's graph nodes (exp, log, tanh, softplus, gelu_erf) check that the nodes use them.
// (bench/tensor-ext/libm_lanes_exhaustive.cpp runs the comparison over all 2^32 inputs.)
// The rows take the lanes only after a start-up check against sentinel results of the library
// the lanes reproduce: the path in use is stated and checked, and the rows a refused check
// selects are compared too.

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-cpu-ext-libm.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "ggml_test_context.h"
#include "tests/engine/tensor-ext/libm_scalar_formulas.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }


struct RowCase {
    const char* name;
    ggml_cpu_libm_row exported;                  // the row the back end calls
    ggml_cpu_libm_row ggml_cpu_libm_rows::*row;  // the same in a set of rows
    float (*scalar)(float);
    ggml_tensor* (*node)(ggml_context*, ggml_tensor*);  // the graph node computing it, if any
};

const RowCase kRows[] = {
    {"expf", ggml_cpu_vec_expf, &ggml_cpu_libm_rows::vec_expf, libm_scalar_formulas::exp, ggml_exp},
    {"logf", ggml_cpu_vec_logf, &ggml_cpu_libm_rows::vec_logf, libm_scalar_formulas::log, ggml_log},
    {"tanhf", ggml_cpu_vec_tanhf, &ggml_cpu_libm_rows::vec_tanhf, libm_scalar_formulas::tanh, ggml_tanh},
    {"erff", ggml_cpu_vec_erff, &ggml_cpu_libm_rows::vec_erff, libm_scalar_formulas::erf, nullptr},
    {"gelu_erf", ggml_cpu_vec_gelu_erf, &ggml_cpu_libm_rows::vec_gelu_erf, libm_scalar_formulas::gelu_erf,
     ggml_gelu_erf},
    {"mish", ggml_cpu_vec_mish, &ggml_cpu_libm_rows::vec_mish, libm_scalar_formulas::mish, nullptr},
    {"softplus", ggml_cpu_vec_softplus, &ggml_cpu_libm_rows::vec_softplus, libm_scalar_formulas::softplus,
     ggml_softplus},
};

const char* path_name(const ggml_cpu_libm_rows& rows) { return rows.lanes ? "lanes" : "scalar calls"; }

// The lanes are built where the library is built for AVX-512 (F and DQ: a native build on a
// machine that has them; sixteen floats a vector) or else for AVX2 with FMA (eight), or for arm64
// with NEON (four), against glibc 2.36, and used while the running library is that one. 1 where
// the rows are the library's calls.
int expected_width() {
#if defined(__GLIBC__) && __GLIBC__ == 2 && __GLIBC_MINOR__ == 36
    if (std::strcmp(gnu_get_libc_version(), "2.36") != 0) return 1;
#if defined(__x86_64__)
    if (ggml_cpu_has_avx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return 16;
    if (ggml_cpu_has_avx2() && ggml_cpu_has_fma() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return 8;
    }
#elif defined(__aarch64__)
    if (ggml_cpu_has_neon()) return 4;
#endif
#endif
    return 1;
}

bool lanes_expected() { return expected_width() > 1; }

std::vector<ggml_cpu_libm_sentinel> built_in_sentinels() {
    std::size_t n = 0;
    const ggml_cpu_libm_sentinel* table = ggml_cpu_libm_sentinels(&n);
    return std::vector<ggml_cpu_libm_sentinel>(table, table + n);
}

float library(ggml_cpu_libm_function f, float x) {
    switch (f) {
        case GGML_CPU_LIBM_EXPF: return expf(x);
        case GGML_CPU_LIBM_LOGF: return logf(x);
        case GGML_CPU_LIBM_TANHF: return tanhf(x);
        case GGML_CPU_LIBM_ERFF: return erff(x);
    }
    return NAN;
}

// Magnitudes (as bit patterns) where the functions change method or their result class.
const uint32_t kBoundaries[] = {
    0x00000001, 0x007fffff, 0x00800000, 0x7f7fffff, 0x7f800000,  // subnormal, normal, largest, inf
    0x3f800000, 0x40000000,                                      // 1, 2
    // expf: the fast path's limit (88), overflow, the subnormal results and underflow to zero
    0x42b00000, 0x42b17217, 0x42aeac4f, 0x42cff1b4, 0x42ce8ecf, 0x42c80000,
    // logf: the table's offset and its double, the centre entry
    0x3f330000, 0x3fb30000, 0x3f7fffff,
    // tanhf: x itself below 2^-55, the 1 and 22 switches; expm1f's switches at twice the argument
    0x24000000, 0x41b00000, 0x3e317218, 0x3f051592, 0x32800000, 0x3f317218, 0x40b17218, 0x3fb17218,
    // erff: 2^-119 and 2^-28 (tiny forms), 0.84375, 1.25, 1/0.35, 6; and its argument from GELU
    0x04000000, 0x31800000, 0x3f580000, 0x3fa00000, 0x4036db6e, 0x40c00000, 0x40880000, 0x40c80000,
    // softplus: 20
    0x41a00000,
};

// Inputs whose results lie so near the midpoint of two floats that a step rounded otherwise than
// the library rounds it (a multiply-add fused where the library does not fuse it, or the other
// way round) gives the other float: found by the exhaustive comparison with such a step, and
// where the library's x86-64 and arm64 builds (which fuse different steps) differ.
const uint32_t kNearMidpoints[] = {
    0x4202422f, 0xc27c65d9,  // expf: x*32/ln2 - k unfused
    0xbc5a972a, 0xbc88d0e7,  // tanhf: expm1f's 3 - r1*hfx fused
    0x3d9f8d0c, 0x3dbf9b68,  // erff: the small range's polynomials fused
    0x3d00000b, 0x3fa00019,  // erff: below 0.84375 and below 1/0.35, x86-64 against arm64
};

std::vector<float> hard_cases() {
    std::vector<float> values;
    for (uint32_t b : kNearMidpoints) values.push_back(from_bits(b));
    for (uint32_t b : kBoundaries) {
        for (uint32_t m : {b - 1, b, b + 1}) {
            if (m > 0x7f800000u) continue;
            values.push_back(from_bits(m));
            values.push_back(from_bits(m | 0x80000000u));
        }
    }
    for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fffffffu, 0xff812345u}) {
        values.push_back(from_bits(nan));
    }
    values.push_back(0.0f);
    values.push_back(-0.0f);
    return values;
}

// Every (2^32 / 1048573)-th bit pattern, about a million inputs over all signs and exponents.
std::vector<float> strided_sample() {
    std::vector<float> values;
    for (uint64_t b = 0; b <= 0xffffffffu; b += 4099) {
        values.push_back(from_bits(static_cast<uint32_t>(b)));
    }
    return values;
}

std::string describe(float x, float got, float want) {
    char text[160];
    std::snprintf(text, sizeof text, "x=%a (0x%08x): got %a (0x%08x), library %a (0x%08x)", x, bits_of(x), got,
                  bits_of(got), want, bits_of(want));
    return text;
}

bool same(float a, float b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

// Compares got[i] with scalar(x[i]); reports the first few mismatches and their count.
void expect_library_bits(const RowCase& c, const std::vector<float>& x, const std::vector<float>& got) {
    int shown = 0;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float want = c.scalar(x[i]);
        if (!same(got[i], want)) {
            ++mismatches;
            if (shown++ < 5) ADD_FAILURE() << c.name << " " << describe(x[i], got[i], want);
        }
    }
    EXPECT_EQ(mismatches, 0u) << c.name;
}

// Every row against the scalar calls on the hard cases and the strided sample, whole and in short
// rows, with row(c) the row of case c under test.
template <typename RowOf>
void expect_rows_give_library_bits(RowOf row) {
    std::vector<float> inputs = hard_cases();
    const std::vector<float> sample = strided_sample();
    inputs.insert(inputs.end(), sample.begin(), sample.end());
    // an odd count: the last inputs take the masked partial vector
    if (inputs.size() % 2 == 0) inputs.push_back(0.5f);
    for (const RowCase& c : kRows) {
        std::vector<float> got(inputs.size());
        row(c)(static_cast<int64_t>(inputs.size()), got.data(), inputs.data());
        expect_library_bits(c, inputs, got);
        // in place, and in short rows of every length below a vector and a half
        for (int64_t n = 1; n <= 24; ++n) {
            std::vector<float> part(inputs.begin(), inputs.begin() + n);
            row(c)(n, part.data(), part.data());
            expect_library_bits(c, std::vector<float>(inputs.begin(), inputs.begin() + n), part);
        }
    }
}

TEST(CpuLibmRows, TakeTheLanesOnlyOnTheLibraryTheyReproduce) {
    const ggml_cpu_libm_rows& rows = *ggml_cpu_libm_rows_in_use();
    std::printf("libm rows in use: %s of %d (running C library %s)\n", path_name(rows), rows.width,
                gnu_get_libc_version());
    RecordProperty("libm_rows", path_name(rows));
    EXPECT_EQ(rows.lanes, lanes_expected());
    EXPECT_EQ(rows.width, expected_width());
    // the built-in sentinels are what this library gives, where it is the one they describe
    if (lanes_expected()) {
        for (const ggml_cpu_libm_sentinel& s : built_in_sentinels()) {
            EXPECT_EQ(bits_of(library(s.function, from_bits(s.x))), s.y) << "sentinel x=0x" << std::hex << s.x;
        }
    }
}

TEST(CpuLibmRows, GiveTheLibraryBitsAtEveryBoundaryAndOnAStridedSample) {
    std::printf("libm rows tested: %s\n", path_name(*ggml_cpu_libm_rows_in_use()));
    expect_rows_give_library_bits([](const RowCase& c) { return c.exported; });
}

// The lanes hand their rare inputs to the scalar call lane by lane, and a row's last partial
// vector is read and written under a mask: a rare input at every position of two vectors, in rows
// of every length up to two vectors, gives the library's floats, and nothing past the row is written.
TEST(CpuLibmRows, PatchRareInputsAtEveryLaneAndWriteNothingPastTheRow) {
    // NaN and infinities for all; zero, negative and subnormal for logf; past +-88 for expf
    const float rare[] = {NAN, INFINITY, -INFINITY, 0.0f, -1.0f, 0x1p-140f, 100.0f, -100.0f};
    constexpr int kMaxRow = 32;
    constexpr uint32_t kGuard = 0x7fa5a5a5;  // a NaN no function returns
    for (const RowCase& c : kRows) {
        std::size_t mismatches = 0;
        for (const float special : rare) {
            for (int n = 1; n <= kMaxRow; ++n) {
                for (int p = 0; p < n; ++p) {
                    std::vector<float> x(n);
                    for (int i = 0; i < n; ++i) x[i] = 0.3f + 0.17f * static_cast<float>(i);
                    x[p] = special;
                    std::vector<float> y(kMaxRow + 16, from_bits(kGuard));
                    c.exported(n, y.data(), x.data());
                    for (int i = 0; i < n; ++i) {
                        if (!same(y[i], c.scalar(x[i])) && mismatches++ < 5) {
                            ADD_FAILURE() << c.name << " n=" << n << " rare at " << p << ", lane " << i << ": "
                                          << describe(x[i], y[i], c.scalar(x[i]));
                        }
                    }
                    for (std::size_t i = n; i < y.size(); ++i) {
                        ASSERT_EQ(bits_of(y[i]), kGuard) << c.name << " n=" << n << " wrote y[" << i << "]";
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << c.name;
    }
}

TEST(CpuLibmRows, RefusedSentinelsSelectTheScalarCallsWhichGiveTheLibraryBits) {
    const std::vector<ggml_cpu_libm_sentinel> sentinels = built_in_sentinels();
    ASSERT_FALSE(sentinels.empty());
    EXPECT_EQ(ggml_cpu_libm_rows_checked(sentinels.data(), sentinels.size())->lanes, lanes_expected());
    // a result one unit in the last place away (as another library gives it), at each sentinel
    for (std::size_t i = 0; i < sentinels.size(); ++i) {
        std::vector<ggml_cpu_libm_sentinel> forged = sentinels;
        forged[i].y ^= 1u;
        EXPECT_FALSE(ggml_cpu_libm_rows_checked(forged.data(), forged.size())->lanes) << "sentinel " << i;
    }
    EXPECT_FALSE(ggml_cpu_libm_rows_checked(sentinels.data(), 0)->lanes);
    EXPECT_FALSE(ggml_cpu_libm_rows_checked(nullptr, 1)->lanes);

    std::vector<ggml_cpu_libm_sentinel> forged = sentinels;
    forged.back().y ^= 1u;
    const ggml_cpu_libm_rows& scalar = *ggml_cpu_libm_rows_checked(forged.data(), forged.size());
    std::printf("libm rows tested: %s\n", path_name(scalar));
    ASSERT_FALSE(scalar.lanes);
    expect_rows_give_library_bits([&](const RowCase& c) { return scalar.*c.row; });
}

TEST(CpuLibmRows, GraphNodesGiveTheLibraryBits) {
    const std::vector<float> inputs = hard_cases();
    for (const RowCase& c : kRows) {
        if (c.node == nullptr) continue;
        auto ctx = make_context();
        // two rows, so both threads take a share
        ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(inputs.size()), 2);
        float* data = static_cast<float*>(x->data);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            data[i] = inputs[i];
            data[inputs.size() + i] = inputs[inputs.size() - 1 - i];
        }
        ggml_tensor* y = c.node(ctx.get(), x);
        compute(ctx.get(), y, 2);
        const float* out = static_cast<const float*>(y->data);
        expect_library_bits(c, std::vector<float>(data, data + 2 * inputs.size()),
                            std::vector<float>(out, out + 2 * inputs.size()));
    }
}

}  // namespace
