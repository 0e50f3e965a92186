// CPU kernels of the added float operations against naive loops written here, with the
// accumulation orders the kernels promise (so results must agree bit for bit), over
// several thread counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml-ext-ops.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_assert_death.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::assert_failure;
using tensor_ext_test::compute;
using tensor_ext_test::make_context;

// Tensors are filled from fixed seeds, one operation is built and computed, and scalar loops
// recompute the result through at, which follows strides and so reads views too. expect_bits then
// compares bit patterns, which makes the order of additions, the fused steps and the grouping in
// every reference loop part of what is tested. The accumulating product writes into its own input,
// so its reference has to be ready before compute. Checks that stop the program run inside death
// tests, which build their whole graph in the guarded statement.
const int kThreadCounts[] = {1, 2, 3, 8};

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN equal itself, neither of which == on
// floats does. memcpy avoids reading a float through a pointer of another type.
uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// Values are written in memory order without looking at strides, so the tensor must be contiguous;
// for views, the tests fill the parent. Any type but F16 is written as 4-byte floats, so only F16
// and F32 may be passed.
void fill_random(ggml_tensor* t, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        const float v = dist(rng);
        if (t->type == GGML_TYPE_F16) {
            static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v);
        } else {
            static_cast<float*>(t->data)[i] = v;
        }
    }
}

// element (i0, i1, i2) of a tensor through its strides, widened to float
float at(const ggml_tensor* t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    // The strides nb are in bytes, hence the char pointer. Nothing checks the indices, so callers
    // handle padding positions before calling.
    const char* p = static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case GGML_TYPE_F16: return ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(p));
        case GGML_TYPE_BF16: return ggml_bf16_to_fp32(*reinterpret_cast<const ggml_bf16_t*>(p));
        default: return *reinterpret_cast<const float*>(p);
    }
}

// The data is read as one contiguous run, unlike in at. Half results are widened first, which is
// exact, so a reference for an F16 tensor must already be rounded to half precision.
void expect_bits(const ggml_tensor* t, const std::vector<float>& ref) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        const float got = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[i])
                                                   : static_cast<const float*>(t->data)[i];
        ASSERT_EQ(bits(got), bits(ref[i])) << "element " << i << ": " << got << " vs " << ref[i];
    }
}

// --- IM2COL_FAST_1D ---

struct Im2colCase {
    // Sample k of window t lies at t * s0 - p0 + k * d0 in a row of IW samples; positions outside
    // the row count as zero.
    int K, IC, IW, N, s0, p0, d0;
    ggml_type kernel_type, input_type;
};

class Im2colFast1d : public ::testing::TestWithParam<Im2colCase> {};

TEST_P(Im2colFast1d, GathersTheValidSpanAndZeroFillsTheRest) {
    const Im2colCase c = GetParam();
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* kernel = ggml_new_tensor_3d(ctx.get(), c.kernel_type, c.K, c.IC, 2);
        // the input is a view into a wider buffer, so rows are read through their strides
        ggml_tensor* wide = ggml_new_tensor_3d(ctx.get(), c.input_type, c.IW + 3, c.IC + 1, c.N);
        fill_random(wide, 7);
        // The view skips the first sample of each wide row and leaves two at its end, plus one
        // spare row per plane. A kernel that assumed packed rows would pick up neighbouring
        // samples.
        ggml_tensor* input = ggml_view_3d(ctx.get(), wide, c.IW, c.IC, c.N, wide->nb[1], wide->nb[2], wide->nb[0]);

        ggml_tensor* fast = ggml_im2col(ctx.get(), kernel, input, c.s0, 0, c.p0, 0, c.d0, 0, false, c.kernel_type);
        // ggml_im2col sets up the shape and parameters of the node; changing op before compute
        // sends the same node to the fast kernel.
        fast->op = GGML_OP_IM2COL_FAST_1D;
        compute(ctx.get(), fast, threads);

        const int64_t OW = fast->ne[1];
        std::vector<float> ref;
        for (int n = 0; n < c.N; ++n) {
            for (int64_t t = 0; t < OW; ++t) {
                for (int ch = 0; ch < c.IC; ++ch) {
                    for (int k = 0; k < c.K; ++k) {
                        // For K = 3 with s0, p0 and d0 all 1, window 0 reads -1, 0 and 1, so its
                        // first value is a zero fill.
                        const int64_t x = t * c.s0 - c.p0 + static_cast<int64_t>(k) * c.d0;
                        float v = x >= 0 && x < c.IW ? at(input, x, ch, n) : 0.0f;
                        if (c.kernel_type == GGML_TYPE_F16) {
                            // The round trip through half precision gives the reference the
                            // rounding of an F16 output. For an F16 input it changes nothing.
                            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
                        }
                        ref.push_back(v);
                    }
                }
            }
        }
        SCOPED_TRACE(threads);
        expect_bits(fast, ref);
    }
}

