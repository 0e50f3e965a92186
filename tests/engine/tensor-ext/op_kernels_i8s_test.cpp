// CPU kernels of the added operations over i8_s tensors against naive loops: float results
// per element as the kernels define them, then one requantisation over the whole result
// (round half to even after clamping, scale = max |v| / 127). Thread counts above the
// number of rows make some threads reach the requantisation with nothing to do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-ext-ops.h"
#include "ggml-ext-types.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

// Inputs are seeded random floats quantised by i8s_tensor, and one operation runs over them
// through compute. The float references are rebuilt from the codes and in-band scales the inputs
// ended up with, not from the original draws, then pass through requantise and are compared
// exactly by expect_quantised. An output's codes and scale mean something only after compute has
// run. The loops over thread counts make a fresh context per count, so one run cannot lean on the
// buffers of another.
const int kThreadCounts[] = {1, 2, 3, 8};

// Element i stands for codes[i] * scale, with one scale shared by the whole tensor.
struct Quantised {
    std::vector<int8_t> codes;
    float scale;
};

// the expected codes and scale of requantising float results v
Quantised requantise(const std::vector<float>& v, bool relu) {
    // Starting from 0 covers empty and all-zero input: m stays 0, and both the scale and its
    // inverse become 0 instead of dividing by zero.
    float m = 0.0f;
    for (float x : v) {
        m = std::max(m, std::fabs(x));
    }
    // Values are multiplied by 127 / m rather than divided by the scale. The two can round
    // differently, and codes are compared exactly.
    const float id = m != 0.0f ? 127.0f / m : 0.0f;
    Quantised q{{}, m != 0.0f ? m / 127.0f : 0.0f};
    for (float x : v) {
        // Only the lower bound depends on relu. The maximum above is taken over unclamped
        // magnitudes, so a large negative value still widens the scale even though its own code
        // becomes 0.
        const float s = std::clamp(x * id, relu ? 0.0f : -127.0f, 127.0f);
        q.codes.push_back(static_cast<int8_t>(std::nearbyint(s)));
    }
    return q;
}

// ne lists the row length first, as ggml does. The same seed and shape give the same draws, and
// amp = 0 gives a tensor converted from zeros only.
ggml_tensor* i8s_tensor(ggml_context* ctx, std::vector<int64_t> ne, uint32_t seed, float amp = 3.0f) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_I8_S, static_cast<int>(ne.size()), ne.data());
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amp, amp);
    std::vector<float> v(ggml_nelements(t));
    for (float& x : v) {
        x = dist(rng);
    }
    ggml_i8_s_from_float(v.data(), t->data, static_cast<int64_t>(v.size()));
    return t;
}

ggml_tensor* f32_tensor(ggml_context* ctx, int64_t n, uint32_t seed, float lo, float hi) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t i = 0; i < n; ++i) {
        static_cast<float*>(t->data)[i] = dist(rng);
    }
    return t;
}

const int8_t* codes(const ggml_tensor* t) { return static_cast<const int8_t*>(t->data); }
const float* floats(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

// The size check comes first because the loop indexes the tensor by the reference's length. A
// failed ASSERT leaves this helper only, so the calling test goes on to its next thread count.
void expect_quantised(const ggml_tensor* t, const Quantised& q) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), q.codes.size());
    EXPECT_EQ(ggml_get_in_band_scale(t), q.scale);
    for (size_t i = 0; i < q.codes.size(); ++i) {
        ASSERT_EQ(codes(t)[i], q.codes[i]) << "element " << i;
    }
}

TEST(AddScaled, ScalesColumnsOfAAndAddsB) {
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* a = i8s_tensor(ctx.get(), {19, 7}, 1);
        ggml_tensor* b = i8s_tensor(ctx.get(), {19, 7}, 2, 0.5f);
        ggml_tensor* scale = f32_tensor(ctx.get(), 19, 3, -2.0f, 2.0f);
        ggml_tensor* out = ggml_add_scaled(ctx.get(), a, b, scale);
        compute(ctx.get(), out, threads);

        const float sa = ggml_get_in_band_scale(a);
        const float sb = ggml_get_in_band_scale(b);
        std::vector<float> v;
        for (int64_t i = 0; i < ggml_nelements(a); ++i) {
            // Rows hold 19 elements, so i % 19 is the column: element 20 is row 1, column 1, and
            // takes scale[1]. The fused form rounds once; a separate multiply and add could shift
            // the maximum by a bit and with it the scale.
            v.push_back(std::fma(sa * codes(a)[i], floats(scale)[i % 19], sb * codes(b)[i]));
        }
        SCOPED_TRACE(threads);
        expect_quantised(out, requantise(v, false));
    }
}

