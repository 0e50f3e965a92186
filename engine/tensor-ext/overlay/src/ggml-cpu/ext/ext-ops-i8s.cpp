// CPU kernels of the added operations over i8_s tensors. The first four compute float
// results into the work buffer (one float per result element, then one float per thread for
// its largest |value|) and end in the shared requantisation, which synchronises all threads
// twice: every thread enters these kernels and reaches the requantisation, also with an
// empty share of the work.

#include "ext-ops.h"

#include "../ggml-cpu-impl.h"
#include "ext-types-cpu.h"
#include "ggml-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// output rows (or tokens) per integer dot-product call
#define GGML_EXT_I8_S_DOT_BLOCK 64

// The scale of an i8_s operand lives after the elements of the tensor that owns the data:
// for a view (such as a reshape) that is its source.
static float ggml_ext_i8_s_scale(const ggml_tensor * t) {
    return ggml_get_in_band_scale(t->view_src != nullptr ? t->view_src : t);
}

struct ggml_ext_i8_s_work {
    float * values;  // one per result element
    float * scratch; // one per thread
};

static ggml_ext_i8_s_work ggml_ext_i8_s_work_of(const ggml_compute_params * params, const ggml_tensor * dst) {
    const int64_t n = ggml_nelements(dst);
    GGML_ASSERT(params->wsize >= (size_t) (n + params->nth) * sizeof(float));
    float * w = (float *) params->wdata;
    return { w, w + n };
}

size_t ggml_cpu_i8_s_work_size(const ggml_tensor * node, int n_tasks) {
    return (size_t) (ggml_nelements(node) + n_tasks) * sizeof(float);
}

// ggml_compute_forward_add_scaled

void ggml_compute_forward_add_scaled(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0  = dst->src[0];
    const ggml_tensor * src1  = dst->src[1];
    const ggml_tensor * scale = dst->src[2];

    GGML_ASSERT(src0->type == GGML_TYPE_I8_S);
    GGML_ASSERT(src1->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(ggml_are_same_shape(src0, src1));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));

    const float sa = ggml_ext_i8_s_scale(src0);
    const float sb = ggml_ext_i8_s_scale(src1);

    const int64_t n   = ggml_nelements(dst);
    const int64_t ne0 = src0->ne[0];
    const int8_t * a = (const int8_t *) src0->data;
    const int8_t * b = (const int8_t *) src1->data;
    const char   * s = (const char   *) scale->data;
    const size_t   s_nb0 = scale->nb[0];

    const ggml_ext_i8_s_work w = ggml_ext_i8_s_work_of(params, dst);

    int64_t i0, i1;
    ggml_cpu_ext_thread_range(params, n, &i0, &i1);

    float amax = 0.0f;
    for (int64_t i = i0; i < i1; ++i) {
        const float sc = *(const float *) (s + (i % ne0)*s_nb0);
        const float v  = fmaf(sa * (float) a[i], sc, sb * (float) b[i]);
        w.values[i] = v;
        amax = fmaxf(amax, fabsf(v));
    }

    ggml_i8_s_requantize(params, dst, w.values, w.scratch, n, 1, i0, i1, amax, false);
}

// ggml_compute_forward_rms_norm_scaled

void ggml_compute_forward_rms_norm_scaled(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0  = dst->src[0];
    const ggml_tensor * scale = dst->src[1];

    GGML_ASSERT(src0->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(src0));

    const float sa  = ggml_ext_i8_s_scale(src0);
    const float eps = ggml_get_op_params_f32(dst, 0);
    // eps moves into the code domain: (q*sa)^2 + eps = sa^2 (q^2 + eps / sa^2)
    const float e   = (float) ((double) eps / ((double) sa * (double) sa));

    const int64_t ne0   = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    const int64_t n     = ggml_nelements(dst);
    const int8_t * q = (const int8_t *) src0->data;
    const char   * s = (const char   *) scale->data;
    const size_t   s_nb0 = scale->nb[0];

    const ggml_ext_i8_s_work w = ggml_ext_i8_s_work_of(params, dst);

    int64_t r0, r1;
    ggml_cpu_ext_thread_range(params, nrows, &r0, &r1);

    float amax = 0.0f;
    for (int64_t r = r0; r < r1; ++r) {
        const int8_t * qr = q + r*ne0;
        float        * vr = w.values + r*ne0;

        int64_t S = 0;
        for (int64_t j = 0; j < ne0; ++j) {
            S += (int32_t) qr[j] * (int32_t) qr[j];
        }
        const float rs = 1.0f / sqrtf((float) S / (float) ne0 + e);

        for (int64_t j = 0; j < ne0; ++j) {
            const float v = *(const float *) (s + j*s_nb0) * (rs * (float) qr[j]);
            vr[j] = v;
            // fmaxf's result, NaN skipped; as a comparison the loop also vectorises with GCC 12 for
            // aarch64, whose fmaxf reduction here stops the compiler (an internal error)
            const float a = fabsf(v);
            amax = a > amax ? a : amax;
        }
    }

    ggml_i8_s_requantize(params, dst, w.values, w.scratch, n, 1, r0*ne0, r1*ne0, amax, false);
}

// ggml_compute_forward_mul_mat_add, ggml_compute_forward_mul_mat_add_relu

