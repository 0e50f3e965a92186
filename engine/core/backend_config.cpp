/*
 * Translates between back-end types and ggml registry names through one small table that is
 * scanned in both directions. A type without a row, or a name that no row lists, yields null,
 * false or an empty result, not an error. The CPU has no row, so the short-name lookup handles it
 * before the table.
 */
#include "engine/core/backend_config.h"

#include <iterator>

namespace engine::core {

namespace {

// Each registry name stands in one row, which keeps the reverse lookup unambiguous; if two rows
// shared a name, the earlier would win.
constexpr BackendRegistryNames k_backend_reg_names[] = {
    {BackendType::cuda, "cuda", "CUDA", {"CUDA", "MUSA", nullptr}},
    {BackendType::hip, "hip", "HIP", {"ROCm", nullptr, nullptr}},
    {BackendType::vulkan, "vulkan", "Vulkan", {"Vulkan", nullptr, nullptr}},
    {BackendType::metal, "metal", "Metal", {"MTL", nullptr, nullptr}},
    {BackendType::webgpu, "webgpu", "WebGPU", {"WebGPU", nullptr, nullptr}},
    {BackendType::sycl, "sycl", "SYCL", {"SYCL", nullptr, nullptr}},
};

bool row_lists(const BackendRegistryNames& row, std::string_view registry) {
    for (const char* name : row.registries) {
        if (name != nullptr && registry == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

const BackendRegistryNames* find_backend_registry_names(BackendType type) {
    for (const auto& row : k_backend_reg_names) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

bool registry_belongs_to(BackendType type, std::string_view registry) {
    const BackendRegistryNames* row = find_backend_registry_names(type);
    return row != nullptr && row_lists(*row, registry);
}

std::optional<BackendType> backend_type_for_registry(std::string_view registry) {
    for (const auto& row : k_backend_reg_names) {
        if (row_lists(row, registry)) {
            return row.type;
        }
    }
    return std::nullopt;
}

std::string_view backend_short_name_for_registry(std::string_view registry) {
    if (registry == "CPU") {
        return "cpu";
    }
    if (const auto type = backend_type_for_registry(registry)) {
        // The row cannot be null here, because the type was just read from the same table.
        return find_backend_registry_names(*type)->short_name;
    }
    return {};
}

}  // namespace engine::core
