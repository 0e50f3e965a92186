#pragma once
// UTF-8 checks shared by the HTTP parser and the JSON reader and writer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qmaudio {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The code points of valid UTF-8 text; nothing when it is not valid.
std::optional<std::u32string> decode_utf8(std::string_view utf8);

// The length in UTF-16 code units of valid UTF-8 text; nothing when it is not valid.
std::optional<std::size_t> utf16_length(std::string_view utf8);

}  // namespace qmaudio
