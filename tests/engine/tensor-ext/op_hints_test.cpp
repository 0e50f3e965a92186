// Hints and lowering settings on standard operations, the CPU's Walsh-Hadamard lowering and
// RMS_NORM+MUL fusion, what the CPU back end agrees to compute, and a scheduler meeting a
// node no back end can compute.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext-ops.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_assert_death.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"
#include "tests/support/emulated_run.h"

namespace {

using tensor_ext_test::assert_case_name;
using tensor_ext_test::assert_failure;
using tensor_ext_test::AssertCase;
using tensor_ext_test::call_in_fresh_context;
using tensor_ext_test::compute;
using tensor_ext_test::make_context;

// Reads 32-bit slot i of the operation's parameter block by copying bytes, so slot 7 is bytes 28
// to 31. The tests below name slots by number, so moving a setting to another slot means changing
// the matching expectation here. The index is not checked; the highest one used below is 15.
int32_t param(const ggml_tensor* t, int i) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(t->op_params) + 4 * i, 4);
    return v;
}

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 count as different, and a
// NaN equals another NaN with the same payload. The transform and fusion tests rely on this to
// demand identical rounding, not just close values.
uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// Walks the data as one flat float array, so the tensor must be contiguous F32 with memory behind
// it. The generator is seeded per call, so two tensors of equal size filled with the same seed
// hold the same numbers.
void fill_random(ggml_tensor* t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        static_cast<float*>(t->data)[i] = dist(rng);
    }
}

// Copies the values out in memory order, row after row. The tensor must be contiguous F32; an F16
// tensor read this way would run past its data, since its elements are half as wide.
std::vector<float> floats(const ggml_tensor* t) {
    const float* p = static_cast<const float*>(t->data);
    return std::vector<float>(p, p + ggml_nelements(t));
}

// --- setters ---

TEST(OpHints, StoreTheirValuesInTheirSlots) {
    auto ctx = make_context(size_t{4} << 20, true);
    ggml_context* c = ctx.get();

    ggml_tensor* a = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 8);
    ggml_tensor* mm = ggml_mul_mat(c, a, a);
    ggml_mul_mat_set_lowering(mm, 1);
    EXPECT_EQ(param(mm, 1), 1);
    ggml_mul_mat_set_lowering(mm, 4);  // one slot: the last call wins
    EXPECT_EQ(param(mm, 1), 4);
    // The hint shares slot 1 with the lowering, so it replaces the 4 stored just before and leaves
    // 1. Marking src0 as a Hadamard matrix and asking for lowering 1 are therefore the same
    // setting.
    ggml_mul_mat_set_hint(mm, GGML_HINT_SRC0_IS_HADAMARD);
    EXPECT_EQ(param(mm, 1), 1);
    ggml_mul_mat_set_prec(mm, GGML_PREC_F32);
    EXPECT_EQ(param(mm, 0), GGML_PREC_F32);
    ggml_tensor* packed = ggml_mul_mat_pack4(c, a, a);
    // The precision has its own slot 0, so setting it after the lowering must leave the 5 in slot
    // 1 alone. The packed product uses the same two slots as the plain one.
    ggml_mul_mat_set_lowering(packed, 5);
    ggml_mul_mat_set_prec(packed, GGML_PREC_F32);
    EXPECT_EQ(param(packed, 1), 5);
    EXPECT_EQ(param(packed, 0), GGML_PREC_F32);

    ggml_tensor* cat = ggml_concat(c, a, a, 1);
    // Slot 0 of a concat already holds the dimension, 1 here, so the lowering has to go to slot 1
    // without touching it.
    ggml_concat_set_lowering(cat, 7);
    EXPECT_EQ(param(cat, 0), 1);
    EXPECT_EQ(param(cat, 1), 7);

    ggml_tensor* h = ggml_new_tensor_3d(c, GGML_TYPE_F16, 8, 4, 6);
    ggml_tensor* norm = ggml_norm(c, h, 1e-5f);
    ggml_norm_set_cuda_f16(norm);
    EXPECT_EQ(param(norm, 1), 1);

    ggml_tensor* gn = ggml_group_norm(c, h, 2, 1e-5f);
    // The affine scale and bias hold one value per channel, so their length has to equal ne[2] of
    // the normalised tensor, which is 6.
    ggml_tensor* gscale = ggml_new_tensor_1d(c, GGML_TYPE_F16, 6);
    ggml_tensor* gbias = ggml_new_tensor_1d(c, GGML_TYPE_F16, 6);
    ggml_group_norm_set_cuda_affine_f16(gn, gscale, gbias);
    EXPECT_EQ(gn->src[1], gscale);
    EXPECT_EQ(gn->src[2], gbias);
    EXPECT_EQ(param(gn, 2), 1);

    ggml_tensor* k2 = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 4, 2);
    ggml_tensor* img = ggml_new_tensor_4d(c, GGML_TYPE_F32, 10, 9, 4, 1);
    // The true argument selects the 2-D form, which puts 1 in slot 6. The lowering setter insists
    // on that flag before it writes slot 7; the table of failing calls further down covers the 1-D
    // form.
    ggml_tensor* col = ggml_im2col(c, k2, img, 1, 1, 1, 1, 1, 1, true, GGML_TYPE_F32);
    ggml_im2col_2d_set_lowering(col, 4);
    EXPECT_EQ(param(col, 7), 4);

    // The 3-D kernel folds input and output channels into its last dimension: 4 * 3 is 4 input
    // channels times 3 outputs. The volume's last dimension of 4 is those 4 input channels times
    // one batch entry.
    ggml_tensor* k3 = ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 2, 2, 4 * 3);
    ggml_tensor* vol = ggml_new_tensor_4d(c, GGML_TYPE_F32, 6, 6, 6, 4);
    ggml_tensor* col3 = ggml_im2col_3d(c, k3, vol, 4, 1, 1, 1, 0, 0, 0, 1, 1, 1, GGML_TYPE_F32);
    ggml_im2col_3d_set_lowering(col3, 9);
    EXPECT_EQ(param(col3, 10), 9);

    ggml_tensor* conv = ggml_conv_2d_direct(c, k2, img, 1, 1, 1, 1, 1, 1);
    // The mark must come before the bias, because the bias setter checks that slot 7 is already 1.
    // The bias length of 2 is the kernel's output channel count, its ne[3].
    ggml_conv_2d_direct_set_cudnn(conv);
    EXPECT_EQ(param(conv, 7), 1);
    ggml_tensor* cbias = ggml_new_tensor_1d(c, GGML_TYPE_F16, 2);
    ggml_conv_2d_direct_set_cudnn_bias(conv, cbias);
    EXPECT_EQ(conv->src[2], cbias);

    ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 6, 5, 1);
    // The kernel is 4 wide over 5 channels, and x carries 3 steps of history in front of the new
    // ones, so a length of 6 gives 6 - 4 + 1 = 3 output steps.
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 5);
    ggml_tensor* sc = ggml_ssm_conv(c, x, w);
    ggml_ssm_conv_set_fusion(sc, 3);
    EXPECT_EQ(param(sc, 0), 3);

    ggml_tensor* e = ggml_new_tensor_4d(c, GGML_TYPE_F32, 4, 4, 2, 3);
    ggml_tensor* cc = ggml_conv_3d_concat_pad_spatial_gemm(c, e, e, ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 3, 6), 1, 1, 1, 1, 1, 1);
    ggml_conv_3d_concat_pad_spatial_gemm_set_lowering(cc, 2);
    EXPECT_EQ(param(cc, 6), 2);
    ggml_tensor* rn = ggml_rms_norm_channels_silu(c, e, ggml_new_tensor_1d(c, GGML_TYPE_F32, 3), 1e-6f);
    ggml_rms_norm_channels_set_lowering(rn, 6);
    EXPECT_EQ(param(rn, 1), 6);
}

