#pragma once

#include <ostream>
#include <vector>

#include "engine/core/backend_device.h"

namespace engine::core {

// "available_devices=N", one line per device, then the line naming --backend and --device.
void print_backend_devices(std::ostream& out);
// One line of JSON with schema_version 1 and every device with its details. ggml's abort
// message goes to standard error while the devices are asked.
void print_backend_devices_json(std::ostream& out);
void print_backend_devices_json(std::ostream& out, const std::vector<BackendDeviceInfo>& devices);

}  // namespace engine::core
