#pragma once

#include <string>

namespace engine::io {

// The six ASCII white-space bytes (space, tab, line feed, vertical tab, form feed,
// carriage return). Bytes of 0x80 and above never count, so UTF-8 text is left alone.
constexpr bool is_ascii_whitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without leading and trailing ASCII white space.
std::string trim_ascii_whitespace(std::string text);

}  // namespace engine::io
