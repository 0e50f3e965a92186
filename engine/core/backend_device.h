#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/backend_config.h"
#include "ggml-backend.h"

namespace engine::core {

struct BackendMemoryInfo {
    bool known = false;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
};

// One device that ggml offers.
struct BackendDeviceInfo {
    std::string registry;     // "<unnamed>" when the registry reports none
    std::int32_t index = 0;   // within its registry
    std::string display;      // description, else name, else empty
    std::string type;         // "CPU", "GPU", "IGPU", "ACCEL", "META" or "UNKNOWN"
    std::string backend;      // short back-end name ("cpu", "metal", ...) or empty
    std::string name;
    std::string description;
    // The fields below are filled only when details are requested.
    std::optional<std::string> pci_bus_id;
    BackendMemoryInfo memory;
    bool async = false;
    bool host_buffer = false;
    bool buffer_from_host_ptr = false;
    bool events = false;
};

// Every device of every registry, in registration order. With details, the properties,
// capabilities and memory figures too (a CPU device's free memory is the host's
// available memory).
std::vector<BackendDeviceInfo> list_backend_devices(bool include_details);
// REG:index, then a blank and the display text in quotation marks when there is one,
// then " [TYPE]".
std::string describe_backend_device(const BackendDeviceInfo& device);

// Memory of the back end's own device; the index plays no part.
BackendMemoryInfo query_backend_memory(ggml_backend_t backend, int device_index);
// Memory of the configured device; an empty record for CPU and best.
BackendMemoryInfo query_backend_memory(const BackendConfig& config);

}  // namespace engine::core
