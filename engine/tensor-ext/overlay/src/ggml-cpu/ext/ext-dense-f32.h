#pragma once

// Whether a tensor is F32 with its elements contiguous: what the added nodes' constructors ask of
// the operands their kernels read as plain rows.

#include "ggml.h"

inline bool ggml_ext_dense_f32(const ggml_tensor * t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }
