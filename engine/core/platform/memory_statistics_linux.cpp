// Linux stand-in for the host and task memory statistics: /proc/meminfo for the host,
// /proc/self/status (or getrusage) for this process.

#include <sys/resource.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "engine/core/memory_statistics.h"
#include "engine/core/platform/proc_memory.h"

namespace engine::core {

namespace platform {

namespace {

// The kernel's "kB" in these files, and the unit of ru_maxrss on Linux, is 1024 bytes.
constexpr std::uint64_t k_bytes_per_kib = 1024;

// Scans line by line for "<key>:" and converts its number to bytes: "VmHWM:   1234 kB" gives 1234
// * 1024 = 1263616. The first line with the key decides; if its value is malformed the result is
// empty and later lines are not tried.
std::optional<std::uint64_t> parse_kib_field(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        // After a last line without a newline this lies beyond the text, which ends the loop.
        pos = end + 1;
        // The colon must follow the key directly, so a longer name that merely begins with the key
        // does not match. The size test comes first because it guards the index.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
            continue;
        }
        line.remove_prefix(key.size() + 1);
        const std::size_t digits = line.find_first_not_of(" \t");
        if (digits == std::string_view::npos) {
            return std::nullopt;
        }
        line.remove_prefix(digits);
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // Covers both a value that does not start with a digit and one too large for 64 bits.
        if (ec != std::errc()) {
            return std::nullopt;
        }
        std::string_view unit(ptr, static_cast<std::size_t>(line.data() + line.size() - ptr));
        const std::size_t unit_start = unit.find_first_not_of(" \t");
        unit = unit_start == std::string_view::npos ? std::string_view() : unit.substr(unit_start);
        // The rest of the line must be exactly the unit; a bare number or trailing text is refused
        // rather than read in the wrong scale.
        if (unit != "kB") {
            return std::nullopt;
        }
        return value * k_bytes_per_kib;
    }
    return std::nullopt;
}

std::optional<std::string> read_small_file(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // Reads to the end of the stream, since /proc files do not announce their length.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo_available_bytes(std::string_view meminfo) {
    return parse_kib_field(meminfo, "MemAvailable");
}

std::optional<std::uint64_t> parse_status_kib_field(std::string_view status, std::string_view key) {
    return parse_kib_field(status, key);
}

}  // namespace platform

std::optional<HostMemoryStatistics> query_host_memory_statistics() {
    const auto meminfo = platform::read_small_file("/proc/meminfo");
    if (!meminfo) {
        return std::nullopt;
    }
    const auto available = platform::parse_meminfo_available_bytes(*meminfo);
    if (!available) {
        return std::nullopt;
    }
    return HostMemoryStatistics{*available};
}

std::optional<TaskMemoryStatistics> query_task_memory_statistics() {
    // Linux keeps no physical-footprint ledger; the peak resident set (VmHWM) is the
    // nearest peak it tracks, so both figures carry it and the source says so.
    if (const auto status = platform::read_small_file("/proc/self/status")) {
        if (const auto hwm = platform::parse_status_kib_field(*status, "VmHWM")) {
            return TaskMemoryStatistics{*hwm, *hwm, "linux_proc_status_vmhwm"};
        }
    }
    // Reached when the status file cannot be read or has no usable VmHWM line.
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return std::nullopt;
    }
    const std::uint64_t max_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * platform::k_bytes_per_kib;
    return TaskMemoryStatistics{max_rss, max_rss, "linux_getrusage_maxrss"};
}

}  // namespace engine::core
