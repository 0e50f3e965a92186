/*
 * Records each log line with its level by registering a static function whose user pointer is the
 * capture itself.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/debug/logging.h"

namespace engine::debug::testing {

// Collects what the log callback receives.
struct LogCapture {
    struct Line {
        LogLevel level;
        std::string text;
    };

    std::mutex mutex;
    std::vector<Line> lines;

    static void callback(LogLevel level, const char* text, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex);
        self->lines.push_back({level, text});
    }

    // Registers this object's address, so it must outlive its use as callback.
    void install() { set_log_callback(&LogCapture::callback, this); }
};

}  // namespace engine::debug::testing