// In the third case window 0 covers -6 to 0 and holds a single real sample. In the sixth, window 6
// covers -1 to 7 over a row of 6, with one zero before the samples and two after. With d0 = 0 all
// K values of a window repeat the same sample.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Im2colFast1d,
    ::testing::Values(Im2colCase{3, 4, 17, 2, 1, 1, 1, GGML_TYPE_F32, GGML_TYPE_F32},
                      Im2colCase{5, 3, 20, 1, 2, 4, 2, GGML_TYPE_F32, GGML_TYPE_F32},
                      Im2colCase{7, 6, 9, 2, 3, 6, 1, GGML_TYPE_F16, GGML_TYPE_F32},   // spans shorter than K
                      Im2colCase{4, 5, 33, 1, 1, 2, 3, GGML_TYPE_F16, GGML_TYPE_F32},
                      Im2colCase{3, 2, 40, 3, 2, 1, 1, GGML_TYPE_F16, GGML_TYPE_F16},
                      Im2colCase{9, 1, 6, 1, 1, 7, 1, GGML_TYPE_F32, GGML_TYPE_F32},   // windows past both ends
                      Im2colCase{3, 2, 8, 1, 1, 0, 0, GGML_TYPE_F32, GGML_TYPE_F32})); // no dilation: one sample

// With d0 = 0 and p0 = 1, all samples of window 0 fall at position -1. The kernel is expected to
// refuse this rather than work out a valid span with a step of zero.
TEST(Im2colFast1dChecks, ZeroDilationWithLeftPaddingStops) {
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* kernel = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
            ggml_tensor* input = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 2);
            ggml_tensor* fast = ggml_im2col(ctx.get(), kernel, input, 1, 0, 1, 0, 0, 0, false, GGML_TYPE_F32);
            fast->op = GGML_OP_IM2COL_FAST_1D;
            compute(ctx.get(), fast, 2);
        },
        assert_failure("den > 0"));
}

// --- MUL_MAT_ACC ---

struct MulMatAccCase {
    // a holds M rows and b holds N rows, all of length K; the accumulator is M by N, with the
    // index of a's row running fastest.
    int K, M, N;
    bool transposed_b;  // b read through a permuted view (element stride != 4 bytes)
};

class MulMatAcc : public ::testing::TestWithParam<MulMatAccCase> {};

