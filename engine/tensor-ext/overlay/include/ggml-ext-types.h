#pragma once

// The engine's added tensor types: i8_s and i2_s (one float scale per tensor, kept in band after the
// elements) and tq2_1 (ternary with a half scale per 128 weights). nvfp4 and q1_0 use ggml's own API.

#include "ggml.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes a tensor of this type carries after its elements: 32 for i8_s and i2_s (the scale
// trailer; bytes 0..3 hold the float scale, the rest is reserved), 0 for every other type.
GGML_API size_t ggml_type_extra_bytes(enum ggml_type type);

// Address of a tensor's in-band scale. It may be unaligned: read and write it with memcpy.
static inline void * ggml_in_band_scale(const struct ggml_tensor * tensor) {
    const size_t extra = ggml_type_extra_bytes(tensor->type);
    GGML_ASSERT(extra > 0 && "type has no in-band scale");
    GGML_ASSERT(ggml_is_contiguous(tensor));
    return (char *) tensor->data + ggml_nbytes(tensor) - extra;
}

static inline float ggml_get_in_band_scale(const struct ggml_tensor * tensor) {
    float scale;
    memcpy(&scale, ggml_in_band_scale(tensor), sizeof(scale));
    return scale;
}

static inline void ggml_set_in_band_scale(struct ggml_tensor * tensor, float scale) {
    memcpy(ggml_in_band_scale(tensor), &scale, sizeof(scale));
}

// Whole-tensor conversions: one scale covers all n values passed in one call.
// i8_s: n code bytes, then the scale at byte offset n; returns n + 32.
GGML_API size_t ggml_i8_s_from_float(const float * GGML_RESTRICT x, void * GGML_RESTRICT dst, int64_t n);
GGML_API void   ggml_i8_s_to_float  (const void * GGML_RESTRICT src, float * GGML_RESTRICT y, int64_t n);
// i2_s: n (a multiple of 128) values in n / 128 blocks of 32 bytes, then the scale; returns n / 128 * 32 + 32.
GGML_API size_t ggml_i2_s_from_float(const float * GGML_RESTRICT x, void * GGML_RESTRICT dst, int64_t n);
GGML_API void   ggml_i2_s_to_float  (const void * GGML_RESTRICT src, float * GGML_RESTRICT y, int64_t n);

#ifdef __cplusplus
}
#endif
