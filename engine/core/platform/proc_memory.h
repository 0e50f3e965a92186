#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Readers of the Linux /proc memory files, apart from the files so they can be checked
// on fixed texts.

namespace engine::core::platform {

// "MemAvailable:" of /proc/meminfo, in bytes.
std::optional<std::uint64_t> parse_meminfo_available_bytes(std::string_view meminfo);
// A "<key>:  <n> kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> parse_status_kib_field(std::string_view status, std::string_view key);

}  // namespace engine::core::platform