TEST_P(MulMatAcc, AddsOneFusedChainPerElementOntoTheAccumulator) {
    const MulMatAccCase c = GetParam();
    for (int threads : kThreadCounts) {
        auto ctx = make_context(size_t{64} << 20);
        ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.K, c.M);
        ggml_tensor* b = nullptr;
        if (c.transposed_b) {
            // The parent is N by K and is filled while contiguous; its transpose then has the K by
            // N shape the product needs. With N = 50, neighbouring elements along k are 200 bytes
            // apart.
            ggml_tensor* bt = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.N, c.K);
            fill_random(bt, 3);
            b = ggml_transpose(ctx.get(), bt);
        } else {
            b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.K, c.N);
            fill_random(b, 3);
        }
        ggml_tensor* acc = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.M, c.N);
        fill_random(a, 1);
        fill_random(acc, 5, -4.0f, 4.0f);

        // The reference reads the accumulator's starting values, so it must be finished before
        // compute overwrites them.
        std::vector<float> ref(static_cast<size_t>(c.M) * c.N);
        for (int i = 0; i < c.N; ++i) {
            for (int j = 0; j < c.M; ++j) {
                // Each chain starts at zero and runs over k in rising order, and the accumulator
                // is added once at the end. Starting the chain from the accumulator would round
                // differently and fail the comparison.
                float x = 0.0f;
                for (int k = 0; k < c.K; ++k) {
                    x = std::fma(at(a, k, j), at(b, k, i), x);
                }
                ref[j + static_cast<size_t>(c.M) * i] = x + at(acc, j, i);
            }
        }

        ggml_tensor* out = ggml_mul_mat_acc(ctx.get(), a, b, acc);
        compute(ctx.get(), out, threads);
        SCOPED_TRACE(threads);
        // The check is on acc, not out, because the operation must leave its result in the
        // accumulator's own memory.
        expect_bits(acc, ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MulMatAcc,
                         ::testing::Values(MulMatAccCase{3, 2, 2, false}, MulMatAccCase{64, 32, 48, false},
                                           MulMatAccCase{300, 37, 13, false},  // k blocks and row/column tails
                                           MulMatAccCase{17, 70, 100, false}, MulMatAccCase{5, 9, 1, false},
                                           MulMatAccCase{40, 33, 7, true}, MulMatAccCase{600, 3, 50, true}));

TEST(MulMatAccEdges, EmptyProductLeavesTheAccumulator) {
    auto ctx = make_context();
    // K = 0 rows over some memory (a zero-size tensor would count as transposed)
    ggml_tensor* base = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor* a = ggml_view_2d(ctx.get(), base, 0, 3, sizeof(float), 0);
    ggml_tensor* b = ggml_view_2d(ctx.get(), base, 0, 2, sizeof(float), 0);
    ggml_tensor* acc = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    // The leading -0.0 is the sharp case: adding an empty sum of +0.0 would turn it into +0.0, so
    // the bit comparison passes only if the accumulator is left alone.
    const std::vector<float> before = {-0.0f, 1.5f, -2.0f, 3.0f, 0.0f, 7.0f};
    std::memcpy(acc->data, before.data(), before.size() * 4);
    compute(ctx.get(), ggml_mul_mat_acc(ctx.get(), a, b, acc), 3);
    expect_bits(acc, before);
}

// --- SNAKE_1D ---

TEST(Snake1d, MatchesTheFormulaBitForBit) {
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 13, 21);
        ggml_tensor* alpha = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 13);
        fill_random(x, 11, -6.0f, 6.0f);
        // alpha has one value per channel and stays at 0.2 or above, because the formula divides
        // by it.
        fill_random(alpha, 12, 0.2f, 3.0f);
        ggml_tensor* y = ggml_snake_1d(ctx.get(), x, alpha);
        compute(ctx.get(), y, threads);

        std::vector<float> ref;
        for (int t = 0; t < 21; ++t) {
            for (int c = 0; c < 13; ++c) {
                const float xv = at(x, c, t);
                const float al = at(alpha, c);
                const float s = std::sin(al * xv);
                // The square is formed first and then divided by alpha; multiplying by a
                // reciprocal could differ in the last bit.
                ref.push_back(xv + s * s / al);
            }
        }
        SCOPED_TRACE(threads);
        expect_bits(y, ref);
    }
}

TEST(Snake1d, WorkedValuesAndZeroAlpha) {
    auto ctx = make_context();
    ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3);
    ggml_tensor* alpha = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3);
    const float half_pi = static_cast<float>(M_PI / 2);
    // With alpha = 1, x = pi / 2 gives a sine of 1 and so pi / 2 + 1. With alpha = 0 the sine is 0
    // and the last term is 0 / 0, a NaN.
    const float xv[] = {0.0f, half_pi, 1.0f};
    const float av[] = {1.0f, 1.0f, 0.0f};
    std::memcpy(x->data, xv, sizeof(xv));
    std::memcpy(alpha->data, av, sizeof(av));
    ggml_tensor* y = ggml_snake_1d(ctx.get(), x, alpha);
    compute(ctx.get(), y, 1);
    const float* yv = static_cast<const float*>(y->data);
    EXPECT_EQ(yv[0], 0.0f);
    EXPECT_FLOAT_EQ(yv[1], half_pi + 1.0f);
    EXPECT_FALSE(std::isfinite(yv[2]));  // no epsilon guards alpha = 0
}

