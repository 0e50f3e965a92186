#pragma once

// CPU back-end internals of the engine's added tensor types: row quantiser of tq2_1, the i2_s
// matrix product, the shared i8_s requantisation and the scale carry of i8_s copies.

#include "ggml.h"
#include "ggml-ext-types.h"
#include "ggml-cpu-ext-types.h"

#include <math.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params;

void quantize_row_tq2_1(const float * GGML_RESTRICT x, void * GGML_RESTRICT y, int64_t k);

// The float steps of one tq2_1 x q8_K block, shared by every form of the dot product so that all of
// them round alike: the exact integer half sums, each scaled by y.d times its half scale.
static inline float ggml_tq2_1_block_step(float sum, int32_t isum0, int32_t isum1, float yd, float d0, float d1) {
    sum = fmaf((float) isum0, yd * d0, sum);
    return fmaf((float) isum1, yd * d1, sum);
}

// The float steps of one q1_0 x q8_0 block as the portable form takes them, shared by the vector
// forms: the quarters' products p[k] = y[k].d * (quarter k's integer sum) added in order onto 0,
// ((0 + p0) + p1) + p2) + p3, then one fma with the block's scale d onto the running sum.
static inline float ggml_q1_0_block_step(float sum, const float p[4], float d) {
    float inner = 0.0f;
    for (int k = 0; k < 4; ++k) {
        inner += p[k];
    }
    return fmaf(d, inner, sum);
}

// Work buffer of a matrix product with an i2_s first source: src1 quantised to int8
// (rounded up to 4 bytes), then one float scale and one int32 code sum per src1 row.
size_t ggml_mul_mat_i2_s_work_size(const struct ggml_tensor * src1);

// The CPU matrix product for an i2_s first source (src0 weights, f32 src1); every thread enters it.
void ggml_compute_forward_mul_mat_i2_s(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Turns float results into the i8_s destination: all threads publish their largest |value| in
// scratch[ith] and meet at two barriers; each writes its rows [0, nrows) x columns [i0, i1) of
// src into dst (both with row stride row_stride elements); thread 0 writes the in-band scale.
// Every thread of the node must call it, also one with an empty range.
void ggml_i8_s_requantize(const struct ggml_compute_params * params, struct ggml_tensor * dst, const float * src,
                          float * scratch, int64_t row_stride, int64_t nrows, int64_t i0, int64_t i1,
                          float amax, bool relu);

// After a same-type copy into an i8_s tensor: thread 0 copies the in-band scale of the source's
// base tensor (its view source if it is a view) into that of the destination's base tensor.
void ggml_i8_s_copy_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst);

#ifdef __cplusplus
}
#endif
