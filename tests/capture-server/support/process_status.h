#pragma once
// Another process's resident size and thread count, from /proc/<pid>/status, and its limit on
// open descriptors, from /proc/<pid>/limits.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qmaudio::testing {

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

inline std::uint64_t resident_bytes(pid_t pid) { return process_status_field(pid, "VmRSS:").value_or(0) * 1024; }
inline std::uint64_t thread_count(pid_t pid) { return process_status_field(pid, "Threads:").value_or(0); }

struct OpenFilesLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

inline std::optional<OpenFilesLimit> open_files_limit(pid_t pid) {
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

}  // namespace qmaudio::testing
