#pragma once
// The bearer token that every request must present.

#include <optional>
#include <string>
#include <string_view>

namespace qmaudio::Token {

// 32 random bytes as 64 lower-case hexadecimal digits; nothing when the random source
// failed.
std::optional<std::string> generate();

// Same bytes; the work depends only on the two lengths, never on where they differ.
bool equal(std::string_view a, std::string_view b);

}  // namespace qmaudio::Token
