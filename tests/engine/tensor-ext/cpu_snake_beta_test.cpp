#include "ggml-cpu-ext-snake.h"

#include "ggml-cpu-ext-conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"
#include "tests/engine/tensor-ext/sine_reference.h"

// The fused SnakeBeta node against the chain of library nodes it stands for
// (mul, sin, sqr, mul, add), on dense inputs and on views whose rows are longer than the frames
// they show. Its sine lanes follow glibc 2.36's sinf, so where that is the running library every
// element carries the chain's bits; on any library each element is the chain's steps taken with
// one of the two floats around the exact sine (sine_reference.h) below the lanes' limit, and with
// the library's sinf from it on.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_bit_difference;
using tensor_ext_test::make_context;

using sine_reference::same_float;

// Whether y is x + sin(x*a)^2 * b rounded as the node chain rounds each step, with a sine the
// lanes may give on any C library.
bool is_snake_of(float x, float a, float b, float y) { return sine_reference::is_snake_of(x, a, b, y, false); }

// The first element of the fused node's output y ([T, C, N], contiguous) that is no SnakeBeta of
// its input x (any strides) under is_snake_of, or "".
std::string first_non_snake(const ggml_tensor* x, const ggml_tensor* a, const ggml_tensor* b, const ggml_tensor* y) {
    const auto* out = static_cast<const float*>(y->data);
    for (int64_t n = 0; n < x->ne[2]; ++n) {
        for (int64_t c = 0; c < x->ne[1]; ++c) {
            const float av = static_cast<const float*>(a->data)[c];
            const float bv = static_cast<const float*>(b->data)[c];
            for (int64_t t = 0; t < x->ne[0]; ++t) {
                const float xv = *reinterpret_cast<const float*>(static_cast<const char*>(x->data) + n * x->nb[2] +
                                                                 c * x->nb[1] + t * x->nb[0]);
                const float got = out[(n * x->ne[1] + c) * x->ne[0] + t];
                if (!is_snake_of(xv, av, bv, got)) {
                    return "frame " + std::to_string(t) + " channel " + std::to_string(c) + " batch " +
                           std::to_string(n) + ": argument " + std::to_string(xv * av) + " gives " + std::to_string(got);
                }
            }
        }
    }
    return "";
}

void fill(ggml_tensor* t, std::mt19937& rng, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    float* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        data[i] = normal(rng);
    }
}

TEST(CpuSnakeBeta, GivesTheStepsOfTheNodeChain) {
    struct Case {
        std::string name;
        int64_t frames, channels, batch, row_padding;
        float scale;
        int threads;
    };
    const std::vector<Case> cases = {
        {"one element", 1, 1, 1, 0, 1.0f, 1},
        {"dense rows, several shares", 37, 5, 2, 0, 3.0f, 4},
        {"rows of a wider tensor", 20, 6, 1, 7, 30.0f, 3},
        // the last values of a row past whole vectors of 4, 8 and 16 lanes
        {"one past every vector", 17, 3, 1, 0, 3.0f, 2},
        {"two past every vector", 18, 3, 1, 5, 3.0f, 2},
        {"three past every vector", 35, 3, 2, 0, 3.0f, 3},
        {"seven past 8, fifteen past 16", 31, 4, 1, 1, 3.0f, 2},
        {"shorter than a vector of 4", 3, 4, 1, 2, 3.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        std::mt19937 rng(7);
        ggml_tensor* whole =
            ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.frames + c.row_padding, c.channels, c.batch);
        fill(whole, rng, c.scale);
        ggml_tensor* x = ggml_view_3d(ctx.get(), whole, c.frames, c.channels, c.batch, whole->nb[1], whole->nb[2], 0);
        ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, c.channels, 1);
        ggml_tensor* b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, c.channels, 1);
        fill(a, rng, 2.0f);
        fill(b, rng, 2.0f);

        ggml_tensor* fused = ggml_cpu_snake_beta(ctx.get(), x, a, b);
        ggml_tensor* chain = ggml_add(
            ctx.get(), x, ggml_mul(ctx.get(), ggml_sqr(ctx.get(), ggml_sin(ctx.get(), ggml_mul(ctx.get(), x, a))), b));
        compute(ctx.get(), fused, c.threads);
        compute(ctx.get(), chain, c.threads);
        if (sine_reference::lanes_follow_the_running_library()) {
            ASSERT_EQ(first_bit_difference(fused, chain), "");
        }
        ASSERT_EQ(first_non_snake(x, a, b, fused), "");
    }
}

