#pragma once

// The CPU matrix product of f32 and f16 weights by a frame sequence (at least 32 columns, src1
// f32 and contiguous, one weight matrix) runs on panel tiles: each result is one fused
// multiply-add chain over the depth in increasing order started at 0 (for f16 weights, of src1
// rounded to f16 as the dot kernels take it). Products of fewer columns, of other layouts and
// the reference mode keep the library's kernels.

#include <stdint.h>

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// How many products have run on the panel tiles since the process started (for tests: that a
// product took that path).
GGML_BACKEND_API uint64_t ggml_cpu_panel_products_run(void);

#ifdef __cplusplus
}
#endif
