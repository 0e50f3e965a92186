/*
 * Keeps a string key/value map behind a C handle and gives the rest of the API copies of it.
 */
#include "engine/capi/vocalith_handles.h"

using namespace engine::capi;

namespace engine::capi {

// Null counts as no options. Otherwise the whole map is copied, so changing or freeing the handle
// later leaves the copy alone.
rt::OptionMap copy_options(const vocalith_options* options) {
    return options == nullptr ? rt::OptionMap{} : options->values;
}

}  // namespace engine::capi

extern "C" {

// ---- Option maps --------------------------------------------------------------------------

vocalith_options* vocalith_options_create(void) {
    return new (std::nothrow) vocalith_options();
}

vocalith_status vocalith_options_set(vocalith_options* options, const char* key, const char* value) {
    if (options == nullptr || key == nullptr || value == nullptr) {
        return fail(VOCALITH_INVALID_ARGUMENT, "options, key and value must be non-null");
    }
    return guarded([&] {
        // Setting a key again replaces its value.
        options->values.insert_or_assign(key, value);
        return VOCALITH_OK;
    });
}

void vocalith_options_free(vocalith_options* options) {
    delete options;
}

}  // extern "C"