// The node's row steps called outside a graph, against sinf and the chain's steps written here,
// on every row length up to two vectors of 16 and past (every count of last values of each
// vector width), in place and into another row.
TEST(CpuSnakeBeta, RowsOutsideAGraphGiveTheChainsSteps) {
    const bool follows = sine_reference::lanes_follow_the_running_library();
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 40.0f);
    constexpr float kA = 1.7f;
    constexpr float kB = 0.6f;
    for (int64_t n = 1; n <= 35; ++n) {
        SCOPED_TRACE(n);
        std::vector<float> x(static_cast<size_t>(n));
        for (float& v : x) v = normal(rng);
        x[0] = 150.0f;  // past the lanes' range: sinf itself
        std::vector<float> sine(x.size());
        std::vector<float> snake(x.size());
        std::vector<float> in_place = x;
        ggml_cpu_vec_sinf(n, sine.data(), x.data());
        ggml_cpu_vec_snake(n, snake.data(), x.data(), kA, kB);
        ggml_cpu_vec_snake(n, in_place.data(), in_place.data(), kA, kB);
        for (size_t i = 0; i < x.size(); ++i) {
            const bool lanes_own = std::fabs(x[i]) < sine_reference::kLanesLimit;
            if (follows || !lanes_own) {
                ASSERT_EQ(std::bit_cast<uint32_t>(sine[i]), std::bit_cast<uint32_t>(sinf(x[i]))) << "value " << i;
            }
            if (lanes_own) {
                ASSERT_LE(sine_reference::ulps_from_exact(x[i], sine[i]), sine_reference::kMaxUlps) << "value " << i;
            }
            if (follows) {
                const float s = sinf(x[i] * kA);
                const float expected = x[i] + (s * s) * kB;
                ASSERT_EQ(std::bit_cast<uint32_t>(snake[i]), std::bit_cast<uint32_t>(expected)) << "value " << i;
            }
            ASSERT_TRUE(is_snake_of(x[i], kA, kB, snake[i])) << "value " << i << ": " << snake[i];
            ASSERT_EQ(std::bit_cast<uint32_t>(in_place[i]), std::bit_cast<uint32_t>(snake[i])) << "value " << i;
        }
    }
}

// With a frame limit the node writes the frames of its span alone, with the chain's bits, and
// reads no frame outside it (those hold NaN here); the rest of its output keeps what it held.
TEST(CpuSnakeBeta, FrameLimitWritesItsSpanAlone) {
    struct Case {
        std::string name;
        int64_t lo, hi;
    };
    const std::vector<Case> cases = {
        {"span off the vectors", 3, 29},
        {"span past the end, clamped", 30, 99},
        {"empty span", 12, 12},
    };
    constexpr int64_t kFrames = 37;
    constexpr int64_t kChannels = 5;
    constexpr float kUntouched = 12345.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context();
        std::mt19937 rng(9);
        ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, kFrames, kChannels, 2);
        fill(x, rng, 3.0f);
        ggml_tensor* masked = ggml_dup_tensor(ctx.get(), x);
        std::memcpy(masked->data, x->data, ggml_nbytes(x));
        for (int64_t row = 0; row < kChannels * 2; ++row) {
            for (int64_t t = 0; t < kFrames; ++t) {
                if (t < c.lo || t >= c.hi) {
                    static_cast<float*>(masked->data)[row * kFrames + t] = std::numeric_limits<float>::quiet_NaN();
                }
            }
        }
        ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, kChannels, 1);
        ggml_tensor* b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, kChannels, 1);
        fill(a, rng, 2.0f);
        fill(b, rng, 2.0f);
        ggml_tensor* limit = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 2);
        static_cast<int32_t*>(limit->data)[0] = static_cast<int32_t>(c.lo);
        static_cast<int32_t*>(limit->data)[1] = static_cast<int32_t>(c.hi);

        ggml_tensor* limited = ggml_cpu_snake_beta(ctx.get(), masked, a, b);
        ASSERT_TRUE(ggml_cpu_frames_limitable(limited));
        ggml_cpu_limit_frames(limited, limit);
        std::fill_n(static_cast<float*>(limited->data), ggml_nelements(limited), kUntouched);
        ggml_tensor* chain = ggml_add(
            ctx.get(), x, ggml_mul(ctx.get(), ggml_sqr(ctx.get(), ggml_sin(ctx.get(), ggml_mul(ctx.get(), x, a))), b));
        compute(ctx.get(), limited, 3);
        compute(ctx.get(), chain, 3);
        const float* got = static_cast<const float*>(limited->data);
        const float* expected = static_cast<const float*>(chain->data);
        const bool follows = sine_reference::lanes_follow_the_running_library();
        for (int64_t i = 0; i < ggml_nelements(limited); ++i) {
            const int64_t t = i % kFrames;
            if (t >= c.lo && t < c.hi) {
                if (follows) {
                    ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0) << "element " << i;
                }
                const int64_t channel = (i / kFrames) % kChannels;
                ASSERT_TRUE(is_snake_of(static_cast<const float*>(x->data)[i], static_cast<const float*>(a->data)[channel],
                                        static_cast<const float*>(b->data)[channel], got[i]))
                    << "element " << i;
            } else {
                ASSERT_EQ(got[i], kUntouched) << "element " << i;
            }
        }
    }
}

