#include "ggml-cpu-ext-frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

// The one-node row steps against the library's chains they stand for (layer normalisation with
// its weight and bias; a bias with the GELU after it; a bias with the residual sum after it): the
// same bits for rows that fill no whole vector, rows of the flow networks' widths, rows apart by a
// wider stride and any thread count.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_bit_difference;
using tensor_ext_test::make_context;

// Host tensors filled in turn with values drawn around 0.5.
void fill_values(std::initializer_list<ggml_tensor*> tensors, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.5f, 3.0f);
    for (ggml_tensor* t : tensors) {
        for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = normal(rng);
    }
}

// A view of n0 values by n1 rows by `planes` of a wider tensor whose rows are `stride` values
// apart, with a weight and a bias of `affine` values each.
struct StridedInput {
    ggml_tensor* wide;
    ggml_tensor* weight;
    ggml_tensor* bias;
    ggml_tensor* x;
};

StridedInput strided_input(ggml_context* ctx, int64_t n0, int64_t n1, int64_t planes, int64_t stride, int64_t affine) {
    StridedInput in{};
    in.wide = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, stride, n1, planes);
    in.weight = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, affine);
    in.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, affine);
    in.x = ggml_view_3d(ctx, in.wide, n0, n1, planes, in.wide->nb[1], in.wide->nb[2], 0);
    return in;
}

// The first element whose bits differ between two float results, if any.
::testing::AssertionResult same_bits(const ggml_tensor* fused, const ggml_tensor* chain) {
    const std::string difference = first_bit_difference(fused, chain);
    if (!difference.empty()) return ::testing::AssertionFailure() << difference;
    return ::testing::AssertionSuccess();
}

TEST(CpuFrameRows, RowStepsGiveTheBitsOfTheLibraryChains) {
    struct Case {
        std::string name;
        int64_t width, rows, planes;
        int64_t stride;  // values from one row's start to the next
        float eps;
        int threads;
    };
    const std::vector<Case> cases = {
        {"one value per row", 1, 3, 1, 1, 1e-5f, 1},
        {"rows that fill no whole vector", 7, 5, 2, 7, 1e-12f, 3},
        {"the decoder's width", 256, 33, 2, 256, 1e-5f, 8},
        {"the encoder's width, rows of a wider tensor", 512, 9, 1, 600, 1e-12f, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{16} << 20);
        std::mt19937 rng(7);
        const auto [wide, weight, bias, x] = strided_input(ctx.get(), c.width, c.rows, c.planes, c.stride, c.width);
        ggml_tensor* residual = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.width, c.rows, c.planes);
        fill_values({wide, weight, bias, residual}, rng);
        ggml_tensor* dense = ggml_cont(ctx.get(), x);
        const std::pair<ggml_tensor*, ggml_tensor*> pairs[] = {
            {ggml_cpu_layer_norm(ctx.get(), x, weight, bias, c.eps),
             ggml_add(ctx.get(), ggml_mul(ctx.get(), ggml_norm(ctx.get(), dense, c.eps), weight), bias)},
            {ggml_cpu_bias_gelu_erf(ctx.get(), x, bias), ggml_gelu_erf(ctx.get(), ggml_add(ctx.get(), dense, bias))},
            {ggml_cpu_bias_residual(ctx.get(), x, bias, residual),
             ggml_add(ctx.get(), residual, ggml_add(ctx.get(), dense, bias))},
        };
        for (const auto& [fused, chain] : pairs) {
            compute(ctx.get(), fused, c.threads);
            compute(ctx.get(), chain, 1);
            ASSERT_TRUE(same_bits(fused, chain)) << ggml_op_desc(chain);
        }
    }
}

