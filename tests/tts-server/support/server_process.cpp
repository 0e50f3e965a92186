/*
 * Turns the READY line into a port, token and process id, and reads resident memory from /proc for
 * the child or for a given process id.
 */
#include "tests/tts-server/support/server_process.h"

#include <fstream>
#include <regex>

namespace tts_server_testing {

std::optional<Ready> parse_ready_line(const std::string& line) {
    static const std::regex form(
        R"re(QUILLMARSH_TTS_READY \{"port":([1-9][0-9]*),"token":"([0-9a-f]{64})","version":"0\.9\.5-qm\.3","pid":([1-9][0-9]*)\}\n)re");
    std::smatch match;
    // The match covers the whole string, newline included, so the empty string that first_line
    // returns on a timeout gives no value.
    if (!std::regex_match(line, match, form)) return std::nullopt;
    return Ready{std::stoi(match[1]), match[2], std::stol(match[3])};
}

std::uint64_t ServerProcess::resident_bytes() const {
    return tts_server_testing::resident_bytes(pid_);
}

std::uint64_t resident_bytes(pid_t pid) {
    // statm: total program size, then resident pages.
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // For example, 1000 resident pages of 4096 bytes give 4096000.
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tts_server_testing
