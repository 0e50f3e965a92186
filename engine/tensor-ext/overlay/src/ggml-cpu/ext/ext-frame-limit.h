#pragma once

// The frame limit of the direct convolutions and SnakeBeta (ggml_cpu_limit_frames in
// ggml-cpu-ext-conv.h): the source slot that holds it, and the frames it leaves a node.

#include <algorithm>
#include <cstdint>

#include "ggml.h"

// Last source slot: every limited kernel uses fewer sources than that.
constexpr int kFrameLimitSource = GGML_MAX_SRC - 1;

struct ggml_frame_span {
    int64_t lo;
    int64_t hi;
};

// The output frames [lo, hi) of `frames` a node computes: all without a limit, else the limit
// clamped to them (an empty span when it leaves none).
inline ggml_frame_span ggml_limited_frames(const ggml_tensor * dst, int64_t frames) {
    const ggml_tensor * limit = dst->src[kFrameLimitSource];
    if (limit == nullptr) {
        return { 0, frames };
    }
    const int32_t * range = (const int32_t *) limit->data;
    const int64_t lo = std::clamp<int64_t>(range[0], 0, frames);
    return { lo, std::clamp<int64_t>(range[1], lo, frames) };
}

// The SnakeBeta node's compute function, so that the limit can tell its nodes.
void ggml_ext_snake_beta_forward(ggml_tensor * dst, int ith, int nth, void * userdata);
