#pragma once

// The engine's added graph operations, their constructors, and the hints and
// result-type variants of standard operations. All checks are fatal assertions,
// as in the rest of the library.

#include "ggml.h"

#ifdef  __cplusplus
extern "C" {
#endif

    //
    // added operations
    //

    // matrix product whose first operand has a multiple of four rows; same value as ggml_mul_mat
    GGML_API struct ggml_tensor * ggml_mul_mat_pack4(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b);

    // ggml_conv_1d whose im2col node (of a's type) is computed by the span-copying 1-D kernel
    GGML_API struct ggml_tensor * ggml_conv_1d_fast_1d_im2col(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,   // kernel [K, IC, OC]
            struct ggml_tensor  * b,   // input [IW, IC, N]
            int                   s0,
            int                   p0,
            int                   d0);

    // attention over F16 q [D, Lq, Hq, B], k and v [D, Lk, Hk, B]; result F16 [D, Hq, Lq, B]
    GGML_API struct ggml_tensor * ggml_sage_attn2(
            struct ggml_context * ctx,
            struct ggml_tensor  * q,
            struct ggml_tensor  * k,
            struct ggml_tensor  * v,
            int                   option,
            float                 scale);

    // the same with 8-bit queries and keys and per-block scales
    GGML_API struct ggml_tensor * ggml_sage_attn2_i8(
            struct ggml_context * ctx,
            struct ggml_tensor  * q_i8,
            struct ggml_tensor  * k_i8,
            struct ggml_tensor  * v,
            struct ggml_tensor  * q_scale,  // 4 per 128 query positions, per head and batch
            struct ggml_tensor  * k_scale,  // 1 per 64 key positions, per head and batch
            int                   option,
            float                 scale);

    // linear layer over 8-bit weights [in_features, out_features] with one scale per output
    GGML_API struct ggml_tensor * ggml_convrot_linear(
            struct ggml_context * ctx,
            struct ggml_tensor  * weight_i8,
            struct ggml_tensor  * input,
            struct ggml_tensor  * weight_scale,
            struct ggml_tensor  * bias,      // may be NULL
            int                   group_size);

    // a * scale[column] + b, requantised (i8_s operands on the CPU)
    GGML_API struct ggml_tensor * ggml_add_scaled(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b,
            struct ggml_tensor  * scale);

    // RMS normalisation of an i8_s tensor along dimension 0, times a per-column scale
    GGML_API struct ggml_tensor * ggml_rms_norm_scaled(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * scale,
            float                 eps);

    // i8_s matrix product plus one bias per output channel (depthwise when a.ne1 = 1 < a.ne2)
    GGML_API struct ggml_tensor * ggml_mul_mat_add(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b,
            struct ggml_tensor  * bias);

    GGML_API struct ggml_tensor * ggml_mul_mat_add_relu(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b,
            struct ggml_tensor  * bias);

    // im2col with separate left and right padding along dimension 0
    GGML_API struct ggml_tensor * ggml_im2col_asym(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,  // kernel
            struct ggml_tensor  * b,  // data
            int                   s0,
            int                   s1,
            int                   p0_left,
            int                   p0_right,
            int                   p1,
            int                   d0,
            int                   d1,
            bool                  is_2D,
            enum ggml_type        dst_type);

    // 3x3x3 stride-1 convolution over a [W, H, Da, IC] and b [W, H, Db, IC] concatenated along
    // dimension 2, with left and right padding per spatial dimension; w [3, 3, 3, IC*OC]
    GGML_API struct ggml_tensor * ggml_conv_3d_concat_pad_spatial_gemm_ex(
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
            enum ggml_type        dst_type);

    GGML_API struct ggml_tensor * ggml_conv_3d_concat_pad_spatial_gemm(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b,
            struct ggml_tensor  * w,
            int                   lp0,
            int                   rp0,
            int                   lp1,
            int                   rp1,
            int                   lp2,
            int                   rp2);

    // RMS normalisation over channels (dimension 3 of a), gamma (and bias) one value per channel
    GGML_API struct ggml_tensor * ggml_rms_norm_channels(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * gamma,
            float                 eps);

    GGML_API struct ggml_tensor * ggml_rms_norm_channels_silu(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * gamma,
            float                 eps);

    GGML_API struct ggml_tensor * ggml_rms_norm_channels_silu_f16(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * gamma,
            float                 eps);

    GGML_API struct ggml_tensor * ggml_rms_norm_channels_add_bias_silu(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * bias,
            struct ggml_tensor  * gamma,
            float                 eps);

    // rotary embedding given as separate even and odd parts with cos and sin tables
    GGML_API struct ggml_tensor * ggml_rope_interleaved_pairs(
            struct ggml_context * ctx,
            struct ggml_tensor  * even,
            struct ggml_tensor  * odd,
            struct ggml_tensor  * cos,
            struct ggml_tensor  * sin);

    // acc += a*b in place; returns an F32 view of acc
    GGML_API struct ggml_tensor * ggml_mul_mat_acc(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b,
            struct ggml_tensor  * acc);

    // y = x + sin(alpha[c]*x)^2 / alpha[c], c the index along dimension 0
    GGML_API struct ggml_tensor * ggml_snake_1d(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * alpha);

    // attention with head size 40: q [40, Lq, H, B], k and v [40, Lk, H, B]; result F16 [40, H, Lq, B]
    GGML_API struct ggml_tensor * ggml_flash_attn_f16_head40(
            struct ggml_context * ctx,
            struct ggml_tensor  * q,
            struct ggml_tensor  * k,
            struct ggml_tensor  * v,
            float                 scale);

    // causal depthwise convolution + bias + SiLU: x [T, C, B], w [K, C], bias [C]; result [C, T, B]
    GGML_API struct ggml_tensor * ggml_ssm_conv_causal_silu(
            struct ggml_context * ctx,
            struct ggml_tensor  * x,
            struct ggml_tensor  * w,
            struct ggml_tensor  * bias);

    // Mamba-1 selective scan with the time-step projection folded in; result: outputs [C, T, S]
    // followed by the final states [N, C, S], as one 1-D tensor
    GGML_API struct ggml_tensor * ggml_ssm_scan_mamba1(
            struct ggml_context * ctx,
            struct ggml_tensor  * state,      // [N, 1, C, n_states]
            struct ggml_tensor  * x,          // [1, C, T, S]
            struct ggml_tensor  * projected,  // [R + 2N, T, S]: dt inputs, B, C
            struct ggml_tensor  * A,          // [N or 1, C]
            struct ggml_tensor  * ids,        // [S] I32: initial state per sequence
            struct ggml_tensor  * dt_w,       // [R, C]
            struct ggml_tensor  * dt_bias,    // [C]
            struct ggml_tensor  * D,          // [C]
            struct ggml_tensor  * gate);      // [C, T, S]

    // x rounded to the nearest bfloat16 value, as F32 (unary ROUND_BF16)
    GGML_API struct ggml_tensor * ggml_round_bf16(
            struct ggml_context * ctx,
            struct ggml_tensor  * a);

    // flash attention whose logits are scale*(q.k + bias) + mask; builds the F16 mask node
    GGML_API struct ggml_tensor * ggml_flash_attn_ext_with_bias_mask(
            struct ggml_context * ctx,
            struct ggml_tensor  * q,
            struct ggml_tensor  * k,
            struct ggml_tensor  * v,
            struct ggml_tensor  * bias,
            struct ggml_tensor  * mask,  // may be NULL
            float                 scale,
            float                 max_bias,
            float                 logit_softcap);

    //
    // result-type variants of standard operations
    //

    GGML_API struct ggml_tensor * ggml_mul_mat_f16(
            struct ggml_context * ctx,
            struct ggml_tensor  * a,
            struct ggml_tensor  * b);

    GGML_API struct ggml_tensor * ggml_conv_3d_direct_f16(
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
            int                   oc);

    //
    // hints and lowering settings
    //

    // MUL_MAT lowering values read here: 1 = normalised Walsh-Hadamard transform of src1 on the
    // CPU (same slot as ggml_mul_mat_set_hint), 5 = full-F32 tiled product on Metal
    GGML_API void ggml_mul_mat_set_lowering(struct ggml_tensor * a, int lowering);

    GGML_API void ggml_concat_set_lowering(struct ggml_tensor * tensor, int lowering);
    GGML_API void ggml_norm_set_cuda_f16(struct ggml_tensor * tensor);
    GGML_API void ggml_group_norm_set_cuda_affine_f16(
            struct ggml_tensor * tensor,
            struct ggml_tensor * scale,
            struct ggml_tensor * bias);
    GGML_API void ggml_im2col_2d_set_lowering(struct ggml_tensor * tensor, int lowering);
    GGML_API void ggml_im2col_3d_set_lowering(struct ggml_tensor * tensor, int lowering);
    GGML_API void ggml_conv_2d_direct_set_cudnn(struct ggml_tensor * tensor);
    GGML_API void ggml_conv_2d_direct_set_cudnn_bias(struct ggml_tensor * tensor, struct ggml_tensor * bias);
    // attaches channel-fastest copies of kernel and input for the implicit-GEMM Metal kernel
    GGML_API void ggml_conv_2d_direct_set_metal_implicit(struct ggml_context * ctx, struct ggml_tensor * tensor);
    GGML_API void ggml_conv_3d_direct_set_cudnn(
            struct ggml_tensor * tensor,
            struct ggml_tensor * bias,  // may be NULL
            int                  round_bf16,
            int                  mode,
            int                  replicate_depth_left);
    GGML_API void ggml_conv_3d_concat_pad_spatial_gemm_set_lowering(struct ggml_tensor * tensor, int lowering);
    GGML_API void ggml_rms_norm_channels_set_lowering(struct ggml_tensor * tensor, int lowering);
    GGML_API void ggml_ssm_conv_set_fusion(struct ggml_tensor * tensor, int fusion);
    GGML_API void ggml_ssm_scan_set_fusion(struct ggml_tensor * tensor, int fusion);
    GGML_API void ggml_ssm_scan_set_lowering(struct ggml_tensor * tensor, int lowering);

#ifdef  __cplusplus
}
#endif
