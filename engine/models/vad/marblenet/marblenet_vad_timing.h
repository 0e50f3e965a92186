#pragma once

// Timing lines of the detector, written only when the timing log is on.

#include <chrono>

#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"

namespace engine::models::marblenet_vad {

using MarbleNetClock = std::chrono::steady_clock;

inline double elapsed_ms(MarbleNetClock::time_point start) {
    return std::chrono::duration<double, std::milli>(MarbleNetClock::now() - start).count();
}

inline void log_elapsed_ms(const char* key, MarbleNetClock::time_point start) {
    if (debug::timing_log_enabled()) debug::timing_log_scalar(key, elapsed_ms(start));
}

}  // namespace engine::models::marblenet_vad