TEST(Snake1d, ThreeDimensionalInputStops) {
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 4, 3, 2);
            ggml_tensor* alpha = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
            compute(ctx.get(), ggml_snake_1d(ctx.get(), x, alpha), 1);
        },
        assert_failure("src0->ne[2] == 1 && src0->ne[3] == 1"));
}

// --- SSM_CONV_CAUSAL_SILU ---

float silu(float v) { return v / (std::exp(-v) + 1.0f); }

// T is the number of steps, C the channels, B the sequences in the batch and K the filter taps
// held per channel.
struct SsmConvCase {
    int T, C, B, K;
};

class SsmConvCausalSilu : public ::testing::TestWithParam<SsmConvCase> {};

TEST_P(SsmConvCausalSilu, ConvolvesCausallyThenAddsBiasAndSilu) {
    const SsmConvCase c = GetParam();
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* wide = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.T + 2, c.C, c.B);
        fill_random(wide, 21, -2.0f, 2.0f);
        // The view begins two samples into each row of T + 2, so rows are not adjacent in memory
        // and have to be found through nb[1] and nb[2].
        ggml_tensor* x = ggml_view_3d(ctx.get(), wide, c.T, c.C, c.B, wide->nb[1], wide->nb[2], 2 * sizeof(float));
        ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.K, c.C);
        ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.C);
        fill_random(w, 22);
        fill_random(bias, 23);
        ggml_tensor* y = ggml_ssm_conv_causal_silu(ctx.get(), x, w, bias);
        compute(ctx.get(), y, threads);

        std::vector<float> ref(static_cast<size_t>(c.C) * c.T * c.B);
        for (int b = 0; b < c.B; ++b) {
            for (int ch = 0; ch < c.C; ++ch) {
                for (int t = 0; t < c.T; ++t) {
                    float s = 0.0f;
                    for (int i = 0; i < c.K; ++i) {
                        // The last tap meets the current step and earlier taps look back, so no
                        // later step is read. With K = 4 and t = 1 the taps read steps -2, -1, 0
                        // and 1, the first two as zeros.
                        const int tt = t - c.K + 1 + i;
                        s = std::fma(tt >= 0 ? at(x, tt, ch, b) : 0.0f, at(w, i, ch), s);
                    }
                    s = s + at(bias, ch);
                    // The output has channels running fastest, whereas the input has time running
                    // fastest, so the operation also transposes.
                    ref[ch + static_cast<size_t>(c.C) * (b * c.T + t)] = silu(s);
                }
            }
        }
        SCOPED_TRACE(threads);
        expect_bits(y, ref);
    }
}

// The last case has more taps than steps, 9 against 7, so even the final step reads two padding
// positions.
INSTANTIATE_TEST_SUITE_P(Shapes, SsmConvCausalSilu,
                         ::testing::Values(SsmConvCase{5, 3, 2, 4}, SsmConvCase{1, 6, 1, 4}, SsmConvCase{31, 17, 3, 3},
                                           SsmConvCase{7, 2, 2, 9}));

TEST(SsmConvCausalSiluEdges, SingleStepSeesOnlyTheLastTap) {
    auto ctx = make_context();
    ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1, 1, 1);
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 1);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
    // Only the last tap meets the sample: 3 * 0.5 + 0.25 = 1.75. The large values in the other
    // taps would show at once if the filter were applied in reverse.
    const float wv[] = {100.0f, 200.0f, 300.0f, 0.5f};
    std::memcpy(w->data, wv, sizeof(wv));
    static_cast<float*>(x->data)[0] = 3.0f;
    static_cast<float*>(bias->data)[0] = 0.25f;
    ggml_tensor* y = ggml_ssm_conv_causal_silu(ctx.get(), x, w, bias);
    compute(ctx.get(), y, 1);
    EXPECT_EQ(static_cast<const float*>(y->data)[0], silu(1.75f));
}

// --- SSM_SCAN_MAMBA1 ---