// The library's layer norm and the one-node form against a row loop written here: each row's mean
// from its own double sum in order, whichever rows a thread's group of sums takes side by side, at
// any thread count. Rows too short to fill the narrowest vector of any build (4 lanes with SSE2 or
// NEON, whose sums of squares take 4-value steps) take every step of the library's row one value at
// a time, in order. Longer rows hold whole numbers whose sum is a multiple of the width: the mean
// and every deviation and square are then exact, so the library's vector sums of squares match the
// loop in any order, and only a wrong row sum (a value missed, or another row's) shows, including
// in the vector steps that take eight rows' sums side by side.
TEST(CpuFrameRows, LayerNormsMatchARowLoopWrittenHere) {
    struct Case {
        std::string name;
        int64_t width, rows, planes;
        int threads;
        bool whole_numbers = false;
    };
    const std::vector<Case> cases = {
        {"fewer rows than a group", 3, 5, 1, 1},
        {"groups and a short last one, threads", 2, 37, 1, 3},
        {"rows over planes, more threads than groups", 3, 11, 3, 8},
        {"one vector step of eight rows", 8, 8, 1, 1, true},
        {"vector steps and a tail, a short group", 13, 5, 1, 1, true},
        {"a tail of two past a step of four", 6, 9, 1, 2, true},
        {"a tail of three past steps of four and eight", 11, 16, 1, 1, true},
        {"the flow widths, groups and a short one, threads", 256, 19, 1, 3, true},
        {"many vector steps and a tail over planes", 257, 9, 2, 2, true},
    };
    constexpr float kEps = 1e-5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{4} << 20);
        std::mt19937 rng(11);
        ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.width, c.rows, c.planes);
        ggml_tensor* weight = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.width);
        ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.width);
        fill_values({x, weight, bias}, rng);
        if (c.whole_numbers) {
            std::uniform_int_distribution<int> value(-40, 40);
            float* v = static_cast<float*>(x->data);
            for (int64_t row = 0; row < c.rows * c.planes; ++row) {
                int64_t sum = 0;
                for (int64_t i = 0; i < c.width; ++i) {
                    // every row its own mean: a sum taken from another row shows
                    const int64_t n = value(rng) + row;
                    v[row * c.width + i] = static_cast<float>(n);
                    sum += n;
                }
                const int64_t over = ((sum % c.width) + c.width) % c.width;
                v[row * c.width + c.width - 1] -= static_cast<float>(over);
            }
        }
        ggml_tensor* norm = ggml_norm(ctx.get(), x, kEps);
        ggml_tensor* fused = ggml_cpu_layer_norm(ctx.get(), x, weight, bias, kEps);
        compute(ctx.get(), norm, c.threads);
        compute(ctx.get(), fused, c.threads);
        const float* in = static_cast<const float*>(x->data);
        const float* w = static_cast<const float*>(weight->data);
        const float* b = static_cast<const float*>(bias->data);
        for (int64_t row = 0; row < c.rows * c.planes; ++row) {
            const float* v = in + row * c.width;
            double sum = 0.0;
            for (int64_t i = 0; i < c.width; ++i) sum += static_cast<double>(v[i]);
            const float mean = static_cast<float>(sum) / static_cast<float>(c.width);
            double squares = 0.0;
            for (int64_t i = 0; i < c.width; ++i) {
                const float d = v[i] - mean;
                squares += static_cast<double>(d * d);
            }
            const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(c.width)) + kEps);
            for (int64_t i = 0; i < c.width; ++i) {
                const float expected = (v[i] - mean) * scale;
                const float got = static_cast<const float*>(norm->data)[row * c.width + i];
                const float got_fused = static_cast<const float*>(fused->data)[row * c.width + i];
                ASSERT_EQ(std::memcmp(&got, &expected, sizeof(float)), 0) << "row " << row << " value " << i;
                const float expected_fused = expected * w[i] + b[i];
                ASSERT_EQ(std::memcmp(&got_fused, &expected_fused, sizeof(float)), 0) << "row " << row << " value " << i;
            }
        }
    }
}

