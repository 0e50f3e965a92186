/*
 * Creates ggml back ends from a configuration and answers questions about existing ones through
 * their device and registry. Creation loads the registries first, then takes the CPU, the best or
 * the device-type path, and installs the cancel check last. The device lookup and the text for a
 * missing device walk the registries in the same order, so the message speaks of the registry
 * where the lookup stopped. Creation reports failure by throwing, while the queries answer null
 * with false or with the type best.
 */
#include "engine/core/backend.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "engine/core/backend_device.h"
#include "engine/core/cancellation.h"

namespace engine::core {

namespace {

// The comparison is exact, so "Default" counts as a named implementation.
bool is_default_implementation(const std::string& name) {
    return name.empty() || name == "default";
}

// The view points at ggml's own string, without a copy. A null registry or name gives an empty
// view, which no row of the registry table matches.
std::string_view registry_name(ggml_backend_reg_t reg) {
    const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    return name != nullptr ? std::string_view(name) : std::string_view();
}

ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

bool device_is_cpu(ggml_backend_dev_t device) {
    return device != nullptr && ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

// The checks run from request to device to creation, so each failure gets its own message: a
// negative index, a device that is not there, or a device that ggml could not start.
BackendPtr init_device_backend(BackendType type, std::string_view display_name, const BackendConfig& config) {
    if (config.device < 0) {
        throw std::runtime_error(std::string(display_name) + " backend requested with negative device index");
    }
    ggml_backend_dev_t device = find_device_by_backend_type(type, config.device);
    if (device == nullptr) {
        throw std::runtime_error(describe_missing_device(type, display_name, config.device));
    }
    // The variant is handed over as a C string, so an unset one reaches ggml as "" and not as
    // null.
    BackendPtr backend(ggml_backend_dev_init_with_impl(device, config.implementation.c_str(), nullptr));
    if (!backend) {
        const std::string impl = config.implementation.empty() ? std::string("default") : config.implementation;
        throw std::runtime_error("Failed to initialize " + std::string(display_name) + " backend on device " +
                                 std::to_string(config.device) + " with implementation '" + impl + "'");
    }
    return backend;
}

BackendPtr init_backend_of_type(const BackendConfig& config) {
    if (config.type == BackendType::cpu) {
        if (!is_default_implementation(config.implementation)) {
            // No registry belongs to the CPU type, so this ends in the missing-device text.
            return init_device_backend(BackendType::cpu, "CPU", config);
        }
        // The device index is not consulted for the plain CPU back end, nor for best below.
        BackendPtr backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        if (!backend) {
            throw std::runtime_error("Failed to initialize CPU backend");
        }
        return backend;
    }
    if (config.type == BackendType::best) {
        // Which back end best stands for is known only once ggml has chosen, so a variant name
        // could not be tied to one beforehand.
        if (!is_default_implementation(config.implementation)) {
            throw std::runtime_error("A named backend implementation requires an explicit backend");
        }
        BackendPtr backend(ggml_backend_init_best());
        if (!backend) {
            throw std::runtime_error("Failed to initialize best backend");
        }
        return backend;
    }
    if (const BackendRegistryNames* row = find_backend_registry_names(config.type)) {
        return init_device_backend(config.type, row->display_name, config);
    }
    // Reached for a value with neither a special path nor a table row, such as an integer outside
    // the enum cast to it.
    throw std::runtime_error("Unsupported backend type");
}

}  // namespace

void ensure_backends_loaded() {
    // The registry count serves as the mark that loading was done, which makes repeated calls
    // cheap. A single registry is enough to skip the load, including one that is linked in
    // statically.
    if (ggml_backend_reg_count() == 0) {
        ggml_backend_load_all();
    }
}

BackendPtr init_backend(const BackendConfig& config) {
    // Must come before creation, because both ggml's own choice and the device lookup see just the
    // registries present at that moment.
    ensure_backends_loaded();
    BackendPtr backend = init_backend_of_type(config);
    // Before any graph plan is made: plans copy the back end's abort callback.
    install_cancel_check(backend.get());
    return backend;
}

void set_backend_threads(ggml_backend_t backend, int threads) {
    ggml_backend_dev_t device = device_of(backend);
    if (!device_is_cpu(device)) {
        return;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    if (reg == nullptr) {
        return;
    }
    // The setter is looked up by name because the CPU back end may live in a library loaded at run
    // time, where it cannot be linked directly. The name and the function type in the cast must
    // stay in step.
    auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_n_threads != nullptr) {
        set_n_threads(backend, threads);
    }
}

BackendType backend_type(ggml_backend_t backend) {
    ggml_backend_dev_t device = device_of(backend);
    if (device == nullptr) {
        return BackendType::best;
    }
    // The CPU is told by its device type, since the registry table has no row for it and the
    // lookup below would end in best.
    if (device_is_cpu(device)) {
        return BackendType::cpu;
    }
    // Several registries can map to one type: a device from the registry "MUSA" is reported as
    // cuda, just like one from "CUDA".
    const auto type = backend_type_for_registry(registry_name(ggml_backend_dev_backend_reg(device)));
    return type.value_or(BackendType::best);
}

bool is_host_backend(ggml_backend_t backend) {
    return device_is_cpu(device_of(backend));
}

// Judges by the type alone, so best gives false even where ggml would end up choosing the CPU. The
// overload for an existing back end looks at the real device instead.
bool uses_host_graph_plan(BackendType type) {
    return type == BackendType::cpu;
}

bool uses_host_graph_plan(ggml_backend_t backend) {
    return device_is_cpu(device_of(backend));
}

bool requested_backend_uses_host_graph_plan(const BackendConfig& config) {
    return config.type == BackendType::cpu;
}

bool is_hip_buffer(ggml_backend_buffer_t buffer) {
    if (buffer == nullptr) {
        return false;
    }
    // The path runs from buffer to buffer type to device to registry, and a break at an early link
    // gives false.
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(buffer);
    ggml_backend_dev_t device = buft != nullptr ? ggml_backend_buft_get_device(buft) : nullptr;
    if (device == nullptr) {
        return false;
    }
    // This is the registry name in the hip row of the table; the two must change together.
    return registry_name(ggml_backend_dev_backend_reg(device)) == "ROCm";
}

bool vulkan_device_is_intel(ggml_backend_t backend) {
    ggml_backend_dev_t device = device_of(backend);
    // Devices that ggml reports as integrated, accelerator or CPU end here with false.
    if (device == nullptr || ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_GPU) {
        return false;
    }
    const char* name = ggml_backend_dev_name(device);
    // ggml numbers its Vulkan devices in the name, as in "Vulkan0", hence a prefix test and not
    // equality.
    if (name == nullptr || !std::string_view(name).starts_with("Vulkan")) {
        return false;
    }
    // The vendor is read from the free-text description, whose capitals may vary, so it is lowered
    // before the search.
    const char* description = ggml_backend_dev_description(device);
    std::string lowered = description != nullptr ? description : "";
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("intel") != std::string::npos;
}

ggml_backend_dev_t find_device_by_backend_type(BackendType type, int index) {
    if (index < 0) {
        return nullptr;
    }
    // Loads nothing itself; with no registry present the result is null. For example, cuda with
    // index 1 gives null when the "CUDA" registry comes first and has one device, even if "MUSA"
    // has several.
    for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(i);
        if (reg == nullptr || !registry_belongs_to(type, registry_name(reg))) {
            continue;
        }
        // The first registry of the type decides; later ones are not consulted.
        if (static_cast<std::size_t>(index) < ggml_backend_reg_dev_count(reg)) {
            return ggml_backend_reg_dev_get(reg, static_cast<std::size_t>(index));
        }
        return nullptr;
    }
    return nullptr;
}

std::string describe_missing_device(BackendType type, std::string_view display_name, int index) {
    std::string text = std::string(display_name) + " backend requested but ";
    // Empty doubles as "none found". That is unambiguous because a registry without a name never
    // belongs to a type.
    std::string_view owning_registry;
    for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(i);
        if (reg != nullptr && registry_belongs_to(type, registry_name(reg))) {
            owning_registry = registry_name(reg);
            break;
        }
    }
    if (!owning_registry.empty()) {
        text += "registry '" + std::string(owning_registry) + "' has no device " + std::to_string(index);
    } else {
        text += "it is not registered in this build";
    }
    text += " (available: ";
    // Details are left out, as the text needs just registry, index, display and type.
    const std::vector<BackendDeviceInfo> devices = list_backend_devices(false);
    if (devices.empty()) {
        text += "none";
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += describe_backend_device(devices[i]);
    }
    text += ")";
    return text;
}

}  // namespace engine::core
