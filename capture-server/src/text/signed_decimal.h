#pragma once
// Whole decimal numbers as the command line and the HTTP headers give them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmaudio {

// A decimal with an optional sign and nothing else that fits a signed 64-bit integer.
std::optional<std::int64_t> read_signed_decimal(std::string_view text);

}  // namespace qmaudio
