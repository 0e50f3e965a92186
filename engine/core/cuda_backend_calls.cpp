/*
 * Reaches functions that a back end may export without linking against them: from the back end to
 * its device, to the registry, to a function looked up by name. Most wrappers go through
 * find_function, which returns null for a foreign registry as well as for a missing function, so
 * one test covers both. The stream lookup walks the chain itself because it must tell those cases
 * apart.
 */
#include "engine/core/cuda_backend_calls.h"

#include <span>
#include <stdexcept>
#include <string_view>

namespace engine::core {

namespace {

using TrimPoolsFn = void (*)(ggml_backend_t);
using SetStreamPriorityFn = void (*)(ggml_backend_t, int);
using SetRoundBf16FusionFn = void (*)(ggml_backend_t, bool);
using GetStreamFn = void* (*)(ggml_backend_t);
using ClearGraphFn = void (*)(ggml_backend_t, ggml_cgraph*);

// Matched exactly, case included, against the name the registry reports.
constexpr std::string_view k_cuda_family[] = {"CUDA", "MUSA", "ROCm"};
constexpr std::string_view k_cuda_and_musa[] = {"CUDA", "MUSA"};

ggml_backend_reg_t registry_of(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    return device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
}

// A null registry or a null name matches nothing, so callers need not test for either beforehand.
bool registry_in(ggml_backend_reg_t reg, std::span<const std::string_view> names) {
    const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    if (name == nullptr) {
        return false;
    }
    for (const std::string_view candidate : names) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

// The named function of the back end's registry when that registry is one of `names`.
template <typename Fn>
Fn find_function(ggml_backend_t backend, std::span<const std::string_view> names, const char* function) {
    ggml_backend_reg_t reg = registry_of(backend);
    if (!registry_in(reg, names)) {
        return nullptr;
    }
    // The cast is unchecked: Fn must have the very signature of the exported function, or the call
    // through it is undefined.
    return reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, function));
}

}  // namespace

void trim_backend_pools(ggml_backend_t backend) {
    if (auto fn = find_function<TrimPoolsFn>(backend, k_cuda_family, "ggml_backend_cuda_trim_pools")) {
        fn(backend);
    }
}

void set_backend_stream_priority(ggml_backend_t backend, int priority) {
    if (auto fn = find_function<SetStreamPriorityFn>(backend, k_cuda_family, "ggml_backend_cuda_set_stream_priority")) {
        fn(backend, priority);
    }
}

void set_backend_round_bf16_fusion(ggml_backend_t backend, bool enabled) {
    // The narrower list means a ROCm registry is passed over here even if it exports the function.
    if (auto fn = find_function<SetRoundBf16FusionFn>(backend, k_cuda_and_musa, "ggml_backend_cuda_set_round_bf16_fusion")) {
        fn(backend, enabled);
    }
}

void* backend_cuda_stream(ggml_backend_t backend) {
    // A null back end is answered with null before the device lookup, since a missing device
    // counts as an error below.
    if (backend == nullptr) {
        return nullptr;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) {
        throw std::runtime_error("CUDA backend stream lookup failed: backend has no device");
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    // The name is tested before the function is looked up, so a CPU back end gives null while a
    // CUDA one lacking the export throws.
    if (!registry_in(reg, k_cuda_family)) {
        return nullptr;
    }
    auto fn = reinterpret_cast<GetStreamFn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cuda_get_stream"));
    if (fn == nullptr) {
        throw std::runtime_error(
            "CUDA backend stream lookup failed: backend does not export ggml_backend_cuda_get_stream");
    }
    return fn(backend);
}

void release_backend_graph_resources(ggml_backend_t backend, ggml_cgraph* graph, bool release) {
    if (!release || graph == nullptr) {
        return;
    }
    if (auto fn = find_function<ClearGraphFn>(backend, k_cuda_family, "ggml_backend_cuda_clear_graph")) {
        fn(backend, graph);
    }
}

void release_backend_graph_resources(BackendType type, ggml_backend_t backend, ggml_cgraph* graph, bool release) {
    // Here the caller's type is the gate and the registry name is not compared, so a registry with
    // another name is still asked for the function.
    if (!release || graph == nullptr || (type != BackendType::cuda && type != BackendType::hip)) {
        return;
    }
    ggml_backend_reg_t reg = registry_of(backend);
    if (reg == nullptr) {
        return;
    }
    if (auto fn = reinterpret_cast<ClearGraphFn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cuda_clear_graph"))) {
        fn(backend, graph);
    }
}

}  // namespace engine::core
