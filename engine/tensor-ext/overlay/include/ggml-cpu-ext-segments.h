#pragma once

// The context of a CAM++ layer as one CPU node: every frame of a channel gets the mean of its
// segment of frames plus the mean of the whole channel. The library builds it from a dozen nodes
// (padding, pooling, scaling, nearest upsampling and a mean, or one mean, scale and repeat per
// segment), most of them on one thread; this node gives their bits with the channels spread over
// the shares. A custom node of the CPU back end: graphs for other back ends keep the chain.

#include <stdbool.h>
#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// x: [T, C] F32 with contiguous rows (ne[2] = ne[3] = 1). Result [T, C] F32 dense:
// y[t, c] = s[t / segment, c] + m[c], with m[c] the mean of row c as ggml_mean makes it (the sum
// in double, rounded to float, divided by T) and s the mean of segment k, of n = min(segment,
// T - k*segment) frames, made as follows:
//   zero_padded false: the float sum of its frames in order, divided by `segment` (as an average
//     pool over a zero-padded row), times segment / n;
//   zero_padded true:  the mean of its frames as ggml_mean makes it, times n / segment when
//     n < segment.
GGML_BACKEND_API struct ggml_tensor * ggml_cpu_segment_context(
        struct ggml_context * ctx,
        struct ggml_tensor  * x,
        int                   segment,
        bool                  zero_padded);

#ifdef __cplusplus
}
#endif
