// CPU operations on the engine's added tensor types: the i2_s matrix product, the shared i8_s
// requantisation and the scale carry of copies into i8_s.

#include "ext-types-cpu.h"
#include "ggml-cpu-impl.h"

#include <math.h>
#include <string.h>

// Weight rows per integer dot-product call: amortises the loads of the quantised activation row.
enum { EXT_I2_S_ROWS_PER_CALL = 64 };

static size_t ext_i2_s_qy_bytes(int64_t nrows_y, int64_t ne10) {
    return (size_t) GGML_PAD(nrows_y * ne10, 4);
}

size_t ggml_mul_mat_i2_s_work_size(const struct ggml_tensor * src1) {
    const int64_t nrows_y = ggml_nrows(src1);
    return ext_i2_s_qy_bytes(nrows_y, src1->ne[0]) + nrows_y * (sizeof(float) + sizeof(int32_t));
}

void ggml_compute_forward_mul_mat_i2_s(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(src0->type == GGML_TYPE_I2_S);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(ne00 % 128 == 0);
    GGML_ASSERT(ne02 == 1 && ne03 == 1);

    const int64_t nrows_y  = ne11 * ne12 * ne13;
    const size_t  qy_bytes = ext_i2_s_qy_bytes(nrows_y, ne10);
    GGML_ASSERT(params->wsize >= qy_bytes + nrows_y*(sizeof(float) + sizeof(int32_t)));

    const int ith = params->ith;
    const int nth = params->nth;

    int8_t  * qy     = (int8_t *) params->wdata;
    float   * scales = (float *) ((char *) params->wdata + qy_bytes);
    int32_t * sums   = (int32_t *) (scales + nrows_y);

    // each activation row is quantised once, by one thread, and shared through the work buffer
    for (int64_t r = ith; r < nrows_y; r += nth) {
        const int64_t i11 = r % ne11;
        const int64_t i12 = (r / ne11) % ne12;
        const int64_t i13 = r / (ne11 * ne12);
        const float * row = (const float *) ((const char *) src1->data + i11*nb11 + i12*nb12 + i13*nb13);
        ggml_i8_s_quantize_act(row, qy + r * ne10, ne10, &scales[r], &sums[r]);
    }

    ggml_barrier(params->threadpool);

    float w;
    memcpy(&w, ggml_in_band_scale(src0), sizeof(w));

    const int64_t dr  = (ne01 + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = MIN(ir0 + dr, ne01);
    if (ir0 >= ir1) {
        return;
    }

    int32_t dots[EXT_I2_S_ROWS_PER_CALL];
    for (int64_t r = 0; r < nrows_y; ++r) {
        const int64_t i11 = r % ne11;
        const int64_t i12 = (r / ne11) % ne12;
        const int64_t i13 = r / (ne11 * ne12);
        float * out = (float *) ((char *) dst->data + i11*nb1 + i12*nb2 + i13*nb3);
        const float scale = w * scales[r];
        for (int64_t i = ir0; i < ir1; i += EXT_I2_S_ROWS_PER_CALL) {
            const int nrc = (int) MIN(EXT_I2_S_ROWS_PER_CALL, ir1 - i);
            ggml_vec_dot_i2_i8((int) ne00, dots, 1, (const char *) src0->data + i*nb01, nb01, qy + r * ne10, nrc);
            for (int k = 0; k < nrc; ++k) {
                out[i + k] = (float) (dots[k] - sums[r]) * scale;
            }
        }
    }
}

void ggml_i8_s_requantize(const struct ggml_compute_params * params, struct ggml_tensor * dst, const float * src,
                          float * scratch, int64_t row_stride, int64_t nrows, int64_t i0, int64_t i1,
                          float amax, bool relu) {
    const int ith = params->ith;
    const int nth = params->nth;

    scratch[ith] = amax;
    ggml_barrier(params->threadpool);

    if (ith == 0) {
        float m = 0.0f;
        for (int t = 0; t < nth; ++t) {
            m = fmaxf(m, scratch[t]);
        }
        scratch[0] = m;
    }
    ggml_barrier(params->threadpool);

    const float m     = scratch[0];
    const float id    = m != 0.0f ? 127.0f / m : 0.0f;
    const float lower = relu ? 0.0f : -127.0f;

    int8_t * q = (int8_t *) dst->data;
    for (int64_t r = 0; r < nrows; ++r) {
        const float * s = src + r * row_stride;
        int8_t      * d = q   + r * row_stride;
        for (int64_t j = i0; j < i1; ++j) {
            const float v = s[j] * id;
            // clamp first, then round half to even; NaN stores 0
            d[j] = v == v ? (int8_t) nearbyintf(v < lower ? lower : (v > 127.0f ? 127.0f : v)) : 0;
        }
    }

    if (ith == 0) {
        ggml_set_in_band_scale(dst, m != 0.0f ? m / 127.0f : 0.0f);
    }
}

// Both scales are those of the base tensors: the trailer of a view that ends before its base's last
// element would lie on the base's elements, so writing it there would corrupt them.
void ggml_i8_s_copy_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct ggml_tensor * src      = dst->src[0];
    const struct ggml_tensor * src_base = src->view_src != NULL ? src->view_src : src;
    const struct ggml_tensor * dst_base = dst->view_src != NULL ? dst->view_src : dst;
    memcpy(ggml_in_band_scale(dst_base), ggml_in_band_scale(src_base), sizeof(float));
}