TEST(OpHints, SsmScanFusionAndLowering) {
    auto ctx = make_context(size_t{4} << 20, true);
    ggml_context* c = ctx.get();
    const int d_state = 16, head_dim = 4, n_head = 2, n_tokens = 3, n_seqs = 1;
    // The shapes have to agree for the scan to be built at all: the state, x, dt and A share
    // n_head, while x, dt, B and C share the token and sequence counts. The two settings then sit
    // side by side in slots 0 and 1.
    ggml_tensor* s = ggml_new_tensor_4d(c, GGML_TYPE_F32, d_state, head_dim, n_head, n_seqs);
    ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, head_dim, n_head, n_tokens, n_seqs);
    ggml_tensor* dt = ggml_new_tensor_3d(c, GGML_TYPE_F32, n_head, n_tokens, n_seqs);
    ggml_tensor* A = ggml_new_tensor_2d(c, GGML_TYPE_F32, d_state, n_head);
    ggml_tensor* B = ggml_new_tensor_4d(c, GGML_TYPE_F32, d_state, 1, n_tokens, n_seqs);
    ggml_tensor* C = ggml_new_tensor_4d(c, GGML_TYPE_F32, d_state, 1, n_tokens, n_seqs);
    ggml_tensor* ids = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_seqs);
    ggml_tensor* scan = ggml_ssm_scan(c, s, x, dt, A, B, C, ids);
    ggml_ssm_scan_set_fusion(scan, 1);
    ggml_ssm_scan_set_lowering(scan, 1);
    EXPECT_EQ(param(scan, 0), 1);
    EXPECT_EQ(param(scan, 1), 1);
}

TEST(OpHints, MetalImplicitConvolutionAttachesChannelFastestCopies) {
    auto ctx = make_context(size_t{4} << 20, true);
    ggml_context* c = ctx.get();
    ggml_tensor* kernel = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 2, 32, 5);  // [KW, KH, IC, OC]
    ggml_tensor* input = ggml_new_tensor_4d(c, GGML_TYPE_F32, 9, 7, 32, 2);   // [W, H, IC, N]
    ggml_tensor* conv = ggml_conv_2d_direct(c, kernel, input, 1, 1, 1, 1, 1, 1);
    // Takes the context because it adds nodes: a copy of the kernel in src[2] and one of the input
    // in src[3]. Both move the channel axis to the front, so [3, 2, 32, 5] becomes [32, 3, 2, 5]
    // and [9, 7, 32, 2] becomes [32, 9, 7, 2]. The 32 channels meet the setter's rule that the
    // count be a multiple of 32.
    ggml_conv_2d_direct_set_metal_implicit(c, conv);
    EXPECT_EQ(param(conv, 8), 1);
    ASSERT_NE(conv->src[2], nullptr);
    ASSERT_NE(conv->src[3], nullptr);
    EXPECT_EQ(conv->src[2]->op, GGML_OP_CONT);
    EXPECT_EQ(conv->src[2]->ne[0], 32);
    EXPECT_EQ(conv->src[2]->ne[1], 3);
    EXPECT_EQ(conv->src[2]->ne[2], 2);
    EXPECT_EQ(conv->src[2]->ne[3], 5);
    EXPECT_EQ(conv->src[3]->ne[0], 32);
    EXPECT_EQ(conv->src[3]->ne[1], 9);
    EXPECT_EQ(conv->src[3]->ne[2], 7);
    EXPECT_EQ(conv->src[3]->ne[3], 2);
}

