/*
 * Wraps a shared, const model registry in a C handle and lists the model families it knows.
 * Creation merges two sources of loaders, builds the registry from them and then stores the family
 * names in the handle. The count and name calls read that stored list, so a name pointer must not
 * be used after its handle is freed.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/capi/vocalith_handles.h"
#include "engine/capi/additional_loaders.h"
#include "engine/families/default_loaders.h"

using namespace engine::capi;

extern "C" {

// ---- Registry -----------------------------------------------------------------------------

vocalith_status vocalith_registry_create(const char* config_path, vocalith_registry** out_registry) {
    if (out_registry == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "out_registry must be non-null");
    *out_registry = nullptr;
    return guarded([&] {
        // Offered loaders come first and stand in for the program's loader of the same family, so a
        // family hint reaches them even once that family is built in.
        rt::LoaderList available = engine::capi::additional_loaders();
        for (auto& loader : rt::default_loaders()) {
            // With offered families a and b and built-in ones b and c, the list ends as a, b, c,
            // with b from the offered side. The search also covers loaders added by earlier turns
            // of this loop, so a repeated built-in family is kept once.
            const bool replaced = std::any_of(available.begin(), available.end(), [&](const auto& offered) {
                return offered->family() == loader->family();
            });
            if (!replaced) available.push_back(std::move(loader));
        }
        std::optional<std::filesystem::path> path;
        // Null leaves the optional empty, which differs from an empty string: that would store a
        // path that is present but empty.
        if (config_path != nullptr) path = config_path;
        auto handle = std::make_unique<vocalith_registry>();
        handle->registry = std::make_shared<const rt::ModelRegistry>(rt::make_default_registry(path, available));
        handle->families = handle->registry->families();
        *out_registry = handle.release();
        return VOCALITH_OK;
    });
}

void vocalith_registry_free(vocalith_registry* registry) {
    delete registry;
}

size_t vocalith_registry_family_count(const vocalith_registry* registry) {
    return registry == nullptr ? 0 : registry->families.size();
}

vocalith_status vocalith_registry_family(const vocalith_registry* registry, size_t index, const char** out_family) {
    if (registry == nullptr || out_family == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "registry and out_family must be non-null");
    }
    if (index >= registry->families.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "family index out of range");
    *out_family = registry->families[index].c_str();
    return VOCALITH_OK;
}

}  // extern "C"
