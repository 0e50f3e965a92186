#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::core {

enum class BackendType : std::int32_t {
    cpu = 0,
    cuda = 1,
    hip = 2,
    vulkan = 3,
    metal = 4,
    best = 5,
    webgpu = 6,
    sycl = 7,
};

struct BackendConfig {
    BackendType type = BackendType::cpu;
    // Index within the first ggml registry that belongs to the type.
    std::int32_t device = 0;
    // CPU worker threads; below 1 keeps ggml's default.
    std::int32_t threads = 0;
    // Implementation variant; empty and "default" both mean the standard one.
    std::string implementation;
};

// The device back-end types and the ggml registries that belong to each.
struct BackendRegistryNames {
    BackendType type;
    const char* short_name;     // as shown in the device listing
    const char* display_name;   // as used in messages
    const char* registries[3];  // null-padded
};

// One row per device back-end type; CPU and best have none.
const BackendRegistryNames* find_backend_registry_names(BackendType type);
// Exact, case-sensitive: whether the ggml registry belongs to the type (never for CPU or best).
bool registry_belongs_to(BackendType type, std::string_view registry);
// The device back-end type a ggml registry belongs to, if any.
std::optional<BackendType> backend_type_for_registry(std::string_view registry);
// "cpu" for the registry "CPU", else the short name of the row listing the registry, else empty.
std::string_view backend_short_name_for_registry(std::string_view registry);

}  // namespace engine::core