TEST(OpHints, Conv3dCudnnSettings) {
    auto ctx = make_context(size_t{4} << 20, true);
    ggml_context* c = ctx.get();
    ggml_tensor* k = ggml_new_tensor_4d(c, GGML_TYPE_F16, 3, 3, 3, 2 * 4);
    ggml_tensor* in = ggml_new_tensor_4d(c, GGML_TYPE_F32, 8, 8, 8, 2);
    ggml_tensor* bias = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    // The last three arguments are 2 input channels, a batch of 1 and 4 output channels, which
    // fits the kernel's last dimension of 2 * 4 and a bias of length 4. The depth padding is 2, so
    // up to 2 * 2 = 4 replicated slices may be asked for on the left.
    ggml_tensor* conv = ggml_conv_3d_direct(c, k, in, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 4);
    EXPECT_EQ(conv->type, GGML_TYPE_F32);
    ggml_conv_3d_direct_set_cudnn(conv, bias, 1, 1, 3);
    EXPECT_EQ(conv->src[2], bias);
    EXPECT_EQ(param(conv, 12), 1);
    EXPECT_EQ(param(conv, 13), 1);
    EXPECT_EQ(param(conv, 14), 1);
    // The replicate count is stored plus one: 3 becomes 4, and -1, meaning none, becomes 0. A zero
    // slot therefore reads as no replication. Code that uses this slot has to subtract one again.
    EXPECT_EQ(param(conv, 15), 4);

    // This constructor sets the mark in slot 12 itself, with no separate setter call, and gives an
    // F16 result even though the input volume is F32. Slot 11 is the output channel count.
    ggml_tensor* half = ggml_conv_3d_direct_f16(c, k, in, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 4);
    EXPECT_EQ(half->op, GGML_OP_CONV_3D);
    EXPECT_EQ(half->type, GGML_TYPE_F16);
    EXPECT_EQ(half->src[2], nullptr);
    EXPECT_EQ(param(half, 11), 4);
    EXPECT_EQ(param(half, 12), 1);
    EXPECT_EQ(param(half, 13), 0);
    EXPECT_EQ(param(half, 15), 0);  // replicate_depth_left -1: none

    // The result takes the row counts of the two operands, ne[1] of each, giving [3, 2]. Its type
    // is F16, where an ordinary matrix product always yields F32.
    ggml_tensor* mm = ggml_mul_mat_f16(c, ggml_new_tensor_2d(c, GGML_TYPE_F16, 8, 3), ggml_new_tensor_2d(c, GGML_TYPE_F16, 8, 2));
    EXPECT_EQ(mm->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(mm->type, GGML_TYPE_F16);
    EXPECT_EQ(mm->ne[0], 3);
    EXPECT_EQ(mm->ne[1], 2);
}

// Builds a valid convolution with 2 input channels, 1 output channel and padding 1 on every axis.
// The depth padding of 1 limits the replicate count to 2 * 1 = 2, so the cases below that pass -2
// and 3 sit just outside the allowed range of -1 to 2.
ggml_tensor* conv3d(ggml_context* c, ggml_type kernel_type) {
    return ggml_conv_3d_direct(c, ggml_new_tensor_4d(c, kernel_type, 3, 3, 3, 2), ggml_new_tensor_4d(c, GGML_TYPE_F32, 6, 6, 6, 2),
                               1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1);
}

// The channel count goes to both the kernel and the input, as they must agree for the node to be
// built. The cases below choose it to meet or miss the multiple-of-32 rule: 32 passes, while 48
// leaves a remainder of 16. The kernel gives 2 output channels.
ggml_tensor* conv2d(ggml_context* c, int64_t channels) {
    return ggml_conv_2d_direct(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, channels, 2),
                               ggml_new_tensor_4d(c, GGML_TYPE_F32, 8, 8, channels, 1), 1, 1, 1, 1, 1, 1);
}

