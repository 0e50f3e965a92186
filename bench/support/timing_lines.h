#pragma once

// The engine's timing lines kept by name for a benchmark to print: install keep_timing as the log
// callback, then read logged_timings() (the last value logged under each key).

#include <map>
#include <sstream>
#include <string>

#include "engine/debug/logging.h"

namespace bench_support {

inline std::map<std::string, double>& logged_timings() {
    static std::map<std::string, double> timings;
    return timings;
}

inline void keep_timing(engine::debug::LogLevel, const char* text, void*) {
    const std::string line(text);
    if (line.find("[TIMING") == std::string::npos) return;
    std::istringstream fields(line.substr(line.find(']') + 1));
    std::string key;
    double value = 0.0;
    if (fields >> key >> value) logged_timings()[key] = value;
}

}  // namespace bench_support
