// Constructors of the added operations: result type, shape, sources and op_params, the
// standard values they share with library operations, and their fatal checks.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml-ext-ops.h"
#include "ggml-ext-types.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_assert_death.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::assert_case_name;
using tensor_ext_test::assert_failure;
using tensor_ext_test::AssertCase;
using tensor_ext_test::call_in_fresh_context;
using tensor_ext_test::compute;
using tensor_ext_test::make_context;

using Shape = std::array<int64_t, 4>;

// Compares all four extents, so a lower-rank result must be written with trailing ones, such as
// {7, 2, 1, 1} for a matrix. These are EXPECT checks, so a mismatch is reported and the test
// carries on.
void expect_node(const ggml_tensor* t, ggml_op op, ggml_type type, Shape ne) {
    EXPECT_EQ(t->op, op) << ggml_op_name(t->op);
    EXPECT_EQ(t->type, type) << ggml_type_name(t->type);
    EXPECT_EQ((Shape{t->ne[0], t->ne[1], t->ne[2], t->ne[3]}), ne);
}

// The index counts 4-byte slots, not bytes. Integers and floats share the same op_params array, so
// the caller has to know which kind a slot holds; memcpy reinterprets the bits without breaking
// aliasing rules.
int32_t param_i32(const ggml_tensor* t, int i) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(t->op_params) + 4 * i, 4);
    return v;
}

float param_f32(const ggml_tensor* t, int i) {
    float v;
    std::memcpy(&v, reinterpret_cast<const char*>(t->op_params) + 4 * i, 4);
    return v;
}

// Writes a repeatable sine pattern in [-1, 1]; different seeds keep two operands from being equal.
// Any type other than F16 is written as 32-bit floats, so pass F16 or F32 only. The flat index
// also needs a contiguous tensor whose data is allocated.
void fill(ggml_tensor* t, float seed) {
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        const float v = std::sin(seed + 0.37f * static_cast<float>(i));
        if (t->type == GGML_TYPE_F16) {
            static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v);
        } else {
            static_cast<float*>(t->data)[i] = v;
        }
    }
}

// Reads back in the same flat order that fill writes and has the same limit to F16 and F32.
// Widening a half to a float is exact, so comparing two results with EXPECT_EQ loses nothing.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> out(ggml_nelements(t));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[i])
                                          : static_cast<const float*>(t->data)[i];
    }
    return out;
}

TEST(OpConstructors, MulMatPack4ComputesTheMatrixProduct) {
    auto ctx = make_context();
    // The 8 rows satisfy the multiple-of-four check that the pack4_rows case trips. Dimension 2 is
    // 2 here and 4 in b, so each matrix of a must also be broadcast over two matrices of b.
    ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 12, 8, 2);
    ggml_tensor* b = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 12, 5, 4, 1);
    fill(a, 0.1f);
    fill(b, 0.7f);

    ggml_tensor* packed = ggml_mul_mat_pack4(ctx.get(), a, b);
    expect_node(packed, GGML_OP_MUL_MAT_PACK4, GGML_TYPE_F32, {8, 5, 4, 1});
    EXPECT_EQ(packed->src[0], a);
    EXPECT_EQ(packed->src[1], b);

    ggml_tensor* plain = ggml_mul_mat(ctx.get(), a, b);
    compute(ctx.get(), packed, 3);
    compute(ctx.get(), plain, 3);
    // The vectors are compared with no tolerance, so the packed kernel has to give the same floats
    // as ggml_mul_mat, not merely close ones. A change in summation order could fail here.
    EXPECT_EQ(values(packed), values(plain));
}

TEST(OpConstructors, FastIm2colConvolutionEqualsTheLibraryConvolution) {
    auto ctx = make_context();
    ggml_tensor* kernel = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 3, 4, 5);  // [K, IC, OC]
    ggml_tensor* input = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 17, 4, 1);  // [IW, IC, N]
    fill(kernel, 0.3f);
    fill(input, 1.1f);

    // Stride 2, padding 1, dilation 2: the kernel of 3 spans 5 samples, so the output width is (17
    // + 2 - 4 - 1) / 2 + 1 = 8.
    ggml_tensor* fast = ggml_conv_1d_fast_1d_im2col(ctx.get(), kernel, input, 2, 1, 2);
    ggml_tensor* plain = ggml_conv_1d(ctx.get(), kernel, input, 2, 1, 2);
    compute(ctx.get(), fast, 2);
    compute(ctx.get(), plain, 2);

    EXPECT_EQ((Shape{fast->ne[0], fast->ne[1], fast->ne[2], fast->ne[3]}),
              (Shape{plain->ne[0], plain->ne[1], plain->ne[2], plain->ne[3]}));
    EXPECT_EQ(values(fast), values(plain));

    // reshape <- mul_mat <- reshape <- im2col
    const ggml_tensor* im2col = fast->src[0]->src[0]->src[0];
    // Each of the 8 columns holds kernel size times input channels, 3 * 4 = 12 values, in the
    // kernel's F16 type.
    expect_node(im2col, GGML_OP_IM2COL_FAST_1D, GGML_TYPE_F16, {12, 8, 1, 1});
    // The slots follow ggml's own im2col order: stride, padding and dilation as pairs for the two
    // axes, then the 2D flag. The second-axis entries and the flag are zero for a 1D convolution.
    const std::vector<int32_t> params = {2, 0, 1, 0, 2, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(param_i32(im2col, i), params[i]) << i;
    }
}