static void ggml_compute_forward_mul_mat_add_impl(const ggml_compute_params * params, ggml_tensor * dst, bool relu) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * bias = dst->src[2];

    const int64_t K  = src0->ne[0];
    const bool depthwise = src0->ne[1] == 1 && src0->ne[2] > 1;
    const int64_t OC = depthwise ? src0->ne[2] : src0->ne[1];
    const int64_t ne11 = src1->ne[1]; // tokens

    GGML_ASSERT(src0->type == GGML_TYPE_I8_S);
    GGML_ASSERT(src1->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(dst->ne[3] == 1);
    GGML_ASSERT(depthwise || dst->ne[2] == 1);
    GGML_ASSERT(ne11*OC == ggml_nelements(dst));

    const float sab = ggml_ext_i8_s_scale(src0) * ggml_ext_i8_s_scale(src1);

    const int8_t * a    = (const int8_t *) src0->data;
    const char   * b    = (const char   *) src1->data;
    const char   * bd   = (const char   *) bias->data;
    const size_t   b_nb0 = bias->nb[0];
    const size_t   nb11 = src1->nb[1];
    const size_t   nb12 = src1->nb[2];

    const ggml_ext_i8_s_work w = ggml_ext_i8_s_work_of(params, dst);

    int64_t t0, t1;
    ggml_cpu_ext_thread_range(params, ne11, &t0, &t1);

    int32_t dots[GGML_EXT_I8_S_DOT_BLOCK];
    float amax = 0.0f;

    if (!depthwise) {
        // element (oc, t) at oc + OC*t; the token's row against 64 weight rows per call
        for (int64_t t = t0; t < t1; ++t) {
            const int8_t * brow = (const int8_t *) (b + t*nb11);
            float * out = w.values + OC*t;
            for (int64_t oc = 0; oc < OC; oc += GGML_EXT_I8_S_DOT_BLOCK) {
                const int nrc = (int) std::min<int64_t>(GGML_EXT_I8_S_DOT_BLOCK, OC - oc);
                ggml_vec_dot_i8_i8((int) K, dots, 1, a + oc*K, (size_t) K, brow, nrc);
                for (int k = 0; k < nrc; ++k) {
                    const float bias_oc = *(const float *) (bd + (oc + k)*b_nb0);
                    const float v = fmaf((float) dots[k], sab, bias_oc);
                    out[oc + k] = v;
                    amax = fmaxf(amax, fabsf(v));
                }
            }
        }
        ggml_i8_s_requantize(params, dst, w.values, w.scratch, OC*ne11, 1, t0*OC, t1*OC, amax, relu);
        return;
    }

    // depthwise: src1 [K, T, OC], element (0, t, oc) at t + T*oc; 64 tokens against one weight row per call
    for (int64_t oc = 0; oc < OC; ++oc) {
        const int8_t * arow = a + oc*K;
        const float bias_oc = *(const float *) (bd + oc*b_nb0);
        float * out = w.values + ne11*oc;
        for (int64_t t = t0; t < t1; t += GGML_EXT_I8_S_DOT_BLOCK) {
            const int nrc = (int) std::min<int64_t>(GGML_EXT_I8_S_DOT_BLOCK, t1 - t);
            ggml_vec_dot_i8_i8((int) K, dots, 1, b + t*nb11 + oc*nb12, nb11, arow, nrc);
            for (int k = 0; k < nrc; ++k) {
                const float v = fmaf((float) dots[k], sab, bias_oc);
                out[t + k] = v;
                amax = fmaxf(amax, fabsf(v));
            }
        }
    }
    ggml_i8_s_requantize(params, dst, w.values, w.scratch, ne11, OC, t0, t1, amax, relu);
}

void ggml_compute_forward_mul_mat_add(const ggml_compute_params * params, ggml_tensor * dst) {
    ggml_compute_forward_mul_mat_add_impl(params, dst, false);
}

void ggml_compute_forward_mul_mat_add_relu(const ggml_compute_params * params, ggml_tensor * dst) {
    ggml_compute_forward_mul_mat_add_impl(params, dst, true);
}

// ggml_compute_forward_im2col_asym

void ggml_compute_forward_im2col_asym(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];

    const bool is_2D = ggml_get_op_params_i32(dst, 6) == 1;

    GGML_ASSERT(src1->type == GGML_TYPE_I8_S);
    GGML_ASSERT(dst->type == GGML_TYPE_I8_S);
    GGML_ASSERT(!is_2D && "ggml_im2col_asym: only the 1D case is implemented");

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    const int32_t pl = ggml_get_op_params_i32(dst, 2); // left padding; the right one only sets OW
    const int32_t d0 = ggml_get_op_params_i32(dst, 4);

    const int64_t K  = src0->ne[0];
    const int64_t IW = src1->ne[0];
    const int64_t IC = src1->ne[1];
    const int64_t N  = src1->ne[2];
    const int64_t OW = dst->ne[1];

    int64_t r0, r1;
    ggml_cpu_ext_thread_range(params, OW*N, &r0, &r1);

    for (int64_t r = r0; r < r1; ++r) {
        const int64_t t = r % OW;
        const int64_t n = r / OW;
        int8_t * row = (int8_t *) ((char *) dst->data + t*dst->nb[1] + n*dst->nb[2]);
        for (int64_t c = 0; c < IC; ++c) {
            const int8_t * in = (const int8_t *) ((const char *) src1->data + c*src1->nb[1] + n*src1->nb[2]);
            int8_t * out = row + c*K;
            for (int64_t k = 0; k < K; ++k) {
                const int64_t x = t*s0 - pl + k*d0;
                out[k] = x >= 0 && x < IW ? in[x*src1->nb[0]] : 0;
            }
        }
    }

    // the codes are copied unscaled, so the result keeps the input's scale
    if (params->ith == 0) {
        ggml_set_in_band_scale(dst, ggml_ext_i8_s_scale(src1));
    }
}