// Each entry pairs a name with a call that must stop and the text of the condition that stops it.
// The text repeats the assertion as written in the source, so rewording an assertion there, even
// without changing its meaning, calls for the same edit here. Apart from the one fault under test,
// the arguments should be valid, or a different assertion would fire first.
const AssertCase kSetterDeaths[] = {
    {"lowering_on_add", [](ggml_context* c) {
         ggml_tensor* a = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
         ggml_mul_mat_set_lowering(ggml_add(c, a, a), 1);
     }, "a->op == GGML_OP_MUL_MAT || a->op == GGML_OP_MUL_MAT_PACK4"},
    {"im2col_2d_on_1d", [](ggml_context* c) {
         // Passing false builds the 1-D form, whose slot 6 is not 1, so the 2-D setter has to
         // refuse it.
         ggml_tensor* col = ggml_im2col(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 3, 2), ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 2),
                                        1, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
         ggml_im2col_2d_set_lowering(col, 4);
     }, "ggml_get_op_params_i32(tensor, 6) == 1"},
    {"conv3d_replicate_below", [](ggml_context* c) { ggml_conv_3d_direct_set_cudnn(conv3d(c, GGML_TYPE_F16), nullptr, 0, 0, -2); },
     "replicate_depth_left >= -1 && replicate_depth_left < INT_MAX && replicate_depth_left <= 2LL * tensor->op_params[5]"},
    {"conv3d_replicate_above", [](ggml_context* c) { ggml_conv_3d_direct_set_cudnn(conv3d(c, GGML_TYPE_F16), nullptr, 0, 0, 3); },
     "replicate_depth_left >= -1 && replicate_depth_left < INT_MAX && replicate_depth_left <= 2LL * tensor->op_params[5]"},
    {"conv3d_round_bf16_on_f16", [](ggml_context* c) {
         // The result is F16 and the first flag asks for bf16 rounding, a pair the setter rejects.
         // The kernel is F16 and the replicate count is -1, so neither of those checks can fire
         // instead.
         ggml_tensor* k = ggml_new_tensor_4d(c, GGML_TYPE_F16, 3, 3, 3, 2);
         ggml_tensor* in = ggml_new_tensor_4d(c, GGML_TYPE_F16, 6, 6, 6, 2);
         ggml_tensor* half = ggml_conv_3d_direct_f16(c, k, in, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1);
         ggml_conv_3d_direct_set_cudnn(half, nullptr, 1, 0, -1);
     }, "tensor->type != GGML_TYPE_F16 || !round_bf16"},
    {"conv3d_f32_kernel", [](ggml_context* c) { ggml_conv_3d_direct_set_cudnn(conv3d(c, GGML_TYPE_F32), nullptr, 0, 0, -1); },
     "tensor->src[0]->type == GGML_TYPE_F16"},
    {"metal_implicit_after_cudnn", [](ggml_context* c) {
         // With 32 channels the layout rule is met, which leaves the earlier mark in slot 7 as the
         // reason to stop. The two marks exclude each other.
         ggml_tensor* conv = conv2d(c, 32);
         ggml_conv_2d_direct_set_cudnn(conv);
         ggml_conv_2d_direct_set_metal_implicit(c, conv);
     }, "tensor && tensor->op == GGML_OP_CONV_2D && ggml_get_op_params_i32(tensor, 7) == 0"},
    {"metal_implicit_channels", [](ggml_context* c) { ggml_conv_2d_direct_set_metal_implicit(c, conv2d(c, 48)); },
     "ggml_is_contiguous(tensor->src[0]) && tensor->src[0]->ne[2] % 32 == 0"},
    {"cudnn_bias_unmarked", [](ggml_context* c) {
         // The bias length of 2 matches the output channels, so the missing mark in slot 7 is what
         // stops the call.
         ggml_conv_2d_direct_set_cudnn_bias(conv2d(c, 4), ggml_new_tensor_1d(c, GGML_TYPE_F16, 2));
     }, "ggml_get_op_params_i32(tensor, 7) == 1"},
    {"norm_cuda_on_f32", [](ggml_context* c) { ggml_norm_set_cuda_f16(ggml_norm(c, ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), 1e-5f)); },
     "tensor && tensor->op == GGML_OP_NORM && tensor->type == GGML_TYPE_F16"},
    {"group_norm_affine_length", [](ggml_context* c) {
         // The normalised tensor has 6 channels. The scale of length 4 breaks the rule while the
         // bias of length 6 keeps it, so one wrong length must be enough to stop.
         ggml_tensor* gn = ggml_group_norm(c, ggml_new_tensor_3d(c, GGML_TYPE_F16, 4, 4, 6), 2, 1e-5f);
         ggml_group_norm_set_cuda_affine_f16(gn, ggml_new_tensor_1d(c, GGML_TYPE_F16, 4), ggml_new_tensor_1d(c, GGML_TYPE_F16, 6));
     }, "scale->ne[0] == tensor->ne[2] && bias->ne[0] == tensor->ne[2]"},
    {"mul_mat_f16_types", [](ggml_context* c) {
         ggml_mul_mat_f16(c, ggml_new_tensor_2d(c, GGML_TYPE_F16, 4, 2), ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 2));
     }, "a->type == GGML_TYPE_F16 && b->type == GGML_TYPE_F16"},
    {"conv3d_f16_kernel_type", [](ggml_context* c) {
         ggml_conv_3d_direct_f16(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 3, 2), ggml_new_tensor_4d(c, GGML_TYPE_F32, 6, 6, 6, 2),
                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1);
     }, "a->type == GGML_TYPE_F16"},
    {"ssm_scan_lowering_on_conv", [](ggml_context* c) {
         // The convolution itself is valid, so the node is built and the stop comes from the scan
         // setter looking at the operation.
         ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 6, 5, 1);
         ggml_ssm_scan_set_lowering(ggml_ssm_conv(c, x, ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 5)), 1);
     }, "tensor->op == GGML_OP_SSM_SCAN"},
};

class OpHintChecks : public ::testing::TestWithParam<AssertCase> {};

TEST_P(OpHintChecks, StopWithTheConditionText) {
    // The call runs in a child process, so the abort ends the child and leaves the test program
    // running. The context is created inside that call, which leaves nothing to clean up in the
    // parent.
    EXPECT_DEATH(call_in_fresh_context(GetParam()), assert_failure(GetParam().condition));
}

// The entry names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Setters, OpHintChecks, ::testing::ValuesIn(kSetterDeaths), assert_case_name);

// --- CPU lowering 1: normalised Walsh-Hadamard transform of src1 ---

std::vector<float> fwht_reference(const float* x, int n) {
    // The factor 1/sqrt(n) makes the transform orthonormal, so applying it twice gives the input
    // back up to rounding. For n = 4 the factor is 0.5.
    const float s = 1.0f / std::sqrt(static_cast<float>(n));
    std::vector<float> y(x, x + n);
    for (float& v : y) {
        v = v * s;
    }
    // Each pass combines elements h apart, with h doubling. For {1, 1, 1, 1} the scaled row is
    // four times 0.5; h = 1 gives {1, 0, 1, 0} and h = 2 gives {2, 0, 0, 0}. The length must be a
    // power of two: with n = 6 the pass for h = 4 would reach index 7.
    for (int h = 1; h < n; h *= 2) {
        for (int i = 0; i < n; i += 2 * h) {
            for (int j = i; j < i + h; ++j) {
                // Both inputs are read before either is written, because the sum overwrites y[j]
                // while the difference still needs its old value.
                const float u = y[j];
                const float w = y[j + h];
                y[j] = u + w;
                y[j + h] = u - w;
            }
        }
    }
    return y;
}

ggml_tensor* hadamard_product(ggml_context* c, int n, int rows, const std::vector<float>& x, ggml_op op) {
    ggml_tensor* a = ggml_new_tensor_2d(c, GGML_TYPE_F32, n, n);
    // Filling the matrix with NaN proves that lowering 1 computes from src1 alone: a single read
    // of src0 that reached the sum would turn the result into NaN.
    for (int64_t i = 0; i < ggml_nelements(a); ++i) {
        static_cast<float*>(a->data)[i] = NAN;  // never read
    }
    ggml_tensor* b = ggml_new_tensor_2d(c, GGML_TYPE_F32, n, rows);
    // Copies as many bytes as x holds without checking them against the tensor, so callers must
    // pass exactly n * rows values. The context must also have memory for tensor data, since the
    // operands are filled before the graph runs.
    std::memcpy(b->data, x.data(), x.size() * 4);
    ggml_tensor* out = op == GGML_OP_MUL_MAT_PACK4 ? ggml_mul_mat_pack4(c, a, b) : ggml_mul_mat(c, a, b);
    ggml_mul_mat_set_lowering(out, 1);
    return out;
}