TEST(OpConstructors, Col2imOverlapAddsColumns) {
    auto ctx = make_context();
    ggml_tensor* cols = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 6, 4);
    // The arguments after the columns are stride, output channels and padding. Six rows over 2
    // channels give a kernel of 3, and the length is (4 - 1) * 2 + 3 - 2 * 1 = 7.
    ggml_tensor* out = ggml_col2im_1d(ctx.get(), cols, 2, 2, 1);
    expect_node(out, GGML_OP_COL2IM_1D, GGML_TYPE_F32, {7, 2, 1, 1});
    EXPECT_EQ(param_i32(out, 0), 2);
    EXPECT_EQ(param_i32(out, 1), 2);
    EXPECT_EQ(param_i32(out, 2), 1);

    // K = 3, one channel, stride 2, two columns: the middle sample gets the overlap
    ggml_tensor* c = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    const float cv[] = {1, 2, 3, 10, 20, 30};
    std::memcpy(c->data, cv, sizeof(cv));
    // The columns land on samples 0..2 and 2..4, so sample 2 receives 3 + 10 = 13. The length is
    // (2 - 1) * 2 + 3 = 5 with no padding to trim.
    ggml_tensor* y = ggml_col2im_1d(ctx.get(), c, 2, 1, 0);
    compute(ctx.get(), y, 2);
    EXPECT_EQ(values(y), (std::vector<float>{1, 2, 13, 20, 30}));
}

TEST(OpConstructors, AttentionLayouts) {
    auto ctx = make_context(size_t{1} << 20, true);
    // Queries have 4 heads while keys and values have 2, so this also covers grouped heads, where
    // several query heads share one key/value head.
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 64, 10, 4, 2);
    ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 64, 7, 2, 2);
    ggml_tensor* v = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 64, 7, 2, 2);
    ggml_tensor* s = ggml_sage_attn2(ctx.get(), q, k, v, 3, 0.125f);
    // The result swaps dimensions 1 and 2 of the query: {64, 10, 4, 2} in, {64, 4, 10, 2} out. Its
    // length follows the 10 queries, not the 7 keys.
    expect_node(s, GGML_OP_SAGE_ATTN2, GGML_TYPE_F16, {64, 4, 10, 2});
    // The parameter order differs from the call order: the float scale is saved in slot 0 and the
    // integer that precedes it in the call goes to slot 1.
    EXPECT_EQ(param_f32(s, 0), 0.125f);
    EXPECT_EQ(param_i32(s, 1), 3);

    ggml_tensor* q8 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_I8, 128, 130, 4, 1);
    ggml_tensor* k8 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_I8, 128, 65, 2, 1);
    ggml_tensor* v16 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 128, 65, 2, 1);
    // Query scales come four per started block of 128 tokens: 130 tokens make 2 blocks, hence 8.
    // Key scales come one per started block of 64: 65 tokens make 2. Both lengths sit just past a
    // block edge, so rounding down would be caught.
    ggml_tensor* qs = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 4, 1);
    ggml_tensor* ks = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 2, 2, 1);
    ggml_tensor* s8 = ggml_sage_attn2_i8(ctx.get(), q8, k8, v16, qs, ks, 1, 0.5f);
    expect_node(s8, GGML_OP_SAGE_ATTN2_I8, GGML_TYPE_F16, {128, 4, 130, 1});
    EXPECT_EQ(s8->src[3], qs);
    EXPECT_EQ(s8->src[4], ks);

    ggml_tensor* q40 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 40, 9, 3, 1);
    ggml_tensor* k40 = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 40, 5, 3, 1);
    ggml_tensor* f = ggml_flash_attn_f16_head40(ctx.get(), q40, k40, k40, 0.25f);
    expect_node(f, GGML_OP_FLASH_ATTN_F16_HEAD40, GGML_TYPE_F16, {40, 3, 9, 1});
    EXPECT_EQ(param_f32(f, 0), 0.25f);
}

