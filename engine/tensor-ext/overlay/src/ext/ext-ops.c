// Constructors of the engine's added graph operations. Each checks its arguments with fatal
// assertions (their texts are part of the interface), creates the result in the graph
// context and records op, op_params and sources; the kernels live in the back ends.

#include "../ggml-impl.h"
#include "ggml-ext-ops.h"
#include "ext-ops-impl.h"

// ggml_mul_mat_pack4

struct ggml_tensor * ggml_mul_mat_pack4(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b) {
    // The result is F32 whatever the operand types: a of [64, 8] and b of [64, 10, 2] give [8, 10,
    // 2, 1].
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    // The rows of a must come in whole groups of four: 8 rows pass, 10 fail.
    GGML_ASSERT(a->ne[1] % 4 == 0);

    const int64_t ne[4] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);

    // No parameter is written here. ggml_mul_mat_set_lowering accepts this op too and fills slot 1
    // afterwards.
    result->op     = GGML_OP_MUL_MAT_PACK4;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// ggml_conv_1d_fast_1d_im2col

struct ggml_tensor * ggml_conv_1d_fast_1d_im2col(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        int                   s0,
        int                   p0,
        int                   d0) {
    // The standard constructor does the shape checks and fills the parameters, with the 1D flag
    // and the kernel's own type for the patches. Only the op code is then swapped, so FAST_1D
    // kernels find the same sources, slots and output layout as plain im2col.
    struct ggml_tensor * im2col = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, a->type); // [N, OW, IC*K]
    im2col->op = GGML_OP_IM2COL_FAST_1D;

    // With the patches as first operand, the product has positions in ne[0] and output channels in
    // ne[1], so no transpose is needed. A kernel [3, 16, 32] over an input [100, 16, 1] with
    // stride, padding and dilation 1 gives patches [48, 100, 1]. The kernel is flattened to [48,
    // 32], the product is [100, 32] and the final shape [100, 32, 1].
    struct ggml_tensor * result =
        ggml_mul_mat(ctx,
                ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]), // [N*OW, IC*K]
                ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));                      // [OC, IC*K]

    return ggml_reshape_3d(ctx, result, im2col->ne[1], a->ne[2], im2col->ne[2]); // [N, OC, OW]
}

// ggml_sage_attn2, ggml_sage_attn2_i8

// The shape checks of both forms; the failure texts name the caller's own arguments.
#define GGML_SAGE_ATTN2_SHAPE_CHECKS(q, k, v)           \
    do {                                                \
        GGML_ASSERT(q->ne[0] == k->ne[0]);              \
        GGML_ASSERT(q->ne[0] == v->ne[0]);              \
        GGML_ASSERT(k->ne[1] == v->ne[1]);              \
        GGML_ASSERT(k->ne[2] == v->ne[2]);              \
        GGML_ASSERT(q->ne[3] == k->ne[3]);              \
        GGML_ASSERT(q->ne[3] == v->ne[3]);              \
        GGML_ASSERT(q->ne[2] % k->ne[2] == 0);          \
        GGML_ASSERT(q->ne[0] == 64 || q->ne[0] == 128); \
    } while (0)

// Creates the result node for both forms, leaving the sources to the caller. Query length and
// heads change places, as in ggml's flash attention: q of [64, 1024, 10, 2] gives [64, 10, 1024,
// 2]. The result is F16 even when q is I8.
static struct ggml_tensor * ggml_sage_attn2_result(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        enum ggml_op          op,
        int                   option,
        float                 scale) {
    const int64_t ne[4] = { q->ne[0], q->ne[2], q->ne[1], q->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F16, 4, ne);

    // The scale sits in slot 0 as float bits and the option in slot 1 as an integer, so a back end
    // has to read each with the matching accessor. The option is passed on without a range check.
    ggml_set_op_params_f32(result, 0, scale);
    ggml_set_op_params_i32(result, 1, option);
    result->op = op;

    return result;
}