TEST(HadamardLowering, WorkedExamples) {
    auto ctx = make_context();
    // The first row is a unit vector, which spreads to 0.5 in every place; the second is constant,
    // which gathers into a single 2. All intermediate values are exact in binary, so plain
    // equality is enough.
    ggml_tensor* out = hadamard_product(ctx.get(), 4, 2, {1, 0, 0, 0, 1, 1, 1, 1}, GGML_OP_MUL_MAT);
    compute(ctx.get(), out, 2);
    EXPECT_EQ(floats(out), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 2, 0, 0, 0}));
}

TEST(HadamardLowering, MatchesTheButterflyOnEveryRow) {
    for (ggml_op op : {GGML_OP_MUL_MAT, GGML_OP_MUL_MAT_PACK4}) {
        for (int threads : {1, 3, 8}) {
            auto ctx = make_context();
            // Eleven rows do not divide evenly among 3 or 8 threads, so rows that are skipped or
            // done twice at the borders would show. With n = 64 the factor is 1/8 and scaling is
            // exact, so the bit comparison tests the order of the additions and subtractions.
            const int n = 64, rows = 11;
            std::vector<float> x(n * rows);
            std::mt19937 rng(5);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            for (float& v : x) {
                v = dist(rng);
            }
            ggml_tensor* out = hadamard_product(ctx.get(), n, rows, x, op);
            compute(ctx.get(), out, threads);
            for (int r = 0; r < rows; ++r) {
                const std::vector<float> ref = fwht_reference(x.data() + r * n, n);
                for (int j = 0; j < n; ++j) {
                    ASSERT_EQ(bits(static_cast<const float*>(out->data)[r * n + j]), bits(ref[j]))
                        << ggml_op_name(op) << " threads " << threads << " row " << r << " col " << j;
                }
            }
        }
    }
}

TEST(HadamardLowering, OtherLoweringsComputeTheProduct) {
    auto ctx = make_context();
    ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 4);
    ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3);
    fill_random(a, 1);
    fill_random(b, 2);
    ggml_tensor* hinted = ggml_mul_mat(ctx.get(), a, b);
    ggml_mul_mat_set_lowering(hinted, 1);
    // The later call replaces the 1, so the node goes back to the ordinary product. As a is random
    // and no Hadamard matrix, a transform done by mistake would give different numbers.
    ggml_mul_mat_set_lowering(hinted, 4);
    ggml_tensor* plain = ggml_mul_mat(ctx.get(), a, b);
    ggml_tensor* full_f32 = ggml_mul_mat(ctx.get(), a, b);
    ggml_mul_mat_set_lowering(full_f32, 5);  // a Metal setting: nothing changes here
    compute(ctx.get(), hinted, 2);
    compute(ctx.get(), plain, 2);
    compute(ctx.get(), full_f32, 2);
    EXPECT_EQ(floats(hinted), floats(plain));
    EXPECT_EQ(floats(full_f32), floats(plain));
}

TEST(HadamardLowering, NonPowerOfTwoRowsStop) {
    // Neither building the node nor setting the lowering looks at the row length; the check fires
    // when the kernel runs. For 6, the test 6 & 5 gives 4, not 0, so it stops.
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            compute(ctx.get(), hadamard_product(ctx.get(), 6, 1, std::vector<float>(6, 1.0f), GGML_OP_MUL_MAT), 1);
        },
        assert_failure("(n & (n - 1)) == 0"));
}

TEST(HadamardLowering, HalfRowsStop) {
    // The row length of 4 is a valid power of two, so the type alone causes the stop. The expected
    // text is a message of its own and not an assertion's condition, which is why it is given
    // directly.
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 4, 4);
            ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 4, 1);
            ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
            ggml_mul_mat_set_lowering(out, 1);
            compute(ctx.get(), out, 1);
        },
        "fatal error - fwht is F32 only");
}

// --- marks the CPU kernels refuse when they reach them anyway ---

TEST(CpuKernelChecks, HalfResultMatrixProductStops) {
    // The node can be built, and the product kernel stops at run time: it expects 4-byte results,
    // but an F16 result has a stride of 2 bytes between elements.
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 8, 4);
            ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 8, 2);
            compute(ctx.get(), ggml_mul_mat_f16(ctx.get(), a, b), 1);
        },
        assert_failure("nb0 == sizeof(float)"));
}

TEST(CpuKernelChecks, Conv3dMarkedForCudnnStops) {
    // The F16 kernel lets the setter accept the node, which puts 1 in slot 12. The CPU kernel
    // requires 0 there, so it stops instead of computing while ignoring the mark.
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* conv = conv3d(ctx.get(), GGML_TYPE_F16);
            ggml_conv_3d_direct_set_cudnn(conv, nullptr, 0, 0, -1);
            compute(ctx.get(), conv, 1);
        },
        assert_failure("dst->op_params[12] == 0"));
}

TEST(CpuKernelChecks, KernelLessOperationStopsThePlanner) {
    // The stop comes while the work is being planned, when the number of tasks per node is chosen,
    // so no thread has started on the node yet.
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 40, 3, 2);
            compute(ctx.get(), ggml_flash_attn_f16_head40(ctx.get(), q, q, q, 1.0f), 2);
        },
        "ggml_get_n_tasks: op not implemented: FLASH_ATTN_F16_HEAD40");
}

// --- RMS_NORM + MUL fusion ---

struct NormMul {
    // Owns the memory behind the three raw pointers below, so they are valid for as long as this
    // struct, or the one it was moved into, is alive.
    tensor_ext_test::GgmlContext ctx;
    ggml_tensor* norm;
    ggml_tensor* out;
    ggml_cgraph* graph;
};