TEST(OpConstructors, LayoutsOfTheOtherAddedOperations) {
    auto ctx = make_context(size_t{1} << 20, true);
    ggml_context* c = ctx.get();

    // Weights are {in features, out features}, so the result replaces the input's 64 with 24 and
    // keeps its other extents. The group size of 16 divides 64, as the constructor demands.
    ggml_tensor* w8 = ggml_new_tensor_2d(c, GGML_TYPE_I8, 64, 24);
    ggml_tensor* in = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 5, 2);
    ggml_tensor* ws = ggml_new_tensor_1d(c, GGML_TYPE_F32, 24);
    ggml_tensor* lin = ggml_convrot_linear(c, w8, in, ws, nullptr, 16);
    expect_node(lin, GGML_OP_CONVROT_LINEAR, GGML_TYPE_F32, {24, 5, 2, 1});
    EXPECT_EQ(param_i32(lin, 0), 16);
    // The bias is optional; a null one leaves its source slot null rather than shifting later
    // sources.
    EXPECT_EQ(lin->src[3], nullptr);

    ggml_tensor* x5 = ggml_new_tensor_4d(c, GGML_TYPE_F32, 6, 5, 4, 3);
    ggml_tensor* y5 = ggml_new_tensor_4d(c, GGML_TYPE_F16, 6, 5, 2, 3);
    // The last extent packs input channels times output channels. With the 3 channels of x5 and
    // y5, 3 * 7 gives 7 output channels.
    ggml_tensor* w3 = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 3, 3 * 7);
    ggml_tensor* conv = ggml_conv_3d_concat_pad_spatial_gemm(c, x5, y5, w3, 1, 1, 0, 2, 1, 0);
    // The inputs are joined along dimension 2 before convolving, 4 + 2 = 6. With a 3-wide kernel
    // each axis is size + pads - 2: 6 + 2 - 2 = 6, 5 + 2 - 2 = 5 and 6 + 1 - 2 = 5. Uneven pads
    // show a left/right or axis mix-up in the saved parameters.
    expect_node(conv, GGML_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM, GGML_TYPE_F32, {6, 5, 5, 7});
    const std::vector<int32_t> pads = {1, 1, 0, 2, 1, 0, 0};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(param_i32(conv, i), pads[i]) << i;
    }
    // The longer form takes the result type as its last argument; the short form above yields F32
    // even though y5 is F16.
    EXPECT_EQ(ggml_conv_3d_concat_pad_spatial_gemm_ex(c, x5, y5, w3, 1, 1, 1, 1, 1, 1, GGML_TYPE_F16)->type, GGML_TYPE_F16);

    // Channels are in the last dimension here, so gamma needs x5->ne[3] = 3 entries, not one per
    // element of dimension 0.
    ggml_tensor* gamma = ggml_new_tensor_1d(c, GGML_TYPE_F32, 3);
    ggml_tensor* rn = ggml_rms_norm_channels(c, x5, gamma, 1e-5f);
    expect_node(rn, GGML_OP_RMS_NORM_CHANNELS, GGML_TYPE_F32, {6, 5, 4, 3});
    EXPECT_EQ(param_f32(rn, 0), 1e-5f);
    expect_node(ggml_rms_norm_channels_silu(c, x5, gamma, 1e-5f), GGML_OP_RMS_NORM_CHANNELS_SILU, GGML_TYPE_F32, {6, 5, 4, 3});
    // The half-precision form shares the op code of the plain SiLU form; the node's result type is
    // what tells the two apart.
    expect_node(ggml_rms_norm_channels_silu_f16(c, x5, gamma, 1e-5f), GGML_OP_RMS_NORM_CHANNELS_SILU, GGML_TYPE_F16, {6, 5, 4, 3});
    ggml_tensor* bias3 = ggml_new_tensor_1d(c, GGML_TYPE_F32, 3);
    ggml_tensor* rnb = ggml_rms_norm_channels_add_bias_silu(c, x5, bias3, gamma, 1e-6f);
    expect_node(rnb, GGML_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU, GGML_TYPE_F32, {6, 5, 4, 3});
    EXPECT_EQ(rnb->src[1], bias3);
    EXPECT_EQ(rnb->src[2], gamma);

    // only the element counts of the four inputs must agree
    ggml_tensor* even = ggml_new_tensor_3d(c, GGML_TYPE_F32, 4, 6, 2);
    ggml_tensor* odd = ggml_new_tensor_1d(c, GGML_TYPE_F32, 48);
    ggml_tensor* rope = ggml_rope_interleaved_pairs(c, even, odd, odd, odd);
    expect_node(rope, GGML_OP_ROPE_INTERLEAVED_PAIRS, GGML_TYPE_F32, {2, 6, 2, 1});

    ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 5, 3, 2);
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 3);
    ggml_tensor* b = ggml_new_tensor_1d(c, GGML_TYPE_F32, 3);
    // The first two dimensions trade places: {5, 3, 2} becomes {3, 5, 2}. The length of 5 survives
    // a kernel of 4 because causal padding adds the samples the kernel would otherwise consume.
    expect_node(ggml_ssm_conv_causal_silu(c, x, w, b), GGML_OP_SSM_CONV_CAUSAL_SILU, GGML_TYPE_F32, {3, 5, 2, 1});

    ggml_tensor* alpha = ggml_new_tensor_1d(c, GGML_TYPE_F32, 6);
    expect_node(ggml_snake_1d(c, x5, alpha), GGML_OP_SNAKE_1D, GGML_TYPE_F32, {6, 5, 4, 3});

    ggml_tensor* k = ggml_new_tensor_3d(c, GGML_TYPE_F32, 3, 4, 1);
    ggml_tensor* signal = ggml_new_tensor_3d(c, GGML_TYPE_F32, 5, 4, 2);
    // Two samples of padding in total make up for the kernel of 3, so the width stays (5 + 2 - 2 -
    // 1) / 1 + 1 = 5. Each column holds 3 * 4 = 12 values.
    ggml_tensor* asym = ggml_im2col_asym(c, k, signal, 1, 0, 0, 2, 0, 1, 0, false, GGML_TYPE_F32);
    expect_node(asym, GGML_OP_IM2COL_ASYM, GGML_TYPE_F32, {12, 5, 2, 1});
    // The saved order is not the call order: the call ends its integers with 2, 0, 1, 0, while the
    // 1 is saved directly after the 2.
    const std::vector<int32_t> ip = {1, 0, 0, 2, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(param_i32(asym, i), ip[i]) << i;
    }
}