// Layer normalisation over the channels of frames laid out channel by channel, against the
// library's chain on the transposed frames (and back): the same bits for frame counts that fill
// no whole block of frames, channel counts that fill no whole vector, channels apart by a wider
// stride and any thread count.
TEST(CpuFrameRows, ChannelNormGivesTheBitsOfTheTransposedChain) {
    struct Case {
        std::string name;
        int64_t frames, channels, planes;
        int64_t stride;  // values from one channel's first frame to the next channel's
        int threads;
    };
    const std::vector<Case> cases = {
        {"one frame, one channel", 1, 1, 1, 1, 1},
        {"frames and channels that fill no whole block or vector", 37, 7, 2, 37, 3},
        {"the decoder's width", 50, 256, 2, 50, 8},
        {"channels of a wider tensor", 20, 80, 1, 33, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{16} << 20);
        std::mt19937 rng(9);
        const auto [wide, weight, bias, x] =
            strided_input(ctx.get(), c.frames, c.channels, c.planes, c.stride, c.channels);
        fill_values({wide, weight, bias}, rng);
        ggml_tensor* fused = ggml_cpu_layer_norm_channels(ctx.get(), x, weight, bias, 1e-5f);
        ggml_tensor* rows = ggml_cont(ctx.get(), ggml_permute(ctx.get(), x, 1, 0, 2, 3));
        ggml_tensor* normalised =
            ggml_add(ctx.get(), ggml_mul(ctx.get(), ggml_norm(ctx.get(), rows, 1e-5f), weight), bias);
        ggml_tensor* chain = ggml_cont(ctx.get(), ggml_permute(ctx.get(), normalised, 1, 0, 2, 3));
        compute(ctx.get(), fused, c.threads);
        compute(ctx.get(), chain, 1);
        ASSERT_TRUE(same_bits(fused, chain));
    }
}

// The channel norm with the Mish and the sums after it in one node, against the library's nodes
// for those steps after the channel norm (and the transposition, for the result laid out frame by
// frame): the same bits with no sum, a value per channel and plane, a residual tensor and both,
// in either layout, for frames that fill no whole block, channels of a wider tensor and any
// thread count; the counter shows the node ran.
TEST(CpuFrameRows, ChannelNormWithMishAndSumsGivesTheBitsOfTheNodes) {
    struct Case {
        std::string name;
        int64_t frames, channels, planes;
        int64_t stride;  // values from one channel's first frame to the next channel's
        bool shift, residual, frames_major;
        int threads;
    };
    const std::vector<Case> cases = {
        {"the activation alone, one frame", 1, 3, 1, 1, false, false, false, 1},
        {"a value per channel and plane", 37, 7, 2, 37, true, false, false, 3},
        {"a residual, channels of a wider tensor", 20, 80, 1, 33, false, true, false, 4},
        {"both sums at the decoder's width", 50, 256, 2, 50, true, true, false, 8},
        {"frame by frame, the activation alone, channels of a wider tensor", 19, 9, 1, 23, false, false, true, 2},
        {"frame by frame, both sums at the decoder's width", 50, 256, 2, 50, true, true, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{16} << 20);
        std::mt19937 rng(13);
        const auto [wide, weight, bias, x] =
            strided_input(ctx.get(), c.frames, c.channels, c.planes, c.stride, c.channels);
        ggml_tensor* shift = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.channels, c.planes);
        ggml_tensor* residual = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.frames, c.channels, c.planes);
        ggml_tensor* one = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
        fill_values({wide, weight, bias, shift, residual}, rng);
        // values past expf's range on both sides, where Mish's chain saturates
        static_cast<float*>(wide->data)[0] = 95.0f;
        if (c.stride > 1) static_cast<float*>(wide->data)[1] = -95.0f;
        static_cast<float*>(one->data)[0] = 1.0f;
        ggml_tensor* fused = ggml_cpu_layer_norm_channels_mish(ctx.get(), x, weight, bias, 1e-5f,
                                                               c.shift ? shift : nullptr, c.residual ? residual : nullptr,
                                                               c.frames_major);
        ggml_tensor* a = ggml_cpu_layer_norm_channels(ctx.get(), x, weight, bias, 1e-5f);
        ggml_tensor* chain = ggml_mul(
            ctx.get(), a, ggml_tanh(ctx.get(), ggml_log(ctx.get(), ggml_add(ctx.get(), ggml_exp(ctx.get(), a), one))));
        if (c.shift) chain = ggml_add(ctx.get(), chain, ggml_reshape_3d(ctx.get(), shift, 1, c.channels, c.planes));
        if (c.residual) chain = ggml_add(ctx.get(), chain, residual);
        if (c.frames_major) chain = ggml_cont(ctx.get(), ggml_permute(ctx.get(), chain, 1, 0, 2, 3));
        const uint64_t before = ggml_cpu_channel_norm_mish_run();
        compute(ctx.get(), fused, c.threads);
        EXPECT_EQ(ggml_cpu_channel_norm_mish_run() - before, 1u);
        compute(ctx.get(), chain, 1);
        ASSERT_TRUE(same_bits(fused, chain));
    }
}

}  // namespace
