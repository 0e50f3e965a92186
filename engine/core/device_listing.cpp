/*
 * Prints the list of back-end devices either as text for people or as one line of JSON for
 * programs. Both forms start from list_backend_devices; the JSON form asks with true and under a
 * temporary abort callback, then builds each device object by hand. Unknown details become null,
 * so every key is present for every device.
 */
#include "engine/core/device_listing.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "engine/io/json.h"
#include "ggml.h"

namespace engine::core {

namespace {

// Restores the previous abort callback on every exit path.
class AbortCallbackScope {
public:
    // ggml_set_abort_callback returns the callback it replaces. The setting belongs to the whole
    // process, so scopes must nest and other threads see the replacement meanwhile.
    explicit AbortCallbackScope(ggml_abort_callback_t callback) : previous_(ggml_set_abort_callback(callback)) {}
    ~AbortCallbackScope() { ggml_set_abort_callback(previous_); }
    AbortCallbackScope(const AbortCallbackScope&) = delete;
    AbortCallbackScope& operator=(const AbortCallbackScope&) = delete;

private:
    ggml_abort_callback_t previous_;
};

void write_abort_to_stderr(const char* message) {
    std::fputs(message != nullptr ? message : "", stderr);
    std::fputc('\n', stderr);
    // Flushed at once because ggml ends the process after the callback returns.
    std::fflush(stderr);
}

std::string json_text(const std::string& text) {
    return text.empty() ? std::string("null") : engine::io::json::stringify_string(text);
}

std::string json_type(const std::string& type) {
    // Compared before lowering, so only the upper-case spelling counts as unknown; "GPU" comes out
    // as "gpu".
    if (type.empty() || type == "UNKNOWN") {
        return "null";
    }
    std::string lowered = type;
    for (char& c : lowered) {
        // tolower is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return engine::io::json::stringify_string(lowered);
}

const char* json_bool(bool value) {
    return value ? "true" : "false";
}

std::string json_device(const BackendDeviceInfo& device) {
    std::string out = "{";
    out += "\"backend\":" + json_text(device.backend);
    out += ",\"registry\":" + json_text(device.registry);
    out += ",\"index\":" + std::to_string(device.index);
    out += ",\"name\":" + json_text(device.name);
    out += ",\"description\":" + json_text(device.description);
    out += ",\"type\":" + json_type(device.type);
    // An absent id and an empty one both come out as null.
    out += ",\"pci_bus_id\":" + (device.pci_bus_id ? json_text(*device.pci_bus_id) : std::string("null"));
    out += ",\"memory\":";
    // Null keeps unknown memory distinct from a device that really reports 0 bytes free.
    if (device.memory.known) {
        out += "{\"free_bytes\":" + std::to_string(device.memory.free_bytes) +
               ",\"total_bytes\":" + std::to_string(device.memory.total_bytes) + "}";
    } else {
        out += "null";
    }
    out += ",\"caps\":{\"async\":";
    out += json_bool(device.async);
    out += ",\"host_buffer\":";
    out += json_bool(device.host_buffer);
    out += ",\"buffer_from_host_ptr\":";
    out += json_bool(device.buffer_from_host_ptr);
    out += ",\"events\":";
    out += json_bool(device.events);
    out += "}}";
    return out;
}

}  // namespace

void print_backend_devices(std::ostream& out) {
    const std::vector<BackendDeviceInfo> devices = list_backend_devices(false);
    out << "available_devices=" << devices.size() << '\n';
    for (const BackendDeviceInfo& device : devices) {
        out << describe_backend_device(device) << '\n';
    }
    out << "select with: --backend <cuda|hip|vulkan|metal|webgpu|sycl|cpu> --device <index>\n";
}

void print_backend_devices_json(std::ostream& out) {
    std::vector<BackendDeviceInfo> devices;
    {
        AbortCallbackScope scope(&write_abort_to_stderr);
        devices = list_backend_devices(true);
    }
    print_backend_devices_json(out, devices);
}

void print_backend_devices_json(std::ostream& out, const std::vector<BackendDeviceInfo>& devices) {
    // The line is assembled whole and written in one go. An empty list still gives a complete
    // object, with "devices":[].
    std::string line = "{\"schema_version\":1,\"devices\":[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        line += json_device(devices[i]);
    }
    line += "]}\n";
    out << line;
}

}  // namespace engine::core
