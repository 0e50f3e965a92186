#pragma once

#include "engine/core/backend_config.h"
#include "ggml-backend.h"

// Optional tuning calls that CUDA-family registries export by name. Each is skipped
// silently on back ends of other registries or registries without the function.

namespace engine::core {

void trim_backend_pools(ggml_backend_t backend);
void set_backend_stream_priority(ggml_backend_t backend, int priority);
// CUDA and MUSA only.
void set_backend_round_bf16_fusion(ggml_backend_t backend, bool enabled);
// The back end's stream handle; null for other registries. Throws when a CUDA-family
// back end has no device or does not export the lookup.
void* backend_cuda_stream(ggml_backend_t backend);
// Releases cached per-graph resources when `release` is set and the graph is not null.
void release_backend_graph_resources(ggml_backend_t backend, ggml_cgraph* graph, bool release);
// The same, with the back-end type (CUDA or HIP) deciding instead of the registry name.
void release_backend_graph_resources(BackendType type, ggml_backend_t backend, ggml_cgraph* graph, bool release);

}  // namespace engine::core
