#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace engine::debug::testing {

// A line of the trace log: "[<kind> ts=YYYYMMDD-HHMMSS] <body>\n", the body on one line.
struct TraceLine {
    std::string stamp;
    std::string body;
};

// Whether `text` is nothing but the digits 0-9 (what \d matches), at least one of them.
inline bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stamp and body of `text`, or nothing when it is not one whole trace line of that kind.
inline std::optional<TraceLine> parse_trace_line(std::string_view text, std::string_view kind) {
    const std::string head = "[" + std::string(kind) + " ts=";
    if (!text.starts_with(head) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    text.remove_prefix(head.size());
    text.remove_suffix(1);
    constexpr std::size_t stamp_size = 15;  // YYYYMMDD-HHMMSS
    if (text.size() < stamp_size + 2 || !all_digits(text.substr(0, 8)) || text[8] != '-' ||
        !all_digits(text.substr(9, 6)) || text.substr(stamp_size, 2) != "] ") {
        return std::nullopt;
    }
    const std::string_view body = text.substr(stamp_size + 2);
    if (body.find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
    return TraceLine{std::string(text.substr(0, stamp_size)), std::string(body)};
}

}  // namespace engine::debug::testing
