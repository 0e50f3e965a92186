#pragma once

// The program's command line: --root <dir> [--port 0] [--parent-pid <pid>] and --version.
// Arguments are whole, case-sensitive words; a later --root replaces an earlier one.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qmtts {

struct ShowVersion {};

// Checked arguments; the root is not yet resolved.
struct Arguments {
    std::string root;
    int port = 0;
    std::optional<pid_t> parent;  // only an id of 1 or more that fits a process id
};

// The reason of a usage error, printed above the usage line.
struct UsageError {
    std::string reason;
};

std::variant<ShowVersion, Arguments, UsageError> parse_command_line(std::span<const std::string> args);

// The leading integer of text as the C atol reads it (blanks, an optional sign, digits;
// nothing readable gives 0), or nothing when the digits overflow 64 bits.
std::optional<long long> leading_integer(const std::string& text);

}  // namespace qmtts
