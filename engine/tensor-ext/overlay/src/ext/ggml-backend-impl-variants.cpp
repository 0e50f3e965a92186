// Named implementation variants of a back-end device. A registry offers them through its
// get_proc_address hook, so no back-end structure changes; without the hooks a device has
// only its standard implementation, "default".

#include "ggml-backend.h"
#include "../ggml-backend-impl.h"
#include "../ggml-impl.h"

#include <string.h>

// Lists, opens and reports named variants of a device by looking up optional functions by name in
// the device's registry. A null, empty or "default" name goes straight to the normal device
// initialisation without a lookup. Where a hook is absent, listing and reporting fall back to
// "default", while opening any other name fails.
static bool ggml_backend_impl_is_default(const char * impl) {
    return impl == NULL || impl[0] == '\0' || strcmp(impl, "default") == 0;
}

static void * ggml_backend_dev_impl_hook(ggml_backend_dev_t device, const char * name) {
    GGML_ASSERT(device->reg);
    return ggml_backend_reg_get_proc_address(device->reg, name);
}

const char * const * ggml_backend_dev_get_impls(ggml_backend_dev_t device) {
    // Static because the caller receives the pointer itself; the list ends with NULL.
    static const char * const defaults[] = { "default", NULL };
    GGML_ASSERT(device);
    auto get_impls = (ggml_backend_dev_get_impls_t) ggml_backend_dev_impl_hook(device, "ggml_backend_dev_get_impls");
    if (get_impls != NULL) {
        const char * const * impls = get_impls(device);
        // A hook may also return no list, which is treated like an absent hook.
        if (impls != NULL) {
            return impls;
        }
    }
    return defaults;
}

ggml_backend_t ggml_backend_dev_init_with_impl(ggml_backend_dev_t device, const char * impl, const char * params) {
    GGML_ASSERT(device);
    if (ggml_backend_impl_is_default(impl)) {
        return ggml_backend_dev_init(device, params);
    }
    auto init_with_impl = (ggml_backend_dev_init_with_impl_t) ggml_backend_dev_impl_hook(device, "ggml_backend_dev_init_with_impl");
    // An unsupported name is an error, not a silent switch to the standard implementation.
    if (init_with_impl == NULL) {
        GGML_LOG_ERROR("%s: implementation '%s' is not supported\n", ggml_backend_dev_name(device), impl);
        return NULL;
    }
    // Whether the name is known is left to the hook to decide.
    return init_with_impl(device, impl, params);
}

const char * ggml_backend_get_impl(ggml_backend_t backend) {
    GGML_ASSERT(backend);
    GGML_ASSERT(backend->device);
    auto get_impl = (ggml_backend_get_impl_t) ggml_backend_dev_impl_hook(backend->device, "ggml_backend_get_impl");
    if (get_impl != NULL) {
        return get_impl(backend);
    }
    return "default";
}