// x [8, 3] normalised per row, times w; `second_use` makes the norm feed another node too
NormMul build_norm_mul(int64_t w_ne0, bool second_use) {
    NormMul g{make_context(), nullptr, nullptr, nullptr};
    ggml_context* c = g.ctx.get();
    ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 3);
    // A width of 8 gives one weight per column, shared by the 3 rows; a width of 1 gives a single
    // weight for the whole tensor. The fusion tests use both, as the second must not be fused.
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, w_ne0, 1);
    fill_random(x, 7);
    fill_random(w, 8);
    g.norm = ggml_rms_norm(c, x, 1e-5f);
    g.out = ggml_mul(c, g.norm, w);
    g.graph = ggml_new_graph(c);
    ggml_build_forward_expand(g.graph, g.out);
    if (second_use) {
        // A second reader of the norm needs its values in memory, so the norm can no longer be
        // folded into the multiplication. The extra node is appended after the product and its own
        // result is not examined.
        ggml_build_forward_expand(g.graph, ggml_scale(c, g.norm, 2.0f));
    }
    // a sentinel shows whether the norm's own buffer was written
    std::memset(g.norm->data, 0xFF, ggml_nbytes(g.norm));
    return g;
}

// True if every byte still has the 0xFF that build_norm_mul wrote. Four such bytes form a NaN,
// which normalising finite inputs does not produce, so a stored norm always changes the pattern.
// Call it after the graph has run; before that it is true in any case.
bool norm_buffer_untouched(const NormMul& g) {
    const uint8_t* p = static_cast<const uint8_t*>(g.norm->data);
    for (size_t i = 0; i < ggml_nbytes(g.norm); ++i) {
        if (p[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

std::vector<float> norm_mul_reference(const NormMul& g) {
    const ggml_tensor* x = g.norm->src[0];
    const ggml_tensor* w = g.out->src[1];
    std::vector<float> ref;
    // The 3 rows of 8, like the 1e-5f below, repeat the numbers in build_norm_mul and have to
    // change together with them.
    for (int r = 0; r < 3; ++r) {
        const float* xr = static_cast<const float*>(x->data) + 8 * r;
        double sum = 0.0;
        for (int j = 0; j < 8; ++j) {
            // The square is formed in float and only then widened, and the sum is kept in double
            // until the mean is narrowed again. Changing any of these steps can alter the last bit
            // and break the exact comparison.
            sum += static_cast<double>(xr[j] * xr[j]);
        }
        const float mean = static_cast<float>(sum / 8);
        const float scale = 1.0f / std::sqrt(1e-5f + mean);
        for (int j = 0; j < 8; ++j) {
            // The input is scaled first and the weight applied second. Multiplying scale and
            // weight together beforehand would round differently. A weight tensor of width 1 is
            // read at index 0 for every column.
            ref.push_back((xr[j] * scale) * static_cast<const float*>(w->data)[w->ne[0] == 1 ? 0 : j]);
        }
    }
    return ref;
}

void expect_bits(const std::vector<float>& got, const std::vector<float>& ref) {
    // A size mismatch leaves this helper at once, before the loop can index past the shorter
    // vector. It does not end the calling test, which goes on to its next line.
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(bits(got[i]), bits(ref[i])) << i;
    }
}

TEST(RmsNormMulFusion, FusedAndUnfusedAreBitEqual) {
    for (int threads : {1, 2, 4}) {
        // The graph is built anew for each run, because running it may use up the sentinel. The
        // fixed seeds give both variants the same inputs, so their outputs can be compared
        // directly.
        NormMul fused = build_norm_mul(8, false);
        ggml_graph_compute_with_ctx(fused.ctx.get(), fused.graph, threads);
        EXPECT_TRUE(norm_buffer_untouched(fused));  // fused: the norm is never stored

        NormMul unfused = build_norm_mul(8, true);  // the norm has two users
        ggml_graph_compute_with_ctx(unfused.ctx.get(), unfused.graph, threads);
        EXPECT_FALSE(norm_buffer_untouched(unfused));

        expect_bits(floats(fused.out), floats(unfused.out));
        expect_bits(floats(fused.out), norm_mul_reference(fused));
    }
}

TEST(RmsNormMulFusion, ScalarPerRowWeightIsNotFused) {
    // A weight one element wide must take the separate path: the norm gets stored, and the product
    // still matches the reference, which then uses the same weight for all columns.
    NormMul g = build_norm_mul(1, false);
    ggml_graph_compute_with_ctx(g.ctx.get(), g.graph, 2);
    EXPECT_FALSE(norm_buffer_untouched(g));
    expect_bits(floats(g.out), norm_mul_reference(g));
}

// The switch is read once when the CPU back end initialises, so each setting runs in a
// fresh process: exit code 0 when the norm was stored (not fused), 1 when fused.
int run_norm_mul_with_env(const char* value) {
    // Has to come before the graph runs, since the value read first holds for the rest of the
    // process. The last argument replaces a value inherited from the surroundings, so the result
    // does not depend on how the tests were launched.
    setenv("GGML_CPU_DISABLE_FUSION", value, 1);
    NormMul g = build_norm_mul(8, false);
    ggml_graph_compute_with_ctx(g.ctx.get(), g.graph, 2);
    return norm_buffer_untouched(g) ? 1 : 0;
}

TEST(RmsNormMulFusion, EnvironmentSwitch) {
    // The back end reads the switch once per process, so each value needs a process that starts
    // afresh, which an emulated run cannot start.
    if (test_support::runs_under_emulator()) GTEST_SKIP() << "needs a new process of the test program";
    // The threadsafe style starts the test program again for each check, so the switch is read
    // afresh. The fast style would fork this process, in which earlier tests may already have run
    // the CPU code and fixed the setting.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Of the three values tried, "1" turns fusion off, and "0" and "true" leave it on; a merely
    // non-empty value is not enough. Exit code 0 means the norm was stored, 1 that it was fused.
    EXPECT_EXIT(std::exit(run_norm_mul_with_env("1")), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(run_norm_mul_with_env("0")), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(std::exit(run_norm_mul_with_env("true")), ::testing::ExitedWithCode(1), "");
}

// --- what the CPU back end agrees to compute ---

struct BackendFree {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using Backend = std::unique_ptr<ggml_backend, BackendFree>;

TEST(CpuSupport, RefusesOperationsWithoutKernelsAndUnhonouredMarks) {
    Backend cpu(ggml_backend_cpu_init());
    ASSERT_TRUE(cpu);
    auto ctx = make_context(size_t{8} << 20, true);
    ggml_context* c = ctx.get();
    // Builds a tensor of a given type with trailing dimensions of 1. The nodes in this test are
    // just asked about and never computed, so their contents do not matter.
    auto t = [c](ggml_type type, int64_t a, int64_t b = 1, int64_t d = 1, int64_t e = 1) {
        return ggml_new_tensor_4d(c, type, a, b, d, e);
    };

    ggml_tensor* q16 = t(GGML_TYPE_F16, 64, 4, 2);
    ggml_tensor* q40 = t(GGML_TYPE_F16, 40, 4, 2);
    ggml_tensor* vol = t(GGML_TYPE_F32, 4, 4, 2, 3);
    ggml_tensor* gamma = t(GGML_TYPE_F32, 3);
    ggml_tensor* ev = t(GGML_TYPE_F32, 8);
    ggml_tensor* i8 = t(GGML_TYPE_I8, 64, 4, 2);
    // These nodes can all be built, as building does not ask any back end. The CPU has to answer
    // no when queried, or a graph holding one would get as far as the planner and abort there.
    const std::vector<ggml_tensor*> kernel_less = {
        ggml_sage_attn2(c, q16, q16, q16, 0, 1.0f),
        ggml_sage_attn2_i8(c, i8, i8, q16, t(GGML_TYPE_F32, 4, 2), t(GGML_TYPE_F32, 1, 2), 0, 1.0f),
        ggml_convrot_linear(c, t(GGML_TYPE_I8, 16, 4), t(GGML_TYPE_F32, 16, 2), t(GGML_TYPE_F32, 4), nullptr, 8),
        ggml_conv_3d_concat_pad_spatial_gemm(c, vol, vol, t(GGML_TYPE_F32, 3, 3, 3, 6), 1, 1, 1, 1, 1, 1),
        ggml_rms_norm_channels(c, vol, gamma, 1e-6f),
        ggml_rms_norm_channels_silu(c, vol, gamma, 1e-6f),
        ggml_rms_norm_channels_silu_f16(c, vol, gamma, 1e-6f),
        ggml_rms_norm_channels_add_bias_silu(c, vol, gamma, gamma, 1e-6f),
        ggml_rope_interleaved_pairs(c, ev, ev, ev, ev),
        ggml_flash_attn_f16_head40(c, q40, q40, q40, 1.0f),
    };
    for (ggml_tensor* node : kernel_less) {
        EXPECT_FALSE(ggml_backend_supports_op(cpu.get(), node)) << ggml_op_name(node->op);
    }

    ggml_tensor* a32 = t(GGML_TYPE_F32, 8, 4);
    ggml_tensor* b32 = t(GGML_TYPE_F32, 8, 3);
    ggml_tensor* a16 = t(GGML_TYPE_F16, 8, 4);
    ggml_tensor* b16 = t(GGML_TYPE_F16, 8, 3);
    ggml_tensor* x = t(GGML_TYPE_F32, 5, 3, 2);
    ggml_tensor* w = t(GGML_TYPE_F32, 4, 3);
    // Several entries have a close relative in the refused list below, differing in a type, a mark
    // or a shape. Together they pin down where the border runs: the F32 norm is accepted and the
    // F16 one refused, and a depthwise src1 with 4 channels is accepted and one with 8 refused.
    const std::vector<ggml_tensor*> computable = {
        ggml_mul_mat(c, a32, b32),
        ggml_mul_mat_pack4(c, a32, b32),
        ggml_mul_mat_pack4(c, a16, b16),
        ggml_mul_mat_acc(c, a32, b32, t(GGML_TYPE_F32, 4, 3)),
        ggml_snake_1d(c, a32, t(GGML_TYPE_F32, 8)),
        ggml_ssm_conv_causal_silu(c, x, w, t(GGML_TYPE_F32, 3)),
        ggml_round_bf16(c, a16),
        ggml_unary(c, a32, GGML_UNARY_OP_RSQRT),
        ggml_col2im_1d(c, t(GGML_TYPE_F32, 6, 4), 2, 2, 1),
        ggml_norm(c, a32, 1e-5f),
        ggml_conv_2d_direct(c, t(GGML_TYPE_F32, 3, 3, 2, 2), t(GGML_TYPE_F32, 8, 8, 2), 1, 1, 1, 1, 1, 1),
        ggml_mul_mat(c, t(GGML_TYPE_I2_S, 128, 4), t(GGML_TYPE_F32, 128, 3)),
        ggml_mul_mat_add(c, t(GGML_TYPE_I8_S, 8, 4), t(GGML_TYPE_I8_S, 8, 3), t(GGML_TYPE_F32, 4)),
        ggml_mul_mat_add(c, t(GGML_TYPE_I8_S, 8, 1, 4), t(GGML_TYPE_I8_S, 8, 3, 4), t(GGML_TYPE_F32, 4)),
        ggml_cpy(c, t(GGML_TYPE_I8_S, 8, 4), t(GGML_TYPE_I8_S, 8, 4)),
        ggml_cont(c, ggml_transpose(c, t(GGML_TYPE_I8_S, 8, 4))),
    };
    for (ggml_tensor* node : computable) {
        EXPECT_TRUE(ggml_backend_supports_op(cpu.get(), node)) << ggml_op_name(node->op);
    }

    // Six is no power of two, so the kernel would abort on this node. The support query has to
    // apply the same test and refuse it beforehand.
    ggml_tensor* hadamard6 = ggml_mul_mat(c, t(GGML_TYPE_F32, 6, 6), t(GGML_TYPE_F32, 6, 2));
    ggml_mul_mat_set_lowering(hadamard6, 1);
    // The same convolution without the mark is in the list of computable nodes, so the refusal can
    // come only from the setter call below.
    ggml_tensor* cudnn2d = ggml_conv_2d_direct(c, t(GGML_TYPE_F32, 3, 3, 2, 2), t(GGML_TYPE_F32, 8, 8, 2), 1, 1, 1, 1, 1, 1);
    ggml_conv_2d_direct_set_cudnn(cudnn2d);
    ggml_tensor* k3 = t(GGML_TYPE_F16, 3, 3, 3, 2);
    ggml_tensor* v3 = t(GGML_TYPE_F32, 6, 6, 6, 2);
    ggml_tensor* cudnn3d = ggml_conv_3d_direct(c, k3, v3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1);
    ggml_conv_3d_direct_set_cudnn(cudnn3d, nullptr, 0, 0, -1);
    // A refusal here lets a scheduler look for another back end. A wrong yes would send the node
    // to a CPU kernel that stops or ignores what the mark asks for.
    const std::vector<ggml_tensor*> refused = {
        ggml_mul_mat_f16(c, a16, b16),
        ggml_mul_mat_pack4(c, a32, b16),  // src1 neither F32 nor the vector-dot type of F32
        hadamard6,
        cudnn2d,
        cudnn3d,
        ggml_conv_3d_direct_f16(c, k3, v3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1),
        ggml_norm(c, a16, 1e-5f),
        ggml_group_norm(c, t(GGML_TYPE_F16, 4, 4, 6), 2, 1e-5f),
        ggml_snake_1d(c, vol, t(GGML_TYPE_F32, 4)),
        ggml_mul_mat(c, t(GGML_TYPE_I8_S, 8, 4), b32),  // i8_s has no dot product of its own
        // a depthwise src1 with twice the channels would be broadcast, which the kernel does not do
        ggml_mul_mat_add(c, t(GGML_TYPE_I8_S, 8, 1, 4), t(GGML_TYPE_I8_S, 8, 3, 8), t(GGML_TYPE_F32, 4)),
        // the in-band types have no row conversions, so only same-type copies move them
        ggml_cpy(c, a32, t(GGML_TYPE_I8_S, 8, 4)),
        ggml_cpy(c, t(GGML_TYPE_I8_S, 8, 4), a32),
        ggml_cpy(c, t(GGML_TYPE_F32, 128, 2), t(GGML_TYPE_I2_S, 128, 2)),
        ggml_get_rows(c, t(GGML_TYPE_I8_S, 8, 4), t(GGML_TYPE_I32, 2)),
        ggml_get_rows(c, t(GGML_TYPE_I2_S, 128, 4), t(GGML_TYPE_I32, 2)),
    };
    for (ggml_tensor* node : refused) {
        EXPECT_FALSE(ggml_backend_supports_op(cpu.get(), node)) << ggml_op_name(node->op);
    }
}

// --- a scheduler meeting a node no back end supports ---

struct SchedFree {
    // Lets a unique_ptr release the scheduler through the library. The pointer skips this call
    // when it is empty, so a failed creation needs no extra check here.
    void operator()(ggml_backend_sched_t s) const { ggml_backend_sched_free(s); }
};

TEST(Scheduler, UnplaceableNodeFailsWithAnErrorInsteadOfAborting) {
    Backend cpu(ggml_backend_cpu_init());
    // The scheduler keeps using the back end it is given, so cpu is declared first and therefore
    // destroyed after it. With the CPU as the sole entry, a node it refuses has nowhere else to
    // go.
    ggml_backend_t backends[] = {cpu.get()};
    std::unique_ptr<ggml_backend_sched, SchedFree> sched(
        ggml_backend_sched_new(backends, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, true));
    ASSERT_TRUE(sched);

    auto ctx = make_context(size_t{4} << 20, true);
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 64, 4, 2);
    ggml_set_input(q);
    ggml_tensor* attn = ggml_sage_attn2(ctx.get(), q, q, q, 0, 1.0f);
    // The cast by itself is something the CPU can do, so the graph mixes a node that can be placed
    // with one that cannot. The one bad node must be enough to make the whole allocation fail.
    ggml_tensor* out = ggml_cast(ctx.get(), attn, GGML_TYPE_F32);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);

    EXPECT_FALSE(ggml_backend_sched_alloc_graph(sched.get(), graph));
    ggml_backend_sched_reset(sched.get());
    // After the reset no allocation is in place, so computing tries to allocate by itself and
    // meets the same node. This path has to report a status as well, not abort or claim success.
    EXPECT_NE(ggml_backend_sched_graph_compute(sched.get(), graph), GGML_STATUS_SUCCESS);

    // the same scheduler still runs graphs it can place
    ggml_backend_sched_reset(sched.get());
    // A second context keeps the new graph free of tensors from the failed one, while the
    // scheduler is reused on purpose to show that the failure left no lasting state behind.
    auto ctx2 = make_context(size_t{4} << 20, true);
    ggml_tensor* x = ggml_new_tensor_1d(ctx2.get(), GGML_TYPE_F32, 4);
    ggml_set_input(x);
    ggml_tensor* y = ggml_unary(ctx2.get(), x, GGML_UNARY_OP_RSQRT);
    ggml_cgraph* g2 = ggml_new_graph(ctx2.get());
    ggml_build_forward_expand(g2, y);
    // The order from here matters: allocation gives x its memory, then the input is written, the
    // graph runs, and the result is read back. Writing x any earlier would have no buffer to write
    // to, hence the assertion that ends the test.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g2));
    const float xv[] = {4, 16, 0.25f, 1};
    ggml_backend_tensor_set(x, xv, 0, sizeof(xv));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g2), GGML_STATUS_SUCCESS);
    float yv[4];
    ggml_backend_tensor_get(y, yv, 0, sizeof(yv));
    // One over the square root: 4 gives 0.5, 16 gives 0.25, 0.25 gives 2 and 1 stays 1. The inputs
    // are powers of four, so the results are exact in binary and can be compared without a
    // tolerance.
    EXPECT_EQ(yv[0], 0.5f);
    EXPECT_EQ(yv[1], 0.25f);
    EXPECT_EQ(yv[2], 2.0f);
    EXPECT_EQ(yv[3], 1.0f);
}

}  // namespace
