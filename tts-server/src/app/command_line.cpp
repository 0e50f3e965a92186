/*
 * Parses the argument list into a version request, checked arguments or a usage error. Numbers
 * stay text during the scan and are converted after it, so an unknown argument is reported before
 * a bad port.
 */
#include "tts-server/src/app/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace qmtts {

std::optional<long long> leading_integer(const std::string& text) {
    // strtoll reports overflow through errno and does not clear it on success, so an older ERANGE
    // would pass for a new one.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

std::variant<ShowVersion, Arguments, UsageError> parse_command_line(std::span<const std::string> args) {
    if (args.empty()) return UsageError{"--root is required"};
    std::string root;
    std::string port_text = "0";
    std::string parent_text = "0";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--version") return ShowVersion{};
        // An option in last place has no value and ends in the unknown argument error.
        const bool has_value = i + 1 < args.size();
        if (has_value && arg == "--root") {
            root = args[++i];
        } else if (has_value && arg == "--port") {
            port_text = args[++i];
        } else if (has_value && arg == "--parent-pid") {
            parent_text = args[++i];
        } else {
            return UsageError{"unknown argument " + arg};
        }
    }
    if (root.empty()) return UsageError{"--root is required"};
    const std::optional<long long> port = leading_integer(port_text);
    // Trailing text is ignored, so "80x" passes as port 80.
    if (!port || *port < 0 || *port > 65535) return UsageError{"--port must be 0 to 65535"};

    Arguments arguments{root, static_cast<int>(*port), std::nullopt};
    // An id cut down to fit would name another process, a process group, or all of them.
    const std::optional<long long> parent = leading_integer(parent_text);
    // An id outside this range, the default 0 included, is no error: parent just stays empty.
    if (parent && *parent >= 1 && *parent <= std::numeric_limits<pid_t>::max()) {
        arguments.parent = static_cast<pid_t>(*parent);
    }
    return arguments;
}

}  // namespace qmtts