struct ggml_tensor * ggml_sage_attn2(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        struct ggml_tensor  * k,
        struct ggml_tensor  * v,
        int                   option,
        float                 scale) {
    GGML_ASSERT(q->type == GGML_TYPE_F16);
    GGML_ASSERT(k->type == GGML_TYPE_F16);
    GGML_ASSERT(v->type == GGML_TYPE_F16);
    GGML_ASSERT(ggml_is_contiguous(q));
    GGML_ASSERT(ggml_is_contiguous(k));
    GGML_ASSERT(ggml_is_contiguous(v));
    // Keys and values must agree in length and heads, while the query length is free. The query
    // may have a whole multiple of the key heads, such as 8 over 2, for grouped attention. Only
    // head sizes 64 and 128 pass.
    GGML_SAGE_ATTN2_SHAPE_CHECKS(q, k, v);
    // Zero, negative and NaN scales all fail this test, so the caller has to work out the factor
    // itself, for example 1/sqrt(64) = 0.125 for head size 64.
    GGML_ASSERT(scale > 0.0f);

    struct ggml_tensor * result = ggml_sage_attn2_result(ctx, q, GGML_OP_SAGE_ATTN2, option, scale);
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;

    return result;
}

// Takes q and k as I8 codes with their scales in separate F32 tensors, while v stays F16. These
// are plain I8 tensors, not i8_s, so no scale travels inside them.
struct ggml_tensor * ggml_sage_attn2_i8(
        struct ggml_context * ctx,
        struct ggml_tensor  * q_i8,
        struct ggml_tensor  * k_i8,
        struct ggml_tensor  * v,
        struct ggml_tensor  * q_scale,
        struct ggml_tensor  * k_scale,
        int                   option,
        float                 scale) {
    GGML_ASSERT(q_i8->type == GGML_TYPE_I8);
    GGML_ASSERT(k_i8->type == GGML_TYPE_I8);
    GGML_ASSERT(v->type == GGML_TYPE_F16);
    GGML_ASSERT(q_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(k_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(q_i8));
    GGML_ASSERT(ggml_is_contiguous(k_i8));
    GGML_ASSERT(ggml_is_contiguous(v));
    GGML_ASSERT(ggml_is_contiguous(q_scale));
    GGML_ASSERT(ggml_is_contiguous(k_scale));
    GGML_SAGE_ATTN2_SHAPE_CHECKS(q_i8, k_i8, v);
    // Four scales for each block of 128 query tokens, rounded up to whole blocks: 1024 tokens need
    // 8 * 4 = 32 values, and 129 tokens need 2 * 4 = 8.
    GGML_ASSERT(q_scale->ne[0] == ((q_i8->ne[1] + 127) / 128) * 4);
    // Scales are kept per head and per batch item, hence the match with ne[2] and ne[3] of the
    // codes.
    GGML_ASSERT(q_scale->ne[1] == q_i8->ne[2]);
    GGML_ASSERT(q_scale->ne[2] == q_i8->ne[3]);
    // Keys use one scale per block of 64 tokens, also rounded up: 64 tokens need 1 value, 65 need
    // 2.
    GGML_ASSERT(k_scale->ne[0] == (k_i8->ne[1] + 63) / 64);
    GGML_ASSERT(k_scale->ne[1] == k_i8->ne[2]);
    GGML_ASSERT(k_scale->ne[2] == k_i8->ne[3]);
    GGML_ASSERT(scale > 0.0f);

    struct ggml_tensor * result = ggml_sage_attn2_result(ctx, q_i8, GGML_OP_SAGE_ATTN2_I8, option, scale);
    // The first three sources keep the order of the F16 form, and the scales follow in src[3] and
    // src[4].
    result->src[0] = q_i8;
    result->src[1] = k_i8;
    result->src[2] = v;
    result->src[3] = q_scale;
    result->src[4] = k_scale;

    return result;
}

// ggml_convrot_linear

struct ggml_tensor * ggml_convrot_linear(
        struct ggml_context * ctx,
        struct ggml_tensor  * weight_i8,
        struct ggml_tensor  * input,
        struct ggml_tensor  * weight_scale,
        struct ggml_tensor  * bias,
        int                   group_size) {
    const int64_t in_features  = weight_i8->ne[0];
    const int64_t out_features = weight_i8->ne[1];

    GGML_ASSERT(weight_i8->type == GGML_TYPE_I8);
    GGML_ASSERT(input->type == GGML_TYPE_F32);
    GGML_ASSERT(weight_scale->type == GGML_TYPE_F32);
    // The bias is optional. When it is null, src[3] stays null, and a back end has to test for
    // that.
    GGML_ASSERT(bias == NULL || bias->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(weight_i8));
    GGML_ASSERT(ggml_is_contiguous(input));
    GGML_ASSERT(ggml_is_contiguous(weight_scale));
    GGML_ASSERT(bias == NULL || ggml_is_contiguous(bias));
    // Checked before the remainder below, which would divide by zero for a group size of 0.
    GGML_ASSERT(group_size > 0);
    GGML_ASSERT(input->ne[0] == in_features);
    // The input features must split into whole groups: 1024 features with a group size of 256 make
    // 4 groups, while 1000 features are refused.
    GGML_ASSERT(in_features % group_size == 0);
    // One scale per output row. The test counts elements, so both [out] and [1, out] shapes pass.
    GGML_ASSERT(ggml_nelements(weight_scale) == out_features);
    GGML_ASSERT(bias == NULL || bias->ne[0] == out_features);

    // Only the feature dimension changes; the other three are taken from the input, so any batch
    // layout passes through.
    const int64_t ne[4] = { out_features, input->ne[1], input->ne[2], input->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);

    ggml_set_op_params_i32(result, 0, group_size);

    result->op     = GGML_OP_CONVROT_LINEAR;
    result->src[0] = weight_i8;
    result->src[1] = input;
    result->src[2] = weight_scale;
    result->src[3] = bias;

    return result;
}

// ggml_add_scaled

struct ggml_tensor * ggml_add_scaled(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * scale) {
    // a and b must match in every dimension, as neither is broadcast. Their types are not
    // compared.
    GGML_ASSERT(ggml_are_same_shape(a, b));
    GGML_ASSERT(scale->type == GGML_TYPE_F32);
    // Only ne[0] of the scale is checked: one factor for each element along the first dimension of
    // a.
    GGML_ASSERT(scale->ne[0] == a->ne[0]);

    // The result takes the type of a and gets a tensor of its own, so this is not an in-place add.
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, a->ne);

    result->op     = GGML_OP_ADD_SCALED;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = scale;

    return result;
}