// The node computes the sine of many lanes at once; every lane must still round to sinf's own
// result where the lanes follow the running library, and keep their bound against the exact
// sine anywhere. Arguments across the whole range the lanes serve, both signs, with the edges
// where the sine's steps change (below 2^-12 the argument itself, from 120 on another reduction)
// and the values no lane takes (zero, subnormal, infinite, NaN), in rows long enough for whole
// vectors.
TEST(CpuSnakeBeta, SineLanesOverTheArgumentRange) {
    std::vector<float> values;
    const float edges[] = {0.0f, 0x1p-12f, 120.0f, 0.75f, 0.78539816f, 1.5707964f, 3.1415927f, 100.0f};
    for (const float edge : edges) {
        float v = edge;
        for (int i = 0; i < 3; ++i) {
            v = std::nextafter(v, 0.0f);
        }
        for (int i = 0; i < 7; ++i, v = std::nextafter(v, 1000.0f)) {
            values.push_back(v);
        }
    }
    for (const float special : {std::numeric_limits<float>::denorm_min(), 1e-40f,
                                std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        values.push_back(special);
    }
    // every 4093rd float below 120: each binade the lanes serve, at a spread of places in it
    const std::uint32_t large = std::bit_cast<std::uint32_t>(120.0f);
    for (std::uint32_t bits = 1; bits < large; bits += 4093) {
        values.push_back(std::bit_cast<float>(bits));
    }
    const std::size_t half = values.size();
    for (std::size_t i = 0; i < half; ++i) {
        values.push_back(-values[i]);
    }

    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        auto ctx = make_context(std::size_t{64} << 20);
        const auto frames = static_cast<int64_t>(values.size() / 2);
        ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, frames, 2, 1);
        std::memcpy(x->data, values.data(), values.size() * sizeof(float));
        ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, 2, 1);
        ggml_tensor* b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, 2, 1);
        static_cast<float*>(a->data)[0] = 1.0f;  // the arguments as given
        static_cast<float*>(a->data)[1] = 1.0f;
        static_cast<float*>(b->data)[0] = 0.37f;
        static_cast<float*>(b->data)[1] = 2.5f;

        ggml_tensor* fused = ggml_cpu_snake_beta(ctx.get(), x, a, b);
        ggml_tensor* chain = ggml_add(
            ctx.get(), x, ggml_mul(ctx.get(), ggml_sqr(ctx.get(), ggml_sin(ctx.get(), ggml_mul(ctx.get(), x, a))), b));
        compute(ctx.get(), fused, threads);
        compute(ctx.get(), chain, threads);
        const float* got = static_cast<const float*>(fused->data);
        const float* expected = static_cast<const float*>(chain->data);
        if (sine_reference::lanes_follow_the_running_library()) {
            for (int64_t i = 0; i < ggml_nelements(fused); ++i) {
                ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
                    << "argument " << values[static_cast<std::size_t>(i)] << ": " << got[i] << " vs " << expected[i];
            }
        }
        ASSERT_EQ(first_non_snake(x, a, b, fused), "");
    }
}

// The lanes' bound against the exact sine, which holds on any C library: a dense sample of the
// arguments below their limit (every 1021st float, both signs) and the arguments where they come
// closest to it (found over every float by bench/tensor-ext/libm_lanes_exhaustive.cpp), in rows
// of whole vectors and their tails. The largest error must also come close to the bound, or the
// reference measures nothing.
TEST(CpuSnakeBeta, SineLanesKeepTheirBoundAgainstTheExactSine) {
    std::vector<float> x = {0x1.0c05ccp-1f, 0x1.4f581cp+1f, 0x1.b3b5f4p+1f};
    const std::uint32_t limit = std::bit_cast<std::uint32_t>(sine_reference::kLanesLimit);
    for (std::uint32_t bits = 0; bits < limit; bits += 1021) {
        x.push_back(std::bit_cast<float>(bits));
    }
    const std::size_t positive = x.size();
    for (std::size_t i = 0; i < positive; ++i) {
        x.push_back(-x[i]);
    }
    std::vector<float> sine(x.size());
    ggml_cpu_vec_sinf(static_cast<int64_t>(x.size()), sine.data(), x.data());
    double largest = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double ulps = sine_reference::ulps_from_exact(x[i], sine[i]);
        ASSERT_LE(ulps, sine_reference::kMaxUlps) << "sin(" << std::hexfloat << x[i] << ") = " << sine[i];
        largest = std::max(largest, ulps);
    }
    EXPECT_GT(largest, 0.5);
}

}  // namespace
