#pragma once

// Back-end memory that was used before holds old bytes, NaNs among them, while a fresh mapping
// from the system is all zeros. A test program that includes this header (in one source file)
// and links with -Wl,--wrap=ggml_backend_buft_alloc_buffer gets every new back-end buffer filled
// with 0xff bytes, a NaN in every f32 and f16, so code that reads memory it never wrote shows it
// at once instead of only after a release and a reallocation.

#include <cstddef>

#include "ggml-backend.h"

extern "C" ggml_backend_buffer_t __real_ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t type, size_t size);
extern "C" ggml_backend_buffer_t __wrap_ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t type, size_t size) {
    ggml_backend_buffer_t buffer = __real_ggml_backend_buft_alloc_buffer(type, size);
    if (buffer != nullptr) ggml_backend_buffer_clear(buffer, 0xff);
    return buffer;
}