// ggml_rms_norm_scaled

struct ggml_tensor * ggml_rms_norm_scaled(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * scale,
        float                 eps) {
    // The input has to be i8_s, with a single scale for the whole tensor stored behind its codes.
    // The scale argument is something else: F32 factors, one per element of ne[0].
    GGML_ASSERT(a->type == GGML_TYPE_I8_S);
    GGML_ASSERT(scale->type == GGML_TYPE_F32);
    GGML_ASSERT(scale->ne[0] == a->ne[0]);
    GGML_ASSERT(eps > 0.0f);

    // The output is i8_s too, so it needs its own in-band scale, which is only known once the node
    // has been computed.
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_I8_S, GGML_MAX_DIMS, a->ne);

    ggml_set_op_params_f32(result, 0, eps);

    result->op     = GGML_OP_RMS_NORM_SCALED;
    result->src[0] = a;
    result->src[1] = scale;

    return result;
}

// ggml_mul_mat_add, ggml_mul_mat_add_relu

static struct ggml_tensor * ggml_mul_mat_add_impl(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias,
        enum ggml_op          op) {
    // The shared builder for both bias forms. Inputs and result are i8_s and the bias is F32, so a
    // kernel has to bring integer products and float bias to a common scale before it writes the
    // output codes.
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(a->type == GGML_TYPE_I8_S);
    GGML_ASSERT(b->type == GGML_TYPE_I8_S);
    GGML_ASSERT(bias->type == GGML_TYPE_F32);
    // one bias per output channel: a.ne2 of them in the depthwise form
    GGML_ASSERT(bias->ne[0] == (a->ne[1] == 1 && a->ne[2] > 1 ? a->ne[2] : a->ne[1]));

    // The plain product shape serves both cases. For a of [256, 512] and b of [256, 10] it is
    // [512, 10] with 512 biases. In the depthwise form a of [9, 1, 64] and b of [9, 100, 64] give
    // [1, 100, 64], and the 64 biases belong to ne[2].
    const int64_t ne[4] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_I8_S, 4, ne);

    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = bias;

    return result;
}

struct ggml_tensor * ggml_mul_mat_add(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias) {
    return ggml_mul_mat_add_impl(ctx, a, b, bias, GGML_OP_MUL_MAT_ADD);
}

// Differs from ggml_mul_mat_add in the op code alone; nothing in the parameters tells a back end
// that the activation is wanted.
struct ggml_tensor * ggml_mul_mat_add_relu(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * bias) {
    return ggml_mul_mat_add_impl(ctx, a, b, bias, GGML_OP_MUL_MAT_ADD_RELU);
}

// ggml_im2col_asym

struct ggml_tensor * ggml_im2col_asym(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        int                   s0,
        int                   s1,
        int                   p0_left,
        int                   p0_right,
        int                   p1,
        int                   d0,
        int                   d1,
        bool                  is_2D,
        enum ggml_type        dst_type) {
    // The channel dimension depends on the form: a is [KW, KH, IC, OC] in 2D and [K, IC, OC] in
    // 1D.
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(a->ne[1] == b->ne[1]);
        // In 1D the batch sits in ne[2], so a fourth dimension would have no place in the result.
        GGML_ASSERT(b->ne[3] == 1);
    }

    // Height padding is the same on both sides, hence 2*p1. In 1D the value is a plain 0 that the
    // shape below does not use.
    const int64_t OH = is_2D ? (b->ne[1] + 2*p1 - d1*(a->ne[1] - 1) - 1) / s1 + 1 : 0;
    // The left and right paddings count separately, which is what allows causal padding. Width 10,
    // kernel 3, padding 2 left and 0 right, stride and dilation 1 give (10 + 2 + 0 - 2 - 1) / 1 +
    // 1 = 10, so the length is kept. Stride 2 gives 9 / 2 + 1 = 5.
    const int64_t OW = (b->ne[0] + p0_left + p0_right - d0*(a->ne[0] - 1) - 1) / s0 + 1;

    if (is_2D) {
        GGML_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    }
    GGML_ASSERT((OW > 0) && "b too small compared to a");

    // Each row along ne[0] is one flattened patch: a 3x3 kernel over 16 channels makes 144 values,
    // and a 1D kernel of 3 makes 48.
    const int64_t ne[4] = {
        is_2D ? a->ne[0] * a->ne[1] * a->ne[2] : a->ne[0] * a->ne[1],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ? b->ne[3] : 1,
    };
    struct ggml_tensor * result = ggml_new_tensor(ctx, dst_type, 4, ne);

    // Back ends read these by index, so the order has to stay. Plain im2col has p0 and p1 in slots
    // 2 and 3; here the two sides of p0 take those slots and p1 moves to slot 7. The dilations and
    // the 2D flag keep their usual slots 4 to 6.
    const int32_t params[] = { s0, s1, p0_left, p0_right, d0, d1, is_2D ? 1 : 0, p1 };
    ggml_set_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_IM2COL_ASYM;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// ggml_conv_3d_concat_pad_spatial_gemm

struct ggml_tensor * ggml_conv_3d_concat_pad_spatial_gemm_ex(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * w,
        int                   lp0,
        int                   rp0,
        int                   lp1,
        int                   rp1,
        int                   lp2,
        int                   rp2,
        enum ggml_type        dst_type) {
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16);
    GGML_ASSERT(b->type == GGML_TYPE_F32 || b->type == GGML_TYPE_F16);
    GGML_ASSERT(dst_type == GGML_TYPE_F16 || dst_type == GGML_TYPE_F32);
    GGML_ASSERT(w->type == GGML_TYPE_F32);
    // a and b are treated as one volume joined along depth, so width, height and channels must be
    // equal and only ne[2] may differ.
    GGML_ASSERT(a->ne[0] == b->ne[0]);
    GGML_ASSERT(a->ne[1] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == b->ne[3]);
    GGML_ASSERT(w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == 3);
    // Padding can only add to the volume; cropping through a negative value is refused.
    GGML_ASSERT(lp0 >= 0 && rp0 >= 0 && lp1 >= 0 && rp1 >= 0 && lp2 >= 0 && rp2 >= 0);

    const int64_t ic = a->ne[3];
    // The kernel's last dimension packs input times output channels, so it must divide evenly:
    // 8192 with 64 input channels means 128 output channels.
    GGML_ASSERT(w->ne[3] % ic == 0);

    // a 3-tap kernel at stride 1 takes 2 off each padded extent
    const int64_t ow = a->ne[0] + lp0 + rp0 - 2;
    const int64_t oh = a->ne[1] + lp1 + rp1 - 2;
    // The depths of both inputs count: 2 and 4 frames without depth padding give 2 + 4 - 2 = 4. In
    // width, padding 1 on each side keeps 64 at 64.
    const int64_t od = a->ne[2] + b->ne[2] + lp2 + rp2 - 2;
    GGML_ASSERT(ow > 0 && oh > 0 && od > 0);

    const int64_t ne[4] = { ow, oh, od, w->ne[3] / ic };
    struct ggml_tensor * result = ggml_new_tensor(ctx, dst_type, 4, ne);

    // The last entry is the default lowering, which
    // ggml_conv_3d_concat_pad_spatial_gemm_set_lowering can overwrite in slot 6.
    const int32_t params[] = { lp0, rp0, lp1, rp1, lp2, rp2, 0 };
    ggml_set_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = w;

    return result;
}