struct ScanCase {
    // N is the state size per channel, C the channels, T the tokens, S the sequences and R the
    // number of inputs from which a channel's time step is projected.
    int N, C, T, S, R;
    bool shared_decay;  // A with one value per channel
};

// The tensors belong to the ggml context they were made in, so this struct must not be used after
// that context is gone.
struct ScanInputs {
    ggml_tensor *state, *x, *projected, *A, *ids, *dt_w, *dt_bias, *D, *gate;
};

ScanInputs make_scan_inputs(ggml_context* ctx, const ScanCase& c, int n_states) {
    ScanInputs in{};
    in.state = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.N, 1, c.C, n_states);
    in.x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, c.C, c.T, c.S);
    // Each row packs three parts in this order: R inputs for the time step, N factors that feed x
    // into the state, and N factors that read the output from it.
    in.projected = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.R + 2 * c.N, c.T, c.S);
    in.A = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.shared_decay ? 1 : c.N, c.C);
    in.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, c.S);
    in.dt_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.R, c.C);
    in.dt_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C);
    in.D = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.C);
    in.gate = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.C, c.T, c.S);
    fill_random(in.state, 31);
    fill_random(in.x, 32, -2.0f, 2.0f);
    fill_random(in.projected, 33, -2.0f, 2.0f);
    // The decay values are all negative, so with a positive time step exp(dt * A) stays below 1
    // and the state cannot blow up over the tokens.
    fill_random(in.A, 34, -1.5f, -0.1f);
    fill_random(in.dt_w, 35);
    fill_random(in.dt_bias, 36, -3.0f, 24.0f);  // some time steps skip the softplus
    fill_random(in.D, 37);
    fill_random(in.gate, 38, -3.0f, 3.0f);
    for (int s = 0; s < c.S; ++s) {
        // Sequences take the initial states in reverse: with three states, sequences 0, 1 and 2
        // start from 2, 1 and 0. This catches a kernel that uses the sequence number instead of
        // the id. S may not exceed n_states, or the remainder turns negative.
        static_cast<int32_t*>(in.ids->data)[s] = (n_states - 1 - s) % n_states;
    }
    return in;
}

std::vector<float> scan_reference(const ScanCase& c, const ScanInputs& in) {
    // One buffer holds C * T * S outputs followed by N * C * S final states.
    std::vector<float> out(static_cast<size_t>(c.C) * c.S * (c.T + c.N));
    std::vector<float> h(c.N);
    for (int s = 0; s < c.S; ++s) {
        const int u = static_cast<const int32_t*>(in.ids->data)[s];
        for (int ch = 0; ch < c.C; ++ch) {
            // The state is loaded once per channel and sequence and then carried from token to
            // token, so tokens have to be taken in order.
            for (int j = 0; j < c.N; ++j) {
                h[j] = at(in.state, j, 0, ch, u);
            }
            for (int t = 0; t < c.T; ++t) {
                float dt = 0.0f;
                for (int j = 0; j < c.R; ++j) {
                    dt = std::fma(at(in.dt_w, j, ch), at(in.projected, j, t, s), dt);
                }
                dt = dt + at(in.dt_bias, ch);
                // Above 20, log(exp(dt) + 1) differs from dt by less than a float can show there,
                // and skipping it also keeps exp from overflowing for large values.
                if (!(dt > 20.0f)) {
                    dt = std::log(std::exp(dt) + 1.0f);
                }
                const float xv = at(in.x, 0, ch, t, s);
                const float dtx = dt * xv;
                // Four partial sums are kept because the order of additions decides the last bits.
                // With N = 7, sums 0 to 2 take two terms each (0 and 4, 1 and 5, 2 and 6) and sum
                // 3 takes one.
                float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (int j = 0; j < c.N; ++j) {
                    const float a = at(in.A, c.shared_decay ? 0 : j, ch);
                    // The state is updated before it contributes to the sum below, so a token's
                    // output already includes that token. The input term is rounded on its own
                    // before the fused step.
                    h[j] = std::fma(h[j], std::exp(dt * a), dtx * at(in.projected, c.R + j, t, s));
                    partial[j % 4] = std::fma(h[j], at(in.projected, c.R + c.N + j, t, s), partial[j % 4]);
                }
                const float y = ((partial[0] + partial[1]) + partial[2]) + partial[3];
                const float g = at(in.gate, ch, t, s);
                out[ch + static_cast<size_t>(c.C) * (s * c.T + t)] = std::fma(xv, at(in.D, ch), y) * silu(g);
            }
            for (int j = 0; j < c.N; ++j) {
                // Final states are stored under the sequence's position s, not under the id u it
                // started from. With T = 0 they begin at offset 0 and equal the chosen initial
                // states.
                out[static_cast<size_t>(c.C) * c.T * c.S + c.N * (ch + static_cast<size_t>(c.C) * s) + j] = h[j];
            }
        }
    }
    return out;
}

