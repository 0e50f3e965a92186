#pragma once

// Four rows of four floats moved across the diagonal in NEON registers, for the kernels that turn
// rows into columns (the row sums' steps, the square blocks).

#if defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>

#define GGML_EXT_NEON_TRANSPOSE 1

// r[k] becomes value k of r[0], r[1], r[2], r[3] in turn.
static inline void ggml_ext_transpose_4x4(float32x4_t * r) {
    // value pairs: 0 and 2 of rows 0 and 1 (and of 2 and 3) in one vector, 1 and 3 in the other
    const float32x4x2_t t01 = vtrnq_f32(r[0], r[1]);
    const float32x4x2_t t23 = vtrnq_f32(r[2], r[3]);
    r[0] = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
    r[1] = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
    r[2] = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
    r[3] = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
}
#endif