struct ggml_tensor * ggml_conv_3d_concat_pad_spatial_gemm(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * w,
        int                   lp0,
        int                   rp0,
        int                   lp1,
        int                   rp1,
        int                   lp2,
        int                   rp2) {
    // The short form fixes the result to F32; call the _ex form for an F16 result.
    return ggml_conv_3d_concat_pad_spatial_gemm_ex(ctx, a, b, w, lp0, rp0, lp1, rp1, lp2, rp2, GGML_TYPE_F32);
}

// ggml_rms_norm_channels family

static struct ggml_tensor * ggml_rms_norm_channels_impl(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * gamma,
        float                 eps,
        enum ggml_op          op,
        enum ggml_type        type) {
    // Channels are the last dimension here, [W, H, D, C], unlike the ops above that scale along
    // ne[0]. Gamma holds one factor per channel.
    GGML_ASSERT(gamma->ne[0] == a->ne[3]);

    // The result type comes from the caller and not from a, so an F16 input still gives F32 in the
    // variants that ask for it.
    struct ggml_tensor * result = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);

    ggml_set_op_params_f32(result, 0, eps);

    result->op     = op;
    result->src[0] = a;
    result->src[1] = gamma;

    return result;
}

struct ggml_tensor * ggml_rms_norm_channels(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * gamma,
        float                 eps) {
    return ggml_rms_norm_channels_impl(ctx, a, gamma, eps, GGML_OP_RMS_NORM_CHANNELS, GGML_TYPE_F32);
}

struct ggml_tensor * ggml_rms_norm_channels_silu(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * gamma,
        float                 eps) {
    return ggml_rms_norm_channels_impl(ctx, a, gamma, eps, GGML_OP_RMS_NORM_CHANNELS_SILU, GGML_TYPE_F32);
}

// Records the same op code as ggml_rms_norm_channels_silu, so a back end can tell the two apart
// only by the type of the result. It also checks the types of a and gamma, which the F32 variants
// leave open.
struct ggml_tensor * ggml_rms_norm_channels_silu_f16(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * gamma,
        float                 eps) {
    GGML_ASSERT(a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_F32);
    GGML_ASSERT(gamma->type == GGML_TYPE_F32);
    return ggml_rms_norm_channels_impl(ctx, a, gamma, eps, GGML_OP_RMS_NORM_CHANNELS_SILU, GGML_TYPE_F16);
}

struct ggml_tensor * ggml_rms_norm_channels_add_bias_silu(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * bias,
        struct ggml_tensor  * gamma,
        float                 eps) {
    GGML_ASSERT(bias->ne[0] == a->ne[3]);

    struct ggml_tensor * result =
        ggml_rms_norm_channels_impl(ctx, a, gamma, eps, GGML_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU, GGML_TYPE_F32);
    // The shared builder has put gamma in src[1]. Both slots are rewritten so that the sources
    // read a, bias, gamma. Code that handles the whole family must therefore take gamma from
    // src[2] for this op and from src[1] for the others.
    result->src[1] = bias;
    result->src[2] = gamma;

    return result;
}

// ggml_rope_interleaved_pairs

