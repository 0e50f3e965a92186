/*
 * Fills in ggml's registry and device tables from plain specs. Each callback finds its C++ object
 * through a context pointer, answers descriptive questions from the spec and passes buffer and
 * operation questions to the CPU device. A test describes its devices, constructs the registry,
 * exports functions if it needs them, and then registers it with ggml or makes a back end from it
 * directly. ggml's structs hold raw pointers into the registry object, so it must stay at one
 * address and outlive whatever uses them.
 */
#pragma once

// Fake ggml registries (named "MTL", "CUDA", "ROCm", ...) whose devices wrap the CPU
// device, so the paths for back ends this machine lacks can run here. A registered
// registry stays registered for the rest of the process, so tests that need one keep it
// in a function-local static.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace engine::core::testing {

struct FakeDeviceSpec {
    std::string name;
    std::string description;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    std::size_t memory_free = 0;
    std::size_t memory_total = 0;
    std::string device_id;  // empty: none
    ggml_backend_dev_caps caps{};
    // Operations the device refuses.
    std::function<bool(const ggml_tensor*)> rejects;
};

// Sets only the common fields; memory sizes, device id, capabilities and the refusal rule keep
// their defaults until the caller changes them in the returned spec.
inline FakeDeviceSpec fake_device(std::string name, std::string description,
                                  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
    FakeDeviceSpec spec;
    spec.name = std::move(name);
    spec.description = std::move(description);
    spec.type = type;
    return spec;
}

class FakeBackendRegistry {
public:
    FakeBackendRegistry(std::string name, std::vector<FakeDeviceSpec> specs) : name_(std::move(name)) {
        cpu_ = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        reg_.api_version = GGML_BACKEND_API_VERSION;
        // The callbacks are plain function pointers, so their lambdas cannot capture; this pointer
        // is how they get back to the object.
        reg_.context = this;
        reg_.iface.get_name = [](ggml_backend_reg_t reg) -> const char* {
            const auto* self = static_cast<FakeBackendRegistry*>(reg->context);
            // An empty name is reported as null, which lets a test present a registry without a
            // name.
            return self->name_.empty() ? nullptr : self->name_.c_str();
        };
        reg_.iface.get_device_count = [](ggml_backend_reg_t reg) -> size_t {
            return static_cast<FakeBackendRegistry*>(reg->context)->devices_.size();
        };
        reg_.iface.get_device = [](ggml_backend_reg_t reg, size_t index) -> ggml_backend_dev_t {
            // The index is not checked here; it must be below get_device_count.
            return &static_cast<FakeBackendRegistry*>(reg->context)->devices_[index]->device;
        };
        reg_.iface.get_proc_address = [](ggml_backend_reg_t reg, const char* fn) -> void* {
            const auto& exports = static_cast<FakeBackendRegistry*>(reg->context)->exports_;
            // The map's transparent comparator lets find take the C string without building a
            // std::string.
            const auto it = exports.find(fn);
            return it != exports.end() ? it->second : nullptr;
        };
        for (auto& spec : specs) {
            // Each device is allocated on its own, so its address stays the same when the vector
            // grows. ggml and the context pointer below both rely on that address.
            auto fake = std::make_unique<FakeDevice>();
            fake->spec = std::move(spec);
            fake->cpu = cpu_;
            fake->device.reg = &reg_;
            fake->device.context = fake.get();
            fake->device.iface = device_interface();
            devices_.push_back(std::move(fake));
        }
    }

    // A copy would carry pointers to the source object in its registry and devices. Deleting the
    // copies also rules out implicit moves.
    FakeBackendRegistry(const FakeBackendRegistry&) = delete;
    FakeBackendRegistry& operator=(const FakeBackendRegistry&) = delete;

    template <typename Fn>
    void export_function(const std::string& name, Fn fn) {
        // Stored as an untyped pointer, the way get_proc_address returns it, so the caller must
        // cast it back to the exact function type. Exporting a name again replaces the earlier
        // function.
        exports_[name] = reinterpret_cast<void*>(fn);
    }

    // ggml keeps this address and does not copy the struct.
    void register_with_ggml() { ggml_backend_register(&reg_); }

    ggml_backend_reg_t reg() { return &reg_; }
    ggml_backend_dev_t device(std::size_t index) { return &devices_[index]->device; }

    // A CPU back end that reports one of this registry's devices as its own.
    ggml_backend_t make_backend(std::size_t index) { return ggml_backend_dev_init(device(index), nullptr); }

private:
    struct FakeDevice {
        FakeDeviceSpec spec;
        ggml_backend_dev_t cpu = nullptr;
        ggml_backend_device device{};
    };

    static FakeDevice& fake(ggml_backend_dev_t dev) { return *static_cast<FakeDevice*>(dev->context); }

    // The pointer refers to the string's own storage, so it is valid only while the spec exists
    // unchanged.
    static const char* text_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

    static ggml_backend_device_i device_interface() {
        ggml_backend_device_i iface{};
        iface.get_name = [](ggml_backend_dev_t dev) { return text_or_null(fake(dev).spec.name); };
        iface.get_description = [](ggml_backend_dev_t dev) { return text_or_null(fake(dev).spec.description); };
        iface.get_memory = [](ggml_backend_dev_t dev, size_t* free, size_t* total) {
            *free = fake(dev).spec.memory_free;
            *total = fake(dev).spec.memory_total;
        };
        iface.get_type = [](ggml_backend_dev_t dev) { return fake(dev).spec.type; };
        iface.get_props = [](ggml_backend_dev_t dev, ggml_backend_dev_props* props) {
            const FakeDeviceSpec& spec = fake(dev).spec;
            props->name = text_or_null(spec.name);
            props->description = text_or_null(spec.description);
            props->memory_free = spec.memory_free;
            props->memory_total = spec.memory_total;
            props->type = spec.type;
            props->device_id = text_or_null(spec.device_id);
            props->caps = spec.caps;
        };
        iface.init_backend = [](ggml_backend_dev_t dev, const char* params) -> ggml_backend_t {
            // Starts a real CPU back end and then swaps its device pointer. Code that asks the
            // back end for its device sees the fake's name, type and memory, while the computation
            // stays on the CPU. A failed start is returned as null.
            ggml_backend_t backend = ggml_backend_dev_init(fake(dev).cpu, params);
            if (backend != nullptr) {
                backend->device = dev;
            }
            return backend;
        };
        // Tensors on a fake device therefore live in ordinary host memory, where a test can read
        // them directly.
        iface.get_buffer_type = [](ggml_backend_dev_t dev) { return ggml_backend_dev_buffer_type(fake(dev).cpu); };
        iface.supports_op = [](ggml_backend_dev_t dev, const ggml_tensor* op) {
            const FakeDevice& self = fake(dev);
            // Calling an empty std::function throws, so it is tested first. An operation that is
            // not refused must still be supported by the CPU device.
            if (self.spec.rejects && self.spec.rejects(op)) {
                return false;
            }
            return ggml_backend_dev_supports_op(self.cpu, op);
        };
        iface.supports_buft = [](ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) {
            return ggml_backend_dev_supports_buft(fake(dev).cpu, buft);
        };
        return iface;
    }

    std::string name_;
    ggml_backend_dev_t cpu_ = nullptr;
    ggml_backend_reg reg_{};
    std::vector<std::unique_ptr<FakeDevice>> devices_;
    std::map<std::string, void*, std::less<>> exports_;
};

}  // namespace engine::core::testing
