// Hints and lowering settings on standard operations, and result-type variants of standard
// constructors. A hint steers how a back end computes a node without changing what the node
// means; it lives in a free op_params slot or a free source slot of the node.

#include "../ggml-impl.h"
#include "ggml-ext-ops.h"
#include "ext-ops-impl.h"

#include <limits.h>

// result-type variants

struct ggml_tensor * ggml_mul_mat_f16(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b) {
    // Both operands must already be half precision. The product is then F16 as well, where
    // ggml_mul_mat gives F32.
    GGML_ASSERT(a->type == GGML_TYPE_F16 && b->type == GGML_TYPE_F16);
    return ggml_mul_mat_typed(ctx, a, b, GGML_TYPE_F16);
}

struct ggml_tensor * ggml_conv_3d_direct_f16(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        int                   s0,
        int                   s1,
        int                   s2,
        int                   p0,
        int                   p1,
        int                   p2,
        int                   d0,
        int                   d1,
        int                   d2,
        int                   c,
        int                   n,
        int                   oc) {
    // The kernel must be F16, but the input may also be F32, and the result is F16 in both cases.
    GGML_ASSERT(a->type == GGML_TYPE_F16);
    GGML_ASSERT(b->type == GGML_TYPE_F16 || b->type == GGML_TYPE_F32);

    struct ggml_tensor * result =
        ggml_conv_3d_direct_typed(ctx, a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2, c, n, oc, GGML_TYPE_F16);
    // Marks the node with no bias, no BF16 rounding, mode 0 and no left replication. The rounding
    // argument has to be 0 here, since the setter refuses it for an F16 result. A later call to
    // the setter replaces all of these values.
    ggml_conv_3d_direct_set_cudnn(result, NULL, 0, 0, -1);

    return result;
}

// MUL_MAT

void ggml_mul_mat_set_lowering(struct ggml_tensor * a, int lowering) {
    GGML_ASSERT(a->op == GGML_OP_MUL_MAT || a->op == GGML_OP_MUL_MAT_PACK4);
    // shares its slot with ggml_mul_mat_set_hint: the last call wins
    ggml_set_op_params_i32(a, 1, lowering);
}

// CONCAT, NORM, GROUP_NORM

void ggml_concat_set_lowering(struct ggml_tensor * tensor, int lowering) {
    // Slot 0 already holds the concat dimension, so the lowering goes into slot 1.
    GGML_ASSERT(tensor->op == GGML_OP_CONCAT);
    ggml_set_op_params_i32(tensor, 1, lowering);
}

// Only an F16 norm is accepted. Slot 0 keeps the epsilon, and slot 1 carries the flag.
void ggml_norm_set_cuda_f16(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor && tensor->op == GGML_OP_NORM && tensor->type == GGML_TYPE_F16);
    ggml_set_op_params_i32(tensor, 1, 1);
}

// Attaches an affine step to the group norm. Scale and bias need one F16 value per channel, and
// channels are ne[2], so a [64, 64, 320, 1] result takes two tensors with ne[0] = 320. Slots 0 and
// 1 hold the group count and epsilon, which leaves slot 2 for the flag.
void ggml_group_norm_set_cuda_affine_f16(
        struct ggml_tensor * tensor,
        struct ggml_tensor * scale,
        struct ggml_tensor * bias) {
    GGML_ASSERT(tensor && tensor->op == GGML_OP_GROUP_NORM && tensor->type == GGML_TYPE_F16);
    GGML_ASSERT(scale && bias && scale->type == GGML_TYPE_F16 && bias->type == GGML_TYPE_F16);
    GGML_ASSERT(scale->ne[0] == tensor->ne[2] && bias->ne[0] == tensor->ne[2]);

    tensor->src[1] = scale;
    tensor->src[2] = bias;
    ggml_set_op_params_i32(tensor, 2, 1);
}

// IM2COL

void ggml_im2col_2d_set_lowering(struct ggml_tensor * tensor, int lowering) {
    GGML_ASSERT(tensor->op == GGML_OP_IM2COL || tensor->op == GGML_OP_IM2COL_FAST_1D);
    // Slot 6 is the is_2D flag of im2col, so a node built for one dimension stops here. Slot 7 is
    // the first one after the standard parameters.
    GGML_ASSERT(ggml_get_op_params_i32(tensor, 6) == 1);
    ggml_set_op_params_i32(tensor, 7, lowering);
}

void ggml_im2col_3d_set_lowering(struct ggml_tensor * tensor, int lowering) {
    // The strides, paddings, dilations and channel count fill slots 0 to 9, so the lowering takes
    // slot 10.
    GGML_ASSERT(tensor->op == GGML_OP_IM2COL_3D);
    ggml_set_op_params_i32(tensor, 10, lowering);
}

// CONV_2D

void ggml_conv_2d_direct_set_cudnn(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor && tensor->op == GGML_OP_CONV_2D);
    ggml_set_op_params_i32(tensor, 7, 1);
}

// Call ggml_conv_2d_direct_set_cudnn first, because slot 7 must already be 1. The bias holds one
// F16 value per output channel (ne[2]).
void ggml_conv_2d_direct_set_cudnn_bias(struct ggml_tensor * tensor, struct ggml_tensor * bias) {
    GGML_ASSERT(tensor && tensor->op == GGML_OP_CONV_2D);
    GGML_ASSERT(ggml_get_op_params_i32(tensor, 7) == 1);
    GGML_ASSERT(bias && bias->type == GGML_TYPE_F16 && ggml_nelements(bias) == tensor->ne[2]);
    tensor->src[2] = bias;
}