// the checks name the tables cos and sin, after the math functions they hold
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
struct ggml_tensor * ggml_rope_interleaved_pairs(
        struct ggml_context * ctx,
        struct ggml_tensor  * even,
        struct ggml_tensor  * odd,
        struct ggml_tensor  * cos,
        struct ggml_tensor  * sin) {
    GGML_ASSERT(even->type == odd->type);
    // The tables stay F32 even if the values are of another type, and they hold one entry per
    // pair, as the element counts below require.
    GGML_ASSERT(cos->type == GGML_TYPE_F32 && sin->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_nelements(even) == ggml_nelements(odd));
    GGML_ASSERT(ggml_nelements(even) == ggml_nelements(cos));
    GGML_ASSERT(ggml_nelements(even) == ggml_nelements(sin));

    // The first dimension becomes the pair itself, even value first by the op's name and source
    // order, and the rest comes from even: [1, 32, 8, 100] gives [2, 32, 8, 100].
    const int64_t ne[4] = { 2, even->ne[1], even->ne[2], even->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, even->type, 4, ne);

    result->op     = GGML_OP_ROPE_INTERLEAVED_PAIRS;
    result->src[0] = even;
    result->src[1] = odd;
    result->src[2] = cos;
    result->src[3] = sin;

    return result;
}
#pragma GCC diagnostic pop

// ggml_mul_mat_acc

struct ggml_tensor * ggml_mul_mat_acc(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * b,
        struct ggml_tensor  * acc) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    GGML_ASSERT(acc->type == GGML_TYPE_F32);
    // The accumulator must have exactly the shape of the product; it is not broadcast. For a of
    // [64, 128] and b of [64, 10] it is [128, 10].
    GGML_ASSERT(acc->ne[0] == a->ne[1] && acc->ne[1] == b->ne[1] && acc->ne[2] == b->ne[2] && acc->ne[3] == b->ne[3]);

    // the node is acc itself, so the graph writes the sum into acc's memory
    struct ggml_tensor * result = ggml_view_tensor(ctx, acc);

    // Listing acc as a source makes the graph compute it before this node adds to it. Its earlier
    // contents are gone afterwards, so any other node that needs them has to run first.
    result->op     = GGML_OP_MUL_MAT_ACC;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = acc;

    return result;
}

// ggml_snake_1d

struct ggml_tensor * ggml_snake_1d(
        struct ggml_context * ctx,
        struct ggml_tensor  * a,
        struct ggml_tensor  * alpha) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(alpha->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(alpha));
    // One alpha per element of ne[0], so channels are the fastest dimension: an input of [512,
    // 1000] takes 512 alphas. The next check insists on a true vector.
    GGML_ASSERT(alpha->ne[0] == a->ne[0]);
    GGML_ASSERT(alpha->ne[1] == 1 && alpha->ne[2] == 1 && alpha->ne[3] == 1);

    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne);

    result->op     = GGML_OP_SNAKE_1D;
    result->src[0] = a;
    result->src[1] = alpha;

    return result;
}

// ggml_flash_attn_f16_head40

struct ggml_tensor * ggml_flash_attn_f16_head40(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        struct ggml_tensor  * k,
        struct ggml_tensor  * v,
        float                 scale) {
    GGML_ASSERT(q && k && v);
    GGML_ASSERT(q->type == GGML_TYPE_F16 && k->type == GGML_TYPE_F16 && v->type == GGML_TYPE_F16);
    // The head size is fixed at 40 for all three inputs; any other size has to use a different
    // attention op.
    GGML_ASSERT(q->ne[0] == 40 && k->ne[0] == 40 && v->ne[0] == 40);
    // Heads and batch must be equal throughout, so grouped heads are not accepted here, and there
    // is no mask argument either.
    GGML_ASSERT(q->ne[2] == k->ne[2] && q->ne[2] == v->ne[2]);
    GGML_ASSERT(q->ne[3] == k->ne[3] && q->ne[3] == v->ne[3]);
    GGML_ASSERT(k->ne[1] == v->ne[1] && scale > 0.0f);

    // Heads and query length swap places: q of [40, 4096, 8, 2] gives [40, 8, 4096, 2].
    const int64_t ne[4] = { 40, q->ne[2], q->ne[1], q->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F16, 4, ne);

    ggml_set_op_params_f32(result, 0, scale);

    result->op     = GGML_OP_FLASH_ATTN_F16_HEAD40;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;

    return result;
}

// ggml_ssm_conv_causal_silu