class SsmScanMamba1 : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SsmScanMamba1, ScansEachChannelAndSequenceInOrder) {
    const ScanCase c = GetParam();
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        const ScanInputs in = make_scan_inputs(ctx.get(), c, 3);
        ggml_tensor* out = ggml_ssm_scan_mamba1(ctx.get(), in.state, in.x, in.projected, in.A, in.ids, in.dt_w,
                                                in.dt_bias, in.D, in.gate);
        compute(ctx.get(), out, threads);
        SCOPED_TRACE(threads);
        expect_bits(out, scan_reference(c, in));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SsmScanMamba1,
                         ::testing::Values(ScanCase{16, 8, 4, 2, 3, false}, ScanCase{16, 8, 4, 2, 1, true},
                                           ScanCase{7, 5, 9, 3, 4, false},  // state size not a multiple of 4
                                           ScanCase{16, 3, 0, 2, 2, false}));  // no tokens: states only

// Two initial states are made, so the valid ids are 0 and 1. The id is overwritten after the
// inputs are built, since make_scan_inputs fills in valid ones.
void scan_with_sequence_id(int32_t id) {
    auto ctx = make_context();
    const ScanCase c{4, 2, 2, 1, 1, false};
    const ScanInputs in = make_scan_inputs(ctx.get(), c, 2);
    static_cast<int32_t*>(in.ids->data)[0] = id;
    compute(ctx.get(),
            ggml_ssm_scan_mamba1(ctx.get(), in.state, in.x, in.projected, in.A, in.ids, in.dt_w, in.dt_bias, in.D, in.gate),
            1);
}

TEST(SsmScanMamba1Checks, SequenceIdOutsideTheInitialStatesStops) {
    EXPECT_DEATH(scan_with_sequence_id(2), assert_failure("ids[seq] >= 0 && ids[seq] < initial->ne[3]"));
    EXPECT_DEATH(scan_with_sequence_id(-1), assert_failure("ids[seq] >= 0 && ids[seq] < initial->ne[3]"));
}

// --- unary ROUND_BF16 and RSQRT ---

float round_bf16_reference(float x) {
    uint32_t b = bits(x);
    // With the sign masked off, patterns above that of infinity are NaNs. They get the quiet bit
    // and lose their low half; the rounding below could otherwise carry out of the NaN range.
    if ((b & 0x7FFFFFFFu) > 0x7F800000u) {
        b = (b | 0x00400000u) & 0xFFFF0000u;
    } else {
        // Adding 0x7FFF plus the lowest kept bit carries on a tie only if that bit is odd.
        // 1.00390625 is 0x3F808000 and falls to 1.0, while 1.01171875 is 0x3F818000 and rises to
        // 0x3F820000, or 1.015625.
        b = ((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16) << 16;
    }
    float out;
    std::memcpy(&out, &b, 4);
    return out;
}

TEST(RoundBf16, RoundsToNearestEvenBfloat16) {
    auto ctx = make_context();
    // Towards the extremes, 3.4e38 lies past the last bfloat16 step and rounds to infinity, while
    // 1e-40 is subnormal and must come out as 0x00010000, not flushed to zero.
    const std::vector<float> in = {1.00390625f, 1.01171875f, 1.005859375f, -1.00390625f, 0.0f, -0.0f,
                                   std::numeric_limits<float>::infinity(), 3.4e38f, 1e-40f, 123.456f};
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(in.size()));
    std::memcpy(a->data, in.data(), in.size() * 4);
    ggml_tensor* r = ggml_round_bf16(ctx.get(), a);
    compute(ctx.get(), r, 2);
    const float* rv = static_cast<const float*>(r->data);
    EXPECT_EQ(rv[0], 1.0f);
    EXPECT_EQ(rv[1], 1.015625f);
    EXPECT_EQ(rv[2], 1.0078125f);
    std::vector<float> ref;
    for (float v : in) {
        ref.push_back(round_bf16_reference(v));
    }
    expect_bits(r, ref);
}

