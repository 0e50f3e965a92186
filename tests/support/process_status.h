#pragma once

// Figures of another process (a server the test started) from /proc: its resident size and
// thread count (/proc/<pid>/status), its open descriptors (/proc/<pid>/fd) and its limit on them
// (/proc/<pid>/limits).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

// The number after `field` (e.g. "VmRSS:"), in the unit the file gives (kB for sizes).
inline std::optional<std::uint64_t> process_status_field(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(field)) continue;
        std::istringstream rest(line.substr(field.size()));
        std::uint64_t value = 0;
        if (rest >> value) return value;
    }
    return std::nullopt;
}

// 0 when unreadable (the process is gone).
inline std::uint64_t resident_bytes_of(pid_t pid) { return process_status_field(pid, "VmRSS:").value_or(0) * 1024; }
inline std::uint64_t thread_count_of(pid_t pid) { return process_status_field(pid, "Threads:").value_or(0); }

inline std::uint64_t open_descriptors_of(pid_t pid) {
    std::error_code error;
    std::uint64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

struct OpenFilesLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

inline std::optional<OpenFilesLimit> open_files_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string field = "Max open files";
    std::string line;
    while (std::getline(limits, line)) {
        if (!line.starts_with(field)) continue;
        std::istringstream rest(line.substr(field.size()));
        OpenFilesLimit limit;
        if (rest >> limit.soft >> limit.hard) return limit;
    }
    return std::nullopt;
}

}  // namespace test_support