struct ggml_tensor * ggml_ssm_conv_causal_silu(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        struct ggml_tensor  * w,
        struct ggml_tensor  * bias) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && w->type == GGML_TYPE_F32 && bias->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_3d(x) && ggml_is_matrix(w) && ggml_is_vector(bias));
    // x is [T, C, S] and w is [K, C], so the kernel has one row of taps per channel and the bias
    // one value per channel.
    GGML_ASSERT(x->ne[0] > 0 && w->ne[0] > 0 && x->ne[1] == w->ne[1] && bias->ne[0] == w->ne[1]);
    // x is left out of this check, so it may be a view with gaps, and kernels have to follow its
    // strides.
    GGML_ASSERT(ggml_is_contiguous(w) && ggml_is_contiguous(bias));

    // Time and channels are swapped on the way out and the length is kept: x of [100, 512, 2]
    // gives [512, 100, 2].
    struct ggml_tensor * result = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2]);

    result->op     = GGML_OP_SSM_CONV_CAUSAL_SILU;
    result->src[0] = x;
    result->src[1] = w;
    result->src[2] = bias;

    return result;
}

// ggml_ssm_scan_mamba1

struct ggml_tensor * ggml_ssm_scan_mamba1(
        struct ggml_context * ctx,
        struct ggml_tensor  * state,
        struct ggml_tensor  * x,
        struct ggml_tensor  * projected,
        struct ggml_tensor  * A,
        struct ggml_tensor  * ids,
        struct ggml_tensor  * dt_w,
        struct ggml_tensor  * dt_bias,
        struct ggml_tensor  * D,
        struct ggml_tensor  * gate) {
    // The order of this array is the source order of the node. The type check below relies on it
    // as well, with index 4 being ids, the only I32 input, so moving an entry means changing that
    // index and every kernel.
    struct ggml_tensor * inputs[] = { state, x, projected, A, ids, dt_w, dt_bias, D, gate };
    for (int i = 0; i < (int) (sizeof(inputs) / sizeof(inputs[0])); ++i) {
        GGML_ASSERT(inputs[i]->type == (i == 4 ? GGML_TYPE_I32 : GGML_TYPE_F32));
    }

    const int64_t channels  = x->ne[1];
    const int64_t tokens    = x->ne[2];
    const int64_t sequences = x->ne[3];

    // x is [1, C, T, S]. Both strides equal one float, so the channels of a token lie next to each
    // other.
    GGML_ASSERT(x->ne[0] == 1 && x->nb[0] == sizeof(float) && x->nb[1] == sizeof(float));
    // The state is [N, 1, C, ...]. Its last dimension is not compared with the sequences of x; ids
    // has one entry per sequence instead.
    GGML_ASSERT(state->ne[1] == 1 && state->ne[2] == channels && ggml_is_contiguous(state));
    GGML_ASSERT(ggml_is_matrix(dt_w) && dt_w->ne[0] > 0 && dt_w->ne[1] == channels && ggml_is_contiguous(dt_w));
    GGML_ASSERT(ggml_is_3d(projected) && projected->nb[0] == sizeof(float));
    // Each token's projection packs a dt part as wide as dt_w and two parts of the state size: 32
    // + 2 * 16 = 64 values for dt rank 32 and 16 states.
    GGML_ASSERT(projected->ne[0] == dt_w->ne[0] + 2*state->ne[0] && projected->ne[1] == tokens && projected->ne[2] == sequences);
    // A has either one value per state or a single value per channel that stands for all of that
    // channel's states.
    GGML_ASSERT(ggml_is_matrix(A) && (A->ne[0] == state->ne[0] || A->ne[0] == 1) && A->ne[1] == channels && ggml_is_contiguous(A));
    GGML_ASSERT(ggml_is_vector(ids) && ids->ne[0] == sequences && ggml_is_contiguous(ids));
    GGML_ASSERT(ggml_is_vector(dt_bias) && dt_bias->ne[0] == channels && ggml_is_contiguous(dt_bias));
    GGML_ASSERT(ggml_is_vector(D) && D->ne[0] == channels && ggml_is_contiguous(D));
    GGML_ASSERT(ggml_is_3d(gate) && gate->ne[0] == channels && gate->ne[1] == tokens && gate->ne[2] == sequences && gate->nb[0] == sizeof(float));

    // outputs [C, T, S], then the final states [N, C, S]
    struct ggml_tensor * result =
        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels * sequences * (tokens + state->ne[0]));

    // One flat tensor carries both results, so readers need the split point. With 512 channels,
    // 100 tokens, 2 sequences and 16 states, the outputs take 102400 floats and the states the
    // next 16384, 118784 in all.
    result->op = GGML_OP_SSM_SCAN_MAMBA1;
    for (int i = 0; i < (int) (sizeof(inputs) / sizeof(inputs[0])); ++i) {
        result->src[i] = inputs[i];
    }

    return result;
}

