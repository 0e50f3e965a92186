#pragma once

#include <string>
#include <string_view>

#include "engine/core/backend_config.h"
#include "engine/core/ggml_handles.h"
#include "ggml-backend.h"

namespace engine::core {

// Loads the dynamically loadable back ends when ggml has no registry yet.
void ensure_backends_loaded();
// Throws std::runtime_error with the reason when the back end cannot be created.
BackendPtr init_backend(const BackendConfig& config);
// Only CPU back ends react; anything else is left alone.
void set_backend_threads(ggml_backend_t backend, int threads);

// The kind of an existing back end; best when it cannot be told (null, no device, BLAS).
BackendType backend_type(ggml_backend_t backend);
bool is_host_backend(ggml_backend_t backend);
bool uses_host_graph_plan(BackendType type);
bool uses_host_graph_plan(ggml_backend_t backend);
bool requested_backend_uses_host_graph_plan(const BackendConfig& config);
bool is_hip_buffer(ggml_backend_buffer_t buffer);
bool vulkan_device_is_intel(ggml_backend_t backend);

// The device at index of the first registry that belongs to the type; null when that
// registry has too few devices, no registry belongs to the type, or the index is negative.
ggml_backend_dev_t find_device_by_backend_type(BackendType type, int index);
// "<display> backend requested but ... (available: REG:i \"display\" [TYPE], ...)".
std::string describe_missing_device(BackendType type, std::string_view display_name, int index);

}  // namespace engine::core