TEST(OpConstructors, I8sOperationLayouts) {
    auto ctx = make_context(size_t{1} << 20, true);
    ggml_context* c = ctx.get();
    ggml_tensor* a = ggml_new_tensor_2d(c, GGML_TYPE_I8_S, 16, 6);
    ggml_tensor* b = ggml_new_tensor_2d(c, GGML_TYPE_I8_S, 16, 6);
    // One scale per element of dimension 0, shared by all 6 rows.
    ggml_tensor* s16 = ggml_new_tensor_1d(c, GGML_TYPE_F32, 16);

    ggml_tensor* add = ggml_add_scaled(c, a, b, s16);
    expect_node(add, GGML_OP_ADD_SCALED, GGML_TYPE_I8_S, {16, 6, 1, 1});
    EXPECT_EQ(add->src[2], s16);

    ggml_tensor* norm = ggml_rms_norm_scaled(c, a, s16, 1e-6f);
    expect_node(norm, GGML_OP_RMS_NORM_SCALED, GGML_TYPE_I8_S, {16, 6, 1, 1});
    EXPECT_EQ(param_f32(norm, 0), 1e-6f);

    // In the ordinary case the bias has one entry per output feature, that is a->ne[1] = 6.
    // Dimension 0 of the weights and the tokens must match, here 16.
    ggml_tensor* bias6 = ggml_new_tensor_1d(c, GGML_TYPE_F32, 6);
    ggml_tensor* tokens = ggml_new_tensor_2d(c, GGML_TYPE_I8_S, 16, 9);
    expect_node(ggml_mul_mat_add(c, a, tokens, bias6), GGML_OP_MUL_MAT_ADD, GGML_TYPE_I8_S, {6, 9, 1, 1});
    expect_node(ggml_mul_mat_add_relu(c, a, tokens, bias6), GGML_OP_MUL_MAT_ADD_RELU, GGML_TYPE_I8_S, {6, 9, 1, 1});

    // depthwise: one weight row per channel along dimension 2, one bias per channel
    ggml_tensor* dw = ggml_new_tensor_3d(c, GGML_TYPE_I8_S, 16, 1, 5);
    ggml_tensor* dwin = ggml_new_tensor_3d(c, GGML_TYPE_I8_S, 16, 9, 5);
    ggml_tensor* bias5 = ggml_new_tensor_1d(c, GGML_TYPE_F32, 5);
    // With a single weight row and several channels the bias length comes from dimension 2
    // instead, so 5 entries are right although the output has just one feature per token.
    expect_node(ggml_mul_mat_add(c, dw, dwin, bias5), GGML_OP_MUL_MAT_ADD, GGML_TYPE_I8_S, {1, 9, 5, 1});
}

TEST(OpConstructors, MulMatAccIsAViewOfTheAccumulator) {
    auto ctx = make_context();
    ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    ggml_tensor* acc = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 2, 2);
    // The name has to be set before the operation is built, because the view's name is derived
    // from it at construction.
    ggml_set_name(acc, "acc");
    const float av[] = {1, 2, 3, 4, 5, 6};
    const float bv[] = {1, 0, 1, 0, 1, 0};
    const float cv[] = {10, 20, 30, 40};
    std::memcpy(a->data, av, sizeof(av));
    std::memcpy(b->data, bv, sizeof(bv));
    std::memcpy(acc->data, cv, sizeof(cv));

    ggml_tensor* out = ggml_mul_mat_acc(ctx.get(), a, b, acc);
    expect_node(out, GGML_OP_MUL_MAT_ACC, GGML_TYPE_F32, {2, 2, 1, 1});
    // The result owns no memory: it writes straight into the accumulator's buffer. Listing acc as
    // a source as well makes graph building visit it before this node, so an accumulator that is
    // itself computed is ready in time.
    EXPECT_EQ(out->view_src, acc);
    EXPECT_EQ(out->data, acc->data);
    EXPECT_STREQ(out->name, "acc (view)");
    EXPECT_EQ(out->src[2], acc);

    // The graph is built by hand, since the same one is run twice below.
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    ggml_graph_compute_with_ctx(ctx.get(), graph, 2);
    // The rows of a against the rows of b give {4, 10, 2, 5}; added to {10, 20, 30, 40} that makes
    // {14, 30, 32, 45}.
    EXPECT_EQ(values(acc), (std::vector<float>{14, 30, 32, 45}));
    ggml_graph_compute_with_ctx(ctx.get(), graph, 2);  // adds the product again
    EXPECT_EQ(values(acc), (std::vector<float>{18, 40, 34, 50}));
}

