#pragma once

#include <fstream>
#include <string>

// This process's resident memory as /proc reports it, for benchmarks that print what a call needs.

namespace bench_support {

// A /proc/self/status figure ("VmRSS:", "VmHWM:") in MiB; 0 when absent.
inline double status_mib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size() + 1)) / 1024.0;
    }
    return 0.0;
}

// Starts VmHWM again from the present resident set.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_support
