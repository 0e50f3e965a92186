#include <ggml.h>

#include <mutex>

#include "engine/capi/vocalith_handles.h"
#include "engine/debug/logging.h"

using namespace engine::capi;

namespace {

// The logging bridge: one callback for both sources, swapped under one mutex and called
// outside it.
std::mutex g_log_mutex;
vocalith_log_callback g_log_callback = nullptr;
void* g_log_user = nullptr;

void deliver(vocalith_log_level level, const char* text) noexcept {
    vocalith_log_callback callback = nullptr;
    void* user = nullptr;
    {
        std::lock_guard lock(g_log_mutex);
        callback = g_log_callback;
        user = g_log_user;
    }
    if (callback != nullptr) callback(level, text, user);
}

void ggml_log_adapter(ggml_log_level level, const char* text, void*) {
    const int value = static_cast<int>(level);
    deliver(value >= 1 && value <= 5 ? static_cast<vocalith_log_level>(value) : VOCALITH_LOG_NONE, text);
}

void engine_log_adapter(engine::debug::LogLevel level, const char* text, void*) {
    const int value = static_cast<int>(level);
    deliver(value >= 0 && value <= 3 ? static_cast<vocalith_log_level>(value + 1) : VOCALITH_LOG_NONE, text);
}

}  // namespace

extern "C" {

// ---- Logging ------------------------------------------------------------------------------

void vocalith_log_set(vocalith_log_callback callback, void* user) {
    try {
        // Taking the lock can throw too; nothing may leave a C function.
        std::lock_guard lock(g_log_mutex);
        g_log_callback = callback;
        g_log_user = user;
        if (callback != nullptr) {
            ggml_log_set(ggml_log_adapter, nullptr);
            engine::debug::set_log_callback(engine_log_adapter, nullptr);
        } else {
            ggml_log_set(nullptr, nullptr);
            engine::debug::set_log_callback(nullptr, nullptr);
        }
    } catch (...) {
        // Re-pointing the engine's logger only takes its lock; nothing is left to undo.
    }
}

}  // extern "C"