// ggml_round_bf16

struct ggml_tensor * ggml_round_bf16(
        struct ggml_context * ctx,
        struct ggml_tensor  * a) {
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);
    GGML_ASSERT(ggml_is_contiguous_rows(a));

    // The result is F32 even for BF16 input: the values are rounded, but the storage type is not
    // narrowed.
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne);

    // ggml finds the function of a UNARY node in slot 0, so this needs no op code of its own.
    ggml_set_op_params_i32(result, 0, (int32_t) GGML_UNARY_OP_ROUND_BF16);

    result->op     = GGML_OP_UNARY;
    result->src[0] = a;

    return result;
}

// ggml_flash_attn_ext_with_bias_mask

struct ggml_tensor * ggml_flash_attn_ext_with_bias_mask(
        struct ggml_context * ctx,
        struct ggml_tensor  * q,
        struct ggml_tensor  * k,
        struct ggml_tensor  * v,
        struct ggml_tensor  * bias,
        struct ggml_tensor  * mask,
        float                 scale,
        float                 max_bias,
        float                 logit_softcap) {
    GGML_ASSERT(bias);
    GGML_ASSERT(q && k && v);
    // The bias is laid out like an attention mask, [key length, query length, heads, batch]. Heads
    // and batch may be smaller than those of q if they divide them evenly.
    GGML_ASSERT(q->ne[1] == bias->ne[1]);
    GGML_ASSERT(k->ne[1] == bias->ne[0]);
    GGML_ASSERT(q->ne[2] % bias->ne[2] == 0);
    GGML_ASSERT(q->ne[3] % bias->ne[3] == 0);
    if (mask) {
        GGML_ASSERT(mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32);
        GGML_ASSERT(mask->ne[0] == bias->ne[0]);
        GGML_ASSERT(mask->ne[1] == bias->ne[1]);
        // The mask may be smaller than the bias in heads and batch, but not the other way round,
        // because it is expanded to the shape of the bias below.
        GGML_ASSERT(bias->ne[2] % mask->ne[2] == 0);
        GGML_ASSERT(bias->ne[3] % mask->ne[3] == 0);
    }

    if (!ggml_is_contiguous(bias)) {
        bias = ggml_cont(ctx, bias);
    }

    // flash attention scales q.k only, so the bias enters its mask already scaled
    struct ggml_tensor * s = ggml_scale(ctx, bias, scale);
    if (mask) {
        // A mask of [77, 4096, 1, 1] with a bias of [77, 4096, 8, 2] is repeated to the full shape
        // before the sum.
        if (!ggml_are_same_shape(mask, s)) {
            mask = ggml_repeat(ctx, mask, s);
        }
        // The mask is added after the scaling and so enters as it is. The sum is scale * bias +
        // mask: a bias of 2 at scale 0.125 adds 0.25 to the logit, and a mask entry of minus
        // infinity still blocks its position.
        s = ggml_add(ctx, s, mask);
    }

    if (!ggml_is_contiguous(s)) {
        s = ggml_cont(ctx, s);
    }
    // Flash attention is handed an F16 mask. Finite values beyond the half range of about 65504
    // turn into infinities in this cast, so a mask entry of -1e9 blocks completely.
    if (s->type != GGML_TYPE_F16) {
        s = ggml_cast(ctx, s, GGML_TYPE_F16);
        if (!ggml_is_contiguous(s)) {
            s = ggml_cont(ctx, s);
        }
    }

    // The result is an ordinary flash attention node, so back ends need no extra kernel. The same
    // scale is passed on for the q.k part, which makes the total scale * (q.k + bias) + mask.
    return ggml_flash_attn_ext(ctx, q, k, v, s, scale, max_bias, logit_softcap);
}
