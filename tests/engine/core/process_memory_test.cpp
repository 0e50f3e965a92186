/*
 * Parses fixed samples of /proc text and then checks the live memory figures of the running
 * process and host. The two parsers take their text as an argument, so the edge cases need no real
 * /proc. The live test depends on the machine, so it can check only the source name, an equality
 * and that figures are above zero.
 */
#include "engine/core/process_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/platform/proc_memory.h"

namespace engine::core {
namespace {

TEST(ProcMemory, MemAvailable) {
    constexpr std::string_view meminfo =
        "MemTotal:       32768000 kB\n"
        "MemFree:         1000000 kB\n"
        "MemAvailable:   20000000 kB\n"
        "Buffers:           12345 kB\n";
    EXPECT_EQ(platform::parse_meminfo_available_bytes(meminfo), std::optional<std::uint64_t>(20000000ull * 1024));
    // No line, no number, a unit other than kB, no value and empty text give nullopt, so a failed
    // parse can't pass for 0 bytes.
    EXPECT_EQ(platform::parse_meminfo_available_bytes("MemTotal: 5 kB\n"), std::nullopt);
    EXPECT_EQ(platform::parse_meminfo_available_bytes("MemAvailable: lots\n"), std::nullopt);
    EXPECT_EQ(platform::parse_meminfo_available_bytes("MemAvailable: 5 MB\n"), std::nullopt);
    EXPECT_EQ(platform::parse_meminfo_available_bytes("MemAvailable:\n"), std::nullopt);
    EXPECT_EQ(platform::parse_meminfo_available_bytes(""), std::nullopt);
}

TEST(ProcMemory, StatusFields) {
    // VmHWMX stands before VmHWM, so matching by prefix would return 1 kB instead of 4096 kB.
    // VmRSS ends the text without a newline and must still parse.
    constexpr std::string_view status =
        "Name:\tcore_test\n"
        "VmPeak:\t  123456 kB\n"
        "VmHWMX:\t       1 kB\n"
        "VmHWM:\t    4096 kB\n"
        "VmRSS:\t    2048 kB";
    EXPECT_EQ(platform::parse_status_kib_field(status, "VmHWM"), std::optional<std::uint64_t>(4096ull * 1024));
    EXPECT_EQ(platform::parse_status_kib_field(status, "VmRSS"), std::optional<std::uint64_t>(2048ull * 1024));
    EXPECT_EQ(platform::parse_status_kib_field(status, "VmSwap"), std::nullopt);
}

TEST(ProcessMemory, LiveFiguresNameTheirSource) {
    const ProcessMemoryPeak peak = process_memory_peak();
    EXPECT_EQ(peak.source, "linux_proc_status_vmhwm");
    EXPECT_GT(peak.resident_peak_bytes, 0u);
    EXPECT_EQ(peak.physical_footprint_peak_bytes, peak.resident_peak_bytes);
    EXPECT_GT(available_host_memory_bytes(), 0u);
}

}  // namespace
}  // namespace engine::core
