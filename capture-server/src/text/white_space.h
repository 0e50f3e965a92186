#pragma once
// White space as the system's text handling knows it: blanks, tabs, line breaks and the
// Unicode space separators.

#include <string_view>

namespace qmaudio {

bool is_white_space_or_newline(char32_t code_point);

// True when valid UTF-8 text holds nothing but white space and line breaks (or nothing).
bool is_blank_text(std::string_view utf8);

}  // namespace qmaudio