TEST(AddScaled, AllZeroResultHasZeroCodesAndScale) {
    auto ctx = make_context();
    ggml_tensor* a = i8s_tensor(ctx.get(), {8, 2}, 1);
    ggml_tensor* b = i8s_tensor(ctx.get(), {8, 2}, 2, 0.0f);
    ggml_tensor* scale = f32_tensor(ctx.get(), 8, 3, 0.0f, 0.0f);
    ggml_tensor* out = ggml_add_scaled(ctx.get(), a, b, scale);
    // Filling the output with non-zero bytes proves that the kernel writes the zeros itself rather
    // than finding them in fresh memory.
    std::memset(out->data, 0x55, ggml_nbytes(out));
    compute(ctx.get(), out, 3);
    expect_quantised(out, Quantised{std::vector<int8_t>(16, 0), 0.0f});
}

TEST(RmsNormScaled, NormalisesCodeRowsWithEpsInTheCodeDomain) {
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* a = i8s_tensor(ctx.get(), {33, 5}, 4);
        ggml_tensor* scale = f32_tensor(ctx.get(), 33, 5, 0.5f, 1.5f);
        const float eps = 1e-3f;
        ggml_tensor* out = ggml_rms_norm_scaled(ctx.get(), a, scale, eps);
        compute(ctx.get(), out, threads);

        const float sa = ggml_get_in_band_scale(a);
        // The real values are sa * q, so their mean square is sa * sa times that of the codes.
        // Dividing eps by sa * sa lets sa cancel out of the normalised result: with sa = 0.02 and
        // eps = 0.001, e is 2.5. The division is done in double and narrowed once.
        const float e = static_cast<float>(static_cast<double>(eps) / (static_cast<double>(sa) * sa));
        std::vector<float> v;
        for (int r = 0; r < 5; ++r) {
            const int8_t* q = codes(a) + 33 * r;
            // The sum of squares is exact in integers, at most 33 * 127 * 127 = 532257, which a
            // float also holds exactly. The order of summation therefore cannot matter.
            int64_t S = 0;
            for (int j = 0; j < 33; ++j) {
                S += q[j] * q[j];
            }
            const float rs = 1.0f / std::sqrt(static_cast<float>(S) / 33.0f + e);
            for (int j = 0; j < 33; ++j) {
                // The grouping counts: rs * q is rounded first, then multiplied by the column's
                // scale.
                v.push_back(floats(scale)[j] * (rs * q[j]));
            }
        }
        SCOPED_TRACE(threads);
        expect_quantised(out, requantise(v, false));
    }
}

// K is the dot length, OC the number of rows of weights and T the number of tokens. In the
// depthwise form each channel has its own T rows of b; otherwise all channels share them.
struct MulMatAddCase {
    int K, OC, T;
    bool depthwise, relu;
};

class MulMatAdd : public ::testing::TestWithParam<MulMatAddCase> {};

TEST_P(MulMatAdd, IntegerDotsPlusBiasRequantised) {
    const MulMatAddCase c = GetParam();
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* a = c.depthwise ? i8s_tensor(ctx.get(), {c.K, 1, c.OC}, 6) : i8s_tensor(ctx.get(), {c.K, c.OC}, 6);
        ggml_tensor* b = c.depthwise ? i8s_tensor(ctx.get(), {c.K, c.T, c.OC}, 7) : i8s_tensor(ctx.get(), {c.K, c.T}, 7);
        ggml_tensor* bias = f32_tensor(ctx.get(), c.OC, 8, -20.0f, 20.0f);
        ggml_tensor* out = c.relu ? ggml_mul_mat_add_relu(ctx.get(), a, b, bias) : ggml_mul_mat_add(ctx.get(), a, b, bias);
        compute(ctx.get(), out, threads);

        const float sab = ggml_get_in_band_scale(a) * ggml_get_in_band_scale(b);
        std::vector<float> v(static_cast<size_t>(c.OC) * c.T);
        for (int t = 0; t < c.T; ++t) {
            for (int oc = 0; oc < c.OC; ++oc) {
                const int8_t* arow = codes(a) + static_cast<size_t>(oc) * c.K;
                // Depthwise rows of b are ordered by token within channel. With T = 150, token 2
                // of channel 1 is row 152.
                const int8_t* brow = codes(b) + static_cast<size_t>(c.K) * (c.depthwise ? t + c.T * oc : t);
                // The longest case sums 200 products of at most 127 * 127, or 3225800, which fits
                // int32_t and converts to float without rounding.
                int32_t dot = 0;
                for (int k = 0; k < c.K; ++k) {
                    dot += arow[k] * brow[k];
                }
                // The two forms lay out their results differently: tokens run fastest in the
                // depthwise one, channels in the plain one.
                const size_t at = c.depthwise ? t + static_cast<size_t>(c.T) * oc : oc + static_cast<size_t>(c.OC) * t;
                v[at] = std::fma(static_cast<float>(dot), sab, floats(bias)[oc]);
            }
        }
        SCOPED_TRACE(threads);
        expect_quantised(out, requantise(v, c.relu));
    }
}

