/*
 * Pairs raw ggml pointers with stateless deleters for std::unique_ptr, which calls them for
 * non-null pointers only; the order in which several handles are destroyed is left to the class
 * that holds them, as in GraphArena.
 */
#pragma once

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"

// Owning handles that free ggml objects with ggml's own free functions.

namespace engine::core {

struct GgmlContextDeleter {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgmlContextPtr = std::unique_ptr<ggml_context, GgmlContextDeleter>;

struct BackendBufferDeleter {
    void operator()(ggml_backend_buffer_t buffer) const { ggml_backend_buffer_free(buffer); }
};
using BackendBufferPtr = std::unique_ptr<ggml_backend_buffer, BackendBufferDeleter>;

struct BackendDeleter {
    void operator()(ggml_backend_t backend) const { ggml_backend_free(backend); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendDeleter>;

}  // namespace engine::core
