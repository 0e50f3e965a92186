#pragma once

// A stand-in for the library's ROPE node over one head row, so that the library's own functions
// compute a position's angles and a row's rotation (the bits follow whatever code the compiler
// made of them): the node's settings, the row it reads and the row it writes, the position it
// takes. For the CPU nodes that rotate heads as they read a [q k v] product.

#include <cstdint>
#include <cstring>

#include "ggml.h"

// The library's rotation cache of a ROPE node's first position and its rotation of one row from
// such a cache (ggml-cpu/ops.h, whose cache-line constant the callers do not need).
extern "C" {
void ggml_compute_forward_rms_norm_mul_rope_cache(const struct ggml_tensor* dst_rope, float* cache);
void ggml_compute_forward_rope_row(struct ggml_tensor* dst_rope, int64_t i1, const float* cache);
}

struct ggml_rope_row {
    ggml_tensor rope{};
    ggml_tensor src{};
    ggml_tensor position{};

    ggml_rope_row(std::int64_t dims, std::int32_t mode, float freq_base, float freq_scale, float attn_factor) {
        const float ext_factor = 0.0f, beta_fast = 0.0f, beta_slow = 0.0f;
        std::int32_t* params = rope.op_params;
        params[1] = static_cast<std::int32_t>(dims);
        params[2] = mode;
        std::memcpy(params + 5, &freq_base, sizeof(float));
        std::memcpy(params + 6, &freq_scale, sizeof(float));
        std::memcpy(params + 7, &ext_factor, sizeof(float));
        std::memcpy(params + 8, &attn_factor, sizeof(float));
        std::memcpy(params + 9, &beta_fast, sizeof(float));
        std::memcpy(params + 10, &beta_slow, sizeof(float));
        rope.op = GGML_OP_ROPE;
        rope.type = GGML_TYPE_F32;
        rope.ne[0] = dims;
        rope.src[0] = &src;
        rope.src[1] = &position;
        position.type = GGML_TYPE_I32;
    }

    // The angles of one position into cache (dims floats).
    void angles(const std::int32_t* pos, float* cache) {
        position.data = const_cast<std::int32_t*>(pos);
        ggml_compute_forward_rms_norm_mul_rope_cache(&rope, cache);
    }

    void rotate(const float* from, float* to, const float* cache) {
        src.data = const_cast<float*>(from);
        rope.data = to;
        ggml_compute_forward_rope_row(&rope, 0, cache);
    }
};
