// The four functions outside any family and the status and last-error helpers they all share.

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/capi/vocalith_handles.h"
#include "engine/options/invalid_request_error.h"

using namespace engine::capi;

namespace engine::capi {

namespace {

// Status texts by value.
constexpr const char* k_status_texts[] = {
    "ok",           "invalid argument", "unsupported family", "load failed",
    "runtime error", "out of memory",   "index out of range", "not available",
};

thread_local std::string g_last_error;

}  // namespace

// Never throws: a text that cannot be copied leaves the last error empty rather than stale.
vocalith_status fail(vocalith_status status, const char* text) noexcept {
    try {
        g_last_error = text;
    } catch (...) {
        g_last_error.clear();
    }
    return status;
}

void clear_last_error() noexcept {
    g_last_error.clear();
}

// Translates the exception in flight, most specific first.
vocalith_status translate_current_exception(vocalith_status other_failure) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc& error) {
        return fail(VOCALITH_OUT_OF_MEMORY, error.what());
    } catch (const std::invalid_argument& error) {
        return fail(VOCALITH_INVALID_ARGUMENT, error.what());
    } catch (const rt::InvalidRequestError& error) {
        return fail(VOCALITH_INVALID_ARGUMENT, error.what());
    } catch (const engine::io::FileBytesChanged&) {
        return fail(other_failure, VOCALITH_MODEL_FILE_CHANGED);
    } catch (const std::exception& error) {
        return fail(other_failure, error.what());
    } catch (...) {
        return fail(other_failure, "unknown error");
    }
}

}  // namespace engine::capi

extern "C" {

// ---- Versions, status texts, last error -------------------------------------------------

int vocalith_abi_version(void) {
    return 0x300;
}

const char* vocalith_build_version(void) {
    return "0.9.5";
}

const char* vocalith_status_string(vocalith_status status) {
    const auto value = static_cast<int>(status);
    if (value < 0 || value >= static_cast<int>(std::size(k_status_texts))) return "unknown status";
    return k_status_texts[value];
}

const char* vocalith_last_error(void) {
    return g_last_error.c_str();
}

}  // extern "C"