// Call this before the node is added to a graph: the two permuted copies are new nodes, computed
// only if the graph reaches them as sources. It refuses a node that already has the slot 7 flag,
// whose src[2] may hold a bias. The original kernel and input stay in src[0] and src[1].
void ggml_conv_2d_direct_set_metal_implicit(struct ggml_context * ctx, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor && tensor->op == GGML_OP_CONV_2D && ggml_get_op_params_i32(tensor, 7) == 0);
    GGML_ASSERT(tensor->src[0]->type == GGML_TYPE_F32 && tensor->src[1]->type == GGML_TYPE_F32);
    // Input channels must be a multiple of 32: 64 passes, 48 does not.
    GGML_ASSERT(ggml_is_contiguous(tensor->src[0]) && tensor->src[0]->ne[2] % 32 == 0);

    // channels fastest, so the GEMM's K index runs contiguously through kernel and input
    tensor->src[2] = ggml_cont(ctx, ggml_permute(ctx, tensor->src[0], 1, 2, 0, 3)); // [IC, KW, KH, OC]
    tensor->src[3] = ggml_cont(ctx, ggml_permute(ctx, tensor->src[1], 1, 2, 0, 3)); // [IC, W, H, N]
    ggml_set_op_params_i32(tensor, 8, 1);
}

// CONV_3D

void ggml_conv_3d_direct_set_cudnn(
        struct ggml_tensor * tensor,
        struct ggml_tensor * bias,
        int                  round_bf16,
        int                  mode,
        int                  replicate_depth_left) {
    GGML_ASSERT(tensor && tensor->op == GGML_OP_CONV_3D);
    GGML_ASSERT(ggml_get_op_params_i32(tensor, 14) == 0 || ggml_get_op_params_i32(tensor, 14) == 1);
    GGML_ASSERT(tensor->src[0]->type == GGML_TYPE_F16);
    GGML_ASSERT(tensor->src[1]->type == GGML_TYPE_F16 || tensor->src[1]->type == GGML_TYPE_F32);
    GGML_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16);
    // BF16 rounding can only be asked for on an F32 result.
    GGML_ASSERT(tensor->type != GGML_TYPE_F16 || !round_bf16);
    if (bias) {
        // Slot 11 is the output channel count written by the constructor, so the bias has one F32
        // value per output channel.
        GGML_ASSERT(!bias || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == ggml_get_op_params_i32(tensor, 11)));
    }

    // A null bias clears the slot, so a second call without one drops the bias set earlier.
    tensor->src[2] = bias;
    ggml_set_op_params_i32(tensor, 12, 1);
    ggml_set_op_params_i32(tensor, 13, round_bf16);
    ggml_set_op_params_i32(tensor, 14, mode);

    // at most twice the depth padding p2 can be replicated on the left
    GGML_ASSERT(replicate_depth_left >= -1 && replicate_depth_left < INT_MAX && replicate_depth_left <= 2LL * tensor->op_params[5]);
    // Stored plus one, so that -1 (off) becomes 0, the value of an untouched slot, while 0 becomes
    // 1 and 2 becomes 3. The INT_MAX bound above keeps this addition from overflowing. With p2 = 1
    // the accepted range is -1 to 2.
    ggml_set_op_params_i32(tensor, 15, replicate_depth_left + 1);
}

// added operations without kernels here: stored for the back ends that have them

void ggml_conv_3d_concat_pad_spatial_gemm_set_lowering(struct ggml_tensor * tensor, int lowering) {
    // Slots 0 to 5 hold the six paddings. The constructor writes 0 into slot 6, which stays the
    // lowering until this call.
    GGML_ASSERT(tensor->op == GGML_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM);
    ggml_set_op_params_i32(tensor, 6, lowering);
}

void ggml_rms_norm_channels_set_lowering(struct ggml_tensor * tensor, int lowering) {
    // All three ops come from one builder that uses only slot 0, for epsilon, so the same slot 1
    // serves each of them.
    GGML_ASSERT(tensor->op == GGML_OP_RMS_NORM_CHANNELS || tensor->op == GGML_OP_RMS_NORM_CHANNELS_SILU || tensor->op == GGML_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU);
    ggml_set_op_params_i32(tensor, 1, lowering);
}

// SSM_CONV, SSM_SCAN

void ggml_ssm_conv_set_fusion(struct ggml_tensor * tensor, int fusion) {
    GGML_ASSERT(tensor->op == GGML_OP_SSM_CONV);
    ggml_set_op_params_i32(tensor, 0, fusion);
}

void ggml_ssm_scan_set_fusion(struct ggml_tensor * tensor, int fusion) {
    GGML_ASSERT(tensor->op == GGML_OP_SSM_SCAN);
    ggml_set_op_params_i32(tensor, 0, fusion);
}

// Uses slot 1 while the fusion uses slot 0, so the two setters can be called in either order.
void ggml_ssm_scan_set_lowering(struct ggml_tensor * tensor, int lowering) {
    GGML_ASSERT(tensor->op == GGML_OP_SSM_SCAN);
    ggml_set_op_params_i32(tensor, 1, lowering);
}