TEST(RoundBf16, KeepsNanQuiet) {
    auto ctx = make_context();
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
    // The pattern is copied in as bytes because passing a signalling NaN through float operations
    // may quiet it early. Setting the quiet bit gives 0x7FC00001, and dropping the low half leaves
    // 0x7FC00000.
    const uint32_t signalling = 0x7F800001u;
    std::memcpy(a->data, &signalling, 4);
    ggml_tensor* r = ggml_round_bf16(ctx.get(), a);
    compute(ctx.get(), r, 1);
    EXPECT_EQ(bits(static_cast<const float*>(r->data)[0]), 0x7FC00000u);
}

TEST(RoundBf16, WidensHalfSourcesFirst) {
    for (int threads : kThreadCounts) {
        auto ctx = make_context();
        ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 37, 11);
        fill_random(a, 41, -100.0f, 100.0f);
        ggml_tensor* r = ggml_round_bf16(ctx.get(), a);
        compute(ctx.get(), r, threads);
        std::vector<float> ref;
        for (int64_t i = 0; i < ggml_nelements(a); ++i) {
            // Widening half to float is exact, so the value is rounded only once, on the way to
            // bfloat16.
            ref.push_back(round_bf16_reference(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(a->data)[i])));
        }
        SCOPED_TRACE(threads);
        expect_bits(r, ref);
    }
}

TEST(Rsqrt, IsOneOverSquareRoot) {
    auto ctx = make_context();
    const std::vector<float> in = {4.0f, 0.25f, 2.0f, 1e-30f, 0.0f, -1.0f, 7.3f};
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, static_cast<int64_t>(in.size()));
    std::memcpy(a->data, in.data(), in.size() * 4);
    ggml_tensor* r = ggml_unary(ctx.get(), a, GGML_UNARY_OP_RSQRT);
    compute(ctx.get(), r, 2);
    const float* rv = static_cast<const float*>(r->data);
    EXPECT_EQ(rv[0], 0.5f);
    EXPECT_EQ(rv[1], 2.0f);
    EXPECT_EQ(rv[4], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(rv[5]));
    for (size_t i = 0; i < in.size(); ++i) {
        const float ref = 1.0f / std::sqrt(in[i]);
        // NaNs are matched as a class, since the sign and payload of the NaN from a negative root
        // need not agree between two ways of computing it.
        EXPECT_TRUE(bits(rv[i]) == bits(ref) || (std::isnan(rv[i]) && std::isnan(ref))) << i;
    }

    // Half input gives half output: 16 maps exactly to 0.25, while 3 shows that the root is taken
    // in float and rounded to half once at the end.
    ggml_tensor* h = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 2);
    static_cast<ggml_fp16_t*>(h->data)[0] = ggml_fp32_to_fp16(16.0f);
    static_cast<ggml_fp16_t*>(h->data)[1] = ggml_fp32_to_fp16(3.0f);
    ggml_tensor* rh = ggml_unary(ctx.get(), h, GGML_UNARY_OP_RSQRT);
    compute(ctx.get(), rh, 1);
    EXPECT_EQ(rh->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(rh->data)[0]), 0.25f);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(rh->data)[1]),
              ggml_fp16_to_fp32(ggml_fp32_to_fp16(1.0f / std::sqrt(3.0f))));
}

TEST(Rsqrt, UnsupportedTypePairStops) {
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 4);
            compute(ctx.get(), ggml_unary(ctx.get(), a, GGML_UNARY_OP_RSQRT), 1);
        },
        "unary_op: unsupported types: dst: i32, src0: i32");
}

}  // namespace
