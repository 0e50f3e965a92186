#pragma once

// Timing lines of the detector. The key's text is built only when timing output is on, so a
// streamed chunk costs no allocation while the timing log is off.

#include <chrono>

#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"

namespace engine::models::silero_vad {

using SileroClock = std::chrono::steady_clock;

inline void log_elapsed_ms(const char* key, SileroClock::time_point start) {
    if (!debug::timing_log_enabled()) return;
    const std::chrono::duration<double, std::milli> elapsed = SileroClock::now() - start;
    debug::timing_log_scalar(key, elapsed.count());
}

inline void log_flag(const char* key, bool value) {
    if (debug::timing_log_enabled()) debug::timing_log_scalar(key, value);
}

}  // namespace engine::models::silero_vad
