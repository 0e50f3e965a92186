/*
 * Turns ggml's devices into plain records and reads their memory figures. The listing walks each
 * registry's devices and asks for properties and memory only when details are wanted. Both the
 * listing and the memory queries pass their figures through one plausibility test, so an unusable
 * answer comes back as a record that is not known. Memory can be asked of a live back end or of a
 * configuration, the latter without creating a back end.
 */
#include "engine/core/backend_device.h"

#include "engine/core/backend.h"
#include "engine/core/process_memory.h"

namespace engine::core {

namespace {

// Indexed by the numeric value of ggml's device type, so the order must follow that enum. A value
// past the end becomes "UNKNOWN".
constexpr const char* k_device_type_names[] = {"CPU", "GPU", "IGPU", "ACCEL", "META"};

std::string device_type_name(enum ggml_backend_dev_type type) {
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(k_device_type_names) ? k_device_type_names[index] : "UNKNOWN";
}

std::string text_or_empty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Known only when the device reports a total that covers its free amount.
BackendMemoryInfo memory_info(std::size_t free, std::size_t total) {
    BackendMemoryInfo info;
    // The amounts are unsigned, so without this test 6 GiB free of a 4 GiB total would wrap to an
    // enormous used amount.
    if (total == 0 || total < free) {
        return info;
    }
    info.known = true;
    info.total_bytes = total;
    info.free_bytes = free;
    info.used_bytes = total - free;
    return info;
}

BackendMemoryInfo device_memory(ggml_backend_dev_t device) {
    // Both start at zero, so a device that leaves them untouched counts as unknown.
    std::size_t free = 0;
    std::size_t total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    return memory_info(free, total);
}

BackendDeviceInfo describe_device(ggml_backend_reg_t reg, std::size_t index, ggml_backend_dev_t device,
                                  bool include_details) {
    BackendDeviceInfo info;
    const char* reg_name = ggml_backend_reg_name(reg);
    // The placeholder also goes into the short-name lookup below, which finds nothing for it and
    // leaves the back-end name empty.
    info.registry = reg_name != nullptr ? reg_name : "<unnamed>";
    // This is the position within the registry, not within the whole listing, and so the kind of
    // index that the device field of BackendConfig takes.
    info.index = static_cast<std::int32_t>(index);
    info.name = text_or_empty(ggml_backend_dev_name(device));
    info.description = text_or_empty(ggml_backend_dev_description(device));
    info.display = !info.description.empty() ? info.description : info.name;
    const enum ggml_backend_dev_type dev_type = ggml_backend_dev_type(device);
    info.type = device_type_name(dev_type);
    info.backend = std::string(backend_short_name_for_registry(info.registry));
    if (!include_details) {
        return info;
    }

    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    // An empty id is treated like a null one, so a set value holds at least one character.
    if (props.device_id != nullptr && props.device_id[0] != '\0') {
        info.pci_bus_id = props.device_id;
    }
    info.async = props.caps.async;
    info.host_buffer = props.caps.host_buffer;
    info.buffer_from_host_ptr = props.caps.buffer_from_host_ptr;
    info.events = props.caps.events;
    info.memory = memory_info(props.memory_free, props.memory_total);
    if (dev_type == GGML_BACKEND_DEVICE_TYPE_CPU && info.memory.known) {
        // The CPU device reports physical memory as free; the host's own figure is truer.
        const std::uint64_t available = available_host_memory_bytes();
        // With a 32 GiB total and 20 GiB available, used becomes 12 GiB. An available amount of
        // zero or above the total drops the whole record, not just the free figure.
        if (available >= 1 && available <= info.memory.total_bytes) {
            info.memory.free_bytes = available;
            info.memory.used_bytes = info.memory.total_bytes - available;
        } else {
            info.memory = BackendMemoryInfo{};
        }
    }
    return info;
}

}  // namespace

std::vector<BackendDeviceInfo> list_backend_devices(bool include_details) {
    ensure_backends_loaded();
    std::vector<BackendDeviceInfo> devices;
    for (std::size_t r = 0; r < ggml_backend_reg_count(); ++r) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(r);
        if (reg == nullptr) {
            continue;
        }
        for (std::size_t d = 0; d < ggml_backend_reg_dev_count(reg); ++d) {
            ggml_backend_dev_t device = ggml_backend_reg_dev_get(reg, d);
            // A null device is skipped but still uses up its index, so the devices after it keep
            // the position by which ggml finds them.
            if (device != nullptr) {
                devices.push_back(describe_device(reg, d, device, include_details));
            }
        }
    }
    return devices;
}

std::string describe_backend_device(const BackendDeviceInfo& device) {
    // Device 0 of the registry "CPU" gives CPU:0 "Some Processor" [CPU], or CPU:0 [CPU] when it
    // has no display text.
    std::string text = device.registry + ":" + std::to_string(device.index);
    if (!device.display.empty()) {
        text += " \"" + device.display + "\"";
    }
    text += " [" + device.type + "]";
    return text;
}

BackendMemoryInfo query_backend_memory(ggml_backend_t backend, int /*device_index*/) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return {};
    }
    return device_memory(device);
}

BackendMemoryInfo query_backend_memory(const BackendConfig& config) {
    // Neither type has a registry row, so the lookup below would find no device for them anyway.
    if (config.type == BackendType::cpu || config.type == BackendType::best) {
        return {};
    }
    // Uses the registries already present and does not load them, so ensure_backends_loaded has to
    // come first where loading is still due.
    ggml_backend_dev_t device = find_device_by_backend_type(config.type, config.device);
    if (device == nullptr) {
        return {};
    }
    return device_memory(device);
}

}  // namespace engine::core