TEST(OpConstructors, SsmScanMamba1ResultHoldsOutputsThenStates) {
    auto ctx = make_context(size_t{1} << 20, true);
    ggml_context* c = ctx.get();
    const int N = 16, C = 8, T = 4, S = 2, R = 3;
    // The state tensor has 3 sequence slots while the batch holds S = 2, so the result size shows
    // which of the two counts is used.
    ggml_tensor* state = ggml_new_tensor_4d(c, GGML_TYPE_F32, N, 1, C, 3);
    ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1, C, T, S);
    // Each token carries R values for the time step plus two groups of N, so 3 + 2 * 16 = 35 rows.
    ggml_tensor* projected = ggml_new_tensor_3d(c, GGML_TYPE_F32, R + 2 * N, T, S);
    ggml_tensor* A = ggml_new_tensor_2d(c, GGML_TYPE_F32, N, C);
    ggml_tensor* ids = ggml_new_tensor_1d(c, GGML_TYPE_I32, S);
    ggml_tensor* dt_w = ggml_new_tensor_2d(c, GGML_TYPE_F32, R, C);
    ggml_tensor* dt_bias = ggml_new_tensor_1d(c, GGML_TYPE_F32, C);
    ggml_tensor* D = ggml_new_tensor_1d(c, GGML_TYPE_F32, C);
    ggml_tensor* gate = ggml_new_tensor_3d(c, GGML_TYPE_F32, C, T, S);
    ggml_tensor* out = ggml_ssm_scan_mamba1(c, state, x, projected, A, ids, dt_w, dt_bias, D, gate);
    // Outputs take C * T * S = 64 values and states N * C * S = 256, together 320. Counting all 3
    // state slots would give 448.
    expect_node(out, GGML_OP_SSM_SCAN_MAMBA1, GGML_TYPE_F32, {320, 1, 1, 1});
    const ggml_tensor* sources[] = {state, x, projected, A, ids, dt_w, dt_bias, D, gate};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out->src[i], sources[i]) << i;
    }
}

TEST(OpConstructors, RoundBf16OfBf16ValuesKeepsThem) {
    auto ctx = make_context();
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_BF16, 4);
    // bfloat16 keeps 8 significant bits. 1.0078125 is 1 + 2^-7, which uses the last of them, and
    // 65280 is 255 * 256, which fills all eight, so rounding in the wrong place would alter them.
    const float v[] = {1.0078125f, -3.5f, 0.15625f, 65280.0f};  // all exact in bfloat16
    for (int i = 0; i < 4; ++i) {
        static_cast<ggml_bf16_t*>(a->data)[i] = ggml_fp32_to_bf16(v[i]);
    }
    ggml_tensor* r = ggml_round_bf16(ctx.get(), a);
    // The operation is a unary one, so op is the generic GGML_OP_UNARY and the actual function
    // sits in parameter slot 0. The result is F32 even for bfloat16 input.
    expect_node(r, GGML_OP_UNARY, GGML_TYPE_F32, {4, 1, 1, 1});
    EXPECT_EQ(ggml_get_unary_op(r), GGML_UNARY_OP_ROUND_BF16);
    // Pins the number behind the enumerator, so inserting another unary operation ahead of it
    // fails here.
    EXPECT_EQ(param_i32(r, 0), 22);
    compute(ctx.get(), r, 1);
    EXPECT_EQ(values(r), std::vector<float>(v, v + 4));
}

TEST(OpConstructors, FlashAttentionWithBiasBuildsAScaledHalfMask) {
    auto ctx = make_context();
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 8, 3, 2, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 8, 5, 2, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, 8, 5, 2, 1);
    // The bias is laid out as keys, queries, heads: 5, 3, 2.
    ggml_tensor* bias = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 5, 3, 2, 1);
    fill(bias, 0.5f);

    ggml_tensor* out = ggml_flash_attn_ext_with_bias_mask(ctx.get(), q, k, v, bias, nullptr, 0.25f, 0.0f, 0.0f);
    expect_node(out, GGML_OP_FLASH_ATTN_EXT, GGML_TYPE_F32, {8, 2, 3, 1});
    ggml_tensor* mask = out->src[3];
    // Stops the test on a null mask, as the next lines dereference it.
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->type, GGML_TYPE_F16);
    // ggml's flash attention requires a contiguous mask.
    EXPECT_TRUE(ggml_is_contiguous(mask));

    // Evaluates just the mask branch. q, k and v are never filled, so the attention result itself
    // would be meaningless.
    compute(ctx.get(), mask, 1);
    const std::vector<float> bv = values(bias);
    const std::vector<float> mv = values(mask);
    ASSERT_EQ(mv.size(), bv.size());
    for (size_t i = 0; i < bv.size(); ++i) {
        // The expected value repeats the same two steps in the same order, multiply as float and
        // then round to half, which is why exact equality can be asked for.
        EXPECT_EQ(mv[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.25f * bv[i]))) << i;
    }
}

// Takes all four extents so that any rank fits in one expression; ggml treats trailing ones as
// absent, so {4, 1, 1, 1} counts as a vector.
ggml_tensor* t(ggml_context* c, ggml_type type, Shape ne) {
    return ggml_new_tensor_4d(c, type, ne[0], ne[1], ne[2], ne[3]);
}