// The 150 tokens of the fourth case make two full blocks of 64 and a tail of 22.
INSTANTIATE_TEST_SUITE_P(Shapes, MulMatAdd,
                         ::testing::Values(MulMatAddCase{70, 130, 9, false, false}, MulMatAddCase{32, 5, 1, false, true},
                                           MulMatAddCase{200, 64, 3, false, true},
                                           MulMatAddCase{9, 6, 150, true, false},  // tokens in blocks of 64
                                           MulMatAddCase{16, 3, 2, true, true}));

TEST(MulMatAddRelu, ClampsAtZeroOnlyWhenRequantising) {
    // with all-zero weights the float results are the biases themselves: -254 and 127
    auto ctx = make_context();
    ggml_tensor* a = i8s_tensor(ctx.get(), {1, 2}, 1, 0.0f);
    ggml_tensor* b = i8s_tensor(ctx.get(), {1, 1}, 2);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 2);
    const float bv[] = {-254.0f, 127.0f};
    std::memcpy(bias->data, bv, sizeof(bv));
    ggml_tensor* out = ggml_mul_mat_add_relu(ctx.get(), a, b, bias);
    compute(ctx.get(), out, 2);
    EXPECT_EQ(codes(out)[0], 0);
    EXPECT_EQ(codes(out)[1], 64);  // 127 * 127 / 254 = 63.5, to even
    // The scale is 254 / 127, set by the bias that relu turns into 0. Clamping before taking the
    // maximum would give scale 1 and a second code of 127.
    EXPECT_EQ(ggml_get_in_band_scale(out), 2.0f);
}

TEST(Im2colAsym, CopiesCodesWithLeftPaddingAndKeepsTheScale) {
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        const int K = 3, IC = 4, IW = 11, N = 2, s0 = 2, pl = 2, pr = 1, d0 = 2;
        // The kernel's data is never filled; the reference uses its shape alone.
        ggml_tensor* kernel = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, K, IC, 5);
        ggml_tensor* input = i8s_tensor(ctx.get(), {IW, IC, N}, 9);
        ggml_tensor* out = ggml_im2col_asym(ctx.get(), kernel, input, s0, 0, pl, pr, 0, d0, 0, false, GGML_TYPE_I8_S);
        // Here (11 + 2 + 1 - 4 - 1) / 2 + 1 = 5 windows, with the division rounding down.
        const int64_t OW = (IW + pl + pr - d0 * (K - 1) - 1) / s0 + 1;
        ASSERT_EQ(out->ne[1], OW);
        compute(ctx.get(), out, threads);

        std::vector<int8_t> ref;
        for (int n = 0; n < N; ++n) {
            for (int64_t t = 0; t < OW; ++t) {
                for (int ch = 0; ch < IC; ++ch) {
                    for (int k = 0; k < K; ++k) {
                        // Window 0 reads positions -2, 0 and 2, so its first code is padding.
                        const int64_t x = t * s0 - pl + k * d0;
                        ref.push_back(x >= 0 && x < IW ? codes(input)[x + IW * (ch + IC * n)] : 0);
                    }
                }
            }
        }
        SCOPED_TRACE(threads);
        // Codes are moved without requantising, so the scale must equal the input's exactly,
        // whichever samples the windows skip.
        expect_quantised(out, Quantised{ref, ggml_get_in_band_scale(input)});
    }
}

}  // namespace