const ggml_type F32 = GGML_TYPE_F32;
const ggml_type F16 = GGML_TYPE_F16;
const ggml_type I8 = GGML_TYPE_I8;
const ggml_type I8S = GGML_TYPE_I8_S;

// Builds a scan with state size 4, 2 channels, 3 tokens, 1 sequence and a time-step rank of 1. It
// is valid with I32 ids and 1 + 2 * 4 = 9 projected rows; each case spoils one of the two.
ggml_tensor* scan(ggml_context* c, ggml_type ids_type, int64_t projected_rows) {
    return ggml_ssm_scan_mamba1(c, t(c, F32, {4, 1, 2, 1}), t(c, F32, {1, 2, 3, 1}), t(c, F32, {projected_rows, 3, 1, 1}),
                                t(c, F32, {4, 2, 1, 1}), t(c, ids_type, {1, 1, 1, 1}), t(c, F32, {1, 2, 1, 1}),
                                t(c, F32, {2, 1, 1, 1}), t(c, F32, {2, 1, 1, 1}), t(c, F32, {2, 3, 1, 1}));
}

// Each row pairs a call with the source text of the check it must trip, so rewording a check in
// the library means editing its row. A call should break one rule and keep the rest valid, or an
// earlier check would stop it with other text. The sage_type row passes null k and v, so it also
// relies on the query type being tested before they are read.
const AssertCase kDeathCases[] = {
    {"pack4_rows", [](ggml_context* c) { ggml_mul_mat_pack4(c, t(c, F32, {4, 6, 1, 1}), t(c, F32, {4, 2, 1, 1})); },
     "a->ne[1] % 4 == 0"},
    {"pack4_shapes", [](ggml_context* c) { ggml_mul_mat_pack4(c, t(c, F32, {4, 8, 1, 1}), t(c, F32, {5, 2, 1, 1})); },
     "ggml_can_mul_mat(a, b)"},
    {"col2im_length", [](ggml_context* c) { ggml_col2im_1d(c, t(c, F32, {6, 4, 1, 1}), 2, 2, 5); }, "ne[0] > 0"},
    {"col2im_channels", [](ggml_context* c) { ggml_col2im_1d(c, t(c, F32, {5, 4, 1, 1}), 2, 2, 0); },
     "a->ne[0] % oc == 0"},
    {"col2im_matrix", [](ggml_context* c) { ggml_col2im_1d(c, t(c, F32, {6, 4, 2, 1}), 2, 2, 0); },
     "ggml_is_matrix(a)"},
    {"sage_scale", [](ggml_context* c) {
         ggml_tensor* q = t(c, F16, {64, 4, 2, 1});
         ggml_sage_attn2(c, q, q, q, 0, 0.0f);
     }, "scale > 0.0f"},
    {"sage_head_size", [](ggml_context* c) {
         ggml_tensor* q = t(c, F16, {32, 4, 2, 1});
         ggml_sage_attn2(c, q, q, q, 0, 1.0f);
     }, "q->ne[0] == 64 || q->ne[0] == 128"},
    {"sage_type", [](ggml_context* c) { ggml_sage_attn2(c, t(c, F32, {64, 4, 2, 1}), nullptr, nullptr, 0, 1.0f); },
     "q->type == GGML_TYPE_F16"},
    {"sage_i8_q_scale", [](ggml_context* c) {
         ggml_tensor* q = t(c, I8, {64, 129, 2, 1});
         // 129 tokens start 2 blocks of 128, so 8 query scales are needed and 4 are given. The 3
         // key scales are right: (129 + 63) / 64 = 3.
         ggml_sage_attn2_i8(c, q, q, t(c, F16, {64, 129, 2, 1}), t(c, F32, {4, 2, 1, 1}), t(c, F32, {3, 2, 1, 1}), 0, 1.0f);
     }, "q_scale->ne[0] == ((q_i8->ne[1] + 127) / 128) * 4"},
    {"sage_i8_k_scale", [](ggml_context* c) {
         ggml_tensor* q = t(c, I8, {64, 129, 2, 1});
         // The reverse of the previous case: 8 query scales are right, and 2 key scales fall short
         // of 3.
         ggml_sage_attn2_i8(c, q, q, t(c, F16, {64, 129, 2, 1}), t(c, F32, {8, 2, 1, 1}), t(c, F32, {2, 2, 1, 1}), 0, 1.0f);
     }, "k_scale->ne[0] == (k_i8->ne[1] + 63) / 64"},
    {"convrot_groups", [](ggml_context* c) {
         ggml_convrot_linear(c, t(c, I8, {48, 4, 1, 1}), t(c, F32, {48, 2, 1, 1}), t(c, F32, {4, 1, 1, 1}), nullptr, 32);
     }, "in_features % group_size == 0"},
    {"convrot_bias", [](ggml_context* c) {
         // A group size of 16 divides 48, which gets the call past the group check to the bias of
         // 3 for 4 output features.
         ggml_convrot_linear(c, t(c, I8, {48, 4, 1, 1}), t(c, F32, {48, 2, 1, 1}), t(c, F32, {4, 1, 1, 1}),
                             t(c, F32, {3, 1, 1, 1}), 16);
     }, "bias == NULL || bias->ne[0] == out_features"},
    {"add_scaled_scale", [](ggml_context* c) {
         ggml_tensor* a = t(c, I8S, {8, 2, 1, 1});
         ggml_add_scaled(c, a, a, t(c, F32, {4, 1, 1, 1}));
     }, "scale->ne[0] == a->ne[0]"},
    {"rms_norm_scaled_type", [](ggml_context* c) {
         ggml_rms_norm_scaled(c, t(c, F32, {8, 2, 1, 1}), t(c, F32, {8, 1, 1, 1}), 1e-6f);
     }, "a->type == GGML_TYPE_I8_S"},
    {"rms_norm_scaled_eps", [](ggml_context* c) {
         ggml_rms_norm_scaled(c, t(c, I8S, {8, 2, 1, 1}), t(c, F32, {8, 1, 1, 1}), 0.0f);
     }, "eps > 0.0f"},
    {"mul_mat_add_depthwise_bias", [](ggml_context* c) {
         // One bias entry would match a->ne[1] = 1, but the 5 channels make this depthwise, so 5
         // are required.
         ggml_mul_mat_add(c, t(c, I8S, {8, 1, 5, 1}), t(c, I8S, {8, 3, 5, 1}), t(c, F32, {1, 1, 1, 1}));
     }, "bias->ne[0] == (a->ne[1] == 1 && a->ne[2] > 1 ? a->ne[2] : a->ne[1])"},
    {"im2col_asym_batch", [](ggml_context* c) {
         ggml_im2col_asym(c, t(c, F32, {3, 4, 1, 1}), t(c, F32, {5, 4, 1, 2}), 1, 0, 0, 2, 0, 1, 0, false, F32);
     }, "b->ne[3] == 1"},
    {"im2col_asym_width", [](ggml_context* c) {
         // The width is (5 + 2 - 8 - 1) / 1 + 1 = -1.
         ggml_im2col_asym(c, t(c, F32, {9, 4, 1, 1}), t(c, F32, {5, 4, 1, 1}), 1, 0, 1, 1, 0, 1, 0, false, F32);
     }, "(OW > 0) && \"b too small compared to a\""},
    {"conv3d_concat_kernel", [](ggml_context* c) {
         ggml_tensor* a = t(c, F32, {4, 4, 2, 3});
         ggml_conv_3d_concat_pad_spatial_gemm(c, a, a, t(c, F32, {3, 3, 2, 6}), 1, 1, 1, 1, 1, 1);
     }, "w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == 3"},
    {"conv3d_concat_padding", [](ggml_context* c) {
         ggml_tensor* a = t(c, F32, {4, 4, 2, 3});
         ggml_conv_3d_concat_pad_spatial_gemm(c, a, a, t(c, F32, {3, 3, 3, 6}), 1, 1, -1, 1, 1, 1);
     }, "lp0 >= 0 && rp0 >= 0 && lp1 >= 0 && rp1 >= 0 && lp2 >= 0 && rp2 >= 0"},
    {"conv3d_concat_extent", [](ggml_context* c) {
         ggml_tensor* a = t(c, F32, {2, 4, 2, 3});
         // With no padding on dimension 0 the width is 2 - 2 = 0; the other two axes stay
         // positive.
         ggml_conv_3d_concat_pad_spatial_gemm(c, a, a, t(c, F32, {3, 3, 3, 6}), 0, 0, 1, 1, 1, 1);
     }, "ow > 0 && oh > 0 && od > 0"},
    {"rms_norm_channels_gamma", [](ggml_context* c) {
         // Gamma matches dimension 0 rather than the 3 channels in the last dimension, the easiest
         // mistake to make with this layout.
         ggml_rms_norm_channels(c, t(c, F32, {4, 4, 2, 3}), t(c, F32, {4, 1, 1, 1}), 1e-6f);
     }, "gamma->ne[0] == a->ne[3]"},
    {"rms_norm_channels_f16_type", [](ggml_context* c) {
         ggml_rms_norm_channels_silu_f16(c, t(c, GGML_TYPE_I32, {4, 4, 2, 3}), t(c, F32, {3, 1, 1, 1}), 1e-6f);
     }, "a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_F32"},
    {"rms_norm_channels_bias", [](ggml_context* c) {
         ggml_tensor* a = t(c, F32, {4, 4, 2, 3});
         ggml_rms_norm_channels_add_bias_silu(c, a, t(c, F32, {2, 1, 1, 1}), t(c, F32, {3, 1, 1, 1}), 1e-6f);
     }, "bias->ne[0] == a->ne[3]"},
    {"rope_pairs_tables", [](ggml_context* c) {
         ggml_tensor* e = t(c, F32, {4, 2, 1, 1});
         ggml_rope_interleaved_pairs(c, e, e, t(c, F16, {4, 2, 1, 1}), e);
     }, "cos->type == GGML_TYPE_F32 && sin->type == GGML_TYPE_F32"},
    {"rope_pairs_count", [](ggml_context* c) {
         ggml_tensor* e = t(c, F32, {4, 2, 1, 1});
         ggml_rope_interleaved_pairs(c, e, e, e, t(c, F32, {4, 1, 1, 1}));
     }, "ggml_nelements(even) == ggml_nelements(sin)"},
    {"mul_mat_acc_type", [](ggml_context* c) {
         ggml_mul_mat_acc(c, t(c, F32, {3, 2, 1, 1}), t(c, F32, {3, 4, 1, 1}), t(c, F16, {2, 4, 1, 1}));
     }, "acc->type == GGML_TYPE_F32"},
    {"mul_mat_acc_shape", [](ggml_context* c) {
         // The accumulator has the right 8 elements but its two extents are swapped, so a count
         // check alone would let it pass.
         ggml_mul_mat_acc(c, t(c, F32, {3, 2, 1, 1}), t(c, F32, {3, 4, 1, 1}), t(c, F32, {4, 2, 1, 1}));
     }, "acc->ne[0] == a->ne[1] && acc->ne[1] == b->ne[1] && acc->ne[2] == b->ne[2] && acc->ne[3] == b->ne[3]"},
    {"snake_alpha", [](ggml_context* c) { ggml_snake_1d(c, t(c, F32, {4, 3, 1, 1}), t(c, F32, {4, 2, 1, 1})); },
     "alpha->ne[1] == 1 && alpha->ne[2] == 1 && alpha->ne[3] == 1"},
    {"head40_scale", [](ggml_context* c) {
         // The condition joins two rules; the key and value lengths agree here, so the zero scale
         // is what fails.
         ggml_tensor* q = t(c, F16, {40, 3, 2, 1});
         ggml_flash_attn_f16_head40(c, q, q, q, 0.0f);
     }, "k->ne[1] == v->ne[1] && scale > 0.0f"},
    {"head40_size", [](ggml_context* c) {
         ggml_tensor* q = t(c, F16, {64, 3, 2, 1});
         ggml_flash_attn_f16_head40(c, q, q, q, 1.0f);
     }, "q->ne[0] == 40 && k->ne[0] == 40 && v->ne[0] == 40"},
    {"ssm_conv_ranks", [](ggml_context* c) {
         // A 2D x still passes ggml_is_3d, which asks merely that the fourth extent be 1. The 3D w
         // is what fails.
         ggml_ssm_conv_causal_silu(c, t(c, F32, {5, 3, 1, 1}), t(c, F32, {4, 3, 2, 1}), t(c, F32, {3, 1, 1, 1}));
     }, "ggml_is_3d(x) && ggml_is_matrix(w) && ggml_is_vector(bias)"},
    {"ssm_conv_channels", [](ggml_context* c) {
         // The bias agrees with w, leaving 3 channels in x against 2 in w as the broken part.
         ggml_ssm_conv_causal_silu(c, t(c, F32, {5, 3, 2, 1}), t(c, F32, {4, 2, 1, 1}), t(c, F32, {2, 1, 1, 1}));
     }, "x->ne[0] > 0 && w->ne[0] > 0 && x->ne[1] == w->ne[1] && bias->ne[0] == w->ne[1]"},
    {"ssm_scan_ids", [](ggml_context* c) { scan(c, F32, 9); },
     "inputs[i]->type == (i == 4 ? GGML_TYPE_I32 : GGML_TYPE_F32)"},
    {"ssm_scan_projected", [](ggml_context* c) { scan(c, GGML_TYPE_I32, 8); },
     "projected->ne[0] == dt_w->ne[0] + 2*state->ne[0] && projected->ne[1] == tokens && projected->ne[2] == sequences"},
    {"round_bf16_type", [](ggml_context* c) { ggml_round_bf16(c, t(c, GGML_TYPE_I32, {4, 1, 1, 1})); },
     "a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16"},
    {"bias_mask_keys", [](ggml_context* c) {
         ggml_tensor* q = t(c, F32, {8, 3, 2, 1});
         ggml_tensor* k = t(c, F16, {8, 5, 2, 1});
         ggml_flash_attn_ext_with_bias_mask(c, q, k, k, t(c, F32, {4, 3, 2, 1}), nullptr, 1.0f, 0.0f, 0.0f);
     }, "k->ne[1] == bias->ne[0]"},
    {"bias_mask_type", [](ggml_context* c) {
         ggml_tensor* q = t(c, F32, {8, 3, 2, 1});
         ggml_tensor* k = t(c, F16, {8, 5, 2, 1});
         // The bias now fits the 5 keys, so the I32 mask is reached.
         ggml_flash_attn_ext_with_bias_mask(c, q, k, k, t(c, F32, {5, 3, 2, 1}), t(c, GGML_TYPE_I32, {5, 3, 1, 1}),
                                            1.0f, 0.0f, 0.0f);
     }, "mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32"},
};

class OpConstructorChecks : public ::testing::TestWithParam<AssertCase> {};

TEST_P(OpConstructorChecks, StopWithTheConditionText) {
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run, and
    // matches its error output against a pattern. Conditions hold characters such as * and ( that
    // mean something in a pattern, so the text goes through assert_failure first.
    EXPECT_DEATH(call_in_fresh_context(GetParam()), assert_failure(GetParam().condition));
}

// Every table row becomes its own test, so a new check needs just a new row. GoogleTest requires
// the generated names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AddedOperations, OpConstructorChecks, ::testing::ValuesIn(kDeathCases), assert_case_name);

}  // namespace
